// MainWindow facet: the automatic optical calibration sweep. The window gates the request, then
// hands the whole sweep to the device queue as one job that shows each gray level as a full-field
// On-The-Fly pattern while the power meter is sampled; the optics page gets progress and results
// for review. The sweep starts only at the LED current the profile records, as the board last
// confirmed it.
//
// The job reads only what was copied at submission (profile, plan, orientation) and the meter
// handed over as a shared adapter; progress reaches the window as queued signals, and the cancel
// flag is the one shared mutable object.

#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "dlpc900/editor_runs.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/sequence_safety.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

// How long each full-field row shows before it repeats.
constexpr std::int64_t SWEEP_ROW_US = 50000;

// The full-field pattern and its one LUT row that show `gray`.
std::pair<PatternSnapshot, PatternLUTEntry> full_field(int gray, int bit_depth, LEDChannel led) {
  auto roi = std::make_shared<pattern_model::ROI>(
      "rect", support::Map{{"x", 0}, {"y", 0}, {"w", DMD_WIDTH}, {"h", DMD_HEIGHT}});
  roi->name = "Gray " + std::to_string(gray);
  roi->gray_value = gray;
  auto pattern = std::make_shared<const pattern_model::Pattern>(
      "Auto calibration gray " + std::to_string(gray), std::vector<pattern_model::ROIPtr>{roi});
  const PatternLUTEntry row(PatternLUTEntryFields{.pattern_index = 0,
                                                  .exposure_us = SWEEP_ROW_US,
                                                  .dark_time_us = 0,
                                                  .bit_depth = bit_depth,
                                                  .led_select = led,
                                                  .trigger_type = TriggerType::INTERNAL,
                                                  .clear_after_exposure = false,
                                                  .disable_trigger2 = true});
  return {PatternSnapshot{pattern}, row};
}

// What the sweep shows for its supervision: one full-field row at a time, repeating, lit without a
// break; its dose is not priced.
SafetyRunEstimate calibration_sweep_estimate() {
  SafetyRunEstimate estimate;
  estimate.logical_frames = 1;
  estimate.physical_frames = 1;
  estimate.cycle_us = SWEEP_ROW_US;
  estimate.repeat = true;
  estimate.max_dmd_intensity_percent = 100.0;
  return estimate;
}

// The board LED the profile names; nothing for a light the board does not drive.
// The job's checks of the profile and plan, then the sweep with `safe_stop` as its stop.
AutomaticCalibrationResult calibration_sweep(DLPC900& dmd,
                                             const domain::OpticalCalibration& profile,
                                             const AutomaticCalibrationPlan& plan,
                                             PowerMeterAdapter& adapter,
                                             const AutomaticCalibrationJobOptions& options,
                                             const std::function<void()>& safe_stop) {
  const std::optional<LEDChannel> board = profile_led(profile);
  if (!board)
    throw ValueError(
        "当前自动向导只支持 DLPC900 的红/绿/蓝 LED 通道；外部光源需要专用硬件定时适配器。");
  const LEDChannel led = *board;
  const std::string halftone = profile.halftone_algorithm.value_or("");
  const std::int64_t slot_count = profile.pwm_slots.value_or(0);
  const std::string pwm_strategy = profile.pwm_strategy.value_or("");
  const IntensityOutputConfig strategy = IntensityOutputConfig::from_dict(support::Map{
      {"mode", profile.intensity_output_mode},
      {"halftone_algorithm", halftone.empty() ? std::string("bayer8") : halftone},
      {"pwm_slots", slot_count == 0 ? std::int64_t{8} : slot_count},
      {"pwm_strategy", pwm_strategy.empty() ? std::string("balanced") : pwm_strategy}});
  const int bit_depth = static_cast<int>(profile.bit_depth);
  if (strategy.mode == IntensityOutputMode::NATIVE && bit_depth == 1)
    for (std::int64_t gray : plan.gray_values)
      if (gray != 0 && gray != 255)
        throw ValueError(
            "原生 1-bit 输出只能自动标定灰度 0 和 255；若要测量 25%、50% "
            "等中间强度，请选择空间半色调或时间 PWM 输出方式。");

  bool first_start = true;
  const auto display_gray = [&](int gray) {
    const auto [patterns, row] = full_field(gray, bit_depth, led);
    EditorRunOptions run;
    if (std::exchange(first_start, false)) run.before_start = options.before_first_start;
    run.repeat = true;
    run.strategy = strategy;
    run.output_orientation = options.output_orientation;
    run.encoding_cache = options.encoding_cache.get();
    run.residency = options.residency;
    run.progress = [](std::size_t, std::size_t) {};
    run.cancel_event = options.cancel_event;
    // The gray stays on the DMD until the next one replaces it.
    _compile_and_run_editor_sequence(dmd, patterns, {row}, run);
  };
  return run_automatic_calibration(plan, adapter, profile.wavelength_nm.value_or(470.0),
                                   profile.measurement_plane, display_gray, safe_stop,
                                   options.progress, options.cancel_event, options.wait);
}

}  // namespace

AutomaticCalibrationResult _run_automatic_optical_calibration(
    DLPC900& dmd, const domain::OpticalCalibration& profile, const AutomaticCalibrationPlan& plan,
    PowerMeterAdapter& adapter, const AutomaticCalibrationJobOptions& options) {
  // The request may come while a sequence runs: so every failure of the job ends with a Stop, a
  // refusal before the sweep as well as the sweep's own (the sweep stops once itself). A Stop
  // that fails reports its own error instead, and the window learns from `stop_outcome` whether
  // the Stop was confirmed. The controller refuses Stop in VIDEO mode, where nothing runs; that
  // refusal must not hide why the job failed.
  bool stop_attempted = false;
  const auto safe_stop = [&dmd, &stop_attempted, outcome = options.stop_outcome] {
    stop_attempted = true;
    if (outcome) outcome->store(CalibrationStopOutcome::FAILED);
    (void)hardware::stop_pattern_checked(dmd);
    if (outcome) outcome->store(CalibrationStopOutcome::CONFIRMED);
  };
  try {
    return calibration_sweep(dmd, profile, plan, adapter, options, safe_stop);
  } catch (...) {
    if (!stop_attempted) safe_stop();
    throw;
  }
}

void MainWindow::_reject_automatic_calibration(const QString& title, const QString& message) {
  if (optics)
    optics->finish_automatic_calibration(
        std::nullopt, std::make_exception_ptr(ValueError(message.toStdString())));
  warning(this, title, message);
}

void MainWindow::_on_automatic_calibration_requested(
    const domain::OpticalCalibration& profile, const AutomaticCalibrationPlan& plan,
    const std::shared_ptr<PowerMeterAdapter>& meter) {
  if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE,
                                     QStringLiteral("automatic_optical_calibration"))) {
    if (optics)
      optics->finish_automatic_calibration(
          std::nullopt, std::make_exception_ptr(PermissionError("当前身份没有运行 DMD 的权限")));
    return;
  }
  // The typed signal already guarantees the profile and plan types.
  if (!meter) {
    _reject_automatic_calibration(QStringLiteral("功率计适配器无效"),
                                  QStringLiteral("所选功率计未实现完整适配器接口。"));
    return;
  }
  if (meter->simulated()) {
    _reject_automatic_calibration(QStringLiteral("模拟功率计被拒绝"),
                                  QStringLiteral("模拟读数不能生成或验收绝对光学校准。"));
    return;
  }
  if (!dmd || !_dmd_ready) {
    _reject_automatic_calibration(
        QStringLiteral("DMD 未就绪"),
        QStringLiteral("请先连接健康的 DLPC900EVM/DLP6500，再开始自动标定。"));
    return;
  }
  if (!_dmd_info || _dmd_info->model != DMDModel::DLP6500) {
    _reject_automatic_calibration(QStringLiteral("DMD 型号不匹配"),
                                  QStringLiteral("自动标定只允许当前 DLP6500 配置。"));
    return;
  }
  if (_is_device_busy()) {
    _reject_automatic_calibration(QStringLiteral("设备任务正在运行"),
                                  QStringLiteral("请等待当前上传或设备命令完成。"));
    return;
  }
  const DeviceState state = _state_machine.state();
  if (state != DeviceState::READY && state != DeviceState::RUNNING &&
      state != DeviceState::PAUSED) {
    _reject_automatic_calibration(QStringLiteral("当前状态不能自动标定"),
                                  device_state_refusal_text(state, QStringLiteral("自动光学校准")));
    return;
  }
  try {
    plan.validate();
  } catch (const Error& error) {
    _reject_automatic_calibration(QStringLiteral("当前状态不能自动标定"),
                                  QString::fromUtf8(error.what()));
    return;
  }
  // The curve is recorded under the profile's LED current and later prices light only at that
  // current, so it must be measured at it. The sweep sets no current itself.
  if (const std::optional<LEDChannel> led = profile_led(profile)) {
    const std::optional<std::int64_t> confirmed = _confirmed_led_currents.of(*led);
    if (confirmed != profile.led_current_code) {
      const QString name = QString::fromStdString(led_display_name(*led));
      const qint64 wanted = profile.led_current_code;
      _reject_automatic_calibration(
          QStringLiteral("LED 电流与标定不符"),
          confirmed
              ? QStringLiteral("设备确认的%1 LED 电流为 %2，标定记录的 LED 电流为 %3。"
                               "请在设备页把%1 LED 电流设为 %3 并应用 LED 设置，或改正标定的 "
                               "LED 电流，再开始自动标定。")
                    .arg(name)
                    .arg(*confirmed)
                    .arg(wanted)
              : QStringLiteral("%1 LED 电流未经设备确认，标定记录的 LED 电流为 %2。"
                               "请先在设备页把%1 LED 电流设为 %2 并应用 LED 设置，再开始自动标定。")
                    .arg(name)
                    .arg(wanted));
      return;
    }
  }

  const double wavelength = profile.wavelength_nm.value_or(470.0);
  const QStringList lines{
      QStringLiteral("功率计：") + QString::fromStdString(meter->label()),
      QStringLiteral("光源：") + QString::fromStdString(profile.led_channel) +
          QStringLiteral(" · ") + QString::fromStdString(support::format("%g", wavelength)) +
          QStringLiteral(" nm"),
      QStringLiteral("测量平面：") + QString::fromStdString(profile.measurement_plane),
      QStringLiteral("灰度点：%1 个").arg(plan.gray_values.size()),
      QStringLiteral("每点采样：%1 次").arg(plan.samples_per_point),
      QString(),
      QStringLiteral("向导会依次上传并显示全场测试图案，实验光源将实际开启。请确认探头位于样品面、"
                     "量程正确、门盖和急停可用。取消或失败时软件会发送 Pattern Stop。是否继续？")};
  if (question(this, QStringLiteral("确认自动光学校准"), lines.join(QLatin1Char('\n')),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
    if (optics)
      optics->finish_automatic_calibration(
          std::nullopt,
          std::make_exception_ptr(AutomaticCalibrationCancelled("用户取消了自动光学校准")));
    return;
  }

  _automatic_calibration_cancel_event.emplace();
  _automatic_calibration_stop_outcome =
      std::make_shared<std::atomic<CalibrationStopOutcome>>(CalibrationStopOutcome::NOT_SENT);
  if (_status_timer) _status_timer->stop();
  _set_dmd_controls_enabled(false);
  // A sequence playing now stays supervised until the sweep's own Stop is confirmed.
  _invalidate_otf_device_cache(
      QStringLiteral("automatic optical calibration sweep"),
      {.stop_supervision = false, .cause = QStringLiteral("自动光学校准")});
  statusBar()->showMessage(QStringLiteral("自动光学校准：正在准备真实功率计和 DMD…"));
  _record_workspace_audit(QStringLiteral("automatic_optical_calibration"),
                          QStringLiteral("submitted"),
                          support::Map{{"adapter", meter->adapter_id()},
                                       {"profile", profile.calibration_id},
                                       {"plan_sha256", plan.fingerprint()}});

  if (!_device_queue) _device_queue = std::make_unique<hardware::SerialCommandQueue>();
  AutomaticCalibrationJobOptions options;
  options.output_orientation = editor ? normalize_output_orientation(support::Value(
                                            editor->get_output_orientation().toStdString()))
                                      : DEFAULT_OUTPUT_COMPENSATION;
  options.encoding_cache = _otf_encoding_cache;
  options.residency = _otf_device_residency;
  options.progress = [bridge =
                          QPointer<AutomaticCalibrationSignals>(_automatic_calibration_signals)](
                         int done, int total, int gray, std::string_view phase) {
    if (bridge)
      emit bridge->progress(done, total, gray, QString::fromUtf8(phase.data(), phase.size()));
  };
  options.cancel_event = _automatic_calibration_cancel_event->get_token();
  options.wait = _automatic_calibration_wait;
  options.stop_outcome = _automatic_calibration_stop_outcome;
  DeviceJobTracePtr trace = _new_job_trace();
  if (safety && _safety_limits_enabled()) {
    // The sweep lights the DMD like any run: the interlock and the watchdog the project requires
    // watch it from its first Start. Its light falls on the power meter's probe, which measures
    // it, so it is not priced into the experiment's dose, and the dose limits do not judge it.
    workflow::BeforeStartStep arm = tracking_arm(
        [arm = safety->make_requirements_arm(calibration_sweep_estimate())] {
          (void)arm();
          return workflow::FrameBound();
        },
        trace);
    options.before_first_start =
        [arm = std::move(arm),
         bridge = QPointer<AutomaticCalibrationSignals>(_automatic_calibration_signals)] {
          const workflow::FrameBound bound = arm();
          if (bridge) emit bridge->supervision_armed();
          return bound;
        };
  }
  support::Future<AutomaticCalibrationResult> future = _device_queue->submit_as(
      "_run_automatic_optical_calibration",
      [controller = dmd, profile, plan, meter, options, trace, record = _board_record] {
        keep_board_record(*controller, record);
        const DisplayModeWitness witness(*controller, *trace);
        return _run_automatic_optical_calibration(*controller, profile, plan, *meter, options);
      });
  _automatic_calibration_future = future;
  _automatic_calibration_trace = trace;
  _set_device_state(DeviceState::UPLOADING, {.operation = "automatic_optical_calibration"});
  // Delivered on the GUI thread through the window's relay (dropped once the close has begun),
  // then announced by the sweep's own signals. The sweep switches the board to On-The-Fly mode.
  _relay_device_task<AutomaticCalibrationResult>(
      future,
      [this, trace](const AutomaticCalibrationResult& result) {
        _apply_job_display_mode(trace->display_mode);
        emit _automatic_calibration_signals->succeeded(result);
      },
      [this, trace](const std::exception_ptr& error) {
        _apply_job_display_mode(trace->display_mode);
        emit _automatic_calibration_signals->failed(error);
      });
}

void MainWindow::_cancel_automatic_calibration() {
  if (!_automatic_calibration_future || !_automatic_calibration_cancel_event) return;
  _automatic_calibration_cancel_event->request_stop();
  statusBar()->showMessage(
      QStringLiteral("正在取消自动光学校准；等待当前 USB/功率计读取结束后安全 Stop…"));
}

void MainWindow::_on_automatic_calibration_progress(int completed, int total, int gray,
                                                    const QString& phase) {
  if (optics) optics->update_automatic_calibration_progress(completed, total, gray, phase);
  statusBar()->showMessage(QStringLiteral("自动光学校准：%1/%2，灰度 %3，%4")
                               .arg(completed)
                               .arg(total)
                               .arg(gray)
                               .arg(phase));
}

void MainWindow::_on_automatic_calibration_supervision_armed() {
  // Queued before the sweep's completion: the sweep still holds the device.
  if (!safety || !_automatic_calibration_future) return;
  _supervision_awaits_stop = false;
  safety->begin_runtime();
  _refresh_collaboration_runtime_lock();
}

void MainWindow::_finish_automatic_calibration_common() {
  _automatic_calibration_future.reset();
  _automatic_calibration_trace.reset();
  _automatic_calibration_cancel_event.reset();
  _automatic_calibration_stop_outcome.reset();
  // Supervision is left to the outcome: only a confirmed Stop ends it.
  _invalidate_otf_device_cache(
      QStringLiteral("automatic calibration completed"),
      {.stop_supervision = false, .cause = QStringLiteral("自动光学校准")});
  if (_auto_connect_enabled && !_standby_latched) {
    if (_status_timer) _status_timer->start(STATUS_POLL_MS);
    _schedule_status_refresh();
  }
  _refresh_collaboration_runtime_lock();
}

void MainWindow::_on_automatic_calibration_succeeded(const AutomaticCalibrationResult& result) {
  // The job's slot first: whatever follows, the window does not count the sweep busy any more.
  _finish_automatic_calibration_common();
  _set_device_state(DeviceState::READY, {.operation = "automatic_optical_calibration_completed"});
  // The sweep ends with a confirmed Stop.
  _show_run_state(QStringLiteral("序列已停止"), false);
  _end_supervision();
  if (_connected && _dmd_ready) _set_dmd_controls_enabled(true);
  if (optics) optics->finish_automatic_calibration(result);
  _record_workspace_audit(
      QStringLiteral("automatic_optical_calibration"), QStringLiteral("accepted"),
      support::Map{{"adapter", result.adapter_id},
                   {"point_count", static_cast<std::int64_t>(result.points.size())},
                   {"plan_sha256", result.plan_sha256}});
  statusBar()->showMessage(
      QStringLiteral("自动光学校准采集完成；请人工审核曲线、单位和光路后保存标定。"));
}

void MainWindow::_on_automatic_calibration_failed(const std::exception_ptr& error) {
  bool cancelled = false;
  try {
    std::rethrow_exception(error);
  } catch (const AutomaticCalibrationCancelled&) {
    cancelled = true;
  } catch (...) {
  }
  const QString text = error_text(error);
  // The job has come back: its record of the closing Stop is final.
  const CalibrationStopOutcome stop = _automatic_calibration_stop_outcome
                                          ? _automatic_calibration_stop_outcome->load()
                                          : CalibrationStopOutcome::NOT_SENT;
  const bool armed =
      _automatic_calibration_trace && _automatic_calibration_trace->supervision_armed;
  // The job's slot first: whatever follows, the window does not count the sweep busy any more.
  _finish_automatic_calibration_common();
  if (cancelled) {
    _set_device_state(DeviceState::READY, {.operation = "automatic_optical_calibration_cancelled"});
  } else {
    _set_device_state(DeviceState::ERROR, {.operation = "automatic_optical_calibration_failed"});
  }
  if (_connected && _dmd_ready) _set_dmd_controls_enabled(true);
  // A cancelled sweep ends only through its confirmed Stop.
  if (cancelled || stop == CalibrationStopOutcome::CONFIRMED) {
    _show_run_state(QStringLiteral("序列已停止"), false);
    _end_supervision();
  } else {
    _after_unconfirmed_stop(armed, true);
  }
  if (optics) optics->finish_automatic_calibration(std::nullopt, error);
  _record_workspace_audit(QStringLiteral("automatic_optical_calibration"),
                          cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed"),
                          support::Map{{"error", text.toStdString()}});
  if (cancelled) {
    statusBar()->showMessage(QStringLiteral("自动光学校准已取消，Pattern 已停止。"));
  } else {
    // Only a confirmed Stop is claimed; otherwise the calibration gray may still be on the sample.
    const QString still_lit = QStringLiteral(
        "DMD 可能仍在投射图案，照明可能仍然开启。请立即关闭光源或使用急停，检查 USB 连接，"
        "用“安全停止并断开”停止 Pattern 并确认已停止后再重试。");
    QString closing;
    switch (stop) {
      case CalibrationStopOutcome::CONFIRMED:
        closing =
            QStringLiteral("Pattern Stop 已执行；请检查功率计、量程、USB 连接和光路稳定性后重试。");
        break;
      case CalibrationStopOutcome::FAILED:
        closing = QStringLiteral("Pattern Stop 失败：") + still_lit;
        break;
      case CalibrationStopOutcome::NOT_SENT:
        closing = QStringLiteral("Pattern Stop 未发送：") + still_lit;
        break;
    }
    critical(this, QStringLiteral("自动光学校准失败"),
             shown_error_text(error) + QStringLiteral("\n\n") + closing);
  }
}

}  // namespace dlpc900::gui
