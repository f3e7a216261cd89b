#include "dlpc900/domain/session.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "dlpc900/errors.hpp"

namespace dlpc900::domain {
namespace {

// A clock that advances 1.5 ms per monotonic read and starts at a fixed UTC instant.
struct FakeClock {
  std::chrono::system_clock::time_point utc = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1'796'733'296'789));  // 2026-12-08T12:34:56.789Z
  double mono = 1000.0;

  SessionClock clock() {
    return SessionClock{[this] { return utc; }, [this] { return mono += 1.5; }};
  }
};

TEST(SessionRecorder, LifecycleAndRevision) {
  FakeClock fc;
  SessionRecorder rec(fc.clock());
  EXPECT_FALSE(rec.record_event("run", "x"));
  EXPECT_EQ(rec.revision(), 0u);
  EXPECT_EQ(rec.session_id(), "");

  std::string id = rec.start({.project_path = "p.yaml"});
  EXPECT_TRUE(std::regex_match(id, std::regex("\\d{8}T\\d{6}-[0-9a-f]{8}")));
  EXPECT_EQ(id.substr(0, 15), "20261208T123456");
  EXPECT_EQ(rec.start(), id);
  EXPECT_EQ(rec.revision(), 1u);

  auto snap = rec.snapshot();
  ASSERT_EQ(snap.events.size(), 1u);
  EXPECT_EQ(snap.events[0].message, "Experiment Session started");
  EXPECT_EQ(snap.events[0].elapsed_ms, 0.0);
  EXPECT_EQ(snap.events[0].timestamp_utc, snap.started_at_utc);
  EXPECT_EQ(snap.started_at_utc, "2026-12-08T12:34:56.789+00:00");

  EXPECT_TRUE(rec.record_event("run", "upload", {.success = false, .message = "m"}));
  EXPECT_EQ(rec.revision(), 2u);
  EXPECT_THROW(rec.clear(), RuntimeError);

  rec.stop();
  rec.stop();
  EXPECT_FALSE(rec.record_event("run", "late"));
  snap = rec.snapshot();
  EXPECT_EQ(snap.events.size(), 3u);
  EXPECT_EQ(snap.events.back().action, "stop");
  EXPECT_EQ(snap.events.back().message, "Experiment Session stopped");
  EXPECT_FALSE(snap.ended_at_utc.empty());

  fc.utc += std::chrono::seconds(2);
  std::string second = rec.start();
  EXPECT_NE(second, id);
  EXPECT_EQ(rec.snapshot().events.size(), 1u);
  rec.stop("bye");
  rec.clear();
  EXPECT_EQ(rec.session_id(), "");
  EXPECT_EQ(rec.revision(), 0u);
}

TEST(SessionRecorder, NormalisesArguments) {
  FakeClock fc;
  SessionRecorder rec(fc.clock());
  rec.start();
  ASSERT_TRUE(rec.record_roi_sample(
      {.pattern_name = "P", .roi_name = "R", .value = 3, .unit = "a.u.", .source = "s"}));
  ASSERT_TRUE(rec.record_roi_sample({.pattern_name = "P",
                                     .roi_name = "R",
                                     .value = "2.5",
                                     .unit = "u",
                                     .source = "s",
                                     .timeline_ms = 7,
                                     .pixel_count = 4.9}));
  ASSERT_TRUE(rec.record_device_state({.state = "ready", .error_code = " 12 "}));
  ASSERT_TRUE(
      rec.record_trigger_event({.source = "a", .count = "3", .measured = 1, .delay_us = 2.0}));
  EXPECT_THROW(rec.record_device_state({.state = "x", .error_code = "abc"}), ValueError);
  EXPECT_THROW(rec.record_roi_sample({.value = Value()}), TypeError);

  Map details{{"k", 1}};
  ASSERT_TRUE(rec.record_event("c", "a", {.details = details}));
  details.set("added", 2);

  auto snap = rec.snapshot();
  EXPECT_EQ(snap.roi_samples[0].timeline_ms, snap.roi_samples[0].elapsed_ms);
  EXPECT_EQ(snap.roi_samples[0].value, 3.0);
  EXPECT_EQ(snap.roi_samples[1].timeline_ms, 7.0);
  EXPECT_EQ(snap.roi_samples[1].value, 2.5);
  EXPECT_EQ(snap.roi_samples[1].pixel_count, 4);
  EXPECT_FALSE(snap.roi_samples[0].raw_value);
  EXPECT_EQ(snap.device_samples[0].error_code, 12);
  EXPECT_EQ(snap.trigger_events[0].count, 3);
  EXPECT_TRUE(snap.trigger_events[0].measured);
  EXPECT_EQ(snap.trigger_events[0].delay_us, 2);
  EXPECT_EQ(snap.events.back().details.size(), 1u);
  EXPECT_EQ(rec.revision(), 6u);
}

}  // namespace
}  // namespace dlpc900::domain
