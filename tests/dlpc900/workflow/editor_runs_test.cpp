// The window's sequence job on the device worker while the operator keeps editing: the job reads
// only the copies taken at submission, so the board ends up holding the design as it was when Run
// was pressed. Under the ThreadSanitizer build this is also the check that the worker and the
// editing thread share nothing unguarded.

#include "dlpc900/editor_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>

#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/pattern_model/test_images.hpp"
#include "dlpc900/support/type_name.hpp"
#include "dlpc900/workflow/run_board.hpp"
#include "dlpc900/workflow_multi_frame.hpp"

namespace dlpc900 {
namespace {

namespace pm = pattern_model;
using support::Map;

pm::ROIPtr rect(int x, int y, int w, int h) {
  return std::make_shared<pm::ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
}
pm::ROIPtr circle(int cx, int cy, int r) {
  return std::make_shared<pm::ROI>("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", r}});
}

std::vector<pm::PatternPtr> design() {
  return {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{rect(100, 100, 300, 200)}),
          std::make_shared<pm::Pattern>("B", std::vector<pm::ROIPtr>{circle(960, 540, 120)}),
          std::make_shared<pm::Pattern>(
              "C", std::vector<pm::ROIPtr>{rect(1500, 700, 200, 300), circle(300, 800, 60)})};
}

TEST(EditorRuns, ASequenceRunsFromItsCopiesWhileTheLivePatternsKeepChanging) {
  testing::RunBoard board;
  const auto memory = hid::VirtualOTFImageMemory::install(*board.board);
  const std::vector<PatternLUTEntry> rows = {
      PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000}),
      PatternLUTEntry({.pattern_index = 1, .exposure_us = 30000, .dark_time_us = 1000}),
      PatternLUTEntry({.pattern_index = 2, .exposure_us = 20000})};
  const std::vector<pm::PatternPtr> live = design();

  hardware::SerialCommandQueue worker;
  auto job = worker.submit([&board, &rows, snapshot = snapshot_patterns(live)] {
    return _compile_and_run_editor_sequence(*board.device, snapshot, rows, {.repeat = true});
  });
  // The editor thread edits the live objects the whole time: moves, adds, renames, re-shades.
  int edits = 0;
  while (!job.done() || edits < 50) {
    pm::Pattern& p = *live[static_cast<std::size_t>(edits % 3)];
    p.rois.front()->params.map().set(p.rois.front()->shape == "rect" ? "x" : "cx",
                                     10 + edits % 500);
    p.rois.front()->gray_value = 255 - edits % 200;
    p.rois.push_back(rect(20 + edits % 900, 30, 8, 8));
    if (p.rois.size() > 40) p.rois.erase(p.rois.begin() + 1, p.rois.begin() + 30);
    p.name = "edited " + std::to_string(edits);
    ++edits;
  }
  const workflow::OTFRunResult result = job.result(testing::kHangTimeoutS);
  EXPECT_TRUE(result.sequencer_running);

  // The board holds exactly what the design at submission compiles to.
  std::vector<std::shared_ptr<const support::Image>> frames;
  for (const auto& p : design())
    frames.push_back(std::make_shared<const support::Image>(
        p->to_intensity_image(std::nullopt, OutputOrientation::ORIGINAL)));
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence(frames, rows, IntensityOutputConfig{});
  const workflow::CompiledOTFSequence compiled =
      workflow::compile_otf_sequence(prepared.images, prepared.entries, true);
  const auto state = board.display->state();
  ASSERT_EQ(compiled.definitions.size(), rows.size());
  for (std::size_t i = 0; i < compiled.definitions.size(); ++i) {
    ASSERT_TRUE(state.lut[i]) << i;
    const auto bytes = compiled.definitions[i].to_bytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), state.lut[i]->begin())) << "row " << i;
  }
  for (std::size_t i = 0; i < compiled.images.size(); ++i) {
    const auto held = memory->image(static_cast<int>(i));
    ASSERT_TRUE(held) << "slot " << i;
    EXPECT_EQ(held->pixels, hid::decode_otf_stream(compiled.images[i].blob()).pixels) << i;
  }
  worker.shutdown({.wait = true});
}

}  // namespace

namespace editor_runs_test {

namespace pm = pattern_model;
using support::Map;

// What a compile gave: the sequence, or the type and text of what it raised.
using Outcome = std::variant<workflow::CompiledOTFSequence, std::pair<std::string, std::string>>;

template <class Compile>
Outcome outcome_of(Compile compile) {
  try {
    return compile();
  } catch (const std::exception& e) {
    return std::make_pair(support::current_exception_type_name(), std::string(e.what()));
  }
}

// The compile as plain steps: every pattern rendered to its own frame, the strategy applied to
// all of them, then the packing.
workflow::CompiledOTFSequence plain_compile(const PatternSnapshot& patterns,
                                            const std::vector<PatternLUTEntry>& rows,
                                            const EditorRunOptions& options) {
  std::vector<std::shared_ptr<const support::Image>> frames;
  for (const auto& pattern : patterns)
    frames.push_back(std::make_shared<const support::Image>(
        pattern->to_intensity_image(std::nullopt, options.output_orientation)));
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence(frames, rows, options.strategy.value_or(IntensityOutputConfig{}),
                                 options.block_load ? options.block_load->minimum_1bit_exposure_us()
                                                    : DLP6500_FULL_ARRAY_MIN_EXPOSURE_US);
  return workflow::compile_otf_sequence(
      prepared.images, prepared.entries, options.repeat,
      {.block_load = options.block_load, .encoding_cache = options.encoding_cache});
}

void expect_same(const Outcome& got, const Outcome& want) {
  ASSERT_EQ(got.index(), want.index())
      << (want.index() == 1 ? std::get<1>(want).second : std::get<1>(got).second);
  if (want.index() == 1) {
    EXPECT_EQ(std::get<1>(got), std::get<1>(want));
    return;
  }
  const auto& a = std::get<0>(got);
  const auto& b = std::get<0>(want);
  ASSERT_EQ(a.images.size(), b.images.size());
  for (std::size_t i = 0; i < a.images.size(); ++i) {
    const auto x = a.images[i].blob(), y = b.images[i].blob();
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "composite " << i;
  }
  ASSERT_EQ(a.definitions.size(), b.definitions.size());
  for (std::size_t i = 0; i < a.definitions.size(); ++i)
    EXPECT_EQ(a.definitions[i].to_bytes(), b.definitions[i].to_bytes()) << "row " << i;
  EXPECT_EQ(a.image_cache_keys, b.image_cache_keys);
  EXPECT_EQ(a.total_pattern_bits, b.total_pattern_bits);
  EXPECT_EQ(a.repeat, b.repeat);
}

// A design of a few shapes at random gray levels, sometimes over a projected image, sometimes
// empty, sometimes with a shape switched off.
pm::PatternPtr random_pattern(std::mt19937& rng, int index, const std::string& image_path) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<pm::ROIPtr> rois;
  for (int r = pick(0, 4); r > 0; --r) {
    pm::ROIPtr roi = pick(0, 1)
                         ? std::make_shared<pm::ROI>("rect", Map{{"x", pick(0, 1800)},
                                                                 {"y", pick(0, 1000)},
                                                                 {"w", pick(1, 400)},
                                                                 {"h", pick(1, 300)}})
                         : std::make_shared<pm::ROI>("circle", Map{{"cx", pick(0, 1919)},
                                                                   {"cy", pick(0, 1079)},
                                                                   {"radius", pick(1, 200)}});
    roi->gray_value = pick(0, 3) == 0 ? 255 : pick(0, 255);
    roi->enabled = pick(0, 9) != 0;
    rois.push_back(roi);
  }
  auto pattern = std::make_shared<pm::Pattern>("P" + std::to_string(index), std::move(rois));
  if (pick(0, 5) == 0) {
    pattern->source_image_path = image_path;
    pattern->source_x = pick(-100, 1500);
    pattern->source_y = pick(-100, 800);
    pattern->source_width = pick(20, 600);
    pattern->source_height = pick(20, 400);
    pattern->source_resampling = pick(0, 1) ? "nearest" : "lanczos";
  }
  return pattern;
}

struct Case {
  PatternSnapshot patterns;
  std::vector<PatternLUTEntry> rows;
  EditorRunOptions options;
};

Case random_case(unsigned seed, const std::string& image_path) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Case c;
  const int pattern_count = pick(1, 12);
  for (int i = 0; i < pattern_count; ++i) c.patterns.push_back(random_pattern(rng, i, image_path));

  IntensityOutputConfig strategy;
  strategy.mode = std::array{IntensityOutputMode::NATIVE, IntensityOutputMode::SPATIAL_HALFTONE,
                             IntensityOutputMode::TEMPORAL_PWM}[pick(0, 2)];
  strategy.halftone_algorithm =
      std::array{HalftoneAlgorithm::BAYER_4X4, HalftoneAlgorithm::BAYER_8X8,
                 HalftoneAlgorithm::FLOYD_STEINBERG}[pick(0, 2)];
  strategy.pwm_slots = std::array{2, 4, 8, 16}[pick(0, 3)];
  strategy.pwm_strategy =
      pick(0, 1) ? TemporalPWMStrategy::BALANCED : TemporalPWMStrategy::FRONT_LOADED;
  c.options.strategy = strategy;
  c.options.output_orientation =
      std::array{OutputOrientation::ORIGINAL, OutputOrientation::ROTATE_180,
                 OutputOrientation::FLIP_HORIZONTAL, OutputOrientation::FLIP_VERTICAL}[pick(0, 3)];
  const bool reduced = pick(0, 3) == 0;
  if (reduced) c.options.block_load = DmdBlockLoadConfig(true, pick(0, 10), pick(1, 5));
  c.options.repeat = pick(0, 1) != 0;

  const bool native = strategy.mode == IntensityOutputMode::NATIVE;
  const int row_budget = strategy.mode == IntensityOutputMode::TEMPORAL_PWM
                             ? std::max(1, 24 / strategy.pwm_slots)
                             : 40;
  for (int r = pick(1, row_budget); r > 0; --r) {
    // Some patterns stay unreferenced; the same pattern comes back at other depths and polarities.
    const int depth = native && !reduced ? std::array{1, 1, 2, 4, 7, 8}[pick(0, 5)] : 1;
    c.rows.emplace_back(
        PatternLUTEntryFields{.pattern_index = pick(0, std::max(0, pattern_count - 2)),
                              .exposure_us = 20000 + 1000 * pick(0, 30),
                              .dark_time_us = pick(0, 2) * 500,
                              .bit_depth = depth,
                              .invert_pattern = pick(0, 3) == 0,
                              .clear_after_exposure = pick(0, 1) != 0});
  }
  // Now and then a fault, so that failures are compared too: which one is raised first.
  switch (pick(0, 9)) {
    case 0:  // a pattern whose image file is gone, used by a row or not
      c.patterns[static_cast<std::size_t>(pick(0, pattern_count - 1))] = [&] {
        auto broken = std::make_shared<pm::Pattern>("broken");
        broken->source_image_path = image_path + ".missing.png";
        return broken;
      }();
      break;
    case 1:  // a row naming a pattern that does not exist
      c.rows.emplace_back(
          PatternLUTEntryFields{.pattern_index = pattern_count, .exposure_us = 20000});
      break;
    case 2: {  // an option the device rows cannot carry
      PatternLUTEntryFields fields = c.rows.back().fields();
      fields.insert_black_frame = true;
      c.rows.back() = PatternLUTEntry(fields);
      break;
    }
    default:
      break;
  }
  return c;
}

}  // namespace editor_runs_test

namespace {

using namespace editor_runs_test;

// The property the side-by-side compile keeps: for any patterns, strategy, orientation, block load
// and rows, it gives exactly the composites, device rows and content keys of the plain steps, and
// leaves the encoding cache as the plain steps would; a second compile on the same cache (the
// operator pressing Run again, nothing rendered) gives them too, and so does one after an edit.
TEST(EditorRuns, TheCompileGivesWhatRenderingEveryPatternThenPackingGives) {
  pm::testing::ImageFolder folder;
  const std::string image = folder.write("layer.png", pm::testing::gradient(64, 48));
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Case c = random_case(seed, image);
    OTFEncodingCache side_cache, plain_cache;
    EditorRunOptions side = c.options, plain = c.options;
    side.encoding_cache = &side_cache;
    plain.encoding_cache = &plain_cache;
    const auto compile_both = [&] {
      const Outcome want = outcome_of([&] { return plain_compile(c.patterns, c.rows, plain); });
      expect_same(outcome_of([&] { return compile_editor_sequence(c.patterns, c.rows, side); }),
                  want);
      EXPECT_EQ(side_cache.stats(), plain_cache.stats());
      return want;
    };
    const Outcome want = compile_both();
    compile_both();
    // Without a cache as well.
    EditorRunOptions bare = c.options;
    expect_same(outcome_of([&] { return compile_editor_sequence(c.patterns, c.rows, bare); }),
                want);

    // One pattern edited, as the operator would between two runs.
    std::mt19937 rng(seed * 7919);
    const std::size_t edited = rng() % c.patterns.size();
    auto copy = std::make_shared<pm::Pattern>(*c.patterns[edited]);
    if (copy->rois.empty())
      copy->rois.push_back(
          std::make_shared<pm::ROI>("rect", Map{{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}}));
    else
      copy->rois.front()->gray_value = (copy->rois.front()->gray_value + 97) % 256;
    c.patterns[edited] = copy;
    compile_both();
  }
}

}  // namespace
}  // namespace dlpc900
