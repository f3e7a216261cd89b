// MainWindow facet: showing one Flash image of the board (a preview) and running the maintenance
// page's Pre-Stored catalogue as a LUT sequence, both as short device actions. Neither writes
// to Flash.
//
// Both forget the resident On-The-Fly images before the gate. A sequence playing when either is
// asked for stays supervised until the job's own Stop is known to have stopped it: the preview's
// success, the arm of the new run, or a rollback's confirmed Stop. A job that fails before that
// leaves it supervised until a Stop is confirmed or a snapshot reads the sequencer stopped.

#include <QStatusBar>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "dlpc900/workflow_prestored.hpp"

namespace dlpc900::gui {

namespace {

using domain::DeviceState;

support::Value result_value(const workflow::PreStoredRunResult& result) {
  return support::Map{
      {"display_mode", static_cast<int>(result.display_mode)},
      {"sequencer_running", result.sequencer_running},
      {"pattern_count", result.pattern_count},
      {"loaded_image_index",
       result.loaded_image_index ? support::Value(*result.loaded_image_index) : support::Value()}};
}

// The fields the callbacks use, or the type error of a result that is not a run result.
struct RunOutcome {
  int pattern_count = 0;
  std::optional<int> loaded_image_index;
};

RunOutcome run_outcome(const support::Value& result, const char* invalid) {
  if (!result.is_map()) throw TypeError(invalid);
  const support::Map& map = result.as_map();
  const support::Value* count = map.find("pattern_count");
  const support::Value* loaded = map.find("loaded_image_index");
  if (!count || !count->is_int() || !map.find("sequencer_running")) throw TypeError(invalid);
  RunOutcome outcome{static_cast<int>(count->as_int()), std::nullopt};
  if (loaded && loaded->is_int()) outcome.loaded_image_index = static_cast<int>(loaded->as_int());
  return outcome;
}

}  // namespace

void MainWindow::_on_prestored_preview_requested(int image_index) {
  // An unbounded display has no end, duty cycle or dose to check against any limit.
  if (_safety_limits_enabled()) {
    _navigate_to_page(QStringLiteral("safety"));
    warning(
        this, QStringLiteral("安全限制不允许无限时长 Flash 预览"),
        QStringLiteral("Pre-Stored 单图预览会持续显示 Flash 图像，当前没有可验证的结束时刻、"
                       "镜面占空比和绝对剂量。请暂时关闭项目安全限制，或把图像加入带曝光/暗场参数"
                       "的 Pre-Stored 序列。"));
    return;
  }
  _submit_device_action(
      QStringLiteral("显示 Pre-Stored 板载图案"),
      [image_index](DLPC900& controller) {
        return result_value(workflow::show_pre_stored_image(controller, image_index));
      },
      {.on_success =
           [this, image_index](const support::Value& result) {
             const RunOutcome outcome = run_outcome(result, "invalid Pre-Stored preview result");
             const int loaded = outcome.loaded_image_index.value_or(image_index);
             _set_observed_display_mode(DisplayMode::PRE_STORED, false);
             _set_device_state(DeviceState::READY, {.operation = "pre_stored_image_displayed"});
             // The image is shown with the sequencer stopped.
             _show_run_state(QStringLiteral("序列已停止"), false);
             _end_supervision();
             statusBar()->showMessage(
                 QStringLiteral("已显示 Flash 图案索引 %1；未写入 Flash").arg(loaded));
             if (burn)
               burn->append_log(QStringLiteral("[OK] 已通过 0x1A39 显示板载图案 %1").arg(loaded));
           },
       .error_title = QStringLiteral("板载图案显示失败"),
       // Only a preview that goes out replaces the resident images.
       .before_submit =
           [this] {
             _invalidate_otf_device_cache(
                 QStringLiteral("entering Pre-Stored image preview"),
                 {.stop_supervision = false, .cause = QStringLiteral("显示 Pre-Stored 图像")});
           },
       .on_failure = [this](const std::exception_ptr&) { _keep_supervision_after_failed_job(); }});
}

void MainWindow::_on_prestored_sequence_requested(const std::vector<PreStoredPattern>& patterns,
                                                  bool repeat) {
  const std::vector<PreStoredPattern> sequence_rows(patterns.begin(), patterns.end());
  SafetyEstimateBasis basis;
  SafetyRunEstimate estimate;
  try {
    basis = _prestored_safety_basis(sequence_rows, repeat);
    estimate = _estimate_from_basis(basis);
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("Pre-Stored 安全估算失败"), QString::fromUtf8(error.what()));
    return;
  } catch (const TypeError& error) {
    warning(this, QStringLiteral("Pre-Stored 安全估算失败"), QString::fromUtf8(error.what()));
    return;
  }
  if (!_accept_safety_preflight(estimate)) return;
  // Only a supervisor this job armed is this job's to disarm: before the arm, it still watches
  // the sequence the job was to replace.
  auto armed = std::make_shared<DeviceJobTrace>();
  const workflow::BeforeStartStep before_start =
      tracking_arm(_make_before_start_callback(estimate), armed);
  const std::function<void()> disarm = [page = QPointer<SafetyLimitsTab>(safety), armed] {
    if (page && armed->supervision_armed) page->stop_for_worker();
  };
  _submit_device_action(
      QStringLiteral("运行 Pre-Stored 序列"),
      [sequence_rows, repeat, before_start, disarm](DLPC900& controller) {
        try {
          return result_value(workflow::run_pre_stored_sequence(
              controller, sequence_rows, {.repeat = repeat, .before_start = before_start}));
        } catch (const Error& error) {
          // A Start that failed but was not followed by a confirmed Stop may have left the
          // sequence running: the supervisor it armed stays armed until the board is known to be
          // stopped. Otherwise supervision armed for a sequence that did not start must not keep
          // watching.
          const auto& rollback = error.recovery_status();
          if (!rollback || rollback->stop_ok) disarm();
          throw;
        } catch (...) {
          disarm();
          throw;
        }
      },
      {.on_success =
           [this, basis, repeat](const support::Value& result) {
             const RunOutcome outcome = run_outcome(result, "invalid Pre-Stored sequence result");
             _set_observed_display_mode(DisplayMode::PRE_STORED, false);
             _set_device_state(DeviceState::RUNNING, {.operation = "pre_stored_sequence_started"});
             _show_run_state(QStringLiteral("序列运行中"), true);
             _resident_safety_estimate = basis;
             _resident_lut_playback =
                 workflow::LutPlayback{.entries = outcome.pattern_count, .repeat = repeat};
             _supervision_awaits_stop = false;
             if (safety) safety->begin_runtime();
             statusBar()->showMessage(QStringLiteral("Pre-Stored 序列已运行：%1 帧；未写入 Flash")
                                          .arg(outcome.pattern_count));
             if (burn)
               burn->append_log(
                   QStringLiteral("[OK] Pre-Stored LUT 已启动：%1 帧").arg(outcome.pattern_count));
           },
       .error_title = QStringLiteral("Pre-Stored 序列运行失败"),
       // Only a run that goes out replaces the resident images.
       .before_submit =
           [this] {
             _invalidate_otf_device_cache(
                 QStringLiteral("entering Pre-Stored sequence"),
                 {.stop_supervision = false, .cause = QStringLiteral("运行 Pre-Stored 序列")});
           },
       .on_failure =
           [this](const std::exception_ptr& error) {
             const std::optional<RollbackStop> stop = rollback_stop(error);
             // Only a failure after the Start has a rollback, and the Start came after the arm.
             if (stop && !stop->confirmed) {
               _after_unconfirmed_stop(true, true);
             } else if (stop) {
               _end_supervision();
             } else {
               _keep_supervision_after_failed_job();
             }
           }});
}

}  // namespace dlpc900::gui
