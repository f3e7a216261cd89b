#pragma once
// The device tasks: every controller operation the main window asks for, each written to run as
// one job of the device command queue with the connected client as its first argument. A task
// that changes the controller stops the sequencer where the controller demands it, writes, reads
// the error code, reads the value back and raises when the controller holds something other than
// what was asked for.
//
// Threads: the device worker only, one task at a time; each task assumes it has the client to
// itself for its whole duration. No task keeps state or takes a lock of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900::hardware {

// Makes a new, not yet connected client.
using ClientFactory = std::function<std::shared_ptr<DLPC900>()>;

// The default factory: a client with the default options.
std::shared_ptr<DLPC900> make_default_client();

// One consistent set of status reads.
struct DeviceSnapshot {
  // The client that was used: the one passed in, or the one the poll created and connected.
  const std::shared_ptr<DLPC900> dmd;
  const std::string firmware_version;
  const DMDInfo dmd_info;
  const StatusFlags hardware_status;
  const StatusFlags system_status;
  const StatusFlags main_status;
  const DisplayMode display_mode;
  // Only in VIDEO mode.
  const std::optional<InputSource> input_source;
  const int error_code;
  // Empty when error_code is 0.
  const std::string error_description;
};

// The LED settings of one apply.
struct LedConfiguration {
  int red_current = 0;
  int green_current = 0;
  int blue_current = 0;
  bool red_enabled = false;
  bool green_enabled = false;
  bool blue_enabled = false;
};

// ---- Connection ----

// Uses `dmd` (which must be connected) or creates and connects a client with `factory`, then
// reads the status set; `known_info` spares the identity read. On any failure the client is
// disconnected and the failure re-raised unchanged.
DeviceSnapshot collect_device_snapshot(std::shared_ptr<DLPC900> dmd = nullptr,
                                       const std::optional<DMDInfo>& known_info = std::nullopt,
                                       const ClientFactory& factory = make_default_client);

void disconnect_device(DLPC900& dmd);

// What a safe shutdown confirmed.
struct SafeShutdownOutcome {
  // Each failed step's text ("Stop failed: ..."), in order.
  std::vector<std::string> failures;
  // The same failures in the operator's words ("Pattern Stop 失败：..."), in the same order.
  std::vector<std::string> shown_failures;
  // The sequencer is known to be stopped: its Stop was confirmed, or the board was read in VIDEO
  // mode, where nothing runs.
  bool stop_confirmed = false;
  // The LEDs were switched off and the board reported no error.
  bool leds_off_confirmed = false;
};

// Stop (outside VIDEO), full block strip, LEDs off, disconnect: every step runs even when an
// earlier one failed.
SafeShutdownOutcome shut_down_device_safely(DLPC900& dmd);
// The same, returning the failure texts, or raising RuntimeError with them joined by "; " when
// `raise_on_failure`.
std::vector<std::string> safe_shutdown_device(DLPC900& dmd, bool raise_on_failure = true);

// ---- Display, triggers, block load ----

DisplayMode set_display_mode_checked(DLPC900& dmd, DisplayMode mode);

// {"delay_us", "falling_edge"} as read back.
support::Map apply_trigger_input_checked(
    DLPC900& dmd, int channel, std::int64_t delay_us, bool falling_edge, bool acceptance_mode,
    std::int64_t minimum_delay_us = DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US);
// Reads are never gated: `acceptance_mode` has no effect.
support::Map read_trigger_input_checked(DLPC900& dmd, int channel, bool acceptance_mode = false);

// {"invert", "rising_delay_us", "falling_delay_us"} as read back.
support::Map apply_trigger_output_checked(DLPC900& dmd, int channel, bool invert,
                                          std::int64_t rising_delay_us,
                                          std::int64_t falling_delay_us, bool acceptance_mode);
support::Map read_trigger_output_checked(DLPC900& dmd, int channel, bool acceptance_mode = false);

// {"start_block", "block_count"} as read back. Absent config: the full array.
support::Map apply_dmd_block_load_checked(DLPC900& dmd,
                                          const std::optional<DmdBlockLoadConfig>& config,
                                          bool acceptance_mode = false);
// `config` is a mapping of the record's fields, or null for the full array.
support::Map apply_dmd_block_load_checked(DLPC900& dmd, const support::Value& config,
                                          bool acceptance_mode = false);
support::Map read_dmd_block_load_checked(DLPC900& dmd);

// ---- Power ----

bool enter_idle_checked(DLPC900& dmd);
bool exit_idle_checked(DLPC900& dmd);
// The Standby command is the last thing sent: the controller accepts nothing but Return to
// Normal while it parks the DMD.
void enter_standby_checked(DLPC900& dmd);
// Sends only the Normal power mode, with `dmd` or, when there is none or its link is gone, a
// client that `factory` makes and this connects.
std::shared_ptr<DLPC900> return_to_normal(std::shared_ptr<DLPC900> dmd = nullptr,
                                          const ClientFactory& factory = make_default_client);

// ---- Video, LEDs, sequencer ----

InputSource set_video_source_checked(DLPC900& dmd, InputSource source);
TestPattern show_test_pattern_checked(DLPC900& dmd, TestPattern pattern);
// {"currents": [red, green, blue], "enabled": [red, green, blue]}.
support::Map set_led_configuration_checked(DLPC900& dmd, const LedConfiguration& leds);
// "start", "pause" or "stop"; returns the main status read afterwards.
StatusFlags run_pattern_control_checked(DLPC900& dmd, const std::string& action);
// The checked Pattern Stop, sent whatever the display mode: nothing is read before it. The
// controller refuses it in VIDEO mode, where no sequence runs ("not allowed in current mode"):
// after that refusal the mode is read, and VIDEO gives nothing (no sequence was running). Any
// other refusal, or a mode that is not read as VIDEO, raises the refusal.
std::optional<StatusFlags> stop_pattern_checked(DLPC900& dmd);

}  // namespace dlpc900::hardware
