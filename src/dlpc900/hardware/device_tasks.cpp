/*
 * Builds device operations out of single client calls, usually in the order command, error read,
 * read-back and comparison, with an exception when the device did not take the setting. Changes to
 * triggers, blocks, display mode or power first stop a running sequence, and VIDEO mode is the
 * exception because it has none. Before the active block strip grows, the TRIG_IN_1 delay is
 * raised and confirmed. The functions keep no state between calls and a sequence must not be
 * interleaved with other commands on the same client, so callers run each one as a unit.
 */
#include "dlpc900/hardware/device_tasks.hpp"

#include <algorithm>
#include <exception>

#include "dlpc900/device_failure_text.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900::hardware {

using support::format;
using support::Map;
using support::Value;

namespace {

const support::Logger& logger() { return support::get_logger("dlpc900.hardware.device_tasks"); }

// The controller's error code for a command its current display mode does not take.
constexpr int CONTROLLER_ERROR_NOT_ALLOWED_IN_MODE = 5;

// A value as the operator texts show it (Python's repr of plain data).
std::string value_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return value.as_bool() ? "True" : "False";
    case Value::Kind::Text:
      return support::repr_text(value.as_text());
    case Value::Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out += ", ";
        first = false;
        out += value_text(item);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "{";
      bool first = true;
      // Keys take the same path as values, so a text key is rendered like a text value, and nested
      // containers recurse.
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += value_text(key) + ": " + value_text(item);
      }
      return out + "}";
    }
    default:
      return support::py_str(value);
  }
}

std::string map_text(const Map& map) { return value_text(Value(map)); }

// Field-by-field equality: the same keys with equal values, whatever their order.
bool same_fields(const Map& actual, const Map& expected) {
  // The loop walks only the expected keys, so without this check an additional field in the reply
  // would go unnoticed.
  if (actual.size() != expected.size()) return false;
  for (const auto& [key, value] : expected) {
    const Value* found = actual.find_item(key);
    if (!found || !(*found == value)) return false;
  }
  return true;
}

Map trigger_input_map(std::int64_t delay_us, bool falling_edge) {
  return {{"delay_us", delay_us}, {"falling_edge", falling_edge}};
}

Map block_map(std::int64_t start_block, std::int64_t block_count) {
  return {{"start_block", start_block}, {"block_count", block_count}};
}

const Map& full_blocks() {
  static const Map full = block_map(0, DLP6500_DMD_BLOCKS);
  return full;
}

// Pattern Stop and its error read, then one hardware-status read: the controller latches its
// sequencer-abort indication until it is read, and later status checks must not see this stop.
void stop_sequencer(DLPC900& dmd, const std::string& operation) {
  dmd.pattern_stop();
  // When the controller reports an error this throws, and callers do not go on to steps that rely
  // on the stop.
  dmd.raise_for_error(operation, CMD_PATTERN_START_STOP);
  (void)dmd.get_hardware_status();
}

// The controller refuses Pattern Start/Stop in VIDEO mode, where there is no sequence to stop.
// Returns whether a stop was sent and confirmed.
bool stop_unless_video(DLPC900& dmd, const std::string& operation) {
  // False tells the caller that no stop was needed, which is different from a failed stop: that
  // one throws.
  if (dmd.get_display_mode() == DisplayMode::VIDEO) return false;
  stop_sequencer(dmd, operation);
  return true;
}

void _stop_before_trigger_configuration(DLPC900& dmd) {
  // The result is dropped because trigger and block settings are written in VIDEO mode too. The
  // strip is not widened here, unlike on the way to another display mode or to Standby.
  stop_unless_video(dmd, "stop_before_trigger_configuration");
}

// Widens the strip back to all 15 blocks. TRIG_IN_1 is raised to the full-array minimum (and read
// back) before the strip widens, because the full array with a shorter delay drops frames.
Map _restore_full_blocks_after_confirmed_stop(DLPC900& dmd) {
  // The caller must have stopped the sequencer, since both the trigger and the strip are rewritten
  // below.
  const Map current = read_dmd_block_load_checked(dmd);
  if (current.at("block_count").as_int() < DLP6500_DMD_BLOCKS) {
    const Map trigger = dmd.get_trigger_input_1();
    // Only ever lengthens the delay: if the minimum were 100, a delay of 40 would become 100 and
    // one of 250 would stay. The edge setting is carried over unchanged.
    const std::int64_t delay = std::max<std::int64_t>(DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US,
                                                      trigger.at("delay_us").as_int());
    const bool falling_edge = trigger.at("falling_edge").as_bool();
    const Map expected = trigger_input_map(delay, falling_edge);
    // Written even when the delay already suffices: this is the one place that guarantees it.
    dmd.set_trigger_input_1(delay, falling_edge, /*acceptance_mode=*/true);
    const Map verified = dmd.get_trigger_input_1();
    // Throwing at this point comes before the widening, so a trigger that did not take the delay
    // leaves the smaller strip in place.
    if (!same_fields(verified, expected))
      throw DmdStateError("恢复全部DMD活动块前TRIG_IN_1读回不一致。",
                          {.operation = "restore_full_blocks_trigger",
                           .command = CMD_TRIGGER_IN_1,
                           .suggestion = format("期望 %s，设备读回 %s。保持Stop和较少活动块。",
                                                map_text(expected), map_text(verified))});
  }
  // Sent even when the strip is already full, so both cases end with the same error read and
  // read-back.
  dmd.set_dmd_block_load(0, DLP6500_DMD_BLOCKS);
  dmd.raise_for_error("restore_full_dmd_blocks", CMD_DMD_BLOCK_LOAD);
  const Map actual = read_dmd_block_load_checked(dmd);
  if (!same_fields(actual, full_blocks()))
    throw DmdStateError("恢复全部DMD活动块后读回不一致。",
                        {.operation = "restore_full_dmd_blocks",
                         .command = CMD_DMD_BLOCK_LOAD,
                         .suggestion = format("期望 %s，设备读回 %s。", map_text(full_blocks()),
                                              map_text(actual))});
  return actual;
}

void check_trigger_channel(int channel, const char* message) {
  if (channel != 1 && channel != 2) throw ValueError(message);
}

constexpr const char* INPUT_CHANNEL_MESSAGE = "Trigger input channel must be 1 or 2";
constexpr const char* OUTPUT_CHANNEL_MESSAGE = "Trigger output channel must be 1 or 2";

}  // namespace

// The functions that take a factory call connect themselves, so a factory only has to build the
// client.
std::shared_ptr<DLPC900> make_default_client() { return std::make_shared<DLPC900>(); }

// ---- Connection ----

DeviceSnapshot collect_device_snapshot(std::shared_ptr<DLPC900> dmd,
                                       const std::optional<DMDInfo>& known_info,
                                       const ClientFactory& factory) {
  // A null client asks for a new one. A client passed in must already be connected; it is not
  // reconnected here.
  const bool created = !dmd;
  if (created) dmd = factory();
  try {
    if (created)
      dmd->connect();
    else if (!dmd->is_connected())
      throw DLPC900NotFoundError("DLPC900 HID interface is inactive");
    std::string firmware_version = dmd->get_firmware_version();
    // Information the caller already has spares a read from the device.
    DMDInfo dmd_info = known_info ? *known_info : dmd->get_dmd_info();
    StatusFlags hardware_status = dmd->get_hardware_status();
    StatusFlags system_status = dmd->get_system_status();
    StatusFlags main_status = dmd->get_main_status();
    const DisplayMode display_mode = dmd->get_display_mode();
    std::optional<InputSource> input_source;
    // In the pattern modes the source is not read and stays absent in the snapshot.
    if (display_mode == DisplayMode::VIDEO) input_source = dmd->get_input_source().first;
    const int error_code = dmd->get_error_code();
    // The description is fetched only for a nonzero code; otherwise it is empty.
    std::string error_description = error_code != 0 ? dmd->get_error_description() : "";
    return DeviceSnapshot{
        .dmd = dmd,
        .firmware_version = std::move(firmware_version),
        .dmd_info = std::move(dmd_info),
        .hardware_status = std::move(hardware_status),
        .system_status = std::move(system_status),
        .main_status = std::move(main_status),
        .display_mode = display_mode,
        .input_source = input_source,
        .error_code = error_code,
        .error_description = std::move(error_description),
    };
  } catch (...) {
    // A failed snapshot disconnects the client even when the caller supplied it, so the caller
    // must not go on using it as connected. A failing disconnect is only logged, and the rethrow
    // below then passes on the first failure, not this one.
    try {
      dmd->disconnect();
    } catch (const std::exception&) {
      logger().debug("DLPC900 disconnect failed after snapshot error");
    }
    throw;
  }
}

void disconnect_device(DLPC900& dmd) { dmd.disconnect(); }

SafeShutdownOutcome shut_down_device_safely(DLPC900& dmd) {
  SafeShutdownOutcome outcome;
  // Each step is caught on its own, so a failed stop still lets the LEDs go off and the handle
  // close. A failure is recorded twice, once in English with the exception's own text and once in
  // the operator's wording, so both lists keep the same order.
  auto guarded = [&](const char* label, const char* shown_label, const auto& step) {
    try {
      step();
    } catch (const std::exception& e) {
      outcome.failures.push_back(format("%s failed: %s", label, e.what()));
      outcome.shown_failures.push_back(std::string(shown_label) + "失败：" +
                                       shown_failure_text(std::current_exception()));
    }
  };
  // Kept apart from stop_confirmed: in VIDEO mode the stop counts as confirmed though none was
  // sent, and then the strip must not be touched.
  bool stop_sent = false;
  guarded("Stop", "Pattern Stop ", [&] {
    // A mode that cannot be read is no reason to leave a sequence running: only a mode read as
    // VIDEO, where nothing runs, spares the stop.
    bool video = false;
    try {
      video = dmd.get_display_mode() == DisplayMode::VIDEO;
    } catch (const std::exception& e) {
      logger().warning("Safe shutdown could not read the display mode; stopping anyway: %s",
                       e.what());
    }
    // An empty result means the controller refused the stop because it is in VIDEO mode. If the
    // stop throws, neither flag is set and the widening below is skipped.
    if (!video) stop_sent = stop_pattern_checked(dmd).has_value();
    outcome.stop_confirmed = true;
  });
  // Widening the strip is only safe with the sequencer known to be stopped.
  if (stop_sent)
    guarded("Restore full DMD blocks", "恢复全部 DMD 活动块",
            [&] { _restore_full_blocks_after_confirmed_stop(dmd); });
  // Does not depend on the stop: the LEDs are switched off even if the sequence may still be
  // running.
  guarded("LED off", "关闭 LED ", [&] {
    dmd.set_led_enable(false, false, false);
    dmd.raise_for_error("safe_shutdown_led_off", CMD_LED_ENABLE);
    outcome.leds_off_confirmed = true;
  });
  // Comes last because the steps before it need the open connection.
  guarded("Disconnect", "断开 USB 连接", [&] { dmd.disconnect(); });
  return outcome;
}

std::vector<std::string> safe_shutdown_device(DLPC900& dmd, bool raise_on_failure) {
  std::vector<std::string> failures = shut_down_device_safely(dmd).failures;
  // The steps have all been tried by now, so raising changes only how failures are reported. Two
  // of them are joined as one text with a semicolon between.
  if (!failures.empty() && raise_on_failure) {
    std::string joined;
    for (const std::string& failure : failures) {
      if (!joined.empty()) joined += "; ";
      joined += failure;
    }
    throw RuntimeError(joined);
  }
  return failures;
}

// ---- Display, triggers, block load ----

DisplayMode set_display_mode_checked(DLPC900& dmd, DisplayMode mode) {
  // The strip is widened only after a real stop. When the device is in VIDEO mode it keeps the
  // strip it has.
  if (stop_unless_video(dmd, "stop_before_display_mode"))
    _restore_full_blocks_after_confirmed_stop(dmd);
  dmd.set_display_mode(mode);
  dmd.raise_for_error("set_display_mode", CMD_DISPLAY_MODE);
  const DisplayMode actual = dmd.get_display_mode();
  // An accepted command is not taken as proof; the mode the device reports decides.
  if (actual != mode)
    throw RuntimeError(format("display-mode read-back mismatch: requested %s, got %s",
                              enum_name(mode), enum_name(actual)));
  return actual;
}

support::Map apply_trigger_input_checked(DLPC900& dmd, int channel, std::int64_t delay_us,
                                         bool falling_edge, bool acceptance_mode,
                                         std::int64_t minimum_delay_us) {
  // Checked before anything is sent, so a wrong channel does not stop a running sequence.
  check_trigger_channel(channel, INPUT_CHANNEL_MESSAGE);
  Map actual;
  if (channel == 1) {
    // The strip the device has now may demand more than the caller's configuration does.
    std::int64_t minimum = minimum_delay_us;
    const Map blocks = dmd.get_dmd_block_load();
    // The device can only raise the minimum, never lower it: with 30 from the caller and 80 for
    // the present strip, a delay of 60 is refused. A reply without an integer count, or with one
    // that is not in the table, leaves the caller's value in force.
    if (const Value* count = blocks.find("block_count");
        count && count->is_int() && DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US.contains(count->as_int()))
      minimum =
          std::max<std::int64_t>(minimum, DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US.at(count->as_int()));
    // Refused before the stop, so an invalid delay leaves the running sequence alone.
    if (delay_us < minimum)
      throw ValueError(
          format("DLP6500当前活动块配置的TRIG_IN_1延时不得小于%d µs", static_cast<long>(minimum)));
    _stop_before_trigger_configuration(dmd);
    dmd.set_trigger_input_1(delay_us, falling_edge, acceptance_mode);
    actual = dmd.get_trigger_input_1();
  } else {
    // A delay for input 2 is rejected and not silently dropped, because the caller would believe
    // it was set.
    if (delay_us != 0) throw ValueError("TRIG_IN_2 没有延时字段");
    _stop_before_trigger_configuration(dmd);
    dmd.set_trigger_input_2(0, falling_edge, acceptance_mode);
    actual = dmd.get_trigger_input_2();
  }
  // For input 2 the delay is 0 at this point, so the read-back has to report 0 as well.
  const Map expected = trigger_input_map(delay_us, falling_edge);
  if (!same_fields(actual, expected))
    throw RuntimeError(format("TRIG_IN_%d read-back mismatch: expected %s, got %s", channel,
                              map_text(expected), map_text(actual)));
  return actual;
}

// Only reads, so the sequencer is left running.
support::Map read_trigger_input_checked(DLPC900& dmd, int channel, bool /*acceptance_mode*/) {
  check_trigger_channel(channel, INPUT_CHANNEL_MESSAGE);
  return channel == 1 ? dmd.get_trigger_input_1() : dmd.get_trigger_input_2();
}

support::Map apply_trigger_output_checked(DLPC900& dmd, int channel, bool invert,
                                          std::int64_t rising_delay_us,
                                          std::int64_t falling_delay_us, bool acceptance_mode) {
  check_trigger_channel(channel, OUTPUT_CHANNEL_MESSAGE);
  // Validation and the later comparison use this one record, so what was checked is also what the
  // device must report.
  const TriggerOutputConfig requested{
      .invert = invert, .rising_delay_us = rising_delay_us, .falling_delay_us = falling_delay_us};
  // Refuse a bad setting before the sequencer is stopped for it.
  (void)encode_trigger_output(requested);
  validate_output_edge_order(requested, channel);
  _stop_before_trigger_configuration(dmd);
  Map actual;
  if (channel == 1) {
    dmd.set_trigger_output_1(invert, rising_delay_us, falling_delay_us, acceptance_mode);
    actual = dmd.get_trigger_output_1();
  } else {
    dmd.set_trigger_output_2(invert, rising_delay_us, falling_delay_us, acceptance_mode);
    actual = dmd.get_trigger_output_2();
  }
  // The field names produced here have to match those of the client's read-back, since same_fields
  // compares by key.
  const Map expected = requested.to_dict();
  if (!same_fields(actual, expected))
    throw RuntimeError(format("TRIG_OUT_%d read-back mismatch: expected %s, got %s", channel,
                              map_text(expected), map_text(actual)));
  return actual;
}

support::Map read_trigger_output_checked(DLPC900& dmd, int channel, bool /*acceptance_mode*/) {
  check_trigger_channel(channel, OUTPUT_CHANNEL_MESSAGE);
  return channel == 1 ? dmd.get_trigger_output_1() : dmd.get_trigger_output_2();
}

support::Map read_dmd_block_load_checked(DLPC900& dmd) {
  Map reply;
  try {
    reply = dmd.get_dmd_block_load();
  } catch (const DLPC900ResponseError& malformed) {
    // The client's own text says what was wrong with the reply; the operator gets the task's.
    throw DmdStateError("DMD Block Load读回格式无效。", {.operation = "read_dmd_block_load",
                                                         .command = CMD_DMD_BLOCK_LOAD,
                                                         .technical_detail = malformed.what()});
  }
  const std::int64_t start = reply.at("start_block").as_int();
  const std::int64_t count = reply.at("block_count").as_int();
  // The record refuses a strip that does not fit the array.
  const DmdBlockLoadConfig config(!(start == 0 && count == DLP6500_DMD_BLOCKS), start, count);
  return block_map(config.effective_start_block(), config.effective_block_count());
}

support::Map apply_dmd_block_load_checked(DLPC900& dmd,
                                          const std::optional<DmdBlockLoadConfig>& config,
                                          bool acceptance_mode) {
  // Without a configuration the default one is applied, so the strip is written in that case too.
  const DmdBlockLoadConfig target = config.value_or(DmdBlockLoadConfig());
  _stop_before_trigger_configuration(dmd);
  const Map current = read_dmd_block_load_checked(dmd);
  // A block count missing from the table throws here, before any setting is written.
  const int current_minimum =
      DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US.at(current.at("block_count").as_int());
  const int target_minimum = target.minimum_1bit_exposure_us();
  // A growing strip needs the longer TRIG_IN_1 delay in force before it widens.
  if (target_minimum > current_minimum) {
    const Map trigger = dmd.get_trigger_input_1();
    // If the present strip needs 40, the target 100 and the delay is 60, the delay is raised to
    // 100 and read back before the strip changes. A delay of 120 would be left alone.
    if (trigger.at("delay_us").as_int() < target_minimum) {
      // Changing the trigger is a side effect the caller has to permit. The sequencer has already
      // been stopped when this refusal is thrown, and it stays stopped.
      if (!acceptance_mode)
        throw DmdStateError(
            "扩展DMD活动块需要先提高TRIG_IN_1延时。",
            {.operation = "prepare_dmd_block_load_expansion",
             .command = CMD_TRIGGER_IN_1,
             .suggestion =
                 format("设备当前为 %s，目标活动块至少需要 %d µs。请启用Trigger专家验收模式。",
                        map_text(trigger), target_minimum)});
      const bool falling_edge = trigger.at("falling_edge").as_bool();
      const Map expected = trigger_input_map(target_minimum, falling_edge);
      dmd.set_trigger_input_1(target_minimum, falling_edge, /*acceptance_mode=*/true);
      const Map verified = dmd.get_trigger_input_1();
      if (!same_fields(verified, expected))
        throw DmdStateError(
            "扩展DMD活动块前TRIG_IN_1读回不一致。",
            {.operation = "prepare_dmd_block_load_expansion",
             .command = CMD_TRIGGER_IN_1,
             .suggestion = format("期望 %s，设备读回 %s。已保持Stop，未扩展活动块。",
                                  map_text(expected), map_text(verified))});
    }
  }
  // Built from the effective values that are also sent, so the comparison covers the start block
  // as well as the count.
  const Map expected = block_map(target.effective_start_block(), target.effective_block_count());
  dmd.set_dmd_block_load(target.effective_start_block(), target.effective_block_count());
  dmd.raise_for_error("set_dmd_block_load", CMD_DMD_BLOCK_LOAD);
  const Map actual = dmd.get_dmd_block_load();
  if (!same_fields(actual, expected))
    throw DmdStateError(
        "DMD Block Load写入后读回不一致。",
        {.operation = "configure_dmd_block_load",
         .command = CMD_DMD_BLOCK_LOAD,
         .suggestion = format("期望 %s，设备读回 %s。", map_text(expected), map_text(actual))});
  return actual;
}

support::Map apply_dmd_block_load_checked(DLPC900& dmd, const support::Value& config,
                                          bool acceptance_mode) {
  // Parsing happens before the other overload runs, so a configuration that from_dict rejects
  // reaches no device command.
  return apply_dmd_block_load_checked(dmd, DmdBlockLoadConfig::from_dict(config), acceptance_mode);
}

// ---- Power ----

bool enter_idle_checked(DLPC900& dmd) {
  // Thrown before any command is sent, so the video output is undisturbed. It also allows the
  // direct stop below, which the controller would refuse in this mode.
  if (dmd.get_display_mode() == DisplayMode::VIDEO)
    throw ValueError("DMD Idle Mode is not supported while display mode is VIDEO");
  stop_sequencer(dmd, "stop_before_idle");
  dmd.set_led_enable(false, false, false);
  // If switching the LEDs off is reported as failed, Idle is not entered.
  dmd.raise_for_error("idle_led_off", CMD_LED_ENABLE);
  dmd.set_idle_mode(true);
  dmd.raise_for_error("enter_idle", CMD_IDLE_MODE);
  if (!dmd.get_idle_mode()) throw RuntimeError("DMD Idle Mode read-back remained disabled");
  // The result is the Idle state now in force: true here, false from exit_idle_checked.
  return true;
}

// Ends Idle only. The LEDs and the sequence that enter_idle_checked switched off stay off until
// the caller starts them again.
bool exit_idle_checked(DLPC900& dmd) {
  dmd.set_idle_mode(false);
  dmd.raise_for_error("exit_idle", CMD_IDLE_MODE);
  if (dmd.get_idle_mode()) throw RuntimeError("DMD Idle Mode read-back remained enabled");
  return false;
}

void enter_standby_checked(DLPC900& dmd) {
  // The stop, the strip and the LEDs are dealt with first, while the controller still takes
  // commands and can report errors. A failure in one of them throws and Standby is not entered.
  if (stop_unless_video(dmd, "stop_before_standby")) _restore_full_blocks_after_confirmed_stop(dmd);
  dmd.set_led_enable(false, false, false);
  dmd.raise_for_error("standby_led_off", CMD_LED_ENABLE);
  // Nothing may follow, not even an error read: once Standby begins the controller accepts only
  // Return to Normal.
  dmd.set_power_mode(/*standby=*/true);
}

std::shared_ptr<DLPC900> return_to_normal(std::shared_ptr<DLPC900> dmd,
                                          const ClientFactory& factory) {
  // A board switched off during Standby, or unplugged, took the old handle with it: it comes back
  // on a new one.
  if (dmd && !dmd->is_connected()) {
    // Closes the dead handle before a new client is made. The reset drops only this function's
    // reference; other holders still have the old client.
    dmd->disconnect();
    dmd.reset();
  }
  if (!dmd) {
    // Reached both for a null argument and for a client that was just dropped.
    dmd = factory();
    dmd->connect();
  }
  // The only command a controller in Standby accepts.
  dmd->set_power_mode(/*standby=*/false);
  // May be a different client from the one passed in, so the caller has to keep this one.
  return dmd;
}

// ---- Video, LEDs, sequencer ----

InputSource set_video_source_checked(DLPC900& dmd, InputSource source) {
  // No error read or read-back follows, so the returned source is the requested one and not a
  // confirmation from the device.
  dmd.set_video_input_source(source);
  return source;
}

TestPattern show_test_pattern_checked(DLPC900& dmd, TestPattern pattern) {
  // As with the video source, the result repeats the request.
  dmd.show_internal_test_pattern(pattern);
  return pattern;
}

support::Map set_led_configuration_checked(DLPC900& dmd, const LedConfiguration& leds) {
  // Currents go first, so LEDs that are switched on by the second command do not light at the
  // previous setting. If the currents are refused, the enable command is not sent.
  dmd.set_led_current(leds.red_current, leds.green_current, leds.blue_current);
  dmd.raise_for_error("set_led_current", CMD_LED_CURRENT);
  dmd.set_led_enable(leds.red_enabled, leds.green_enabled, leds.blue_enabled);
  dmd.raise_for_error("set_led_enable", CMD_LED_ENABLE);
  // Holds the requested values in the order red, green, blue; they are not read back.
  return {{"currents", support::List{leds.red_current, leds.green_current, leds.blue_current}},
          {"enabled", support::List{leds.red_enabled, leds.green_enabled, leds.blue_enabled}}};
}

std::optional<StatusFlags> stop_pattern_checked(DLPC900& dmd) {
  try {
    return run_pattern_control_checked(dmd, "stop");
  } catch (const DLPC900CommandError& refusal) {
    // Two conditions must both hold before a refusal counts as nothing to stop: this code and a
    // mode read as VIDEO. Another code is passed on unchanged.
    if (refusal.code() != CONTROLLER_ERROR_NOT_ALLOWED_IN_MODE) throw;
    bool video = false;
    try {
      video = dmd.get_display_mode() == DisplayMode::VIDEO;
    } catch (const std::exception&) {
      // Not known to be VIDEO: the refusal stands.
    }
    // The inner handler has finished, so this rethrows the controller's refusal and not a failure
    // of the mode read.
    if (!video) throw;
    logger().info("Pattern Stop refused in VIDEO mode: no sequence was running");
    return std::nullopt;
  }
}

StatusFlags run_pattern_control_checked(DLPC900& dmd, const std::string& action) {
  if (action == "start") {
    dmd.pattern_start();
    dmd.raise_for_error("pattern_start", CMD_PATTERN_START_STOP);
  } else if (action == "pause" || action == "stop") {
    if (action == "pause")
      dmd.pattern_pause();
    else
      dmd.pattern_stop();
    // The operation name follows the action, so a failed stop is reported as pattern_stop. It must
    // be checked before the status read, which only makes sense once the command was accepted.
    dmd.raise_for_error("pattern_" + action, CMD_PATTERN_START_STOP);
    // Clears the abort indication the stop or pause latched.
    (void)dmd.get_hardware_status();
  } else {
    // An unknown action throws without any command having been sent.
    throw ValueError(format("unknown pattern control action: %s", action));
  }
  // Read after the command and its error check, so the flags describe the state that follows the
  // action.
  return dmd.get_main_status();
}

}  // namespace dlpc900::hardware
