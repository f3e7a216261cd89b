#pragma once
// A whole DMD controller in memory: deterministic (no clock or delay decides anything), with
// explicit fault injection, so that time-outs, disconnects, rejected LUTs and partial uploads
// happen on demand while ordinary use never fails by chance.
//
// Lock order: `mutex_` is taken before the state machine's own lock. `upload_patterns` holds it
// per pattern and calls the progress callback outside it, so stop or disconnect from another
// thread can cancel a running upload.

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dlpc900/hardware/controller.hpp"

namespace dlpc900::hardware {

class SimulatedDmdController : public DmdController {
 public:
  explicit SimulatedDmdController(domain::DeviceProfile profile = domain::DLP6500DeviceProfile(),
                                  std::string firmware_version = "6.2.0");

  domain::DeviceProfile profile() const override { return profile_; }
  domain::DeviceState state() const override { return machine_.state(); }
  bool is_connected() const override;

  std::vector<domain::DeviceInfo> discover() override;
  domain::DeviceInfo connect(std::optional<domain::DeviceInfo> device = std::nullopt) override;
  void disconnect() override;
  std::string get_firmware_version() override;
  domain::HardwareStatus get_hardware_status() override;
  domain::SystemStatus get_system_status() override;
  domain::MainStatus get_main_status() override;
  domain::DeviceErrorInfo get_error() override;
  domain::DeviceStatus get_device_status() override;
  void set_display_mode(int mode) override;
  void upload_patterns(const std::vector<std::vector<std::uint8_t>>& patterns,
                       ProgressCallback progress = nullptr) override;
  void configure_lut(const std::vector<support::Value>& entries) override;
  void configure_trigger_inputs(const support::Value& configuration) override;
  void configure_trigger_outputs(const support::Value& configuration) override;
  void start() override;
  void pause() override;
  void resume() override;
  void stop() override;
  void enter_idle() override;
  void exit_idle() override;
  void enter_standby() override;
  void exit_standby() override;

  bool awaiting_external_trigger() const;
  int uploaded_pattern_count() const;
  int display_mode() const;

  void emit_external_trigger();
  // One-shot faults for the named operation ("get_main_status", "upload_patterns", "connect", ...).
  void inject_timeout_once(const std::string& operation);
  void inject_disconnect_once(const std::string& operation);
  void set_connect_failure(bool enabled = true);
  void set_lut_invalid(bool enabled = true);
  // Absent clears the fault; N makes every later upload fail when it reaches pattern index N.
  void set_upload_failure(std::optional<int> fail_after_patterns);
  void inject_device_error(int code, const std::string& description);

 private:
  using States = std::set<domain::DeviceState>;
  void before_operation(const std::string& operation, const States& allowed);
  void check_fault(const std::string& operation);
  void touch();
  bool connected_locked() const;
  domain::MainStatus derived_main_status() const;
  bool external_trigger_enabled() const;
  // Moves from the current state to `target` (a guarded change).
  void move(domain::DeviceState target, const std::string& operation);

  const domain::DeviceProfile profile_;
  const std::string firmware_version_;
  domain::DeviceStateMachine machine_;

  mutable std::recursive_mutex mutex_;  // guards every field below
  std::optional<domain::DeviceInfo> device_;
  domain::HardwareStatus hardware_status_;
  domain::SystemStatus system_status_;
  domain::MainStatus main_status_;
  domain::DeviceErrorInfo error_;
  std::optional<std::chrono::system_clock::time_point> last_communication_at_;
  int display_mode_ = 0;
  std::vector<std::vector<std::uint8_t>> patterns_;
  std::vector<support::Value> lut_entries_;
  std::optional<support::Value> trigger_inputs_;
  std::optional<support::Value> trigger_outputs_;
  bool awaiting_trigger_ = false;
  bool cancel_upload_ = false;
  bool connect_failure_ = false;
  std::optional<int> upload_failure_after_;
  bool lut_invalid_ = false;
  std::set<std::string> timeout_once_;
  std::set<std::string> disconnect_once_;
};

}  // namespace dlpc900::hardware
