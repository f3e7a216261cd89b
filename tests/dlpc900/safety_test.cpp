/*
 * Checks with GoogleTest how light-safety limits are read, how a run's exposure and dose are
 * estimated, and how the two are weighed before a run starts. Pattern rows go through
 * estimate_run_safety into an estimate, which evaluate_preflight compares with the limits and,
 * where given, an interlock status, yielding violations, warnings and an allowed cycle count.
 * Refusals are compared as whole strings, type name and wording included, so rewording a message
 * in the library breaks these tests. The tests share no state and can run in any order; interlock
 * ages are mostly measured against a fixed time instead of the real clock.
 */
#include "dlpc900/safety.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::safety_test {
namespace {

using support::Map;
using support::Value;

// Turns a refusal into one comparable string, such as "ValueError: cycle dose must be ...". Only
// the library's Error is caught, so another exception type escapes and fails the test, and a call
// that wrongly succeeds shows up as "(no error)".
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "(no error)";
}

// Builds a row from the few fields the estimates here depend on. Leaving light unset makes the row
// fall back on the global external-light percentage.
PatternLUTEntry row(std::int64_t exposure, std::int64_t dark,
                    TriggerType trigger = TriggerType::INTERNAL,
                    std::optional<double> light = std::nullopt) {
  return PatternLUTEntry({.pattern_index = 0,
                          .exposure_us = exposure,
                          .dark_time_us = dark,
                          .trigger_type = trigger,
                          .external_light_percent = light});
}

// Estimates with default output options, 50 % DMD intensity and no external light, so that a
// preflight test varies just rows, repetition and dose. A dose counts as unverified unless the
// caller says otherwise.
SafetyRunEstimate estimate_of(std::vector<PatternLUTEntry> rows, bool repeat,
                              std::optional<double> dose = std::nullopt, bool verified = false) {
  return estimate_run_safety(rows, {}, repeat, 50.0, 0.0, dose, verified);
}

TEST(SafetyLimits, DefaultsDictionaryAndReading) {
  const SafetyLimits defaults;
  EXPECT_FALSE(defaults.enabled());
  // The comparison is on the dumped text, so key order and the explicit nulls for unset limits are
  // part of what is pinned.
  EXPECT_EQ(support::dump_json(defaults.to_dict()),
            R"({"max_continuous_exposure_ms": null, "max_cycle_dose_mj_mm2": null, )"
            R"("max_cumulative_dose_mj_mm2": null, "max_dmd_intensity_percent": null, )"
            R"("max_external_light_percent": null, "require_interlock_closed": false, )"
            R"("require_hardware_watchdog": false, "watchdog_timeout_ms": 1000})");
  // A null value means no limits were configured and yields the defaults; an empty list, by
  // contrast, is refused in the next test.
  EXPECT_EQ(SafetyLimits::from_dict(Value()), defaults);

  // The values 100.0 and 60000 sit exactly on their upper bounds, so the round trip also shows
  // that those bounds are inclusive.
  const SafetyLimits full{.max_continuous_exposure_ms = 1.5,
                          .max_cycle_dose_mj_mm2 = 2.0,
                          .max_cumulative_dose_mj_mm2 = 10.0,
                          .max_dmd_intensity_percent = 100.0,
                          .max_external_light_percent = 0.5,
                          .require_interlock_closed = true,
                          .watchdog_timeout_ms = 60000};
  EXPECT_TRUE(full.enabled());
  EXPECT_EQ(SafetyLimits::from_dict(full.to_dict()), full);
  // One requirement flag is enough to count as enabled, even with every numeric limit unset.
  EXPECT_TRUE(SafetyLimits{.require_hardware_watchdog = true}.enabled());

  // Coercions: empty text is off, numeric text and integers are numbers, timeouts truncate.
  const SafetyLimits read = SafetyLimits::from_dict(Map{{"max_continuous_exposure_ms", ""},
                                                        {"max_cycle_dose_mj_mm2", " 2.5 "},
                                                        {"max_dmd_intensity_percent", 80},
                                                        {"watchdog_timeout_ms", 1500.9},
                                                        {"require_interlock_closed", "yes"},
                                                        {"require_hardware_watchdog", 0}});
  EXPECT_FALSE(read.max_continuous_exposure_ms);
  EXPECT_EQ(read.max_cycle_dose_mj_mm2, 2.5);
  EXPECT_EQ(read.max_dmd_intensity_percent, 80.0);
  EXPECT_EQ(read.watchdog_timeout_ms, 1500);
  // The flags go by truthiness, not by type: the text "yes" reads as true and the integer 0 as
  // false.
  EXPECT_TRUE(read.require_interlock_closed);
  EXPECT_FALSE(read.require_hardware_watchdog);
  // Whole-number text is accepted for the timeout, but "1.5" as text is refused below although the
  // number 1500.9 is truncated.
  EXPECT_EQ(SafetyLimits::from_dict(Map{{"watchdog_timeout_ms", "250"}}).watchdog_timeout_ms, 250);
}

TEST(SafetyLimits, RefusedValues) {
  struct Case {
    Value raw;
    std::string message;
  };
  // A wrong kind of value gives a TypeError and a wrong amount a ValueError. Booleans are refused
  // as numbers instead of being read as 0 or 1, and "inf" parses as a float but fails the finite
  // check. The 1e300 row needs the range check to cope with a value no 64-bit integer can hold,
  // since casting such a double is undefined behaviour.
  const Case cases[] = {
      {Value(support::List{}), "TypeError: safety limits must be a mapping"},
      {Map{{"max_dmd_intensity_percent", 0}},
       "ValueError: max_dmd_intensity_percent must be a positive finite value or null"},
      {Map{{"max_dmd_intensity_percent", 100.5}},
       "ValueError: max_dmd_intensity_percent must be <= 100"},
      {Map{{"max_external_light_percent", 101}},
       "ValueError: max_external_light_percent must be <= 100"},
      {Map{{"max_cycle_dose_mj_mm2", "inf"}},
       "ValueError: max_cycle_dose_mj_mm2 must be a positive finite value or null"},
      {Map{{"max_cumulative_dose_mj_mm2", true}},
       "TypeError: max_cumulative_dose_mj_mm2 must be a number or null"},
      {Map{{"max_continuous_exposure_ms", support::List{1}}},
       "TypeError: max_continuous_exposure_ms must be a number or null"},
      {Map{{"max_continuous_exposure_ms", "abc"}},
       "ValueError: could not convert string to float: 'abc'"},
      {Map{{"watchdog_timeout_ms", 99}}, "ValueError: watchdog_timeout_ms must be 100..60000"},
      {Map{{"watchdog_timeout_ms", 60001}}, "ValueError: watchdog_timeout_ms must be 100..60000"},
      {Map{{"watchdog_timeout_ms", 1e300}}, "ValueError: watchdog_timeout_ms must be 100..60000"},
      {Map{{"watchdog_timeout_ms", false}}, "TypeError: watchdog_timeout_ms must be an integer"},
      {Map{{"watchdog_timeout_ms", Value()}}, "TypeError: watchdog_timeout_ms must be an integer"},
      {Map{{"watchdog_timeout_ms", "1.5"}},
       "ValueError: invalid literal for int() with base 10: '1.5'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { SafetyLimits::from_dict(c.raw); }), c.message) << c.message;
}

TEST(SafetyEstimate, ContinuousExposure) {
  using Rows = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Each row is a pair of exposure and dark time in microseconds. An expected nullopt means the
  // light never goes off, so no longest run exists.
  struct Case {
    Rows rows;
    bool repeat;
    std::optional<std::int64_t> expected;
  };
  // Exposures add up until a row with dark time ends the run. For 100, 200 (dark 50), 300 the runs
  // are 300 and 300; when repeated, the last joins the first two for 600, unless the last row has
  // dark time of its own. No rows at all give 0 even when repeating, not an unbounded run. In the
  // last case a negative exposure adds nothing: summing it would give 5 instead of 10.
  const Case cases[] = {
      {{}, true, 0},
      {{{100, 0}, {200, 50}, {300, 0}}, true, 600},
      {{{100, 0}, {200, 50}, {300, 0}}, false, 300},
      {{{100, 0}, {200, 50}, {300, 10}}, true, 300},
      {{{500, 0}}, true, std::nullopt},
      {{{500, 0}}, false, 500},
      // The wrap joins the head run (up to the first dark row) to the tail run.
      {{{100, 10}, {400, 0}, {50, 20}, {30, 0}}, true, 450},
      {{{-5, 0}, {10, 1}}, false, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(longest_continuous_exposure_us(c.rows, c.repeat), c.expected);
}

TEST(SafetyEstimate, FromRows) {
  // One externally triggered row marks the whole run as externally triggered. The peak external
  // light is 20 because the first row's own 20 % exceeds the global 10 % that the other rows use.
  const auto estimate = estimate_run_safety(
      {row(100, 0, TriggerType::INTERNAL, 20.0), row(200, 50, TriggerType::EXTERNAL_NEGATIVE),
       row(300, 0)},
      {.mode = IntensityOutputMode::SPATIAL_HALFTONE}, true, 75.0, 10.0, 0.5, true);
  EXPECT_EQ(estimate.logical_frames, 3);
  EXPECT_EQ(estimate.physical_frames, 3);
  // Exposure and dark time both count: 100 + 200 + 50 + 300 = 650. The continuous figure leaves
  // out the dark 50 and wraps from the last row to the first, giving 600.
  EXPECT_EQ(estimate.cycle_us, 650);
  EXPECT_EQ(estimate.continuous_exposure_us, 600);
  EXPECT_EQ(estimate.max_dmd_intensity_percent, 75.0);
  EXPECT_EQ(estimate.max_external_light_percent, 20.0);
  EXPECT_EQ(estimate.cycle_dose_mj_mm2, 0.5);
  EXPECT_TRUE(estimate.dose_is_verified);
  EXPECT_TRUE(estimate.externally_triggered);
  EXPECT_FALSE(estimate.unbounded_continuous_exposure());

  const auto pwm =
      estimate_run_safety({row(1000, 0)}, {.mode = IntensityOutputMode::TEMPORAL_PWM}, true, 100.0);
  // A single row becomes eight physical frames in this mode. Splitting it adds no dark time, so
  // the repeated run is still unbounded.
  EXPECT_EQ(pwm.physical_frames, 8);
  EXPECT_TRUE(pwm.unbounded_continuous_exposure());

  // Every ordered comparison with NaN is false, so a check written as "below 0 or above 100" would
  // let it through; this case guards against that.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(message_of([] { estimate_run_safety({}, {}, false, 10.0); }),
            "ValueError: 灰度输出编译至少需要一个序列帧");
  EXPECT_EQ(message_of([&] { estimate_run_safety({row(100, 0)}, {}, false, nan); }),
            "ValueError: DMD and external-light intensity must be 0..100%");
  EXPECT_EQ(message_of([] { estimate_run_safety({row(100, 0)}, {}, false, 10.0, 100.5); }),
            "ValueError: DMD and external-light intensity must be 0..100%");
  // A row's own setpoint replaces the global one, and is checked on its own.
  EXPECT_EQ(estimate_run_safety({row(100, 0, TriggerType::INTERNAL, 30.0)}, {}, false, 10.0, 50.0)
                .max_external_light_percent,
            30.0);
  // The setpoint is changed after construction, so the estimate itself has to check the row and
  // cannot lean on an earlier check.
  PatternLUTEntry edited = row(100, 0);
  edited.external_light_percent = 150.0;
  EXPECT_EQ(message_of([&] { estimate_run_safety({edited}, {}, false, 10.0); }),
            "ValueError: per-frame external-light intensity must be 0..100%");
  EXPECT_EQ(message_of([] { estimate_run_safety({row(100, 0)}, {}, false, 10.0, 0.0, -0.1); }),
            "ValueError: cycle dose must be a non-negative finite value");
}

// With no limit set nothing is refused, but the operator is still warned that neither an interlock
// nor a watchdog is required. The cycle count stays empty because there is no cumulative limit to
// divide.
TEST(SafetyPreflight, DefaultLimitsWarnOnly) {
  const auto preflight = evaluate_preflight({}, estimate_of({row(500, 0)}, true));
  EXPECT_TRUE(preflight.accepted());
  EXPECT_EQ(preflight.warnings, std::vector<std::string>{"未启用真实门盖联锁或硬件看门狗要求"});
  EXPECT_FALSE(preflight.allowed_cycles);
  EXPECT_NO_THROW(preflight.require_accepted());
}

TEST(SafetyPreflight, LightLimits) {
  // The limit is in milliseconds and the rows are in microseconds: 500 is reported as 0.5 ms.
  // Repeating the same row without dark time gives the "no upper bound" violation instead of a
  // figure.
  const SafetyLimits continuous{.max_continuous_exposure_ms = 0.25};
  EXPECT_EQ(evaluate_preflight(continuous, estimate_of({row(500, 0)}, true)).violations,
            std::vector<std::string>{"循环序列没有任何暗场，连续曝光时间无上限"});
  EXPECT_EQ(evaluate_preflight(continuous, estimate_of({row(500, 0)}, false)).violations,
            std::vector<std::string>{"最大连续曝光 0.5 ms 超过限制 0.25 ms"});
  // 250 µs equals the 0.25 ms limit, and reaching a limit is allowed; only exceeding it is a
  // violation.
  EXPECT_TRUE(evaluate_preflight(continuous, estimate_of({row(250, 0)}, false)).accepted());
  EXPECT_EQ(evaluate_preflight({.max_continuous_exposure_ms = 1000},
                               estimate_of({row(1500000, 0)}, false))
                .violations,
            std::vector<std::string>{"最大连续曝光 1500 ms 超过限制 1000 ms"});

  // Filled in by hand, since estimate_run_safety would refuse a percentage this large. Numbers in
  // messages keep six significant digits, hence 1.5e+06 here and 50.0001 below. The DMD value
  // equals its limit and so adds no violation.
  SafetyRunEstimate peak;
  peak.max_dmd_intensity_percent = 50.0;
  peak.max_external_light_percent = 1500000.0;  // unchecked here; only formatting matters
  const SafetyLimits dmd{.max_dmd_intensity_percent = 50.0, .max_external_light_percent = 20.0};
  EXPECT_EQ(evaluate_preflight(dmd, peak).violations,
            std::vector<std::string>{"外部光源峰值 1.5e+06% 超过限制 20%"});
  peak.max_dmd_intensity_percent = 50.0001;
  peak.max_external_light_percent = 20.0;
  EXPECT_EQ(evaluate_preflight(dmd, peak).violations,
            std::vector<std::string>{"DMD峰值强度 50.0001% 超过限制 50%"});
}

TEST(SafetyPreflight, DoseLimits) {
  const SafetyLimits cumulative{.max_cumulative_dose_mj_mm2 = 10.0};
  const auto rows = std::vector<PatternLUTEntry>{row(100, 50)};
  // A dose that is present but unverified is refused with the same text as a missing dose, and
  // either dose limit triggers that check.
  EXPECT_EQ(evaluate_preflight(cumulative, estimate_of(rows, true, 2.5, false)).violations,
            std::vector<std::string>{"已启用剂量限制，但当前序列没有匹配且已验收的实测光学校准"});
  EXPECT_EQ(evaluate_preflight({.max_cycle_dose_mj_mm2 = 1.0}, estimate_of(rows, true)).violations,
            std::vector<std::string>{"已启用剂量限制，但当前序列没有匹配且已验收的实测光学校准"});

  // The last argument is the dose already given: (10 - 3) / 2.5 = 2.8, rounded down to 2 cycles.
  const auto fits = evaluate_preflight(cumulative, estimate_of(rows, true, 2.5, true), 3.0);
  EXPECT_TRUE(fits.accepted());
  EXPECT_EQ(fits.allowed_cycles, 2);

  // Only 2 of the 10 remain, less than one 2.5 cycle, so the run is refused and no count is given,
  // not a count of 0.
  const auto over = evaluate_preflight(cumulative, estimate_of(rows, true, 2.5, true), 8.0);
  EXPECT_EQ(over.violations,
            std::vector<std::string>{"本次至少一个循环会超过累计剂量限制；请先复核或重置实验剂量"});
  EXPECT_FALSE(over.allowed_cycles);

  // A zero dose never uses up the limit, so the run is accepted with no cycle count; dividing by
  // it would have no usable result.
  const auto zero = evaluate_preflight(cumulative, estimate_of(rows, true, 0.0, true), 3.0);
  EXPECT_TRUE(zero.accepted());
  EXPECT_FALSE(zero.allowed_cycles);

  // Exactly filling the limit still counts as one whole cycle.
  EXPECT_EQ(evaluate_preflight(cumulative, estimate_of(rows, false, 0.1, true), 9.9).allowed_cycles,
            1);

  // A cumulative limit cannot be enforced on an externally triggered repeat, because the triggers
  // are not counted. The count is still worked out, 10 / 2.5 = 4, so callers must look at the
  // violations and not at the count alone.
  const auto external = evaluate_preflight(
      cumulative, estimate_of({row(100, 50, TriggerType::EXTERNAL_POSITIVE)}, true, 2.5, true));
  EXPECT_EQ(external.violations,
            std::vector<std::string>{"外部触发循环缺少真实触发计数，不能可靠执行累计剂量上限"});
  EXPECT_EQ(external.allowed_cycles, 4);

  EXPECT_EQ(evaluate_preflight({.max_cycle_dose_mj_mm2 = 2.0}, estimate_of(rows, true, 2.5, true))
                .violations,
            std::vector<std::string>{"单循环剂量 2.5 mJ/mm² 超过限制 2 mJ/mm²"});
}

TEST(SafetyPreflight, InterlockAndWatchdog) {
  // A fixed clock reading of 50 s in nanoseconds, passed in explicitly so that sample ages are
  // exact. The good sample is 1.5 s old, inside the 2000 ms allowed by the default 1000 ms
  // watchdog timeout.
  const std::int64_t now = 50'000'000'000;
  const SafetyInterlockStatus good{.adapter_id = "door-1",
                                   .monotonic_ns = now - 1'500'000'000,
                                   .door_closed = true,
                                   .emergency_stop_clear = true,
                                   .watchdog_healthy = true,
                                   .watchdog_armed = true};
  const SafetyLimits interlock{.require_interlock_closed = true};
  const SafetyLimits both{.require_interlock_closed = true, .require_hardware_watchdog = true};
  const auto estimate = estimate_of({row(100, 50)}, true);

  // A required interlock with no status at all is a violation; absence is not taken as closed.
  EXPECT_EQ(evaluate_preflight(interlock, estimate).violations,
            std::vector<std::string>{"项目要求真实安全联锁，但尚无真实适配器状态"});
  EXPECT_TRUE(evaluate_preflight(interlock, estimate, 0.0, good, now).accepted());
  // A good status silences the warning that default limits otherwise raise, even though nothing
  // requires it.
  EXPECT_TRUE(evaluate_preflight({}, estimate, 0.0, good, now).warnings.empty());

  // A sample validate() refuses is a violation in the operator's words, saying what to do.
  const std::string stale_text =
      "安全联锁状态已过期（不是最近 2000 ms 内读取的）：请在“安全限制”页点击“连接并读取真实状态”"
      "重新读取后再启动";
  SafetyInterlockStatus stale = good;
  stale.monotonic_ns = now - 3'000'000'000;
  EXPECT_EQ(evaluate_preflight(interlock, estimate, 0.0, stale, now).violations,
            std::vector<std::string>{stale_text});
  // validate() throws short English text, while the preflight replaces it with guidance for the
  // operator.
  EXPECT_EQ(message_of([&] { stale.validate(2000.0, now); }),
            "ValueError: interlock status is stale");
  // A longer watchdog time-out widens the accepted age to twice its value.
  EXPECT_TRUE(evaluate_preflight({.require_interlock_closed = true, .watchdog_timeout_ms = 2000},
                                 estimate, 0.0, stale, now)
                  .accepted());
  // A sample even one nanosecond ahead of the clock is treated like an expired one, so a negative
  // age cannot pass as fresh.
  SafetyInterlockStatus future = good;
  future.monotonic_ns = now + 1;
  EXPECT_EQ(evaluate_preflight(interlock, estimate, 0.0, future, now).violations,
            std::vector<std::string>{stale_text});

  // Breaks five things at once while the sample time stays fresh. An adapter id of blanks alone
  // counts as empty.
  SafetyInterlockStatus bad = good;
  bad.adapter_id = "  ";
  bad.simulated = true;
  bad.door_closed = false;
  bad.emergency_stop_clear = false;
  bad.watchdog_healthy = false;
  const auto refused = evaluate_preflight(both, estimate, 0.0, bad, now);
  const std::string blank_id =
      "安全联锁适配器返回的状态没有适配器标识：请检查适配器，然后在“安全限制”页点击“连接并读取"
      "真实状态”";
  // A sample that fails validation does not end the evaluation: the remaining faults are listed
  // too, in this fixed order, so the operator sees them together.
  EXPECT_EQ(refused.violations,
            (std::vector<std::string>{blank_id, "模拟安全联锁不能满足真实硬件安全要求",
                                      "门盖/光路联锁未闭合", "急停输入未复位",
                                      "真实硬件看门狗状态异常"}));
  // The exception joins the violations with a full-width semicolon, in the order of the list.
  EXPECT_EQ(message_of([&] { refused.require_accepted(); }),
            "ValueError: " + blank_id +
                "；模拟安全联锁不能满足真实硬件安全要求；门盖/光路联锁未闭合；急停输入未复位；"
                "真实硬件看门狗状态异常");
  EXPECT_EQ(message_of([&] { bad.validate(); }),
            "ValueError: interlock adapter id cannot be empty");

  SafetyInterlockStatus negative = good;
  negative.monotonic_ns = -1;
  EXPECT_EQ(message_of([&] { negative.validate(); }),
            "ValueError: interlock monotonic timestamp cannot be negative");
  // An impossible timestamp gets its own text, pointing at the adapter, instead of the
  // stale-sample one.
  EXPECT_EQ(evaluate_preflight(interlock, estimate, 0.0, negative, now).violations,
            std::vector<std::string>{
                "安全联锁适配器返回的状态采样时间无效：请检查适配器，然后在“安全限制”页点击"
                "“连接并读取真实状态”"});
  // Without a maximum age the sample's time is not compared with the clock.
  EXPECT_NO_THROW(stale.validate());
  // No clock value is passed here, so the sample is stamped from the real monotonic clock; the 60
  // s allowance keeps a slow test machine from making it stale.
  EXPECT_NO_THROW(SafetyInterlockStatus({.adapter_id = "x", .monotonic_ns = monotonic_ns()})
                      .validate(60'000.0));
  // The preflight checks the limits again, because a directly built SafetyLimits never went
  // through from_dict.
  EXPECT_EQ(message_of([] { evaluate_preflight({.watchdog_timeout_ms = 5}, {}); }),
            "ValueError: watchdog_timeout_ms must be 100..60000");
}

// Light moved between the frames of a pass prices the content otherwise, even at the same total.
TEST(SafetyEstimate, PricedAlikeComparesEveryFrame) {
  // The frame doses add up to the cycle dose, 0.16 + 0.04 = 0.2, so the estimate is consistent
  // before a case alters it.
  SafetyRunEstimate base;
  base.cycle_us = 180'000;
  base.repeat = true;
  base.cycle_dose_mj_mm2 = 0.2;
  base.frame_light = {{0, 0.16}, {160'000, 0.04}};
  struct Row {
    const char* name;
    std::function<void(SafetyRunEstimate&)> change;
    bool alike;
  };
  const Row rows[] = {
      {"the same", [](SafetyRunEstimate&) {}, true},
      {"light moved between frames",
       [](SafetyRunEstimate& e) {
         // Swapping the doses leaves the total at 0.2, so comparing cycle doses alone would call
         // the two alike.
         e.frame_light = {{0, 0.04}, {160'000, 0.16}};
       },
       false},
      {"one frame dearer",
       [](SafetyRunEstimate& e) {
         // The frame and the total are raised together, from 0.04 to 0.05 and from 0.2 to 0.21, to
         // keep the changed estimate consistent.
         e.frame_light[1].dose_mj_mm2 = 0.05;
         e.cycle_dose_mj_mm2 = 0.21;
       },
       false},
      {"no longer priced",
       [](SafetyRunEstimate& e) {
         e.cycle_dose_mj_mm2.reset();
         e.frame_light.clear();
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each case edits a fresh copy, so no change carries over to the next. The loop variable hides
    // the row() helper inside this loop.
    SafetyRunEstimate changed = base;
    row.change(changed);
    EXPECT_EQ(priced_alike(base, changed), row.alike);
  }
}

}  // namespace
}  // namespace dlpc900::safety_test
