/*
 * Turns measured gray-to-irradiance points into optical estimates for a stimulated region. A
 * stored mapping is read into a calibration and validated; irradiance then comes from linear
 * interpolation between the measured points, or gray from the inverse, never from extrapolation.
 * Dose follows from irradiance and exposure, while area, power and energy also need the projected
 * pixel pitch. A separate check tells whether the current output settings match those the
 * calibration was measured with. Nothing here keeps state between calls, and broken rules surface
 * as exceptions.
 */
#include "dlpc900/domain/optics.hpp"

#include <QString>
#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::domain {

using support::format;
using support::Value;

namespace {

// Six significant digits at most, so it serves messages only; 0.12345678 prints as 0.123457.
std::string general(double value) { return format("%g", value); }

// Going through QString lets trimming and upper-casing work on Unicode characters rather than
// bytes, so an ideographic space around a name is trimmed too.
QString qtext(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
std::string trimmed(const std::string& text) { return qtext(text).trimmed().toStdString(); }
bool is_blank(const std::string& text) { return qtext(text).trimmed().isEmpty(); }

// These spellings must stay equal to what to_value() gives for the matching enum, because
// output_config_mismatch compares the stored text with it directly.
bool is_halftone_value(const std::string& text) {
  return text == "bayer4" || text == "bayer8" || text == "floyd_steinberg";
}
bool is_strategy_value(const std::string& text) {
  return text == "balanced" || text == "front_loaded";
}
bool is_mode_value(const std::string& text) {
  return text == "native" || text == "spatial_halftone" || text == "temporal_pwm";
}

// A strict weak order even for NaN irradiances (they sort last), which validation then refuses.
bool point_less(const CalibrationPoint& a, const CalibrationPoint& b) {
  if (a.gray_value != b.gray_value) return a.gray_value < b.gray_value;
  const bool a_nan = std::isnan(a.irradiance_mw_mm2), b_nan = std::isnan(b.irradiance_mw_mm2);
  // A plain < would make NaN equivalent to every number: 1 ~ NaN and NaN ~ 2, yet 1 < 2. That
  // breaks the ordering std::stable_sort requires. Two NaNs compare as equivalent here.
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.irradiance_mw_mm2 < b.irradiance_mw_mm2;
}

// Works on a copy, so the caller's points keep their order and may be entered in any sequence.
std::vector<CalibrationPoint> sorted_points(const std::vector<CalibrationPoint>& points) {
  std::vector<CalibrationPoint> out = points;
  std::stable_sort(out.begin(), out.end(), point_less);
  return out;
}

// Piecewise-linear lookup; the first members must be strictly ascending, which both callers
// establish beforehand, otherwise x1 - x0 could be zero. With (0, 0), (100, 5), (200, 20), x = 150
// falls in the second segment and gives 5 + 50 / 100 * 15 = 12.5.
double interpolate(double x, const std::vector<std::pair<double, double>>& pairs) {
  // An exact hit returns the measured value itself, free of interpolation rounding.
  for (const auto& [px, py] : pairs)
    if (px == x) return py;
  for (size_t i = 0; i + 1 < pairs.size(); ++i) {
    const auto [x0, y0] = pairs[i];
    const auto [x1, y1] = pairs[i + 1];
    if (x0 <= x && x <= x1) return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
  }
  // Reached when x lies below the first pair, above the last, or is NaN, since no comparison above
  // then holds.
  throw ValueError("数值超出标定范围");
}

// A bare cast could wrap a huge stored number into the valid range: 4294967301 would become 5.
// Clamped to INT_MAX it still fails the 0..255 check.
int clamp_to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// str() of a stored value, for the text fields (containers in their JSON form).
std::string text_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Text:
      return v.as_text();
    case Value::Kind::Int:
      return std::to_string(v.as_int());
    case Value::Kind::Float:
      return support::repr_float(v.as_double());
    case Value::Kind::Bool:
      return v.as_bool() ? "True" : "False";
    case Value::Kind::Timestamp:
      return v.as_timestamp().text;
    case Value::Kind::Null:
      return "None";
    default:
      return support::dump_json(v);
  }
}

// A text field, with null or a missing key read as the default.
std::string text_field(const support::Map& data, std::string_view key, const char* fallback) {
  const Value* v = data.find(key);
  // An empty string counts as present, unlike in is_absent, so an empty id or name reaches
  // validate() and is refused.
  return (v == nullptr || v->is_null()) ? std::string(fallback) : text_of(*v);
}

// For optional settings an empty string means "not recorded", the same as null or a missing key.
bool is_absent(const Value* v) {
  return v == nullptr || v->is_null() || (v->is_text() && v->as_text().empty());
}

// Absence is written as null, which calibration_from_dict reads back as an empty optional.
Value optional_number(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

}  // namespace

void CalibrationPoint::validate() const {
  if (gray_value < 0 || gray_value > 255) throw ValueError("标定灰度必须位于 0..255");
  // Must be tested explicitly: NaN < 0 is false, so the sign check below would let NaN through.
  if (!std::isfinite(irradiance_mw_mm2)) throw ValueError("标定辐照度必须是有限数值");
  if (irradiance_mw_mm2 < 0) throw ValueError("标定辐照度不能为负数");
}

bool CalibrationPoint::operator<(const CalibrationPoint& other) const {
  return point_less(*this, other);
}

// Stops at the first broken rule. It demands neither that the calibration is verified nor that
// irradiance rises with gray; the conversions that depend on those check them themselves.
void OpticalCalibration::validate() const {
  if (is_blank(calibration_id)) throw ValueError("光学校准 ID 不能为空");
  if (is_blank(name)) throw ValueError("光学校准名称不能为空");
  if (led_current_code < 0 || led_current_code > 255)
    throw ValueError("标定 LED 电流代码必须位于 0..255");
  if (bit_depth < 1 || bit_depth > 8) throw ValueError("标定位深必须位于 1..8");
  if (!is_mode_value(intensity_output_mode)) throw ValueError("光学校准灰度输出方式无效");
  // Optional settings are checked only when set. A halftone or PWM calibration without them is
  // still valid, and output_config_mismatch reports the gap later.
  if (halftone_algorithm && !is_halftone_value(*halftone_algorithm))
    throw ValueError("光学校准半色调算法无效");
  if (pwm_slots && !is_valid_pwm_slots(*pwm_slots))
    throw ValueError("光学校准 PWM 子帧数必须是 2、4、8 或 16");
  if (pwm_strategy && !is_strategy_value(*pwm_strategy))
    throw ValueError("光学校准 PWM 排列策略无效");
  if (wavelength_nm && !(std::isfinite(*wavelength_nm) && *wavelength_nm > 0))
    throw ValueError("波长必须是大于 0 的有限数值");
  if (projected_pixel_pitch_um &&
      !(std::isfinite(*projected_pixel_pitch_um) && *projected_pixel_pitch_um > 0))
    throw ValueError("样品面像素尺寸必须是大于 0 的有限数值");
  if (points.size() < 2) throw ValueError("光学校准至少需要两个测量点");
  const std::vector<CalibrationPoint> ordered = sorted_points(points);
  for (const auto& point : ordered) point.validate();
  // After sorting, equal grays are neighbours, so comparing adjacent points finds every duplicate:
  // 200, 10, 10 becomes 10, 10, 200 and fails. Unique grays also keep the divisor in interpolate
  // non-zero.
  for (size_t i = 1; i < ordered.size(); ++i)
    if (ordered[i].gray_value <= ordered[i - 1].gray_value)
      throw ValueError("光学校准中的灰度值必须唯一");
}

// Irradiance at a gray level, limited to the measured span: with points at 20 and 200, gray 10 is
// refused although it is a legal gray.
double OpticalCalibration::irradiance_for_gray(std::int64_t gray_value) const {
  if (!verified) throw ValueError("光学校准尚未标记为已实测，不能计算绝对光强");
  if (gray_value < 0 || gray_value > 255) throw ValueError("ROI 灰度必须位于 0..255");
  // The members may have changed since loading, so the rules are checked again before front() and
  // back() rely on having points.
  validate();
  const std::vector<CalibrationPoint> ordered = sorted_points(points);
  const int first = ordered.front().gray_value, last = ordered.back().gray_value;
  if (gray_value < first || gray_value > last)
    throw ValueError(format("灰度 %d 超出标定范围 %d..%d", gray_value, first, last));
  std::vector<std::pair<double, double>> pairs;
  for (const auto& p : ordered) pairs.emplace_back(p.gray_value, p.irradiance_mw_mm2);
  return interpolate(static_cast<double>(gray_value), pairs);
}

// The inverse of irradiance_for_gray: the same points with their coordinates swapped, then rounded
// to a whole gray.
int OpticalCalibration::gray_for_irradiance(double irradiance_mw_mm2) const {
  if (!verified) throw ValueError("光学校准尚未标记为已实测，不能反算灰度");
  if (!std::isfinite(irradiance_mw_mm2) || irradiance_mw_mm2 < 0)
    throw ValueError("目标辐照度必须是非负有限数值");
  validate();
  const std::vector<CalibrationPoint> ordered = sorted_points(points);
  // On a flat or falling stretch one irradiance would belong to several grays. If grays 10 and 20
  // both gave 1.0, the answer would be ambiguous and the swapped pairs would no longer ascend.
  for (size_t i = 1; i < ordered.size(); ++i)
    if (!(ordered[i].irradiance_mw_mm2 > ordered[i - 1].irradiance_mw_mm2))
      throw ValueError("反向换算要求标定辐照度随灰度严格递增");
  // Strictly increasing in gray means already ascending in irradiance.
  std::vector<std::pair<double, double>> pairs;
  for (const auto& p : ordered) pairs.emplace_back(p.irradiance_mw_mm2, p.gray_value);
  const double lowest = pairs.front().first, highest = pairs.back().first;
  if (irradiance_mw_mm2 < lowest || irradiance_mw_mm2 > highest)
    throw ValueError("辐照度 " + general(irradiance_mw_mm2) + " mW/mm² 超出标定范围 " +
                     general(lowest) + ".." + general(highest));
  // Halves go to the even gray: 126.5 becomes 126 and 127.5 becomes 128. Converting the result
  // back can therefore give a slightly different irradiance from the one requested.
  const std::int64_t gray = support::round_half_even_int(interpolate(irradiance_mw_mm2, pairs));
  return static_cast<int>(std::clamp<std::int64_t>(gray, 0, 255));
}

// Returns the first difference as text for the user, or nullopt when the settings agree. An
// invalid config throws instead of being reported as a mismatch, and the verified flag is not
// considered.
std::optional<std::string> OpticalCalibration::output_config_mismatch(
    const IntensityOutputConfig& config, std::optional<int> bit_depth) const {
  config.validate();
  const std::string current_mode(to_value(config.mode));
  if (intensity_output_mode != current_mode)
    return "标定输出方式为 " + intensity_output_mode + "，当前为 " + current_mode;
  // Halftone and PWM both show 1-bit mirror frames, whatever the rows say.
  std::optional<std::int64_t> effective = bit_depth;
  // With 8-bit rows under PWM the comparison uses 1, so a calibration recorded at bit depth 8 is
  // reported as a mismatch.
  if (config.mode != IntensityOutputMode::NATIVE) effective = 1;
  // The parameter hides the member of the same name, hence this->. In native mode an absent depth
  // skips the comparison.
  if (effective && this->bit_depth != *effective)
    return format("标定位深为 %d，当前有效位深为 %d", this->bit_depth, *effective);
  // Algorithm and PWM settings matter only in their own mode; values left over from another mode
  // are ignored.
  if (config.mode == IntensityOutputMode::SPATIAL_HALFTONE) {
    if (!halftone_algorithm) return "旧标定未记录半色调算法，请在光学校准页重新确认并保存";
    const std::string current(to_value(config.halftone_algorithm));
    if (*halftone_algorithm != current)
      return "标定半色调算法为 " + *halftone_algorithm + "，当前为 " + current;
  }
  if (config.mode == IntensityOutputMode::TEMPORAL_PWM) {
    if (!pwm_slots || !pwm_strategy)
      return "旧标定未记录 PWM 槽数/排列，请在光学校准页重新确认并保存";
    if (*pwm_slots != config.pwm_slots)
      return format("标定 PWM 为 %d 槽，当前为 %d 槽", *pwm_slots, config.pwm_slots);
    const std::string current(to_value(config.pwm_strategy));
    if (*pwm_strategy != current) return "标定 PWM 排列为 " + *pwm_strategy + "，当前为 " + current;
  }
  return std::nullopt;
}

std::optional<double> OpticalCalibration::projected_pixel_area_mm2() const {
  if (!projected_pixel_pitch_um) return std::nullopt;
  // Micrometres to millimetres before squaring: a 10 µm pitch gives 0.01 mm and an area of 0.0001
  // mm².
  const double edge_mm = *projected_pixel_pitch_um / 1000.0;
  return edge_mm * edge_mm;
}

// Geometric area in pixel units, not a count of rasterised pixels, so it is usually fractional: a
// circle of radius 10 gives about 314.16.
double roi_pixel_count(std::string_view shape, const support::Map& params) {
  if (shape == "circle") {
    const double radius = params.at("radius").as_double();
    if (radius < 0) throw ValueError("ROI 半径不能为负数");
    return std::numbers::pi * (radius * radius);
  }
  if (shape == "rect") {
    const double w = params.at("w").as_double(), h = params.at("h").as_double();
    if (w < 0 || h < 0) throw ValueError("ROI 宽度和高度不能为负数");
    return w * h;
  }
  if (shape == "polygon") {
    const support::List& vertices = params.at("vertices").as_list();
    if (vertices.size() < 3) throw ValueError("多边形 ROI 至少需要 3 个顶点");
    // The index wraps, so the last vertex pairs with the first and the outline closes without
    // repeating a vertex.
    auto coordinate = [&](size_t i, size_t axis) {
      return vertices[i % vertices.size()].as_list().at(axis).as_double();
    };
    // Shoelace sum. For (0,0), (4,0), (4,3), (0,3) the terms are 0, 12, 12, 0, giving 24 and an
    // area of 12. The sign depends on the drawing direction, which fabs removes.
    double twice_area = 0.0;
    for (size_t i = 0; i < vertices.size(); ++i)
      twice_area +=
          coordinate(i, 0) * coordinate(i + 1, 1) - coordinate(i + 1, 0) * coordinate(i, 1);
    return std::fabs(twice_area) / 2.0;
  }
  throw ValueError("不支持的 ROI 类型: " + support::repr_value(shape));
}

// mW times µs is a millionth of a mJ: 2 mW/mm² for 500000 µs gives 1 mJ/mm².
double dose_mj_mm2(double irradiance_mw_mm2, std::int64_t exposure_us) {
  if (!std::isfinite(irradiance_mw_mm2) || irradiance_mw_mm2 < 0)
    throw ValueError("辐照度必须是非负有限数值");
  if (exposure_us < 0) throw ValueError("曝光时间不能为负数");
  return irradiance_mw_mm2 * static_cast<double>(exposure_us) / 1'000'000.0;
}

// Looks the irradiance up first, so an unverified calibration or a gray outside the measured span
// throws before anything is estimated.
OpticalEstimate estimate_roi_stimulus(const OpticalCalibration& calibration, std::string_view shape,
                                      const support::Map& params, std::int64_t gray_value,
                                      std::int64_t exposure_us) {
  return estimate_roi_stimulus(calibration, calibration.irradiance_for_gray(gray_value), shape,
                               params, gray_value, exposure_us);
}

// For callers that already hold the irradiance. The calibration supplies only the pixel pitch
// here, and the gray value is recorded without influencing any figure.
OpticalEstimate estimate_roi_stimulus(const OpticalCalibration& calibration,
                                      double irradiance_mw_mm2, std::string_view shape,
                                      const support::Map& params, std::int64_t gray_value,
                                      std::int64_t exposure_us) {
  OpticalEstimate estimate;
  estimate.irradiance_mw_mm2 = irradiance_mw_mm2;
  estimate.gray_value = static_cast<int>(gray_value);
  estimate.exposure_us = exposure_us;
  estimate.dose_mj_mm2 = dose_mj_mm2(estimate.irradiance_mw_mm2, exposure_us);
  // Without a pitch only irradiance and dose are known, so the area, power and energy are left
  // untouched. The shape and its parameters are then not examined either.
  if (const auto pixel_area = calibration.projected_pixel_area_mm2()) {
    estimate.roi_area_mm2 = roi_pixel_count(shape, params) * *pixel_area;
    estimate.power_mw = estimate.irradiance_mw_mm2 * *estimate.roi_area_mm2;
    estimate.energy_mj = *estimate.power_mw * static_cast<double>(exposure_us) / 1'000'000.0;
  }
  return estimate;
}

Value calibration_to_dict(const OpticalCalibration& c) {
  // Validating before writing keeps a record that calibration_from_dict would refuse from being
  // stored.
  c.validate();
  support::List points;
  for (const auto& p : sorted_points(c.points))
    points.emplace_back(
        support::Map{{"gray_value", p.gray_value}, {"irradiance_mw_mm2", p.irradiance_mw_mm2}});
  return support::Map{
      {"id", c.calibration_id},
      {"name", c.name},
      {"led_channel", c.led_channel},
      {"wavelength_nm", optional_number(c.wavelength_nm)},
      {"led_current_code", c.led_current_code},
      {"bit_depth", c.bit_depth},
      {"intensity_output_mode", c.intensity_output_mode},
      {"halftone_algorithm", c.halftone_algorithm ? Value(*c.halftone_algorithm) : Value()},
      {"pwm_slots", c.pwm_slots ? Value(*c.pwm_slots) : Value()},
      {"pwm_strategy", c.pwm_strategy ? Value(*c.pwm_strategy) : Value()},
      {"measurement_plane", c.measurement_plane},
      {"projected_pixel_pitch_um", optional_number(c.projected_pixel_pitch_um)},
      {"verified", c.verified},
      {"instrument", c.instrument},
      {"measured_at", c.measured_at},
      {"points", std::move(points)},
      {"notes", c.notes},
  };
}

// Wrongly shaped containers raise TypeError, broken value rules ValueError. Missing keys fall back
// to defaults, but id, name and points have none that pass validation.
OpticalCalibration calibration_from_dict(const Value& data) {
  if (!data.is_map()) throw TypeError("光学校准记录必须是映射");
  const support::Map& map = data.as_map();
  // Static so that the reference bound below stays valid; an absent list then fails the two-point
  // rule in validate().
  static const Value kNoPoints{support::List{}};
  const Value& raw_points = map.get("points", kNoPoints);
  if (!raw_points.is_list()) throw TypeError("光学校准 points 必须是列表");

  OpticalCalibration c;
  const support::List& items = raw_points.as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_map()) throw TypeError(format("光学校准 points[%d] 必须是映射", i));
    const support::Map& item = items[i].as_map();
    // A missing coordinate reads as -1 so that the point fails validation instead of passing.
    static const Value kMissing(-1);
    c.points.push_back({clamp_to_int(support::py_int(item.get("gray_value", kMissing))),
                        support::py_float(item.get("irradiance_mw_mm2", kMissing))});
  }
  c.calibration_id = trimmed(text_field(map, "id", ""));
  c.name = trimmed(text_field(map, "name", ""));
  // Normalised so that " blue " and "BLUE" name the same channel.
  c.led_channel = qtext(trimmed(text_field(map, "led_channel", "BLUE"))).toUpper().toStdString();
  c.measurement_plane = trimmed(text_field(map, "measurement_plane", "sample"));
  c.instrument = text_field(map, "instrument", "");
  c.measured_at = text_field(map, "measured_at", "");
  c.notes = text_field(map, "notes", "");
  c.intensity_output_mode = text_field(map, "intensity_output_mode", "native");

  const Value* wavelength = map.find("wavelength_nm");
  c.wavelength_nm = (wavelength == nullptr || wavelength->is_null())
                        ? std::nullopt
                        : std::optional<double>(support::py_float(*wavelength));
  const Value* pitch = map.find("projected_pixel_pitch_um");
  c.projected_pixel_pitch_um = (pitch == nullptr || pitch->is_null())
                                   ? std::nullopt
                                   : std::optional<double>(support::py_float(*pitch));

  if (const Value* v = map.find("halftone_algorithm"); !is_absent(v))
    c.halftone_algorithm = text_of(*v);
  if (const Value* v = map.find("pwm_slots"); !is_absent(v)) c.pwm_slots = support::py_int(*v);
  if (const Value* v = map.find("pwm_strategy"); !is_absent(v)) c.pwm_strategy = text_of(*v);

  // For these three, only a missing key keeps the member's default; a stored null goes on to the
  // conversion.
  if (const Value* v = map.find("led_current_code")) c.led_current_code = support::py_int(*v);
  if (const Value* v = map.find("bit_depth")) c.bit_depth = support::py_int(*v);
  if (const Value* v = map.find("verified")) c.verified = v->truthy();
  // Comes last because the rules need the whole record, so whatever is returned has passed them.
  c.validate();
  return c;
}

}  // namespace dlpc900::domain
