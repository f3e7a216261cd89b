// Flash images on the DMD against the virtual board: the command order from each starting mode,
// the refusals and read-back checks, and what every failing stage of a sequence leaves behind.

#include "dlpc900/workflow_prestored.hpp"

#include <gtest/gtest.h>

#include "dlpc900/workflow/run_board.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::workflow::workflow_prestored_test {
namespace {

using hid::VirtualSequencerStatus;
using testing::expect_throw;
using testing::RECOVERED;
using testing::RunBoard;
using testing::STOP_FAILED;
using Strings = std::vector<std::string>;
using Sequencer = RunBoard::Sequencer;

constexpr int VIDEO = 0;
constexpr int PRE_STORED_MODE = 1;
constexpr int OTF = 3;

struct PreStoredBoard : RunBoard {
  PreStoredBoard() : PreStoredBoard(DLPC900::Options{.read_timeout_s = testing::kHangTimeoutS}) {}
  explicit PreStoredBoard(DLPC900::Options options) : RunBoard(std::move(options)) {}

  PreStoredRunResult show(int index) { return show_pre_stored_image(*device, index, time.clock()); }
  PreStoredRunResult run(bool repeat = true) {
    return run_pre_stored_sequence(
        *device, patterns,
        {.repeat = repeat, .before_start = before_start_step(), .clock = time.clock()});
  }

  std::vector<PreStoredPattern> patterns{
      PreStoredPattern({.image_index = 3, .name = "grid", .exposure_us = 20000}),
      PreStoredPattern({.image_index = 7, .name = "bar", .exposure_us = 30000, .bit_position = 2}),
  };
};

// Pattern Stop of the running sequence, its error read, then the settled read: the Stop latches
// the abort bit for one read, then two clean samples in a row end it.
const Strings STOP_AND_SETTLE = {"r1A1B", "w1A24 00", "r0100", "r1A0A", "r1A0A", "r1A0A"};
const Strings FULL_ARRAY = {"r1A40", "w1A40 00 0F", "r0100", "r1A40"};

Strings concat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PreStored, ImageFromARunningSequence) {
  PreStoredBoard b;
  b.set_display(OTF, Sequencer::RUNNING);
  const PreStoredRunResult result = b.show(5);
  EXPECT_EQ(b.trace(), concat({{"r0206"},
                               STOP_AND_SETTLE,
                               FULL_ARRAY,
                               {"w1A1B 01", "r0100", "r1A1B", "w1A39 05", "r0100", "r1A39"},
                               {"r1A0A", "r1A0A"}}));
  EXPECT_EQ(result, (PreStoredRunResult{.display_mode = DisplayMode::PRE_STORED,
                                        .sequencer_running = false,
                                        .pattern_count = 1,
                                        .loaded_image_index = 5,
                                        .hardware_status = decode_hardware_status(0x01)}));
  const auto s = b.display->state();
  EXPECT_EQ(s.display_mode, PRE_STORED_MODE);
  EXPECT_EQ(s.flash_image, 5);
  EXPECT_EQ(s.sequencer, Sequencer::STOPPED);
}

TEST(PreStored, FromVideoModeNoStopIsSent) {
  PreStoredBoard b;
  b.set_display(VIDEO);
  b.set_blocks(2, 4);
  b.set_trigger_in_1(60, false);
  b.show(0);
  const Strings trace = b.trace();
  ASSERT_GE(trace.size(), 7u);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 00"), 0);
  // With fewer than 15 blocks active, TRIG_IN_1 is raised before the full array is selected.
  const auto first_write =
      std::find_if(trace.begin(), trace.end(), [](const std::string& t) { return t[0] == 'w'; });
  EXPECT_EQ(*first_write, "w1A35 69 00 00");
  EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, false}));
  EXPECT_EQ(b.display->state().block_count, 15);
}

TEST(PreStored, ImageRefusalsAndReadBackMismatches) {
  struct Case {
    std::string name;
    int index;
    std::function<void(PreStoredBoard&)> arm;
    std::string error;
  };
  const Case cases[] = {
      {"index 256", 256, [](auto&) {}, "Flash image_index must be 0..255, got 256"},
      {"index -1", -1, [](auto&) {}, "Flash image_index must be 0..255, got -1"},
      {"other model", 0,
       [](auto& b) {
         b.board->update_state([](hid::VirtualDlpc900::State& s) { s.firmware_type = 2; });
       },
       "Pre-Stored workflow is restricted to DLP6500 firmware; device reports DLP9000."},
      {"mode reads back otherwise", 5,
       [](auto& b) {
         b.display->inject_readback(CMD_DISPLAY_MODE, {3});
         b.display->inject_readback(CMD_DISPLAY_MODE, {3});
       },
       "DLPC900 display-mode read-back mismatch: expected PRE_STORED, got PATTERN_ON_THE_FLY"},
      {"image reads back otherwise", 5,
       [](auto& b) { b.display->inject_readback(CMD_LOAD_FLASH_IMAGE, {4}); },
       "DLPC900 Flash-image read-back mismatch: requested 5, got 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreStoredBoard b;
    b.set_display(OTF);
    c.arm(b);
    const auto e = expect_throw<Error>([&] { b.show(c.index); });
    EXPECT_EQ(e.what(), c.error);
    // Nothing is rolled back and the errors carry no recovery annotation.
    EXPECT_FALSE(e.recovery_status());
    if (c.index < 0 || c.index > 255) {
      EXPECT_TRUE(b.trace().empty());
    }
  }
}

TEST(PreStored, SequenceInstallsTheRowsAndStarts) {
  for (const bool repeat : {true, false}) {
    SCOPED_TRACE(repeat);
    PreStoredBoard b;
    b.set_display(OTF, Sequencer::RUNNING);
    int before_start_calls = 0;
    b.before_start = [&] {
      ++before_start_calls;
      // Called with the LUT in place and the sequencer still stopped.
      EXPECT_EQ(b.display->state().sequencer, Sequencer::STOPPED);
      EXPECT_TRUE(b.display->state().lut_configuration);
    };
    const PreStoredRunResult result = b.run(repeat);
    EXPECT_EQ(before_start_calls, 1);
    EXPECT_EQ(b.trace(), concat({{"r0206"},
                                 STOP_AND_SETTLE,
                                 FULL_ARRAY,
                                 {"w1A1B 01", "r0100", "r1A1B", "w1A34", "r0100", "w1A34", "r0100",
                                  "w1A31", "r0100", "r1A0A", "r1A0A", "w1A24 02", "r0100", "r1A0C",
                                  "r1A0A", "r1A0A"}}));
    EXPECT_EQ(result, (PreStoredRunResult{.display_mode = DisplayMode::PRE_STORED,
                                          .sequencer_running = true,
                                          .pattern_count = 2,
                                          .loaded_image_index = std::nullopt,
                                          .hardware_status = decode_hardware_status(0x01)}));
    const auto s = b.display->state();
    EXPECT_EQ(s.display_mode, PRE_STORED_MODE);
    EXPECT_EQ(s.sequencer, Sequencer::RUNNING);
    const auto rows = compile_prestored_lut(b.patterns);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ASSERT_TRUE(s.lut[i]);
      EXPECT_EQ(std::vector<std::uint8_t>(s.lut[i]->begin(), s.lut[i]->end()), rows[i].to_bytes());
    }
    EXPECT_EQ(s.lut_configuration,
              (hid::VirtualDisplayCommands::LutConfiguration{2, repeat ? 0u : 2u}));
  }
}

// The frames the step before Start allows go to the board as the LUT's pattern count, written
// again right before the Start, when they end the run before its own count would: the board then
// stops by itself there.
TEST(PreStored, TheFramesTheStepBeforeStartAllowsBecomeThePatternCount) {
  struct Case {
    bool repeat;
    FrameBound bound;
    int configurations;
    std::uint32_t count;  // 0: repeat
  };
  const Case cases[] = {
      {true, std::nullopt, 1, 0},
      {true, 5, 2, 5},
      {false, 1, 2, 1},
      // A bound past the one pass leaves the pass's own count.
      {false, 5, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.repeat << " " << c.bound.value_or(-1));
    PreStoredBoard b;
    b.set_display(OTF, Sequencer::RUNNING);
    run_pre_stored_sequence(
        *b.device, b.patterns,
        {.repeat = c.repeat, .before_start = [&] { return c.bound; }, .clock = b.time.clock()});
    const Strings trace = b.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A31"), c.configurations);
    // The last configuration goes before the Start.
    const auto start = std::find(trace.begin(), trace.end(), "w1A24 02");
    EXPECT_EQ(std::find(start, trace.end(), "w1A31"), trace.end());
    EXPECT_EQ(b.display->state().lut_configuration,
              (hid::VirtualDisplayCommands::LutConfiguration{2, c.count}));
  }
}

TEST(PreStored, SequenceRefusedBeforeAnyCommand) {
  PreStoredBoard b;
  b.patterns.clear();
  expect_throw<ValueError>([&] { b.run(); });
  EXPECT_TRUE(b.trace().empty());
}

TEST(PreStored, BeforeStartRefusalLeavesTheLutStopped) {
  PreStoredBoard b;
  b.set_display(OTF, Sequencer::RUNNING);
  b.before_start = [] { throw DmdStateError("安全预检未通过", {.operation = "safety"}); };
  const auto e = expect_throw<DmdStateError>([&] { b.run(); });
  EXPECT_EQ(std::string(e.what()).rfind("安全预检未通过", 0), 0u);
  const Strings trace = b.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 02"), 0);
  const auto s = b.display->state();
  EXPECT_EQ(s.sequencer, Sequencer::STOPPED);
  EXPECT_EQ(s.display_mode, PRE_STORED_MODE);
  EXPECT_EQ(s.lut_configuration, (hid::VirtualDisplayCommands::LutConfiguration{2, 0}));
}

// Every stage of a sequence run, failed on purpose: the error and its operation, what it says
// about stopping the controller, and what the board is left doing. Before the Start nothing is
// undone and the errors carry no recovery status. Whatever fails after the Start, a Stop is sent
// before the error is raised and the error says whether it went through: when the Start's own
// reply was lost the link is gone, the board keeps displaying and the error says that recovery is
// unconfirmed.
TEST(PreStored, EverySequenceStageNamesItsOperationRecoveryAndFinalState) {
  constexpr std::uint8_t NOT_ALLOWED = 5;
  struct Case {
    std::string name;
    std::function<void(PreStoredBoard&)> arm;
    std::string type;
    std::optional<std::string> operation;
    std::string text;  // prefix of the error text
    std::optional<OTFRollbackStatus> recovery = RECOVERED;
    Sequencer sequencer = Sequencer::STOPPED;  // on the board afterwards
    bool loses_a_reply = false;                // the run waits out a short read time-out
  };
  const Case cases[] = {
      {"lost reply of the model read",
       [](auto& b) { b.sequencer->drop_reply(CMD_GET_FIRMWARE_INFO, 1); }, "DLPC900TimeoutError",
       std::nullopt, "No matching reply to command 0x0206", std::nullopt, Sequencer::STOPPED, true},
      {"LUT row refused before Start",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_LUT_DEFINITION, 1, 14); },
       "DLPC900CommandError", "define_pattern_lut_entry[0]", "DLPC900 error 14: ", std::nullopt},
      {"start accepted but reports an error",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 1, NOT_ALLOWED); },
       "DLPC900CommandError", "start_pre_stored_sequence", "DLPC900 error 5: "},
      {"one pass over before the status read", [](auto& b) { b.sequencer->fail_next_start(); },
       "RuntimeError", std::nullopt,
       "DLPC900 did not enter a healthy running Pre-Stored state; main_status={'dmd_parked': "
       "False, 'sequencer_running': False"},
      {"not running, with the controller's reason",
       [](auto& b) { b.sequencer->fail_next_start(2); }, "DLPC900CommandError",
       "verify_pre_stored_sequence_running", "DLPC900 error 2: "},
      {"sequencer error while running",
       [](auto& b) {
         b.sequencer->queue_hardware_samples_after(CMD_MAIN_STATUS,
                                                   {0, VirtualSequencerStatus::SEQUENCER_ERROR});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during verify_pre_stored_sequence_running: sequencer_error"},
      {"fault bit that never clears",
       [](auto& b) {
         b.sequencer->queue_hardware_samples_after(
             CMD_MAIN_STATUS,
             std::vector<std::uint8_t>(8, VirtualSequencerStatus::DMD_RESET_ERROR));
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during verify_pre_stored_sequence_running: dmd_reset_error"},
      {"Stop after a failed Start refused",
       [](auto& b) {
         b.sequencer->fail_next_start();
         // Start is the first 0x1A24 from VIDEO mode; the Stop after it the second.
         b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 2, NOT_ALLOWED);
       },
       "RuntimeError", std::nullopt, "DLPC900 did not enter a healthy running Pre-Stored state",
       OTFRollbackStatus{false,
                         true,
                         true,
                         false,
                         {"Stop失败: DLPC900 error 5: Command not allowed in current mode "
                          "[stop_after_failed_pre_stored_start, 0x1A24]"}}},
      {"lost reply after Start",
       [](auto& b) { b.before_start = [&b] { b.sequencer->drop_reply(CMD_READ_ERROR_CODE, 1); }; },
       "DLPC900TimeoutError", std::nullopt, "No matching reply to command 0x0100", STOP_FAILED,
       Sequencer::RUNNING, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreStoredBoard b(
        DLPC900::Options{.read_timeout_s = c.loses_a_reply ? 1.0 : testing::kHangTimeoutS});
    b.set_display(VIDEO);
    c.arm(b);
    try {
      b.run();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.type_name(), c.type);
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      EXPECT_EQ(testing::operation_of(e), c.operation);
      testing::expect_recovery(e, c.recovery);
    }
    EXPECT_EQ(b.display->state().sequencer, c.sequencer);
    const Strings trace = b.trace();
    if (!c.recovery) {
      EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 02"), 0) << "never started";
    } else if (c.recovery->stop_ok) {
      ASSERT_GE(trace.size(), 2u);
      EXPECT_EQ(Strings(trace.end() - 2, trace.end()), (Strings{"w1A24 00", "r0100"}));
    }
  }
}

}  // namespace
}  // namespace dlpc900::workflow::workflow_prestored_test
