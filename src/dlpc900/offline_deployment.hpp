#pragma once
// Offline full-firmware deployment without a user interface: check an exported firmware build
// project file by file, have the firmware bridge build a complete image from it, hash that image
// ourselves, gate programming behind five operator confirmations and a typed phrase, have the
// bridge program the image (boot loader kept) with Flash read-back, and leave two JSON records
// beside the image that are never overwritten. Nothing here talks to the controller; programming
// happens only inside the bridge. Every operation blocks; the main window runs them on its
// firmware job threads, one deployment job at a time.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/firmware_bridge.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr std::string_view PROJECT_ARTIFACT_KIND = "ti-dlpc900-firmware-build-project";
// Typed by the operator before any programming; compared exactly (case, blanks and length).
inline constexpr std::string_view PROGRAM_CONFIRMATION_PHRASE = "PROGRAM DLP6500 OFFLINE FIRMWARE";
inline constexpr double FIRMWARE_BUILD_TIMEOUT_S = 300.0;
inline constexpr double FIRMWARE_PROGRAM_TIMEOUT_S = 900.0;

// Raised by the programming gates, always before the bridge is asked to program.
DLPC900_ERROR_KIND(SafetyInterlockError, OfflineDeploymentError);

enum class DeploymentState {
  IDLE,
  PROJECT_VERIFIED,
  IMAGE_BUILT,
  ARMED,
  PROGRAMMING,
  VERIFYING,
  COMPLETE,
  FAILED,
};

// "idle", "project_verified", "image_built", "armed", "programming", "verifying", "complete",
// "failed".
std::string_view to_value(DeploymentState state);

struct FirmwareProjectPreflight {
  std::string manifest_path;  // absolute
  std::string project_root;   // the manifest's folder
  std::string base_firmware_path;
  std::string base_firmware_sha256;  // lower case, from the manifest
  std::string startup_batch_path;
  std::string startup_batch_sha256;
  std::vector<std::string> pattern_paths;  // absolute, in manifest order
  std::int64_t pattern_count = 0;
  bool auto_start_ready = true;
  std::string target_controller;  // as read
  std::string target_dmd_model;
  std::optional<BridgeInfo> bridge;
};

struct BuiltFirmwareImage {
  std::string path;  // absolute
  std::int64_t size = 0;
  std::string sha256;  // lower case, computed here
  std::string dmd_model = "DLP6500";
  std::int64_t pattern_count = 0;
  std::int64_t default_batch_index = 0;
  std::string bridge_version;
  std::string manifest_path;
  bool bootloader_preserved = true;
  bool default_batch_configured = true;
  bool startup_state_normal = true;

  // The fields in this order (the build record).
  support::Map to_dict() const;
};

struct FirmwareProgramRequest {
  std::string image_path;
  std::string expected_sha256;
  std::string bridge_path;
  std::string flash_parameters_path;
  std::string confirmation_text;
  bool allow_real_program = false;
  bool device_model_confirmed = false;
  bool stable_power_confirmed = false;
  bool recovery_plan_confirmed = false;
  bool exclusive_usb_confirmed = false;

  // Built from a mapping by field name: the five texts are required (and must be texts), the
  // booleans are read by truth value. A missing or unexpected member raises TypeError
  // "FirmwareProgramRequest.__init__() missing 1 required positional argument: 'image_path'" /
  // "... got an unexpected keyword argument '<name>'".
  static FirmwareProgramRequest from_mapping(const support::Map& mapping);
};

struct FirmwareProgramResult {
  std::string image_path;
  std::string image_sha256;
  std::string bridge_version;
  bool programmed = true;
  bool verified = true;
  std::string device_model;
  std::string firmware_version;
  std::string completed_utc;  // ISO 8601 to the second, "+00:00"
  std::string record_path;
  bool bootloader_preserved = true;
  bool readback_verified = true;

  // The fields in this order (the deployment record).
  support::Map to_dict() const;
};

struct OfflineDeploymentRequest {
  std::string manifest_path;
  std::string output_path;
  std::string bridge_path;
  std::string flash_parameters_path;
  std::string confirmation_text;
  std::string compression = "auto";
  bool allow_real_program = false;
  bool device_model_confirmed = false;
  bool stable_power_confirmed = false;
  bool recovery_plan_confirmed = false;
  bool exclusive_usb_confirmed = false;

  // As FirmwareProgramRequest::from_mapping; "compression" may be absent.
  static OfflineDeploymentRequest from_mapping(const support::Map& mapping);
};

struct OfflineDeploymentResult {
  BuiltFirmwareImage image;
  FirmwareProgramResult program;
  DeploymentState final_state = DeploymentState::COMPLETE;

  // {"image", "program", "final_state"} with the records as mappings and the state's text value.
  support::Map to_dict() const;
};

// The request of a stand-alone build job: "manifest_path", "bridge_path" and "output_path" are
// required and read as text, "compression" defaults to "auto". A missing member raises KeyError
// whose text is the quoted name ("'manifest_path'").
struct FirmwareImageBuildRequest {
  std::string manifest_path;
  std::string bridge_path;
  std::string output_path;
  std::string compression = "auto";

  static FirmwareImageBuildRequest from_mapping(const support::Map& mapping);
};

// The flow of one deployment as a small state machine. No lock: one job at a time uses it, and
// the GUI thread replaces it only between jobs.
//   idle -> project_verified -> image_built -> armed -> programming -> verifying -> complete
//   every state after idle -> failed;  complete, failed -> idle
class OfflineDeploymentController {
 public:
  DeploymentState state() const { return state_; }
  const std::string& last_error() const { return last_error_; }

  // A step the table does not allow raises OfflineDeploymentError
  // "invalid offline-deployment transition <current> -> <next>"; the state stays.
  void transition(DeploymentState next);
  // Stores the text and enters failed from any state.
  void fail(const std::exception& error);
  void fail(std::string error);
  // Only from complete or failed (else OfflineDeploymentError
  // "only a completed/failed deployment can reset"): clears the error and returns to idle.
  void reset();

 private:
  DeploymentState state_ = DeploymentState::IDLE;
  std::string last_error_;
};

// One file entry of the manifest ("file", else "path"; "sha256"), checked against the project
// root: a 64-character digest, a path that stays inside the resolved root, an existing file and a
// matching digest (OfflineDeploymentError "<label> ..." or FileNotFoundError). Returns the
// file's absolute path.
std::string _verified_project_file(const std::filesystem::path& project_root,
                                   const support::Map& entry, std::string_view label);

// Checks an exported project: the manifest's kind and target, the base firmware, the start-up
// batch with its auto-start anchors, and every pattern file. With a bridge path the bridge is
// probed and must claim build, boot loader, default batch and normal start-up.
FirmwareProjectPreflight preflight_firmware_project(
    const std::string& manifest_path, const std::optional<std::string>& bridge_path = std::nullopt,
    const BridgeRunner& runner = default_bridge_runner());

// Has the bridge build the complete image at `output_path` (".img", not existing yet), audits it
// and the bridge's reply, and writes "<stem>.build.json" beside it. Any failure while the bridge
// runs or its result is checked deletes the output.
BuiltFirmwareImage build_firmware_image(const FirmwareProjectPreflight& preflight,
                                        const std::string& output_path,
                                        const std::optional<std::string>& bridge_path,
                                        const std::string& compression = "auto",
                                        const BridgeRunner& runner = default_bridge_runner(),
                                        double timeout_s = FIRMWARE_BUILD_TIMEOUT_S);

// The programming gates, none of which touches hardware: every missing operator interlock at
// once, then the image fingerprint, the Flash parameter file and the bridge's programming claims
// (SafetyInterlockError each).
std::pair<FirmwareImageAudit, BridgeInfo> validate_program_request(
    const FirmwareProgramRequest& request, const BridgeRunner& runner = default_bridge_runner());

// The gates, then the bridge programs and read-back verifies the image, and
// "<stem>.deployment.json" is written beside it. An existing record refuses the run before the
// bridge is asked to program (FileExistsError naming it).
FirmwareProgramResult program_and_verify_firmware(
    const FirmwareProgramRequest& request, const BridgeRunner& runner = default_bridge_runner(),
    double timeout_s = FIRMWARE_PROGRAM_TIMEOUT_S);

// Preflight, build, gates, programming: the whole chain on `controller` (or a new one), which
// must start in idle and ends in complete, or in failed with the error (which passes on).
OfflineDeploymentResult deploy_offline_firmware(
    const OfflineDeploymentRequest& request, const BridgeRunner& runner = default_bridge_runner(),
    double build_timeout_s = FIRMWARE_BUILD_TIMEOUT_S,
    double program_timeout_s = FIRMWARE_PROGRAM_TIMEOUT_S,
    OfflineDeploymentController* controller = nullptr);

// The main window's stand-alone jobs over the state machine it owns. The build job expects a new
// controller and moves it idle -> project_verified -> image_built; the programming job continues
// the one a build left in image_built (armed, programming, verifying, complete), so every
// programming run follows its own successful build. Either fails the controller with any error
// before passing it on.
BuiltFirmwareImage run_firmware_image_build_job(
    OfflineDeploymentController& controller, const FirmwareImageBuildRequest& request,
    const BridgeRunner& runner = default_bridge_runner(),
    double timeout_s = FIRMWARE_BUILD_TIMEOUT_S);
FirmwareProgramResult run_firmware_program_job(OfflineDeploymentController& controller,
                                               const FirmwareProgramRequest& request,
                                               const BridgeRunner& runner = default_bridge_runner(),
                                               double timeout_s = FIRMWARE_PROGRAM_TIMEOUT_S);

}  // namespace dlpc900
