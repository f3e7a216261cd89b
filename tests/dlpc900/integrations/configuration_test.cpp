/*
 * Checks how a loosely typed settings section becomes strict adapter configurations, and how
 * coordination results become display texts. Single values are converted leniently, with a default
 * or a clamp instead of an error. Whole sections are then filtered to the enabled kinds and joined
 * with the compiled waveform and the hardware sync plan; a waveform that cannot be used is an
 * error there.
 */
#include "dlpc900/integrations/configuration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::integrations {
namespace {

using support::Map;
using support::Value;

TEST(IntegrationSection, LenientConversionsFallBackOrClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Expected results for default 10000 and range 1 to 100000000. A value that cannot be converted
  // gives the default, while a usable one is cut to a whole number and then clamped: 12.9 becomes
  // 12, -3.7 ends at 1 and 5000000000 at 100000000. A number too large for the integer type, such
  // as 1e30 or 31 nines, counts as unusable and is not clamped.
  struct IntCase {
    Value raw;
    std::int64_t expected;
  } ints[] = {
      {Value(), 10000},
      {Value(2500), 2500},
      {Value(" 42 "), 42},
      {Value("12.5"), 10000},
      {Value(12.9), 12},
      {Value(-3.7), 1},
      {Value(true), 1},
      {Value(0), 1},
      {Value(5000000000LL), 100000000},
      {Value(1e30), 10000},
      {Value(nan), 10000},
      {Value("9" + std::string(30, '9')), 10000},
      {Value(Map{}), 10000},
      {Value(support::List{}), 10000},
  };
  for (const IntCase& c : ints)
    EXPECT_EQ(section_int(c.raw, 10000, 1, 100000000), c.expected) << support::py_str(c.raw);

  // Here the default is 0 and the range 0 to 100. 250 is clamped to 100, but infinity takes the
  // default and not the upper limit.
  struct FloatCase {
    Value raw;
    double expected;
  } floats[] = {
      {Value(), 0.0},      {Value(12.345), 12.345}, {Value("55.5"), 55.5},
      {Value(250), 100.0}, {Value("abc"), 0.0},     {Value(nan), 0.0},
      {Value(inf), 0.0},   {Value("-1"), 0.0},      {Value(Map{}), 0.0},
  };
  for (const FloatCase& c : floats)
    EXPECT_EQ(section_float(c.raw, 0.0, 0.0, 100.0), c.expected) << support::py_str(c.raw);

  // A value that is not a map reads as an empty section.
  EXPECT_EQ(section_map(Value("camera")), Map{});
  EXPECT_EQ(section_map(Value(Map{{"enabled", true}})), (Map{{"enabled", true}}));
}

// Each call builds an equal waveform, so the expected value can be compiled separately from the
// one under test. Its name "Blink" returns in an error text below.
domain::AdvancedWaveform light_waveform() {
  domain::PulseTrainSpec spec;
  spec.pulse_count = 3;
  return domain::generate_pulse_train("w1", "Blink", domain::WaveformTarget::EXTERNAL_LIGHT, spec);
}

TEST(IntegrationSection, ConfigurationsOfTheEnabledKinds) {
  const domain::HardwareSyncPlan plan = domain::compile_hardware_sync_plan(
      {PatternLUTEntry({.exposure_us = 1000, .capture_camera = true})}, false);
  // The key must match the waveform_id in the light settings.
  const std::map<std::string, domain::AdvancedWaveform> waveforms{{"w1", light_waveform()}};
  Map section{
      {"auto_coordinate_otf", true},
      {"camera", Map{{"enabled", true},
                     {"adapter", "simulator"},
                     {"exposure_us", 2500},
                     {"trigger", "Software"},
                     {"hardware_timed", true}}},
      {"light", Map{{"enabled", true},
                    {"adapter", "simulator"},
                    {"intensity_percent", 12.5},
                    {"channel", "All"},
                    {"hardware_timed", true},
                    {"waveform_id", "w1"}}},
      {"daq", Map{{"enabled", false}, {"sample_rate_hz", 10000}, {"trigger", "PFI0"}}},
  };
  const AdapterConfigs configs = build_adapter_configs(section, waveforms, plan);
  // The DAQ is left out because it is disabled, although it has settings, and the top-level flag
  // is not an adapter kind.
  ASSERT_EQ(configs.size(), 2u);
  // The enabled and adapter keys select an adapter and are not passed on to it. The plan travels
  // with its fingerprint.
  EXPECT_EQ(configs.at(AdapterKind::CAMERA),
            (Map{{"exposure_us", 2500},
                 {"trigger", "Software"},
                 {"hardware_timed", true},
                 {"hardware_sync_plan", plan.to_dict()},
                 {"hardware_sync_plan_sha256", plan.fingerprint()}}));
  // The waveform_id is replaced by the compiled waveform itself.
  EXPECT_EQ(configs.at(AdapterKind::LIGHT),
            (Map{{"intensity_percent", 12.5},
                 {"channel", "All"},
                 {"hardware_timed", true},
                 {"advanced_waveform", domain::compile_adapter_waveform(light_waveform())},
                 {"hardware_sync_plan", plan.to_dict()},
                 {"hardware_sync_plan_sha256", plan.fingerprint()}}));

  // This is a copy, so the change reaches the section only through the set below.
  Map light = section.at("light").as_map();
  light.set("hardware_timed", false);
  section.set("light", light);
  testing::expect_error(
      [&] { build_adapter_configs(section, waveforms, plan); },
      "高级波形“Blink”必须使用支持预装载的硬件定时适配器；不能由 GUI 逐脉冲发送。");
  // The section still has hardware timing off, so the missing waveform is reported before the
  // timing.
  testing::expect_error([&] { build_adapter_configs(section, {}, plan); },
                        "高级波形 'w1' 不存在；请重新选择波形。");
  // A kind whose value is plain text counts as not enabled.
  EXPECT_TRUE(build_adapter_configs(Map{{"camera", "on"}}, {}, plan).empty());
}

TEST(IntegrationSection, BadgeStatusAndTelemetryTexts) {
  EXPECT_EQ(coordination_badge(CoordinationState::ARMED), "协同状态：ARMED");
  EXPECT_EQ(describe_statuses({}), "尚未配置外设");
  CoordinationResult result;
  result.statuses = {
      {.adapter_id = "c",
       .kind = AdapterKind::CAMERA,
       .state = AdapterState::ARMED,
       .simulated = true},
      {.adapter_id = "l", .kind = AdapterKind::LIGHT, .state = AdapterState::RUNNING}};
  // The light entry never sets its simulated flag and is therefore shown as REAL.
  EXPECT_EQ(describe_statuses(result), "camera=armed (SIMULATOR) · light=running (REAL)");
  EXPECT_EQ(describe_telemetry({}), "");
  // The kind decides which fields are shown: frames and drops, output state, or samples.
  EXPECT_EQ(describe_telemetry(
                {{.kind = AdapterKind::CAMERA, .frame_count = 12, .dropped_frame_count = 1},
                 {.kind = AdapterKind::LIGHT, .output_enabled = true},
                 {.kind = AdapterKind::DAQ, .sample_count = 4000},
                 {.kind = AdapterKind::LIGHT}}),
            "camera frames=12 drop=1 · light=ON · daq samples=4000 · light=OFF");
}

}  // namespace
}  // namespace dlpc900::integrations
