/*
 * Checks the names of the device states, the state machine that guards the steps between them, the
 * validation of device profiles and the health rules of the status records. The transition test
 * compares the machine with a table written out here, pair by pair, so a change to the allowed
 * steps has to be made in both places. Error texts are compared whole, including the operation
 * appended to them, and a refused call must leave the state as it was.
 */
#include "dlpc900/domain/device.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "dlpc900/errors.hpp"

namespace dlpc900::domain {
namespace {

using S = DeviceState;

// The transition test takes both ends of its pairs from this set: ten states give 100 pairs. A
// state left out here would go untested there.
const std::set<S> kAll{S::DISCONNECTED, S::CONNECTING, S::READY, S::UPLOADING, S::ARMED,
                       S::RUNNING,      S::PAUSED,     S::IDLE,  S::STANDBY,   S::ERROR};

TEST(DeviceState, ValuesAreLowerCaseNames) {
  const std::map<S, std::string> values{{S::DISCONNECTED, "disconnected"},
                                        {S::CONNECTING, "connecting"},
                                        {S::READY, "ready"},
                                        {S::UPLOADING, "uploading"},
                                        {S::ARMED, "armed"},
                                        {S::RUNNING, "running"},
                                        {S::PAUSED, "paused"},
                                        {S::IDLE, "idle"},
                                        {S::STANDBY, "standby"},
                                        {S::ERROR, "error"}};
  for (const auto& [state, value] : values) {
    // Each name is read in both directions, so the two functions have to be inverses of each
    // other.
    EXPECT_EQ(device_state_value(state), value);
    EXPECT_EQ(device_state_from_value(value), state);
  }
  try {
    // The lookup is case-sensitive, so the capital letter alone makes this name invalid.
    device_state_from_value("Ready");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'Ready' is not a valid DeviceState");
  }
}

TEST(DeviceStateMachine, FollowsTheTransitionTableExactly) {
  const std::map<S, std::set<S>> table{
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
  for (S from : kAll) {
    for (S to : kAll) {
      SCOPED_TRACE(std::string(device_state_value(from)) + " -> " +
                   std::string(device_state_value(to)));
      // Staying in the same state is allowed although the table does not list it. For other pairs
      // table.at() throws if a state has no row, so a state added to kAll needs a row too.
      const bool allowed = from == to || table.at(from).count(to) > 0;
      // Each pair gets its own machine, because a successful transition would change the starting
      // point of the next pair.
      DeviceStateMachine machine(from);
      EXPECT_EQ(machine.can_transition(to), allowed);
      if (allowed) {
        EXPECT_EQ(machine.transition(to), to);
      } else {
        EXPECT_THROW(machine.transition(to), DmdStateError);
      }
      EXPECT_EQ(machine.state(), allowed ? to : from);
    }
  }
}

TEST(DeviceStateMachine, RefusedTransitionNamesBothStatesAndTheOperation) {
  DeviceStateMachine machine;
  EXPECT_EQ(machine.state(), S::DISCONNECTED);
  try {
    machine.transition(S::READY);
    FAIL();
  } catch (const DmdStateError& e) {
    // message() is the bare text, while what() appends the operation, which is state_transition
    // when the caller names none.
    EXPECT_EQ(e.message(), "Cannot transition DMD from disconnected to ready.");
    EXPECT_STREQ(e.what(),
                 "Cannot transition DMD from disconnected to ready. (operation=state_transition)");
    EXPECT_FALSE(e.retryable());
    EXPECT_EQ(e.suggestion(), "Complete or cancel the current device operation first.");
  }
  // This is the very step that transition() refused above; synchronize() takes it without asking
  // the table.
  machine.synchronize(S::READY);
  try {
    // In the table PAUSED is entered from RUNNING alone, so READY has to refuse it. The operation
    // given here replaces the default one in the text.
    machine.transition(S::PAUSED, "pause_sequence");
    FAIL();
  } catch (const DmdStateError& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot transition DMD from ready to paused. (operation=pause_sequence)");
  }
  EXPECT_EQ(machine.state(), S::READY);
  // Run, pause, resume and stop in a row, each step starting from the state the last one left.
  for (S step : {S::RUNNING, S::PAUSED, S::RUNNING, S::READY})
    EXPECT_EQ(machine.transition(step), step);
}

TEST(DeviceStateMachine, RequireListsTheAllowedStatesAlphabetically) {
  DeviceStateMachine machine(S::IDLE);
  try {
    // The states are given in another order than the message lists them, which shows that the text
    // is sorted by name.
    machine.require({S::READY, S::RUNNING, S::PAUSED}, "upload_pattern");
    FAIL();
  } catch (const DmdStateError& e) {
    EXPECT_STREQ(e.what(),
                 "Operation 'upload_pattern' is not allowed while DMD is idle; expected one of: "
                 "paused, ready, running. (operation=upload_pattern)");
    EXPECT_FALSE(e.retryable());
    EXPECT_EQ(e.suggestion(), "Wait for the device to reach an allowed state.");
  }
  // require() is a check alone: it leaves the state as it is whether it passes or throws.
  EXPECT_NO_THROW(machine.require({S::IDLE}, "wake"));
  EXPECT_EQ(machine.state(), S::IDLE);
}

TEST(DeviceStateMachine, SynchronizeOverridesTheTableButRefusesNonMembers) {
  DeviceStateMachine machine;
  // The table has no step from DISCONNECTED to PAUSED, so transition() would throw here.
  EXPECT_EQ(machine.synchronize(S::PAUSED), S::PAUSED);
  try {
    // The cast makes a value that belongs to no enumerator. The text therefore shows its number,
    // and the state set before has to survive the error.
    machine.synchronize(static_cast<S>(42), "poll_status");
    FAIL();
  } catch (const DmdStateError& e) {
    EXPECT_STREQ(e.what(), "Invalid observed DMD state: <DeviceState 42>. (operation=poll_status)");
    EXPECT_FALSE(e.suggestion().has_value());
  }
  EXPECT_EQ(machine.state(), S::PAUSED);
}

TEST(DeviceProfile, Dlp6500AndValidation) {
  const DLP6500DeviceProfile profile;
  EXPECT_EQ(profile.name(), "TI Single DLPC900EVM + DLP6500");
  EXPECT_EQ(profile.dmd_model(), "DLP6500");
  // 1920 * 1080 = 2073600.
  EXPECT_EQ(profile.pixel_count(), 2073600);
  EXPECT_EQ(profile.controller_count(), 1);
  EXPECT_EQ(profile.usb_vid(), 0x0451);
  EXPECT_EQ(profile.usb_pid(), 0xC900);
  EXPECT_EQ(profile.control_interface(), "MI_00");
  EXPECT_EQ(DLP6500_PROFILE, profile);

  struct Case {
    int width, height, controllers, vid, pid;
    const char* interface;
    const char* text;
  };
  // Each row spoils one value of an otherwise valid profile, so the text has to be about that
  // value. 65536 is the first number that no longer fits in 16 bits.
  const Case cases[] = {
      {0, 1080, 1, 1, 1, "MI_00", "DMD dimensions must be positive"},
      {1920, -1, 1, 1, 1, "MI_00", "DMD dimensions must be positive"},
      {1920, 1080, 0, 1, 1, "MI_00", "controller_count must be positive"},
      {1920, 1080, 1, 65536, 1, "MI_00", "usb_vid must fit in 16 bits"},
      {1920, 1080, 1, -1, 1, "MI_00", "usb_vid must fit in 16 bits"},
      {1920, 1080, 1, 1, 65536, "MI_00", "usb_pid must fit in 16 bits"},
      {1920, 1080, 1, 1, 1, "", "control_interface must not be empty"},
  };
  for (const auto& c : cases) {
    try {
      DeviceProfile("x", "y", c.width, c.height, c.controllers, c.vid, c.pid, c.interface);
      // ADD_FAILURE records the missing exception and lets the loop go on, where FAIL would return
      // from the test.
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // Values right at the limits pass: one pixel, one controller, and the ids 65535 and 0.
  EXPECT_NO_THROW(DeviceProfile("x", "y", 1, 1, 1, 65535, 0, "MI_00"));
}

TEST(DeviceRecords, DefaultsAndHealth) {
  const DeviceInfo info{.device_id = "sim-0", .path = "sim://0"};
  EXPECT_EQ(info.profile, DLP6500_PROFILE);
  EXPECT_EQ(info.manufacturer, "Texas Instruments");
  EXPECT_EQ(info.product, "DLPC900EVM");
  EXPECT_FALSE(info.serial_number.has_value());
  EXPECT_FALSE(info.is_simulated);

  EXPECT_TRUE(HardwareStatus{}.healthy());
  // A second controller being present does not count against health.
  EXPECT_TRUE(HardwareStatus{.secondary_controller_present = true}.healthy());
  EXPECT_FALSE(HardwareStatus{.init_ok = false}.healthy());
  EXPECT_FALSE(HardwareStatus{.sequencer_abort = true}.healthy());
  EXPECT_FALSE(SystemStatus{.memory_test_passed = false}.healthy());

  EXPECT_TRUE(DeviceStatus{.state = S::READY}.healthy());
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument. A
  // non-zero error code outweighs the READY state.
  EXPECT_FALSE((DeviceStatus{.state = S::READY, .error = {.code = 5}}.healthy()));
  EXPECT_FALSE(DeviceStatus{.state = S::ERROR}.healthy());
  EXPECT_FALSE(DeviceStatus{.state = S::DISCONNECTED}.healthy());
  // The health of the nested system record counts as well, even while the state itself is a good
  // one.
  EXPECT_FALSE(
      (DeviceStatus{.state = S::RUNNING, .system = {.memory_test_passed = false}}.healthy()));
}

}  // namespace
}  // namespace dlpc900::domain
