/*
 * Times upload stages, keeps a mutex-guarded event list, and turns such events into flat sample
 * rows and per-metric statistics. The header templates wrap events as EventView references and
 * hand them to extend_rows, whose Maps summarize_otf_performance then reduces. Order matters on
 * that path: a first-light event is written into the row added last, so events must be passed in
 * the order they happened. A bad software timing is merely left out of the statistics, while a bad
 * optical timing raises ValueError.
 */
#include "dlpc900/performance.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900 {

namespace {

// The steady clock does not jump when the system time is adjusted, so differences stay usable as
// durations. Its zero point is arbitrary, so a single reading means nothing by itself.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double checked_timing(double value, const char* name) {
  // NaN compares false with everything, so `value < 0` alone would let it through; isfinite
  // catches it.
  if (!std::isfinite(value) || value < 0)
    throw ValueError(std::string(name) + " must be a finite value >= 0");
  return value;
}

}  // namespace

OTFStageTimings::OTFStageTimings(double t_encode_ms, double t_usb_ms, double t_validate_ms,
                                 double t_start_ms, double software_total_ms)
    : t_encode_ms_(checked_timing(t_encode_ms, "t_encode_ms")),
      t_usb_ms_(checked_timing(t_usb_ms, "t_usb_ms")),
      t_validate_ms_(checked_timing(t_validate_ms, "t_validate_ms")),
      t_start_ms_(checked_timing(t_start_ms, "t_start_ms")),
      software_total_ms_(checked_timing(software_total_ms, "software_total_ms")) {}

// The keys must match those extend_rows reads from an event's "performance" map; without
// "software_total_ms" it skips the event.
Map OTFStageTimings::to_dict() const {
  return Map{{"t_encode_ms", t_encode_ms_},
             {"t_usb_ms", t_usb_ms_},
             {"t_validate_ms", t_validate_ms_},
             {"t_start_ms", t_start_ms_},
             {"software_total_ms", software_total_ms_}};
}

OTFPerformanceLog::OTFPerformanceLog() : start_ns_(monotonic_ns()) {}

// Returns a copy made under the lock, so a caller can walk it while other threads go on recording.
std::vector<OTFPerformanceEvent> OTFPerformanceLog::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::int64_t OTFPerformanceLog::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}

// The UTC stamp comes from the wall clock and elapsed_ms from the steady clock, so the two can
// drift apart. 2,500,000 ns after the start gives 2.5 ms.
OTFPerformanceEvent OTFPerformanceLog::record_event(const std::string& action, bool success,
                                                    const std::string& message,
                                                    const Map& details) {
  // Taken before the clocks are read, so events are stored in the order of their elapsed times.
  std::lock_guard lock(mutex_);
  // Map copies share nested storage copy-on-write, so the caller's later edits never reach the log.
  OTFPerformanceEvent event{support::utc_iso_ms(std::chrono::system_clock::now()),
                            static_cast<double>(monotonic_ns() - start_ns_) / 1e6,
                            "otf",
                            action,
                            success,
                            message,
                            details};
  events_.push_back(event);
  ++revision_;
  return event;
}

void OTFPerformanceLog::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  // Later events count their elapsed time from here, not from construction.
  start_ns_ = monotonic_ns();
  // The revision goes up instead of back to zero, so a reader holding an older number still sees a
  // change.
  ++revision_;
}

// Ranks run from 0 to n - 1. For 10, 20, 30, 40 at 95 percent the position is 3 * 0.95 = 2.85, so
// the result is 30 + (40 - 30) * 0.85 = 38.5.
double percentile(const std::vector<double>& values, double percent) {
  std::vector<double> finite;
  for (double v : values)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) throw ValueError("percentile requires at least one finite value");
  // Written as a negated range so that a NaN percent is rejected too.
  if (!(percent >= 0 && percent <= 100)) throw ValueError("percent must be between 0 and 100");
  // Non-finite values had to go first, because NaN has no consistent order and std::sort requires
  // one.
  std::sort(finite.begin(), finite.end());
  if (finite.size() == 1) return finite[0];
  double pos = static_cast<double>(finite.size() - 1) * percent / 100.0;
  auto lower = static_cast<std::size_t>(std::floor(pos));
  auto upper = static_cast<std::size_t>(std::ceil(pos));
  if (lower == upper) return finite[lower];
  return finite[lower] + (finite[upper] - finite[lower]) * (pos - static_cast<double>(lower));
}

namespace {

// A metric value that counts for statistics, or nothing.
std::optional<double> usable(const Value& v) {
  if (v.is_null() || (v.is_text() && v.as_text().empty())) return std::nullopt;
  double d;
  try {
    d = support::py_float(v);
  } catch (const Error&) {
    return std::nullopt;
  }
  // Zero is kept as a real sample; only negative and non-finite numbers drop out.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// Stricter than usable: a missing, null or blank timing becomes null, but a value that is present
// and wrong raises.
Value optical_timing(const Map& details, std::string_view key) {
  const Value* v = details.find(key);
  if (!v || v->is_null() || (v->is_text() && v->as_text().empty())) return Value();
  double d;
  try {
    d = support::py_float(*v);
  } catch (const Error&) {
    throw ValueError("optical timing must be a finite value >= 0");
  }
  if (!std::isfinite(d) || d < 0) throw ValueError("optical timing must be a finite value >= 0");
  return d;
}

// A missing or null count reads as 0; a conversion error from py_int is passed on to the caller.
std::int64_t int_of(const Map& details, std::string_view key) {
  const Value* v = details.find(key);
  return v && !v->is_null() ? support::py_int(*v) : 0;
}

std::string text_of(const Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_text()) return v->as_text();
  if (v->is_float()) return support::repr_float(v->as_double());
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_bool()) return v->as_bool() ? "True" : "False";
  return "";
}

}  // namespace

namespace detail {

std::vector<Map> extract_rows(const std::vector<EventView>& events) {
  std::vector<Map> rows;
  extend_rows(rows, events);
  return rows;
}

// `rows` may already hold rows from earlier calls, so a first-light event at the start of a new
// batch can annotate a row from the batch before.
bool extend_rows(std::vector<Map>& rows, const std::vector<EventView>& events) {
  bool changed = false;
  for (const auto& e : events) {
    if (e.category != "otf") continue;
    const Map& details = e.details;
    if (e.action == "upload_and_start_succeeded") {
      const Value* perf = details.find("performance");
      if (!perf || !perf->is_map() || !perf->as_map().contains("software_total_ms")) continue;
      const Map& timings = perf->as_map();
      std::string names;
      if (const Value* n = details.find("compression_names"); n && n->is_list()) {
        for (const auto& item : n->as_list()) {
          if (!names.empty()) names += ", ";
          names += text_of(&item);
        }
      }
      std::int64_t transferred = int_of(details, "transferred_bytes");
      Value t_usb = timings.get("t_usb_ms", Value());
      Value average;
      // Bytes to MiB, then divided by seconds: 10,485,760 bytes in 500 ms is 10 / 0.5 = 20 MiB/s.
      // With no usable positive USB time or no bytes the average stays null, which also avoids
      // dividing by zero.
      if (auto usb = usable(t_usb); usb && *usb > 0 && transferred > 0)
        average = static_cast<double>(transferred) / 1048576.0 / (*usb / 1000.0);
      Map row{{"timestamp_utc", e.timestamp_utc},
              {"elapsed_ms", e.elapsed_ms},
              {"job_kind", text_of(details.find("job_kind"))},
              {"reuse_mode", text_of(details.find("reuse_mode"))},
              {"pattern_count", int_of(details, "pattern_count")},
              {"image_count", int_of(details, "image_count")},
              {"compression_names", names},
              {"encoded_bytes", int_of(details, "encoded_bytes")},
              {"uncompressed_bytes", int_of(details, "uncompressed_bytes")},
              {"transferred_bytes", transferred},
              {"chunk_count", int_of(details, "chunk_count")},
              {"average_mib_s", average}};
      for (const char* key :
           {"t_encode_ms", "t_usb_ms", "t_validate_ms", "t_start_ms", "software_total_ms"}) {
        Value v = timings.get(key, Value());
        row.set(key, v.is_text() && v.as_text().empty() ? Value() : v);
      }
      // Set up front so that each row has these keys even if no light event follows.
      row.set("t_first_light_ms", Value());
      row.set("start_to_light_ms", Value());
      row.set("first_light_source", "未测量");
      rows.push_back(std::move(row));
      changed = true;
    } else if (e.action == "otf_first_light_measured" && !rows.empty()) {
      // A repeated measurement overwrites the previous one, and a timing it lacks is set back to
      // null.
      Map& row = rows.back();
      row.set("t_first_light_ms", optical_timing(details, "t_first_light_ms"));
      row.set("start_to_light_ms", optical_timing(details, "start_to_light_ms"));
      const Value* source = details.find("source");
      row.set("first_light_source",
              source && !source->is_null() ? text_of(source) : std::string("人工录入"));
      changed = true;
    }
  }
  return changed;
}

}  // namespace detail

Map summarize_otf_performance(const std::vector<Map>& rows) {
  Map result;
  for (const char* metric : OTF_PERFORMANCE_METRICS) {
    std::vector<double> values;
    for (const auto& row : rows)
      if (const Value* v = row.find(metric))
        if (auto d = usable(*v)) values.push_back(*d);
    // Skipping here also keeps the division by n and the percentile calls below from meeting an
    // empty list.
    if (values.empty()) continue;
    double n = static_cast<double>(values.size());
    double sum = 0;
    for (double v : values) sum += v;
    double mean = sum / n;
    double var = 0;
    for (double v : values) var += (v - mean) * (v - mean);
    // Population form, divided by n rather than n - 1: samples 2 and 4 give mean 3, deviation 1
    // and a cv_percent of about 33.3.
    double stddev = std::sqrt(var / n);
    // Usable values are not negative, so a zero mean comes from all-zero samples, and cv_percent
    // is then reported as 0 instead of 0 / 0.
    result.set(metric, Map{{"count", n},
                           {"min", *std::min_element(values.begin(), values.end())},
                           {"mean", mean},
                           {"median", percentile(values, 50)},
                           {"p50", percentile(values, 50)},
                           {"p95", percentile(values, 95)},
                           {"max", *std::max_element(values.begin(), values.end())},
                           {"stddev", stddev},
                           {"cv_percent", mean == 0 ? 0.0 : stddev / mean * 100.0}});
  }
  return result;
}

}  // namespace dlpc900
