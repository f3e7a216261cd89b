/*
 * Runs the automatic power-meter sweep without hardware: a scripted meter, a display callback and
 * a stop callback write into one shared log, so one comparison checks which calls were made and in
 * what order. The display callback also tells the meter which gray is shown, and that gray selects
 * the script the next read draws from. Waits are recorded instead of slept, except in the cancel
 * test, which uses the real wait on a command queue. The later tests cover plan checks, the plan
 * fingerprint, gray text parsing, reading checks and the adapter registry. Failures are compared
 * as type name plus message.
 */
#include "dlpc900/auto_calibration.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>

#include "dlpc900/errors.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

// Turns the outcome of a call into one comparable string, so a call that unexpectedly succeeds
// shows up as a mismatch instead of passing unnoticed. Only the project's Error is caught; another
// exception type escapes and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "(no error)";
}

// A meter in memory that reads, per gray on display, the next of its scripted values (the last
// one repeats). Every call goes to the shared log.
class FakeMeter final : public PowerMeterAdapter {
 public:
  // The log is held by reference and must outlive the meter. In the fixture that follows from log
  // being declared before meter.
  FakeMeter(std::vector<std::string>& log, bool simulated = false)
      : log_(log), simulated_(simulated) {}

  std::string adapter_id() const override { return "pm-7"; }
  std::string label() const override { return "Meter 7"; }
  bool simulated() const override { return simulated_; }
  void connect() override { call("connect"); }
  void configure(double wavelength_nm, const std::string& plane) override {
    call("configure " + support::format("%s", wavelength_nm) + " " + plane);
  }
  PowerMeterReading read_irradiance() override {
    call("read");
    // A gray without a script gets an empty list here, and the at() below then throws
    // std::out_of_range. That is not an Error, so message_of does not absorb it and the test fails
    // visibly.
    std::vector<double>& values = script[gray];
    // The counter keeps growing while the index stops at the last entry: {2.0, 2.2} yields 2.0,
    // 2.2, 2.2 and so on.
    const double value = values.at(std::min(taken[gray]++, values.size() - 1));
    return {.irradiance_mw_mm2 = value, .monotonic_ns = 5};
  }
  void disconnect() override { call("disconnect"); }

  std::map<int, std::vector<double>> script;
  // Reads so far per gray. The count is not reset between runs on the same meter, so a second
  // sweep continues in the script where the first one stopped.
  std::map<int, size_t> taken;
  // Set by the display callback; -1 means that nothing has been displayed yet, and a read at that
  // point finds no script.
  int gray = -1;
  // Prefix of the call that shall throw; empty means that no call fails.
  std::string failing_call;

 private:
  // Logs before it may throw, so a failed call still appears in the expected order of calls.
  void call(const std::string& name) {
    log_.push_back(name);
    // The prefix match lets "configure" hit the entry that also carries its arguments, while
    // "connect" does not hit "disconnect". The empty check is needed because every string starts
    // with the empty one.
    if (name.starts_with(failing_call) && !failing_call.empty())
      throw RuntimeError(failing_call + " failed");
  }
  std::vector<std::string>& log_;
  bool simulated_;
};

class SweepTest : public ::testing::Test {
 protected:
  std::vector<std::string> log;
  FakeMeter meter{log};
  std::vector<std::int64_t> waits_ms;
  std::vector<std::string> progress;
  // Kept as replaceable function objects, so single tests can swap in a display or stop that
  // throws or signals another thread.
  std::function<void(int)> display = [this](int gray) {
    log.push_back("display " + std::to_string(gray));
    meter.gray = gray;
  };
  std::function<void()> safe_stop = [this] { log.push_back("safe_stop"); };

  // Records the waits instead of waiting.
  CancellableWait no_wait() {
    // Returns true when the wait ended by cancellation, so a stop request is still noticed
    // although no time passes.
    return [this](const std::stop_token& cancel, std::chrono::milliseconds duration) {
      waits_ms.push_back(duration.count());
      return cancel.stop_requested();
    };
  }
  CalibrationProgress record_progress() {
    return [this](int done, int total, int gray, std::string_view phase) {
      progress.push_back(support::format("%d/%d %d %s", done, total, gray, phase));
    };
  }
  // The plane is passed with blanks around it on purpose: the log entry "configure 470.0 sample"
  // proves that it reaches the meter trimmed.
  AutomaticCalibrationResult run(const AutomaticCalibrationPlan& plan,
                                 std::stop_token cancel = {}) {
    return run_automatic_calibration(plan, meter, 470.0, " sample ", display, safe_stop,
                                     record_progress(), cancel, no_wait());
  }
  long count(const std::string& entry) const { return std::count(log.begin(), log.end(), entry); }
};

TEST_F(SweepTest, MeasuresEachGrayAndSubtractsTheDark) {
  meter.script = {{0, {0.1, 0.1}}, {128, {2.0, 2.2}}, {255, {4.1}}};
  const AutomaticCalibrationPlan plan{.gray_values = {0, 128, 255}, .samples_per_point = 2};
  const AutomaticCalibrationResult result = run(plan);

  // Gray 255 has one scripted value for two reads, so its second read repeats 4.1. The DMD is
  // stopped before the meter is disconnected.
  EXPECT_EQ(log, (std::vector<std::string>{"connect", "configure 470.0 sample", "display 0", "read",
                                           "read", "display 128", "read", "read", "display 255",
                                           "read", "read", "safe_stop", "disconnect"}));
  // Per gray one settle of 500 ms, then 50 ms between the two samples. No interval follows the
  // last sample, so n samples cause n - 1 interval waits.
  EXPECT_EQ(waits_ms, (std::vector<std::int64_t>{500, 50, 500, 50, 500, 50}));
  // Each sample reports "measure" once, and the done count rises only with "accepted", after all
  // samples of that gray.
  EXPECT_EQ(progress,
            (std::vector<std::string>{"0/3 0 display", "0/3 0 measure", "0/3 0 measure",
                                      "1/3 0 accepted", "1/3 128 display", "1/3 128 measure",
                                      "1/3 128 measure", "2/3 128 accepted", "2/3 255 display",
                                      "2/3 255 measure", "2/3 255 measure", "3/3 255 accepted"}));

  ASSERT_EQ(result.points.size(), 3u);
  const AutomaticCalibrationPoint& mid = result.points[1];
  EXPECT_EQ(mid.gray_value, 128);
  // The point keeps the raw mean (2.0 + 2.2) / 2 = 2.1; the dark is taken off only in
  // calibration_points().
  EXPECT_DOUBLE_EQ(mid.sample_mean_mw_mm2, 2.1);
  // Both samples lie 0.1 from the mean and the divisor is n, which gives 0.1. Dividing by n - 1
  // would give about 0.141.
  EXPECT_NEAR(mid.sample_stdev_mw_mm2, 0.1, 1e-12);
  // 0.1 / 2.1 as a percentage is 100 / 21, about 4.76, just under the default limit of 5.
  EXPECT_NEAR(mid.cv_percent, 100.0 / 21.0, 1e-12);
  EXPECT_EQ(mid.samples, (std::vector<double>{2.0, 2.2}));
  const std::vector<domain::CalibrationPoint> points = result.calibration_points();
  // The dark mean is 0.1, so the curve becomes 0.1 - 0.1 = 0, 2.1 - 0.1 = 2.0 and 4.1 - 0.1 = 4.0.
  EXPECT_EQ(points[0], (domain::CalibrationPoint{0, 0.0}));
  EXPECT_DOUBLE_EQ(points[1].irradiance_mw_mm2, 2.0);
  EXPECT_DOUBLE_EQ(points[2].irradiance_mw_mm2, 4.0);

  EXPECT_EQ(result.adapter_id, "pm-7");
  EXPECT_EQ(result.instrument, "Meter 7");
  EXPECT_EQ(result.plan_sha256, plan.fingerprint());
  // Whole seconds and a numeric UTC offset with a colon; a "Z" suffix or fractional seconds would
  // not match.
  EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)")
                  .match(QString::fromStdString(result.measured_at))
                  .hasMatch())
      << result.measured_at;
}

// With a settle of 0 the wait function is not even called. The dark point has mean 0, where a
// plain deviation / mean would be 0 / 0; its CV must come out as 0 and not as NaN, which no limit
// comparison could judge.
TEST_F(SweepTest, SingleSampleNeverWaitsTheIntervalAndZeroDarkHasNoSpread) {
  meter.script = {{0, {0.0}}, {255, {1.0}}};
  const AutomaticCalibrationResult result =
      run({.gray_values = {0, 255}, .samples_per_point = 1, .settle_ms = 0});
  EXPECT_TRUE(waits_ms.empty());
  EXPECT_EQ(result.points[0].cv_percent, 0.0);
  EXPECT_EQ(result.points[1].cv_percent, 0.0);
}

TEST_F(SweepTest, ArgumentsAreCheckedBeforeAnyHardwareCall) {
  const AutomaticCalibrationPlan plan{.gray_values = {0, 255}};
  // Shares the log with the fixture's meter, so the final check for an empty log covers both.
  FakeMeter simulated(log, true);
  EXPECT_EQ(message_of([&] {
              run_automatic_calibration(plan, simulated, 470.0, "sample", display, safe_stop);
            }),
            "ValueError: 模拟功率计不能生成或验收绝对光学校准");
  EXPECT_EQ(
      message_of([&] { run_automatic_calibration(plan, meter, 470.0, " \t", display, safe_stop); }),
      "ValueError: 自动标定必须指定测量平面");
  for (double wavelength : {0.0, -1.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(message_of([&] {
                run_automatic_calibration(plan, meter, wavelength, "sample", display, safe_stop);
              }),
              "ValueError: 自动标定波长必须为正有限数值");
  EXPECT_EQ(message_of([&] {
              run({.gray_values = {5, 255}});
            }),
            "ValueError: 启用暗电平扣除时必须包含灰度 0");
  // An empty log also rules out safe_stop: a refused argument leaves the DMD as it was, unlike a
  // cancellation, which stops it.
  EXPECT_TRUE(log.empty());
}

// A cancel requested before the start skips connect, and without a connection there is no
// disconnect either. The stop is still issued, so whatever the DMD was showing ends.
TEST_F(SweepTest, PresetCancelStillStopsTheDmdOnce) {
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_EQ(message_of([&] {
              run({.gray_values = {0, 255}}, cancel.get_token());
            }),
            "AutomaticCalibrationCancelled: 自动光学校准已取消");
  EXPECT_EQ(log, (std::vector<std::string>{"safe_stop"}));
}

TEST_F(SweepTest, UnstableReadingsFailAfterStoppingAndDisconnecting) {
  // Mean 0.001 and deviation sqrt((0 + 1e-6 + 1e-6) / 3), about 0.000816, give 81.6%. Gray 255
  // needs no script because the sweep ends at the first rejected gray.
  meter.script = {{0, {0.001, 0.0, 0.002}}};
  EXPECT_EQ(message_of([&] {
              run({.gray_values = {0, 255}, .samples_per_point = 3});
            }),
            "ValueError: 灰度 0 读数 CV=81.6% 超过 5%；请检查光路稳定性后重测");
  EXPECT_EQ(count("safe_stop"), 1);
  EXPECT_EQ(log.back(), "disconnect");
}

TEST_F(SweepTest, CurveMustRiseAboveTheDark) {
  // Gray 16 reads 0.15, below the dark level of 0.2. The message names the offending pair 0 → 16,
  // although 255 would rise again.
  meter.script = {{0, {0.2}}, {16, {0.15}}, {255, {3.0}}};
  EXPECT_EQ(message_of([&] {
              run({.gray_values = {0, 16, 255}, .samples_per_point = 1});
            }),
            "ValueError: 自动标定曲线不严格递增：灰度 0 → 16；请检查量程、背景和光路后重测");
  EXPECT_EQ(log.back(), "disconnect");
}

// Whatever fails, the DMD is stopped, and the meter is disconnected if it had connected. An error
// thrown by these closing steps is the one the caller sees.
TEST_F(SweepTest, FailuresOfTheClosingStepsReplaceTheSweepError) {
  const AutomaticCalibrationPlan plan{.gray_values = {0, 255}, .samples_per_point = 1};
  struct Case {
    std::string failing;
    std::string expected;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"connect", "RuntimeError: connect failed", {"connect", "safe_stop"}},
      {"read",
       "RuntimeError: read failed",
       {"connect", "configure 470.0 sample", "display 0", "read", "safe_stop", "disconnect"}},
      {"disconnect",
       "RuntimeError: disconnect failed",
       {"connect", "configure 470.0 sample", "display 0", "read", "display 255", "read",
        "safe_stop", "disconnect"}},
  };
  // One value per gray is enough for all cases: the read counter runs on between them, and the
  // last value repeats.
  meter.script = {{0, {0.0}}, {255, {1.0}}};
  for (const Case& c : cases) {
    log.clear();
    meter.failing_call = c.failing;
    EXPECT_EQ(message_of([&] { run(plan); }), c.expected) << c.failing;
    EXPECT_EQ(log, c.log) << c.failing;
  }
  meter.failing_call.clear();
  // Both the upload and the stop fail here. The stop error wins, as it tells the caller that the
  // DMD may still be running.
  safe_stop = [] { throw RuntimeError("stop failed"); };
  display = [](int) { throw RuntimeError("upload failed"); };
  EXPECT_EQ(message_of([&] { run(plan); }), "RuntimeError: stop failed");
}

// The only sweep here with the real wait. The settle of 60000 ms is the longest a plan allows, so
// the test would hang for a minute if the cancel did not wake it.
TEST_F(SweepTest, CancelWakesALongSettleOnTheDeviceWorker) {
  meter.script = {{0, {0.0}}, {255, {1.0}}};
  std::stop_source cancel;
  std::promise<void> shown;
  // Does not set meter.gray, which is fine because the cancel arrives before the first read. A
  // second display would make set_value throw, as a promise can be satisfied only once.
  display = [&](int gray) {
    log.push_back("display " + std::to_string(gray));
    shown.set_value();
  };
  hardware::SerialCommandQueue queue;
  auto job = queue.submit([&] {
    return run_automatic_calibration({.gray_values = {0, 255}, .settle_ms = 60000}, meter, 470.0,
                                     "sample", display, safe_stop, {}, cancel.get_token());
  });
  // Waits until the worker has displayed gray 0. Cancelling earlier could hit the sweep before
  // connect and change the expected log.
  shown.get_future().wait();
  cancel.request_stop();
  EXPECT_EQ(message_of([&] { job.result(); }), "AutomaticCalibrationCancelled: 自动光学校准已取消");
  queue.shutdown();
  EXPECT_EQ(log, (std::vector<std::string>{"connect", "configure 470.0 sample", "display 0",
                                           "safe_stop", "disconnect"}));
}

TEST(AutomaticCalibrationPlanTest, ValidationTextsInOrder) {
  using Plan = AutomaticCalibrationPlan;
  // Several plans break more than one rule to pin the order of the checks: {300} reports the count
  // and not the range, and {5, 3, 300} reports the order before the range. The last plan sits on
  // the upper limits for settle and CV and must pass.
  const std::vector<std::pair<Plan, std::string>> cases = {
      {{.gray_values = {300}}, "自动标定必须包含 2～256 个灰度点"},
      {{.gray_values = std::vector<std::int64_t>(257, 0)}, "自动标定必须包含 2～256 个灰度点"},
      {{.gray_values = {0, 0, 5}}, "自动标定灰度必须唯一并严格递增"},
      {{.gray_values = {5, 3, 300}}, "自动标定灰度必须唯一并严格递增"},
      {{.gray_values = {0, 256}}, "自动标定灰度必须位于 0..255"},
      {{.gray_values = {-1, 5}, .subtract_dark = false}, "自动标定灰度必须位于 0..255"},
      {{.gray_values = {1, 5}}, "启用暗电平扣除时必须包含灰度 0"},
      {{.gray_values = {0, 5}, .samples_per_point = 0}, "每点采样次数必须位于 1..100"},
      {{.gray_values = {0, 5}, .samples_per_point = 101}, "每点采样次数必须位于 1..100"},
      {{.gray_values = {0, 5}, .settle_ms = 60001}, "稳定等待必须位于 0..60000 ms"},
      {{.gray_values = {0, 5}, .sample_interval_ms = -1}, "采样间隔必须位于 0..10000 ms"},
      {{.gray_values = {0, 5}, .max_cv_percent = 0.0}, "最大 CV 必须位于 0..100%"},
      {{.gray_values = {0, 5}, .max_cv_percent = 100.5}, "最大 CV 必须位于 0..100%"},
      {{.gray_values = {0, 5}, .max_cv_percent = std::nan("")}, "最大 CV 必须位于 0..100%"},
      {{.gray_values = {0, 5}, .settle_ms = 60000, .max_cv_percent = 100.0}, "(no error)"},
  };
  // The init capture gives the lambda an ordinary reference, since structured bindings could not
  // be captured before C++20.
  for (const auto& [plan, expected] : cases)
    EXPECT_EQ(message_of([&plan = plan] { plan.validate(); }),
              expected == "(no error)" ? expected : "ValueError: " + expected)
        << expected;
}

TEST(AutomaticCalibrationPlanTest, FingerprintHashesTheCanonicalText) {
  const AutomaticCalibrationPlan plan{.gray_values = {0, 255}};
  // The hashed text has its keys in alphabetical order, no spaces, and 5.0 with its decimal.
  // Changing any of this, or a default value, changes the fingerprint of the same plan.
  EXPECT_EQ(
      plan.fingerprint(),
      support::sha256_hex(R"({"gray_values":[0,255],"max_cv_percent":5.0,"require_monotonic":true,)"
                          R"("sample_interval_ms":50,"samples_per_point":5,"settle_ms":500,)"
                          R"("subtract_dark":true})"));
  AutomaticCalibrationPlan other = plan;
  other.max_cv_percent = 5.5;
  EXPECT_NE(other.fingerprint(), plan.fingerprint());
}

TEST(ParseGrayValuesTest, SeparatorsDigitsAndRefusals) {
  using Grays = std::vector<std::int64_t>;
  // Full-width commas and semicolons separate values just like the ASCII ones and blanks.
  EXPECT_EQ(parse_gray_values("0，64；128 255"), (Grays{0, 64, 128, 255}));
  // Repeated separators produce no empty items. The escape takes exactly four hex digits, so the
  // text holds an ideographic space followed by the digit 4.
  EXPECT_EQ(parse_gray_values(" 1;2,,\t3\u30004 "), (Grays{1, 2, 3, 4}));
  EXPECT_EQ(parse_gray_values("０，２５５"), (Grays{0, 255}));
  // A leading plus sign and an underscore between digits are accepted, so "1_0" is 10.
  EXPECT_EQ(parse_gray_values("+1, 1_0"), (Grays{1, 10}));
  // The parsed list is held to the plan's rules: duplicates are refused, not merged, and a lone
  // 300 fails on the count first. A number too large for 64 bits reports the range error and does
  // not wrap around.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"0, 0, 5", "ValueError: 自动标定灰度必须唯一并严格递增"},
      {"5, 3", "ValueError: 自动标定灰度必须唯一并严格递增"},
      {"300", "ValueError: 自动标定必须包含 2～256 个灰度点"},
      {"", "ValueError: 自动标定必须包含 2～256 个灰度点"},
      {"0, 99999999999999999999999", "ValueError: 自动标定灰度必须位于 0..255"},
      {"0, 1.5", "ValueError: 灰度值必须是整数：1.5"},
      {"0, 0x10", "ValueError: 灰度值必须是整数：0x10"},
  };
  for (const auto& [text, expected] : refused)
    EXPECT_EQ(message_of([&text = text] { parse_gray_values(text); }), expected) << text;
}

TEST(PowerMeterReadingTest, ValidationTexts) {
  const std::vector<std::pair<PowerMeterReading, std::string>> cases = {
      {{.irradiance_mw_mm2 = -0.1}, "功率计辐照度必须是非负有限数值"},
      {{.irradiance_mw_mm2 = INFINITY}, "功率计辐照度必须是非负有限数值"},
      {{.monotonic_ns = -1}, "功率计单调时间戳不能为负数"},
      {{.overload = true}, "功率计报告过载；请降低光强或更换量程"},
      {{.stable = false}, "功率计报告读数尚未稳定"},
  };
  for (const auto& [reading, expected] : cases)
    EXPECT_EQ(message_of([&reading = reading] { reading.validate(); }), "ValueError: " + expected);
  // Zero is a valid irradiance, which a dark measurement needs.
  EXPECT_NO_THROW((PowerMeterReading{.irradiance_mw_mm2 = 0.0}.validate()));
}

TEST(PowerMeterRegistryTest, RegisterListAndCreate) {
  // The list of plugin directories is empty, so only what the test registers is present.
  PowerMeterRegistry registry(std::vector<std::string>{});
  std::vector<std::string> log;
  EXPECT_EQ(message_of([&] { registry.register_descriptor({.key = "", .label = "x"}); }),
            "ValueError: power-meter adapter key cannot be empty");
  EXPECT_EQ(message_of([&] { registry.register_descriptor({.key = "k", .label = " "}); }),
            "ValueError: power-meter adapter label cannot be empty");
  // A descriptor without a factory can be registered; the missing factory shows only when create()
  // is called.
  registry.register_descriptor({.key = "z", .label = "same"});
  registry.register_descriptor({.key = "real", .label = "Same", .factory = [&] {
                                  return std::make_shared<FakeMeter>(log);
                                }});
  // Declares itself simulated while the meter it builds reports false. create() compares the two
  // and refuses, so a descriptor cannot misstate what it delivers.
  registry.register_descriptor({.key = "sim",
                                .label = "a sim",
                                .factory = [&] { return std::make_shared<FakeMeter>(log); },
                                .simulated = true});
  EXPECT_EQ(message_of([&] { registry.register_descriptor({.key = "z", .label = "again"}); }),
            "ValueError: power-meter adapter already registered: z");
  // The second argument permits replacing an existing key, which was refused one call earlier.
  registry.register_descriptor({.key = "z", .label = "SAME"}, true);

  std::vector<std::string> keys;
  for (const auto& d : registry.descriptors()) keys.push_back(d.key);
  // Equal labels without regard to case keep registration order; a replacement keeps its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"sim", "z", "real"}));
  EXPECT_EQ(registry.create("real")->adapter_id(), "pm-7");
  EXPECT_EQ(message_of([&] { registry.create("none"); }), "ValueError: 未安装功率计适配器：none");
  EXPECT_EQ(message_of([&] { registry.create("z"); }), "TypeError: 功率计适配器 z 未实现完整接口");
  EXPECT_EQ(message_of([&] { registry.create("sim"); }),
            "TypeError: 功率计适配器 sim 的 simulated 声明不一致");
}

TEST(PowerMeterRegistryTest, DiscoveryKeepsGoingPastAFailingPlugin) {
  // Plugins are loaded from the test build's own directory, which holds one that registers two
  // meters and one that throws.
  PowerMeterRegistry registry(
      std::vector<std::string>{dlpc900::testing::build_path("test_plugins/quorvel.power_meters").string()});
  std::vector<std::string> keys;
  for (const auto& d : registry.discover_entry_points()) keys.push_back(d.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"pm.one", "pm.two"}));
  // An exception from outside the project's Error family is recorded with its type name and does
  // not end the discovery.
  EXPECT_EQ(registry.discovery_errors(),
            (std::vector<std::string>{"throwing-meter: std::runtime_error: driver missing"}));
  EXPECT_EQ(registry.create("pm.two")->label(), "Meter pm-2");

  // Discovering again returns nothing new, because the keys are already taken. Errors are appended
  // to those of the first pass, so the throwing plugin appears twice, and good-meters stops at its
  // first duplicate, pm.one.
  EXPECT_TRUE(registry.discover_entry_points().empty());
  EXPECT_EQ(registry.discovery_errors(),
            (std::vector<std::string>{
                "throwing-meter: std::runtime_error: driver missing",
                "good-meters: ValueError: power-meter adapter already registered: pm.one",
                "throwing-meter: std::runtime_error: driver missing"}));
}

}  // namespace
}  // namespace dlpc900
