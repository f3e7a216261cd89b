// The guard steps against the virtual board: fault check, settled read, stop fence, block load and
// TRIG_IN_1 in their safe order, and the rollback with its recovery status.

#include "dlpc900/workflow_guard.hpp"

#include <gtest/gtest.h>

#include "dlpc900/workflow/run_board.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::workflow::workflow_guard_test {
namespace {

using hid::VirtualSequencerStatus;
using testing::expect_throw;
using testing::RunBoard;
using testing::ScopedLogCapture;
using Strings = std::vector<std::string>;

// Display modes as `set_display` takes them. The rollback tests need both: in VIDEO a failed run
// sends no Stop, in OTF it does.
constexpr int VIDEO = 0;
constexpr int OTF = 3;
// Single-bit masks over the hardware status byte. These two are the bits a settled read may treat
// as passing, which is why the tables below build their samples from them.
constexpr std::uint8_t SWAP = VirtualSequencerStatus::FORCED_SWAP_ERROR;
constexpr std::uint8_t ABORT = VirtualSequencerStatus::SEQUENCER_ABORT;

// Checks the fault decision alone, with no board: a raw byte is decoded and the guard either
// returns or raises an error that lists the faults in a fixed order.
TEST(HardwareFault, NamesEveryFaultInOrder) {
  struct Case {
    std::uint8_t bits;
    bool ignore_abort, ignore_swap;
    std::string faults;  // empty: no error
  };
  // Bit 0 is init_ok, so 0xFF sets every fault bit without init_not_ok, and 0xFE clears it and
  // puts init_not_ok first in the text. 0x49 is 0x01 + 0x08 + 0x40: init_ok plus the swap and
  // abort bits, so each ignore flag removes one name and both flags together leave no fault.
  const Case cases[] = {
      {0x01, false, false, ""},
      {0x11, false, false, ""},  // a secondary controller is no fault
      {0x00, false, false, "init_not_ok"},
      {0xFF, false, false,
       "incompatible_dmd, dmd_reset_error, sequencer_error, forced_swap_error, sequencer_abort"},
      {0xFE, true, true, "init_not_ok, incompatible_dmd, dmd_reset_error, sequencer_error"},
      {0x49, true, false, "forced_swap_error"},
      {0x49, false, true, "sequencer_abort"},
      {0x49, true, true, ""},
  };
  for (const Case& c : cases) {
    const StatusFlags status = decode_hardware_status(c.bits);
    try {
      _raise_for_hardware_fault(status, "op", c.ignore_abort, c.ignore_swap);
      // Reached only when nothing was raised, so a row that expects faults fails here. A row that
      // expects none but raises fails in the handler, since its text would carry a fault name.
      EXPECT_EQ(c.faults, "") << int(c.bits);
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), "DLPC900 hardware fault during op: " + c.faults) << int(c.bits);
    }
  }
  // Flags the status does not carry: only a missing init_ok counts (as set).
  EXPECT_NO_THROW(_raise_for_hardware_fault(StatusFlags({{"sequencer_abort", false}}), "op"));
}

// A settled read polls until the status is clean. With abort tolerance it needs two clean samples
// in a row; without it, one is enough. Swap errors are retried in both modes, while any other
// fault, such as a DMD reset error, ends the read at the first sample.
TEST(SettledRead, ToleratesTransientsOnlyWithinTheBudget) {
  struct Case {
    // Once the queued samples are used up, reads return the plain 0x01 status, so an empty list
    // means a board that is clean from the start.
    std::vector<std::uint8_t> samples;  // extra bits per read
    bool ignore_abort;
    int max_reads;
    int reads;          // reads made
    std::string error;  // empty: settles
  };
  const std::string settle = "DLPC900 status did not settle during before_start_otf: ";
  // In the tolerant rows a limit of 3 still allows 8 reads, and a limit of 10 allows 10. {ABORT,
  // 0, ABORT} takes 5: the clean second sample is cancelled by the abort after it, and reads 4 and
  // 5 form the pair. Alternating SWAP and 0 ends read 8 with only one clean sample in a row, so it
  // did not settle. Eight aborts end on a dirty sample, so the error names the abort although it
  // was tolerated until then.
  const Case cases[] = {
      {{SWAP}, true, 3, 3, ""},
      {{}, true, 3, 2, ""},
      {{ABORT, 0, ABORT}, true, 3, 5, ""},
      {{SWAP, 0, SWAP, 0, SWAP, 0, SWAP, 0},
       true,
       3,
       8,
       settle + "{'init_ok': True, 'incompatible_dmd': False, 'dmd_reset_error': False, "
                "'forced_swap_error': False, 'secondary_controller_present': False, "
                "'sequencer_abort': False, 'sequencer_error': False}"},
      {std::vector<std::uint8_t>(8, ABORT), true, 3, 8,
       "DLPC900 hardware fault during before_start_otf: sequencer_abort"},
      {{0, SWAP, SWAP, SWAP, SWAP, SWAP, SWAP, SWAP, 0}, true, 10, 10, ""},
      // Without abort tolerance one clean sample suffices, and the abort bit fails at once.
      {{SWAP}, false, 3, 2, ""},
      {{ABORT}, false, 3, 1, "DLPC900 hardware fault during before_start_otf: sequencer_abort"},
      {{SWAP, SWAP, SWAP},
       false,
       3,
       3,
       "DLPC900 hardware fault during before_start_otf: forced_swap_error"},
      {{VirtualSequencerStatus::DMD_RESET_ERROR},
       true,
       3,
       1,
       "DLPC900 hardware fault during before_start_otf: dmd_reset_error"},
  };
  // Each row gets a new board, so leftover samples, the command log and the recorded pauses of one
  // row cannot reach the next.
  for (const Case& c : cases) {
    RunBoard b;
    b.sequencer->queue_hardware_samples(c.samples);
    ScopedLogCapture logs;
    try {
      const StatusFlags status = _read_settled_hardware_status(b.run_device(), "before_start_otf",
                                                               c.ignore_abort, c.max_reads);
      EXPECT_EQ(c.error, "") << ::testing::PrintToString(c.samples);
      // The result is the clean sample that settled the read, not a union of what was seen:
      // earlier transient bits must not show in it.
      EXPECT_EQ(status, decode_hardware_status(0x01));
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.what(), c.error) << ::testing::PrintToString(c.samples);
    }
    // The trace must hold status reads and nothing else, so this checks both the number of reads
    // and that settling never writes to the board.
    EXPECT_EQ(b.trace(), Strings(c.reads, "r1A0A"));
    // A pause between two reads, never after the last.
    EXPECT_EQ(b.time.pauses, std::vector<double>(c.reads - 1, STATUS_POLL_INTERVAL_S));
  }
}

// The first call reads SWAP, clean, clean and logs once with reads=3. The second finds two clean
// samples straight away and must stay silent, which leaves one record for both calls.
TEST(SettledRead, LogsOnlyAfterATransient) {
  RunBoard b;
  b.sequencer->queue_hardware_samples({SWAP});
  ScopedLogCapture logs;
  _read_settled_hardware_status(b.run_device(), "verify_otf_running", true);
  _read_settled_hardware_status(b.run_device(), "quiet", true);
  ASSERT_EQ(logs->records().size(), 1u);
  EXPECT_EQ(
      logs->records()[0].message,
      "DLPC900 transient status settled: operation=verify_otf_running reads=3 status={'init_ok': "
      "True, 'incompatible_dmd': False, 'dmd_reset_error': False, 'forced_swap_error': "
      "False, 'secondary_controller_present': False, 'sequencer_abort': False, "
      "'sequencer_error': False}");
  EXPECT_EQ(logs->records()[0].level, support::LogLevel::INFO);
  // A tolerant read cannot see two clean samples within a limit of 1, and the call refuses that
  // argument instead of polling.
  EXPECT_THROW(_read_settled_hardware_status(b.run_device(), "x", true, 1), ValueError);
}

// The fence sends Stop, then reads main and hardware status in pairs until two pairs in a row show
// a stopped sequencer and no fault.
TEST(StopFence, WaitsForTwoStoppedCleanPairs) {
  RunBoard b;
  b.set_display(OTF, RunBoard::Sequencer::RUNNING);
  // The Stop leaves the sequencer running for one more main read and latches the abort bit.
  ScopedLogCapture logs;
  // The first pair still sees the sequencer running and does not count; the second and third
  // confirm the stop. That makes one write with its error read, three pairs and a pause between
  // pairs, so two pauses.
  const auto [main, hardware] = _stop_and_settle_otf_device(b.run_device(), "v01710_stop");
  EXPECT_EQ(b.trace(),
            (Strings{"w1A24 00", "r0100", "r1A0C", "r1A0A", "r1A0C", "r1A0A", "r1A0C", "r1A0A"}));
  EXPECT_EQ(b.time.pauses.size(), 2u);
  EXPECT_FALSE(main.at("sequencer_running"));
  EXPECT_EQ(hardware, decode_hardware_status(0x01));
  EXPECT_EQ(b.display->state().sequencer, RunBoard::Sequencer::STOPPED);
  ASSERT_EQ(logs->records().size(), 1u);
  // `rfind(text, 0) == 0` is a starts-with test: the message must begin with this text, and what
  // follows is left open.
  EXPECT_EQ(logs->records()[0].message.rfind(
                "DLPC900 OTF stop fence settled: operation=v01710_stop main={'dmd_parked': False, "
                "'sequencer_running': False",
                0),
            0u);
}

// Covers the two ways the fence fails: no confirmation before its deadline, and a Stop command
// that the controller refuses.
TEST(StopFence, FailsWhenNoStoppedStateIsConfirmedInTime) {
  const std::string not_stopped =
      "DLPC900 did not reach a confirmed stopped state before OTF reconfiguration; "
      "main_status={'dmd_parked': False, 'sequencer_running': True, 'video_frozen': False, "
      "'video_source_locked': False}, hardware_status={'init_ok': True, 'incompatible_dmd': "
      "False, 'dmd_reset_error': False, 'forced_swap_error': False, "
      "'secondary_controller_present': False, 'sequencer_abort': False, 'sequencer_error': "
      "False}";
  struct Case {
    std::uint8_t persistent;
    std::string error;
  };
  // Both rows keep the sequencer running to the end. With clean hardware status the error is the
  // missing stop; with a lasting swap error the hardware fault is reported in its place.
  for (const Case& c : {Case{0x00, not_stopped},
                        Case{SWAP, "DLPC900 hardware fault during stop: forced_swap_error"}}) {
    RunBoard b;
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    // 1000 running reads are far more than the 26 the fence makes, so the stop is never seen. The
    // abort bit is switched off so that it cannot become the reported fault.
    b.sequencer->set_behaviour({.running_reads_after_stop = 1000, .abort_after_stop = false});
    // Bit 0 stays set, otherwise init_not_ok would join the expected fault text.
    b.sequencer->set_persistent_hardware_bits(0x01 | c.persistent);
    const auto e =
        expect_throw<RuntimeError>([&] { _stop_and_settle_otf_device(b.run_device(), "stop"); });
    EXPECT_EQ(e.what(), c.error);
    // 0.25 s of 10 ms pauses, the last pair read after the deadline.
    EXPECT_EQ(b.time.pauses.size(), 25u);
    // Two entries for the Stop and its error read, then 26 pairs of two reads: 54 commands, with
    // 25 pauses between the pairs.
    EXPECT_EQ(b.board->command_log().size(), 2u + 2 * 26);
  }
  // A refused Stop is the controller's error under the fence's operation.
  RunBoard b;
  b.set_display(OTF);
  b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 1, 5);
  const auto e = expect_throw<DLPC900CommandError>(
      [&] { _stop_and_settle_otf_device(b.run_device(), "stop"); });
  EXPECT_EQ(e.operation(), "stop");
  EXPECT_EQ(e.command(), CMD_PATTERN_START_STOP);
}

// The full array needs a TRIG_IN_1 delay of at least 105 µs. The delay is therefore written and
// read back before the selection grows; in the other order the board would hold 15 blocks with a
// delay that is too short for them.
TEST(BlockRestore, RaisesTriggerDelayBeforeWideningTheArray) {
  struct Case {
    int blocks;
    std::int64_t delay_us;
    Strings trace;
  };
  // Delays are sent low byte first, then the edge: 60 µs is raised to 105, sent as 69 00, and 300
  // is kept, sent as 2C 01, with 01 for falling. The 300 µs row writes the delay although it does
  // not change. The block write 00 0F means start 0, count 15.
  const Case cases[] = {
      {4,
       60,
       {"r1A40", "r1A35", "r1A35", "w1A35 69 00 01", "r0100", "r1A35", "w1A40 00 0F", "r0100",
        "r1A40"}},
      {4,
       300,
       {"r1A40", "r1A35", "r1A35", "w1A35 2C 01 01", "r0100", "r1A35", "w1A40 00 0F", "r0100",
        "r1A40"}},
      // All blocks active: TRIG_IN_1 is left alone, the selection is still written.
      {15, 60, {"r1A40", "w1A40 00 0F", "r0100", "r1A40"}},
  };
  for (const Case& c : cases) {
    RunBoard b;
    // Blocks are numbered 0 to 14, so the full selection must start at 0, while four blocks from 5
    // end at 8 and fit.
    b.set_blocks(c.blocks == 15 ? 0 : 5, c.blocks);
    b.set_trigger_in_1(c.delay_us, true);
    EXPECT_EQ(_restore_full_dmd_blocks_safely(b.run_device()), (DmdBlockSelection{0, 15}));
    EXPECT_EQ(b.trace(), c.trace) << c.blocks << " " << c.delay_us;
    // A reduced selection ends with max(delay, 105) and keeps its edge. With all blocks already
    // active even 60 µs stays as it was, because the restore does not touch the trigger.
    EXPECT_EQ(b.trigger_in_1(),
              (TriggerInput1Config{
                  c.blocks == 15 ? c.delay_us : std::max<std::int64_t>(c.delay_us, 105), true}));
  }
}

TEST(BlockRestore, RefusalsAndReadBackMismatches) {
  {  // Without a TRIG_IN_1 read, a reduced selection stays as it is.
    RunBoard b;
    b.set_blocks(0, 4);
    const auto e = expect_throw<DmdNotSupportedError>(
        [&] { _restore_full_dmd_blocks_safely(b.run_device({.read_trigger_input_1 = false})); });
    EXPECT_EQ(e.message(), "恢复全部DMD活动块前无法读取TRIG_IN_1。");
    EXPECT_EQ(e.operation(), "restore_full_dmd_blocks");
    EXPECT_EQ(e.suggestion(), "保持当前较少活动块和Stop状态。");
    // The single entry is the selection read: the refusal comes before any write, so the board
    // keeps its reduced blocks.
    EXPECT_EQ(b.trace(), Strings{"r1A40"});
  }
  {  // Without block-load commands: the full array needs nothing, a reduced one is refused.
    RunBoard b;
    const auto device = b.run_device({.read_dmd_block_load = false});
    // When the adapter cannot read the selection, the restore reports the full array without
    // sending anything. A request for a reduced one, as below, cannot be met and raises.
    EXPECT_EQ(_restore_full_dmd_blocks_safely(device), (DmdBlockSelection{0, 15}));
    EXPECT_EQ(b.trace(), Strings{});
    const auto e = expect_throw<DmdNotSupportedError>(
        [&] { _configure_dmd_block_load(device, DmdBlockLoadConfig(true, 2, 4)); });
    EXPECT_EQ(e.message(), "当前设备适配器不支持DLPC900 DMD Block Load命令0x1A40。");
    EXPECT_EQ(e.operation(), "set_dmd_block_load");
    EXPECT_EQ(e.suggestion(), "请使用内置DLPC900 USB驱动或关闭部分活动块。");
  }
  {  // The selection reads back otherwise.
    RunBoard b;
    // Injected answers are used in order. The first serves the read before the restore (start 2,
    // count 4), the second the check after the write (start 2, count 5), which differs from the
    // requested 0 and 15.
    b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0x02, 0x04});
    b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0x02, 0x05});
    const auto e =
        expect_throw<DmdStateError>([&] { _restore_full_dmd_blocks_safely(b.run_device()); });
    EXPECT_EQ(e.message(), "DMD Block Load写入后读回不一致。");
    EXPECT_EQ(e.operation(), "configure_dmd_block_load");
    EXPECT_EQ(e.command(), CMD_DMD_BLOCK_LOAD);
    EXPECT_EQ(e.suggestion(),
              "期望 {'start_block': 0, 'block_count': 15}，设备读回 {'start_block': 2, "
              "'block_count': 5}。序列已停止，请检查FW版本、错误码和0x1A40支持状态。");
  }
  {  // The board refuses the block-load write.
    RunBoard b;
    b.sequencer->refuse_command(CMD_DMD_BLOCK_LOAD, 1, 5);
    const auto e = expect_throw<DLPC900CommandError>(
        [&] { _configure_dmd_block_load(b.run_device(), DmdBlockLoadConfig(true, 2, 4)); });
    // A refused write carries the name of the command step, whereas the mismatch above carries
    // that of the configure step, so the operation tells the two failures apart.
    EXPECT_EQ(e.operation(), "set_dmd_block_load");
  }
}

TEST(TriggerInput1, ChecksWritesAndVerifies) {
  const TriggerInput1Config want{200, true};
  {  // Already equal: nothing is written.
    RunBoard b;
    b.set_trigger_in_1(200, true);
    // Writing is not allowed here, yet the call succeeds: that flag matters only when the board's
    // setting differs from the wanted one.
    EXPECT_EQ(_configure_trigger_input_1_without_stop(b.run_device(), want, false, 105), want);
    EXPECT_EQ(b.trace(), Strings{"r1A35"});
  }
  {  // Different and writing allowed: written and read back, no Stop anywhere.
    RunBoard b;
    EXPECT_EQ(_configure_trigger_input_1_without_stop(b.run_device(), want, true, 105), want);
    EXPECT_EQ(b.trace(), (Strings{"r1A35", "w1A35 C8 00 01", "r0100", "r1A35"}));
  }
  struct Refusal {
    std::function<void(RunBoard&)> setup;
    TriggerInput1Config expected;
    bool allow_write;
    ControllerCapabilities capabilities;
    std::string message, operation, suggestion;
  };
  // Every row changes one condition against a board that starts at 105 µs, rising edge. The row
  // that forbids writing reports "verify_trigger_input_1" instead of the caller's "cfg", because
  // there the step only compares.
  const Refusal refusals[] = {
      {{},
       {100, false},
       true,
       {},
       "TRIG_IN_1延时低于当前活动块配置允许的最小值。",
       "cfg",
       "当前至少需要 105 µs，请求值为 100 µs。"},
      {{},
       want,
       true,
       {.read_trigger_input_1 = false},
       "当前设备适配器不能读取TRIG_IN_1。",
       "cfg",
       "请使用内置DLPC900 USB驱动。"},
      {{},
       want,
       false,
       {},
       "设备TRIG_IN_1配置与序列不一致。",
       "verify_trigger_input_1",
       "序列要求 delay=200 µs、下降沿，设备读回 {'delay_us': 105, 'falling_edge': False}。"
       "请启用Trigger专家验收模式后重试。"},
      {{},
       want,
       true,
       {.write_trigger_input_1 = false},
       "当前设备适配器不能写入TRIG_IN_1。",
       "cfg",
       "请使用内置DLPC900 USB驱动。"},
      {[](RunBoard& b) {
         // The first answer, 0x69 = 105 µs, differs from the wanted setting and so leads to a
         // write. The second returns the right delay, 0xC8 = 200 µs, but a rising edge: a matching
         // delay alone must not pass the check.
         b.display->inject_readback(CMD_TRIGGER_IN_1, {0x69, 0x00, 0x00});
         b.display->inject_readback(CMD_TRIGGER_IN_1, {0xC8, 0x00, 0x00});
       },
       want,
       true,
       {},
       "TRIG_IN_1写入后读回不一致。",
       "cfg",
       "期望 {'delay_us': 200, 'falling_edge': True}，设备读回 {'delay_us': 200, 'falling_edge': "
       "False}。"},
  };
  for (const Refusal& r : refusals) {
    RunBoard b;
    // Most rows leave `setup` empty, and calling an empty std::function throws
    // std::bad_function_call.
    if (r.setup) r.setup(b);
    const auto e = expect_throw<DmdError>([&] {
      _configure_trigger_input_1_without_stop(b.run_device(r.capabilities), r.expected,
                                              r.allow_write, 105, "cfg");
    });
    EXPECT_EQ(e.message(), r.message);
    EXPECT_EQ(e.operation(), r.operation);
    EXPECT_EQ(e.command(), CMD_TRIGGER_IN_1);
    EXPECT_EQ(e.suggestion(), r.suggestion);
  }
}

// The rollback stops a running pattern mode, optionally restores the full array, then reads back
// what the board holds. It returns that status and also attaches it to the error that caused the
// rollback.
TEST(Rollback, StopsAndRestoresTheSafeBaseline) {
  {  // VIDEO mode: nothing is sent and the sequencer counts as stopped; what the board holds is
     // read back.
    RunBoard b;
    b.set_display(VIDEO);
    RuntimeError error("boom");
    const auto status = _stop_after_failed_otf(b.run_device(), &error);
    EXPECT_EQ(*status, (OTFRollbackStatus{true,
                                          true,
                                          true,
                                          true,
                                          {},
                                          DmdBlockSelection{0, 15},
                                          TriggerInput1Config{105, false}}));
    EXPECT_TRUE(status->holds_safe_full_array());
    EXPECT_EQ(b.trace(), (Strings{"r1A1B", "r1A40", "r1A35"}));
    EXPECT_EQ(error.recovery_status(), status);
    EXPECT_EQ(error.recovery_complete(), true);
    EXPECT_FALSE(error.recovery_note());
  }
  {  // Without a block restore the one-block strip and its short TRIG_IN_1 stay, and the status
     // says so: the rollback is complete, but the board does not hold the full array.
    RunBoard b;
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    b.set_blocks(14, 1);
    b.set_trigger_in_1(24, false);
    RuntimeError error("boom");
    const auto status = _stop_after_failed_otf(b.run_device(), &error);
    EXPECT_EQ(
        *status,
        (OTFRollbackStatus{
            true, true, true, true, {}, DmdBlockSelection{14, 1}, TriggerInput1Config{24, false}}));
    // `complete` says that each requested step worked, while this asks what the board now holds.
    // One block at 24 µs is a complete rollback but no safe full array.
    EXPECT_FALSE(status->holds_safe_full_array());
    EXPECT_EQ(b.trace(), (Strings{"r1A1B", "w1A24 00", "r0100", "r1A40", "r1A35"}));
    EXPECT_EQ(b.display->state().sequencer, RunBoard::Sequencer::STOPPED);
  }
  {  // Reduced blocks: TRIG_IN_1 goes back to the pre-transaction edge at >= 105 µs first.
    RunBoard b;
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    b.set_blocks(3, 4);
    b.set_trigger_in_1(40, false);
    DmdStateError error("x", {.operation = "start_otf_sequence"});
    // The saved trigger supplies the edge and the limit supplies the delay: 30 µs falling becomes
    // 105 µs falling, although the board itself held 40 µs rising.
    const auto status =
        _stop_after_failed_otf(b.run_device(), &error, TriggerInput1Config{30, true}, true);
    EXPECT_EQ(
        *status,
        (OTFRollbackStatus{
            true, true, true, true, {}, DmdBlockSelection{0, 15}, TriggerInput1Config{105, true}}));
    EXPECT_TRUE(status->holds_safe_full_array());
    // In order: mode read, Stop, selection read, trigger raised and verified, selection widened
    // and verified. The last two reads are the final read-back that fills the status.
    EXPECT_EQ(b.trace(),
              (Strings{"r1A1B", "w1A24 00", "r0100", "r1A40", "r1A35", "r1A35", "w1A35 69 00 01",
                       "r0100", "r1A35", "w1A40 00 0F", "r0100", "r1A40", "r1A40", "r1A35"}));
    EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, true}));
    EXPECT_EQ(b.display->state().block_count, 15);
    EXPECT_EQ(b.display->state().sequencer, RunBoard::Sequencer::STOPPED);
  }
}

// A rollback runs while another error is being handled, so its own failures are collected in the
// status and the error's note instead of being thrown over the first one.
TEST(Rollback, RecordsEveryFailedStepWithoutRaising) {
  {  // A refused Stop skips the restore.
    RunBoard b;
    b.set_display(OTF);
    b.set_blocks(0, 4);
    b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 1, 5);
    DLPC900TimeoutError error("lost");
    const auto status = _stop_after_failed_otf(b.run_device(), &error, std::nullopt, true);
    EXPECT_FALSE(status->stop_ok);
    EXPECT_FALSE(status->complete);
    ASSERT_EQ(status->failures.size(), 1u);
    EXPECT_EQ(status->failures[0],
              "Stop失败: DLPC900 error 5: Command not allowed in current mode "
              "[stop_after_failed_otf, 0x1A24]");
    EXPECT_EQ(error.recovery_note(), status->failures[0]);
    EXPECT_EQ(error.recovery_complete(), false);
    // A restore was asked for, but without a confirmed Stop the selection must not be changed, so
    // the four blocks remain.
    EXPECT_EQ(b.display->state().block_count, 4);
    // Nothing is read after a Stop that was not confirmed.
    EXPECT_FALSE(status->block_load_read_back);
    EXPECT_FALSE(status->trigger_input_1_read_back);
  }
  {  // A read-back that fails leaves that value unknown; it fails no recovery step.
    RunBoard b;
    b.set_display(OTF);
    // Start 14 with 5 blocks would run past the last block, 14, so the answer cannot be decoded
    // into a selection.
    b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0x0E, 0x05});  // 14 + 5 blocks: no strip
    RuntimeError error("bad");
    const auto status = _stop_after_failed_otf(b.run_device(), &error);
    EXPECT_TRUE(status->complete);
    EXPECT_TRUE(status->failures.empty());
    EXPECT_FALSE(status->block_load_read_back);
    EXPECT_EQ(status->trigger_input_1_read_back, (TriggerInput1Config{105, false}));
    // An unknown selection does not count as the full array, even though the rollback is complete
    // and the trigger reads 105 µs.
    EXPECT_FALSE(status->holds_safe_full_array());
  }
  {  // TRIG_IN_1 reads back otherwise: the reduced selection stays.
    RunBoard b;
    b.set_display(OTF);
    b.set_blocks(0, 4);
    // 0x50 is 80 µs. All three reads need an injected answer: with only two, the check after the
    // write would see the board's real 105 µs and the restore would go on.
    b.display->inject_readback(CMD_TRIGGER_IN_1, {0x50, 0x00, 0x00});  // current
    b.display->inject_readback(CMD_TRIGGER_IN_1, {0x50, 0x00, 0x00});  // before the write
    b.display->inject_readback(CMD_TRIGGER_IN_1, {0x50, 0x00, 0x00});  // read-back
    ValueError error("bad");
    const auto status = _stop_after_failed_otf(b.run_device(), &error, std::nullopt, true);
    EXPECT_TRUE(status->stop_ok);
    EXPECT_FALSE(status->trigger_restore_ok);
    EXPECT_FALSE(status->block_restore_ok);
    EXPECT_FALSE(status->complete);
    ASSERT_EQ(status->failures.size(), 1u);
    EXPECT_EQ(status->failures[0].rfind("安全基线恢复失败: ", 0), 0u);
    // The delay was not confirmed at 105 µs or more, so widening is skipped and both restore flags
    // are false from a single recorded failure.
    EXPECT_EQ(b.display->state().block_count, 4);
    EXPECT_EQ(error.recovery_complete(), false);
  }
  {  // No block-load read during a restore.
    RunBoard b;
    b.set_display(OTF);
    RuntimeError error("bad");
    // The restore inside a rollback must know the current selection, so a missing read is recorded
    // as a failure here, unlike the direct restore, which takes the full array for granted. The
    // Stop before it still counts as done.
    const auto status = _stop_after_failed_otf(b.run_device({.read_dmd_block_load = false}), &error,
                                               std::nullopt, true);
    EXPECT_TRUE(status->stop_ok);
    EXPECT_FALSE(status->complete);
    ASSERT_EQ(status->failures.size(), 1u);
    EXPECT_EQ(status->failures[0].rfind("安全基线恢复失败: 恢复时无法读取DMD Block Load。", 0), 0u);
  }
}

// The text follows Python's tuple form: a single failure keeps its trailing comma, as in ('x',),
// and an empty list prints as (). The read-back values are unset in these rows and do not appear.
TEST(Rollback, TextForm) {
  EXPECT_EQ((OTFRollbackStatus{true, true, true, true, {}}).to_string(),
            "OTFRollbackStatus(stop_ok=True, trigger_restore_ok=True, block_restore_ok=True, "
            "complete=True, failures=())");
  EXPECT_EQ((OTFRollbackStatus{false, true, true, false, {"Stop失败: x"}}).to_string(),
            "OTFRollbackStatus(stop_ok=False, trigger_restore_ok=True, block_restore_ok=True, "
            "complete=False, failures=('Stop失败: x',))");
  EXPECT_EQ((OTFRollbackStatus{true, false, false, false, {"a", "b"}}).to_string(),
            "OTFRollbackStatus(stop_ok=True, trigger_restore_ok=False, block_restore_ok=False, "
            "complete=False, failures=('a', 'b'))");
}

}  // namespace
}  // namespace dlpc900::workflow::workflow_guard_test
