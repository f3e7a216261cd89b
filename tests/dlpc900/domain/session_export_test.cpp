/*
 * Checks that a session's export gives exactly the expected bytes, that obstacles in the target
 * folder are handled, and that session.json reads back. RandomSession drives a SessionRecorder
 * with seeded records; the recorder's snapshot goes to ReferenceWriter, and the nine files it
 * holds in memory are compared with the ones on disk. The recorder's wall clock there reads
 * RandomSession's clock_ms, so that object has to outlive the recorder. The remaining tests use a
 * fixed clock, which makes whole rows predictable, and cover quoting, refused folders, links and
 * malformed documents.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"

namespace dlpc900::domain::session_export_test {

// The export files as one writer builds them whole in memory from a snapshot: the form the
// streamed export must reproduce byte for byte.
class ReferenceWriter {
 public:
  // Each table is described by its column names alone: they give the header, the cell order and
  // the record fields to look up. A column that matches no field gives an empty cell rather than
  // an error, so a misspelt name shows up as a byte difference and not as a failure here.
  explicit ReferenceWriter(const SessionSnapshot& s) {
    files_["events.csv"] = table(
        {"timestamp_utc", "elapsed_ms", "category", "action", "success", "message", "details_json"},
        s.events);
    files_["device_status.csv"] = table(
        {"timestamp_utc", "elapsed_ms", "state", "display_mode", "firmware_version", "error_code",
         "error_description", "hardware_status_json", "system_status_json", "main_status_json"},
        s.device_samples);
    files_["roi_curves.csv"] = table(
        {"timestamp_utc", "elapsed_ms", "timeline_ms", "pattern_name", "roi_name", "value", "unit",
         "source", "frame_index", "channel", "raw_value", "pixel_count", "hardware_timestamp_ns"},
        s.roi_samples);
    files_["images.csv"] =
        table({"timestamp_utc", "elapsed_ms", "path", "camera_id", "frame_index", "metadata_json"},
              s.images);
    files_["trigger_events.csv"] =
        table({"timestamp_utc", "elapsed_ms", "source", "target", "edge", "event_type", "count",
               "measured", "delay_us", "pulse_width_us", "frame_index", "details_json"},
              s.trigger_events);
    files_["integration_status.csv"] = table({"timestamp_utc", "elapsed_ms", "adapter_id", "kind",
                                              "state", "simulated", "message", "details_json"},
                                             s.integration_samples);
    // The performance files have no record list of their own. Their rows are extracted from the
    // events, and the same rows feed the CSV, the JSON samples and the statistics.
    const std::vector<Map> rows = extract_otf_performance_rows(s.events);
    support::CsvWriter csv({.byte_order_mark = true});
    const std::vector<std::string> columns{
        "timestamp_utc",      "elapsed_ms",        "job_kind",          "reuse_mode",
        "pattern_count",      "image_count",       "compression_names", "encoded_bytes",
        "uncompressed_bytes", "transferred_bytes", "chunk_count",       "average_mib_s",
        "t_encode_ms",        "t_usb_ms",          "t_validate_ms",     "t_start_ms",
        "software_total_ms",  "t_first_light_ms",  "start_to_light_ms", "first_light_source"};
    csv.write_row(columns);
    support::List samples;
    // The CSV takes the listed columns and leaves a cell empty where the row lacks one, while the
    // JSON sample keeps the whole row, including keys that are no column.
    for (const auto& row : rows) {
      std::vector<std::string> cells;
      for (const auto& c : columns) cells.push_back(cell(row.get(c, Value())));
      csv.write_row(cells);
      samples.emplace_back(row);
    }
    files_["otf_performance.csv"] = csv.text();
    // Keys are written in the order given here, because pretty() does not ask for sorting.
    // Reordering the entries of this map or of the one for session.json would change the expected
    // bytes.
    files_["otf_performance.json"] = pretty(
        Map{{"schema_version", 1},
            {"session_id", s.session_id},
            {"measurement_note",
             "T_first_light/Start→Light 仅来自光电传感器、DAQ、示波器或人工录入，不由 RUNNING "
             "状态推断。"},
            {"samples", std::move(samples)},
            {"statistics", summarize_otf_performance(rows)}});
    files_["session.json"] = pretty(Map{{"schema_version", 3},
                                        {"session_id", s.session_id},
                                        {"started_at_utc", s.started_at_utc},
                                        {"ended_at_utc", s.ended_at_utc},
                                        {"project_path", s.project_path},
                                        {"device_id", s.device_id},
                                        {"notes", s.notes},
                                        {"metadata", s.metadata},
                                        {"events", list(s.events)},
                                        {"device_samples", list(s.device_samples)},
                                        {"roi_samples", list(s.roi_samples)},
                                        {"images", list(s.images)},
                                        {"trigger_events", list(s.trigger_events)},
                                        {"integration_samples", list(s.integration_samples)}});
  }
  const std::map<std::string, std::string>& files() const { return files_; }

 private:
  static std::string pretty(const Value& v) {
    return support::dump_json(v, {.indent = 2, .ensure_ascii = false});
  }
  // Null becomes an empty cell, and a map becomes JSON with sorted keys, so its text does not
  // depend on insertion order. Everything else goes through py_str, which writes a boolean as True
  // and a zero double as 0.0.
  static std::string cell(const Value& v) {
    if (v.is_null()) return "";
    if (v.is_map()) return support::dump_json(v, {.sort_keys = true, .ensure_ascii = false});
    return support::py_str(v);
  }
  // Writes the header and then one row per record in recorded order; no records leaves the header
  // alone. The record is turned into a Map first, so one template serves all six record types.
  template <class Record>
  static std::string table(const std::vector<std::string>& columns,
                           const std::vector<Record>& records) {
    support::CsvWriter csv({.byte_order_mark = true});
    csv.write_row(columns);
    for (const auto& record : records) {
      const Map fields = to_value(record);
      std::vector<std::string> row;
      for (const auto& column : columns) {
        std::string_view name = column;
        // Drops the five characters of "_json" to get from column to field: details_json looks up
        // "details", and hardware_status_json looks up "hardware_status". The header keeps the
        // full name.
        if (name.ends_with("_json")) name.remove_suffix(5);
        const Value* v = fields.find(name);
        row.push_back(v ? cell(*v) : std::string());
      }
      csv.write_row(row);
    }
    return csv.text();
  }
  // An empty vector becomes an empty list, so session.json still carries the key with [] when
  // nothing of that kind was recorded.
  template <class Record>
  static Value list(const std::vector<Record>& records) {
    support::List out;
    for (const auto& r : records) out.emplace_back(to_value(r));
    return Value(std::move(out));
  }
  // Keyed by bare file name, which lets a test find the expected text from the name of an exported
  // path.
  std::map<std::string, std::string> files_;
};

// A session of every kind of record with awkward texts and values: separators, quotes, line
// breaks, a byte-order mark, non-ASCII text, non-finite numbers, frame indexes of every kind,
// nested metadata, and upload events for the performance files.
class RandomSession {
 public:
  // The same seed repeats the same session with one standard library. The distributions' results
  // are not fixed by the C++ standard, so another library may build a different session from it.
  explicit RandomSession(unsigned seed) : rng_(seed) {}

  // Starts the recorder itself and then takes `records` steps, which is not the number of records:
  // four of the ten choices fall to the default branch and add 1 to 30 ROI samples each. 2500
  // steps therefore give roughly 2500 * 0.4 * 15.5 = 15,500 ROI samples.
  void fill(SessionRecorder& r, int records) {
    r.start({.project_path = text(), .device_id = text(), .notes = text(), .metadata = map(2)});
    for (int i = 0; i < records; ++i) {
      // Advances by 0, 1 or 2 ms before the record is made, so neighbouring records can carry the
      // same UTC stamp.
      clock_ms += pick(3);
      switch (pick(10)) {
        case 0:
          r.record_event(text(), text(),
                         {.success = pick(2) == 0, .message = text(), .details = map(1)});
          break;
        case 1:
          // This category and action, with the "performance" map inside the details, give a row in
          // the performance files. The total comes from number(), so non-finite and exponent-form
          // values reach those files as well.
          r.record_event("otf", "upload_and_start_succeeded",
                         {.details = Map{{"job_kind", "single_frame"},
                                         {"transferred_bytes", pick(1'000'000)},
                                         {"performance", Map{{"t_usb_ms", 1.0 + pick(30)},
                                                             {"software_total_ms", number()}}}}});
          break;
        case 2:
          r.record_device_state({.state = text(),
                                 .display_mode = text(),
                                 .firmware_version = text(),
                                 .error_code = pick(300),
                                 .error_description = text(),
                                 .hardware_status = map(1),
                                 .system_status = map(0),
                                 .main_status = map(1)});
          break;
        case 3:
          r.record_image(text(), {.camera_id = text(), .frame_index = any(), .metadata = map(1)});
          break;
        case 4:
          r.record_trigger_event({.source = text(),
                                  .target = text(),
                                  .edge = text(),
                                  .event_type = text(),
                                  .count = pick(99),
                                  .measured = pick(2) == 0,
                                  .delay_us = pick(2) ? Value(pick(500)) : Value(),
                                  .pulse_width_us = pick(2) ? Value(pick(500)) : Value(),
                                  .frame_index = any(),
                                  .details = map(1)});
          break;
        case 5:
          r.record_integration_state({.adapter_id = text(),
                                      .kind = pick(2) ? "camera" : text(),
                                      .state = text(),
                                      .simulated = pick(2) == 0,
                                      .message = text(),
                                      .details = map(1)});
          break;
        default:
          for (int n = 1 + pick(30); n > 0; --n) {
            // Most texts follow from the series number, so the same combinations come back many
            // times. Series 4, for example, has pattern "图案 A", no unit and channel "GCaMP", but
            // its source is random, as it is for series 0 and 8.
            const int series = pick(12);
            // One sample in five has no timeline_ms. The hardware timestamps lie far above 2^53,
            // where neighbouring doubles are 256 apart, so a path that passed them through a
            // double would change their last digits and fail the comparison.
            r.record_roi_sample(
                {.pattern_name = series % 3 ? "图案 A" : "P,\"B\"",
                 .roi_name = "细胞 " + std::to_string(series),
                 .value = number(),
                 .unit = series % 2 ? "ΔF/F0" : "",
                 .source = series % 4 ? "camera_measured:GCaMP" : text(),
                 .frame_index = any(),
                 .timeline_ms = pick(5) ? Value(0.25 * pick(100'000)) : Value(),
                 .channel = series % 5 ? "GCaMP" : "",
                 .raw_value = pick(2) ? Value(number()) : Value(),
                 .pixel_count = pick(2) ? Value(pick(5000)) : Value(),
                 .hardware_timestamp_ns =
                     pick(2) ? Value(std::int64_t{1'700'000'000'000'000'000} + pick(1'000'000))
                             : Value()});
          }
      }
    }
    // The seed decides whether the session is stopped, since a session still running can be
    // exported too.
    if (pick(2)) r.stop(text());
  }
  // Public because the recorder's wall clock, set up by the test, adds it to a fixed instant on
  // each read.
  std::int64_t clock_ms = 0;

 private:
  // Gives 0 to n - 1. n must be at least 1, as pick(0) would ask the distribution for the invalid
  // range 0 to -1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Joins up to four parts, so awkward pieces also meet each other, such as a quote followed by a
  // comma. The result can be empty, either from no parts or from the empty part.
  std::string text() {
    static const char* const parts[] = {
        "a", ",",  "\"",  "\n", "\r\n",     " ", "中", "ΔF/F0", "\xEF\xBB\xBF",
        "'", "\t", "x y", "{",  "\\path\\", "é", "0",  "",      "…"};
    std::string out;
    for (int n = pick(5); n > 0; --n) out += parts[pick(std::size(parts))];
    return out;
  }
  // Two draws in twelve are non-finite and two are multiples of 1e16 or 1e-05, sizes at which
  // Python's float text turns to exponent form. Those multiples include 0.0, because pick(10) can
  // give 0.
  double number() {
    switch (pick(12)) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return -std::numeric_limits<double>::infinity();
      case 2:
        return 1e16 * pick(10);
      case 3:
        return 1e-05 * pick(10);
      default:
        return std::uniform_real_distribution<double>(-1000.0, 1000.0)(rng_);
    }
  }
  // The thirty-digit integer does not fit in 64 bits, so it has to be carried as a decimal from
  // the record to the file and back. The default branch gives ordinary integers from -1000 to
  // 998999.
  Value any() {
    switch (pick(7)) {
      case 0:
        return Value();
      case 1:
        return Value(number());
      case 2:
        return Value(text());
      case 3:
        return Value(pick(2) == 0);
      case 4:
        return Value::from_decimal("123456789012345678901234567890");
      default:
        return Value(pick(1'000'000) - 1000);
    }
  }
  // Makes zero to three entries. Depth bounds the recursion: map(2) can hold maps two levels
  // further down, while map(0) holds lists and plain values only. The number added to each key
  // keeps keys from being empty and makes repeats unlikely.
  Map map(int depth) {
    Map out;
    for (int n = pick(4); n > 0; --n) {
      const std::string key = text() + std::to_string(pick(100));
      if (depth > 0 && pick(3) == 0)
        out.set(key, Value(map(depth - 1)));
      else if (pick(4) == 0)
        out.set(key, Value(support::List{any(), Value(text())}));
      else
        out.set(key, any());
    }
    return out;
  }
  // All draws come from this one generator, so adding or removing a single draw changes everything
  // generated after it.
  std::mt19937 rng_;
};

}  // namespace dlpc900::domain::session_export_test

namespace dlpc900::domain {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Both clocks stand still, so all records carry the stamp 2026-12-08T12:34:56.789+00:00 and an
// elapsed time of 0.0. That allows whole CSV rows to be written out as expected text.
SessionClock fixed_clock() {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'796'733'296'789));
  return SessionClock{[t] { return t; }, [] { return 5.0; }};
}

const char* const kBom = "\xEF\xBB\xBF";

// The target folder does not exist beforehand, so the export has to create it. The session holds
// just the event that start() records itself.
TEST(SessionExport, StartOnlySession) {
  TempDir dir;
  SessionRecorder rec(fixed_clock());
  rec.start();
  auto paths = rec.export_to(dir.path() / "nested");
  ASSERT_EQ(paths.size(), 9u);
  // The order of the returned paths is part of what callers rely on: session.json comes first and
  // otf_performance.json last, and the tests below pick files by index.
  EXPECT_EQ(paths[0].filename(), "session.json");
  EXPECT_EQ(paths[8].filename(), "otf_performance.json");

  EXPECT_EQ(testing::read_file(paths[1]),
            std::string(kBom) +
                "timestamp_utc,elapsed_ms,category,action,success,message,details_json\r\n"
                "2026-12-08T12:34:56.789+00:00,0.0,session,start,True,"
                "Experiment Session started,{}\r\n");
  // A table without records is still written, with the byte-order mark and the header row.
  EXPECT_EQ(testing::read_file(paths[5]),
            std::string(kBom) +
                "timestamp_utc,elapsed_ms,source,target,edge,event_type,count,measured,"
                "delay_us,pulse_width_us,frame_index,details_json\r\n");
  std::string perf = testing::read_file(paths[8]);
  // Without upload events the samples and statistics stay present as an empty list and an empty
  // object, and the file ends at the closing brace with no newline after it.
  EXPECT_NE(perf.find("\"samples\": [],\n  \"statistics\": {}\n}"), std::string::npos);
  EXPECT_EQ(perf.substr(0, 2), "{\n");
  EXPECT_EQ(perf.back(), '}');
  // Looks at the whole folder rather than the returned paths, as a leftover temporary file would
  // not be among them.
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
  // The quote marks are doubled and the cell is quoted, while the line break inside stays a bare
  // \n; CRLF ends the row. The details were given as z, a and come out as a, z because JSON cells
  // sort their keys.
  EXPECT_NE(
      events.find(",\"a, b\nc \"\"q\"\" 中文\",\"{\"\"a\"\": \"\"光\"\", \"\"z\"\": 1}\"\r\n"),
      std::string::npos);
  std::string roi = testing::read_file(paths[3]);
  // After source "s" come an empty frame index and channel, the raw value in exponent form, then
  // an empty pixel count and hardware timestamp. Absent optional values are blank, not 0 or None.
  EXPECT_NE(roi.find(",P,R,1.5,u,s,,,1e-05,,\r\n"), std::string::npos);
  std::string perf_csv = testing::read_file(paths[7]);
  // The average is derived: 1,048,576 bytes are 1 MiB, and 1000.0 ms of t_usb_ms make that 1.0
  // MiB/s. The chunk count, which the event does not give, appears as 0, while unmeasured times
  // stay blank and the light source reads "未测量" (not measured).
  EXPECT_NE(perf_csv.find(",1048576,0,1.0,,1000.0,,,2.0,,,未测量\r\n"), std::string::npos);
  std::string json = testing::read_file(paths[0]);
  // In the JSON an absent frame index is an explicit null, where the CSV has an empty cell.
  // Non-ASCII text is kept as it is, and lines end in a bare \n.
  EXPECT_NE(json.find("\"frame_index\": null"), std::string::npos);
  EXPECT_NE(json.find("中文"), std::string::npos);
  EXPECT_EQ(json.find('\r'), std::string::npos);

  // Compares the complete snapshot, so a field that the export dropped or the loader altered would
  // fail here even if no CSV check covers it.
  SessionSnapshot loaded = load_session(paths[0]);
  EXPECT_TRUE(loaded == snap);

  // A cleared recorder has nothing to export, and nothing is written.
  rec.clear();
  EXPECT_THROW(export_session_snapshot(rec.snapshot(), dir.path()), ValueError);
}

// Exports of seeded varied sessions, streamed from the recorder's shared records (and from a
// snapshot, and from the review of an export) give exactly the bytes of the whole-text writer;
// the longest tables and session.json span several of the pieces the export writes at a time.
TEST(SessionExport, StreamedFilesAreTheBytesOfTheWholeTextWriter) {
  using session_export_test::RandomSession;
  using session_export_test::ReferenceWriter;
  for (const auto& [seed, records] : {std::pair{1u, 40}, {2u, 400}, {3u, 1}, {4u, 2500}}) {
    TempDir dir;
    RandomSession random(seed);
    // Both clock lambdas hold references, so `random` and `mono` are declared before the recorder
    // and outlive it. Steps of 0.125 are exact in binary, which keeps rounding out of the elapsed
    // times.
    double mono = 0.0;
    SessionRecorder rec(
        SessionClock{[&random] {
                       return std::chrono::system_clock::time_point(
                           std::chrono::milliseconds(1'796'733'296'789 + random.clock_ms));
                     },
                     [&mono] { return mono += 0.125; }});
    random.fill(rec, records);
    // Nothing may be recorded between this snapshot and the capture taken below, or the reference
    // would describe a different moment from the streamed files.
    const SessionSnapshot snapshot = rec.snapshot();
    const ReferenceWriter reference(snapshot);
    // A failing ASSERT in here returns from the lambda, not from the test, so the later exports
    // are still compared.
    auto expect_reference = [&, seed = seed](const std::vector<fs::path>& paths,
                                             const std::string& how) {
      ASSERT_EQ(paths.size(), 9u);
      // The texts are compared inside EXPECT_TRUE, so a mismatch prints the seed, the route and
      // the file name instead of megabytes of content.
      for (const fs::path& path : paths)
        EXPECT_TRUE(testing::read_file(path) == reference.files().at(path.filename().string()))
            << "seed " << seed << ", " << how << ": " << path.filename();
    };
    expect_reference(export_session_capture(rec.capture(), dir.path() / "capture"), "capture");
    expect_reference(export_session_snapshot(snapshot, dir.path() / "snapshot"), "snapshot");
    // Reads the session.json written by the capture export, so it has to come after it. Values
    // that did not survive the trip through JSON, such as a NaN or a thirty-digit integer, would
    // change the bytes here.
    expect_reference(export_session_snapshot(load_session(dir.path() / "capture" / "session.json"),
                                             dir.path() / "review"),
                     "review");
    // Guards the size of the largest case: ROI curves above 1,048,576 bytes and session.json above
    // 2,097,152. If the generator came to produce less, the piecewise writing would no longer be
    // exercised without this check.
    if (seed == 4) {
      EXPECT_GT(reference.files().at("roi_curves.csv").size(), 1u << 20);
      EXPECT_GT(reference.files().at("session.json").size(), 2u << 20);
    }
  }
}

// The names in `folder` with what each holds ("<fifo>", "<folder>", "-> <target>" for a link).
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Takes the status of the entry itself and not of a link's target, and tells the kinds apart
    // before reading. Opening a pipe for reading with no writer would block the test.
    const fs::file_status status = entry.symlink_status();
    std::string& held = out[entry.path().filename().string()];
    if (fs::is_symlink(status))
      held = "-> " + fs::read_symlink(entry.path()).string();
    else if (fs::is_fifo(status))
      held = "<fifo>";
    else if (fs::is_directory(status))
      held = "<folder>";
    else
      held = testing::read_file(entry.path());
  }
  return out;
}

// An export into a folder the operator chose, one of whose nine names it must not replace, is
// refused before the first file is written, and the failure says that nothing was: never a folder
// mixing two sessions. The refusal found part-way (a full disk) names the files already written.
TEST(SessionExport, AFileTheExportMayNotReplaceRefusesItBeforeAnythingIsWritten) {
  TempDir dir;
  SessionRecorder rec(fixed_clock());
  rec.start();
  const fs::path folder = dir.path() / "export";
  const fs::path elsewhere = dir.path() / "elsewhere.csv";
  // `place` puts the obstacle at `name` inside the folder, and `error` ends at the quote before
  // the path, so the test can add the path itself.
  const struct {
    const char* label;
    std::string name;
    std::function<void(const fs::path&)> place;
    std::string error;  // how the failure begins
  } cases[] = {
      {"read-only session.json", "session.json",
       [](const fs::path& p) {
         testing::write_file(p, "{\"old\": true}\n");
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       "[Errno 13] Permission denied: '"},
      {"a pipe", "roi_curves.csv",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "[Errno 95] Operation not supported: '"},
      {"a folder", "otf_performance.json", [](const fs::path& p) { fs::create_directory(p); },
       "[Errno 21] Is a directory: '"},
      {"a link to a read-only file", "events.csv",
       [&](const fs::path& p) {
         // The obstacle is the file behind the link, yet the expected message names the link's
         // path in the folder, which is the name the export was going to write.
         testing::write_file(elsewhere, "theirs\n");
         fs::permissions(elsewhere, fs::perms::owner_read);
         fs::create_symlink(elsewhere, p);
       },
       "[Errno 13] Permission denied: '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(folder);
    // device_status.csv is one of the nine names and could be replaced, so it would show an export
    // that began before checking all of them. notes.txt is a bystander that must stay as it is.
    testing::write_file(folder / "device_status.csv", "an older session's\n");
    testing::write_file(folder / "notes.txt", "mine\n");
    c.place(folder / c.name);
    // Taken after the obstacle is placed, so the comparison covers the obstacle too: its kind, its
    // content or its link target.
    const auto before = folder_state(folder);
    const std::string error =
        testing::typed_error_text([&] { export_session_capture(rec.capture(), folder); });
    EXPECT_TRUE(error.starts_with("OSError: " + c.error + (folder / c.name).string() + "'"))
        << error;
    // The message closes with the statement that no file was written, which the folder comparison
    // on the next line then confirms.
    EXPECT_TRUE(error.ends_with("\n\n未写入任何文件。")) << error;
    EXPECT_EQ(folder_state(folder), before);
    // Each case starts from a fresh folder. `elsewhere` exists only in the link case; removing a
    // missing file just returns false.
    fs::remove_all(folder);
    fs::remove(elsewhere);
  }

  // Found only while writing: the failure lists what the folder now holds of the new session.
  int written = 0;
  // The hook throws on its second call, standing in for a full disk. It runs once a file is in
  // place, which is why the second file is listed as written. The list also shows that
  // session.json, though first among the returned paths, is not written first.
  const std::string error = testing::typed_error_text([&] {
    export_session_capture(rec.capture(), folder, {.file_written = [&](const fs::path&) {
                             if (++written == 2) throw OSError("[Errno 28] No space left", 28);
                           }});
  });
  EXPECT_EQ(error, "OSError: [Errno 28] No space left\n\n已写入的文件：\n" +
                       (folder / "events.csv").string() + "\n" +
                       (folder / "device_status.csv").string());
}

// A checkpoint's folder is the program's: a link placed at one of its names is replaced, never
// written through into the file it names, and a read-only file there is replaced too. A folder the
// operator chose writes the file a link names, as a save through a link does.
TEST(SessionExport, ACheckpointReplacesALinkInItsFolderWhereAChosenFolderFollowsIt) {
  TempDir dir;
  SessionRecorder rec(fixed_clock());
  rec.start();
  const fs::path elsewhere = dir.path() / "elsewhere.csv";
  for (const SessionExportFolder kind :
       {SessionExportFolder::CHECKPOINT, SessionExportFolder::CHOSEN}) {
    const bool checkpoint = kind == SessionExportFolder::CHECKPOINT;
    SCOPED_TRACE(checkpoint ? "checkpoint" : "chosen folder");
    const fs::path folder = dir.path() / (checkpoint ? "Sessions" : "chosen");
    fs::create_directories(folder);
    // Written anew on each pass, so both kinds of folder start from a target with known content.
    testing::write_file(elsewhere, "theirs\n");
    fs::create_symlink(elsewhere, folder / "events.csv");
    testing::write_file(folder / "session.json", "{}\n");
    // Made read-only just for the checkpoint, because a chosen folder refuses such a file, as the
    // test above shows, and the export would stop before reaching the link.
    if (checkpoint) fs::permissions(folder / "session.json", fs::perms::owner_read);
    const std::vector<fs::path> paths = export_session_capture(rec.capture(), folder, {}, kind);
    // For the checkpoint the link is gone and its target still says "theirs"; for the chosen
    // folder the link remains and its target holds the new events.
    EXPECT_EQ(fs::is_symlink(folder / "events.csv"), !checkpoint);
    EXPECT_EQ(testing::read_file(elsewhere) == "theirs\n", checkpoint);
    EXPECT_EQ(testing::read_file(paths[1]), testing::read_file(folder / "events.csv"));
    // The old "{}" would load with an empty id, so a matching id shows that session.json was
    // replaced.
    EXPECT_EQ(load_session(paths[0]).session_id, rec.session_id());
  }
}

TEST(SessionReview, RefusesMalformedDocuments) {
  TempDir dir;
  // Every call overwrites the same file. The temporary stream is destroyed at the end of its
  // statement, so the text is flushed and closed before load_session opens the path.
  auto write = [&](const std::string& text) {
    fs::path p = dir.path() / "session.json";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  };
  // Uses try and catch instead of EXPECT_THROW to check the message as well as the type; FAIL
  // covers the case where nothing is thrown.
  try {
    load_session(write("[]"));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Session JSON 顶层必须是对象");
  }
  // An unknown field, a missing required one and a value of the wrong type are each a TypeError.
  // The elapsed time "0" is refused as text although the recorder converts numeric texts: loading
  // is stricter than recording. Broken JSON syntax is a ValueError instead.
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
  // A document with a lower schema version loads, and fields it lacks take their defaults: the
  // image has no frame_index, which reads as null.
  SessionSnapshot old =
      load_session(write("{\"schema_version\": 2, \"session_id\": \"x\", \"images\": [{"
                         "\"timestamp_utc\": \"t\", \"elapsed_ms\": 1, \"path\": \"p\"}]}"));
  EXPECT_EQ(old.session_id, "x");
  ASSERT_EQ(old.images.size(), 1u);
  EXPECT_TRUE(old.images[0].frame_index.is_null());
  EXPECT_EQ(load_session(write("{}")).session_id, "");
  // A reviewed file without a session id is nothing to export: refused before any folder exists.
  const fs::path out = dir.path() / "export";
  // Loading without an id succeeds and the refusal comes at export, so the folder check afterwards
  // proves that the test for an id precedes creating the folder.
  const SessionSnapshot anonymous = load_session(write("{\"notes\": \"备注\", \"events\": []}"));
  EXPECT_EQ(testing::typed_error_text([&] { export_session_snapshot(anonymous, out); }),
            "ValueError: 没有可导出的 Experiment Session");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace dlpc900::domain
