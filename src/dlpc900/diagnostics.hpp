#pragma once
// The application's log and what support gets to see of a running program: the per-user product
// folder with the rotating log file, the plain-text diagnostic summary and the application-state
// record that goes into a diagnostic bundle. Summary and record hold no experiment content.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dlpc900/domain/device.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900 {

inline constexpr std::string_view PRODUCT_DIRECTORY = "Quorvel";
inline constexpr std::string_view LOG_FILENAME = "quorvel.log";
inline constexpr std::int64_t MAX_LOG_BYTES = 5'242'880;
inline constexpr int LOG_BACKUP_COUNT = 5;

// The per-user product folder: $LOCALAPPDATA/Quorvel when LOCALAPPDATA is set and not empty, else
// ~/.quorvel. It holds the log folder and the single-instance lock. Creates nothing.
std::filesystem::path get_product_directory();
// "logs" in the product folder; creates nothing.
std::filesystem::path get_log_directory();
// The log file in the log folder.
std::filesystem::path get_log_path();

// Sends every "dlpc900" logger's records at `level` and above to the rotating log file in
// `log_directory` (default: get_log_directory()), which is created with its parents on every
// call and kept owner-only (0700, the file 0600); a folder that cannot be created raises OSError.
// Returns the active log file's absolute
// path. Once this program's file sink exists, later calls only set the level and return that
// sink's path, even for another folder: a process writes one log.
std::filesystem::path configure_logging(
    const std::optional<std::filesystem::path>& log_directory = std::nullopt,
    support::LogLevel level = support::LogLevel::DEBUG);

// The path of the file that configure_logging set up, or get_log_path() before it ran.
std::filesystem::path active_log_path();

// The platform description shown in the start-up line and the summary, such as
// "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36".
std::string platform_description();
// The compiler and Qt versions the program runs on, such as "GCC 12.2.0, Qt 6.4.2".
std::string runtime_version();

// What the main window knows of itself, handed in as plain values.
struct DiagnosticInputs {
  domain::DeviceState device_state = domain::DeviceState::DISCONNECTED;
  bool connected = false;
  // The connected controller's DMD model; none when no controller information is known.
  std::optional<DMDModel> dmd_model;
  // The device page's firmware label as shown ("固件版本: <version>"); read only when connected.
  std::string firmware_label;
  bool standby_latched = false;
  std::string interface_level = "basic";  // the stored value: basic, advanced or expert
  // The current project file; none (or empty) while the project was never saved.
  std::optional<std::filesystem::path> project_path;
  bool project_modified = false;
  std::int64_t pattern_count = 0;         // patterns in the pattern editor
  std::int64_t sequence_frame_count = 0;  // rows of the sequence page
};

// Twelve "Key: value" lines joined by line breaks, no break at the end: product with the
// reported version, OS, runtime, device state, connected, DMD model, firmware, power state,
// standby latch, interface level, project path (or "unsaved") and the log file.
std::string diagnostic_summary(const DiagnosticInputs& inputs);

// The application-state record of a diagnostic bundle (schema 1). It holds no path, pattern,
// image, project name, note, account or token.
support::Map diagnostic_safe_state(const DiagnosticInputs& inputs);

}  // namespace dlpc900
