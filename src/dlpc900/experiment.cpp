#include "dlpc900/experiment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <type_traits>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/remote_control.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/yaml.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900 {

using pattern_model::Pattern;
using pattern_model::PatternPtr;
using pattern_model::ProjectedImageLayer;
using pattern_model::ROI;
using pattern_model::ROIPtr;
using support::List;
using support::Map;
using support::Value;

namespace {

constexpr std::int64_t kMaxExternalTriggerPeriodUs = 2147483647;
constexpr double kFrameMaxX = 1919;
constexpr double kFrameMaxY = 1079;

const Value kNull;

std::string field_message(std::string_view field, std::string_view tail) {
  return "Experiment field '" + std::string(field) + "' " + std::string(tail);
}

// The value under `key`, null when absent.
const Value& get(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  return v ? *v : kNull;
}

std::string path_of(std::string_view base, std::string_view key) {
  return std::string(base) + "." + std::string(key);
}

std::string indexed(std::string_view base, std::size_t index) {
  return std::string(base) + "[" + std::to_string(index) + "]";
}

// A bound as the messages print it: 100 rather than 100.0.
std::string shortest(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<std::int64_t>(value));
  return support::repr_float(value);
}

std::string with_commas(std::int64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, first);
  for (std::size_t i = first; i < digits.size(); i += 3) out.append(",").append(digits, i, 3);
  return out;
}

// Refuses more records of one kind than a project file has room for (see MAX_PROJECT_RECORDS).
void check_record_count(std::size_t count, std::string_view records) {
  if (count > static_cast<std::size_t>(MAX_PROJECT_RECORDS))
    throw ValueError(
        support::format("Experiment file contains %d %s; a project file can hold at most %d",
                        static_cast<std::int64_t>(count), records, MAX_PROJECT_RECORDS));
}

// The items of the list under `key` of every mapping among `items`, counted without reading them;
// other shapes are left for the reading to refuse.
std::size_t nested_count(const List& items, std::string_view key) {
  std::size_t count = 0;
  for (const Value& item : items) {
    if (!item.is_map()) continue;
    const Value* nested = item.as_map().find(key);
    if (nested && nested->is_list()) count += nested->as_list().size();
  }
  return count;
}

// Section rule: empty values (null, false, "", 0, empty collections) read as an empty mapping.
Map section(const Value& value, std::string_view field) {
  if (value.is_map()) return value.as_map();
  if (!value.truthy()) return Map{};
  throw ValueError(field_message(field, "must be a mapping"));
}

// List rule for a key: absent reads as empty, null is refused.
const List& list_at(const Map& map, std::string_view key, std::string_view field) {
  static const List kEmpty;
  const Value* v = map.find(key);
  if (!v) return kEmpty;
  return _require_list(*v, field);
}

std::string range_text(std::int64_t low, std::int64_t high) {
  return std::to_string(low) + ".." + std::to_string(high);
}

// A field path for a message: the text itself, or a call that composes it, so that paths are
// built only when a message needs one (a file holds hundreds of thousands of fields).
template <class Field>
std::string field_text(const Field& field) {
  if constexpr (std::is_invocable_v<const Field&>)
    return field();
  else
    return std::string(field);
}

// Integer fields take what reads as an integer with no change: an integer, or one written as a
// float (5000.0, as a script's dump writes it) or as text ('5000'). A fraction would be cut and
// true/false would count as 1/0, so the pages would show, save and send another value than the
// file holds: both are refused. An integer too wide for 64 bits gets the field's range; otherwise
// the range is the caller's (or the record's own) to test.
template <class Field>
Value exact_integer(const Value& value, const Field& field) {
  std::optional<Value> number = value.is_bool() ? std::nullopt : support::exact_int(value);
  if (!number) throw TypeError(field_message(field_text(field), "must be an integer"));
  return std::move(*number);
}

// An integer that reads exactly, as 64 bits; one beyond them stands at the nearer end, outside the
// ranges of the records that take these values, so that the record reports its own range.
template <class Field>
std::int64_t saturated_integer(const Value& value, const Field& field) {
  const Value number = exact_integer(value, field);
  if (!number.is_big_int()) return number.as_int();
  return number.int_text().starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                            : std::numeric_limits<std::int64_t>::max();
}

template <class Field>
std::int64_t integer_kind(const Value& value, const Field& field, std::int64_t low,
                          std::int64_t high) {
  const Value number = exact_integer(value, field);
  if (number.is_big_int())
    throw ValueError(field_message(field_text(field), "must be " + range_text(low, high)));
  return number.as_int();
}

template <class Field>
std::int64_t integer_within(const Value& value, const Field& field, std::int64_t low,
                            std::int64_t high) {
  const std::int64_t number = integer_kind(value, field, low, high);
  if (number < low || number > high)
    throw ValueError(field_message(field_text(field), "must be " + range_text(low, high)));
  return number;
}

// True/false fields take YAML's boolean forms, null (which has always read as false) and the
// integers 0 and 1. Any other value is refused rather than taken by its truth value: the quoted
// text 'false' is true, and 2 would be saved back as true.
template <class Field>
bool exact_flag(const Value& value, const Field& field) {
  if (value.is_bool()) return value.as_bool();
  if (value.is_null()) return false;
  if (value.is_int() && value == Value(0)) return false;
  if (value.is_int() && value == Value(1)) return true;
  throw TypeError(field_message(field_text(field), "must be true or false"));
}

// A decimal number as its sign, significant digits and the power of ten of its last digit, so
// that two texts of one value compare equal ("1e-06" and "0.000001"); nothing for other text.
std::optional<std::string> decimal_key(std::string_view text) {
  std::string digits;
  std::int64_t exponent = 0;
  bool negative = false, point = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '_') continue;
    if (text[i] == '.' && !point) {
      point = true;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    digits += text[i];
    if (point) --exponent;
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size()) {
    std::string_view power = text.substr(i + 1);
    if (!power.empty() && power[0] == '+') power.remove_prefix(1);
    std::int64_t shift = 0;
    const auto [end, ec] = std::from_chars(power.data(), power.data() + power.size(), shift);
    if (ec != std::errc() || end != power.data() + power.size()) return std::nullopt;
    exponent += shift;
  }
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return std::string("0");
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return std::string(negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// The real a value stands for when reading it changes nothing: a real, an integer that a real
// holds exactly, or numeric text whose digits a real keeps (' 0.5', '1e-06'; 'nan' and 'inf' read
// as themselves, for the record to judge). Nothing for what is no number at all: true/false
// (which would read as 1.0/0.0), lists, mappings and other text. A number that a real cannot hold
// as written (2^53 + 1, an integer beyond 64 bits, text with more digits than a real keeps) would
// be shown, used and saved as another value: it is refused naming the field.
template <class Field>
std::optional<double> exact_real(const Value& value, const Field& field) {
  if (value.is_float()) return value.as_double();
  const auto inexact = [&] {
    return ValueError(
        field_message(field_text(field), "must be a number that a real holds as written"));
  };
  if (value.is_int()) {
    double number = 0.0;
    try {
      number = value.as_double();
    } catch (const Error&) {
      throw inexact();
    }
    const std::optional<Value> back = support::exact_int(Value(number));
    if (!back || !(*back == value)) throw inexact();
    return number;
  }
  if (!value.is_text()) return std::nullopt;
  double number = 0.0;
  try {
    number = support::py_float(value);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return number;
  const auto written = decimal_key(support::py_strip(value.as_text()));
  if (!written || written != decimal_key(support::repr_float(number))) throw inexact();
  return number;
}

// A real field: what reads exactly as a real, or a refusal naming the field.
template <class Field>
double real_number(const Value& value, const Field& field) {
  const std::optional<double> number = exact_real(value, field);
  if (!number) throw TypeError(field_message(field_text(field), "must be a number"));
  return *number;
}

bool flag(const Map& map, std::string_view key, bool fallback, std::string_view base) {
  const Value* v = map.find(key);
  const auto path = [&] { return path_of(base, key); };
  return v ? exact_flag(*v, path) : fallback;
}

std::int64_t integer(const Map& map, std::string_view key, std::int64_t fallback,
                     std::string_view base, std::int64_t low, std::int64_t high) {
  const Value* v = map.find(key);
  const auto path = [&] { return path_of(base, key); };
  return v ? integer_within(*v, path, low, high) : fallback;
}

// A real field that the pattern model later normalises as an angle, which refuses NaN and
// infinity: refused here, so that the file does not open and then fail on its first use.
double finite_real(const Map& map, std::string_view key, double fallback, std::string_view base) {
  const Value* v = map.find(key);
  if (!v) return fallback;
  const double number = real_number(*v, path_of(base, key));
  if (!std::isfinite(number)) throw ValueError(field_message(path_of(base, key), "must be finite"));
  return number;
}

// The layer's resampling and transform mode, by the same rules as the pattern's own keys: the
// layer's values become those keys as soon as it is the active one.
std::string resampling_at(const Map& map, std::string_view key, std::string_view base) {
  const Value* v = map.find(key);
  if (!v) return "lanczos";
  if (!v->is_text() || (v->as_text() != "nearest" && v->as_text() != "lanczos"))
    throw ValueError(field_message(path_of(base, key), "must be nearest or lanczos"));
  return v->as_text();
}

std::string transform_mode_at(const Map& map, std::string_view key, std::string_view base) {
  const Value* v = map.find(key);
  if (!v) return "fit";
  bool known = false;
  if (v->is_text())
    for (auto candidate : pattern_model::SOURCE_TRANSFORM_MODES)
      known = known || candidate == v->as_text();
  if (!known) throw ValueError(field_message(path_of(base, key), "is invalid"));
  return v->as_text();
}

// The block load by the rules of every other field: a value that reads exactly, or a refusal
// naming the field ('false' is no false, 2.5 no block). The strip's ranges are the record's own.
DmdBlockLoadConfig read_block_load(const Map& m) {
  constexpr std::string_view kField = "sequence.dmd_block_load";
  const auto whole = [&](std::string_view key, std::int64_t fallback) -> std::int64_t {
    const Value* v = m.find(key);
    return v ? saturated_integer(*v, [&] { return path_of(kField, key); }) : fallback;
  };
  const bool enabled = flag(m, "enabled", false, kField);
  const std::int64_t start = whole("start_block", 0);
  const std::int64_t count = whole("block_count", DLP6500_DMD_BLOCKS);
  return DmdBlockLoadConfig(enabled, start, count);
}

// Where the flags, whole numbers, reals and texts lie in a record that the file embeds and that
// reads itself: its own reading would take a flag by its truth value ('false' and 2 are true),
// cut a whole number's fraction (128.5 is 128), take true as the real 1.0 or round a real's
// digits, and write a list given for a name as its JSON text, so the pages would show, save and
// use another value than the file holds. `optional` names the keys for which null (and empty
// text) means absent; any other null is refused. `grids` names lists of lists of reals (points,
// matrices); `nested` the mappings, or lists of mappings, under a key.
struct RecordShape {
  std::vector<std::string_view> flags;
  std::vector<std::string_view> integers;
  std::vector<std::pair<std::string_view, const RecordShape*>> nested;
  std::vector<std::string_view> reals = {};
  std::vector<std::string_view> texts = {};
  std::vector<std::string_view> optional = {};
  std::vector<std::string_view> grids = {};
};

const RecordShape kCalibrationPoint{{}, {"gray_value"}, {}, {"irradiance_mw_mm2"}};
const RecordShape kCalibration{
    {"verified"},
    {"led_current_code", "bit_depth", "pwm_slots"},
    {{"points", &kCalibrationPoint}},
    {"wavelength_nm", "projected_pixel_pitch_um"},
    {"id", "name", "led_channel", "intensity_output_mode", "halftone_algorithm", "pwm_strategy",
     "measurement_plane", "instrument", "measured_at", "notes"},
    {"wavelength_nm", "projected_pixel_pitch_um", "pwm_slots", "halftone_algorithm",
     "pwm_strategy"}};
const RecordShape kCameraRoi{{}, {"x", "y", "width", "height"}, {}};
const RecordShape kDistortion{{}, {}, {}, {"k1", "k2", "p1", "p2"}};
const RecordShape kRegistration{{"verified"},
                                {"camera_width", "camera_height"},
                                {{"camera_roi", &kCameraRoi}, {"distortion", &kDistortion}},
                                {"rms_error_px", "max_error_px"},
                                {"registration_id", "name", "model", "objective", "microscope",
                                 "camera_name", "optical_path", "notes"},
                                {"rms_error_px", "max_error_px"},
                                {"camera_points", "dmd_points", "matrix"}};
const RecordShape kFluorescence{
    {"enabled", "allow_simulated_frames"},
    {"box_filter_radius", "fiber_depixelation_radius", "interleave_offset", "baseline_frames"},
    {},
    {"background_constant", "contrast_low_percentile", "contrast_high_percentile",
     "frame_interval_ms"},
    {"pattern_name", "registration_id", "metric", "background_mode", "reference_background_path"}};
const RecordShape kClosedLoopRule{
    {"enabled", "retrigger_while_true"},
    {"consecutive_samples", "cooldown_ms", "max_activations"},
    {},
    {"threshold", "threshold_high"},
    {"id", "name", "source", "source_key", "operator", "action", "action_target"}};
const RecordShape kClosedLoop{{}, {}, {{"rules", &kClosedLoopRule}}};
const RecordShape kSafetyLimits{
    {"require_interlock_closed", "require_hardware_watchdog"},
    {"watchdog_timeout_ms"},
    {},
    {"max_continuous_exposure_ms", "max_cycle_dose_mj_mm2", "max_cumulative_dose_mj_mm2",
     "max_dmd_intensity_percent", "max_external_light_percent"},
    {},
    {"max_continuous_exposure_ms", "max_cycle_dose_mj_mm2", "max_cumulative_dose_mj_mm2",
     "max_dmd_intensity_percent", "max_external_light_percent"}};
const RecordShape kWaveformPulse{{}, {"delay_before_us", "width_us"}, {}, {"amplitude_percent"}};
const RecordShape kWaveform{
    {}, {"repeat_count"}, {{"pulses", &kWaveformPulse}}, {}, {"id", "name", "target"}};
const RecordShape kIntensityOutput{{}, {"pwm_slots"}, {}};
const RecordShape kWorkflowNode{{}, {}, {}, {"x", "y"}, {"id", "name", "type"}};
const RecordShape kWorkflowEdge{{}, {}, {}, {}, {"source", "target", "kind"}};
const RecordShape kWorkflow{
    {}, {}, {{"nodes", &kWorkflowNode}, {"edges", &kWorkflowEdge}}, {}, {"name"}};

bool listed(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The record's fields by the reader's rules, before the record reads them: each one present
// becomes the exact value it reads as ('5000', 5000.0 and 1 open as 5000, 5000 and true; '0.5' as
// 0.5) or the file is refused naming the field. Null and empty text stay for the record where they
// mean absent; elsewhere a null is refused. Other shapes of a nested record stay for the record,
// which refuses them. A list holds one such record per item. True when anything was rewritten
// (shared storage is copied only then).
bool exact_record(Value& record, const RecordShape& shape,
                  const std::function<std::string()>& path) {
  bool changed = false;
  if (record.is_list()) {
    for (std::size_t i = 0; i < record.as_list().size(); ++i) {
      Value item = record.as_list()[i];
      if (!exact_record(item, shape, [&] { return indexed(path(), i); })) continue;
      record.list()[i] = std::move(item);
      changed = true;
    }
    return changed;
  }
  if (!record.is_map()) return false;
  const auto absent = [&](std::string_view key, const Value& v) {
    if (!v.is_null() && !(v.is_text() && v.as_text().empty())) return false;
    if (listed(shape.optional, key)) return true;
    throw TypeError(field_message(path_of(path(), key), "must not be empty"));
  };
  for (std::string_view key : shape.flags) {
    const Value* v = record.as_map().find(key);
    // Null has always read as false.
    if (!v || v->is_bool() || v->is_null()) continue;
    const bool value = exact_flag(*v, [&] { return path_of(path(), key); });
    *record.map().find(key) = Value(value);
    changed = true;
  }
  for (std::string_view key : shape.integers) {
    const Value* v = record.as_map().find(key);
    if (!v || (!v->is_big_int() && v->is_int()) || absent(key, *v)) continue;
    const auto field = [&] { return path_of(path(), key); };
    Value number = exact_integer(*v, field);
    // Beyond 64 bits no record holds it; the record would only say "integer out of range".
    if (number.is_big_int()) throw ValueError(field_message(field(), "is out of range"));
    *record.map().find(key) = std::move(number);
    changed = true;
  }
  // Every real these records hold is finite; the records' own messages would not say which.
  const auto finite_real = [](const Value& value, const auto& field) {
    const double number = real_number(value, field);
    if (!std::isfinite(number)) throw ValueError(field_message(field(), "must be finite"));
    return number;
  };
  for (std::string_view key : shape.reals) {
    const Value* v = record.as_map().find(key);
    if (!v || absent(key, *v)) continue;
    const double number = finite_real(*v, [&] { return path_of(path(), key); });
    if (v->is_float()) continue;
    *record.map().find(key) = Value(number);
    changed = true;
  }
  for (std::string_view key : shape.texts) {
    // Numbers keep their text, as they always have; a list or a mapping would become its JSON, and
    // the record's reading of an integer beyond 64 bits would only say "integer out of range".
    const Value* v = record.as_map().find(key);
    if (v && (v->is_list() || v->is_map() || v->is_big_int()))
      throw TypeError(field_message(path_of(path(), key), "must be text"));
  }
  for (std::string_view key : shape.grids) {
    const Value* v = record.as_map().find(key);
    if (!v || !v->is_list()) continue;
    Value grid = *v;
    bool rewritten = false;
    for (std::size_t i = 0; i < grid.as_list().size(); ++i) {
      if (!grid.as_list()[i].is_list()) continue;
      for (std::size_t j = 0; j < grid.as_list()[i].as_list().size(); ++j) {
        const Value& cell = grid.as_list()[i].as_list()[j];
        const double number =
            finite_real(cell, [&] { return indexed(indexed(path_of(path(), key), i), j); });
        if (cell.is_float()) continue;
        grid.list()[i].list()[j] = Value(number);
        rewritten = true;
      }
    }
    if (!rewritten) continue;
    *record.map().find(key) = std::move(grid);
    changed = true;
  }
  for (const auto& [key, nested_shape] : shape.nested) {
    const Value* v = record.as_map().find(key);
    if (!v) continue;
    Value nested = *v;
    if (!exact_record(nested, *nested_shape, [&, key = key] { return path_of(path(), key); }))
      continue;
    *record.map().find(key) = std::move(nested);
    changed = true;
  }
  return changed;
}

// A copy of `record` with its flags and whole numbers exact (see above).
Value exact_copy(Value record, const RecordShape& shape, std::string_view field) {
  exact_record(record, shape, [field] { return std::string(field); });
  return record;
}

Value optional_real(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

std::optional<std::string> text_or_null(const Value& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_text()) throw ValueError(field_message(field, "must be text or null"));
  return value.as_text();
}

}  // namespace

std::string _local_iso_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string text(buf);
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

namespace {

// Python's int(text, 0): optional sign, decimal without leading zeros, or 0x / 0o / 0b.
std::optional<std::int64_t> parse_int_literal(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '_') s.push_back(c);
  if (s.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  bool negative = false;
  std::size_t pos = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    pos = 1;
  }
  int base = 10;
  if (s.size() - pos >= 2 && s[pos] == '0') {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos + 1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) pos += 2;
  }
  if (pos >= s.size()) return std::nullopt;
  if (base == 10 && s[pos] == '0' && s.find_first_not_of('0', pos) != std::string::npos)
    return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = pos; i < s.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0 || digit >= base) return std::nullopt;
    if (value > (INT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

Map roi_to_dict(const ROI& roi) {
  return Map{{"shape", roi.shape},
             {"params", Value(roi.param_map())},
             {"on", roi.on},
             {"name", roi.name},
             {"enabled", roi.enabled},
             {"locked", roi.locked},
             {"gray_value", roi.gray_value},
             {"requested_intensity_percent", optional_real(roi.requested_intensity_percent)},
             {"linearize_relative_intensity", roi.linearize_relative_intensity},
             {"calibration_id", roi.calibration_id},
             {"target_irradiance_mw_mm2", optional_real(roi.target_irradiance_mw_mm2)},
             {"target_power_mw", optional_real(roi.target_power_mw)},
             {"notes", roi.notes},
             {"rotation_deg", roi.rotation_deg},
             {"rotation_center_x", optional_real(roi.rotation_center_x)},
             {"rotation_center_y", optional_real(roi.rotation_center_y)},
             {"group_id", roi.group_id},
             {"group_name", roi.group_name},
             {"ui_scale_percent", roi.ui_scale_percent()}};
}

Map layer_to_dict(const ProjectedImageLayer& l) {
  return Map{{"path", l.path},
             {"name", l.name},
             {"threshold", l.threshold},
             {"invert", l.invert},
             {"x", l.x},
             {"y", l.y},
             {"width", l.width},
             {"height", l.height},
             {"lock_aspect", l.lock_aspect},
             {"resampling", l.resampling},
             {"transform_mode", l.transform_mode},
             {"rotation_deg", l.rotation_deg},
             {"rotation_center_x", optional_real(l.rotation_center_x)},
             {"rotation_center_y", optional_real(l.rotation_center_y)},
             {"visible", l.visible},
             {"locked", l.locked},
             {"pixel_paint_mask", l.pixel_paint_mask},
             {"pixel_erase_mask", l.pixel_erase_mask}};
}

// Looks up the keys of one mapping that are read mostly in the order they were written: each
// search starts after the previous hit, so reading a whole record costs one pass over its keys.
class InOrderLookup {
 public:
  explicit InOrderLookup(const Map& map) : items_(map.items()) {}

  const Value* find(std::string_view key) {
    const std::size_t n = items_.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (next_ + k) % n;
      const Value& candidate = items_[i].first;
      if (candidate.is_text() && candidate.as_text() == key) {
        next_ = i + 1;
        return &items_[i].second;
      }
    }
    return nullptr;
  }
  const Value& get(std::string_view key) {
    const Value* v = find(key);
    return v ? *v : kNull;
  }

 private:
  const std::vector<Map::Item>& items_;
  std::size_t next_ = 0;
};

// The reading rules for one key of a record whose field path (such as patterns[3].rois[7]) is
// composed only when a message needs it: a file of 20,000 ROIs would otherwise build hundreds
// of thousands of paths that no message uses.
template <class Path>
std::string text_at(InOrderLookup& m, std::string_view key, const Path& field) {
  const Value& v = m.get(key);
  if (v.is_null()) return {};
  if (v.is_text()) return v.as_text();
  return _optional_text(v, path_of(field(), key));
}

template <class Path>
std::optional<double> nonnegative_at(InOrderLookup& m, std::string_view key, const Path& field) {
  const Value& v = m.get(key);
  if (v.is_null()) return std::nullopt;
  return _optional_nonnegative_float(v, path_of(field(), key));
}

template <class Path>
std::optional<double> bounded_at(InOrderLookup& m, std::string_view key, double low, double high,
                                 const Path& field) {
  const Value& v = m.get(key);
  if (v.is_null()) return std::nullopt;
  return _optional_bounded_float(v, path_of(field(), key), low, high);
}

// The path of the first integer beyond 64 bits within `value`, which no parameter the ROI reads
// can hold and which the ROI's own check would only call "out of range"; nothing when there is
// none.
std::optional<std::string> wide_integer_at(const Value& value,
                                           const std::function<std::string()>& path) {
  if (value.is_big_int()) return path();
  if (value.is_list()) {
    for (std::size_t i = 0; i < value.as_list().size(); ++i)
      if (auto found = wide_integer_at(value.as_list()[i], [&] { return indexed(path(), i); }))
        return found;
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map().items())
      if (key.is_text())
        if (auto found =
                wide_integer_at(item, [&, &key = key] { return path_of(path(), key.as_text()); }))
          return found;
  }
  return std::nullopt;
}

ROIPtr read_roi(const Value& raw, std::string_view rois_field, std::size_t index) {
  const auto field = [&] { return indexed(rois_field, index); };
  if (!raw.is_map()) _require_mapping(raw, field());
  InOrderLookup m(raw.as_map());
  const Value* shape = m.find("shape");
  if (!shape || !shape->is_text())
    throw ValueError(field_message(path_of(field(), "shape"), "must be text"));
  const Value* params = m.find("params");
  if (!params || !params->is_map())
    throw ValueError(field_message(path_of(field(), "params"), "must be a mapping"));
  auto roi = std::make_shared<ROI>();
  roi->shape = shape->as_text();
  // The parameters' storage is shared with the document (values are copied on write).
  roi->params = *params;
  const auto flag_at = [&](std::string_view key, bool fallback) {
    const Value* v = m.find(key);
    const auto path = [&] { return path_of(field(), key); };
    return v ? exact_flag(*v, path) : fallback;
  };
  // A hand-written `on:` key is the boolean true, not the text "on"; its presence reads as on.
  if (const Value* on = m.find("on")) {
    roi->on = exact_flag(*on, [&] { return path_of(field(), "on"); });
  } else if (raw.as_map().find_item(Value(true))) {
    roi->on = true;
  }
  roi->name = text_at(m, "name", field);
  roi->enabled = flag_at("enabled", true);
  roi->locked = flag_at("locked", false);
  // The range is the record's own check, with its message.
  const Value* gray = m.find("gray_value");
  const auto gray_field = [&] { return path_of(field(), "gray_value"); };
  roi->gray_value = gray ? integer_kind(*gray, gray_field, 0, 255) : 255;
  roi->requested_intensity_percent = bounded_at(m, "requested_intensity_percent", 0, 100, field);
  roi->linearize_relative_intensity = flag_at("linearize_relative_intensity", false);
  roi->calibration_id = text_at(m, "calibration_id", field);
  roi->target_irradiance_mw_mm2 = nonnegative_at(m, "target_irradiance_mw_mm2", field);
  roi->target_power_mw = nonnegative_at(m, "target_power_mw", field);
  roi->notes = text_at(m, "notes", field);
  const Value* rotation = m.find("rotation_deg");
  roi->rotation_deg =
      rotation ? real_number(*rotation, [&] { return path_of(field(), "rotation_deg"); }) : 0.0;
  roi->rotation_center_x = bounded_at(m, "rotation_center_x", 0, kFrameMaxX, field);
  roi->rotation_center_y = bounded_at(m, "rotation_center_y", 0, kFrameMaxY, field);
  roi->group_id = text_at(m, "group_id", field);
  roi->group_name = text_at(m, "group_name", field);
  try {
    roi->validate();
  } catch (const Error&) {
    // A parameter the ROI does not read stays as the file holds it, whatever its size, as it
    // always has; one it refuses is named rather than called "integer out of range".
    if (const auto wide = wide_integer_at(*params, [&] { return path_of(field(), "params"); }))
      throw ValueError(field_message(*wide, "is out of range"));
    throw;
  }
  return roi;
}

ProjectedImageLayer read_layer(const Value& raw, std::string_view field) {
  const Map& m = _require_mapping(raw, field);
  ProjectedImageLayer l;
  l.path = _optional_text(get(m, "path"), path_of(field, "path"));
  if (l.path.empty()) throw ValueError("投影图像层 path 不能为空");
  l.name = _optional_text(get(m, "name"), path_of(field, "name"));
  // Any layer becomes the pattern's working copy once selected, and its values are then checked
  // and saved as the pattern's source keys; each takes those keys' rules here, so that a file
  // that opens can also be edited and saved.
  l.threshold = integer(m, "threshold", 128, field, 0, 255);
  l.invert = flag(m, "invert", false, field);
  l.x = integer(m, "x", 0, field, -pattern_model::MAX_SOURCE_DIMENSION,
                pattern_model::MAX_SOURCE_DIMENSION);
  l.y = integer(m, "y", 0, field, -pattern_model::MAX_SOURCE_DIMENSION,
                pattern_model::MAX_SOURCE_DIMENSION);
  l.width = integer(m, "width", 0, field, 0, pattern_model::MAX_SOURCE_DIMENSION);
  l.height = integer(m, "height", 0, field, 0, pattern_model::MAX_SOURCE_DIMENSION);
  l.lock_aspect = flag(m, "lock_aspect", true, field);
  l.resampling = resampling_at(m, "resampling", field);
  l.transform_mode = transform_mode_at(m, "transform_mode", field);
  l.rotation_deg = finite_real(m, "rotation_deg", 0.0, field);
  l.rotation_center_x = _optional_bounded_float(get(m, "rotation_center_x"),
                                                path_of(field, "rotation_center_x"), 0, kFrameMaxX);
  l.rotation_center_y = _optional_bounded_float(get(m, "rotation_center_y"),
                                                path_of(field, "rotation_center_y"), 0, kFrameMaxY);
  l.visible = flag(m, "visible", true, field);
  l.locked = flag(m, "locked", false, field);
  if (auto mask = _optional_mapping(get(m, "pixel_paint_mask"), path_of(field, "pixel_paint_mask")))
    l.pixel_paint_mask = *mask;
  if (auto mask = _optional_mapping(get(m, "pixel_erase_mask"), path_of(field, "pixel_erase_mask")))
    l.pixel_erase_mask = *mask;
  return l;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The native (width, height) of an image file, read through the pattern model's cache.
std::pair<std::int64_t, std::int64_t> native_size(const std::string& path) {
  pattern_model::ImageLayerModel probe;
  probe.source_image_path = path;
  const auto [w, h] = probe.source_native_size();
  return {w, h};
}

PatternPtr read_pattern(const Value& raw, std::size_t index, const PatternFactory& factory) {
  const std::string field = indexed("patterns", index);
  const Map& m = _require_mapping(raw, field);
  const std::string name = _optional_text(get(m, "name"), path_of(field, "name"));
  const auto background =
      text_or_null(get(m, "background_image_path"), path_of(field, "background_image_path"));
  const auto source =
      text_or_null(get(m, "source_image_path"), path_of(field, "source_image_path"));
  const std::int64_t threshold = integer(m, "source_threshold", 128, field, 0, 255);
  auto placement = [&](std::string_view key, std::int64_t low) {
    return _optional_bounded_int(get(m, key), path_of(field, key), low,
                                 pattern_model::MAX_SOURCE_DIMENSION)
        .value_or(0);
  };
  const std::int64_t sx = placement("source_x", -pattern_model::MAX_SOURCE_DIMENSION);
  const std::int64_t sy = placement("source_y", -pattern_model::MAX_SOURCE_DIMENSION);
  const std::int64_t sw = placement("source_width", 0);
  const std::int64_t sh = placement("source_height", 0);
  const std::string resampling = resampling_at(m, "source_resampling", field);
  const std::string mode = transform_mode_at(m, "source_transform_mode", field);

  std::vector<ROIPtr> rois;
  const std::string rois_field = path_of(field, "rois");
  const List& roi_items = list_at(m, "rois", rois_field);
  rois.reserve(roi_items.size());
  for (std::size_t j = 0; j < roi_items.size(); ++j)
    rois.push_back(read_roi(roi_items[j], rois_field, j));

  PatternPtr pattern = factory(name, std::move(rois), background);

  if (auto live = _optional_mapping(get(m, "live_boolean"), path_of(field, "live_boolean"))) {
    const Map& lb = live->as_map();
    const std::string lb_field = path_of(field, "live_boolean");
    const std::string operation =
        _optional_text(get(lb, "operation"), path_of(lb_field, "operation"));
    const List& indexes = _require_list(get(lb, "roi_indexes"), path_of(lb_field, "roi_indexes"));
    const Value& primary = get(lb, "primary_index");
    if (!operation.empty()) {
      try {
        std::vector<std::int64_t> positions;
        for (std::size_t k = 0; k < indexes.size(); ++k) {
          const auto path = [&] { return indexed(path_of(lb_field, "roi_indexes"), k); };
          positions.push_back(integer_kind(indexes[k], path, INT64_MIN, INT64_MAX));
        }
        std::optional<std::int64_t> primary_index;
        if (!primary.is_null())
          primary_index =
              integer_kind(primary, path_of(lb_field, "primary_index"), INT64_MIN, INT64_MAX);
        pattern->set_live_boolean(operation, positions, primary_index);
      } catch (const Error& e) {
        throw ValueError(field + ".live_boolean 无效：" + e.message());
      }
    }
  }

  pattern->source_image_path = source;
  pattern->source_threshold = threshold;
  pattern->source_invert = flag(m, "source_invert", false, field);
  pattern->source_x = sx;
  pattern->source_y = sy;
  pattern->source_width = sw;
  pattern->source_height = sh;
  pattern->source_lock_aspect = flag(m, "source_lock_aspect", true, field);
  pattern->source_resampling = resampling;
  pattern->source_transform_mode = mode;
  pattern->source_rotation_deg = finite_real(m, "source_rotation_deg", 0.0, field);
  pattern->source_rotation_center_x =
      _optional_bounded_float(get(m, "source_rotation_center_x"),
                              path_of(field, "source_rotation_center_x"), 0, kFrameMaxX);
  pattern->source_rotation_center_y =
      _optional_bounded_float(get(m, "source_rotation_center_y"),
                              path_of(field, "source_rotation_center_y"), 0, kFrameMaxY);
  pattern->source_pixel_paint_mask = _optional_mapping(get(m, "source_pixel_paint_mask"),
                                                       path_of(field, "source_pixel_paint_mask"))
                                         .value_or(Value());
  pattern->source_pixel_erase_mask = _optional_mapping(get(m, "source_pixel_erase_mask"),
                                                       path_of(field, "source_pixel_erase_mask"))
                                         .value_or(Value());

  const std::string layers_field = path_of(field, "image_layers");
  const List& layer_items = list_at(m, "image_layers", layers_field);
  std::vector<ProjectedImageLayer> layers;
  layers.reserve(layer_items.size());
  for (std::size_t k = 0; k < layer_items.size(); ++k)
    layers.push_back(read_layer(layer_items[k], indexed(layers_field, k)));
  if (!layers.empty()) {
    // Without a path the working copy is not written back into the list when the first layer is
    // selected, so the layer read from the file is what becomes active.
    pattern->source_image_path.reset();
    pattern->image_layers = std::move(layers);
    pattern->select_image_layer(0);
  }

  if (pattern->source_image_path && file_exists(*pattern->source_image_path)) {
    const auto size = pattern->source_native_size();
    const std::pair<std::int64_t, std::int64_t> expected{size.first, size.second};
    pattern_model::_bitmap_edit_mask_from_params(pattern->source_pixel_paint_mask, expected);
    pattern_model::_bitmap_edit_mask_from_params(pattern->source_pixel_erase_mask, expected);
    for (const ProjectedImageLayer& layer : pattern->image_layers) {
      if (!file_exists(layer.path)) continue;
      const auto layer_size = native_size(layer.path);
      pattern_model::_bitmap_edit_mask_from_params(layer.pixel_paint_mask, layer_size);
      pattern_model::_bitmap_edit_mask_from_params(layer.pixel_erase_mask, layer_size);
    }
    pattern->validate_source_transform();
  }
  return pattern;
}

}  // namespace

// ---- Reading rules --------------------------------------------------------------------------

const Map& _require_mapping(const Value& value, std::string_view field) {
  if (!value.is_map()) throw ValueError(field_message(field, "must be a mapping"));
  return value.as_map();
}

const List& _require_list(const Value& value, std::string_view field) {
  if (!value.is_list()) throw ValueError(field_message(field, "must be a list"));
  return value.as_list();
}

std::string _optional_text(const Value& value, std::string_view field) {
  if (value.is_null()) return {};
  if (!value.is_text()) throw ValueError(field_message(field, "must be text"));
  return value.as_text();
}

std::optional<Value> _optional_mapping(const Value& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  return Value(_require_mapping(value, field));
}

std::optional<double> _optional_nonnegative_float(const Value& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  const std::optional<double> read = exact_real(value, field);
  if (!read) throw ValueError(field_message(field, "must be a number or null"));
  const double number = *read;
  if (!std::isfinite(number) || number < 0)
    throw ValueError(field_message(field, "must be finite and >= 0"));
  return number;
}

std::optional<double> _optional_bounded_float(const Value& value, std::string_view field,
                                              double low, double high) {
  const auto number = _optional_nonnegative_float(value, field);
  if (number && (*number < low || *number > high))
    throw ValueError(field_message(field, "must be " + shortest(low) + ".." + shortest(high)));
  return number;
}

std::optional<std::int64_t> _optional_bounded_int(const Value& value, std::string_view field,
                                                  std::int64_t low, std::int64_t high) {
  if (value.is_null()) return std::nullopt;
  if (value.is_bool()) throw TypeError(field_message(field, "must be an integer or null"));
  // Only what reads as an integer unchanged: a fraction would reach the pages as another value.
  const std::optional<Value> number = support::exact_int(value);
  if (!number) throw ValueError(field_message(field, "must be an integer or null"));
  if (number->is_big_int() || number->as_int() < low || number->as_int() > high)
    throw ValueError(field_message(field, "must be " + range_text(low, high)));
  return number->as_int();
}

// ---- Codecs ---------------------------------------------------------------------------------

std::string _flag_to_name(LEDChannel value) {
  const int bits = led_mask(value);
  if (bits == 0) return "NONE";
  std::string out;
  for (const auto& [bit, name] : {std::pair{1, "RED"}, {2, "GREEN"}, {4, "BLUE"}}) {
    if (!(bits & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? std::to_string(bits) : out;
}

LEDChannel _name_to_flag(const Value& value) {
  if (!value.is_text())
    throw ValueError(std::string("Flag name must be text, got ") + value.type_name());
  const std::string& text = value.as_text();
  if (text.empty() || text == "NONE") return LEDChannel::NONE;
  std::int64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    const std::string part = trim(std::string_view(text).substr(
        start, bar == std::string::npos ? std::string::npos : bar - start));
    if (part == "NONE") {
    } else if (part == "RED") {
      bits |= 1;
    } else if (part == "GREEN") {
      bits |= 2;
    } else if (part == "BLUE") {
      bits |= 4;
    } else if (auto literal = parse_int_literal(part); literal && *literal >= 0 && *literal <= 7) {
      // A number may name LEDs by their bits; a bit beyond red, green and blue names no LED, and
      // the pages and the board would show or send another colour for it.
      bits |= *literal;
    } else {
      throw ValueError("Unknown LEDChannel flag: " + support::repr_value(part));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return static_cast<LEDChannel>(bits);
}

std::string _trigger_type_name(TriggerType type) { return trigger_type_member_name(type); }

TriggerType _trigger_type_from_name(const Value& value) {
  if (value.is_text()) {
    for (TriggerType t : {TriggerType::INTERNAL, TriggerType::EXTERNAL_POSITIVE,
                          TriggerType::EXTERNAL_NEGATIVE, TriggerType::NO_TRIGGER})
      if (_trigger_type_name(t) == value.as_text()) return t;
    throw ValueError("Unknown trigger type: " + support::repr_value(value.as_text()));
  }
  throw ValueError("Unknown trigger type: " + support::shown_value(support::py_str(value)));
}

Map _entry_to_dict(const PatternLUTEntry& e) {
  return Map{{"pattern_index", e.pattern_index},
             {"exposure_us", e.exposure_us},
             {"dark_time_us", e.dark_time_us},
             {"bit_depth", e.bit_depth},
             {"led_select", _flag_to_name(e.led_select)},
             {"trigger_type", _trigger_type_name(e.trigger_type)},
             {"invert_pattern", e.invert_pattern},
             {"insert_black_frame", e.insert_black_frame},
             {"buffer_swap", e.buffer_swap},
             {"trigger_out_1", e.trigger_out_1},
             {"clear_after_exposure", e.clear_after_exposure},
             {"disable_trigger2", e.disable_trigger2},
             {"external_light_percent", optional_real(e.external_light_percent)},
             {"capture_camera", e.capture_camera},
             {"daq_marker", e.daq_marker ? Value(*e.daq_marker) : Value()}};
}

namespace {

PatternLUTEntry read_entry(const Map& m, std::string_view field) {
  PatternLUTEntryFields f;
  // The record tests the ranges with its own messages; only the kind is checked here.
  const auto whole = [&](std::string_view key, std::int64_t fallback, std::int64_t high) {
    const Value* v = m.find(key);
    const auto path = [&] { return path_of(field, key); };
    return v ? integer_kind(*v, path, 0, high) : fallback;
  };
  f.pattern_index = whole("pattern_index", 0, MAX_PATTERN_INDEX);
  f.exposure_us = whole("exposure_us", 1000, MAX_EXPOSURE_US);
  f.dark_time_us = whole("dark_time_us", 0, MAX_DARK_TIME_US);
  // The row holds its depth in an int: a depth beyond one would reach the row's own check, and
  // its message, as another number than the file holds.
  const Value* depth_value = m.find("bit_depth");
  const std::int64_t depth =
      depth_value ? integer_kind(
                        *depth_value, [&] { return path_of(field, "bit_depth"); }, 1, 8)
                  : 1;
  if (depth < 1 || depth > 8)
    throw ValueError(support::format("bit_depth must be 1..8, got %d", depth));
  f.bit_depth = static_cast<int>(depth);
  f.led_select = _name_to_flag(m.find("led_select") ? *m.find("led_select") : Value("BLUE"));
  f.trigger_type =
      _trigger_type_from_name(m.find("trigger_type") ? *m.find("trigger_type") : Value("INTERNAL"));
  f.invert_pattern = flag(m, "invert_pattern", false, field);
  f.insert_black_frame = flag(m, "insert_black_frame", false, field);
  f.buffer_swap = flag(m, "buffer_swap", false, field);
  f.trigger_out_1 = flag(m, "trigger_out_1", false, field);
  f.clear_after_exposure = flag(m, "clear_after_exposure", true, field);
  f.disable_trigger2 = flag(m, "disable_trigger2", false, field);
  f.external_light_percent = _optional_bounded_float(
      get(m, "external_light_percent"), "sequence.entries[].external_light_percent", 0, 100);
  f.capture_camera = flag(m, "capture_camera", false, field);
  if (auto marker =
          _optional_bounded_int(get(m, "daq_marker"), "sequence.entries[].daq_marker", 0, 65535))
    f.daq_marker = static_cast<int>(*marker);
  return PatternLUTEntry(f);
}

}  // namespace

PatternLUTEntry _dict_to_entry(const Value& data) {
  return read_entry(data.as_map(), "sequence.entries[]");
}

Map _normalize_trigger_output(const Value& data, std::string_view field) {
  const Map m = data.is_map() ? data.as_map() : Map{};
  // The delays the payload and the trigger page both take; anything else would reach the page
  // as another value.
  const auto delay = [&](std::string_view key, std::int64_t fallback) {
    return integer(m, key, fallback, field, TRIGGER_OUT_DELAY_MIN_US, TRIGGER_OUT_DELAY_MAX_US);
  };
  const std::int64_t legacy = delay("delay_us", 0);
  return Map{{"rising_delay_us", delay("rising_delay_us", legacy)},
             {"falling_delay_us", delay("falling_delay_us", legacy)},
             {"invert", flag(m, "invert", false, field)}};
}

namespace {

// Whether the reader would accept the pattern's composition again: beyond what the renderers
// need, every operand must still be enabled and at least two distinct ROIs must take part. An
// operand disabled after the composition was made would otherwise produce a file that no longer
// opens; such a composition is written as none instead.
bool live_boolean_reopens(const Pattern& pattern) {
  if (!pattern.has_live_boolean()) return false;
  const std::set<std::int64_t> unique(pattern.live_boolean_roi_indexes.begin(),
                                      pattern.live_boolean_roi_indexes.end());
  if (unique.size() < 2) return false;
  for (std::int64_t i : unique)
    if (!pattern.rois[static_cast<std::size_t>(i)]->enabled) return false;
  return true;
}

}  // namespace

Map _pattern_to_dict(Pattern& pattern) {
  pattern.sync_active_image_layer();
  Value live;
  if (live_boolean_reopens(pattern)) {
    List indexes(pattern.live_boolean_roi_indexes.begin(), pattern.live_boolean_roi_indexes.end());
    live = Map{{"operation", pattern.live_boolean_operation},
               {"roi_indexes", std::move(indexes)},
               {"primary_index", pattern.live_boolean_primary_index
                                     ? Value(*pattern.live_boolean_primary_index)
                                     : Value()}};
  }
  List layers;
  layers.reserve(pattern.image_layers.size());
  for (const auto& layer : pattern.image_layers) layers.push_back(layer_to_dict(layer));
  List rois;
  rois.reserve(pattern.rois.size());
  for (const auto& roi : pattern.rois) rois.push_back(roi_to_dict(*roi));
  return Map{{"name", pattern.name},
             {"background_image_path", optional_text(pattern.background_image_path)},
             {"source_image_path", optional_text(pattern.source_image_path)},
             {"source_threshold", pattern.source_threshold},
             {"source_invert", pattern.source_invert},
             {"source_x", pattern.source_x},
             {"source_y", pattern.source_y},
             {"source_width", pattern.source_width},
             {"source_height", pattern.source_height},
             {"source_lock_aspect", pattern.source_lock_aspect},
             {"source_resampling", pattern.source_resampling},
             {"source_transform_mode", pattern.source_transform_mode},
             {"source_rotation_deg", pattern.source_rotation_deg},
             {"source_rotation_center_x", optional_real(pattern.source_rotation_center_x)},
             {"source_rotation_center_y", optional_real(pattern.source_rotation_center_y)},
             {"source_pixel_paint_mask", pattern.source_pixel_paint_mask},
             {"source_pixel_erase_mask", pattern.source_pixel_erase_mask},
             {"live_boolean", std::move(live)},
             {"image_layers", std::move(layers)},
             {"rois", std::move(rois)}};
}

// ---- Plan -----------------------------------------------------------------------------------

PatternFactory default_pattern_factory() {
  return [](const std::string& name, std::vector<ROIPtr> rois,
            const std::optional<std::string>& background) {
    return std::make_shared<Pattern>(name, std::move(rois), background);
  };
}

Map ExperimentPlan::default_intensity_output() {
  return IntensityOutputConfig{}.to_dict().as_map();
}
Map ExperimentPlan::default_dmd_block_load() { return DmdBlockLoadConfig().to_dict(); }
Map ExperimentPlan::default_safety_config() {
  return Map{{"limits", SafetyLimits{}.to_dict()}, {"interlock_adapter", ""}};
}
Map ExperimentPlan::default_fluorescence_config() {
  return domain::FluorescenceProcessingConfig{}.to_dict().as_map();
}
Map ExperimentPlan::default_closed_loop_config() {
  return domain::ClosedLoopConfig{}.to_dict().as_map();
}

bool operator==(const ExperimentPlan& a, const ExperimentPlan& b) {
  if (a.patterns.size() != b.patterns.size()) return false;
  for (std::size_t i = 0; i < a.patterns.size(); ++i)
    if (!(*a.patterns[i] == *b.patterns[i])) return false;
  if (a.camera_dmd_registrations.size() != b.camera_dmd_registrations.size()) return false;
  for (std::size_t i = 0; i < a.camera_dmd_registrations.size(); ++i)
    if (!(domain::registration_to_dict(a.camera_dmd_registrations[i]) ==
          domain::registration_to_dict(b.camera_dmd_registrations[i])))
      return false;
  return a.entries == b.entries && a.repeat == b.repeat && a.trigger_input_1 == b.trigger_input_1 &&
         a.trigger_input_2 == b.trigger_input_2 && a.trigger_output_1 == b.trigger_output_1 &&
         a.trigger_output_2 == b.trigger_output_2 &&
         a.optical_calibrations == b.optical_calibrations &&
         a.active_calibration_id == b.active_calibration_id &&
         a.output_orientation == b.output_orientation && a.intensity_output == b.intensity_output &&
         a.dmd_block_load == b.dmd_block_load &&
         a.external_trigger_period_us == b.external_trigger_period_us &&
         a.integration_config == b.integration_config &&
         a.remote_control_config == b.remote_control_config && a.safety_config == b.safety_config &&
         a.active_registration_id == b.active_registration_id &&
         a.fluorescence_config == b.fluorescence_config &&
         a.closed_loop_config == b.closed_loop_config &&
         a.advanced_waveforms == b.advanced_waveforms && a.workflow_graph == b.workflow_graph &&
         a.name == b.name && a.description == b.description && a.created == b.created;
}

// ---- Writing --------------------------------------------------------------------------------

Map to_dict(ExperimentPlan& plan) {
  Map doc;
  doc.set("version", SCHEMA_VERSION);
  doc.set("metadata", Map{{"name", plan.name},
                          {"created", plan.created.empty() ? _local_iso_now() : plan.created},
                          {"description", plan.description}});
  List patterns;
  patterns.reserve(plan.patterns.size());
  for (const auto& pattern : plan.patterns) patterns.push_back(_pattern_to_dict(*pattern));
  doc.set("patterns", std::move(patterns));

  List entries;
  entries.reserve(plan.entries.size());
  for (const auto& entry : plan.entries) entries.push_back(_entry_to_dict(entry));
  doc.set(
      "sequence",
      Map{{"repeat", plan.repeat},
          {"dmd_block_load", DmdBlockLoadConfig::from_dict(plan.dmd_block_load).to_dict()},
          {"external_trigger_period_us", plan.external_trigger_period_us},
          {"intensity_output", IntensityOutputConfig::from_dict(plan.intensity_output).to_dict()},
          {"entries", std::move(entries)}});
  doc.set("triggers", Map{{"input_1", plan.trigger_input_1},
                          {"input_2", plan.trigger_input_2},
                          {"output_1", plan.trigger_output_1},
                          {"output_2", plan.trigger_output_2}});

  List calibrations;
  for (const auto& c : plan.optical_calibrations)
    calibrations.push_back(domain::calibration_to_dict(c));
  doc.set("optics", Map{{"active_calibration_id", plan.active_calibration_id},
                        {"output_orientation",
                         std::string(output_orientation_value(
                             normalize_output_orientation(Value(plan.output_orientation))))},
                        {"calibrations", std::move(calibrations)}});
  doc.set("integrations", plan.integration_config);
  doc.set("remote_control", plan.remote_control_config);
  doc.set("safety",
          Map{{"limits", SafetyLimits::from_dict(get(plan.safety_config, "limits")).to_dict()},
              {"interlock_adapter",
               support::py_str(get(plan.safety_config, "interlock_adapter").is_null()
                                   ? Value("")
                                   : get(plan.safety_config, "interlock_adapter"))}});
  List profiles;
  for (const auto& r : plan.camera_dmd_registrations)
    profiles.push_back(domain::registration_to_dict(r));
  doc.set("camera_dmd_registration", Map{{"active_registration_id", plan.active_registration_id},
                                         {"profiles", std::move(profiles)}});
  doc.set("fluorescence_analysis",
          domain::FluorescenceProcessingConfig::from_dict(plan.fluorescence_config).to_dict());
  doc.set("closed_loop", domain::ClosedLoopConfig::from_dict(plan.closed_loop_config).to_dict());
  doc.set("advanced_waveforms", domain::waveforms_to_dict(plan.advanced_waveforms));
  doc.set("workflow", plan.workflow_graph.to_dict());
  return doc;
}

// ---- Reading --------------------------------------------------------------------------------

namespace {

// The remote-control section is the remote page's own, kept as the file holds it; but a section
// that the page would refuse is refused here, naming its field, so that opening such a file
// changes nothing rather than leaving the pages applied before the remote page with the new
// project and the rest with the old. Each field is tried on the server's settings with the others
// at their defaults, so that the record's own rules and messages decide.
Map read_remote_control(const Value& raw) {
  Map state = section(raw, "remote_control");
  const auto check = [](std::string_view key, const std::function<void(RemoteApiConfig&)>& set) {
    try {
      RemoteApiConfig config;
      set(config);
      config.validate();
    } catch (const Error& error) {
      throw ValueError(path_of("remote_control", key) + " 无效：" + error.what());
    }
  };
  // The flag and the numbers take the reader's rules: a value that reads exactly, never one that
  // would change on its way ('false' is no false, 8765.9 no port).
  const bool allow_lan = flag(state, "allow_lan", false, "remote_control");
  if (const Value* host = state.find("host"))
    check("host", [&](RemoteApiConfig& config) {
      config.host = support::py_strip(support::py_str_scalar(*host));
      config.allow_lan = allow_lan;
    });
  for (const char* key : {"port", "rate_limit_per_second"}) {
    const Value* value = state.find(key);
    if (!value) continue;
    const std::int64_t whole =
        saturated_integer(*value, [&] { return path_of("remote_control", key); });
    check(key, [&](RemoteApiConfig& config) {
      (key == std::string_view("port") ? config.port : config.rate_limit_per_second) = whole;
    });
    // The page takes ports from 1024 and would show and save a lower one as 1024; 0 names no
    // port, for which the page takes its default.
    if (key == std::string_view("port") && whole > 0 && whole < 1024)
      throw ValueError(path_of("remote_control", key) + " 无效：远程 API 端口必须为 1024～65535");
  }
  // What the page will read, as a whole.
  RemoteApiConfig::from_dict(Value(state));
  return state;
}

// A number as the safety page's box shows it, without trailing zeros: 0.000001, 86400000.
std::string places_text(double value, int decimals) {
  char text[64];
  std::string out(
      text, std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr);
  if (out.find('.') != std::string::npos) {
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
  }
  return out;
}

// The limits by the record's rules, with its flags and time-out by the reader's; and only limits
// that the safety page holds as they are. The page would clamp or round any other (0.5 ms to
// 1 ms, 50.006 % to 50.01 %), so the gate would judge runs by, and Save write, a limit the file
// does not hold: such a file is refused naming the field.
Value read_safety_limits(const Value& raw) {
  const SafetyLimits limits =
      SafetyLimits::from_dict(exact_copy(raw, kSafetyLimits, "safety.limits"));
  for (const SafetyLimitInput& input : SAFETY_LIMIT_INPUTS) {
    const std::optional<double>& value = limits.*input.field;
    if (value && !input.holds(*value))
      throw ValueError(field_message(path_of("safety.limits", input.name),
                                     "must be " + places_text(input.minimum, input.decimals) +
                                         ".." + places_text(input.maximum, input.decimals) +
                                         " with at most " + std::to_string(input.decimals) +
                                         " decimal places"));
  }
  return limits.to_dict();
}

// The fluorescence settings as the analysis page will hold them. The record's own rules come
// first; then a real that one of the page's boxes cannot show as it is (beyond its range, or finer
// than its decimals), or a channel name holding a separator the channel field splits at, is
// refused naming the field, rather than opening as another value.
Map read_fluorescence(const Value& raw) {
  constexpr std::string_view kField = "fluorescence_analysis";
  const domain::FluorescenceProcessingConfig config =
      domain::FluorescenceProcessingConfig::from_dict(
          exact_copy(section(raw, kField), kFluorescence, kField));
  for (const domain::FluorescenceRealBox& box : domain::FLUORESCENCE_REAL_BOXES) {
    const double value = config.*box.field;
    const bool shown = support::box_holds(value, box.minimum, box.maximum, box.decimals);
    if (!shown)
      throw ValueError(
          field_message(path_of(kField, box.key), "must be " + shortest(box.minimum) + ".." +
                                                      shortest(box.maximum) + " with at most " +
                                                      std::to_string(box.decimals) + " decimals"));
  }
  for (const std::string& name : config.wavelengths)
    for (const char* separator : domain::FLUORESCENCE_CHANNEL_SEPARATORS)
      if (name.find(separator) != std::string::npos)
        throw ValueError(field_message(path_of(kField, "wavelengths"),
                                       "must not hold ',', '，' or '；' within a channel name"));
  return config.to_dict().as_map();
}

}  // namespace

ExperimentPlan from_dict(const Value& data, const PatternFactory& pattern_factory) {
  const Map& doc = _require_mapping(data, "<root>");
  const Value& version = get(doc, "version");
  // Equality as the stored files have always been read: 20.0 names version 20.
  bool supported = false;
  for (std::int64_t v = MIN_SUPPORTED_SCHEMA_VERSION; v <= SCHEMA_VERSION && !supported; ++v)
    supported = !version.is_null() && version == Value(v);
  if (!supported) {
    std::string versions = "[";
    for (std::int64_t v = MIN_SUPPORTED_SCHEMA_VERSION; v <= SCHEMA_VERSION; ++v)
      versions += (v == MIN_SUPPORTED_SCHEMA_VERSION ? "" : ", ") + std::to_string(v);
    versions += "]";
    throw ValueError(
        "Unsupported experiment schema version: " + support::shown_value(support::py_str(version)) +
        " (this build supports " + versions + ")");
  }

  ExperimentPlan plan;
  const List& pattern_items = list_at(doc, "patterns", "patterns");
  check_record_count(pattern_items.size(), "patterns");
  check_record_count(nested_count(pattern_items, "rois"), "ROIs");
  check_record_count(nested_count(pattern_items, "image_layers"), "image layers");
  plan.patterns.reserve(pattern_items.size());
  for (std::size_t i = 0; i < pattern_items.size(); ++i)
    plan.patterns.push_back(read_pattern(pattern_items[i], i, pattern_factory));

  const Map sequence = section(get(doc, "sequence"), "sequence");
  const List& entry_items = list_at(sequence, "entries", "sequence.entries");
  if (entry_items.size() > static_cast<std::size_t>(MAX_LUT_ENTRIES))
    throw ValueError(support::format(
        "Experiment sequence contains %d entries; DLP6500 maximum is %d",
        static_cast<std::int64_t>(entry_items.size()), static_cast<std::int64_t>(MAX_LUT_ENTRIES)));
  plan.entries.reserve(entry_items.size());
  for (std::size_t k = 0; k < entry_items.size(); ++k) {
    const std::string row = indexed("sequence.entries", k);
    plan.entries.push_back(read_entry(_require_mapping(entry_items[k], row), row));
  }
  for (std::size_t k = 0; k < plan.entries.size(); ++k) {
    const std::int64_t index = plan.entries[k].pattern_index;
    if (index < 0 || index >= static_cast<std::int64_t>(plan.patterns.size()))
      throw ValueError(
          support::format("sequence.entries[%d].pattern_index %d is outside the pattern list",
                          static_cast<std::int64_t>(k), index));
  }
  plan.repeat = flag(sequence, "repeat", true, "sequence");

  const Map triggers = section(get(doc, "triggers"), "triggers");
  for (auto [key, target] :
       {std::pair{"input_1", &plan.trigger_input_1}, std::pair{"input_2", &plan.trigger_input_2}}) {
    // The file's keys laid over the defaults; an input mapping keeps any key it holds, so a file
    // may hold any number of them.
    std::vector<Map::Item> items = target->items();
    for (const auto& item : section(get(triggers, key), path_of("triggers", key)))
      items.push_back(item);
    *target = Map::from_items(std::move(items));
  }
  for (auto [key, target] : {std::pair{"output_1", &plan.trigger_output_1},
                             std::pair{"output_2", &plan.trigger_output_2}}) {
    const std::string field = path_of("triggers", key);
    for (const auto& [k, v] :
         _normalize_trigger_output(Value(section(get(triggers, key), field)), field))
      target->set_item(k, v);
  }

  const Map metadata = section(get(doc, "metadata"), "metadata");

  const Map optics = section(get(doc, "optics"), "optics");
  const List& calibration_items = list_at(optics, "calibrations", "optics.calibrations");
  check_record_count(calibration_items.size(), "optical calibrations");
  std::set<std::string> calibration_ids;
  for (std::size_t k = 0; k < calibration_items.size(); ++k) {
    const std::string field = indexed("optics.calibrations", k);
    _require_mapping(calibration_items[k], field);
    plan.optical_calibrations.push_back(
        domain::calibration_from_dict(exact_copy(calibration_items[k], kCalibration, field)));
    if (!calibration_ids.insert(plan.optical_calibrations.back().calibration_id).second)
      throw ValueError("光学校准 ID 必须唯一");
  }
  plan.active_calibration_id =
      _optional_text(get(optics, "active_calibration_id"), "optics.active_calibration_id");
  if (!plan.active_calibration_id.empty() && !calibration_ids.contains(plan.active_calibration_id))
    throw ValueError("optics.active_calibration_id 未引用已有光学校准");
  std::string orientation =
      _optional_text(get(optics, "output_orientation"), "optics.output_orientation");
  if (orientation.empty()) orientation = "rotate_180";
  plan.output_orientation =
      std::string(output_orientation_value(normalize_output_orientation(Value(orientation))));

  plan.intensity_output =
      IntensityOutputConfig::from_dict(
          exact_copy(section(get(sequence, "intensity_output"), "sequence.intensity_output"),
                     kIntensityOutput, "sequence.intensity_output"))
          .to_dict()
          .as_map();
  const DmdBlockLoadConfig block_load =
      read_block_load(section(get(sequence, "dmd_block_load"), "sequence.dmd_block_load"));
  plan.dmd_block_load = block_load.to_dict();
  // The block load decides the least 1-bit exposure and TRIG_IN_1 delay that the sequence and
  // trigger pages accept; below it they would raise the value in silence, so such a file is
  // refused instead, as a row below the hardware's absolute minimum is.
  const std::string blocks =
      " with " + std::to_string(block_load.effective_block_count()) + " active DMD blocks";
  for (std::size_t k = 0; k < plan.entries.size(); ++k) {
    const PatternLUTEntry& entry = plan.entries[k];
    const int minimum = minimum_exposure_us(entry.bit_depth, block_load);
    if (entry.exposure_us < minimum)
      throw ValueError(field_message(indexed("sequence.entries", k) + ".exposure_us",
                                     "must be " + range_text(minimum, MAX_EXPOSURE_US) + " for a " +
                                         std::to_string(entry.bit_depth) + "-bit row" + blocks));
  }
  if (Value* delay = plan.trigger_input_1.find("delay_us")) {
    const std::int64_t minimum = block_load.minimum_1bit_exposure_us();
    const char* field = "triggers.input_1.delay_us";
    const Value number = exact_integer(*delay, field);
    if (number.is_big_int() || number.as_int() < minimum ||
        number.as_int() > TRIGGER_IN_DELAY_MAX_US)
      throw ValueError(
          field_message(field, "must be " + range_text(minimum, TRIGGER_IN_DELAY_MAX_US) + blocks));
    // The page takes the delay as the integer it reads as ('200' is 200).
    *delay = number;
  }
  for (auto [key, target] :
       {std::pair{"input_1", &plan.trigger_input_1}, std::pair{"input_2", &plan.trigger_input_2}}) {
    Value* edge = target->find("falling_edge");
    if (edge) *edge = exact_flag(*edge, path_of(path_of("triggers", key), "falling_edge"));
  }
  if (const Value* period = sequence.find("external_trigger_period_us")) {
    if (!period->is_int()) throw TypeError("sequence.external_trigger_period_us 必须是整数");
    if (period->is_big_int() || period->as_int() < 0 ||
        period->as_int() > kMaxExternalTriggerPeriodUs)
      throw ValueError("sequence.external_trigger_period_us 必须是0～2147483647 µs");
    plan.external_trigger_period_us = period->as_int();
  }

  plan.integration_config = section(get(doc, "integrations"), "integrations");
  plan.remote_control_config = read_remote_control(get(doc, "remote_control"));
  const Map safety = section(get(doc, "safety"), "safety");
  plan.safety_config = Map{{"limits", read_safety_limits(get(safety, "limits"))},
                           {"interlock_adapter", _optional_text(get(safety, "interlock_adapter"),
                                                                "safety.interlock_adapter")}};

  const Map registration = section(get(doc, "camera_dmd_registration"), "camera_dmd_registration");
  const List& profile_items = list_at(registration, "profiles", "camera_dmd_registration.profiles");
  check_record_count(profile_items.size(), "camera registrations");
  std::set<std::string> registration_ids;
  for (std::size_t k = 0; k < profile_items.size(); ++k) {
    const std::string field = indexed("camera_dmd_registration.profiles", k);
    _require_mapping(profile_items[k], field);
    plan.camera_dmd_registrations.push_back(
        domain::registration_from_dict(exact_copy(profile_items[k], kRegistration, field)));
    if (!registration_ids.insert(plan.camera_dmd_registrations.back().registration_id).second)
      throw ValueError("相机-DMD 标定 ID 必须唯一");
  }
  plan.active_registration_id = _optional_text(get(registration, "active_registration_id"),
                                               "camera_dmd_registration.active_registration_id");
  if (!plan.active_registration_id.empty() &&
      !registration_ids.contains(plan.active_registration_id))
    throw ValueError("camera_dmd_registration.active_registration_id 未引用已有标定");

  plan.fluorescence_config = read_fluorescence(get(doc, "fluorescence_analysis"));
  plan.closed_loop_config =
      domain::ClosedLoopConfig::from_dict(
          exact_copy(section(get(doc, "closed_loop"), "closed_loop"), kClosedLoop, "closed_loop"))
          .to_dict()
          .as_map();
  plan.advanced_waveforms = domain::waveforms_from_dict(
      exact_copy(get(doc, "advanced_waveforms"), kWaveform, "advanced_waveforms"));
  plan.workflow_graph =
      domain::WorkflowGraph::from_dict(exact_copy(get(doc, "workflow"), kWorkflow, "workflow"));
  plan.name = _optional_text(get(metadata, "name"), "metadata.name");
  plan.description = _optional_text(get(metadata, "description"), "metadata.description");
  plan.created = _optional_text(get(metadata, "created"), "metadata.created");

  for (std::size_t i = 0; i < plan.patterns.size(); ++i) {
    const Map& pm = pattern_items[i].as_map();
    const List& roi_items = list_at(pm, "rois", "rois");
    auto& rois = plan.patterns[i]->rois;
    for (std::size_t j = 0; j < rois.size() && j < roi_items.size(); ++j) {
      const Value& scale = get(roi_items[j].as_map(), "ui_scale_percent");
      const bool number = scale.is_number() || scale.is_bool();
      rois[j]->set_ui_scale_percent(number ? support::py_float(scale) : 100.0);
    }
  }
  return plan;
}

// ---- Files ----------------------------------------------------------------------------------

namespace {

void check_size(std::int64_t size) {
  if (size > MAX_PROJECT_BYTES)
    throw ValueError("Experiment file is too large: " + with_commas(size) + " bytes (limit " +
                     with_commas(MAX_PROJECT_BYTES) + ")");
}

Value parse_document(std::string_view text, const std::string& path) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (const auto error = support::utf8_error(text))
    throw ValueError("Invalid experiment YAML: " + path + ": " + *error);
  Value data;
  try {
    data = support::parse_yaml(text);
  } catch (const ValueError& e) {
    throw ValueError("Invalid experiment YAML: " + path + ": " + e.message());
  }
  if (!data.is_map())
    throw ValueError("Invalid experiment file: " + path + " (expected YAML mapping)");
  return data;
}

}  // namespace

void save_yaml(ExperimentPlan& plan, const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    throw FileNotFoundError("Project directory does not exist: " + folder.string());
  support::atomic_write(path, _checked_project_text(plan, path), {.keep_permissions = true});
}

std::string _checked_project_text(ExperimentPlan& plan, const std::filesystem::path& path) {
  const Value document(to_dict(plan));
  // A file that the reader would refuse is never written: the document goes through the checks
  // that opening it again runs, and the exact text about to be written is parsed back and must
  // give the same document, so a save or a recovery checkpoint always reopens.
  from_dict(document, default_pattern_factory());
  // A value that an opened file shares through aliases can stand for far more text than the
  // bound: the writer stops just past it, and the size check refuses the save.
  std::string text = support::emit_yaml(document, static_cast<std::size_t>(MAX_PROJECT_BYTES));
  check_size(static_cast<std::int64_t>(text.size()));
  const Value back = parse_document(text, path.string());
  if (const auto where = support::first_difference(document, back))
    throw ValueError("Invalid experiment YAML: " + path.string() +
                     ": the written text reads back differently at " +
                     (where->empty() ? std::string("<root>") : *where));
  return text;
}

ExperimentPlan load_yaml(const std::filesystem::path& path, const PatternFactory& pattern_factory) {
  // A regular file only: a pipe or a device chosen as a project (or put in a checkpoint's place)
  // is refused at once, never waited on or read without end.
  const int fd = support::open_regular_file(path);
  std::string text;
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) support::raise_os_error(errno, path);
    check_size(static_cast<std::int64_t>(st.st_size));
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) support::raise_os_error(errno, path);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The file may have grown after the size was taken; the bound holds for what was read.
    text.resize(got);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return load_yaml_bytes(text, path, pattern_factory);
}

ExperimentPlan load_yaml_bytes(std::string_view bytes, const std::filesystem::path& path,
                               const PatternFactory& pattern_factory) {
  check_size(static_cast<std::int64_t>(bytes.size()));
  return from_dict(parse_document(bytes, path.string()), pattern_factory);
}

}  // namespace dlpc900
