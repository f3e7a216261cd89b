#pragma once
// A client on a virtual board with the display commands, sequencer status and power behaviour
// installed, a board clock that moves only when a test moves it, and a compact trace of what the
// board received.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlpc900/display_board.hpp"
#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/hid/virtual_task_support.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"
#include "hang_timeout.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

inline constexpr int VIDEO = 0;
inline constexpr int PRE_STORED = 1;
inline constexpr int OTF = 3;

struct TaskBoard {
  using Sequencer = hid::VirtualDisplayCommands::Sequencer;
  using Strings = std::vector<std::string>;

  TaskBoard() {
    dmd = make_client();
    dmd->connect();
    board->clear_command_log();
  }

  // A new client on this board, not connected; `read_timeout_s` short for time-out tests.
  std::shared_ptr<DLPC900> make_client(double read_timeout_s = kHangTimeoutS) {
    return std::make_shared<DLPC900>(
        DLPC900::Options{.hid = board, .read_timeout_s = read_timeout_s});
  }
  hardware::ClientFactory factory(double read_timeout_s = kHangTimeoutS) {
    return [this, read_timeout_s] { return make_client(read_timeout_s); };
  }

  void set_display(int mode, Sequencer sequencer = Sequencer::STOPPED) {
    set_display_state(*board, *display, mode, sequencer);
  }
  void set_blocks(int start, int count) { set_block_state(*display, start, count); }
  std::pair<int, int> blocks() const {
    const auto s = display->state();
    return {s.block_start, s.block_count};
  }
  void set_trigger_in_1(std::int64_t delay_us, bool falling = false) {
    set_trigger_in_1_state(*display, delay_us, falling);
  }
  TriggerInput1Config trigger_in_1() const {
    return decode_trigger_input_1(display->state().trigger_in_1);
  }
  // The board's command trace since the last call.
  Strings trace() { return take_command_trace(*board, false); }

  std::shared_ptr<hid::VirtualDlpc900> board = hid::VirtualDlpc900::create();
  std::shared_ptr<hid::VirtualDisplayCommands> display =
      hid::VirtualDisplayCommands::install(*board);
  std::shared_ptr<hid::VirtualSequencerStatus> sequencer =
      hid::VirtualSequencerStatus::install(*board, display);
  double now_s = 1000.0;
  std::shared_ptr<hid::VirtualTaskSupport> power =
      hid::VirtualTaskSupport::install(*board, display, [this] { return now_s; });
  std::shared_ptr<DLPC900> dmd;
};

}  // namespace dlpc900::testing
