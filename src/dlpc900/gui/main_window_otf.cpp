// MainWindow facet: the single-frame On-The-Fly upload, and the one completion path that every
// OTF job of the window (single frame, sequence run, software-step hold) goes through.
//
// One OTF job at a time: `_otf_future` exists and is not done from submission until the
// completion handlers have run. Meanwhile the status poll is stopped, the device controls are
// disabled and the window-modal progress dialog is open; the GUI thread reaches the job only
// through its cancel flag. The job reads nothing but copies taken at submission.

#include <QCheckBox>
#include <QLabel>
#include <QLocale>
#include <QProgressDialog>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "dlpc900/workflow_outcomes.hpp"
#include "dlpc900/workflow_single_frame.hpp"

namespace dlpc900::gui {

namespace {

// Submits one raster as a repeating one-row sequence and closes every OTF job, whatever started
// it. `_on_upload_pattern` checks, encodes and prices the frame, then submits it;
// `_relay_otf_completion` turns the finished future into a succeeded or failed signal, and the
// handlers run `_otf_succeeded` or `_otf_failed` inside `_complete_otf_job`. Members set before
// submission, such as `_pending_safety_estimate` and `_pending_hold_frame_index`, are consumed by
// those handlers. `_finish_otf_job` has to free the slot before a message box opens, since a box
// runs a nested event loop in which another job can begin.
QString grouped(std::int64_t value) { return QLocale(QLocale::English).toString(value); }

// What the failure path needs of any error a job can end with: the device errors carry their
// operation on two separate classes, plain run-time errors carry none.
struct FailureFacts {
  // The raw exception text, kept for the log and the session record; the operator's boxes use
  // `shown`.
  QString text;
  // The text as the operator reads it (a failure of the link or of the board's reply, or the
  // board's refusal, in the operator's words).
  QString shown;
  // Stays empty when the error names no operation, which sends `classify_failure` to its general
  // case.
  QString operation;
  // Three states: true and false come from an error that reports on its recovery, while no value
  // means that the recovery is unknown. `_otf_failed` words each one differently.
  std::optional<bool> recovery_complete;
  // Shared ownership keeps the status readable after the handler that caught the exception has
  // ended.
  std::shared_ptr<const workflow::OTFRollbackStatus> rollback;
  QString recovery_status = QStringLiteral("None");
  std::optional<QString> suggestion;
  bool cancelled = false;
};

// Rethrows the stored exception so that the catch clauses can sort it by type. A null pointer, or
// something that is no std::exception, gives "unknown error".
FailureFacts failure_facts(const std::exception_ptr& error) {
  FailureFacts facts;
  try {
    if (error) std::rethrow_exception(error);
    facts.text = QStringLiteral("unknown error");
  } catch (const DmdCancelledError& e) {
    // This handler stands first so that the broader ones below cannot take a cancellation. The
    // recovery fields keep their defaults here; the cancel path asks `rollback_stop` for the state
    // of the Stop instead.
    facts.cancelled = true;
    facts.text = QString::fromStdString(e.what());
  } catch (const Error& e) {
    facts.text = QString::fromStdString(e.what());
    // The two device error classes each have their own operation() accessor, hence a cast for
    // each. Only the first one also supplies a suggestion, and an empty suggestion counts as none.
    if (const auto* dmd_error = dynamic_cast<const DmdError*>(&e)) {
      if (dmd_error->operation()) facts.operation = QString::fromStdString(*dmd_error->operation());
      if (dmd_error->suggestion() && !dmd_error->suggestion()->empty())
        facts.suggestion = QString::fromStdString(*dmd_error->suggestion());
    } else if (const auto* command_error = dynamic_cast<const DLPC900CommandError*>(&e)) {
      if (command_error->operation())
        facts.operation = QString::fromStdString(*command_error->operation());
    }
    facts.recovery_complete = e.recovery_complete();
    facts.rollback = e.recovery_status();
    if (e.recovery_status())
      facts.recovery_status = QString::fromStdString(e.recovery_status()->to_string());
  } catch (const std::exception& e) {
    facts.text = QString::fromStdString(e.what());
  } catch (...) {
    facts.text = QStringLiteral("unknown error");
  }
  // Not every error has a wording for the operator; without one the raw text is shown, so `shown`
  // is filled in either case.
  const std::optional<std::string> shown = device_failure_text(error);
  facts.shown = shown ? QString::fromStdString(*shown) : facts.text;
  return facts;
}

// What a rollback whose Stop was confirmed left on the board, from its read-back: the safe
// baseline only when the board holds all 15 blocks with TRIG_IN_1 at 105 µs or more; otherwise the
// block load and TRIG_IN_1 as the board reports them (a rollback without block restore keeps
// the reduced strip the failed upload found).
QString stopped_board_text(const workflow::OTFRollbackStatus* rollback) {
  if (rollback && rollback->holds_safe_full_array())
    return QStringLiteral("已确认Stop，并按安全顺序恢复TRIG_IN_1与全部15块。");
  // Both pointers refer into `rollback` and are null when there is no rollback or its read-back
  // failed. They are valid only while the caller keeps the status alive.
  const workflow::DmdBlockSelection* blocks =
      rollback && rollback->block_load_read_back ? &*rollback->block_load_read_back : nullptr;
  const TriggerInput1Config* trigger = rollback && rollback->trigger_input_1_read_back
                                           ? &*rollback->trigger_input_1_read_back
                                           : nullptr;
  QString text = QStringLiteral("已确认Stop；设备读回 DMD Block Load：");
  text +=
      blocks
          ? QStringLiteral("起始块 %1，共 %2 块").arg(blocks->start_block).arg(blocks->block_count)
          : QStringLiteral("读取失败");
  text += QStringLiteral("；TRIG_IN_1：");
  text += trigger ? QStringLiteral("%1 µs，%2")
                        .arg(trigger->delay_us)
                        .arg(trigger->falling_edge ? QStringLiteral("下降沿")
                                                   : QStringLiteral("上升沿"))
                  : QStringLiteral("读取失败");
  // The order of the cases matters. Unknown blocks come first, then a reduced load, for example 8
  // of 15. What remains is a full load that did not count as the safe baseline, so the last text
  // can blame TRIG_IN_1 alone.
  if (!blocks)
    text += QStringLiteral("。无法确认DMD活动块。");
  else if (blocks->block_count < DLP6500_DMD_BLOCKS)
    text += QStringLiteral("。未恢复全部15块。");
  else
    text += QStringLiteral("。TRIG_IN_1未读回≥105 µs：请在其读回≥105 µs前不要启动Pattern。");
  return text;
}

// The title heads the operator's box and status line. `session_action` names both the session
// event and the operation passed with the device state change.
struct FailureClass {
  QString title;
  const char* session_action;
};

// Matches fragments of the operation name, case-sensitively, and the first hit wins. A name
// holding both "upload" and "start" is therefore an upload failure, and a block-load step is
// recognised before anything else. Reordering the tests changes how such names are reported.
FailureClass classify_failure(const QString& operation) {
  if (operation.contains(QLatin1String("block_load")))
    return {QStringLiteral("DMD Block Load配置失败"), "block_load_failed"};
  if (operation.contains(QLatin1String("trigger_input_1")) ||
      operation.contains(QLatin1String("external_trigger")))
    return {QStringLiteral("TRIG_IN_1配置失败"), "trigger_input_failed"};
  if (operation.contains(QLatin1String("upload")))
    return {QStringLiteral("OTF图案上传失败"), "pattern_upload_failed"};
  if (operation.contains(QLatin1String("start")) || operation.contains(QLatin1String("running")))
    return {QStringLiteral("OTF序列启动失败"), "sequence_start_failed"};
  if (operation.contains(QLatin1String("lut")))
    return {QStringLiteral("OTF LUT配置失败"), "lut_configuration_failed"};
  return {QStringLiteral("OTF事务失败"), "transaction_failed"};
}

// A mode not listed here is shown under its internal name, so a new mode still appears in the
// messages.
QString reuse_label(const std::string& mode) {
  if (mode == "full_upload") return QStringLiteral("完整图像上传");
  if (mode == "lut_only") return QStringLiteral("复用驻留图像，仅更新 0x1A34/0x1A31");
  if (mode == "lut_reorder") return QStringLiteral("复用驻留图像，仅执行 0x1A32 Reorder");
  return QString::fromStdString(mode);
}

}  // namespace

// Answers whether the failed job's rollback stopped the board. No value means that the error
// carries no rollback status, and callers treat that differently from an unconfirmed Stop: the
// cancel path then reports that no Stop was sent. A null error also gives no value.
std::optional<RollbackStop> rollback_stop(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Error& e) {
    const std::shared_ptr<const workflow::OTFRollbackStatus>& status = e.recovery_status();
    if (!status) return std::nullopt;
    RollbackStop stop{.confirmed = status->stop_ok};
    // The loop picks out the Stop entry from the list of rollback failures, and only when the Stop
    // is unconfirmed. With several such entries the last one stays.
    for (const std::string& failure : status->failures)
      if (!stop.confirmed && failure.starts_with("Stop失败"))
        stop.failure = QString::fromStdString(failure);
    // When the Stop's own exception was kept, its text in the operator's wording replaces the
    // entry found above.
    if (!stop.confirmed && status->stop_error)
      stop.failure = QStringLiteral("Stop失败：") + shown_error_text(status->stop_error);
    return stop;
  } catch (...) {
  }
  return std::nullopt;
}

// Shared by the cancel and failure paths. The bracketed reason is left out when `rollback_stop`
// found no text for it.
QString unconfirmed_rollback_stop_text(const RollbackStop& stop) {
  return QStringLiteral("自动安全恢复未完成：回滚的 Pattern Stop 未确认") +
         (stop.failure.isEmpty() ? QString()
                                 : QStringLiteral("（") + stop.failure + QStringLiteral("）")) +
         QStringLiteral(
             "。DMD 可能仍在投射图案，照明可能仍然开启：请立即关闭光源或使用急停，"
             "然后点击“停止”，确认 Pattern 已停止后再继续。");
}

// Turns false as soon as the future is done, which can be before the completion handlers have run.
// `_otf_future` itself stays set until `_finish_otf_job` resets it.
bool MainWindow::_otf_job_pending() const { return _otf_future && !_otf_future->done(); }

// Combines the ticked boxes as flags; a checkbox that does not exist counts as unticked. With
// nothing ticked the result is blue, so callers never receive NONE.
LEDChannel MainWindow::_selected_led_channels() const {
  LEDChannel leds = LEDChannel::NONE;
  if (led_r_chk && led_r_chk->isChecked()) leds = leds | LEDChannel::RED;
  if (led_g_chk && led_g_chk->isChecked()) leds = leds | LEDChannel::GREEN;
  if (led_b_chk && led_b_chk->isChecked()) leds = leds | LEDChannel::BLUE;
  return leds == LEDChannel::NONE ? LEDChannel::BLUE : leds;
}

// Captures the relay and the bridge, not the window, because the callback runs as part of the job
// and must not touch window members.
std::function<void(std::size_t, std::size_t)> MainWindow::_otf_progress_callback() const {
  return [relay = _relay, bridge = _otf_signals](std::size_t sent, std::size_t total) {
    relay->emit_guarded(
        [&] { emit bridge->progress(static_cast<int>(sent), static_cast<int>(total)); });
  };
}

// `maximum` is in bytes, the same unit that `_on_otf_progress` passes to setValue.
void MainWindow::_open_otf_progress_dialog(const QString& title, const QString& label,
                                           int maximum) {
  auto* dialog = new QProgressDialog(label, QStringLiteral("取消并安全停止"), 0, maximum, this);
  dialog->setObjectName(QStringLiteral("otf_progress_dialog"));
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setMinimumDuration(0);
  // With auto-close or auto-reset on, the dialog would vanish at the last byte, although
  // validation and start still follow. It is closed by `_finish_otf_job` instead.
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  dialog->setValue(0);
  connect(dialog, &QProgressDialog::canceled, this, &MainWindow::_cancel_otf_upload);
  dialog->show();
  _otf_progress_dialog = dialog;
}

// Every check up to the session question returns before the resident images, the job members or
// the device state are touched. After those checks the order is fixed: set the job's members, stop
// the poll, submit, set UPLOADING, relay the completion.
void MainWindow::_on_upload_pattern(const QByteArray& raster) {
  if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE,
                                     QStringLiteral("upload_single_frame_otf")))
    return;
  // After certain failures `_otf_error_recovery_allowed` admits an upload although the device is
  // not ready. The same flag adds ERROR to the permitted states below; without both, a new upload
  // could not lead out of the error state.
  if (!dmd || !(_dmd_ready || _otf_error_recovery_allowed)) {
    warning(this, QStringLiteral("DMD 未就绪"),
            QStringLiteral("请确认 DLPC900EVM 已连接、DLP6500 型号匹配且初始化完成。"));
    return;
  }
  std::set<domain::DeviceState> allowed{domain::DeviceState::READY, domain::DeviceState::RUNNING,
                                        domain::DeviceState::PAUSED};
  if (_otf_error_recovery_allowed) allowed.insert(domain::DeviceState::ERROR);
  if (!allowed.contains(_state_machine.state())) {
    information(this, QStringLiteral("当前设备状态不能上传"),
                device_state_refusal_text(_state_machine.state(), QStringLiteral("单帧 OTF 上传")));
    return;
  }
  if (_otf_job_pending()) {
    information(this, QStringLiteral("OTF 上传正在进行"),
                QStringLiteral("请等待当前上传完成，或点击进度窗口中的“取消”。"));
    return;
  }
  if (_refuse_start_while_busy(QStringLiteral("单帧 OTF 上传"))) return;
  if (!_dmd_info || _dmd_info->model != DMDModel::DLP6500) {
    warning(this, QStringLiteral("DMD 型号不匹配"),
            QStringLiteral("当前单帧 OTF 链路仅允许 DLP6500 固件。"));
    return;
  }
  // Only matters when accessories are set to follow OTF automatically and at least one is enabled.
  // They must be ARMED before the upload, since a job with accessories expects them to be running
  // by the time the DMD starts.
  if (integrations && integrations->is_auto_enabled() && integrations->has_enabled_devices() &&
      integrations->state() != CoordinationState::ARMED) {
    information(this, QStringLiteral("外设尚未 ARMED"),
                QStringLiteral("已启用“随 OTF 自动协同”。请先到“外设协同”页点击“连接、配置并 "
                               "Arm”，确认状态为 ARMED 后再上传。"));
    return;
  }

  // Encoding, on this thread through the shared cache.
  const std::int64_t software_started_ns = monotonic_ns();
  support::Image decoded;
  std::optional<EncodedOTFImage> encoded;
  try {
    decoded = from_dmd_raster(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raster.constData()),
                                      static_cast<std::size_t>(raster.size())));
    // The prefix keeps single-frame entries apart from other entries of the shared cache whose key
    // comes from the same image.
    const std::string key =
        std::string(SINGLE_FRAME_CACHE_KEY_PREFIX) + pattern_cache_key(decoded, 1, false);
    if (auto cached = _otf_encoding_cache->get(key)) {
      encoded = std::move(cached);
    } else {
      // On a miss the encoding is stored and also kept in `encoded`, which is still needed for its
      // size and name and is moved into the job at the end.
      encoded = encode_single_bit_pattern_optimized(decoded);
      _otf_encoding_cache->put(key, *encoded);
    }
  } catch (const std::exception& e) {
    critical(this, QStringLiteral("OTF 图案编码失败"), QString::fromStdString(e.what()));
    return;
  }
  // Nanoseconds to milliseconds: 12,500,000 ns gives 12.5. The span covers decoding and the cache
  // lookup too, so a cache hit shows up as a small number, not as zero.
  const double encode_ms = static_cast<double>(monotonic_ns() - software_started_ns) / 1e6;

  const LEDChannel leds = _selected_led_channels();
  // One row of 1-bit depth shown for 50,000 µs, that is 50 ms. The safety row below takes its
  // exposure and dark time from this object, so the estimate and the upload describe the same
  // timing.
  const PatternDisplayLUTDefinition definition(
      {.lut_index = 0, .exposure_us = 50000, .bit_depth = 1, .led_select = leds});
  SafetyEstimateBasis basis;
  SafetyRunEstimate estimate;
  try {
    // A single non-zero byte is enough to count the frame as lit. The estimate then uses 100
    // percent as its peak intensity, and 0 percent only for an entirely black raster.
    const bool lit = std::any_of(decoded.data(), decoded.data() + decoded.size_bytes(),
                                 [](std::uint8_t v) { return v != 0; });
    const PatternLUTEntry row({.pattern_index = 0,
                               .exposure_us = definition.exposure_us(),
                               .dark_time_us = definition.dark_time_us(),
                               .bit_depth = 1,
                               .led_select = leds,
                               .trigger_type = TriggerType::INTERNAL,
                               .clear_after_exposure = false,
                               .disable_trigger2 = true});
    // A raster claims no dose.
    basis = {.rows = {row},
             .strategy = IntensityOutputConfig{},
             .repeat = true,
             .max_dmd_intensity_percent = lit ? 100.0 : 0.0,
             .prices_dose = false};
    // The basis is kept alongside the estimate because it can be priced again later with other
    // optics, as the calibration check does.
    estimate = _estimate_from_basis(basis);
  } catch (const ValueError& e) {
    warning(this, QStringLiteral("安全预检无法计算"), QString::fromStdString(e.what()));
    return;
  } catch (const TypeError& e) {
    warning(this, QStringLiteral("安全预检无法计算"), QString::fromStdString(e.what()));
    return;
  }
  if (!_accept_safety_preflight(estimate)) return;
  // Asked before anything changes: a run refused here leaves the resident content startable.
  if (!_ensure_session_started(QStringLiteral("单帧 OTF 上传"), false)) return;

  // The checks are over and from here on the window's state changes. The job kind is read again by
  // the progress text and by both completion handlers.
  _otf_job_kind = QStringLiteral("单帧");
  _otf_progress_estimator.reset(static_cast<std::int64_t>(encoded->blob().size()));
  _set_pattern_pause_latched(false, QStringLiteral("single-frame upload"));
  // A sequence playing now stays supervised until this job's own Stop is confirmed: its rollback,
  // or the arm of the new run, ends that supervision.
  _invalidate_otf_device_cache(QStringLiteral("single-frame upload replaces resident OTF images"),
                               {.require_reload = true,
                                .stop_supervision = false,
                                .cause = QStringLiteral("单帧上传替换驻留图像")});
  // Pending until the job ends: success moves it to `_resident_safety_estimate`, failure discards
  // it. Meanwhile a calibration change is judged against it.
  _pending_safety_estimate = basis;
  const QString compression = QString::fromStdString(encoded->compression_name());
  const auto byte_count = static_cast<std::int64_t>(encoded->blob().size());
  _session_recorder->record_event(
      "otf", "single_frame_upload_started",
      {.details = {{"compression", compression.toStdString()},
                   {"bytes", byte_count},
                   {"output_orientation", editor->get_output_orientation().toStdString()}}});

  // A stop request cannot be withdrawn from its source, so every job gets a new one. Reusing the
  // old source would cancel the next upload at once.
  _otf_cancel_event.emplace();
  _open_otf_progress_dialog(
      QStringLiteral("DLP6500 OTF 单帧上传"),
      QStringLiteral("正在上传 ") + compression + QStringLiteral(" OTF 图案…"),
      static_cast<int>(byte_count));
  // `_finish_otf_job` restarts the timer and re-enables the controls, so this job has to reach a
  // completion handler for the window to become usable again.
  _status_timer->stop();
  _set_dmd_controls_enabled(false);
  statusBar()->showMessage(
      QStringLiteral("OTF 上传开始：") + compression + QStringLiteral("，") + grouped(byte_count) +
      QStringLiteral(" 字节；504 字节分块连续发送，整幅图完成后统一检查错误码"));

  workflow::SingleFrameOptions options;
  options.repeat = true;
  options.progress = _otf_progress_callback();
  options.cancel_event = _otf_cancel_event->get_token();
  options.residency = _otf_device_residency;
  // Hands the job the estimate that the operator has just accepted, for use right before the
  // start.
  options.before_start = _make_before_start_callback(estimate);
  options.encode_duration_ms = encode_ms;
  options.software_started_ns = software_started_ns;
  // The encoded image is moved into the callable, and the definition is copied into it. `encoded`
  // must not be read after this point.
  _submit_otf_job<workflow::SingleFrameOptions>(
      "run_single_frame_otf", std::move(options),
      [image = std::move(*encoded), definition](DLPC900& controller,
                                                const workflow::SingleFrameOptions& options) {
        return workflow::run_single_frame_otf(controller, image, definition, options);
      });
  // Must come before the relay call. A job that is already finished can be delivered directly
  // inside that call, and its handler sets the final state; set afterwards, UPLOADING would
  // overwrite READY or RUNNING.
  _set_device_state(domain::DeviceState::UPLOADING, {.operation = "upload_single_frame_otf"});
  _relay_otf_completion(*_otf_future);
}

// Takes the future by value: a direct delivery runs `_finish_otf_job`, which resets the window's
// own `_otf_future` while this function is still using its copy.
void MainWindow::_relay_otf_completion(support::Future<workflow::OTFRunResult> future) {
  // Counted before the callback is attached, so this job is already included when the callback
  // asks how many completions are on their way. That is why the comparison is with 1 and not 0.
  note_completion_relayed(_device_task_signals);
  future.add_done_callback(
      [relay = _relay, bridge = _otf_signals, order = _device_task_signals,
       gui_thread = thread()](const support::Future<workflow::OTFRunResult>& done) {
        std::exception_ptr failure;
        // Asking a future for its exception can itself throw. Whatever is thrown is then delivered
        // as the job's failure, so the job still gets a completion.
        try {
          failure = done.exception();
        } catch (...) {
          failure = std::current_exception();
        }
        OTFRunResultPtr result;
        // The result is copied into a shared constant object that the signal can carry after the
        // future is gone.
        if (!failure) result = std::make_shared<const workflow::OTFRunResult>(done.result());
        const auto emit_outcome = [&] {
          if (failure) {
            emit bridge->failed(failure);
          } else {
            emit bridge->succeeded(result);
          }
        };
        if (QThread::currentThread() == gui_thread) {
          // A detached relay means that nobody is left to receive the completion, so it is
          // dropped.
          if (!relay->attached()) return;
          // Finished before it was relayed: behind any completion still on its way, as a job's
          // completion must never overwrite that of a job sent after it.
          if (completions_on_their_way(order) > 1) {
            QMetaObject::invokeMethod(
                bridge,
                [relay, bridge, failure, result] {
                  // Checked again because the relay may have been detached between queueing this
                  // call and running it.
                  if (!relay->attached()) return;
                  if (failure) {
                    emit bridge->failed(failure);
                  } else {
                    emit bridge->succeeded(result);
                  }
                },
                Qt::QueuedConnection);
            return;
          }
          // Delivered directly: the handlers open boxes with nested event loops, which must not run
          // under the relay's lock.
          emit_outcome();
          return;
        }
        // A callback on any other thread emits through the relay's guard.
        relay->emit_guarded(emit_outcome);
      });
}

// Progress signals can still arrive after `_finish_otf_job` has cleared the dialog; they are
// ignored.
void MainWindow::_on_otf_progress(int sent_bytes, int total_bytes) {
  if (!_otf_progress_dialog) return;
  const UploadProgressSample sample = _otf_progress_estimator.update(sent_bytes, total_bytes);
  // The total reported by the job replaces the size that the dialog was opened with.
  _otf_progress_dialog->setMaximum(total_bytes);
  // Widened to 64 bits before multiplying, because 30,000,000 bytes times 100 no longer fits an
  // int. A quarter sent, 1,500,000 of 6,000,000, gives 25; a total of zero counts as finished.
  const std::int64_t percent =
      total_bytes > 0 ? static_cast<std::int64_t>(sent_bytes) * 100 / total_bytes : 100;
  QString rate = QStringLiteral("正在测速");
  if (sample.bytes_per_second) {
    // Adding 0.5 before the cast rounds to the nearest second, and a missing estimate counts as
    // zero. With 75.4 s left the value is 75, displayed as 01:15.
    const auto remaining = std::max<std::int64_t>(
        0, static_cast<std::int64_t>(sample.eta_seconds.value_or(0.0) + 0.5));
    rate = QString::number(*sample.bytes_per_second / 1048576.0, 'f', 2) +
           QStringLiteral(" MiB/s · 剩余 ") +
           QStringLiteral("%1:%2")
               .arg(remaining / 60, 2, 10, QLatin1Char('0'))
               .arg(remaining % 60, 2, 10, QLatin1Char('0'));
  }
  _otf_progress_dialog->setLabelText(
      QStringLiteral("正在上传 OTF ") + _otf_job_kind + QStringLiteral("… ") + grouped(sent_bytes) +
      QStringLiteral("/") + grouped(total_bytes) + QStringLiteral(" 字节\n") + rate);
  statusBar()->showMessage(QStringLiteral("OTF 上传进度：") + QString::number(percent) +
                           QStringLiteral("% · ") + rate);
  // Last: a window-modal dialog runs the event loop here, which may complete the job.
  _otf_progress_dialog->setValue(sent_bytes);
}

// Only raises the flag and changes the texts. The job notices the request on its own thread, and
// the slot stays taken until its completion arrives, which may still be a success if the request
// came too late.
void MainWindow::_cancel_otf_upload() {
  if (_otf_cancel_event) _otf_cancel_event->request_stop();
  if (_otf_progress_dialog)
    _otf_progress_dialog->setLabelText(QStringLiteral("正在结束当前数据块并向 DLPC900 发送 Stop…"));
  statusBar()->showMessage(QStringLiteral("正在取消 OTF 上传并安全停止…"));
}

// Frees the job slot. Handlers must copy what they still need from the trace beforehand and must
// have settled `_dmd_ready`, since the controls are re-enabled from it.
void MainWindow::_finish_otf_job() {
  if (_otf_progress_dialog) {
    QProgressDialog* dialog = _otf_progress_dialog;
    // Closing must not count as the operator's cancel.
    dialog->disconnect(this);
    dialog->close();
    // Deferred deletion is required: this can run from the event loop inside the dialog's own
    // setValue call, and deleting the dialog directly would destroy an object whose method is
    // still executing.
    dialog->deleteLater();
  }
  _otf_progress_dialog = nullptr;
  _otf_cancel_event.reset();
  _otf_future.reset();
  _otf_job_trace.reset();
  _otf_progress_estimator.reset();
  if (dmd) _set_dmd_controls_enabled(_dmd_ready);
  _status_timer->start(STATUS_POLL_MS);
}

void MainWindow::_complete_otf_job(const std::function<void()>& completion) {
  // Remembered as the identity of this job. If the completion has already freed the slot, or
  // another job has taken it, the comparison fails and that job is left alone.
  const DeviceJobTracePtr trace = _otf_job_trace;
  try {
    completion();
  } catch (...) {
    // Still this job's slot (a box of the completion may have let another job begin): cleared,
    // or the window would count the device busy for good.
    if (_otf_future && _otf_job_trace == trace) _finish_otf_job();
    _report_completion_failure(QStringLiteral("OTF 任务"), std::current_exception());
  }
}

void MainWindow::_on_otf_succeeded(const OTFRunResultPtr& result) {
  _complete_otf_job([&] { _otf_succeeded(result); });
}

void MainWindow::_on_otf_failed(const std::exception_ptr& error) {
  _complete_otf_job([&] { _otf_failed(error); });
}

// Three outcomes: the start was accepted but running was never observed, a finite internal
// sequence has already ended, or the sequence is running. In each the resident bookkeeping is
// updated and the slot freed before any box opens.
void MainWindow::_otf_succeeded(const OTFRunResultPtr& result) {
  if (!result) {
    // A missing result is treated as a failure, so the job is still cleaned up.
    _otf_failed(std::make_exception_ptr(RuntimeError("unexpected OTF result: None")));
    return;
  }
  // This copy keeps the trace alive after `_finish_otf_job` drops the member; `completing` holds
  // only a raw pointer to it.
  const DeviceJobTracePtr trace = _otf_job_trace;
  const CompletingJob<DeviceJobTrace> completing(_completing_trace, trace.get());
  // Read and cleared in one step, so that a Stop asked for during this job cannot carry over to
  // the next one. It is acted on only if the sequence is still running.
  const bool stop_asked = std::exchange(_stop_requested_during_otf, false);
  const workflow::OTFRunResult& run = *result;
  const bool auto_accessories =
      integrations && integrations->is_auto_enabled() && integrations->has_enabled_devices();
  const QString patterns_text = QString::number(run.pattern_count);
  const QString images_text = QString::number(run.image_count);

  support::List compression_names;
  for (const auto& name : run.compression_names) compression_names.push_back(name);
  const auto performance_details = [&] {
    return support::Map{
        {"job_kind", _otf_job_kind.toStdString()},
        {"transferred_bytes", run.transferred_bytes},
        {"chunk_count", run.chunk_count},
        {"pattern_count", run.pattern_count},
        {"image_count", run.image_count},
        {"display_mode", std::string(enum_name(run.display_mode))},
        {"compression_names", compression_names},
        {"reuse_mode", run.reuse_mode},
        {"connection_generation", run.connection_generation},
        {"encoded_bytes", run.encoded_bytes},
        {"uncompressed_bytes", run.uncompressed_bytes},
        {"performance", run.timings.to_dict()},
        {"encoding_cache", _otf_encoding_cache->stats()},
    };
  };
  // Has to run before `_finish_otf_job`, which enables the controls according to the ready flag
  // set here. A started upload also lifts the reload mark and ends the permission to upload from
  // an error state.
  const auto mark_resident = [&] {
    _set_dmd_ready(true);
    _otf_error_recovery_allowed = false;
    _otf_reload_required = false;
    _set_pattern_pause_latched(false, QStringLiteral("OTF started"));
  };

  // 1. Start accepted, completion unconfirmed.
  if (workflow::take_pending_external_result(run)) {
    mark_resident();
    // The sequence has stopped, but its images are still on the board. The estimate and the LUT
    // playback are therefore kept for the resident content, while supervision is ended and not
    // begun.
    _resident_safety_estimate = _pending_safety_estimate;
    _resident_lut_playback = run.lut_playback;
    _pending_safety_estimate.reset();
    if (safety) _end_supervision();
    _set_device_state(domain::DeviceState::READY,
                      {.operation = "otf_external_start_accepted_completion_unconfirmed"});
    _pending_hold_frame_index.reset();
    _finish_otf_job();
    support::Map details = performance_details();
    details.set("sequencer_running_observed", false);
    details.set("completion_confirmed", false);
    details.set("outcome", "start_accepted_clean_stop_before_observation");
    if (_session_recording_policy.auto_record_otf_performance)
      _otf_performance_log->record_event("upload_start_accepted_completion_unconfirmed", true, "",
                                         details);
    _session_recorder->record_event("otf", "start_accepted_completion_unconfirmed",
                                    {.details = details});
    // Recorded as unsuccessful because running was never seen, which leaves the accessories' own
    // records to be compared.
    if (auto_accessories)
      _session_recorder->record_event(
          "integration", "dmd_running_not_observed",
          {.success = false,
           .message = "DMD Start 已接受，但未观察到 RUNNING；请核对外设记录",
           .details = {{"completion_confirmed", false}}});
    if (session_tab) session_tab->refresh();
    _set_observed_display_mode(run.display_mode);
    if (main_status_label)
      main_status_label->setText(
          QStringLiteral("运行状态: Start 已接受 · 外部单次完成未确认 · READY"));
    statusBar()->showMessage(
        QStringLiteral("OTF Start 已接受；序列在首次状态读取前停止，完成需由 TRIG_OUT/DAQ 确认。"));
    window_log().info(
        "OTF external finite sequence stopped cleanly before first running sample; completion "
        "remains unconfirmed: patterns=%s images=%s",
        run.pattern_count, run.image_count);
    information(
        this, QStringLiteral("OTF Start 已接受；完成状态未确认"),
        QStringLiteral(
            "DLPC900 已接受 Start，随后在首次 USB 状态读取前回到干净的停止状态。\n\n"
            "这通常表示非循环外部触发序列已经很快执行完，但软件没有观察到 RUNNING，也没有 "
            "TRIG_OUT/DAQ 帧计数证据，因此不会把它误报为“已确认完成”。\n\n"
            "未检测到持续的 Sequencer Abort、Sequencer Error 或命令错误。如需确认每一帧，请查看 "
            "TRIG_OUT_1/2、DAQ 标记或示波器记录。"));
    return;
  }

  // 2. and 3.: a finite internal sequence that already ended, or a confirmed running one.
  const bool finite = !run.sequencer_running;
  // A sequence that has already ended goes to READY with a suffix on the operation name, so the
  // state history tells it apart from one that is running.
  const auto state_change = [&](domain::DeviceState running_state, const std::string& operation) {
    if (finite) {
      _set_device_state(domain::DeviceState::READY,
                        {.operation = operation + ":finite_internal_completed"});
    } else {
      _set_device_state(running_state, {.operation = operation});
    }
  };
  mark_resident();
  state_change(domain::DeviceState::RUNNING, "otf_started");
  // The pending price now belongs to the content on the board. This precedes begin_runtime, so the
  // resident estimate is in place when supervision starts.
  _resident_safety_estimate = _pending_safety_estimate;
  _resident_lut_playback = run.lut_playback;
  _pending_safety_estimate.reset();
  _supervision_awaits_stop = false;
  // Supervision of elapsed time begins only for a sequence confirmed as running; a finished one
  // has nothing left to supervise.
  if (!finite && safety) safety->begin_runtime();
  // Copied before the slot is released, as a job started later may overwrite the members. Clearing
  // the hold index also keeps the next job from being taken for a software step.
  const QString job_kind = _otf_job_kind;
  const std::optional<int> hold_index = _pending_hold_frame_index;
  _pending_hold_frame_index.reset();
  _finish_otf_job();

  window_log().info(
      "OTF running: bytes=%d chunks=%d patterns=%d images=%d mode=%s reuse=%s generation=%d "
      "encode=%.3fms usb=%.3fms validate=%.3fms start=%.3fms total=%.3fms",
      run.transferred_bytes, run.chunk_count, run.pattern_count, run.image_count,
      std::string(enum_name(run.display_mode)), run.reuse_mode, run.connection_generation,
      run.timings.t_encode_ms(), run.timings.t_usb_ms(), run.timings.t_validate_ms(),
      run.timings.t_start_ms(), run.timings.software_total_ms());
  const support::Map details = performance_details();
  if (_session_recording_policy.auto_record_otf_performance)
    _otf_performance_log->record_event("upload_and_start_succeeded", true, "", details);
  _session_recorder->record_event("otf", "upload_and_start_succeeded", {.details = details});
  if (session_tab) session_tab->refresh();
  // Software-step holds are left out, so stepping through frames does not write an accessory event
  // for each step.
  if (!hold_index && auto_accessories) {
    const bool accessories_running = integrations->state() == CoordinationState::RUNNING;
    _session_recorder->record_event(
        "integration", "started_before_dmd",
        {.success = accessories_running,
         .message = accessories_running ? "外设已在DMD Start前进入RUNNING" : "外设未确认RUNNING"});
  }
  _set_observed_display_mode(run.display_mode);
  if (stop_asked && !finite) {
    // The Stop asked for during the job came after its last look at the cancel request: the run
    // that started is stopped at once.
    statusBar()->showMessage(
        QStringLiteral("OTF 已启动，但运行前已请求停止：正在发送 Pattern Stop"));
    window_log().warning("A Stop was asked for during the OTF job that started: sending it now");
    _on_pattern_stop();
    return;
  }

  const QString reuse = reuse_label(run.reuse_mode);
  // Plain digits: only the submission and progress texts group their byte counts.
  const QString bytes_text = QString::number(run.transferred_bytes);
  if (finite) {
    const QString run_state = QStringLiteral("运行状态: 内部定时单次序列已完成 · READY");
    const QString status = QStringLiteral("OTF 内部定时单次序列已正常完成；设备已回到 READY。");
    if (main_status_label) main_status_label->setText(run_state);
    statusBar()->showMessage(status);
    information(this, QStringLiteral("OTF 单次序列执行完成"),
                QStringLiteral("DLPC900 已接受 Start；该纯内部定时单次序列短于首次 USB "
                               "状态读取时间，当前已正常完成并回到 READY。\n\n未检测到持续的 "
                               "Sequencer Abort、Sequencer Error 或命令错误。"));
    if (safety) _end_supervision();
    _set_pattern_pause_latched(false, QStringLiteral("OTF one-shot completed"));
    // The box above ran an event loop with the status poll active again, so the state, label and
    // status text may have changed meanwhile; they are written once more.
    _set_device_state(domain::DeviceState::READY, {.operation = "otf_one_shot_completed"});
    if (main_status_label) main_status_label->setText(run_state);
    statusBar()->showMessage(status);
    window_log().info(
        "OTF finite INTERNAL sequence completed before first status observation: patterns=%s "
        "images=%s",
        run.pattern_count, run.image_count);
    return;
  }

  if (main_status_label)
    main_status_label->setText(QStringLiteral("运行状态: 序列运行中 · DMD Active"));
  // The index counts from zero and the operator's text from one: index 4 is announced as frame 5.
  // A hold reports only in the status bar, so stepping is not interrupted by a box.
  if (hold_index) {
    const int rows = sequence ? static_cast<int>(sequence->row_count()) : 0;
    if (sequence) sequence->set_held_frame(*hold_index);
    _session_recorder->record_event("sequence", "software_step_hold",
                                    {.details = {{"frame_index", *hold_index},
                                                 {"frame_number", *hold_index + 1},
                                                 {"reuse_mode", run.reuse_mode},
                                                 {"transferred_bytes", run.transferred_bytes}}});
    statusBar()->showMessage(
        QStringLiteral("软件单步已保持第 %1/%2 帧：").arg(*hold_index + 1).arg(rows) + reuse +
        QStringLiteral("，传输 ") + bytes_text + QStringLiteral(" 字节"));
    return;
  }
  // Any mode other than "full_upload" is worded as a reuse of resident images.
  const QString verb = run.reuse_mode == "full_upload" ? QStringLiteral("已上传并运行")
                                                       : QStringLiteral("已复用并运行");
  statusBar()->showMessage(QStringLiteral("OTF ") + job_kind + verb + QStringLiteral("：") +
                           patterns_text + QStringLiteral(" 帧，") + images_text +
                           QStringLiteral(" 个复合图，") + reuse + QStringLiteral("，传输 ") +
                           bytes_text + QStringLiteral(" 字节"));
  QStringList compressions;
  for (const auto& name : run.compression_names) compressions << QString::fromStdString(name);
  // The box comes last because it blocks here in a nested event loop; by then the slot is free and
  // everything has been recorded.
  information(
      this, QStringLiteral("OTF ") + job_kind + QStringLiteral("运行成功"),
      QStringLiteral("DLPC900 已回读为 PATTERN ON THE FLY，并确认 Pattern Sequencer "
                     "正在运行、Hardware Status 无故障。\n\nLUT 帧数：") +
          patterns_text + QStringLiteral("\n24-bit复合图：") + images_text +
          QStringLiteral("\n压缩方式：") +
          (compressions.isEmpty() ? QStringLiteral("—") : compressions.join(QStringLiteral(", "))) +
          QStringLiteral("\n复用策略：") + reuse + QStringLiteral("\nUSB连接代次：") +
          QString::number(run.connection_generation));
}

// Handles both cancellations and errors. Leftovers are cleared first, then the rollback's Stop
// decides about supervision and device state, then the slot is freed, and only after that are an
// outstanding Stop, the records and the box dealt with.
void MainWindow::_otf_failed(const std::exception_ptr& error) {
  // Left in place, the timing token or a pending external result of this job could be picked up by
  // the next one.
  workflow::with_external_timing_token([](std::optional<support::Map>& token) { token.reset(); });
  workflow::clear_pending_external_results();
  // Noted before the index is cleared, because the decision to unlock editing further down still
  // depends on it.
  const bool failed_hold = _pending_hold_frame_index.has_value();
  if (failed_hold) {
    _pending_hold_frame_index.reset();
    if (sequence) sequence->reset_held_frame();
  }
  // Only the price of the failed job is dropped; the estimate for the resident content is not
  // changed here.
  _pending_safety_estimate.reset();
  const DeviceJobTracePtr trace = _otf_job_trace;
  const CompletingJob<DeviceJobTrace> completing(_completing_trace, trace.get());
  const bool stop_asked = std::exchange(_stop_requested_during_otf, false);
  // A Stop asked for during the job reaches the board unless the job's own Stop was confirmed.
  const auto send_asked_stop = [&](const std::optional<RollbackStop>& stop) {
    // A missing rollback status counts as unconfirmed too. If the operator asked for a Stop and
    // the job was cancelled before its guarded part, the Stop is therefore still sent. Both uses
    // follow `_finish_otf_job`, when the slot is free.
    if (stop_asked && !(stop && stop->confirmed)) {
      window_log().warning("The cancelled OTF job confirmed no Stop: sending the Stop asked for");
      _on_pattern_stop();
    }
  };
  // Sequence runs and holds work from the sequence page, so its editing is switched on again here.
  // A single-frame upload leaves that page alone.
  if ((_otf_job_kind == QLatin1String("多帧序列") || failed_hold) && sequence)
    sequence->set_editing_enabled(true);
  // The mode the job left the board in, read back or unknown, is the window's from now on.
  if (trace) _apply_job_display_mode(trace->display_mode);

  const FailureFacts facts = failure_facts(error);
  const std::optional<RollbackStop> stop = rollback_stop(error);
  // Supervision ends only once the sequencer is known to be stopped.
  if (stop && stop->confirmed) {
    if (safety) _end_supervision();
  } else {
    // Passes on whether this job had armed supervision and whether a rollback ran at all, since an
    // unconfirmed Stop and no Stop at all are different situations.
    _after_unconfirmed_stop(trace && trace->supervision_armed, stop.has_value());
  }
  if (stop && stop->confirmed) _show_run_state(QStringLiteral("序列已停止"), false);

  if (facts.cancelled) {
    // A cancellation outside the guarded part sent nothing; inside it, the rollback's Stop says
    // whether the board stopped.
    const bool unconfirmed = stop && !stop->confirmed;
    // Only an attempted but unconfirmed Stop leads to ERROR. Without any rollback nothing was
    // sent, and with a confirmed one the board has stopped; both return to READY.
    _set_device_state(unconfirmed ? domain::DeviceState::ERROR : domain::DeviceState::READY,
                      {.operation = "otf_cancelled"});
    _finish_otf_job();
    send_asked_stop(stop);
    statusBar()->showMessage(!stop ? QStringLiteral("OTF 上传已取消；未向 DLPC900 发送 Stop")
                                   : (unconfirmed
                                          ? QStringLiteral("OTF 上传已取消，但 Pattern Stop 未确认")
                                          : QStringLiteral("OTF 上传已取消，Pattern 已停止")));
    _session_recorder->record_event("otf", "upload_cancelled",
                                    {.success = false, .message = facts.text.toStdString()});
    // Accessories may have been started for this job, so they are asked to stop here as well as in
    // the failure path.
    if (integrations) integrations->request_safe_stop();
    _stop_auto_sequence_session(QStringLiteral("序列上传已取消，自动停止 Session"));
    information(
        this, QStringLiteral("OTF 上传已取消"),
        !stop ? QStringLiteral("上传事务在向 DLPC900 发送命令前已终止。")
              : (unconfirmed
                     ? QStringLiteral("上传事务已终止。") + unconfirmed_rollback_stop_text(*stop)
                     : QStringLiteral("上传事务已终止，并已尝试向 DLPC900 发送 Stop。")));
    return;
  }

  const FailureClass failure = classify_failure(facts.operation);
  domain::DeviceState state = domain::DeviceState::ERROR;
  QString recovery;
  // Comparing an optional with true or false is false when it is empty, so an unknown recovery
  // passes both comparisons and reaches the last branch. Only a completed recovery gives READY. An
  // unconfirmed Stop is tested before the plain false case because its text carries the more
  // urgent instruction.
  if (facts.recovery_complete == true) {
    state = domain::DeviceState::READY;
    recovery = stopped_board_text(facts.rollback.get());
  } else if (stop && !stop->confirmed) {
    recovery = unconfirmed_rollback_stop_text(*stop);
  } else if (facts.recovery_complete == false) {
    recovery = QStringLiteral(
        "自动安全恢复未完成：请保持Pattern停止和照明关闭；在TRIG_IN_1读回≥105 "
        "µs前不要扩展为全部15块。");
  } else {
    recovery = QStringLiteral("本错误发生在完整硬件事务之外，无法确认设备已完成安全恢复。");
  }
  _set_device_state(state, {.operation = failure.session_action});
  _finish_otf_job();
  send_asked_stop(stop);
  // The log and the session record receive the raw text, while the status bar and the box use the
  // operator's wording.
  window_log().error("OTF transaction failed at %s: %s", facts.operation.toStdString(),
                     facts.text.toStdString());
  // An unknown recovery is stored as an empty value, not as false, so the record keeps the two
  // apart.
  _session_recorder->record_event(
      "otf", failure.session_action,
      {.success = false,
       .message = facts.text.toStdString(),
       .details = {
           {"job_kind", _otf_job_kind.toStdString()},
           {"operation", facts.operation.toStdString()},
           {"recovery_complete",
            facts.recovery_complete ? support::Value(*facts.recovery_complete) : support::Value()},
           {"recovery_status", facts.recovery_status.toStdString()}}});
  if (integrations) integrations->request_safe_stop();
  _stop_auto_sequence_session(failure.title + QStringLiteral("，自动停止 Session"));
  statusBar()->showMessage(failure.title + QStringLiteral("：") + facts.shown);
  // Opened last, after the device state, the slot, the accessories and the session have been dealt
  // with, because execution waits here until the operator closes the box.
  critical(this, failure.title,
           facts.shown + QStringLiteral("\n\n") + recovery +
               (facts.suggestion ? QStringLiteral("\n\n建议：") + *facts.suggestion : QString()) +
               QStringLiteral("\n\n请查看设备错误码、Hardware Status和运行记录中的事务阶段。"));
}

}  // namespace dlpc900::gui
