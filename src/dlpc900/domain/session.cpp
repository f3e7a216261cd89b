/*
 * Records one experiment session at a time in memory, writes it out as a set of CSV and JSON
 * files, and loads a session.json back. While a session is active, each recording call stamps its
 * entry under the recorder's mutex and appends it to the matching list. An export first takes a
 * capture of those lists under the same mutex, then turns every record into a map and writes files
 * from the capture with the mutex released. Loading goes the other way, from JSON maps to records,
 * with strict checks on each record's fields.
 */
#include "dlpc900/domain/session.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <type_traits>

#include "dlpc900/errors.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/time_format.hpp"

namespace dlpc900::domain {

using support::py_float;
using support::py_int;

namespace {

// An absent optional becomes a null value instead of being left out, so the key still appears in
// session.json as null, and cell() turns it into an empty CSV cell.
Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value opt(const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); }
// Null means "not given" and stays an empty optional. A given 0 stays distinct from it, because
// only null is tested before the conversion.
std::optional<std::int64_t> opt_int(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return py_int(v);
}
std::optional<double> opt_float(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return py_float(v);
}

// The zero padding keeps the suffix at eight digits for small numbers too: 0x1f gives "0000001f".
// The random device is created once per thread and reused by later calls on that thread.
std::string random_hex8() {
  static thread_local std::random_device device;
  return support::format("%08x", static_cast<unsigned>(device()));
}

}  // namespace

// The keys of these to_value maps are the field names of the saved format. write_table looks
// columns up by them and leaves a cell empty when a name does not match, and load_session refuses
// a record holding a key it does not read. Renaming or adding a key therefore means changing the
// column lists and the loader as well.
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

// The three optional numbers go through opt(), so a sample without a raw value still has a
// "raw_value" key, set to null. optional_real and optional_integer read that null back as empty.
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

// Two clocks are used because the wall clock can be set back or forward during a session, while
// the steady clock cannot go backwards. The steady clock's epoch is arbitrary, so its milliseconds
// mean something only as a difference from another reading, which is how stamp() uses them.
SessionClock SessionClock::system() {
  return SessionClock{[] { return std::chrono::system_clock::now(); },
                      [] {
                        return std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                            .count();
                      }};
}

namespace {

// Bits that tell which members of a packed sample hold data. The first three combine freely, and
// at most one of the two frame bits is set. A sample with a raw value and whole-number frame index
// has 1 + 8 = 9, so unpack() leaves its pixel count and hardware timestamp empty.
enum PackedFlags : std::uint8_t {
  HAS_RAW_VALUE = 1,
  HAS_PIXEL_COUNT = 2,
  HAS_HARDWARE_TIMESTAMP = 4,
  FRAME_IS_INT = 8,     // `frame` is the index itself
  FRAME_IS_VALUE = 16,  // `frame` numbers a value kept aside; neither flag: no index
};

// Takes whole milliseconds since the system clock's epoch, the form in which record_roi_sample
// stores the time. The text is thus built only when a sample is unpacked, not when it is recorded.
std::string utc_text(std::int64_t utc_ms) {
  return support::utc_iso_ms(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(utc_ms)));
}

}  // namespace

// Each step multiplies the running hash before mixing in the next text, so the position of a text
// counts: the same words swapped between roi_name and channel normally hash differently. Equal
// keys hash equally because the texts are taken in a fixed order.
std::size_t ROISampleKeyHash::operator()(const ROISampleKey& k) const {
  const std::hash<std::string_view> h;
  std::size_t out = h(k.pattern_name);
  for (const std::string* text : {&k.roi_name, &k.channel, &k.unit, &k.source})
    out = out * 1000003u ^ h(*text);
  return out;
}

// Rebuilds the full record from its packed form. The five texts come from the shared key table
// through p.key, the timestamp text is formatted from milliseconds, and optional members stay
// empty unless their flag is set. The key table and frame values must come from the same capture
// as the packed samples, since both are addressed by index.
ROITraceSample ROISampleView::unpack(const detail::PackedROISample& p) const {
  const ROISampleKey& k = keys_[p.key];
  ROITraceSample out;
  out.timestamp_utc = utc_text(p.utc_ms);
  out.elapsed_ms = p.elapsed_ms;
  out.timeline_ms = p.timeline_ms;
  out.pattern_name = k.pattern_name;
  out.roi_name = k.roi_name;
  out.value = p.value;
  out.unit = k.unit;
  out.source = k.source;
  if (p.flags & FRAME_IS_INT)
    out.frame_index = Value(p.frame);
  else if (p.flags & FRAME_IS_VALUE)
    out.frame_index = frame_values_[static_cast<std::size_t>(p.frame)];
  out.channel = k.channel;
  if (p.flags & HAS_RAW_VALUE) out.raw_value = p.raw_value;
  if (p.flags & HAS_PIXEL_COUNT) out.pixel_count = p.pixel_count;
  if (p.flags & HAS_HARDWARE_TIMESTAMP) out.hardware_timestamp_ns = p.hardware_timestamp_ns;
  return out;
}

// Returns a record by value in both modes, because a packed sample has no full record in memory to
// refer to. There is no range check here, so i must be below the number of samples.
ROITraceSample ROISampleView::operator[](std::size_t i) const {
  return packed_mode_ ? unpack(packed_[i]) : records_[i];
}

// Picks out the five texts without unpacking, which spares formatting a timestamp and copying the
// other members when a caller only needs the names.
ROISampleView::Texts ROISampleView::texts(std::size_t i) const {
  if (packed_mode_) {
    const ROISampleKey& k = keys_[packed_[i].key];
    return {k.pattern_name, k.roi_name, k.channel, k.unit, k.source};
  }
  const ROITraceSample& r = records_[i];
  return {r.pattern_name, r.roi_name, r.channel, r.unit, r.source};
}

// Builds a capture from a finished snapshot. The scalar fields are copied into the header, whose
// own lists stay empty, and the records are reached through the shared lists. A null snapshot
// gives an empty capture, which export_session_capture refuses because its session id is empty.
SessionCapture SessionCapture::of(std::shared_ptr<const SessionSnapshot> snapshot) {
  SessionCapture out;
  if (!snapshot) return out;
  out.header.session_id = snapshot->session_id;
  out.header.started_at_utc = snapshot->started_at_utc;
  out.header.ended_at_utc = snapshot->ended_at_utc;
  out.header.project_path = snapshot->project_path;
  out.header.device_id = snapshot->device_id;
  out.header.notes = snapshot->notes;
  out.header.metadata = snapshot->metadata;
  // Each list shares the snapshot's vector and keeps the snapshot alive.
  auto list = [&snapshot](const auto& vector) {
    using Vector = std::remove_cvref_t<decltype(vector)>;
    // This shared pointer points at one member vector but shares ownership with the snapshot
    // pointer. If that pointer owns nothing, as in borrowed_capture, the lists own nothing either
    // and depend on the caller keeping the snapshot alive.
    return RecordView<typename Vector::value_type>::share(
        std::shared_ptr<const Vector>(snapshot, &vector));
  };
  out.events = list(snapshot->events);
  out.device_samples = list(snapshot->device_samples);
  out.roi_samples = ROISampleView(list(snapshot->roi_samples));
  out.images = list(snapshot->images);
  out.trigger_events = list(snapshot->trigger_events);
  out.integration_samples = list(snapshot->integration_samples);
  return out;
}

// Makes a self-contained copy. Captures built in this code carry a header with empty lists, so the
// copy starts from the scalar fields and then takes in the records of each list.
SessionSnapshot SessionCapture::snapshot() const {
  SessionSnapshot out = header;
  events.copy_to(out.events);
  device_samples.copy_to(out.device_samples);
  roi_samples.copy_to(out.roi_samples);
  images.copy_to(out.images);
  trigger_events.copy_to(out.trigger_events);
  integration_samples.copy_to(out.integration_samples);
  return out;
}

SessionRecorder::SessionRecorder(SessionClock clock) : clock_(std::move(clock)) {}

bool SessionRecorder::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::string SessionRecorder::session_id() const {
  std::lock_guard lock(mutex_);
  return header_.session_id;
}

// Grows by one with each recorded entry, whatever its kind. It falls back when the lists are
// reset, to 0 after clear() and to 1 after start(), so equal revisions mean equal content only
// within one generation. The ROI key table and the frame values kept aside are not counted, as
// they are part of samples already counted.
std::size_t SessionRecorder::revision() const {
  std::lock_guard lock(mutex_);
  return events_.size() + device_samples_.size() + roi_samples_.size() + images_.size() +
         trigger_events_.size() + integration_samples_.size();
}

std::uint64_t SessionRecorder::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Takes no lock itself although it reads start_ms_, so callers hold mutex_. Elapsed time is the
// monotonic reading minus the one taken at start: 5000.0 at start and 5250.5 now give 250.5 ms.
std::pair<std::string, double> SessionRecorder::stamp() const {
  return {support::utc_iso_ms(clock_.utc_now()), clock_.monotonic_ms() - start_ms_};
}

// When a session is already running, its id is returned, the arguments are dropped and nothing is
// reset. Otherwise the id is the compact UTC time, a dash and eight random hex digits, so two
// sessions started within the same second still get different ids unless the random part collides.
std::string SessionRecorder::start(SessionStartArgs args) {
  std::lock_guard lock(mutex_);
  if (active_) return header_.session_id;
  auto now = clock_.utc_now();
  SessionSnapshot fresh;
  fresh.session_id = support::utc_compact_seconds(now) + "-" + random_hex8();
  fresh.started_at_utc = support::utc_iso_ms(now);
  fresh.project_path = std::move(args.project_path);
  fresh.device_id = std::move(args.device_id);
  fresh.notes = std::move(args.notes);
  fresh.metadata = std::move(args.metadata);
  // Zero point for every elapsed time of this session. It is set before the recorder becomes
  // active, so no entry can be measured against an earlier session's start.
  start_ms_ = clock_.monotonic_ms();
  // Drops the records of the previous session. It has to come before the start event is appended,
  // or that event would be erased with them.
  start_new_generation();
  events_.push_back(SessionEvent{
      fresh.started_at_utc, 0.0, "session", "start", true, "Experiment Session started", {}});
  // Moved only now because the start event above still reads started_at_utc from it.
  header_ = std::move(fresh);
  active_ = true;
  return header_.session_id;
}

// Ends the session but keeps its header and lists, so it can still be captured and exported until
// clear() or the next start(). Stopping when nothing runs does nothing, so a second call adds no
// second stop event and does not move the end time.
void SessionRecorder::stop(const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!active_) return;
  auto [ts, elapsed] = stamp();
  events_.push_back(SessionEvent{ts, elapsed, "session", "stop", true, message, {}});
  // The clock is read again here, so the end time can be slightly later than the timestamp of the
  // stop event.
  header_.ended_at_utc = support::utc_iso_ms(clock_.utc_now());
  active_ = false;
}

// Like the other record methods, returns false and keeps nothing when no session is running. The
// check and the append happen under one lock, so an entry cannot slip in after stop() has
// finished.
bool SessionRecorder::record_event(const std::string& category, const std::string& action,
                                   EventArgs args) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  events_.push_back(SessionEvent{ts, elapsed, category, action, args.success.truthy(),
                                 std::move(args.message), std::move(args.details)});
  return true;
}

bool SessionRecorder::record_device_state(DeviceStateArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  // The record is built completely, including the conversion of the error code, before it is
  // appended. An exception on the way therefore leaves the list as it was.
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
  device_samples_.push_back(std::move(r));
  return true;
}

// Stores the sample packed: numbers in place, the five texts once per distinct combination in a
// key table, and unusual frame indexes in a side list. A long trace of the same ROI thus repeats
// only a key number per sample. ROISampleView::unpack is the inverse and must change together with
// this method.
bool SessionRecorder::record_roi_sample(ROISampleArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  const auto now = clock_.utc_now();
  const double elapsed = clock_.monotonic_ms() - start_ms_;
  detail::PackedROISample p;
  // Fractions of a millisecond are dropped by rounding down, so 1999.9 ms is stored as 1999. That
  // matches the millisecond timestamps, but elapsed_ms keeps its fraction.
  p.utc_ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  p.elapsed_ms = elapsed;
  // Without a timeline position of its own, the sample is placed at its elapsed time since the
  // session started.
  p.timeline_ms = a.timeline_ms.is_null() ? elapsed : py_float(a.timeline_ms);
  p.value = py_float(a.value);
  if (const std::optional<double> raw = opt_float(a.raw_value)) {
    p.raw_value = *raw;
    p.flags |= HAS_RAW_VALUE;
  }
  if (const std::optional<std::int64_t> pixels = opt_int(a.pixel_count)) {
    p.pixel_count = *pixels;
    p.flags |= HAS_PIXEL_COUNT;
  }
  if (const std::optional<std::int64_t> ns = opt_int(a.hardware_timestamp_ns)) {
    p.hardware_timestamp_ns = *ns;
    p.flags |= HAS_HARDWARE_TIMESTAMP;
  }
  // The frame index is kept as given: a whole number in place, anything else aside.
  if (a.frame_index.is_int() && !a.frame_index.is_big_int()) {
    p.frame = a.frame_index.as_int();
    p.flags |= FRAME_IS_INT;
  } else if (!a.frame_index.is_null()) {
    // The side list's size before the append is the index the value is about to get: with two
    // values already kept, this one is stored as frame 2 and unpack() reads frame_values_[2]. A
    // null index sets neither frame flag and takes no slot.
    p.frame = static_cast<std::int64_t>(roi_frame_values_.size());
    roi_frame_values_.push_back(std::move(a.frame_index));
    p.flags |= FRAME_IS_VALUE;
  }
  ROISampleKey key{std::move(a.pattern_name), std::move(a.roi_name), std::move(a.channel),
                   std::move(a.unit), std::move(a.source)};
  // The number offered is the current size of the key table, and it is used only if the key is
  // new. The first combination gets 0, a different one gets 1, and a repeat of the first finds 0
  // again.
  auto [at, added] =
      roi_key_numbers_.try_emplace(std::move(key), static_cast<std::uint32_t>(roi_keys_.size()));
  // The table grows exactly when the map does, which keeps roi_keys_[n] equal to the key numbered
  // n. Appending at any other time would give later samples the wrong names.
  if (added) roi_keys_.push_back(at->first);
  p.key = at->second;
  // Appended last, once its key and any frame value are in their lists, so a stored sample does
  // not refer to an entry that is not there yet.
  roi_samples_.push_back(p);
  return true;
}

bool SessionRecorder::record_image(const std::string& path, ImageArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  images_.push_back(ImageRecord{ts, elapsed, path, std::move(a.camera_id), std::move(a.frame_index),
                                std::move(a.metadata)});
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
  trigger_events_.push_back(std::move(r));
  return true;
}

bool SessionRecorder::record_integration_state(IntegrationStateArgs a) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  auto [ts, elapsed] = stamp();
  integration_samples_.push_back(IntegrationStateSample{
      ts, elapsed, std::move(a.adapter_id), std::move(a.kind), std::move(a.state),
      a.simulated.truthy(), std::move(a.message), std::move(a.details)});
  return true;
}

// The lock is held only while the capture is taken. Copying the records happens after it is
// released, so recording threads do not wait for the copy.
SessionSnapshot SessionRecorder::snapshot() const { return capture().snapshot(); }

// Header, generation and all views are taken under a single lock, so they describe the same
// moment. Calling session_id(), revision() and generation() one after another gives no such
// guarantee, because the session may change between calls.
SessionCapture SessionRecorder::capture() const {
  std::lock_guard lock(mutex_);
  SessionCapture out;
  out.header = header_;
  out.generation = generation_;
  out.events = events_.view();
  out.device_samples = device_samples_.view();
  // Tells the view to read the packed list with its key table and frame values, not the list of
  // full records that SessionCapture::of supplies.
  out.roi_samples.packed_mode_ = true;
  out.roi_samples.packed_ = roi_samples_.view();
  out.roi_samples.keys_ = roi_keys_.view();
  out.roi_samples.frame_values_ = roi_frame_values_.view();
  out.images = images_.view();
  out.trigger_events = trigger_events_.view();
  out.integration_samples = integration_samples_.view();
  return out;
}

// Throws while a session is running, so its records cannot vanish under it. Afterwards the session
// id is empty and an export is refused until a new session starts.
void SessionRecorder::clear() {
  std::lock_guard lock(mutex_);
  if (active_) throw RuntimeError("运行中的 Session 不能清空");
  header_ = SessionSnapshot{};
  start_new_generation();
}

// Callers hold mutex_. The ROI samples, their keys, the key numbers and the frame values have to
// be reset together, because samples refer to the others by index and numbering restarts at 0. The
// generation goes up so that a reader holding an old count can tell a reset from new records.
void SessionRecorder::start_new_generation() {
  events_ = {};
  device_samples_ = {};
  roi_samples_ = {};
  roi_keys_ = {};
  roi_key_numbers_ = {};
  roi_frame_values_ = {};
  images_ = {};
  trigger_events_ = {};
  integration_samples_ = {};
  ++generation_;
}

// Files are written from a capture, with no lock held, so recording can go on during a slow
// export. Entries added after the capture was taken belong to a later export.
std::vector<std::filesystem::path> SessionRecorder::export_to(
    const std::filesystem::path& directory) const {
  return export_session_capture(capture(), directory);
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

namespace fs = std::filesystem;
using support::List;

// Written as measurement_note into the performance JSON. It tells the reader that first-light
// times come only from a photo sensor, a DAQ, an oscilloscope or manual entry, and are not
// inferred from the RUNNING state.
const char* const kPerformanceNote =
    "T_first_light/Start→Light 仅来自光电传感器、DAQ、示波器或人工录入，不由 RUNNING 状态推断。";

// Sorted keys make the cell text independent of the order in which a map was filled, so equal maps
// give equal cells. Non-ASCII text stays readable instead of being escaped.
std::string one_line_json(const Map& m) {
  support::JsonDumpOptions o;
  o.sort_keys = true;
  o.ensure_ascii = false;
  return support::dump_json(Value(m), o);
}

// The indent of 2 is also assumed by write_nested and by the literal spaces in
// write_session_document. Changing it here alone would break the layout of session.json.
std::string pretty_json(const Value& v) {
  support::JsonDumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return support::dump_json(v, o);
}

// Null gives an empty cell and a map gives one line of JSON, so a nested map stays in one column.
// All other kinds use their plain text form.
std::string cell(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "";
    case Value::Kind::Map:
      return one_line_json(v.as_map());
    default:
      return support::py_str(v);
  }
}

// Text is handed to the file in pieces of about this size, so an export holds one piece of a
// table (not the table) in memory.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Writes one CSV table: the header, then for each record its columns (mapping fields named in
// `json_fields` appear as "<name>_json" columns).
template <class Records>
void write_table(const fs::path& path, const std::vector<std::string>& columns,
                 const Records& records, const support::AtomicWriteOptions& options) {
  support::AtomicFileWriter file(path, options);
  // The byte order mark lets spreadsheet programs recognise the file as UTF-8, which matters for
  // names and messages outside ASCII.
  support::CsvWriter csv({.byte_order_mark = true});
  csv.write_row(columns);
  std::vector<std::string> row;
  records.for_each(0, [&](const auto& record) {
    const Map fields = to_value(record);
    row.clear();
    for (const auto& column : columns) {
      std::string_view name = column;
      // Turns "details_json" into the field name "details". The length test requires something
      // before the suffix, so a column called just "_json" would keep its name and not become
      // empty.
      if (name.size() > 5 && name.substr(name.size() - 5) == "_json") name.remove_suffix(5);
      const Value* v = fields.find(name);
      // A column without a matching field still gets a cell, so every row keeps as many cells as
      // the header and later columns do not shift.
      row.push_back(v ? cell(*v) : std::string());
    }
    csv.write_row(row);
    // The size is tested after a whole row, so a piece can exceed 1 MiB (1048576 bytes) by up to
    // one row, and a row is not split between two pieces.
    if (csv.text().size() >= kPieceBytes) file.write(csv.flush());
  });
  // Writes what is left below the piece size. For a short table that is the whole file, header
  // included, so this has to come before the commit.
  file.write(csv.flush());
  file.commit();
}

// A value as the document's pretty form writes it `depth` levels down: its own pretty text with
// every line after the first indented by the levels above it (JSON text holds no raw line break
// inside a string, so every one is a line of the layout).
void write_nested(support::AtomicFileWriter& file, const Value& value, int depth) {
  const std::string text = pretty_json(value);
  // Two spaces per level: a record at depth 2 gets four extra spaces, so a key that its own pretty
  // form indents by two ends up at column six.
  const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  std::size_t start = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    // The piece includes its line break, and the indent then goes in front of the line that
    // follows. The first line gets none, because the caller has already written what stands before
    // it.
    file.write(std::string_view(text).substr(start, at + 1 - start));
    file.write(indent);
    start = at + 1;
  }
  // The last line, or the whole text when the value fits on one line, as a number or a string
  // does.
  file.write(std::string_view(text).substr(start));
}

// session.json: the document's pretty form, written key by key and record by record.
void write_session_document(const fs::path& path, const SessionCapture& capture,
                            const support::AtomicWriteOptions& options) {
  const SessionSnapshot& h = capture.header;
  support::AtomicFileWriter file(path, options);
  bool first = true;
  // Each member's name goes through here, since the first call also opens the object and later
  // ones write the separating comma. Writing a member without it would produce broken JSON.
  auto key = [&](const char* name) {
    file.write(first ? "{\n  " : ",\n  ");
    first = false;
    file.write(support::json_quote(name, false));
    file.write(": ");
  };
  auto scalar = [&](const char* name, const Value& value) {
    key(name);
    write_nested(file, value, 1);
  };
  auto records = [&](const char* name, const auto& list) {
    key(name);
    // An empty list is written as "[]" on the same line. Going on to the code below would leave a
    // bracket pair spread over two lines with nothing between.
    if (list.empty()) {
      file.write("[]");
      return;
    }
    file.write("[");
    bool first_record = true;
    list.for_each(0, [&](const auto& record) {
      // The separator goes before each record, not after it, so no trailing comma is left and the
      // number of records need not be known beforehand.
      file.write(first_record ? "\n    " : ",\n    ");
      first_record = false;
      write_nested(file, Value(to_value(record)), 2);
    });
    file.write("\n  ]");
  };
  scalar("schema_version", 3);
  // The names from here on are the ones load_session looks up. A differing name would load as an
  // empty text or an empty list without an error.
  scalar("session_id", h.session_id);
  scalar("started_at_utc", h.started_at_utc);
  scalar("ended_at_utc", h.ended_at_utc);
  scalar("project_path", h.project_path);
  scalar("device_id", h.device_id);
  scalar("notes", h.notes);
  scalar("metadata", h.metadata);
  records("events", capture.events);
  records("device_samples", capture.device_samples);
  records("roi_samples", capture.roi_samples);
  records("images", capture.images);
  records("trigger_events", capture.trigger_events);
  records("integration_samples", capture.integration_samples);
  file.write("\n}");
  file.commit();
}

// The lists of a snapshot, shared without a copy for as long as the snapshot lives.
SessionCapture borrowed_capture(const SessionSnapshot& snap) {
  // The pointer is not null but owns nothing, so SessionCapture::of accepts it and never deletes
  // the snapshot. The capture must not be used once the snapshot is gone.
  return SessionCapture::of(std::shared_ptr<const SessionSnapshot>(std::shared_ptr<void>(), &snap));
}

}  // namespace

std::vector<std::string> existing_session_export_files(const fs::path& directory) {
  std::vector<std::string> out;
  for (const std::string_view name : SESSION_EXPORT_FILE_NAMES) {
    std::error_code ec;
    // Looks at the entry itself and does not follow a link, so a link whose target is missing
    // still counts as existing. If the status cannot be read, the name is left out and nothing is
    // thrown.
    if (fs::exists(fs::symlink_status(directory / name, ec))) out.emplace_back(name);
  }
  return out;
}

std::vector<fs::path> export_session_snapshot(const SessionSnapshot& snap,
                                              const fs::path& directory,
                                              const SessionExportHooks& hooks,
                                              SessionExportFolder folder) {
  // The borrowed capture lives until the export returns, and the caller's snapshot outlives that
  // call, so no record needs copying.
  return export_session_capture(borrowed_capture(snap), directory, hooks, folder);
}

namespace {

// The paths follow the order of SESSION_EXPORT_FILE_NAMES: 0 is the session document, 1 to 6 the
// record tables, 7 and 8 the performance CSV and JSON. These indexes are fixed in the calls below,
// so reordering the names would put content under the wrong file name. The callback runs after
// each file is finished, in the order 1 to 8, then 0.
void write_export_files(const SessionCapture& capture, const std::vector<fs::path>& paths,
                        const support::AtomicWriteOptions& options,
                        const std::function<void(std::size_t)>& written) {
  const SessionSnapshot& h = capture.header;

  write_table(
      paths[1],
      {"timestamp_utc", "elapsed_ms", "category", "action", "success", "message", "details_json"},
      capture.events, options);
  written(1);
  write_table(
      paths[2],
      {"timestamp_utc", "elapsed_ms", "state", "display_mode", "firmware_version", "error_code",
       "error_description", "hardware_status_json", "system_status_json", "main_status_json"},
      capture.device_samples, options);
  written(2);
  write_table(
      paths[3],
      {"timestamp_utc", "elapsed_ms", "timeline_ms", "pattern_name", "roi_name", "value", "unit",
       "source", "frame_index", "channel", "raw_value", "pixel_count", "hardware_timestamp_ns"},
      capture.roi_samples, options);
  written(3);
  write_table(paths[4],
              {"timestamp_utc", "elapsed_ms", "path", "camera_id", "frame_index", "metadata_json"},
              capture.images, options);
  written(4);
  write_table(paths[5],
              {"timestamp_utc", "elapsed_ms", "source", "target", "edge", "event_type", "count",
               "measured", "delay_us", "pulse_width_us", "frame_index", "details_json"},
              capture.trigger_events, options);
  written(5);
  write_table(paths[6],
              {"timestamp_utc", "elapsed_ms", "adapter_id", "kind", "state", "simulated", "message",
               "details_json"},
              capture.integration_samples, options);
  written(6);

  // Performance rows are not recorded separately but extracted from the session's events. The same
  // rows feed the CSV, the JSON samples and the statistics, so the three agree.
  std::vector<Map> rows = extract_otf_performance_rows(capture.events);
  support::CsvWriter csv({.byte_order_mark = true});
  std::vector<std::string> columns{
      "timestamp_utc",      "elapsed_ms",        "job_kind",          "reuse_mode",
      "pattern_count",      "image_count",       "compression_names", "encoded_bytes",
      "uncompressed_bytes", "transferred_bytes", "chunk_count",       "average_mib_s",
      "t_encode_ms",        "t_usb_ms",          "t_validate_ms",     "t_start_ms",
      "software_total_ms",  "t_first_light_ms",  "start_to_light_ms", "first_light_source"};
  csv.write_row(columns);
  List samples;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    // A measurement the row does not hold becomes null and so an empty cell, which keeps it
    // distinct from a measured 0.
    for (const auto& c : columns) cells.push_back(cell(row.get(c, Value())));
    csv.write_row(cells);
    samples.emplace_back(row);
  }
  support::atomic_write(paths[7], csv.text(), options);
  written(7);

  Map performance{{"schema_version", 1},
                  {"session_id", h.session_id},
                  {"measurement_note", kPerformanceNote},
                  {"samples", std::move(samples)},
                  {"statistics", summarize_otf_performance(rows)}};
  support::atomic_write(paths[8], pretty_json(performance), options);
  written(8);

  // Last, so that a session.json always has every record it holds in the files beside it.
  write_session_document(paths[0], capture, options);
  written(0);
}

}  // namespace

std::vector<fs::path> export_session_capture(const SessionCapture& capture,
                                             const fs::path& directory,
                                             const SessionExportHooks& hooks,
                                             SessionExportFolder folder) {
  if (capture.header.session_id.empty()) throw ValueError("没有可导出的 Experiment Session");
  // The checkpoint folder's files are the program's own; a folder the operator chose holds files
  // that are not, and a link there means the file it names.
  support::AtomicWriteOptions options;
  options.replace_link = folder == SessionExportFolder::CHECKPOINT;
  std::vector<fs::path> paths;
  for (const std::string_view name : SESSION_EXPORT_FILE_NAMES) paths.push_back(directory / name);
  // Files finished so far, in writing order. Only the error text below uses it.
  std::vector<fs::path> done;
  try {
    std::error_code ec;
    // A folder that already exists is not an error here. Missing parent folders are created too.
    fs::create_directories(directory, ec);
    if (ec) throw OSError("cannot create " + directory.string() + ": " + ec.message(), ec.value());
    // The files belong together: one that would be refused refuses the export before the first of
    // them is written, rather than leaving a folder that mixes two sessions.
    for (const fs::path& path : paths) support::check_atomic_write(path, options);
    write_export_files(capture, paths, options, [&](std::size_t index) {
      // Noted before the hook runs, so if the hook itself throws an OSError, the message still
      // lists the file that was just written.
      done.push_back(paths[index]);
      if (hooks.file_written) hooks.file_written(paths[index]);
    });
  } catch (const OSError& error) {
    // Whoever reads the failure learns what the folder now holds.
    std::string text = error.what();
    // The added text says either that no file was written or which ones were. The original error
    // code is passed on, so callers can still tell the causes apart. Exceptions of other types
    // leave this function unchanged.
    if (done.empty()) {
      text += "\n\n未写入任何文件。";
    } else {
      text += "\n\n已写入的文件：";
      for (const fs::path& path : done) text += "\n" + path.string();
    }
    throw OSError(text, error.error_code());
  }
  return paths;
}

// Goes through the direct entries of the root and adds up what was removed. A missing or
// unreadable root gives 0, and an error midway ends the walk with the count so far, without
// throwing.
std::size_t remove_interrupted_checkpoint_writes(const fs::path& checkpoint_root) {
  std::size_t removed = 0;
  std::error_code ec;
  // A file or a link among the folders is passed over by the removal itself.
  for (fs::directory_iterator it(checkpoint_root, ec), end; !ec && it != end; it.increment(ec))
    removed += support::remove_interrupted_temporaries(it->path());
  return removed;
}

// ---------------------------------------------------------------------------------------------
// Review loading

namespace {

// Reads one record object: every key must be a field, every field without default present, and
// each value of its field's kind.
class RecordReader {
 public:
  // Keeps a pointer into the given value, so that value must outlive the reader. Use it in this
  // order: construct, read every field the record has, then call finish().
  RecordReader(const char* record, const Value& raw) : record_(record) {
    if (!raw.is_map())
      throw TypeError(std::string(record) + " record must be an object, not " + raw.type_name());
    map_ = &raw.as_map();
  }

  // Call once all fields were read: any key left over is not a field of the record.
  void finish() const {
    // Compares each key of the object with the names asked for so far. A field the reading
    // function forgot to ask for is therefore reported as unexpected, even if it is a real one.
    for (const auto& [k, v] : *map_) {
      std::string key = support::py_str(k);
      if (std::find(seen_.begin(), seen_.end(), key) == seen_.end())
        throw TypeError(std::string(record_) + ".__init__() got an unexpected keyword argument '" +
                        key + "'");
    }
  }

  // The fallback both makes the field optional and supplies its value. It applies only when the
  // key is missing: a key that is present with null goes on to the kind check and is refused.
  std::string text(const char* name, std::optional<std::string> fallback = std::nullopt) {
    const Value* v = take(name, fallback.has_value());
    if (!v) return *fallback;
    if (!v->is_text()) wrong(name, "str", *v);
    return v->as_text();
  }
  double real(const char* name) {
    const Value* v = take(name, false);
    // No test for a null pointer is needed, because take() throws when a required field is
    // missing.
    if (!v->is_number()) wrong(name, "float", *v);
    return v->as_double();
  }
  std::int64_t integer(const char* name, std::optional<std::int64_t> fallback = std::nullopt) {
    const Value* v = take(name, fallback.has_value());
    if (!v) return *fallback;
    if (!v->is_int()) wrong(name, "int", *v);
    return v->as_int();
  }
  bool flag(const char* name) {
    const Value* v = take(name, false);
    if (!v->is_bool()) wrong(name, "bool", *v);
    return v->as_bool();
  }
  Map mapping(const char* name) {
    // A missing mapping is an empty one, but an explicit null is refused, unlike in the optional
    // number readers.
    const Value* v = take(name, true);
    if (!v) return {};
    if (!v->is_map()) wrong(name, "dict", *v);
    return v->as_map();
  }
  std::optional<double> optional_real(const char* name) {
    const Value* v = take(name, true);
    // Missing and null mean the same here, which matches how opt() writes an absent number.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_number()) wrong(name, "float", *v);
    return v->as_double();
  }
  std::optional<std::int64_t> optional_integer(const char* name) {
    const Value* v = take(name, true);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_int()) wrong(name, "int", *v);
    return v->as_int();
  }
  // Stored as it was given (the recorder keeps frame indexes unchanged).
  Value any(const char* name) {
    const Value* v = take(name, true);
    return v ? *v : Value();
  }

 private:
  const Value* take(const char* name, bool optional) {
    // The name is noted before the lookup, whether or not the key exists, because finish() treats
    // the noted names as the complete list of fields.
    seen_.emplace_back(name);
    const Value* v = map_->find(name);
    if (!v && !optional)
      throw TypeError(std::string(record_) +
                      ".__init__() missing 1 required positional argument: '" + name + "'");
    return v;
  }
  // Marked as not returning, which is why the callers can use the value straight after the check
  // without a return of their own. A typical message is "SessionEvent.success must be bool, not
  // ..." followed by the kind found.
  [[noreturn]] void wrong(const char* name, const char* kind, const Value& v) const {
    throw TypeError(std::string(record_) + "." + name + " must be " + kind + ", not " +
                    v.type_name());
  }

  const char* record_;
  const Map* map_ = nullptr;
  std::vector<std::string> seen_;
};

template <class Record, class Read>
std::vector<Record> read_records(const Map& doc, const char* key, const char* record, Read read) {
  std::vector<Record> out;
  const Value* raw = doc.find(key);
  // A missing or null list loads as empty, so a document lacking one kind of record is still
  // accepted. Any other kind than a list is refused.
  if (!raw || raw->is_null()) return out;
  if (!raw->is_list())
    throw TypeError(std::string(key) + " must be a list, not " + raw->type_name());
  for (const auto& item : raw->as_list()) {
    RecordReader r(record, item);
    out.push_back(read(r));
    // Has to follow the read, since the reader only knows the field names once they have been
    // asked for. One bad record makes the whole load fail, and no partial list is returned.
    r.finish();
  }
  return out;
}

}  // namespace

// Throws OSError when the file cannot be read, ValueError when it is too large and TypeError when
// a value has the wrong shape. Top-level keys that are not looked up, such as schema_version, are
// ignored, while an unknown key inside a record is an error.
SessionSnapshot load_session(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) throw OSError("cannot read " + path.string() + ": " + ec.message(), ec.value());
  // Checked before reading, because the whole text and the parsed document are both held in
  // memory. A file of exactly the limit is still accepted.
  if (size > MAX_SESSION_JSON_BYTES)
    throw ValueError("Session JSON 文件过大：" + std::to_string(size) + " 字节，上限 " +
                     std::to_string(MAX_SESSION_JSON_BYTES) + " 字节");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("cannot read " + path.string(), errno);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  Value doc = support::parse_json(buffer.str());
  if (!doc.is_map()) throw TypeError("Session JSON 顶层必须是对象");
  const Map& m = doc.as_map();

  SessionSnapshot s;
  // More lenient than the record fields: a missing key gives an empty text, and a value of another
  // kind is converted to text, not refused.
  auto text = [&](const char* key) {
    const Value* v = m.find(key);
    return v ? support::py_str(*v) : std::string();
  };
  s.session_id = text("session_id");
  s.started_at_utc = text("started_at_utc");
  s.ended_at_utc = text("ended_at_utc");
  s.project_path = text("project_path");
  s.device_id = text("device_id");
  s.notes = text("notes");
  if (const Value* meta = m.find("metadata"); meta && !meta->is_null()) {
    if (!meta->is_map())
      throw TypeError(std::string("metadata must be a dict, not ") + meta->type_name());
    s.metadata = meta->as_map();
  }

  // Each of these reading functions has to ask for every key its to_value writes. If one is left
  // out, finish() refuses sessions that this program exported itself.
  s.events = read_records<SessionEvent>(m, "events", "SessionEvent", [](RecordReader& r) {
    SessionEvent e;
    e.timestamp_utc = r.text("timestamp_utc");
    e.elapsed_ms = r.real("elapsed_ms");
    e.category = r.text("category");
    e.action = r.text("action");
    e.success = r.flag("success");
    e.message = r.text("message", "");
    e.details = r.mapping("details");
    return e;
  });
  s.device_samples = read_records<DeviceStateSample>(
      m, "device_samples", "DeviceStateSample", [](RecordReader& r) {
        DeviceStateSample d;
        d.timestamp_utc = r.text("timestamp_utc");
        d.elapsed_ms = r.real("elapsed_ms");
        d.state = r.text("state");
        d.display_mode = r.text("display_mode", "");
        d.firmware_version = r.text("firmware_version", "");
        // May be missing and then counts as 0, whereas the count of a trigger event further down
        // is required.
        d.error_code = r.integer("error_code", 0);
        d.error_description = r.text("error_description", "");
        d.hardware_status = r.mapping("hardware_status");
        d.system_status = r.mapping("system_status");
        d.main_status = r.mapping("main_status");
        return d;
      });
  s.roi_samples =
      read_records<ROITraceSample>(m, "roi_samples", "ROITraceSample", [](RecordReader& r) {
        ROITraceSample t;
        t.timestamp_utc = r.text("timestamp_utc");
        t.elapsed_ms = r.real("elapsed_ms");
        t.timeline_ms = r.real("timeline_ms");
        t.pattern_name = r.text("pattern_name");
        t.roi_name = r.text("roi_name");
        t.value = r.real("value");
        t.unit = r.text("unit");
        t.source = r.text("source");
        // Taken over in whatever kind the file holds, since the recorder also keeps frame indexes
        // that are not whole numbers.
        t.frame_index = r.any("frame_index");
        t.channel = r.text("channel", "");
        t.raw_value = r.optional_real("raw_value");
        t.pixel_count = r.optional_integer("pixel_count");
        t.hardware_timestamp_ns = r.optional_integer("hardware_timestamp_ns");
        return t;
      });
  s.images = read_records<ImageRecord>(m, "images", "ImageRecord", [](RecordReader& r) {
    ImageRecord i;
    i.timestamp_utc = r.text("timestamp_utc");
    i.elapsed_ms = r.real("elapsed_ms");
    i.path = r.text("path");
    i.camera_id = r.text("camera_id", "");
    i.frame_index = r.any("frame_index");
    i.metadata = r.mapping("metadata");
    return i;
  });
  s.trigger_events = read_records<TriggerEventSample>(
      m, "trigger_events", "TriggerEventSample", [](RecordReader& r) {
        TriggerEventSample t;
        t.timestamp_utc = r.text("timestamp_utc");
        t.elapsed_ms = r.real("elapsed_ms");
        t.source = r.text("source");
        t.target = r.text("target");
        t.edge = r.text("edge");
        t.event_type = r.text("event_type");
        t.count = r.integer("count");
        t.measured = r.flag("measured");
        t.delay_us = r.optional_integer("delay_us");
        t.pulse_width_us = r.optional_integer("pulse_width_us");
        t.frame_index = r.any("frame_index");
        t.details = r.mapping("details");
        return t;
      });
  s.integration_samples = read_records<IntegrationStateSample>(
      m, "integration_samples", "IntegrationStateSample", [](RecordReader& r) {
        IntegrationStateSample i;
        i.timestamp_utc = r.text("timestamp_utc");
        i.elapsed_ms = r.real("elapsed_ms");
        i.adapter_id = r.text("adapter_id");
        i.kind = r.text("kind");
        i.state = r.text("state");
        i.simulated = r.flag("simulated");
        i.message = r.text("message", "");
        i.details = r.mapping("details");
        return i;
      });
  return s;
}

}  // namespace dlpc900::domain
