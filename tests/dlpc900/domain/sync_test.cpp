/*
 * Checks how pattern table rows become a frame-by-frame timing plan, and how that plan is then
 * held against the peripheral settings. The first test follows rows through
 * compile_hardware_sync_plan to the dictionary, its JSON text and the fingerprint. The second
 * passes small plans and hand-built setting maps to validate_hardware_sync_plan and compares the
 * findings in the order reported. Expected texts are spelled out, so a changed key, key order or
 * message shows up here.
 */
#include "dlpc900/domain/sync.hpp"

#include <gtest/gtest.h>

#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"

namespace dlpc900::domain {
namespace {

using support::Map;
using support::Value;

// Keeps the order of the findings, so one comparison covers which came, how many and in what
// sequence. Where the result goes into ASSERT_EQ, a wrong count ends the test before an index such
// as issues[1] is read.
std::vector<std::string> codes(const std::vector<SyncValidationIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& issue : issues) out.push_back(issue.code);
  return out;
}

PatternLUTEntry row(PatternLUTEntryFields fields) { return PatternLUTEntry(fields); }

TEST(HardwareSyncPlan, CompileDictionaryAndFingerprint) {
  const HardwareSyncPlan empty = compile_hardware_sync_plan({}, false);
  const std::string empty_text =
      R"({"frames":[],"nominal_cycle_us":0,"repeat":false,"schema_version":1,)"
      R"("timing_owner":"hardware"})";
  // The canonical form sorts the keys and drops the spaces, and the fingerprint is the SHA-256 of
  // exactly that text.
  EXPECT_EQ(support::canonical_json(empty.to_dict(), false), empty_text);
  EXPECT_EQ(empty.fingerprint(), support::sha256_hex(empty_text));

  // Dark time counts as well as exposure: frame 1 starts at 10000 + 5000 = 15000 μs, and the cycle
  // is 15000 + 20000 + 0 = 35000 μs.
  const std::vector<PatternLUTEntry> rows{row({.pattern_index = 3,
                                               .exposure_us = 10000,
                                               .dark_time_us = 5000,
                                               .led_select = LEDChannel::RED | LEDChannel::GREEN,
                                               .trigger_type = TriggerType::EXTERNAL_NEGATIVE,
                                               .trigger_out_1 = true,
                                               .disable_trigger2 = true,
                                               .external_light_percent = 50.0,
                                               .capture_camera = true,
                                               .daq_marker = 7}),
                                          row({.pattern_index = 1, .exposure_us = 20000})};
  const HardwareSyncPlan plan = compile_hardware_sync_plan(rows, true);
  ASSERT_EQ(plan.frames.size(), 2u);
  EXPECT_EQ(plan.frames[0].nominal_start_us, 0);
  EXPECT_EQ(plan.frames[1].nominal_start_us, 15000);
  EXPECT_EQ(plan.nominal_cycle_us, 35000);
  // Frame 0 alone asks for these four, so a single frame is enough to set each plan-wide answer.
  EXPECT_TRUE(plan.requires_camera() && plan.requires_external_light() && plan.requires_daq() &&
              plan.waits_for_external_trigger());
  // dump_json keeps the dictionary's own key order, unlike the canonical form. RED | GREEN comes
  // out as 3, and trigger_out_2 is the inverse of disable_trigger2. An unset light level or marker
  // is written as null, not left out.
  EXPECT_EQ(
      support::dump_json(plan.to_dict()),
      R"({"schema_version": 1, "timing_owner": "hardware", "repeat": true, )"
      R"("nominal_cycle_us": 35000, "frames": [{"frame_index": 0, "pattern_index": 3, )"
      R"("nominal_start_us": 0, "exposure_us": 10000, "dark_time_us": 5000, )"
      R"("trigger_type": "EXTERNAL_NEGATIVE", "dmd_led_select": 3, "trigger_out_1": true, )"
      R"("trigger_out_2": false, "external_light_percent": 50.0, "capture_camera": true, )"
      R"("daq_marker": 7}, {"frame_index": 1, "pattern_index": 1, "nominal_start_us": 15000, )"
      R"("exposure_us": 20000, "dark_time_us": 0, "trigger_type": "INTERNAL", )"
      R"("dmd_led_select": 4, "trigger_out_1": false, "trigger_out_2": true, )"
      R"("external_light_percent": null, "capture_camera": false, "daq_marker": null}]})");
  EXPECT_EQ(plan.fingerprint(),
            support::sha256_hex(support::canonical_json(plan.to_dict(), false)));
  EXPECT_EQ(plan.fingerprint(), compile_hardware_sync_plan(rows, true).fingerprint());
  EXPECT_NE(plan.fingerprint(), compile_hardware_sync_plan(rows, false).fingerprint());
}

TEST(HardwareSyncPlan, Validation) {
  const auto plain =
      compile_hardware_sync_plan({row({.pattern_index = 0, .exposure_us = 500})}, true);
  EXPECT_TRUE(validate_hardware_sync_plan(plain, Value()).empty());
  EXPECT_TRUE(
      validate_hardware_sync_plan(plain, Map{{"camera", Map{{"trigger", "software"}}}}).empty());

  // A capturing frame with TRIG_OUT_2 disabled and the camera off: both errors, frame numbered.
  const auto capture = compile_hardware_sync_plan(
      {row({.pattern_index = 0, .exposure_us = 500}), row({.pattern_index = 0,
                                                           .exposure_us = 500,
                                                           .disable_trigger2 = true,
                                                           .capture_camera = true})},
      false);
  // A camera setting that is text instead of a map counts as not enabled. The findings on adapter,
  // timing and trigger mode then stay away, while the per-frame TRIG_OUT_2 check still runs.
  const auto issues = validate_hardware_sync_plan(capture, Map{{"camera", "on"}});
  ASSERT_EQ(codes(issues),
            (std::vector<std::string>{"CAMERA_NOT_ENABLED", "CAMERA_TRIGGER2_DISABLED"}));
  EXPECT_EQ(issues[0].message, "序列请求了相机逐帧动作，但外设协同中未启用相机");
  EXPECT_EQ(issues[1].message, "第 2 帧请求相机采集，但该帧已禁用 TRIG_OUT_2");
  EXPECT_EQ(issues[1].frame_index, 1);
  EXPECT_EQ(issues[1].severity, SyncIssueSeverity::ERROR);

  // Once the camera is enabled its settings are judged one by one: a missing adapter counts as the
  // simulator, a missing hardware_timed as false, and the trigger mode matches despite its blanks
  // and capital letter.
  const auto camera_issues = validate_hardware_sync_plan(
      capture, Map{{"camera", Map{{"enabled", true}, {"trigger", " Software "}}}});
  EXPECT_EQ(codes(camera_issues),
            (std::vector<std::string>{"CAMERA_SIMULATED_ONLY", "CAMERA_NOT_HARDWARE_TIMED",
                                      "CAMERA_SOFTWARE_TRIGGER", "CAMERA_TRIGGER2_DISABLED"}));
  EXPECT_EQ(camera_issues[1].message,
            "相机未启用硬件时序；微秒级逐帧动作不能由操作系统软件定时执行");

  const auto light = compile_hardware_sync_plan(
      {row({.pattern_index = 0, .exposure_us = 500, .external_light_percent = 10.0})}, false);
  const auto timed = validate_hardware_sync_plan(
      light,
      Map{{"light", Map{{"enabled", true}, {"adapter", "simulator"}, {"hardware_timed", true}}}});
  ASSERT_EQ(codes(timed), std::vector<std::string>{"LIGHT_SIMULATED_ONLY"});
  EXPECT_EQ(timed[0].severity, SyncIssueSeverity::WARNING);
  EXPECT_EQ(timed[0].message,
            "序列请求了外部光源逐帧动作，但当前适配器只是模拟器，不会控制真实硬件");
  EXPECT_EQ(codes(validate_hardware_sync_plan(light, Map{{"light", Map{{"enabled", true}}}})),
            (std::vector<std::string>{"LIGHT_SIMULATED_ONLY", "LIGHT_NOT_HARDWARE_TIMED"}));
  EXPECT_TRUE(
      validate_hardware_sync_plan(
          light,
          Map{{"light", Map{{"enabled", true}, {"adapter", "ni-daq"}, {"hardware_timed", true}}}})
          .empty());
  // A date read from YAML is a setting like any other, as str() takes it.
  EXPECT_TRUE(validate_hardware_sync_plan(
                  light, Map{{"light", Map{{"enabled", true},
                                           {"adapter", support::Timestamp{"2026-01-02", false}},
                                           {"hardware_timed", true}}}})
                  .empty());

  const auto daq_and_trigger =
      compile_hardware_sync_plan({row({.pattern_index = 0,
                                       .exposure_us = 500,
                                       .trigger_type = TriggerType::EXTERNAL_POSITIVE,
                                       .daq_marker = 1})},
                                 false);
  // Null settings leave the DAQ not enabled. The trigger finding comes from the frame's trigger
  // type, follows the peripheral findings and is a warning.
  const auto last = validate_hardware_sync_plan(daq_and_trigger, Value());
  EXPECT_EQ(codes(last), (std::vector<std::string>{"DAQ_NOT_ENABLED",
                                                   "EXTERNAL_TRIGGER_ELECTRICAL_ACCEPTANCE"}));
  EXPECT_EQ(last[0].message, "序列请求了DAQ逐帧动作，但外设协同中未启用DAQ");
  EXPECT_EQ(last[1].severity, SyncIssueSeverity::WARNING);
  EXPECT_EQ(to_value(last[1].severity), "warning");
}

}  // namespace
}  // namespace dlpc900::domain
