#pragma once
// Evidence of On-The-Fly upload performance: the stage timings of one transaction, a
// session-independent log of performance events, flat sample rows with per-metric statistics,
// and the switches that tie runs to experiment sessions.
//
// Software timing, USB bus timing and optical first-light timing are kept apart: a running
// sequencer is never taken as proof that light reached the sample.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900 {

using support::List;
using support::Map;
using support::Value;

// Stage durations of one successful transaction, in milliseconds.
class OTFStageTimings {
 public:
  // Each value must be finite and >= 0 ("{name} must be a finite value >= 0").
  OTFStageTimings(double t_encode_ms = 0.0, double t_usb_ms = 0.0, double t_validate_ms = 0.0,
                  double t_start_ms = 0.0, double software_total_ms = 0.0);

  double t_encode_ms() const { return t_encode_ms_; }
  double t_usb_ms() const { return t_usb_ms_; }
  double t_validate_ms() const { return t_validate_ms_; }
  double t_start_ms() const { return t_start_ms_; }
  double software_total_ms() const { return software_total_ms_; }

  Map to_dict() const;

 private:
  double t_encode_ms_, t_usb_ms_, t_validate_ms_, t_start_ms_, software_total_ms_;
};

inline constexpr std::array<const char*, 7> OTF_PERFORMANCE_METRICS = {
    "t_encode_ms",       "t_usb_ms",         "t_validate_ms",    "t_start_ms",
    "software_total_ms", "t_first_light_ms", "start_to_light_ms"};

// Same fields as a session event; session events are accepted wherever these are.
struct OTFPerformanceEvent {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  std::string category;
  std::string action;
  bool success = true;
  std::string message;
  Map details;
};

class OTFPerformanceLog {
 public:
  OTFPerformanceLog();

  std::vector<OTFPerformanceEvent> events() const;
  std::int64_t revision() const;

  OTFPerformanceEvent record_event(const std::string& action, bool success = true,
                                   const std::string& message = "", const Map& details = {});
  void clear();

 private:
  mutable std::recursive_mutex mutex_;  // guards every field below
  std::int64_t start_ns_;
  std::vector<OTFPerformanceEvent> events_;
  std::int64_t revision_ = 0;
};

struct SessionRecordingPolicy {
  bool auto_record_otf_performance = true;
  bool auto_start_session_on_run = false;
  bool prompt_without_session = false;
  bool auto_manage_sequence_session = false;

  bool operator==(const SessionRecordingPolicy&) const = default;
};

// Linear-interpolated percentile of the finite values.
double percentile(const std::vector<double>& values, double percent);

// One sample row per confirmed upload-and-start, in the row's key order; first-light events
// annotate the latest row. Works on any list (size() and positions) of events with the event
// fields (session events too).
template <class Events>
std::vector<Map> extract_otf_performance_rows(const Events& events);

// Takes the events from position `from` on into `rows`, as extract_otf_performance_rows would
// have if they had been there from the start (a first-light event annotates the latest row so
// far). Returns whether a row was added or annotated.
template <class Events>
bool extend_otf_performance_rows(std::vector<Map>& rows, const Events& events, std::size_t from);

// Statistics per metric (metrics without usable values are left out), in metric order.
Map summarize_otf_performance(const std::vector<Map>& rows);

namespace detail {
struct EventView {
  const std::string& category;
  const std::string& action;
  const std::string& timestamp_utc;
  double elapsed_ms;
  const Map& details;
};
std::vector<Map> extract_rows(const std::vector<EventView>& events);
bool extend_rows(std::vector<Map>& rows, const std::vector<EventView>& events);
}  // namespace detail

template <class Events>
std::vector<Map> extract_otf_performance_rows(const Events& events) {
  std::vector<detail::EventView> views;
  views.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    views.push_back({e.category, e.action, e.timestamp_utc, e.elapsed_ms, e.details});
  }
  return detail::extract_rows(views);
}

template <class Events>
bool extend_otf_performance_rows(std::vector<Map>& rows, const Events& events, std::size_t from) {
  std::vector<detail::EventView> views;
  views.reserve(events.size() > from ? events.size() - from : 0);
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    views.push_back({e.category, e.action, e.timestamp_utc, e.elapsed_ms, e.details});
  }
  return detail::extend_rows(rows, views);
}

}  // namespace dlpc900
