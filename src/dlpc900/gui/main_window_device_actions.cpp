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

const support::Map& read_back_mapping(const support::Value& result) {
  if (!result.is_map()) throw TypeError("DMD Block Load read-back result must be a dict");
  return result.as_map();
}

// The test-pattern generator shows its pattern until something replaces it: under any limit there
// is no end, duty cycle or dose to check it against. True when it refused (and said so).
bool refuse_unbounded_test_pattern(MainWindow& window) {
  if (!window._safety_limits_enabled()) return false;
  warning(&window, QStringLiteral("安全限制不允许无限时长测试图案"),
          QStringLiteral("内置测试图案会持续显示，当前没有可验证的结束时刻、镜面占空比和绝对剂量。"
                         "请暂时关闭项目安全限制，或改用带曝光/暗场参数的 OTF 序列。"));
  window._navigate_to_page(QStringLiteral("safety"));
  return true;
}

}  // namespace

support::Value guarded_pattern_start(DLPC900& dmd, const std::function<void()>& before_start,
                                     const std::function<void()>& disarm) {
  try {
    if (before_start) before_start();
    return support::Value(hardware::run_pattern_control_checked(dmd, "start").as_map());
  } catch (...) {
    // An armed supervisor must not keep watching a sequence that never started.
    if (before_start && disarm) disarm();
    throw;
  }
}

void MainWindow::_submit_device_action(const QString& operation, DeviceActionJob job,
                                       DeviceActionOptions options) {
  if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE, operation)) return;
  if (!dmd || (options.require_ready && !_dmd_ready)) return;
  if (!_device_queue || _closing) return;
  const std::set<DeviceState> allowed = options.allowed_states.value_or(
      std::set<DeviceState>{DeviceState::READY, DeviceState::RUNNING, DeviceState::PAUSED});
  try {
    _state_machine.require(allowed, operation.toStdString());
  } catch (const DmdStateError& error) {
    information(this, QStringLiteral("当前设备状态不允许此操作"), QString::fromUtf8(error.what()));
    return;
  }
  if (_is_device_busy()) {
    information(this, QStringLiteral("设备任务正在执行"),
                QStringLiteral("请等待当前设备任务完成后再执行下一项操作。"));
    return;
  }

  if (_status_timer) _status_timer->stop();
  _set_dmd_controls_enabled(false);
  statusBar()->showMessage(QStringLiteral("正在执行：") + operation + QStringLiteral("…"));
  _record_workspace_audit(operation, QStringLiteral("submitted"));
  if (options.before_submit) options.before_submit();

  support::Future<support::Value> future = _device_queue->submit_as(
      operation.toStdString(),
      [job = std::move(job), controller = dmd] { return job(*controller); });
  // Stored before relaying: a job that has already finished is delivered at once.
  _action_future = future;
  // The controls went dark before the job existed; only now does it count as device work that
  // locks identity switching.
  _refresh_collaboration_runtime_lock();
  _relay_device_task<support::Value>(
      future,
      [this, operation, on_success = std::move(options.on_success)](const support::Value& result) {
        _on_device_action_success(operation, result, on_success);
      },
      [this, operation, title = options.error_title,
       mark = options.mark_device_error](const std::exception_ptr& error) {
        _on_device_action_failure(operation, error, title, mark);
      });
}

void MainWindow::_finish_device_action() {
  _action_future.reset();
  _set_dmd_controls_enabled(_dmd_ready);
  if (_auto_connect_enabled) {
    if (_status_timer) _status_timer->start(STATUS_POLL_MS);
    // Runs after the callback, so the first snapshot already sees the callback's state.
    _schedule_status_refresh();
  }
}

void MainWindow::_on_device_action_success(
    const QString& operation, const support::Value& result,
    const std::function<void(const support::Value&)>& on_success) {
  _finish_device_action();
  statusBar()->clearMessage();
  try {
    if (on_success) on_success(result);
  } catch (...) {
    const QString text = error_text(std::current_exception());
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
  _record_workspace_audit(operation, QStringLiteral("accepted"));
  if (statusBar()->currentMessage().isEmpty())
    statusBar()->showMessage(operation + QStringLiteral("完成"));
}

void MainWindow::_on_device_action_failure(const QString& operation,
                                           const std::exception_ptr& error,
                                           const QString& error_title, bool mark_device_error) {
  _finish_device_action();
  const QString text = error_text(error);
  if (operation.contains(QStringLiteral("DMD Block Load")) && sequence)
    sequence->set_device_block_load_status(std::nullopt, text);
  window_log().error("%s failed: %s", operation.toStdString(), text.toStdString());
  _record_workspace_audit(operation, QStringLiteral("failed"),
                          support::Map{{"error", text.toStdString()}});
  if (_connected && mark_device_error)
    _set_device_state(DeviceState::ERROR, {.operation = operation.toStdString() + "_failed"});
  statusBar()->showMessage(operation + QStringLiteral("失败：") + text);
  warning(this, error_title, text);
}

// ---- Display mode ----

void MainWindow::_on_set_mode() {
  if (!dmd || !_dmd_ready) return;
  const std::optional<DisplayMode> requested = selected_mode(mode_combo);
  if (!requested) return;
  const DisplayMode mode = *requested;
  _submit_device_action(
      QStringLiteral("切换显示模式"),
      [mode](DLPC900& controller) {
        return support::Value(
            static_cast<int>(hardware::set_display_mode_checked(controller, mode)));
      },
      {.on_success =
           [this, mode](const support::Value& result) {
             const DisplayMode actual =
                 enum_result(result, mode, static_cast<int>(DisplayMode::PATTERN_ON_THE_FLY));
             const QString previous = _observed_display_mode
                                          ? QString::fromLatin1(enum_name(*_observed_display_mode))
                                          : QStringLiteral("None");
             _set_pattern_pause_latched(false, QStringLiteral("display mode command completed"));
             _invalidate_otf_device_cache(QStringLiteral("display mode command applied: ") +
                                          previous + QStringLiteral(" -> ") +
                                          QString::fromLatin1(enum_name(actual)));
             _set_observed_display_mode(actual, false);
             // Start stays disabled until an upload succeeds.
             if (actual == DisplayMode::PATTERN_ON_THE_FLY) _otf_reload_required = true;
             display_mode_status_label->setText(QStringLiteral("当前显示模式: ") +
                                                mode_text(actual) +
                                                QStringLiteral("（已回读确认）"));
             _set_device_state(DeviceState::READY, {.operation = "display_mode_applied"});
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
                   QStringLiteral("Video input source switched display mode to VIDEO"));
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
                   QStringLiteral("internal test pattern switched display mode to VIDEO"));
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
  if (header_mode_badge) {
    header_mode_badge->setText(QStringLiteral("模式 ") + mode_text(mode));
    header_mode_badge->setStyleSheet(mode_badge_style(true));
  }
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

void MainWindow::_on_pattern_start() {
  if (!dmd || !_dmd_ready) return;
  if (_observed_display_mode == DisplayMode::PATTERN_ON_THE_FLY && _otf_reload_required) {
    information(this, QStringLiteral("需要重新上传 OTF 图案"),
                QStringLiteral("Standby/模式切换后原 OTF 配置不再视为有效。请在“图案设计”页重新"
                               "上传图案。"));
    return;
  }
  std::optional<SafetyRunEstimate> estimate;
  if (_resident_safety_estimate) {
    // The resident frames and rows are those that went out, but the coordinated light and the
    // calibrations may have changed since: the start is judged with those in force now, as a
    // fresh run would be.
    try {
      estimate = _estimate_from_basis(*_resident_safety_estimate);
    } catch (const Error& e) {
      warning(this, QStringLiteral("安全预检无法计算"), QString::fromStdString(e.what()));
      return;
    }
  } else if (_safety_limits_enabled()) {
    // Under limits the sequence starts only with a plan to check.
    warning(this, QStringLiteral("缺少安全运行计划"),
            QStringLiteral("当前驻留图案没有可验证的安全估算。请重新编译、上传并运行 OTF "
                           "序列。"));
    _navigate_to_page(QStringLiteral("safety"));
    return;
  }
  if (estimate && !_accept_safety_preflight(*estimate)) return;
  if (!_ensure_session_started(QStringLiteral("驻留 Pattern 序列启动"), true)) return;
  std::function<void()> before_start;
  std::function<void()> disarm;
  if (estimate) {
    before_start = _make_before_start_callback(*estimate);
    disarm = [page = safety] {
      if (page) page->stop_for_worker();
    };
  }
  _submit_device_action(
      QStringLiteral("启动 Pattern"),
      [before_start, disarm](DLPC900& controller) {
        return guarded_pattern_start(controller, before_start, disarm);
      },
      {.on_success =
           [this, armed = estimate.has_value()](const support::Value&) {
             _set_pattern_pause_latched(false, QStringLiteral("Pattern Start confirmed"));
             _set_device_state(DeviceState::RUNNING, {.operation = "pattern_started"});
             if (armed && safety) safety->begin_runtime();
             statusBar()->showMessage(QStringLiteral("Pattern 已启动并通过错误码检查"));
           },
       .error_title = QStringLiteral("启动失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::READY, DeviceState::PAUSED}});
}

void MainWindow::_on_pattern_pause() {
  if (!dmd || !_dmd_ready) return;
  _submit_device_action(
      QStringLiteral("暂停 Pattern"),
      [](DLPC900& controller) {
        return support::Value(hardware::run_pattern_control_checked(controller, "pause").as_map());
      },
      {.on_success =
           [this](const support::Value&) {
             _set_pattern_pause_latched(true, QStringLiteral("Pattern Pause confirmed"));
             _set_device_state(DeviceState::PAUSED, {.operation = "pattern_paused"});
             if (safety) safety->request_stop_runtime();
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
  if (!dmd || !_connected) return;
  // The controller refuses Pattern Stop in VIDEO mode, where nothing runs, and that refusal must
  // not leave an idle board in ERROR. No device job is in flight here, so the mode the last
  // reading saw is the board's: only a mode known to be VIDEO spares the stop. Otherwise the stop
  // goes out at once, with no read before it that could fail and keep it from being sent.
  const bool known_video = _observed_display_mode == DisplayMode::VIDEO;
  _submit_device_action(
      QStringLiteral("停止 Pattern"),
      [known_video](DLPC900& controller) {
        if (known_video) return support::Value();
        const std::optional<StatusFlags> stopped = hardware::stop_pattern_checked(controller);
        return stopped ? support::Value(stopped->as_map()) : support::Value();
      },
      {.on_success =
           [this](const support::Value& result) {
             const bool video = result.is_null();
             _set_pattern_pause_latched(false, video ? QStringLiteral("device is in VIDEO mode")
                                                     : QStringLiteral("Pattern Stop confirmed"));
             // Nothing ran in VIDEO mode: the mirror stays as the next snapshot finds it.
             if (!video) _set_device_state(DeviceState::READY, {.operation = "pattern_stopped"});
             if (sequence) {
               sequence->set_editing_enabled(true);
               sequence->reset_held_frame();
             }
             if (video) {
               window_log().info(
                   "Pattern Stop: the controller is in VIDEO mode, where no sequence runs");
               statusBar()->showMessage(
                   QStringLiteral("VIDEO 模式：序列已停止，无需发送 Pattern Stop"));
             } else {
               statusBar()->showMessage(QStringLiteral("Pattern 已停止并通过错误码检查"));
               _session_recorder->record_event(
                   "sequence", "stop_confirmed",
                   {.message = "Pattern Stop completed and error code checked"});
             }
             if (integrations) integrations->request_safe_stop();
             if (safety) safety->request_stop_runtime();
             _stop_auto_sequence_session(QStringLiteral("序列已停止，自动停止 Session"));
           },
       .error_title = QStringLiteral("停止失败"),
       .allowed_states = std::set<DeviceState>{DeviceState::READY, DeviceState::RUNNING,
                                               DeviceState::PAUSED, DeviceState::ERROR},
       .require_ready = false});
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
             _invalidate_otf_device_cache(QStringLiteral("DMD Block Load changed"));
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
