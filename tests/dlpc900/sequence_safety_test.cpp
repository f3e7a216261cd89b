#include "dlpc900/sequence_safety.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace pm = pattern_model;
using support::Map;

pm::ROIPtr rect(int x, int y, int w, int h, std::string calibration = "", int gray = 255) {
  auto roi = std::make_shared<pm::ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  roi->calibration_id = std::move(calibration);
  roi->gray_value = gray;
  return roi;
}

// A verified 1-bit profile (blue at current 128 unless told) lighting `full` mW/mm² at gray 255.
domain::OpticalCalibration profile(const std::string& id, double full, bool verified = true,
                                   const std::string& led = "BLUE", std::int64_t current = 128) {
  domain::OpticalCalibration c;
  c.calibration_id = id;
  c.name = id;
  c.led_channel = led;
  c.led_current_code = current;
  c.bit_depth = 1;
  c.points = {{0, 0.0}, {255, full}};
  c.verified = verified;
  return c;
}

// One second of exposure: the dose in mJ/mm² equals the irradiance in mW/mm².
PatternLUTEntry second_row(std::int64_t pattern, bool invert = false) {
  return PatternLUTEntry(
      {.pattern_index = pattern, .exposure_us = 1'000'000, .invert_pattern = invert});
}

struct Fixture {
  std::vector<domain::OpticalCalibration> calibrations = {profile("two", 2.0),
                                                          profile("three", 3.0)};
  OpticalContext optics{&calibrations, "two", {.blue = 128}};

  SafetyRunEstimate estimate(const std::vector<pm::PatternPtr>& patterns,
                             const std::vector<PatternLUTEntry>& rows) const {
    return estimate_sequence_safety(patterns, rows, IntensityOutputConfig{}, true, optics, 0.0);
  }
  OpticalSummaryLine line(const std::vector<pm::PatternPtr>& patterns,
                          const std::vector<PatternLUTEntry>& rows) const {
    return sequence_optical_summary(patterns, rows, IntensityOutputConfig{}, optics);
  }
};

pm::PatternPtr pattern(std::vector<pm::ROIPtr> rois) {
  return std::make_shared<pm::Pattern>("P", std::move(rois));
}

TEST(SequenceSafety, PeakIntensityComesFromTheRenderedFrames) {
  const Fixture f;
  const auto empty = pattern({});
  EXPECT_EQ(f.estimate({empty}, {second_row(0)}).max_dmd_intensity_percent, 0.0);
  EXPECT_EQ(f.estimate({empty}, {second_row(0, true)}).max_dmd_intensity_percent, 100.0);
  const auto half = pattern({rect(0, 0, 10, 10, "", 128)});
  EXPECT_NEAR(f.estimate({half}, {PatternLUTEntry({.exposure_us = 10000, .bit_depth = 8})})
                  .max_dmd_intensity_percent,
              128 * 100.0 / 255.0, 1e-9);
  try {
    f.estimate({empty}, {second_row(3)});
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "序列引用了不存在的图案 3");
  }
}

// Under the native strategy a row shows its gray at its bit depth's levels, each a share of
// 2^depth - 1: a 1-bit row lights gray 128 and up fully and nothing below; other depths round the
// gray to their scale, which may land above or below the gray's own share. A PWM row lights a
// mirror in a whole number of its sub-frames, whatever the row's bit depth; halftone rows stand for
// the gray itself.
TEST(SequenceSafety, PeakIntensityIsTheLevelTheRowShows) {
  const auto native = IntensityOutputConfig{};
  const auto halftone = IntensityOutputConfig{.mode = IntensityOutputMode::SPATIAL_HALFTONE};
  const auto pwm = IntensityOutputConfig{.mode = IntensityOutputMode::TEMPORAL_PWM};
  const auto pwm2 =
      IntensityOutputConfig{.mode = IntensityOutputMode::TEMPORAL_PWM, .pwm_slots = 2};
  struct Case {
    IntensityOutputConfig strategy;
    int bit_depth;
    int gray;  // of a rectangle on a dark field, or of the whole field when inverted
    bool invert;
    double percent;
  };
  const std::vector<Case> cases = {
      {native, 1, 200, false, 100.0},
      {native, 1, 127, false, 0.0},
      {native, 1, 100, true, 100.0},  // shows 155
      {native, 1, 160, true, 0.0},    // shows 95
      {native, 4, 31, false, 2 * 100.0 / 15},
      {native, 4, 240, false, 14 * 100.0 / 15},
      {native, 6, 200, false, 49 * 100.0 / 63},
      {native, 8, 200, false, 200 * 100.0 / 255},
      {halftone, 1, 200, false, 200 * 100.0 / 255},
      {pwm, 1, 200, false, 6 * 100.0 / 8},
      {pwm, 8, 240, false, 100.0},         // on in all 8 sub-frames
      {pwm, 1, 100, true, 5 * 100.0 / 8},  // shows 155
      {pwm2, 1, 64, false, 50.0},
      {pwm2, 1, 63, false, 0.0},
  };
  const Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << to_value(c.strategy.mode) << ", " << c.bit_depth
                                      << "-bit, gray " << c.gray << (c.invert ? ", inverted" : ""));
    const auto shown =
        pattern({c.invert ? rect(0, 0, 1920, 1080, "", c.gray) : rect(10, 10, 20, 20, "", c.gray)});
    const PatternLUTEntry row(
        {.exposure_us = 1'000'000, .bit_depth = c.bit_depth, .invert_pattern = c.invert});
    EXPECT_NEAR(estimate_sequence_safety({shown}, {row}, c.strategy, true, f.optics, 0.0)
                    .max_dmd_intensity_percent,
                c.percent, 1e-9);
  }
}

TEST(SequenceSafety, PeakIntensityFindsExtremesAnywhereAndHoldsInEveryOrientation) {
  // The extremes sit in the frame's last pixel, after a plain field of another gray.
  const auto bright_corner =
      pattern({rect(0, 0, 1920, 1080, "", 40), rect(1919, 1079, 1, 1, "", 230)});
  const auto dark_corner = pattern({rect(0, 0, 1920, 1080, "", 90), rect(1919, 1079, 1, 1, "", 0)});
  const auto field = pattern({rect(0, 0, 1920, 1080, "", 60)});
  const std::vector<pm::PatternPtr> patterns = {bright_corner, dark_corner, field};
  const auto row = [](std::int64_t index, bool invert) {
    return PatternLUTEntry(
        {.pattern_index = index, .exposure_us = 10000, .bit_depth = 8, .invert_pattern = invert});
  };
  struct Case {
    std::vector<PatternLUTEntry> rows;
    int peak_gray;
  };
  const std::vector<Case> cases = {
      {{row(0, false)}, 230},
      {{row(0, true)}, 255 - 40},
      {{row(1, false)}, 90},
      {{row(1, true)}, 255},
      {{row(2, false), row(1, false), row(2, true)}, 255 - 60},
      {{row(2, false), row(2, false), row(1, false)}, 90},
  };
  const Fixture f;
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_NEAR(f.estimate(patterns, cases[i].rows).max_dmd_intensity_percent,
                cases[i].peak_gray * 100.0 / 255.0, 1e-9)
        << "case " << i;
  // The output orientation only moves pixels: each turned frame has the darkest and brightest
  // gray of the unturned one, so the estimate holds for every orientation the editor may choose.
  const auto extremes = [](const support::Image& frame) {
    const auto [lo, hi] = std::minmax_element(frame.data(), frame.data() + frame.size_bytes());
    return std::pair<int, int>(*lo, *hi);
  };
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const support::Image original =
        patterns[p]->to_intensity_image(std::nullopt, OutputOrientation::ORIGINAL);
    for (const OutputOrientation orientation :
         {OutputOrientation::ROTATE_180, OutputOrientation::FLIP_HORIZONTAL,
          OutputOrientation::FLIP_VERTICAL}) {
      const support::Image turned = patterns[p]->to_intensity_image(std::nullopt, orientation);
      if (p == 0) {
        EXPECT_NE(turned, original);  // the bright corner moved
      }
      EXPECT_EQ(extremes(turned), extremes(original))
          << "pattern " << p << " orientation " << static_cast<int>(orientation);
    }
  }
}

// Estimates run before every run and after every edit; what one learnt about a frame must never
// stand in for a frame that has changed since, the image files of its layers included.
TEST(SequenceSafety, AnEstimateSeesEveryChangeSinceTheLastOne) {
  const Fixture f;
  const testing::TempDir folder;
  const std::string file = (folder / "layer.png").string();
  const auto write_layer = [&](int gray) {
    support::Image image(40, 30, support::ImageMode::L);
    image.fill(gray);
    support::write_image(image, file, "PNG");
    std::filesystem::last_write_time(
        file, std::filesystem::last_write_time(file) + std::chrono::seconds(gray));
  };
  write_layer(70);
  const auto shapes = pattern({rect(10, 10, 20, 20, "", 100)});
  const auto layered = pattern({});
  layered->source_image_path = file;
  const std::vector<pm::PatternPtr> patterns = {shapes, layered};
  const auto peak = [&](std::int64_t index) {
    return support::round_half_even_int(
        f.estimate(patterns, {PatternLUTEntry(
                                 {.pattern_index = index, .exposure_us = 10000, .bit_depth = 8})})
            .max_dmd_intensity_percent *
        255.0 / 100.0);
  };
  EXPECT_EQ(peak(0), 100);
  EXPECT_EQ(peak(1), 70);
  shapes->rois[0]->gray_value = 200;
  EXPECT_EQ(peak(0), 200);
  shapes->rois[0]->enabled = false;
  EXPECT_EQ(peak(0), 0);
  write_layer(180);
  EXPECT_EQ(peak(1), 180);
  layered->source_invert = true;
  EXPECT_EQ(peak(1), 255 - 180);
}

TEST(SequenceSafety, TheFirstFailingRowDecidesTheError) {
  const Fixture f;
  const auto fine = pattern({rect(0, 0, 10, 10)});
  const auto broken = pattern({std::make_shared<pm::ROI>("triangle", Map{})});
  const std::vector<pm::PatternPtr> patterns = {fine, broken};
  const auto message = [&](const std::vector<std::int64_t>& indexes) -> std::string {
    std::vector<PatternLUTEntry> rows;
    for (const std::int64_t index : indexes) rows.push_back(second_row(index));
    try {
      f.estimate(patterns, rows);
    } catch (const ValueError& e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_EQ(message({0, 1, 7}), "unknown ROI shape: 'triangle'");
  EXPECT_EQ(message({0, 7, 1}), "序列引用了不存在的图案 7");
  EXPECT_EQ(message({0, 0}), "accepted");
}

TEST(SequenceSafety, CycleDoseTakesTheBrightestRoiOfEachFrameAndFailsClosed) {
  const Fixture f;
  // Two ROIs of one frame (2 and 3 mJ/mm²) give 3, not 5; a second frame adds its own 2.
  const auto both = pattern({rect(0, 0, 10, 10), rect(20, 0, 10, 10, "three")});
  const auto one = pattern({rect(0, 0, 10, 10)});
  SafetyRunEstimate e = f.estimate({both, one}, {second_row(0), second_row(1)});
  EXPECT_TRUE(e.dose_is_verified);
  EXPECT_EQ(e.cycle_dose_mj_mm2, 5.0);

  struct Case {
    const char* name;
    std::vector<pm::PatternPtr> patterns;
    PatternLUTEntry row;
  };
  const std::vector<Case> unverified = {
      {"inverting row", {one}, second_row(0, true)},
      {"native 1-bit gray 128", {pattern({rect(0, 0, 10, 10, "", 128)})}, second_row(0)},
      {"missing calibration", {pattern({rect(0, 0, 10, 10, "nope")})}, second_row(0)},
      {"LED not in the row",
       {one},
       PatternLUTEntry({.exposure_us = 1'000'000, .led_select = LEDChannel::RED})},
      {"depth of another profile",
       {one},
       PatternLUTEntry({.exposure_us = 1'000'000, .bit_depth = 8})},
  };
  for (const Case& c : unverified) {
    SCOPED_TRACE(c.name);
    e = f.estimate(c.patterns, {c.row});
    EXPECT_FALSE(e.dose_is_verified);
    EXPECT_FALSE(e.cycle_dose_mj_mm2);
  }
}

// A profile holds at the LED current it was measured at, and a row's ROI receives the light of
// every LED the row lights: each needs a verified profile of its own, at the current the board runs
// that LED at, and their doses add. Otherwise the dose fails closed and the dose line says why.
TEST(SequenceSafety, EveryLitLedIsPricedAtTheCurrentTheBoardRunsItAt) {
  const LEDChannel rgb = LEDChannel::RED | LEDChannel::GREEN | LEDChannel::BLUE;
  const std::vector<domain::OpticalCalibration> blue_only = {profile("two", 2.0)};
  const std::vector<domain::OpticalCalibration> all = {
      profile("two", 2.0),
      profile("red", 1.0, true, "red"),
      profile("red-bright", 1.5, true, "RED"),
      profile("red-guess", 9.0, false, "RED"),
      profile("green", 0.5, true, "GREEN"),
      profile("green-200", 0.75, true, "GREEN", 200),
  };
  const LedCurrents at_128{.red = 128, .green = 128, .blue = 128};
  struct Case {
    const char* name;
    const std::vector<domain::OpticalCalibration>* calibrations;
    LEDChannel leds;
    LedCurrents currents;
    std::optional<double> dose;
    std::string why;  // what the dose line adds
  };
  const std::vector<Case> cases = {
      {"blue at its current", &blue_only, LEDChannel::BLUE, {.blue = 128}, 2.0, ""},
      {"blue current not confirmed",
       &blue_only,
       LEDChannel::BLUE,
       {},
       std::nullopt,
       "蓝 LED 电流未经设备确认，请先应用 LED 设置"},
      {"blue at another current",
       &blue_only,
       LEDChannel::BLUE,
       {.blue = 255},
       std::nullopt,
       "蓝 LED 电流为 255，标定测于 128"},
      {"red and green without profiles", &blue_only, rgb, at_128, std::nullopt,
       "红 LED 没有匹配且已实测的标定"},
      // The brighter of the two verified red profiles; the unverified one counts for nothing.
      {"three LEDs add", &all, rgb, at_128, 2.0 + 1.5 + 0.5, ""},
      {"green at the other measured current",
       &all,
       rgb,
       {.red = 128, .green = 200, .blue = 128},
       2.0 + 1.5 + 0.75,
       ""},
      {"red current not confirmed",
       &all,
       rgb,
       {.green = 128, .blue = 128},
       std::nullopt,
       "红 LED 电流未经设备确认，请先应用 LED 设置"},
      {"green at a current never measured",
       &all,
       LEDChannel::GREEN | LEDChannel::BLUE,
       {.green = 90, .blue = 128},
       std::nullopt,
       "绿 LED 电流为 90，标定测于 128"},
  };
  const auto one = pattern({rect(0, 0, 10, 10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpticalContext optics{c.calibrations, "two", c.currents};
    const std::vector<PatternLUTEntry> rows = {
        PatternLUTEntry({.exposure_us = 1'000'000, .led_select = c.leds})};
    const SafetyRunEstimate e =
        estimate_sequence_safety({one}, rows, IntensityOutputConfig{}, true, optics, 0.0);
    EXPECT_EQ(e.cycle_dose_mj_mm2, c.dose);
    EXPECT_EQ(e.dose_is_verified, c.dose.has_value());
    const OpticalSummaryLine line =
        sequence_optical_summary({one}, rows, IntensityOutputConfig{}, optics);
    if (c.dose) {
      EXPECT_EQ(line.text, "光学预估：1 个 ROI·帧，单次曝光剂量 " +
                               support::format_value(*c.dose, ".6g") + " mJ/mm²。");
    } else {
      EXPECT_TRUE(line.warning);
      EXPECT_TRUE(line.text.ends_with("的实测标定。" + c.why + "。")) << line.text;
    }
  }
  // Beside a priced row, the line counts the unpriced one and says why.
  const OpticalContext optics{&blue_only, "two", at_128};
  EXPECT_EQ(
      sequence_optical_summary(
          {one}, {second_row(0), PatternLUTEntry({.exposure_us = 1'000'000, .led_select = rgb})},
          IntensityOutputConfig{}, optics)
          .text,
      "光学预估：1 个 ROI·帧，单次曝光剂量 2 mJ/mm²；另有 1 项条件不匹配/未标定；红 LED "
      "没有匹配且已实测的标定。");
}

TEST(SequenceSafety, DoseLine) {
  Fixture f;
  const auto one = pattern({rect(0, 0, 10, 10)});
  struct Case {
    const char* name;
    std::vector<pm::PatternPtr> patterns;
    std::vector<PatternLUTEntry> rows;
    std::string text;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"no rows", {one}, {}, "光学剂量：请先添加序列帧；剂量 = 实测辐照度 × 曝光时间。", false},
      {"one value",
       {one},
       {second_row(0), second_row(0)},
       "光学预估：2 个 ROI·帧，单次曝光剂量 2 mJ/mm²。",
       false},
      {"range and unmatched",
       {pattern({rect(0, 0, 10, 10), rect(0, 0, 10, 10, "three"), rect(0, 0, 5, 5, "", 128)})},
       {second_row(0), PatternLUTEntry({.exposure_us = 333'333})},
       "光学预估：4 个 ROI·帧，单次曝光剂量 0.666666–3 mJ/mm²；另有 2 项条件不匹配/未标定。",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpticalSummaryLine line = f.line(c.patterns, c.rows);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.warning, c.warning);
  }
  EXPECT_TRUE(f.line({pattern({rect(0, 0, 10, 10, "", 128)})}, {second_row(0)}).warning);
  f.calibrations.clear();
  EXPECT_EQ(f.line({one}, {second_row(0)}).text,
            "光学剂量：没有光学校准；当前序列只能表达相对灰度，不能报告 mW/mm² 或 mJ/mm²。");
}

}  // namespace
}  // namespace dlpc900
