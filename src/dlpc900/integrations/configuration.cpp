/*
 * Turns the operator's accessory settings into one configuration map per enabled adapter, and
 * turns statuses, results and telemetry into plain values and display text. Settings are read
 * leniently: a missing or unreadable number becomes a fallback, and one out of range is clamped.
 * Waveform choices are strict: an unknown id, or one without hardware timing, raises ValueError
 * and ends the whole build. The sync plan and its fingerprint go unchanged into every map that is
 * built.
 */
#include "dlpc900/integrations/configuration.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::integrations {

namespace {

// Keeps null, maps and lists away from the number parsers. A key missing from a section arrives as
// null and so takes the fallback.
bool convertible(const support::Value& raw) {
  return raw.is_text() || raw.is_number() || raw.is_bool();
}

// Does no conversion: a number stored under the key reads as empty text, just like a missing key.
std::string text_of(const support::Map& map, std::string_view key) {
  const support::Value* value = map.find(key);
  return value != nullptr && value->is_text() ? value->as_text() : std::string();
}

bool flag_of(const support::Map& map, std::string_view key) {
  const support::Value* value = map.find(key);
  return value != nullptr && value->truthy();
}

// The compiled waveform the kind's section chose, or null when none is chosen.
support::Value chosen_waveform(const support::Map& kind_section,
                               const std::map<std::string, domain::AdvancedWaveform>& waveforms) {
  // No id means no waveform was chosen, which is a normal case and yields null rather than an
  // error.
  const std::string id = text_of(kind_section, "waveform_id");
  if (id.empty()) return {};
  const auto found = waveforms.find(id);
  if (found == waveforms.end())
    throw ValueError("高级波形 " + support::repr_text(id) + " 不存在；请重新选择波形。");
  // A waveform is preloaded and then run from hardware triggers, so the same section must also
  // have `hardware_timed` set. Existence is checked first because this message needs the
  // waveform's name.
  if (!flag_of(kind_section, "hardware_timed"))
    throw ValueError("高级波形“" + found->second.name +
                     "”必须使用支持预装载的硬件定时适配器；不能由 GUI 逐脉冲发送。");
  return domain::compile_adapter_waveform(found->second);
}

}  // namespace

support::Map section_map(const support::Value& raw) {
  // Anything but a map counts as an empty section. For an accessory that means "enabled" is
  // missing and the kind is skipped.
  return raw.is_map() ? raw.as_map() : support::Map{};
}

// Uses Python's integer conversion, then clamps. With fallback 10000 and range 1 to 100000000, 0
// becomes 1, 250.7 becomes 250 and a list gives 10000. The fallback itself is not clamped, so
// callers must pass one inside the range.
std::int64_t section_int(const support::Value& raw, std::int64_t fallback, std::int64_t minimum,
                         std::int64_t maximum) {
  // The float test that follows is written as a negated "less than" so that NaN, which fails every
  // comparison, also takes the fallback. Its limit of 9.2e18 lies just under 2^63, about 9.22e18.
  if (!convertible(raw)) return fallback;
  // Beyond 64 bits the truncation itself would be undefined.
  if (raw.is_float() && !(std::fabs(raw.as_double()) < 9.2e18)) return fallback;
  try {
    return std::clamp(support::py_int(raw), minimum, maximum);
  } catch (const Error&) {
    return fallback;
  }
}

double section_float(const support::Value& raw, double fallback, double minimum, double maximum) {
  if (!convertible(raw)) return fallback;
  try {
    const double value = support::py_float(raw);
    // Infinity takes the fallback instead of being clamped to the maximum, and NaN must be caught
    // here because `std::clamp` would pass it through. For a range of 0 to 100, 120.0 becomes
    // 100.0.
    return std::isfinite(value) ? std::clamp(value, minimum, maximum) : fallback;
  } catch (const Error&) {
    return fallback;
  }
}

AdapterConfigs build_adapter_configs(
    const support::Map& section, const std::map<std::string, domain::AdvancedWaveform>& waveforms,
    const domain::HardwareSyncPlan& plan) {
  AdapterConfigs configs;
  // The dictionary and fingerprint are computed once, before the loop, so all adapters get the
  // same plan with a matching hash.
  const support::Value plan_dict = plan.to_dict();
  const std::string plan_sha256 = plan.fingerprint();
  // Kinds are handled in the order camera, light, DAQ, so when both the light and the DAQ have a
  // bad waveform, the light's error is the one raised.
  for (AdapterKind kind : ADAPTER_KINDS) {
    const support::Map part = section_map(section.get(section_key(kind), {}));
    // A disabled kind gets no entry in the result, and its other settings, including a stale
    // waveform id, are not looked at.
    if (!flag_of(part, "enabled")) continue;
    support::Map config;
    switch (kind) {
      case AdapterKind::CAMERA:
        config.set("exposure_us", section_int(part.get("exposure_us", {}), 10000, 1, 100000000));
        config.set("trigger", text_of(part, "trigger"));
        break;
      case AdapterKind::LIGHT:
        // The fallback is 0.0, so an intensity that cannot be read leaves the light at zero
        // instead of at some visible level.
        config.set("intensity_percent",
                   section_float(part.get("intensity_percent", {}), 0.0, 0.0, 100.0));
        config.set("channel", text_of(part, "channel"));
        break;
      case AdapterKind::DAQ:
        config.set("sample_rate_hz",
                   section_int(part.get("sample_rate_hz", {}), 10000, 1, 10000000));
        config.set("trigger", text_of(part, "trigger"));
        break;
    }
    config.set("hardware_timed", flag_of(part, "hardware_timed"));
    // The camera takes no waveform, so a `waveform_id` in its section is ignored. For the other
    // two kinds the key is left out when nothing is chosen, so an adapter can test for its
    // presence instead of for null.
    if (kind != AdapterKind::CAMERA) {
      support::Value waveform = chosen_waveform(part, waveforms);
      if (!waveform.is_null()) config.set("advanced_waveform", std::move(waveform));
    }
    config.set("hardware_sync_plan", plan_dict);
    config.set("hardware_sync_plan_sha256", plan_sha256);
    configs.emplace(kind, std::move(config));
  }
  return configs;
}

support::Value to_value(const IntegrationStatus& status) {
  return support::Map{{"adapter_id", status.adapter_id},
                      {"kind", std::string(to_value(status.kind))},
                      {"state", std::string(to_value(status.state))},
                      {"simulated", status.simulated},
                      {"message", status.message},
                      {"details", status.details}};
}

// Statuses and actions keep the order they have in the result; each status goes through the
// overload above, so enums are stored as their text values.
support::Value to_value(const CoordinationResult& result) {
  support::List statuses;
  for (const IntegrationStatus& status : result.statuses) statuses.push_back(to_value(status));
  support::List actions;
  for (const std::string& action : result.actions) actions.emplace_back(action);
  return support::Map{{"state", std::string(to_value(result.state))},
                      {"statuses", std::move(statuses)},
                      {"actions", std::move(actions)}};
}

// Writes the same keys for every kind, so counters that a kind does not use appear with whatever
// the sample holds, 0 by default. No samples give an empty list.
support::Value to_value(const std::vector<IntegrationTelemetry>& samples) {
  support::List out;
  for (const IntegrationTelemetry& s : samples)
    out.push_back(support::Map{{"adapter_id", s.adapter_id},
                               {"kind", std::string(to_value(s.kind))},
                               {"simulated", s.simulated},
                               {"monotonic_ns", s.monotonic_ns},
                               {"frame_count", s.frame_count},
                               {"dropped_frame_count", s.dropped_frame_count},
                               {"trigger_count", s.trigger_count},
                               {"sample_count", s.sample_count},
                               {"output_enabled", s.output_enabled},
                               {"details", s.details}});
  return out;
}

std::string coordination_badge(CoordinationState state) {
  std::string value(to_value(state));
  // Only the state text is upper-cased, before the prefix is joined on: "armed" shows as ARMED.
  // The unsigned char parameter keeps `std::toupper` within its defined input range.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "协同状态：" + value;
}

std::string describe_statuses(const CoordinationResult& result) {
  std::string text;
  for (const IntegrationStatus& status : result.statuses) {
    // The separator goes before every entry but the first, giving for example "camera=armed
    // (SIMULATOR) · daq=connected (REAL)".
    if (!text.empty()) text += " · ";
    text += std::string(to_value(status.kind)) + "=" + std::string(to_value(status.state)) +
            (status.simulated ? " (SIMULATOR)" : " (REAL)");
  }
  return text.empty() ? "尚未配置外设" : text;
}

// Shows only the figures that matter for each kind, such as "camera frames=120 drop=2 · light=ON".
// Unlike `describe_statuses`, it returns empty text when there is nothing to show, so the caller
// must handle that case.
std::string describe_telemetry(const std::vector<IntegrationTelemetry>& samples) {
  std::string text;
  for (const IntegrationTelemetry& sample : samples) {
    if (!text.empty()) text += " · ";
    switch (sample.kind) {
      case AdapterKind::CAMERA:
        text += "camera frames=" + std::to_string(sample.frame_count) +
                " drop=" + std::to_string(sample.dropped_frame_count);
        break;
      case AdapterKind::LIGHT:
        text += sample.output_enabled ? "light=ON" : "light=OFF";
        break;
      case AdapterKind::DAQ:
        text += "daq samples=" + std::to_string(sample.sample_count);
        break;
    }
  }
  return text;
}

}  // namespace dlpc900::integrations
