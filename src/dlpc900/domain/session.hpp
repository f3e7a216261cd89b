#pragma once
// The in-memory record of one experiment session: events, device reports, ROI traces, image
// references, trigger events and accessory states, each stamped with UTC wall-clock time and the
// time since the session started.
//
// Lock order: `mutex_` is a leaf; it is never held across file I/O.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dlpc900/domain/record_store.hpp"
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

// The text fields of ROI samples, shared by every sample of a series: a recorder keeps each
// distinct combination once and numbers it.
struct ROISampleKey {
  std::string pattern_name;
  std::string roi_name;
  std::string channel;
  std::string unit;
  std::string source;

  bool operator==(const ROISampleKey&) const = default;
};

namespace detail {
// An ROI sample as a recorder keeps it: its numbers, and the number of its text fields. The UTC
// stamp is the millisecond it was taken at (the text is made when read); a frame index that is
// not a whole number is kept aside, numbered.
struct PackedROISample {
  std::int64_t utc_ms = 0;
  double elapsed_ms = 0.0;
  double timeline_ms = 0.0;
  double value = 0.0;
  double raw_value = 0.0;
  std::int64_t pixel_count = 0;
  std::int64_t hardware_timestamp_ns = 0;
  std::int64_t frame = 0;  // the frame index, or the number of the value kept aside
  std::uint32_t key = 0;
  std::uint8_t flags = 0;
};
}  // namespace detail

// ROI samples at one moment: a recorder's packed samples, or whole records (a reviewed session, a
// page's own list). Samples are read as whole records; a reader that only needs the numbers and
// the series reads them without building one. Immutable: readable on any thread.
class ROISampleView {
 public:
  ROISampleView() = default;
  ROISampleView(RecordView<ROITraceSample> records) : records_(std::move(records)) {}
  static ROISampleView share(std::shared_ptr<const std::vector<ROITraceSample>> whole) {
    return ROISampleView(RecordView<ROITraceSample>::share(std::move(whole)));
  }

  std::size_t size() const { return packed_mode_ ? packed_.size() : records_.size(); }
  bool empty() const { return size() == 0; }
  ROITraceSample operator[](std::size_t i) const;
  double timeline_ms(std::size_t i) const {
    return packed_mode_ ? packed_[i].timeline_ms : records_[i].timeline_ms;
  }
  double value(std::size_t i) const { return packed_mode_ ? packed_[i].value : records_[i].value; }

  // Packed samples carry the number of their text fields: samples with equal numbers share them.
  bool keyed() const { return packed_mode_; }
  std::uint32_t key_of(std::size_t i) const { return packed_[i].key; }
  // The text fields of sample `i` (valid while the view lives).
  struct Texts {
    std::string_view pattern_name, roi_name, channel, unit, source;
  };
  Texts texts(std::size_t i) const;

  // Calls `f` with each sample from position `from` on, in order, as a whole record.
  template <class F>
  void for_each(std::size_t from, F&& f) const {
    if (!packed_mode_) {
      records_.for_each(from, f);
      return;
    }
    packed_.for_each(from, [&](const detail::PackedROISample& p) { f(unpack(p)); });
  }
  void copy_to(std::vector<ROITraceSample>& out, std::size_t from = 0) const {
    if (from >= size()) return;
    out.reserve(out.size() + (size() - from));
    for_each(from, [&out](auto&& s) { out.push_back(std::forward<decltype(s)>(s)); });
  }
  std::vector<ROITraceSample> to_vector() const {
    std::vector<ROITraceSample> out;
    copy_to(out);
    return out;
  }

 private:
  friend class SessionRecorder;
  ROITraceSample unpack(const detail::PackedROISample& p) const;

  bool packed_mode_ = false;
  RecordView<ROITraceSample> records_;
  RecordView<detail::PackedROISample> packed_;
  RecordView<ROISampleKey> keys_;
  RecordView<Value> frame_values_;
};

// A session at one moment: its header fields and its six record lists, shared without copying a
// record (a recorder's lock is held only while the chunk pointers are gathered). Immutable:
// readable on any thread.
struct SessionCapture {
  SessionSnapshot header;  // the header fields; its record lists stay empty
  RecordView<SessionEvent> events;
  RecordView<DeviceStateSample> device_samples;
  ROISampleView roi_samples;
  RecordView<ImageRecord> images;
  RecordView<TriggerEventSample> trigger_events;
  RecordView<IntegrationStateSample> integration_samples;
  // The recorder's generation at the capture (0 for a loaded snapshot).
  std::uint64_t generation = 0;

  // The records of a loaded or copied snapshot, kept alive by the capture.
  static SessionCapture of(std::shared_ptr<const SessionSnapshot> snapshot);

  const std::string& session_id() const { return header.session_id; }
  // Total number of records (what the recorder calls its revision).
  std::size_t revision() const {
    return events.size() + device_samples.size() + roi_samples.size() + images.size() +
           trigger_events.size() + integration_samples.size();
  }
  // Every record, copied.
  SessionSnapshot snapshot() const;
};

// How far a reader has taken in the recorder's data: the data's generation (a new one with every
// start and clear; 0 for a reader that has taken in nothing) and the length of each list.
struct SessionCursor {
  std::uint64_t generation = 0;
  std::size_t events = 0, device_samples = 0, roi_samples = 0, images = 0, trigger_events = 0,
              integration_samples = 0;

  bool operator==(const SessionCursor&) const = default;
};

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

struct ROISampleKeyHash {
  std::size_t operator()(const ROISampleKey& k) const;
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
  // The data at this moment, sharing the records instead of copying them.
  SessionCapture capture() const;
  // Changes with every start and clear: the records of one generation are only ever appended.
  std::uint64_t generation() const;
  // Forgets a stopped session; refused while recording.
  void clear();
  // Exports a fresh capture (export_session_capture).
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
  RecordList<SessionEvent> events_;
  RecordList<DeviceStateSample> device_samples_;
  RecordList<ImageRecord> images_;
  RecordList<TriggerEventSample> trigger_events_;
  RecordList<IntegrationStateSample> integration_samples_;
  // ROI samples packed, their text fields numbered in order of first use, and the frame indexes
  // that are no whole numbers.
  RecordList<detail::PackedROISample> roi_samples_;
  RecordList<ROISampleKey> roi_keys_;
  std::unordered_map<ROISampleKey, std::uint32_t, ROISampleKeyHash> roi_key_numbers_;
  RecordList<Value> roi_frame_values_;
};

// Watches an export between its files.
struct SessionExportHooks {
  // Called with each file's path once the file is in place; an exception raised here stops the
  // export before the next file, as a crash would (tests use it to see what a kill leaves).
  std::function<void(const std::filesystem::path&)> file_written;
};

// The names of the files an export writes into its folder, in the order it returns their paths.
inline constexpr std::array<std::string_view, 9> SESSION_EXPORT_FILE_NAMES = {
    "session.json",           "events.csv",          "device_status.csv",
    "roi_curves.csv",         "images.csv",          "trigger_events.csv",
    "integration_status.csv", "otf_performance.csv", "otf_performance.json"};

// Those of SESSION_EXPORT_FILE_NAMES that something in `directory` already goes by (a file, a
// folder, a link, dangling or not): what an export into it would replace.
std::vector<std::string> existing_session_export_files(const std::filesystem::path& directory);

// Whose folder an export writes into.
enum class SessionExportFolder {
  // One the operator chose: a link in a file's place is followed, and a file whose bits do not let
  // us write it is refused, as a save refuses them.
  CHOSEN,
  // The program's own checkpoint folder: its files are the program's, so a link in a file's place
  // is replaced (the file it names is never written) and so is a read-only file.
  CHECKPOINT,
};

// Writes the export files (SESSION_EXPORT_FILE_NAMES) of a snapshot into `directory` (created
// when missing), each atomically, and returns their paths in that order. session.json, the file a
// review opens, is written last: an export stopped part-way leaves the previous session.json, so
// a review never shows records that the other files beside it lack.
// Every file's refusal that can be known before writing (a file we may not write, a folder or a
// pipe in a file's place, a folder we may not add to) is found before the first file is written:
// such an export writes nothing. A failure raises OSError whose text ends by saying which files
// the export had written (or that it wrote none).
std::vector<std::filesystem::path> export_session_snapshot(
    const SessionSnapshot& snapshot, const std::filesystem::path& directory,
    const SessionExportHooks& hooks = {}, SessionExportFolder folder = SessionExportFolder::CHOSEN);
// The same files from a capture, read record by record: an export holds a piece of one file in
// memory, not a copy of the session.
std::vector<std::filesystem::path> export_session_capture(
    const SessionCapture& capture, const std::filesystem::path& directory,
    const SessionExportHooks& hooks = {}, SessionExportFolder folder = SessionExportFolder::CHOSEN);

// Removes from each session's checkpoint folder directly under `checkpoint_root` (a link is passed
// over) the temporaries of checkpoint writes that a crash or a kill interrupted; a session's
// folder is written again only while that session lasts. For the program's start, while the
// single-instance lock is held. Returns how many files were removed.
std::size_t remove_interrupted_checkpoint_writes(const std::filesystem::path& checkpoint_root);

// Reads a session.json for review. Records must carry exactly their own fields (defaults fill
// the optional ones) with values of the field's kind.
SessionSnapshot load_session(const std::filesystem::path& path);

// Upper bound of a session.json that review loading accepts.
inline constexpr std::uintmax_t MAX_SESSION_JSON_BYTES = 256ull * 1024 * 1024;

}  // namespace dlpc900::domain
