#pragma once
// A DLPC900 client on a virtual board with its display commands and sequencer status, a clock
// that only the steps' own pauses advance, and a compact trace of what the board received.

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/display_board.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"
#include "dlpc900/virtual_board.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "dlpc900/workflow_residency.hpp"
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

// The operation an error names: a DmdError's or a controller command error's; absent for others.
inline std::optional<std::string> operation_of(const Error& error) {
  if (auto* e = dynamic_cast<const DmdError*>(&error)) return e->operation();
  if (auto* e = dynamic_cast<const DLPC900CommandError*>(&error)) return e->operation();
  return std::nullopt;
}

// A rollback that stopped the controller and needed nothing else.
inline const workflow::OTFRollbackStatus RECOVERED{true, true, true, true, {}};
// A rollback whose Stop could not be sent or was refused, with no restore asked for.
inline const workflow::OTFRollbackStatus STOP_FAILED{false, true, true, false, {"Stop失败: "}};

// Expects `error` to carry `expected` as its recovery status (absent: no recovery annotation at
// all), each failure text beginning with the expected one, and the failures joined as its note.
inline void expect_recovery(const Error& error,
                            const std::optional<workflow::OTFRollbackStatus>& expected) {
  if (!expected) {
    EXPECT_FALSE(error.recovery_status());
    EXPECT_FALSE(error.recovery_complete());
    EXPECT_FALSE(error.recovery_note());
    return;
  }
  ASSERT_TRUE(error.recovery_status());
  const workflow::OTFRollbackStatus& actual = *error.recovery_status();
  EXPECT_EQ(actual.stop_ok, expected->stop_ok) << actual.to_string();
  EXPECT_EQ(actual.trigger_restore_ok, expected->trigger_restore_ok) << actual.to_string();
  EXPECT_EQ(actual.block_restore_ok, expected->block_restore_ok) << actual.to_string();
  EXPECT_EQ(actual.complete, expected->complete) << actual.to_string();
  // A failed Stop keeps what it raised, for the operator's words on it.
  EXPECT_EQ(actual.stop_error != nullptr, !actual.stop_ok) << actual.to_string();
  EXPECT_EQ(error.recovery_complete(), expected->complete);
  ASSERT_EQ(actual.failures.size(), expected->failures.size()) << actual.to_string();
  std::string note;
  for (std::size_t i = 0; i < actual.failures.size(); ++i) {
    EXPECT_EQ(actual.failures[i].rfind(expected->failures[i], 0), 0u) << actual.failures[i];
    note += (i ? "；" : "") + actual.failures[i];
  }
  if (note.empty())
    EXPECT_FALSE(error.recovery_note());
  else
    EXPECT_EQ(error.recovery_note(), note);
}

// Once the next command with `opcode` has run, another thread (standing in for the GUI thread)
// invalidates `residency` with `reason`; the run's command waits until it has.
inline void invalidate_from_another_thread_after(
    hid::VirtualDlpc900& board, std::uint16_t opcode,
    std::shared_ptr<workflow::OTFDeviceResidency> residency, std::string reason) {
  auto pending = std::make_shared<bool>(true);  // only the command's thread touches it
  board.on_command(opcode, [inner = board.command_handler(opcode), residency, reason,
                            pending](hid::VirtualCommandContext& ctx) {
    if (inner) inner(ctx);
    if (!*pending) return;
    *pending = false;
    std::thread([&] { residency->invalidate(reason); }).join();
  });
}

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
  // `before_start` as a run's step, which bounds nothing.
  workflow::BeforeStartStep before_start_step() const {
    if (!before_start) return {};
    return [step = before_start] {
      step();
      return workflow::FrameBound();
    };
  }
};

}  // namespace dlpc900::testing
