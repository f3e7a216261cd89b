// Every record field of a project file, one at a time, at the edges of what a file can hold: the
// file opens and saves the value it holds, or it is refused with a message naming the field.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/domain/optics.hpp"
#include "dlpc900/domain/registration.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/yaml.hpp"

namespace dlpc900 {
namespace project_fields_test {
namespace {

using pattern_model::Pattern;
using pattern_model::ROI;
using support::List;
using support::Map;
using support::Value;

// The three calibrations of the sample share these values and differ in id and mode; callers add
// the halftone or PWM fields. The depth follows the mode: 8 bits for native, 1 bit for the others.
domain::OpticalCalibration measured_calibration(std::string id, std::string mode) {
  domain::OpticalCalibration c;
  c.calibration_id = std::move(id);
  // Reads the member, not the parameter: `id` was moved from in the line above and no longer holds
  // the text. The mode is read from its member below for the same reason.
  c.name = "Blue " + c.calibration_id;
  c.intensity_output_mode = std::move(mode);
  c.bit_depth = c.intensity_output_mode == "native" ? 8 : 1;
  c.wavelength_nm = 470.5;
  c.projected_pixel_pitch_um = 1.25;
  c.verified = true;
  c.points = {{0, 0.0}, {128, 1.25}, {255, 2.5}};
  return c;
}

// One record of every kind the file holds, each field away from its default where it can be.
ExperimentPlan sample_plan() {
  // The parts refer to each other by name, so they must be changed together: the active ids name a
  // calibration and a registration below, and the fluorescence settings name the pattern "图案 A"
  // and the registration "reg-1".
  ExperimentPlan plan;
  // "tag" is a parameter the ROI does not read: earlier releases kept it as the file held it.
  auto roi = std::make_shared<ROI>(
      "rect", Map{{"x", 200}, {"y", 200}, {"w", 100}, {"h", 50}, {"tag", "cell"}});
  roi->name = "Cell 1";
  roi->gray_value = 128;
  roi->requested_intensity_percent = 50.0;
  roi->target_irradiance_mw_mm2 = 1.5;
  roi->target_power_mw = 0.25;
  roi->rotation_deg = 30.0;
  roi->rotation_center_x = 250.0;
  roi->rotation_center_y = 225.5;
  roi->set_ui_scale_percent(150.0);
  auto pattern = std::make_shared<Pattern>("图案 A", std::vector<pattern_model::ROIPtr>{roi});
  pattern->source_rotation_deg = 15.0;
  plan.patterns.push_back(pattern);

  // Values away from the defaults matter: a field that Save dropped would come back as its
  // default, and the difference would show.
  PatternLUTEntryFields row;
  row.exposure_us = 5000;
  row.dark_time_us = 100;
  row.bit_depth = 8;
  row.external_light_percent = 12.5;
  row.daq_marker = 7;
  plan.entries = {PatternLUTEntry(row)};
  plan.trigger_input_1 = Map{{"delay_us", 200}, {"falling_edge", true}};
  plan.trigger_output_2 = Map{{"rising_delay_us", 5}, {"falling_delay_us", 6}, {"invert", true}};
  plan.external_trigger_period_us = 20000;

  domain::OpticalCalibration halftone = measured_calibration("cal-h", "spatial_halftone");
  halftone.halftone_algorithm = "floyd_steinberg";
  domain::OpticalCalibration pwm = measured_calibration("cal-p", "temporal_pwm");
  pwm.pwm_slots = 4;
  pwm.pwm_strategy = "front_loaded";
  // The order fixes the indexes used in the field table: 0 is native, 1 is halftone and 2 is PWM.
  // A calibration added in front would point those rows at the wrong record.
  plan.optical_calibrations = {measured_calibration("cal-n", "native"), halftone, pwm};
  plan.active_calibration_id = "cal-n";

  domain::CameraDmdRegistration reg;
  reg.registration_id = "reg-1";
  reg.name = "相机";
  reg.model = "affine";
  reg.camera_width = 640;
  reg.camera_height = 480;
  reg.camera_roi_x = 8;
  reg.camera_roi_y = 2;
  reg.camera_points = {{0, 0}, {10, 0}, {0, 10}, {10, 10.5}};
  reg.dmd_points = {{100, 100}, {120, 100}, {100, 120}, {120, 121}};
  // Must follow the two point lists it is fitted from. They agree exactly with a scale of 2 and an
  // offset of 100: camera (10, 10.5) gives (120, 121). The error values below are set by hand and
  // do not come from this fit.
  reg.matrix = domain::fit_registration(reg.camera_points, reg.dmd_points, "affine").matrix;
  // The four coefficients are powers of two, up to sign, so a real holds them exactly and the file
  // shows them without rounding.
  reg.distortion_k1 = 0.125;
  reg.distortion_k2 = -0.25;
  reg.distortion_p1 = 0.0625;
  reg.distortion_p2 = -0.03125;
  reg.rms_error_px = 0.5;
  reg.max_error_px = 0.75;
  reg.verified = true;
  plan.camera_dmd_registrations = {reg};
  plan.active_registration_id = "reg-1";

  domain::FluorescenceProcessingConfig fluo;
  fluo.enabled = true;
  fluo.pattern_name = "图案 A";
  fluo.registration_id = "reg-1";
  fluo.background_mode = "constant";
  fluo.background_constant = 12.5;
  fluo.reference_background_path = "/data/background.tif";
  fluo.box_filter_radius = 2;
  fluo.fiber_depixelation_radius = 1;
  fluo.contrast_low_percentile = 1.5;
  fluo.contrast_high_percentile = 99.5;
  fluo.wavelengths = {"488", "561"};
  fluo.interleave_offset = 1;
  fluo.baseline_frames = 20;
  fluo.frame_interval_ms = 33.25;
  // The plan keeps these settings, like the closed-loop rules below, as a plain map and not as the
  // typed object, so they are converted here.
  plan.fluorescence_config = fluo.to_dict().as_map();

  domain::ClosedLoopRule rule;
  rule.rule_id = "r1";
  rule.name = "Rule";
  rule.source_key = "ch1:Cell 1";
  // BETWEEN uses both thresholds, so the rows that change either one have an effect on the
  // interval; 1.5 must stay below 2.5 for the sample itself.
  rule.op = domain::ClosedLoopOperator::BETWEEN;
  rule.threshold = 1.5;
  rule.threshold_high = 2.5;
  rule.consecutive_samples = 3;
  rule.cooldown_ms = 500;
  rule.max_activations = 2;
  rule.retrigger_while_true = true;
  plan.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();

  domain::AdvancedWaveform wave;
  wave.waveform_id = "w1";
  wave.name = "脉冲";
  wave.repeat_count = 2;
  wave.pulses = {{10, 100, 50.5}};
  plan.advanced_waveforms = {wave};

  plan.safety_config = Map{{"limits", SafetyLimits{}.to_dict()}, {"interlock_adapter", ""}};
  // This is a copy of the default limits. The changes below reach the plan only when the copy is
  // put back with set("limits", ...) at the end.
  Map limits = SafetyLimits{}.to_dict().as_map();
  limits.set("max_continuous_exposure_ms", 1000.5);
  limits.set("max_dmd_intensity_percent", 80.25);
  limits.set("watchdog_timeout_ms", 1500);
  plan.safety_config.set("limits", limits);
  plan.remote_control_config = Map{{"port", 8765}, {"rate_limit_per_second", 20}};
  plan.name = "Fields";
  plan.created = "2026-12-01T10:00:00+00:00";
  return plan;
}

// The document of `plan` as Save writes it.
Value saved_document(ExperimentPlan& plan) {
  // Parsing the written text again gives the values as a reader of the file gets them, including
  // any change that the YAML form itself makes.
  return support::parse_yaml(_checked_project_text(plan, "project.yaml"));
}

// Steps of a field path such as "optics.calibrations[1].points[0].gray_value".
std::vector<std::string> path_steps(std::string_view path) {
  // A bracket is kept as a leading '[' on the step, so a list index cannot be mistaken for a map
  // key. "a[1].b" gives "a", "[1", "b"; the dot after the closing bracket finds an empty step,
  // which is skipped.
  std::vector<std::string> steps;
  std::string step;
  for (char c : path) {
    if (c == '.' || c == '[' || c == ']') {
      if (!step.empty()) steps.push_back(step);
      step.clear();
      if (c == '[') step = "[";
      continue;
    }
    step += c;
  }
  if (!step.empty()) steps.push_back(step);
  return steps;
}

// Returns a pointer into `document`, so the caller can read or replace the value in place; it is
// valid while the document lives and its containers are not changed. A missing key, an index past
// the end, or a step that does not fit the container gives null.
Value* value_at(Value& document, std::string_view path) {
  Value* at = &document;
  for (const std::string& step : path_steps(path)) {
    if (step.starts_with('[')) {
      // Drops the '[' marker: "[1" becomes 1.
      const std::size_t index = std::stoul(step.substr(1));
      if (!at->is_list() || index >= at->as_list().size()) return nullptr;
      at = &at->list()[index];
    } else {
      if (!at->is_map()) return nullptr;
      at = at->map().find(step);
      if (!at) return nullptr;
    }
  }
  return at;
}

// The project text of `document` with the field at `path` set to `value`.
std::string edited_yaml(Value document, std::string_view path, const Value& value) {
  // `document` was passed by value, so the edit stays in this copy and each case starts again from
  // the same sample.
  Value* at = value_at(document, path);
  // A mistyped path is an error in the table, not a refused file. std::logic_error is not caught
  // as an Error by the callers, so it cannot pass for a refusal.
  if (!at) throw std::logic_error("no field " + std::string(path));
  *at = value;
  return support::emit_yaml(document);
}

// A number as (sign, significant digits, power of ten of the last digit), for comparing the
// values of an integer, a real and numeric text exactly; nothing for anything else.
std::optional<std::string> exact_decimal(const Value& v) {
  // Comparison goes through decimal text because a real would hide the loss being looked for:
  // 9007199254740993 read as a real becomes 9007199254740992, and the two would compare equal.
  std::string text;
  if (v.is_int()) {
    text = v.int_text();
  } else if (v.is_float()) {
    // Infinities and NaN have no digits and are compared by their text. That makes NaN equal to
    // NaN here, which == on reals would not.
    if (!std::isfinite(v.as_double())) return support::repr_float(v.as_double());
    text = support::repr_float(v.as_double());
  } else if (v.is_text()) {
    // Underscores and white space are left out, so "1_000" has the same value as 1000.
    for (char c : v.as_text())
      if (c != '_' && !std::isspace(static_cast<unsigned char>(c))) text += c;
  } else {
    return std::nullopt;
  }
  bool negative = false;
  std::size_t i = 0;
  // The increment steps over either sign, but only '-' sets the flag, so "+5" equals "5".
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::string digits;
  long long exponent = 0;
  bool point = false, any = false;
  // Collects the digits up to an exponent mark. Each digit after the point lowers the exponent by
  // one; a second point is no digit and ends the attempt, so text like "1.2.3" is not a number.
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    any = true;
    digits += text[i];
    if (point) --exponent;
  }
  // Text without a single digit, such as "", "-" or ".", is not a number.
  if (!any) return std::nullopt;
  if (i < text.size()) {
    try {
      // stoll throws when nothing usable follows the mark or the exponent does not fit; either way
      // the text does not count as a number.
      exponent += std::stoll(text.substr(i + 1));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // With zeros alone, find_first_not_of gives npos and min() turns it into the full length, so
  // everything is erased. Zero then returns without its sign, which makes -0.0 equal to 0.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return std::string("0");
  // Gives each value one form: 5000.0 has the digits 50000 and exponent -1, and 5000 has 5000 and
  // 0; both become "5e3". The first digit is not zero by now, so the loop stops before the string
  // is empty.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return std::string(negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// Selects the edge values for a field and how its saved value is compared. Real and OptionalReal
// are handled alike in both places; Angle shares their edges but also accepts a turned value.
enum class Kind { Real, OptionalReal, Angle, Integer, Flag, Text };

// Whether the saved value is the one the file holds: the same data, or the same number written
// another way (5000.0 and '5000' for 5000), or 0/1 for a flag.
bool same_value(const Value& written, const Value& saved, Kind kind) {
  // first_difference is empty when both are the same data; the rules below are the exceptions that
  // are allowed beyond that.
  if (!support::first_difference(written, saved)) return true;
  if (kind == Kind::Flag) return saved.is_bool() && written.is_int() && written == saved;
  // A bool must not pass for a number: `true` saved as 1 in a number field is a changed value.
  // Text fields get no numeric comparison either, so '5' and 5 stay different there.
  if (written.is_bool() || saved.is_bool() || kind == Kind::Text) return false;
  // An angle is kept as its turn within 0..360 (-90 is kept as 270).
  if (kind == Kind::Angle && written.is_float() && saved.is_float() &&
      std::isfinite(written.as_double()) &&
      std::fmod(written.as_double() + 360.0, 360.0) == saved.as_double())
    return true;
  // Both sides must be numbers. Without that test, two values that are not numbers would compare
  // equal as two empty results.
  const auto a = exact_decimal(written), b = exact_decimal(saved);
  return a && b && *a == *b;
}

// For integers too large for the 64-bit constructor.
Value big(const char* decimal) { return Value::from_decimal(decimal); }

// The edge values of each kind of field.
std::vector<Value> edges(Kind kind) {
  // An edge need not be accepted: verdict() takes either a refusal that names the field or an
  // unchanged save. The lists aim at values that are easily changed without notice, by rounding,
  // clamping, or turning one type into another.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  switch (kind) {
    case Kind::Real:
    case Kind::OptionalReal:
    case Kind::Angle:
      return {Value("1.23456789012345678901"),        // more digits than a real keeps
              Value(std::int64_t{9007199254740993}),  // an integer a real cannot hold exactly
              big("100000000000000000000000000001"),  // beyond 64 bits
              Value(true),
              Value(List{1.5}),
              Value(Map{{"v", 1.5}}),
              Value(nan),
              Value(-inf),
              Value(1e308),
              Value("abc"),
              Value(-1.5),
              Value(),
              Value("0.1"),
              Value(std::int64_t{3})};
    case Kind::Integer:
      // The first is 2^70 and the second -2^70 - 1, both far outside 64 bits. Further down, 2.5
      // would lose its fraction if cut to an integer, and 1e300 is a whole number that no 64-bit
      // integer holds.
      return {big("1180591620717411303424"),
              big("-1180591620717411303425"),
              Value(2.5),
              Value("abc"),
              Value(true),
              Value(List{1}),
              Value(Map{{"v", 1}}),
              Value(-1),
              Value(),
              Value(1e300)};
    case Kind::Flag:
      // Each of these has an obvious truth value, though none is a bool; the text "false" would
      // even turn into true if any non-empty text counted as true.
      return {Value(2), Value("false"), Value(List{true}), Value(1.0)};
    case Kind::Text:
      // Wrong types for text, and 2^64, a number that could be turned into text or lose digits on
      // the way.
      return {Value(List{"a"}), Value(Map{{"a", "b"}}), big("18446744073709551616")};
  }
  // Every Kind returns above; this line is for the language, which allows an enum to hold other
  // values.
  return {};
}

// One row of the table below. The last three members have defaults, so most rows give a path and a
// kind, and perhaps the message words.
struct Field {
  const char* path;
  Kind kind;
  // Words of the record's own message for the field, when it names the field so.
  const char* named = nullptr;
  // Values that the window could not hold as they are: these must be refused.
  std::vector<Value> refused = {};
  // Values that earlier releases opened and saved: these must open and save unchanged.
  std::vector<Value> kept = {};
};

// Each path must exist in the saved document of sample_plan(), or the test stops at that row. Some
// rows depend on parts that the sample does not set itself, such as the workflow nodes, which Save
// writes anyway. A new record field needs a value in sample_plan() and a row here. The quoted
// words are matched as a part of the message, so rewording a message in the library can make its
// rows fail.
const Field kFields[] = {
    // Optical calibrations: native, halftone and PWM.
    {"optics.calibrations[0].wavelength_nm", Kind::OptionalReal, "波长"},
    {"optics.calibrations[0].projected_pixel_pitch_um", Kind::OptionalReal, "像素尺寸"},
    {"optics.calibrations[0].led_current_code", Kind::Integer, "LED 电流代码"},
    {"optics.calibrations[0].bit_depth", Kind::Integer, "标定位深"},
    {"optics.calibrations[0].verified", Kind::Flag},
    {"optics.calibrations[0].points[1].gray_value", Kind::Integer, "标定灰度"},
    {"optics.calibrations[0].points[1].irradiance_mw_mm2", Kind::Real, "标定辐照度"},
    {"optics.calibrations[0].name", Kind::Text},
    {"optics.calibrations[0].led_channel", Kind::Text},
    {"optics.calibrations[1].halftone_algorithm", Kind::Text, "半色调算法"},
    {"optics.calibrations[1].bit_depth", Kind::Integer, "标定位深", {}, {Value(8), Value(2)}},
    {"optics.calibrations[2].pwm_slots", Kind::Integer, "PWM 子帧数"},
    {"optics.calibrations[2].pwm_strategy", Kind::Text, "PWM 排列策略"},
    {"optics.calibrations[2].bit_depth", Kind::Integer, "标定位深", {}, {Value(8), Value(2)}},
    {"optics.active_calibration_id", Kind::Text},
    // Camera registration.
    {"camera_dmd_registration.profiles[0].camera_points[1][0]", Kind::Real, "坐标"},
    {"camera_dmd_registration.profiles[0].dmd_points[3][1]", Kind::Real, "坐标"},
    {"camera_dmd_registration.profiles[0].matrix[0][2]", Kind::Real, "矩阵"},
    {"camera_dmd_registration.profiles[0].distortion.k1", Kind::Real, "畸变系数"},
    {"camera_dmd_registration.profiles[0].distortion.k2", Kind::Real, "畸变系数"},
    {"camera_dmd_registration.profiles[0].distortion.p1", Kind::Real, "畸变系数"},
    {"camera_dmd_registration.profiles[0].distortion.p2", Kind::Real, "畸变系数"},
    {"camera_dmd_registration.profiles[0].rms_error_px", Kind::OptionalReal, "RMS 标定误差"},
    {"camera_dmd_registration.profiles[0].max_error_px", Kind::OptionalReal, "最大标定误差"},
    {"camera_dmd_registration.profiles[0].camera_width", Kind::Integer, "相机图像宽度"},
    {"camera_dmd_registration.profiles[0].camera_roi.x",
     Kind::Integer,
     "相机 ROI",
     {},
     {Value(131072), Value(200000)}},
    {"camera_dmd_registration.profiles[0].camera_roi.y",
     Kind::Integer,
     "相机 ROI",
     {},
     {Value(131072), Value(200000)}},
    {"camera_dmd_registration.profiles[0].verified", Kind::Flag},
    {"camera_dmd_registration.profiles[0].name", Kind::Text},
    {"camera_dmd_registration.active_registration_id", Kind::Text},
    // Closed loop.
    {"closed_loop.rules[0].threshold", Kind::Real, "区间上限"},
    {"closed_loop.rules[0].threshold_high", Kind::Real, "区间上限"},
    {"closed_loop.rules[0].consecutive_samples", Kind::Integer, "连续"},
    {"closed_loop.rules[0].cooldown_ms", Kind::Integer, "冷却"},
    {"closed_loop.rules[0].max_activations", Kind::Integer, "触发次数"},
    {"closed_loop.rules[0].enabled", Kind::Flag},
    {"closed_loop.rules[0].retrigger_while_true", Kind::Flag},
    {"closed_loop.rules[0].name", Kind::Text},
    // Workflow nodes.
    {"workflow.nodes[1].x", Kind::Real, "节点坐标"},
    {"workflow.nodes[1].y", Kind::Real, "节点坐标"},
    {"workflow.nodes[1].name", Kind::Text},
    {"workflow.edges[0].target", Kind::Text},
    // Fluorescence settings and what they name.
    {"fluorescence_analysis.enabled", Kind::Flag},
    {"fluorescence_analysis.pattern_name", Kind::Text},
    {"fluorescence_analysis.registration_id", Kind::Text},
    {"fluorescence_analysis.reference_background_path", Kind::Text},
    {"fluorescence_analysis.background_constant", Kind::Real, "背景常数"},
    {"fluorescence_analysis.contrast_low_percentile", Kind::Real, "对比度百分位"},
    {"fluorescence_analysis.contrast_high_percentile", Kind::Real, "对比度百分位"},
    {"fluorescence_analysis.frame_interval_ms", Kind::Real, "帧间隔"},
    {"fluorescence_analysis.box_filter_radius", Kind::Integer, "Box filter"},
    {"fluorescence_analysis.baseline_frames", Kind::Integer, "基线帧数"},
    {"fluorescence_analysis.interleave_offset", Kind::Integer, "去交织"},
    // An ROI, its pattern and its row.
    {"patterns[0].rois[0].rotation_deg", Kind::Angle, "旋转角度"},
    {"patterns[0].rois[0].requested_intensity_percent", Kind::OptionalReal},
    {"patterns[0].rois[0].target_irradiance_mw_mm2", Kind::OptionalReal},
    {"patterns[0].rois[0].target_power_mw", Kind::OptionalReal},
    {"patterns[0].rois[0].rotation_center_x", Kind::OptionalReal},
    {"patterns[0].rois[0].gray_value", Kind::Integer, "ROI 灰度"},
    {"patterns[0].rois[0].enabled", Kind::Flag},
    {"patterns[0].rois[0].params.x", Kind::Integer, "矩形"},
    {"patterns[0].rois[0].params.w", Kind::Integer, "矩形"},
    {"patterns[0].rois[0].params.tag", Kind::Text, {}, {}, {big("18446744073709551616")}},
    {"patterns[0].source_rotation_deg", Kind::Angle},
    {"patterns[0].source_threshold", Kind::Integer},
    {"sequence.entries[0].exposure_us", Kind::Integer},
    {"sequence.entries[0].dark_time_us", Kind::Integer},
    {"sequence.entries[0].bit_depth", Kind::Integer},
    {"sequence.entries[0].external_light_percent", Kind::OptionalReal},
    {"sequence.entries[0].daq_marker", Kind::Integer},
    {"sequence.entries[0].invert_pattern", Kind::Flag},
    {"sequence.external_trigger_period_us", Kind::Integer},
    {"sequence.intensity_output.pwm_slots", Kind::Integer, "PWM 子帧数"},
    {"triggers.input_1.delay_us", Kind::Integer},
    {"triggers.output_2.rising_delay_us", Kind::Integer},
    // Waveforms.
    {"advanced_waveforms[0].repeat_count", Kind::Integer, "重复次数"},
    {"advanced_waveforms[0].pulses[0].delay_before_us", Kind::Integer, "脉冲前间隔"},
    {"advanced_waveforms[0].pulses[0].width_us", Kind::Integer, "脉宽"},
    {"advanced_waveforms[0].pulses[0].amplitude_percent", Kind::Real, "脉冲幅值"},
    {"advanced_waveforms[0].name", Kind::Text},
    // Limits.
    {"safety.limits.max_continuous_exposure_ms", Kind::OptionalReal},
    {"safety.limits.max_cycle_dose_mj_mm2", Kind::OptionalReal},
    {"safety.limits.max_cumulative_dose_mj_mm2", Kind::OptionalReal},
    {"safety.limits.max_dmd_intensity_percent", Kind::OptionalReal},
    {"safety.limits.max_external_light_percent", Kind::OptionalReal},
    {"safety.limits.watchdog_timeout_ms", Kind::Integer},
    {"safety.limits.require_interlock_closed", Kind::Flag},
    {"safety.limits.require_hardware_watchdog", Kind::Flag},
    {"safety.interlock_adapter", Kind::Text},
    {"remote_control.port", Kind::Integer},
};

// The last named step of a path: "k1" for "...distortion.k1", "camera_points" for "...[1][0]".
// A record's own message may name its field by that key alone.
std::string last_key(std::string_view path) {
  // Goes back from the end past the list indexes to the nearest key.
  const std::vector<std::string> steps = path_steps(path);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (!it->starts_with('[')) return *it;
  return {};
}

// Lists and maps are shown as JSON so that a failure message keeps their structure.
std::string shown(const Value& v) {
  return v.is_list() || v.is_map() ? support::dump_json(v)
                                   : support::repr_value(support::py_str(v));
}

// What became of one edited file: empty when it opened and saved the value it holds, or was
// refused naming the field; otherwise what went wrong.
std::string verdict(const Value& document, const Field& field, const Value& edge,
                    bool must_refuse) {
  // The edited text is parsed once more, and the comparison uses the value found there. Writing
  // the edge as YAML may change its form, and the loader can be judged only by what the text
  // holds.
  const std::string text = edited_yaml(document, field.path, edge);
  Value written_document = support::parse_yaml(text);
  const Value written = *value_at(written_document, field.path);
  ExperimentPlan plan;
  try {
    // Only an Error counts as a refusal. Any other exception leaves this function and fails the
    // test, so a crash in the loader is not taken for a polite refusal.
    plan = load_yaml_bytes(text, "edited.yaml", default_pattern_factory());
  } catch (const Error& e) {
    const std::string message = e.what();
    // The field counts as named by its full path, by its last key, or by the record's own words
    // from the table. For "...distortion.k1" the key "k1" is enough.
    const bool named = message.find(field.path) != std::string::npos ||
                       message.find(last_key(field.path)) != std::string::npos ||
                       (field.named && message.find(field.named) != std::string::npos);
    return named ? "" : "refused without naming the field: " + message;
  }
  // Comes before the save: for these values opening is already wrong, whatever Save would write.
  if (must_refuse) return "opened, though the window cannot hold it";
  Value saved_back;
  try {
    // A file that opens but cannot be saved would trap the user's work, so this is a failure even
    // though the message may name the field.
    saved_back = saved_document(plan);
  } catch (const Error& e) {
    return std::string("opened, then Save failed: ") + e.what();
  }
  const Value* saved = value_at(saved_back, field.path);
  if (!saved) return "opened, and Save left the field out";
  if (same_value(written, *saved, field.kind)) return "";
  return "opened as " + shown(*saved);
}

// Whether the file with `edge` at the field opens (and so, by `verdict`, saves it unchanged).
bool opens_unchanged(const Value& document, const Field& field, const Value& edge) {
  // verdict() is also empty for a well-worded refusal, so it cannot tell whether a kept value was
  // opened. This answers that one question and leaves the comparison to verdict().
  try {
    load_yaml_bytes(edited_yaml(document, field.path, edge), "edited.yaml",
                    default_pattern_factory());
    return true;
  } catch (const Error&) {
    return false;
  }
}

TEST(ProjectFieldsTest, EachRecordFieldOpensAsWrittenOrIsRefusedNamingIt) {
  ExperimentPlan plan = sample_plan();
  // The saved form is the baseline, not the plan itself, so every path and value in the table is
  // one that Save writes.
  const Value document = saved_document(plan);
  // The sample itself opens and saves every field unchanged.
  ExperimentPlan reopened =
      load_yaml_bytes(support::emit_yaml(document), "sample.yaml", default_pattern_factory());
  // An ASSERT because each row builds on it: if the untouched sample changed on its way through,
  // every row could fail for a reason that has nothing to do with its field.
  ASSERT_FALSE(support::first_difference(document, saved_document(reopened)));
  int rows = 0, failed = 0;
  for (const Field& field : kFields) {
    // value_at() needs a document it may change, and the baseline is const.
    Value copy = document;
    ASSERT_TRUE(value_at(copy, field.path)) << field.path;
    std::vector<std::pair<Value, bool>> cases;
    for (const Value& edge : edges(field.kind)) cases.emplace_back(edge, false);
    for (const Value& edge : field.refused) cases.emplace_back(edge, true);
    // Cases from this index on are the kept ones, which must open and not merely be refused with a
    // good message.
    const std::size_t kept_from = cases.size();
    for (const Value& edge : field.kept) cases.emplace_back(edge, false);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& [edge, must_refuse] = cases[i];
      ++rows;
      std::string outcome = verdict(document, field, edge, must_refuse);
      // Runs only when verdict() found nothing wrong, so its more exact message is not replaced by
      // this one.
      if (outcome.empty() && i >= kept_from && !opens_unchanged(document, field, edge))
        outcome = "refused, though earlier releases opened and saved it";
      if (outcome.empty()) continue;
      ++failed;
      // Does not stop the loop, so one run lists every failing field and value.
      ADD_FAILURE() << field.path << " = " << shown(edge) << ": " << outcome;
    }
  }
  std::cout << rows << " rows, " << failed << " failed\n";
}

// A row's depth outside 1..8 is refused with the number the file holds, not the nearest one the
// row could hold.
TEST(ProjectFieldsTest, ARowDepthOutsideItsRangeIsRefusedWithTheFilesNumber) {
  // The depths are the largest 64-bit integer, 2^31, the two neighbours of the valid range, and
  // -2^31 - 1. Cut to 32 bits, 2^31 would become -2147483648, and clamped it would become
  // 2147483647; the message must show neither.
  ExperimentPlan plan = sample_plan();
  const Value document = saved_document(plan);
  for (const Value& depth : {Value(std::int64_t{9223372036854775807}), Value(2147483648LL),
                             Value(9), Value(0), Value(-2147483649LL)}) {
    const std::string text = edited_yaml(document, "sequence.entries[0].bit_depth", depth);
    try {
      // Only ValueError is caught, so a refusal of another type leaves the test as a failure.
      load_yaml_bytes(text, "edited.yaml", default_pattern_factory());
      ADD_FAILURE() << "opened with bit depth " << depth.int_text();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "bit_depth must be 1..8, got " + depth.int_text());
    }
  }
}

}  // namespace
}  // namespace project_fields_test
}  // namespace dlpc900
