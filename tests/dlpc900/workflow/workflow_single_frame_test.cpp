// The single-frame On-The-Fly run against the virtual board: the command order, the frame that
// lands in image memory, the stage timings, and what every failing stage leaves behind.

#include "dlpc900/workflow_single_frame.hpp"

#include <gtest/gtest.h>

#include <stop_token>

#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/transport_upload.hpp"
#include "dlpc900/workflow/run_board.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::workflow::workflow_single_frame_test {
namespace {

using hid::VirtualSequencerStatus;
using support::Image;
using support::ImageMode;
using testing::expect_throw;
using testing::RECOVERED;
using testing::RunBoard;
using testing::STOP_FAILED;
using Strings = std::vector<std::string>;

constexpr int VIDEO = 0;
constexpr int OTF = 3;

// A frame with some structure, so that a wrong row or column shows.
Image test_frame() {
  Image frame(DLP6500_WIDTH, DLP6500_HEIGHT, ImageMode::Bit1);
  for (int y = 100; y < 700; ++y)
    for (int x = 300 + y % 7; x < 1500; x += 3) frame.set(x, y, 1);
  return frame;
}

const EncodedOTFImage& encoded_frame() {
  static const EncodedOTFImage encoded = encode_single_bit_pattern_optimized(test_frame());
  return encoded;
}

PatternDisplayLUTDefinition lut_row(PatternDisplayLUTDefinitionFields fields = {}) {
  if (fields.exposure_us == 0) fields.exposure_us = 100000;
  return PatternDisplayLUTDefinition(fields);
}

struct SingleFrameBoard : RunBoard {
  SingleFrameBoard()
      : SingleFrameBoard(DLPC900::Options{.read_timeout_s = testing::kHangTimeoutS}) {}
  explicit SingleFrameBoard(DLPC900::Options options) : RunBoard(std::move(options)) {}

  OTFRunResult run(SingleFrameOptions options = {}) {
    if (!options.residency) options.residency = residency;
    options.clock = time.clock();
    return run_single_frame_otf(*device, encoded_frame(), lut_row(), options);
  }
  std::string residency_reason() const {
    return residency->snapshot().at("last_invalidation_reason").as_text();
  }
  bool residency_valid() const { return residency->snapshot().at("valid").as_bool(); }

  std::shared_ptr<hid::VirtualOTFImageMemory> memory = hid::VirtualOTFImageMemory::install(*board);
  std::shared_ptr<OTFDeviceResidency> residency = std::make_shared<OTFDeviceResidency>();
};

// The image with one error read after its last chunk, the settled status before Start, then Start
// and the running check.
Strings upload_and_start(std::size_t chunks) {
  return {"w1A2A", support::format("w1A2B x%d", chunks),
          "r0100", "r1A0A",
          "r1A0A", "w1A24 02",
          "r0100", "r1A0C",
          "r1A0A", "r1A0A"};
}

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SingleFrame, FromARunningSequenceSendsTheGuardedOrder) {
  SingleFrameBoard b;
  b.set_display(OTF, RunBoard::Sequencer::RUNNING);
  b.residency->begin_connection();
  b.residency->begin_connection();
  const std::size_t chunks = (encoded_frame().blob().size() + 503) / 504;

  const OTFRunResult result =
      b.run({.encode_duration_ms = 12.5, .software_started_ns = b.time.ns - 3'000'000});

  // The fence's Stop leaves the sequencer running for one read and the abort bit latched.
  EXPECT_EQ(b.trace(),
            concat({"r1A1B",    "w1A24 00", "r0100", "r1A0C", "r1A0A",       "r1A0C", "r1A0A",
                    "r1A0C",    "r1A0A",    "r0206", "r1A1B", "w1A24 00",    "r0100", "r1A0A",
                    "w1A1B 03", "r0100",    "r1A1B", "r1A40", "w1A40 00 0F", "r0100", "r1A40",
                    "w1A34",    "r0100",    "w1A31", "r0100"},
                   upload_and_start(chunks)));
  // The frame in slot 0 is the frame that was encoded.
  const auto image = b.memory->image(0);
  ASSERT_TRUE(image);
  const Image frame = test_frame();
  std::vector<std::uint8_t> expected;
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x)
      expected.insert(expected.end(), 3, frame.get(x, y) ? 0xFF : 0x00);
  EXPECT_EQ(image->width, 1920);
  EXPECT_EQ(image->height, 1080);
  EXPECT_TRUE(image->pixels == expected);

  const auto s = b.display->state();
  EXPECT_EQ(s.sequencer, RunBoard::Sequencer::RUNNING);
  EXPECT_EQ(s.display_mode, OTF);
  ASSERT_TRUE(s.lut[0]);
  EXPECT_EQ(std::vector<std::uint8_t>(s.lut[0]->begin(), s.lut[0]->end()), lut_row().to_bytes());
  EXPECT_EQ(s.lut_configuration, (hid::VirtualDisplayCommands::LutConfiguration{1, 0}));

  EXPECT_EQ(result.transferred_bytes, static_cast<std::int64_t>(encoded_frame().blob().size()));
  EXPECT_EQ(result.encoded_bytes, result.transferred_bytes);
  EXPECT_EQ(result.chunk_count, static_cast<std::int64_t>(chunks));
  EXPECT_EQ(result.uncompressed_bytes, 6220848);
  EXPECT_EQ(result.display_mode, DisplayMode::PATTERN_ON_THE_FLY);
  EXPECT_TRUE(result.sequencer_running);
  EXPECT_EQ(result.hardware_status, decode_hardware_status(0x01));
  EXPECT_EQ(result.compression_names, Strings{encoded_frame().compression_name()});
  EXPECT_EQ(result.reuse_mode, "full_upload");
  EXPECT_EQ(result.pattern_count, 1);
  EXPECT_EQ(result.image_count, 1);
  EXPECT_EQ(result.connection_generation, 2);
  // Only pauses move the test clock: two fence pauses before the caller's start is counted from
  // 3 ms earlier, one pause in each settled read.
  EXPECT_EQ(result.timings.to_dict(), (support::Map{{"t_encode_ms", 12.5},
                                                    {"t_usb_ms", 0.0},
                                                    {"t_validate_ms", 10.0},
                                                    {"t_start_ms", 10.0},
                                                    {"software_total_ms", 43.0}}));
  // Registered as the resident image and default LUT.
  const support::Map snap = b.residency->snapshot();
  EXPECT_EQ(snap.at("valid"), true);
  EXPECT_EQ(snap.at("image_keys"),
            (support::List{_resident_image_key("dlpc900-resident-single-v1", encoded_frame())}));
  EXPECT_EQ(snap.at("default_lut_entries"), 1);
}

TEST(SingleFrame, UncompressedImageCounts) {
  SingleFrameBoard b;
  const EncodedOTFImage raw = encode_single_bit_pattern_uncompressed(test_frame());
  const OTFRunResult result =
      run_single_frame_otf(*b.device, raw, lut_row(), {.clock = b.time.clock()});
  EXPECT_EQ(result.compression_names, Strings{"uncompressed"});
  EXPECT_EQ(result.transferred_bytes, 6220848);
  EXPECT_EQ(result.encoded_bytes, 6220848);
  EXPECT_EQ(result.uncompressed_bytes, 6220848);
  EXPECT_EQ(result.chunk_count, 12343);
  EXPECT_EQ(b.memory->image(0)->pixels,
            std::vector<std::uint8_t>(raw.image_data().begin(), raw.image_data().end()));
}

TEST(SingleFrame, FromVideoModeSendsNoStop) {
  SingleFrameBoard b;
  b.set_display(VIDEO);
  b.set_blocks(2, 4);
  b.set_trigger_in_1(60, true);
  const OTFRunResult result = run_single_frame_otf(*b.device, encoded_frame(), lut_row(),
                                                   {.repeat = false, .clock = b.time.clock()});
  const std::size_t chunks = (encoded_frame().blob().size() + 503) / 504;
  EXPECT_EQ(b.trace(), concat({"r1A1B", "r0206", "r1A1B", "w1A1B 03", "r0100", "r1A1B", "r1A40",
                               "r1A35", "r1A35", "w1A35 69 00 01", "r0100", "r1A35", "w1A40 00 0F",
                               "r0100", "r1A40", "w1A34", "r0100", "w1A31", "r0100"},
                              upload_and_start(chunks)));
  EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, true}));
  EXPECT_EQ(b.display->state().lut_configuration,
            (hid::VirtualDisplayCommands::LutConfiguration{1, 1}));
  EXPECT_EQ(result.connection_generation, 0);
  EXPECT_EQ(b.residency_reason(), "not connected");
}

TEST(SingleFrame, RefusedBeforeTheGuardedPart) {
  struct Case {
    std::function<OTFRunResult(SingleFrameBoard&)> run;
    std::string error;
  };
  auto with_row = [](PatternDisplayLUTDefinitionFields fields, int image_index = 0) {
    return [=](SingleFrameBoard& b) {
      return run_single_frame_otf(
          *b.device, encoded_frame(), lut_row(fields),
          {.image_index = image_index, .residency = b.residency, .clock = b.time.clock()});
    };
  };
  const Case cases[] = {
      {[](SingleFrameBoard& b) { return b.run({.encode_duration_ms = -1}); },
       "encode_duration_ms must be >= 0"},
      {[](SingleFrameBoard& b) {
         return run_single_frame_otf(
             *b.device, encode_single_bit_pattern_uncompressed(Image(8, 4, ImageMode::Bit1), false),
             lut_row(), {.clock = b.time.clock()});
       },
       "single-frame DLP6500 OTF image must be 1920x1080, got 8x4"},
      {with_row({.lut_index = 1}), "single-frame OTF requires lut_index=0"},
      {with_row({.image_pattern_index = 1}),
       "LUT image_pattern_index must match uploaded image_index"},
      {with_row({.bit_position = 1}),
       "single-frame replicated-bit-plane encoding requires bit_position=0"},
      {[](SingleFrameBoard& b) {
         b.board->update_state([](hid::VirtualDlpc900::State& s) { s.firmware_type = 2; });
         return b.run();
       },
       "OTF single-frame workflow is restricted to DLP6500 firmware; device reports DLP9000."},
  };
  for (const Case& c : cases) {
    SingleFrameBoard b;
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    b.residency->mark_default_lut(Strings{"kept"}, std::vector{lut_row()});
    const auto e = expect_throw<Error>([&] { c.run(b); });
    EXPECT_EQ(e.what(), c.error);
    // Fenced first, then refused; no rollback and the residency record is untouched.
    EXPECT_FALSE(e.recovery_status());
    Strings trace = b.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 00"), 1) << c.error;
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](auto& t) { return t[0] == 'w'; }), 1);
    EXPECT_EQ(b.display->state().sequencer, RunBoard::Sequencer::STOPPED);
    EXPECT_TRUE(b.residency_valid());
  }
}

// Every stage of the run, failed on purpose: the error and the operation it names, what the
// rollback reports, and what the board is left doing. Before the guarded part nothing is rolled
// back and the residency record is left alone; inside it, the rollback's Stop ends the run unless
// the link itself is gone, and then the error says that the light may still be on.
TEST(SingleFrame, EveryFailingStageNamesItsOperationRecoveryAndFinalState) {
  constexpr std::uint8_t NOT_ALLOWED = 5;
  constexpr std::uint8_t INVALID_PARAMETER = 6;
  using Arm = std::function<void(SingleFrameBoard&)>;
  struct Case {
    std::string name;
    Arm arm;
    std::string type;
    std::optional<std::string> operation;
    std::string text;  // prefix of the error text
    std::optional<OTFRollbackStatus> recovery = RECOVERED;
    RunBoard::Sequencer sequencer = RunBoard::Sequencer::STOPPED;  // on the board afterwards
    bool loses_a_reply = false;  // the run waits out a short read time-out
    std::function<void(SingleFrameBoard&)> also = nullptr;  // further checks of the board
  };
  // A refused announcement is found by the one error read after the whole image.
  const auto every_chunk_sent = [](SingleFrameBoard& b) {
    EXPECT_EQ(b.commands(CMD_PATTERN_BMP_LOAD).size(), (encoded_frame().blob().size() + 503) / 504);
  };
  const Case cases[] = {
      // Before the guarded part.
      {"entry fence does not settle",
       [](auto& b) { b.sequencer->set_behaviour({.running_reads_after_stop = 1000}); },
       "RuntimeError", std::nullopt,
       "DLPC900 did not reach a confirmed stopped state before OTF reconfiguration; "
       "main_status={'dmd_parked': False, 'sequencer_running': True",
       std::nullopt},
      {"entry fence Stop refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 1, NOT_ALLOWED); },
       "DLPC900CommandError", "v01710_stop_before_single_otf", "DLPC900 error 5: ", std::nullopt},
      {"lost reply of the model read",
       [](auto& b) { b.sequencer->drop_reply(CMD_GET_FIRMWARE_INFO, 1); }, "DLPC900TimeoutError",
       std::nullopt, "No matching reply to command 0x0206", std::nullopt,
       RunBoard::Sequencer::STOPPED, true},
      // The guarded part, in its order.
      {"stop refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 2, NOT_ALLOWED); },
       "DLPC900CommandError", "stop_before_otf", "DLPC900 error 5: "},
      {"forced swap after the stop",
       [](auto& b) {
         b.sequencer->queue_hardware_samples_after(CMD_GET_FIRMWARE_INFO,
                                                   {VirtualSequencerStatus::FORCED_SWAP_ERROR});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during stop_before_otf: forced_swap_error"},
      {"mode refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_DISPLAY_MODE, 3, NOT_ALLOWED); },
       "DLPC900CommandError", "set_otf_display_mode", "DLPC900 error 5: "},
      {"mode reads back otherwise",
       [](auto& b) {
         for (int mode : {3, 3, 1})
           b.display->inject_readback(CMD_DISPLAY_MODE, {std::uint8_t(mode)});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 display-mode read-back mismatch: expected PATTERN_ON_THE_FLY, got PRE_STORED"},
      {"block load refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_DMD_BLOCK_LOAD, 2, NOT_ALLOWED); },
       "DLPC900CommandError", "set_dmd_block_load", "DLPC900 error 5: "},
      {"block load reads back otherwise",
       [](auto& b) {
         b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0, 15});
         b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0, 4});
       },
       "DmdStateError", "configure_dmd_block_load", "DMD Block Load写入后读回不一致。"},
      {"LUT row refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_LUT_DEFINITION, 1, 14); },
       "DLPC900CommandError", "define_pattern_lut_entry[0]", "DLPC900 error 14: "},
      {"LUT configuration refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_LUT_CONFIGURATION, 1, 6); },
       "DLPC900CommandError", "configure_pattern_lut", "DLPC900 error 6: "},
      {"lost reply of an error read before the upload",
       [](auto& b) { b.sequencer->drop_reply(CMD_READ_ERROR_CODE, 6); },  // the LUT configuration's
       "DLPC900TimeoutError", std::nullopt, "No matching reply to command 0x0100", STOP_FAILED,
       RunBoard::Sequencer::STOPPED, true},
      {"image load start refused",
       [](auto& b) {
         b.sequencer->refuse_command(CMD_INIT_PATTERN_BMP_LOAD, 1, INVALID_PARAMETER);
       },
       "DLPC900CommandError", "upload_encoded_otf_image[0]",
       "DLPC900 error 6: Invalid command parameter [upload_encoded_otf_image[0], 0x1A2B]",
       RECOVERED, RunBoard::Sequencer::STOPPED, false, every_chunk_sent},
      {"image refused", [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_BMP_LOAD, 3, 9); },
       "DLPC900CommandError", "upload_encoded_otf_image[0]",
       "DLPC900 error 9: Invalid BMP compression type [upload_encoded_otf_image[0], 0x1A2B]"},
      {"USB unplugged mid-upload",
       [](auto& b) { b.sequencer->unplug_after(CMD_PATTERN_BMP_LOAD, 3); }, "HIDError",
       std::nullopt, "HID write to virtual-dlpc900/", STOP_FAILED, RunBoard::Sequencer::STOPPED,
       false,
       [](SingleFrameBoard& b) {
         EXPECT_FALSE(b.board->plugged_in());
         EXPECT_EQ(b.commands(CMD_PATTERN_BMP_LOAD).size(), 3u);
         EXPECT_FALSE(b.memory->image(0));
       }},
      {"fault bit that does not clear",
       [](auto& b) {
         b.sequencer->queue_hardware_samples_after(CMD_INIT_PATTERN_BMP_LOAD,
                                                   std::vector<std::uint8_t>(8, 0x08));
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during before_start_otf: forced_swap_error"},
      {"before-start callback refuses",
       [](auto& b) {
         b.before_start = [] { throw DmdStateError("安全预检未通过", {.operation = "safety"}); };
       },
       "DmdStateError", "safety", "安全预检未通过"},
      {"start refused",
       [](auto& b) { b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 3, NOT_ALLOWED); },
       "DLPC900CommandError", "start_otf_sequence", "DLPC900 error 5: "},
      {"not running after start", [](auto& b) { b.sequencer->fail_next_start(); }, "RuntimeError",
       std::nullopt,
       "DLPC900 did not enter a healthy running OTF state; main_status={'dmd_parked': False, "
       "'sequencer_running': False"},
      {"not running after start, with a code", [](auto& b) { b.sequencer->fail_next_start(2); },
       "DLPC900CommandError", "verify_otf_running", "DLPC900 error 2: Device failure"},
      {"sequencer error while running",
       [](auto& b) {
         // From VIDEO mode the first main-status read is the one after Start.
         b.set_display(VIDEO);
         b.sequencer->queue_hardware_samples_after(CMD_MAIN_STATUS,
                                                   {0, VirtualSequencerStatus::SEQUENCER_ERROR});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during verify_otf_running: sequencer_error"},
      {"DMD reset after Start",
       [](auto& b) {
         b.set_display(VIDEO);
         b.sequencer->queue_hardware_samples_after(CMD_MAIN_STATUS,
                                                   {VirtualSequencerStatus::DMD_RESET_ERROR});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during verify_otf_running: dmd_reset_error"},
      // The Start went through but its reply did not: the link is gone, no Stop can be sent and
      // the board keeps displaying.
      {"lost reply after Start",
       [](auto& b) { b.before_start = [&b] { b.sequencer->drop_reply(CMD_READ_ERROR_CODE, 1); }; },
       "DLPC900TimeoutError", std::nullopt, "No matching reply to command 0x0100", STOP_FAILED,
       RunBoard::Sequencer::RUNNING, true},
      {"rollback Stop refused",
       [](auto& b) {
         b.sequencer->refuse_command(CMD_PATTERN_LUT_CONFIGURATION, 1, 6);
         b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 3, NOT_ALLOWED);
       },
       "DLPC900CommandError", "configure_pattern_lut", "DLPC900 error 6: ",
       OTFRollbackStatus{false,
                         true,
                         true,
                         false,
                         {"Stop失败: DLPC900 error 5: Command not allowed in current mode "
                          "[stop_after_failed_otf, 0x1A24]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SingleFrameBoard b(
        DLPC900::Options{.read_timeout_s = c.loses_a_reply ? 1.0 : testing::kHangTimeoutS});
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    b.residency->mark_default_lut(Strings{"kept"}, std::vector{lut_row()});
    c.arm(b);
    try {
      b.run({.before_start = b.before_start_step()});
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.type_name(), c.type);
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      EXPECT_EQ(testing::operation_of(e), c.operation);
      testing::expect_recovery(e, c.recovery);
    }
    EXPECT_EQ(b.display->state().sequencer, c.sequencer);
    if (c.also) c.also(b);
    const Strings trace = b.trace();
    if (!c.recovery) {
      // Refused before the guarded part: only the entry fence's Stop was written, and the record
      // of what the controller holds is untouched.
      EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](auto& t) { return t[0] == 'w'; }), 1);
      EXPECT_TRUE(b.residency_valid());
    } else {
      if (c.recovery->stop_ok) {
        // The rollback's Stop is the last thing sent; the block load and TRIG_IN_1 are read back.
        ASSERT_GE(trace.size(), 5u);
        EXPECT_EQ(Strings(trace.end() - 5, trace.end()),
                  (Strings{"r1A1B", "w1A24 00", "r0100", "r1A40", "r1A35"}));
      }
      EXPECT_FALSE(b.residency_valid());
      EXPECT_EQ(b.residency_reason(), "single-frame OTF failed: " + c.type);
    }
  }
}

// The GUI thread forgets what the controller holds (the operator changed the display mode, say)
// while the run is writing: the run's own mark after its upload must not undo that.
TEST(SingleFrame, AnInvalidationDuringTheRunIsNotUndoneByItsMark) {
  SingleFrameBoard b;
  b.set_display(OTF);
  testing::invalidate_from_another_thread_after(*b.board, CMD_PATTERN_LUT_CONFIGURATION,
                                                b.residency, "display mode changed");
  EXPECT_TRUE(b.run().sequencer_running);
  EXPECT_FALSE(b.residency_valid());
  EXPECT_EQ(b.residency_reason(), "display mode changed");
  // Undisturbed, the next run records its image again.
  b.run();
  EXPECT_TRUE(b.residency_valid());
}

TEST(SingleFrame, TransientBitBeforeStartDoesNotFailTheRun) {
  SingleFrameBoard b;
  b.set_display(OTF);
  b.sequencer->queue_hardware_samples_after(CMD_INIT_PATTERN_BMP_LOAD,
                                            {VirtualSequencerStatus::FORCED_SWAP_ERROR});
  const OTFRunResult result = b.run();
  EXPECT_TRUE(result.sequencer_running);
  EXPECT_EQ(result.timings.t_validate_ms(), 20.0);  // three reads, two pauses
}

TEST(SingleFrame, CancellingStopsSafelyAndCanBeRetried) {
  {  // During the upload: no further chunk, a Stop, and the upload's report as the cause.
    SingleFrameBoard b;
    b.set_display(OTF);
    std::stop_source cancel;
    std::vector<std::size_t> progress;
    const auto e = expect_throw<DmdCancelledError>([&] {
      b.run({.progress =
                 [&](std::size_t sent, std::size_t) {
                   progress.push_back(sent);
                   cancel.request_stop();
                 },
             .cancel_event = cancel.get_token()});
    });
    EXPECT_EQ(e.message(), "OTF image upload was cancelled");
    EXPECT_EQ(e.operation(), "upload_otf_image");
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(e.recovery_complete(), true);
    EXPECT_EQ(progress, std::vector<std::size_t>{504});
    const Strings trace = b.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A2B x1"), 1);
    EXPECT_EQ(Strings(trace.end() - 6, trace.end()),
              (Strings{"w1A2B x1", "r1A1B", "w1A24 00", "r0100", "r1A40", "r1A35"}));
    EXPECT_EQ(b.residency_reason(), "single-frame OTF upload interrupted");
    // The upload's own report is kept as the cause.
    try {
      b.set_display(OTF);
      std::stop_source again;
      again.request_stop();
      b.run({.cancel_event = again.get_token()});
    } catch (const DmdCancelledError& cancelled) {
      EXPECT_THROW(std::rethrow_if_nested(cancelled), InterruptedError);
    }
    // Retrying after a cancellation works.
    EXPECT_TRUE(b.run().sequencer_running);
  }
  {  // After the last chunk: the image is in, Start is never sent.
    SingleFrameBoard b;
    b.set_display(OTF);
    std::stop_source cancel;
    const auto e = expect_throw<DmdCancelledError>([&] {
      b.run({.progress =
                 [&](std::size_t sent, std::size_t total) {
                   if (sent == total) cancel.request_stop();
                 },
             .cancel_event = cancel.get_token()});
    });
    EXPECT_EQ(e.message(), "OTF image upload was cancelled before Start.");
    EXPECT_EQ(e.operation(), "run_single_frame_otf");
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(e.recovery_complete(), true);
    const Strings trace = b.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 02"), 0);
    EXPECT_TRUE(b.memory->image(0));
    EXPECT_EQ(b.residency_reason(), "single-frame OTF failed: DmdCancelledError");
  }
}

TEST(SingleFrame, ForeignFailureIsRolledBackButCarriesNoRecovery) {
  // Only the error family can carry the recovery status; without it the caller must assume that
  // recovery is unconfirmed. The controller is stopped all the same.
  SingleFrameBoard b;
  b.set_display(OTF);
  EXPECT_THROW(b.run({.before_start = []() -> FrameBound { throw std::logic_error("callback"); }}),
               std::logic_error);
  const Strings trace = b.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 02"), 0);
  EXPECT_EQ(Strings(trace.end() - 5, trace.end()),
            (Strings{"r1A1B", "w1A24 00", "r0100", "r1A40", "r1A35"}));
  EXPECT_EQ(b.residency_reason(), "single-frame OTF failed: std::logic_error");
}

}  // namespace
}  // namespace dlpc900::workflow::workflow_single_frame_test
