#pragma once
// A DLPC900 client on a virtual board with its display commands and sequencer status, a clock
// that only the steps' own pauses advance, and a compact trace of what the board received.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/display_board.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"
#include "dlpc900/virtual_board.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

// Monotonic time that moves only when a step pauses.
struct FakeTime {
  std::int64_t ns = 1'000'000'000;
  std::vector<double> pauses;
  std::function<void()> on_pause;

  workflow::RunClock clock() {
    return {.monotonic_ns = [this] { return ns; },
            .sleep =
                [this](double seconds) {
                  pauses.push_back(seconds);
                  ns += std::llround(seconds * 1e9);
                  if (on_pause) on_pause();
                }};
  }
};

struct RunBoard : VirtualBoard {
  using Sequencer = hid::VirtualDisplayCommands::Sequencer;

  RunBoard() { board->clear_command_log(); }
  explicit RunBoard(DLPC900::Options options) : VirtualBoard(std::move(options)) {
    board->clear_command_log();
  }

  workflow::RunDevice run_device(workflow::ControllerCapabilities capabilities = {}) {
    return {.dmd = *device, .clock = time.clock(), .capabilities = capabilities};
  }

  void set_display(int mode, Sequencer sequencer = Sequencer::STOPPED) {
    set_display_state(*board, *display, mode, sequencer);
  }
  void set_blocks(int start, int count) { set_block_state(*display, start, count); }
  void set_trigger_in_1(std::int64_t delay_us, bool falling) {
    set_trigger_in_1_state(*display, delay_us, falling);
  }
  TriggerInput1Config trigger_in_1() const {
    return decode_trigger_input_1(display->state().trigger_in_1);
  }
  // The board's command trace since the last call; a run of image chunks is one entry.
  std::vector<std::string> trace() { return take_command_trace(*board, true); }

  std::shared_ptr<hid::VirtualDisplayCommands> display =
      hid::VirtualDisplayCommands::install(*board);
  std::shared_ptr<hid::VirtualSequencerStatus> sequencer =
      hid::VirtualSequencerStatus::install(*board, display);
  FakeTime time;
  std::function<void()> before_start;
};

}  // namespace dlpc900::testing
