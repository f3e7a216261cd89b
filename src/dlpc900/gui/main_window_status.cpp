// MainWindow facet: status polling and snapshot interpretation. Every 2,000 ms, and on request,
// one status job opens the controller when no handle exists and reads a coherent set of status
// values; each snapshot is the authoritative source of the device state, DMD readiness, the
// observed display mode and every status label of the device page and the header.

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

// Turns one queued read of the board into the window's picture of the device.
// _check_device_connection decides whether a read may go out; the job returns a snapshot or an
// exception, and the relay hands it to _on_status_snapshot or _on_status_failure. Applying a
// snapshot derives readiness first, then the device state, and after that the labels, the
// supervision of a run and the OTF cache, so later steps rest on flags settled earlier. The
// firmware warning and the abort guidance keep their own shown flags, because the same condition
// is read again at the next poll.
QString with_blanks(const char* name) {
  return QString::fromLatin1(name).replace(QLatin1Char('_'), QLatin1Char(' '));
}

}  // namespace

// The steps go from mildest to most drastic: a Stop, then a reconnect, then a power cycle, which
// is what clears the latch for certain. Their order is part of the advice.
QString sequencer_abort_recovery_hint() {
  return QStringList{
      QStringLiteral("检测到序列中止/序列错误锁存。请按顺序尝试恢复："),
      QStringLiteral("① 在序列编排或主页点击“停止”，等待 2 秒状态刷新；"),
      QStringLiteral("② 仍锁存：点击“安全停止并断开”，重新连接设备；"),
      QStringLiteral("③ 仍锁存：给板卡断电 ≥10 秒后重新上电（锁存标志断电清除）。"),
      QStringLiteral("恢复期间不要修改触发配置；若断电重启后仍复现，请记录错误码并联系维护。"),
  }
      .join(QLatin1Char('\n'));
}

// Compares the trimmed strings exactly, not as ordered version numbers, so a newer firmware is
// warned about just like an older one. An empty version gives no warning, since nothing was read
// to judge. Both placeholders are filled in one arg call, so a percent sign inside the reported
// version is not taken for a placeholder.
std::optional<QString> firmware_version_warning(const QString& firmware_version) {
  const QString version = firmware_version.trimmed();
  const QString verified = QString::fromLatin1(VERIFIED_FIRMWARE_VERSION);
  if (version.isEmpty() || version == verified) return std::nullopt;
  return QStringLiteral(
             "检测到固件 %1，本软件的验证基线为 %2。\n\n"
             "多帧 OTF / Pattern LUT 命令链仅按 %2 完成回归验证；其他版本可能出现“显示已"
             "上传但 DMD 图案不播放/无变化”等兼容性问题。\n\n"
             "建议：用 TI 官方 GUI 将固件刷写为 %2（Complete Image Download + Skip "
             "Bootloader），完成后断电重启再连接本软件。")
      .arg(version, verified);
}

// Queues at most one status read. A request refused by one of the guards is dropped, not
// remembered; the next tick or request has to ask again. `force` overrides just the auto-connect
// switch at the end of the guards: closing, deployment, standby, recovery and a running upload
// still refuse it.
void MainWindow::_check_device_connection(bool force) {
  if (_closing || !_device_queue) return;
  if (_firmware_deployment_in_progress()) return;
  // The status job opens a controller when there is no handle, so polling during standby or a
  // pending recovery could reopen the board behind that procedure.
  if (_standby_latched || _normal_recovery_pending) return;
  // The one query of the client that takes no I/O lock: an upload holds that lock throughout.
  if (dmd && dmd->high_speed_upload_active()) return;
  if (!force && !_auto_connect_enabled) return;
  // A read waits for none of these jobs; it is skipped while one is unfinished, so polls do not
  // pile up behind a long OTF job. A future that is already done no longer blocks, even if its
  // completion handler has yet to run.
  if ((_otf_future && !_otf_future->done()) || (_action_future && !_action_future->done()) ||
      (_queued_stop_future && !_queued_stop_future->done()) ||
      (_status_future && !_status_future->done()))
    return;
  // Just a forced check without a handle shows CONNECTING. The periodic check leaves the state
  // alone, otherwise the display would flip at each poll while no board is attached.
  if (!dmd && force) _set_device_state(DeviceState::CONNECTING, {.operation = "auto_connect"});
  // What the snapshot reads (a stopped sequencer, a lost link) ends only the supervision of the run
  // current when it was read.
  const DeviceJobTracePtr trace = _new_job_trace();
  // The job takes its own copies of the handle, the known DMD data, the factory, the trace and the
  // record, so it does not read the window's members while the GUI thread may be changing them.
  support::Future<hardware::DeviceSnapshot> future = _device_queue->submit_as(
      "collect_device_snapshot", [controller = dmd, known = _dmd_info, factory = _client_factory,
                                  trace, record = _board_record] {
        if (controller) keep_board_record(*controller, record);
        try {
          hardware::DeviceSnapshot snapshot =
              hardware::collect_device_snapshot(controller, known, factory);
          // Noted on the success and the failure path alike, before the future completes, so
          // either handler finds a trace whose end is marked.
          trace->note_job_end();
          return snapshot;
        } catch (...) {
          trace->note_job_end();
          throw;
        }
      });
  _status_future = future;
  _relay_device_task<hardware::DeviceSnapshot>(
      future,
      [this, trace](const hardware::DeviceSnapshot& snapshot) {
        // The slot holds a bare pointer; the trace captured by the handler keeps it valid while
        // the handler runs. The guard restores the previous job on leaving, also when the handler
        // throws.
        const CompletingJob<DeviceJobTrace> completing(_completing_trace, trace.get());
        _on_status_snapshot(snapshot);
      },
      [this, trace](const std::exception_ptr& error) {
        const CompletingJob<DeviceJobTrace> completing(_completing_trace, trace.get());
        _on_status_failure(error);
      });
}

// The handle and DMD data are taken over before the snapshot is applied, because the readiness
// check there reads the model from _dmd_info and not from the snapshot.
void MainWindow::_on_status_snapshot(const hardware::DeviceSnapshot& snapshot) {
  _status_future.reset();
  dmd = snapshot.dmd;
  _dmd_info = snapshot.dmd_info;
  _apply_device_snapshot(snapshot);
}

void MainWindow::_on_status_failure(const std::exception_ptr& error) {
  _status_future.reset();
  // The job has already closed the handle.
  dmd.reset();
  _dmd_info.reset();
  // Rethrowing lets the exception's type pick the wording: an occupied interface, an absent board,
  // a timeout, or anything else. All four branches end disconnected, and the handle and DMD data
  // are already dropped, so the next permitted check starts by opening a controller again.
  try {
    std::rethrow_exception(error);
  } catch (const DLPC900OpenError&) {
    _set_connected(false, QStringLiteral("无法验证 DLPC900 EVM（USB 接口被占用）"),
                   QStringLiteral("#d68910"));
    statusBar()->showMessage(shown_error_text(error));
  } catch (const DLPC900NotFoundError&) {
    _set_connected(false);
    statusBar()->showMessage(QStringLiteral(
        "等待 DLPC900 EVM 接入；若设备管理器仍可见设备，请关闭其他 Quorvel 或 TI GUI 后重试"));
  } catch (const DLPC900TimeoutError& timeout) {
    _set_connected(false);
    window_log().warning("Status read timed out: %s", timeout.what());
    statusBar()->showMessage(QStringLiteral("DLPC900 EVM 已断开或状态读取超时: ") +
                             shown_error_text(error));
  } catch (...) {
    _set_connected(false, QStringLiteral("DLPC900 EVM 检测失败"));
    statusBar()->showMessage(QStringLiteral("DLPC900 EVM 检测或状态读取失败: ") +
                             shown_error_text(error));
  }
}

// Derives two levels of readiness from the flags: hardware_ready for the board's health, and
// dmd_ready, which also needs error code 0. The device state comes from dmd_ready, while the OTF
// cache further down is judged on hardware_ready.
void MainWindow::_apply_device_snapshot(const hardware::DeviceSnapshot& snapshot) {
  const StatusFlags& hw = snapshot.hardware_status;
  const StatusFlags& sys = snapshot.system_status;
  const StatusFlags& main = snapshot.main_status;
  const DisplayMode mode = snapshot.display_mode;
  const int code = snapshot.error_code;

  // Read before _set_connected(true) below overwrites it; the outside-change test, the cache
  // invalidation and the closing message all need the earlier value.
  const bool was_connected = _connected;
  // The first snapshot of a connection never counts as a change made outside.
  const bool mode_changed_outside =
      was_connected && _observed_display_mode && *_observed_display_mode != mode;
  // The pause latch has to be corrected before it is used for the abort test and the state below.
  // A change from OTF to VIDEO takes the first branch; the second covers VIDEO on a first snapshot
  // or with the mode unchanged.
  if (mode_changed_outside) {
    _set_pattern_pause_latched(false,
                               QStringLiteral("display mode changed outside the OTF workflow"));
  } else if (mode == DisplayMode::VIDEO) {
    _set_pattern_pause_latched(false, QStringLiteral("device is in VIDEO mode"));
  }

  // Leaves out the sequencer's abort and error flags, which are weighed separately below. Missing
  // DMD data or a model other than DLP6500 makes the board not ready even if the flags raise no
  // fault.
  const bool structurally_ready =
      hw.at("init_ok") && !hw.at("incompatible_dmd") && !hw.at("dmd_reset_error") &&
      !hw.at("forced_swap_error") && !hw.at("secondary_controller_present") &&
      sys.at("memory_test_passed") && _dmd_info && _dmd_info->model == DMDModel::DLP6500;
  // Firmware 6.2.0 raises a read-to-clear abort flag after a confirmed Pause.
  const bool board_paused =
      _board_record && _board_record->state().sequencer == BoardRecord::Sequencer::PAUSED;
  // An abort flag is accepted as the trace of a Pause only under narrow conditions. With a
  // confirmed Pause, the abort flag set, no sequencer error, code 0 and a pattern mode, the
  // hardware counts as ready; the same flag without a Pause, or with a non-zero code, leads to
  // ERROR.
  const bool abort_acknowledged = (_pattern_pause_latched || board_paused) && structurally_ready &&
                                  hw.at("sequencer_abort") && !hw.at("sequencer_error") &&
                                  code == 0 && mode != DisplayMode::VIDEO;
  if (abort_acknowledged)
    window_log().info(
        "Acknowledged firmware 6.2.0 read-to-clear sequencer_abort after confirmed Pause");
  const bool hardware_ready = structurally_ready && !hw.at("sequencer_error") &&
                              (!hw.at("sequencer_abort") || abort_acknowledged);
  // Code 5 still gives ERROR below, because dmd_ready needs code 0; this flag separately marks the
  // case as recoverable. An acknowledged abort cannot occur in VIDEO mode, so here the abort flag
  // must be clear.
  _otf_error_recovery_allowed = hardware_ready && code == 5 && mode == DisplayMode::VIDEO;
  const bool dmd_ready = hardware_ready && code == 0;

  // The order sets the priority. A fault outranks everything, a healthy board in IDLE stays IDLE
  // even if its sequencer runs, and the pause latch outranks sequencer_running. The last branch
  // leaves READY in place and reopens editing unless an OTF job is unfinished.
  DeviceState observed = DeviceState::READY;
  if (!dmd_ready) {
    observed = DeviceState::ERROR;
  } else if (_state_machine.state() == DeviceState::IDLE) {
    observed = DeviceState::IDLE;
  } else if (_pattern_pause_latched) {
    observed = DeviceState::PAUSED;
  } else if (main.at("sequencer_running")) {
    observed = DeviceState::RUNNING;
  } else if (sequence && (!_otf_future || _otf_future->done())) {
    sequence->set_editing_enabled(true);
  }

  _set_connected(true);
  _set_device_state(observed, {.operation = "status_snapshot", .authoritative = true});
  _set_dmd_ready(dmd_ready);

  // The flags are recorded as read, so an acknowledged abort still appears in hardware_status
  // beside a state that accepted it.
  _session_recorder->record_device_state({
      .state = std::string(domain::device_state_value(observed)),
      .display_mode = enum_name(mode),
      .firmware_version = snapshot.firmware_version,
      .error_code = code,
      .error_description = snapshot.error_description,
      .hardware_status = hw.as_map(),
      .system_status = sys.as_map(),
      .main_status = main.as_map(),
  });

  const QString version = QString::fromStdString(snapshot.firmware_version);
  fw_label->setText(QStringLiteral("固件版本: ") + version);
  _maybe_warn_firmware_compat(snapshot.firmware_version);
  const QString tag = QString::fromStdString(snapshot.dmd_info.firmware_tag);
  firmware_tag_label->setText(QStringLiteral("固件标签: ") +
                              (tag.isEmpty() ? QStringLiteral("—") : tag));
  const QString model_text =
      snapshot.dmd_info.model == DMDModel::UNKNOWN
          ? QStringLiteral("未知（固件类型 %1）").arg(snapshot.dmd_info.firmware_type)
          : QString::fromLatin1(to_string(snapshot.dmd_info.model));
  dmd_model_label->setText(QStringLiteral("固件目标 DMD 型号: ") + model_text);
  if (header_device_badge)
    header_device_badge->setText(model_text + QStringLiteral(" · 1920×1080 · FW ") + version);

  QStringList controller{hw.at("init_ok") ? QStringLiteral("初始化完成")
                                          : QStringLiteral("初始化未完成")};
  if (hw.at("forced_swap_error")) controller << QStringLiteral("⚠ 强制交换错误");
  if (hw.at("sequencer_abort")) controller << QStringLiteral("⚠ 序列中止");
  if (hw.at("sequencer_error")) controller << QStringLiteral("⚠ 序列错误");
  if (hw.at("secondary_controller_present")) controller << QStringLiteral("检测到副控制器");
  controller_status_label->setText(QStringLiteral("控制器状态: ") +
                                   controller.join(QStringLiteral(" · ")));

  // An acknowledged abort still shows in the controller line above, but counts as unlatched here.
  // That also rearms the guidance for a later abort that is not explained by a Pause.
  _maybe_show_abort_recovery_hint((hw.at("sequencer_abort") || hw.at("sequencer_error")) &&
                                  !abort_acknowledged);

  QStringList dmd_flags;
  // Until initialisation has finished, an incompatible flag may also mean that no DMD is attached,
  // and the absence of flags proves nothing; both texts therefore depend on init_ok.
  if (hw.at("incompatible_dmd"))
    dmd_flags << (hw.at("init_ok") ? QStringLiteral("⚠ 与控制器不兼容")
                                   : QStringLiteral("⚠ 未连接或与控制器不兼容"));
  if (hw.at("dmd_reset_error")) dmd_flags << QStringLiteral("⚠ DMD 复位错误");
  if (dmd_flags.isEmpty())
    dmd_flags << (hw.at("init_ok") ? QStringLiteral("未报告不兼容或复位错误")
                                   : QStringLiteral("⚠ 控制器初始化未完成，DMD 状态未就绪"));
  dmd_status_label->setText(QStringLiteral("DMD 物理状态: ") +
                            dmd_flags.join(QStringLiteral(" · ")));

  if (sys.at("memory_test_passed")) {
    system_status_label->setText(QStringLiteral("系统自检: 内部存储器测试通过"));
    system_status_label->setStyleSheet(QStringLiteral("color: #27ae60;"));
  } else {
    system_status_label->setText(QStringLiteral("系统自检: ⚠ 内部存储器测试失败"));
    system_status_label->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
  }

  const bool running = main.at("sequencer_running");
  // The wording follows the derived state first, so a latched Pause reads as paused even if the
  // board reports its sequencer running. The raw flag is passed along unchanged.
  _show_run_state(observed == DeviceState::PAUSED ? QStringLiteral("序列已暂停")
                  : running                       ? QStringLiteral("序列运行中")
                                                  : QStringLiteral("序列已停止"),
                  running, main);
  // A supervised run ends once the board reads stopped, whatever stopped it: a Stop never
  // confirmed, a run of one pass, the board's own pattern count. A board that plays on after its
  // link came back is supervised again.
  const BoardRecord::State board = _board_record->state();
  if (safety && safety->supervision_on() && board.sequence_halted()) {
    const bool stop_awaited = _supervision_awaits_stop;
    window_log().info("Snapshot reads the sequencer stopped: the supervised run ends%s",
                      stop_awaited ? " (a Stop was not confirmed)" : "");
    _end_supervision();
    // Supervision is asked again because _end_supervision may leave a run on that started after
    // this read was queued. The message would then announce the end of the wrong run.
    if (!safety->supervision_on() && board.sequencer == BoardRecord::Sequencer::STOPPED)
      statusBar()->showMessage(QStringLiteral("设备回读 Pattern 序列已停止：本次运行已结束"));
  } else if (_supervision_awaits_stop && board.sequence_halted()) {
    _end_supervision();
  } else if (safety && safety->supervision_on() && safety->held_while_unreachable() &&
             !board.sequence_halted()) {
    window_log().warning("The board plays on after its link came back: supervision resumes");
    safety->begin_runtime();
  }

  if (header_last_seen)
    header_last_seen->setText(
        QStringLiteral("最近通信 ") +
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(_wall_seconds() * 1000.0))
            .toString(QStringLiteral("HH:mm:ss")));

  // Uses hardware_ready, so a non-zero error code alone puts the device in ERROR but keeps the
  // uploaded sequence's cache. The mode change is tested first and gives the more specific cause
  // when both hold.
  if (mode_changed_outside) {
    _invalidate_otf_device_cache(
        QStringLiteral("display mode changed outside the OTF upload workflow"),
        {.cause = QStringLiteral("显示模式在本软件之外切换")});
  } else if (was_connected && !hardware_ready) {
    _invalidate_otf_device_cache(QStringLiteral("device health/readiness was lost"),
                                 {.cause = QStringLiteral("设备健康状态异常")});
  }

  // Names the mode on the device page and in the header, and moves the selector to it unless the
  // operator's own choice is pending.
  _set_observed_display_mode(mode, true);

  if (!snapshot.input_source) {
    input_source_status_label->setText(QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式"));
  } else {
    const InputSource source = *snapshot.input_source;
    const auto label = INPUT_SOURCE_LABELS().find(source);
    input_source_status_label->setText(
        QStringLiteral("Video 输入源状态: ") +
        (label != INPUT_SOURCE_LABELS().end() ? label->second : with_blanks(enum_name(source))));
    // The selector follows the board unless the source is not in its list, is already selected, or
    // the operator has the list open; moving it then would change the choice under the pointer.
    const int index = input_source_combo->findData(static_cast<int>(source));
    if (index >= 0 && index != input_source_combo->currentIndex() &&
        !input_source_combo->popup_open())
      input_source_combo->setCurrentIndex(index);
  }

  // Runs for each applied snapshot, so a code that persists is logged again at each poll.
  if (code != 0) {
    // The board's own description is English: the log keeps it, the line says what the code means.
    window_log().warning("DLPC900 reported error code %d: %s", code,
                         snapshot.error_description.empty() ? std::string("(no description)")
                                                            : snapshot.error_description);
    device_error_label->setText(QStringLiteral("最近命令错误: #%1 · ").arg(code) +
                                QString::fromStdString(board_error_code_text(code)));
    device_error_label->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
  } else {
    device_error_label->setText(QStringLiteral("最近命令错误: 无"));
    device_error_label->setStyleSheet(QStringLiteral("color: #27ae60;"));
  }

  if (!was_connected)
    statusBar()->showMessage(
        QStringLiteral("DLPC900 EVM 已自动连接；") +
        (dmd_ready ? QStringLiteral("DMD 已就绪") : QStringLiteral("DMD 未就绪")));
}

// The choice is stored before the early returns, so it holds even while the window is being built
// or the board is in standby. In standby or a pending recovery the timer is stopped whatever the
// choice.
void MainWindow::_on_auto_connect_toggled(bool enabled) {
  _auto_connect_enabled = enabled;
  if (!_status_timer) return;  // still being built
  if (_standby_latched || _normal_recovery_pending) {
    _status_timer->stop();
    return;
  }
  if (enabled) {
    connection_hint->setText(QStringLiteral("每 2 秒自动检测 DLPC900 MI_00 USB/HID 控制接口"));
    _status_timer->start(STATUS_POLL_MS);
    // The timer first fires a full interval after its start, so a refresh is requested now as
    // well.
    _schedule_status_refresh(true);
  } else {
    connection_hint->setText(QStringLiteral("自动连接已暂停；可点击“立即刷新 / 连接”手动扫描"));
    _status_timer->stop();
  }
}

// Acts when the latch appears, not while it lasts: with readings set, set, clear, set, the
// guidance is given at the first and the fourth. The status bar carries a short form for 20
// seconds and the log page the full steps.
void MainWindow::_maybe_show_abort_recovery_hint(bool abort_latched) {
  if (!abort_latched) {
    // A later latch is guided again.
    _abort_recovery_hint_shown = false;
    return;
  }
  if (_abort_recovery_hint_shown) return;
  _abort_recovery_hint_shown = true;
  window_log().warning("Sequencer abort/error flag latched");
  statusBar()->showMessage(
      QStringLiteral("⚠ 序列中止锁存：①停止 → ②安全断开重连 → ③断电10秒重启（详见日志）"), 20000);
  if (burn) burn->append_log(sequencer_abort_recovery_hint());
}

void MainWindow::_maybe_warn_firmware_compat(const std::string& firmware_version) {
  if (_firmware_compat_warned) return;
  const QString version = QString::fromStdString(firmware_version);
  const std::optional<QString> text = firmware_version_warning(version);
  if (!text) return;
  // Decided here, once per connection; shown on the next turn of the event loop, after this
  // snapshot is applied: the box runs a nested loop in which newer snapshots are applied, and the
  // older one must not overwrite their labels when it closes.
  _firmware_compat_warned = true;
  window_log().warning("Firmware compatibility: %s", text->toStdString());
  // Version and text are captured by value because the snapshot is gone when the timer fires. The
  // window may have begun closing in between, hence the second look at _closing.
  QTimer::singleShot(0, this, [this, version, text = *text] {
    if (_closing) return;
    statusBar()->showMessage(
        QStringLiteral("⚠ 固件 ") + version + QStringLiteral(" 未经本软件验证（基线 ") +
            QString::fromLatin1(VERIFIED_FIRMWARE_VERSION) + QStringLiteral("），多帧图案可能异常"),
        15000);
    warning(this, QStringLiteral("固件版本兼容性提示"), text);
  });
}

}  // namespace dlpc900::gui
