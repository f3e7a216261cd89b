/*
 * Checks how gray patterns are turned into what the projector can show: native bit planes, spatial
 * halftones or temporal PWM sub-frames. The tests go from the parts to the whole: configuration
 * parsing, threshold tables and dithering, slot order and exposure split, then the size estimate
 * and the full preparation of images and table rows. The last two take the same rows and
 * configuration, but the estimate needs no images. Expected values are mostly literal numbers
 * worked out by hand, so a change in rounding or ordering shows up at once. The final test runs
 * halftoning from several threads.
 */
#include "dlpc900/intensity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

// Flat gray input makes the output depend only on pixel position and the algorithm, which keeps
// expected results easy to derive.
Image uniform(int w, int h, int value) {
  Image image(w, h, ImageMode::L);
  image.fill(value);
  return image;
}

// Only the library's Error is turned into text; another exception type escapes and fails the test.
// The fallback text makes a missing error show up as a readable mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The defaults describe a 1-bit row with no dark time, so tests spell out only what matters to
// them.
PatternLUTEntry row(std::int64_t pattern, std::int64_t exposure, std::int64_t dark = 0,
                    int depth = 1, bool invert = false) {
  return PatternLUTEntry({.pattern_index = pattern,
                          .exposure_us = exposure,
                          .dark_time_us = dark,
                          .bit_depth = depth,
                          .invert_pattern = invert});
}

TEST(IntensityOutputConfig, DictionaryFormAndReading) {
  IntensityOutputConfig config;
  // The text comparison fixes the key order as well as the default values.
  EXPECT_EQ(support::dump_json(config.to_dict()),
            R"({"mode": "native", "halftone_algorithm": "bayer8", "pwm_slots": 8, )"
            R"("pwm_strategy": "balanced"})");

  // All four fields differ from the defaults, so a field lost on the way through the dictionary
  // would fall back and break the equality.
  const IntensityOutputConfig pwm{IntensityOutputMode::TEMPORAL_PWM,
                                  HalftoneAlgorithm::FLOYD_STEINBERG, 16,
                                  TemporalPWMStrategy::FRONT_LOADED};
  EXPECT_EQ(IntensityOutputConfig::from_dict(pwm.to_dict()), pwm);
  // A null document means the defaults, whereas a null inside a field is an error, as the halftone
  // case below shows. Slot counts may arrive as text.
  EXPECT_EQ(IntensityOutputConfig::from_dict(Value()), IntensityOutputConfig{});
  EXPECT_EQ(IntensityOutputConfig::from_dict(Map{{"pwm_slots", "4"}}).pwm_slots, 4);

  struct Case {
    Map raw;
    std::string message;
  };
  // Enum names are matched with exact case. The slot count 8.0 is refused although 8 is valid,
  // because its text form "8.0" is not an integer literal.
  const Case cases[] = {
      {{{"pwm_slots", 3}}, "时间 PWM 子帧数必须是 2、4、8 或 16"},
      {{{"mode", "Native"}}, "灰度输出策略无效：'Native' is not a valid IntensityOutputMode"},
      {{{"pwm_slots", 8.0}}, "灰度输出策略无效：invalid literal for int() with base 10: '8.0'"},
      {{{"halftone_algorithm", Value()}},
       "灰度输出策略无效：'None' is not a valid HalftoneAlgorithm"},
      {{{"pwm_strategy", "BALANCED"}},
       "灰度输出策略无效：'BALANCED' is not a valid TemporalPWMStrategy"},
      {{{"mode", support::List{"原生"}}},
       "灰度输出策略无效：'[\"原生\"]' is not a valid IntensityOutputMode"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { IntensityOutputConfig::from_dict(c.raw); }), c.message);
  // Building the struct checks nothing; the bad slot count is caught when it is written out.
  EXPECT_THROW(IntensityOutputConfig({.pwm_slots = 5}).to_dict(), ValueError);
}

TEST(Halftone, BayerMatricesAndThresholds) {
  // The matrix holds ranks 0 to 15 row by row. The thresholds match (rank + 0.5) * 255 / 16
  // rounded: rank 0 gives 7.97 and so 8, rank 8 gives 135.47 and so 135.
  EXPECT_EQ(bayer_matrix(4),
            (std::vector<int>{0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5}));
  EXPECT_EQ(bayer_thresholds(4), (std::vector<std::uint8_t>{8, 135, 40, 167, 199, 72, 231, 104, 56,
                                                            183, 24, 151, 247, 120, 215, 88}));
  EXPECT_EQ(bayer_thresholds(8),
            (std::vector<std::uint8_t>{
                2,  129, 34, 161, 10, 137, 42, 169, 193, 66,  225, 98,  201, 74,  233, 106,
                50, 177, 18, 145, 58, 185, 26, 153, 241, 114, 209, 82,  249, 122, 217, 90,
                14, 141, 46, 173, 6,  133, 38, 165, 205, 78,  237, 110, 197, 70,  229, 102,
                62, 189, 30, 157, 54, 181, 22, 149, 253, 126, 221, 94,  245, 118, 213, 86}));
  // Index 9 is row 1, column 1. Rank 16 gives 16.5 * 255 / 64 = 65.7, which is the 66 at the same
  // place in the threshold table.
  EXPECT_EQ(bayer_matrix(8)[9], 16);
}

TEST(Halftone, OrderedDitherPixels) {
  // Uniform 128 on an 8 x 8 tile: on exactly where the threshold is below 128, 32 of 64.
  const Image half = spatial_halftone(uniform(16, 9, 128));
  const std::vector<std::uint8_t> t8 = bayer_thresholds(8);
  int on = 0;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 16; ++x) {
      const int expected = 128 > t8[static_cast<size_t>((y % 8) * 8 + x % 8)] ? 255 : 0;
      ASSERT_EQ(half.get(x, y), expected) << x << "," << y;
      // Only the first tile is counted; the repeated columns and the ninth row would distort the
      // 32 of 64.
      if (y < 8 && x < 8 && expected) ++on;
    }
  EXPECT_EQ(on, 32);

  // Black and white must stay flat under the three algorithms. The ordered thresholds allow it
  // because they run from 2 to 253 on the larger tile and 8 to 247 on the smaller, strictly inside
  // 0 to 255.
  for (const char* algorithm : {"bayer4", "bayer8", "floyd_steinberg"}) {
    SCOPED_TRACE(algorithm);
    const Image white = spatial_halftone(uniform(7, 5, 255), algorithm);
    const Image black = spatial_halftone(uniform(7, 5, 0), algorithm);
    EXPECT_EQ(white, uniform(7, 5, 255));
    EXPECT_EQ(black, uniform(7, 5, 0));
  }
  // Gray 200 on the 4 x 4 tile: on exactly where the threshold is below 200.
  const Image b4 = spatial_halftone(uniform(4, 4, 200), HalftoneAlgorithm::BAYER_4X4);
  const std::vector<std::uint8_t> t4 = bayer_thresholds(4);
  // The comparison is strict: threshold 199 lights at gray 200, while 215, 231 and 247 stay dark,
  // leaving 13 of 16 pixels on.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b4.get(i % 4, i / 4), 200 > t4[i] ? 255 : 0);

  // Colour input is converted to gray first.
  Image rgb(2, 2, ImageMode::RGB);
  rgb.fill(255);
  EXPECT_EQ(spatial_halftone(rgb).mode(), ImageMode::L);
  EXPECT_EQ(spatial_halftone(rgb), uniform(2, 2, 255));
  EXPECT_EQ(message_of([&] { spatial_halftone(rgb, "Bayer8"); }),
            "'Bayer8' is not a valid HalftoneAlgorithm");
}

TEST(Halftone, FloydSteinbergKeepsMeanDensity) {
  for (int value : {32, 128, 200}) {
    const Image out = spatial_halftone(uniform(64, 64, value), HalftoneAlgorithm::FLOYD_STEINBERG);
    double on = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const int v = out.get(x, y);
        ASSERT_TRUE(v == 0 || v == 255);
        on += v == 255;
      }
    // Error diffusion has no fixed pixel pattern to compare, so only the share of lit pixels is
    // checked. For gray 200 the target is 0.784, and the tolerance of 0.02 allows about 81 of the
    // 4096 pixels.
    EXPECT_NEAR(on / (64 * 64), value / 255.0, 0.02) << value;
  }
}

TEST(TemporalPWM, RanksFramesAndPreview) {
  // The balanced order is the slot index with its bits reversed. With 8 slots index 1 (001) maps
  // to 4 (100), so the first two lit slots lie half a cycle apart instead of side by side.
  EXPECT_EQ(temporal_pwm_slot_ranks(2, TemporalPWMStrategy::BALANCED), (std::vector<int>{0, 1}));
  EXPECT_EQ(temporal_pwm_slot_ranks(4, TemporalPWMStrategy::BALANCED),
            (std::vector<int>{0, 2, 1, 3}));
  EXPECT_EQ(temporal_pwm_slot_ranks(8, TemporalPWMStrategy::BALANCED),
            (std::vector<int>{0, 4, 2, 6, 1, 5, 3, 7}));
  EXPECT_EQ(temporal_pwm_slot_ranks(16, TemporalPWMStrategy::BALANCED),
            (std::vector<int>{0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}));
  EXPECT_EQ(temporal_pwm_slot_ranks(4, TemporalPWMStrategy::FRONT_LOADED),
            (std::vector<int>{0, 1, 2, 3}));

  // One row of every gray: each pixel is on in exactly its level's number of frames, and the
  // level steps at 16, 48, ..., 240 for 8 slots.
  Image ramp(256, 1, ImageMode::L);
  for (int v = 0; v < 256; ++v) ramp.set(v, 0, v);
  const auto frames = temporal_pwm_frames(ramp);
  ASSERT_EQ(frames.size(), 8u);
  for (int v = 0; v < 256; ++v) {
    int on = 0;
    for (const auto& f : frames) on += f.get(v, 0) == 255;
    // Adding 127 before the integer division rounds to the nearest level: gray 15 gives 247 / 255
    // = 0, gray 16 gives 255 / 255 = 1.
    EXPECT_EQ(on, (v * 8 + 127) / 255) << v;
  }
  // A sum of 255 means exactly one of the two neighbours is lit in the first frame, which places
  // the first step between gray 15 and 16.
  EXPECT_EQ(frames[0].get(15, 0) + frames[0].get(16, 0), 255);

  // Lists the frames in which column x is lit; on the ramp the column number is also the gray
  // value.
  auto on_slots = [](const std::vector<Image>& fs, int x) {
    std::vector<int> lit;
    for (size_t k = 0; k < fs.size(); ++k)
      if (fs[k].get(x, 0) == 255) lit.push_back(static_cast<int>(k));
    return lit;
  };
  EXPECT_EQ(on_slots(frames, 40), (std::vector<int>{0}));
  // Gray 60 gives (480 + 127) / 255 = 2 lit slots. Balanced order spreads them to 0 and 4, front
  // loading puts them in 0 and 1.
  EXPECT_EQ(on_slots(frames, 60), (std::vector<int>{0, 4}));
  EXPECT_EQ(on_slots(temporal_pwm_frames(ramp, 8, "front_loaded"), 60), (std::vector<int>{0, 1}));

  // Level k of n previews as 255 * k / n rounded, for instance 127.5 to 128 and 191.25 to 191. A
  // list for n slots has n + 1 entries because level 0 counts too.
  const std::vector<std::vector<int>> previews = {
      {0, 128, 255},
      {0, 64, 128, 191, 255},
      {0, 32, 64, 96, 128, 159, 191, 223, 255},
      {0, 16, 32, 48, 64, 80, 96, 112, 128, 143, 159, 175, 191, 207, 223, 239, 255}};
  for (const auto& expected : previews) {
    const int slot_count = static_cast<int>(expected.size()) - 1;
    const Image preview = temporal_pwm_average_preview(ramp, slot_count);
    std::vector<int> seen;
    // Runs of equal values collapse to one entry. A preview that went back to an earlier gray
    // would add an extra entry and fail, so this also checks that it rises steadily.
    for (int v = 0; v < 256; ++v)
      if (seen.empty() || seen.back() != preview.get(v, 0)) seen.push_back(preview.get(v, 0));
    EXPECT_EQ(seen, expected) << slot_count;
  }
  // Both entry points check the count themselves. 32 is a power of two and still refused, since 16
  // is the largest allowed.
  for (auto f : std::vector<std::function<void()>>{[&] { temporal_pwm_frames(ramp, 3); },
                                                   [&] { temporal_pwm_average_preview(ramp, 32); }})
    EXPECT_EQ(message_of(f), "时间 PWM 子帧数必须是 2、4、8 或 16");
}

TEST(TemporalPWM, ExposureSplit) {
  EXPECT_EQ(split_pwm_exposure(1000, 8), std::vector<std::int64_t>(8, 125));
  // The remainder goes to the earliest slots, one microsecond apiece, so the parts still add up to
  // the full exposure: 1003 over 4 is 250 with 3 left, hence three slots of 251.
  EXPECT_EQ(split_pwm_exposure(1001, 8),
            (std::vector<std::int64_t>{126, 125, 125, 125, 125, 125, 125, 125}));
  EXPECT_EQ(split_pwm_exposure(1003, 4), (std::vector<std::int64_t>{251, 251, 251, 250}));
  // The third argument lowers the minimum per slot. 192 over 8 is exactly 24 and passes, while
  // with the default of 105 the limit is 8 * 105 = 840.
  EXPECT_EQ(split_pwm_exposure(192, 8, 24), std::vector<std::int64_t>(8, 24));
  EXPECT_EQ(
      message_of([] { split_pwm_exposure(839, 8); }),
      "8 槽时间 PWM 至少需要 840 μs 曝光（DLP6500 每个 1-bit 子帧至少 105 μs），当前为 839 μs");
  // The exposure would be ample here; the minimum itself is refused for being below 24.
  EXPECT_EQ(message_of([] { split_pwm_exposure(10000, 8, 23); }), "1-bit子帧下限不得小于24 μs");
  EXPECT_EQ(message_of([] { split_pwm_exposure(10000, 6); }),
            "时间 PWM 子帧数必须是 2、4、8 或 16");
}

TEST(IntensityEstimate, FootprintByMode) {
  const IntensityOutputConfig native;
  const IntensityOutputConfig halftone{.mode = IntensityOutputMode::SPATIAL_HALFTONE};
  const IntensityOutputConfig pwm16{.mode = IntensityOutputMode::TEMPORAL_PWM, .pwm_slots = 16};

  // Pattern 0 at depths 8 and 1: 9 planes; the same pattern inverted at depth 8 counts again.
  const std::vector<PatternLUTEntry> mixed{row(0, 5000, 100, 8), row(0, 200, 0, 1),
                                           row(0, 5000, 0, 8, true), row(0, 5000, 0, 8)};
  const auto native_estimate = estimate_intensity_sequence(mixed, native);
  EXPECT_EQ(native_estimate, (IntensitySequenceEstimate{4, 4, 17, 15300}));
  EXPECT_EQ(
      estimate_intensity_sequence({row(0, 5000, 0, 8), row(0, 200)}, native).unique_pattern_bits,
      9);
  // Halftoning reduces a pattern to one plane per polarity whatever its depth, hence 2.
  EXPECT_EQ(estimate_intensity_sequence(mixed, halftone),
            (IntensitySequenceEstimate{4, 4, 2, 15300}));

  // Two limits are met exactly: 1680 is 16 slots of 105, and 25 rows of 16 slots fill the 400
  // table entries. The rows share one pattern, so only 16 planes are needed.
  const std::vector<PatternLUTEntry> rows25(25, row(0, 1680));
  EXPECT_EQ(estimate_intensity_sequence(rows25, pwm16),
            (IntensitySequenceEstimate{25, 400, 16, 42000}));
  std::vector<PatternLUTEntry> rows26(26, row(0, 1680));
  EXPECT_EQ(message_of([&] { estimate_intensity_sequence(rows26, pwm16); }),
            "输出策略需要 416 个 LUT 条目，超过 DLP6500 上限 400");

  // 51 patterns of 8 planes make 408, while 51 rows stay far below the table limit, so only the
  // plane limit can fail.
  std::vector<PatternLUTEntry> many_patterns;
  for (int i = 0; i < 51; ++i) many_patterns.push_back(row(i, 9000, 0, 8));
  EXPECT_EQ(message_of([&] { estimate_intensity_sequence(many_patterns, native); }),
            "输出策略需要 408 个唯一位平面，超过 DLP6500 OTF 容量 400");
  EXPECT_EQ(message_of([&] { estimate_intensity_sequence({}, native); }),
            "灰度输出编译至少需要一个序列帧");
  EXPECT_EQ(
      message_of([&] {
        estimate_intensity_sequence({row(0, 839)}, {.mode = IntensityOutputMode::TEMPORAL_PWM});
      }),
      "8 槽时间 PWM 至少需要 840 μs 曝光（DLP6500 每个 1-bit 子帧至少 105 μs），当前为 839 μs");
  EXPECT_NO_THROW(
      estimate_intensity_sequence({row(0, 192)}, {.mode = IntensityOutputMode::TEMPORAL_PWM}, 24));
}

TEST(IntensityPreparation, NativeAndHalftone) {
  Image rgb(4, 4, ImageMode::RGB);
  rgb.fill(128);
  const std::vector<std::shared_ptr<const Image>> images{support::share(uniform(4, 4, 200)),
                                                         support::share(rgb)};
  // Pattern 1 is used before pattern 0 and again with inverted polarity, which brings out both
  // renumbering and reuse in the halftone case below.
  const std::vector<PatternLUTEntry> rows{row(1, 5000, 50, 8), row(0, 300),
                                          row(1, 400, 0, 1, true)};

  const auto native = prepare_intensity_sequence(images, rows, {});
  EXPECT_EQ(native.images.size(), 2u);
  EXPECT_EQ(native.images[0], images[0]);  // already gray: shared, not copied
  EXPECT_EQ(native.images[1]->mode(), ImageMode::L);
  EXPECT_EQ(native.entries, rows);
  EXPECT_EQ(native.physical_frame_count, 3);
  // The cycle sums exposure and dark time: 5050 + 300 + 400 = 5750.
  EXPECT_EQ(native.cycle_us(), 5750);

  const auto half =
      prepare_intensity_sequence(images, rows, {.mode = IntensityOutputMode::SPATIAL_HALFTONE});
  // Output images follow first use: pattern 1 first, halftoned once for both polarities.
  ASSERT_EQ(half.images.size(), 2u);
  EXPECT_EQ(*half.images[0], spatial_halftone(rgb));
  EXPECT_EQ(*half.images[1], spatial_halftone(uniform(4, 4, 200)));
  ASSERT_EQ(half.entries.size(), 3u);
  // Row indexes are rewritten to the new image order, so source pattern 1 becomes 0 and source
  // pattern 0 becomes 1. The depth drops from 8 to 1 while the dark time is carried over.
  EXPECT_EQ(half.entries[0].pattern_index, 0);
  EXPECT_EQ(half.entries[0].bit_depth, 1);
  EXPECT_EQ(half.entries[0].dark_time_us, 50);
  EXPECT_EQ(half.entries[1].pattern_index, 1);
  EXPECT_EQ(half.entries[2].pattern_index, 0);
  EXPECT_TRUE(half.entries[2].invert_pattern);
  EXPECT_EQ(half.logical_frame_count, 3);
  EXPECT_EQ(half.mode, IntensityOutputMode::SPATIAL_HALFTONE);

  // Two images allow indexes 0 and 1. The message counts frames from 1, so the bad second row is
  // frame 2.
  EXPECT_EQ(message_of([&] {
              prepare_intensity_sequence(images, {row(0, 300), row(2, 300)},
                                         {.mode = IntensityOutputMode::SPATIAL_HALFTONE});
            }),
            "序列第 2 帧引用不存在的图案 2");
  EXPECT_EQ(message_of([&] { prepare_intensity_sequence({}, rows, {}); }),
            "灰度输出编译至少需要一个图案");
  EXPECT_EQ(message_of([&] { prepare_intensity_sequence(images, {}, {}); }),
            "灰度输出编译至少需要一个序列帧");
}

TEST(IntensityPreparation, PwmRowExpansion) {
  const std::vector<std::shared_ptr<const Image>> images{support::share(uniform(8, 2, 60))};
  // These values differ from the plain second row, so it can be seen which sub-frame receives them
  // and whether they leak into the next row.
  PatternLUTEntryFields fields{.pattern_index = 0,
                               .exposure_us = 1001,
                               .dark_time_us = 500,
                               .led_select = LEDChannel::RED | LEDChannel::BLUE,
                               .trigger_type = TriggerType::EXTERNAL_POSITIVE,
                               .trigger_out_1 = true,
                               .clear_after_exposure = true,
                               .external_light_percent = 40.0,
                               .capture_camera = true,
                               .daq_marker = 7};
  const std::vector<PatternLUTEntry> rows{PatternLUTEntry(fields), row(0, 840)};
  const auto prepared =
      prepare_intensity_sequence(images, rows, {.mode = IntensityOutputMode::TEMPORAL_PWM});
  ASSERT_EQ(prepared.images.size(), 8u);  // the second row reuses the frames
  ASSERT_EQ(prepared.entries.size(), 16u);
  EXPECT_EQ(prepared.physical_frame_count, 16);
  EXPECT_EQ(prepared.logical_frame_count, 2);
  EXPECT_EQ(prepared.cycle_us(), 1001 + 500 + 840);

  // One row becomes 8 sub-frames that must act as a single frame. The external trigger, light
  // level, camera capture and marker belong to the first, so they happen once; dark time and
  // clearing belong to the last, so they do not interrupt the exposure. The LED choice and trigger
  // output 1 are repeated throughout.
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    const PatternLUTEntry& e = prepared.entries[static_cast<size_t>(k)];
    EXPECT_EQ(e.pattern_index, k);
    // 1001 is 8 * 125 + 1, and the spare microsecond goes to the first slot.
    EXPECT_EQ(e.exposure_us, k == 0 ? 126 : 125);
    EXPECT_EQ(e.bit_depth, 1);
    EXPECT_EQ(e.trigger_type, k == 0 ? TriggerType::EXTERNAL_POSITIVE : TriggerType::INTERNAL);
    EXPECT_EQ(e.dark_time_us, k == 7 ? 500 : 0);
    EXPECT_EQ(e.clear_after_exposure, k == 7);
    EXPECT_EQ(e.disable_trigger2, k != 0);
    EXPECT_EQ(e.external_light_percent, k == 0 ? std::optional<double>(40.0) : std::nullopt);
    EXPECT_EQ(e.capture_camera, k == 0);
    EXPECT_EQ(e.daq_marker, k == 0 ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(e.led_select, LEDChannel::RED | LEDChannel::BLUE);
    EXPECT_TRUE(e.trigger_out_1);
    // Building an entry again from its own fields must change nothing, so the expanded row is one
    // the constructor accepts as it stands.
    EXPECT_EQ(e.fields(), PatternLUTEntry(e.fields()).fields());
    // Gray 60 is level 2: balanced frames light slots 0 and 4.
    EXPECT_EQ(prepared.images[static_cast<size_t>(k)]->get(0, 0), (k == 0 || k == 4) ? 255 : 0);
  }
  // The second row's entries point back to images 0 to 7 instead of a second set.
  EXPECT_EQ(prepared.entries[8].pattern_index, 0);
  EXPECT_EQ(prepared.entries[15].pattern_index, 7);
  EXPECT_FALSE(prepared.entries[15].trigger_out_1);
}

TEST(IntensityPreparation, ConcurrentHalftonesAgree) {
  // The memo tables are shared by every thread that halftones; many image sizes churn them.
  const Image reference = spatial_halftone(uniform(33, 17, 77));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        spatial_halftone(uniform(8 + i, 8, 90), i % 2 ? "bayer4" : "bayer8");
        // Each thread writes only its own element of the int vector, so the counters need no lock;
        // they are read after the joins.
        if (spatial_halftone(uniform(33, 17, 77)) != reference) ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace dlpc900
