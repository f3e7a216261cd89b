/*
 * Imitates a DMD controller in memory, with a state machine deciding which operations are allowed.
 * Most operations lock the mutex, pass through one shared gate that checks connection, state and
 * injected faults, and then change stored data or move the state. The usual path is connect to
 * READY, upload to ARMED, start to RUNNING, and stop back to READY. An upload releases the mutex
 * between patterns, so a stop or disconnect can get in and end it through a shared cancel flag.
 * Tests of failure paths inject faults that later operations raise.
 */
#include "dlpc900/hardware/simulation.hpp"

#include "dlpc900/errors.hpp"

namespace dlpc900::hardware {

using domain::DeviceInfo;
using domain::DeviceState;
using S = DeviceState;

namespace {
// The states in which the status reads are accepted. ERROR, IDLE and STANDBY are included, so a
// failed or parked device can still be queried.
const std::set<DeviceState> kConnected{S::CONNECTING, S::READY, S::UPLOADING, S::ARMED, S::RUNNING,
                                       S::PAUSED,     S::IDLE,  S::STANDBY,   S::ERROR};
}

SimulatedDmdController::SimulatedDmdController(domain::DeviceProfile profile,
                                               std::string firmware_version)
    : profile_(std::move(profile)), firmware_version_(std::move(firmware_version)) {}

// The caller must hold mutex_. Both conditions matter: a failed connect leaves the state at ERROR
// with no device, and that counts as not connected.
bool SimulatedDmdController::connected_locked() const {
  return device_.has_value() && machine_.state() != S::DISCONNECTED;
}

bool SimulatedDmdController::is_connected() const {
  std::lock_guard lock(mutex_);
  return connected_locked();
}

void SimulatedDmdController::touch() { last_communication_at_ = std::chrono::system_clock::now(); }

void SimulatedDmdController::move(DeviceState target, const std::string& operation) {
  machine_.transition(target, operation);
}

// erase() returns how many names it removed, so a fault fires on the first matching operation and
// is then gone. The timeout is tested first and leaves the state alone: with both faults injected
// for "start", the first call times out and the second disconnects.
void SimulatedDmdController::check_fault(const std::string& operation) {
  if (timeout_once_.erase(operation)) {
    throw DmdTimeoutError("The simulated DMD operation timed out.",
                          {.operation = operation,
                           .retryable = true,
                           .suggestion = "Retry the operation or inspect the command queue."});
  }
  if (disconnect_once_.erase(operation)) {
    device_.reset();
    if (machine_.state() != S::DISCONNECTED) machine_.transition(S::DISCONNECTED, operation);
    throw DmdConnectionError(
        "The simulated DMD disconnected unexpectedly.",
        {.operation = operation, .retryable = true, .suggestion = "Reconnect the controller."});
  }
}

// The caller must hold mutex_. The order matters: a call refused for its connection or state does
// not use up an injected fault, and the communication time moves only when every check has passed.
// An empty `allowed` skips the state check.
void SimulatedDmdController::before_operation(const std::string& operation, const States& allowed) {
  if (!connected_locked()) {
    throw DmdConnectionError("No simulated DMD is connected.",
                             {.operation = operation,
                              .retryable = true,
                              .suggestion = "Discover and connect a controller first."});
  }
  if (!allowed.empty()) machine_.require(allowed, operation);
  check_fault(operation);
  touch();
}

std::vector<DeviceInfo> SimulatedDmdController::discover() {
  std::lock_guard lock(mutex_);
  touch();
  DeviceInfo info;
  info.device_id = "sim-dlpc900-0";
  info.path = "sim://dlpc900/0";
  info.profile = profile_;
  info.product = "Simulated DLPC900EVM";
  info.serial_number = "SIM0001";
  info.is_simulated = true;
  return {info};
}

// Without an argument the one simulated device is chosen. A given device is matched by its id and
// simulated flag alone, and its other fields are kept and returned as passed in.
DeviceInfo SimulatedDmdController::connect(std::optional<DeviceInfo> device) {
  std::lock_guard lock(mutex_);
  // ERROR is accepted too, so a failed connect can be retried without a disconnect() in between.
  machine_.require({S::DISCONNECTED, S::ERROR}, "connect");
  machine_.transition(S::CONNECTING, "connect");
  try {
    check_fault("connect");
    // Unlike the one-time faults, this flag keeps failing each attempt until it is switched off.
    if (connect_failure_) {
      throw DmdConnectionError("Simulated DLPC900 connection failed.",
                               {.operation = "connect",
                                .retryable = true,
                                .suggestion = "Clear the simulated fault and retry."});
    }
    // discover() locks mutex_ again on this same thread, so the mutex has to be recursive.
    DeviceInfo available = discover().front();
    DeviceInfo selected = device.value_or(available);
    if (!selected.is_simulated || selected.device_id != available.device_id) {
      throw DmdConnectionError("The selected device is not available in this simulator.",
                               {.operation = "connect", .retryable = false});
    }
    device_ = selected;
    error_ = {};
    machine_.transition(S::READY, "connect");
    touch();
    return selected;
  } catch (...) {
    device_.reset();
    // An injected disconnect has already moved the state to DISCONNECTED, which is kept; other
    // failures arrive here still CONNECTING and end in ERROR.
    if (machine_.state() == S::CONNECTING) machine_.transition(S::ERROR, "connect");
    throw;
  }
}

// Does nothing when not connected. Uploaded patterns, LUT entries and trigger settings are kept
// for the next connection.
void SimulatedDmdController::disconnect() {
  std::lock_guard lock(mutex_);
  if (!connected_locked()) return;
  device_.reset();
  awaiting_trigger_ = false;
  // An upload running on another thread sees this before its next pattern and ends as cancelled.
  cancel_upload_ = true;
  machine_.transition(S::DISCONNECTED, "disconnect");
  touch();
}

std::string SimulatedDmdController::get_firmware_version() {
  std::lock_guard lock(mutex_);
  before_operation("get_firmware_version", kConnected);
  return firmware_version_;
}

domain::HardwareStatus SimulatedDmdController::get_hardware_status() {
  std::lock_guard lock(mutex_);
  before_operation("get_hardware_status", kConnected);
  return hardware_status_;
}

domain::SystemStatus SimulatedDmdController::get_system_status() {
  std::lock_guard lock(mutex_);
  before_operation("get_system_status", kConnected);
  return system_status_;
}

// The parked and running flags are computed from the state on a copy, so they cannot drift from
// it. PAUSED reports the sequencer as not running.
domain::MainStatus SimulatedDmdController::derived_main_status() const {
  domain::MainStatus m = main_status_;
  m.dmd_parked = machine_.state() == S::STANDBY;
  m.sequencer_running = machine_.state() == S::RUNNING;
  return m;
}

domain::MainStatus SimulatedDmdController::get_main_status() {
  std::lock_guard lock(mutex_);
  before_operation("get_main_status", kConnected);
  return derived_main_status();
}

domain::DeviceErrorInfo SimulatedDmdController::get_error() {
  std::lock_guard lock(mutex_);
  before_operation("get_error", kConnected);
  return error_;
}

domain::DeviceStatus SimulatedDmdController::get_device_status() {
  std::lock_guard lock(mutex_);
  before_operation("get_device_status", kConnected);
  return domain::DeviceStatus{machine_.state(),      firmware_version_,     hardware_status_,
                              system_status_,        derived_main_status(), error_,
                              last_communication_at_};
}

void SimulatedDmdController::set_display_mode(int mode) {
  std::lock_guard lock(mutex_);
  before_operation("set_display_mode", {S::READY, S::ARMED});
  // Modes 0 to 3 are accepted; 4 throws and leaves the stored mode unchanged. The range is tested
  // after the gate, so a bad mode can still use up an injected fault.
  if (mode < 0 || mode > 3) {
    throw DmdValidationError("Unsupported simulated display mode: " + std::to_string(mode) + ".",
                             {.operation = "set_display_mode"});
  }
  display_mode_ = mode;
}

// Starts from READY, so an armed device needs stop() before a new upload. The patterns are
// gathered in a local list, and the previous set stays in place until the whole upload has
// succeeded.
void SimulatedDmdController::upload_patterns(const std::vector<std::vector<std::uint8_t>>& patterns,
                                             ProgressCallback progress) {
  const std::string op = "upload_patterns";
  if (patterns.empty())
    throw DmdValidationError("At least one pattern is required.", {.operation = op});
  {
    std::lock_guard lock(mutex_);
    before_operation(op, {S::READY});
    // stop() and disconnect() leave this flag set, so without the reset an earlier cancellation
    // would end the new upload at its first pattern.
    cancel_upload_ = false;
    machine_.transition(S::UPLOADING, op);
  }
  const int total = static_cast<int>(patterns.size());
  std::vector<std::vector<std::uint8_t>> uploaded;
  try {
    for (int index = 0; index < total; ++index) {
      {
        std::lock_guard lock(mutex_);
        if (cancel_upload_)
          throw DmdCancelledError("Simulated pattern upload was cancelled.",
                                  {.operation = op, .retryable = true});
        // With a limit of 2, indexes 0 and 1 are taken and index 2 fails; a limit of 0 fails on
        // the first pattern. An upload of no more patterns than the limit completes.
        if (upload_failure_after_ && index >= *upload_failure_after_) {
          machine_.transition(S::ERROR, op);
          throw DmdConnectionError("Simulated connection failed during pattern upload.",
                                   {.operation = op, .retryable = true});
        }
        // The gate has already used up a fault injected before the upload; this catches one
        // injected while it runs, for example from the progress callback.
        check_fault(op);
        uploaded.push_back(patterns[static_cast<size_t>(index)]);
        touch();
      }
      // Called without the mutex, so other threads can use the controller meanwhile and the
      // callback may itself call stop(). A callback that throws ends the upload through the
      // handlers below.
      if (progress) progress(index + 1, total);
    }
    std::lock_guard lock(mutex_);
    patterns_ = std::move(uploaded);
    machine_.transition(S::ARMED, op);
  } catch (const DmdCancelledError&) {
    std::lock_guard lock(mutex_);
    // After stop() the state is already READY, and after disconnect() it is DISCONNECTED. The move
    // is made only if the upload still owns the state, as when the callback throws the
    // cancellation itself. Unwinding has released the loop's lock before this one is taken.
    if (machine_.state() == S::UPLOADING) machine_.transition(S::READY, op);
    throw;
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (machine_.state() == S::UPLOADING) machine_.transition(S::ERROR, op);
    throw;
  }
}

void SimulatedDmdController::configure_lut(const std::vector<support::Value>& entries) {
  std::lock_guard lock(mutex_);
  before_operation("configure_lut", {S::READY, S::ARMED});
  if (entries.empty())
    throw DmdValidationError("At least one LUT entry is required.", {.operation = "configure_lut"});
  // A lasting switch, not a one-time fault. The rejected call leaves the earlier entries in place.
  if (lut_invalid_) {
    throw DmdValidationError("The simulator was configured to reject this LUT.",
                             {.operation = "configure_lut",
                              .suggestion = "Correct the LUT or clear the injected fault."});
  }
  lut_entries_ = entries;
}

void SimulatedDmdController::configure_trigger_inputs(const support::Value& configuration) {
  std::lock_guard lock(mutex_);
  before_operation("configure_trigger_inputs", {S::READY, S::ARMED});
  trigger_inputs_ = configuration;
}

void SimulatedDmdController::configure_trigger_outputs(const support::Value& configuration) {
  std::lock_guard lock(mutex_);
  before_operation("configure_trigger_outputs", {S::READY, S::ARMED});
  trigger_outputs_ = configuration;
}

// Only a map whose "enabled" entry is a boolean true counts. No configuration, a missing entry or
// a value of another type means an immediate start.
bool SimulatedDmdController::external_trigger_enabled() const {
  if (!trigger_inputs_ || !trigger_inputs_->is_map()) return false;
  const support::Value* enabled = trigger_inputs_->as_map().find("enabled");
  return enabled && enabled->is_bool() && enabled->as_bool();
}

// With an external trigger the state stays ARMED and only the waiting flag is set;
// emit_external_trigger() then makes the move to RUNNING.
void SimulatedDmdController::start() {
  std::lock_guard lock(mutex_);
  before_operation("start", {S::ARMED});
  if (external_trigger_enabled()) {
    awaiting_trigger_ = true;
    return;
  }
  move(S::RUNNING, "start");
}

void SimulatedDmdController::emit_external_trigger() {
  std::lock_guard lock(mutex_);
  before_operation("emit_external_trigger", {S::ARMED});
  if (!awaiting_trigger_) {
    throw DmdStateError("The simulated controller is not waiting for a trigger.",
                        {.operation = "emit_external_trigger"});
  }
  awaiting_trigger_ = false;
  move(S::RUNNING, "emit_external_trigger");
}

void SimulatedDmdController::pause() {
  std::lock_guard lock(mutex_);
  before_operation("pause", {S::RUNNING});
  move(S::PAUSED, "pause");
}

void SimulatedDmdController::resume() {
  std::lock_guard lock(mutex_);
  before_operation("resume", {S::PAUSED});
  move(S::RUNNING, "resume");
}

// Checks the connection itself instead of using the gate, so faults injected under "stop" are not
// raised here. It also serves as the way back from ERROR to READY.
void SimulatedDmdController::stop() {
  std::lock_guard lock(mutex_);
  if (!connected_locked()) {
    throw DmdConnectionError("No simulated DMD is connected.",
                             {.operation = "stop",
                              .retryable = true,
                              .suggestion = "Discover and connect a controller first."});
  }
  DeviceState current = machine_.state();
  switch (current) {
    case S::UPLOADING:
      // The flag tells the upload loop to quit; the state moves to READY at once, without waiting
      // for the loop to notice.
      cancel_upload_ = true;
      move(S::READY, "stop");
      break;
    case S::ARMED:
    case S::RUNNING:
    case S::PAUSED:
    case S::ERROR:
      move(S::READY, "stop");
      break;
    case S::READY:
      break;
    // IDLE and STANDBY end up here: they are left through their own exit operations.
    default:
      throw DmdStateError("Stop is not allowed while DMD is " +
                              std::string(domain::device_state_value(current)) + ".",
                          {.operation = "stop"});
  }
  awaiting_trigger_ = false;
  touch();
}

// Idle and standby are both entered from READY and return to it, so an armed, running or paused
// device has to be stopped first.
void SimulatedDmdController::enter_idle() {
  std::lock_guard lock(mutex_);
  before_operation("enter_idle", {S::READY});
  move(S::IDLE, "enter_idle");
}

void SimulatedDmdController::exit_idle() {
  std::lock_guard lock(mutex_);
  before_operation("exit_idle", {S::IDLE});
  move(S::READY, "exit_idle");
}

void SimulatedDmdController::enter_standby() {
  std::lock_guard lock(mutex_);
  before_operation("enter_standby", {S::READY});
  move(S::STANDBY, "enter_standby");
}

void SimulatedDmdController::exit_standby() {
  std::lock_guard lock(mutex_);
  before_operation("exit_standby", {S::STANDBY});
  move(S::READY, "exit_standby");
}

bool SimulatedDmdController::awaiting_external_trigger() const {
  std::lock_guard lock(mutex_);
  return awaiting_trigger_;
}

// During an upload this still gives the size of the previous set.
int SimulatedDmdController::uploaded_pattern_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(patterns_.size());
}

int SimulatedDmdController::display_mode() const {
  std::lock_guard lock(mutex_);
  return display_mode_;
}

// The name must equal the one the operation passes to its fault check, such as "connect" or
// "pause"; otherwise the fault stays pending. Injecting the same name twice before it fires still
// raises once.
void SimulatedDmdController::inject_timeout_once(const std::string& operation) {
  std::lock_guard lock(mutex_);
  timeout_once_.insert(operation);
}

void SimulatedDmdController::inject_disconnect_once(const std::string& operation) {
  std::lock_guard lock(mutex_);
  disconnect_once_.insert(operation);
}

void SimulatedDmdController::set_connect_failure(bool enabled) {
  std::lock_guard lock(mutex_);
  connect_failure_ = enabled;
}

void SimulatedDmdController::set_lut_invalid(bool enabled) {
  std::lock_guard lock(mutex_);
  lut_invalid_ = enabled;
}

void SimulatedDmdController::set_upload_failure(std::optional<int> fail_after_patterns) {
  if (fail_after_patterns && *fail_after_patterns < 0)
    throw ValueError("fail_after_patterns must be non-negative or None");
  std::lock_guard lock(mutex_);
  upload_failure_after_ = fail_after_patterns;
}

// Codes 0 to 255 are accepted. Code 0 replaces the stored error without changing the state. An
// error injected while disconnected is stored only until the next successful connect clears it.
void SimulatedDmdController::inject_device_error(int code, const std::string& description) {
  if (code < 0 || code > 255) throw ValueError("simulated device error code must fit in one byte");
  std::lock_guard lock(mutex_);
  error_ = domain::DeviceErrorInfo{code, description};
  DeviceState current = machine_.state();
  if (code != 0 && current != S::DISCONNECTED && current != S::ERROR)
    machine_.transition(S::ERROR, "inject_device_error");
}

}  // namespace dlpc900::hardware
