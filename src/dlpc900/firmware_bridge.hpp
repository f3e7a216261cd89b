#pragma once
// The firmware bridge: the outside console program that the operator builds from the chip maker's
// reference software and that alone assembles and programs complete controller images. This
// module finds it and the chip maker's Flash parameter file, runs it as a child process, reads its
// one JSON reply, explains crash exit codes and probes what it claims to do. It keeps no state and
// never talks to the controller itself; every call blocks its thread.
//
// The child is started without a shell and without a terminal (standard input is /dev/null), in
// the bridge's own folder. In the packaged program the folders of the program itself are taken
// off the child's PATH, so that the bridge never picks up the program's own libraries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr int BRIDGE_PROTOCOL_VERSION = 1;
inline constexpr std::string_view BRIDGE_EXECUTABLE_NAME = "dlpc900-firmware-bridge.exe";
// Where a packaged layout keeps the bridge, relative to a search root.
inline constexpr std::string_view BRIDGE_RELATIVE_FOLDER = "tools/ti_firmware_bridge/bin";
inline constexpr std::string_view BRIDGE_PATH_VARIABLE = "DLPC900_FIRMWARE_BRIDGE";
inline constexpr std::string_view FLASH_PARAMETERS_VARIABLE = "DLPC900_FLASH_PARAMETERS";
inline constexpr double BRIDGE_PROBE_TIMEOUT_S = 10.0;

// The failure of every deterministic bridge, build and deployment check; the text is the message.
DLPC900_ERROR_KIND(OfflineDeploymentError, RuntimeError);

// What a probe found: the bridge's absolute path, protocol and version, and its six claims.
struct BridgeInfo {
  std::string path;
  std::int64_t protocol_version = 0;
  std::string bridge_version;
  bool supports_build = false;
  bool supports_program = false;
  bool preserves_bootloader = false;
  bool sets_default_batch = false;
  bool sets_startup_normal = false;
  bool readback_verify = false;

  bool operator==(const BridgeInfo&) const = default;
};

// A finished child process. Exit codes are 64-bit so that a runner standing in for a Windows
// process can report status values such as 3221225794; a child ended by signal N reports -N.
struct CompletedProcess {
  std::vector<std::string> args;
  std::int64_t returncode = 0;
  std::string stdout_text;  // empty unless captured; UTF-8 when run as text
  std::string stderr_text;
};

// The one way every bridge call is made, so that a test or a simulation can stand in for the
// child process. `run` returns the finished process; when `timeout_s` passes it fails with a
// TimeoutError; with `check`, a non-zero exit code raises RuntimeError.
class BridgeRunner {
 public:
  virtual ~BridgeRunner() = default;
  virtual CompletedProcess run(const std::vector<std::string>& args, bool capture_output, bool text,
                               std::optional<double> timeout_s, bool check) const = 0;
};

// How the default runner shapes the child's environment (a seam for tests of the packaged run).
struct BridgeProcessOptions {
  // The program runs from its packaged installation: scrub PATH.
  bool packaged = false;
  // The running program's folder; absent: the folder of /proc/self/exe.
  std::optional<std::filesystem::path> executable_dir;
};

// The default runner. `args[0]` is the program (searched on PATH when it holds no "/"); the
// working folder is its folder ("~" expanded, links resolved) when that exists, else the caller's.
// Text output is decoded with the locale's codec (undecodable bytes become U+FFFD) and CR LF and
// lone CR become LF. On time-out the child is killed (SIGKILL) and reaped before TimeoutError is
// raised. A program that cannot be started raises OSError "[Errno <n>] <reason>: '<program>'".
CompletedProcess run_bridge_process(const std::vector<std::string>& args,
                                    bool capture_output = true, bool text = true,
                                    std::optional<double> timeout_s = std::nullopt,
                                    bool check = false);
CompletedProcess run_bridge_process(const std::vector<std::string>& args, bool capture_output,
                                    bool text, std::optional<double> timeout_s, bool check,
                                    const BridgeProcessOptions& options);

// run_bridge_process as a BridgeRunner (packaged exactly when this build is the packaged one).
class ProcessBridgeRunner : public BridgeRunner {
 public:
  ProcessBridgeRunner();
  explicit ProcessBridgeRunner(BridgeProcessOptions options) : options_(std::move(options)) {}
  CompletedProcess run(const std::vector<std::string>& args, bool capture_output, bool text,
                       std::optional<double> timeout_s, bool check) const override;

 private:
  BridgeProcessOptions options_;
};

// The process-wide default runner.
const BridgeRunner& default_bridge_runner();

// The PATH value a packaged run gives the bridge: entries split at ":", trimmed, empty ones
// dropped, and every entry that lies inside `executable_dir` (the folder itself included, after
// resolving links) dropped; entries that cannot be resolved stay.
std::string _sanitized_bridge_path(std::string_view path_value,
                                   const std::filesystem::path& executable_dir);

// The first bridge found, absolute with links resolved, or "": the file named by
// DLPC900_FIRMWARE_BRIDGE (trimmed, when not empty), then tools/ti_firmware_bridge/bin/
// dlpc900-firmware-bridge.exe under the parent of the program's folder, under the program's
// folder and under its "_internal" folder. Only regular files count; a variable naming a missing
// file is passed over.
std::string discover_bridge_path();
// The same search with the program's folder given (a seam for tests).
std::string discover_bridge_path(const std::filesystem::path& executable_dir);

// The Flash parameter file named by DLPC900_FLASH_PARAMETERS (trimmed, when not empty) when it is
// an existing file of at least one byte, absolute with links resolved; else "".
std::string discover_flash_parameters_path();

// The diagnosis of a Windows crash or start exit code (taken modulo 2^32), or "" for ordinary
// codes. The three library-loading codes add the six-line hint after "。" and a line break.
std::string explain_bridge_exit_code(std::int64_t returncode);

// One bridge command: runs `args` capturing text, and returns the JSON object on the last
// non-blank output line. Every failure is an OfflineDeploymentError: a time-out, a non-zero exit
// code (with the trimmed error or output text and the exit-code diagnosis), no output, invalid
// JSON, a root that is not an object, or a reply whose "ok" is exactly false.
support::Map _run_bridge_json(const std::vector<std::string>& args, const BridgeRunner& runner,
                              std::optional<double> timeout_s);

// Runs "<bridge> probe --json" and reads its protocol, version and claims. A path that is no
// existing file raises FileNotFoundError; a protocol other than 1 raises OfflineDeploymentError.
BridgeInfo probe_bridge(const std::string& bridge_path,
                        const BridgeRunner& runner = default_bridge_runner(),
                        double timeout_s = BRIDGE_PROBE_TIMEOUT_S);

// A reply member read as a claim: present and true, a non-zero number or a non-empty text, list
// or object.
bool bridge_claim(const support::Map& reply, std::string_view key);

}  // namespace dlpc900
