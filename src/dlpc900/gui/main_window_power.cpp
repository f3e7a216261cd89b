// MainWindow facet: power management (Idle, Standby, Normal) with the Standby latch that survives
// a restart, and the coalesced status refresh.
//
// Standby runs a 123-second mirror preconditioning during which the controller accepts nothing
// but Return to Normal; the latch in the settings store keeps a restarted application from
// polling or commanding it before the operator returns it to Normal.

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

}  // namespace

// Moves the controller between Normal, Idle and Standby and paints the power panel to match. The
// button handlers submit device jobs, whose callbacks record the new state, latch or countdown
// start and then repaint here. The branches go by priority: Standby latch, pending recovery, Idle,
// then Normal. Leaving Standby takes longer than the other moves: the pending flag goes up before
// the job is queued and, on success, stays up until `_resume_after_normal` lowers it and reads the
// board again.
void MainWindow::_update_power_controls() {
  // This one button stands for the whole panel: the labels, progress bar and other buttons below
  // are used without checks of their own.
  if (!enter_idle_btn) return;
  const bool can_run = _has_workspace_permission(WorkspacePermission::RUN_DEVICE);
  // A pending recovery counts as busy, which keeps the buttons off between sending Return to
  // Normal and the end of the settling delay, when no job may be running.
  const bool busy = _is_device_busy() || _normal_recovery_pending;
  // Everything starts disabled, so each branch only enables what it allows and an early return
  // leaves the rest off.
  for (QPushButton* button : {enter_idle_btn, enter_standby_btn, return_normal_btn})
    button->setEnabled(false);

  if (_standby_latched) {
    const int remaining = _standby_seconds_remaining();
    power_progress->show();
    // The bar shows elapsed time: of 123 seconds with 100 remaining it stands at 23. The clamp
    // covers a ready time further away than the full period, as after the wall clock is set back.
    power_progress->setValue(std::max(0, STANDBY_PRECONDITION_SECONDS - remaining));
    return_normal_btn->setText(QStringLiteral("恢复 Normal"));
    auto_connect_chk->setEnabled(false);
    if (remaining > 0) {
      power_progress->setFormat(QStringLiteral("Standby 安全预处理：剩余 %1 秒").arg(remaining));
      power_status_label->setText(QStringLiteral(
          "正在执行 DMD 50/50 预处理并准备停放微镜。此阶段禁止状态轮询和其他设备命令。"));
      // Starting an active QTimer restarts its interval, so repeated repaints would keep pushing
      // the next tick away.
      if (_power_timer && !_power_timer->isActive()) _power_timer->start(1000);
    } else {
      power_progress->setValue(STANDBY_PRECONDITION_SECONDS);
      power_progress->setFormat(QStringLiteral("Standby 已完成，可安全关机"));
      power_status_label->setText(QStringLiteral(
          "STANDBY：DMD 微镜已完成预处理/停放。可关闭板卡电源，或点击“恢复 Normal”。"));
      return_normal_btn->setEnabled(can_run && !busy);
      if (_power_timer && _power_timer->isActive()) _power_timer->stop();
    }
    return;
  }

  auto_connect_chk->setEnabled(can_run && !busy && !_closing);
  power_progress->hide();
  power_progress->setValue(0);
  power_progress->setFormat(QStringLiteral("%p%"));

  // Seen once the command has gone out and the latch is cleared; until then the latch branch above
  // still paints the panel, with its button held off by `busy`.
  if (_normal_recovery_pending) {
    power_status_label->setText(
        QStringLiteral("正在恢复 Normal；等待控制器稳定后重新读取全部状态…"));
    if (_power_timer && _power_timer->isActive()) _power_timer->stop();
    return;
  }

  const DeviceState state = _state_machine.state();
  if (state == DeviceState::IDLE) {
    const int remaining = _idle_seconds_remaining();
    return_normal_btn->setText(remaining > 0 ? QStringLiteral("退出 Idle（%1 秒）").arg(remaining)
                                             : QStringLiteral("退出 Idle"));
    // The button carries the countdown in its text but becomes clickable only at zero;
    // `_on_return_normal` checks the same countdown again.
    return_normal_btn->setEnabled(can_run && !busy && remaining == 0);
    power_status_label->setText(
        QStringLiteral("IDLE：Pattern 已停止、LED 输出已关闭，DMD 正执行 50/50 周期翻转。"));
    if (_power_timer) {
      // Ticks four times a second, so the short Idle countdown reaches zero on screen with little
      // delay.
      if (remaining > 0 && !_power_timer->isActive()) _power_timer->start(250);
      if (remaining == 0 && _power_timer->isActive()) _power_timer->stop();
    }
    return;
  }

  // No countdown is left to refresh (Idle may also end by a lost connection).
  if (_power_timer && _power_timer->isActive()) _power_timer->stop();
  return_normal_btn->setText(QStringLiteral("恢复 Normal"));
  const bool allowed = can_run && _connected && _dmd_ready &&
                       (state == DeviceState::READY || state == DeviceState::RUNNING ||
                        state == DeviceState::PAUSED) &&
                       !busy;
  const bool video = _observed_display_mode == DisplayMode::VIDEO;
  enter_standby_btn->setEnabled(allowed);
  // VIDEO rules out Idle but not Standby; `_on_enter_idle` repeats the mode check for calls that
  // do not come from an enabled button.
  enter_idle_btn->setEnabled(allowed && !video);
  if (allowed && video) {
    power_status_label->setText(
        QStringLiteral("Normal：当前为 VIDEO，Standby 可用；Idle 仅支持非 VIDEO 模式。"));
  } else if (allowed) {
    power_status_label->setText(
        QStringLiteral("Normal：短暂停顿可进入 Idle；长时间等待或关机前可进入 Standby。"));
  } else {
    power_status_label->setText(QStringLiteral("等待健康的 DLPC900/DLP6500 连接后启用电源管理。"));
  }
}

// Merges requests made before the timer fires into one check. The force flag is sticky: requests
// of false, true, false give a single forced check.
void MainWindow::_schedule_status_refresh(bool force) {
  if (_closing || !_status_refresh_timer) return;
  _status_refresh_force = _status_refresh_force || force;
  if (!_status_refresh_timer->isActive()) _status_refresh_timer->start(0);
}

void MainWindow::_run_scheduled_status_refresh() {
  // Taken and cleared before the check, so a forced request made while the check runs is kept for
  // the next one.
  const bool force = _status_refresh_force;
  _status_refresh_force = false;
  _check_device_connection(force);
}

// Uses wall time because the deadline is stored and must still mean something after a restart.
// Adding 0.999 before truncation rounds up: 10.2 seconds left gives 11, and a deadline 5 seconds
// past gives -4, clamped to 0.
int MainWindow::_standby_seconds_remaining() const {
  if (!_standby_latched) return 0;
  return std::max(0, static_cast<int>(_standby_ready_at - _wall_seconds() + 0.999));
}

// Uses the monotonic clock, since this countdown is not stored and must not jump with the system
// time. With a 3-second minimum and 1.5 seconds elapsed, 2.499 truncates to 2. Without a recorded
// entry time the answer is 0, so exit is not held back.
int MainWindow::_idle_seconds_remaining() const {
  if (!_idle_entered_at) return 0;
  const double elapsed = _monotonic_seconds() - *_idle_entered_at;
  return std::max(0, static_cast<int>(IDLE_MIN_SECONDS - elapsed + 0.999));
}

// Writes the ready time from the member, so that must be set first. The sync puts both keys in
// permanent storage at once instead of waiting for Qt's own flush, in case the application ends
// abruptly.
void MainWindow::_persist_standby_latch() {
  _settings->setValue(QString::fromLatin1(STANDBY_LATCH_KEY), true);
  _settings->setValue(QString::fromLatin1(STANDBY_READY_AT_KEY), _standby_ready_at);
  _settings->sync();
}

// Memory and settings are cleared together; keys left behind would bring the latch back at the
// next start.
void MainWindow::_clear_standby_latch() {
  _standby_latched = false;
  _standby_ready_at = 0.0;
  _settings->remove(QString::fromLatin1(STANDBY_LATCH_KEY));
  _settings->remove(QString::fromLatin1(STANDBY_READY_AT_KEY));
  _settings->sync();
}

void MainWindow::_restore_standby_latch_ui() {
  // A latch with no usable ready time says nothing about how far the preconditioning got, so a
  // full period is counted from now. It is stored at once, so another restart continues this
  // countdown instead of beginning a new one.
  if (_standby_ready_at <= 0.0) {
    _standby_ready_at = _wall_seconds() + STANDBY_PRECONDITION_SECONDS;
    _persist_standby_latch();
  }
  if (_status_timer) _status_timer->stop();
  _set_device_state(DeviceState::STANDBY,
                    {.operation = "restore_standby_latch", .authoritative = true});
  _update_power_controls();
}

void MainWindow::_transition_after_power_stop(DeviceState target) {
  _set_pattern_pause_latched(false, QStringLiteral("power management entering ") +
                                        QString::fromLatin1(domain::device_state_value(target)));
  // The state table allows Idle and Standby only from READY.
  const DeviceState state = _state_machine.state();
  // A running or paused window therefore takes two steps, for example RUNNING to READY to IDLE.
  if (state == DeviceState::RUNNING || state == DeviceState::PAUSED)
    _set_device_state(DeviceState::READY, {.operation = "power_management_stopped_pattern"});
  _set_device_state(target,
                    {.operation = target == DeviceState::IDLE ? "enter_idle" : "enter_standby"});
  // Both jobs stopped the sequencer with a checked Stop before anything else, which ends the
  // supervision of the run it stopped.
  _show_run_state(QStringLiteral("序列已停止"), false);
  _end_supervision();
}

// Brings the checkboxes in line with what the power job already did on the board; the method
// itself submits no device job.
void MainWindow::_reflect_leds_disabled() {
  for (QCheckBox* box : {led_r_chk, led_g_chk, led_b_chk})
    if (box) box->setChecked(false);
}

void MainWindow::_on_enter_idle() {
  if (_observed_display_mode == DisplayMode::VIDEO) {
    information(this, QStringLiteral("VIDEO 模式不支持 Idle"),
                QStringLiteral("请先切换到 PRE STORED、VIDEO PATTERN 或 PATTERN ON THE FLY，再进入 "
                               "Idle。"));
    return;
  }
  _submit_device_action(
      QStringLiteral("进入 DMD Idle"),
      [](DLPC900& controller) { return support::Value(hardware::enter_idle_checked(controller)); },
      {.on_success =
           [this](const support::Value&) {
             _transition_after_power_stop(DeviceState::IDLE);
             // Counted from the confirmed success, not from the click. It must be set before the
             // repaint below: without an entry time the countdown reads 0 and exit would be
             // offered immediately.
             _idle_entered_at = _monotonic_seconds();
             _reflect_leds_disabled();
             statusBar()->showMessage(QStringLiteral(
                 "已进入 Idle：Pattern 已停止、LED 已关闭；至少 3 秒后可恢复 Normal"));
             _update_power_controls();
           },
       .error_title = QStringLiteral("进入 Idle 失败"),
       .stops_sequence = true});
}

void MainWindow::_on_enter_standby() {
  if (!dmd || !_dmd_ready) return;
  // Cancel is the default button, so pressing Enter by reflex does not start a preconditioning
  // that cannot be cut short.
  const auto answer = question(
      this, QStringLiteral("进入 Standby"),
      QStringLiteral("Standby 将停止图案、关闭 LED，并执行约 123 秒的 DMD 安全预处理。\n\n"
                     "此期间除“恢复 Normal”外不得发送其他设备命令，且完成前不能恢复。是否继续？"),
      QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
  if (answer != QMessageBox::Yes) return;
  _submit_device_action(QStringLiteral("进入 DMD Standby"),
                        [](DLPC900& controller) {
                          hardware::enter_standby_checked(controller);
                          return support::Value();
                        },
                        {.on_success =
                             [this](const support::Value&) {
                               _transition_after_power_stop(DeviceState::STANDBY);
                               // Waking loses the controller's image memory: every sequence is
                               // uploaded again.
                               _invalidate_otf_device_cache(
                                   QStringLiteral("entered Standby"),
                                   {.cause = QStringLiteral("进入 Standby")});
                               // The board may be switched off now, which resets its LED
                               // currents: a dose is priced again only after a new LED apply.
                               _confirmed_led_currents = {};
                               _refresh_sequence_optical_summary();
                               _standby_latched = true;
                               // Has to come before `_persist_standby_latch`, which stores this
                               // member, and before the repaint, which computes the countdown from
                               // it.
                               _standby_ready_at = _wall_seconds() + STANDBY_PRECONDITION_SECONDS;
                               _persist_standby_latch();
                               // The state change above refreshed the lock before the latch.
                               _refresh_collaboration_runtime_lock();
                               // The latch now locks refresh and disconnect as well.
                               _update_connection_buttons();
                               _reflect_leds_disabled();
                               // A poll is a device command too, and during preconditioning the
                               // controller accepts nothing but Return to Normal.
                               if (_status_timer) _status_timer->stop();
                               statusBar()->showMessage(
                                   QStringLiteral("Standby 命令已发送；正在执行 123 秒安全预处理"));
                               _update_power_controls();
                             },
                         .error_title = QStringLiteral("进入 Standby 失败"),
                         .stops_sequence = true});
}

// Two separate routes. Leaving Idle is an ordinary gated action that is allowed only in IDLE and
// ends with a forced status refresh. Leaving Standby goes straight to the device queue, may have
// to open a new handle, and finishes in `_on_return_normal_sent` or `_on_return_normal_failed`.
void MainWindow::_on_return_normal() {
  if (_state_machine.state() == DeviceState::IDLE) {
    if (_idle_seconds_remaining() > 0) return;
    _submit_device_action(
        QStringLiteral("退出 DMD Idle"),
        [](DLPC900& controller) { return support::Value(hardware::exit_idle_checked(controller)); },
        {.on_success =
             [this](const support::Value&) {
               // Cleared along with the state, so a later Idle cannot be measured from this entry
               // time.
               _idle_entered_at.reset();
               _set_device_state(DeviceState::READY, {.operation = "exit_idle"});
               statusBar()->showMessage(QStringLiteral("已退出 Idle；正在刷新设备状态"));
               _update_power_controls();
               _schedule_status_refresh(true);
             },
         .error_title = QStringLiteral("退出 Idle 失败"),
         .allowed_states = std::set<DeviceState>{DeviceState::IDLE}});
    return;
  }

  // The conditions are tested again at the click, because the panel was painted earlier and may be
  // out of date. A remaining countdown, a missing queue or a closing window ends the request
  // without a message.
  if (!_standby_latched || _standby_seconds_remaining() > 0 || !_device_queue || _closing) return;
  // Raised before anything is queued, so the controls refreshed on the next line already see the
  // recovery. Each way out has to lower it: a failure does so directly, a success leaves it to
  // `_resume_after_normal`.
  _normal_recovery_pending = true;
  _set_dmd_controls_enabled(false);
  statusBar()->showMessage(QStringLiteral("正在发送 Return to Normal…"));
  // The state is STANDBY and there may be no handle, so this job bypasses the action gate; the
  // button itself is offered only to accounts that may run the device.
  auto handle = std::make_shared<std::shared_ptr<DLPC900>>();
  // Written by the job, read by its completion.
  auto link_lost = std::make_shared<bool>(false);
  // The job works on copies of the handle, factory and board record, and hands its results back
  // through the two shared values, so it reads no window members while it runs.
  support::Future<support::Value> future = _device_queue->submit_as(
      "return_to_normal",
      [dmd = dmd, factory = _client_factory, handle, link_lost, record = _board_record] {
        if (dmd) keep_board_record(*dmd, record);
        // The old link counts as lost in two cases: the call threw and the old handle is no longer
        // connected, or it succeeded with a different handle. After a restart with no handle, both
        // tests give false, as there was no link to lose.
        try {
          *handle = hardware::return_to_normal(dmd, factory);
        } catch (...) {
          *link_lost = dmd && !dmd->is_connected();
          throw;
        }
        *link_lost = dmd && *handle != dmd;
        return support::Value();
      });
  _action_future = future;
  _relay_device_task<support::Value>(
      future,
      [this, handle, link_lost](const support::Value&) {
        _on_return_normal_sent(*handle, *link_lost);
      },
      [this, link_lost](const std::exception_ptr& error) {
        _on_return_normal_failed(error, *link_lost);
      });
}

// Handle, board information and connected state go together, so nothing on screen still describes
// a board that is no longer open.
void MainWindow::_drop_lost_link() {
  dmd.reset();
  _dmd_info.reset();
  _set_connected(false);
}

void MainWindow::_on_return_normal_sent(const std::shared_ptr<DLPC900>& handle, bool link_lost) {
  _action_future.reset();
  // Must come before the new handle is stored: `_drop_lost_link` resets `dmd` and would throw the
  // new one away.
  if (link_lost) _drop_lost_link();
  if (!handle) {
    _on_return_normal_failed(
        std::make_exception_ptr(TypeError("unexpected Return Normal result: None")), false);
    return;
  }
  dmd = handle;
  // The latch goes only now that the command has succeeded with a usable handle. Any earlier
  // failure leaves it in the settings, and a restart would show Standby again.
  _clear_standby_latch();
  _set_connected(true, QStringLiteral("DLPC900 正在恢复 Normal"));
  _set_device_state(DeviceState::CONNECTING,
                    {.operation = "return_normal_sent", .authoritative = true});
  statusBar()->showMessage(QStringLiteral("Return to Normal 已发送；即将恢复状态轮询"));
  _update_power_controls();
  // Polling does not resume yet. The pending flag stays set through this delay and keeps the power
  // buttons off while the controller settles.
  _normal_recovery_timer->start(NORMAL_RECOVERY_MS);
}

// The flag is lowered before the repaint, which would otherwise still show the recovery text.
// Periodic polling restarts only with auto-connect on, but one forced check runs either way, so
// the window leaves CONNECTING on fresh readings.
void MainWindow::_resume_after_normal() {
  _normal_recovery_pending = false;
  _update_power_controls();
  if (_auto_connect_enabled) _status_timer->start(STATUS_POLL_MS);
  _check_device_connection(true);
}

// The latch is kept, so the operator can try again. Its ready time has already passed and is kept
// too, so `_restore_standby_latch_ui` does not start a second countdown after a lost link.
void MainWindow::_on_return_normal_failed(const std::exception_ptr& error, bool link_lost) {
  _action_future.reset();
  _normal_recovery_pending = false;
  if (link_lost) {
    // The next try opens the board anew; meanwhile the window shows the latch as after a restart.
    _drop_lost_link();
    _restore_standby_latch_ui();
  }
  window_log().error("Return to Normal failed: %s", error_text(error).toStdString());
  const QString text = shown_error_text(error);
  statusBar()->showMessage(QStringLiteral("恢复 Normal 失败：") + text);
  warning(this, QStringLiteral("恢复 Normal 失败"), text);
  // Needed even when the latch view was not restored: with the pending flag down, this repaint
  // makes the return button available again to an account that may run the device.
  _update_power_controls();
}

}  // namespace dlpc900::gui
