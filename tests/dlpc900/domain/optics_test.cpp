/*
 * Checks how an optical calibration turns gray values into irradiance and back, and how areas,
 * doses and energies follow from it. A small two-point profile is the starting material for the
 * calibration tests, which copy it, change a field or two and compare either the result or the
 * full error text. From there the tests move on to validation, comparison with the current output
 * configuration, ROI estimates and the stored dictionary form. Error texts are compared word for
 * word, so rewording a message in the library breaks these tests.
 */
#include "dlpc900/domain/optics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"

namespace dlpc900::domain {
namespace {

using support::List;
using support::Map;
using support::Value;

// Turns the outcome of a call into one string, so a table of cases can be checked with plain
// equality. Only the library's Error is caught; another exception type escapes to the test
// framework. A call that throws nothing yields "(no error)", which then shows up as a readable
// mismatch.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "(no error)";
}

// The points are deliberately stored in descending gray order, so lookups and serialization must
// not rely on the order given. Other tests lean on there being exactly two points, one of them at
// gray 0.
OpticalCalibration profile(bool verified = true) {
  OpticalCalibration c;
  c.calibration_id = "cal-1";
  c.name = "Blue 470";
  c.points = {{2, 1.0}, {0, 0.0}};
  c.verified = verified;
  return c;
}

TEST(OpticalCalibration, InterpolatesBothWays) {
  // The line rises 0.5 per gray step, so 0.25 maps to gray 0.5 and 0.75 to gray 1.5, both exact
  // ties in binary.
  const OpticalCalibration c = profile();
  EXPECT_EQ(c.irradiance_for_gray(1), 0.5);
  EXPECT_EQ(c.irradiance_for_gray(2), 1.0);
  EXPECT_EQ(c.gray_for_irradiance(0.25), 0);  // 0.5 rounds to even
  EXPECT_EQ(c.gray_for_irradiance(0.75), 2);  // 1.5 rounds to even
  EXPECT_EQ(c.gray_for_irradiance(1.0), 2);

  OpticalCalibration wide = profile();
  // Here one gray step is worth 0.01, which puts 1.915 halfway between 191 and 192. A formula that
  // landed slightly under 191.5 would return 191, so the order of the arithmetic matters.
  wide.points = {{0, 0.0}, {255, 2.55}};
  EXPECT_EQ(wide.gray_for_irradiance(1.915), 192);  // 191.5 rounds to even

  const OpticalCalibration unverified = profile(false);
  const double inf = std::numeric_limits<double>::infinity();
  // Gray 3 is a legal gray outside the measured points, while 256 is no legal gray at all, and the
  // two get different messages. Infinity is likewise refused as non-finite before the calibrated
  // range is considered.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { c.irradiance_for_gray(3); }, "ValueError: 灰度 3 超出标定范围 0..2"},
      {[&] { c.irradiance_for_gray(256); }, "ValueError: ROI 灰度必须位于 0..255"},
      {[&] { c.gray_for_irradiance(1.5); }, "ValueError: 辐照度 1.5 mW/mm² 超出标定范围 0..1"},
      {[&] { c.gray_for_irradiance(-0.1); }, "ValueError: 目标辐照度必须是非负有限数值"},
      {[&] { c.gray_for_irradiance(inf); }, "ValueError: 目标辐照度必须是非负有限数值"},
      {[&] { unverified.irradiance_for_gray(1); },
       "ValueError: 光学校准尚未标记为已实测，不能计算绝对光强"},
      {[&] { unverified.gray_for_irradiance(0.5); },
       "ValueError: 光学校准尚未标记为已实测，不能反算灰度"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(message_of(call), message);

  // A flat step still serves gray to irradiance, but not the inverse.
  OpticalCalibration flat = profile();
  // Gray 15 lies between two equal readings and interpolates to 1.0. The inverse is refused even
  // for 0.5, which sits on the rising part, because the whole curve has to increase strictly.
  flat.points = {{0, 0.0}, {10, 1.0}, {20, 1.0}};
  EXPECT_EQ(flat.irradiance_for_gray(15), 1.0);
  EXPECT_EQ(message_of([&] { flat.gray_for_irradiance(0.5); }),
            "ValueError: 反向换算要求标定辐照度随灰度严格递增");
}

TEST(OpticalCalibration, ValidationInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every edit spoils a profile that is otherwise valid, so the message shows which rule fired.
  // Matching is case-sensitive ("Native" fails), and the ideographic space U+3000 counts as blank.
  const std::pair<std::function<void(OpticalCalibration&)>, std::string> cases[] = {
      {[](auto& c) { c.calibration_id = " \t"; }, "光学校准 ID 不能为空"},
      {[](auto& c) { c.name = "\u3000"; }, "光学校准名称不能为空"},
      {[](auto& c) { c.led_current_code = 256; }, "标定 LED 电流代码必须位于 0..255"},
      {[](auto& c) { c.bit_depth = 0; }, "标定位深必须位于 1..8"},
      {[](auto& c) { c.intensity_output_mode = "Native"; }, "光学校准灰度输出方式无效"},
      {[](auto& c) { c.halftone_algorithm = "bayer2"; }, "光学校准半色调算法无效"},
      {[](auto& c) { c.pwm_slots = 3; }, "光学校准 PWM 子帧数必须是 2、4、8 或 16"},
      {[](auto& c) { c.pwm_strategy = "random"; }, "光学校准 PWM 排列策略无效"},
      {[](auto& c) { c.wavelength_nm = 0.0; }, "波长必须是大于 0 的有限数值"},
      {[=](auto& c) { c.projected_pixel_pitch_um = nan; }, "样品面像素尺寸必须是大于 0 的有限数值"},
      {[](auto& c) { c.points.pop_back(); }, "光学校准至少需要两个测量点"},
      {[](auto& c) {
         // Gray 0 is already present with irradiance 0.0. Uniqueness therefore concerns the gray
         // alone, and a differing irradiance does not make the point acceptable.
         c.points.push_back({0, 0.5});
       },
       "光学校准中的灰度值必须唯一"},
      {[](auto& c) {
         c.points.push_back({256, 0.5});
       },
       "标定灰度必须位于 0..255"},
      {[=](auto& c) {
         // NaN compares false against everything, so a bare "less than zero" test would let it
         // through; it needs the separate finite check.
         c.points.push_back({5, nan});
       },
       "标定辐照度必须是有限数值"},
      {[](auto& c) {
         c.points.push_back({5, -1.0});
       },
       "标定辐照度不能为负数"},
  };
  for (const auto& [edit, message] : cases) {
    // A fresh profile per case keeps one edit from leaking into the next.
    OpticalCalibration c = profile();
    edit(c);
    EXPECT_EQ(message_of([&] { c.validate(); }), "ValueError: " + message);
  }
  EXPECT_NO_THROW(profile().validate());
}

TEST(OpticalCalibration, OutputConfigMismatch) {
  const OpticalCalibration native = profile();
  const IntensityOutputConfig native_config;
  const IntensityOutputConfig halftone{.mode = IntensityOutputMode::SPATIAL_HALFTONE};
  const IntensityOutputConfig pwm{.mode = IntensityOutputMode::TEMPORAL_PWM};

  // A mismatch comes back as text and a match as nullopt. In native mode an absent bit depth skips
  // the depth comparison instead of counting as a difference.
  EXPECT_EQ(native.output_config_mismatch(native_config, 8), std::nullopt);
  EXPECT_EQ(native.output_config_mismatch(native_config, 7), "标定位深为 8，当前有效位深为 7");
  EXPECT_EQ(native.output_config_mismatch(native_config, std::nullopt), std::nullopt);
  EXPECT_EQ(native.output_config_mismatch(halftone, 8),
            "标定输出方式为 native，当前为 spatial_halftone");

  OpticalCalibration half = profile();
  half.intensity_output_mode = "spatial_halftone";
  // Halftone output has an effective depth of 1 whatever is passed in. Once the profile says 1,
  // the argument 8 below no longer causes a depth complaint.
  EXPECT_EQ(half.output_config_mismatch(halftone, std::nullopt), "标定位深为 8，当前有效位深为 1");
  half.bit_depth = 1;
  EXPECT_EQ(half.output_config_mismatch(halftone, 8),
            "旧标定未记录半色调算法，请在光学校准页重新确认并保存");
  half.halftone_algorithm = "bayer4";
  EXPECT_EQ(half.output_config_mismatch(halftone, 8), "标定半色调算法为 bayer4，当前为 bayer8");
  half.halftone_algorithm = "bayer8";
  EXPECT_EQ(half.output_config_mismatch(halftone, 8), std::nullopt);

  OpticalCalibration timed = profile();
  timed.intensity_output_mode = "temporal_pwm";
  timed.bit_depth = 1;
  timed.pwm_slots = 8;
  EXPECT_EQ(timed.output_config_mismatch(pwm, std::nullopt),
            "旧标定未记录 PWM 槽数/排列，请在光学校准页重新确认并保存");
  timed.pwm_strategy = "front_loaded";
  // Slots (8 against 4) and strategy (front_loaded against balanced) both differ here, and the
  // slots are reported first. With the default 8 slots the strategy difference surfaces.
  EXPECT_EQ(timed.output_config_mismatch(
                {.mode = IntensityOutputMode::TEMPORAL_PWM, .pwm_slots = 4}, std::nullopt),
            "标定 PWM 为 8 槽，当前为 4 槽");
  EXPECT_EQ(timed.output_config_mismatch(pwm, std::nullopt),
            "标定 PWM 排列为 front_loaded，当前为 balanced");
  timed.pwm_strategy = "balanced";
  EXPECT_EQ(timed.output_config_mismatch(pwm, 8), std::nullopt);
  // An invalid configuration throws instead of being reported as a mismatch, even though its
  // default native mode already differs from this profile.
  EXPECT_EQ(message_of([&] { timed.output_config_mismatch({.pwm_slots = 5}, 8); }),
            "ValueError: 时间 PWM 子帧数必须是 2、4、8 或 16");
}

TEST(OpticalEstimate, AreasDoseAndEnergy) {
  // The area is the analytic pi * r², not a count of covered pixels, hence a fractional "pixel
  // count".
  EXPECT_DOUBLE_EQ(roi_pixel_count("circle", Map{{"cx", 50}, {"cy", 50}, {"radius", 10}}),
                   314.1592653589793);
  EXPECT_EQ(roi_pixel_count("rect", Map{{"x", 0}, {"y", 0}, {"w", 20}, {"h", 5}}), 100.0);
  const Value square = List{List{0, 0}, List{10, 0}, List{10, 10}, List{0, 10}};
  EXPECT_EQ(roi_pixel_count("polygon", Map{{"vertices", square}}), 100.0);
  // In this vertex order the cross products sum to -12. Half of that is -6, so the sign has to be
  // dropped to get the area 6.
  const Value clockwise = List{List{0, 0}, List{0, 4}, List{3, 0}};
  EXPECT_EQ(roi_pixel_count("polygon", Map{{"vertices", clockwise}}), 6.0);

  const std::pair<std::function<void()>, std::string> errors[] = {
      {[] {
         roi_pixel_count("circle", Map{{"radius", -1}});
       },
       "ROI 半径不能为负数"},
      {[] {
         roi_pixel_count("rect", Map{{"w", 2}, {"h", -1}});
       },
       "ROI 宽度和高度不能为负数"},
      {[] {
         roi_pixel_count("polygon", Map{{"vertices", List{List{0, 0}, List{1, 1}}}});
       },
       "多边形 ROI 至少需要 3 个顶点"},
      {[] { roi_pixel_count("mask", Map{}); }, "不支持的 ROI 类型: 'mask'"},
      {[] { dose_mj_mm2(-1.0, 10); }, "辐照度必须是非负有限数值"},
      {[] { dose_mj_mm2(1.0, -10); }, "曝光时间不能为负数"},
  };
  for (const auto& [call, message] : errors) EXPECT_EQ(message_of(call), "ValueError: " + message);

  // 50000 µs is 0.05 s, and 0.5 mW/mm² over 0.05 s gives 0.025 mJ/mm².
  EXPECT_EQ(dose_mj_mm2(0.5, 50000), 0.025);

  OpticalCalibration c = profile();
  c.points = {{0, 0.0}, {255, 1.0}};
  const Map circle{{"cx", 100}, {"cy", 100}, {"radius", 10}};
  // Without a pixel pitch the ROI has no physical size. Irradiance and dose are still known, while
  // area, power and energy stay unset.
  const auto bare = estimate_roi_stimulus(c, "circle", circle, 255, 50000);
  EXPECT_EQ(bare.irradiance_mw_mm2, 1.0);
  EXPECT_EQ(bare.dose_mj_mm2, 0.05);
  EXPECT_EQ(bare.gray_value, 255);
  EXPECT_EQ(bare.exposure_us, 50000);
  EXPECT_FALSE(bare.roi_area_mm2 || bare.power_mw || bare.energy_mj);

  c.projected_pixel_pitch_um = 6.5;
  // 6.5 µm is 0.0065 mm, squared 4.225e-05 mm². Times 314.159 pixels this gives the ROI area of
  // about 0.0132732 mm² expected below.
  EXPECT_DOUBLE_EQ(*c.projected_pixel_area_mm2(), 4.225e-05);
  const auto full = estimate_roi_stimulus(c, "circle", circle, 255, 50000);
  EXPECT_NEAR(*full.roi_area_mm2, 0.0132732, 1e-7);
  // At 1.0 mW/mm² power and area are numerically equal, and 0.05 s of exposure turns that power
  // into energy.
  EXPECT_DOUBLE_EQ(*full.power_mw, *full.roi_area_mm2);
  EXPECT_DOUBLE_EQ(*full.energy_mj, *full.power_mw * 0.05);
  // The gray is checked before the shape, so a mask never gets a dose.
  EXPECT_EQ(message_of([&] { estimate_roi_stimulus(c, "mask", Map{}, 255, 1000); }),
            "ValueError: 不支持的 ROI 类型: 'mask'");
  c.verified = false;
  EXPECT_EQ(message_of([&] { estimate_roi_stimulus(c, "mask", Map{}, 255, 1000); }),
            "ValueError: 光学校准尚未标记为已实测，不能计算绝对光强");
}

TEST(OpticalCalibrationDict, StoredFormRoundTrip) {
  OpticalCalibration c = profile(false);
  c.halftone_algorithm = "bayer8";
  c.pwm_slots = 16;
  c.projected_pixel_pitch_um = 6.5;
  c.notes = "备注";
  // The text pins the key order, null for unset fields and points sorted by gray, although the
  // profile holds them in descending order. An unverified profile can be stored too.
  EXPECT_EQ(support::dump_json(calibration_to_dict(c), {.ensure_ascii = false}),
            R"({"id": "cal-1", "name": "Blue 470", "led_channel": "BLUE", "wavelength_nm": 470.0, )"
            R"("led_current_code": 128, "bit_depth": 8, "intensity_output_mode": "native", )"
            R"("halftone_algorithm": "bayer8", "pwm_slots": 16, "pwm_strategy": null, )"
            R"("measurement_plane": "sample", "projected_pixel_pitch_um": 6.5, "verified": false, )"
            R"("instrument": "", "measured_at": "", "points": [{"gray_value": 0, )"
            R"("irradiance_mw_mm2": 0.0}, {"gray_value": 2, "irradiance_mw_mm2": 1.0}], )"
            R"("notes": "备注"})");
  // Equality sees point order, so the expected value is the swapped copy. A second trip starting
  // from sorted points must change nothing.
  OpticalCalibration sorted = c;
  std::swap(sorted.points[0], sorted.points[1]);
  EXPECT_EQ(calibration_from_dict(calibration_to_dict(c)), sorted);
  EXPECT_EQ(calibration_from_dict(calibration_to_dict(sorted)), sorted);
}

TEST(OpticalCalibrationDict, Reading) {
  const Value points = List{Map{{"gray_value", 0}, {"irradiance_mw_mm2", 0}},
                            Map{{"gray_value", "5"}, {"irradiance_mw_mm2", "0.5"}}};
  // Reading is lenient: numbers may arrive as text or as whole doubles, and an empty string or
  // null leaves an optional field unset. ID, channel and plane are trimmed and the channel is
  // upper-cased, but notes keep their spaces.
  const OpticalCalibration c = calibration_from_dict(Map{{"id", " cal-2 "},
                                                         {"name", "Two"},
                                                         {"led_channel", "  blue "},
                                                         {"measurement_plane", " slide "},
                                                         {"pwm_slots", ""},
                                                         {"halftone_algorithm", Value()},
                                                         {"led_current_code", 200.0},
                                                         {"verified", 1},
                                                         {"notes", "  kept  "},
                                                         {"points", points}});
  EXPECT_EQ(c.calibration_id, "cal-2");
  EXPECT_EQ(c.led_channel, "BLUE");
  EXPECT_EQ(c.measurement_plane, "slide");
  EXPECT_EQ(c.notes, "  kept  ");
  // A missing wavelength reads as unset, although a freshly built profile starts at 470. A missing
  // bit depth does fall back to 8.
  EXPECT_FALSE(c.wavelength_nm);
  EXPECT_FALSE(c.pwm_slots);
  EXPECT_FALSE(c.halftone_algorithm);
  EXPECT_EQ(c.led_current_code, 200);
  EXPECT_EQ(c.bit_depth, 8);
  EXPECT_TRUE(c.verified);
  EXPECT_EQ(c.points, (std::vector<CalibrationPoint>{{0, 0.0}, {5, 0.5}}));

  // The shape of the points is checked before the blank ID. Missing point values are not taken as
  // zero but fail the range checks, with the gray complaint winning even when the first point
  // lacks its irradiance.
  const std::pair<Value, std::string> errors[] = {
      {List{}, "TypeError: 光学校准记录必须是映射"},
      {Map{{"points", Map{}}}, "TypeError: 光学校准 points 必须是列表"},
      {Map{{"points", List{Map{}, 3}}}, "TypeError: 光学校准 points[1] 必须是映射"},
      {Map{{"id", "a"}, {"name", "b"}, {"points", List{Map{{"gray_value", 1}}, Map{}}}},
       "ValueError: 标定灰度必须位于 0..255"},
      {Map{{"id", "a"},
           {"name", "b"},
           {"points",
            List{Map{{"gray_value", 1}, {"irradiance_mw_mm2", 0}}, Map{{"gray_value", 2}}}}},
       "ValueError: 标定辐照度不能为负数"},
      {Map{{"id", "a"}, {"name", "b"}, {"wavelength_nm", "blue"}},
       "ValueError: could not convert string to float: 'blue'"},
      {Map{{"name", "b"}}, "ValueError: 光学校准 ID 不能为空"},
  };
  // The explicit init-capture gives the lambda an ordinary reference, which also works where a
  // structured binding cannot be captured by name.
  for (const auto& [raw, message] : errors)
    EXPECT_EQ(message_of([&raw = raw] { calibration_from_dict(raw); }), message);
}

}  // namespace
}  // namespace dlpc900::domain
