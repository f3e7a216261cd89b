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

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::workflow::workflow_multi_frame_test {
namespace {

using hid::VirtualSequencerStatus;
using support::Image;
using support::ImageMode;
using testing::expect_throw;
using testing::RECOVERED;
using testing::RunBoard;
using testing::STOP_FAILED;
using Images = std::vector<std::shared_ptr<const Image>>;
using Strings = std::vector<std::string>;

// The mode byte for pattern-on-the-fly: set_display takes it to start a board in that mode, and it
// is the 03 in the "w1A1B 03" entry that the reuse test looks for.
constexpr int OTF = 3;

// Pattern k: a band of rows and a column stripe, both placed by k, so every pattern differs and
// composites stay small under RLE. Gray patterns get a ramp inside the band.
std::shared_ptr<const Image> pattern(int k, bool gray = false) {
  // The remainders keep the 5-row band and the 7-column stripe inside the image for any
  // non-negative k. Pattern 3, for example, has its band at rows 15 to 19 and its stripe at
  // columns 27 to 33.
  Image image(DMD_WIDTH, DMD_HEIGHT, ImageMode::L);
  const int y0 = (k * 5) % (DMD_HEIGHT - 8), x0 = (k * 9) % (DMD_WIDTH - 16);
  // The gray ramp is shifted by 37 per pattern and wraps at 256, so two gray patterns differ
  // inside the band as well as in where it lies.
  for (int y = y0; y < y0 + 5; ++y)
    for (int x = 0; x < DMD_WIDTH; ++x)
      image.row(y)[x] = gray ? static_cast<std::uint8_t>((x + 37 * k) & 0xFF) : 255;
  // Drawn after the band, so the stripe wins where they cross. Its 200 is not full scale: it
  // quantises to 1 at one bit and to 200 at eight bits, while its inverse, 55, quantises to 0 at
  // one bit. A missed inversion therefore shows.
  for (int y = 0; y < DMD_HEIGHT; ++y)
    for (int x = x0; x < x0 + 7; ++x) image.row(y)[x] = 200;
  return support::share(std::move(image));
}

// Pattern k sits at position k, which lets row(k) and expect_board_shows find it by the entry's
// pattern_index.
Images patterns(int count, bool gray = false) {
  Images out;
  for (int k = 0; k < count; ++k) out.push_back(pattern(k, gray));
  return out;
}

// An exposure of 0 counts as "not given" and becomes 1000 µs for one-bit rows and 5000 µs for
// deeper ones, so a test cannot ask for a zero exposure through this helper.
PatternLUTEntry row(std::int64_t index, PatternLUTEntryFields f = {}) {
  f.pattern_index = index;
  if (f.exposure_us == 0) f.exposure_us = f.bit_depth == 1 ? 1000 : 5000;
  return PatternLUTEntry(f);
}

// Row k shows pattern k for 1000 µs, so the row count is also the number of bit planes and the
// length of the sequence in milliseconds.
std::vector<PatternLUTEntry> one_bit_rows(int count) {
  std::vector<PatternLUTEntry> rows;
  for (int k = 0; k < count; ++k) rows.push_back(row(k));
  return rows;
}

// A virtual board already in on-the-fly mode and stopped, with image memory, a player and a
// residency record attached. Each test or case builds its own, so nothing resident carries over
// from one board to the next.
struct MultiFrameBoard : RunBoard {
  MultiFrameBoard() : MultiFrameBoard(DLPC900::Options{.read_timeout_s = testing::kHangTimeoutS}) {}
  explicit MultiFrameBoard(DLPC900::Options options) : RunBoard(std::move(options)) {
    set_display(OTF, Sequencer::STOPPED);
    // Each pause of the run moves the player on by 10 ms, so waiting passes playing time without
    // real delay. The callback holds this, so the object must stay where it was built.
    time.on_pause = [this] { player->advance_us(10'000); };
  }

  // Successive runs on one board share its residency record unless the caller brings another,
  // which is what makes reuse testable. The clock is replaced in any case, so one set by the
  // caller has no effect.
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
    // The index is sent low byte first: data 10 00 is image 16.
    std::vector<int> out;
    for (const auto& c : commands(0x1A2A)) out.push_back(c.data[0] | (c.data[1] << 8));
    return out;
  }

  // Must stay declared above player: members are initialised in declaration order, and the player
  // is installed with this memory.
  std::shared_ptr<hid::VirtualOTFImageMemory> memory = hid::VirtualOTFImageMemory::install(*board);
  std::shared_ptr<hid::VirtualSequencePlayer> player =
      hid::VirtualSequencePlayer::install(*board, display, memory);
  // Shared ownership lets the run options hold the same record that the test inspects afterwards.
  std::shared_ptr<OTFDeviceResidency> residency = std::make_shared<OTFDeviceResidency>();
};

// Every LUT row the board plays shows exactly its pattern's quantised levels.
void expect_board_shows(const MultiFrameBoard& b, const Images& images,
                        const std::vector<PatternLUTEntry>& entries) {
  // Works backwards from what the board would play: for each row it takes the image slot and bit
  // position, cuts the level out of the stored pixels and compares it with the level worked out
  // from the source pattern.
  const auto rows = b.player->play_rows();
  // The sizes must agree before the loop, which indexes entries by the board's row number. A
  // failed ASSERT leaves this helper but not the calling test.
  ASSERT_EQ(rows.size(), entries.size());
  std::vector<std::shared_ptr<const hid::VirtualOTFImage>> slot_images;
  // Slots 0 to 17 are fetched once. An empty slot is reported by the ASSERT_TRUE below, and a row
  // naming a slot beyond 17 makes at() throw instead of reading past the end.
  for (int i = 0; i < 18; ++i) slot_images.push_back(b.memory->image(i));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& slot = slot_images.at(rows[r].image_index);
    ASSERT_TRUE(slot) << "row " << r;
    const PatternLUTEntry& e = entries[r];
    const Image& source = *images[e.pattern_index];
    // Serves both as the highest level and as the mask for the field: 1 for one bit, 3 for two
    // bits, 255 for eight bits.
    const unsigned levels = (1u << e.bit_depth) - 1;
    ASSERT_EQ(rows[r].bit_depth, e.bit_depth);
    // One byte per source pixel, so i is also the pixel number in the composite. A step of 97 does
    // not divide the row width, so the sampled columns shift from row to row.
    for (std::size_t i = 0; i < source.size_bytes(); i += 97) {  // a sparse, row-crossing sample
      const std::uint8_t* px = &slot->pixels[3 * i];
      // The three stored bytes form a 24-bit word with the last byte lowest. Bit positions 0 to 7
      // are in px[2], 8 to 15 in px[1] and 16 to 23 in px[0].
      const std::uint32_t word = px[2] | (px[1] << 8) | (static_cast<std::uint32_t>(px[0]) << 16);
      // Inversion comes before quantising: 200 becomes 55, and that value is then reduced to the
      // row's depth.
      const unsigned v = e.invert_pattern ? 255 - source.data()[i] : source.data()[i];
      // Adding 127 rounds to the nearest level. At one bit, 127 gives 254 / 255 = 0 and 128 gives
      // 255 / 255 = 1.
      ASSERT_EQ((word >> rows[r].bit_position) & levels, (v * levels + 127) / 255)
          << "row " << r << " pixel " << i;
    }
  }
}

// ---- Compile ---------------------------------------------------------------------------------

TEST(CompileOTFSequence, DistinctTriplesAreSortedAndRowsPointAtThem) {
  // Three patterns are offered but pattern 1 is used by no row, so it takes no plane. Patterns 0
  // and 2 get bits 0 and 1, and the repeated row for pattern 2 points at bit 1 again instead of
  // adding a plane.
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
  // Pairs of composite index and lowest bit position, in row order.
  std::vector<std::pair<int, int>> at;
  for (const auto& d : mixed.definitions)
    at.emplace_back(d.image_pattern_index(), d.bit_position());
  // The sort key is pattern, depth, then inversion. Pattern 0 at 8 bits takes bits 0 to 7, pattern
  // 1 plain at one bit takes 8, its inverse 9, and pattern 1 at 8 bits starts at 10. That ends at
  // bit 17, hence 18 bits in total.
  EXPECT_EQ(at, (std::vector<std::pair<int, int>>{{0, 10}, {0, 9}, {0, 8}, {0, 0}}));
  EXPECT_EQ(mixed.total_pattern_bits, 18);
  EXPECT_EQ(mixed.definitions[0].led_select(), LEDChannel::RED);
  EXPECT_EQ(mixed.definitions[0].minimum_exposure_us(), 5000);
  EXPECT_TRUE(mixed.definitions[1].wait_for_trigger());
  EXPECT_FALSE(mixed.definitions[2].wait_for_trigger());
  // The row asks for 1000 µs, yet 105 is reported: the accessor gives the lower bound for the
  // row's depth and active blocks, not the requested exposure.
  EXPECT_EQ(mixed.definitions[2].minimum_exposure_us(), 105);
  for (std::size_t i = 0; i < mixed.definitions.size(); ++i)
    EXPECT_EQ(mixed.definitions[i].lut_index(), static_cast<int>(i));

  // 50 µs is too short for the full array, where the bound is 105 µs. With 4 active blocks
  // starting at block 2 the bound drops to 45 µs, so the same row compiles.
  const auto reduced = compile_otf_sequence(images, {row(0, {.exposure_us = 50})}, true,
                                            {.block_load = DmdBlockLoadConfig(true, 2, 4)});
  EXPECT_EQ(reduced.definitions[0].minimum_exposure_us(), 45);
}

// Each refusal is compared by its whole text. These messages count rows from 1, so the second
// entry is "LUT row 2", unlike the run's own checks, which count from 0.
TEST(CompileOTFSequence, Refusals) {
  const Images images = patterns(2);
  // The case with three rows has two faults, a legacy field in row 2 and a missing pattern in row
  // 3, and expects the one in row 2 to be reported.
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

TEST(CompileOTFSequence, PlanCountsPlanesAndRefusesMoreThanTheDeviceHolds) {
  // Planning without images holds the same limit as packing them: 100 two-bit patterns fit.
  std::vector<PatternLUTEntry> rows;
  for (int k = 0; k < 100; ++k) rows.push_back(row(k, {.bit_depth = 2}));
  // Inverted copies need planes of their own: 100 patterns at 2 bits make 200 planes, and their
  // inverses bring the total to exactly 400.
  for (int k = 0; k < 100; ++k) rows.push_back(row(k, {.bit_depth = 2, .invert_pattern = true}));
  EXPECT_EQ(plan_otf_sequence(101, rows).total_pattern_bits, 400);
  // Index 100 is valid among 101 patterns, so the single extra plane is the one reason left for a
  // refusal.
  rows.push_back(row(100));
  EXPECT_STREQ(expect_throw<ValueError>([&] { plan_otf_sequence(101, rows); }).what(),
               "OTF patterns require 401 bit planes; DLP6500 limit is 400");
}

TEST(CompileOTFSequence, HoldFrameKeepsImagesAndHoldsTheRows) {
  std::vector<PatternLUTEntry> rows;
  // The rows carry a dark time and an external trigger on purpose, so that the checks below can
  // see both being removed.
  for (int k = 0; k < 5; ++k)
    rows.push_back(row(k, {.dark_time_us = 300, .trigger_type = TriggerType::EXTERNAL_POSITIVE}));
  const auto compiled = compile_otf_sequence(patterns(5), rows, false);
  const auto hold = make_hold_frame_sequence(compiled, 2, 2);
  EXPECT_TRUE(hold.repeat);
  // Images and cache keys carry over although two of the five rows remain, so the composites stay
  // the same ones the original sequence uses.
  EXPECT_EQ(hold.images, compiled.images);
  EXPECT_EQ(hold.image_cache_keys, compiled.image_cache_keys);
  ASSERT_EQ(hold.definitions.size(), 2u);
  // Source rows 2 and 3 become rows 0 and 1 but keep their bit positions. The renumbering matters
  // because a run refuses LUT indices that do not count up from zero.
  for (int i = 0; i < 2; ++i) {
    const auto& d = hold.definitions[i];
    EXPECT_EQ(d.lut_index(), i);
    EXPECT_EQ(d.bit_position(), compiled.definitions[2 + i].bit_position());
    // A held frame must neither wait for a trigger nor go dark between repeats, so the trigger,
    // the clearing and the dark time are all gone.
    EXPECT_FALSE(d.wait_for_trigger() || d.clear_after_exposure());
    EXPECT_EQ(d.dark_time_us(), 0);
    EXPECT_TRUE(d.disable_trigger2());
  }
  // The range is printed as start and exclusive end: 3 rows from row 3 end at 6, past the 5 that
  // exist.
  EXPECT_EQ(expect_throw<ValueError>([&] { make_hold_frame_sequence(compiled, 3, 3); }).what(),
            std::string("hold-frame LUT range exceeds compiled definitions: 3:6 of 5"));
  EXPECT_EQ(expect_throw<ValueError>([&] { make_hold_frame_sequence(compiled, -1); }).what(),
            std::string("first_definition must be non-negative"));
  EXPECT_EQ(expect_throw<ValueError>([&] { make_hold_frame_sequence(compiled, 0, 0); }).what(),
            std::string("definition_count must be positive"));
}

// ---- Run -------------------------------------------------------------------------------------

TEST(MultiFrame, SequencesOf24And96PlanesUploadDescendingAndPlay) {
  // 24 one-bit planes fill one composite exactly and 96 fill four, so the second pass is the one
  // that shows the upload order across several images.
  for (int planes : {24, 96}) {
    MultiFrameBoard b;
    const Images images = patterns(planes);
    const auto entries = one_bit_rows(planes);
    const auto compiled = compile_otf_sequence(images, entries, true);
    const OTFRunResult result = b.run(compiled);

    std::vector<int> descending(compiled.images.size());
    // Counts down from the last image: four composites give 3, 2, 1, 0.
    for (std::size_t i = 0; i < descending.size(); ++i)
      descending[i] = static_cast<int>(descending.size() - 1 - i);
    EXPECT_EQ(b.uploaded_indices(), descending);
    // Fence, Stop, mode, block load, each LUT row, LUT configuration, the whole upload, Start.
    EXPECT_EQ(b.commands(0x0100).size(), 6u + planes + 1)
        << "one error read for the whole upload, none per image or chunk";
    expect_board_shows(b, images, entries);
    EXPECT_EQ(b.player->displayed_rows().size(), entries.size());
    EXPECT_TRUE(b.player->playing());

    std::int64_t chunks = 0;
    std::vector<std::string> names;
    for (const auto& image : compiled.images) {
      // Rounds up to whole chunks of 504 bytes: a blob of 504 bytes takes one chunk and one of 505
      // takes two.
      chunks += static_cast<std::int64_t>((image.blob().size() + 503) / 504);
      names.push_back(image.compression_name());
    }
    // In a full upload everything encoded is also sent, so the two byte counts agree. They part
    // when resident images are reused.
    EXPECT_EQ(result.transferred_bytes, compiled.total_bytes());
    EXPECT_EQ(result.encoded_bytes, compiled.total_bytes());
    EXPECT_EQ(result.chunk_count, chunks);
    EXPECT_EQ(result.image_count, static_cast<int>(compiled.images.size()));
    EXPECT_EQ(result.pattern_count, planes);
    EXPECT_EQ(result.uncompressed_bytes, 6220848 * result.image_count);
    EXPECT_EQ(result.compression_names, names);
    EXPECT_EQ(result.reuse_mode, "full_upload");
    EXPECT_TRUE(result.sequencer_running);
    // A completed run must leave the record valid, or the next run could not reuse the images.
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
    // The inverted rows run backwards so that LUT order and plane order differ. Row 1 is pattern
    // 199 inverted, the last of 400 sorted planes: plane 399 lies in image 16 at bit 15.
    entries.push_back(row(199 - k, {.invert_pattern = true}));
  }
  const auto compiled = compile_otf_sequence(images, entries, false);
  // 400 planes at 24 per composite need 16 full images and one holding the remaining 16 planes, 17
  // in all.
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
  // Reading the trace also empties it, so the counts below cover the second run alone.
  b.trace();

  // Unchanged: one reorder over the resident LUT, no mode write, no upload.
  const OTFRunResult same = b.run(compiled);
  Strings trace = b.trace();
  EXPECT_EQ(same.reuse_mode, "lut_reorder");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A32"), 1);
  // count() compares whole entries. The LUT and image commands are listed without data, while the
  // mode write includes its byte, hence "w1A1B 03".
  for (const char* absent : {"w1A34", "w1A31", "w1A2A", "w1A1B 03"})
    EXPECT_EQ(std::count(trace.begin(), trace.end(), absent), 0) << absent;
  EXPECT_EQ(same.transferred_bytes, 0);
  EXPECT_EQ(same.chunk_count, 0);
  // The encoded size describes the sequence and stays the same when nothing is sent. The
  // transferred bytes and chunks describe the traffic, so they are zero.
  EXPECT_EQ(same.encoded_bytes, compiled.total_bytes());
  EXPECT_EQ(same.timings.t_usb_ms(), 0.0);

  // Reordered rows: still one reorder, and the board plays the new order.
  std::vector<PatternLUTEntry> reversed(entries.rbegin(), entries.rend());
  const auto reordered = compile_otf_sequence(images, reversed, true);
  EXPECT_EQ(b.run(reordered).reuse_mode, "lut_reorder");
  expect_board_shows(b, images, reversed);

  // New exposures: the LUT is rewritten, the images stay.
  std::vector<PatternLUTEntry> slower;
  // The exposure is part of a LUT row, so reordering resident rows cannot change it. The 30 rows
  // must be defined again, while their planes stay the same.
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
  // Drops the Stop just sent by hand, which would otherwise be counted below as one from the run.
  b.trace();
  EXPECT_EQ(b.run(compiled).reuse_mode, "full_upload");
  trace = b.trace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "w1A24 00"), 0);
}

// The GUI thread forgets what the controller holds while a run is writing its LUT: neither a
// full upload nor a LUT-only reuse may mark the record valid again afterwards.
TEST(MultiFrame, AnInvalidationDuringTheRunIsNotUndoneByItsMark) {
  // The record is invalidated while the run is between writing its LUT and marking the record
  // valid, so the later mark must give way to the invalidation.
  MultiFrameBoard b;
  const Images images = patterns(30);
  const auto compiled = compile_otf_sequence(images, one_bit_rows(30), true);
  const auto valid = [&] { return b.residency->snapshot().at("valid").as_bool(); };

  // Set up before the run: it acts when the LUT configuration command goes out, which is well
  // after the run has started.
  testing::invalidate_from_another_thread_after(*b.board, CMD_PATTERN_LUT_CONFIGURATION,
                                                b.residency, "video source changed");
  // The invalidation does not fail the run. It finishes as a full upload and merely leaves the
  // record invalid, with the other thread's reason.
  EXPECT_EQ(b.run(compiled).reuse_mode, "full_upload");
  EXPECT_FALSE(valid());
  EXPECT_EQ(b.residency_reason(), "video source changed");
  EXPECT_EQ(b.run(compiled).reuse_mode, "full_upload");  // nothing was reusable
  EXPECT_TRUE(valid());

  // Changed exposures are needed here. Running the same sequence again would take the reorder
  // path, which sends no LUT configuration, and the invalidation would not fire.
  std::vector<PatternLUTEntry> slower;
  for (int k = 0; k < 30; ++k) slower.push_back(row(k, {.exposure_us = 2000}));
  const auto slower_compiled = compile_otf_sequence(images, slower, true);
  testing::invalidate_from_another_thread_after(*b.board, CMD_PATTERN_LUT_CONFIGURATION,
                                                b.residency, "test pattern shown");
  EXPECT_EQ(b.run(slower_compiled).reuse_mode, "lut_only");
  EXPECT_FALSE(valid());
  EXPECT_EQ(b.residency_reason(), "test pattern shown");
  // The sequence is the one just run, yet it is uploaded in full, because an invalid record rules
  // out reuse whatever the board's memory holds.
  EXPECT_EQ(b.run(slower_compiled).reuse_mode, "full_upload");
}

TEST(MultiFrame, RefusedAfterTheFenceWithoutFurtherCommands) {
  const auto compiled = compile_otf_sequence(patterns(2), {row(0), row(1)}, true);
  // Rows 0 and 2 with no row 1.
  auto gap = compiled;
  auto f = gap.definitions[1].fields();
  f.lut_index = 2;
  gap.definitions[1] = PatternDisplayLUTDefinition(f);
  auto missing = compiled;
  // Taken afresh from the untouched copy, so this case has a contiguous LUT index and one fault
  // only: two one-bit planes fit in image 0, and image 1 does not exist.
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
    // Starts running so that the fence has a sequence to stop. The refusals come after it, which
    // leaves the board stopped but not reconfigured.
    b.set_display(OTF, RunBoard::Sequencer::RUNNING);
    const auto e = expect_throw<ValueError>([&] { b.run(c.sequence, c.options); });
    EXPECT_EQ(e.what(), c.error);
    // No recovery status means that the guarded part was not entered and no rollback took place.
    EXPECT_FALSE(e.recovery_status());
    Strings trace = b.trace();
    // Trace entries starting with 'w' are writes. Reads are allowed here, so they are left out of
    // the count.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](auto& t) { return t[0] == 'w'; }), 1)
        << "only the fence's Stop";
  }
  MultiFrameBoard b;
  b.board->update_state([](hid::VirtualDlpc900::State& s) { s.firmware_type = 2; });
  EXPECT_STREQ(expect_throw<RuntimeError>([&] { b.run(compiled); }).what(),
               "OTF multi-frame workflow is restricted to DLP6500 firmware; device reports "
               "DLP9000.");
}

// The text of the failure a stage-wrapped error carries as its cause ("" when none).
std::string cause_of(const Error& error) {
  // Throws the nested cause if there is one and otherwise returns, so an unwrapped error falls
  // through to the empty string. The text is copied into the result before the caught exception
  // goes away.
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "";
}

// Every stage of the run, failed on purpose: the error (stage-wrapped or passed unchanged) and its
// operation, what the rollback reports, and what the board is left doing. Before the guarded part
// nothing is rolled back; inside it the rollback stops the controller and, where the run reduced
// or found reduced blocks, restores TRIG_IN_1 and then the full array; without a link no Stop can
// be sent and the error says so.
TEST(MultiFrame, EveryFailingStageNamesItsOperationRecoveryAndFinalState) {
  constexpr std::uint8_t NOT_ALLOWED = 5;
  constexpr std::uint8_t INVALID_PARAMETER = 6;
  const Images images = patterns(30);
  // 30 one-bit planes make two composites, enough for the upload cases to show what happens beyond
  // the first image.
  const auto compiled = compile_otf_sequence(images, one_bit_rows(30), true);
  using Arrange = std::function<void(MultiFrameBoard&, MultiFrameOptions&)>;
  // One row of the table: how to provoke the failure, what the error must say, and how the board
  // must be left. The defaults describe the common ending, a full recovery with the sequencer
  // stopped.
  struct Case {
    std::string name;
    // Called before the run. It may prepare the board, the options or both, and may even complete
    // an earlier run.
    Arrange arrange;
    std::string type;
    // Unset where the error is expected to carry no operation name, which holds for the errors
    // passed on unchanged.
    std::optional<std::string> operation;
    std::string message;  // prefix of the error's text
    std::string cause;    // found in the wrapped failure's text, when the error is wrapped
    // An empty value means that the failure comes before the guarded part. It also selects the
    // other set of checks at the end of the loop.
    std::optional<OTFRollbackStatus> recovery = RECOVERED;
    RunBoard::Sequencer sequencer = RunBoard::Sequencer::STOPPED;  // on the board afterwards
    bool loses_a_reply = false;  // the run waits out a short read time-out
    std::function<void(MultiFrameBoard&)> also = nullptr;  // further checks of the board
  };
  // The returned check keeps copies of its arguments, since it is called long after this helper
  // has returned.
  const auto blocks_left = [](int count, TriggerInput1Config trigger) {
    return [=](MultiFrameBoard& b) {
      EXPECT_EQ(b.display->state().block_count, count);
      EXPECT_EQ(b.trigger_in_1(), trigger);
    };
  };
  // 4 active blocks with a 60 µs trigger delay. A run without a block setting goes to all 15
  // blocks, where the delay must be at least 105 µs, so the delay has to be raised before the
  // widening.
  const auto widening_from_4_blocks = [](MultiFrameBoard& b) {
    b.set_blocks(0, 4);
    b.set_trigger_in_1(60, true);
  };
  // Compared with the cases further down, the second and third flags follow the TRIG_IN_1 and
  // block restores. A refused Stop leaves both true here, while the last flag is false in each
  // status with an error.
  const auto stop_refused_in_rollback = OTFRollbackStatus{
      false,
      true,
      true,
      false,
      {"Stop失败: DLPC900 error 5: Command not allowed in current mode [stop_after_failed_otf, "
       "0x1A24]"}};
  // The number given to refuse_command says which upcoming command of that kind is refused, and
  // reads count too. The third display-mode command is the write after two reads. Adding or
  // dropping a command in the run shifts these targets. For LUT rows, the fifth definition is the
  // one named [4].
  const Case cases[] = {
      // Before the guarded part: unchanged errors, no rollback.
      {"entry fence does not settle",
       [](auto& b, auto&) {
         // The fence needs a running sequence, and 1000 further status reads that still say
         // "running" outlast its patience.
         b.set_display(OTF, RunBoard::Sequencer::RUNNING);
         b.sequencer->set_behaviour({.running_reads_after_stop = 1000});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 did not reach a confirmed stopped state before OTF reconfiguration", "",
       std::nullopt},
      {"lost reply of the model read",
       [](auto& b, auto&) { b.sequencer->drop_reply(CMD_GET_FIRMWARE_INFO, 1); },
       "DLPC900TimeoutError", std::nullopt, "No matching reply to command 0x0206", "", std::nullopt,
       RunBoard::Sequencer::STOPPED, true},
      // prepare_otf_mode
      {"main Stop refused",
       [](auto& b, auto&) {
         b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 2, NOT_ALLOWED);  // after the fence's
       },
       "DmdStateError", "prepare_otf_mode", "OTF模式准备失败。",
       "[stop_before_otf_sequence, 0x1A24]"},
      {"mode write refused",
       [](auto& b, auto&) { b.sequencer->refuse_command(CMD_DISPLAY_MODE, 3, INVALID_PARAMETER); },
       "DmdStateError", "prepare_otf_mode", "OTF模式准备失败。",
       "[set_otf_sequence_display_mode, 0x1A1B]"},
      {"mode reads back otherwise",
       [](auto& b, auto&) {
         // The first two reads agree with on-the-fly mode, and the third, taken after the mode
         // write, answers 1, which decodes as PRE_STORED.
         for (std::uint8_t mode : {3, 3, 1}) b.display->inject_readback(CMD_DISPLAY_MODE, {mode});
       },
       "DmdStateError", "prepare_otf_mode", "OTF模式准备失败。",
       "DLPC900 display-mode read-back mismatch: expected PATTERN_ON_THE_FLY, got PRE_STORED"},
      // With TRIG_IN_1 unreadable the rollback cannot widen safely either: the board stays
      // stopped with its 4 blocks.
      {"TRIG_IN_1 unreadable before widening",
       [=](auto& b, auto& o) {
         widening_from_4_blocks(b);
         o.capabilities.read_trigger_input_1 = false;
       },
       "DmdStateError", "prepare_otf_mode", "OTF模式准备失败。",
       "扩展DMD活动块前无法读取TRIG_IN_1。",
       OTFRollbackStatus{
           true, false, false, false, {"安全基线恢复失败: 当前设备适配器不能读取TRIG_IN_1。"}},
       RunBoard::Sequencer::STOPPED, false, blocks_left(4, {60, true})},
      // configure_trigger_input_1
      {"TRIG_IN_1 write refused before widening",
       [=](auto& b, auto& o) {
         // With the write accepted, the run itself tries to raise the delay and is refused once.
         // The rollback's own write then succeeds, so the board ends with 15 blocks and 105 µs,
         // edge kept.
         widening_from_4_blocks(b);
         o.trigger_write_accepted = true;
         // The baseline read, the check's read, then the write.
         b.sequencer->refuse_command(CMD_TRIGGER_IN_1, 3, 13);
       },
       "DmdStateError", "configure_trigger_input_1", "TRIG_IN_1写入或读回失败。",
       "[set_trigger_input_1, 0x1A35]", RECOVERED, RunBoard::Sequencer::STOPPED, false,
       blocks_left(15, {105, true})},
      {"TRIG_IN_1 reads back otherwise",
       [](auto& b, auto& o) {
         o.trigger_input_1 = TriggerInput1Config{300, true};
         o.trigger_write_accepted = true;
         // The two reads before the write give 0x69, that is 105 µs.
         b.display->inject_readback(CMD_TRIGGER_IN_1, {0x69, 0x00, 0x00});
         b.display->inject_readback(CMD_TRIGGER_IN_1, {0x69, 0x00, 0x00});
         // 0x012C is the requested 300 µs, low byte first, but the last byte is 0 where the
         // requested edge is written as 1. A difference in the edge alone must count as a
         // mismatch.
         b.display->inject_readback(CMD_TRIGGER_IN_1, {0x2C, 0x01, 0x00});
       },
       "DmdStateError", "configure_trigger_input_1", "TRIG_IN_1写入后读回不一致。", ""},
      {"TRIG_IN_1 below the minimum",
       [](auto&, auto& o) {
         // 100 µs is below the 105 µs that the full array needs. Accepting trigger writes does not
         // lift that limit.
         o.trigger_input_1 = TriggerInput1Config{100, false};
         o.trigger_write_accepted = true;
       },
       "DmdStateError", "configure_trigger_input_1",
       "TRIG_IN_1延时低于当前活动块配置允许的最小值。", ""},
      // configure_dmd_block_load
      {"block write refused",
       [](auto& b, auto&) {
         b.sequencer->refuse_command(CMD_DMD_BLOCK_LOAD, 2, INVALID_PARAMETER);
       },
       "DmdStateError", "configure_dmd_block_load", "DMD Block Load配置失败。",
       "[set_dmd_block_load, 0x1A40]"},
      {"block load reads back otherwise",
       [](auto& b, auto&) {
         // The read before the write reports 15 blocks and the one after it 4, although the run
         // asked for the full array.
         b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0, 15});
         b.display->inject_readback(CMD_DMD_BLOCK_LOAD, {0, 4});
       },
       "DmdStateError", "configure_dmd_block_load", "DMD Block Load写入后读回不一致。", ""},
      // configure_otf_lut
      {"LUT row refused",
       [](auto& b, auto&) { b.sequencer->refuse_command(CMD_PATTERN_LUT_DEFINITION, 5, 16); },
       "DmdStateError", "configure_otf_lut", "OTF LUT配置失败。",
       "[define_pattern_lut_entry[4], 0x1A34]"},
      {"LUT configuration refused",
       [](auto& b, auto&) {
         b.sequencer->refuse_command(CMD_PATTERN_LUT_CONFIGURATION, 1, INVALID_PARAMETER);
       },
       "DmdStateError", "configure_otf_lut", "OTF LUT配置失败。",
       "[configure_pattern_lut, 0x1A31]"},
      {"reorder of the resident LUT refused",
       [&compiled](auto& b, auto&) {
         // A first run makes the sequence resident, so the run under test takes the reorder path.
         // It also leaves the record valid, which the failure must then undo.
         b.run(compiled);
         b.sequencer->refuse_command(CMD_PATTERN_LUT_REORDER, 1, INVALID_PARAMETER);
       },
       "DmdStateError", "configure_otf_lut", "OTF LUT配置失败。", "[reorder_pattern_lut, 0x1A32]"},
      {"cancelled while defining the LUT",
       [](auto&, auto& o) {
         // The source may be local because the stop is requested before it goes away: the token
         // keeps the shared state and still reports the request.
         std::stop_source stop;
         stop.request_stop();
         o.cancel_event = stop.get_token();
       },
       "DmdCancelledError", "run_multi_frame_otf",
       "OTF sequence upload was cancelled while defining LUT.", ""},
      // upload_otf_images
      {"image load start refused",
       [](auto& b, auto&) {
         // The very first load start is refused, but the run does not ask for errors until the
         // upload is over, so the chunks still go out.
         b.sequencer->refuse_command(CMD_INIT_PATTERN_BMP_LOAD, 1, INVALID_PARAMETER);
       },
       "DmdStateError", "upload_otf_images", "OTF图案上传失败。", "[upload_all_otf_images, 0x1A2B]",
       RECOVERED, RunBoard::Sequencer::STOPPED, false,
       [&compiled](MultiFrameBoard& b) {
         // Found by the one error read after the last chunk of the last image.
         std::size_t chunks = 0;
         for (const auto& image : compiled.images) chunks += (image.blob().size() + 503) / 504;
         // Each chunk of both composites was sent despite the early refusal.
         EXPECT_EQ(b.commands(CMD_PATTERN_BMP_LOAD).size(), chunks);
         EXPECT_GT(compiled.images.size(), 1u);
       }},
      {"image chunk refused",
       [](auto& b, auto&) {
         // Reported under the same operation as a refused load start: with one error read for the
         // whole upload, the error cannot tell which command was at fault.
         b.sequencer->refuse_command(CMD_PATTERN_BMP_LOAD, 3, INVALID_PARAMETER);
       },
       "DmdStateError", "upload_otf_images", "OTF图案上传失败。",
       "[upload_all_otf_images, 0x1A2B]"},
      {"USB unplugged mid-upload",
       [](auto& b, auto&) { b.sequencer->unplug_after(CMD_PATTERN_BMP_LOAD, 3); }, "DmdStateError",
       "upload_otf_images", "OTF图案上传失败。", "device disconnected", STOP_FAILED,
       RunBoard::Sequencer::STOPPED, false,
       [](MultiFrameBoard& b) { EXPECT_FALSE(b.board->plugged_in()); }},
      {"cancelled after the last chunk",
       [](auto&, auto& o) {
         // Shared with the progress callback, because the stop is requested during the run, after
         // this function has returned.
         auto stop = std::make_shared<std::stop_source>();
         o.progress = [stop](std::size_t sent, std::size_t total) {
           if (sent == total) stop->request_stop();
         };
         o.cancel_event = stop->get_token();
       },
       "DmdCancelledError", "run_multi_frame_otf",
       "OTF sequence upload was cancelled before Start.", "", RECOVERED,
       RunBoard::Sequencer::STOPPED, false,
       [](MultiFrameBoard& b) {
         // The last Start/Stop command carries 0, so no Start followed the cancelled upload.
         EXPECT_EQ(b.commands(CMD_PATTERN_START_STOP).back().data, std::vector<std::uint8_t>{0});
       }},
      // validate_otf_sequence: errors pass unchanged
      {"hardware fault before Start",
       [](auto& b, auto&) {
         // Queued behind the load start, so the fault appears during the upload and is met by the
         // hardware check made before Start.
         b.sequencer->queue_hardware_samples_after(CMD_INIT_PATTERN_BMP_LOAD,
                                                   {VirtualSequencerStatus::DMD_RESET_ERROR});
       },
       "RuntimeError", std::nullopt,
       "DLPC900 hardware fault during before_start_otf_sequence: dmd_reset_error", ""},
      {"before-start callback refuses",
       [](auto&, auto& o) {
         // The return type is written out because a body that only throws would be deduced as void
         // and not fit the callback.
         o.before_start = []() -> FrameBound { throw RuntimeError("safety refused"); };
       },
       "RuntimeError", std::nullopt, "safety refused", ""},
      // start_otf_sequence
      {"Start refused",
       [](auto& b, auto&) {
         b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 3, NOT_ALLOWED);  // fence, stop, start
       },
       "DmdStateError", "start_otf_sequence", "OTF序列启动失败。", "[start_otf_sequence, 0x1A24]"},
      {"not running after Start", [](auto& b, auto&) { b.sequencer->fail_next_start(); },
       "DmdStateError", "start_otf_sequence", "OTF序列启动失败。",
       "did not enter a healthy running multi-frame OTF state"},
      {"sequencer error after Start",
       [](auto& b, auto& o) {
         // Queued from the callback, the last step before Start, so that the check after Start
         // meets the fault and not an earlier one.
         o.before_start = [&b] {
           b.sequencer->queue_hardware_samples({VirtualSequencerStatus::SEQUENCER_ERROR});
           return FrameBound();
         };
       },
       "DmdStateError", "start_otf_sequence", "OTF序列启动失败。",
       "DLPC900 hardware fault during verify_otf_sequence_running: sequencer_error"},
      // The Start went through but its reply did not: the link is gone, no Stop can be sent and
      // the board keeps playing.
      {"lost reply after Start",
       [](auto& b, auto& o) {
         o.before_start = [&b] {
           // After the callback the next error read is the one that follows Start. Dropping its
           // reply leaves the board playing while the run cannot know it.
           b.sequencer->drop_reply(CMD_READ_ERROR_CODE, 1);
           return FrameBound();
         };
       },
       "DmdStateError", "start_otf_sequence", "OTF序列启动失败。",
       "No matching reply to command 0x0100", STOP_FAILED, RunBoard::Sequencer::RUNNING, true,
       [](MultiFrameBoard& b) { EXPECT_TRUE(b.player->playing()); }},
      // The rollback itself failing.
      {"rollback Stop refused",
       [](auto& b, auto&) {
         b.sequencer->refuse_command(CMD_PATTERN_LUT_CONFIGURATION, 1, INVALID_PARAMETER);
         // Start/Stop commands so far are the fence's and the main Stop, so the third is the
         // rollback's, sent because of the refused LUT configuration.
         b.sequencer->refuse_command(CMD_PATTERN_START_STOP, 3, NOT_ALLOWED);
       },
       "DmdStateError", "configure_otf_lut", "OTF LUT配置失败。", "[configure_pattern_lut, 0x1A31]",
       stop_refused_in_rollback},
      {"TRIG_IN_1 restore refused in the rollback",
       [](auto& b, auto& o) {
         // Reduced blocks give the rollback something to restore. As the TRIG_IN_1 write comes
         // first and fails, the blocks stay at 4 and are not widened over an unconfirmed delay.
         o.block_load = DmdBlockLoadConfig(true, 3, 4);
         b.sequencer->refuse_command(CMD_PATTERN_LUT_CONFIGURATION, 1, INVALID_PARAMETER);
         // The rollback's read, the check's read, then its write.
         b.sequencer->refuse_command(CMD_TRIGGER_IN_1, 3, 13);
       },
       "DmdStateError", "configure_otf_lut", "OTF LUT配置失败。", "[configure_pattern_lut, 0x1A31]",
       OTFRollbackStatus{true, false, false, false, {"安全基线恢复失败: DLPC900 error 13: "}},
       RunBoard::Sequencer::STOPPED, false,
       [](MultiFrameBoard& b) { EXPECT_EQ(b.display->state().block_count, 4); }},
      {"block restore refused in the rollback",
       [](auto& b, auto& o) {
         o.block_load = DmdBlockLoadConfig(true, 3, 4);
         b.sequencer->refuse_command(CMD_PATTERN_LUT_CONFIGURATION, 1, INVALID_PARAMETER);
         // The run's read, write and read-back, the rollback's read, then its write.
         b.sequencer->refuse_command(CMD_DMD_BLOCK_LOAD, 5, INVALID_PARAMETER);
       },
       "DmdStateError", "configure_otf_lut", "OTF LUT配置失败。", "[configure_pattern_lut, 0x1A31]",
       OTFRollbackStatus{true, true, false, false, {"安全基线恢复失败: DLPC900 error 6: "}},
       RunBoard::Sequencer::STOPPED, false,
       [](MultiFrameBoard& b) {
         // TRIG_IN_1 was already restored when the block write was refused, which shows the order
         // of the two steps.
         EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, false}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board for each case, as refusals and resident images would otherwise leak into the
    // next. Cases that lose a reply get a read time-out of 1 s because they really wait for it.
    MultiFrameBoard b(
        DLPC900::Options{.read_timeout_s = c.loses_a_reply ? 1.0 : testing::kHangTimeoutS});
    MultiFrameOptions options;
    c.arrange(b, options);
    // Drops what arrange sent, such as the whole run in the reorder case, so the checks below see
    // the failing run alone.
    b.trace();
    // Taken after arrange and before the run, to show later that a failure ahead of the guarded
    // part leaves the record as it was.
    const bool was_valid = b.residency->snapshot().at("valid").as_bool();
    try {
      b.run(compiled, options);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.type_name(), c.type);
      // A match at position 0 means that the text starts with the expected message. What follows
      // it is free and is printed on failure.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      EXPECT_EQ(testing::operation_of(e), c.operation);
      const std::string cause = cause_of(e);
      if (!c.cause.empty()) {
        EXPECT_NE(cause.find(c.cause), std::string::npos) << cause;
        // The wrapping error must also offer the cause's text itself, so callers need not unwrap
        // it. An error of another type makes the cast throw and the test fail.
        EXPECT_EQ(dynamic_cast<const DmdError&>(e).technical_detail(), cause);
      }
      testing::expect_recovery(e, c.recovery);
    }
    EXPECT_EQ(b.display->state().sequencer, c.sequencer);
    if (c.also) c.also(b);
    const Strings trace = b.trace();
    if (!c.recovery) {
      EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](auto& t) { return t[0] == 'w'; }), 1)
          << "only the fence's Stop";
      EXPECT_EQ(b.residency->snapshot().at("valid").as_bool(), was_valid);
      continue;
    }
    // Once the guarded part has begun, any failure drops the record, even where no image was
    // touched, so the next run uploads in full.
    EXPECT_EQ(b.residency->snapshot().at("valid"), false);
    EXPECT_EQ(b.residency_reason().rfind("OTF transaction failed: ", 0), 0u)
        << b.residency_reason();
    if (c.recovery->stop_ok) {
      // The last Pattern Start/Stop sent is the rollback's accepted Stop.
      const auto last = std::find_if(trace.rbegin(), trace.rend(),
                                     [](const std::string& t) { return t.rfind("w1A24", 0) == 0; });
      ASSERT_NE(last, trace.rend());
      EXPECT_EQ(*last, "w1A24 00");
      // In a reverse range the entry that came later in time is one step back, so the Stop must
      // not be the newest entry. The check keeps std::prev in range.
      ASSERT_NE(last, trace.rbegin());
      // The Stop has to be followed at once by an error read, which confirms that the controller
      // accepted it.
      EXPECT_EQ(*std::prev(last), "r0100");
    }
  }
}

TEST(MultiFrame, CancellationDuringTheUpload) {
  MultiFrameBoard b;
  const auto compiled = compile_otf_sequence(patterns(48), one_bit_rows(48), true);
  std::stop_source stop;
  const auto e = expect_throw<DmdCancelledError>([&] {
    // The stop is requested at the first progress report, in the middle of the upload and not
    // before or after it as in the table's two cancellations.
    b.run(compiled, {.progress = [&](std::size_t, std::size_t) { stop.request_stop(); },
                     .cancel_event = stop.get_token()});
  });
  EXPECT_EQ(e.message(), "OTF image upload was cancelled");
  EXPECT_EQ(e.operation(), "upload_otf_sequence");
  testing::expect_recovery(e, RECOVERED);
  // An interrupted upload has its own reason, without the "OTF transaction failed: " prefix of the
  // failures in the table.
  EXPECT_EQ(b.residency_reason(), "OTF upload interrupted");
  // 48 planes make two composites, and just one was announced: the second is not begun after the
  // cancellation.
  EXPECT_EQ(b.commands(0x1A2A).size(), 1u);
}

TEST(MultiFrame, BlockLoadAndTrigIn1KeepTheirSafeOrder) {
  const auto compiled = compile_otf_sequence(patterns(4), one_bit_rows(4), true);
  // Keeps the TRIG_IN_1 and block load writes, data included, in the order sent, so the tests
  // compare order and values together.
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
    // Fails at the first LUT row, by which time the blocks are already reduced and must be put
    // back.
    b.sequencer->refuse_command(0x1A34, 1, 16);
    const auto e = expect_throw<DmdError>(
        [&] { b.run(compiled, {.block_load = DmdBlockLoadConfig(true, 3, 4)}); });
    EXPECT_EQ(e.operation(), "configure_otf_lut");
    // Four blocks from block 3 are set first. The rollback then writes 0x69, or 105 µs, with its
    // edge byte, and after that 15 blocks from block 0.
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A40 03 04", "w1A35 69 00 00", "w1A40 00 0F"}));
    EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, false}));
  }
  {
    // Widening 4 -> 15 with TRIG_IN_1 at 60 µs and no acceptance: refused before any block write;
    // the rollback then restores the safe baseline itself (TRIG_IN_1 first).
    MultiFrameBoard b;
    b.set_blocks(0, 4);
    b.set_trigger_in_1(60, true);
    const auto e = expect_throw<DmdError>([&] { b.run(compiled); });
    EXPECT_EQ(e.message(), "TRIG_IN_1写入或读回失败。");
    EXPECT_EQ(e.operation(), "configure_trigger_input_1");
    EXPECT_NE(e.technical_detail()->find("设备TRIG_IN_1配置与序列不一致。"), std::string::npos);
    // The two writes are the rollback's. Raising 60 µs to 105 µs first means that the full array
    // is not active with too short a delay.
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A35 69 00 01", "w1A40 00 0F"}));
  }
  {
    // With acceptance TRIG_IN_1 goes to 105 µs (edge kept) and is read back before the widening.
    MultiFrameBoard b;
    b.set_blocks(0, 4);
    b.set_trigger_in_1(60, true);
    // The same two writes as in the refused case, but now made by the run itself, which goes on to
    // succeed.
    b.run(compiled, {.trigger_write_accepted = true});
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A35 69 00 01", "w1A40 00 0F"}));
    EXPECT_EQ(b.trigger_in_1(), (TriggerInput1Config{105, true}));
  }
  {
    // A requested TRIG_IN_1 is written after the block load, and forced when accepted.
    MultiFrameBoard b;
    b.run(compiled,
          {.trigger_input_1 = TriggerInput1Config{300, true}, .trigger_write_accepted = true});
    // 2C 01 is 300 µs, low byte first, and the last 01 is the edge. The block count does not grow
    // here, so the delay need not go first.
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A40 00 0F", "w1A35 2C 01 01"}));
    // Without acceptance a matching TRIG_IN_1 passes and nothing is written.
    b.trace();
    // The sequence is already resident from the run above, so a full upload is forced to go
    // through the whole configuration again.
    b.run(compiled, {.force_full_upload = true, .trigger_input_1 = TriggerInput1Config{300, true}});
    EXPECT_EQ(writes(b.trace()), (Strings{"w1A40 00 0F"}));
  }
}

TEST(MultiFrame, RetiredEntryPointSendsNothing) {
  MultiFrameBoard b;
  const auto e =
      expect_throw<DmdNotSupportedError>([&] { run_otf_sequence(*b.device, {}, {row(0)}); });
  EXPECT_EQ(e.operation(), "run_otf_sequence");
  // The trace stays empty, reads included, so the call is refused before it reaches the board, not
  // even sending the Stop that other refusals leave behind.
  EXPECT_TRUE(b.trace().empty());
}

}  // namespace
}  // namespace dlpc900::workflow::workflow_multi_frame_test
