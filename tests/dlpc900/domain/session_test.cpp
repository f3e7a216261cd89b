/*
 * Checks how a session is recorded and how its records are read back, without writing files.
 * FakeClock supplies both clocks, so stamps and revisions can be worked out by hand. Records go
 * into a SessionRecorder between start() and stop(); snapshot() gives plain copies and capture()
 * shares the recorded lists. The later tests hold views and captures while the lists keep growing,
 * to show that what was taken earlier does not change.
 */
#include "dlpc900/domain/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900::domain {
namespace {

// A clock that advances 1.5 ms per monotonic read and starts at a fixed UTC instant.
struct FakeClock {
  std::chrono::system_clock::time_point utc = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1'796'733'296'789));  // 2026-12-08T12:34:56.789Z
  double mono = 1000.0;

  // The returned clock refers back to this object, which must therefore stay in place and outlive
  // the recorder. UTC moves only when a test changes `utc`, while each monotonic read advances,
  // the first giving 1001.5.
  SessionClock clock() {
    return SessionClock{[this] { return utc; }, [this] { return mono += 1.5; }};
  }
};

TEST(SessionRecorder, LifecycleAndRevision) {
  FakeClock fc;
  SessionRecorder rec(fc.clock());
  // Recording outside a running session is not an error: it returns false, stores nothing and
  // leaves the revision at 0.
  EXPECT_FALSE(rec.record_event("run", "x"));
  EXPECT_EQ(rec.revision(), 0u);
  EXPECT_EQ(rec.session_id(), "");

  std::string id = rec.start({.project_path = "p.yaml"});
  EXPECT_TRUE(std::regex_match(id, std::regex("\\d{8}T\\d{6}-[0-9a-f]{8}")));
  EXPECT_EQ(id.substr(0, 15), "20261208T123456");
  // Starting a running session again returns its id and records nothing, so the revision stays at
  // 1, for the start event.
  EXPECT_EQ(rec.start(), id);
  EXPECT_EQ(rec.revision(), 1u);

  auto snap = rec.snapshot();
  ASSERT_EQ(snap.events.size(), 1u);
  EXPECT_EQ(snap.events[0].message, "Experiment Session started");
  // Exactly zero although each monotonic read advances by 1.5, so the start event has to use the
  // session's own starting moment and not a second reading.
  EXPECT_EQ(snap.events[0].elapsed_ms, 0.0);
  EXPECT_EQ(snap.events[0].timestamp_utc, snap.started_at_utc);
  EXPECT_EQ(snap.started_at_utc, "2026-12-08T12:34:56.789+00:00");

  // `success` describes the recorded action; the return value says whether the record was taken,
  // so a failed action still returns true and counts as a revision.
  EXPECT_TRUE(rec.record_event("run", "upload", {.success = false, .message = "m"}));
  EXPECT_EQ(rec.revision(), 2u);
  EXPECT_THROW(rec.clear(), RuntimeError);

  // The second stop does nothing, which leaves three events: start, upload and stop.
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
  // A new start drops the records of the finished session, leaving its own start event. Clearing
  // is refused while a session runs, hence the stop before clear() below.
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
  // Numeric text is converted, and 4.9 pixels are cut to 4, not rounded to 5. The calls below do
  // the same for text with spaces around it, 1 as a boolean and 2.0 as an integer.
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
  // Text that is no number is a ValueError and a null value a TypeError. Neither call leaves a
  // record or counts as a revision.
  EXPECT_THROW(rec.record_device_state({.state = "x", .error_code = "abc"}), ValueError);
  EXPECT_THROW(rec.record_roi_sample({.value = Value()}), TypeError);

  Map details{{"k", 1}};
  ASSERT_TRUE(rec.record_event("c", "a", {.details = details}));
  // Changed after recording, so the recorded event must still have one detail.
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
  // Start, two ROI samples, one device state, one trigger and one event make 6; the two refused
  // calls add nothing.
  EXPECT_EQ(rec.revision(), 6u);
}

// An ROI sample reads back with every field as it was given: the texts (kept once per
// combination), the numbers, optional fields present or absent, the UTC stamp of its moment, and
// a frame index of any kind.
TEST(SessionRecorder, ROISamplesReadBackAsRecorded) {
  FakeClock fc;
  SessionRecorder rec(fc.clock());
  rec.start();
  const Value frames[] = {Value(),
                          Value(7),
                          Value(-3),
                          Value(2.5),
                          Value("f12"),
                          Value(true),
                          Value::from_decimal("123456789012345678901234567890"),
                          Value(support::List{Value(1), Value("x")})};
  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    // Moves by a part of a millisecond too, so stamps have to be cut to milliseconds the way
    // utc_iso_ms does. UTC does not advance on reads, so the stamp noted here is the one the
    // record gets.
    fc.utc += std::chrono::microseconds(1'234'567);
    stamps.push_back(support::utc_iso_ms(fc.utc));
    const bool odd = i % 2 == 1;
    ASSERT_TRUE(rec.record_roi_sample(
        {.pattern_name = odd ? "P" : "图案",
         .roi_name = "R" + std::to_string(i % 3),
         .value = 0.5 * static_cast<double>(i),
         .unit = odd ? "ΔF/F0" : "",
         .source = "camera_measured:" + std::to_string(i % 2),
         .frame_index = frames[i],
         .timeline_ms = i % 3 ? Value(10.0 * static_cast<double>(i)) : Value(),
         .channel = i % 4 ? "c" : "",
         .raw_value = odd ? Value(-1.25 * static_cast<double>(i)) : Value(),
         .pixel_count = i % 3 ? Value(static_cast<std::int64_t>(i)) : Value(),
         .hardware_timestamp_ns = odd ? Value(std::int64_t{1} << 62) : Value()}));
  }
  const SessionCapture capture = rec.capture();
  const SessionSnapshot snap = rec.snapshot();
  ASSERT_EQ(snap.roi_samples.size(), std::size(frames));
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    const ROITraceSample& s = snap.roi_samples[i];
    const bool odd = i % 2 == 1;
    EXPECT_EQ(s.timestamp_utc, stamps[i]) << i;
    EXPECT_EQ(s.pattern_name, odd ? "P" : "图案");
    EXPECT_EQ(s.roi_name, "R" + std::to_string(i % 3));
    EXPECT_EQ(s.value, 0.5 * static_cast<double>(i));
    EXPECT_EQ(s.unit, odd ? "ΔF/F0" : "");
    EXPECT_EQ(s.source, "camera_measured:" + std::to_string(i % 2));
    EXPECT_FALSE(support::first_difference(s.frame_index, frames[i])) << i;
    // Samples 0, 3 and 6 were given no timeline, so theirs falls back to the elapsed time.
    EXPECT_EQ(s.timeline_ms, i % 3 ? 10.0 * static_cast<double>(i) : s.elapsed_ms);
    EXPECT_EQ(s.channel, i % 4 ? "c" : "");
    EXPECT_EQ(s.raw_value,
              odd ? std::optional<double>(-1.25 * static_cast<double>(i)) : std::nullopt);
    EXPECT_EQ(s.pixel_count, i % 3 ? std::optional<std::int64_t>(i) : std::nullopt);
    EXPECT_EQ(s.hardware_timestamp_ns,
              odd ? std::optional<std::int64_t>(std::int64_t{1} << 62) : std::nullopt);
    EXPECT_TRUE(capture.roi_samples[i] == s);
    // Samples with the same texts share their number.
    for (std::size_t k = 0; k < i; ++k) {
      // Works out from the five texts whether two samples should share a key. Samples 1 and 7
      // agree in all of them and must share one; 0 and 6 differ just in the channel and must not.
      const ROITraceSample& o = snap.roi_samples[k];
      const bool same = o.pattern_name == s.pattern_name && o.roi_name == s.roi_name &&
                        o.channel == s.channel && o.unit == s.unit && o.source == s.source;
      EXPECT_EQ(capture.roi_samples.key_of(k) == capture.roi_samples.key_of(i), same) << k << i;
    }
  }
  // A sample that cannot be read leaves nothing behind.
  EXPECT_THROW(rec.record_roi_sample({.value = 1, .frame_index = "kept aside", .pixel_count = "x"}),
               ValueError);
  EXPECT_EQ(rec.snapshot().roi_samples.size(), std::size(frames));
}

// A view shares the records where they lie: one taken after every record keeps the list in chunks
// that fill up (closing a chunk for every view would start a fresh one at every next record), and
// it reads the same records however the chunks fall.
TEST(RecordList, ViewsShareTheChunksWithoutClosingThem) {
  RecordList<std::int64_t> list;
  std::vector<RecordView<std::int64_t>> views;
  for (std::int64_t i = 0; i < 20'000; ++i) {
    list.push_back(i);
    RecordView<std::int64_t> view = list.view();
    // Each pushed value equals its index, so the two extra views hold 8176 and 8177 records.
    if (i % 997 == 0 || i == 8175 || i == 8176) views.push_back(std::move(view));
  }
  // Bounds the unused room to 4096 records, so 20,000 records may take up space for at most
  // 24,096.
  EXPECT_LE(list.capacity(), list.size() + 4096);
  for (const auto& view : views) {
    ASSERT_FALSE(view.empty());
    const auto size = static_cast<std::int64_t>(view.size());
    EXPECT_EQ(view.back(), size - 1);
    // Some starting points lie past the end of the smallest view, which holds one record. Nothing
    // is visited then, and `expected` begins at min(15, 1) = 1, already the size.
    for (const std::size_t from :
         {std::size_t{0}, std::size_t{15}, std::size_t{16}, view.size() / 2, view.size() - 1}) {
      std::int64_t expected = static_cast<std::int64_t>(std::min(from, view.size()));
      view.for_each(from, [&](std::int64_t v) { EXPECT_EQ(v, expected++); });
      EXPECT_EQ(expected, size);
    }
  }
}

// A capture shares the records of its moment: the recorder appending past it, even across chunks,
// starting a new session or clearing, never shows in it, also when it is read on another thread
// while the recorder writes.
TEST(SessionRecorder, ACaptureKeepsItsMomentWhileTheRecorderGoesOn) {
  FakeClock fc;
  SessionRecorder rec(fc.clock());
  rec.start({.project_path = "p.yaml"});
  for (int i = 0; i < 4100; ++i) rec.record_roi_sample({.value = i});
  const SessionSnapshot then = rec.snapshot();
  const SessionCapture capture = rec.capture();
  EXPECT_EQ(capture.session_id(), then.session_id);
  EXPECT_EQ(capture.revision(), rec.revision());

  // The thread reads through a reference to `capture`, which stays alive until get() has returned,
  // while the loop appends 10,000 more records.
  auto read = std::async(std::launch::async, [&capture] { return capture.snapshot(); });
  for (int i = 0; i < 5000; ++i) {
    rec.record_roi_sample({.value = -i});
    rec.record_event("e", "during");
  }
  EXPECT_EQ(read.get(), then);
  // The start event, 4100 samples and two records in each of 5000 rounds give 14,101.
  EXPECT_EQ(rec.capture().revision(), then.roi_samples.size() + 1 + 10000);

  // Stopping comes first because clear() throws while a session runs. The capture must still hold
  // its 4101 revisions after the recorder has been emptied and started again.
  rec.stop();
  rec.clear();
  rec.start();
  EXPECT_EQ(capture.snapshot(), then);
  EXPECT_EQ(capture.revision(), 4101u);
}

}  // namespace
}  // namespace dlpc900::domain
