/*
 * Brings the controller into known states around a run: stopped, with settled status bits, and
 * with a block selection and TRIG_IN_1 delay that fit each other. Writes of those two settings are
 * read back, and a mismatch throws. Their order matters, since the full array has its own minimum
 * trigger delay, so recovery raises the delay first and widens the blocks after. When a run fails,
 * the rollback stops the sequence, restores that baseline if asked and attaches a report to the
 * error. The last functions turn a frame limit into count and repeat settings for playback.
 */
#include "dlpc900/workflow_guard.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::workflow {

using support::format;

namespace {

const support::Logger& logger() { return support::get_logger("dlpc900.workflow"); }

const char* py_bool(bool value) { return value ? "True" : "False"; }

DmdBlockSelection full_array() { return {0, DLP6500_DMD_BLOCKS}; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

const std::uint8_t STOP_DATA[] = {0x00};

}  // namespace

// Prints the failures in Python tuple form, so a single one gets a trailing comma. The stored
// exception and the two read-backs are not part of the text.
std::string OTFRollbackStatus::to_string() const {
  std::string list = "(";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i) list += ", ";
    list += support::repr_text(failures[i]);
  }
  list += failures.size() == 1 ? ",)" : ")";
  return format(
      "OTFRollbackStatus(stop_ok=%s, trigger_restore_ok=%s, block_restore_ok=%s, complete=%s, "
      "failures=%s)",
      py_bool(stop_ok), py_bool(trigger_restore_ok), py_bool(block_restore_ok), py_bool(complete),
      list);
}

double elapsed_ms(std::int64_t from_ns, std::int64_t to_ns) {
  return std::max(0.0, static_cast<double>(to_ns - from_ns) / 1'000'000.0);
}

// `missing` is the answer for a flag the status does not carry; the fault check passes true for
// init_ok so that its absence is no fault.
bool status_flag(const StatusFlags& status, std::string_view name, bool missing) {
  return status.contains(name) ? status.at(name) : missing;
}

// The steady clock is the fallback because it does not jump with the system time. Only differences
// between readings mean anything.
std::int64_t RunClock::now_ns() const {
  if (monotonic_ns) return monotonic_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RunClock::pause(double seconds) const {
  if (sleep) return sleep(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Judges by the read-backs alone, not by the success flags; a value that could not be read makes
// the answer false.
bool OTFRollbackStatus::holds_safe_full_array() const {
  return block_load_read_back && block_load_read_back->start_block == 0 &&
         block_load_read_back->block_count == DLP6500_DMD_BLOCKS && trigger_input_1_read_back &&
         trigger_input_1_read_back->delay_us >= DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US;
}

std::string DmdBlockSelection::to_string() const {
  return format("{'start_block': %d, 'block_count': %d}", start_block, block_count);
}

std::string status_text(const StatusFlags& status) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : status) {
    if (!first) out += ", ";
    first = false;
    out += support::repr_text(name) + ": " + py_bool(value);
  }
  return out + "}";
}

std::string trigger_input_1_text(const TriggerInput1Config& config) {
  return format("{'delay_us': %d, 'falling_edge': %s}", config.delay_us,
                py_bool(config.falling_edge));
}

// Collects the faults before throwing so that the message names them together. The two ignore
// switches cover only the abort and forced-swap bits; the other faults throw regardless.
void _raise_for_hardware_fault(const StatusFlags& hardware_status, const std::string& operation,
                               bool ignore_sequencer_abort, bool ignore_forced_swap_error) {
  std::vector<std::string> faults;
  if (!status_flag(hardware_status, "init_ok", true)) faults.emplace_back("init_not_ok");
  for (const char* name : {"incompatible_dmd", "dmd_reset_error", "sequencer_error"})
    if (status_flag(hardware_status, name)) faults.emplace_back(name);
  if (status_flag(hardware_status, "forced_swap_error") && !ignore_forced_swap_error)
    faults.emplace_back("forced_swap_error");
  if (status_flag(hardware_status, "sequencer_abort") && !ignore_sequencer_abort)
    faults.emplace_back("sequencer_abort");
  if (!faults.empty())
    throw RuntimeError(
        format("DLPC900 hardware fault during %s: %s", operation, join(faults, ", ")));
}

// Reads until enough samples in a row are free of transient bits, and returns the last one. When a
// sequencer abort is tolerated, the budget rises to at least STATUS_SETTLE_READS and
// REQUIRED_CLEAN_SAMPLES samples must agree; otherwise one such read is enough.
StatusFlags _read_settled_hardware_status(const RunDevice& device, const std::string& operation,
                                          bool ignore_sequencer_abort, int max_reads) {
  if (max_reads < 2) throw ValueError("max_reads must be at least 2");
  const int budget = ignore_sequencer_abort ? std::max(max_reads, STATUS_SETTLE_READS) : max_reads;
  const int needed = ignore_sequencer_abort ? REQUIRED_CLEAN_SAMPLES : 1;
  int clean = 0;
  bool transient_seen = false;
  StatusFlags last;
  for (int read = 1; read <= budget; ++read) {
    last = device.dmd.get_hardware_status();
    // Persistent faults fail on any read; only the latched bits get the settle budget.
    _raise_for_hardware_fault(last, operation, ignore_sequencer_abort, true);
    // An abort that is not tolerated has already thrown in the check above, so it counts as
    // transient only when it is ignored.
    const bool transient = status_flag(last, "forced_swap_error") ||
                           (ignore_sequencer_abort && status_flag(last, "sequencer_abort"));
    if (transient) {
      // A single transient sample restarts the count: were three needed, then good, good,
      // transient would require three more.
      clean = 0;
      transient_seen = true;
    } else if (++clean >= needed) {
      if (transient_seen)
        logger().info("DLPC900 transient status settled: operation=%s reads=%d status=%s",
                      operation, read, status_text(last));
      return last;
    }
    if (read < budget) device.clock.pause(STATUS_POLL_INTERVAL_S);
  }
  // The last sample is judged again without asking for the exemptions, so a bit that is still set
  // is reported by name. The throw after it covers a last sample that was good but came too late
  // to complete the series.
  _raise_for_hardware_fault(last, operation);
  throw RuntimeError(
      format("DLPC900 status did not settle during %s: %s", operation, status_text(last)));
}

// Sends Stop and returns only when consecutive samples show the sequencer at rest with the abort
// and forced-swap bits clear. Those two bits hold the wait up without failing it, while other
// hardware faults end it at once.
std::pair<StatusFlags, StatusFlags> _stop_and_settle_otf_device(const RunDevice& device,
                                                                const std::string& operation,
                                                                std::uint16_t command) {
  device.dmd.write_command_checked(command, STOP_DATA, operation);
  const std::int64_t deadline_ns =
      device.clock.now_ns() + static_cast<std::int64_t>(STOP_SETTLE_TIMEOUT_S * 1e9);
  int clean = 0;
  StatusFlags main_status;
  StatusFlags hardware_status;
  while (true) {
    main_status = device.dmd.get_main_status();
    hardware_status = device.dmd.get_hardware_status();
    _raise_for_hardware_fault(hardware_status, operation, true, true);
    const bool stopped_and_clean = !status_flag(main_status, "sequencer_running") &&
                                   !status_flag(hardware_status, "sequencer_abort") &&
                                   !status_flag(hardware_status, "forced_swap_error");
    if (!stopped_and_clean) {
      clean = 0;
    } else if (++clean >= REQUIRED_CLEAN_SAMPLES) {
      logger().info("DLPC900 OTF stop fence settled: operation=%s main=%s hardware=%s", operation,
                    status_text(main_status), status_text(hardware_status));
      return {main_status, hardware_status};
    }
    // Checked after a sample, so at least one pair is read and the error text shows the newest
    // state.
    if (device.clock.now_ns() >= deadline_ns) break;
    device.clock.pause(STATUS_POLL_INTERVAL_S);
  }
  _raise_for_hardware_fault(hardware_status, operation);
  throw RuntimeError(
      format("DLPC900 did not reach a confirmed stopped state before OTF reconfiguration; "
             "main_status=%s, hardware_status=%s",
             status_text(main_status), status_text(hardware_status)));
}

// An empty result means the adapter lacks the read, not that a read failed; device errors pass
// through as exceptions.
std::optional<DmdBlockSelection> _read_dmd_block_load_if_supported(const RunDevice& device) {
  if (!device.capabilities.read_dmd_block_load) return std::nullopt;
  const support::Map value = device.dmd.get_dmd_block_load();
  return DmdBlockSelection{static_cast<int>(value.at("start_block").as_int()),
                           static_cast<int>(value.at("block_count").as_int())};
}

std::optional<TriggerInput1Config> _read_trigger_input_1_if_supported(const RunDevice& device) {
  if (!device.capabilities.read_trigger_input_1) return std::nullopt;
  const support::Map value = device.dmd.get_trigger_input_1(true);
  return TriggerInput1Config{value.at("delay_us").as_int(), value.at("falling_edge").as_bool()};
}

// Writes the wanted selection, or the full array without a config, and accepts it only when it
// reads back equal. It does not stop the sequence itself, yet its error text says the sequence is
// stopped, so the caller has to do that first.
DmdBlockSelection _configure_dmd_block_load(const RunDevice& device,
                                            const std::optional<DmdBlockLoadConfig>& config) {
  const DmdBlockSelection expected =
      config ? DmdBlockSelection{config->effective_start_block(), config->effective_block_count()}
             : full_array();
  // A write without a read could not be verified, so both capabilities are required. Without them
  // only the full array is accepted, and it is returned as an assumption, with nothing sent to the
  // device.
  if (!device.capabilities.write_dmd_block_load || !device.capabilities.read_dmd_block_load) {
    if (expected != full_array())
      throw DmdNotSupportedError("当前设备适配器不支持DLPC900 DMD Block Load命令0x1A40。",
                                 {.operation = "set_dmd_block_load",
                                  .suggestion = "请使用内置DLPC900 USB驱动或关闭部分活动块。"});
    return expected;
  }
  device.dmd.set_dmd_block_load(expected.start_block, expected.block_count);
  device.dmd.raise_for_error("set_dmd_block_load", CMD_DMD_BLOCK_LOAD);
  const DmdBlockSelection actual = *_read_dmd_block_load_if_supported(device);
  if (actual != expected)
    throw DmdStateError(
        "DMD Block Load写入后读回不一致。",
        {.operation = "configure_dmd_block_load",
         .command = CMD_DMD_BLOCK_LOAD,
         .suggestion =
             format("期望 %s，设备读回 %s。序列已停止，请检查FW版本、错误码和0x1A40支持状态。",
                    expected.to_string(), actual.to_string())});
  return actual;
}

// Checks the minimum before touching the device, then reads the current setting and writes only if
// needed. Without allow_write a difference throws instead of being corrected, which makes the call
// a verification.
TriggerInput1Config _configure_trigger_input_1_without_stop(
    const RunDevice& device, const TriggerInput1Config& expected, bool allow_write,
    std::int64_t minimum_delay_us, const std::string& operation, bool force_write) {
  if (expected.delay_us < minimum_delay_us)
    throw DmdStateError("TRIG_IN_1延时低于当前活动块配置允许的最小值。",
                        {.operation = operation,
                         .command = CMD_TRIGGER_IN_1,
                         .suggestion = format("当前至少需要 %d µs，请求值为 %d µs。",
                                              minimum_delay_us, expected.delay_us)});
  const DmdError::Fields unsupported{.operation = operation,
                                     .command = CMD_TRIGGER_IN_1,
                                     .suggestion = "请使用内置DLPC900 USB驱动。"};
  const std::optional<TriggerInput1Config> current = _read_trigger_input_1_if_supported(device);
  if (!current) throw DmdNotSupportedError("当前设备适配器不能读取TRIG_IN_1。", unsupported);
  // force_write sends the setting even when it already reads back equal; both recovery paths use
  // it.
  if (*current == expected && !force_write) return *current;
  if (!allow_write)
    throw DmdStateError(
        "设备TRIG_IN_1配置与序列不一致。",
        {.operation = "verify_trigger_input_1",
         .command = CMD_TRIGGER_IN_1,
         .suggestion =
             format("序列要求 delay=%d µs、%s，设备读回 %s。请启用Trigger专家验收模式后重试。",
                    expected.delay_us, expected.falling_edge ? "下降沿" : "上升沿",
                    trigger_input_1_text(*current))});
  if (!device.capabilities.write_trigger_input_1)
    throw DmdNotSupportedError("当前设备适配器不能写入TRIG_IN_1。", unsupported);
  device.dmd.set_trigger_input_1(expected.delay_us, expected.falling_edge, true);
  const TriggerInput1Config actual = *_read_trigger_input_1_if_supported(device);
  if (actual != expected)
    throw DmdStateError(
        "TRIG_IN_1写入后读回不一致。",
        {.operation = operation,
         .command = CMD_TRIGGER_IN_1,
         .suggestion = format("期望 %s，设备读回 %s。", trigger_input_1_text(expected),
                              trigger_input_1_text(actual))});
  return expected;
}

// Raises the trigger delay before widening the blocks, because the full array requires at least
// DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US. If a trigger step throws, the smaller block selection
// stays in place.
DmdBlockSelection _restore_full_dmd_blocks_safely(const RunDevice& device) {
  const std::optional<DmdBlockSelection> current = _read_dmd_block_load_if_supported(device);
  if (!current) return _configure_dmd_block_load(device, std::nullopt);
  if (current->block_count < DLP6500_DMD_BLOCKS) {
    const std::optional<TriggerInput1Config> trigger = _read_trigger_input_1_if_supported(device);
    if (!trigger)
      throw DmdNotSupportedError(
          "恢复全部DMD活动块前无法读取TRIG_IN_1。",
          {.operation = "restore_full_dmd_blocks", .suggestion = "保持当前较少活动块和Stop状态。"});
    // A longer delay is kept and only a shorter one is raised; the edge stays as it was.
    const TriggerInput1Config safe{
        std::max<std::int64_t>(trigger->delay_us, DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US),
        trigger->falling_edge};
    _configure_trigger_input_1_without_stop(device, safe, true,
                                            DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US,
                                            "restore_full_dmd_blocks_trigger", true);
  }
  // Runs even when the block count was already full, which also asks for start block 0.
  return _configure_dmd_block_load(device, std::nullopt);
}

namespace {

std::string error_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Runs as cleanup after an earlier failure, so a failing device step is recorded in the report
// instead of thrown. The steps build on each other: Stop, then trigger delay, then block
// selection, and a failed one skips those after it.
std::shared_ptr<const OTFRollbackStatus> _stop_after_failed_otf(
    const RunDevice& device, Error* error,
    const std::optional<TriggerInput1Config>& previous_trigger_input_1, bool restore_full_blocks) {
  auto status = std::make_shared<OTFRollbackStatus>();
  // A restore that was not asked for counts as done, so completeness then depends on Stop alone.
  status->trigger_restore_ok = !restore_full_blocks;
  status->block_restore_ok = !restore_full_blocks;
  try {
    // The controller refuses Pattern Stop in VIDEO mode, where no sequence can be running.
    if (device.dmd.get_display_mode() != DisplayMode::VIDEO)
      device.dmd.write_command_checked(CMD_PATTERN_START_STOP, STOP_DATA, "stop_after_failed_otf");
    status->stop_ok = true;
  } catch (...) {
    status->stop_error = std::current_exception();
    status->failures.push_back("Stop失败: " + error_text(status->stop_error));
  }
  // Nothing is rewritten while the sequence may still be running; if a restore was asked for, both
  // flags then stay false.
  if (status->stop_ok && restore_full_blocks) {
    try {
      const std::optional<DmdBlockSelection> current = _read_dmd_block_load_if_supported(device);
      if (!current)
        throw DmdNotSupportedError("恢复时无法读取DMD Block Load。",
                                   {.operation = "rollback_read_dmd_block_load"});
      if (current->block_count >= DLP6500_DMD_BLOCKS) {
        status->trigger_restore_ok = true;
        status->block_restore_ok = true;
      } else {
        const std::optional<TriggerInput1Config> now = _read_trigger_input_1_if_supported(device);
        // The setting from before the failed run wins over the present one, which that run may
        // have changed. Both operands are named objects of the same type, so the reference does
        // not bind to a temporary.
        const std::optional<TriggerInput1Config>& baseline =
            previous_trigger_input_1 ? previous_trigger_input_1 : now;
        // The full array is widened only after TRIG_IN_1 reads back at a safe delay.
        const TriggerInput1Config safe{std::max<std::int64_t>(baseline ? baseline->delay_us : 0,
                                                              DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US),
                                       baseline ? baseline->falling_edge : false};
        _configure_trigger_input_1_without_stop(device, safe, true,
                                                DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US,
                                                "rollback_restore_trigger_input_1", true);
        // Each flag is set only after its step returned, so a later failure shows how far recovery
        // got.
        status->trigger_restore_ok = true;
        _configure_dmd_block_load(device, std::nullopt);
        status->block_restore_ok = true;
      }
    } catch (...) {
      status->failures.push_back("安全基线恢复失败: " + error_text(std::current_exception()));
    }
  }
  if (status->stop_ok) {
    // What the board holds now, so that the report claims no more than it does. A failed read
    // leaves the value unknown; it is no failed recovery step.
    try {
      status->block_load_read_back = _read_dmd_block_load_if_supported(device);
    } catch (...) {
    }
    // A separate try, so a failed block read does not cost the trigger read.
    try {
      status->trigger_input_1_read_back = _read_trigger_input_1_if_supported(device);
    } catch (...) {
    }
  }
  status->complete = status->stop_ok && status->trigger_restore_ok && status->block_restore_ok;
  if (error) _attach_recovery(*error, status);
  return status;
}

// The complete flag is copied first because the status is moved away in the last call. The note is
// set only when there are failures.
void _attach_recovery(Error& error, std::shared_ptr<const OTFRollbackStatus> status) {
  const bool complete = status->complete;
  if (!status->failures.empty()) error.set_recovery_note(join(status->failures, "；"));
  error.set_recovery(std::move(status), complete);
}

// With a reorder list a pass is as long as that list: 3 entries and a list of 8 make 8 rows.
std::int64_t LutPlayback::rows_per_pass() const {
  return reorder.empty() ? entries : static_cast<std::int64_t>(reorder.size());
}

// Returns a count only where playback has to be cut short by one. For 24 rows without repeat, a
// limit of 10 gives 10 and a limit of 30 gives none, since the single pass ends earlier by itself;
// with repeat, 30 gives 30. A limit below 1 throws.
std::optional<std::int64_t> bounded_pattern_count(const LutPlayback& playback, FrameBound bound) {
  if (!bound) return std::nullopt;
  if (*bound < 1) throw ValueError("本次至少一个循环会超过累计剂量限制；请先复核或重置实验剂量");
  if (!playback.repeat && *bound >= playback.rows_per_pass()) return std::nullopt;
  // Beyond the count's four bytes the limit lies months of frames away: the Stop at the deadline
  // keeps it.
  if (*bound > 4294967295LL) return std::nullopt;
  return bound;
}

// A count replaces endless repetition: once one is given, repeat is switched off.
void configure_lut_playback(DLPC900& dmd, const LutPlayback& playback,
                            std::optional<std::int64_t> count) {
  const bool repeat = playback.repeat && !count;
  // The two calls take count and repeat in opposite order.
  if (playback.reorder.empty())
    dmd.set_lut_control(playback.entries, count, repeat);
  else
    dmd.set_lut_reorder(playback.reorder, repeat, count);
}

}  // namespace dlpc900::workflow
