/*
 * Checks how camera frames become ROI traces: configuration, background subtraction, filters,
 * metrics, preview, mask warping and CSV export. Small frames worked out by hand pin down single
 * steps, then the whole pass is compared bit by bit with a plain version kept here, on seeded
 * random frames. That version repeats the analyser's rounding and order of summation, so a change
 * to the arithmetic has to be made on both sides. An analyser carries backgrounds, baselines and
 * preview buffers from frame to frame, so the order of analyze() calls matters.
 */
#include "dlpc900/domain/fluorescence.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::domain {
namespace {

using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

using testing::expect_error;

// Calls value(x, y) row by row with x running fastest. Callbacks that draw random numbers rely on
// this fixed order to give the same frame for the same seed.
Image make_image(int w, int h, ImageMode mode, const std::function<double(int, int)>& value) {
  Image image(w, h, mode);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.set(x, y, value(x, y));
  return image;
}

Image uniform(int w, int h, ImageMode mode, double value) {
  return make_image(w, h, mode, [=](int, int) { return value; });
}

// Mask of the rectangle [x0, x1) x [y0, y1) in a w x h "L" image.
Image rect_mask(int w, int h, int x0, int y0, int x1, int y1) {
  // The upper bounds are exclusive: 1, 1, 2, 2 in a 2 x 2 image lights just the bottom right
  // pixel.
  return make_image(w, h, ImageMode::L,
                    [=](int x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1 ? 255 : 0; });
}

// A region over the full frame has w * h pixels, so its mean is the mean of the frame. This suits
// tests that are about sample values and not about masks.
FluorescenceRegion whole(int w, int h, std::string name = "ROI 1") {
  return FluorescenceRegion(std::move(name), uniform(w, h, ImageMode::L, 255));
}

// ---- Configuration --------------------------------------------------------------------------

TEST(FluorescenceConfig, DefaultDictionaryInOrder) {
  Value v = FluorescenceProcessingConfig{}.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_map()) keys.push_back(k.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "enabled", "allow_simulated_frames", "pattern_name", "registration_id",
                      "metric", "background_mode", "background_constant",
                      "reference_background_path", "box_filter_radius", "fiber_depixelation_radius",
                      "contrast_low_percentile", "contrast_high_percentile", "wavelengths",
                      "interleave_offset", "baseline_frames", "frame_interval_ms"}));
  const Map& m = v.as_map();
  EXPECT_TRUE(m.at("wavelengths") == Value(List{"未分通道"}));
  // The kind of number is part of the format: the radius has to stay an integer and the percentile
  // a float, even where the value is a whole number.
  EXPECT_TRUE(m.at("box_filter_radius").is_int());
  EXPECT_TRUE(m.at("contrast_high_percentile").is_float());
  // A value that is not a map gives the defaults here instead of an error.
  EXPECT_TRUE(FluorescenceProcessingConfig::from_dict(Value("x")).to_dict() == v);
  EXPECT_TRUE(FluorescenceProcessingConfig::from_dict(v).to_dict() == v);
}

TEST(FluorescenceConfig, ReadingWavelengthsAndConversions) {
  // Comma text is split, its parts are trimmed and empty parts are dropped, so "488, 561,," gives
  // two names. The other fields are converted to their own type: the text "3" to a count, 1 to
  // true, 2 to a float.
  auto c = FluorescenceProcessingConfig::from_dict(Map{{"wavelengths", "488, 561,,"},
                                                       {"baseline_frames", "3"},
                                                       {"enabled", 1},
                                                       {"background_constant", 2},
                                                       {"metric", "integrated"}});
  EXPECT_EQ(c.wavelengths, (std::vector<std::string>{"488", "561"}));
  EXPECT_EQ(c.baseline_frames, 3);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.background_constant, 2.0);
  EXPECT_EQ(c.metric, "integrated");
  EXPECT_EQ(
      FluorescenceProcessingConfig::from_dict(Map{{"wavelengths", List{488, " GFP "}}}).wavelengths,
      (std::vector<std::string>{"488", "GFP"}));
  // Every white space that str.strip() removes, not only the common ones.
  EXPECT_EQ(
      FluorescenceProcessingConfig::from_dict(Map{{"wavelengths", "\u2028488\u2004,\u1680561"}})
          .wavelengths,
      (std::vector<std::string>{"488", "561"}));
  // An empty entry in a list is an error, although an empty part of comma text is dropped.
  expect_error<ValueError>(
      [] {
        FluorescenceProcessingConfig::from_dict(Map{{"wavelengths", List{"488", ""}}});
      },
      "波长/通道名称不能为空且不能超过 64 个字符");
  expect_error<TypeError>(
      [] {
        // Inside a list the number 488 becomes a name, but on its own it is neither a list nor
        // text.
        FluorescenceProcessingConfig::from_dict(Map{{"wavelengths", 488}});
      },
      "fluorescence.wavelengths 必须是列表或逗号分隔文本");
  // A null reference names nothing; it is not a pattern, registration or file called "None".
  const auto nulls =
      FluorescenceProcessingConfig::from_dict(Map{{"pattern_name", Value()},
                                                  {"registration_id", Value()},
                                                  {"reference_background_path", Value()}});
  EXPECT_EQ(nulls.pattern_name, "");
  EXPECT_EQ(nulls.registration_id, "");
  EXPECT_EQ(nulls.reference_background_path, "");
}

TEST(FluorescenceConfig, ValidationTexts) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing and
    // therefore convert to it. A row that captures a variable would not compile.
    void (*mutate)(FluorescenceProcessingConfig&);
    const char* text;
  };
  // Many rows sit just past a limit, such as 65 for a radius, 33 channels or 10001 baseline
  // frames. The interleave offset of 1 fails because the default configuration has a single
  // channel, which leaves 0 as its valid offset.
  const Case cases[] = {
      {[](auto& c) { c.metric = "median"; }, "不支持的 ROI 测量指标: median"},
      {[](auto& c) { c.background_mode = "rolling"; }, "不支持的背景扣除方式: rolling"},
      {[](auto& c) { c.background_constant = -1; }, "背景常数必须是大于或等于 0 的有限数值"},
      {[](auto& c) { c.background_constant = INFINITY; }, "背景常数必须是大于或等于 0 的有限数值"},
      {[](auto& c) { c.reference_background_path = std::string(4097, 'a'); }, "参考背景图路径过长"},
      {[](auto& c) { c.box_filter_radius = 65; }, "Box filter 半径必须位于 0..64"},
      {[](auto& c) { c.fiber_depixelation_radius = -1; }, "Fiber depixelation 半径必须位于 0..64"},
      {[](auto& c) { c.contrast_low_percentile = 50, c.contrast_high_percentile = 50; },
       "显示对比度百分位必须满足 0 ≤ low < high ≤ 100"},
      {[](auto& c) { c.contrast_high_percentile = 100.5; },
       "显示对比度百分位必须满足 0 ≤ low < high ≤ 100"},
      {[](auto& c) { c.wavelengths.clear(); }, "多波长通道数必须位于 1..32"},
      {[](auto& c) { c.wavelengths.assign(33, "x"); }, "多波长通道数必须位于 1..32"},
      {[](auto& c) {
         c.wavelengths = {"488", " "};
       },
       "波长/通道名称不能为空且不能超过 64 个字符"},
      {[](auto& c) { c.wavelengths = {std::string(65, 'x')}; },
       "波长/通道名称不能为空且不能超过 64 个字符"},
      {[](auto& c) { c.interleave_offset = 1; }, "多波长去交织起始偏移超出通道数量"},
      {[](auto& c) { c.baseline_frames = 0; }, "ΔF/F0 基线帧数必须位于 1..10000"},
      {[](auto& c) { c.baseline_frames = 10001; }, "ΔF/F0 基线帧数必须位于 1..10000"},
      {[](auto& c) { c.frame_interval_ms = NAN; }, "帧间隔必须是大于或等于 0 的有限数值"},
  };
  for (const Case& k : cases) {
    // Every row starts from the defaults, so the damage of one row cannot cause the error of the
    // next.
    FluorescenceProcessingConfig c;
    k.mutate(c);
    expect_error<ValueError>([&] { c.validate(); }, k.text);
  }
  // Values exactly at the limits pass. The name limit counts characters and not bytes, or the wide
  // name would be refused.
  FluorescenceProcessingConfig edge;
  edge.reference_background_path = std::string(4096, 'a');
  std::string wide_name;
  for (int i = 0; i < 64; ++i) wide_name += "通";  // 64 characters, 192 bytes
  edge.wavelengths = {std::string(64, 'x'), wide_name};
  EXPECT_NO_THROW(edge.validate());
}

TEST(FluorescenceConfig, ChannelOfFrame) {
  FluorescenceProcessingConfig c;
  c.wavelengths = {"488", "561"};
  c.interleave_offset = 1;
  // With two channels and an offset of 1, even frames fall on the second name and odd frames on
  // the first. Frame -1 counts as odd, so a negative number still gives a valid channel.
  EXPECT_EQ(c.channel_for_frame(0), "561");
  EXPECT_EQ(c.channel_for_frame(1), "488");
  EXPECT_EQ(c.channel_for_frame(-1), "488");
  EXPECT_EQ(c.channel_for_frame(7), "488");
}

// ---- Regions and analyser -------------------------------------------------------------------

TEST(FluorescenceAnalyzer, RegionAndConstructionFailures) {
  expect_error<ValueError>([] { FluorescenceRegion(" ", uniform(4, 4, ImageMode::L, 255)); },
                           "荧光 ROI 名称不能为空");
  expect_error<ValueError>([] { FluorescenceRegion("a", uniform(4, 4, ImageMode::I16, 1)); },
                           "荧光 ROI mask 必须是 1-bit 或 8-bit 图像");
  // A new one-bit image is blank, so this mask selects nothing. Refusing it here keeps the pixel
  // count, the divisor of the mean, above zero.
  expect_error<ValueError>([] { FluorescenceRegion("a", Image(4, 4, ImageMode::Bit1)); },
                           "荧光 ROI 'a' 没有有效像素");

  FluorescenceProcessingConfig config;
  expect_error<ValueError>([&] { FluorescenceAnalyzer(config, {}); },
                           "至少需要一个 ROI 才能计算荧光曲线");
  expect_error<ValueError>(
      [&] {
        FluorescenceAnalyzer(config, {whole(4, 4), whole(4, 5)});
      },
      "所有荧光 ROI mask 必须具有相同尺寸");
  // The size of a reference image is checked even though the background mode set at this point is
  // not "reference".
  Image small = uniform(3, 4, ImageMode::L, 1);
  expect_error<ValueError>([&] { FluorescenceAnalyzer(config, {whole(4, 4)}, &small); },
                           "参考背景图尺寸必须与相机图像一致");
  config.background_mode = "reference";
  expect_error<ValueError>([&] { FluorescenceAnalyzer(config, {whole(4, 4)}); },
                           "参考背景扣除模式必须提供背景图像");
  // The configuration still asks for a reference that is not given, yet the metric is what gets
  // reported: the settings are validated before the image is looked for.
  config.metric = "bad";
  expect_error<ValueError>([&] { FluorescenceAnalyzer(config, {whole(4, 4)}); },
                           "不支持的 ROI 测量指标: bad");

  // 4 x 3 and 3 x 4 have the same number of pixels, so comparing pixel counts alone would let this
  // frame through.
  FluorescenceAnalyzer analyzer(FluorescenceProcessingConfig{}, {whole(4, 3)});
  expect_error<ValueError>([&] { analyzer.analyze(uniform(3, 4, ImageMode::L, 1)); },
                           "相机图像尺寸 3×4 与 ROI mask 4×3 不一致");
}

TEST(FluorescenceAnalyzer, FirstFrameBackground) {
  FluorescenceProcessingConfig config;
  config.background_mode = "first_frame";
  FluorescenceAnalyzer analyzer(
      config, {whole(6, 4, "a"), FluorescenceRegion("b", rect_mask(6, 4, 0, 0, 2, 2))});
  // Both frames carry the same gradient and differ by 10 at every pixel. Subtracting the first
  // from the second therefore leaves exactly 10 everywhere, whatever the region.
  Image first = make_image(6, 4, ImageMode::I16, [](int x, int y) { return 100 + x * 7 + y; });
  Image second = make_image(6, 4, ImageMode::I16, [](int x, int y) { return 110 + x * 7 + y; });
  // The first frame is its own background, so it reads 0.
  for (const auto& p : analyzer.analyze(first).points) EXPECT_EQ(p.value, 0.0);
  auto frame = analyzer.analyze(second, {.frame_index = 1});
  EXPECT_EQ(frame.points[0].value, 10.0);
  EXPECT_EQ(frame.points[1].value, 10.0);
  EXPECT_EQ(frame.points[1].pixel_count, 4);
  // Dropping the stored background makes the next frame the new one, so the frame that read 10
  // before now reads 0.
  analyzer.reset();
  EXPECT_EQ(analyzer.analyze(second).points[0].value, 0.0);
}

TEST(FluorescenceAnalyzer, DeltaFOverFWithChannelsAndOwnBaselines) {
  // One channel's frames must not enter the other's baseline. The gains differ by a factor of ten,
  // so a mixed baseline would be far off.
  FluorescenceProcessingConfig config;
  config.metric = "delta_f_over_f";
  config.baseline_frames = 2;
  config.wavelengths = {"488", "561"};
  config.interleave_offset = 1;
  FluorescenceAnalyzer analyzer(config, {whole(3, 3)});
  // Frames alternate 561, 488, 561, 488, ...; each channel sees 100, 110, 120 scaled by its own
  // gain.
  const double measures[] = {100, 1000, 110, 1100, 120, 1200};
  std::vector<FluorescenceTracePoint> points;
  for (int i = 0; i < 6; ++i) {
    // The frame number selects the channel, so it has to advance with the measures.
    auto frame = analyzer.analyze(uniform(3, 3, ImageMode::I16, measures[i]), {.frame_index = i});
    points.push_back(frame.points[0]);
  }
  // F0 is the mean of the baseline frames seen so far. For 561 the first frame has F0 = 100 and
  // gives 0, the second has F0 = (100 + 110) / 2 = 105 and gives 5 / 105, and the third keeps 105
  // and gives 15 / 105. For 488 the factor of ten cancels out.
  const double expected[] = {0.0, 5.0 / 105.0, 15.0 / 105.0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(points[2 * k].channel, "561");
    EXPECT_EQ(points[2 * k + 1].channel, "488");
    EXPECT_NEAR(points[2 * k].value, expected[k], 1e-12);
    EXPECT_NEAR(points[2 * k + 1].value, expected[k], 1e-12);
  }
  // raw_value keeps the measurement from before the division by F0.
  EXPECT_EQ(points[4].raw_value, 120.0);
  EXPECT_EQ(points[4].unit, "ΔF/F0");

  // F0 of exactly 0 reports 0.
  FluorescenceAnalyzer dark(config, {whole(2, 2)});
  // The even frame numbers keep all three frames on one channel. Its two baseline frames are both
  // 0, and the third must then report 0 instead of dividing by zero.
  dark.analyze(uniform(2, 2, ImageMode::L, 0));
  dark.analyze(uniform(2, 2, ImageMode::L, 0), {.frame_index = 2});
  EXPECT_EQ(dark.analyze(uniform(2, 2, ImageMode::L, 50), {.frame_index = 4}).points[0].value, 0.0);
}

TEST(FluorescenceAnalyzer, SampleModesMetricsAndBackgrounds) {
  FluorescenceProcessingConfig config;
  FluorescenceAnalyzer mean(config, {whole(2, 2)});
  // Green counts with a weight of 0.7152 in the brightness. The product is formed in single
  // precision here because the comparison below is exact.
  const float green = 0.7152f * 255.0f;
  EXPECT_EQ(mean.analyze(uniform(2, 2, ImageMode::RGB, 0)).points[0].value, 0.0);
  Image rgb(2, 2, ImageMode::RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) rgb.set_rgba(x, y, 0, 255, 0);
  const double measured = mean.analyze(rgb).points[0].value;
  EXPECT_EQ(measured, static_cast<double>(green));
  EXPECT_NEAR(measured, 182.376, 1e-4);
  // A set one-bit pixel measures 1 and not 255.
  EXPECT_EQ(mean.analyze(uniform(2, 2, ImageMode::Bit1, 1)).points[0].value, 1.0);
  EXPECT_EQ(mean.analyze(uniform(2, 2, ImageMode::I32, 300000)).points[0].value, 300000.0);
  // No background is subtracted here, so negative samples are not clamped.
  EXPECT_EQ(mean.analyze(uniform(2, 2, ImageMode::F32, -2.5)).points[0].value, -2.5);
  // 40000 is above 32767, so the samples have to be read as unsigned.
  EXPECT_EQ(mean.analyze(uniform(2, 2, ImageMode::I16, 40000)).points[0].value, 40000.0);

  // A 2 x 2 frame 10, 20, 30, 40 under the whole mask and a one-pixel mask.
  Image frame =
      make_image(2, 2, ImageMode::I16, [](int x, int y) { return 10 + 10 * (x + 2 * y); });
  auto regions = [] {
    return std::vector<FluorescenceRegion>{whole(2, 2, "all"),
                                           FluorescenceRegion("one", rect_mask(2, 2, 1, 1, 2, 2))};
  };
  struct Case {
    const char* metric;
    const char* mode;
    double constant;
    // The values expected for the full mask and for the single pixel at (1, 1), whose sample is
    // 40.
    double all, one;
    const char* unit;
  };
  // The left column of 15 is brighter than the first sample of 10, so the reference row of the
  // table also exercises the clamp at zero.
  Image reference = make_image(2, 2, ImageMode::L, [](int x, int y) { return x == 0 ? 15 : 0; });
  const Case cases[] = {
      {"mean", "none", 0, 25, 40, "camera-count"},
      {"integrated", "none", 0, 100, 40, "camera-count·px"},
      {"maximum", "none", 0, 40, 40, "camera-count"},
      {"mean", "constant", 25, 5, 15, "camera-count"},            // 0, 0, 5, 15 after the clamp
      {"integrated", "reference", 0, 75, 40, "camera-count·px"},  // 0, 20, 15, 40
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.metric) + "/" + k.mode);
    FluorescenceProcessingConfig c;
    c.metric = k.metric;
    c.background_mode = k.mode;
    c.background_constant = k.constant;
    // The reference goes to every case, which also shows that the other background modes leave it
    // out of the result.
    FluorescenceAnalyzer a(c, regions(), &reference);
    auto points =
        a.analyze(frame, {.frame_index = 3, .source_path = "f.tif", .hardware_timestamp_ns = 42})
            .points;
    EXPECT_EQ(points[0].value, k.all);
    // None of these metrics is normalised to a baseline, so the raw and the reported value agree.
    EXPECT_EQ(points[0].raw_value, k.all);
    EXPECT_EQ(points[1].value, k.one);
    EXPECT_EQ(points[0].unit, k.unit);
    EXPECT_EQ(points[0].pixel_count, 4);
    EXPECT_EQ(points[1].pixel_count, 1);
    EXPECT_EQ(points[1].roi_name, "one");
    EXPECT_EQ(points[1].source_path, "f.tif");
    EXPECT_EQ(points[1].hardware_timestamp_ns, 42);
  }
}

TEST(FluorescenceAnalyzer, TimelineFromIntervalOrGivenTime) {
  FluorescenceProcessingConfig config;
  config.frame_interval_ms = 12.5;
  FluorescenceAnalyzer a(config, {whole(2, 2)});
  // Without a given time, the frame number times the interval is used: 4 * 12.5 = 50 ms.
  EXPECT_EQ(a.analyze(uniform(2, 2, ImageMode::L, 1), {.frame_index = 4}).timeline_ms, 50.0);
  // A given time takes precedence over the computed 50 ms, for the frame and for its points.
  auto f = a.analyze(uniform(2, 2, ImageMode::L, 1), {.frame_index = 4, .timeline_ms = 7.0});
  EXPECT_EQ(f.timeline_ms, 7.0);
  EXPECT_EQ(f.points[0].timeline_ms, 7.0);
  EXPECT_EQ(f.channel, "未分通道");
}

// ---- Box filter -------------------------------------------------------------------------------

int mirror(int i, int n) {
  // Reflects about the edge sample without repeating it: for n = 5, -1 becomes 1 and 5 becomes 3.
  // The loop is needed when the radius exceeds the size, as -7 first becomes 7 and then 1. A
  // single sample has to be answered up front, because for n = 1 the reflection would swing
  // between 1 and -1 without end.
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * (n - 1) - i;
  return i;
}

TEST(FluorescenceBoxFilter, MatchesDirectMirroredWindowMean) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.0f, 4000.0f);
  struct Size {
    int w, h, r;
  };
  // 5 x 6 with radius 7 needs more than one reflection, and two sizes have a side of a single
  // pixel, where every neighbour along that side is the pixel itself.
  for (Size s : {Size{9, 7, 1}, Size{9, 7, 3}, Size{5, 6, 7}, Size{13, 1, 2}, Size{1, 5, 2},
                 Size{17, 11, 4}}) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " r" << s.r);
    std::vector<float> in(static_cast<size_t>(s.w * s.h));
    for (float& v : in) v = dist(rng);
    // box_filter() works in place, so it gets a copy and the input stays available for the direct
    // sums.
    std::vector<float> out = in, scratch;
    box_filter(out, s.w, s.h, s.r, scratch);
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        double sum = 0;
        for (int dy = -s.r; dy <= s.r; ++dy)
          for (int dx = -s.r; dx <= s.r; ++dx)
            sum += in[static_cast<size_t>(mirror(y + dy, s.h) * s.w + mirror(x + dx, s.w))];
        // The divisor is the full window at the borders too, since mirrored samples fill the part
        // that lies outside.
        const double mean = sum / ((2 * s.r + 1) * (2 * s.r + 1));
        // The tolerance covers the filter's rounding to single precision between its two
        // directions. Exact equality is checked against plain_box() further down.
        EXPECT_NEAR(out[static_cast<size_t>(y * s.w + x)], mean, 1e-3);
      }
    }
  }
}

TEST(FluorescenceBoxFilter, LargeFramesAgreeAcrossRowBands) {
  // Large enough to be split into row bands; rows next to band edges and the frame's edges are
  // checked against the direct window mean.
  const int w = 640, h = 520;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(0.0f, 60000.0f);
  std::vector<float> in(static_cast<size_t>(w * h));
  for (float& v : in) v = dist(rng);
  // By the band rule given at plain_box(), radius 2 has bands of 64 rows and radius 40 has bands
  // of 2 * 81 = 162 rows.
  for (int r : {2, 40}) {
    std::vector<float> out = in, scratch;
    box_filter(out, w, h, r, scratch);
    // The rows lie around 64 and 128 for the short bands and around 162 and 324 for the long ones.
    // If the radii or the band rule change, these rows have to move with them.
    for (int y : {0, 1, 63, 64, 65, 127, 128, 161, 162, 163, 323, 324, 325, 500, 518, 519}) {
      // With radius 40 the window reaches over the left edge up to column 39 and over the right
      // edge from column 600 on, so the columns around both places are tried.
      for (int x : {0, 1, 2, 39, 40, 41, 300, 598, 599, 600, 638, 639}) {
        double sum = 0;
        for (int dy = -r; dy <= r; ++dy)
          for (int dx = -r; dx <= r; ++dx)
            sum += in[static_cast<size_t>(mirror(y + dy, h) * w + mirror(x + dx, w))];
        ASSERT_NEAR(out[static_cast<size_t>(y * w + x)], sum / ((2 * r + 1) * (2 * r + 1)), 0.01)
            << "r " << r << " at " << x << "," << y;
      }
    }
  }
}

TEST(FluorescenceBoxFilter, NoResidueInLargeFrames) {
  // A bright top half over a dark bottom: far from the edge the dark part stays exactly dark, and
  // a flat frame stays flat, however large the running sums grow.
  const int w = 1024, h = 1024;
  std::vector<float> frame(static_cast<size_t>(w * h), 0.0f);
  std::fill(frame.begin(), frame.begin() + w * h / 2, 65535.0f);
  std::vector<float> scratch;
  box_filter(frame, w, h, 5, scratch);
  // The comparison is exact, because a running sum that added and removed 65535 inexactly would
  // leave a tiny remainder here. Row 600 is far more than the radius of 5 below the edge at row
  // 512.
  EXPECT_EQ(frame[static_cast<size_t>((h - 1) * w + w - 1)], 0.0f);
  EXPECT_EQ(frame[static_cast<size_t>(600 * w + 3)], 0.0f);
  EXPECT_EQ(frame[static_cast<size_t>(100 * w + 100)], 65535.0f);

  std::vector<float> flat(static_cast<size_t>(w * h), 1234.5f);
  // 64 is the largest radius the configuration accepts, so each window sums 129 * 129 samples and
  // any drift would be at its greatest.
  box_filter(flat, w, h, 64, scratch);
  EXPECT_EQ(flat.back(), 1234.5f);
}

TEST(FluorescenceAnalyzer, FiltersRunTwiceForFibreThenOnceForBox) {
  // A single bright pixel spreads to a 3 x 3 plateau with the box radius 1, to 5 x 5 with the fibre
  // radius 1 (applied twice), and to 7 x 7 with both.
  Image spot =
      make_image(9, 9, ImageMode::F32, [](int x, int y) { return x == 4 && y == 4 ? 81 : 0; });
  struct Case {
    int fibre, box;
    double centre;
    int lit;
  };
  // One pass spreads 81 over nine pixels of 9. A second pass averages nine equal values at the
  // centre, so it stays 9 while the patch grows to 25 pixels. The inner 3 x 3 of that patch then
  // sums to 49, so a third pass leaves 49 / 9 at the centre.
  for (Case k : {Case{0, 1, 9, 9}, Case{1, 0, 9, 25}, Case{1, 1, 49.0 / 9.0, 49}}) {
    FluorescenceProcessingConfig c;
    c.fiber_depixelation_radius = k.fibre;
    c.box_filter_radius = k.box;
    // The spread spot is highest in its middle, so the maximum reads the centre value.
    c.metric = "maximum";
    FluorescenceAnalyzer a(c, {whole(9, 9)});
    auto frame = a.analyze(spot);
    EXPECT_NEAR(frame.points[0].value, k.centre, 1e-5);
    int lit = 0;
    // Counting lit preview pixels gives the size of the patch. Even after three passes the
    // faintest one is 1/49 of the peak, about 5 of 255, so it is not truncated to black.
    for (size_t i = 0; i < 81; ++i) lit += frame.preview->data()[i] > 0;
    EXPECT_EQ(lit, k.lit);
  }
}

// ---- Preview ----------------------------------------------------------------------------------

TEST(FluorescencePreview, PercentileStretch) {
  // Samples 0..99 in a 10 x 10 frame.
  Image ramp = make_image(10, 10, ImageMode::F32, [](int x, int y) { return x + 10 * y; });
  FluorescenceProcessingConfig c;
  // The default percentiles cover the full range, so 0 maps to black and 99 to white.
  FluorescenceAnalyzer full(c, {whole(10, 10)});
  Image p = *full.analyze(ramp).preview;
  EXPECT_EQ(p.mode(), ImageMode::L);
  EXPECT_EQ(p.get(0, 0), 0);
  EXPECT_EQ(p.get(9, 9), 255);
  EXPECT_EQ(p.get(0, 5), 128);  // 50 * 255 / 99 = 128.79, truncated

  c.contrast_low_percentile = 10;   // 9.9
  c.contrast_high_percentile = 90;  // 89.1
  FluorescenceAnalyzer stretched(c, {whole(10, 10)});
  p = *stretched.analyze(ramp).preview;
  // 9 lies below the low limit and the 90 checked last lies above the high one. Both have to stop
  // at the ends of the range instead of wrapping round in eight bits.
  EXPECT_EQ(p.get(9, 0), 0);
  EXPECT_EQ(p.get(0, 1), 0);    // 10 - 9.9 = 0.1 -> 0.32
  EXPECT_EQ(p.get(0, 5), 129);  // (50 - 9.9) * 255 / 79.2 = 129.1
  EXPECT_EQ(p.get(0, 9), 255);

  // NaN and infinity are left out before ranking, which leaves 1 to 5. 25 percent of the four
  // steps is rank 1, the value 2, and 62.5 percent is rank 2.5, halfway between 3 and 4.
  auto range = percentile_range(std::vector<float>{5, 1, NAN, 3, INFINITY, 2, 4}, 25, 62.5);
  ASSERT_TRUE(range);
  EXPECT_DOUBLE_EQ(range->first, 2.0);
  EXPECT_DOUBLE_EQ(range->second, 3.5);
  // Without any finite sample there is no range, and the result is empty.
  EXPECT_FALSE(percentile_range(std::vector<float>{NAN, -INFINITY}, 0, 100));

  // A flat frame, and a frame without finite samples, preview black.
  FluorescenceAnalyzer flat(FluorescenceProcessingConfig{}, {whole(3, 3)});
  // In a flat frame the low and high limits coincide, so there is no span to divide by.
  for (const Image& f : {uniform(3, 3, ImageMode::L, 200), uniform(3, 3, ImageMode::F32, NAN)}) {
    Image black = *flat.analyze(f).preview;
    EXPECT_EQ(black, Image(3, 3, ImageMode::L));
  }
}

TEST(FluorescencePreview, RankSelectionOnLargeFrames) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(0, 65535);
  // With 300001 samples the percentiles used below fall on whole ranks: 1 percent of 300000 is
  // 3000 and 99.5 percent is 298500. No interpolation is needed, and the sorted copy holds the
  // answers.
  std::vector<float> samples(300001);
  for (float& v : samples) v = static_cast<float>(dist(rng));
  std::vector<float> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  auto range = percentile_range(samples, 1.0, 99.5);
  ASSERT_TRUE(range);
  EXPECT_NEAR(range->first, sorted[3000], 1e-6);
  EXPECT_NEAR(range->second, sorted[298500], 1e-6);

  // Negative and positive samples of every magnitude.
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  // The factor runs from 10^-3 to 10^3, so the samples differ widely in exponent as well as in
  // sign. A selection that orders floats by their bits has to treat negative ones correctly to
  // pass.
  for (float& v : samples) v = wide(rng) * std::pow(10.0f, static_cast<float>(dist(rng) % 7) - 3);
  sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  range = percentile_range(samples, 25, 75);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, sorted[75000]);
  EXPECT_EQ(range->second, sorted[225000]);
}

// ---- The banded pass against the plain definition ----------------------------------------------

// The processing written out plainly, one step after another over the whole frame, with the
// arithmetic every frame must keep: vertical window sums in double precision that start afresh at
// every band of max(64, 2(2r + 1)) rows, rounded to single precision, then horizontal window sums
// in double precision along the row, each mean rounded to single precision.
std::vector<float> plain_box(const std::vector<float>& in, int w, int h, int r) {
  // The bands have to start on the same rows as in the filter, because the last bits of a running
  // sum depend on where it began. Radius 15 still gives 64 rows and radius 16 gives 66.
  const int band = std::max(64, 2 * (2 * r + 1));
  // The sums are multiplied by this reciprocal and not divided by the window size, as the two can
  // differ in the last bit.
  const double scale = 1.0 / static_cast<double>((2 * r + 1) * (2 * r + 1));
  std::vector<float> out(in.size()), row(static_cast<size_t>(w + 2 * r));
  std::vector<double> acc(static_cast<size_t>(w));
  // Only the row is mirrored here; the columns are mirrored later, when the row is padded.
  auto at = [&](int y, int x) { return in[static_cast<size_t>(mirror(y, h) * w + x)]; };
  for (int y = 0; y < h; ++y) {
    if (y % band == 0) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (int k = -r; k <= r; ++k)
        for (int x = 0; x < w; ++x) acc[static_cast<size_t>(x)] += at(y + k, x);
    } else {
      // The window of row y covers y - r to y + r, so row y + r enters and row y - 1 - r leaves.
      // Both samples are widened first, so that their difference is not rounded to single
      // precision.
      for (int x = 0; x < w; ++x)
        acc[static_cast<size_t>(x)] +=
            static_cast<double>(at(y + r, x)) - static_cast<double>(at(y - 1 - r, x));
    }
    // The column sums are rounded to single precision at this point and padded with r mirrored
    // columns on either side. Keeping them in double precision would change the last bits of the
    // means.
    for (int x = -r; x < w + r; ++x)
      row[static_cast<size_t>(x + r)] = static_cast<float>(acc[static_cast<size_t>(mirror(x, w))]);
    double sum = 0.0;
    for (int i = 0; i <= 2 * r; ++i) sum += row[static_cast<size_t>(i)];
    for (int x = 0; x < w; ++x) {
      out[static_cast<size_t>(y * w + x)] = static_cast<float>(sum * scale);
      // After the last column there is nothing to slide to, and index w + 2 * r would lie past the
      // end of the row.
      if (x + 1 < w)
        sum += static_cast<double>(row[static_cast<size_t>(x + 2 * r + 1)]) -
               static_cast<double>(row[static_cast<size_t>(x)]);
    }
  }
  return out;
}

// numpy's percentile with linear interpolation, by sorting.
double plain_percentile(std::vector<float> finite, double percent) {
  // Sorting reorders the samples, so they are taken by value. At least one is required, since
  // size() - 1 would wrap round for an empty vector; the caller checks this.
  std::sort(finite.begin(), finite.end());
  const double index = percent / 100.0 * static_cast<double>(finite.size() - 1);
  const auto below = static_cast<size_t>(std::floor(index));
  const double t = index - std::floor(index);
  // At 100 percent the lower rank is already the last one, so the upper one is held at the same
  // place.
  const double a = finite[below], b = finite[std::min(below + 1, finite.size() - 1)];
  if (t == 0.0) return a;
  // From the midpoint on the value is computed back from the upper sample. Both forms mean the
  // same but can round differently, and the comparison is exact.
  return t >= 0.5 ? b - (b - a) * (1.0 - t) : a + (b - a) * t;
}

// A frame of one of five kinds: a noisy background with bright blocks, saturated blocks next to
// dark ones, sparse faint pixels on black, values of every magnitude and sign (where the order of
// the sums shows in the last bits), and those with a few NaN and infinities.
Image seeded_frame(std::mt19937& rng, int w, int h, ImageMode mode, int kind) {
  return make_image(w, h, mode, [&](int x, int y) {
    double v = 0;
    switch (kind) {
      case 0:
        // Blocks of 37 x 29 pixels are raised by 8000 where the block column and row add up to a
        // multiple of three.
        v = 900 + rng() % 200 + (((x / 37) + (y / 29)) % 3 == 0 ? 8000 : 0);
        break;
      case 1:
        v = ((x / 5) + (y / 3)) % 2 ? 65535 : 0;
        break;
      case 2:
        v = rng() % 500 == 0 ? 1 + rng() % 3 : 0;
        break;
      default:
        // Serves kinds 3 and 4. 4294967296 is 2^32, so the mantissa lies in [1, 2); the exponent
        // runs from -40 to 39 and the sign is random.
        v = std::ldexp(1.0 + static_cast<double>(rng()) / 4294967296.0,
                       static_cast<int>(rng() % 80) - 40) *
            (rng() % 2 ? 1 : -1);
        // About one pixel in 20000 is made non-finite, so small frames of this kind often hold
        // none.
        if (kind == 4 && rng() % 20000 == 0) v = rng() % 2 ? NAN : -INFINITY;
    }
    // The integer modes take the magnitude, cut off at their largest value. For eight bits it is
    // divided by 256 first, which keeps the pattern of a 16-bit frame recognisable.
    if (mode == ImageMode::I16) v = std::min(std::abs(v), 65535.0);
    if (mode == ImageMode::L) v = std::min(std::abs(v) / 256, 255.0);
    return v;
  });
}

// Samples come out row by row, so pixel (x, y) is at y * width + x, and in single precision, in
// which the plain steps work on them.
std::vector<float> samples_of(const Image& image) {
  std::vector<float> out;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      out.push_back(static_cast<float>(image.get_float(x, y)));
  return out;
}

// Compares the bits, so 0.0 and -0.0 count as different where == would accept them. Two NaNs count
// as equal whatever their bits, which == would refuse.
bool same_value(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Every frame's trace values and preview bytes equal the plain definition's, over seeded sizes
// (small ones in one piece, large ones in row bands on several threads), sample kinds,
// backgrounds, radii (wide ones with longer bands), percentiles and thread counts, several frames
// per analyser so that the percentile guesses both hold and miss.
TEST(FluorescenceBandedPass, EqualsThePlainDefinitionOnSeededFrames) {
  // One generator supplies the sizes, settings, masks and frames, so an added or moved draw
  // changes everything that comes after it.
  std::mt19937 rng(97);
  const char* metrics[] = {"mean", "integrated", "maximum"};
  const char* backgrounds[] = {"none", "constant", "first_frame", "reference"};
  for (int round = 0; round < 24; ++round) {
    const bool large = round % 3 == 0;
    // Small sizes start at 1, so single rows and columns can occur as well as radii wider than the
    // frame.
    const int w = large ? 520 + static_cast<int>(rng() % 300) : 1 + static_cast<int>(rng() % 70);
    const int h = large ? 520 + static_cast<int>(rng() % 200) : 1 + static_cast<int>(rng() % 70);
    const ImageMode mode = std::array{ImageMode::I16, ImageMode::L, ImageMode::F32}[rng() % 3];
    // Float frames of every magnitude are where the order of the sums shows.
    const int kind = mode == ImageMode::F32 && rng() % 2 ? 3 + static_cast<int>(rng() % 2)
                                                         : static_cast<int>(rng() % 4);
    FluorescenceProcessingConfig c;
    c.metric = metrics[rng() % 3];
    c.background_mode = backgrounds[rng() % 4];
    c.background_constant = static_cast<double>(rng() % 3) * 50.5;
    c.fiber_depixelation_radius = rng() % 3 == 0 ? 0 : 1 + rng() % (large ? 20 : 6);
    // Radii run up to 40 in large frames and up to 6 in small ones, with no filter in about one
    // round of three. From radius 16 on the bands are longer than 64 rows.
    c.box_filter_radius = rng() % 3 == 0 ? 0 : 1 + rng() % (large ? 40 : 6);
    // The low percentile is at most 49 / 3, about 16.3, and the high one at least 60, so each
    // drawn pair passes the check that low is below high.
    c.contrast_low_percentile = rng() % 3 == 0 ? 0.0 : static_cast<double>(rng() % 50) / 3.0;
    c.contrast_high_percentile =
        rng() % 3 == 0 ? 100.0 : 60.0 + static_cast<double>(rng() % 40) / 1.7;
    // A few discs and single pixels.
    std::vector<FluorescenceRegion> regions;
    std::vector<Image> masks;
    for (int k = 0; k < 12; ++k) {
      Image m(w, h, ImageMode::L);
      const int cx = static_cast<int>(rng() % w);
      // Every other mask is put within three rows of a multiple of 64, where the shortest bands
      // meet. The clamp below brings rows beyond the frame back to its edge.
      const int edge = 64 * static_cast<int>(rng() % 12) + static_cast<int>(rng() % 7) - 3;
      const int cy = k % 2 ? static_cast<int>(rng() % h) : std::clamp(edge, 0, h - 1);
      // Four discs cover many samples, and the other masks have a single pixel, whose trace shows
      // an error that a mean over a disc could hide.
      if (k < 4)
        support::fill_disc(m, cx, cy, 1 + static_cast<int>(rng() % std::max(1, std::min(w, h) / 3)),
                           255);
      else
        m.row(cy)[cx] = 255;
      // A copy is kept for the direct sums below, since m itself is moved into the region.
      masks.push_back(m);
      regions.emplace_back("R" + std::to_string(k), std::move(m));
    }
    const Image reference = seeded_frame(rng, w, h, mode, kind);
    // Large rounds pass -1, 0 and 2 in turn; small ones pass 0.
    const int helpers = std::array{-1, 0, 2}[round % 3 == 0 ? (round / 3) % 3 : 1];
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << ": " << w << "x" << h << " kind " << kind << " background "
                 << c.background_mode << " radii " << c.fiber_depixelation_radius << "/"
                 << c.box_filter_radius << " helpers " << helpers);
    FluorescenceAnalyzer analyzer(c, regions, &reference, helpers);
    std::optional<std::vector<float>> first;
    for (int f = 0; f < 4; ++f) {
      // The last frame is of another kind, so the percentile guesses from the frames before miss.
      const Image frame = seeded_frame(rng, w, h, mode, f == 3 ? (kind + 1) % 5 : kind);
      std::vector<float> s = samples_of(frame);
      // The stored frame is the untouched one, because the background is taken off before any
      // filter runs.
      if (c.background_mode == "first_frame" && !first) first = s;
      const std::vector<float> ref = samples_of(reference);
      // Subtraction and clamping are done in single precision, before the filters; the clamp is
      // not linear, so filtering first would give other values. The sample is the first argument
      // of std::max, which keeps a NaN as NaN, while the swapped order would return 0.
      for (size_t i = 0; i < s.size(); ++i) {
        if (c.background_mode == "constant")
          s[i] = std::max(s[i] - static_cast<float>(c.background_constant), 0.0f);
        if (c.background_mode == "reference") s[i] = std::max(s[i] - ref[i], 0.0f);
        if (c.background_mode == "first_frame") s[i] = std::max(s[i] - (*first)[i], 0.0f);
      }
      if (c.fiber_depixelation_radius > 0) {
        s = plain_box(s, w, h, static_cast<int>(c.fiber_depixelation_radius));
        s = plain_box(s, w, h, static_cast<int>(c.fiber_depixelation_radius));
      }
      if (c.box_filter_radius > 0) s = plain_box(s, w, h, static_cast<int>(c.box_filter_radius));

      const AnalyzedFluorescenceFrame got = analyzer.analyze(frame, {.frame_index = f});
      const std::vector<float> processed = analyzer.processed_samples();
      ASSERT_EQ(processed.size(), s.size());
      // The samples are compared before the metrics and the preview, so a difference in the
      // filters is reported with its position and not as a wrong trace value.
      for (size_t i = 0; i < s.size(); ++i)
        ASSERT_TRUE(same_value(processed[i], s[i]))
            << "frame " << f << " sample " << i % w << "," << i / w << ": " << processed[i]
            << " vs " << s[i];
      for (size_t k = 0; k < masks.size(); ++k) {
        double sum = 0.0;
        float peak = -INFINITY;
        for (int i = 0; i < w * h; ++i)
          if (masks[k].data()[i]) {
            // Added in double precision and in row order, since another order can change the last
            // bits. A NaN sample makes the whole sum NaN.
            sum += s[static_cast<size_t>(i)];
            // With peak as the first argument a NaN sample is passed over, so the maximum ignores
            // NaN where the sum does not.
            peak = std::max(peak, s[static_cast<size_t>(i)]);
          }
        const double expected = c.metric == "integrated" ? sum
                                : c.metric == "maximum"
                                    ? static_cast<double>(peak)
                                    : sum / static_cast<double>(got.points[k].pixel_count);
        ASSERT_TRUE(same_value(got.points[k].value, expected))
            << "frame " << f << " region " << k << ": " << got.points[k].value << " vs "
            << expected;
      }
      // Non-finite samples are left out of the contrast limits, though they stay in the frame and
      // in the sums above.
      std::vector<float> finite;
      for (float v : s)
        if (std::isfinite(v)) finite.push_back(v);
      Image preview(w, h, ImageMode::L);
      if (!finite.empty()) {
        // The low limit is rounded to single precision before the comparison and the high one
        // after it. The preview bytes depend on these roundings.
        const auto low = static_cast<float>(plain_percentile(finite, c.contrast_low_percentile));
        const auto high = plain_percentile(finite, c.contrast_high_percentile);
        // Without a positive span the preview stays black, which also covers a flat frame.
        if (high > low) {
          const float span = static_cast<float>(high) - low;
          for (size_t i = 0; i < s.size(); ++i) {
            const float scaled = (s[i] - low) * 255.0f / span;
            // The comparisons are arranged so that NaN fails the first one and becomes 0.
            // Converting NaN or a value out of range to int would be undefined.
            preview.data()[i] = static_cast<std::uint8_t>(
                static_cast<int>(scaled > 0.0f ? (scaled < 255.0f ? scaled : 255.0f) : 0.0f));
          }
        }
      }
      ASSERT_EQ(*got.preview, preview) << "frame " << f;
    }
  }
}

// A held preview is never written again: the next frames draw into other pixels, and a preview
// let go of is drawn into again.
TEST(FluorescencePreview, HeldPreviewsStayAsTheyWere) {
  FluorescenceAnalyzer analyzer(FluorescenceProcessingConfig{}, {whole(8, 8)});
  const Image ramp = make_image(8, 8, ImageMode::L, [](int x, int y) { return x + 8 * y; });
  const Image flat = uniform(8, 8, ImageMode::L, 9);
  auto held = analyzer.analyze(ramp).preview;
  // A copy of the pixels, while held keeps pointing at the buffer itself. Comparing the two later
  // shows whether that buffer was written again.
  const Image copy = *held;
  auto other = analyzer.analyze(flat).preview;
  EXPECT_NE(other.get(), held.get());
  EXPECT_EQ(*held, copy);
  EXPECT_EQ(*other, Image(8, 8, ImageMode::L));
  // The address serves for comparison alone and is not read through after the preview is let go
  // of.
  const Image* reused = other.get();
  // Giving up the last holder makes these pixels free for the next frame, which is then expected
  // at the same address, while the held one remains untouched.
  other.reset();
  EXPECT_EQ(analyzer.analyze(ramp).preview.get(), reused);
  EXPECT_EQ(*held, copy);
}

// One analyser shared by several threads, as a page and its queue may share it: the calls run
// one after another, each with the result a fresh analyser gives for its frame, and previews are
// let go of on other threads than the one that drew them.
TEST(FluorescenceAnalyzer, SharedBetweenThreads) {
  const int w = 640, h = 480;  // large enough for the helper threads
  std::mt19937 rng(5);
  std::vector<Image> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(seeded_frame(rng, w, h, ImageMode::I16, 0));
  FluorescenceProcessingConfig c;
  c.fiber_depixelation_radius = 2;
  c.box_filter_radius = 3;
  c.contrast_low_percentile = 1;
  c.contrast_high_percentile = 99;
  std::vector<AnalyzedFluorescenceFrame> expected;
  for (const Image& f : frames) {
    // The default metric and background take nothing from earlier frames, so a fresh analyser's
    // result also holds for a shared one that has already seen other frames.
    FluorescenceAnalyzer fresh(c, {whole(w, h)});
    expected.push_back(fresh.analyze(f));
  }
  FluorescenceAnalyzer shared(c, {whole(w, h)});
  std::vector<std::thread> threads;
  // Threads count their mismatches here, and the one assertion is made after all of them have been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 6; ++k) {
        // The threads start at different frames, so calls that overlap in time tend to carry
        // different images, and mixed state would show as a wrong value or preview.
        const int i = (t + k) % 4;
        // The result ends with each pass of the loop, so its preview is let go of on this worker
        // thread.
        const auto got = shared.analyze(frames[static_cast<size_t>(i)]);
        if (got.points[0].value != expected[static_cast<size_t>(i)].points[0].value ||
            *got.preview != *expected[static_cast<size_t>(i)].preview)
          ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Mask warp ------------------------------------------------------------------------------

CameraDmdRegistration registration_with(const Matrix3& matrix, int width = 0, int height = 0) {
  CameraDmdRegistration r;
  r.registration_id = "camera-dmd-00000000ff";
  r.name = "test";
  // Four pairs are the minimum a homography must have to pass validation. The warp follows the
  // matrix given by the caller, which need not fit these points.
  r.camera_points = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  r.dmd_points = r.camera_points;
  r.matrix = matrix;
  // Left at 0, the registration has no camera size of its own, and the warp needs one in its call.
  r.camera_width = width;
  r.camera_height = height;
  return r;
}

TEST(FluorescenceWarp, IdentityTranslationScaleAndOutsideView) {
  // A rectangle away from the middle plus diagonal lines: a shift, a flip or swapped axes would
  // each change the picture.
  Image dmd = make_image(64, 48, ImageMode::L, [](int x, int y) {
    return (x >= 10 && x < 30 && y >= 5 && y < 20) || (x + y) % 11 == 0 ? 255 : 0;
  });
  auto identity = registration_with(IDENTITY_MATRIX, 64, 48);
  EXPECT_EQ(warp_dmd_mask_to_camera(dmd, identity), dmd);
  // A coarser grid of 7 x 5 must not alter the result of an identity mapping.
  EXPECT_EQ(warp_dmd_mask_to_camera(dmd, identity, std::nullopt, 7, 5), dmd);

  auto shifted = registration_with({{{1, 0, 10}, {0, 1, 5}, {0, 0, 1}}});
  // The matrix leads from camera to DMD coordinates, so camera pixel (0, 0) reads DMD pixel (10,
  // 5). The output size comes from the call, as this registration has none.
  Image moved = warp_dmd_mask_to_camera(dmd, shifted, std::pair{40, 30});
  ASSERT_EQ(moved.width(), 40);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      ASSERT_EQ(moved.get(x, y), dmd.get(x + 10, y + 5)) << x << "," << y;

  // Camera pixels twice the size of DMD pixels sample the DMD pixel under their centre.
  auto doubled = registration_with({{{2, 0, 0.5}, {0, 2, 0.5}, {0, 0, 1}}});
  // Camera column x maps to 2x + 0.5, midway between two DMD columns, and the tie goes to the
  // upper one: x = 3 gives 6.5 and reads column 7.
  Image half = warp_dmd_mask_to_camera(dmd, doubled, std::pair{32, 24});
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(half.get(x, y), dmd.get(2 * x + 1, 2 * y + 1));

  // The shift of 5000 puts every camera pixel outside the 64 columns of the mask, and places
  // outside read as black.
  auto away = registration_with({{{1, 0, 5000}, {0, 1, 0}, {0, 0, 1}}});
  EXPECT_EQ(warp_dmd_mask_to_camera(dmd, away, std::pair{16, 16}), Image(16, 16, ImageMode::L));
  // ... and a region built from it is refused.
  expect_error<ValueError>(
      [&] {
        FluorescenceRegion("far", warp_dmd_mask_to_camera(dmd, away, std::pair{16, 16}));
      },
      "荧光 ROI 'far' 没有有效像素");
}

TEST(FluorescenceWarp, MaskModesThresholdAndFailures) {
  auto identity = registration_with(IDENTITY_MATRIX, 4, 1);
  // The samples surround the threshold of an eight-bit mask: 127 becomes 0 and 128 becomes 255, so
  // the result has no grey values.
  Image gray = make_image(4, 1, ImageMode::L, [](int x, int) {
    return std::array{0, 127, 128, 255}[x];
  });
  Image out = warp_dmd_mask_to_camera(gray, identity);
  EXPECT_EQ(out.get(1, 0), 0);
  EXPECT_EQ(out.get(2, 0), 255);
  Image bits = make_image(4, 1, ImageMode::Bit1, [](int x, int) { return x % 2; });
  EXPECT_EQ(warp_dmd_mask_to_camera(bits, identity).get(1, 0), 255);
  // A 16-bit mask is not scaled down to eight bits before the decision: 1000 / 256 is about 4 and
  // would fall below 128, yet the pixel has to be lit.
  Image wide = make_image(4, 1, ImageMode::I16, [](int x, int) { return x * 1000; });
  EXPECT_EQ(warp_dmd_mask_to_camera(wide, identity).get(0, 0), 0);
  EXPECT_EQ(warp_dmd_mask_to_camera(wide, identity).get(1, 0), 255);

  // Neither the registration nor the call gives a size here. In the next check the size in the
  // call replaces the valid one of the registration and is refused for a single zero.
  auto unsized = registration_with(IDENTITY_MATRIX);
  expect_error<ValueError>([&] { warp_dmd_mask_to_camera(gray, unsized); },
                           "相机图像尺寸必须大于 0");
  expect_error<ValueError>(
      [&] {
        warp_dmd_mask_to_camera(gray, identity, std::pair{4, 0});
      },
      "相机图像尺寸必须大于 0");
  // The two grid checks try the lower limit in one direction and the upper limit in the other.
  expect_error<ValueError>([&] { warp_dmd_mask_to_camera(gray, identity, std::nullopt, 0, 4); },
                           "标定 warp 网格必须位于 1..256");
  expect_error<ValueError>([&] { warp_dmd_mask_to_camera(gray, identity, std::nullopt, 4, 257); },
                           "标定 warp 网格必须位于 1..256");
  auto too_few = identity;
  // Both lists lose a point, so it is the count that fails and not a difference in their lengths.
  too_few.camera_points.pop_back();
  too_few.dmd_points.pop_back();
  expect_error<ValueError>([&] { warp_dmd_mask_to_camera(gray, too_few); },
                           "homography 标定至少需要 4 对点");
  auto blank = identity;
  // The registration is validated as a whole before the warp, so even a missing name stops it.
  blank.name = "";
  expect_error<ValueError>([&] { warp_dmd_mask_to_camera(gray, blank); },
                           "相机-DMD 标定名称不能为空");
}

// ---- Trace CSV --------------------------------------------------------------------------------

TEST(FluorescenceCsv, BomHeaderRowsAndEmptyTimestamp) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path target =
      std::filesystem::path(dir.path().toStdString()) / "traces" / "run 1.csv";
  // The first point needs quoting and rounding, the second has an empty path and no time stamp.
  // The values are positional, so they follow the order of the type's fields.
  std::vector<FluorescenceTracePoint> points{
      {0, 0.1 + 0.2, "488", "ROI, \"A\"", 1.0 / 3.0, 100.0, "camera-count", 12, "a.tif", 123},
      {1, 1234567891.5, "未分通道", "B", 1e-20, 2.5e15, "ΔF/F0", 3, "", std::nullopt},
  };
  // The folder "traces" does not exist yet, so the export has to create it. It returns the path it
  // was given.
  EXPECT_EQ(export_fluorescence_csv(target, points), target);
  // Binary mode keeps the byte order mark and the CR LF line ends as they were written.
  std::ifstream in(target, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The time is written with nine significant digits, so 1234567891.5 becomes 1.23456789e+09, and
  // the value with twelve. A name with a comma or quotes is quoted and its inner quotes are
  // doubled. A missing time stamp leaves its field empty, and the row still ends in CR LF.
  EXPECT_EQ(text.str(),
            "\xEF\xBB\xBF"
            "frame_index,timeline_ms,channel,roi_name,value,raw_value,unit,pixel_count,source_path,"
            "hardware_timestamp_ns\r\n"
            "0,0.3,488,\"ROI, \"\"A\"\"\",0.333333333333,100,camera-count,12,a.tif,123\r\n"
            "1,1.23456789e+09,未分通道,B,1e-20,2.5e+15,ΔF/F0,3,,\r\n");
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace dlpc900::domain
