#pragma once
// A DLPC900 client on a virtual board with its display commands and sequencer status, a clock
// that only the steps' own pauses advance, and a compact trace of what the board received.

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"
#include "dlpc900/virtual_board.hpp"
#include "dlpc900/workflow_guard.hpp"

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
    display->update_state([&](hid::VirtualDisplayCommands::State& s) {
      s.display_mode = mode;
      s.sequencer = sequencer;
    });
    board->update_state([&](hid::VirtualDlpc900::State& s) {
      s.main_status = sequencer == Sequencer::RUNNING ? 0x02 : 0x00;
    });
  }
  void set_blocks(int start, int count) {
    display->update_state([&](hid::VirtualDisplayCommands::State& s) {
      s.block_start = static_cast<std::uint8_t>(start);
      s.block_count = static_cast<std::uint8_t>(count);
    });
  }
  void set_trigger_in_1(std::int64_t delay_us, bool falling) {
    const auto bytes = encode_trigger_input_1({delay_us, falling});
    display->update_state([&](hid::VirtualDisplayCommands::State& s) {
      std::copy(bytes.begin(), bytes.end(), s.trigger_in_1.begin());
    });
  }
  TriggerInput1Config trigger_in_1() const {
    const auto t = display->state().trigger_in_1;
    return decode_trigger_input_1(t);
  }

  // What the board received since the last call, one text per command: "r1A0A" for a read,
  // "w1A24 00" for a write with its data (only the opcode when longer than 4 bytes); a run of
  // image chunks is one entry "w1A2B x<count>".
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    int chunks = 0;
    auto flush = [&] {
      if (chunks) out.push_back(support::format("w1A2B x%d", chunks));
      chunks = 0;
    };
    for (const auto& c : board->command_log()) {
      if (!c.is_read() && c.opcode == 0x1A2B) {
        ++chunks;
        continue;
      }
      flush();
      std::string text = (c.is_read() ? "r" : "w") + support::format("%04X", c.opcode);
      if (!c.is_read() && c.data.size() <= 4)
        for (auto b : c.data) text += support::format(" %02X", b);
      out.push_back(text);
    }
    flush();
    board->clear_command_log();
    return out;
  }

  std::shared_ptr<hid::VirtualDisplayCommands> display =
      hid::VirtualDisplayCommands::install(*board);
  std::shared_ptr<hid::VirtualSequencerStatus> sequencer =
      hid::VirtualSequencerStatus::install(*board, display);
  FakeTime time;
  std::function<void()> before_start;
};

// Runs `call`, which must throw E, and returns the error.
template <class E, class F>
E expect_throw(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "no error of the expected type";
  throw std::runtime_error("expected an error");
}

}  // namespace dlpc900::testing
