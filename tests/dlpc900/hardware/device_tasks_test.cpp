// The device tasks against the virtual board: the commands each sends in order, the safety orders
// (TRIG_IN_1 before a widening strip, nothing after Standby, a shutdown that runs every step), and
// the errors of refused arguments and read-back mismatches.

#include "dlpc900/hardware/device_tasks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "dlpc900/hardware.hpp"
#include "dlpc900/hardware/task_board.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900::hardware {
namespace {

using hid::ReplyFault;
using hid::VirtualDlpc900;
using testing::expect_throw;
using testing::OTF;
using testing::PRE_STORED;
using testing::ScopedLogCapture;
using testing::TaskBoard;
using testing::VIDEO;
using Strings = std::vector<std::string>;
using Sequencer = TaskBoard::Sequencer;

// The stop of a task outside VIDEO: Pattern Stop, its error read, the hardware status.
const Strings STOP = {"w1A24 00", "r0100", "r1A0A"};

// Concatenates command lists in order, so an expected trace can have STOP in its middle.
Strings join(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Status poll ----

TEST(Snapshot, NewClientOutsideVideoReadsNoSourceAndNoDescription) {
  TaskBoard t;
  t.set_display(OTF);
  std::shared_ptr<DLPC900> made;
  // With no client given, the factory is called to make one; with no known info, the task reads it
  // from the board.
  const DeviceSnapshot snap = collect_device_snapshot(nullptr, std::nullopt, [&] {
    made = t.make_client();
    return made;
  });
  // An entry is r or w for read or write, the opcode in hex, then the data bytes of a write.
  // trace() hands over what was sent since the last call, so each check sees only its own
  // commands. Source r1A00 is left out outside VIDEO, and description r0101 because the error code
  // read by r0100 is 0.
  EXPECT_EQ(t.trace(), (Strings{"r0205", "r0206", "r1A0A", "r1A0B", "r1A0C", "r1A1B", "r0100"}));
  EXPECT_EQ(snap.dmd, made);
  EXPECT_TRUE(made->is_connected());
  EXPECT_EQ(snap.firmware_version, "6.2.0");
  EXPECT_EQ(snap.dmd_info.model, DMDModel::DLP6500);
  EXPECT_TRUE(snap.hardware_status.at("init_ok"));
  EXPECT_TRUE(snap.system_status.at("memory_test_passed"));
  EXPECT_EQ(snap.main_status.size(), 4u);
  EXPECT_EQ(snap.display_mode, DisplayMode::PATTERN_ON_THE_FLY);
  EXPECT_FALSE(snap.input_source);
  EXPECT_EQ(snap.error_code, 0);
  EXPECT_EQ(snap.error_description, "");
}

TEST(Snapshot, KnownInfoInVideoReadsSourceAndPendingError) {
  TaskBoard t;
  t.set_display(VIDEO);
  // A pending error has to exist before the poll, as only a code other than 0 makes the task ask
  // for its description.
  t.board->update_state([](VirtualDlpc900::State& s) {
    s.error_code = 6;
    s.error_description = "Invalid parameter";
  });
  const DMDInfo known{1, DMDModel::DLP6500, "known"};
  const DeviceSnapshot snap = collect_device_snapshot(t.dmd, known);
  // Against the poll above, r0206 is gone because the info is known, r1A00 is added by VIDEO, and
  // r0101 follows the non-zero code.
  EXPECT_EQ(t.trace(),
            (Strings{"r0205", "r1A0A", "r1A0B", "r1A0C", "r1A1B", "r1A00", "r0100", "r0101"}));
  EXPECT_EQ(snap.dmd, t.dmd);
  EXPECT_EQ(snap.dmd_info, known);
  EXPECT_EQ(snap.input_source, InputSource::PARALLEL_VIDEO);
  EXPECT_EQ(snap.error_code, 6);
  EXPECT_EQ(snap.error_description, "Invalid parameter");
}

TEST(Snapshot, FailuresDisconnectAndReRaiseUnchanged) {
  TaskBoard t;
  t.dmd->disconnect();
  auto inactive = expect_throw<DLPC900NotFoundError>([&] { collect_device_snapshot(t.dmd); });
  EXPECT_STREQ(inactive.what(), "DLPC900 HID interface is inactive");
  // The inactive client is refused before anything reaches the board.
  EXPECT_EQ(t.trace(), Strings{});

  // A time-out after connecting a new client: that client is closed again.
  std::shared_ptr<DLPC900> made;
  // Affects the next reply, which is the first one the new client waits for.
  t.board->inject_reply_fault(ReplyFault::DROP);
  expect_throw<DLPC900TimeoutError>([&] {
    collect_device_snapshot(nullptr, std::nullopt, [&] {
      made = t.make_client(0.05);
      return made;
    });
  });
  // The task throws and returns no snapshot, so the pointer kept by the factory is the only way to
  // look at the client. It must be set before it is dereferenced.
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->is_connected());
}

// ---- Safe shutdown ----

TEST(SafeShutdown, StopsRestoresTriggerBeforeStripSwitchesLedsOffAndDisconnects) {
  TaskBoard t;
  t.set_display(OTF, Sequencer::RUNNING);
  t.set_blocks(3, 6);
  t.set_trigger_in_1(200, true);
  // With false as second argument the failures are returned as text instead of raised; an empty
  // list means that every step worked.
  EXPECT_EQ(safe_shutdown_device(*t.dmd, false), Strings{});
  // TRIG_IN_1 is rewritten (unchanged at 200 µs) and read back before the strip widens.
  EXPECT_EQ(t.trace(), join({{"r1A1B"},
                             STOP,
                             {"r1A0C", "r1A40", "r1A35", "w1A35 C8 00 01", "r0100", "r1A35",
                              "w1A40 00 0F", "r0100", "r1A40", "w1A07 00", "r0100"}}));
  EXPECT_FALSE(t.dmd->is_connected());
  EXPECT_EQ(t.blocks(), std::make_pair(0, 15));
  EXPECT_EQ(t.trigger_in_1(), (TriggerInput1Config{200, true}));
  EXPECT_EQ(t.display->state().sequencer, Sequencer::STOPPED);
}

TEST(SafeShutdown, VideoModeSendsNoStop) {
  TaskBoard t;
  t.set_display(VIDEO);
  EXPECT_EQ(safe_shutdown_device(*t.dmd), Strings{});
  // VIDEO skips the strip restore along with the stop, leaving the mode read, LEDs off and its
  // error check.
  EXPECT_EQ(t.trace(), (Strings{"r1A1B", "w1A07 00", "r0100"}));
}

// A display mode that cannot be read is no reason to leave a sequence running.
TEST(SafeShutdown, AModeThatCannotBeReadStillStops) {
  TaskBoard t;
  t.set_display(OTF, Sequencer::RUNNING);
  t.board->inject_reply_fault(ReplyFault::ERROR_FLAG);  // the mode read
  // The failed mode read is not reported as a failure, as the task simply goes on as if a sequence
  // might run.
  EXPECT_EQ(safe_shutdown_device(*t.dmd, false), Strings{});
  const Strings trace = t.trace();
  // Keeps begin() + 4 within the vector.
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(Strings(trace.begin(), trace.begin() + 4), join({{"r1A1B"}, STOP}));
  EXPECT_EQ(t.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(t.dmd->is_connected());
}

TEST(SafeShutdown, FailedStepsAreCollectedAndEveryLaterStepStillRuns) {
  TaskBoard t;
  t.set_display(OTF);
  t.set_blocks(0, 4);
  // The stop itself goes out as usual; the error turns up when the task reads the error code after
  // it.
  t.board->inject_error_after(0x1A24, VirtualDlpc900::ERROR_NOT_ALLOWED);
  const Strings failures = safe_shutdown_device(*t.dmd, false);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("Stop failed: ", 0), 0u) << failures[0];
  // A refusal outside VIDEO stands (the mode read after it says so). No block restore after an
  // unconfirmed stop; LEDs off and disconnect still happen.
  EXPECT_EQ(t.trace(),
            (Strings{"r1A1B", "w1A24 00", "r0100", "r0101", "r1A1B", "w1A07 00", "r0100"}));
  // Still 4 blocks, since widening is allowed only once the stop is confirmed.
  EXPECT_EQ(t.blocks(), std::make_pair(0, 4));
  EXPECT_FALSE(t.dmd->is_connected());

  // Two failures, raised joined by "; ".
  TaskBoard u;
  u.set_display(OTF);
  u.board->inject_error_after(0x1A24, VirtualDlpc900::ERROR_NOT_ALLOWED);
  u.board->inject_error_after(0x1A07, VirtualDlpc900::ERROR_INVALID_PARAMETER);
  // Raising is the default. It comes after the last step, so the client is already disconnected
  // when the caller sees the exception.
  auto e = expect_throw<RuntimeError>([&] { safe_shutdown_device(*u.dmd); });
  const std::string text = e.what();
  EXPECT_EQ(text.rfind("Stop failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("; LED off failed: "), std::string::npos) << text;
  EXPECT_FALSE(u.dmd->is_connected());
}

// ---- Display mode ----

TEST(DisplayMode, StopsAndRestoresTheFullStripBeforeTheModeChange) {
  TaskBoard t;
  t.set_display(OTF, Sequencer::RUNNING);
  t.set_blocks(2, 4);
  // Enough for 4 blocks, which need 45 µs, but not for the full strip, which needs 105.
  t.set_trigger_in_1(50);
  EXPECT_EQ(set_display_mode_checked(*t.dmd, DisplayMode::PRE_STORED), DisplayMode::PRE_STORED);
  // The delay goes from 50 to 105 (69 hex) and is read back before the strip grows from 4 to 15
  // blocks, so the strip is never wider than the delay allows. The mode is written last and read
  // back.
  EXPECT_EQ(t.trace(), join({{"r1A1B"},
                             STOP,
                             {"r1A40", "r1A35", "w1A35 69 00 00", "r0100", "r1A35", "w1A40 00 0F",
                              "r0100", "r1A40", "w1A1B 01", "r0100", "r1A1B"}}));
  EXPECT_EQ(t.trigger_in_1().delay_us, 105);

  // Full strip already: TRIG_IN_1 is left alone. VIDEO: no stop at all.
  set_display_mode_checked(*t.dmd, DisplayMode::PATTERN_ON_THE_FLY);
  // The strip is written even though it is already full; only the trigger step depends on its
  // current width.
  EXPECT_EQ(t.trace(),
            join({{"r1A1B"},
                  STOP,
                  {"r1A40", "w1A40 00 0F", "r0100", "r1A40", "w1A1B 03", "r0100", "r1A1B"}}));
  t.set_display(VIDEO);
  set_display_mode_checked(*t.dmd, DisplayMode::PATTERN_ON_THE_FLY);
  EXPECT_EQ(t.trace(), (Strings{"r1A1B", "w1A1B 03", "r0100", "r1A1B"}));
}

// ---- Triggers ----

TEST(TriggerInput, RefusedArgumentsWriteNothing) {
  // One call with its strip width and the minimum delay passed by the caller.
  struct Case {
    int channel, blocks;
    std::int64_t delay, minimum;
    std::string error;  // empty: accepted
  };
  // The limit is the larger of the caller's minimum and what the strip itself needs. With 4
  // blocks, a minimum of 24 still gives 45, so a delay of 40 is refused; a minimum of 105 gives
  // 105, so 100 is refused although the strip would take it.
  const Case cases[] = {
      {1, 15, 100, 105, "DLP6500当前活动块配置的TRIG_IN_1延时不得小于105 µs"},
      {1, 4, 100, 45, ""},
      {1, 4, 100, 105, "DLP6500当前活动块配置的TRIG_IN_1延时不得小于105 µs"},
      {1, 4, 40, 24, "DLP6500当前活动块配置的TRIG_IN_1延时不得小于45 µs"},
      {2, 15, 5, 105, "TRIG_IN_2 没有延时字段"},
      {3, 15, 200, 105, "Trigger input channel must be 1 or 2"},
  };
  for (const Case& c : cases) {
    TaskBoard t;
    t.set_display(OTF);
    t.set_blocks(0, c.blocks);
    try {
      apply_trigger_input_checked(*t.dmd, c.channel, c.delay, false, true, c.minimum);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "");
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.error);
      // Reads are allowed before a refusal, as the strip width may be needed to judge the delay.
      // The stop counts as a write and must not appear either.
      for (const auto& cmd : t.board->command_log()) EXPECT_TRUE(cmd.is_read());
    }
  }
}

TEST(TriggerInput, StopsUnlessVideoWritesAndReadsBack) {
  TaskBoard t;
  t.set_display(OTF);
  const support::Map one = apply_trigger_input_checked(*t.dmd, 1, 300, true, true);
  EXPECT_EQ(one, (support::Map{{"delay_us", 300}, {"falling_edge", true}}));
  // r1A40 comes first because the strip width sets the lowest delay. 300 is 012C hex, sent as 2C
  // 01, then 01 for the falling edge.
  EXPECT_EQ(t.trace(), join({{"r1A40", "r1A1B"}, STOP, {"w1A35 2C 01 01", "r0100", "r1A35"}}));

  t.set_display(VIDEO);
  const support::Map two = apply_trigger_input_checked(*t.dmd, 2, 0, true, true);
  // Input 2 has no delay on the wire: w1A36 carries the edge alone. The result still has delay_us,
  // as 0, to keep one shape for both inputs.
  EXPECT_EQ(two, (support::Map{{"delay_us", 0}, {"falling_edge", true}}));
  EXPECT_EQ(t.trace(), (Strings{"r1A1B", "w1A36 01", "r0100", "r1A36"}));

  // Without the acceptance gate the client refuses the write itself.
  t.set_display(OTF);
  expect_throw<DmdNotSupportedError>(
      [&] { apply_trigger_input_checked(*t.dmd, 1, 300, false, false); });
  // The stop has gone out by the time the client refuses, so a refused write still leaves the
  // sequence stopped. No w1A35 follows.
  EXPECT_EQ(t.trace(), join({{"r1A40", "r1A1B"}, STOP}));

  // Reads never stop and never write.
  EXPECT_EQ(read_trigger_input_checked(*t.dmd, 1),
            (support::Map{{"delay_us", 300}, {"falling_edge", true}}));
  EXPECT_EQ(read_trigger_output_checked(*t.dmd, 2).size(), 3u);
  // One read per call; the two channel errors below add nothing before or after it.
  EXPECT_EQ(t.trace(), (Strings{"r1A35", "r1A1E"}));
  EXPECT_STREQ(expect_throw<ValueError>([&] { read_trigger_input_checked(*t.dmd, 0); }).what(),
               "Trigger input channel must be 1 or 2");
  EXPECT_STREQ(expect_throw<ValueError>([&] { read_trigger_output_checked(*t.dmd, 3); }).what(),
               "Trigger output channel must be 1 or 2");
}

TEST(TriggerOutput, ChecksBeforeAnyCommandThenWritesAndReadsBack) {
  TaskBoard t;
  t.set_display(OTF);
  EXPECT_STREQ(expect_throw<ValueError>([&] {
                 apply_trigger_output_checked(*t.dmd, 0, false, 0, 0, true);
               }).what(),
               "Trigger output channel must be 1 or 2");
  expect_throw<ValueError>([&] { apply_trigger_output_checked(*t.dmd, 1, false, 20001, 0, true); });
  // Equal edges are refused too, because rising must be strictly less than falling when the output
  // is not inverted.
  EXPECT_STREQ(expect_throw<ValueError>([&] {
                 apply_trigger_output_checked(*t.dmd, 2, false, 10, 10, true);
               }).what(),
               "TRIG_OUT_2 edge order invalid; required rising < falling");
  EXPECT_EQ(t.trace(), Strings{});

  // Inverted, so a rising delay of 20 above a falling delay of 10 is accepted.
  const support::Map out = apply_trigger_output_checked(*t.dmd, 2, true, 20, 10, true);
  EXPECT_EQ(out,
            (support::Map{{"invert", true}, {"rising_delay_us", 20}, {"falling_delay_us", 10}}));
  // This write is traced without its data bytes; the values are covered by the returned read-back
  // above.
  EXPECT_EQ(t.trace(), join({{"r1A1B"}, STOP, {"w1A1E", "r0100", "r1A1E"}}));
}

// ---- Block load ----

TEST(BlockLoad, GrowingStripRaisesTriggerFirstOnlyWithAcceptance) {
  TaskBoard t;
  t.set_display(OTF);
  t.set_blocks(5, 4);
  t.set_trigger_in_1(50);
  // No configuration means the full strip. Going from 4 to 15 blocks needs 105 µs and the delay is
  // 50, so without acceptance the task has to refuse.
  auto e = expect_throw<DmdStateError>([&] { apply_dmd_block_load_checked(*t.dmd, std::nullopt); });
  EXPECT_EQ(e.message(), "扩展DMD活动块需要先提高TRIG_IN_1延时。");
  EXPECT_EQ(e.operation(), "prepare_dmd_block_load_expansion");
  EXPECT_EQ(e.command(), 0x1A35);
  EXPECT_EQ(e.suggestion(),
            "设备当前为 {'delay_us': 50, 'falling_edge': False}，目标活动块至少需要 105 µs。"
            "请启用Trigger专家验收模式。");
  // The refusal comes after the stop and the two reads but before a write to trigger or strip, so
  // both keep their old values.
  EXPECT_EQ(t.trace(), join({{"r1A1B"}, STOP, {"r1A40", "r1A35"}}));
  EXPECT_EQ(t.blocks(), std::make_pair(5, 4));

  // A null Value asks for the full strip just like nullopt. With acceptance on, the delay is
  // raised and read back before the strip is written.
  const support::Map full = apply_dmd_block_load_checked(*t.dmd, support::Value(nullptr), true);
  EXPECT_EQ(full, (support::Map{{"start_block", 0}, {"block_count", 15}}));
  EXPECT_EQ(t.trace(), join({{"r1A1B"},
                             STOP,
                             {"r1A40", "r1A35", "w1A35 69 00 00", "r0100", "r1A35", "w1A40 00 0F",
                              "r0100", "r1A40"}}));
  EXPECT_EQ(t.trigger_in_1().delay_us, 105);
}

TEST(BlockLoad, ShrinkingStripLeavesTriggerAloneAndReadNeverWrites) {
  TaskBoard t;
  t.set_display(VIDEO);
  // Too low for the full strip, yet it must stay as it is, since fewer blocks need no longer
  // delay.
  t.set_trigger_in_1(50);
  const support::Map config{{"enabled", true}, {"start_block", 2}, {"block_count", 6}};
  EXPECT_EQ(apply_dmd_block_load_checked(*t.dmd, support::Value(config)),
            (support::Map{{"start_block", 2}, {"block_count", 6}}));
  // No 1A35 command at all: the trigger is not even read when the strip shrinks. VIDEO also saves
  // the stop.
  EXPECT_EQ(t.trace(), (Strings{"r1A1B", "r1A40", "w1A40 02 06", "r0100", "r1A40"}));
  EXPECT_EQ(read_dmd_block_load_checked(*t.dmd),
            (support::Map{{"start_block", 2}, {"block_count", 6}}));
  EXPECT_EQ(t.trace(), Strings{"r1A40"});
}

TEST(BlockLoad, AMalformedReplyIsAStateErrorThatKeepsTheClientsReason) {
  // The raw bytes of the reply and the reason the client gives for refusing them.
  struct Case {
    std::vector<std::uint8_t> reply;
    std::string detail;
  };
  // The strip has 15 blocks. Start 14 with count 2 would end at 16, a count of 0 names no block,
  // 0x20 sets bits outside the start field, and the last reply is one byte short.
  const Case cases[] = {
      {{0x0E, 0x02}, "Unexpected DLP6500 DMD Block Load read-back: start=14, count=2"},
      {{0x00, 0x00}, "Unexpected DLP6500 DMD Block Load read-back: start=0, count=0"},
      {{0x20, 0x0F}, "DMD Block Load read-back contains non-zero reserved bits"},
      {{0x00}, "Response to command 0x1A40 contains 1 data bytes; at least 2 required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    TaskBoard t;
    t.set_display(OTF);
    t.display->inject_readback(0x1A40, c.reply);
    auto e = expect_throw<DmdStateError>([&] { read_dmd_block_load_checked(*t.dmd); });
    // Message, operation and command are the same for all four replies; only the technical detail
    // tells them apart.
    EXPECT_EQ(e.message(), "DMD Block Load读回格式无效。");
    EXPECT_EQ(e.operation(), "read_dmd_block_load");
    EXPECT_EQ(e.command(), 0x1A40);
    EXPECT_EQ(e.technical_detail(), c.detail);
    // A bad reply is not asked for again.
    EXPECT_EQ(t.trace(), Strings{"r1A40"});
  }
}

// ---- Read-back mismatches ----

TEST(ReadBack, EveryMismatchRaisesItsError) {
  using Readback = std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>;
  // A board set-up, the replies to fake, the task to run and the error it must end in.
  struct Case {
    const char* name;
    int mode, blocks;
    Readback readbacks;  // injected replies, in order
    std::function<void(DLPC900&)> call;
    // `text` is what() alone, or what() and the suggestion joined by "|" for errors that carry
    // one.
    std::string type, text;
  };
  // Where an opcode is listed twice, the first reply is the state the task finds before its write
  // and the second is the read-back that disagrees. In "restore trigger" it finds 0x32 (50),
  // writes 105 and reads back 0x64 (100). In "display mode" it finds 0x00, VIDEO, so no stop is
  // sent, and then reads 0x02 instead of 0x03. "trigger input" returns the right delay with the
  // wrong edge, so each field has to be compared.
  const Case cases[] = {
      {"display mode",
       VIDEO,
       15,
       {{0x1A1B, {0x00}}, {0x1A1B, {0x02}}},
       [](DLPC900& d) { set_display_mode_checked(d, DisplayMode::PATTERN_ON_THE_FLY); },
       "RuntimeError",
       "display-mode read-back mismatch: requested PATTERN_ON_THE_FLY, got VIDEO_PATTERN"},
      {"restore trigger",
       OTF,
       6,
       {{0x1A35, {0x32, 0x00, 0x00}}, {0x1A35, {0x64, 0x00, 0x00}}},
       [](DLPC900& d) { set_display_mode_checked(d, DisplayMode::PRE_STORED); },
       "DmdStateError",
       "恢复全部DMD活动块前TRIG_IN_1读回不一致。 (operation=restore_full_blocks_trigger, "
       "command=0x1A35)|期望 {'delay_us': 105, 'falling_edge': False}，设备读回 {'delay_us': 100, "
       "'falling_edge': False}。保持Stop和较少活动块。"},
      {"restore strip",
       OTF,
       15,
       {{0x1A40, {0x00, 0x0F}}, {0x1A40, {0x01, 0x0E}}},
       [](DLPC900& d) { enter_standby_checked(d); },
       "DmdStateError",
       "恢复全部DMD活动块后读回不一致。 (operation=restore_full_dmd_blocks, command=0x1A40)|期望 "
       "{'start_block': 0, 'block_count': 15}，设备读回 {'start_block': 1, 'block_count': 14}。"},
      {"expansion trigger",
       OTF,
       4,
       {{0x1A35, {0x32, 0x00, 0x00}}, {0x1A35, {0x32, 0x00, 0x00}}},
       [](DLPC900& d) { apply_dmd_block_load_checked(d, std::nullopt, true); },
       "DmdStateError",
       "扩展DMD活动块前TRIG_IN_1读回不一致。 (operation=prepare_dmd_block_load_expansion, "
       "command=0x1A35)|期望 {'delay_us': 105, 'falling_edge': False}，设备读回 {'delay_us': 50, "
       "'falling_edge': False}。已保持Stop，未扩展活动块。"},
      {"block load",
       OTF,
       15,
       {{0x1A40, {0x00, 0x0F}}, {0x1A40, {0x00, 0x0F}}},
       [](DLPC900& d) { apply_dmd_block_load_checked(d, DmdBlockLoadConfig(true, 1, 3)); },
       "DmdStateError",
       "DMD Block Load写入后读回不一致。 (operation=configure_dmd_block_load, command=0x1A40)|期望 "
       "{'start_block': 1, 'block_count': 3}，设备读回 {'start_block': 0, 'block_count': 15}。"},
      {"trigger input",
       OTF,
       15,
       {{0x1A35, {0xC8, 0x00, 0x00}}},
       [](DLPC900& d) { apply_trigger_input_checked(d, 1, 200, true, true); },
       "RuntimeError",
       "TRIG_IN_1 read-back mismatch: expected {'delay_us': 200, 'falling_edge': True}, got "
       "{'delay_us': 200, 'falling_edge': False}"},
      {"trigger output",
       OTF,
       15,
       {{0x1A1D, {0x00, 0x00, 0x00, 0x00, 0x00}}},
       [](DLPC900& d) { apply_trigger_output_checked(d, 1, true, 0, 0, true); },
       "RuntimeError",
       "TRIG_OUT_1 read-back mismatch: expected {'invert': True, 'rising_delay_us': 0, "
       "'falling_delay_us': 0}, got {'invert': False, 'rising_delay_us': 0, 'falling_delay_us': "
       "0}"},
      {"enter idle",
       OTF,
       15,
       {{0x0201, {0x00}}},
       [](DLPC900& d) { enter_idle_checked(d); },
       "RuntimeError",
       "DMD Idle Mode read-back remained disabled"},
      {"exit idle",
       OTF,
       15,
       {{0x0201, {0x01}}},
       [](DLPC900& d) { exit_idle_checked(d); },
       "RuntimeError",
       "DMD Idle Mode read-back remained enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each row, so that no injected reply or stopped state is carried into the
    // next.
    TaskBoard t;
    t.set_display(c.mode);
    t.set_blocks(0, c.blocks);
    t.set_trigger_in_1(50);
    for (const auto& [opcode, data] : c.readbacks) t.display->inject_readback(opcode, data);
    try {
      c.call(*t.dmd);
      // Not fatal, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The handler catches the common base, so the concrete type has to be checked by name.
      EXPECT_EQ(e.type_name(), c.type);
      std::string text = e.what();
      // Only a DmdError has a suggestion; the RuntimeError rows compare what() without a "|".
      if (auto dmd_error = dynamic_cast<const DmdError*>(&e))
        text += "|" + dmd_error->suggestion().value_or("");
      EXPECT_EQ(text, c.text);
    }
  }
}

// ---- Power ----

TEST(Idle, RefusedInVideoOtherwiseStopsLedsOffAndReadsBack) {
  TaskBoard t;
  t.set_display(VIDEO);
  EXPECT_STREQ(expect_throw<ValueError>([&] { enter_idle_checked(*t.dmd); }).what(),
               "DMD Idle Mode is not supported while display mode is VIDEO");
  // Refused after the mode read, before a stop or an LED command.
  EXPECT_EQ(t.trace(), Strings{"r1A1B"});
  // The board itself refuses Idle in VIDEO mode.
  t.dmd->set_idle_mode(true);
  expect_throw<DLPC900CommandError>([&] { t.dmd->raise_for_error(); });
  EXPECT_FALSE(t.display->state().idle);
  // Drops the commands of the direct attempt, so the next trace starts empty.
  t.trace();

  t.set_display(OTF, Sequencer::RUNNING);
  t.set_blocks(0, 4);
  // Both Idle tasks return the state they read back: true after entering, false after leaving.
  EXPECT_TRUE(enter_idle_checked(*t.dmd));
  EXPECT_EQ(t.trace(),
            join({{"r1A1B"}, STOP, {"w1A07 00", "r0100", "w0201 01", "r0100", "r0201"}}));
  EXPECT_EQ(t.blocks(), std::make_pair(0, 4));  // the strip is not restored before Idle
  EXPECT_FALSE(exit_idle_checked(*t.dmd));
  // Leaving Idle needs neither the mode nor a stop.
  EXPECT_EQ(t.trace(), (Strings{"w0201 00", "r0100", "r0201"}));
  EXPECT_FALSE(t.display->state().idle);
}

TEST(Standby, NothingFollowsTheStandbyCommand) {
  TaskBoard t;
  t.set_display(OTF, Sequencer::RUNNING);
  t.set_blocks(0, 6);
  t.set_trigger_in_1(60);
  enter_standby_checked(*t.dmd);
  const Strings trace = t.trace();
  // Trigger before strip as in the other restores, here from 60 to 105 µs. The write to 0200 has
  // no r0100 behind it, unlike the writes before it, because a board in Standby would not answer
  // the error check.
  EXPECT_EQ(trace, join({{"r1A1B"},
                         STOP,
                         {"r1A40", "r1A35", "w1A35 69 00 00", "r0100", "r1A35", "w1A40 00 0F",
                          "r0100", "r1A40", "w1A07 00", "r0100", "w0200 01"}}));
  EXPECT_TRUE(t.display->state().standby);

  // A second board, as the first one is in Standby now. VIDEO leaves out both the stop and the
  // strip restore.
  TaskBoard v;
  v.set_display(VIDEO);
  enter_standby_checked(*v.dmd);
  EXPECT_EQ(v.trace(), (Strings{"r1A1B", "w1A07 00", "r0100", "w0200 01"}));
}

TEST(Standby, ParkedBoardRefusesPollsAndReturnsToNormalOnlyAfterThePark) {
  TaskBoard t;
  t.set_display(OTF);
  enter_standby_checked(*t.dmd);
  EXPECT_TRUE(t.power->parking());

  // While parked the board answers nothing but the power mode: a poll fails and lets go.
  expect_throw<DLPC900ResponseError>([&] { collect_device_snapshot(t.dmd); });
  // The failed poll closes the client it was given, so the return to Normal below starts without
  // one.
  EXPECT_FALSE(t.dmd->is_connected());
  t.trace();

  // After a restart with the Standby latch set: a new client, one Normal write, nothing else.
  // Sent during the park it changes nothing; after the park the board is back.
  auto early = return_to_normal(nullptr, t.factory());
  EXPECT_TRUE(early->is_connected());
  // No error check follows the write, and the missing effect is not reported; the caller learns of
  // it only from the state.
  EXPECT_EQ(t.trace(), Strings{"w0200 00"});
  EXPECT_TRUE(t.display->state().standby);

  // The board's clock is moved by hand past the park time, so the test does not sleep.
  t.now_s += hid::VirtualTaskSupport::STANDBY_PARK_TIME_S;
  EXPECT_FALSE(t.power->parking());
  // A client that is passed in is used and handed back; the factory is not needed.
  EXPECT_EQ(return_to_normal(early, t.factory()), early);
  EXPECT_EQ(t.trace(), Strings{"w0200 00"});
  EXPECT_FALSE(t.display->state().standby);
  EXPECT_FALSE(t.power->standby_elapsed_s());
  // A full poll works again, which the parked board refused above.
  EXPECT_FALSE(collect_device_snapshot(early).main_status.at("dmd_parked"));
}

// ---- Video, LEDs, sequencer ----

TEST(VideoAndTestPattern, ReturnWhatWasShown) {
  TaskBoard t;
  t.set_display(OTF);
  EXPECT_EQ(set_video_source_checked(*t.dmd, InputSource::INTERNAL_TEST_PATTERN),
            InputSource::INTERNAL_TEST_PATTERN);
  // Choosing a source takes the board from pattern mode to VIDEO as part of the task.
  EXPECT_EQ(t.display->state().display_mode, VIDEO);
  EXPECT_EQ(show_test_pattern_checked(*t.dmd, TestPattern::GRID), TestPattern::GRID);
  EXPECT_EQ(t.display->state().test_pattern, 6);
}

TEST(Leds, CurrentsThenEnablesEachChecked) {
  TaskBoard t;
  // green_enabled is not named and so stays false, while its current is still sent.
  const support::Map result = set_led_configuration_checked(*t.dmd, {.red_current = 10,
                                                                     .green_current = 20,
                                                                     .blue_current = 255,
                                                                     .red_enabled = true,
                                                                     .blue_enabled = true});
  // 10, 20 and 255 are sent as 0A 14 FF in one write. The enables follow as a mask: 05 has two
  // bits set, for red and blue. Each write has its own error check.
  EXPECT_EQ(t.trace(), (Strings{"w0B01 0A 14 FF", "r0100", "w1A07 05", "r0100"}));
  EXPECT_EQ(result, (support::Map{{"currents", support::List{10, 20, 255}},
                                  {"enabled", support::List{true, false, true}}}));
  // 256 does not fit the single byte of a current, and the refusal comes before any command.
  expect_throw<ValueError>([&] { set_led_configuration_checked(*t.dmd, {.green_current = 256}); });
  EXPECT_EQ(t.trace(), Strings{});
}

TEST(PatternControl, EachActionAndItsStatusReads) {
  struct Case {
    std::string action;
    Strings trace;
  };
  // Pause and stop read the hardware status before the main status; start reads the main status
  // alone.
  const Case cases[] = {
      {"start", {"w1A24 02", "r0100", "r1A0C"}},
      {"pause", {"w1A24 01", "r0100", "r1A0A", "r1A0C"}},
      {"stop", {"w1A24 00", "r0100", "r1A0A", "r1A0C"}},
  };
  TaskBoard t;
  t.set_display(OTF);
  // One board serves all actions in turn, as trace() empties the log between them.
  for (const Case& c : cases) {
    const StatusFlags status = run_pattern_control_checked(*t.dmd, c.action);
    EXPECT_EQ(t.trace(), c.trace) << c.action;
    EXPECT_EQ(status.size(), 4u);
  }
  // An unknown action is refused before anything is sent.
  EXPECT_STREQ(
      expect_throw<ValueError>([&] { run_pattern_control_checked(*t.dmd, "resume"); }).what(),
      "unknown pattern control action: resume");
  EXPECT_EQ(t.trace(), Strings{});

  // A refusal surfaces from the error check with the action's operation name.
  t.set_display(VIDEO);
  // In VIDEO the board refuses the start by itself, with no injected error. The operation name is
  // "pattern_" and the action.
  auto e = expect_throw<DLPC900CommandError>([&] { run_pattern_control_checked(*t.dmd, "start"); });
  EXPECT_EQ(e.operation(), "pattern_start");
  EXPECT_EQ(e.command(), 0x1A24);
}

// The stop reads nothing before it is sent. A "not allowed in current mode" refusal in VIDEO mode
// means nothing was running; any other refusal, or one whose mode is not read as VIDEO, stands.
TEST(PatternStop, IsSentFirstAndARefusalOnlyInVideoMeansNothingRan) {
  // Stop, error code, its description, and only then the mode that decides what the refusal means.
  const Strings refused_then_mode = {"w1A24 00", "r0100", "r0101", "r1A1B"};
  struct Case {
    const char* name;
    int mode;
    std::optional<std::uint8_t> injected;  // a refusal of the stop
    // Makes the mode read that follows a refusal fail.
    bool mode_read_fails;
    bool stopped;  // the main status came back
    // Empty when the call must return; otherwise the code of the refusal, which stays the stop's
    // own code even when the mode read fails.
    std::optional<int> raised_code;
    Strings trace;
  };
  // The plain VIDEO row injects nothing: the board refuses with code 5 and the task returns an
  // empty result. Code 6 raises at once, without a mode read, because only code 5 can mean that
  // nothing was running.
  const std::vector<Case> cases = {
      {"running", OTF, std::nullopt, false, true, std::nullopt, join({STOP, {"r1A0C"}})},
      {"VIDEO", VIDEO, std::nullopt, false, false, std::nullopt, refused_then_mode},
      {"refused outside VIDEO", OTF, VirtualDlpc900::ERROR_NOT_ALLOWED, false, false, 5,
       refused_then_mode},
      {"another refusal in VIDEO",
       VIDEO,
       VirtualDlpc900::ERROR_INVALID_PARAMETER,
       false,
       false,
       6,
       {"w1A24 00", "r0100", "r0101"}},
      {"VIDEO unreadable", VIDEO, std::nullopt, true, false, 5, refused_then_mode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskBoard t;
    t.set_display(c.mode, c.mode == OTF ? Sequencer::RUNNING : Sequencer::STOPPED);
    if (c.injected) t.board->inject_error_after(0x1A24, *c.injected);
    if (c.mode_read_fails) {
      // Wraps the board's own handler so that only the mode read fails. A fault on the next reply
      // would hit the error read, which comes earlier. The old handler is copied first because
      // on_command replaces it.
      const hid::VirtualCommandHandler read = t.board->command_handler(0x1A1B);
      t.board->on_command(0x1A1B, [read](hid::VirtualCommandContext& ctx) {
        read(ctx);
        ctx.fault_reply(ReplyFault::ERROR_FLAG);
      });
    }
    if (c.raised_code) {
      const auto e = expect_throw<DLPC900CommandError>([&] { stop_pattern_checked(*t.dmd); });
      EXPECT_EQ(e.code(), *c.raised_code);
      EXPECT_EQ(e.operation(), "pattern_stop");
    } else {
      // An empty result says there was nothing to stop; a value is the main status read after a
      // confirmed stop.
      EXPECT_EQ(stop_pattern_checked(*t.dmd).has_value(), c.stopped);
    }
    EXPECT_EQ(t.trace(), c.trace);
    // Holds for the rows that started RUNNING and were refused too: the injected error is reported
    // after the stop has taken effect.
    EXPECT_EQ(t.display->state().sequencer, Sequencer::STOPPED);
  }
}

TEST(Queue, TaskRunsAsOneJobAndFailuresEndInTheFuture) {
  TaskBoard t;
  t.set_display(OTF);
  SerialCommandQueue queue;
  // std::ref makes the job work on the board's own client. The board must therefore outlive the
  // job.
  auto shown = queue.submit(set_display_mode_checked, std::ref(*t.dmd), DisplayMode::PRE_STORED);
  auto refused = queue.submit(run_pattern_control_checked, std::ref(*t.dmd), "resume");
  EXPECT_EQ(shown.result(), DisplayMode::PRE_STORED);
  EXPECT_THROW(refused.result(), ValueError);
  // A lambda, since a plain function pointer would lose the default arguments. It copies the
  // shared pointer, so the client lives as long as the job.
  auto snapshot = queue.submit([dmd = t.dmd] { return collect_device_snapshot(dmd); });
  // The mode set by the first job is still there, and the refused job between them did not stop
  // the queue.
  EXPECT_EQ(snapshot.result().display_mode, DisplayMode::PRE_STORED);
  queue.shutdown();
}

}  // namespace
}  // namespace dlpc900::hardware
