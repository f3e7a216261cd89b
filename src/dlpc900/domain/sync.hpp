#pragma once
// The per-frame accessory schedule that a LUT sequence implies (camera exposures, external light
// levels, DAQ markers, trigger outputs). Accessories arm it in their own hardware; nothing here
// times anything in software. The fingerprint tells whether the adapters hold the current plan.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

enum class SyncIssueSeverity { ERROR, WARNING };

// "error" or "warning".
std::string_view to_value(SyncIssueSeverity severity);

struct SyncValidationIssue {
  std::string code;
  std::string message;
  SyncIssueSeverity severity = SyncIssueSeverity::ERROR;
  std::optional<int> frame_index;

  bool operator==(const SyncValidationIssue&) const = default;
};

// One LUT row as scheduled.
struct FrameSyncAction {
  int frame_index = 0;
  std::int64_t pattern_index = 0;
  std::int64_t nominal_start_us = 0;
  std::int64_t exposure_us = 0;
  std::int64_t dark_time_us = 0;
  // The trigger type's member name, e.g. "EXTERNAL_POSITIVE".
  std::string trigger_type;
  int dmd_led_select = 0;
  bool trigger_out_1 = false;
  bool trigger_out_2 = true;
  std::optional<double> external_light_percent;
  bool capture_camera = false;
  std::optional<int> daq_marker;

  bool waits_for_external_trigger() const;
  bool operator==(const FrameSyncAction&) const = default;
};

struct HardwareSyncPlan {
  std::vector<FrameSyncAction> frames;
  bool repeat = false;
  // Sum of exposure and dark time over all rows; waits for external triggers are not counted.
  std::int64_t nominal_cycle_us = 0;
  std::string timing_owner = "hardware";

  bool requires_camera() const;
  bool requires_external_light() const;
  bool requires_daq() const;
  bool waits_for_external_trigger() const;

  // The wire form handed to accessory adapters and recorded in sessions.
  support::Value to_dict() const;
  // Lower-case hex SHA-256 of the sorted, compact JSON of to_dict() (non-ASCII unescaped).
  std::string fingerprint() const;

  bool operator==(const HardwareSyncPlan&) const = default;
};

HardwareSyncPlan compile_hardware_sync_plan(const std::vector<PatternLUTEntry>& entries,
                                            bool repeat);

// What blocks arming (errors) and what the operator should know (warnings), given the accessory
// page's state mapping; only its "camera", "light" and "daq" members are read.
std::vector<SyncValidationIssue> validate_hardware_sync_plan(
    const HardwareSyncPlan& plan, const support::Value& integration_config);

}  // namespace dlpc900::domain
