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

#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/hid/virtual_task_support.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"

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
  std::shared_ptr<DLPC900> make_client(double read_timeout_s = 10.0) {
    return std::make_shared<DLPC900>(
        DLPC900::Options{.hid = board, .read_timeout_s = read_timeout_s});
  }
  hardware::ClientFactory factory(double read_timeout_s = 10.0) {
    return [this, read_timeout_s] { return make_client(read_timeout_s); };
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
  std::pair<int, int> blocks() const {
    const auto s = display->state();
    return {s.block_start, s.block_count};
  }
  void set_trigger_in_1(std::int64_t delay_us, bool falling = false) {
    const auto bytes = encode_trigger_input_1({delay_us, falling});
    display->update_state([&](hid::VirtualDisplayCommands::State& s) {
      std::copy(bytes.begin(), bytes.end(), s.trigger_in_1.begin());
    });
  }
  TriggerInput1Config trigger_in_1() const {
    return decode_trigger_input_1(display->state().trigger_in_1);
  }

  // What the board received since the last call: "r1A0A" for a read, "w1A24 00" for a write with
  // its data (only the opcode when longer than 4 bytes).
  Strings trace() {
    Strings out;
    for (const auto& c : board->command_log()) {
      std::string text = (c.is_read() ? "r" : "w") + support::format("%04X", c.opcode);
      if (!c.is_read() && c.data.size() <= 4)
        for (auto b : c.data) text += support::format(" %02X", b);
      out.push_back(text);
    }
    board->clear_command_log();
    return out;
  }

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
