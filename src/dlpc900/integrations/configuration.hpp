#pragma once
// What the accessories page derives from its `integrations` project section without widgets: the
// lenient reading of a stored section, the configuration each enabled adapter receives, and the
// texts that show a coordination result or a telemetry poll.
//
// The section: `auto_coordinate_otf` (bool) and one map per kind under "camera", "light" and
// "daq" with `enabled`, `adapter` (descriptor key), `hardware_timed` and the kind's fields:
// camera `exposure_us` and `trigger`, light `intensity_percent`, `channel` and an optional
// `waveform_id`, DAQ `sample_rate_hz`, `trigger` and an optional `waveform_id`.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dlpc900/domain/sync.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/integrations/adapters.hpp"
#include "dlpc900/integrations/coordinator.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::integrations {

// The section's key of each kind: "camera", "light" or "daq".
inline std::string section_key(AdapterKind kind) { return std::string(to_value(kind)); }

// A stored map as is; anything else counts as empty.
support::Map section_map(const support::Value& raw);
// Text, integers, numbers and bools convert (numbers truncate toward zero, text must hold an
// integer literal); the result is clamped to minimum..maximum. Any other value and any failed
// conversion (a fraction in text, a value beyond 64 bits, not a number) give `fallback`.
std::int64_t section_int(const support::Value& raw, std::int64_t fallback, std::int64_t minimum,
                         std::int64_t maximum);
// As section_int for a finite number; NaN and infinities give `fallback`.
double section_float(const support::Value& raw, double fallback, double minimum, double maximum);

// One configuration map per enabled kind of the section, each ending with the plan's dictionary
// form and fingerprint; a chosen waveform of the light or the DAQ is attached compiled. ValueError
// "高级波形 '<id>' 不存在；请重新选择波形。" for an id not in `waveforms`, and
// "高级波形“<name>”必须使用支持预装载的硬件定时适配器；不能由 GUI 逐脉冲发送。" for a waveform
// chosen without hardware timing.
AdapterConfigs build_adapter_configs(
    const support::Map& section, const std::map<std::string, domain::AdvancedWaveform>& waveforms,
    const domain::HardwareSyncPlan& plan);

// The records as the main window's session routing reads them: a result as {state, statuses,
// actions} with each status's fields (kind and states by their values); samples as a list of
// maps of their fields.
support::Value to_value(const IntegrationStatus& status);
support::Value to_value(const CoordinationResult& result);
support::Value to_value(const std::vector<IntegrationTelemetry>& samples);

// "协同状态：ARMED".
std::string coordination_badge(CoordinationState state);
// "camera=armed (SIMULATOR) · light=running (REAL)"; "尚未配置外设" without statuses.
std::string describe_statuses(const CoordinationResult& result);
// "camera frames=<n> drop=<n>", "light=ON" or "light=OFF", "daq samples=<n>" per sample, joined
// by " · "; empty without samples.
std::string describe_telemetry(const std::vector<IntegrationTelemetry>& samples);

}  // namespace dlpc900::integrations
