#pragma once
// The firmware build project: what the chip maker's image builder (or the firmware bridge) needs
// to make a complete controller image that boots into a Pre-Stored sequence. An export is a
// folder and a ZIP holding the chosen base firmware image, the design rendered into physical
// frames as BMP files, the start-up command batch, a manifest with SHA-256 digests and a README.
// It is not a firmware image: nothing here talks to the controller or writes Flash.
//
// The export assembles everything in a private staging folder beside the ZIP and moves the
// finished folder and ZIP into place last, so a failed export leaves neither behind.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr int FIRMWARE_PROJECT_SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_BATCH_BYTES = 2097152;
inline constexpr int DMD_NATIVE_WIDTH = 1920;
inline constexpr int DMD_NATIVE_HEIGHT = 1080;
inline constexpr std::string_view FIRMWARE_MANIFEST_NAME = "firmware-project-manifest.json";
inline constexpr std::string_view FIRMWARE_README_NAME = "README_请用TI官方工具构建.txt";
// The chip maker's download page for its DLPC900 reference software and image builder.
inline constexpr std::string_view TI_DLPC900_REFERENCE_SOFTWARE_URL =
    "https://www.ti.com/tool/DLPC900REF-SW";

// One rendered frame to export (any mode; written as 8-bit gray).
struct FirmwarePatternInput {
  std::string name;
  std::shared_ptr<const support::Image> image;
};

// The two anchors of a start-up batch, read without interpreting it.
struct StartupBatchAudit {
  std::string path;  // absolute
  std::int64_t size = 0;
  std::string sha256;  // of the raw bytes
  std::int64_t command_count = 0;
  bool has_prestored_mode = false;
  bool has_start_command = false;
  std::optional<std::int64_t> mode_line;  // from 1
  std::optional<std::int64_t> start_line;

  // Both anchors, the mode command first.
  bool auto_start_ready() const { return mode_line && start_line && *mode_line < *start_line; }
};

struct FirmwareProjectResult {
  std::filesystem::path project_dir;
  std::filesystem::path zip_path;
  std::filesystem::path manifest_path;
  std::int64_t pattern_count = 0;
  std::string base_firmware_sha256;
  std::string startup_batch_sha256;  // empty without a batch

  // {"project_dir", "zip_path", "manifest_path", "pattern_count", "base_firmware_sha256",
  // "startup_batch_sha256"}, paths as texts.
  support::Map to_dict() const;
};

// Reads a start-up batch and finds its anchors: the first command holding DISP_MODE with the
// value 3 and the last holding PAT_START_STOP with the value 2. The size is checked before
// anything is read. Errors: FileNotFoundError; ValueError "启动批处理文件为空",
// "启动批处理超过 2,097,152 字节安全上限", "启动批处理没有可识别的命令行", and, when auto-start
// is required and the anchors are missing or out of order, the anchor message.
StartupBatchAudit audit_startup_batch(const std::filesystem::path& path,
                                      bool require_auto_start = true);

// The first decoding that succeeds: UTF-8 (a leading byte-order mark skipped), UTF-16 (by its
// byte-order mark, else little-endian when the bytes hold a NUL), GB 18030, Latin-1.
std::string _decode_batch_text(std::string_view bytes);

// Whether the part of `command` after its first ":" (all of it without one) holds `value`: as
// "0X", zeros and the upper-case hexadecimal digits, or as the decimal digits with any leading
// zeros and no digit or A-F directly around them. `command` is upper case.
bool _contains_numeric_value(std::string_view command, std::int64_t value);

// "<position, three digits>_<name part>" where the name part keeps 0-9 A-Z a-z . _ - (every other
// run becomes "_", leading and trailing . _ - stripped, at most 48 characters) or is
// "Pattern_<position + 1, three digits>"; "_2", "_3", ... are appended while the stem, without
// regard to case, is in `used`, which then takes the new stem (lower-cased).
std::string _unique_pattern_stem(std::int64_t position, std::string_view name,
                                 std::set<std::string>& used);

// One sequence row of the manifest.
support::Map _firmware_sequence_row(const PatternLUTEntry& entry);

struct FirmwareProjectExport {
  std::filesystem::path destination_zip;  // another extension is replaced by ".zip"
  std::filesystem::path base_firmware;    // a ".img" file
  std::optional<std::filesystem::path> startup_batch;
  std::vector<FirmwarePatternInput> frames;
  std::optional<std::vector<support::Map>> sequence_rows;
  bool repeat = true;
  std::string output_orientation = "original";
  std::optional<support::Map> intensity_output;
  std::string firmware_tag;
  bool require_auto_start = true;
};

// Writes the project folder and its ZIP (both or neither). Refuses, before writing anything, an
// empty frame list, a base image that is not a non-empty ".img", a batch that fails its audit
// (or none while auto-start is required) and an existing folder or ZIP (FileExistsError
// "目标已存在，请选择新名称：<folder> / <ZIP name>"); a frame that is not 1920 x 1080 or a row
// naming a missing frame fails while staging.
FirmwareProjectResult export_firmware_project(const FirmwareProjectExport& request);

// The export job over a snapshot of the editor: every pattern rendered in the project's output
// orientation, the intensity policy applied to frames and rows, the physical frames named
// "Physical frame <n>" (three digits from 001). `request` holds "destination_zip",
// "base_firmware" (required; KeyError when absent), "startup_batch", "firmware_tag" and
// "require_auto_start" (true when absent).
FirmwareProjectResult _export_editor_firmware_project(
    const support::Map& request, const std::vector<pattern_model::Pattern>& patterns,
    const std::vector<PatternLUTEntry>& rows, bool repeat, const IntensityOutputConfig& intensity,
    OutputOrientation orientation);

}  // namespace dlpc900
