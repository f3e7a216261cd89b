#pragma once
// The in-memory record of one experiment session: events, device reports, ROI traces, image
// references, trigger events and accessory states, each stamped with UTC wall-clock time and the
// time since the session started.
//
// Lock order: `mutex_` is a leaf; it is never held across file I/O.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

using support::Map;
using support::Value;

struct SessionEvent {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  std::string category;
  std::string action;
  bool success = true;
  std::string message;
  Map details;

  bool operator==(const SessionEvent&) const = default;
};

struct DeviceStateSample {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  std::string state;
  std::string display_mode;
  std::string firmware_version;
  std::int64_t error_code = 0;
  std::string error_description;
  Map hardware_status;
  Map system_status;
  Map main_status;

  bool operator==(const DeviceStateSample&) const = default;
};

struct ROITraceSample {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  double timeline_ms = 0.0;
  std::string pattern_name;
  std::string roi_name;
  double value = 0.0;
  std::string unit;
  std::string source;
  Value frame_index;  // stored as given; null when absent
  std::string channel;
  std::optional<double> raw_value;
  std::optional<std::int64_t> pixel_count;
  std::optional<std::int64_t> hardware_timestamp_ns;

  bool operator==(const ROITraceSample&) const = default;
};

struct ImageRecord {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  std::string path;
  std::string camera_id;
  Value frame_index;
  Map metadata;

  bool operator==(const ImageRecord&) const = default;
};

struct TriggerEventSample {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  std::string source;
  std::string target;
  std::string edge;
  std::string event_type;
  std::int64_t count = 0;
  bool measured = false;
  std::optional<std::int64_t> delay_us;
  std::optional<std::int64_t> pulse_width_us;
  Value frame_index;
  Map details;

  bool operator==(const TriggerEventSample&) const = default;
};

struct IntegrationStateSample {
  std::string timestamp_utc;
  double elapsed_ms = 0.0;
  std::string adapter_id;
  std::string kind;
  std::string state;
  bool simulated = false;
  std::string message;
  Map details;

  bool operator==(const IntegrationStateSample&) const = default;
};

// Each record as a mapping of its fields in field order (absent values null).
Map to_value(const SessionEvent& r);
Map to_value(const DeviceStateSample& r);
Map to_value(const ROITraceSample& r);
Map to_value(const ImageRecord& r);
Map to_value(const TriggerEventSample& r);
Map to_value(const IntegrationStateSample& r);

struct SessionSnapshot {
  std::string session_id;
  std::string started_at_utc;
  std::string ended_at_utc;
  std::string project_path;
  std::string device_id;
  std::string notes;
  Map metadata;
  std::vector<SessionEvent> events;
  std::vector<DeviceStateSample> device_samples;
  std::vector<ROITraceSample> roi_samples;
  std::vector<ImageRecord> images;
  std::vector<TriggerEventSample> trigger_events;
  std::vector<IntegrationStateSample> integration_samples;

  bool operator==(const SessionSnapshot&) const = default;
};

// Records of one list as chunks that never change once a capture has seen them: a capture shares
// the chunks instead of copying the records, and the recorder appends into a fresh chunk.
template <class Record>
using RecordChunks = std::vector<std::shared_ptr<const std::vector<Record>>>;

// The recorder's data at one moment, taken without copying a record (the recorder's lock is held
// only while the chunk pointers are gathered). Immutable: readable on any thread.
class SessionCapture {
 public:
  const std::string& session_id() const { return header_.session_id; }
  // Total number of records, as the recorder's revision was at the capture.
  std::size_t revision() const;
  // Every record, copied.
  SessionSnapshot snapshot() const;

 private:
  friend class SessionRecorder;
  SessionSnapshot header_;  // the header fields; its record lists stay empty
  RecordChunks<SessionEvent> events_;
  RecordChunks<DeviceStateSample> device_samples_;
  RecordChunks<ROITraceSample> roi_samples_;
  RecordChunks<ImageRecord> images_;
  RecordChunks<TriggerEventSample> trigger_events_;
  RecordChunks<IntegrationStateSample> integration_samples_;
};

// How far a reader has taken in the recorder's data: the data's generation (a new one with every
// start and clear; 0 for a reader that has taken in nothing) and the length of each list.
struct SessionCursor {
  std::uint64_t generation = 0;
  std::size_t events = 0, device_samples = 0, roi_samples = 0, images = 0, trigger_events = 0,
              integration_samples = 0;

  bool operator==(const SessionCursor&) const = default;
};

// What changed since a cursor. Records are only ever appended within one generation, so a reader
// that keeps its own copy grows it by `records` instead of copying the whole session again.
struct SessionChanges {
  // The cursor belongs to another generation, or runs past the data: `records` holds the whole
  // session and replaces what the reader had.
  bool full = false;
  // The header fields as they are now; the lists hold only the records after the cursor (all of
  // them when `full`).
  SessionSnapshot records;
  // Where the reader stands once it has taken these in.
  SessionCursor cursor;
};

namespace detail {
// An append-only record list kept in chunks. The open chunk (the last, unless a capture sealed
// it) is the only one that still grows; a sealed chunk is shared and never written again.
template <class Record>
class RecordLog {
 public:
  std::size_t size() const { return size_; }
  void push_back(Record record);
  // Appends copies of the records from position `from` on to `out`.
  void copy_from(std::size_t from, std::vector<Record>& out) const;
  // Seals the open chunk and shares every chunk.
  RecordChunks<Record> freeze() const;

 private:
  static constexpr std::size_t CHUNK_RECORDS = 4096;
  std::vector<std::shared_ptr<std::vector<Record>>> chunks_;
  std::vector<std::size_t> starts_;  // position of each chunk's first record
  std::size_t size_ = 0;
  mutable bool open_ = false;  // the last chunk still takes records
};
}  // namespace detail

// Arguments of the recording operations. Fields that the recorder normalises (counts, values,
// flags) are plain values, converted as Python's int(), float() and bool() would.
struct SessionStartArgs {
  std::string project_path;
  std::string device_id;
  std::string notes;
  Map metadata;
};

struct EventArgs {
  Value success = true;
  std::string message;
  Map details;
};

struct DeviceStateArgs {
  std::string state;
  std::string display_mode;
  std::string firmware_version;
  Value error_code = 0;
  std::string error_description;
  Map hardware_status;
  Map system_status;
  Map main_status;
};

struct ROISampleArgs {
  std::string pattern_name;
  std::string roi_name;
  Value value;
  std::string unit;
  std::string source;
  Value frame_index;
  Value timeline_ms;  // null: the sample's elapsed time
  std::string channel;
  Value raw_value;
  Value pixel_count;
  Value hardware_timestamp_ns;
};

struct ImageArgs {
  std::string camera_id;
  Value frame_index;
  Map metadata;
};

struct TriggerEventArgs {
  std::string source;
  std::string target;
  std::string edge;
  std::string event_type;
  Value count = 0;
  Value measured = false;
  Value delay_us;
  Value pulse_width_us;
  Value frame_index;
  Map details;
};

struct IntegrationStateArgs {
  std::string adapter_id;
  std::string kind;
  std::string state;
  Value simulated = false;
  std::string message;
  Map details;
};

// Where the recorder reads time; tests inject fixed clocks.
struct SessionClock {
  std::function<std::chrono::system_clock::time_point()> utc_now;
  std::function<double()> monotonic_ms;
  static SessionClock system();
};

class SessionRecorder {
 public:
  explicit SessionRecorder(SessionClock clock = SessionClock::system());

  bool active() const;
  std::string session_id() const;
  // Total number of records in the six lists.
  std::size_t revision() const;

  // Starts a session (or returns the running one's id, changing nothing).
  std::string start(SessionStartArgs args = {});
  void stop(const std::string& message = "Experiment Session stopped");

  // Each returns false, storing nothing, when no session is active.
  bool record_event(const std::string& category, const std::string& action, EventArgs args = {});
  bool record_device_state(DeviceStateArgs args);
  bool record_roi_sample(ROISampleArgs args);
  bool record_image(const std::string& path, ImageArgs args = {});
  bool record_trigger_event(TriggerEventArgs args);
  bool record_integration_state(IntegrationStateArgs args);

  SessionSnapshot snapshot() const;
  // The data at this moment, sharing the records instead of copying them (see SessionCapture).
  SessionCapture capture() const;
  // The header and the records appended since `cursor` (everything, when the cursor is stale).
  SessionChanges changes_since(const SessionCursor& cursor) const;
  // Changes with every start and clear: the records of one generation are only ever appended.
  std::uint64_t generation() const;
  // Forgets a stopped session; refused while recording.
  void clear();
  // Exports a fresh snapshot (export_session_snapshot).
  std::vector<std::filesystem::path> export_to(const std::filesystem::path& directory) const;

 private:
  // Current UTC stamp and elapsed time, taken together.
  std::pair<std::string, double> stamp() const;
  // Empty record lists under a new generation; captures taken before keep the old chunks alive.
  void start_new_generation();

  SessionClock clock_;
  mutable std::recursive_mutex mutex_;  // guards every field below
  bool active_ = false;
  double start_ms_ = 0.0;
  std::uint64_t generation_ = 1;
  SessionSnapshot header_;  // the header fields; its record lists stay empty
  detail::RecordLog<SessionEvent> events_;
  detail::RecordLog<DeviceStateSample> device_samples_;
  detail::RecordLog<ROITraceSample> roi_samples_;
  detail::RecordLog<ImageRecord> images_;
  detail::RecordLog<TriggerEventSample> trigger_events_;
  detail::RecordLog<IntegrationStateSample> integration_samples_;
};

// Watches an export between its files.
struct SessionExportHooks {
  // Called with each file's path once the file is in place; an exception raised here stops the
  // export before the next file, as a crash would (tests use it to see what a kill leaves).
  std::function<void(const std::filesystem::path&)> file_written;
};

// Writes the nine export files of a snapshot into `directory` (created when missing), each
// atomically, and returns their paths in this order: session.json, events.csv,
// device_status.csv, roi_curves.csv, images.csv, trigger_events.csv, integration_status.csv,
// otf_performance.csv, otf_performance.json. session.json, the file a review opens, is written
// last: an export stopped part-way leaves the previous session.json, so a review never shows
// records that the other files beside it lack.
std::vector<std::filesystem::path> export_session_snapshot(const SessionSnapshot& snapshot,
                                                           const std::filesystem::path& directory,
                                                           const SessionExportHooks& hooks = {});

// Reads a session.json for review. Records must carry exactly their own fields (defaults fill
// the optional ones) with values of the field's kind.
SessionSnapshot load_session(const std::filesystem::path& path);

// Upper bound of a session.json that review loading accepts.
inline constexpr std::uintmax_t MAX_SESSION_JSON_BYTES = 256ull * 1024 * 1024;

}  // namespace dlpc900::domain
