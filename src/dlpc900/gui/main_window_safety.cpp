// MainWindow facet: the safety gate every run passes before light reaches the sample, the
// before-start step that arms supervision right before the controller's Start, the safety page's
// emergency stop, and the dose line under the sequence table.
//
// Estimates, the preflight and the dose line run on the GUI thread. The before-start step runs
// on the device worker and uses only what was captured when it was made.

#include <QLabel>
#include <QStatusBar>
#include <algorithm>
#include <optional>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/sequence_safety.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900::gui {

workflow::BeforeStartStep compose_before_start(workflow::BeforeStartStep arm_supervision,
                                               std::function<void()> accessory_start,
                                               std::function<void()> stop_supervision) {
  return [arm = std::move(arm_supervision), start = std::move(accessory_start),
          stop = std::move(stop_supervision)] {
    const workflow::FrameBound bound = arm();
    if (!start) return bound;
    try {
      start();
    } catch (...) {
      // Supervision must not stay armed for a run that will not start.
      if (stop) stop();
      throw;
    }
    return bound;
  };
}

workflow::BeforeStartStep tracking_arm(workflow::BeforeStartStep before_start,
                                       DeviceJobTracePtr trace) {
  return [before_start = std::move(before_start), trace = std::move(trace)] {
    const workflow::FrameBound bound = before_start();
    trace->supervision_armed = true;
    return bound;
  };
}

double MainWindow::_global_external_light_percent() const {
  if (!integrations) return 0.0;
  double level = 0.0;
  const support::Map state = integrations->get_project_state();
  const support::Value* light = state.find("light");
  if (light && light->is_map()) {
    const support::Value* enabled = light->as_map().find("enabled");
    const support::Value* percent = light->as_map().find("intensity_percent");
    if (enabled && enabled->is_bool() && enabled->as_bool() && percent && percent->is_number())
      level = percent->as_double();
  }
  // An armed light starts at the level it was prepared with: the page's controls, changed or
  // unticked since, do not re-arm it.
  if (const std::optional<double> armed = integrations->coordinator()->armed_light_percent())
    level = std::max(level, *armed);
  return level;
}

OpticalContext MainWindow::_optical_context() const {
  return {&_optical_calibrations, _active_calibration_id.toStdString(), _confirmed_led_currents};
}

SafetyRunEstimate MainWindow::_estimate_from_basis(const SafetyEstimateBasis& basis) const {
  return basis.estimate(_optical_context(), _global_external_light_percent());
}

SafetyRunEstimate MainWindow::_estimate_sequence_safety(
    const std::vector<pattern_model::PatternPtr>& patterns,
    const std::vector<PatternLUTEntry>& rows, const IntensityOutputConfig& strategy, bool repeat) {
  return estimate_sequence_safety(patterns, rows, strategy, repeat, _optical_context(),
                                  _global_external_light_percent());
}

SafetyEstimateBasis MainWindow::_prestored_safety_basis(
    const std::vector<PreStoredPattern>& patterns, bool repeat) {
  std::vector<PatternLUTEntry> rows;
  rows.reserve(patterns.size());
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    const PreStoredPatternFields& p = patterns[index].fields();
    rows.emplace_back(PatternLUTEntryFields{
        .pattern_index = static_cast<std::int64_t>(index),
        .exposure_us = p.exposure_us,
        .dark_time_us = p.dark_time_us,
        .bit_depth = p.bit_depth,
        .led_select = p.led_select,
        .trigger_type = p.wait_for_trigger ? TriggerType::EXTERNAL_POSITIVE : TriggerType::INTERNAL,
        .clear_after_exposure = p.clear_after_exposure,
        .disable_trigger2 = p.disable_trigger2,
    });
  }
  // No verified dose: dose limits fail closed for flash content. The coordinated light starts
  // with a Pre-Stored run as with any other, so its limit holds here too.
  return {.rows = std::move(rows),
          .strategy = IntensityOutputConfig{},
          .repeat = repeat,
          .max_dmd_intensity_percent = 100.0,
          .prices_dose = false};
}

bool MainWindow::_safety_limits_enabled() const {
  try {
    return safety && safety->get_limits().enabled();
  } catch (const Error&) {
    // Limits that cannot be read count as set, so nothing runs unchecked.
    return true;
  }
}

bool MainWindow::_accept_safety_preflight(const SafetyRunEstimate& estimate) {
  if (!safety) return false;
  SafetyPreflight preflight;
  try {
    preflight = safety->preview_preflight(estimate);
  } catch (const ValueError& e) {
    _navigate_to_page(QStringLiteral("safety"));
    warning(this, QStringLiteral("安全限制配置无效"), QString::fromStdString(e.what()));
    return false;
  } catch (const TypeError& e) {
    _navigate_to_page(QStringLiteral("safety"));
    warning(this, QStringLiteral("安全限制配置无效"), QString::fromStdString(e.what()));
    return false;
  }
  if (preflight.accepted()) return true;
  support::List violations;
  QString lines;
  for (const auto& violation : preflight.violations) {
    violations.push_back(violation);
    lines += QStringLiteral("\n• ") + QString::fromStdString(violation);
  }
  _record_workspace_audit(QStringLiteral("safety_preflight"), QStringLiteral("rejected"),
                          support::Map{{"violations", violations}});
  _navigate_to_page(QStringLiteral("safety"));
  warning(this, QStringLiteral("安全门禁拒绝运行"), QStringLiteral("运行未开始：") + lines);
  return false;
}

workflow::BeforeStartStep MainWindow::_make_before_start_callback(const SafetyRunEstimate& estimate,
                                                                  bool may_resume) {
  BeforeStart arm = safety->make_before_start(estimate);
  if (may_resume) {
    // Whether this Start carries on a paused sequence is the board's to say when the Start goes
    // out, not the window's when it was asked for: a Stop from any path that reached the board
    // since the Pause makes it a fresh start from the first row.
    arm = [fresh = std::move(arm), resumed = safety->make_before_start(estimate, true),
           record = _board_record] {
      return record->state().start_resumes() ? resumed() : fresh();
    };
  }
  std::function<void()> accessory_start;
  if (integrations && integrations->is_auto_enabled() && integrations->has_enabled_devices())
    // Holds the coordinator, not the page: the device job may outlive the window.
    accessory_start = [start = integrations->otf_worker_start()] { start(); };
  workflow::BeforeStartStep callback =
      compose_before_start([arm] { return arm().frames_within_limit; }, std::move(accessory_start),
                           [page = safety] { page->stop_for_worker(); });

  // The TRIG_IN_1 setting the external-trigger preflight checked must still hold now.
  std::optional<support::Value> current_trigger;
  try {
    if (triggers) current_trigger = workflow::_mapping_signature(triggers->get_input_state(1));
  } catch (const std::exception&) {
    current_trigger.reset();
  }
  bool changed = false;
  workflow::with_external_timing_token([&](std::optional<support::Map>& token) {
    if (!token) return;
    const support::Value* seen = token->find("trigger_state_signature");
    const bool same = current_trigger && seen && *seen == *current_trigger;
    token->set("trigger_callback_bound", same);
    if (!same) {
      token.reset();
      changed = true;
    }
  });
  if (changed)
    return []() -> workflow::FrameBound {
      throw RuntimeError("TRIG_IN_1 延时或极性在外部触发预检后发生变化；已在 Start 前中止");
    };
  return callback;
}

void MainWindow::_on_safety_stop_requested(const QString& reason) {
  window_log().error("Safety supervisor requested Stop: %s", reason.toStdString());
  _session_recorder->record_event("safety", "limit_or_interlock_stop",
                                  {.success = false, .message = reason.toStdString()});
  _record_workspace_audit(QStringLiteral("safety_stop"), QStringLiteral("requested"),
                          support::Map{{"reason", reason.toStdString()}});
  if (integrations) integrations->request_safe_stop();
  statusBar()->showMessage(QStringLiteral("安全停止：") + reason);
  _on_pattern_stop();
}

void MainWindow::_show_safety_stop_reason(const QString& reason) {
  if (!safety_stop_label) return;
  const QString line = reason.isEmpty() ? QString() : QStringLiteral("安全停止：") + reason;
  // An adapter's own error text may run long: the bar shows what fits beside the passing
  // messages, the whole line on hover.
  constexpr int kMaxWidth = 560;
  safety_stop_label->setText(
      safety_stop_label->fontMetrics().elidedText(line, Qt::ElideRight, kMaxWidth));
  safety_stop_label->setToolTip(line);
  safety_stop_label->setVisible(!reason.isEmpty());
}

void MainWindow::_refresh_sequence_optical_summary() {
  if (!sequence) return;
  const OpticalContext optics = _optical_context();
  std::vector<PatternLUTEntry> rows;
  IntensityOutputConfig strategy;
  if (!_optical_calibrations.empty()) {
    try {
      rows = sequence->get_entries();
      strategy = sequence->get_intensity_config();
    } catch (const ValueError&) {
      return;
    } catch (const TypeError&) {
      return;
    }
  }
  const OpticalSummaryLine line = sequence_optical_summary(
      editor ? editor->get_patterns() : std::vector<pattern_model::PatternPtr>{}, rows, strategy,
      optics);
  sequence->set_optical_summary(QString::fromStdString(line.text), line.warning);
}

}  // namespace dlpc900::gui
