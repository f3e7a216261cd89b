/*
 * Models pulse trains as delay and width pairs, checks their limits, and converts them to and from
 * dictionaries, CSV and JSON files. Each way in, whether dictionary, file or random generator,
 * fills a plain struct and ends in validate(), and the serialising and exporting functions
 * validate again before producing anything. Times inside a waveform are relative to the end of the
 * previous pulse; absolute times appear only in the step outline and the adapter payload, both
 * built with a running cursor. The dictionary form is the common base of the fingerprint, the AWF
 * file and the project list.
 */
#include "dlpc900/domain/waveform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/mt19937.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::domain {
namespace fs = std::filesystem;
using support::char_count;
using support::List;
using support::Map;
using support::py_strip;
using support::Value;

namespace {

// Both helpers render the value as text and parse that text, so a number and a string holding the
// same digits take the same path. Whatever the parser refuses surfaces as its own error for the
// caller to wrap.
std::int64_t int_via_text(const Value& v) { return support::py_int(Value(py_str(v))); }
double float_via_text(const Value& v) { return support::py_float(Value(py_str(v))); }

// The error's text as str(error) gives it.
std::string error_text(const Error& e) { return e.what(); }

Value get(const Map& m, std::string_view key, const Value& fallback) {
  return m.get(key, fallback);
}

// Marked noreturn so that callers can use it as the last step of a failed check. The code goes
// into the message and also travels as the exception's own field.
[[noreturn]] void raise_os_error(int error_code, const fs::path& path) {
  throw OSError(support::format("[Errno %d] %s: %s", error_code, std::strerror(error_code),
                                support::repr_text(path.string())),
                error_code);
}

// Reads an imported file whole, refusing oversized ones before reading them.
std::string read_bounded(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) raise_os_error(errno, path);
  // The limit is inclusive: a file of exactly 5242880 bytes is accepted.
  if (st.st_size > MAX_WAVEFORM_FILE_BYTES) throw ValueError("波形文件超过 5242880 字节上限");
  std::ifstream in(path, std::ios::binary);
  // The stream library is not required to set errno when opening fails, so a zero falls back to
  // EIO instead of reporting success as the cause.
  if (!in) raise_os_error(errno ? errno : EIO, path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) raise_os_error(EIO, path);
  // The file may have grown between stat and read.
  if (static_cast<std::int64_t>(data.size()) > MAX_WAVEFORM_FILE_BYTES)
    throw ValueError("波形文件超过 5242880 字节上限");
  support::check_utf8(data);
  // A leading UTF-8 byte order mark would otherwise stick to the first CSV column name, which then
  // matches none of the expected headers, or stand before the opening brace of the JSON.
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  return data;
}

// The finite test is needed besides the range: NaN compares false with both bounds and would slip
// through them.
void check_amplitude(double amplitude) {
  if (!std::isfinite(amplitude) || amplitude < 0.0 || amplitude > 100.0)
    throw ValueError("脉冲幅值必须是 0..100% 的有限数");
}

void check_unique(const std::vector<AdvancedWaveform>& waveforms) {
  std::set<std::string> seen;
  for (const auto& w : waveforms) {
    if (!seen.insert(w.waveform_id).second) throw ValueError("高级波形 ID 必须唯一");
  }
}

}  // namespace

// These texts are written to files and enter the fingerprint, so changing one makes stored
// waveforms unreadable and alters their hashes.
std::string_view waveform_target_value(WaveformTarget target) {
  switch (target) {
    case WaveformTarget::EXTERNAL_LIGHT:
      return "external_light_percent";
    case WaveformTarget::DAQ_ANALOG:
      return "daq_analog_percent";
    case WaveformTarget::TTL_GATE:
      return "ttl_gate";
  }
  return "";
}

// Searches by calling waveform_target_value, so both directions share one set of texts. The list
// of targets is written out by hand: a new target has to be added here too, or it could be saved
// but not loaded.
WaveformTarget waveform_target_from_value(std::string_view value) {
  for (auto t :
       {WaveformTarget::EXTERNAL_LIGHT, WaveformTarget::DAQ_ANALOG, WaveformTarget::TTL_GATE}) {
    if (waveform_target_value(t) == value) return t;
  }
  throw ValueError("未知的波形目标：" + support::shown_value(value));
}

// ---- WaveformPulse -------------------------------------------------------------------------

void WaveformPulse::validate() const {
  // A delay of 0 is allowed and makes a pulse follow the previous one without a gap, while a width
  // of 0 is not, so each pulse lasts at least 1 us.
  if (delay_before_us < 0 || delay_before_us > MAX_SEGMENT_US)
    throw ValueError("脉冲前间隔必须在 0..16777215 μs");
  if (width_us < 1 || width_us > MAX_SEGMENT_US) throw ValueError("脉宽必须在 1..16777215 μs");
  check_amplitude(amplitude_percent);
}

Value WaveformPulse::to_dict() const {
  validate();
  return Map{{"delay_before_us", delay_before_us},
             {"width_us", width_us},
             {"amplitude_percent", amplitude_percent}};
}

// Missing fields take the struct's defaults: no delay, 1 us, 100 percent. Conversion errors are
// rethrown as ValueError with a pulse prefix, whereas range errors from validate() lie outside the
// try block and keep their own text.
WaveformPulse WaveformPulse::from_dict(const Value& raw) {
  if (!raw.is_map()) throw TypeError("波形字段必须是对象");
  const Map& m = raw.as_map();
  WaveformPulse p;
  try {
    p.delay_before_us = int_via_text(get(m, "delay_before_us", Value(0)));
    p.width_us = int_via_text(get(m, "width_us", Value(1)));
    p.amplitude_percent = float_via_text(get(m, "amplitude_percent", Value(100.0)));
  } catch (const ValueError& e) {
    throw ValueError("波形脉冲字段无效：" + error_text(e));
  } catch (const TypeError& e) {
    throw ValueError("波形脉冲字段无效：" + error_text(e));
  }
  p.validate();
  return p;
}

// ---- AdvancedWaveform ----------------------------------------------------------------------

void AdvancedWaveform::validate() const {
  // Lengths are taken from the stripped text, so an ID or name of spaces alone counts as 0 and is
  // refused. The members themselves are not changed.
  const size_t id_length = char_count(py_strip(waveform_id));
  if (id_length < 1 || id_length > 128) throw ValueError("波形 ID 必须为 1..128 个字符");
  const size_t name_length = char_count(py_strip(name));
  if (name_length < 1 || name_length > 256) throw ValueError("波形名称必须为 1..256 个字符");
  if (pulses.empty() || pulses.size() > static_cast<size_t>(MAX_WAVEFORM_PULSES))
    throw ValueError("波形必须包含 1..10000 个脉冲");
  for (const auto& p : pulses) p.validate();
  if (repeat_count < 1 || repeat_count > MAX_REPEAT_COUNT)
    throw ValueError("重复次数必须在 1..1000000");
  // Exact comparison works here because 0 and 100 are represented exactly in a double; 99.9 is
  // refused for a gate, though it is a valid amplitude for the other targets.
  if (target == WaveformTarget::TTL_GATE) {
    for (const auto& p : pulses) {
      if (p.amplitude_percent != 0.0 && p.amplitude_percent != 100.0)
        throw ValueError("TTL 波形幅值只能为 0% 或 100%");
    }
  }
}

// Cannot overflow for a valid waveform: 10000 pulses of at most 2 * 16777215 us give 335544300000
// us, and a million repeats about 3.4e17, well below the 64-bit limit of about 9.2e18.
std::int64_t AdvancedWaveform::cycle_us() const {
  std::int64_t total = 0;
  for (const auto& p : pulses) total += p.delay_before_us + p.width_us;
  return total;
}

Value AdvancedWaveform::to_dict() const {
  validate();
  List pulse_list;
  pulse_list.reserve(pulses.size());
  for (const auto& p : pulses) pulse_list.push_back(p.to_dict());
  return Map{{"id", waveform_id},
             {"name", py_strip(name)},
             {"target", waveform_target_value(target)},
             {"repeat_count", repeat_count},
             {"generator", generator},
             {"pulses", std::move(pulse_list)}};
}

// Wrong types of the outer object or of the pulse list throw TypeError directly. Anything that
// fails while the fields are read becomes a ValueError with the waveform prefix, including errors
// from a single pulse. The final validate() runs outside the try block, so its messages carry no
// prefix.
AdvancedWaveform AdvancedWaveform::from_dict(const Value& raw) {
  if (!raw.is_map()) throw TypeError("波形字段必须是对象");
  const Map& m = raw.as_map();
  const Value pulses_raw = get(m, "pulses", Value(List{}));
  if (!pulses_raw.is_list()) throw TypeError("waveform.pulses 必须是列表");
  AdvancedWaveform w;
  try {
    w.waveform_id = py_strip(py_str(get(m, "id", Value(""))));
    w.name = py_strip(py_str(get(m, "name", Value(""))));
    w.target =
        waveform_target_from_value(py_str(get(m, "target", Value("external_light_percent"))));
    for (const Value& item : pulses_raw.as_list()) {
      if (!item.is_map()) throw TypeError("波形字段必须是对象");
      w.pulses.push_back(WaveformPulse::from_dict(item));
    }
    w.repeat_count = int_via_text(get(m, "repeat_count", Value(1)));
    const Value generator = get(m, "generator", Value());
    // A missing or null generator leaves the map empty, meaning the origin of the pulses is
    // unknown; anything else must be a map.
    if (!generator.is_null()) {
      if (!generator.is_map()) throw TypeError("波形字段必须是对象");
      w.generator = generator.as_map();
    }
  } catch (const ValueError& e) {
    throw ValueError("高级波形无效：" + error_text(e));
  } catch (const TypeError& e) {
    throw ValueError("高级波形无效：" + error_text(e));
  }
  w.validate();
  return w;
}

// ---- Generation ----------------------------------------------------------------------------

void PulseTrainSpec::validate() const {
  if (pulse_count < 1 || pulse_count > MAX_WAVEFORM_PULSES)
    throw ValueError("脉冲数必须在 1..10000");
  check_amplitude(amplitude_percent);
  if (initial_delay_us < 0 || initial_delay_us > MAX_SEGMENT_US)
    throw ValueError("初始延时超出范围");
  // Checking min against its floor, max against its ceiling and min against max is enough to keep
  // both ends in range. Equal ends are allowed and give a fixed width.
  if (width_min_us < 1 || width_min_us > width_max_us || width_max_us > MAX_SEGMENT_US)
    throw ValueError("随机脉宽范围无效");
  if (interval_min_us < 0 || interval_min_us > interval_max_us || interval_max_us > MAX_SEGMENT_US)
    throw ValueError("随机间隔范围无效");
  // The upper bound is 2**32 - 1, the largest value that fits the single 32-bit word used as the
  // key.
  if (seed < 0 || seed > 4294967295LL) throw ValueError("随机种子必须在 0..4294967295");
}

// The result doubles as the generator record of a generated waveform, where "type" tells it apart
// from a CSV import.
Value PulseTrainSpec::to_dict() const {
  validate();
  return Map{{"type", "pulse_train"},
             {"pulse_count", pulse_count},
             {"amplitude_percent", amplitude_percent},
             {"initial_delay_us", initial_delay_us},
             {"width_min_us", width_min_us},
             {"width_max_us", width_max_us},
             {"interval_min_us", interval_min_us},
             {"interval_max_us", interval_max_us},
             {"seed", seed}};
}

// Builds a train that depends on the specification alone: the same settings and seed give the same
// pulses. ID, name, target and repeat count are attached without influencing the draws.
AdvancedWaveform generate_pulse_train(std::string waveform_id, std::string name,
                                      WaveformTarget target, const PulseTrainSpec& spec,
                                      std::int64_t repeat_count) {
  // Must come first: a negative pulse count would turn into a huge size in reserve(), and the seed
  // has to be in range before the generator takes it.
  spec.validate();
  // A one-word key: seeds 0..2**32-1 seed exactly as the reference array initialisation does.
  support::MT19937 rng(spec.seed);
  AdvancedWaveform w;
  w.waveform_id = std::move(waveform_id);
  w.name = std::move(name);
  w.target = target;
  w.repeat_count = repeat_count;
  w.pulses.reserve(static_cast<size_t>(spec.pulse_count));
  // The order of draws is part of the result. The first pulse draws a width only, later ones an
  // interval and then a width, so three pulses make five draws. Swapping the two calls would
  // change the output for existing seeds.
  for (std::int64_t i = 0; i < spec.pulse_count; ++i) {
    WaveformPulse p;
    // Draws happen even when min equals max, so the sequence does not depend on the ranges.
    p.delay_before_us =
        i == 0 ? spec.initial_delay_us : rng.randint(spec.interval_min_us, spec.interval_max_us);
    p.width_us = rng.randint(spec.width_min_us, spec.width_max_us);
    p.amplitude_percent = spec.amplitude_percent;
    w.pulses.push_back(p);
  }
  w.generator = spec.to_dict().as_map();
  // Catches what the specification cannot know, such as a TTL target combined with an amplitude of
  // 50 percent or a blank name.
  w.validate();
  return w;
}

std::vector<std::pair<std::int64_t, double>> waveform_step_points(
    const AdvancedWaveform& waveform) {
  std::vector<std::pair<std::int64_t, double>> points;
  // One starting point plus four corners for each pulse. A pulse with delay 10, width 5 and level
  // 80 gives (0,0), (10,0), (10,80), (15,80), (15,0). Two points share a time at each edge so that
  // a line plot draws it vertical. One pass is covered; repeat_count plays no part.
  points.reserve(1 + 4 * waveform.pulses.size());
  points.emplace_back(0, 0.0);
  std::int64_t t = 0;
  for (const auto& p : waveform.pulses) {
    t += p.delay_before_us;
    points.emplace_back(t, 0.0);
    points.emplace_back(t, p.amplitude_percent);
    t += p.width_us;
    points.emplace_back(t, p.amplitude_percent);
    points.emplace_back(t, 0.0);
  }
  return points;
}

// Replaces relative delays with absolute start times inside one pass. Pulses of delay 10, width 5
// and delay 3, width 2 start at 10 and 18, and the cycle is 20; with three repeats total_us is 60
// while segments still lists two entries.
Value compile_adapter_waveform(const AdvancedWaveform& waveform) {
  waveform.validate();
  List segments;
  segments.reserve(waveform.pulses.size());
  std::int64_t cursor = 0;
  for (size_t i = 0; i < waveform.pulses.size(); ++i) {
    const auto& p = waveform.pulses[i];
    cursor += p.delay_before_us;
    segments.push_back(Map{{"index", static_cast<std::int64_t>(i)},
                           {"start_us", cursor},
                           {"width_us", p.width_us},
                           {"amplitude_percent", p.amplitude_percent}});
    cursor += p.width_us;
  }
  // The sha256 entry is the hash of the waveform's own dictionary form, not of this map, so it
  // matches waveform_fingerprint() and cannot be recomputed from the payload alone.
  return Map{{"format", AWF_FORMAT},
             {"version", AWF_VERSION},
             {"id", waveform.waveform_id},
             {"name", waveform.name},
             {"target", waveform_target_value(waveform.target)},
             {"repeat_count", waveform.repeat_count},
             {"cycle_us", waveform.cycle_us()},
             {"total_us", waveform.total_us()},
             {"segments", std::move(segments)},
             {"sha256", waveform_fingerprint(waveform)}};
}

// The dictionary includes ID, name and generator record. Two waveforms with identical pulses
// therefore get different fingerprints if one was generated and the other imported.
std::string waveform_fingerprint(const AdvancedWaveform& waveform) {
  return support::fingerprint(waveform.to_dict(), /*ensure_ascii=*/false);
}

// ---- Files ---------------------------------------------------------------------------------

void export_waveform_csv(const AdvancedWaveform& waveform, const fs::path& path) {
  // The table holds pulses only. Target, repeat count and generator record are not written, so
  // they do not survive a round trip through CSV.
  waveform.validate();
  support::CsvWriter writer;
  writer.write_row({"index", "delay_before_us", "width_us", "amplitude_percent"});
  for (size_t i = 0; i < waveform.pulses.size(); ++i) {
    const auto& p = waveform.pulses[i];
    // The index counts from 1 and is for readers; the importer ignores it. Amplitudes keep nine
    // significant digits, so 33.33333333333 is written as 33.3333333.
    const std::vector<std::string> row = {std::to_string(i + 1), std::to_string(p.delay_before_us),
                                          std::to_string(p.width_us),
                                          support::format("%.9g", p.amplitude_percent)};
    writer.write_row(row);
  }
  support::atomic_write(path, writer.text(), {.create_parents = true});
}

// Columns are found by header name, so their order is free and extra columns are ignored. A name
// passed by the caller is used as given; otherwise the stripped file name without its extension
// serves.
AdvancedWaveform import_waveform_csv(const fs::path& path, std::string waveform_id,
                                     std::optional<std::string> name, WaveformTarget target) {
  const std::string text = read_bounded(path);
  const auto rows = support::read_csv(text);
  // The first line is the header, as a dictionary reader takes it; a repeated column name keeps
  // its last position.
  std::optional<size_t> delay_col, width_col, amplitude_col;
  if (!rows.empty()) {
    const auto& header = rows.front();
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == "delay_before_us") delay_col = i;
      if (header[i] == "width_us") width_col = i;
      if (header[i] == "amplitude_percent") amplitude_col = i;
    }
  }
  if (!delay_col || !width_col || !amplitude_col)
    throw ValueError("CSV 必须包含 delay_before_us、width_us、amplitude_percent 列");

  std::vector<WaveformPulse> pulses;
  // Used in error messages alone. The header is row 1 and blank lines are not counted: with a
  // blank line after the header, the first data row is still reported as row 2.
  int row_number = 1;
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row.empty()) continue;  // blank line
    ++row_number;
    // Tested before parsing, so the row after the 10000th pulse stops the import whatever it
    // contains.
    if (pulses.size() >= static_cast<size_t>(MAX_WAVEFORM_PULSES))
      throw ValueError("CSV 脉冲数超过 10000");
    // A row shorter than the header reads as if its missing cells were empty. An empty delay or
    // amplitude becomes 0, which is valid, but an empty width becomes 0 and is refused by
    // validate().
    auto cell = [&](size_t col) -> std::string { return col < row.size() ? row[col] : ""; };
    try {
      WaveformPulse p;
      const std::string delay = cell(*delay_col), width = cell(*width_col),
                        amplitude = cell(*amplitude_col);
      p.delay_before_us = delay.empty() ? 0 : support::py_int(Value(delay));
      p.width_us = width.empty() ? 0 : support::py_int(Value(width));
      p.amplitude_percent = amplitude.empty() ? 0.0 : support::py_float(Value(amplitude));
      p.validate();
      pulses.push_back(p);
    } catch (const ValueError& e) {
      throw ValueError(support::format("CSV 第 %d 行无效：%s", row_number, error_text(e)));
    } catch (const TypeError& e) {
      throw ValueError(support::format("CSV 第 %d 行无效：%s", row_number, error_text(e)));
    }
  }

  AdvancedWaveform w;
  w.waveform_id = std::move(waveform_id);
  w.name = name ? *name : py_strip(path.stem().string());
  w.target = target;
  w.pulses = std::move(pulses);
  w.repeat_count = 1;
  // Records the file name without its directory.
  w.generator = Map{{"type", "csv_import"}, {"source_name", path.filename().string()}};
  // Also refuses a file that has a header but no data rows, because a waveform needs at least one
  // pulse.
  w.validate();
  return w;
}

// The waveform sits inside an envelope with format and version, which the importer checks before
// it looks at the content. to_dict() validates while the document is being built, so an invalid
// waveform throws before anything is written.
void export_waveform_awf(const AdvancedWaveform& waveform, const fs::path& path) {
  const Value document =
      Map{{"format", AWF_FORMAT}, {"version", AWF_VERSION}, {"waveform", waveform.to_dict()}};
  std::string text = support::dump_json(document, {.indent = 2, .ensure_ascii = false});
  text += '\n';
  support::atomic_write(path, text, {.create_parents = true});
}

AdvancedWaveform import_waveform_awf(const fs::path& path) {
  const std::string text = read_bounded(path);
  Value document;
  try {
    document = support::parse_json(text);
  } catch (const ValueError& e) {
    throw ValueError("AWF JSON 无效：" + error_text(e));
  }
  if (!document.is_map()) throw TypeError("波形字段必须是对象");
  const Map& m = document.as_map();
  const Value* format = m.find("format");
  if (format == nullptr || !format->is_text() || format->as_text() != AWF_FORMAT)
    throw ValueError("不是 Quorvel AWF 文件");
  // Starts at a value that cannot equal AWF_VERSION, so a failed conversion ends in the same
  // refusal as a missing version, which reads as 0.
  std::int64_t version = -1;
  try {
    version = support::py_int(get(m, "version", Value(0)));
  } catch (const Error&) {
    // An unreadable version is as unsupported as a wrong one.
  }
  if (version != AWF_VERSION) throw ValueError("不支持的 AWF 版本");
  const Value body = get(m, "waveform", Value());
  if (!body.is_map()) throw TypeError("波形字段必须是对象");
  return AdvancedWaveform::from_dict(body);
}

// ---- Project list --------------------------------------------------------------------------

Value waveforms_to_dict(const std::vector<AdvancedWaveform>& waveforms) {
  List out;
  out.reserve(waveforms.size());
  // Uniqueness is enforced on writing as well as on reading, so a project cannot be saved with IDs
  // that would stop it from loading.
  std::set<std::string> seen;
  for (const auto& w : waveforms) {
    out.push_back(w.to_dict());
    if (!seen.insert(w.waveform_id).second) throw ValueError("高级波形 ID 必须唯一");
  }
  return out;
}

std::vector<AdvancedWaveform> waveforms_from_dict(const Value& raw) {
  // Null stands for a project without waveforms and gives an empty list rather than an error.
  if (raw.is_null()) return {};
  if (!raw.is_list()) throw TypeError("advanced_waveforms 必须是列表");
  const List& items = raw.as_list();
  // Checked before any item is built, so an oversized list costs no parsing.
  if (items.size() > static_cast<size_t>(MAX_PROJECT_WAVEFORMS))
    throw ValueError("项目最多保存 256 个高级波形");
  std::vector<AdvancedWaveform> out;
  out.reserve(items.size());
  for (const Value& item : items) {
    if (!item.is_map()) throw TypeError("波形字段必须是对象");
    out.push_back(AdvancedWaveform::from_dict(item));
  }
  check_unique(out);
  return out;
}

}  // namespace dlpc900::domain
