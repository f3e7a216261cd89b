/*
 * Declares the abstract interface through which a DMD controller is found, connected, queried,
 * loaded with patterns and run. It holds no state and no behaviour, so the order of calls and the
 * handling of failures are left to the implementation.
 */
#pragma once
// The backend-neutral contract of a DMD controller in product terms, with no HID packet details.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/device.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::hardware {

// Items completed and the total.
using ProgressCallback = std::function<void(int completed, int total)>;

class DmdController {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~DmdController() = default;

  virtual domain::DeviceProfile profile() const = 0;
  virtual domain::DeviceState state() const = 0;
  virtual bool is_connected() const = 0;

  // Returns a list, from which the caller may pass one entry to connect.
  virtual std::vector<domain::DeviceInfo> discover() = 0;
  // Absent: the first discovered device.
  virtual domain::DeviceInfo connect(std::optional<domain::DeviceInfo> device = std::nullopt) = 0;
  virtual void disconnect() = 0;
  virtual std::string get_firmware_version() = 0;
  virtual domain::HardwareStatus get_hardware_status() = 0;
  virtual domain::SystemStatus get_system_status() = 0;
  virtual domain::MainStatus get_main_status() = 0;
  virtual domain::DeviceErrorInfo get_error() = 0;
  virtual domain::DeviceStatus get_device_status() = 0;
  // 0 video, 1 pre-stored, 2 video pattern, 3 pattern on-the-fly.
  virtual void set_display_mode(int mode) = 0;
  // The callback is empty by default, so an implementation must test it before use: calling an
  // empty std::function throws std::bad_function_call.
  virtual void upload_patterns(const std::vector<std::vector<std::uint8_t>>& patterns,
                               ProgressCallback progress = nullptr) = 0;
  virtual void configure_lut(const std::vector<support::Value>& entries) = 0;
  virtual void configure_trigger_inputs(const support::Value& configuration) = 0;
  virtual void configure_trigger_outputs(const support::Value& configuration) = 0;
  virtual void start() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  virtual void enter_idle() = 0;
  virtual void exit_idle() = 0;
  virtual void enter_standby() = 0;
  virtual void exit_standby() = 0;
};

}  // namespace dlpc900::hardware
