/*
 * Keeps the application's belief about the controller's state and checks the data that describes a
 * DMD system. One table pairs each state with its text and serves conversion both ways as well as
 * the check for real members; a second table lists the permitted moves. Changes the application
 * makes go through the move table, while observed states skip it and need only be real members.
 * Each access to the belief takes the machine's own lock, so a test and the write that depends on
 * it cannot be split by another thread.
 */
#include "dlpc900/domain/device.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::domain {

namespace {

using S = DeviceState;

// A state added to the enum needs a row here too: without one, synchronize refuses it and its text
// cannot be looked up.
constexpr std::array<std::pair<DeviceState, std::string_view>, 10> kValues{{
    {S::DISCONNECTED, "disconnected"},
    {S::CONNECTING, "connecting"},
    {S::READY, "ready"},
    {S::UPLOADING, "uploading"},
    {S::ARMED, "armed"},
    {S::RUNNING, "running"},
    {S::PAUSED, "paused"},
    {S::IDLE, "idle"},
    {S::STANDBY, "standby"},
    {S::ERROR, "error"},
}};

bool is_member(DeviceState state) {
  return std::any_of(kValues.begin(), kValues.end(),
                     [&](const auto& e) { return e.first == state; });
}

// Moves the application may ask for; staying put is always allowed and not listed.
const std::map<DeviceState, std::set<DeviceState>>& transitions() {
  // Built once, on first use. Each machine has its own mutex, so two machines may arrive here
  // together; the language makes initialisation of a local static thread-safe. Example: IDLE to
  // RUNNING is refused, but IDLE to READY and then READY to RUNNING are both listed.
  static const std::map<DeviceState, std::set<DeviceState>> table{
      {S::DISCONNECTED, {S::CONNECTING}},
      {S::CONNECTING, {S::READY, S::ERROR, S::DISCONNECTED}},
      {S::READY,
       {S::UPLOADING, S::ARMED, S::RUNNING, S::IDLE, S::STANDBY, S::ERROR, S::DISCONNECTED}},
      {S::UPLOADING, {S::READY, S::ARMED, S::RUNNING, S::ERROR, S::DISCONNECTED}},
      {S::ARMED, {S::RUNNING, S::READY, S::ERROR, S::DISCONNECTED}},
      {S::RUNNING, {S::UPLOADING, S::PAUSED, S::READY, S::ERROR, S::DISCONNECTED}},
      {S::PAUSED, {S::UPLOADING, S::RUNNING, S::READY, S::ERROR, S::DISCONNECTED}},
      {S::IDLE, {S::READY, S::ERROR, S::DISCONNECTED}},
      {S::STANDBY, {S::READY, S::ERROR, S::DISCONNECTED}},
      {S::ERROR, {S::CONNECTING, S::READY, S::UPLOADING, S::DISCONNECTED}},
  };
  return table;
}

bool allowed_move(DeviceState from, DeviceState to) {
  if (from == to) return true;
  const auto& table = transitions();
  auto row = table.find(from);
  // A state without a row has no moves, so the lookup answers false instead of failing.
  return row != table.end() && row->second.count(to) > 0;
}

}  // namespace

std::string_view device_state_value(DeviceState state) {
  for (const auto& [member, value] : kValues)
    if (member == state) return value;
  throw ValueError(support::format("%d is not a valid DeviceState", static_cast<int>(state)));
}

// The match is exact and case-sensitive: "ready" gives READY, while "Ready" or "ready " raises
// ValueError.
DeviceState device_state_from_value(std::string_view value) {
  for (const auto& [member, text] : kValues)
    if (text == value) return member;
  throw ValueError(support::repr_text(value) + " is not a valid DeviceState");
}

DeviceStateMachine::DeviceStateMachine(DeviceState initial) : state_(initial) {}

DeviceState DeviceStateMachine::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The answer can be out of date once the lock is released, so transition repeats the test under
// its own lock.
bool DeviceStateMachine::can_transition(DeviceState target) const {
  std::lock_guard lock(mutex_);
  return allowed_move(state_, target);
}

DeviceState DeviceStateMachine::transition(DeviceState target,
                                           std::optional<std::string> operation) {
  std::lock_guard lock(mutex_);
  if (target == state_) return state_;
  // A refused move throws before the assignment, leaving the belief as it was.
  if (!allowed_move(state_, target)) {
    throw DmdStateError(support::format("Cannot transition DMD from %s to %s.",
                                        device_state_value(state_), device_state_value(target)),
                        {.operation = operation.value_or("state_transition"),
                         .retryable = false,
                         .suggestion = "Complete or cancel the current device operation first."});
  }
  state_ = target;
  return state_;
}

void DeviceStateMachine::require(const std::set<DeviceState>& allowed,
                                 const std::string& operation) const {
  std::lock_guard lock(mutex_);
  // An empty set refuses every state.
  if (allowed.count(state_) > 0) return;
  std::vector<std::string_view> expected;
  for (DeviceState s : allowed) expected.push_back(device_state_value(s));
  // The set iterates in enum order; sorting by text makes the message alphabetical, so READY and
  // IDLE are listed as "idle, ready".
  std::sort(expected.begin(), expected.end());
  std::string list;
  for (auto value : expected) {
    if (!list.empty()) list += ", ";
    list += value;
  }
  throw DmdStateError(
      support::format("Operation '%s' is not allowed while DMD is %s; expected one of: %s.",
                      operation, device_state_value(state_), list),
      {.operation = operation,
       .retryable = false,
       .suggestion = "Wait for the device to reach an allowed state."});
}

DeviceState DeviceStateMachine::synchronize(DeviceState observed, const std::string& operation) {
  // An out-of-range value can only come from a cast of some other number; refuse it before it
  // becomes the belief.
  if (!is_member(observed)) {
    throw DmdStateError(support::format("Invalid observed DMD state: <DeviceState %d>.",
                                        static_cast<int>(observed)),
                        {.operation = operation, .retryable = false});
  }
  std::lock_guard lock(mutex_);
  // No move table here: DISCONNECTED may become RUNNING directly, which transition would refuse.
  state_ = observed;
  return state_;
}

DeviceProfile::DeviceProfile(std::string name, std::string dmd_model, int width, int height,
                             int controller_count, int usb_vid, int usb_pid,
                             std::string control_interface)
    : name_(std::move(name)),
      dmd_model_(std::move(dmd_model)),
      width_(width),
      height_(height),
      controller_count_(controller_count),
      usb_vid_(usb_vid),
      usb_pid_(usb_pid),
      control_interface_(std::move(control_interface)) {
  // The checks read the members because the string parameters have already been moved from. Name
  // and model may be empty.
  if (width_ <= 0 || height_ <= 0) throw ValueError("DMD dimensions must be positive");
  if (controller_count_ <= 0) throw ValueError("controller_count must be positive");
  if (usb_vid_ < 0 || usb_vid_ > 0xFFFF) throw ValueError("usb_vid must fit in 16 bits");
  if (usb_pid_ < 0 || usb_pid_ > 0xFFFF) throw ValueError("usb_pid must fit in 16 bits");
  if (control_interface_.empty()) throw ValueError("control_interface must not be empty");
}

// These constants pass every check of the base constructor. That matters for the global
// DLP6500_PROFILE, where an exception during static initialisation would end the program.
DLP6500DeviceProfile::DLP6500DeviceProfile()
    : DeviceProfile("TI Single DLPC900EVM + DLP6500", "DLP6500", 1920, 1080, 1, 0x0451, 0xC900,
                    "MI_00") {}

}  // namespace dlpc900::domain
