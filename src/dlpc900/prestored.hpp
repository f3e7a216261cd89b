#pragma once
// Images that already sit in the controller's Flash, as the host knows them.
//
// The firmware container's directory format is not published, so the host never parses or writes
// it: a catalogue names the Flash images by index and gives each its display timing, and it is
// bound to one firmware image by that image's SHA-256. Firmware image files are only ever hashed,
// read-only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dlpc900/otf_lut.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr int CATALOG_SCHEMA_VERSION = 1;
// Firmware images are hashed in blocks of this many bytes.
inline constexpr std::size_t FIRMWARE_AUDIT_BLOCK_BYTES = 1048576;

// Exactly 64 characters, each a digit or a..f in either case.
bool is_sha256_text(std::string_view text);

struct PreStoredPatternFields {
  std::int64_t image_index = 0;
  std::string name;
  std::int64_t exposure_us = 50000;
  std::int64_t dark_time_us = 0;
  int bit_depth = 1;
  int bit_position = 0;
  LEDChannel led_select = LEDChannel::BLUE;
  bool wait_for_trigger = false;
  bool clear_after_exposure = true;
  bool disable_trigger2 = false;
  std::string preview_path;
  std::string source_sha256;
  std::string notes;

  bool operator==(const PreStoredPatternFields&) const = default;
};

// One image (bit plane) resident in Flash, with its display timing. Immutable and valid once
// constructed:
//   PreStoredPattern({.image_index = 3, .name = "grid"})
class PreStoredPattern {
 public:
  // Throws ValueError naming the first rule broken (a row that would not make a valid LUT row
  // included).
  explicit PreStoredPattern(const PreStoredPatternFields& fields);

  const PreStoredPatternFields& fields() const { return f_; }
  std::int64_t image_index() const { return f_.image_index; }
  const std::string& name() const { return f_.name; }
  std::int64_t exposure_us() const { return f_.exposure_us; }
  std::int64_t dark_time_us() const { return f_.dark_time_us; }
  int bit_depth() const { return f_.bit_depth; }
  int bit_position() const { return f_.bit_position; }
  LEDChannel led_select() const { return f_.led_select; }
  bool wait_for_trigger() const { return f_.wait_for_trigger; }
  bool clear_after_exposure() const { return f_.clear_after_exposure; }
  bool disable_trigger2() const { return f_.disable_trigger2; }
  const std::string& preview_path() const { return f_.preview_path; }
  const std::string& source_sha256() const { return f_.source_sha256; }
  const std::string& notes() const { return f_.notes; }

  // The device row at `lut_index` that shows this image, at the full-array minimum exposure.
  PatternDisplayLUTDefinition to_lut_definition(int lut_index) const;

  // Keys in file order; "led_select" is the integer mask.
  support::Map to_dict() const;
  // Missing keys take the defaults ("image_index" and "name" are required); an unknown key or a
  // value of the wrong kind raises TypeError; then the record validates.
  static PreStoredPattern from_dict(const support::Map& data);

  bool operator==(const PreStoredPattern&) const = default;

 private:
  PreStoredPatternFields f_;
};

struct PreStoredCatalogFields {
  std::vector<PreStoredPattern> patterns;
  std::string dmd_model = "DLP6500";
  std::string firmware_sha256;
  std::string firmware_tag;
  std::int64_t firmware_size = 0;
  std::string notes;
  // Absent: the time of construction (UTC, whole seconds, "+00:00").
  std::optional<std::string> created_utc;
  std::int64_t schema_version = CATALOG_SCHEMA_VERSION;
};

// The host-side names and timings of the Flash images of one firmware image. Immutable and valid
// once constructed.
class PreStoredCatalog {
 public:
  // Throws ValueError naming the first rule broken.
  explicit PreStoredCatalog(PreStoredCatalogFields fields = {});

  const std::vector<PreStoredPattern>& patterns() const { return patterns_; }
  const std::string& dmd_model() const { return dmd_model_; }
  const std::string& firmware_sha256() const { return firmware_sha256_; }
  const std::string& firmware_tag() const { return firmware_tag_; }
  std::int64_t firmware_size() const { return firmware_size_; }
  const std::string& notes() const { return notes_; }
  const std::string& created_utc() const { return created_utc_; }
  std::int64_t schema_version() const { return schema_version_; }

  // Keys in file order, "patterns" last.
  support::Map to_dict() const;
  // As the pattern's from_dict; a missing "created_utc" becomes the time of loading.
  static PreStoredCatalog from_dict(const support::Map& data);

  // Writes the JSON file (2-space indent, non-ASCII as itself, one final newline). The file is
  // replaced atomically, so a failed save leaves the previous catalogue intact. Returns `path`.
  std::filesystem::path save(const std::filesystem::path& path) const;
  // Throws TypeError when the root is not an object; file and JSON errors propagate.
  static PreStoredCatalog load(const std::filesystem::path& path);

  bool operator==(const PreStoredCatalog&) const = default;

 private:
  std::vector<PreStoredPattern> patterns_;
  std::string dmd_model_;
  std::string firmware_sha256_;
  std::string firmware_tag_;
  std::int64_t firmware_size_;
  std::string notes_;
  std::string created_utc_;
  std::int64_t schema_version_;
};

// The read-only fingerprint of one firmware image file.
struct FirmwareImageAudit {
  std::string path;  // absolute, resolved
  std::int64_t size = 0;
  std::string sha256;           // lower case
  std::string expected_sha256;  // lower case, or empty
  std::string expected_dmd_model = "DLP6500";
  std::optional<bool> fingerprint_matches;  // absent when nothing was expected

  // "MATCH", "MISMATCH" or "UNVERIFIED".
  std::string status() const;
  bool operator==(const FirmwareImageAudit&) const = default;
};

// Hashes the file read-only. A path that is not an existing regular file raises FileNotFoundError;
// an expected hash that is not a SHA-256 text raises ValueError.
FirmwareImageAudit audit_firmware_image(const std::filesystem::path& path,
                                        const std::string& expected_sha256 = "",
                                        const std::string& expected_dmd_model = "DLP6500");

// Row i becomes LUT row i. Empty or more than 400 rows raise ValueError.
std::vector<PatternDisplayLUTDefinition> compile_prestored_lut(
    std::span<const PreStoredPattern> patterns);

// A fresh catalogue bound to the audited image.
PreStoredCatalog catalog_from_firmware_audit(const FirmwareImageAudit& audit,
                                             std::vector<PreStoredPattern> rows = {},
                                             const std::string& firmware_tag = "",
                                             const std::string& notes = "");

}  // namespace dlpc900
