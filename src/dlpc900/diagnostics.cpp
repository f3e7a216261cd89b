/*
 * Sets up the program's rotating log file and describes the running program for support. The file
 * sink is recognised by its marker in the global sink list, so set-up and the query for the active
 * path both search that list instead of keeping a pointer. The text summary and the structured
 * record are built from the same input values through shared helpers, so model, firmware and
 * platform read alike in both.
 */
#include "dlpc900/diagnostics.hpp"

#include <gnu/libc-version.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QtGlobal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900 {

namespace fs = std::filesystem;

namespace {

// Tells this program's file sink apart from any other sink that tests or tools register.
constexpr std::string_view kHandlerMarker = "quorvel-diagnostics-log";

// Serialises configure_logging: two threads must not both add a file sink.
std::recursive_mutex g_configure_mutex;

const support::Logger& log() { return support::get_logger("dlpc900.diagnostics"); }

// The list holds sinks of several kinds; the cast skips those that are no rotating file, and the
// marker picks out ours. Null means that configure_logging has not registered one yet.
std::shared_ptr<support::RotatingFileSink> find_program_sink() {
  for (const auto& sink : support::log_sinks()) {
    auto file_sink = std::dynamic_pointer_cast<support::RotatingFileSink>(sink);
    if (file_sink && file_sink->marker() == kHandlerMarker) return file_sink;
  }
  return nullptr;
}

// An unset or empty HOME falls through to the password database, and a missing entry there to the
// working directory, so the log folder always gets a base.
fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::current_path();
}

std::string yes_no(bool value) { return value ? "True" : "False"; }

// A missing model gives lower-case "unknown" and the UNKNOWN member gives upper case, which keeps
// "no controller information" apart from "model not identified".
std::string dmd_model_text(const DiagnosticInputs& inputs) {
  if (!inputs.dmd_model) return "unknown";
  // The member name; the display text of UNKNOWN is "Unknown".
  if (*inputs.dmd_model == DMDModel::UNKNOWN) return "UNKNOWN";
  return std::string(to_string(*inputs.dmd_model));
}

// Takes what follows the first ASCII colon, stripped: "固件版本: 6.1.0" becomes "6.1.0". A label
// without a colon is used whole.
std::string firmware_text(const DiagnosticInputs& inputs) {
  if (!inputs.connected) return "未连接";
  const auto colon = inputs.firmware_label.find(':');
  const std::string_view label = inputs.firmware_label;
  return support::py_strip(colon == std::string::npos ? label : label.substr(colon + 1));
}

bool has_project_file(const DiagnosticInputs& inputs) {
  return inputs.project_path && !inputs.project_path->empty();
}

}  // namespace

fs::path get_product_directory() {
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    return fs::path(local) / PRODUCT_DIRECTORY;
  return home_directory() / ".quorvel";
}

fs::path get_log_directory() { return get_product_directory() / "logs"; }

fs::path get_log_path() { return get_log_directory() / LOG_FILENAME; }

fs::path configure_logging(const std::optional<fs::path>& log_directory, support::LogLevel level) {
  const fs::path folder = log_directory ? *log_directory : get_log_directory();
  // The log names the operator's folders, projects and devices: the folder is owner-only, also
  // when an earlier version left it open to every local user (the file sink does the same for
  // the file).
  support::create_private_folder(folder);
  // The result is kept for later: the warning is logged through warn_if_open once the file sink
  // exists, so it also reaches the log file.
  const bool private_folder = support::restrict_to_owner(folder);
  // Held from the search for a sink until the new one is added, so a second caller finds the first
  // one's sink.
  std::lock_guard lock(g_configure_mutex);
  support::set_log_level(level);
  auto warn_if_open = [&] {
    if (!private_folder)
      log().warning("Log folder stays readable by other users: %s", folder.string());
  };
  // The sink's own path is returned, not one built from the folder asked for, because records keep
  // going to the file opened first.
  if (auto existing = find_program_sink()) {
    warn_if_open();
    return existing->path();
  }
  // Made absolute so that a later change of working directory does not alter which file the path
  // names.
  const fs::path path = fs::absolute(folder / LOG_FILENAME);
  std::shared_ptr<support::RotatingFileSink> sink;
  try {
    sink = std::make_shared<support::RotatingFileSink>(
        support::RotatingFileSink::Options{.path = path,
                                           .max_bytes = MAX_LOG_BYTES,
                                           .backup_count = LOG_BACKUP_COUNT,
                                           .level = level,
                                           .marker = std::string(kHandlerMarker)});
  } catch (const OSError& error) {
    // Said where the operator looks before the failure reaches the start-up handler.
    log().error("Log file not opened: %s", error.what());
    throw;
  }
  // Registered before the next message, so that the initialization line is itself written to the
  // new file.
  support::add_log_sink(std::move(sink));
  log().info("Diagnostics initialized: %s", path.string());
  warn_if_open();
  return path;
}

fs::path active_log_path() {
  // Asks the registered sink first, since configure_logging may have been given a folder other
  // than the default.
  if (auto sink = find_program_sink()) return sink->path();
  return get_log_path();
}

std::string platform_description() {
  utsname info{};
  // When uname fails its fields hold nothing to print, so only the system's name is given.
  if (::uname(&info) != 0) return "Linux";
  return support::format("%s-%s-%s-with-glibc%s", info.sysname, info.release, info.machine,
                         gnu_get_libc_version());
}

std::string runtime_version() {
  // The GCC numbers are fixed when this code is compiled, while qVersion() reports the Qt library
  // loaded at run time.
  return support::format("GCC %d.%d.%d, Qt %s", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__,
                         qVersion());
}

std::string diagnostic_summary(const DiagnosticInputs& inputs) {
  const std::string state(domain::device_state_value(inputs.device_state));
  // The array fixes the order of the lines. "Device state" and "Power state" print the same value.
  const std::pair<const char*, std::string> lines[] = {
      {"Product", std::string(release::PRODUCT_NAME) + " " + release::APP_VERSION.get()},
      {"OS", platform_description()},
      {"Runtime", runtime_version()},
      {"Device state", state},
      {"Connected", yes_no(inputs.connected)},
      {"DMD model", dmd_model_text(inputs)},
      {"Firmware", firmware_text(inputs)},
      {"Power state", state},
      {"Standby latched", yes_no(inputs.standby_latched)},
      {"Interface level", inputs.interface_level},
      {"Project", has_project_file(inputs) ? inputs.project_path->string() : "unsaved"},
      {"Log", active_log_path().string()},
  };
  std::string out;
  for (const auto& [key, value] : lines) {
    // The break goes before each line but the first, so none trails at the end.
    if (!out.empty()) out += '\n';
    out += std::string(key) + ": " + value;
  }
  return out;
}

// Unlike the text summary, this reduces the project to flags and counts: the path only decides
// whether "saved" is true. A new entry must keep to that.
support::Map diagnostic_safe_state(const DiagnosticInputs& inputs) {
  const std::string state(domain::device_state_value(inputs.device_state));
  return support::Map{
      {"schema", 1},
      {"product", release::PRODUCT_NAME},
      {"version", release::APP_VERSION.get()},
      {"generated_at", _local_iso_now()},
      {"runtime", support::Map{{"os", platform_description()},
                               {"runtime_version", runtime_version()},
                               {"frozen", release::FROZEN}}},
      {"device", support::Map{{"state", state},
                              {"connected", inputs.connected},
                              {"dmd_model", dmd_model_text(inputs)},
                              {"firmware", firmware_text(inputs)},
                              {"standby_latched", inputs.standby_latched}}},
      {"project", support::Map{{"saved", has_project_file(inputs)},
                               {"modified", inputs.project_modified},
                               {"pattern_count", inputs.pattern_count},
                               {"sequence_frame_count", inputs.sequence_frame_count}}},
      {"interface_level", inputs.interface_level},
  };
}

}  // namespace dlpc900
