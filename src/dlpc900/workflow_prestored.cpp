#include "dlpc900/workflow_prestored.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::workflow {

using support::format;

namespace {

const support::Logger& logger() { return support::get_logger("dlpc900.workflow"); }

constexpr std::uint8_t STOP[] = {0x00};
constexpr std::uint8_t START[] = {0x02};
constexpr std::uint8_t PRE_STORED[] = {static_cast<std::uint8_t>(DisplayMode::PRE_STORED)};

bool flag(const StatusFlags& status, std::string_view name) {
  return status.contains(name) && status.at(name);
}

void require_dlp6500(DLPC900& dmd) {
  const DMDInfo info = dmd.get_dmd_info();
  if (info.model != DMDModel::DLP6500)
    throw RuntimeError(
        format("Pre-Stored workflow is restricted to DLP6500 firmware; device reports %s.",
               to_string(info.model)));
}

// Stops a running sequence (VIDEO mode refuses the Stop, so nothing is sent there), waits for a
// settled status and selects the full array in its safe order, then enters Pre-Stored mode.
void enter_pre_stored_mode(const RunDevice& device, const std::string& stop_operation,
                           const std::string& mode_operation) {
  DLPC900& dmd = device.dmd;
  if (dmd.get_display_mode() != DisplayMode::VIDEO)
    dmd.write_command_checked(CMD_PATTERN_START_STOP, STOP, stop_operation);
  _read_settled_hardware_status(device, stop_operation, true);
  _restore_full_dmd_blocks_safely(device);
  dmd.write_command_checked(CMD_DISPLAY_MODE, PRE_STORED, mode_operation);
  const DisplayMode actual_mode = dmd.get_display_mode();
  if (actual_mode != DisplayMode::PRE_STORED)
    throw RuntimeError(
        format("DLPC900 display-mode read-back mismatch: expected PRE_STORED, got %s",
               enum_name(actual_mode)));
}

// A sequence that failed after its Start may be showing patterns: stop it before the error is
// raised, and say on the error whether that Stop went through. When the Start's own reply was
// lost the transport is gone, the Stop cannot be sent and the mirrors may still be lit. Never
// throws; the original error stays the one raised.
void stop_after_failed_start(DLPC900& dmd, Error* error) {
  auto status = std::make_shared<OTFRollbackStatus>();
  // A Pre-Stored sequence changes neither TRIG_IN_1 nor the block load after Start.
  status->trigger_restore_ok = true;
  status->block_restore_ok = true;
  try {
    dmd.write_command_checked(CMD_PATTERN_START_STOP, STOP, "stop_after_failed_pre_stored_start");
    status->stop_ok = true;
  } catch (const std::exception& e) {
    logger().warning("Unable to stop the DMD after a failed Pre-Stored start: %s", e.what());
    status->stop_error = std::current_exception();
    status->failures.push_back(std::string("Stop失败: ") + e.what());
  }
  status->complete = status->stop_ok;
  if (error) _attach_recovery(*error, std::move(status));
}

}  // namespace

PreStoredRunResult show_pre_stored_image(DLPC900& dmd, int image_index, RunClock clock) {
  if (image_index < 0 || image_index > 255)
    throw ValueError(format("Flash image_index must be 0..255, got %d", image_index));
  const RunDevice device{.dmd = dmd, .clock = std::move(clock)};
  require_dlp6500(dmd);
  enter_pre_stored_mode(device, "stop_before_pre_stored_image", "set_pre_stored_display_mode");
  dmd.load_flash_image(image_index);
  const int actual_index = dmd.get_loaded_flash_image();
  if (actual_index != image_index)
    throw RuntimeError(format("DLPC900 Flash-image read-back mismatch: requested %d, got %d",
                              image_index, actual_index));
  const StatusFlags hardware_status =
      _read_settled_hardware_status(device, "verify_pre_stored_image", true);
  return {.display_mode = DisplayMode::PRE_STORED,
          .sequencer_running = false,
          .pattern_count = 1,
          .loaded_image_index = actual_index,
          .hardware_status = hardware_status};
}

PreStoredRunResult run_pre_stored_sequence(DLPC900& dmd, std::span<const PreStoredPattern> patterns,
                                           const PreStoredSequenceOptions& options) {
  const std::vector<PatternDisplayLUTDefinition> rows = compile_prestored_lut(patterns);
  const RunDevice device{.dmd = dmd, .clock = options.clock};
  require_dlp6500(dmd);
  enter_pre_stored_mode(device, "stop_before_pre_stored_sequence",
                        "set_pre_stored_sequence_display_mode");
  for (const PatternDisplayLUTDefinition& row : rows) dmd.set_lut_entry(row);
  const LutPlayback playback{.entries = static_cast<int>(rows.size()), .repeat = options.repeat};
  configure_lut_playback(dmd, playback);
  _read_settled_hardware_status(device, "before_start_pre_stored_sequence", true);
  const FrameBound bound = options.before_start ? options.before_start() : FrameBound();
  // The board stops by itself at the frame that would pass a limit, whatever becomes of the host
  // or the link.
  if (const std::optional<std::int64_t> count = bounded_pattern_count(playback, bound))
    configure_lut_playback(dmd, playback, count);

  try {
    dmd.write_command_checked(CMD_PATTERN_START_STOP, START, "start_pre_stored_sequence");
    const StatusFlags main_status = dmd.get_main_status();
    const StatusFlags hardware_status =
        _read_settled_hardware_status(device, "verify_pre_stored_sequence_running", true);
    if (!flag(main_status, "sequencer_running") || flag(hardware_status, "sequencer_abort") ||
        flag(hardware_status, "sequencer_error")) {
      // The controller's own reason, when it has one, says more than the status bits.
      dmd.raise_for_error("verify_pre_stored_sequence_running", CMD_PATTERN_START_STOP);
      throw RuntimeError(
          format("DLPC900 did not enter a healthy running Pre-Stored state; main_status=%s, "
                 "hardware_status=%s",
                 status_text(main_status), status_text(hardware_status)));
    }
    _raise_for_hardware_fault(hardware_status, "verify_pre_stored_sequence_running");
    return {.display_mode = DisplayMode::PRE_STORED,
            .sequencer_running = true,
            .pattern_count = static_cast<int>(rows.size()),
            .loaded_image_index = std::nullopt,
            .hardware_status = hardware_status};
  } catch (Error& error) {
    stop_after_failed_start(dmd, &error);
    throw;
  } catch (...) {
    // A failure from outside the error family cannot carry the recovery status; the caller then
    // treats recovery as unconfirmed.
    stop_after_failed_start(dmd, nullptr);
    throw;
  }
}

}  // namespace dlpc900::workflow
