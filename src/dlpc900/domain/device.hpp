#pragma once
// The application's belief about the controller's state, and the records that describe a DMD
// system and its status.
//
// The state machine is a guard, never a driver: changes the application causes follow a fixed
// table, while states observed on the device overwrite the belief directly, because another client
// or an earlier run may have left the controller anywhere.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dlpc900::domain {

enum class DeviceState {
  DISCONNECTED,
  CONNECTING,
  READY,
  UPLOADING,
  ARMED,
  RUNNING,
  PAUSED,
  IDLE,
  STANDBY,
  ERROR,
};

// The stored and displayed value: the member's name in lower case ("ready").
std::string_view device_state_value(DeviceState state);
// The member whose value is `value`; ValueError "'x' is not a valid DeviceState" otherwise.
DeviceState device_state_from_value(std::string_view value);

class DeviceStateMachine {
 public:
  explicit DeviceStateMachine(DeviceState initial = DeviceState::DISCONNECTED);

  DeviceState state() const;
  // True when `target` is the current state or an allowed move from it.
  bool can_transition(DeviceState target) const;
  // A change the application causes; DmdStateError when the table has no such move.
  DeviceState transition(DeviceState target, std::optional<std::string> operation = std::nullopt);
  // DmdStateError unless the current state is one of `allowed`.
  void require(const std::set<DeviceState>& allowed, const std::string& operation) const;
  // Records a state observed on the device, whatever the current belief.
  DeviceState synchronize(DeviceState observed,
                          const std::string& operation = "synchronize_device_status");

 private:
  mutable std::recursive_mutex mutex_;  // guards state_
  DeviceState state_;
};

// Physical and USB characteristics of a supported DMD system. Always valid once constructed.
class DeviceProfile {
 public:
  DeviceProfile(std::string name, std::string dmd_model, int width, int height,
                int controller_count, int usb_vid, int usb_pid, std::string control_interface);

  const std::string& name() const { return name_; }
  const std::string& dmd_model() const { return dmd_model_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int controller_count() const { return controller_count_; }
  int usb_vid() const { return usb_vid_; }
  int usb_pid() const { return usb_pid_; }
  const std::string& control_interface() const { return control_interface_; }
  std::int64_t pixel_count() const { return static_cast<std::int64_t>(width_) * height_; }

  bool operator==(const DeviceProfile&) const = default;

 private:
  std::string name_;
  std::string dmd_model_;
  int width_;
  int height_;
  int controller_count_;
  int usb_vid_;
  int usb_pid_;
  std::string control_interface_;
};

// The only supported system: one DLPC900 driving a DLP6500.
class DLP6500DeviceProfile : public DeviceProfile {
 public:
  DLP6500DeviceProfile();
};

inline const DLP6500DeviceProfile DLP6500_PROFILE;

// A controller found by a backend.
struct DeviceInfo {
  std::string device_id;
  std::string path;
  DeviceProfile profile = DLP6500DeviceProfile();
  std::string manufacturer = "Texas Instruments";
  std::string product = "DLPC900EVM";
  std::optional<std::string> serial_number;
  bool is_simulated = false;

  bool operator==(const DeviceInfo&) const = default;
};

// Decoded hardware status word (command 0x1A0A).
struct HardwareStatus {
  bool init_ok = true;
  bool incompatible_dmd = false;
  bool dmd_reset_error = false;
  bool forced_swap_error = false;
  bool secondary_controller_present = false;
  bool sequencer_abort = false;
  bool sequencer_error = false;
  std::optional<int> raw;

  // A secondary controller is a configuration, not a fault.
  bool healthy() const {
    return init_ok && !incompatible_dmd && !dmd_reset_error && !forced_swap_error &&
           !sequencer_abort && !sequencer_error;
  }
  bool operator==(const HardwareStatus&) const = default;
};

// Decoded system status word (command 0x1A0B).
struct SystemStatus {
  bool memory_test_passed = true;
  std::optional<int> raw;

  bool healthy() const { return memory_test_passed; }
  bool operator==(const SystemStatus&) const = default;
};

// Decoded main status word (command 0x1A0C).
struct MainStatus {
  bool dmd_parked = false;
  bool sequencer_running = false;
  bool video_frozen = false;
  bool video_source_locked = false;
  std::optional<int> raw;

  bool operator==(const MainStatus&) const = default;
};

// The controller's latest error.
struct DeviceErrorInfo {
  int code = 0;
  std::string description;

  bool has_error() const { return code != 0; }
  bool operator==(const DeviceErrorInfo&) const = default;
};

// One coherent status snapshot for services and display.
struct DeviceStatus {
  DeviceState state = DeviceState::DISCONNECTED;
  std::optional<std::string> firmware_version;
  HardwareStatus hardware;
  SystemStatus system;
  MainStatus main;
  DeviceErrorInfo error;
  std::optional<std::chrono::system_clock::time_point> last_communication_at;

  bool healthy() const {
    return state != DeviceState::DISCONNECTED && state != DeviceState::ERROR &&
           hardware.healthy() && system.healthy() && !error.has_error();
  }
  bool operator==(const DeviceStatus&) const = default;
};

}  // namespace dlpc900::domain
