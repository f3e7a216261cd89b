#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::domain {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

SessionClock fixed_clock() {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'796'733'296'789));
  return SessionClock{[t] { return t; }, [] { return 5.0; }};
}

const char* const kBom = "\xEF\xBB\xBF";

TEST(SessionExport, StartOnlySession) {
  TempDir dir;
  SessionRecorder rec(fixed_clock());
  rec.start();
  auto paths = rec.export_to(dir.path() / "nested");
  ASSERT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths[0].filename(), "session.json");
  EXPECT_EQ(paths[8].filename(), "otf_performance.json");

  EXPECT_EQ(testing::read_file(paths[1]),
            std::string(kBom) +
                "timestamp_utc,elapsed_ms,category,action,success,message,details_json\r\n"
                "2026-12-08T12:34:56.789+00:00,0.0,session,start,True,"
                "Experiment Session started,{}\r\n");
  EXPECT_EQ(testing::read_file(paths[5]),
            std::string(kBom) +
                "timestamp_utc,elapsed_ms,source,target,edge,event_type,count,measured,"
                "delay_us,pulse_width_us,frame_index,details_json\r\n");
  std::string perf = testing::read_file(paths[8]);
  EXPECT_NE(perf.find("\"samples\": [],\n  \"statistics\": {}\n}"), std::string::npos);
  EXPECT_EQ(perf.substr(0, 2), "{\n");
  EXPECT_EQ(perf.back(), '}');
  for (const auto& entry : fs::directory_iterator(dir.path() / "nested"))
    EXPECT_EQ(entry.path().extension() == ".tmp", false);
}

TEST(SessionExport, QuotingJsonColumnsAndRoundTrip) {
  TempDir dir;
  SessionRecorder rec(fixed_clock());
  rec.start({.notes = "笔记", .metadata = Map{{"software_version", "0.19.3"}}});
  rec.record_event("run", "note",
                   {.message = "a, b\nc \"q\" 中文", .details = Map{{"z", 1}, {"a", "光"}}});
  rec.record_roi_sample({.pattern_name = "P",
                         .roi_name = "R",
                         .value = 1.5,
                         .unit = "u",
                         .source = "s",
                         .raw_value = 1e-05});
  rec.record_image("/img.tif", {.frame_index = 3});
  rec.record_trigger_event({.source = "dmd", .count = 2, .measured = true, .delay_us = 5});
  rec.record_integration_state(
      {.adapter_id = "cam", .kind = "camera", .state = "armed", .simulated = true});
  rec.record_device_state({.state = "ready", .hardware_status = Map{{"init_ok", true}}});
  rec.record_event(
      "otf", "upload_and_start_succeeded",
      {.details = Map{{"transferred_bytes", 1048576},
                      {"performance", Map{{"t_usb_ms", 1000.0}, {"software_total_ms", 2.0}}}}});
  rec.stop();
  auto snap = rec.snapshot();
  auto paths = export_session_snapshot(snap, dir.path());

  std::string events = testing::read_file(paths[1]);
  EXPECT_NE(
      events.find(",\"a, b\nc \"\"q\"\" 中文\",\"{\"\"a\"\": \"\"光\"\", \"\"z\"\": 1}\"\r\n"),
      std::string::npos);
  std::string roi = testing::read_file(paths[3]);
  EXPECT_NE(roi.find(",P,R,1.5,u,s,,,1e-05,,\r\n"), std::string::npos);
  std::string perf_csv = testing::read_file(paths[7]);
  EXPECT_NE(perf_csv.find(",1048576,0,1.0,,1000.0,,,2.0,,,未测量\r\n"), std::string::npos);
  std::string json = testing::read_file(paths[0]);
  EXPECT_NE(json.find("\"frame_index\": null"), std::string::npos);
  EXPECT_NE(json.find("中文"), std::string::npos);
  EXPECT_EQ(json.find('\r'), std::string::npos);

  SessionSnapshot loaded = load_session(paths[0]);
  EXPECT_TRUE(loaded == snap);

  // A cleared recorder has nothing to export, and nothing is written.
  rec.clear();
  EXPECT_THROW(export_session_snapshot(rec.snapshot(), dir.path()), ValueError);
}

TEST(SessionReview, RefusesMalformedDocuments) {
  TempDir dir;
  auto write = [&](const std::string& text) {
    fs::path p = dir.path() / "session.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  try {
    load_session(write("[]"));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Session JSON 顶层必须是对象");
  }
  EXPECT_THROW(
      load_session(
          write("{\"events\": [{\"timestamp_utc\": \"t\", \"elapsed_ms\": 0, \"category\": \"c\", "
                "\"action\": \"a\", \"success\": true, \"extra\": 1}]}")),
      TypeError);
  EXPECT_THROW(load_session(write("{\"events\": [{\"timestamp_utc\": \"t\", \"elapsed_ms\": 0}]}")),
               TypeError);
  EXPECT_THROW(load_session(write(
                   "{\"events\": [{\"timestamp_utc\": \"t\", \"elapsed_ms\": \"0\", \"category\": "
                   "\"c\", \"action\": \"a\", \"success\": true}]}")),
               TypeError);
  EXPECT_THROW(load_session(write("{")), ValueError);
  SessionSnapshot old =
      load_session(write("{\"schema_version\": 2, \"session_id\": \"x\", \"images\": [{"
                         "\"timestamp_utc\": \"t\", \"elapsed_ms\": 1, \"path\": \"p\"}]}"));
  EXPECT_EQ(old.session_id, "x");
  ASSERT_EQ(old.images.size(), 1u);
  EXPECT_TRUE(old.images[0].frame_index.is_null());
  EXPECT_EQ(load_session(write("{}")).session_id, "");
  // A reviewed file without a session id is nothing to export: refused before any folder exists.
  const fs::path out = dir.path() / "export";
  const SessionSnapshot anonymous = load_session(write("{\"notes\": \"备注\", \"events\": []}"));
  EXPECT_EQ(testing::typed_error_text([&] { export_session_snapshot(anonymous, out); }),
            "ValueError: 没有可导出的 Experiment Session");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace dlpc900::domain
