#include "dlpc900/sequence_safety.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

namespace {

// RED, GREEN or BLUE by name (upper-cased); NONE never lights anything.
std::optional<LEDChannel> led_channel_named(const std::string& name) {
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "RED") return LEDChannel::RED;
  if (upper == "GREEN") return LEDChannel::GREEN;
  if (upper == "BLUE") return LEDChannel::BLUE;
  return std::nullopt;
}

bool in_range(const std::vector<pattern_model::PatternPtr>& patterns, std::int64_t index) {
  return index >= 0 && index < static_cast<std::int64_t>(patterns.size());
}

// Darkest and brightest gray of a frame.
std::pair<int, int> gray_range(const support::Image& frame) {
  if (frame.size_bytes() == 0) return {0, 0};
  const auto [lo, hi] = std::minmax_element(frame.data(), frame.data() + frame.size_bytes());
  return {*lo, *hi};
}

std::string general6(double value) { return support::format_value(value, ".6g"); }

std::string range_text(double lo, double hi) {
  if (lo == hi) return general6(lo);
  return general6(lo) + "\u2013" + general6(hi);
}

}  // namespace

bool roi_is_active(const pattern_model::ROI& roi) { return roi.enabled && roi.on; }

const domain::OpticalCalibration* calibration_for_roi(const pattern_model::ROI& roi,
                                                      const OpticalContext& optics) {
  if (!optics.calibrations) return nullptr;
  const std::string& id =
      roi.calibration_id.empty() ? optics.default_calibration_id : roi.calibration_id;
  if (id.empty()) return nullptr;
  for (const auto& calibration : *optics.calibrations)
    if (calibration.calibration_id == id) return &calibration;
  return nullptr;
}

std::optional<domain::OpticalEstimate> matched_roi_stimulus(const pattern_model::ROI& roi,
                                                            const PatternLUTEntry& row,
                                                            const IntensityOutputConfig& strategy,
                                                            const OpticalContext& optics) {
  const domain::OpticalCalibration* calibration = calibration_for_roi(roi, optics);
  if (!calibration || !calibration->verified) return std::nullopt;
  if (calibration->output_config_mismatch(strategy, row.bit_depth)) return std::nullopt;
  const std::optional<LEDChannel> channel = led_channel_named(calibration->led_channel);
  if (!channel || (row.led_select & *channel) != *channel) return std::nullopt;
  if (strategy.mode == IntensityOutputMode::NATIVE && row.bit_depth == 1 && roi.gray_value != 0 &&
      roi.gray_value != 255)
    return std::nullopt;
  try {
    return domain::estimate_roi_stimulus(*calibration, roi.shape, roi.param_map(), roi.gray_value,
                                         row.exposure_us);
  } catch (const Error&) {
    return std::nullopt;
  }
}

SafetyRunEstimate estimate_sequence_safety(const std::vector<pattern_model::PatternPtr>& patterns,
                                           const std::vector<PatternLUTEntry>& rows,
                                           const IntensityOutputConfig& strategy, bool repeat,
                                           OutputOrientation orientation,
                                           const OpticalContext& optics,
                                           double external_light_percent) {
  // Each referenced pattern is rendered once, however many rows show it.
  std::map<std::int64_t, std::pair<int, int>> ranges;
  int peak_gray = 0;
  for (const auto& row : rows) {
    if (!in_range(patterns, row.pattern_index))
      throw ValueError(support::format("序列引用了不存在的图案 %d", row.pattern_index));
    auto it = ranges.find(row.pattern_index);
    if (it == ranges.end())
      it = ranges
               .emplace(row.pattern_index,
                        gray_range(patterns[static_cast<std::size_t>(row.pattern_index)]
                                       ->to_intensity_image(std::nullopt, orientation)))
               .first;
    const auto [darkest, brightest] = it->second;
    peak_gray = std::max(peak_gray, row.invert_pattern ? 255 - darkest : brightest);
  }

  double cycle_dose = 0.0;
  bool verified = true;
  for (const auto& row : rows) {
    const pattern_model::Pattern& pattern = *patterns[static_cast<std::size_t>(row.pattern_index)];
    if (row.invert_pattern || !pattern.projected_layers_for_render().empty()) verified = false;
    bool any_active = false;
    double frame_dose = 0.0;
    for (const auto& roi : pattern.rois) {
      if (!roi_is_active(*roi)) continue;
      any_active = true;
      const auto stimulus = matched_roi_stimulus(*roi, row, strategy, optics);
      if (!stimulus) {
        verified = false;
        continue;
      }
      frame_dose = std::max(frame_dose, stimulus->dose_mj_mm2);
    }
    if (!any_active && ranges.at(row.pattern_index).second > 0) verified = false;
    cycle_dose += frame_dose;
  }

  return estimate_run_safety(rows, strategy, repeat, peak_gray * 100.0 / 255.0,
                             external_light_percent,
                             verified ? std::optional<double>(cycle_dose) : std::nullopt, verified);
}

OpticalSummaryLine sequence_optical_summary(const std::vector<pattern_model::PatternPtr>& patterns,
                                            const std::vector<PatternLUTEntry>& rows,
                                            const IntensityOutputConfig& strategy,
                                            const OpticalContext& optics) {
  if (!optics.calibrations || optics.calibrations->empty())
    return {"光学剂量：没有光学校准；当前序列只能表达相对灰度，不能报告 mW/mm² 或 mJ/mm²。", true};
  if (rows.empty()) return {"光学剂量：请先添加序列帧；剂量 = 实测辐照度 × 曝光时间。", false};

  int count = 0;
  int unmatched = 0;
  std::optional<std::pair<double, double>> doses;
  std::optional<std::pair<double, double>> powers;
  const auto widen = [](std::optional<std::pair<double, double>>& range, double value) {
    if (!range) {
      range = std::make_pair(value, value);
    } else {
      range->first = std::min(range->first, value);
      range->second = std::max(range->second, value);
    }
  };
  for (const auto& row : rows) {
    if (!in_range(patterns, row.pattern_index)) {
      ++unmatched;
      continue;
    }
    for (const auto& roi : patterns[static_cast<std::size_t>(row.pattern_index)]->rois) {
      if (!roi_is_active(*roi)) continue;
      const auto stimulus = matched_roi_stimulus(*roi, row, strategy, optics);
      if (!stimulus) {
        ++unmatched;
        continue;
      }
      ++count;
      widen(doses, stimulus->dose_mj_mm2);
      if (stimulus->power_mw) widen(powers, *stimulus->power_mw);
    }
  }
  if (!doses)
    return {
        "光学剂量：没有可计算项目。请检查标定是否“已实测”、ROI 标定 ID、序列 LED "
        "通道/位深是否与标定条件一致；原生 1-bit ROI 灰度只能使用 0 或 "
        "255；空间半色调/时间 PWM 必须使用相同输出方式的实测标定。",
        true};
  std::string text = support::format("光学预估：%d 个 ROI·帧，单次曝光剂量 %s mJ/mm²", count,
                                     range_text(doses->first, doses->second));
  if (powers) text += "；ROI 功率 " + range_text(powers->first, powers->second) + " mW";
  if (unmatched > 0) text += support::format("；另有 %d 项条件不匹配/未标定", unmatched);
  return {text + "。", false};
}

}  // namespace dlpc900
