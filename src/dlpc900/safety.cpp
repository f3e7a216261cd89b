/*
 * Checks a planned light sequence against configured exposure, intensity, dose and interlock
 * limits before it starts, and works out when a running one would pass a dose limit. from_dict
 * turns stored settings into validated SafetyLimits, and estimate_run_safety condenses the pattern
 * rows into a SafetyRunEstimate. evaluate_preflight compares the two, together with the dose
 * already given and an interlock status, and collects operator texts that require_accepted can
 * throw as one error. The estimate also answers dose questions over time through dose_begun_by and
 * first_frame_past, which share the same per-frame split. The code keeps no state between calls;
 * the time is read from the steady clock where the caller passes none.
 */
#include "dlpc900/safety.hpp"

#include <QString>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

using support::format;
using support::Value;

namespace {

// Absorbs floating-point rounding in dose and percentage comparisons: 0.1 + 0.2 gives slightly
// more than 0.3, and without this slack it would count as over a limit of 0.3.
constexpr double kTolerance = 1e-12;

// Numbers in operator texts: at most six significant digits, no trailing zeros.
std::string general(double value) { return format("%g", value); }

// Trimming happens after UTF-8 decoding, so Unicode spaces such as the full-width one count as
// blank too, which a byte-wise isspace would miss.
bool is_blank(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty();
}

// An absent key, null and an empty text all mean "no limit". Zero does not: it is returned as a
// number and later refused by SafetyLimits::validate, so a limit cannot be switched off by storing
// 0.
std::optional<double> read_limit(const support::Map& data, const char* name) {
  const Value* v = data.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_text()) {
    if (v->as_text().empty()) return std::nullopt;
    return support::py_float(*v);
  }
  if (!v->is_number()) throw TypeError(std::string(name) + " must be a number or null");
  return v->as_double();
}

// Unlike the optional limits, this setting has a default (1000) for an absent key only; an
// explicit null ends in the TypeError. Fractions are cut toward zero before the range check, so
// 1500.9 becomes 1500 and 99.9 becomes 99, which validate refuses.
std::int64_t read_watchdog_timeout(const support::Map& data) {
  const Value* v = data.find("watchdog_timeout_ms");
  if (v == nullptr) return 1000;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) {
    const double d = v->as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    // The two bounds must be tested before the cast, because converting a double outside the int64
    // range is undefined behaviour. 9.2e18 lies just below 2^63, about 9.223e18.
    const double t = std::trunc(d);
    // Saturated values still fail the range check, as the unbounded original would.
    if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  if (v->is_text()) return support::py_int(*v);
  throw TypeError("watchdog_timeout_ms must be an integer");
}

Value optional_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

void add_unique(std::vector<std::string>& texts, std::string text) {
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
}

}  // namespace

// Throws for the first rule broken, in the order written here. Unset limits are skipped, so an
// empty SafetyLimits with a timeout in range passes.
void SafetyLimits::validate() const {
  const std::pair<const char*, const std::optional<double>*> numeric[] = {
      {"max_continuous_exposure_ms", &max_continuous_exposure_ms},
      {"max_cycle_dose_mj_mm2", &max_cycle_dose_mj_mm2},
      {"max_cumulative_dose_mj_mm2", &max_cumulative_dose_mj_mm2},
      {"max_dmd_intensity_percent", &max_dmd_intensity_percent},
      {"max_external_light_percent", &max_external_light_percent},
  };
  // The condition is written as a negated "finite and positive" so that NaN, infinity, zero and
  // negative values all land in the error. The percentage checks below then need to test the upper
  // bound only.
  for (const auto& [name, value] : numeric)
    if (*value && !(std::isfinite(**value) && **value > 0.0))
      throw ValueError(std::string(name) + " must be a positive finite value or null");
  if (max_dmd_intensity_percent && *max_dmd_intensity_percent > 100.0)
    throw ValueError("max_dmd_intensity_percent must be <= 100");
  if (max_external_light_percent && *max_external_light_percent > 100.0)
    throw ValueError("max_external_light_percent must be <= 100");
  if (watchdog_timeout_ms < 100 || watchdog_timeout_ms > 60000)
    throw ValueError("watchdog_timeout_ms must be 100..60000");
}

// Tests whether a limit is present, not its value. The watchdog timeout does not count, since it
// always has a value and restricts nothing by itself.
bool SafetyLimits::enabled() const {
  return max_continuous_exposure_ms || max_cycle_dose_mj_mm2 || max_cumulative_dose_mj_mm2 ||
         max_dmd_intensity_percent || max_external_light_percent || require_interlock_closed ||
         require_hardware_watchdog;
}

// Validating first means broken limits throw here instead of being stored. Unset limits are
// written as null, which read_limit turns back into "no limit", so the result can be read again by
// from_dict.
Value SafetyLimits::to_dict() const {
  validate();
  return support::Map{
      {"max_continuous_exposure_ms", optional_value(max_continuous_exposure_ms)},
      {"max_cycle_dose_mj_mm2", optional_value(max_cycle_dose_mj_mm2)},
      {"max_cumulative_dose_mj_mm2", optional_value(max_cumulative_dose_mj_mm2)},
      {"max_dmd_intensity_percent", optional_value(max_dmd_intensity_percent)},
      {"max_external_light_percent", optional_value(max_external_light_percent)},
      {"require_interlock_closed", require_interlock_closed},
      {"require_hardware_watchdog", require_hardware_watchdog},
      {"watchdog_timeout_ms", watchdog_timeout_ms},
  };
}

// Null gives the default limits, while another non-mapping value is a TypeError. Ranges are
// checked once at the end, after the fields are filled, so a type or conversion error in a later
// key is reported before a range error in an earlier one.
SafetyLimits SafetyLimits::from_dict(const Value& raw) {
  SafetyLimits limits;
  if (raw.is_null()) return limits;
  if (!raw.is_map()) throw TypeError("safety limits must be a mapping");
  const support::Map& data = raw.as_map();
  limits.max_continuous_exposure_ms = read_limit(data, "max_continuous_exposure_ms");
  limits.max_cycle_dose_mj_mm2 = read_limit(data, "max_cycle_dose_mj_mm2");
  limits.max_cumulative_dose_mj_mm2 = read_limit(data, "max_cumulative_dose_mj_mm2");
  limits.max_dmd_intensity_percent = read_limit(data, "max_dmd_intensity_percent");
  limits.max_external_light_percent = read_limit(data, "max_external_light_percent");
  limits.watchdog_timeout_ms = read_watchdog_timeout(data);
  static const Value kFalse(false);
  limits.require_interlock_closed = data.get("require_interlock_closed", kFalse).truthy();
  limits.require_hardware_watchdog = data.get("require_hardware_watchdog", kFalse).truthy();
  limits.validate();
  return limits;
}

bool SafetyLimitInput::holds(double value) const {
  return support::box_holds(value, minimum, maximum, decimals);
}

// How old an interlock status may be in the preflight: twice the watchdog timeout, but at least
// one second. A timeout of 100 ms gives 1000 ms, 1000 ms gives 2000 ms, and 60000 ms gives 120000
// ms.
double SafetyLimits::interlock_status_max_age_ms() const {
  return std::max<double>(1000.0, 2.0 * static_cast<double>(watchdog_timeout_ms));
}

// The steady clock does not jump when the system time is set, so differences are usable as ages.
// Its values have no calendar meaning and must be compared only with readings of the same clock.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

enum class StatusFault { NONE, BLANK_ADAPTER_ID, NEGATIVE_TIME, STALE };

// The single decision behind both validate and refusal, so the exception and the operator text
// cannot disagree. It reports the first fault found; age is judged only when a maximum is given.
StatusFault status_fault(const SafetyInterlockStatus& status, std::optional<double> maximum_age_ms,
                         std::optional<std::int64_t> now_ns) {
  if (is_blank(status.adapter_id)) return StatusFault::BLANK_ADAPTER_ID;
  if (status.monotonic_ns < 0) return StatusFault::NEGATIVE_TIME;
  if (maximum_age_ms) {
    const double age_ns =
        static_cast<double>(now_ns.value_or(dlpc900::monotonic_ns()) - status.monotonic_ns);
    // A sample time later than now gives a negative age and counts as stale as well. With a
    // maximum of 2000 ms, an age of exactly 2,000,000,000 ns still passes.
    if (age_ns < 0 || age_ns > *maximum_age_ms * 1'000'000.0) return StatusFault::STALE;
  }
  return StatusFault::NONE;
}

}  // namespace

void SafetyInterlockStatus::validate(std::optional<double> maximum_age_ms,
                                     std::optional<std::int64_t> now_ns) const {
  switch (status_fault(*this, maximum_age_ms, now_ns)) {
    case StatusFault::NONE:
      return;
    case StatusFault::BLANK_ADAPTER_ID:
      throw ValueError("interlock adapter id cannot be empty");
    case StatusFault::NEGATIVE_TIME:
      throw ValueError("interlock monotonic timestamp cannot be negative");
    case StatusFault::STALE:
      throw ValueError("interlock status is stale");
  }
}

// Same checks as validate, but the result is a text for the operator, or nothing when the status
// is usable, so evaluate_preflight can list it beside other violations instead of stopping at an
// exception.
std::optional<std::string> SafetyInterlockStatus::refusal(
    std::optional<double> maximum_age_ms, std::optional<std::int64_t> now_ns) const {
  switch (status_fault(*this, maximum_age_ms, now_ns)) {
    case StatusFault::NONE:
      break;
    case StatusFault::BLANK_ADAPTER_ID:
      return "安全联锁适配器返回的状态没有适配器标识：请检查适配器，然后在“安全限制”页点击"
             "“连接并读取真实状态”";
    case StatusFault::NEGATIVE_TIME:
      return "安全联锁适配器返回的状态采样时间无效：请检查适配器，然后在“安全限制”页点击"
             "“连接并读取真实状态”";
    // maximum_age_ms certainly has a value here, because status_fault returns STALE only inside
    // its check for one.
    case StatusFault::STALE:
      return "安全联锁状态已过期（不是最近 " + general(*maximum_age_ms) +
             " ms 内读取的）：请在“安全限制”页点击“连接并读取真实状态”重新读取后再启动";
  }
  return std::nullopt;
}

// Joins the violations into one message, with the separator placed before each text but the first,
// so the operator sees them together rather than one per attempt.
void SafetyPreflight::require_accepted() const {
  if (accepted()) return;
  std::string text;
  for (size_t i = 0; i < violations.size(); ++i) text += (i ? "；" : "") + violations[i];
  throw ValueError(text);
}

// Each row is an exposure followed by its dark time, in microseconds; consecutive rows without
// dark time merge into one lit stretch. Nothing is returned when the light would never go out. For
// the rows (100,0), (200,50), (300,0) a single pass gives 300, but repeating gives 600, because
// the last 300 runs on into the next pass's 100 + 200.
std::optional<std::int64_t> longest_continuous_exposure_us(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& rows, bool repeat) {
  if (rows.empty()) return 0;
  auto lit = [](std::int64_t exposure) { return std::max<std::int64_t>(exposure, 0); };
  auto interrupts = [](const auto& row) { return row.second > 0; };
  const auto first_dark = std::find_if(rows.begin(), rows.end(), interrupts);
  // Besides reporting endless light, this return guarantees that first_dark points at a real row
  // in the wrap-around step below, where first_dark + 1 is formed.
  if (repeat && first_dark == rows.end()) return std::nullopt;

  std::int64_t best = 0, run = 0;
  for (const auto& row : rows) {
    run += lit(row.first);
    best = std::max(best, run);
    // The reset comes after the exposure was added and compared, since a row's dark time follows
    // its own light.
    if (interrupts(row)) run = 0;
  }
  // The light that is still on at the end of a pass continues into the next one.
  if (repeat && !interrupts(rows.back())) {
    std::int64_t wrapped = 0;
    for (auto it = rows.begin(); it != first_dark + 1; ++it) wrapped += lit(it->first);
    // base() of the reverse iterator points one past the last row with dark time, which is the
    // first row of the lit tail.
    const auto last_dark = std::find_if(rows.rbegin(), rows.rend(), interrupts).base();
    for (auto it = last_dark; it != rows.end(); ++it) wrapped += lit(it->first);
    best = std::max(best, wrapped);
  }
  return best;
}

// Reaching the limit exactly is allowed: with a limit of 10, a dose of 10 does not pass it.
bool passes_dose_limit(double dose_mj_mm2, double limit_mj_mm2) {
  return dose_mj_mm2 > limit_mj_mm2 + kTolerance;
}

bool priced_alike(const SafetyRunEstimate& a, const SafetyRunEstimate& b) {
  return a.cycle_dose_mj_mm2 == b.cycle_dose_mj_mm2 && a.frame_light == b.frame_light;
}

// Counts a frame's full dose from the moment it starts, so a frame in progress is never
// undercounted. Example: a repeating 1000 µs cycle of dose 3 with frames of 1 at 0 µs and 2 at 500
// µs. At 1,499,999 ns the result is 3 + 1 = 4; at 1,500,000 ns it is 6.
double SafetyRunEstimate::dose_begun_by(std::int64_t elapsed_ns) const {
  if (!cycle_dose_mj_mm2 || cycle_us <= 0) return 0.0;
  const std::int64_t cycle_ns = cycle_us * 1000;
  const std::int64_t elapsed = std::max<std::int64_t>(0, elapsed_ns);
  const std::int64_t passes = elapsed / cycle_ns;
  if (!repeat && passes >= 1) return *cycle_dose_mj_mm2;
  double dose = static_cast<double>(passes) * *cycle_dose_mj_mm2;
  // Without a per-frame split, the whole cycle dose is charged at the start of the pass.
  if (frame_light.empty()) return dose + *cycle_dose_mj_mm2;
  const std::int64_t into_pass = elapsed % cycle_ns;
  for (const SafetyFrameLight& frame : frame_light)
    if (frame.start_us * 1000 <= into_pass) dose += frame.dose_mj_mm2;
  return dose;
}

// Returns the start, in nanoseconds from the beginning of the run, of the first frame whose dose
// takes the carried amount over the limit. Since dose_begun_by rises only at frame starts, testing
// those moments is enough.
std::optional<std::int64_t> SafetyRunEstimate::first_frame_past(double carried_mj_mm2,
                                                                double limit_mj_mm2) const {
  // A cycle without dose adds nothing to the carried amount, and it would be a zero divisor below.
  if (!cycle_dose_mj_mm2 || *cycle_dose_mj_mm2 <= 0.0 || cycle_us <= 0) return std::nullopt;
  const std::int64_t cycle_ns = cycle_us * 1000;
  const std::vector<SafetyFrameLight> frames =
      frame_light.empty() ? std::vector<SafetyFrameLight>{{0, *cycle_dose_mj_mm2}} : frame_light;
  // The count passes the limit in the pass after the last whole one that fits, or in the one after
  // that where rounding puts it; the frames of the passes before need no look.
  std::int64_t first_pass = 0;
  // Example: nothing carried, limit 10, one frame of dose 3 per cycle. floor(10 / 3) - 1 = 2, so
  // passes 2 to 4 are tried. Pass 2 reaches 9, pass 3 reaches 12, and the result is 3 * cycle_ns.
  // If the carried dose is already over the limit, the count is negative and the search starts at
  // pass 0.
  if (repeat) {
    const double whole = std::floor((limit_mj_mm2 - carried_mj_mm2) / *cycle_dose_mj_mm2) - 1.0;
    // Past what the clock can count, the limit is never reached in any run's time.
    if (whole >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / cycle_ns - 4))
      return std::nullopt;
    if (whole > 0.0) first_pass = static_cast<std::int64_t>(whole);
  }
  const std::int64_t last_pass = repeat ? first_pass + 2 : 0;
  for (std::int64_t pass = first_pass; pass <= last_pass; ++pass)
    for (const SafetyFrameLight& frame : frames) {
      const std::int64_t at = pass * cycle_ns + frame.start_us * 1000;
      if (passes_dose_limit(carried_mj_mm2 + dose_begun_by(at), limit_mj_mm2)) return at;
    }
  return std::nullopt;
}

SafetyRunEstimate estimate_run_safety(const std::vector<PatternLUTEntry>& entries,
                                      const IntensityOutputConfig& intensity_output, bool repeat,
                                      double max_dmd_intensity_percent,
                                      double global_external_light_percent,
                                      std::optional<double> cycle_dose_mj_mm2,
                                      bool dose_is_verified,
                                      const std::vector<double>& row_doses_mj_mm2) {
  const IntensitySequenceEstimate footprint =
      estimate_intensity_sequence(entries, intensity_output);
  // Comparisons with NaN are false, so NaN is refused along with values outside the range.
  auto percent = [](double v) { return 0.0 <= v && v <= 100.0; };
  if (!percent(max_dmd_intensity_percent) || !percent(global_external_light_percent))
    throw ValueError("DMD and external-light intensity must be 0..100%");
  double external_peak = 0.0;
  for (const auto& row : entries) {
    // A row's own external-light value replaces the global one, even when lower. The global value
    // therefore counts toward the peak only if some row lacks its own.
    const double light = row.external_light_percent.value_or(global_external_light_percent);
    if (!percent(light)) throw ValueError("per-frame external-light intensity must be 0..100%");
    external_peak = std::max(external_peak, light);
  }
  auto dose_value = [](double v) { return std::isfinite(v) && v >= 0.0; };
  if (cycle_dose_mj_mm2 && !dose_value(*cycle_dose_mj_mm2))
    throw ValueError("cycle dose must be a non-negative finite value");
  // Row doses are optional as a whole but must match the rows one to one, because the loop at the
  // end indexes both lists together.
  if (!row_doses_mj_mm2.empty() &&
      (row_doses_mj_mm2.size() != entries.size() ||
       !std::all_of(row_doses_mj_mm2.begin(), row_doses_mj_mm2.end(), dose_value)))
    throw ValueError("row doses must be one non-negative finite value per row");

  std::vector<std::pair<std::int64_t, std::int64_t>> timing;
  timing.reserve(entries.size());
  for (const auto& row : entries) timing.emplace_back(row.exposure_us, row.dark_time_us);

  SafetyRunEstimate estimate;
  estimate.logical_frames = footprint.logical_frames;
  estimate.physical_frames = footprint.physical_frames;
  estimate.cycle_us = footprint.cycle_us;
  estimate.repeat = repeat;
  estimate.continuous_exposure_us = longest_continuous_exposure_us(timing, repeat);
  estimate.max_dmd_intensity_percent = max_dmd_intensity_percent;
  estimate.max_external_light_percent = external_peak;
  estimate.cycle_dose_mj_mm2 = cycle_dose_mj_mm2;
  estimate.dose_is_verified = dose_is_verified;
  estimate.externally_triggered = std::any_of(entries.begin(), entries.end(), [](const auto& row) {
    return is_external(row.trigger_type);
  });
  // Frame starts add up exposure and dark time of the rows before: (100,50), (200,0) start at 0
  // and 150 µs. Without a cycle dose the split is left empty, since dose_begun_by then returns 0
  // anyway.
  if (cycle_dose_mj_mm2 && !row_doses_mj_mm2.empty()) {
    std::int64_t start_us = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      estimate.frame_light.push_back({start_us, row_doses_mj_mm2[i]});
      start_us += entries[i].exposure_us + entries[i].dark_time_us;
    }
  }
  return estimate;
}

// Collects the violations instead of stopping at the first, so the operator can deal with them
// together. Invalid limits are the exception: they throw before any comparison.
SafetyPreflight evaluate_preflight(const SafetyLimits& limits, const SafetyRunEstimate& estimate,
                                   double cumulative_dose_mj_mm2,
                                   const std::optional<SafetyInterlockStatus>& interlock_status,
                                   std::optional<std::int64_t> now_ns) {
  limits.validate();
  SafetyPreflight result{.estimate = estimate};
  auto& violations = result.violations;

  if (limits.max_continuous_exposure_ms) {
    const double limit = *limits.max_continuous_exposure_ms;
    if (!estimate.continuous_exposure_us) {
      add_unique(violations, "循环序列没有任何暗场，连续曝光时间无上限");
    } else if (static_cast<double>(*estimate.continuous_exposure_us) > limit * 1000.0) {
      add_unique(violations,
                 "最大连续曝光 " +
                     general(static_cast<double>(*estimate.continuous_exposure_us) / 1000.0) +
                     " ms 超过限制 " + general(limit) + " ms");
    }
  }
  if (limits.max_dmd_intensity_percent &&
      estimate.max_dmd_intensity_percent > *limits.max_dmd_intensity_percent + kTolerance)
    add_unique(violations, "DMD峰值强度 " + general(estimate.max_dmd_intensity_percent) +
                               "% 超过限制 " + general(*limits.max_dmd_intensity_percent) + "%");
  if (limits.max_external_light_percent &&
      estimate.max_external_light_percent > *limits.max_external_light_percent + kTolerance)
    add_unique(violations, "外部光源峰值 " + general(estimate.max_external_light_percent) +
                               "% 超过限制 " + general(*limits.max_external_light_percent) + "%");

  const bool dose_limited = limits.max_cycle_dose_mj_mm2 || limits.max_cumulative_dose_mj_mm2;
  // A dose limit needs a known and verified dose. Otherwise this one violation is reported and the
  // numeric dose checks are skipped, leaving allowed_cycles as it was initialised.
  if (dose_limited && (!estimate.cycle_dose_mj_mm2 || !estimate.dose_is_verified)) {
    add_unique(violations, "已启用剂量限制，但当前序列没有匹配且已验收的实测光学校准");
  } else if (estimate.cycle_dose_mj_mm2) {
    const double dose = *estimate.cycle_dose_mj_mm2;
    if (limits.max_cycle_dose_mj_mm2 && *limits.max_cycle_dose_mj_mm2 < dose)
      add_unique(violations, "单循环剂量 " + general(dose) + " mJ/mm² 超过限制 " +
                                 general(*limits.max_cycle_dose_mj_mm2) + " mJ/mm²");
    if (limits.max_cumulative_dose_mj_mm2) {
      const double remaining = *limits.max_cumulative_dose_mj_mm2 - cumulative_dose_mj_mm2;
      // At least one whole cycle must fit in what is left of the cumulative limit.
      if (remaining < dose - kTolerance) {
        add_unique(violations, "本次至少一个循环会超过累计剂量限制；请先复核或重置实验剂量");
      } else if (dose > 0.0) {
        // The tolerance keeps rounding from losing a cycle: with 0.3 remaining and a dose of 0.1,
        // the plain quotient is just below 3 and would floor to 2, while with the tolerance it
        // gives 3.
        const double cycles = std::floor((remaining + kTolerance) / dose);
        // A vanishing cycle dose allows more cycles than any counter holds; cap instead of
        // overflowing.
        result.allowed_cycles = cycles >= 9.2e18
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : std::max<std::int64_t>(0, static_cast<std::int64_t>(cycles));
      }
      if (estimate.repeat && estimate.externally_triggered)
        add_unique(violations, "外部触发循环缺少真实触发计数，不能可靠执行累计剂量上限");
    }
  }

  if (limits.require_interlock_closed || limits.require_hardware_watchdog) {
    if (!interlock_status) {
      add_unique(violations, "项目要求真实安全联锁，但尚无真实适配器状态");
    } else {
      const SafetyInterlockStatus& status = *interlock_status;
      // A stale or faulty status does not end the checks; its door, stop and watchdog flags are
      // still examined, so further problems appear in the same list.
      if (std::optional<std::string> refused =
              status.refusal(limits.interlock_status_max_age_ms(), now_ns))
        add_unique(violations, *std::move(refused));
      if (status.simulated) add_unique(violations, "模拟安全联锁不能满足真实硬件安全要求");
      // Door and emergency stop matter only when the interlock is required, and the watchdog flag
      // only when the watchdog is. Age and simulation are checked for either requirement.
      if (limits.require_interlock_closed) {
        if (!status.door_closed) add_unique(violations, "门盖/光路联锁未闭合");
        if (!status.emergency_stop_clear) add_unique(violations, "急停输入未复位");
      }
      if (limits.require_hardware_watchdog && !status.watchdog_healthy)
        add_unique(violations, "真实硬件看门狗状态异常");
    }
  } else if (!interlock_status) {
    add_unique(result.warnings, "未启用真实门盖联锁或硬件看门狗要求");
  }
  return result;
}

}  // namespace dlpc900
