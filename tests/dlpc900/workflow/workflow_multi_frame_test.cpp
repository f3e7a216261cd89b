// Multi-frame sequences against the virtual board: what the compile packs, the guarded command
// order, what the board holds and plays afterwards, reuse of resident images, and what each
// failing stage leaves behind.

#include "dlpc900/workflow_multi_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stop_token>

#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/hid/virtual_sequence_player.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/workflow/run_board.hpp"

namespace dlpc900::workflow {
namespace {

using hid::VirtualSequencerStatus;
using support::Image;
using support::ImageMode;
using testing::expect_throw;
using testing::RunBoard;
using Images = std::vector<std::shared_ptr<const Image>>;
using Strings = std::vector<std::string>;

constexpr int VIDEO = 0;
constexpr int OTF = 3;

// Pattern k: a band of rows and a column stripe, both placed by k, so every pattern differs and
// composites stay small under RLE. Gray patterns get a ramp inside the band.
std::shared_ptr<const Image> pattern(int k, bool gray = false) {
  Image image(DMD_WIDTH, DMD_HEIGHT, ImageMode::L);
  const int y0 = (k * 5) % (DMD_HEIGHT - 8), x0 = (k * 9) % (DMD_WIDTH - 16);
  for (int y = y0; y < y0 + 5; ++y)
    for (int x = 0; x < DMD_WIDTH; ++x)
      image.row(y)[x] = gray ? static_cast<std::uint8_t>((x + 37 * k) & 0xFF) : 255;
  for (int y = 0; y < DMD_HEIGHT; ++y)
    for (int x = x0; x < x0 + 7; ++x) image.row(y)[x] = 200;
  return support::share(std::move(image));
}

Images patterns(int count, bool gray = false) {
  Images out;
  for (int k = 0; k < count; ++k) out.push_back(pattern(k, gray));
  return out;
}

PatternLUTEntry row(std::int64_t index, PatternLUTEntryFields f = {}) {
  f.pattern_index = index;
  if (f.exposure_us == 0) f.exposure_us = f.bit_depth == 1 ? 1000 : 5000;
  return PatternLUTEntry(f);
}

std::vector<PatternLUTEntry> one_bit_rows(int count) {
  std::vector<PatternLUTEntry> rows;
  for (int k = 0; k < count; ++k) rows.push_back(row(k));
  return rows;
}

struct MultiFrameBoard : RunBoard {
  MultiFrameBoard() {
    set_display(OTF, Sequencer::STOPPED);
    time.on_pause = [this] { player->advance_us(10'000); };
  }

  OTFRunResult run(const CompiledOTFSequence& compiled, MultiFrameOptions options = {}) {
    if (!options.residency) options.residency = residency;
    options.clock = time.clock();
    return run_multi_frame_otf(*device, compiled, options);
  }
  std::string residency_reason() const {
    return residency->snapshot().at("last_invalidation_reason").as_text();
  }
  // Image indices announced by 0x1A2A, in order.
  std::vector<int> uploaded_indices() const {
    std::vector<int> out;
    for (const auto& c : commands(0x1A2A)) out.push_back(c.data[0] | (c.data[1] << 8));
    return out;
  }

  std::shared_ptr<hid::VirtualOTFImageMemory> memory = hid::VirtualOTFImageMemory::install(*board);
  std::shared_ptr<hid::VirtualSequencePlayer> player =
      hid::VirtualSequencePlayer::install(*board, display, memory);
  std::shared_ptr<OTFDeviceResidency> residency = std::make_shared<OTFDeviceResidency>();
};

// Every LUT row the board plays shows exactly its pattern's quantised levels.
void expect_board_shows(const MultiFrameBoard& b, const Images& images,
                        const std::vector<PatternLUTEntry>& entries) {
  const auto rows = b.player->play_rows();
  ASSERT_EQ(rows.size(), entries.size());
  std::vector<std::shared_ptr<const hid::VirtualOTFImage>> slots;
  for (int i = 0; i < 18; ++i) slots.push_back(b.memory->image(i));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& slot = slots.at(rows[r].image_index);
    ASSERT_TRUE(slot) << "row " << r;
    const PatternLUTEntry& e = entries[r];
    const Image& source = *images[e.pattern_index];
    const unsigned levels = (1u << e.bit_depth) - 1;
    ASSERT_EQ(rows[r].bit_depth, e.bit_depth);
    for (std::size_t i = 0; i < source.size_bytes(); i += 97) {  // a sparse, row-crossing sample
      const std::uint8_t* px = &slot->pixels[3 * i];
      const std::uint32_t word = px[2] | (px[1] << 8) | (static_cast<std::uint32_t>(px[0]) << 16);
      const unsigned v = e.invert_pattern ? 255 - source.data()[i] : source.data()[i];
      ASSERT_EQ((word >> rows[r].bit_position) & levels, (v * levels + 127) / 255)
          << "row " << r << " pixel " << i;
    }
  }
}

// ---- Compile ---------------------------------------------------------------------------------

TEST(CompileOTFSequence, DistinctTriplesAreSortedAndRowsPointAtThem) {
  const Images images = patterns(3);
  const auto compiled = compile_otf_sequence(images, {row(2), row(0), row(2)}, false);
  ASSERT_EQ(compiled.images.size(), 1u);
  EXPECT_EQ(compiled.total_pattern_bits, 2);
  EXPECT_EQ(compiled.image_cache_keys.size(), 1u);
  std::vector<int> positions;
  for (const auto& d : compiled.definitions) positions.push_back(d.bit_position());
  EXPECT_EQ(positions, (std::vector<int>{1, 0, 1}));

  // One pattern at 1 and 8 bits, plain and inverted: separate planes, in sorted key order.
  const auto mixed = compile_otf_sequence(
      images,
      {row(1, {.bit_depth = 8, .led_select = LEDChannel::RED}),
       row(1, {.trigger_type = TriggerType::EXTERNAL_NEGATIVE, .invert_pattern = true}), row(1),
       row(0, {.bit_depth = 8})},
      true);
  std::vector<std::pair<int, int>> at;
  for (const auto& d : mixed.definitions)
    at.emplace_back(d.image_pattern_index(), d.bit_position());
  EXPECT_EQ(at, (std::vector<std::pair<int, int>>{{0, 10}, {0, 9}, {0, 8}, {0, 0}}));
  EXPECT_EQ(mixed.total_pattern_bits, 18);
  EXPECT_EQ(mixed.definitions[0].led_select(), LEDChannel::RED);
  EXPECT_EQ(mixed.definitions[0].minimum_exposure_us(), 5000);
  EXPECT_TRUE(mixed.definitions[1].wait_for_trigger());
  EXPECT_FALSE(mixed.definitions[2].wait_for_trigger());
  EXPECT_EQ(mixed.definitions[2].minimum_exposure_us(), 105);
  for (std::size_t i = 0; i < mixed.definitions.size(); ++i)
    EXPECT_EQ(mixed.definitions[i].lut_index(), static_cast<int>(i));

  const auto reduced = compile_otf_sequence(images, {row(0, {.exposure_us = 50})}, true,
                                            {.block_load = DmdBlockLoadConfig(true, 2, 4)});
  EXPECT_EQ(reduced.definitions[0].minimum_exposure_us(), 45);
}

TEST(CompileOTFSequence, Refusals) {
  const Images images = patterns(2);
  const struct {
    std::vector<PatternLUTEntry> rows;
    Images images;
    std::string error;
  } cases[] = {
      {{}, images, "OTF sequence must contain at least one LUT entry"},
      {{row(0)}, {}, "OTF sequence must contain at least one pattern image"},
      {{row(0), row(2)}, images, "LUT row 2 references pattern 2, but only 2 exist"},
      {{row(0), row(1, {.insert_black_frame = true}), row(5)},
       images,
       "LUT row 2: legacy insert_black_frame is not a DLPC900 0x1A34 field; use dark_time_us "
       "instead"},
      {{row(0, {.buffer_swap = true})},
       images,
       "LUT row 1: legacy buffer_swap is not supported by the verified OTF LUT encoder"},
      {{row(0, {.exposure_us = 100})}, images, "序列第1帧曝光时间至少需要105 μs；当前为100 μs"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        expect_throw<ValueError>([&] { compile_otf_sequence(c.images, c.rows, true); }).what(),
        c.error);
}

TEST(CompileOTFSequence, HoldFrameKeepsImagesAndHoldsTheRows) {
  std::vector<PatternLUTEntry> rows;
  for (int k = 0; k < 5; ++k)
    rows.push_back(row(k, {.dark_time_us = 300, .trigger_type = TriggerType::EXTERNAL_POSITIVE}));
  const auto compiled = compile_otf_sequence(patterns(5), rows, false);
  const auto hold = make_hold_frame_sequence(compiled, 2, 2);
  EXPECT_TRUE(hold.repeat);
  EXPECT_EQ(hold.images, compiled.images);
  EXPECT_EQ(hold.image_cache_keys, compiled.image_cache_keys);
  ASSERT_EQ(hold.definitions.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& d = hold.definitions[i];
    EXPECT_EQ(d.lut_index(), i);
    EXPECT_EQ(d.bit_position(), compiled.definitions[2 + i].bit_position());
    EXPECT_FALSE(d.wait_for_trigger() || d.clear_after_exposure());
    EXPECT_EQ(d.dark_time_us(), 0);
    EXPECT_TRUE(d.disable_trigger2());
  }
  EXPECT_EQ(expect_throw<ValueError>([&] { make_hold_frame_sequence(compiled, 3, 3); }).what(),
            std::string("hold-frame LUT range exceeds compiled definitions: 3:6 of 5"));
  EXPECT_EQ(expect_throw<ValueError>([&] { make_hold_frame_sequence(compiled, -1); }).what(),
            std::string("first_definition must be non-negative"));
  EXPECT_EQ(expect_throw<ValueError>([&] { make_hold_frame_sequence(compiled, 0, 0); }).what(),
            std::string("definition_count must be positive"));
}

// ---- Run -------------------------------------------------------------------------------------

TEST(MultiFrame, SequencesOf24And96PlanesUploadDescendingAndPlay) {
  for (int planes : {24, 96}) {
    MultiFrameBoard b;
    const Images images = patterns(planes);
    const auto entries = one_bit_rows(planes);
    const auto compiled = compile_otf_sequence(images, entries, true);
    const OTFRunResult result = b.run(compiled);

    std::vector<int> descending(compiled.images.size());
    for (std::size_t i = 0; i < descending.size(); ++i)
      descending[i] = static_cast<int>(descending.size() - 1 - i);
    EXPECT_EQ(b.uploaded_indices(), descending);
    // Fence, Stop, mode, block load, each LUT row, LUT configuration, the whole upload, Start.
    EXPECT_EQ(b.commands(0x0100).size(), 7u + planes) << "no error read per image or chunk";
    expect_board_shows(b, images, entries);
    EXPECT_EQ(b.player->displayed_rows().size(), entries.size());
    EXPECT_TRUE(b.player->playing());

    std::int64_t chunks = 0;
    std::vector<std::string> names;
    for (const auto& image : compiled.images) {
      chunks += static_cast<std::int64_t>((image.blob().size() + 503) / 504);
      names.push_back(image.compression_name());
    }
    EXPECT_EQ(result.transferred_bytes, compiled.total_bytes());
    EXPECT_EQ(result.encoded_bytes, compiled.total_bytes());
    EXPECT_EQ(result.chunk_count, chunks);
    EXPECT_EQ(result.image_count, static_cast<int>(compiled.images.size()));
    EXPECT_EQ(result.pattern_count, planes);
    EXPECT_EQ(result.uncompressed_bytes, 6220848 * result.image_count);
    EXPECT_EQ(result.compression_names, names);
    EXPECT_EQ(result.reuse_mode, "full_upload");
    EXPECT_TRUE(result.sequencer_running);
    EXPECT_EQ(b.residency->snapshot().at("valid"), true);
  }
}

TEST(MultiFrame, FourHundredPlanesInEighteenComposites) {
  // 200 patterns, each plain and inverted: 400 one-bit planes, the most a packing may hold.
  MultiFrameBoard b;
  const Images images = patterns(200);
  std::vector<PatternLUTEntry> entries;
  for (int k = 0; k < 200; ++k) {
    entries.push_back(row(k));
    entries.push_back(row(199 - k, {.invert_pattern = true}));
  }
  const auto compiled = compile_otf_sequence(images, entries, false);
  EXPECT_EQ(compiled.images.size(), 17u);
  EXPECT_EQ(compiled.total_pattern_bits, 400);
  const OTFRunResult result = b.run(compiled);
  EXPECT_EQ(b.uploaded_indices().front(), 16);
  EXPECT_EQ(b.uploaded_indices().back(), 0);
  expect_board_shows(b, images, entries);
  EXPECT_EQ(b.display->state().lut_configuration,
            (hid::VirtualDisplayCommands::LutConfiguration{400, 400}));
  EXPECT_TRUE(result.sequencer_running);
  // The finite sequence ends after its 400 ms.
  b.player->advance_us(400'000);
  EXPECT_FALSE(b.device->get_main_status().at("sequencer_running"));
}

TEST(MultiFrame, ReRunsReuseResidentImages) {
  MultiFrameBoard b;
  const Images images = patterns(30);
  const auto entries = one_bit_rows(30);
  const auto compiled = compile_otf_sequence(images, entries, true);
  b.run(compiled);
  b.trace();

  // Unchanged: one reorder over the resident LUT, no mode write, no upload.
  const OTFRunResult same = b.run(compiled);
  Strings trace = b.trace();
  EXPECT_EQ(same.reuse_mode, "lut_reorder");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A32"), 1);
  for (const char* absent : {"w1A34", "w1A31", "w1A2A", "w1A1B 03"})
    EXPECT_EQ(std::count(trace.begin(), trace.end(), absent), 0) << absent;
  EXPECT_EQ(same.transferred_bytes, 0);
  EXPECT_EQ(same.chunk_count, 0);
  EXPECT_EQ(same.encoded_bytes, compiled.total_bytes());
  EXPECT_EQ(same.timings.t_usb_ms(), 0.0);

  // Reordered rows: still one reorder, and the board plays the new order.
  std::vector<PatternLUTEntry> reversed(entries.rbegin(), entries.rend());
  const auto reordered = compile_otf_sequence(images, reversed, true);
  EXPECT_EQ(b.run(reordered).reuse_mode, "lut_reorder");
  expect_board_shows(b, images, reversed);

  // New exposures: the LUT is rewritten, the images stay.
  std::vector<PatternLUTEntry> slower;
  for (int k = 0; k < 30; ++k) slower.push_back(row(k, {.exposure_us = 2000}));
  b.trace();
  const OTFRunResult lut_only = b.run(compile_otf_sequence(images, slower, true));
  trace = b.trace();
  EXPECT_EQ(lut_only.reuse_mode, "lut_only");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A34"), 30);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A2A"), 0);
  EXPECT_EQ(lut_only.transferred_bytes, 0);
  expect_board_shows(b, images, slower);

  // Forced: a full upload even though everything is resident.
  EXPECT_EQ(b.run(compiled, {.force_full_upload = true}).reuse_mode, "full_upload");
  // From VIDEO mode nothing is reused, and no Stop is sent.
  b.device->pattern_stop();
  b.device->set_display_mode(DisplayMode::VIDEO);
  b.trace();
  EXPECT_EQ(b.run(compiled).reuse_mode, "full_upload");
  trace = b.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 00"), 0);
}

TEST(MultiFrame, RefusedAfterTheFenceWithoutFurtherCommands) {
  const auto compiled = compile_otf_sequence(patterns(2), {row(0), row(1)}, true);
  auto gap = compiled;
  auto f = gap.definitions[1].fields();
  f.lut_index = 2;
  gap.definitions[1] = PatternDisplayLUTDefinition(f);
  auto missing = compiled;
  f = missing.definitions[1].fields();
  f.image_pattern_index = 1;
  missing.definitions[1] = PatternDisplayLUTDefinition(f);
  auto empty = compiled;
  empty.images.clear();
  const struct {
    CompiledOTFSequence sequence;
    MultiFrameOptions options;
    std::string error;
  } cases[] = {
      {gap, {}, "compiled LUT indices must be contiguous from zero; row 1 has index 2"},
      {missing, {}, "LUT row 1 references missing OTF image 1"},
      {empty, {}, "compiled OTF sequence contains no images"},
      {compiled, {.encode_duration_ms = -1}, "encode_duration_ms must be >= 0"},
  };
  for (const auto& c : cases) {
    MultiFrameBoard b;
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    const auto e = expect_throw<ValueError>([&] { b.run(c.sequence, c.options); });
    EXPECT_EQ(e.what(), c.error);
    EXPECT_FALSE(e.recovery_status());
    Strings trace = b.trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](auto& t) { return t[0] == 'w'; }), 1)
        << "only the fence's Stop";
  }
  MultiFrameBoard b;
  b.board->update_state([](hid::VirtualDlpc900::State& s) { s.firmware_type = 2; });
  EXPECT_STREQ(expect_throw<RuntimeError>([&] { b.run(compiled); }).what(),
               "OTF multi-frame workflow is restricted to DLP6500 firmware; device reports "
               "DLP9000.");
}

// The stage-wrapped error of a run, with its cause.
struct Failure {
  std::string message;
  std::optional<std::string> operation;
  std::optional<std::string> detail;
  std::optional<bool> recovery_complete;
  std::string cause;
  std::string type;
};

Failure failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const DmdError& e) {
    Failure f{e.message(), e.operation(), e.technical_detail(), e.recovery_complete(),
              "",          e.type_name()};
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
      f.cause = cause.what();
    }
    return f;
  } catch (const Error& e) {
    return {e.what(), std::nullopt, std::nullopt, e.recovery_complete(), "", e.type_name()};
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(MultiFrame, EachFailingStageIsWrappedAndRolledBack) {
  const Images images = patterns(30);
  const auto compiled = compile_otf_sequence(images, one_bit_rows(30), true);
  struct Case {
    std::function<void(MultiFrameBoard&, MultiFrameOptions&)> arrange;
    std::string message;
    std::string operation;
    std::string cause;
    std::string reason;
  };
  const Case cases[] = {
      {[](auto& b, auto&) { b.sequencer->refuse_command(0x1A1B, 3, 6); },  // the mode write
       "OTF模式准备失败。", "prepare_otf_mode", "[set_otf_sequence_display_mode, 0x1A1B]",
       "OTF transaction failed: DLPC900CommandError"},
      {[](auto& b, auto&) { b.sequencer->refuse_command(0x1A40, 2, 6); },  // the block write
       "DMD Block Load配置失败。", "configure_dmd_block_load", "DLPC900 error 6",
       "OTF transaction failed: DLPC900CommandError"},
      {[](auto& b, auto&) { b.sequencer->refuse_command(0x1A34, 5, 16); }, "OTF LUT配置失败。",
       "configure_otf_lut", "[define_pattern_lut_entry[4], 0x1A34]",
       "OTF transaction failed: DLPC900CommandError"},
      {[](auto& b, auto&) { b.sequencer->refuse_command(0x1A2B, 3, 6); }, "OTF图案上传失败。",
       "upload_otf_images", "upload_all_otf_images", "OTF transaction failed: DLPC900CommandError"},
      {[](auto& b, auto&) { b.sequencer->fail_next_start(); }, "OTF序列启动失败。",
       "start_otf_sequence", "did not enter a healthy running multi-frame OTF state",
       "OTF transaction failed: RuntimeError"},
      {[](auto&, auto& o) { o.before_start = [] { throw RuntimeError("safety refused"); }; },
       "safety refused", "", "", "OTF transaction failed: RuntimeError"},
      {[](auto&, auto& o) {
         o.trigger_input_1 = TriggerInput1Config{100, false};
         o.trigger_write_accepted = true;
       },
       "TRIG_IN_1延时低于当前活动块配置允许的最小值。", "configure_trigger_input_1", "",
       "OTF transaction failed: DmdStateError"},
      {[](auto&, auto& o) {
         std::stop_source stop;
         stop.request_stop();
         o.progress = [](std::size_t, std::size_t) {};
         o.cancel_event = stop.get_token();
       },
       "OTF sequence upload was cancelled while defining LUT.", "run_multi_frame_otf", "",
       "OTF transaction failed: DmdCancelledError"},
  };
  for (const Case& c : cases) {
    MultiFrameBoard b;
    MultiFrameOptions options;
    c.arrange(b, options);
    const Failure f = failure_of([&] { b.run(compiled, options); });
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.operation.value_or(""), c.operation) << c.message;
    EXPECT_NE(f.cause.find(c.cause), std::string::npos) << c.message << ": " << f.cause;
    if (!c.cause.empty()) EXPECT_EQ(f.detail.value_or(""), f.cause);
    EXPECT_EQ(f.recovery_complete, true) << c.message;
    EXPECT_EQ(b.residency_reason(), c.reason);
    EXPECT_EQ(b.residency->snapshot().at("valid"), false);
    EXPECT_NE(b.display->state().sequencer, RunBoard::Sequencer::RUNNING);
    Strings trace = b.trace();
    EXPECT_EQ(trace.back(), "r0100") << c.message;
    EXPECT_EQ(trace[trace.size() - 2], "w1A24 00") << "the rollback Stop, " << c.message;
  }
}

TEST(MultiFrame, CancellationDuringTheUpload) {
  MultiFrameBoard b;
  const auto compiled = compile_otf_sequence(patterns(48), one_bit_rows(48), true);
  std::stop_source stop;
  const Failure f = failure_of([&] {
    b.run(compiled, {.progress = [&](std::size_t, std::size_t) { stop.request_stop(); },
                     .cancel_event = stop.get_token()});
  });
  EXPECT_EQ(f.message, "OTF image upload was cancelled");
  EXPECT_EQ(f.operation, "upload_otf_sequence");
  EXPECT_EQ(f.type, std::string("DmdCancelledError"));
  EXPECT_EQ(f.recovery_complete, true);
  EXPECT_EQ(b.residency_reason(), "OTF upload interrupted");
  EXPECT_EQ(b.commands(0x1A2A).size(), 1u);
}

TEST(MultiFrame, BlockLoadAndTrigIn1KeepTheirSafeOrder) {
  const auto compiled = compile_otf_sequence(patterns(4), one_bit_rows(4), true);
  const auto writes = [](const Strings& trace) {
    Strings out;
    for (const auto& t : trace)
      if (t.rfind("w1A35", 0) == 0 || t.rfind("w1A40", 0) == 0) out.push_back(t);
    return out;
  };
  {
    // Narrowing 15 -> 4 blocks lowers the minimum: no TRIG_IN_1 change first. A later failure
    // restores TRIG_IN_1 to 105 µs before the full array.
    MultiFrameBoard b;
    b.sequencer->refuse_command(0x1A34, 1, 16);
    const Failure f =
        failure_of([&] { b.run(compiled, {.block_load = DmdBlockLoadConfig(true, 3, 4)}); });
    EXPECT_EQ(f.operation, "configure_otf_lut");
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A40 03 04", "w1A35 69 00 00", "w1A40 00 0F"}));
    EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, false}));
  }
  {
    // Widening 4 -> 15 with TRIG_IN_1 at 60 µs and no acceptance: refused before any block write;
    // the rollback then restores the safe baseline itself (TRIG_IN_1 first).
    MultiFrameBoard b;
    b.set_blocks(0, 4);
    b.set_trigger_in_1(60, true);
    const Failure f = failure_of([&] { b.run(compiled); });
    EXPECT_EQ(f.message, "TRIG_IN_1写入或读回失败。");
    EXPECT_EQ(f.operation, "configure_trigger_input_1");
    EXPECT_NE(f.cause.find("设备TRIG_IN_1配置与序列不一致。"), std::string::npos) << f.cause;
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A35 69 00 01", "w1A40 00 0F"}));
  }
  {
    // With acceptance TRIG_IN_1 goes to 105 µs (edge kept) and is read back before the widening.
    MultiFrameBoard b;
    b.set_blocks(0, 4);
    b.set_trigger_in_1(60, true);
    b.run(compiled, {.trigger_write_accepted = true});
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A35 69 00 01", "w1A40 00 0F"}));
    EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, true}));
  }
  {
    // A requested TRIG_IN_1 is written after the block load, and forced when accepted.
    MultiFrameBoard b;
    b.run(compiled,
          {.trigger_input_1 = TriggerInput1Config{300, true}, .trigger_write_accepted = true});
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A40 00 0F", "w1A35 2C 01 01"}));
    // Without acceptance a matching TRIG_IN_1 passes and nothing is written.
    b.trace();
    b.run(compiled, {.force_full_upload = true, .trigger_input_1 = TriggerInput1Config{300, true}});
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A40 00 0F"}));
  }
}

TEST(MultiFrame, RetiredEntryPointSendsNothing) {
  MultiFrameBoard b;
  const auto e =
      expect_throw<DmdNotSupportedError>([&] { run_otf_sequence(*b.device, {}, {row(0)}); });
  EXPECT_EQ(e.operation(), "run_otf_sequence");
  EXPECT_TRUE(b.trace().empty());
}

}  // namespace
}  // namespace dlpc900::workflow
