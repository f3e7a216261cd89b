#include "dlpc900/safety_supervisor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::safety_supervisor_test {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
  return "(no error)";
}

// An interlock controller in memory. Every call is logged; statuses are stamped with the test's
// clock, `age_ns` in the past.
class FakeInterlock final : public SafetyInterlockAdapter {
 public:
  FakeInterlock(const std::int64_t& now, bool simulated = false)
      : now_(now), simulated_(simulated) {}

  std::string adapter_id() const override { return "door-1"; }
  std::string label() const override { return "Door"; }
  bool simulated() const override { return simulated_; }
  void connect() override { call("connect"); }
  SafetyInterlockStatus read_status() override { return sample("read_status"); }
  SafetyInterlockStatus arm_watchdog(std::int64_t timeout_ms) override {
    armed_timeout_ms = timeout_ms;
    watchdog_armed = watchdog_comes_up;
    return sample("arm_watchdog");
  }
  SafetyInterlockStatus feed_watchdog() override { return sample("feed_watchdog"); }
  SafetyInterlockStatus disarm_watchdog() override {
    watchdog_armed = false;
    return sample("disarm_watchdog");
  }
  void disconnect() override { call("disconnect"); }

  std::vector<std::string> calls;
  std::string failing_call;  // this operation raises
  std::string status_id = "door-1";
  std::int64_t age_ns = 0;
  // An adapter stuck on one sample stamps every status with this time.
  std::optional<std::int64_t> frozen_at_ns;
  bool door_closed = true;
  bool watchdog_healthy = true;
  bool watchdog_armed = false;
  bool watchdog_comes_up = true;
  std::int64_t armed_timeout_ms = 0;

 private:
  void call(const std::string& name) {
    calls.push_back(name);
    if (name == failing_call) throw RuntimeError(name + " failed");
  }
  SafetyInterlockStatus sample(const std::string& name) {
    call(name);
    SafetyInterlockStatus status;
    status.adapter_id = status_id;
    status.monotonic_ns = frozen_at_ns.value_or(now_ - age_ns);
    status.door_closed = door_closed;
    status.emergency_stop_clear = true;
    status.watchdog_healthy = watchdog_healthy;
    status.watchdog_armed = watchdog_armed;
    status.simulated = simulated_;
    return status;
  }

  const std::int64_t& now_;
  bool simulated_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  std::int64_t now = 1000 * kSecond;
  SafetySupervisor supervisor{[this] { return now; }};
  std::shared_ptr<FakeInterlock> adapter = std::make_shared<FakeInterlock>(now);

  static SafetyLimits interlock_limits(bool watchdog = false) {
    SafetyLimits limits;
    limits.require_interlock_closed = true;
    limits.require_hardware_watchdog = watchdog;
    return limits;
  }
  static SafetyRunEstimate dosed(bool repeat) {
    return {.logical_frames = 1,
            .physical_frames = 1,
            .cycle_us = 1'000'000,
            .repeat = repeat,
            .continuous_exposure_us = 0,
            .cycle_dose_mj_mm2 = 0.5,
            .dose_is_verified = true};
  }
};

TEST_F(SupervisorTest, WithoutRequirementsTheRunNeedsNoAdapter) {
  const SafetyPreflight preflight = supervisor.arm({}, {.cycle_us = 1000});
  EXPECT_TRUE(preflight.accepted());
  EXPECT_EQ(preflight.warnings.size(), 1u);
  EXPECT_TRUE(supervisor.running());
  now += 5 * kSecond;
  const auto [dose, status] = supervisor.poll();
  EXPECT_EQ(dose, 0.0);
  EXPECT_FALSE(status.has_value());
}

TEST_F(SupervisorTest, RequirementsRefuseMissingSimulatedStaleOrOpenInterlocks) {
  EXPECT_EQ(message_of([&] { supervisor.arm(interlock_limits(), {}); }),
            "RuntimeError: 未安装真实安全联锁适配器");

  auto simulated = std::make_shared<FakeInterlock>(now, true);
  supervisor.install_adapter(simulated);
  EXPECT_EQ(message_of([&] { supervisor.arm(interlock_limits(), {}); }),
            "RuntimeError: 模拟适配器不能满足真实安全联锁要求");
  EXPECT_TRUE(simulated->calls.empty());
  EXPECT_EQ(message_of([&] { supervisor.read_status(); }),
            "RuntimeError: 模拟适配器不能满足真实安全联锁要求");

  supervisor.install_adapter(adapter);
  // Older than max(1 s, twice the 1 s watchdog time-out).
  adapter->age_ns = 2 * kSecond + 1;
  EXPECT_EQ(message_of([&] { supervisor.arm(interlock_limits(), {}); }),
            "ValueError: 安全联锁状态已过期（不是最近 2000 ms 内读取的）：请在“安全限制”页点击"
            "“连接并读取真实状态”重新读取后再启动");
  adapter->age_ns = 0;
  adapter->door_closed = false;
  EXPECT_EQ(message_of([&] { supervisor.arm(interlock_limits(), {}); }),
            "ValueError: 门盖/光路联锁未闭合");
  adapter->status_id = "door-2";
  EXPECT_EQ(message_of([&] { supervisor.read_status(); }),
            "ValueError: 安全联锁状态 adapter_id 与当前适配器不一致");
  // A sample the record itself refuses is said in the operator's words.
  adapter->status_id = " ";
  EXPECT_EQ(message_of([&] { supervisor.read_status(); }),
            "ValueError: 安全联锁适配器返回的状态没有适配器标识：请检查适配器，然后在“安全限制”页"
            "点击“连接并读取真实状态”");
  EXPECT_FALSE(supervisor.running());
  // One connect serves every later call.
  EXPECT_EQ(std::count(adapter->calls.begin(), adapter->calls.end(), "connect"), 1);
}

TEST_F(SupervisorTest, WatchdogThatDoesNotComeUpIsDisarmedAndTheRunRefused) {
  supervisor.install_adapter(adapter);
  adapter->watchdog_comes_up = false;
  EXPECT_EQ(message_of([&] { supervisor.arm(interlock_limits(true), {}); }),
            "RuntimeError: 真实硬件看门狗未能进入 ARMED/HEALTHY 状态");
  EXPECT_EQ(std::count(adapter->calls.begin(), adapter->calls.end(), "disarm_watchdog"), 1);
  EXPECT_FALSE(supervisor.running());

  adapter->watchdog_comes_up = true;
  adapter->failing_call = "arm_watchdog";
  EXPECT_EQ(message_of([&] { supervisor.arm(interlock_limits(true), {}); }),
            "RuntimeError: arm_watchdog failed");
  EXPECT_EQ(std::count(adapter->calls.begin(), adapter->calls.end(), "disarm_watchdog"), 2);
  EXPECT_FALSE(supervisor.running());
}

TEST_F(SupervisorTest, WatchdogRunIsFedWhilePolledAndDisarmedAtStop) {
  supervisor.install_adapter(adapter);
  SafetyLimits limits = interlock_limits(true);
  limits.watchdog_timeout_ms = 300;
  supervisor.arm(limits, {});
  EXPECT_EQ(adapter->armed_timeout_ms, 300);
  const auto [dose, status] = supervisor.poll();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->watchdog_armed);
  EXPECT_EQ(supervisor.stop(), 0.0);
  supervisor.shutdown();
  EXPECT_EQ(adapter->calls,
            (std::vector<std::string>{"connect", "read_status", "arm_watchdog", "feed_watchdog",
                                      "disarm_watchdog", "disconnect"}));
  EXPECT_FALSE(supervisor.last_status().has_value());
}

TEST_F(SupervisorTest, PollStopsTheRunOnAnOpenDoorOrFailedWatchdogAndKeepsItArmed) {
  supervisor.install_adapter(adapter);
  supervisor.arm(interlock_limits(true), {});
  adapter->door_closed = false;
  EXPECT_EQ(message_of([&] { supervisor.poll(); }),
            "RuntimeError: 运行中门盖/急停联锁变为不安全状态");
  adapter->door_closed = true;
  adapter->watchdog_healthy = false;
  EXPECT_EQ(message_of([&] { supervisor.poll(); }), "RuntimeError: 运行中真实硬件看门狗失效");
  adapter->failing_call = "feed_watchdog";
  EXPECT_EQ(message_of([&] { supervisor.poll(); }), "RuntimeError: feed_watchdog failed");
  EXPECT_TRUE(supervisor.running());
  EXPECT_EQ(message_of([&] { supervisor.install_adapter(nullptr); }),
            "RuntimeError: 运行期间不能更换安全联锁适配器");

  // A failing disarm still ends the run; shutdown disconnects all the same.
  adapter->failing_call = "disarm_watchdog";
  EXPECT_EQ(message_of([&] { supervisor.shutdown(); }), "RuntimeError: disarm_watchdog failed");
  EXPECT_FALSE(supervisor.running());
  EXPECT_EQ(adapter->calls.back(), "disconnect");
}

TEST_F(SupervisorTest, EveryPollRefusesAStaleSampleAsTheArmDoes) {
  const std::string stale =
      "RuntimeError: 运行中安全联锁状态已过期（超过 %s ms），无法确认门盖、急停与看门狗状态";
  auto stale_text = [&](const char* limit) {
    return std::string(stale).replace(stale.find("%s"), 2, limit);
  };
  struct Case {
    bool watchdog;
    std::int64_t timeout_ms;
    std::int64_t age_ns;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {false, 1000, 2 * kSecond, ""},  // exactly the limit of twice the time-out
      {false, 1000, 2 * kSecond + 1, stale_text("2000")},
      {false, 1000, -1, stale_text("2000")},  // a sample from the future
      {true, 300, kSecond, ""},               // at least one second
      {true, 300, kSecond + 1, stale_text("1000")},
      {true, 5000, 10 * kSecond + 1, stale_text("10000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ns);
    SafetySupervisor supervisor([this] { return now; });
    auto adapter = std::make_shared<FakeInterlock>(now);
    supervisor.install_adapter(adapter);
    SafetyLimits limits = interlock_limits(c.watchdog);
    limits.watchdog_timeout_ms = c.timeout_ms;
    supervisor.arm(limits, {});
    adapter->age_ns = c.age_ns;
    EXPECT_EQ(message_of([&] { supervisor.poll(); }), c.error.empty() ? "(no error)" : c.error);
    // A stop condition for the page; the run stays armed until it is stopped.
    EXPECT_TRUE(supervisor.running());
  }

  // An adapter stuck on the sample it took at the arm: the door reads closed, but the run is
  // stopped once that sample is older than the arm would accept.
  supervisor.install_adapter(adapter);
  supervisor.arm(interlock_limits(), {});
  adapter->frozen_at_ns = now;
  now += 2 * kSecond;
  EXPECT_TRUE(supervisor.poll().second->door_closed);
  now += 1;
  EXPECT_EQ(message_of([&] { supervisor.poll(); }), stale_text("2000"));
}

// Two frames of 20 and 30 ms (the second followed by 1 ms dark) giving 0.04 and 0.06 mJ/mm²: 0.1
// a 51 ms pass.
SafetyRunEstimate two_frame_run(bool repeat) {
  return estimate_run_safety(
      {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20'000}),
       PatternLUTEntry({.pattern_index = 1, .exposure_us = 30'000, .dark_time_us = 1'000})},
      {}, repeat, 100.0, 0.0, 0.1, true, {0.04, 0.06});
}

SafetyLimits cumulative_limit(double limit) {
  SafetyLimits limits;
  limits.max_cumulative_dose_mj_mm2 = limit;
  return limits;
}

constexpr std::int64_t kMs = 1'000'000;

// Every frame whose light has begun counts whole, so the figure is never below the light given,
// however the run is cut.
TEST_F(SupervisorTest, TheDoseCountsEveryFrameItsRunHasBegun) {
  struct Case {
    const char* name;
    SafetyRunEstimate estimate;
    std::int64_t elapsed_ns;
    double dose;
  };
  SafetyRunEstimate dark_tail = estimate_run_safety(
      {PatternLUTEntry({.pattern_index = 0, .exposure_us = 30'000, .dark_time_us = 470'000})}, {},
      true, 100.0, 0.0, 0.06, true, {0.06});
  const Case cases[] = {
      {"first frame at once", two_frame_run(true), 0, 0.04},
      {"first frame's end", two_frame_run(true), 20 * kMs - 1, 0.04},
      {"second frame begun", two_frame_run(true), 20 * kMs, 0.1},
      {"second pass begun", two_frame_run(true), 51 * kMs, 0.14},
      {"third pass, second frame", two_frame_run(true), 173 * kMs, 0.4},
      {"one pass only", two_frame_run(false), 10 * kSecond, 0.1},
      {"inside the dark time", dark_tail, 120 * kMs, 0.06},
      {"next pass", dark_tail, 500 * kMs, 0.12},
      // Without the rows' light, a pass counts whole from its start.
      {"no timeline", dosed(true), 1500 * kMs, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor.arm({}, c.estimate, 0.0);
    EXPECT_NEAR(supervisor.estimated_cumulative_dose(now + c.elapsed_ns), c.dose, 1e-12);
    EXPECT_NEAR(supervisor.stop(now + c.elapsed_ns), c.dose, 1e-12);
    supervisor.reset_cumulative_dose();
  }

  // A stop counts up to when the board was confirmed stopped, not to when the stop is handled.
  supervisor.arm(cumulative_limit(0.1), dark_tail, 0.0);
  const std::int64_t start = now;
  now += 600 * kMs;
  EXPECT_NEAR(supervisor.stop(start + 120 * kMs), 0.06, 1e-12);
  EXPECT_EQ(message_of([&] { supervisor.arm(cumulative_limit(0.1), dark_tail, 0.06); }),
            "ValueError: 本次至少一个循环会超过累计剂量限制；请先复核或重置实验剂量");
}

// The light is due to stop when the next frame would carry the dose past the limit, whatever the
// poll interval: a poll from that moment on raises the stop condition, and the dose frozen then
// holds the frames before it, which the count the Start sends the board lets it show, and not that
// frame. The frames before it are those the board may show,
// counted as the board counts its rows: a strategy that splits each frame into sub-frames plays
// that many rows a frame, and without the rows' light a pass is one frame of all its rows.
TEST_F(SupervisorTest, TheLimitDeadlineIsTheFrameThatWouldPassTheLimit) {
  struct Case {
    const char* name;
    SafetyRunEstimate estimate;
    double limit;
    double carried;
    std::optional<std::int64_t> deadline_ms;
    double frozen;
    std::optional<std::int64_t> frames;
  };
  SafetyRunEstimate sub_frames = two_frame_run(true);
  sub_frames.physical_frames = 4;
  SafetyRunEstimate three_rows_a_pass = dosed(true);
  three_rows_a_pass.physical_frames = 3;
  const Case cases[] = {
      {"inside a pass", two_frame_run(true), 0.35, 0.0, 173, 0.34, 7},
      {"passes that fit exactly", two_frame_run(true), 0.3, 0.0, 153, 0.3, 6},
      {"from a carried dose", two_frame_run(true), 0.35, 0.2, 71, 0.34, 3},
      {"one pass within the limit", two_frame_run(false), 0.1, 0.0, std::nullopt, 0.1,
       std::nullopt},
      {"pass counted whole", dosed(true), 3.0, 1.0, 4000, 3.0, 4},
      {"two sub-frames a frame", sub_frames, 0.35, 0.0, 173, 0.34, 14},
      {"a pass of three rows counted whole", three_rows_a_pass, 3.0, 1.0, 4000, 3.0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyPreflight armed = supervisor.arm(cumulative_limit(c.limit), c.estimate, c.carried);
    const std::int64_t start = now;
    const std::optional<std::int64_t> deadline = supervisor.limit_deadline_ns();
    EXPECT_EQ(deadline, c.deadline_ms ? std::optional<std::int64_t>(start + *c.deadline_ms * kMs)
                                      : std::nullopt);
    EXPECT_EQ(supervisor.frames_within_limit(), c.frames);
    EXPECT_EQ(armed.frames_within_limit, c.frames);
    const std::int64_t due = deadline.value_or(start + 10 * kSecond);
    now = due - 1;
    EXPECT_LE(supervisor.poll().first, c.limit + 1e-12);
    now = due;
    if (deadline) {
      EXPECT_EQ(message_of([&] { supervisor.poll(); }),
                "RuntimeError: 累计剂量估算已达到安全上限 " + support::format_value(c.limit, "g") +
                    " mJ/mm²");
    }
    EXPECT_TRUE(supervisor.running());
    EXPECT_NEAR(supervisor.stop(), c.frozen, 1e-12);
    EXPECT_FALSE(supervisor.limit_deadline_ns());
    supervisor.reset_cumulative_dose();
  }
}

// The board counts a run's frames from its Start, which leaves after the LUT configuration that
// follows the arm: once the run is anchored there, its dose, its limit's deadline and the stop
// condition at the limit are counted from the Start. An anchor no later than the arm, and a second
// anchor, change nothing.
TEST_F(SupervisorTest, ARunIsTimedFromTheStartThatLeftForTheBoard) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> anchors_ms;  // after the arm
    std::int64_t start_ms;                 // where the run's timeline begins, after the arm
  };
  const Case cases[] = {
      {"not anchored", {}, 0},
      {"Start 110 ms after the arm", {110}, 110},
      {"a second anchor changes nothing", {110, 300}, 110},
      {"an anchor before the arm changes nothing", {-5}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor.arm(cumulative_limit(0.35), two_frame_run(true), 0.0);
    const std::int64_t armed = now;
    for (const std::int64_t anchor : c.anchors_ms) supervisor.anchor_start(armed + anchor * kMs);
    const std::int64_t start = armed + c.start_ms * kMs;
    EXPECT_EQ(supervisor.run_start_ns(), start);
    EXPECT_NEAR(supervisor.estimated_cumulative_dose(start + 20 * kMs - 1), 0.04, 1e-12);
    EXPECT_NEAR(supervisor.estimated_cumulative_dose(start + 20 * kMs), 0.1, 1e-12);
    EXPECT_EQ(supervisor.limit_deadline_ns(), start + 173 * kMs);
    EXPECT_FALSE(supervisor.cumulative_limit_reached(start + 173 * kMs - 1));
    EXPECT_EQ(supervisor.cumulative_limit_reached(start + 173 * kMs),
              "累计剂量估算已达到安全上限 0.35 mJ/mm²");
    now = start + 173 * kMs - 1;
    EXPECT_LE(supervisor.poll().first, 0.35 + 1e-12);
    now = start + 173 * kMs;
    EXPECT_EQ(message_of([&] { supervisor.poll(); }),
              "RuntimeError: 累计剂量估算已达到安全上限 0.35 mJ/mm²");
    // The board's count of seven frames ends the light at the limit's frame.
    EXPECT_NEAR(supervisor.stop(), 0.34, 1e-12);
    EXPECT_FALSE(supervisor.run_start_ns());
    supervisor.reset_cumulative_dose();
  }
}

// The supervisor owns the dose: a start whose caller has not yet seen the last stop's figure
// starts from it and is judged by it, a run still started when the next is armed is counted in,
// and only a reset lowers it.
TEST_F(SupervisorTest, TheDoseCarriesIntoTheNextArmWhateverTheCallerPasses) {
  supervisor.arm({}, two_frame_run(true), 0.0);
  now += 20 * kMs;
  EXPECT_NEAR(supervisor.stop(), 0.1, 1e-12);

  // A caller with an older, lower figure.
  supervisor.arm({}, two_frame_run(true), 0.0);
  EXPECT_NEAR(supervisor.poll().first, 0.14, 1e-12);
  // Armed again while still started: that run's frames are kept.
  now += 20 * kMs;
  supervisor.arm({}, two_frame_run(true), 0.05);
  EXPECT_NEAR(supervisor.stop(), 0.24, 1e-12);
  // A caller's higher figure wins.
  supervisor.arm({}, two_frame_run(true), 0.5);
  EXPECT_NEAR(supervisor.stop(), 0.54, 1e-12);

  // Judged by the carried figure: 0.54 given leaves no room under 0.6 for a 0.1 pass.
  EXPECT_EQ(message_of([&] { supervisor.arm(cumulative_limit(0.6), two_frame_run(true), 0.0); }),
            "ValueError: 本次至少一个循环会超过累计剂量限制；请先复核或重置实验剂量");
  EXPECT_FALSE(supervisor.running());
  EXPECT_NEAR(supervisor.stop(), 0.54, 1e-12);

  supervisor.reset_cumulative_dose();
  supervisor.arm(cumulative_limit(0.6), two_frame_run(true), 0.0);
  EXPECT_NEAR(supervisor.stop(), 0.04, 1e-12);
}

// A resumed board carries on from the row it was paused in, not from the first row: the count of
// the resumed run starts at that row, counted again in full, so a stop inside its first pass never
// freezes less than the light given. Rows of 10 ms: a dim one, then two bright ones.
TEST_F(SupervisorTest, AResumedRunIsCountedFromTheRowItWasPausedIn) {
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back(
        PatternLUTEntry({.pattern_index = i, .exposure_us = 9'000, .dark_time_us = 1'000}));
  const SafetyRunEstimate run =
      estimate_run_safety(rows, {}, true, 100.0, 0.0, 0.51, true, {0.01, 0.2, 0.3});
  struct Case {
    const char* name;
    std::int64_t paused_ms;
    bool resume;
    std::int64_t stopped_ms;
    double frozen;
    std::int64_t deadline_ms;
    // The rows the board may show from the resumed row on, before the one that passes the limit.
    std::int64_t frames;
    // The least time the board can have played before its pause (absent: as the host's clock
    // says).
    std::optional<std::int64_t> played_at_least_ms = std::nullopt;
  };
  const Case cases[] = {
      // 0.51 up to the pause; the third row again, whole.
      {"paused in the brightest row", 25, true, 3, 0.81, 25, 3},
      // The third row, then the dim row of the next pass.
      {"stopped in the next pass", 25, true, 12, 0.82, 25, 3},
      {"paused in the middle row", 15, true, 20, 0.72, 35, 4},
      // The first row again: the same count a fresh start gives.
      {"paused in the first row", 5, true, 3, 0.02, 65, 7},
      {"a fresh start", 25, false, 3, 0.52, 40, 4},
      // The host's clock puts the pause 1 ms into the next pass; the board may have paused in the
      // third row still, and then shows it again first: 0.52 up to the pause, that row and the
      // first again.
      {"paused perhaps a row earlier than the host's clock says", 31, true, 3, 0.83, 19, 3, 28},
      {"paused at the earliest in the same row", 25, true, 3, 0.81, 25, 3, 21},
      // No read confirmed the Start: the board may have paused anywhere since.
      {"the Start unconfirmed", 25, true, 3, 1.02, 15, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor.arm(cumulative_limit(1.1), run, 0.0);
    supervisor.stop(now + c.paused_ms * kMs,
                    c.played_at_least_ms ? std::optional<std::int64_t>(*c.played_at_least_ms * kMs)
                                         : std::nullopt);
    now += kSecond;
    supervisor.arm(cumulative_limit(1.1), run, 0.0, c.resume);
    EXPECT_EQ(supervisor.limit_deadline_ns(), now + c.deadline_ms * kMs);
    EXPECT_EQ(supervisor.frames_within_limit(), c.frames);
    EXPECT_NEAR(supervisor.stop(now + c.stopped_ms * kMs), c.frozen, 1e-12);
    supervisor.reset_cumulative_dose();
  }
}

// The Start of a fresh run under a cumulative limit sends the board the frames that fit as its
// count, and the board shows no frame past it: however long the figure counts on (a Stop that is
// not confirmed), it stops at the light of that count, and so does the dose a later stop freezes.
// A resume shows the paused row again without the board counting it: it keeps the count only when
// every frame the board will still light lies before the limit's frame. Rows of 10 ms: a dark
// one, then rows of 0.2 and 0.3 under a limit of 1.1, where the count is 7 frames (1.0).
TEST_F(SupervisorTest, TheBoardsCountEndsTheFigureAndDecidesWhetherAResumeKeepsIt) {
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back(
        PatternLUTEntry({.pattern_index = i, .exposure_us = 9'000, .dark_time_us = 1'000}));
  const SafetyRunEstimate run =
      estimate_run_safety(rows, {}, true, 100.0, 0.0, 0.5, true, {0.0, 0.2, 0.3});

  EXPECT_EQ(supervisor.arm(cumulative_limit(1.1), run, 0.0).frames_within_limit, 7);
  const std::int64_t start = now;
  EXPECT_NEAR(supervisor.estimated_cumulative_dose(start + 69 * kMs), 1.0, 1e-12);
  EXPECT_NEAR(supervisor.estimated_cumulative_dose(start + 3 * kSecond), 1.0, 1e-12);
  // The timeline reaching the limit's frame is still the stop condition.
  EXPECT_EQ(supervisor.cumulative_limit_reached(start + 70 * kMs),
            "累计剂量估算已达到安全上限 1.1 mJ/mm²");
  now = start + 3 * kSecond;
  EXPECT_EQ(message_of([&] { supervisor.poll(); }),
            "RuntimeError: 累计剂量估算已达到安全上限 1.1 mJ/mm²");
  EXPECT_NEAR(supervisor.stop(), 1.0, 1e-12);
  // The next run has the room the count left.
  EXPECT_EQ(supervisor.arm(cumulative_limit(2.1), run, 0.0).frames_within_limit, 7);
  supervisor.stop(now);
  supervisor.reset_cumulative_dose();

  // Beyond the count's four bytes no count is sent, and the figure counts on.
  supervisor.arm(cumulative_limit(1e10), run, 0.0);
  EXPECT_NEAR(supervisor.estimated_cumulative_dose(now + 199 * kMs), 3.2, 1e-9);
  supervisor.stop(now);
  supervisor.reset_cumulative_dose();

  struct Case {
    const char* name;
    std::optional<double> limit;
    std::int64_t paused_ms;
    bool keeps;
    double figure_at_the_count;  // after the resume, however long it runs
  };
  const Case cases[] = {
      // The dark row shown again adds nothing: 0.5 so far, then four rows to the count's end.
      {"paused in the dark row", 1.1, 35, true, 1.0},
      // The 0.3 row shown again would pass the limit before the count ends.
      {"paused in the brightest row", 1.1, 25, false, 0.0},
      {"paused in the middle row", 1.1, 15, false, 0.0},
      {"no limit", std::nullopt, 25, true, 0.0},
      {"no count on the board", 1e10, 25, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SafetyLimits limits = c.limit ? cumulative_limit(*c.limit) : SafetyLimits{};
    supervisor.arm(limits, run, 0.0);
    supervisor.stop(now + c.paused_ms * kMs);
    now += kSecond;
    EXPECT_EQ(supervisor.resume_keeps_count(limits, run, 0.0), c.keeps);
    if (c.keeps && c.figure_at_the_count > 0.0) {
      supervisor.arm(limits, run, 0.0, true);
      EXPECT_NEAR(supervisor.estimated_cumulative_dose(now + 3 * kSecond), c.figure_at_the_count,
                  1e-12);
    }
    supervisor.stop(now);
    supervisor.reset_cumulative_dose();
  }
}

// A run whose Start never left (its job failed after the arm) is withdrawn: none of its frames is
// counted, and a paused run it was to resume carries on from where it was paused as before.
TEST_F(SupervisorTest, AWithdrawnRunCountsNothingAndLeavesThePausedPlaceAsItWas) {
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back(
        PatternLUTEntry({.pattern_index = i, .exposure_us = 9'000, .dark_time_us = 1'000}));
  const SafetyRunEstimate run =
      estimate_run_safety(rows, {}, true, 100.0, 0.0, 0.5, true, {0.0, 0.2, 0.3});
  supervisor.arm(cumulative_limit(1.1), run, 0.0);
  EXPECT_NEAR(supervisor.stop(now + 35 * kMs), 0.5, 1e-12);
  now += kSecond;
  for (const bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "a resume" : "a fresh start");
    supervisor.arm(cumulative_limit(1.1), run, 0.0, resume);
    now += 50 * kMs;
    supervisor.withdraw();
    EXPECT_FALSE(supervisor.running());
    EXPECT_NEAR(supervisor.estimated_cumulative_dose(), 0.5, 1e-12);
    EXPECT_TRUE(supervisor.resume_keeps_count(cumulative_limit(1.1), run, 0.0));
  }
  supervisor.arm(cumulative_limit(1.1), run, 0.0, true);
  EXPECT_NEAR(supervisor.estimated_cumulative_dose(now + 3 * kSecond), 1.0, 1e-12);
}

TEST_F(SupervisorTest, StopFreezesTheDoseUntilReset) {
  supervisor.install_adapter(adapter);
  supervisor.arm(interlock_limits(), dosed(true), 1.0);
  now += 2 * kSecond;
  EXPECT_EQ(supervisor.stop(), 2.5);
  now += 10 * kSecond;
  const auto [dose, status] = supervisor.poll();
  EXPECT_EQ(dose, 2.5);
  EXPECT_EQ(status->adapter_id, "door-1");
  EXPECT_EQ(supervisor.stop(), 2.5);

  supervisor.arm(interlock_limits(), dosed(true), supervisor.stop());
  now += kSecond;
  EXPECT_EQ(supervisor.poll().first, 3.5);
  // A stop dated before that poll keeps the figure the poll reported.
  EXPECT_EQ(supervisor.stop(now - kSecond), 3.5);
  supervisor.arm(interlock_limits(), dosed(true), 0.0);
  EXPECT_EQ(message_of([&] { supervisor.reset_cumulative_dose(); }),
            "RuntimeError: 运行期间不能重置累计剂量");
  EXPECT_EQ(supervisor.stop(), 4.0);
  supervisor.reset_cumulative_dose();
  EXPECT_EQ(supervisor.poll().first, 0.0);
}

TEST(SafetyAdapterRegistryTest, RegisterListAndCreate) {
  SafetyAdapterRegistry registry(std::vector<std::string>{});
  std::int64_t now = 0;
  auto make = [&](bool simulated) {
    return [&now, simulated] { return std::make_shared<FakeInterlock>(now, simulated); };
  };
  EXPECT_EQ(message_of([&] { registry.register_descriptor({.key = " ", .label = "x"}); }),
            "ValueError: safety adapter key and label cannot be empty");
  registry.register_descriptor({.key = "b", .label = "beta", .factory = make(false)});
  registry.register_descriptor({.key = "a", .label = "Alpha", .factory = make(true)});
  registry.register_descriptor({.key = "n", .label = "Null", .factory = [] { return nullptr; }});
  EXPECT_EQ(message_of([&] { registry.register_descriptor({.key = "b", .label = "B"}); }),
            "ValueError: safety adapter already registered: b");
  registry.register_descriptor({.key = "b", .label = "Beta", .factory = make(false)}, true);

  std::vector<std::string> labels;
  for (const auto& d : registry.descriptors()) labels.push_back(d.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alpha", "Beta", "Null"}));
  EXPECT_EQ(registry.create("b")->adapter_id(), "door-1");
  EXPECT_NE(registry.create("b"), registry.create("b"));
  EXPECT_EQ(message_of([&] { registry.create("zz"); }), "ValueError: 未安装安全联锁适配器：zz");
  EXPECT_EQ(message_of([&] { registry.create("n"); }),
            "TypeError: 安全联锁适配器 n 未实现完整接口");
  EXPECT_EQ(message_of([&] { registry.create("a"); }),
            "TypeError: 安全联锁适配器 a 的 simulated 声明不一致");
}

TEST(SafetyAdapterRegistryTest, DiscoveryLoadsInstalledPluginsAndRecordsFailures) {
  // No folder to search (the folder beside the test programs holds the GUI tests' controller).
  SafetyAdapterRegistry empty(std::vector<std::string>{});
  EXPECT_TRUE(empty.discover_entry_points().empty());
  EXPECT_TRUE(empty.descriptors().empty());
  EXPECT_TRUE(empty.discovery_errors().empty());

  SafetyAdapterRegistry registry(std::vector<std::string>{
      dlpc900::testing::build_path("test_plugins/quorvel.safety_interlocks").string()});
  std::vector<std::string> keys;
  for (const auto& d : registry.discover_entry_points()) keys.push_back(d.key);
  // The duplicate plug-in keeps the adapter it registered before failing.
  EXPECT_EQ(keys, (std::vector<std::string>{"door.real", "door.sim", "beam.real"}));
  EXPECT_EQ(registry.discovery_errors(),
            (std::vector<std::string>{
                "throwing: RuntimeError: controller bus not found",
                "wrong-type: TypeError: safety interlock plug-in must supply a "
                "SafetyAdapterDescriptor or an iterable of them",
                "duplicate: ValueError: safety adapter already registered: door.real"}));
  std::vector<std::string> labels;
  for (const auto& d : registry.descriptors()) labels.push_back(d.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Beam shutter", "Door controller", "door simulator"}));

  // A plug-in's adapter serves the supervisor like any other.
  SafetySupervisor supervisor;
  supervisor.install_adapter(registry.create("door.real"));
  EXPECT_TRUE(supervisor.read_status().safe());
  EXPECT_TRUE(registry.create("door.sim")->simulated());
}

}  // namespace
}  // namespace dlpc900::safety_supervisor_test
