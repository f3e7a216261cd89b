#pragma once
// Run safety: the project's optional limits, the safety facts of one run, and the preflight that
// judges them before the DMD starts. The judgement fails closed: an enabled limit without the
// evidence it needs (a verified dose, a fresh real interlock sample) refuses the run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/intensity.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

// Every limit is off by default, so projects without limits run unchanged.
struct SafetyLimits {
  std::optional<double> max_continuous_exposure_ms;
  std::optional<double> max_cycle_dose_mj_mm2;
  std::optional<double> max_cumulative_dose_mj_mm2;
  std::optional<double> max_dmd_intensity_percent;
  std::optional<double> max_external_light_percent;
  bool require_interlock_closed = false;
  bool require_hardware_watchdog = false;
  std::int64_t watchdog_timeout_ms = 1000;

  // ValueError naming the first invalid field.
  void validate() const;
  bool enabled() const;
  // The oldest an interlock sample may be, at arm and at every poll of a run: twice the watchdog
  // time-out, at least one second.
  double interlock_status_max_age_ms() const;
  // The eight fields in order, absent limits as null; validates first.
  support::Value to_dict() const;
  // Null gives the defaults; anything else must be a mapping (TypeError). Validated.
  static SafetyLimits from_dict(const support::Value& raw);

  bool operator==(const SafetyLimits&) const = default;
};

// How the safety page takes each numeric limit: a value box of `minimum`..`maximum` showing
// `decimals` places, which clamps and rounds whatever it is given. A limit it would change is not
// one a project can hold, since the page would judge runs by, and save, another value.
struct SafetyLimitInput {
  const char* name;
  std::optional<double> SafetyLimits::*field;
  double minimum;
  double maximum;
  int decimals;

  // Whether the box holds `value` as it is: inside the range and unchanged by rounding.
  bool holds(double value) const;
};

// In the order of the record's fields.
inline constexpr SafetyLimitInput SAFETY_LIMIT_INPUTS[5] = {
    {"max_continuous_exposure_ms", &SafetyLimits::max_continuous_exposure_ms, 1.0, 86'400'000.0, 3},
    {"max_cycle_dose_mj_mm2", &SafetyLimits::max_cycle_dose_mj_mm2, 0.000001, 1'000'000.0, 6},
    {"max_cumulative_dose_mj_mm2", &SafetyLimits::max_cumulative_dose_mj_mm2, 0.000001,
     1'000'000'000.0, 6},
    {"max_dmd_intensity_percent", &SafetyLimits::max_dmd_intensity_percent, 0.01, 100.0, 2},
    {"max_external_light_percent", &SafetyLimits::max_external_light_percent, 0.01, 100.0, 2},
};

// The host's monotonic clock in nanoseconds, the time base of interlock samples.
std::int64_t monotonic_ns();

// One status sample of an external safety controller.
struct SafetyInterlockStatus {
  std::string adapter_id;
  std::int64_t monotonic_ns = 0;
  bool door_closed = false;
  bool emergency_stop_clear = false;
  bool watchdog_healthy = false;
  bool watchdog_armed = false;
  bool simulated = false;
  std::string message;
  std::optional<support::Map> details;

  bool safe() const { return door_closed && emergency_stop_clear; }
  // With a maximum age the sample must not be older than that (nor lie in the future) at
  // `now_ns`, which defaults to the current monotonic time.
  void validate(std::optional<double> maximum_age_ms = std::nullopt,
                std::optional<std::int64_t> now_ns = std::nullopt) const;
  // What `validate` refuses, in the operator's words with what to do about it; absent when the
  // sample passes.
  std::optional<std::string> refusal(std::optional<double> maximum_age_ms = std::nullopt,
                                     std::optional<std::int64_t> now_ns = std::nullopt) const;
};

// One row of a run's pass as the supervisor counts its light: when its exposure begins within the
// pass and the whole dose it gives.
struct SafetyFrameLight {
  std::int64_t start_us = 0;
  double dose_mj_mm2 = 0.0;

  bool operator==(const SafetyFrameLight&) const = default;
};

// The safety-relevant facts of one run.
struct SafetyRunEstimate {
  int logical_frames = 0;
  int physical_frames = 0;
  std::int64_t cycle_us = 0;
  bool repeat = false;
  // Absent: the light is never interrupted.
  std::optional<std::int64_t> continuous_exposure_us;
  double max_dmd_intensity_percent = 0.0;
  double max_external_light_percent = 0.0;
  std::optional<double> cycle_dose_mj_mm2;
  bool dose_is_verified = false;
  bool externally_triggered = false;
  // The rows' light in play order, when the dose of each is known. Without it the whole cycle dose
  // counts from the start of each pass.
  std::vector<SafetyFrameLight> frame_light;

  bool operator==(const SafetyRunEstimate&) const = default;
  bool unbounded_continuous_exposure() const { return !continuous_exposure_us.has_value(); }
  // The dose of every frame whose exposure has begun within `elapsed_ns` of the run's start, each
  // counted whole from its first instant: never less than the light the board gave by then (a run
  // that does not repeat gives one pass). 0 without a cycle dose or a cycle length.
  double dose_begun_by(std::int64_t elapsed_ns) const;
  // The first time after the start (ns) at which `carried_mj_mm2` plus that count passes
  // `limit_mj_mm2` by the rule of `passes_dose_limit`: the start of the frame that would carry the
  // light past the limit. Nothing when the count never does.
  std::optional<std::int64_t> first_frame_past(double carried_mj_mm2, double limit_mj_mm2) const;
};

// A cumulative dose is past its limit once it exceeds it: a run whose frames add up to the limit
// exactly gives them all, and the next frame is the one that must not start.
bool passes_dose_limit(double dose_mj_mm2, double limit_mj_mm2);

// Two estimates of the same content price it alike: the same dose for the pass and for every frame
// of it. A change that moves light between frames at the same total for the pass prices it
// otherwise (the dose of a pass in progress depends on which frames it has begun).
bool priced_alike(const SafetyRunEstimate& a, const SafetyRunEstimate& b);

// A run's estimate judged against the limits.
struct SafetyPreflight {
  SafetyRunEstimate estimate;
  std::vector<std::string> violations;
  std::vector<std::string> warnings;
  // Whole cycles that still fit into the remaining cumulative dose, when that is known.
  std::optional<std::int64_t> allowed_cycles;
  // Set by the supervisor's arm (`SafetySupervisor::frames_within_limit`): the frames the armed
  // run may show before the one that would pass the cumulative limit, as the board counts them.
  std::optional<std::int64_t> frames_within_limit;

  bool accepted() const { return violations.empty(); }
  // ValueError with the violations joined by "；".
  void require_accepted() const;
};

// The longest stretch of light without a dark gap, over (exposure_us, dark_time_us) rows; a
// repeating sequence wraps its trailing run into the next pass. Absent when a repeating sequence
// never goes dark.
std::optional<std::int64_t> longest_continuous_exposure_us(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& rows, bool repeat);

// The safety facts of a run of `entries` under the intensity policy. Raises ValueError for
// percentages outside 0..100 or a negative or non-finite dose, and passes on the policy's own
// refusals (an empty sequence among them). `row_doses_mj_mm2`, one per row when given with a cycle
// dose, lays the rows' light out on the pass.
SafetyRunEstimate estimate_run_safety(const std::vector<PatternLUTEntry>& entries,
                                      const IntensityOutputConfig& intensity_output, bool repeat,
                                      double max_dmd_intensity_percent,
                                      double global_external_light_percent = 0.0,
                                      std::optional<double> cycle_dose_mj_mm2 = std::nullopt,
                                      bool dose_is_verified = false,
                                      const std::vector<double>& row_doses_mj_mm2 = {});

// Raises only for invalid limits. `now_ns` (default: the current monotonic time) dates the
// interlock status for the staleness check.
SafetyPreflight evaluate_preflight(
    const SafetyLimits& limits, const SafetyRunEstimate& estimate,
    double cumulative_dose_mj_mm2 = 0.0,
    const std::optional<SafetyInterlockStatus>& interlock_status = std::nullopt,
    std::optional<std::int64_t> now_ns = std::nullopt);

}  // namespace dlpc900
