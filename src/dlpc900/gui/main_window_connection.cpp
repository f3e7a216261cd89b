// MainWindow facet: the window's model of the one controller (handle, connection, readiness, the
// device-state mirror with its pause latch, the observed display mode, the residency of uploaded
// images), the presentation of a gained or lost connection, the manual safe stop and disconnect,
// and the relay through which every device job's result returns to the GUI thread.

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/manual_trigger_panel.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/test_pattern_preview_widget.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

QString state_value(DeviceState state) {
  return QString::fromLatin1(domain::device_state_value(state));
}

}  // namespace

void MainWindow::_set_device_state(DeviceState state, const DeviceStateChange& change) {
  const QString operation = QString::fromStdString(change.operation);
  DeviceState target = state;
  switch (target) {
    case DeviceState::DISCONNECTED:
    case DeviceState::CONNECTING:
    case DeviceState::UPLOADING:
    case DeviceState::ARMED:
    case DeviceState::IDLE:
    case DeviceState::STANDBY:
    case DeviceState::ERROR:
      _set_pattern_pause_latched(false, operation + QLatin1Char(':') + state_value(target));
      break;
    case DeviceState::READY:
    case DeviceState::RUNNING:
    case DeviceState::PAUSED:
      if (const std::optional<DeviceState> board = _board_run_state()) {
        // The board's record says what the sequencer does, whichever completion asks: a Stop's
        // completion that comes back after a later Start reached the board does not make it
        // READY, and a setting whose Stop ended a pause does not leave it PAUSED.
        if (*board != target)
          window_log().info("%s request from %s follows the board's record: %s",
                            domain::device_state_value(target), change.operation,
                            domain::device_state_value(*board));
        target = *board;
        _set_pattern_pause_latched(target == DeviceState::PAUSED,
                                   operation + QStringLiteral(": board record"));
      } else if (target != DeviceState::PAUSED && _pattern_pause_latched) {
        // A confirmed Pause outlives requests that would otherwise report the sequence as
        // stopped or running again.
        window_log().debug("Pattern Pause latch preserved %s request from %s",
                           domain::device_state_value(target), change.operation);
        target = DeviceState::PAUSED;
      }
      break;
  }

  const DeviceState previous = _state_machine.state();
  // What the board's record says needs no permission of the state table.
  if (change.authoritative || (target != state && _board_run_state() == target)) {
    _state_machine.synchronize(target, change.operation);
  } else if (!_state_machine.can_transition(target)) {
    // A completion that comes back after something else moved the window on (a job's failure
    // after its link was found lost) asks for a move the table refuses: the window keeps the
    // state it shows, and the next snapshot says where the board is.
    window_log().warning("State change %s -> %s requested by %s does not apply; %s kept",
                         domain::device_state_value(previous), domain::device_state_value(target),
                         change.operation, domain::device_state_value(previous));
    return;
  } else {
    _state_machine.transition(target, change.operation);
  }

  if (header_state_badge) {
    header_state_badge->setText(state_value(target).toUpper());
    header_state_badge->setStyleSheet(state_badge_style(state_value(target)));
  }
  _set_dmd_controls_enabled(!_is_device_busy());

  if (_session_recorder->active() && (previous != target || change.operation != "status_snapshot"))
    _session_recorder->record_event(
        "device", change.operation,
        {.success = target != DeviceState::ERROR,
         .message = std::string(domain::device_state_value(previous)) + " → " +
                    std::string(domain::device_state_value(target)),
         .details = support::Map{{"state", std::string(domain::device_state_value(target))}}});

  if (_auto_sequence_session_owned) {
    const bool finished = target == DeviceState::READY &&
                          (previous == DeviceState::RUNNING || previous == DeviceState::PAUSED);
    const bool aborted = target == DeviceState::DISCONNECTED || target == DeviceState::ERROR ||
                         target == DeviceState::STANDBY;
    if (finished || aborted) {
      const QString reason = finished ? QStringLiteral("序列已结束，自动停止 Session")
                                      : QStringLiteral("序列因设备进入 ") + state_value(target) +
                                            QStringLiteral(" 而终止，自动停止 Session");
      QTimer::singleShot(0, this, [this, reason] { _stop_auto_sequence_session(reason); });
    }
  }

  _refresh_remote_snapshot();
  _refresh_collaboration_runtime_lock();
}

void MainWindow::_set_pattern_pause_latched(bool paused, const QString& reason) {
  if (_pattern_pause_latched == paused) return;
  _pattern_pause_latched = paused;
  window_log().info("Pattern Pause latch %s: %s", paused ? "set" : "cleared", reason.toStdString());
}

std::optional<DeviceState> MainWindow::_board_run_state() const {
  if (!_connected || !_board_record) return std::nullopt;
  const BoardRecord::State board = _board_record->state();
  if (!board.link || board.power != BoardRecord::Power::NORMAL) return std::nullopt;
  switch (board.sequencer) {
    case BoardRecord::Sequencer::RUNNING:
      return DeviceState::RUNNING;
    case BoardRecord::Sequencer::PAUSED:
      return DeviceState::PAUSED;
    case BoardRecord::Sequencer::STOPPED:
      return DeviceState::READY;
    case BoardRecord::Sequencer::UNKNOWN:
      break;
  }
  return std::nullopt;
}

void MainWindow::_on_board_record_changed() {
  if (_closing) return;
  const DeviceState state = _state_machine.state();
  const std::optional<DeviceState> board = _board_run_state();
  const auto show_board = [&] {
    _show_run_state(*board == DeviceState::RUNNING  ? QStringLiteral("序列运行中")
                    : *board == DeviceState::PAUSED ? QStringLiteral("序列已暂停")
                                                    : QStringLiteral("序列已停止"),
                    *board == DeviceState::RUNNING);
  };
  // A Start that left is supervised from here, whether or not its job's completion came back.
  if (board == DeviceState::RUNNING && safety) safety->begin_armed_runtime();
  if (state == DeviceState::UPLOADING && board) {
    // An upload or the calibration sweep starts and stops the sequence as it goes: the run line
    // says what the board does while the header keeps the job's state.
    show_board();
    return;
  }
  if (state != DeviceState::READY && state != DeviceState::RUNNING && state != DeviceState::PAUSED)
    return;
  if (!board || *board == state) return;
  // Named as the window names the same change when its own completion makes it.
  const char* operation = "status_snapshot";
  switch (_board_record->state().cause) {
    case BoardRecord::Cause::START:
      operation = "pattern_started";
      break;
    case BoardRecord::Cause::PAUSE:
      operation = "pattern_paused";
      break;
    case BoardRecord::Cause::STOP:
    case BoardRecord::Cause::SETUP:
      operation = "pattern_stopped";
      break;
    case BoardRecord::Cause::NONE:
    case BoardRecord::Cause::READ_BACK:
    case BoardRecord::Cause::POWER:
      break;
  }
  _set_device_state(*board, {.operation = operation, .authoritative = true});
  show_board();
}

bool MainWindow::_is_device_busy() const {
  // A job holds the device until its completion has come back, not only while it runs on the
  // worker: the window has not yet taken in what it did on the board, and the job's slot is still
  // its own (each completion clears its slot first).
  return _action_future.has_value() || _queued_stop_future.has_value() || _otf_future.has_value() ||
         _automatic_calibration_future.has_value();
}

void MainWindow::_set_dmd_ready(bool ready) {
  _dmd_ready = ready;
  _set_dmd_controls_enabled(!_is_device_busy());
}

void MainWindow::_set_connected(bool connected, const std::optional<QString>& status_text,
                                const std::optional<QString>& status_color) {
  const bool was_connected = _connected;
  _connected = connected;
  const QString text = status_text.value_or(connected ? QStringLiteral("DLPC900 EVM 已连接")
                                                      : QStringLiteral("DLPC900 EVM 未连接"));
  const QString colour =
      status_color.value_or(connected ? QStringLiteral("#27ae60") : QStringLiteral("#c0392b"));
  const auto presentation = std::make_tuple(connected, text, colour);

  // An absent controller polled every 2 s changes nothing on screen.
  if (!was_connected && !connected && _state_machine.state() == DeviceState::DISCONNECTED &&
      !_trigger_acceptance_enabled && !_manual_trigger_adapter_connected &&
      _last_connection_presentation == presentation)
    return;

  if (!was_connected && connected) {
    const std::int64_t generation = _otf_device_residency->begin_connection();
    window_log().info("DLPC900 USB connection generation: %d", generation);
    _firmware_compat_warned = false;
    // The card said "not connected"; the selection it shows has not reached this connection.
    if (pattern_preview) pattern_preview->mark_pending();
  } else if (was_connected && !connected) {
    _invalidate_otf_device_cache(QStringLiteral("USB disconnected"),
                                 {.cause = QStringLiteral("USB 连接断开")});
  }

  if (!connected) {
    _otf_error_recovery_allowed = false;
    const bool expert_was_on = _trigger_acceptance_enabled;
    _trigger_acceptance_enabled = false;
    if (expert_was_on)
      statusBar()->showMessage(
          QStringLiteral("USB 已断开：Trigger 专家模式已自动关闭；重新连接后需再次勾选启用。"),
          10000);
    if (_manual_trigger_adapter_connected) {
      _manual_trigger_bridge->disconnect();
      _manual_trigger_adapter_connected = false;
    }
    if (triggers) {
      triggers->set_acceptance_checked(false);
      if (triggers->manual_panel) triggers->manual_panel->set_adapter_connected(false);
    }
    _observed_display_mode.reset();
    _mode_selection_pending = false;
    _update_mode_help();
    // Whatever ran the board meanwhile may have set other LED currents.
    if (_confirmed_led_currents.red || _confirmed_led_currents.green ||
        _confirmed_led_currents.blue) {
      _confirmed_led_currents = {};
      _refresh_sequence_optical_summary();
    }
  }

  if (connected) {
    if (header_connection_badge) {
      header_connection_badge->setText(QStringLiteral("● 已连接"));
      header_connection_badge->setStyleSheet(connection_badge_style(true));
    }
  } else {
    _set_dmd_ready(false);
    _set_device_state(DeviceState::DISCONNECTED, {.operation = "connection_lost"});
    if (header_connection_badge) {
      header_connection_badge->setText(QStringLiteral("● 未连接"));
      header_connection_badge->setStyleSheet(connection_badge_style(false));
    }
    if (header_mode_badge) {
      header_mode_badge->setText(QStringLiteral("模式 —"));
      header_mode_badge->setStyleSheet(mode_badge_style(false));
    }
    if (header_last_seen) header_last_seen->setText(QStringLiteral("等待设备"));
    if (fw_label) {
      fw_label->setText(QStringLiteral("固件版本: —"));
      firmware_tag_label->setText(QStringLiteral("固件标签: —"));
      dmd_model_label->setText(QStringLiteral("固件目标 DMD 型号: —"));
      controller_status_label->setText(QStringLiteral("控制器状态: —"));
      dmd_status_label->setText(QStringLiteral("DMD 物理状态: —"));
      system_status_label->setText(QStringLiteral("系统自检: —"));
      main_status_label->setText(QStringLiteral("运行状态: —"));
      display_mode_status_label->setText(QStringLiteral("当前显示模式: —"));
      input_source_status_label->setText(QStringLiteral("Video 输入源状态: —"));
      device_error_label->setText(QStringLiteral("最近命令错误: —"));
      for (QLabel* label : {system_status_label, main_status_label, device_error_label})
        label->setStyleSheet(QString());
    }
    if (pattern_preview) pattern_preview->mark_disconnected();
    // A board whose link is gone plays on: a run it may still project stays supervised.
    _hold_supervision_while_unreachable();
  }

  if (was_connected != connected)
    window_log().info("DLPC900 connection state changed: %s",
                      connected ? "connected" : "disconnected");

  _update_connection_buttons();
  if (status_dot) {
    status_dot->setText(QStringLiteral("● ") + text);
    status_dot->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(colour));
  }
  _last_connection_presentation = presentation;
  _refresh_remote_snapshot();
}

void MainWindow::_invalidate_otf_device_cache(const QString& reason,
                                              const CacheInvalidation& options) {
  _otf_device_residency->invalidate(reason.toStdString());
  _resident_safety_estimate.reset();
  _resident_lut_playback.reset();
  _pending_safety_estimate.reset();
  _pending_hold_frame_index.reset();
  if (sequence) sequence->reset_held_frame();
  if (options.stop_supervision && safety) _end_supervision();
  if (options.require_reload)
    _require_otf_reload(options.cause.isEmpty() ? QStringLiteral("设备上的驻留图案已失效")
                                                : options.cause);
  window_log().info("OTF device residency invalidated: %s", reason.toStdString());
}

void MainWindow::_require_otf_reload(const QString& cause) {
  _otf_reload_required = true;
  _otf_reload_cause = cause;
}

std::function<void()> MainWindow::_device_task_emitter(DeviceTaskCompletionPtr completion) {
  // Relaying happens on the GUI thread, right after the job was submitted.
  note_completion_relayed(_device_task_signals);
  return [relay = _relay, bridge = _device_task_signals, gui_thread = thread(),
          completion = std::move(completion)] {
    if (QThread::currentThread() == gui_thread) {
      // A job that had finished before its completion was relayed. While an earlier job's
      // completion is still on its way, this one queues behind it: a Stop's completion must never
      // come back after (and overwrite) that of a Start sent behind it. Otherwise it is delivered
      // directly: the relay's lock must not stay held through the callbacks, whose boxes run
      // nested event loops while workers keep emitting.
      if (completions_on_their_way(bridge) > 1) {
        QMetaObject::invokeMethod(
            bridge,
            [relay, bridge, completion] {
              if (relay->attached()) emit bridge->finished(completion);
            },
            Qt::QueuedConnection);
        return;
      }
      if (relay->attached()) emit bridge->finished(completion);
      return;
    }
    relay->emit_guarded([&] { emit bridge->finished(completion); });
  };
}

void MainWindow::_deliver_device_task(const DeviceTaskCompletionPtr& completion) {
  note_completion_delivered(_device_task_signals);
  if (_closing || !completion || !completion->deliver) return;
  // Each completion clears its job's slot first: what raises after that is reported here.
  try {
    completion->deliver();
  } catch (...) {
    _report_completion_failure(QStringLiteral("设备任务"), std::current_exception());
  }
}

void MainWindow::_report_completion_failure(const QString& job, const std::exception_ptr& error) {
  const QString text = error_text(error);
  try {
    std::rethrow_exception(error);
  } catch (...) {
    window_log().exception("The completion of a %s raised", job.toStdString());
  }
  if (_closing) return;
  statusBar()->showMessage(job + QStringLiteral("已结束，但软件状态更新失败：") + text);
  _schedule_status_refresh(true);
  warning(this, QStringLiteral("状态更新失败"),
          job +
              QStringLiteral("已结束，但软件界面没有完成状态更新。\n软件将重新读取设备状态，请以"
                             "顶部状态栏显示的实际状态为准。\n\n") +
              text);
}

void MainWindow::_update_connection_buttons(std::optional<bool> busy) {
  if (!refresh_device_btn) return;
  const bool is_busy = busy.value_or(_is_device_busy());
  const bool standby_locked = _standby_latched || _normal_recovery_pending;
  const bool can_refresh = !is_busy && !_closing && !standby_locked;
  const DeviceState state = _state_machine.state();
  const bool can_disconnect =
      can_refresh && _connected && state != DeviceState::IDLE && state != DeviceState::STANDBY;
  refresh_device_btn->setEnabled(can_refresh);
  safe_disconnect_btn->setEnabled(can_disconnect);
  if (device_refresh_action) device_refresh_action->setEnabled(can_refresh);
  if (device_disconnect_action) device_disconnect_action->setEnabled(can_disconnect);
}

void MainWindow::_on_safe_disconnect() {
  if (!dmd || !_connected) return;
  const DeviceState state = _state_machine.state();
  if (_standby_latched || state == DeviceState::IDLE || state == DeviceState::STANDBY) {
    information(this, QStringLiteral("请先恢复 Normal"),
                QStringLiteral("Idle/Standby 状态下请先使用“恢复 Normal”，再执行安全停止并断开。"));
    return;
  }
  // Stops the poll; it stays off until the operator switches it on again or refreshes by hand.
  if (auto_connect_chk) auto_connect_chk->setChecked(false);
  _submit_device_action(
      QStringLiteral("安全停止并断开"),
      [](DLPC900& controller) {
        const hardware::SafeShutdownOutcome outcome = hardware::shut_down_device_safely(controller);
        support::List failures;
        for (const std::string& failure : outcome.failures) failures.emplace_back(failure);
        support::List shown;
        for (const std::string& failure : outcome.shown_failures) shown.emplace_back(failure);
        return support::Value(support::Map{{"failures", std::move(failures)},
                                           {"shown_failures", std::move(shown)},
                                           {"stop_confirmed", outcome.stop_confirmed},
                                           {"leds_off_confirmed", outcome.leds_off_confirmed}});
      },
      {.on_success =
           [this](const support::Value& result) {
             dmd.reset();
             _dmd_info.reset();
             QStringList failures;
             // The same failures as the operator reads them.
             QStringList shown;
             bool stop_confirmed = false;
             bool leds_off_confirmed = false;
             const support::Value* listed =
                 result.is_map() ? result.as_map().find("failures") : nullptr;
             if (listed && listed->is_list()) {
               for (const support::Value& failure : listed->as_list())
                 failures << QString::fromStdString(failure.as_text());
               if (const support::Value* words = result.as_map().find("shown_failures");
                   words && words->is_list())
                 for (const support::Value& failure : words->as_list())
                   shown << QString::fromStdString(failure.as_text());
               const auto confirmed = [&](const char* key) {
                 const support::Value* value = result.as_map().find(key);
                 return value && value->is_bool() && value->as_bool();
               };
               stop_confirmed = confirmed("stop_confirmed");
               leds_off_confirmed = confirmed("leds_off_confirmed");
             } else {
               failures << QStringLiteral("未知清理结果");
             }
             if (shown.size() != failures.size()) shown = failures;
             // "Safely" only when every step was confirmed; otherwise the dot names what was not.
             QStringList unconfirmed;
             if (!stop_confirmed) unconfirmed << QStringLiteral("Pattern Stop");
             if (!leds_off_confirmed) unconfirmed << QStringLiteral("LED 关闭");
             QString dot = QStringLiteral("DLPC900 EVM 已安全断开");
             if (!unconfirmed.isEmpty()) {
               dot = QStringLiteral("DLPC900 EVM 已断开（未确认：") +
                     unconfirmed.join(QStringLiteral("、")) + QStringLiteral("）");
             } else if (!failures.isEmpty()) {
               dot = QStringLiteral("DLPC900 EVM 已断开（部分安全清理未确认）");
             }
             _set_connected(false, dot);
             if (_session_recorder->active())
               _session_recorder->record_event(
                   "device", "safe_disconnect",
                   {.success = failures.isEmpty(),
                    .message = dot.toStdString(),
                    .details = {{"stop_confirmed", stop_confirmed},
                                {"leds_off_confirmed", leds_off_confirmed},
                                {"failures", failures.join(QStringLiteral("; ")).toStdString()}}});
             if (!failures.isEmpty()) {
               statusBar()->showMessage(QStringLiteral("设备已断开，但部分安全清理失败：") +
                                        shown.join(QStringLiteral("；")));
               window_log().warning("Manual safe disconnect completed with warnings: %s",
                                    failures.join(QStringLiteral("; ")).toStdString());
               if (!unconfirmed.isEmpty())
                 // The light may still be on: said in a box, not only in the dot.
                 warning(
                     this, QStringLiteral("断开前未能确认 DMD 已停止"),
                     unconfirmed.join(QStringLiteral("、")) +
                         QStringLiteral(" 未确认，连接已断开。DMD 可能仍在投射图案，照明可能仍"
                                        "然开启：") +
                         (safety && safety->held_while_unreachable()
                              ? QStringLiteral("硬件看门狗保持 Arm 且不再喂狗，超时后切断光源；")
                              : QString()) +
                         QStringLiteral("请立即关闭光源或使用急停，然后重新连接确认设备状态。"
                                        "\n\n") +
                         shown.join(QStringLiteral("\n")));
             } else {
               statusBar()->showMessage(
                   QStringLiteral("已停止 Pattern、关闭 LED 并断开 DLPC900 EVM"));
             }
           },
       .error_title = QStringLiteral("安全断开失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::READY, DeviceState::RUNNING,
                                               DeviceState::PAUSED, DeviceState::ERROR},
       .require_ready = false,
       .stops_sequence = true});
}

}  // namespace dlpc900::gui
