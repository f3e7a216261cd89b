// MainWindow facet: trigger input/output writes and reads, the per-run expert acceptance mode,
// and the USB-serial adapter that drives one real TRIG_IN_1 pulse.
//
// Every write is locked behind the expert flag, which lives only in this window for the current
// run; reads are always allowed. Adapter traffic runs on the device queue like any short action,
// so a pulse never lands in the middle of another device job. The adapter's connection state is
// kept from job results: the bridge's own query waits on a lock an exchange holds.

#include <QStatusBar>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/manual_trigger_panel.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/manual_trigger.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

// Carries trigger settings and single pulses from the operator to the board and the read-backs to
// the panels. A slot checks its own preconditions, then passes _submit_device_action a job and a
// success handler; the job returns a generic map, and the handler moves its values into the
// window, raising TypeError when a map it needs is missing. Writes need the acceptance flag and
// leave the device READY with its sequence stopped. The manual pulse depends on the adapter flag,
// the device state, the edited rows and the page's input edge, which
// _manual_trigger_runtime_status brings together for the panel and for the pulse slot.
const support::Map& result_mapping(const support::Value& result, const char* what) {
  if (!result.is_map()) throw TypeError(what);
  return result.as_map();
}

std::int64_t int_or(const support::Map& map, std::string_view key, std::int64_t fallback) {
  const support::Value* value = map.find(key);
  if (!value || !value->is_number()) return fallback;
  return value->is_int() ? value->as_int() : static_cast<std::int64_t>(value->as_double());
}

// An absent key counts as false, so a reply without "falling_edge" shows as a rising edge.
bool truthy(const support::Map& map, std::string_view key) {
  const support::Value* value = map.find(key);
  return value && value->truthy();
}

// Falls back for a value that is present but not text, too; a number under the key is not
// converted.
QString text_or(const support::Map& map, std::string_view key, const QString& fallback) {
  const support::Value* value = map.find(key);
  if (!value || !value->is_text()) return fallback;
  return QString::fromStdString(value->as_text());
}

const QString kWriteLockHint = QStringLiteral("请先勾选“专家验收模式”，阅读风险说明并明确确认。");

// The read-back of a TRIG_IN job on its panel; a result that is not a mapping raises.
void show_input_read_back(TriggerTab* page, int channel, const support::Value& result) {
  // The shape is checked before the page, so a malformed result raises even when there is no
  // trigger page to show it on. Channel 1 selects the first panel and any other number the second.
  const support::Map& read_back = result_mapping(result, "TRIG_IN read-back result must be a dict");
  if (page)
    (channel == 1 ? page->in1_panel : page->in2_panel)
        ->update_from_device(int_or(read_back, "delay_us", 0), truthy(read_back, "falling_edge"));
}

// Fills the panel from the values the job returned, not from those the operator sent, so the panel
// shows what was read back. A delay missing from the reply shows as 0.
void show_output_read_back(TriggerTab* page, int channel, const support::Value& result) {
  const support::Map& read_back =
      result_mapping(result, "TRIG_OUT read-back result must be a dict");
  if (page)
    (channel == 1 ? page->out1_panel : page->out2_panel)
        ->update_from_device(int_or(read_back, "rising_delay_us", 0),
                             int_or(read_back, "falling_delay_us", 0), truthy(read_back, "invert"));
}

}  // namespace

// ---- Expert acceptance mode ----

void MainWindow::_on_trigger_acceptance_requested(bool enabled) {
  // Switching off takes effect at once, without a question, since it just withdraws permission.
  // The checkbox is set here too, so it agrees with the flag whichever way the request came.
  if (!enabled) {
    _trigger_acceptance_enabled = false;
    if (triggers) triggers->set_acceptance_checked(false);
    statusBar()->showMessage(QStringLiteral("Trigger专家模式已关闭；写入已锁定，读取仍可用"));
    return;
  }
  const QMessageBox::StandardButton answer = question(
      this, QStringLiteral("启用 Trigger 真机验收模式"),
      QStringLiteral(
          "此模式会向真实 DLPC900 发送 TRIG_IN/OUT 配置命令，并在写入前停止当前 "
          "Pattern 序列。\n\n请确认：\n1. 已连接示波器或逻辑分析仪；\n2. TTL "
          "电平和接线符合 DLPC900EVM 要求；\n3. 已准备按验收步骤核对极性、边沿和延时；\n4. "
          "了解本开关不会跨软件重启保存。\n\n是否仅为本次运行启用？"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  // Yes alone enables writing; No is the default button, so pressing Enter keeps it locked. The
  // flag is changed after the answer, and the checkbox is then set from it, which unticks the box
  // when the operator declines.
  _trigger_acceptance_enabled = answer == QMessageBox::Yes;
  if (triggers) triggers->set_acceptance_checked(_trigger_acceptance_enabled);
  statusBar()->showMessage(_trigger_acceptance_enabled
                               ? QStringLiteral("Trigger 真机验收模式已启用")
                               : QStringLiteral("Trigger 真机验收模式未启用"));
}

// ---- TRIG_IN ----

void MainWindow::_on_apply_trigger_input(int channel, int delay_us, bool falling_edge) {
  const QString name = QStringLiteral("TRIG_IN_%1").arg(channel);
  // The flag is tested when the operator asks, before a job is queued. Switching the mode off
  // afterwards does not recall a write already submitted.
  if (!_trigger_acceptance_enabled) {
    information(this, name + QStringLiteral(" 真实发送已锁定"),
                kWriteLockHint + QStringLiteral("未确认时不会发送任何 Trigger USB 命令。"));
    return;
  }
  // The shortest allowed exposure depends on the block load chosen on the sequence page; without
  // that page the constant for all blocks is used. It is worked out here and captured by value,
  // because the job must not reach into a widget from the device queue.
  const std::int64_t minimum = sequence
                                   ? sequence->get_block_load_config().minimum_1bit_exposure_us()
                                   : DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US;
  _submit_device_action(
      QStringLiteral("配置 ") + name,
      [channel, delay_us, falling_edge, minimum](DLPC900& controller) {
        return support::Value(hardware::apply_trigger_input_checked(controller, channel, delay_us,
                                                                    falling_edge, true, minimum));
      },
      {.on_success =
           [this, channel, name](const support::Value& result) {
             // Comes first because it raises on a result of the wrong shape, and the steps below
             // must not report a successful write in that case.
             show_input_read_back(triggers, channel, result);
             // Needs the panel already updated: the pulse check reads the edge of TRIG_IN_1 from
             // the page, so a write that selects the falling edge blocks the manual pulse from
             // here on.
             _refresh_manual_trigger_runtime();
             _set_device_state(
                 DeviceState::READY,
                 {.operation = "trigger_input_" + std::to_string(channel) + "_applied"});
             // The write went out after a confirmed Stop of the sequence (none runs in VIDEO).
             _after_job_stopped_sequence();
             statusBar()->showMessage(
                 name + QStringLiteral(" 已写入并回读一致；请继续用示波器核对实际边沿"));
           },
       .error_title = name + QStringLiteral(" 配置失败")});
}

// Needs no acceptance flag and leaves the device state and the sequence bookkeeping alone, unlike
// the write above.
void MainWindow::_on_read_trigger_input(int channel) {
  const QString name = QStringLiteral("TRIG_IN_%1").arg(channel);
  _submit_device_action(
      QStringLiteral("读取 ") + name,
      [channel](DLPC900& controller) {
        return support::Value(hardware::read_trigger_input_checked(controller, channel));
      },
      {.on_success =
           [this, channel, name](const support::Value& result) {
             show_input_read_back(triggers, channel, result);
             // A read can change the edge shown for TRIG_IN_1 as well, and with it whether a
             // manual pulse is allowed.
             _refresh_manual_trigger_runtime();
             statusBar()->showMessage(name + QStringLiteral(" 参数读取完成"));
           },
       .error_title = name + QStringLiteral(" 读取失败")});
}

// ---- TRIG_OUT ----

void MainWindow::_on_apply_trigger_output(int channel, bool invert, int rising_delay_us,
                                          int falling_delay_us) {
  const QString name = QStringLiteral("TRIG_OUT_%1").arg(channel);
  if (!_trigger_acceptance_enabled) {
    information(this, name + QStringLiteral(" 真实发送已锁定"), kWriteLockHint);
    return;
  }
  // Unlike the input write, this needs no minimum exposure and no refresh of the manual pulse
  // panel: the pulse check does not look at output settings.
  _submit_device_action(
      QStringLiteral("配置 ") + name,
      [channel, invert, rising_delay_us, falling_delay_us](DLPC900& controller) {
        return support::Value(hardware::apply_trigger_output_checked(
            controller, channel, invert, rising_delay_us, falling_delay_us, true));
      },
      {.on_success =
           [this, channel, name](const support::Value& result) {
             show_output_read_back(triggers, channel, result);
             // The state leaves RUNNING or PAUSED because the job stopped the sequence; a manual
             // pulse is refused until a sequence is started again.
             _set_device_state(
                 DeviceState::READY,
                 {.operation = "trigger_output_" + std::to_string(channel) + "_applied"});
             // The write went out after a confirmed Stop of the sequence (none runs in VIDEO).
             _after_job_stopped_sequence();
             statusBar()->showMessage(
                 name + QStringLiteral(" 已写入并回读一致；请继续用示波器核对实际脉冲"));
           },
       .error_title = name + QStringLiteral(" 配置失败")});
}

// Follows the input read: no acceptance flag, no change of device state, just the panel and the
// status bar.
void MainWindow::_on_read_trigger_output(int channel) {
  const QString name = QStringLiteral("TRIG_OUT_%1").arg(channel);
  _submit_device_action(
      QStringLiteral("读取 ") + name,
      [channel](DLPC900& controller) {
        return support::Value(hardware::read_trigger_output_checked(controller, channel));
      },
      {.on_success =
           [this, channel, name](const support::Value& result) {
             show_output_read_back(triggers, channel, result);
             statusBar()->showMessage(name + QStringLiteral(" 参数读取完成"));
           },
       .error_title = name + QStringLiteral(" 读取失败")});
}

// ---- Manual TRIG_IN_1 pulse ----

std::pair<bool, QString> MainWindow::_manual_trigger_runtime_status() const {
  // The checks follow the order in which the operator sets things up: adapter, board, OTF mode,
  // running sequence, suitable rows, input edge. The first one that fails supplies the reason, so
  // the text names the next thing to do. Nothing is sent to the board or the adapter here, which
  // lets the panel be refreshed freely.
  if (!_manual_trigger_adapter_connected)
    return {false, QStringLiteral("请先连接烧录了 Pulsewick 固件的 USB 串口适配器。")};
  if (!_connected || !_dmd_ready) return {false, QStringLiteral("DLPC900/DLP6500 尚未就绪。")};
  if (_observed_display_mode != DisplayMode::PATTERN_ON_THE_FLY)
    return {false, QStringLiteral("仅支持已上传并驻留的 Pattern On-The-Fly 序列。")};
  if (_state_machine.state() != DeviceState::RUNNING)
    return {false, QStringLiteral("请先编译、上传并启动等待外部上升沿的 OTF 序列。")};
  // The rows as edited, not the uploaded ones: a pulse must suit what the operator sees.
  std::vector<PatternLUTEntry> rows;
  // Reading the rows can raise when an edited value is invalid. The error becomes the reason
  // shown, so a refresh of the panel does not fail over a half-edited row. Without a sequence page
  // the rows stay empty and the next check refuses.
  try {
    if (sequence) rows = sequence->get_entries();
  } catch (const Error& error) {
    return {false, QStringLiteral("序列参数无效：") + QString::fromUtf8(error.what())};
  }
  if (rows.empty()) return {false, QStringLiteral("序列编排中尚未添加图案帧。")};
  // One falling-edge row refuses the whole sequence, because the adapter's pulse is meant to
  // advance frames by its rising edge. Rows with other trigger types are accepted as long as at
  // least one waits for the rising edge: rising plus falling is refused at the falling row, rising
  // plus another type passes, and other types alone fail below.
  bool any_rising = false;
  for (const PatternLUTEntry& row : rows) {
    if (row.trigger_type == TriggerType::EXTERNAL_NEGATIVE)
      return {false, QStringLiteral("当前序列包含下降沿触发帧；手动单步适配器固定输出上升沿，"
                                    "请改为“外部上升沿”。")};
    any_rising = any_rising || row.trigger_type == TriggerType::EXTERNAL_POSITIVE;
  }
  if (!any_rising) return {false, QStringLiteral("当前序列没有等待 TRIG_IN_1 外部上升沿的帧。")};
  // The page's edge, not a device read-back.
  if (triggers && triggers->get_input_state(1).get("falling_edge", false).truthy())
    return {false,
            QStringLiteral("TRIG_IN_1 当前设为下降沿有效；请改为上升沿并完成写入/回读验收。")};
  return {true, QStringLiteral("就绪：每次点击输出一个真实低→高→低脉冲，上升沿推进一帧。")};
}

// The adapter state goes to the panel before the readiness derived from it. Code that changes the
// adapter flag or the input edge has to call this afterwards, since the panel holds a copy and
// does not ask for itself.
void MainWindow::_refresh_manual_trigger_runtime() {
  if (!triggers || !triggers->manual_panel) return;
  triggers->manual_panel->set_adapter_connected(_manual_trigger_adapter_connected,
                                                _manual_trigger_port);
  const auto [ready, reason] = _manual_trigger_runtime_status();
  triggers->manual_panel->set_runtime_ready(ready, reason);
}

void MainWindow::_on_refresh_manual_trigger_ports() {
  if (!triggers || !triggers->manual_panel) return;
  std::vector<std::pair<QString, QString>> ports;
  // The ports are listed directly in this call, not as a device job, so the list can be refreshed
  // while the device queue is busy.
  for (const SerialPortInfo& port : list_serial_trigger_ports())
    ports.emplace_back(QString::fromStdString(port.device),
                       QString::fromStdString(port.description));
  // An empty list is handed over as well, so ports from an earlier scan do not stay on offer; the
  // hint below then explains why there is nothing to choose.
  triggers->manual_panel->set_ports(ports);
  if (ports.empty())
    triggers->manual_panel->show_status(
        QStringLiteral("未发现串口。请连接 USB-TTL/MCU Trigger 适配器并安装驱动。"), true);
}

void MainWindow::_on_connect_manual_trigger_bridge(const QString& port, int baudrate) {
  const QString requested = port.trimmed();
  if (requested.isEmpty()) {
    information(this, QStringLiteral("请选择 Trigger 适配器"),
                QStringLiteral("请先点击“刷新串口”并选择烧录了 Pulsewick 固件的串口。"));
    return;
  }
  // The job holds its own copy of the bridge pointer, the port name and the baud rate, so later
  // edits on the panel do not affect it. A failure concerns the adapter and not the board, so
  // mark_device_error is off and it is not booked as a device error.
  _submit_device_action(
      QStringLiteral("连接 TRIG_IN_1 USB-TTL 适配器"),
      [bridge = _manual_trigger_bridge, device = requested.toStdString(),
       baudrate](DLPC900& controller) {
        return support::Value(connect_serial_trigger_bridge(controller, *bridge, device, baudrate));
      },
      {.on_success =
           [this, requested](const support::Value& result) {
             const support::Map& outcome =
                 result_mapping(result, "Trigger bridge connect result must be a dict");
             // The port named in the job's result takes precedence over the one requested, which
             // serves just as the fallback.
             const QString actual = text_or(outcome, "port", requested);
             // Set before the refresh at the end, which reads this flag and would otherwise still
             // report the adapter as missing.
             _manual_trigger_adapter_connected = true;
             _manual_trigger_port = actual;
             if (triggers && triggers->manual_panel) {
               triggers->manual_panel->set_adapter_connected(true, actual);
               triggers->manual_panel->show_status(QStringLiteral("Trigger 适配器已连接：") +
                                                   actual +
                                                   QStringLiteral("；等待上升沿序列就绪。"));
             }
             _refresh_manual_trigger_runtime();
           },
       .error_title = QStringLiteral("Trigger 适配器连接失败"),
       .mark_device_error = false});
}

void MainWindow::_on_disconnect_manual_trigger_bridge() {
  // Allowed in ERROR and without a ready DMD, so the serial port can be released while the board
  // is at fault. RUNNING and PAUSED are allowed too.
  _submit_device_action(
      QStringLiteral("断开 TRIG_IN_1 USB-TTL 适配器"),
      [bridge = _manual_trigger_bridge](DLPC900& controller) {
        return support::Value(disconnect_serial_trigger_bridge(controller, *bridge));
      },
      {.on_success =
           [this](const support::Value&) {
             // Cleared on success alone: if the disconnect fails, the window goes on treating the
             // adapter as connected, and the operator can try again.
             _manual_trigger_adapter_connected = false;
             if (triggers && triggers->manual_panel) {
               triggers->manual_panel->set_adapter_connected(false);
               triggers->manual_panel->show_status(QStringLiteral("Trigger 适配器已断开。"));
             }
             _refresh_manual_trigger_runtime();
           },
       .error_title = QStringLiteral("Trigger 适配器断开失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::READY, DeviceState::RUNNING,
                                               DeviceState::PAUSED, DeviceState::ERROR},
       .require_ready = false,
       .mark_device_error = false});
}

void MainWindow::_on_manual_trigger1_pulse(int pulse_width_us) {
  // Checked afresh at the click, because the panel's readiness dates from its last refresh and
  // rows, mode or state may have changed since. When refused, the panel is refreshed so that it
  // shows the same reason as the box.
  const auto [ready, reason] = _manual_trigger_runtime_status();
  if (!ready) {
    information(this, QStringLiteral("TRIG_IN_1 手动单步尚未就绪"), reason);
    _refresh_manual_trigger_runtime();
    return;
  }
  // RUNNING is demanded again through allowed_states, on top of the check above. As with
  // connecting, a failed pulse is not booked as a board error.
  _submit_device_action(
      QStringLiteral("发送一次 TRIG_IN_1 上升沿"),
      [bridge = _manual_trigger_bridge, pulse_width_us](DLPC900& controller) {
        return support::Value(pulse_serial_trigger1(controller, *bridge, pulse_width_us));
      },
      {.on_success =
           [this, pulse_width_us](const support::Value& result) {
             const support::Map& outcome =
                 result_mapping(result, "Trigger bridge pulse result must be a dict");
             // The count comes from the adapter's reply and is not kept by the window; a reply
             // without one shows 0. A missing width falls back to the width requested, so that
             // figure may be the command and not a report.
             const std::int64_t count = int_or(outcome, "count", 0);
             const std::int64_t width = int_or(outcome, "pulse_width_us", pulse_width_us);
             if (triggers && triggers->manual_panel)
               triggers->manual_panel->show_pulse_result(static_cast<int>(count),
                                                         static_cast<int>(width));
             // Recorded as commanded and not measured: the reply shows that the adapter was told
             // to pulse, not that the board saw an edge or changed frame. The trailing edge is
             // noted as a mere return to idle, so the event counts as one rising edge and not two
             // triggers.
             _session_recorder->record_trigger_event(
                 {.source = "usb_serial_trigger_bridge",
                  .target = "DLPC900_TRIG_IN_1",
                  .edge = "rising",
                  .event_type = "commanded_input_pulse",
                  .count = count,
                  .measured = false,
                  .pulse_width_us = width,
                  .details = support::Map{
                      {"port", outcome.get("port", _manual_trigger_port.toStdString())},
                      {"trailing_edge", "falling_return_to_idle_only"},
                      {"reply", outcome.get("reply", "")}}});
             statusBar()->showMessage(
                 QStringLiteral(
                     "已发送第 %1 次 TRIG_IN_1 物理上升沿；请用 TRIG_OUT/示波器确认换帧。")
                     .arg(count),
                 8000);
           },
       .error_title = QStringLiteral("TRIG_IN_1 手动单步失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::RUNNING},
       .mark_device_error = false});
}

}  // namespace dlpc900::gui
