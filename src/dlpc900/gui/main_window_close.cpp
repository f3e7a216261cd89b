// MainWindow facet: the close sequence, the only way out of the application.

#include <QCloseEvent>
#include <QTimer>

#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/update_controller.hpp"

namespace dlpc900::gui {

void MainWindow::closeEvent(QCloseEvent* event) {
  // Refusals, in this order; each leaves everything as it was.
  if (_firmware_deployment_in_progress()) {
    warning(this, QStringLiteral("固件部署正在进行"),
            QStringLiteral("正在构建、写入或回读校验完整固件。为避免损坏设备，部署完成或明确失败前"
                           "不能关闭软件。"));
    event->ignore();
    return;
  }
  if (!_confirm_save_if_dirty(QStringLiteral("退出"))) {
    event->ignore();
    return;
  }
  const domain::DeviceState state = _state_machine.state();
  if (state == domain::DeviceState::IDLE && _idle_seconds_remaining() > 0) {
    information(this, QStringLiteral("Idle 最短保持时间"),
                QStringLiteral("Idle 启用后必须至少保持 3 秒。请稍候再退出软件。"));
    event->ignore();
    return;
  }
  if (_action_future && !_action_future->done()) {
    information(this, QStringLiteral("设备任务尚未完成"),
                QStringLiteral("请等待当前短设备任务完成后再退出软件。"));
    event->ignore();
    return;
  }

  const std::optional<QString> installer = _pending_update_installer;
  _clear_project_recovery();
  _closing = true;
  // From here on no worker result reaches the window.
  _relay->detach();
  for (QTimer* timer : {_status_timer, _power_timer, _status_refresh_timer, _normal_recovery_timer})
    if (timer) timer->stop();

  if (_session_recorder->active())
    _session_recorder->stop("Application closed; Session stopped automatically");

  // Each returns once the page's own work (and its queue) has stopped.
  if (session_tab) session_tab->shutdown();
  if (fluorescence) fluorescence->shutdown();
  if (closed_loop) closed_loop->shutdown();
  if (workflow_editor) workflow_editor->shutdown();
  if (remote_control) remote_control->shutdown();
  if (integrations) integrations->shutdown();
  // The safety page stops after the board: its supervisor disarms the hardware watchdog, which
  // must stay armed while the board may still project.
  const bool supervised = safety && safety->supervision_on();

  _manual_trigger_bridge->disconnect();

  // A running upload or sequence job stops at its next cancel check; so does a calibration sweep,
  // which would otherwise keep the full-field light on while the close waits for the worker.
  if (_otf_cancel_event) _otf_cancel_event->request_stop();
  if (_automatic_calibration_cancel_event) _automatic_calibration_cancel_event->request_stop();

  _limit_stop_link->set_queue(nullptr);
  std::unique_ptr<hardware::SerialCommandQueue> queue = std::move(_device_queue);
  std::shared_ptr<DLPC900> controller = std::move(dmd);
  _dmd_info.reset();
  _dmd_ready = false;
  // The closing texts claim a safe disconnect only when the shutdown confirmed every step.
  std::optional<support::Future<hardware::SafeShutdownOutcome>> shutdown;
  if (queue) {
    if (controller) {
      if (_standby_latched || _normal_recovery_pending) {
        queue->submit_as("disconnect_device",
                         [controller] { hardware::disconnect_device(*controller); });
      } else {
        if (state == domain::DeviceState::IDLE)
          queue->submit_as("exit_idle_checked",
                           [controller] { return hardware::exit_idle_checked(*controller); });
        shutdown = queue->submit_as("safe_shutdown_device", [controller] {
          return hardware::shut_down_device_safely(*controller);
        });
      }
    }
    queue->shutdown({.wait = true, .cancel_pending = false});
  }
  QString shutdown_failure;
  QString shown_failure;  // the same, as the operator reads it
  bool stop_unconfirmed = false;
  if (!shutdown && supervised && _board_record->state().may_be_projecting()) {
    // No link to send a Stop over.
    stop_unconfirmed = true;
    window_log().error("Closing: the board may still project and cannot be reached");
    if (safety) safety->shutdown(true);
    critical(
        this, QStringLiteral("退出前未能确认 DMD 已停止"),
        QStringLiteral("与 DLPC900 的连接已断开，无法发送 Pattern Stop。DMD 可能仍在投射图案，"
                       "照明可能仍然开启：硬件看门狗保持 Arm 且不再喂狗，超时后切断光源；请立即"
                       "关闭光源或使用急停，并检查 USB 连接。"));
  }
  if (shutdown) {
    hardware::SafeShutdownOutcome outcome;
    try {
      outcome = shutdown->result(0.0);
    } catch (...) {
      outcome.failures.push_back(error_text(std::current_exception()).toStdString());
      outcome.shown_failures.push_back(shown_error_text(std::current_exception()).toStdString());
    }
    QStringList failures;
    for (const std::string& failure : outcome.failures) failures << QString::fromStdString(failure);
    shutdown_failure = failures.join(QStringLiteral("; "));
    QStringList shown;
    for (const std::string& failure : outcome.shown_failures)
      shown << QString::fromStdString(failure);
    shown_failure = shown.join(QStringLiteral("；"));
    stop_unconfirmed = !outcome.stop_confirmed && _board_record->state().may_be_projecting();
    if (safety) safety->shutdown(stop_unconfirmed);
    // The program goes either way; the operator learns first that the light may still be on.
    if (!outcome.stop_confirmed || !outcome.leds_off_confirmed) {
      window_log().error("Closing: the shutdown left the board unconfirmed: %s",
                         shutdown_failure.toStdString());
      QStringList unconfirmed;
      if (!outcome.stop_confirmed) unconfirmed << QStringLiteral("Pattern Stop 未确认");
      if (!outcome.leds_off_confirmed) unconfirmed << QStringLiteral("LED 关闭未确认");
      critical(this, QStringLiteral("退出前未能确认 DMD 已停止"),
               unconfirmed.join(QStringLiteral("，")) +
                   QStringLiteral("。DMD 可能仍在投射图案，照明可能仍然开启：") +
                   (stop_unconfirmed && supervised
                        ? QStringLiteral("硬件看门狗保持 Arm 且不再喂狗，超时后切断光源；")
                        : QString()) +
                   QStringLiteral("请立即关闭光源或使用急停，并检查 USB 连接。\n\n") +
                   shown_failure);
    }
  }
  if (safety) safety->shutdown(stop_unconfirmed);

  if (installer) {
    if (update_controller->launch_ready_installer()) {
      window_log().info("Launching reverified update installer: %s", installer->toStdString());
    } else {
      window_log().error(
          shutdown_failure.isEmpty()
              ? "Safe shutdown completed, but update installer launch failed"
              : "Shutdown left steps unconfirmed, and update installer launch failed");
      critical(this, QStringLiteral("无法启动更新安装程序"),
               (shutdown_failure.isEmpty()
                    ? QStringLiteral("软件已安全断开实验设备，但更新安装程序未能启动。")
                    : QStringLiteral("软件已断开实验设备，但安全清理未全部确认（") + shown_failure +
                          QStringLiteral("），更新安装程序也未能启动。")) +
                   QStringLiteral("\n\n请重新打开软件下载更新，或手动运行：\n") + *installer);
    }
  }
  update_controller->shutdown();
  event->accept();
}

}  // namespace dlpc900::gui
