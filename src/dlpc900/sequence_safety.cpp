#include "dlpc900/sequence_safety.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <tuple>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dlpc900/errors.hpp"
#include "dlpc900/otf_packing.hpp"
#include "dlpc900/pattern_model/lru_cache.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/memory_pages.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/worker_pool.hpp"

namespace dlpc900 {

namespace {

template <class PatternList>
bool in_range(const PatternList& patterns, std::int64_t index) {
  return index >= 0 && index < static_cast<std::int64_t>(patterns.size());
}

// Darkest and brightest gray of a frame, sixteen pixels at a time; a frame that already holds
// both 0 and 255 has nothing more to tell.
std::pair<int, int> gray_range(const support::Image& frame) {
  const std::size_t n = frame.size_bytes();
  if (n == 0) return {0, 0};
  const std::uint8_t* p = frame.data();
  std::uint8_t lo = 255;
  std::uint8_t hi = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kChunk = 4096;
  while (i + 16 <= n && !(lo == 0 && hi == 255)) {
    __m128i low = _mm_set1_epi8(static_cast<char>(lo));
    __m128i high = _mm_set1_epi8(static_cast<char>(hi));
    const std::size_t end = std::min(n, i + kChunk);
    for (; i + 16 <= end; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      low = _mm_min_epu8(low, v);
      high = _mm_max_epu8(high, v);
    }
    alignas(16) std::uint8_t lows[16];
    alignas(16) std::uint8_t highs[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
    lo = *std::min_element(lows, lows + 16);
    hi = *std::max_element(highs, highs + 16);
  }
  if (lo == 0 && hi == 255) return {0, 255};
#endif
  for (; i < n; ++i) {
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  return {lo, hi};
}

struct DigestHash {
  std::size_t operator()(const support::Sha256Digest& d) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// The darkest and brightest gray of the frames rendered for estimates, by the patterns' render
// digests: an estimate before every run and after every edit then renders only what changed.
pattern_model::LruCache<support::Sha256Digest, std::pair<int, int>, DigestHash>& gray_ranges() {
  static pattern_model::LruCache<support::Sha256Digest, std::pair<int, int>, DigestHash> cache(
      4096);
  return cache;
}

constexpr LEDChannel kLeds[] = {LEDChannel::RED, LEDChannel::GREEN, LEDChannel::BLUE};

bool lights(const PatternLUTEntry& row, LEDChannel led) { return (row.led_select & led) == led; }

// The price of one active ROI in one row, or, when it has none and the board's LEDs are why, what
// the operator can do about it.
struct Priced {
  std::optional<domain::OpticalEstimate> stimulus;
  std::string note;
};

// What a profile answers for the strategy of one estimate, looked up once per profile, depth and
// gray instead of once per ROI and row: the checks validate the whole profile each time.
//
// An ROI's own profile (or the default one) names the light path of its LED, which the row must
// light. Every other LED the row lights reaches the same mirrors, so each needs a verified profile
// of its own channel that fits the row (the brightest, where several do), and the doses add. Each
// profile counts only at the current the board was last confirmed to run its LED at.
class StimulusPricer {
 public:
  StimulusPricer(const IntensityOutputConfig& strategy, const OpticalContext& optics)
      : strategy_(strategy), optics_(optics) {}

  Priced price(const pattern_model::ROI& roi, const PatternLUTEntry& row) {
    const domain::OpticalCalibration* calibration = calibration_for_roi(roi, optics_);
    if (!calibration || !calibration->verified) return {};
    if (mismatched(*calibration, row.bit_depth)) return {};
    const std::optional<LEDChannel> channel = channel_of(*calibration);
    if (!channel || !lights(row, *channel)) return {};
    if (strategy_.mode == IntensityOutputMode::NATIVE && row.bit_depth == 1 &&
        roi.gray_value != 0 && roi.gray_value != 255)
      return {};
    if (std::string note = current_note(*calibration, *channel); !note.empty())
      return {std::nullopt, std::move(note)};
    std::optional<domain::OpticalEstimate> total = stimulus(*calibration, roi, row);
    if (!total) return {};
    for (const LEDChannel led : kLeds) {
      if (led == *channel || !lights(row, led)) continue;
      const Choice& other = profile_for(led, row.bit_depth, roi.gray_value);
      if (!other.calibration) return {std::nullopt, other.note};
      const std::optional<domain::OpticalEstimate> more = stimulus(*other.calibration, roi, row);
      if (!more) return {};
      total->irradiance_mw_mm2 += more->irradiance_mw_mm2;
      total->dose_mj_mm2 += more->dose_mj_mm2;
      // A power is known only when every part of it is.
      total->power_mw = total->power_mw && more->power_mw
                            ? std::optional<double>(*total->power_mw + *more->power_mw)
                            : std::nullopt;
      total->energy_mj = total->energy_mj && more->energy_mj
                             ? std::optional<double>(*total->energy_mj + *more->energy_mj)
                             : std::nullopt;
    }
    return {total, {}};
  }

 private:
  using Key = std::pair<const domain::OpticalCalibration*, std::int64_t>;

  // The profile that prices one LED beside the ROI's own, or why there is none.
  struct Choice {
    const domain::OpticalCalibration* calibration = nullptr;
    std::string note;
  };

  // Empty when the board was last confirmed to run the LED at the profile's current.
  std::string current_note(const domain::OpticalCalibration& calibration, LEDChannel led) const {
    const std::optional<std::int64_t> current = optics_.led_currents.of(led);
    if (!current) return led_display_name(led) + " LED 电流未经设备确认，请先应用 LED 设置";
    if (*current != calibration.led_current_code)
      return support::format("%s LED 电流为 %d，标定测于 %d", led_display_name(led), *current,
                             calibration.led_current_code);
    return {};
  }

  std::optional<domain::OpticalEstimate> stimulus(const domain::OpticalCalibration& calibration,
                                                  const pattern_model::ROI& roi,
                                                  const PatternLUTEntry& row) {
    const std::optional<double> irradiance = irradiance_at(calibration, roi.gray_value);
    if (!irradiance) return std::nullopt;
    try {
      return domain::estimate_roi_stimulus(calibration, *irradiance, roi.shape, roi.param_map(),
                                           roi.gray_value, row.exposure_us);
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  const Choice& profile_for(LEDChannel led, int bit_depth, std::int64_t gray) {
    const std::tuple<int, int, std::int64_t> key{static_cast<int>(led), bit_depth, gray};
    auto it = choices_.find(key);
    if (it != choices_.end()) return it->second;
    Choice choice;
    double brightest = -1.0;
    if (optics_.calibrations)
      for (const auto& calibration : *optics_.calibrations) {
        if (!calibration.verified || channel_of(calibration) != led ||
            mismatched(calibration, bit_depth))
          continue;
        const std::optional<double> irradiance = irradiance_at(calibration, gray);
        if (!irradiance) continue;
        if (std::string note = current_note(calibration, led); !note.empty()) {
          if (choice.note.empty()) choice.note = std::move(note);
          continue;
        }
        if (*irradiance > brightest) {
          brightest = *irradiance;
          choice.calibration = &calibration;
        }
      }
    if (choice.calibration)
      choice.note.clear();
    else if (choice.note.empty())
      choice.note = led_display_name(led) + " LED 没有匹配且已实测的标定";
    return choices_.emplace(key, std::move(choice)).first->second;
  }

  bool mismatched(const domain::OpticalCalibration& calibration, int bit_depth) {
    const Key key{&calibration, bit_depth};
    auto it = mismatch_.find(key);
    if (it == mismatch_.end())
      it = mismatch_
               .emplace(key, calibration.output_config_mismatch(strategy_, bit_depth).has_value())
               .first;
    return it->second;
  }

  std::optional<LEDChannel> channel_of(const domain::OpticalCalibration& calibration) {
    auto it = channels_.find(&calibration);
    if (it == channels_.end())
      it = channels_.emplace(&calibration, profile_led(calibration)).first;
    return it->second;
  }

  // Nothing where the profile refuses the gray.
  std::optional<double> irradiance_at(const domain::OpticalCalibration& calibration,
                                      std::int64_t gray) {
    const Key key{&calibration, gray};
    auto it = irradiance_.find(key);
    if (it == irradiance_.end()) {
      std::optional<double> value;
      try {
        value = calibration.irradiance_for_gray(gray);
      } catch (const Error&) {
      }
      it = irradiance_.emplace(key, value).first;
    }
    return it->second;
  }

  const IntensityOutputConfig& strategy_;
  const OpticalContext& optics_;
  std::map<Key, bool> mismatch_;
  std::map<const domain::OpticalCalibration*, std::optional<LEDChannel>> channels_;
  std::map<Key, std::optional<double>> irradiance_;
  std::map<std::tuple<int, int, std::int64_t>, Choice> choices_;
};

// The share of full light (percent) that a row puts on its brightest mirror, given the brightest
// gray it shows (after any inversion). Under the native strategy a row shows the gray only at its
// bit depth's levels, which can be above the gray's own share: a 1-bit row lights gray 200 fully.
// A PWM row lights a mirror in a whole number of its sub-frames, which can likewise be above the
// gray's share (gray 64 of 2 sub-frames is on in one of them). Halftone rows stand for the gray by
// their share of lit mirrors, so they keep the gray's share.
double row_peak_percent(int gray, const PatternLUTEntry& row,
                        const IntensityOutputConfig& strategy) {
  if (strategy.mode == IntensityOutputMode::TEMPORAL_PWM) {
    // A slot count no run accepts: anything lit counts as full light rather than a guess.
    if (!is_valid_pwm_slots(strategy.pwm_slots)) return gray > 0 ? 100.0 : 0.0;
    return temporal_pwm_level(gray, strategy.pwm_slots) * 100.0 / strategy.pwm_slots;
  }
  if (strategy.mode != IntensityOutputMode::NATIVE) return gray * 100.0 / 255.0;
  // A depth outside 1..8 never reaches the mirrors (the compile refuses it); anything lit counts
  // as full light rather than a guessed level.
  if (row.bit_depth < 1 || row.bit_depth > 8) return gray > 0 ? 100.0 : 0.0;
  return otf_pattern_level(gray, row.bit_depth) * 100.0 / ((1 << row.bit_depth) - 1);
}

std::string general6(double value) { return support::format_value(value, ".6g"); }

std::string range_text(double lo, double hi) {
  if (lo == hi) return general6(lo);
  return general6(lo) + "\u2013" + general6(hi);
}

}  // namespace

std::optional<std::int64_t> LedCurrents::of(LEDChannel led) const {
  switch (led) {
    case LEDChannel::RED:
      return red;
    case LEDChannel::GREEN:
      return green;
    case LEDChannel::BLUE:
      return blue;
    default:
      return std::nullopt;
  }
}

std::optional<LEDChannel> profile_led(const domain::OpticalCalibration& profile) {
  std::string upper = profile.led_channel;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "RED") return LEDChannel::RED;
  if (upper == "GREEN") return LEDChannel::GREEN;
  if (upper == "BLUE") return LEDChannel::BLUE;
  return std::nullopt;
}

std::string led_display_name(LEDChannel led) {
  switch (led) {
    case LEDChannel::RED:
      return "红";
    case LEDChannel::GREEN:
      return "绿";
    default:
      return "蓝";
  }
}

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

std::optional<double> roi_irradiance(const pattern_model::ROI& roi, const PatternLUTEntry& row,
                                     const IntensityOutputConfig& strategy,
                                     const OpticalContext& optics) {
  const auto stimulus = StimulusPricer(strategy, optics).price(roi, row).stimulus;
  if (!stimulus) return std::nullopt;
  return stimulus->irradiance_mw_mm2;
}

SafetyEstimateBasis sequence_safety_basis(
    const std::vector<std::shared_ptr<const pattern_model::Pattern>>& patterns,
    const std::vector<PatternLUTEntry>& rows, const IntensityOutputConfig& strategy, bool repeat) {
  // Each referenced pattern is rendered once, however many rows show it, and the patterns before
  // the first row outside the list are rendered side by side on the pixel workers while this
  // thread waits. Frames are rendered unturned: the output orientation only moves pixels.
  std::size_t first_missing = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!in_range(patterns, rows[i].pattern_index)) {
      first_missing = i;
      break;
    }
  std::map<std::int64_t, std::size_t> slot_of;
  std::vector<std::int64_t> distinct;
  for (std::size_t i = 0; i < first_missing; ++i)
    if (slot_of.emplace(rows[i].pattern_index, distinct.size()).second)
      distinct.push_back(rows[i].pattern_index);
  std::vector<std::pair<int, int>> ranges(distinct.size());
  std::vector<std::exception_ptr> failures(distinct.size());
  std::vector<std::optional<support::Sha256Digest>> digests(distinct.size());
  std::vector<std::size_t> unknown;
  for (std::size_t slot = 0; slot < distinct.size(); ++slot) {
    digests[slot] = patterns[static_cast<std::size_t>(distinct[slot])]->render_digest(
        OutputOrientation::ORIGINAL);
    const auto known = digests[slot] ? gray_ranges().get(*digests[slot]) : std::nullopt;
    if (known)
      ranges[slot] = *known;
    else
      unknown.push_back(slot);
  }
  // Each worker renders into a frame of its own, reused from pattern to pattern, and gives its
  // pages back at the end.
  support::WorkerPool& pool = support::WorkerPool::shared();
  std::vector<support::Image> frames(static_cast<std::size_t>(pool.workers()));
  pool.run(static_cast<int>(unknown.size()), [&](int task, int worker) {
    const std::size_t slot = unknown[static_cast<std::size_t>(task)];
    support::Image& frame = frames[static_cast<std::size_t>(worker)];
    try {
      patterns[static_cast<std::size_t>(distinct[slot])]->render_intensity_into(
          frame, std::nullopt, OutputOrientation::ORIGINAL);
      ranges[slot] = gray_range(frame);
      if (digests[slot]) gray_ranges().put(*digests[slot], ranges[slot]);
    } catch (...) {
      failures[slot] = std::current_exception();
    }
  });
  for (support::Image& frame : frames) support::release_pages(frame.data(), frame.size_bytes());

  // Failures surface in row order, as if each row's pattern were rendered when first met.
  double peak_percent = 0.0;
  for (const auto& row : rows) {
    if (!in_range(patterns, row.pattern_index))
      throw ValueError(support::format("序列引用了不存在的图案 %d", row.pattern_index));
    const std::size_t slot = slot_of.at(row.pattern_index);
    if (failures[slot]) std::rethrow_exception(failures[slot]);
    const auto [darkest, brightest] = ranges[slot];
    // Levels rise with the gray, so the brightest gray shown is also the brightest level.
    peak_percent =
        std::max(peak_percent,
                 row_peak_percent(row.invert_pattern ? 255 - darkest : brightest, row, strategy));
  }

  SafetyEstimateBasis basis{.rows = rows,
                            .strategy = strategy,
                            .repeat = repeat,
                            .max_dmd_intensity_percent = peak_percent,
                            .prices_dose = true};
  basis.designs.resize(patterns.size());
  basis.frame_lit.resize(patterns.size(), false);
  for (std::size_t slot = 0; slot < distinct.size(); ++slot) {
    const auto index = static_cast<std::size_t>(distinct[slot]);
    basis.designs[index] = patterns[index];
    basis.frame_lit[index] = ranges[slot].second > 0;
  }
  return basis;
}

SafetyRunEstimate SafetyEstimateBasis::estimate(const OpticalContext& optics,
                                                double external_light_percent) const {
  if (!prices_dose)
    return estimate_run_safety(rows, strategy, repeat, max_dmd_intensity_percent,
                               external_light_percent, std::nullopt, false);
  StimulusPricer pricer(strategy, optics);
  double cycle_dose = 0.0;
  std::vector<double> row_doses;
  row_doses.reserve(rows.size());
  bool verified = true;
  for (const auto& row : rows) {
    const auto index = static_cast<std::size_t>(row.pattern_index);
    const pattern_model::Pattern& pattern = *designs.at(index);
    if (row.invert_pattern || !pattern.projected_layers_for_render().empty()) verified = false;
    bool any_active = false;
    double frame_dose = 0.0;
    for (const auto& roi : pattern.rois) {
      if (!roi_is_active(*roi)) continue;
      any_active = true;
      const auto stimulus = pricer.price(*roi, row).stimulus;
      if (!stimulus) {
        verified = false;
        continue;
      }
      frame_dose = std::max(frame_dose, stimulus->dose_mj_mm2);
    }
    if (!any_active && frame_lit.at(index)) verified = false;
    cycle_dose += frame_dose;
    row_doses.push_back(frame_dose);
  }
  if (!verified)
    return estimate_run_safety(rows, strategy, repeat, max_dmd_intensity_percent,
                               external_light_percent, std::nullopt, false);
  return estimate_run_safety(rows, strategy, repeat, max_dmd_intensity_percent,
                             external_light_percent, cycle_dose, true, row_doses);
}

SafetyRunEstimate estimate_sequence_safety(const std::vector<pattern_model::PatternPtr>& patterns,
                                           const std::vector<PatternLUTEntry>& rows,
                                           const IntensityOutputConfig& strategy, bool repeat,
                                           const OpticalContext& optics,
                                           double external_light_percent) {
  const std::vector<std::shared_ptr<const pattern_model::Pattern>> designs(patterns.begin(),
                                                                           patterns.end());
  return sequence_safety_basis(designs, rows, strategy, repeat)
      .estimate(optics, external_light_percent);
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
  // Why ROIs went unpriced where the board's LEDs are the reason, each once, in order met.
  std::vector<std::string> notes;
  StimulusPricer pricer(strategy, optics);
  for (const auto& row : rows) {
    if (!in_range(patterns, row.pattern_index)) {
      ++unmatched;
      continue;
    }
    for (const auto& roi : patterns[static_cast<std::size_t>(row.pattern_index)]->rois) {
      if (!roi_is_active(*roi)) continue;
      const Priced priced = pricer.price(*roi, row);
      const auto& stimulus = priced.stimulus;
      if (!stimulus) {
        ++unmatched;
        if (!priced.note.empty() &&
            std::find(notes.begin(), notes.end(), priced.note) == notes.end())
          notes.push_back(priced.note);
        continue;
      }
      ++count;
      widen(doses, stimulus->dose_mj_mm2);
      if (stimulus->power_mw) widen(powers, *stimulus->power_mw);
    }
  }
  std::string why;
  for (const std::string& note : notes) why += (why.empty() ? "" : "；") + note;
  if (!doses) {
    std::string text =
        "光学剂量：没有可计算项目。请检查标定是否“已实测”、ROI 标定 ID、序列 LED "
        "通道/位深是否与标定条件一致；原生 1-bit ROI 灰度只能使用 0 或 "
        "255；空间半色调/时间 PWM 必须使用相同输出方式的实测标定。";
    if (!why.empty()) text += why + "。";
    return {text, true};
  }
  std::string text = support::format("光学预估：%d 个 ROI·帧，单次曝光剂量 %s mJ/mm²", count,
                                     range_text(doses->first, doses->second));
  if (powers) text += "；ROI 功率 " + range_text(powers->first, powers->second) + " mW";
  if (unmatched > 0) text += support::format("；另有 %d 项条件不匹配/未标定", unmatched);
  if (!why.empty()) text += "；" + why;
  return {text + "。", false};
}

}  // namespace dlpc900
