// MainWindow facet: experiment sessions around runs. The operator starts and stops sessions on
// the session page; runs may start one on their own (the recording policy decides), and a
// session started for a sequence is owned by it and stops when the sequence ends. A sequence run
// also writes what it plans to do (stimulus per ROI, trigger edges) into the session before it
// starts.

#include <QStatusBar>

#include "dlpc900/diagnostics.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/sequence_safety.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900::gui {

namespace {

// A state without an "invert" entry is taken as not inverted and yields "active_high".
const char* edge_for_output(const support::Map& state) {
  const support::Value* invert = state.find("invert");
  return invert && invert->truthy() ? "active_low" : "active_high";
}

// A missing key becomes a null value, so the session shows that the setting was unknown instead of
// claiming a delay of zero.
support::Value map_value(const support::Map& state, std::string_view key) {
  const support::Value* value = state.find(key);
  return value ? *value : support::Value();
}

}  // namespace

// The result says whether the run may go ahead, not whether it is being recorded. Declining a
// session still gives true, while cancelling or a failed start gives false. An already active
// session is used as it is and its ownership stays unchanged, so one the operator opened is not
// stopped when the sequence ends.
bool MainWindow::_ensure_session_started(const QString& reason, bool sequence_owned) {
  if (_session_recorder->active()) return true;
  // Ownership needs both a sequence run and the matching policy. If only auto_start_session_on_run
  // is set, a session still starts but is not owned, so it stays open after the sequence.
  const bool ownership = sequence_owned && _session_recording_policy.auto_manage_sequence_session;
  if (ownership || _session_recording_policy.auto_start_session_on_run) {
    _on_start_session();
    // Starting returns no result and can be refused because of the fluorescence settings, so the
    // recorder is asked whether a session really exists. The run is given up if not.
    if (!_session_recorder->active()) return false;
    _auto_sequence_session_owned = ownership;
    _session_recorder->record_event(
        "session", "auto_start",
        {.message = reason.toStdString(), .details = {{"sequence_managed", ownership}}});
    return true;
  }
  // With neither automatic start nor the prompt enabled, the run goes ahead without a session and
  // without a message.
  if (!_session_recording_policy.prompt_without_session) return true;
  const QMessageBox::StandardButton answer = question(
      this, QStringLiteral("尚未开始实验 Session"),
      QStringLiteral("即将执行：") + reason +
          QStringLiteral("\n\nOTF 性能仍会独立记录，但 ROI 曲线、TTL、设备状态、图像索引和实验事件"
                         "只有在 Session 中才会记录。\n\n是否现在开始 Session？选择“否”将继续运行"
                         "但不记录正式实验数据。"),
      QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
  // A session started by answering the prompt is not marked as owned; the operator has to stop it.
  if (answer == QMessageBox::Yes) {
    _on_start_session();
    return _session_recorder->active();
  }
  return answer == QMessageBox::No;
}

// Does nothing for sessions the operator controls. The flag is cleared before the recorder is
// checked, so a session that has already ended leaves no ownership behind that could later stop an
// unrelated one.
void MainWindow::_stop_auto_sequence_session(const QString& reason) {
  if (!_auto_sequence_session_owned) return;
  _auto_sequence_session_owned = false;
  if (!_session_recorder->active()) return;
  // Recorded before stopping, so that the reason for the stop is still part of the session it
  // ends.
  _session_recorder->record_event(
      "session", "auto_stop",
      {.message = reason.toStdString(), .details = {{"sequence_managed", true}}});
  _session_recorder->stop(reason.toStdString());
  if (session_tab) session_tab->refresh();
  statusBar()->showMessage(reason, 5000);
  _sync_menu_actions();
}

// Does nothing while a session is active. The step that can be refused comes first; live analysis,
// image records and trigger counts are reset only after it has succeeded, so a refusal leaves the
// current data untouched.
void MainWindow::_on_start_session() {
  if (_session_recorder->active()) return;
  // The session records the fluorescence settings as the record holds them; settings it refuses
  // (low contrast above high, a channel name too long or empty) start no session, and nothing
  // is reset.
  support::Value fluorescence_state;
  try {
    if (fluorescence) fluorescence_state = fluorescence->get_project_state();
  } catch (const Error& e) {
    warning(this, QStringLiteral("无法开始 Session"),
            QStringLiteral("荧光分析设置无效：") + QString::fromUtf8(e.what()));
    return;
  }
  if (fluorescence) fluorescence->reset_live_analysis();
  _recorded_camera_images.clear();
  _last_integration_trigger_counts.clear();

  const std::string model = _dmd_info ? std::string(to_string(_dmd_info->model)) : std::string();
  const std::string firmware_tag = _dmd_info ? _dmd_info->firmware_tag : std::string();
  // Captures the trigger settings as they are at the start. Without a trigger page the entries are
  // null, so the keys are present in either case.
  support::Map trigger_config{
      {"input_1", triggers ? support::Value(triggers->get_input_state(1)) : support::Value()},
      {"input_2", triggers ? support::Value(triggers->get_input_state(2)) : support::Value()},
      {"output_1", triggers ? support::Value(triggers->get_output_state(1)) : support::Value()},
      {"output_2", triggers ? support::Value(triggers->get_output_state(2)) : support::Value()},
  };
  support::Map metadata{
      {"software_version", release::APP_VERSION.get()},
      {"platform", platform_description()},
      {"device_model", model},
      {"firmware_tag", firmware_tag},
      {"trigger_config", trigger_config},
      {"integration_config",
       integrations ? support::Value(integrations->get_project_state()) : support::Value()},
      {"fluorescence_analysis", std::move(fluorescence_state)},
      {"camera_dmd_registration_id",
       registration ? registration->get_active_id().toStdString() : std::string()},
  };
  // The device identifier joins model and firmware tag with a colon and is empty when no device
  // information is available, which keeps a bare ":" out of the record.
  const std::string session_id = _session_recorder->start({
      .project_path = _current_file ? _current_file->toStdString() : std::string(),
      .device_id = _dmd_info ? model + ":" + firmware_tag : std::string(),
      .notes = _project_description.toStdString(),
      .metadata = std::move(metadata),
  });
  if (session_tab) session_tab->show_live();
  statusBar()->showMessage(QStringLiteral("Experiment Session 已开始：") +
                           QString::fromStdString(session_id));
  _sync_menu_actions();
}

// The operator's stop. Ownership is given up even if no session is active, so the end of a
// sequence cannot stop a session opened afterwards.
void MainWindow::_on_stop_session() {
  _auto_sequence_session_owned = false;
  if (!_session_recorder->active()) return;
  _session_recorder->stop();
  if (session_tab) session_tab->refresh();
  statusBar()->showMessage(QStringLiteral("Experiment Session 已停止，可导出 CSV / JSON"));
  _sync_menu_actions();
}

// The new policy applies at once and is also stored for later starts of the application. It does
// not touch the ownership of a session already running, which was decided when that session
// started.
void MainWindow::_on_session_recording_policy_changed(const SessionRecordingPolicy& policy) {
  _session_recording_policy = policy;
  _settings->setValue(QStringLiteral("recording/auto_record_otf_performance"),
                      policy.auto_record_otf_performance);
  _settings->setValue(QStringLiteral("recording/auto_start_session_on_run"),
                      policy.auto_start_session_on_run);
  _settings->setValue(QStringLiteral("recording/prompt_without_session"),
                      policy.prompt_without_session);
  _settings->setValue(QStringLiteral("recording/auto_manage_sequence_session"),
                      policy.auto_manage_sequence_session);
  // Asks for the settings to be written now, so they do not depend on a normal exit.
  _settings->sync();
  if (session_tab) session_tab->refresh();
  statusBar()->showMessage(QStringLiteral("记录策略已保存"), 4000);
}

// Writes the intended stimulus of one pass through the rows, whether or not the sequence repeats.
// Times start at 0 and come from the nominal exposure and dark times, so they are a plan and not a
// measurement.
void MainWindow::_record_planned_roi_timeline(
    const std::vector<pattern_model::PatternPtr>& patterns,
    const std::vector<PatternLUTEntry>& rows, const IntensityOutputConfig& strategy) {
  if (!_session_recorder->active()) return;
  const OpticalContext optics = _optical_context();
  double cursor_ms = 0.0;
  for (std::size_t frame = 0; frame < rows.size(); ++frame) {
    const PatternLUTEntry& row = rows[frame];
    // Protects the array access below from a row whose pattern index lies outside the list.
    if (row.pattern_index < 0 || row.pattern_index >= static_cast<std::int64_t>(patterns.size()))
      continue;
    const pattern_model::Pattern& pattern = *patterns[static_cast<std::size_t>(row.pattern_index)];
    const double exposure_ms = static_cast<double>(row.exposure_us) / 1000.0;
    const double dark_ms = static_cast<double>(row.dark_time_us) / 1000.0;
    for (std::size_t position = 0; position < pattern.rois.size(); ++position) {
      const pattern_model::ROI& roi = *pattern.rois[position];
      if (!roi_is_active(roi)) continue;
      // Gray value is the fallback. Value, unit and source are replaced together when an
      // irradiance is available, so that a gray level is never labelled as mW/mm².
      support::Value value = roi.gray_value;
      std::string unit = "gray";
      std::string source = "planned_stimulus_grayscale";
      // Calibrated only where the dose would be: every lit LED at the current it was measured at.
      if (const std::optional<double> irradiance = roi_irradiance(roi, row, strategy, optics)) {
        value = *irradiance;
        unit = "mW/mm²";
        source = "planned_calibrated_irradiance";
      }
      // The fallback number is the ROI's place in the pattern, counted from one. Inactive ROIs
      // count as well, so "ROI 3" stays the third even if the first is skipped.
      const std::string roi_name =
          roi.name.empty() ? "ROI " + std::to_string(position + 1) : roi.name;
      const auto sample = [&](double at_ms, const support::Value& level) {
        _session_recorder->record_roi_sample({
            .pattern_name = pattern.name,
            .roi_name = roi_name,
            .value = level,
            .unit = unit,
            .source = source,
            .frame_index = static_cast<std::int64_t>(frame),
            .timeline_ms = at_ms,
        });
      };
      // Four points draw a rectangular pulse. With the cursor at 0, 10 ms exposure and 2 ms dark
      // time, they are the value at 0 and 10, then zero at 10 and 12. The two points at 10 make
      // the edge vertical; without them a plot would slope.
      sample(cursor_ms, value);
      sample(cursor_ms + exposure_ms, value);
      sample(cursor_ms + exposure_ms, 0);
      sample(cursor_ms + exposure_ms + dark_ms, 0);
    }
    // Advanced once per frame and outside the ROI loop, so all ROIs of a frame start at the same
    // time.
    cursor_ms += exposure_ms + dark_ms;
  }
}

// Writes up to three planned events per row: the awaited input edge and the two outputs. They are
// marked as not measured, to keep them apart from edges that were really observed. The trigger
// states are read once, so all rows refer to the same settings.
void MainWindow::_record_planned_trigger_timeline(const std::vector<PatternLUTEntry>& rows) {
  if (!_session_recorder->active() || !triggers) return;
  const support::Map input_1 = triggers->get_input_state(1);
  const support::Map output_1 = triggers->get_output_state(1);
  const support::Map output_2 = triggers->get_output_state(2);
  for (std::size_t frame = 0; frame < rows.size(); ++frame) {
    const PatternLUTEntry& row = rows[frame];
    const auto index = static_cast<std::int64_t>(frame);
    // The edge comes from the row's own trigger type, not from the input page: EXTERNAL_NEGATIVE
    // gives "falling", any other external type "rising". The count starts at one, the frame index
    // at zero.
    if (workflow::_entry_is_external(row))
      _session_recorder->record_trigger_event({
          .source = "TRIG_IN_1",
          .target = "DLPC900 Pattern LUT",
          .edge = row.trigger_type == TriggerType::EXTERNAL_NEGATIVE ? "falling" : "rising",
          .event_type = "planned_wait",
          .count = index + 1,
          .measured = false,
          .delay_us = map_value(input_1, "delay_us"),
          .frame_index = index,
      });
    // Polarity and delay come from the output page, since the row only says whether the output is
    // used.
    if (row.trigger_out_1)
      _session_recorder->record_trigger_event({
          .source = "DLPC900 TRIG_OUT_1",
          .target = "external",
          .edge = edge_for_output(output_1),
          .event_type = "planned_pattern_gate",
          .count = index + 1,
          .measured = false,
          .delay_us = map_value(output_1, "rising_delay_us"),
          .frame_index = index,
      });
    // The row flag has the opposite sense to the one for output 1: a pulse is planned unless it is
    // disabled. A row without a DAQ marker records null.
    if (!row.disable_trigger2)
      _session_recorder->record_trigger_event({
          .source = "DLPC900 TRIG_OUT_2",
          .target = row.capture_camera ? "camera" : "external",
          .edge = edge_for_output(output_2),
          .event_type = "planned_frame_pulse",
          .count = index + 1,
          .measured = false,
          .delay_us = map_value(output_2, "rising_delay_us"),
          .frame_index = index,
          .details = {{"camera_capture", row.capture_camera},
                      {"daq_marker",
                       row.daq_marker ? support::Value(*row.daq_marker) : support::Value()}},
      });
  }
}

}  // namespace dlpc900::gui
