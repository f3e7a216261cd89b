// MainWindow facet: accessory, closed-loop and remote-control event routing. The pages only
// announce what happened; the window turns accessory results and telemetry into session records
// and closed-loop inputs, fluorescence measurements into closed-loop inputs, closed-loop
// decisions into device actions (when allowed to act) and remote commands into the operator's
// own Start, Pause and Stop, and publishes a copy-only status snapshot for remote clients.

#include <QFileInfo>
#include <QLabel>
#include <QStatusBar>
#include <chrono>
#include <optional>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/camera_registration_tab.hpp"
#include "dlpc900/gui/closed_loop_tab.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/fluorescence_tab.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/remote_control_tab.hpp"
#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/support/time_format.hpp"
#include "dlpc900/transport_commands.hpp"

namespace dlpc900::gui {

namespace {

// Links measurements, decisions and remote commands to the window's own actions. Telemetry and
// fluorescence values meet in _offer_closed_loop_event, and decisions come back through
// _on_closed_loop_decision. That handler and _on_remote_command both act through _on_pattern_start
// and _on_pattern_stop, so neither has a separate path to the device. Between telemetry reports
// the window remembers the last trigger count per adapter and the frame paths already recorded.
// Each handled remote command ends by refreshing the snapshot, so clients see the state after the
// action.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Gathers the current patterns and registrations anew on each call. Without an editor or a
// registration tab the matching fields keep their defaults, so callers must cope with a context
// that is only partly filled.
FluorescenceContext MainWindow::_fluorescence_analysis_context() const {
  FluorescenceContext context;
  if (editor) context.patterns = editor->get_patterns();
  if (registration) {
    context.registrations = registration->get_registrations();
    context.active_registration_id = registration->get_active_id().toStdString();
  }
  return context;
}

// ROI, DAQ and external values all enter the closed loop here. Without a closed-loop tab, or when
// the event constructor rejects the value, the sample is dropped with no record and no message, so
// callers need not check the number first.
void MainWindow::_offer_closed_loop_event(domain::ClosedLoopSource source, const std::string& key,
                                          double value, std::int64_t monotonic_ns, bool simulated,
                                          support::Map metadata) {
  if (!closed_loop) return;
  // The optional lets the event be built inside the try while ingest_event runs outside it. A
  // ValueError raised by the closed loop itself therefore still reaches the caller instead of
  // passing for a bad measurement.
  std::optional<domain::ClosedLoopEvent> event;
  try {
    event.emplace(source, key, value, monotonic_ns, simulated, std::move(metadata));
  } catch (const ValueError&) {
    // A value the closed loop cannot judge (not finite, no key) is not a measurement.
    return;
  }
  closed_loop->ingest_event(*event);
}

void MainWindow::_on_fluorescence_measurement(const FluorescenceMeasurement& measurement) {
  const domain::FluorescenceTracePoint& point = measurement.point;
  // Stays null when the point has no hardware timestamp, so the metadata key is present either
  // way.
  support::Value hardware_timestamp;
  if (point.hardware_timestamp_ns) hardware_timestamp = *point.hardware_timestamp_ns;
  // The event is keyed as channel:roi_name, so channel "A" with ROI "cell1" gives "A:cell1". Its
  // time is the monotonic clock read in this handler; the frame's hardware timestamp travels only
  // as metadata.
  _offer_closed_loop_event(domain::ClosedLoopSource::ROI, point.channel + ":" + point.roi_name,
                           point.value, monotonic_ns(), measurement.simulated,
                           support::Map{{"channel", point.channel},
                                        {"roi_name", point.roi_name},
                                        {"frame_index", point.frame_index},
                                        {"unit", point.unit},
                                        {"raw_value", point.raw_value},
                                        {"hardware_timestamp_ns", hardware_timestamp}});
}

// Handles one decision in a fixed order: get a session for an executed action, record the
// decision, then act. With execute false it ends after the record and a status message, and no
// device action follows.
void MainWindow::_on_closed_loop_decision(
    const std::shared_ptr<const domain::ClosedLoopDecision>& decision, bool execute) {
  if (!decision) return;
  using domain::ClosedLoopAction;
  const domain::ClosedLoopEvent& event = decision->event;
  const std::string action_value(domain::closed_loop_token(decision->action));
  // Built once and attached to each session record below, so a rejected target or a failed
  // rendering can be traced to the same rule, value and activation count as the decision.
  const support::Map details{
      {"rule_id", decision->rule_id},
      {"rule_name", decision->rule_name},
      {"source", std::string(domain::closed_loop_token(event.source()))},
      {"source_key", event.key()},
      {"value", event.value()},
      {"simulated", event.simulated()},
      {"activation_count", decision->activation_count},
      {"action", action_value},
      {"action_target", decision->action_target},
      {"execute", execute},
  };
  // A Stop takes the light away: it never waits on a question the operator could cancel.
  const bool stops = decision->action == ClosedLoopAction::STOP_SEQUENCE;
  // When the session is refused, the handler returns before recording, so neither the decision nor
  // its action leaves a trace here. Dry runs and Stops skip this check.
  if (execute && !stops && !_ensure_session_started(QStringLiteral("闭环规则执行实机动作"), true))
    return;
  // Written before the action runs: "decision_execute" means that the action was about to be
  // tried, not that it succeeded.
  _session_recorder->record_event("closed_loop", execute ? "decision_execute" : "decision_dry_run",
                                  {.message = decision->rule_name, .details = details});
  const QString rule_name = qs(decision->rule_name);
  if (!execute) {
    statusBar()->showMessage(
        QStringLiteral("闭环 Dry Run：") + rule_name + QStringLiteral(" → ") + qs(action_value),
        6000);
    return;
  }
  switch (decision->action) {
    case ClosedLoopAction::SESSION_MARKER:
      // The marker is named after the action target; a rule with an empty target falls back to its
      // own name.
      _session_recorder->record_event(
          "closed_loop_marker",
          decision->action_target.empty() ? decision->rule_name : decision->action_target,
          {.message = decision->rule_name, .details = details});
      statusBar()->showMessage(QStringLiteral("闭环 Session 标记已记录"), 5000);
      return;
    case ClosedLoopAction::STOP_SEQUENCE:
      _on_pattern_stop();
      return;
    case ClosedLoopAction::START_RESIDENT_SEQUENCE:
      _on_pattern_start();
      return;
    case ClosedLoopAction::DISPLAY_PATTERN:
      // The one action that needs more than a single call; the rest of the function looks up,
      // renders and uploads the pattern.
      break;
  }
  const QString target = qs(decision->action_target);
  pattern_model::PatternPtr pattern;
  if (editor) {
    // Patterns are matched by exact name and the first hit wins, so with two patterns of the same
    // name the later one is never chosen here. Null entries are skipped.
    for (const pattern_model::PatternPtr& candidate : editor->get_patterns()) {
      if (candidate && qs(candidate->name) == target) {
        pattern = candidate;
        break;
      }
    }
  }
  // Also reached when there is no editor. Past this check a pattern was found, which implies that
  // editor is set, so the rendering below can use it without another test.
  if (!pattern) {
    statusBar()->showMessage(QStringLiteral("闭环目标图案不存在：") + target, 8000);
    _session_recorder->record_event("closed_loop", "action_rejected",
                                    {.success = false,
                                     .message = "闭环目标图案不存在：" + decision->action_target,
                                     .details = details});
    return;
  }
  std::vector<std::uint8_t> raster;
  // Rendering can fail for an individual pattern. The failure is recorded and shown, and nothing
  // is uploaded, so one bad pattern does not escape as an exception from the decision handler.
  try {
    raster = pattern->to_raster(editor->get_output_orientation().toStdString());
  } catch (const std::exception& error) {
    _session_recorder->record_event(
        "closed_loop", "pattern_render_failed",
        {.success = false, .message = error.what(), .details = details});
    statusBar()->showMessage(QStringLiteral("闭环图案渲染失败：") + QString::fromUtf8(error.what()),
                             8000);
    return;
  }
  // This QByteArray constructor copies the bytes, so the upload does not depend on raster, which
  // is destroyed when the function returns. The cast is needed because the constructor takes const
  // char*.
  _on_upload_pattern(
      QByteArray(reinterpret_cast<const char*>(raster.data()), qsizetype(raster.size())));
}

// Records the outcome of an adapter action: first one integration state per status map in the
// result, then one summary event. A null result leaves the details empty, while a result that is
// not a map still yields an empty state and an empty action list.
void MainWindow::_on_integration_event(const QString& action, const support::Value& result,
                                       const std::exception_ptr& error) {
  support::Map details;
  if (!result.is_null()) {
    // A named local rather than a temporary, so that fields has a map to refer to when the result
    // is not one.
    const support::Map empty;
    const support::Map& fields = result.is_map() ? result.as_map() : empty;
    const support::Value state = fields.get("state", support::Value());
    // A null state becomes an empty string and, below, anything but a list becomes an empty list,
    // so readers of the record find the same types each time.
    details.set("state", state.is_null() ? support::Value(std::string()) : state);
    const support::Value actions = fields.get("actions", support::List{});
    details.set("actions", actions.is_list() ? actions : support::Value(support::List{}));
    const support::Value statuses = fields.get("statuses", support::List{});
    if (statuses.is_list()) {
      for (const support::Value& item : statuses.as_list()) {
        if (!item.is_map()) continue;
        const support::Map& status = item.as_map();
        const support::Value status_details = status.get("details", support::Map{});
        _session_recorder->record_integration_state(
            {.adapter_id = support::py_str(status.get("adapter_id", "")),
             .kind = support::py_str(status.get("kind", "")),
             .state = support::py_str(status.get("state", "")),
             .simulated = status.get("simulated", false).truthy(),
             .message = support::py_str(status.get("message", "")),
             .details = status_details.is_map() ? status_details.as_map() : support::Map{}});
      }
    }
  }
  // Success depends only on the absence of an exception; the summary is written in both cases,
  // along with any details the result supplied.
  _session_recorder->record_event("integration", action.toStdString(),
                                  {.success = !error,
                                   .message = error ? support::error_text(error) : std::string(),
                                   .details = std::move(details)});
}

// Turns a list of adapter samples into session records and closed-loop events, one sample at a
// time. A failed poll writes a single failed event and leaves the remembered trigger counts alone,
// so the next good report is compared with the last good one.
void MainWindow::_on_integration_telemetry(const support::Value& samples,
                                           const std::exception_ptr& error) {
  if (error) {
    _session_recorder->record_event("integration", "telemetry_error",
                                    {.success = false, .message = support::error_text(error)});
    return;
  }
  if (!samples.is_list()) return;
  // A missing or unconvertible counter counts as 0, so one malformed field does not discard the
  // sample.
  const auto whole = [](const support::Value& value) { return _optional_int(value).value_or(0); };
  for (const support::Value& item : samples.as_list()) {
    if (!item.is_map()) continue;
    const support::Map& sample = item.as_map();
    const std::string adapter_id = support::py_str(sample.get("adapter_id", ""));
    const std::string kind = support::py_str(sample.get("kind", ""));
    const bool simulated = sample.get("simulated", false).truthy();
    const std::int64_t trigger_count = whole(sample.get("trigger_count", 0));
    const std::int64_t sample_count = whole(sample.get("sample_count", 0));
    const std::int64_t sample_ns = whole(sample.get("monotonic_ns", 0));

    // 1. The runtime state, with the counters next to the adapter's own details.
    const support::Value reported = sample.get("details", support::Map{});
    // Works on a copy of the adapter's details. The counters are set afterwards, so the sample's
    // own fields win over entries of the same name in the details.
    support::Map details = reported.is_map() ? reported.as_map() : support::Map{};
    details.set("frame_count", whole(sample.get("frame_count", 0)));
    details.set("dropped_frame_count", whole(sample.get("dropped_frame_count", 0)));
    details.set("trigger_count", trigger_count);
    details.set("sample_count", sample_count);
    details.set("output_enabled", sample.get("output_enabled", false).truthy());
    details.set("monotonic_ns", sample_ns);
    _session_recorder->record_integration_state({.adapter_id = adapter_id,
                                                 .kind = kind,
                                                 .state = "running",
                                                 .simulated = simulated,
                                                 .message = "runtime telemetry",
                                                 .details = details});
    // Kept in two forms: the optional goes to the fluorescence tab, and the Value below, null when
    // there is no index, goes into the session records.
    const std::optional<std::int64_t> frame_index =
        _optional_int(details.get("last_frame_index", support::Value()));
    const support::Value frame_index_value =
        frame_index ? support::Value(*frame_index) : support::Value();

    // 2. Counter edges since the last report; a counter that went down restarts the count.
    const QString adapter_key = qs(adapter_id);
    const std::int64_t previous = _last_integration_trigger_counts.count(adapter_key)
                                      ? _last_integration_trigger_counts[adapter_key]
                                      : 0;
    // With 5 remembered, a count of 8 gives delta 3. If the counter then drops to 2, delta is 0
    // and 2 becomes the new base, so a following 4 gives 2. An adapter seen for the first time is
    // compared with 0, so its whole count is the delta.
    const std::int64_t delta = trigger_count > previous ? trigger_count - previous : 0;
    if (delta > 0) {
      const support::Value edge = details.get("last_trigger_edge", support::Value());
      // One record covers all edges since the last report: count holds the running total and the
      // details hold the delta. Edges from a simulated adapter are marked as not measured.
      _session_recorder->record_trigger_event(
          {.source = adapter_id,
           .target = "integration",
           .edge = edge.truthy() ? support::py_str(edge) : std::string("unknown"),
           .event_type = "adapter_counter",
           .count = trigger_count,
           .measured = !simulated,
           .frame_index = frame_index_value,
           .details = support::Map{{"delta", delta}, {"kind", kind}}});
    }
    // Stored even when the count fell or stayed the same; without that, a restarted counter would
    // report no edges until it passed its old value.
    _last_integration_trigger_counts[adapter_key] = trigger_count;

    // 3. DAQ values for the closed loop.
    if (kind == "daq") {
      // Seeded with the two counters, so a DAQ sample offers values even when the adapter reports
      // no numeric metrics. A metric with the same name as a counter replaces it.
      support::Map metrics{{"sample_count", sample_count}, {"trigger_count", trigger_count}};
      const support::Value numeric = details.get("numeric_metrics", support::Value());
      if (numeric.is_map())
        for (const auto& [name, value] : numeric.as_map()) metrics.set_item(name, value);
      for (const auto& [name, value] : metrics) {
        // Booleans are excluded explicitly so that a flag is not judged as a 0 or 1 reading. Text
        // is let through because it may hold a number; if py_float cannot convert it, only that
        // metric is skipped.
        if (value.is_bool() || !(value.is_number() || value.is_text())) continue;
        double number = 0.0;
        try {
          number = support::py_float(value);
        } catch (const Error&) {
          continue;
        }
        _offer_closed_loop_event(domain::ClosedLoopSource::DAQ,
                                 adapter_id + ":" + support::py_str(name), number, sample_ns,
                                 simulated, support::Map{{"adapter_id", adapter_id}});
      }
    }

    // 4. The counter edge as an external event.
    if (delta > 0)
      _offer_closed_loop_event(domain::ClosedLoopSource::EXTERNAL, adapter_id + ":trigger_count",
                               static_cast<double>(trigger_count), sample_ns, simulated,
                               support::Map{{"adapter_id", adapter_id}, {"delta", delta}});

    // 5. A camera frame is recorded, and analysed, once per session.
    const support::Value path_value = details.get("last_frame_path", support::Value());
    // Trimmed so that a path made only of blanks counts as no frame.
    const QString path =
        path_value.truthy() ? qs(support::py_str(path_value)).trimmed() : QString();
    // This is the last step for a sample, so continue skips nothing but the frame. Telemetry can
    // name the same last frame in several reports, and the set keeps it from being recorded and
    // analysed again.
    if (path.isEmpty() || _recorded_camera_images.count(path)) continue;
    _recorded_camera_images.insert(path);
    const support::Value hardware_timestamp =
        details.get("last_frame_timestamp_ns", support::Value());
    _session_recorder->record_image(
        path.toStdString(), {.camera_id = adapter_id,
                             .frame_index = frame_index_value,
                             .metadata = support::Map{{"hardware_timestamp_ns", hardware_timestamp},
                                                      {"measured", !simulated}}});
    // The image record above is written for any adapter that names a frame; only those of kind
    // "camera" go on to fluorescence analysis.
    if (kind == "camera" && fluorescence)
      fluorescence->ingest_camera_frame(path, adapter_key, frame_index,
                                        _optional_int(hardware_timestamp), simulated);
  }
}

// Decides on a remote request, carries it out, and reports the result to the session log, the
// remote-control tab and the status bar. Refusals and the failures caught below take the same
// reporting path, so the requester's result is recorded for them too.
void MainWindow::_on_remote_command(const std::shared_ptr<const RemoteCommandRequest>& request) {
  if (!request) return;
  using domain::DeviceState;
  // Read once, so the checks and the texts that quote the state agree with each other even if the
  // hand-over changes it.
  const DeviceState state = _state_machine.state();
  const QString state_text = qs(domain::device_state_value(state));
  const RemoteCommand command = request->command;
  bool accepted = false;
  QString message = QStringLiteral("远程命令被拒绝");
  // The outcome of the first rule that applies; `action` is the hand-over on acceptance.
  const auto decide = [&]() -> std::function<void()> {
    // Permission and connection come before the state rules, and they apply to Stop as well; only
    // the busy check makes an exception for it.
    if (!_has_workspace_permission(WorkspacePermission::REMOTE_CONTROL)) {
      message = QStringLiteral("当前本地身份没有远程控制权限");
      return {};
    }
    if (!_connected || !dmd) {
      message = QStringLiteral("DLPC900 未连接");
      return {};
    }
    // A Stop is never refused for a running job: it is queued behind it.
    const bool busy = _is_device_busy();
    if (busy && command != RemoteCommand::SEQUENCE_STOP) {
      message = QStringLiteral("设备命令队列或 OTF 上传正忙");
      return {};
    }
    // The returned function is empty and therefore tests false where the action would be run, so a
    // refusal cannot reach the device.
    const auto refuse = [&](const QString& text) -> std::function<void()> {
      message = text;
      return {};
    };
    // Marks the command accepted before the slot runs. The slot returns nothing, so unlike a
    // start, a Pause or Stop refused inside it is still reported as submitted unless it throws.
    const auto accept = [&](const QString& text, void (MainWindow::*slot)()) {
      accepted = true;
      message = text;
      return std::function<void()>([this, slot] { (this->*slot)(); });
    };
    // A start the window itself may still refuse (safety preflight, session, device state): only
    // a submitted start is reported as accepted.
    const auto accept_start = [&](const QString& text, const QString& name) {
      accepted = true;
      message = text;
      // accepted and message are captured by reference, which holds only because the action runs
      // before this function returns. It must not be stored or queued for later without changing
      // that. The name is captured by value.
      return std::function<void()>([this, &accepted, &message, name] {
        if (_on_pattern_start()) {
          // These flags are read only after _on_pattern_start has returned true. A certain restart
          // from the first frame takes precedence over a possible one, so the client gets one
          // message and not both.
          if (_start_goes_from_first_row)
            message = QStringLiteral(
                          "已提交 %1；暂停期间安全限制或剂量计价已改变，序列将从第一帧"
                          "按当前限制重新启动")
                          .arg(name);
          else if (_start_may_restart_for_count)
            message = QStringLiteral(
                          "已提交 %1；从暂停位置继续，若设备原帧数容不下继续时重新显示的帧，"
                          "序列将从第一帧按当前累计剂量限制重新启动")
                          .arg(name);
          return;
        }
        accepted = false;
        message = name + QStringLiteral(
                             " 被拒绝：本机未执行（安全预检、Session 或设备状态未通过，"
                             "详见本机提示）");
      });
    };
    switch (command) {
      case RemoteCommand::SEQUENCE_START:
        if (state != DeviceState::READY)
          return refuse(QStringLiteral("Start 仅允许 READY，当前为 ") + state_text);
        if (_otf_reload_required)
          return refuse(QStringLiteral("OTF 驻留缓存已失效，必须先在本机重新上传"));
        return accept_start(QStringLiteral("已提交 Start；从第一帧运行"), QStringLiteral("Start"));
      case RemoteCommand::SEQUENCE_RESUME:
        if (state != DeviceState::PAUSED)
          return refuse(QStringLiteral("Resume 仅允许 PAUSED，当前为 ") + state_text);
        if (_otf_reload_required) return refuse(QStringLiteral("OTF 驻留缓存已失效，不能继续"));
        return accept_start(QStringLiteral("已提交 Resume；从暂停位置继续"),
                            QStringLiteral("Resume"));
      case RemoteCommand::SEQUENCE_PAUSE:
        if (state != DeviceState::RUNNING)
          return refuse(QStringLiteral("Pause 仅允许 RUNNING，当前为 ") + state_text);
        return accept(QStringLiteral("已提交 Pause"), &MainWindow::_on_pattern_pause);
      case RemoteCommand::SEQUENCE_STOP:
        // Never refused for the window's state: whether it goes out is the board's record's
        // to say when its turn comes; an upload or sweep on its way is cancelled first.
        return accept(busy ? QStringLiteral("已提交 Stop；等待当前设备任务完成后立即发送")
                           : QStringLiteral("已提交 Stop"),
                      &MainWindow::_on_pattern_stop);
      case RemoteCommand::SOFTWARE_TRIGGER:
        // Runs the same start as Start and Resume, so it is allowed in either of their states:
        // from READY it starts the sequence, from PAUSED it continues it.
        if (state != DeviceState::READY && state != DeviceState::PAUSED)
          return refuse(QStringLiteral("受控软触发只用于启动/继续驻留序列；当前状态为 ") +
                        state_text);
        // An unknown display mode is an empty optional, which compares unequal to VIDEO, so this
        // rule refuses only when VIDEO was actually observed.
        if (_observed_display_mode == DisplayMode::VIDEO)
          return refuse(QStringLiteral("VIDEO 模式不能执行序列软触发"));
        if (_otf_reload_required)
          return refuse(QStringLiteral("OTF 驻留缓存已失效，必须先在本机重新上传"));
        return accept_start(QStringLiteral("已提交受控软触发；该动作启动/继续驻留序列，不模拟 "
                                           "TRIG_IN 电气边沿"),
                            QStringLiteral("受控软触发"));
    }
    return {};
  };
  try {
    // decide() only chooses and words the outcome; the device is first touched when the returned
    // action is called here.
    if (const std::function<void()> action = decide()) action();
  } catch (const Error& error) {
    // State, type and value failures of the hand-over; anything else is a fault for the
    // application-wide handler.
    if (!dynamic_cast<const DmdStateError*>(&error) && !dynamic_cast<const ValueError*>(&error) &&
        !dynamic_cast<const TypeError*>(&error) && !dynamic_cast<const RuntimeError*>(&error))
      throw;
    window_log().exception("Controlled remote command dispatch failed");
    // Needed because accepting the command had already set this to true before the action threw.
    accepted = false;
    message = QStringLiteral("受控调度失败：") + QString::fromUtf8(error.what());
  }
  const std::string command_value(remote_command_value(command));
  // The session log is written only while a session is active; the remote-control tab and the
  // status bar get the result regardless.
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

// Collects values from the window and its tabs into one map and hands it over whole. Parts that
// are not available become null, zero or empty, so the keys stay the same for clients.
void MainWindow::_refresh_remote_snapshot() {
  if (!remote_control) return;
  // An explicit project name wins; otherwise the file name without its last suffix is used, so
  // "scan.v2.json" gives "scan.v2". With neither, the name is empty.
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
  // Null means no device information. Otherwise the firmware tag is used, and if that is empty,
  // the text of the window's firmware label with its prefix cut off, which may itself be an empty
  // string.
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
  // Lists what the remote dispatcher handles, not what is allowed now: a listed command can still
  // be refused for permission, state or a busy device. A new command needs both an entry here and
  // a case in _on_remote_command.
  for (const RemoteCommand command : {RemoteCommand::SEQUENCE_START, RemoteCommand::SEQUENCE_PAUSE,
                                      RemoteCommand::SEQUENCE_RESUME, RemoteCommand::SEQUENCE_STOP,
                                      RemoteCommand::SOFTWARE_TRIGGER})
    capabilities.emplace_back(std::string(remote_command_value(command)));
  support::Value display_mode;
  if (_observed_display_mode) {
    std::string name = enum_name(*_observed_display_mode);
    // The cast to unsigned char is required because std::tolower is undefined for negative char
    // values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    display_mode = name;
  }
  // The sequence list has exactly one entry, even with no sequence page, when it shows 0 frames
  // and no patterns. An unnamed project leaves "project" empty while the entry gets a placeholder
  // name.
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
