/*
 * Turns LUT rows into a per-frame schedule with cumulative start times, then checks that schedule
 * against the accessory settings. Compiling does no checking of its own: the validator asks the
 * plan which accessories its frames use and looks at the settings section of those alone. Findings
 * come back as a list, so one call can report several problems. The dictionary form is what gets
 * hashed, so the fingerprint follows the serialised fields.
 */
#include "dlpc900/domain/sync.hpp"

#include <QString>
#include <algorithm>

#include "dlpc900/support/json.hpp"

namespace dlpc900::domain {

using support::Value;

namespace {

// What cannot time microsecond frame actions: the operating system's own timers.
#ifdef _WIN32
constexpr const char* SOFTWARE_TIMING = " Windows 软件定时";
#else
constexpr const char* SOFTWARE_TIMING = "操作系统软件定时";
#endif

// Returns a reference into config, so config must outlive the result. A config that is not a map,
// a missing key and a value of another type give the same empty map, which makes an absent section
// look like an accessory with nothing set.
const support::Map& section(const Value& config, std::string_view key) {
  static const support::Map kEmpty;
  if (!config.is_map()) return kEmpty;
  const Value* v = config.as_map().find(key);
  return (v != nullptr && v->is_map()) ? v->as_map() : kEmpty;
}

// A missing key counts as false; a present one is judged by truthiness and need not be a boolean.
bool flag(const support::Map& settings, std::string_view key) {
  const Value* v = settings.find(key);
  return v != nullptr && v->truthy();
}

// Appends the findings shared by camera, light and DAQ, with kind as the code prefix. Settings
// that are enabled but hold neither adapter nor hardware_timed give two issues: a SIMULATED_ONLY
// warning and a NOT_HARDWARE_TIMED error.
void check_accessory(std::vector<SyncValidationIssue>& issues, const support::Map& settings,
                     const std::string& kind, const std::string& label) {
  // A disabled accessory gets this one error and the checks below are skipped.
  if (!flag(settings, "enabled")) {
    issues.push_back(
        {kind + "_NOT_ENABLED", "序列请求了" + label + "逐帧动作，但外设协同中未启用" + label});
    return;
  }
  const Value* adapter = settings.find("adapter");
  if (adapter == nullptr || support::py_str(*adapter) == "simulator")
    issues.push_back({kind + "_SIMULATED_ONLY",
                      "序列请求了" + label + "逐帧动作，但当前适配器只是模拟器，不会控制真实硬件",
                      SyncIssueSeverity::WARNING});
  if (!flag(settings, "hardware_timed"))
    issues.push_back({kind + "_NOT_HARDWARE_TIMED",
                      label + "未启用硬件时序；微秒级逐帧动作不能由" + SOFTWARE_TIMING + "执行"});
}

// An absent optional becomes an empty Value, so its key stays in the row and frames keep the same
// set of keys.
Value optional_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value optional_value(const std::optional<int>& v) { return v ? Value(*v) : Value(); }

}  // namespace

std::string_view to_value(SyncIssueSeverity severity) {
  return severity == SyncIssueSeverity::ERROR ? "error" : "warning";
}

// Exact text comparison: these names must match what trigger_type_member_name returns, since the
// compiler stores that text.
bool FrameSyncAction::waits_for_external_trigger() const {
  return trigger_type == "EXTERNAL_POSITIVE" || trigger_type == "EXTERNAL_NEGATIVE";
}

// With no frames any_of is false, so an empty plan needs no accessory and validates without
// issues.
bool HardwareSyncPlan::requires_camera() const {
  return std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.capture_camera; });
}
bool HardwareSyncPlan::requires_external_light() const {
  return std::any_of(frames.begin(), frames.end(),
                     [](const auto& f) { return f.external_light_percent.has_value(); });
}
bool HardwareSyncPlan::requires_daq() const {
  return std::any_of(frames.begin(), frames.end(),
                     [](const auto& f) { return f.daq_marker.has_value(); });
}
bool HardwareSyncPlan::waits_for_external_trigger() const {
  return std::any_of(frames.begin(), frames.end(),
                     [](const auto& f) { return f.waits_for_external_trigger(); });
}

Value HardwareSyncPlan::to_dict() const {
  support::List rows;
  rows.reserve(frames.size());
  for (const auto& f : frames)
    rows.emplace_back(support::Map{
        {"frame_index", f.frame_index},
        {"pattern_index", f.pattern_index},
        {"nominal_start_us", f.nominal_start_us},
        {"exposure_us", f.exposure_us},
        {"dark_time_us", f.dark_time_us},
        {"trigger_type", f.trigger_type},
        {"dmd_led_select", f.dmd_led_select},
        {"trigger_out_1", f.trigger_out_1},
        {"trigger_out_2", f.trigger_out_2},
        {"external_light_percent", optional_value(f.external_light_percent)},
        {"capture_camera", f.capture_camera},
        {"daq_marker", optional_value(f.daq_marker)},
    });
  // The fingerprint hashes this map, so adding, renaming or dropping a key changes the fingerprint
  // of plans that are otherwise the same.
  return support::Map{
      {"schema_version", 1},       {"timing_owner", timing_owner},
      {"repeat", repeat},          {"nominal_cycle_us", nominal_cycle_us},
      {"frames", std::move(rows)},
  };
}

std::string HardwareSyncPlan::fingerprint() const {
  return support::fingerprint(to_dict(), /*ensure_ascii=*/false);
}

// Start times are running sums of exposure plus dark time. Rows of 100+20 and 50+10 us start at 0
// and 120, and the cycle is 180.
HardwareSyncPlan compile_hardware_sync_plan(const std::vector<PatternLUTEntry>& entries,
                                            bool repeat) {
  HardwareSyncPlan plan;
  plan.repeat = repeat;
  std::int64_t cursor = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PatternLUTEntry& row = entries[i];
    // Designated initialisers must keep the declaration order of FrameSyncAction. The row says
    // whether trigger 2 is disabled, the frame whether it is on, hence the negation.
    plan.frames.push_back({
        .frame_index = static_cast<int>(i),
        .pattern_index = row.pattern_index,
        .nominal_start_us = cursor,
        .exposure_us = row.exposure_us,
        .dark_time_us = row.dark_time_us,
        .trigger_type = trigger_type_member_name(row.trigger_type),
        .dmd_led_select = led_mask(row.led_select),
        .trigger_out_1 = row.trigger_out_1,
        .trigger_out_2 = !row.disable_trigger2,
        .external_light_percent = row.external_light_percent,
        .capture_camera = row.capture_camera,
        .daq_marker = row.daq_marker,
    });
    cursor += row.exposure_us + row.dark_time_us;
  }
  plan.nominal_cycle_us = cursor;
  return plan;
}

std::vector<SyncValidationIssue> validate_hardware_sync_plan(const HardwareSyncPlan& plan,
                                                             const Value& integration_config) {
  std::vector<SyncValidationIssue> issues;
  if (plan.requires_camera()) {
    const support::Map& camera = section(integration_config, "camera");
    check_accessory(issues, camera, "CAMERA", "相机");
    // These hold even for a camera that is not enabled: enabling it would not cure them.
    static const Value kNoTrigger("");
    // Trimmed and lower-cased, so " Software " is caught as well.
    const std::string trigger =
        QString::fromStdString(support::py_str(camera.get("trigger", kNoTrigger)))
            .trimmed()
            .toLower()
            .toStdString();
    if (trigger == "software")
      issues.push_back(
          {"CAMERA_SOFTWARE_TRIGGER",
           "逐帧相机采集不能使用 Software Trigger；请选择由 TRIG_OUT 或 DAQ 产生的硬件触发线"});
    // One issue per offending frame. The message counts frames from 1, while the issue carries the
    // index from 0.
    for (const auto& frame : plan.frames)
      if (frame.capture_camera && !frame.trigger_out_2)
        issues.push_back({"CAMERA_TRIGGER2_DISABLED",
                          "第 " + std::to_string(frame.frame_index + 1) +
                              " 帧请求相机采集，但该帧已禁用 TRIG_OUT_2",
                          SyncIssueSeverity::ERROR, frame.frame_index});
  }
  if (plan.requires_external_light())
    check_accessory(issues, section(integration_config, "light"), "LIGHT", "外部光源");
  if (plan.requires_daq())
    check_accessory(issues, section(integration_config, "daq"), "DAQ", "DAQ");
  // Raised whatever the settings say, because no setting can prove the wiring; as a warning it is
  // not one of the blocking errors.
  if (plan.waits_for_external_trigger())
    issues.push_back({"EXTERNAL_TRIGGER_ELECTRICAL_ACCEPTANCE",
                      "外部触发帧依赖 TRIG_IN_1 的真实电平、边沿和接线；软件只能校验配置读回，"
                      "最终仍需示波器/逻辑分析仪验收",
                      SyncIssueSeverity::WARNING});
  return issues;
}

}  // namespace dlpc900::domain
