// MainWindow facet: accessory, closed-loop and remote-control event routing.
// What is here so far: the fluorescence analysis context, remote commands and the remote status
// snapshot; the accessory, fluorescence and closed-loop routing comes with those pages.

#include <QFileInfo>
#include <QLabel>
#include <QStatusBar>
#include <chrono>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/camera_registration_tab.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/fluorescence_tab.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/remote_control_tab.hpp"
#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/time_format.hpp"
#include "dlpc900/transport_commands.hpp"

namespace dlpc900::gui {

namespace {

const support::Logger& log() { return support::get_logger("dlpc900.gui.main_window"); }

QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

FluorescenceContext MainWindow::_fluorescence_analysis_context() const {
  FluorescenceContext context;
  if (editor) context.patterns = editor->get_patterns();
  if (registration) {
    context.registrations = registration->get_registrations();
    context.active_registration_id = registration->get_active_id().toStdString();
  }
  return context;
}

void MainWindow::_on_fluorescence_measurement(const FluorescenceMeasurement&) {}
void MainWindow::_on_closed_loop_decision(const std::shared_ptr<const domain::ClosedLoopDecision>&,
                                          bool) {}
void MainWindow::_on_integration_event(const QString&, const support::Value&,
                                       const std::exception_ptr&) {}
void MainWindow::_on_integration_telemetry(const support::Value&, const std::exception_ptr&) {}
void MainWindow::_on_remote_command(const std::shared_ptr<const RemoteCommandRequest>& request) {
  if (!request) return;
  using domain::DeviceState;
  const DeviceState state = _state_machine.state();
  const QString state_text = qs(domain::device_state_value(state));
  const RemoteCommand command = request->command;
  bool accepted = false;
  QString message = QStringLiteral("远程命令被拒绝");
  // The outcome of the first rule that applies; `action` is the hand-over on acceptance.
  const auto decide = [&]() -> std::function<void()> {
    if (!_has_workspace_permission(WorkspacePermission::REMOTE_CONTROL)) {
      message = QStringLiteral("当前本地身份没有远程控制权限");
      return {};
    }
    if (!_connected || !dmd) {
      message = QStringLiteral("DLPC900 未连接");
      return {};
    }
    if (_is_device_busy()) {
      message = QStringLiteral("设备命令队列或 OTF 上传正忙");
      return {};
    }
    const auto refuse = [&](const QString& text) -> std::function<void()> {
      message = text;
      return {};
    };
    const auto accept = [&](const QString& text, void (MainWindow::*slot)()) {
      accepted = true;
      message = text;
      return std::function<void()>([this, slot] { (this->*slot)(); });
    };
    switch (command) {
      case RemoteCommand::SEQUENCE_START:
        if (state != DeviceState::READY)
          return refuse(QStringLiteral("Start 仅允许 READY，当前为 ") + state_text);
        if (_otf_reload_required)
          return refuse(QStringLiteral("OTF 驻留缓存已失效，必须先在本机重新上传"));
        return accept(QStringLiteral("已提交 Start；从第一帧运行"), &MainWindow::_on_pattern_start);
      case RemoteCommand::SEQUENCE_RESUME:
        if (state != DeviceState::PAUSED)
          return refuse(QStringLiteral("Resume 仅允许 PAUSED，当前为 ") + state_text);
        if (_otf_reload_required) return refuse(QStringLiteral("OTF 驻留缓存已失效，不能继续"));
        return accept(QStringLiteral("已提交 Resume；从暂停位置继续"),
                      &MainWindow::_on_pattern_start);
      case RemoteCommand::SEQUENCE_PAUSE:
        if (state != DeviceState::RUNNING)
          return refuse(QStringLiteral("Pause 仅允许 RUNNING，当前为 ") + state_text);
        return accept(QStringLiteral("已提交 Pause"), &MainWindow::_on_pattern_pause);
      case RemoteCommand::SEQUENCE_STOP:
        if (state != DeviceState::READY && state != DeviceState::RUNNING &&
            state != DeviceState::PAUSED && state != DeviceState::ERROR)
          return refuse(QStringLiteral("Stop 不允许当前状态 ") + state_text);
        return accept(QStringLiteral("已提交 Stop"), &MainWindow::_on_pattern_stop);
      case RemoteCommand::SOFTWARE_TRIGGER:
        if (state != DeviceState::READY && state != DeviceState::PAUSED)
          return refuse(QStringLiteral("受控软触发只用于启动/继续驻留序列；当前状态为 ") +
                        state_text);
        if (_observed_display_mode == DisplayMode::VIDEO)
          return refuse(QStringLiteral("VIDEO 模式不能执行序列软触发"));
        if (_otf_reload_required)
          return refuse(QStringLiteral("OTF 驻留缓存已失效，必须先在本机重新上传"));
        return accept(QStringLiteral("已提交受控软触发；该动作启动/继续驻留序列，不模拟 TRIG_IN "
                                     "电气边沿"),
                      &MainWindow::_on_pattern_start);
    }
    return {};
  };
  try {
    if (const std::function<void()> action = decide()) action();
  } catch (const Error& error) {
    // State, type and value failures of the hand-over; anything else is a fault for the
    // application-wide handler.
    if (!dynamic_cast<const DmdStateError*>(&error) && !dynamic_cast<const ValueError*>(&error) &&
        !dynamic_cast<const TypeError*>(&error) && !dynamic_cast<const RuntimeError*>(&error))
      throw;
    log().exception("Controlled remote command dispatch failed");
    accepted = false;
    message = QStringLiteral("受控调度失败：") + QString::fromUtf8(error.what());
  }
  const std::string command_value(remote_command_value(command));
  if (_session_recorder && _session_recorder->active()) {
    _session_recorder->record_event(
        "remote_api", command_value,
        {.success = accepted,
         .message = message.toStdString(),
         .details = support::Map{{"request_id", request->request_id},
                                 {"client_address", request->client_address},
                                 {"payload", request->payload}}});
  }
  if (remote_control) remote_control->record_dispatch_result(request, accepted, message);
  statusBar()->showMessage(
      QStringLiteral("远程命令：") + qs(command_value) + QStringLiteral(" · ") + message, 8000);
  _refresh_remote_snapshot();
}

void MainWindow::_refresh_remote_snapshot() {
  if (!remote_control) return;
  const QString project_name =
      !_project_name.isEmpty()
          ? _project_name
          : (_current_file ? QFileInfo(*_current_file).completeBaseName() : QString());
  support::Value operator_value;
  if (collaboration) {
    if (const auto& account = collaboration->active_account())
      operator_value = support::Map{{"id", account->account_id},
                                    {"name", account->display_name},
                                    {"role", std::string(role_value(account->role))}};
  }
  support::Value firmware;
  if (_dmd_info) {
    if (!_dmd_info->firmware_tag.empty()) {
      firmware = _dmd_info->firmware_tag;
    } else {
      QString line = fw_label ? fw_label->text() : QString();
      const QString prefix = QStringLiteral("固件版本: ");
      if (line.startsWith(prefix)) line = line.mid(prefix.size());
      firmware = line.toStdString();
    }
  }
  support::List patterns;
  support::Value frames = 0;
  bool repeat = false;
  if (sequence) {
    for (const QString& name : sequence->pattern_names()) patterns.emplace_back(name.toStdString());
    frames = sequence->row_count();
    repeat = sequence->is_repeat();
  }
  support::List capabilities;
  for (const RemoteCommand command : {RemoteCommand::SEQUENCE_START, RemoteCommand::SEQUENCE_PAUSE,
                                      RemoteCommand::SEQUENCE_RESUME, RemoteCommand::SEQUENCE_STOP,
                                      RemoteCommand::SOFTWARE_TRIGGER})
    capabilities.emplace_back(std::string(remote_command_value(command)));
  support::Value display_mode;
  if (_observed_display_mode) {
    std::string name = enum_name(*_observed_display_mode);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    display_mode = name;
  }
  const support::Map snapshot{
      {"connected", _connected},
      {"dmd_ready", _dmd_ready},
      {"device_state", std::string(domain::device_state_value(_state_machine.state()))},
      {"display_mode", display_mode},
      {"busy", _is_device_busy()},
      {"project", project_name.toStdString()},
      {"operator", operator_value},
      {"firmware_version", firmware},
      {"sequences",
       support::List{support::Map{
           {"name", project_name.isEmpty() ? std::string("当前序列") : project_name.toStdString()},
           {"frames", frames},
           {"repeat", repeat},
           {"patterns", patterns}}}},
      {"capabilities", capabilities},
      {"updated_at", support::local_iso_ms(std::chrono::system_clock::now())},
  };
  remote_control->update_snapshot(snapshot);
}

}  // namespace dlpc900::gui
