#include "dlpc900/domain/session.hpp"

#include <random>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900::domain {

using support::py_float;
using support::py_int;

namespace {

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
std::optional<std::int64_t> opt_int(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return py_int(v);
}
std::optional<double> opt_float(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return py_float(v);
}

std::string random_hex8() {
  static thread_local std::random_device device;
  return support::format("%08x", static_cast<unsigned>(device()));
}

}  // namespace

Map to_value(const SessionEvent& r) {
  return Map{{"timestamp_utc", r.timestamp_utc},
             {"elapsed_ms", r.elapsed_ms},
             {"category", r.category},
             {"action", r.action},
             {"success", r.success},
             {"message", r.message},
             {"details", r.details}};
}

Map to_value(const DeviceStateSample& r) {
  return Map{{"timestamp_utc", r.timestamp_utc},
             {"elapsed_ms", r.elapsed_ms},
             {"state", r.state},
             {"display_mode", r.display_mode},
             {"firmware_version", r.firmware_version},
             {"error_code", r.error_code},
             {"error_description", r.error_description},
             {"hardware_status", r.hardware_status},
             {"system_status", r.system_status},
             {"main_status", r.main_status}};
}

Map to_value(const ROITraceSample& r) {
  return Map{{"timestamp_utc", r.timestamp_utc},
             {"elapsed_ms", r.elapsed_ms},
             {"timeline_ms", r.timeline_ms},
             {"pattern_name", r.pattern_name},
             {"roi_name", r.roi_name},
             {"value", r.value},
             {"unit", r.unit},
             {"source", r.source},
             {"frame_index", r.frame_index},
             {"channel", r.channel},
             {"raw_value", opt(r.raw_value)},
             {"pixel_count", opt(r.pixel_count)},
             {"hardware_timestamp_ns", opt(r.hardware_timestamp_ns)}};
}

Map to_value(const ImageRecord& r) {
  return Map{
      {"timestamp_utc", r.timestamp_utc}, {"elapsed_ms", r.elapsed_ms},   {"path", r.path},
      {"camera_id", r.camera_id},         {"frame_index", r.frame_index}, {"metadata", r.metadata}};
}

Map to_value(const TriggerEventSample& r) {
  return Map{{"timestamp_utc", r.timestamp_utc},
             {"elapsed_ms", r.elapsed_ms},
             {"source", r.source},
             {"target", r.target},
             {"edge", r.edge},
             {"event_type", r.event_type},
             {"count", r.count},
             {"measured", r.measured},
             {"delay_us", opt(r.delay_us)},
             {"pulse_width_us", opt(r.pulse_width_us)},
             {"frame_index", r.frame_index},
             {"details", r.details}};
}

Map to_value(const IntegrationStateSample& r) {
  return Map{{"timestamp_utc", r.timestamp_utc},
             {"elapsed_ms", r.elapsed_ms},
             {"adapter_id", r.adapter_id},
             {"kind", r.kind},
             {"state", r.state},
             {"simulated", r.simulated},
             {"message", r.message},
             {"details", r.details}};
}

SessionClock SessionClock::system() {
  return SessionClock{[] { return std::chrono::system_clock::now(); },
                      [] {
                        return std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                            .count();
                      }};
}

SessionRecorder::SessionRecorder(SessionClock clock) : clock_(std::move(clock)) {}

bool SessionRecorder::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::string SessionRecorder::session_id() const {
  std::lock_guard lock(mutex_);
  return data_.session_id;
}

std::size_t SessionRecorder::revision() const {
  std::lock_guard lock(mutex_);
  return data_.events.size() + data_.device_samples.size() + data_.roi_samples.size() +
         data_.images.size() + data_.trigger_events.size() + data_.integration_samples.size();
}

std::pair<std::string, double> SessionRecorder::stamp() const {
  return {support::utc_iso_ms(clock_.utc_now()), clock_.monotonic_ms() - start_ms_};
}

std::string SessionRecorder::start(SessionStartArgs args) {
  std::lock_guard lock(mutex_);
  if (active_) return data_.session_id;
  auto now = clock_.utc_now();
  SessionSnapshot fresh;
  fresh.session_id = support::utc_compact_seconds(now) + "-" + random_hex8();
  fresh.started_at_utc = support::utc_iso_ms(now);
  fresh.project_path = std::move(args.project_path);
  fresh.device_id = std::move(args.device_id);
  fresh.notes = std::move(args.notes);
  fresh.metadata = std::move(args.metadata);
  fresh.events.push_back(SessionEvent{
      fresh.started_at_utc, 0.0, "session", "start", true, "Experiment Session started", {}});
  start_ms_ = clock_.monotonic_ms();
  data_ = std::move(fresh);
  active_ = true;
  return data_.session_id;
}

void SessionRecorder::stop(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  auto [ts, elapsed] = stamp();
  data_.events.push_back(SessionEvent{ts, elapsed, "session", "stop", true, message, {}});
  data_.ended_at_utc = support::utc_iso_ms(clock_.utc_now());
  active_ = false;
}

bool SessionRecorder::record_event(const std::string& category, const std::string& action,
                                   EventArgs args) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  data_.events.push_back(SessionEvent{ts, elapsed, category, action, args.success.truthy(),
                                      std::move(args.message), std::move(args.details)});
  return true;
}

bool SessionRecorder::record_device_state(DeviceStateArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  DeviceStateSample r{ts,
                      elapsed,
                      std::move(a.state),
                      std::move(a.display_mode),
                      std::move(a.firmware_version),
                      py_int(a.error_code),
                      std::move(a.error_description),
                      std::move(a.hardware_status),
                      std::move(a.system_status),
                      std::move(a.main_status)};
  data_.device_samples.push_back(std::move(r));
  return true;
}

bool SessionRecorder::record_roi_sample(ROISampleArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  ROITraceSample r;
  r.timestamp_utc = ts;
  r.elapsed_ms = elapsed;
  r.timeline_ms = a.timeline_ms.is_null() ? elapsed : py_float(a.timeline_ms);
  r.pattern_name = std::move(a.pattern_name);
  r.roi_name = std::move(a.roi_name);
  r.value = py_float(a.value);
  r.unit = std::move(a.unit);
  r.source = std::move(a.source);
  r.frame_index = std::move(a.frame_index);
  r.channel = std::move(a.channel);
  r.raw_value = opt_float(a.raw_value);
  r.pixel_count = opt_int(a.pixel_count);
  r.hardware_timestamp_ns = opt_int(a.hardware_timestamp_ns);
  data_.roi_samples.push_back(std::move(r));
  return true;
}

bool SessionRecorder::record_image(const std::string& path, ImageArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  data_.images.push_back(ImageRecord{ts, elapsed, path, std::move(a.camera_id),
                                     std::move(a.frame_index), std::move(a.metadata)});
  return true;
}

bool SessionRecorder::record_trigger_event(TriggerEventArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  TriggerEventSample r{ts,
                       elapsed,
                       std::move(a.source),
                       std::move(a.target),
                       std::move(a.edge),
                       std::move(a.event_type),
                       py_int(a.count),
                       a.measured.truthy(),
                       opt_int(a.delay_us),
                       opt_int(a.pulse_width_us),
                       std::move(a.frame_index),
                       std::move(a.details)};
  data_.trigger_events.push_back(std::move(r));
  return true;
}

bool SessionRecorder::record_integration_state(IntegrationStateArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  data_.integration_samples.push_back(IntegrationStateSample{
      ts, elapsed, std::move(a.adapter_id), std::move(a.kind), std::move(a.state),
      a.simulated.truthy(), std::move(a.message), std::move(a.details)});
  return true;
}

SessionSnapshot SessionRecorder::snapshot() const {
  std::lock_guard lock(mutex_);
  return data_;
}

void SessionRecorder::clear() {
  std::lock_guard lock(mutex_);
  if (active_) throw RuntimeError("运行中的 Session 不能清空");
  data_ = SessionSnapshot{};
}

}  // namespace dlpc900::domain
