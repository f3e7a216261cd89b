// MainWindow facet: the one gate of every short device action (permission, connection, state,
// one job at a time), its completions, and the actions of the device and sequence pages: display
// mode, Video input source, internal test pattern, LEDs, Start, Pause/Continue, Stop and the DMD
// block load.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/test_pattern_preview_widget.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

// "PATTERN ON THE FLY" for PATTERN_ON_THE_FLY.
QString mode_text(DisplayMode mode) {
  return QString::fromLatin1(enum_name(mode)).replace(QLatin1Char('_'), QLatin1Char(' '));
}

std::optional<DisplayMode> selected_mode(const QComboBox* combo) {
  bool ok = false;
  const int value = combo ? combo->currentData().toInt(&ok) : -1;
  if (!ok || value < 0 || value > static_cast<int>(DisplayMode::PATTERN_ON_THE_FLY))
    return std::nullopt;
  return static_cast<DisplayMode>(value);
}

// A job's enumeration result as plain data, and back: anything else gives `fallback`.
template <class E>
E enum_result(const support::Value& result, E fallback, int last) {
  if (result.is_int() && result.as_int() >= 0 && result.as_int() <= last)
    return static_cast<E>(result.as_int());
  return fallback;
}

// The main status a sequencer action read afterwards, when its result carries one.
std::optional<StatusFlags> main_status_of(const support::Value& result) {
  if (!result.is_map()) return std::nullopt;
  std::vector<StatusFlags::Entry> entries;
  for (const auto& [name, value] : result.as_map())
    if (name.is_text() && value.is_bool()) entries.emplace_back(name.as_text(), value.as_bool());
  return StatusFlags(std::move(entries));
}

const support::Map& read_back_mapping(const support::Value& result) {
  if (!result.is_map()) throw TypeError("DMD Block Load read-back result must be a dict");
  return result.as_map();
}

constexpr const char* UNBOUNDED_PATTERN_TITLE = "安全限制不允许无限时长测试图案";

// Where a Start of the resident sequence went on from, in its result.
constexpr const char* START_FROM_KEY = "start_from";
constexpr const char* START_FROM_PAUSED_ROW = "paused_row";
constexpr const char* START_FROM_FIRST_ROW = "first_row";
constexpr const char* START_FROM_FIRST_ROW_FOR_LIMITS = "first_row_for_limits";
constexpr const char* START_FROM_FIRST_ROW_FOR_COUNT = "first_row_for_count";

// The operator's line for a confirmed Start of the resident sequence: which row it went on from.
// `paused`: the window asked for it as a 继续.
QString start_from_text(const support::Value& result, bool paused) {
  const support::Value* from = result.is_map() ? result.as_map().find(START_FROM_KEY) : nullptr;
  const std::string where = from && from->is_text() ? from->as_text() : std::string();
  if (where == START_FROM_PAUSED_ROW)
    return QStringLiteral("Pattern 已从暂停位置继续并通过错误码检查");
  if (where == START_FROM_FIRST_ROW_FOR_LIMITS) {
    window_log().warning(
        "Resume: the limits or the light's price changed while paused; the sequence restarted "
        "from its first row with the pattern count that fits now");
    return QStringLiteral(
        "暂停期间安全限制或剂量计价已改变，原帧数已不符合当前限制：序列已从第一帧"
        "重新启动，帧数按当前限制设定（已通过错误码检查）");
  }
  if (where == START_FROM_FIRST_ROW_FOR_COUNT) {
    window_log().warning(
        "Resume: the pattern count the board holds leaves no room under the cumulative limit for "
        "the frame a resume shows again; the sequence restarted from its first row with the "
        "pattern count that fits now");
    return QStringLiteral(
        "继续会重新显示暂停时的帧，设备原帧数加上这些帧将超过累计剂量限制：序列已从第一帧"
        "重新启动，帧数按当前限制设定（已通过错误码检查）");
  }
  if (paused) return QStringLiteral("暂停后序列已被停止：Pattern 已从第一帧启动并通过错误码检查");
  return QStringLiteral("Pattern 已启动并通过错误码检查");
}

// The test-pattern generator shows its pattern until something replaces it: under any limit there
// is no end, duty cycle or dose to check it against. True when it refused (and said so).
bool refuse_unbounded_test_pattern(MainWindow& window) {
  if (!window._safety_limits_enabled()) return false;
  window._navigate_to_page(QStringLiteral("safety"));
  warning(&window, QString::fromUtf8(UNBOUNDED_PATTERN_TITLE),
          QStringLiteral("内置测试图案会持续显示，当前没有可验证的结束时刻、镜面占空比和绝对剂量。"
                         "请暂时关闭项目安全限制，或改用带曝光/暗场参数的 OTF 序列。"));
  return true;
}

// What the board shows in VIDEO mode from a source of its own, which the window cannot bound.
QString internal_source_text(InputSource source) {
  switch (source) {
    case InputSource::INTERNAL_TEST_PATTERN:
      return QStringLiteral("内置测试图案发生器");
    case InputSource::FLASH_IMAGE:
      return QStringLiteral("板载 Flash 图像");
    case InputSource::SOLID_CURTAIN:
      return QStringLiteral("纯色幕");
    case InputSource::PARALLEL_VIDEO:
      break;
  }
  return QString::fromLatin1(enum_name(source));
}

}  // namespace

QString device_state_refusal_text(DeviceState state, const QString& operation) {
  const QString what =
      QStringLiteral("当前设备状态为 %1，不能执行“%2”。")
          .arg(QString::fromLatin1(domain::device_state_value(state)).toUpper(), operation);
  switch (state) {
    case DeviceState::DISCONNECTED:
    case DeviceState::CONNECTING:
      return what + QStringLiteral("请先连接 DLPC900 并等待状态刷新完成。");
    case DeviceState::UPLOADING:
    case DeviceState::ARMED:
      return what +
             QStringLiteral("请等待当前上传或运行准备完成，或在进度窗口中点击“取消并安全停止”。");
    case DeviceState::IDLE:
      return what + QStringLiteral("DMD 处于 Idle：请先点击“退出 Idle”。");
    case DeviceState::STANDBY:
      return what + QStringLiteral("DMD 处于 Standby：请等待预处理完成后点击“恢复 Normal”。");
    case DeviceState::ERROR:
      return what + QStringLiteral("请先点击“停止”或“立即刷新 / 连接”确认设备状态。");
    case DeviceState::READY:
    case DeviceState::RUNNING:
    case DeviceState::PAUSED:
      break;
  }
  return what + QStringLiteral("请等待设备进入允许的状态后再试。");
}

support::Value guarded_pattern_start(DLPC900& dmd, const workflow::BeforeStartStep& before_start,
                                     const std::function<void()>& disarm,
                                     const std::optional<workflow::LutPlayback>& playback,
                                     bool paused_count_holds,
                                     const std::function<bool()>& resume_count_fits) {
  const std::shared_ptr<BoardRecord>& record = dmd.board_record();
  bool resumes = false;
  bool pause_ended = false;
  bool ended_for_count = false;
  try {
    // The count a paused sequence carries on with was made for the limits and the light in force
    // at its first Start, and the board shows the paused row again without counting it. When that
    // count no longer holds what is in force now, or leaves no room for the rows shown again, the
    // pause ends here: the Start below plays from the first row, with the count that fits now.
    if (record && record->state().start_resumes()) {
      ended_for_count = paused_count_holds && resume_count_fits && !resume_count_fits();
      if (!paused_count_holds || ended_for_count) {
        hardware::stop_pattern_checked(dmd);
        pause_ended = true;
      }
    }
    const workflow::FrameBound bound = before_start ? before_start() : workflow::FrameBound();
    // A Start that carries on a paused sequence keeps the count its first Start gave: a LUT
    // configuration now would end the pause and play again from the first row. Any other Start
    // configures the LUT again, so the board stops by itself at the frame that would pass a limit
    // and no count of an earlier run stays behind.
    resumes = record && record->state().start_resumes();
    if (playback && !resumes)
      workflow::configure_lut_playback(dmd, *playback,
                                       workflow::bounded_pattern_count(*playback, bound));
  } catch (...) {
    // An armed supervisor must not keep watching a sequence that never started.
    if (disarm) disarm();
    throw;
  }
  // A Start the controller reports failed may still have started the sequence: supervision
  // stays armed, and the window keeps it until a Stop is confirmed or the board reads stopped.
  support::Map status = hardware::run_pattern_control_checked(dmd, "start").as_map();
  status.set(START_FROM_KEY, resumes           ? START_FROM_PAUSED_ROW
                             : ended_for_count ? START_FROM_FIRST_ROW_FOR_COUNT
                             : pause_ended     ? START_FROM_FIRST_ROW_FOR_LIMITS
                                               : START_FROM_FIRST_ROW);
  return support::Value(std::move(status));
}

bool MainWindow::_submit_device_action(const QString& operation, DeviceActionJob job,
                                       DeviceActionOptions options) {
  if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE, operation)) return false;
  if (!dmd || (options.require_ready && !_dmd_ready)) return false;
  if (!_device_queue || _closing) return false;
  const std::set<DeviceState> allowed = options.allowed_states.value_or(
      std::set<DeviceState>{DeviceState::READY, DeviceState::RUNNING, DeviceState::PAUSED});
  if (!allowed.contains(_state_machine.state())) {
    information(this, QStringLiteral("当前设备状态不允许此操作"),
                device_state_refusal_text(_state_machine.state(), operation));
    return false;
  }
  const bool queued = _is_device_busy();
  if (queued && !options.queue_behind_busy) {
    information(this, QStringLiteral("设备任务正在执行"),
                QStringLiteral("请等待当前设备任务完成后再执行下一项操作。"));
    return false;
  }

  if (_status_timer) _status_timer->stop();
  _set_dmd_controls_enabled(false);
  statusBar()->showMessage(queued ? operation +
                                        QStringLiteral("已排队：等待当前设备任务完成后立即发送")
                                  : QStringLiteral("正在执行：") + operation + QStringLiteral("…"));
  _record_workspace_audit(operation,
                          queued ? QStringLiteral("queued") : QStringLiteral("submitted"));
  if (options.before_submit) options.before_submit();

  DeviceJobTracePtr trace = _new_job_trace();
  support::Future<support::Value> future = _device_queue->submit_as(
      operation.toStdString(),
      [job = std::move(job), controller = dmd, trace, record = _board_record] {
        keep_board_record(*controller, record);
        const DisplayModeWitness witness(*controller, *trace);
        return job(*controller);
      });
  // Stored before relaying: a job that has already finished is delivered at once.
  if (queued) {
    _queued_stop_future = future;
  } else {
    _action_future = future;
    _action_stops_sequence = options.stops_sequence;
  }
  // The controls went dark before the job existed; only now does it count as device work that
  // locks identity switching.
  _refresh_collaboration_runtime_lock();
  _relay_device_task<support::Value>(
      future,
      [this, operation, on_success = std::move(options.on_success),
       trace](const support::Value& result) {
        _on_device_action_success(operation, result, on_success, *trace);
      },
      [this, operation, title = options.error_title, mark = options.mark_device_error,
       on_failure = std::move(options.on_failure), trace](const std::exception_ptr& error) {
        _on_device_action_failure(operation, error, title, mark, *trace, on_failure);
      });
  return true;
}

void MainWindow::_finish_device_action() {
  // Completions come in submission order, one per call: the job in flight first, then a Stop
  // queued behind it. That Stop may be done already while its own completion is still on its way,
  // so it stays pending until that completion comes.
  if (_action_future && _action_future->done()) {
    _action_future.reset();
    _action_stops_sequence = false;
  } else if (_queued_stop_future && _queued_stop_future->done()) {
    _queued_stop_future.reset();
  }
  _set_dmd_controls_enabled(_dmd_ready && !_is_device_busy());
  if (_auto_connect_enabled) {
    if (_status_timer) _status_timer->start(STATUS_POLL_MS);
    // Runs after the callback, so the first snapshot already sees the callback's state.
    _schedule_status_refresh();
  }
}

void MainWindow::_on_device_action_success(
    const QString& operation, const support::Value& result,
    const std::function<void(const support::Value&)>& on_success, const DeviceJobTrace& trace) {
  const CompletingJob<DeviceJobTrace> completing(_completing_trace, &trace);
  _finish_device_action();
  // An action that stops the sequence itself has answered the waiting Stop with its own (the
  // safe disconnect reports whether that Stop was confirmed).
  if (std::exchange(_stop_awaits_action, false))
    window_log().info("Pattern Stop request answered by the Stop of %s", operation.toStdString());
  statusBar()->clearMessage();
  _device_action_refused = false;
  try {
    if (on_success) on_success(result);
  } catch (...) {
    _device_action_refused = false;
    const QString text = error_text(std::current_exception());
    _apply_job_display_mode(trace.display_mode);
    window_log().exception("%s command completed but its GUI callback failed",
                           operation.toStdString());
    statusBar()->showMessage(operation + QStringLiteral("命令已完成，但软件状态更新失败：") + text);
    warning(this, QStringLiteral("状态更新失败"),
            operation +
                QStringLiteral("命令已经完成，但软件界面没有完成状态更新。\n软件将重新读取"
                               "设备状态，请以顶部状态栏显示的实际状态为准。\n\n") +
                text);
    _check_device_connection(true);
    _record_workspace_audit(operation, QStringLiteral("callback_failed"),
                            support::Map{{"error", text.toStdString()}});
    return;
  }
  // After the callback, which compares what it confirmed with what the window believed before.
  _apply_job_display_mode(trace.display_mode);
  if (!std::exchange(_device_action_refused, false))
    _record_workspace_audit(operation, QStringLiteral("accepted"));
  if (statusBar()->currentMessage().isEmpty())
    statusBar()->showMessage(operation + QStringLiteral("完成"));
}

void MainWindow::_on_device_action_failure(
    const QString& operation, const std::exception_ptr& error, const QString& error_title,
    bool mark_device_error, const DeviceJobTrace& trace,
    const std::function<void(const std::exception_ptr&)>& on_failure) {
  const CompletingJob<DeviceJobTrace> completing(_completing_trace, &trace);
  _finish_device_action();
  _apply_job_display_mode(trace.display_mode);
  const bool stop_waited = std::exchange(_stop_awaits_action, false);
  const QString text = error_text(error);
  const QString shown = shown_error_text(error);
  if (operation.contains(QStringLiteral("DMD Block Load")) && sequence)
    sequence->set_device_block_load_status(std::nullopt, shown);
  window_log().error("%s failed: %s", operation.toStdString(), text.toStdString());
  _record_workspace_audit(operation, QStringLiteral("failed"),
                          support::Map{{"error", text.toStdString()}});
  if (_connected && mark_device_error)
    _set_device_state(DeviceState::ERROR, {.operation = operation.toStdString() + "_failed"});
  // Whatever the job did before it failed, the board may still play: a supervised run stays
  // supervised until a Stop is confirmed or a snapshot reads the sequencer stopped.
  _keep_supervision_after_failed_job();
  if (on_failure) on_failure(error);
  statusBar()->showMessage(operation + QStringLiteral("失败：") + shown);
  // The action failed before its own Stop was known to work: the Stop that waited goes out now,
  // judged with the mode the action left, after the failure's own state change (its completion
  // may come back at once).
  if (stop_waited) _submit_waiting_stop();
  // A failure whose rollback could not confirm its Stop says so: the board may still project.
  const std::optional<RollbackStop> stop = rollback_stop(error);
  warning(this, error_title,
          stop && !stop->confirmed
              ? shown + QStringLiteral("\n\n") + unconfirmed_rollback_stop_text(*stop)
              : shown);
}

// ---- Display mode ----

void MainWindow::_on_set_mode() {
  if (!dmd || !_dmd_ready) return;
  const std::optional<DisplayMode> requested = selected_mode(mode_combo);
  if (!requested) return;
  const DisplayMode mode = *requested;
  // VIDEO shows whatever source the board has selected; under limits only the external input may
  // be shown, since the board's own sources (the test-pattern generator above all) show their
  // picture with no end, duty cycle or dose to check. The job reads the source right before the
  // switch and leaves the mode alone when it is one of those.
  const bool external_only = mode == DisplayMode::VIDEO && _safety_limits_enabled();
  _submit_device_action(
      QStringLiteral("切换显示模式"),
      [mode, external_only](DLPC900& controller) {
        if (external_only) {
          const InputSource source = controller.get_input_source().first;
          if (source != InputSource::PARALLEL_VIDEO)
            return support::Value(support::Map{{"refused_source", static_cast<int>(source)}});
        }
        return support::Value(
            static_cast<int>(hardware::set_display_mode_checked(controller, mode)));
      },
      {.on_success =
           [this, mode](const support::Value& result) {
             if (const support::Value* refused =
                     result.is_map() ? result.as_map().find("refused_source") : nullptr) {
               const QString source =
                   internal_source_text(enum_result(*refused, InputSource::INTERNAL_TEST_PATTERN,
                                                    static_cast<int>(InputSource::SOLID_CURTAIN)));
               // The page comes first: opening it may raise the interface level, which says so
               // in the status line, and the refusal is to be read on the page it names.
               _navigate_to_page(QStringLiteral("safety"));
               statusBar()->showMessage(QStringLiteral("显示模式未切换：Video 输入源为") + source);
               _record_workspace_audit(QStringLiteral("切换显示模式"), QStringLiteral("rejected"),
                                       support::Map{{"video_source", source.toStdString()}});
               _device_action_refused = true;
               warning(this, QString::fromUtf8(UNBOUNDED_PATTERN_TITLE),
                       QStringLiteral("设备的 Video 输入源是") + source +
                           QStringLiteral("，切换到 VIDEO 后会持续显示，当前没有可验证的结束时刻、"
                                          "镜面占空比和绝对剂量。显示模式保持不变。请暂时关闭项目"
                                          "安全限制，或先把 Video 输入源设为外部视频输入。"));
               return;
             }
             const DisplayMode actual =
                 enum_result(result, mode, static_cast<int>(DisplayMode::PATTERN_ON_THE_FLY));
             const QString previous = _observed_display_mode
                                          ? QString::fromLatin1(enum_name(*_observed_display_mode))
                                          : QStringLiteral("None");
             _set_pattern_pause_latched(false, QStringLiteral("display mode command completed"));
             _invalidate_otf_device_cache(QStringLiteral("display mode command applied: ") +
                                              previous + QStringLiteral(" -> ") +
                                              QString::fromLatin1(enum_name(actual)),
                                          {.cause = QStringLiteral("显示模式切换")});
             _set_observed_display_mode(actual, false);
             // Start stays disabled until an upload succeeds.
             if (actual == DisplayMode::PATTERN_ON_THE_FLY)
               _require_otf_reload(QStringLiteral("显示模式切换"));
             display_mode_status_label->setText(QStringLiteral("当前显示模式: ") +
                                                mode_text(actual) +
                                                QStringLiteral("（已回读确认）"));
             _set_device_state(DeviceState::READY, {.operation = "display_mode_applied"});
             _after_job_stopped_sequence();
             if (actual == DisplayMode::VIDEO) {
               statusBar()->showMessage(
                   QStringLiteral("显示模式 → VIDEO；请继续选择 Video 输入源"));
             } else if (actual == DisplayMode::PATTERN_ON_THE_FLY) {
               statusBar()->showMessage(QStringLiteral(
                   "显示模式 → PATTERN ON THE FLY；序列保持停止，请在图案设计页上传图案"));
             } else {
               statusBar()->showMessage(QStringLiteral("显示模式 → ") +
                                        QString::fromLatin1(enum_name(actual)));
             }
           },
       .error_title = QStringLiteral("设置失败")});
}

void MainWindow::_on_set_video_source() {
  if (!dmd || !_dmd_ready) return;
  bool ok = false;
  const int value = input_source_combo->currentData().toInt(&ok);
  if (!ok) return;
  const InputSource source = static_cast<InputSource>(value);
  // This source shows the generator's last pattern.
  if (source == InputSource::INTERNAL_TEST_PATTERN && refuse_unbounded_test_pattern(*this)) return;
  _submit_device_action(
      QStringLiteral("设置 Video 输入源"),
      [source](DLPC900& controller) {
        return support::Value(
            static_cast<int>(hardware::set_video_source_checked(controller, source)));
      },
      {.on_success =
           [this, source](const support::Value& result) {
             const InputSource actual =
                 enum_result(result, source, static_cast<int>(InputSource::SOLID_CURTAIN));
             const auto label = INPUT_SOURCE_LABELS().find(actual);
             const QString text = label != INPUT_SOURCE_LABELS().end()
                                      ? label->second
                                      : QString::fromLatin1(enum_name(actual));
             _set_pattern_pause_latched(false,
                                        QStringLiteral("Video input source command completed"));
             if (_observed_display_mode != DisplayMode::VIDEO)
               _invalidate_otf_device_cache(
                   QStringLiteral("Video input source switched display mode to VIDEO"),
                   {.cause = QStringLiteral("显示模式切换")});
             _set_device_state(DeviceState::READY, {.operation = "video_source_applied"});
             _set_observed_display_mode(DisplayMode::VIDEO, false);
             input_source_status_label->setText(QStringLiteral("Video 输入源状态: ") + text +
                                                QStringLiteral("（已回读确认）"));
             statusBar()->showMessage(QStringLiteral("Video 输入源 → ") + text +
                                      QStringLiteral("；设备回读确认成功"));
           },
       .error_title = QStringLiteral("Video 输入源设置失败")});
}

void MainWindow::_on_set_test_pattern() {
  if (!dmd || !_dmd_ready) return;
  bool ok = false;
  const int value = pattern_combo->currentData().toInt(&ok);
  if (!ok) return;
  const TestPattern pattern = to_test_pattern(value);
  if (refuse_unbounded_test_pattern(*this)) return;
  _submit_device_action(
      QStringLiteral("显示内置测试图案"),
      [pattern](DLPC900& controller) {
        return support::Value(
            static_cast<int>(hardware::show_test_pattern_checked(controller, pattern)));
      },
      {.on_success =
           [this, pattern](const support::Value& result) {
             const TestPattern actual =
                 enum_result(result, pattern, static_cast<int>(TestPattern::NO_PATTERN));
             _set_pattern_pause_latched(false,
                                        QStringLiteral("internal test pattern command completed"));
             if (_observed_display_mode != DisplayMode::VIDEO)
               _invalidate_otf_device_cache(
                   QStringLiteral("internal test pattern switched display mode to VIDEO"),
                   {.cause = QStringLiteral("显示模式切换")});
             _set_device_state(DeviceState::READY, {.operation = "test_pattern_applied"});
             _set_observed_display_mode(DisplayMode::VIDEO, false);
             input_source_combo->setCurrentIndex(input_source_combo->findData(
                 static_cast<int>(InputSource::INTERNAL_TEST_PATTERN)));
             input_source_status_label->setText(
                 QStringLiteral("Video 输入源状态: 内置测试图案发生器（已回读确认）"));
             if (pattern_preview) pattern_preview->mark_applied();
             statusBar()->showMessage(QStringLiteral("内置测试图案 → ") +
                                      QString::fromLatin1(enum_name(actual)) +
                                      QStringLiteral("；输入源和图案均已回读确认"));
           },
       .error_title = QStringLiteral("内置测试图案显示失败")});
}

void MainWindow::_on_test_pattern_selection_changed() {
  if (!pattern_preview || !pattern_combo) return;
  bool ok = false;
  const int value = pattern_combo->currentData().toInt(&ok);
  if (!ok || value < 0 || value > static_cast<int>(TestPattern::NO_PATTERN)) return;
  pattern_preview->set_pattern(value);
  if (_connected) {
    pattern_preview->mark_pending();
  } else {
    pattern_preview->mark_disconnected();
  }
}

void MainWindow::_set_observed_display_mode(DisplayMode mode, bool preserve_pending) {
  _observed_display_mode = mode;
  // Every mode confirmed on the board passes here (a snapshot, a read-back, a run's outcome), so
  // the device page and the header name the same mode.
  if (display_mode_status_label)
    display_mode_status_label->setText(QStringLiteral("当前显示模式: ") + mode_text(mode));
  // Outside VIDEO there is no input source to name; in VIDEO the caller names the one it read.
  if (input_source_status_label && mode != DisplayMode::VIDEO)
    input_source_status_label->setText(QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式"));
  if (header_mode_badge) {
    header_mode_badge->setText(QStringLiteral("模式 ") + mode_text(mode));
    header_mode_badge->setStyleSheet(mode_badge_style(true));
  }
  _refresh_remote_snapshot();
  if (!mode_combo) return;
  const std::optional<DisplayMode> selected = selected_mode(mode_combo);
  const bool keep_selection = preserve_pending && (mode_combo->popup_open() ||
                                                   (_mode_selection_pending && selected != mode));
  if (!keep_selection) {
    // Not a user choice: the selector follows the device.
    _syncing_mode_combo = true;
    mode_combo->setCurrentIndex(mode_combo->findData(static_cast<int>(mode)));
    _syncing_mode_combo = false;
    _mode_selection_pending = false;
  }
  _update_mode_help();
  _update_power_controls();
  // The manual TRIG_IN_1 pulse is offered in Pattern On-The-Fly mode only.
  _refresh_manual_trigger_runtime();
}

void MainWindow::_clear_observed_display_mode() {
  _observed_display_mode.reset();
  _mode_selection_pending = false;
  if (display_mode_status_label)
    display_mode_status_label->setText(QStringLiteral("当前显示模式: —"));
  if (input_source_status_label)
    input_source_status_label->setText(QStringLiteral("Video 输入源状态: —"));
  if (header_mode_badge) {
    header_mode_badge->setText(QStringLiteral("模式 —"));
    header_mode_badge->setStyleSheet(mode_badge_style(false));
  }
  _refresh_remote_snapshot();
  _update_mode_help();
  _update_power_controls();
  _refresh_manual_trigger_runtime();
}

void MainWindow::_apply_job_display_mode(const std::optional<DisplayMode>& confirmed) {
  // A job that ends with the window disconnected leaves nothing to name.
  if (!_connected || confirmed == _observed_display_mode) return;
  if (_observed_display_mode) {
    const QString now =
        confirmed ? QString::fromLatin1(enum_name(*confirmed)) : QStringLiteral("unknown");
    // What the board holds now is not what the resident images were uploaded for. Supervision is
    // left to the job's own outcome: the board may still be running.
    _invalidate_otf_device_cache(QStringLiteral("display mode changed during a device job: ") +
                                     QString::fromLatin1(enum_name(*_observed_display_mode)) +
                                     QStringLiteral(" -> ") + now,
                                 {.require_reload = true,
                                  .stop_supervision = false,
                                  .cause = QStringLiteral("设备任务中显示模式切换")});
  }
  if (confirmed) {
    _set_observed_display_mode(*confirmed, true);
  } else {
    _clear_observed_display_mode();
  }
}

void MainWindow::_show_run_state(const QString& sequence_text, bool running,
                                 const std::optional<StatusFlags>& main_status) {
  if (!main_status_label) return;
  QString text = sequence_text;
  // The line names what the board's record says the sequencer does, whichever completion asks.
  const QStringList plain{QStringLiteral("序列运行中"), QStringLiteral("序列已暂停"),
                          QStringLiteral("序列已停止")};
  if (const std::optional<DeviceState> board = _board_run_state();
      board && plain.contains(sequence_text)) {
    running = *board == DeviceState::RUNNING;
    text = plain[running ? 0 : *board == DeviceState::PAUSED ? 1 : 2];
  } else if (_connected && _board_record && plain.contains(sequence_text) &&
             _board_record->state().link &&
             _board_record->state().power != BoardRecord::Power::NORMAL) {
    // Idle and Standby halt the sequence, whatever a main status read right after still shows.
    running = false;
    text = plain[2];
  }
  QStringList parts{text};
  bool parked = false;
  if (main_status) {
    const auto flag = [&](const char* name) {
      return main_status->contains(name) && main_status->at(name);
    };
    parked = flag("dmd_parked");
    parts << (parked ? QStringLiteral("DMD 已 Park") : QStringLiteral("DMD Active"));
    if (flag("video_frozen")) parts << QStringLiteral("视频冻结");
    if (flag("video_source_locked")) parts << QStringLiteral("视频源已锁定");
  }
  main_status_label->setText(QStringLiteral("运行状态: ") + parts.join(QStringLiteral(" · ")));
  if (parked) {
    main_status_label->setStyleSheet(QStringLiteral("color: #d68910; font-weight: bold;"));
  } else if (running) {
    main_status_label->setStyleSheet(QStringLiteral("color: #27ae60;"));
  } else {
    main_status_label->setStyleSheet(QString());
  }
}

void MainWindow::_after_unconfirmed_stop(bool supervision_armed, bool stop_sent) {
  // A job that failed before its Start left, on a board a confirmed Stop or Pause (or a read)
  // left halted, leaves nothing playing: the record says so, whatever the job armed.
  if (_board_record && _board_record->state().sequence_halted()) {
    if (stop_sent) _show_run_state(QStringLiteral("序列已停止"), false);
    if (safety && safety->supervision_on()) _end_supervision();
    _refresh_collaboration_runtime_lock();
    return;
  }
  if (stop_sent && main_status_label) {
    main_status_label->setText(unconfirmed_stop_run_state());
    main_status_label->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
  }
  if (safety && (supervision_armed || safety->supervision_on())) {
    // The board may still project: dose, watchdog and interlock stay watched.
    _supervision_awaits_stop = true;
    safety->begin_runtime();
  }
  _refresh_collaboration_runtime_lock();
}

void MainWindow::_end_supervision(const DeviceJobTrace* trace) {
  if (!trace) trace = _completing_trace;
  if (safety && trace && trace->generation_reader &&
      trace->supervision_generation != safety->supervision_generation()) {
    // The board stopped before a later start armed supervision: that run stays supervised.
    window_log().info("A stop observed before the latest supervised start leaves it supervised");
    return;
  }
  // Only the board's record says the sequence stopped: a lost link, a failed or unhealthy read, the
  // window's state, a project load or an orientation change does not.
  if (safety && safety->supervision_on() && _board_record &&
      !_board_record->state().sequence_halted()) {
    window_log().info("Supervision kept: the board's record does not say the sequence stopped");
    _supervision_awaits_stop = true;
    return;
  }
  _supervision_awaits_stop = false;
  if (!safety) return;
  // A paused board may have paused in a row before the one the host's clock says, and shows that
  // row again when it resumes: the record bounds how early.
  std::optional<std::int64_t> played_at_least;
  if (_board_record) {
    const BoardRecord::State board = _board_record->state();
    if (board.sequencer == BoardRecord::Sequencer::PAUSED)
      played_at_least = board.paused_after_at_least_ns;
  }
  if (trace && trace->generation_reader)
    safety->request_stop_runtime(trace->supervision_generation, trace->ended_ns, played_at_least);
  else
    safety->request_stop_runtime(std::nullopt, std::nullopt, played_at_least);
  _refresh_collaboration_runtime_lock();
}

void MainWindow::_hold_supervision_while_unreachable() {
  if (!safety || !safety->supervision_on() || !_board_record) return;
  const BoardRecord::State board = _board_record->state();
  if (board.link || board.sequence_halted()) return;
  // A stop condition that cannot be carried out: the dose keeps counting, the hardware watchdog
  // stays armed but is no longer fed, so that it cuts the light, and the reset stays locked.
  _supervision_awaits_stop = true;
  safety->hold_while_board_unreachable();
  if (main_status_label) {
    main_status_label->setText(
        QStringLiteral("运行状态: 与 DLPC900 的连接已断开 · DMD 可能仍在投射"));
    main_status_label->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
  }
  _refresh_collaboration_runtime_lock();
}

void MainWindow::_after_job_stopped_sequence() {
  _show_run_state(QStringLiteral("序列已停止"), false);
  _end_supervision();
}

void MainWindow::_keep_supervision_after_failed_job() {
  if (safety && safety->supervision_on()) _supervision_awaits_stop = true;
}

DeviceJobTracePtr MainWindow::_new_job_trace() const {
  auto trace = std::make_shared<DeviceJobTrace>();
  if (safety) trace->generation_reader = safety->generation_reader();
  return trace;
}

bool MainWindow::_refuse_start_while_busy(const QString& operation) {
  if (!_is_device_busy() && !_stop_awaits_action) return false;
  information(
      this, QStringLiteral("设备任务正在执行"),
      QStringLiteral("“%1”未开始：请等待当前设备任务或等待中的停止完成后再试。").arg(operation));
  return true;
}

void MainWindow::_on_mode_selection_changed() {
  if (!_syncing_mode_combo) {
    const std::optional<DisplayMode> selected = selected_mode(mode_combo);
    _mode_selection_pending =
        selected && _observed_display_mode && *selected != *_observed_display_mode;
  }
  _update_mode_help();
}

void MainWindow::_update_mode_help() {
  if (!mode_help_label) return;
  const std::optional<DisplayMode> selected = selected_mode(mode_combo);
  if (!selected) {
    mode_help_label->clear();
    return;
  }
  QString text = DISPLAY_MODE_HELP().at(*selected);
  if (_mode_selection_pending && _observed_display_mode) {
    text = QStringLiteral("待应用：") + mode_text(*selected) + QStringLiteral("；设备当前仍为 ") +
           mode_text(*_observed_display_mode) +
           QStringLiteral("。点击“应用显示模式”后写入并回读确认。") + text;
    mode_apply_btn->setText(QStringLiteral("应用显示模式（待应用）"));
  } else {
    mode_apply_btn->setText(QStringLiteral("应用显示模式"));
  }
  mode_help_label->setText(text);
}

// ---- LEDs ----

void MainWindow::_on_set_led() {
  if (!dmd || !_dmd_ready) return;
  const hardware::LedConfiguration leds{
      .red_current = led_r_slider->value(),
      .green_current = led_g_slider->value(),
      .blue_current = led_b_slider->value(),
      .red_enabled = led_r_chk->isChecked(),
      .green_enabled = led_g_chk->isChecked(),
      .blue_enabled = led_b_chk->isChecked(),
  };
  const LedCurrents currents{
      .red = leds.red_current, .green = leds.green_current, .blue = leds.blue_current};
  // A supervised run adds the dose it was priced at to the experiment's total, which later runs
  // under a cumulative limit start from, limits or not: that figure holds only at the currents it
  // was priced with. Switching LEDs on or off leaves it true, as each row's LUT entry chooses the
  // LEDs it lights and the figure counts every one of them.
  if (safety && safety->runtime_accrues_dose() &&
      (currents.red != _confirmed_led_currents.red ||
       currents.green != _confirmed_led_currents.green ||
       currents.blue != _confirmed_led_currents.blue)) {
    warning(this, QStringLiteral("运行中不能更改 LED 电流"),
            QStringLiteral("安全监督正按启动时的 LED 电流把本序列的剂量累计进实验剂量。"
                           "请先停止序列，再更改 LED 电流。"));
    return;
  }
  _submit_device_action(
      QStringLiteral("应用 LED 设置"),
      [leds](DLPC900& controller) {
        return support::Value(hardware::set_led_configuration_checked(controller, leds));
      },
      {.on_success =
           [this, currents](const support::Value&) {
             _confirmed_led_currents = currents;
             _refresh_sequence_optical_summary();
             statusBar()->showMessage(QStringLiteral("LED 设置已应用并通过错误码检查"));
           },
       .error_title = QStringLiteral("LED 设置失败"),
       // From here the board's currents are those of this apply, or unknown should it fail.
       .before_submit =
           [this] {
             _confirmed_led_currents = {};
             _refresh_sequence_optical_summary();
           }});
}

// ---- Start, Pause, Stop ----

bool MainWindow::_on_pattern_start() {
  if (!dmd || !_dmd_ready) return false;
  // Before anything is asked or changed: a start refused here leaves everything as it was.
  if (_refuse_start_while_busy(QStringLiteral("启动 Pattern"))) return false;
  if (_observed_display_mode == DisplayMode::PATTERN_ON_THE_FLY && _otf_reload_required) {
    information(this, QStringLiteral("需要重新上传 OTF 图案"),
                _otf_reload_cause +
                    QStringLiteral("后，原 OTF 配置不再视为有效。请在“图案设计”页重新上传图案。"));
    return false;
  }
  const bool paused = _state_machine.state() == DeviceState::PAUSED;
  std::optional<SafetyRunEstimate> estimate;
  if (_resident_safety_estimate) {
    // The resident frames and rows are those that went out, but the coordinated light and the
    // calibrations may have changed since: the start is judged with those in force now, as a
    // fresh run would be.
    try {
      estimate = _estimate_from_basis(*_resident_safety_estimate);
    } catch (const Error& e) {
      warning(this, QStringLiteral("安全预检无法计算"), QString::fromStdString(e.what()));
      return false;
    }
  } else if (_safety_limits_enabled()) {
    // Under limits the sequence starts only with a plan to check.
    _navigate_to_page(QStringLiteral("safety"));
    warning(this, QStringLiteral("缺少安全运行计划"),
            QStringLiteral("当前驻留图案没有可验证的安全估算。请重新编译、上传并运行 OTF "
                           "序列。"));
    return false;
  }
  if (estimate && !_accept_safety_preflight(*estimate)) return false;
  if (!_ensure_session_started(QStringLiteral("驻留 Pattern 序列启动"), true)) return false;
  // Carried on from a pause, the board keeps the count its first Start gave; whether that count
  // still holds the limits and the light in force now is judged here, where they are read.
  const bool paused_count_holds = !estimate || (safety && safety->resume_keeps_count(*estimate));
  _start_goes_from_first_row = paused && !paused_count_holds;
  _start_may_restart_for_count = paused && paused_count_holds && estimate &&
                                 estimate->cycle_dose_mj_mm2 && safety &&
                                 safety->get_limits().max_cumulative_dose_mj_mm2;
  workflow::BeforeStartStep before_start;
  std::function<void()> disarm;
  // Whether the board's count leaves room for the rows a resume shows again is the supervisor's to
  // say once the pause's own stop has run: asked on the device worker, only for a resume.
  std::function<bool()> resume_count_fits;
  auto trace = std::make_shared<DeviceJobTrace>();
  if (estimate) {
    if (safety) resume_count_fits = safety->make_resume_check(*estimate);
    // From a pause the board carries on from where it paused, not from the first row.
    before_start = tracking_arm(_make_before_start_callback(*estimate, true), trace);
    disarm = [page = safety] {
      if (page) page->stop_for_worker();
    };
  }
  return _submit_device_action(
      QStringLiteral("启动 Pattern"),
      [before_start, disarm, playback = _resident_lut_playback, paused_count_holds,
       resume_count_fits](DLPC900& controller) {
        return guarded_pattern_start(controller, before_start, disarm, playback, paused_count_holds,
                                     resume_count_fits);
      },
      {.on_success =
           [this, armed = estimate.has_value(), paused](const support::Value& result) {
             _priced_start_in_flight = false;
             _set_pattern_pause_latched(false, QStringLiteral("Pattern Start confirmed"));
             _set_device_state(DeviceState::RUNNING, {.operation = "pattern_started"});
             _show_run_state(QStringLiteral("序列运行中"), true, main_status_of(result));
             _supervision_awaits_stop = false;
             if (armed && safety) safety->begin_runtime();
             statusBar()->showMessage(start_from_text(result, paused));
           },
       .error_title = QStringLiteral("启动失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::READY, DeviceState::PAUSED},
       // A Start without a priced dose accrues nothing, whatever the calibrations.
       .before_submit =
           [this, priced = estimate && estimate->cycle_dose_mj_mm2.has_value()] {
             _priced_start_in_flight = priced;
           },
       .on_failure =
           [this, trace](const std::exception_ptr&) {
             _priced_start_in_flight = false;
             if (trace->supervision_armed) _after_unconfirmed_stop(true, false);
             // The line still says what the board did before this Start, which may have reached
             // it (its confirmation lost with the link): it must not say stopped or paused.
             if (main_status_label && _board_record &&
                 _board_record->state().sequencer == BoardRecord::Sequencer::RUNNING) {
               main_status_label->setText(unconfirmed_start_run_state());
               main_status_label->setStyleSheet(
                   QStringLiteral("color: #c0392b; font-weight: bold;"));
             }
           }});
}

void MainWindow::_on_pattern_pause() {
  if (!dmd || !_dmd_ready) return;
  _submit_device_action(
      QStringLiteral("暂停 Pattern"),
      [](DLPC900& controller) {
        return support::Value(hardware::run_pattern_control_checked(controller, "pause").as_map());
      },
      {.on_success =
           [this](const support::Value& result) {
             _set_pattern_pause_latched(true, QStringLiteral("Pattern Pause confirmed"));
             _set_device_state(DeviceState::PAUSED, {.operation = "pattern_paused"});
             _show_run_state(QStringLiteral("序列已暂停"), false, main_status_of(result));
             if (safety) _end_supervision();
             statusBar()->showMessage(QStringLiteral("Pattern 已暂停并通过错误码检查"));
           },
       .error_title = QStringLiteral("暂停失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::RUNNING}});
}

void MainWindow::_on_sequence_pause_resume() {
  const DeviceState state = _state_machine.state();
  if (state == DeviceState::PAUSED) {
    _on_pattern_start();
  } else if (state == DeviceState::RUNNING) {
    _on_pattern_pause();
  }
}

void MainWindow::_on_pattern_stop() {
  const QString operation = QStringLiteral("停止 Pattern");
  if (!dmd || !_connected) {
    // Nothing can be sent. While the board may still project, that is said, not passed over.
    if (_board_record && _board_record->state().may_be_projecting() && safety &&
        safety->supervision_on()) {
      window_log().error("Pattern Stop cannot be sent: no link to the board, which may project");
      statusBar()->showMessage(
          QStringLiteral("无法发送 Pattern Stop：与 DLPC900 的连接已断开，DMD 可能仍在投射"));
    }
    return;
  }
  // An upload or sweep holds the device: the Stop cancels it as the progress dialog's cancel
  // does, and is queued behind it as well, so that whatever the job left playing is stopped.
  if (_otf_job_pending() ||
      (_automatic_calibration_future && !_automatic_calibration_future->done())) {
    if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE, operation)) return;
    _stop_pending_otf_job();
  }
  // A Stop already on its way answers this request as well, until its completion has come back.
  if (_queued_stop_future || _stop_awaits_action) {
    if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE, operation)) return;
    statusBar()->showMessage(operation + QStringLiteral("已排队：等待当前设备任务完成后立即发送"));
    return;
  }
  if (_action_stops_sequence && _action_future && !_action_future->done()) {
    // Idle, Standby and the safe disconnect begin with a Stop of their own, and nothing may follow
    // Standby: this Stop goes out only if that job fails.
    if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE, operation)) return;
    _stop_awaits_action = true;
    _record_workspace_audit(operation, QStringLiteral("queued"));
    statusBar()->showMessage(operation +
                             QStringLiteral("已排队：正在执行的设备任务会先发送 Pattern Stop；"
                                            "若该任务失败，将立即发送 Stop"));
    return;
  }
  // Whether the Stop goes out is decided on the device worker, by the board's record at the
  // moment its turn comes: whatever the window's state, and whatever jobs before it did on the
  // board (a Start whose completion has not come back yet, Idle, Standby). The controller refuses
  // a Stop in Idle, Standby and VIDEO mode, where no sequence plays.
  _submit_device_action(
      operation,
      [record = _board_record](DLPC900& controller) {
        const BoardRecord::State board = record->state();
        if (!board.may_be_projecting()) {
          const char* why = board.power == BoardRecord::Power::IDLE                     ? "idle"
                            : board.power == BoardRecord::Power::STANDBY                ? "standby"
                            : controller.confirmed_display_mode() == DisplayMode::VIDEO ? "video"
                                                                                        : "stopped";
          return support::Value(support::Map{{"not_sent", why}});
        }
        const std::optional<StatusFlags> stopped = hardware::stop_pattern_checked(controller);
        return stopped ? support::Value(stopped->as_map())
                       : support::Value(support::Map{{"not_sent", "video"}});
      },
      {.on_success =
           [this](const support::Value& result) {
             const support::Value* not_sent =
                 result.is_map() ? result.as_map().find("not_sent") : nullptr;
             const QString why = not_sent && not_sent->is_text()
                                     ? QString::fromStdString(not_sent->as_text())
                                     : QString();
             _set_pattern_pause_latched(false, not_sent ? QStringLiteral("board record: ") + why
                                                        : QStringLiteral("Pattern Stop confirmed"));
             if (not_sent && !_connected) {
               // A disconnect that went before this Stop stopped the board itself.
               window_log().info("Pattern Stop not sent: the board was stopped before it let go");
               statusBar()->showMessage(
                   QStringLiteral("DLPC900 已断开，断开前 Pattern 已停止；未发送 Stop"));
               if (safety && safety->supervision_on()) _end_supervision();
               return;
             }
             if (why == QLatin1String("idle") || why == QLatin1String("standby")) {
               // Entering Idle or Standby stopped the sequencer with a confirmed Stop.
               window_log().info("Pattern Stop not sent: the board is in %s", why.toStdString());
               statusBar()->showMessage(
                   why == QLatin1String("idle")
                       ? QStringLiteral("DMD 处于 Idle：Pattern 已停止，LED 已关闭；未发送 Stop")
                       : QStringLiteral("DMD 处于 Standby：Pattern 已停止；未发送 Stop"));
               if (safety && safety->supervision_on()) _end_supervision();
               return;
             }
             if (!not_sent) {
               _set_device_state(DeviceState::READY, {.operation = "pattern_stopped"});
               _show_run_state(QStringLiteral("序列已停止"), false, main_status_of(result));
             } else if (why == QLatin1String("stopped")) {
               _set_device_state(DeviceState::READY, {.operation = "pattern_already_stopped"});
               _show_run_state(QStringLiteral("序列已停止"), false);
             }
             if (sequence) {
               sequence->set_editing_enabled(true);
               sequence->reset_held_frame();
             }
             if (why == QLatin1String("video")) {
               window_log().info(
                   "Pattern Stop: the controller is in VIDEO mode, where no sequence runs");
               statusBar()->showMessage(
                   QStringLiteral("VIDEO 模式：序列已停止，无需发送 Pattern Stop"));
             } else if (not_sent) {
               window_log().info("Pattern Stop not sent: the board's record says it is stopped");
               statusBar()->showMessage(
                   QStringLiteral("Pattern 序列已处于停止状态（设备已确认）；未发送 Stop"));
             } else {
               statusBar()->showMessage(QStringLiteral("Pattern 已停止并通过错误码检查"));
               _session_recorder->record_event(
                   "sequence", "stop_confirmed",
                   {.message = "Pattern Stop completed and error code checked"});
             }
             if (integrations) integrations->request_safe_stop();
             _end_supervision();
             _stop_auto_sequence_session(QStringLiteral("序列已停止，自动停止 Session"));
           },
       .error_title = QStringLiteral("停止失败"),
       // A Stop is never refused for the window's picture of the board.
       .allowed_states =
           std::set<DeviceState>{DeviceState::DISCONNECTED, DeviceState::CONNECTING,
                                 DeviceState::READY, DeviceState::UPLOADING, DeviceState::ARMED,
                                 DeviceState::RUNNING, DeviceState::PAUSED, DeviceState::IDLE,
                                 DeviceState::STANDBY, DeviceState::ERROR},
       .require_ready = false,
       .on_failure =
           [this](const std::exception_ptr& error) {
             _session_recorder->record_event(
                 "sequence", "stop_failed",
                 {.success = false, .message = error_text(error).toStdString()});
             if (main_status_label) {
               main_status_label->setText(unconfirmed_stop_run_state());
               main_status_label->setStyleSheet(
                   QStringLiteral("color: #c0392b; font-weight: bold;"));
             }
             // The board may still project: its supervision stays until a Stop is confirmed or
             // a snapshot reads the sequencer stopped.
             if (safety && safety->supervision_on()) _supervision_awaits_stop = true;
           },
       .queue_behind_busy = true});
}

void MainWindow::_stop_pending_otf_job() {
  _record_workspace_audit(QStringLiteral("停止 Pattern"), QStringLiteral("cancel_requested"));
  if (_otf_job_pending()) {
    _stop_requested_during_otf = true;
    _cancel_otf_upload();
  } else {
    _cancel_automatic_calibration();
  }
}

void MainWindow::_submit_waiting_stop() {
  window_log().warning("The job that was to stop the sequence failed: sending the waiting Stop");
  _on_pattern_stop();
}

// ---- DMD block load ----

void MainWindow::_on_sequence_block_load_changed(int minimum_1bit_exposure_us) {
  if (triggers) triggers->set_input_1_minimum_delay(minimum_1bit_exposure_us);
}

void MainWindow::_on_apply_dmd_block_load(const DmdBlockLoadConfig& config) {
  _submit_device_action(
      QStringLiteral("配置DMD Block Load"),
      [config, acceptance = _trigger_acceptance_enabled](DLPC900& controller) {
        return support::Value(hardware::apply_dmd_block_load_checked(
            controller, std::optional<DmdBlockLoadConfig>(config), acceptance));
      },
      {.on_success =
           [this](const support::Value& result) {
             const support::Map& read_back = read_back_mapping(result);
             if (sequence) sequence->set_device_block_load_status(read_back);
             _set_device_state(DeviceState::READY, {.operation = "dmd_block_load_applied"});
             _invalidate_otf_device_cache(QStringLiteral("DMD Block Load changed"),
                                          {.cause = QStringLiteral("DMD Block Load 更改")});
             _after_job_stopped_sequence();
             statusBar()->showMessage(
                 QStringLiteral("DMD Block Load已写入并读回一致；Pattern序列保持停止"));
           },
       .error_title = QStringLiteral("DMD Block Load配置失败")});
}

void MainWindow::_on_read_dmd_block_load() {
  _submit_device_action(
      QStringLiteral("读取DMD Block Load"),
      [](DLPC900& controller) {
        return support::Value(hardware::read_dmd_block_load_checked(controller));
      },
      {.on_success =
           [this](const support::Value& result) {
             const support::Map& read_back = read_back_mapping(result);
             if (sequence) sequence->set_device_block_load_status(read_back);
             statusBar()->showMessage(QStringLiteral("DMD Block Load设备实际值读取完成"));
           },
       .error_title = QStringLiteral("DMD Block Load读取失败"),
       .mark_device_error = false});
}

}  // namespace dlpc900::gui
