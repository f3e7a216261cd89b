/*
 * Keeps a checked catalogue of stored patterns, moves it to and from JSON, fingerprints firmware
 * images and builds display LUT rows. On loading, the file's bytes are parsed, FieldReader checks
 * key names and value kinds, and the constructors then check the values, so objects built in code
 * and objects read from disk meet the same value rules. An audit reads a firmware image once for
 * its hash and size, and catalog_from_firmware_audit carries both into a new catalogue. LUT rows
 * are numbered by their place in the sequence, not by image index.
 */
#include "dlpc900/prestored.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <string_view>

#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900 {

using support::format;
using support::Map;
using support::Value;

namespace {

std::string utc_now_seconds() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads do not share a static buffer as they would
  // with gmtime.
  gmtime_r(&now, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

// Reads one field of a stored map with the kind the record holds; values are taken as they are.
class FieldReader {
 public:
  // An unknown key raises at once, so a misspelt optional field cannot quietly fall back to its
  // default. The reader keeps a reference to `data`, which must outlive it.
  FieldReader(const Map& data, const char* record, std::set<std::string_view> known)
      : data_(data), record_(record) {
    for (const auto& [key, value] : data) {
      if (!key.is_text())
        throw TypeError(format("%s keys must be strings, got %s", record_, key.type_name()));
      if (!known.contains(key.as_text()))
        throw TypeError(
            format("%s got an unexpected key %s", record_, support::repr_text(key.as_text())));
    }
  }

  // Returns null for an absent key. The typed readers below then leave `out` untouched, so the
  // default already in it stands; a key that is present with another kind of value, null included,
  // raises TypeError.
  const Value* get(std::string_view key) const { return data_.find(key); }

  template <class T>
  void integer(std::string_view key, T& out) const {
    if (const Value* v = get(key)) {
      if (!v->is_int()) throw wrong_kind(key, "an integer", *v);
      // The cast does not check the range of T, which is why PreStoredPattern::from_dict reads its
      // bounded fields into 64-bit variables and passes them through narrow.
      out = static_cast<T>(v->as_int());
    }
  }
  void text(std::string_view key, std::string& out) const {
    if (const Value* v = get(key)) {
      if (!v->is_text()) throw wrong_kind(key, "a string", *v);
      out = v->as_text();
    }
  }
  void boolean(std::string_view key, bool& out) const {
    if (const Value* v = get(key)) {
      if (!v->is_bool()) throw wrong_kind(key, "a boolean", *v);
      out = v->as_bool();
    }
  }
  void require(std::string_view key) const {
    if (!get(key))
      throw TypeError(
          format("%s is missing the required key %s", record_, support::repr_text(key)));
  }

 private:
  TypeError wrong_kind(std::string_view key, const char* expected, const Value& v) const {
    return TypeError(
        format("%s %s must be %s, got %s", record_, std::string(key), expected, v.type_name()));
  }

  const Map& data_;
  const char* record_;
};

// Integers that must fit the LUT row's int fields before the row checks their ranges.
int narrow(std::int64_t value) {
  // Clamping keeps an out-of-range number extreme. A plain cast would typically wrap 4294967297 to
  // 1, which could then pass a range check as if it were valid.
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<int>(value);
}

// Changes ASCII letters only and ignores the locale, which is enough for hexadecimal text.
std::string to_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// `error` is passed by value, so later library calls that alter errno do not affect the message. A
// missing file gets its own exception type so callers can tell it from other failures.
[[noreturn]] void raise_os_error(const std::filesystem::path& path, int error) {
  std::string message =
      format("[Errno %d] %s: %s", error, std::strerror(error), support::repr_text(path.string()));
  if (error == ENOENT) throw FileNotFoundError(message);
  throw OSError(message, error);
}

// Owns the descriptor from construction to destruction. Copying is deleted because two owners
// would close the same descriptor twice.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // When opening fails the constructor throws and the destructor does not run, but no descriptor
    // was obtained, so nothing leaks.
    if (fd_ < 0) raise_os_error(path_, errno);
  }
  ~ReadOnlyFile() { ::close(fd_); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Up to `buffer.size()` bytes; 0 at the end of the file.
  std::size_t read(std::span<std::uint8_t> buffer) {
    // A signal can interrupt a read before data arrives, and such a read is repeated. A short
    // count is not the end of the file, so callers must loop until they get 0.
    for (;;) {
      const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) raise_os_error(path_, errno);
    }
  }

 private:
  std::filesystem::path path_;
  int fd_;
};

}  // namespace

// Accepts both letter cases. Empty text fails, so callers for whom a hash is optional test for
// empty first.
bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// ---- PreStoredPattern ----

PreStoredPattern::PreStoredPattern(const PreStoredPatternFields& fields) : f_(fields) {
  // Checked on the wide value before to_lut_definition narrows it, so the clamp does not alter an
  // accepted index.
  if (f_.image_index < 0 || f_.image_index > 255)
    throw ValueError(format("image_index must be 0..255, got %d", f_.image_index));
  if (support::py_blank(f_.name)) throw ValueError("Pre-Stored pattern name must not be blank");
  if (!f_.source_sha256.empty() && !is_sha256_text(f_.source_sha256))
    throw ValueError("source_sha256 must contain 64 hexadecimal digits");
  // The row is built and thrown away just to run the LUT definition's own checks, so a bad pattern
  // fails here and not later when a sequence is compiled. Index 0 is only a placeholder.
  to_lut_definition(0);
}

// `lut_index` is the row's place in the sequence, while image_index names the stored image the row
// shows; the two are independent.
PatternDisplayLUTDefinition PreStoredPattern::to_lut_definition(int lut_index) const {
  return PatternDisplayLUTDefinition({
      .lut_index = lut_index,
      .exposure_us = f_.exposure_us,
      .bit_depth = f_.bit_depth,
      .led_select = f_.led_select,
      .wait_for_trigger = f_.wait_for_trigger,
      .clear_after_exposure = f_.clear_after_exposure,
      .dark_time_us = f_.dark_time_us,
      .disable_trigger2 = f_.disable_trigger2,
      .image_pattern_index = narrow(f_.image_index),
      .bit_position = f_.bit_position,
      .extended_bit_depth = false,
      .minimum_exposure_us = DLP6500_FULL_ARRAY_MIN_EXPOSURE_US,
  });
}

// Each key written here must also be in from_dict's list of known keys, or a saved catalogue could
// not be loaded again. The LED selection is stored as its numeric mask.
Map PreStoredPattern::to_dict() const {
  return Map{
      {"image_index", f_.image_index},
      {"name", f_.name},
      {"exposure_us", f_.exposure_us},
      {"dark_time_us", f_.dark_time_us},
      {"bit_depth", f_.bit_depth},
      {"bit_position", f_.bit_position},
      {"led_select", led_mask(f_.led_select)},
      {"wait_for_trigger", f_.wait_for_trigger},
      {"clear_after_exposure", f_.clear_after_exposure},
      {"disable_trigger2", f_.disable_trigger2},
      {"preview_path", f_.preview_path},
      {"source_sha256", f_.source_sha256},
      {"notes", f_.notes},
  };
}

// Starts from the default field values and overwrites those present in `data`, so only the two
// required keys must be there. Kinds are checked while reading, ranges afterwards by the
// constructor.
PreStoredPattern PreStoredPattern::from_dict(const Map& data) {
  const FieldReader in(data, "PreStoredPattern",
                       {"image_index", "name", "exposure_us", "dark_time_us", "bit_depth",
                        "bit_position", "led_select", "wait_for_trigger", "clear_after_exposure",
                        "disable_trigger2", "preview_path", "source_sha256", "notes"});
  in.require("image_index");
  in.require("name");
  PreStoredPatternFields f;
  // Out-of-range values must reach validation unchanged, so the bounded fields are read wide.
  std::int64_t bit_depth = f.bit_depth;
  std::int64_t bit_position = f.bit_position;
  // Seeded with the default's mask, so an absent key converts back to the default channel.
  std::int64_t led = led_mask(f.led_select);
  in.integer("image_index", f.image_index);
  in.text("name", f.name);
  in.integer("exposure_us", f.exposure_us);
  in.integer("dark_time_us", f.dark_time_us);
  in.integer("bit_depth", bit_depth);
  in.integer("bit_position", bit_position);
  in.integer("led_select", led);
  in.boolean("wait_for_trigger", f.wait_for_trigger);
  in.boolean("clear_after_exposure", f.clear_after_exposure);
  in.boolean("disable_trigger2", f.disable_trigger2);
  in.text("preview_path", f.preview_path);
  in.text("source_sha256", f.source_sha256);
  in.text("notes", f.notes);
  f.bit_depth = narrow(bit_depth);
  f.bit_position = narrow(bit_position);
  // The cast does not test whether the mask belongs to a named channel, so the number reaches the
  // constructor as it is.
  f.led_select = static_cast<LEDChannel>(narrow(led));
  return PreStoredPattern(f);
}

// ---- PreStoredCatalog ----

PreStoredCatalog::PreStoredCatalog(PreStoredCatalogFields fields)
    : patterns_(std::move(fields.patterns)),
      dmd_model_(std::move(fields.dmd_model)),
      firmware_sha256_(std::move(fields.firmware_sha256)),
      firmware_tag_(std::move(fields.firmware_tag)),
      firmware_size_(fields.firmware_size),
      notes_(std::move(fields.notes)),
      created_utc_(fields.created_utc ? std::move(*fields.created_utc) : utc_now_seconds()),
      schema_version_(fields.schema_version) {
  // Only the current schema is accepted; older or newer catalogues raise and are not converted.
  if (schema_version_ != CATALOG_SCHEMA_VERSION)
    throw ValueError(format("unsupported Pre-Stored catalogue schema %d", schema_version_));
  if (!firmware_sha256_.empty() && !is_sha256_text(firmware_sha256_))
    throw ValueError("firmware_sha256 must contain 64 hexadecimal digits");
  if (firmware_size_ < 0) throw ValueError("firmware_size must be non-negative");
  // The same limit as in compile_prestored_lut, so a full catalogue still fits in one sequence.
  if (patterns_.size() > static_cast<std::size_t>(DLP6500_MAX_LUT_ENTRIES))
    throw ValueError(format("catalogue cannot contain more than %d rows", DLP6500_MAX_LUT_ENTRIES));
  std::set<std::int64_t> seen;
  // insert reports false in `.second` for a repeated index. As each index is 0 to 255, this also
  // caps a catalogue at 256 patterns.
  for (const PreStoredPattern& p : patterns_)
    if (!seen.insert(p.image_index()).second)
      throw ValueError("catalogue image_index values must be unique");
}

Map PreStoredCatalog::to_dict() const {
  support::List patterns;
  patterns.reserve(patterns_.size());
  for (const PreStoredPattern& p : patterns_) patterns.emplace_back(p.to_dict());
  return Map{
      {"schema_version", schema_version_},   {"dmd_model", dmd_model_},
      {"firmware_sha256", firmware_sha256_}, {"firmware_tag", firmware_tag_},
      {"firmware_size", firmware_size_},     {"notes", notes_},
      {"created_utc", created_utc_},         {"patterns", std::move(patterns)},
  };
}

// An absent "patterns" key gives an empty catalogue. Rows are built before the other fields are
// read, so a bad row is reported ahead of an unsupported schema version.
PreStoredCatalog PreStoredCatalog::from_dict(const Map& data) {
  const FieldReader in(data, "PreStoredCatalog",
                       {"schema_version", "dmd_model", "firmware_sha256", "firmware_tag",
                        "firmware_size", "notes", "created_utc", "patterns"});
  PreStoredCatalogFields f;
  if (const Value* rows = in.get("patterns")) {
    if (!rows->is_list())
      throw TypeError(
          format("PreStoredCatalog patterns must be a list, got %s", rows->type_name()));
    for (const Value& row : rows->as_list()) {
      if (!row.is_map())
        throw TypeError(format("Pre-Stored pattern rows must be objects, got %s", row.type_name()));
      f.patterns.push_back(PreStoredPattern::from_dict(row.as_map()));
    }
  }
  in.integer("schema_version", f.schema_version);
  in.text("dmd_model", f.dmd_model);
  in.text("firmware_sha256", f.firmware_sha256);
  in.text("firmware_tag", f.firmware_tag);
  in.integer("firmware_size", f.firmware_size);
  in.text("notes", f.notes);
  // Left unset when the key is absent, and the constructor then stamps the current time. A stored
  // text is kept unchanged, even an empty one.
  if (in.get("created_utc")) {
    std::string created;
    in.text("created_utc", created);
    f.created_utc = std::move(created);
  }
  return PreStoredCatalog(std::move(f));
}

// Writes the to_dict form as indented JSON with a closing newline, and returns the path it was
// given.
std::filesystem::path PreStoredCatalog::save(const std::filesystem::path& path) const {
  std::string text = support::dump_json(Value(to_dict()), {.indent = 2, .ensure_ascii = false});
  text += '\n';
  // Replacing the file in one rename keeps the previous catalogue whole if the write fails.
  support::atomic_write(path, text, {.keep_permissions = true});
  return path;
}

// Reads the whole file into memory before parsing. A file that cannot be opened or read raises an
// OS error, and a root that is not an object raises TypeError.
PreStoredCatalog PreStoredCatalog::load(const std::filesystem::path& path) {
  ReadOnlyFile file(path);
  std::string text;
  std::vector<std::uint8_t> block(65536);
  // Only the `got` bytes of each block are valid; the rest may be left over from an earlier read.
  while (std::size_t got = file.read(block))
    text.append(reinterpret_cast<const char*>(block.data()), got);
  const Value root = support::parse_json(text);
  if (!root.is_map()) throw TypeError("Pre-Stored catalogue root must be a JSON object");
  return from_dict(root.as_map());
}

// ---- Firmware image audit ----

std::string FirmwareImageAudit::status() const {
  // An unset result means no expected hash was supplied, which is different from a failed
  // comparison, and it must be ruled out before the value is read.
  if (!fingerprint_matches) return "UNVERIFIED";
  return *fingerprint_matches ? "MATCH" : "MISMATCH";
}

FirmwareImageAudit audit_firmware_image(const std::filesystem::path& path,
                                        const std::string& expected_sha256,
                                        const std::string& expected_dmd_model) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing path, a directory and a path that cannot
  // be examined all end in FileNotFoundError.
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError(path.string());
  // Tested before the file is opened, so a mistyped hash fails without reading a large image.
  if (!expected_sha256.empty() && !is_sha256_text(expected_sha256))
    throw ValueError("expected_sha256 must contain 64 hexadecimal digits");

  // Resolves symbolic links and relative parts, so the audit records the path that is really
  // opened.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) raise_os_error(path, ec.value());
  ReadOnlyFile file(resolved);
  support::Sha256 hash;
  std::vector<std::uint8_t> block(FIRMWARE_AUDIT_BLOCK_BYTES);
  std::int64_t size = 0;
  // Hash and size come from the same pass and so describe the same bytes, and memory use stays at
  // one block whatever the image size. An empty file gives size 0 and the hash of no data.
  while (std::size_t got = file.read(block)) {
    hash.update(std::span<const std::uint8_t>(block.data(), got));
    size += static_cast<std::int64_t>(got);
  }

  FirmwareImageAudit audit;
  audit.path = resolved.string();
  audit.size = size;
  audit.sha256 = hash.hexdigest();
  audit.expected_sha256 = to_lower(expected_sha256);
  // Copied for the record only; nothing here compares it with the image.
  audit.expected_dmd_model = expected_dmd_model;
  // Without an expected hash the result stays unset and status gives UNVERIFIED. A mismatch is
  // reported in the result, not thrown.
  if (!audit.expected_sha256.empty())
    audit.fingerprint_matches = audit.sha256 == audit.expected_sha256;
  return audit;
}

// Unlike a catalogue, a sequence may show the same image more than once. Patterns with image_index
// 7 and 3 become LUT rows 0 and 1, which display images 7 and 3 in that order.
std::vector<PatternDisplayLUTDefinition> compile_prestored_lut(
    std::span<const PreStoredPattern> patterns) {
  if (patterns.empty()) throw ValueError("Pre-Stored sequence must contain at least one pattern");
  if (patterns.size() > static_cast<std::size_t>(DLP6500_MAX_LUT_ENTRIES))
    throw ValueError(
        format("Pre-Stored sequence supports at most %d rows", DLP6500_MAX_LUT_ENTRIES));
  std::vector<PatternDisplayLUTDefinition> rows;
  rows.reserve(patterns.size());
  for (std::size_t i = 0; i < patterns.size(); ++i)
    rows.push_back(patterns[i].to_lut_definition(static_cast<int>(i)));
  return rows;
}

// Stores the measured hash and size, not the expected hash, whatever the audit's status. The
// creation time is left unset so the constructor stamps it, and the constructor's checks on row
// count and unique indexes apply to `rows`.
PreStoredCatalog catalog_from_firmware_audit(const FirmwareImageAudit& audit,
                                             std::vector<PreStoredPattern> rows,
                                             const std::string& firmware_tag,
                                             const std::string& notes) {
  return PreStoredCatalog({
      .patterns = std::move(rows),
      .dmd_model = audit.expected_dmd_model,
      .firmware_sha256 = audit.sha256,
      .firmware_tag = firmware_tag,
      .firmware_size = audit.size,
      .notes = notes,
  });
}

}  // namespace dlpc900
