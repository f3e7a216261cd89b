// MainWindow facet: the multi-frame sequence run and the software-step hold frame.
//
// Both take the sequence page's rows and the editor's patterns through the same checks on the GUI
// thread, then hand copies of everything to one compile-and-run job on the device worker, which
// completes through the shared OTF completion path. A sequence with rows waiting for TRIG_IN_1
// first passes the external-trigger timing preflight; its accepted record follows the request to
// the worker and is verified there before anything reaches the controller.

#include <QLocale>
#include <QStatusBar>
#include <QTimer>
#include <set>
#include <tuple>

#include "dlpc900/editor_runs.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/workflow_outcomes.hpp"

namespace dlpc900::gui {

namespace {

// The English locale is fixed so that digits are grouped with commas whatever the system language
// is: 1234567 becomes "1,234,567".
QString grouped(std::int64_t value) { return QLocale(QLocale::English).toString(value); }

QString bullets(const QStringList& items) {
  QStringList lines;
  for (const QString& item : items) lines << QStringLiteral("• ") + item;
  return lines.join(QLatin1Char('\n'));
}

// Empties the shared timing token through its accessor. Each sequence run calls this first, so a
// record accepted for an earlier run cannot vouch for the next one.
void clear_external_evidence() {
  workflow::with_external_timing_token([](std::optional<support::Map>& token) { token.reset(); });
}

// Returns 0 both for a missing key and for a value that is not an integer. The preflight reads its
// figures through this, so a record without a usable period falls into the zero-period refusal
// instead of passing.
std::int64_t int_of(const support::Map& map, std::string_view key) {
  const support::Value* value = map.find(key);
  return value && value->is_int() ? value->as_int() : 0;
}

// Turns a period in microseconds into a frequency in kHz with three decimals: 500 µs gives 1000000
// / 500 / 1000 = "2.000". The period is raised to at least 1 first, so a zero or negative value
// cannot cause a division by zero.
QString khz(std::int64_t period_us) {
  return QString::fromStdString(support::format(
      "%.3f", 1000000.0 / static_cast<double>(std::max<std::int64_t>(1, period_us)) / 1000.0));
}

// Converts the editor's orientation text into the normalized type that the run options carry. It
// reads a widget, so it has to be called on the GUI thread while the options are being filled.
OutputOrientation orientation_of(const PatternEditor* editor) {
  return normalize_output_orientation(
      support::Value(editor->get_output_orientation().toStdString()));
}

// Clears the evidence of a preflight unless a job took it along.
class EvidenceGuard {
 public:
  // Runs on every way out of the sequence run, early returns and exceptions included. It clears
  // the token only while armed, which is the span between accepting the record and handing the job
  // over.
  ~EvidenceGuard() {
    if (armed_) clear_external_evidence();
  }
  // To be called once the accepted record is in the token; before that there is nothing to take
  // back.
  void arm() { armed_ = true; }
  // To be called after the job has been submitted. From then on the record must outlive this
  // function, because the worker still has to check it.
  void release() { armed_ = false; }

 private:
  bool armed_ = false;
};

}  // namespace

// The gate shared by the sequence run and the software step. The checks run in order and the first
// one that fails ends the call with false, so the caller only has to return. The texts are
// parameters because the two operations explain the same refusals in their own words.
bool MainWindow::_check_sequence_job_preconditions(const QString& operation,
                                                   const QString& operation_label,
                                                   const QString& busy_text,
                                                   const QString& expert_text,
                                                   const QString& state_title) {
  if (!_require_workspace_permission(WorkspacePermission::RUN_DEVICE, operation)) return false;
  if (!dmd || !_dmd_ready) {
    warning(this, QStringLiteral("DMD 未就绪"),
            QStringLiteral("请先连接并确认 DLPC900EVM/DLP6500 状态正常。"));
    return false;
  }
  // A reduced active-block configuration leaves part of the mirrors forced off and changes the
  // minimum exposure, so it may run only at the expert interface level.
  if (sequence->get_block_load_config().reduced() && _interface_level != InterfaceLevel::EXPERT) {
    information(this, QStringLiteral("部分活动块需要专家模式"), expert_text);
    return false;
  }
  // Only one OTF job may be pending at a time: both operations overwrite the same future, cancel
  // event and pending fields of the window.
  if (_otf_job_pending()) {
    information(this, QStringLiteral("OTF 作业正在进行"), busy_text);
    return false;
  }
  // RUNNING and PAUSED are accepted besides READY because a new job replaces the sequence that is
  // playing; the operator does not have to stop it first.
  const domain::DeviceState state = _state_machine.state();
  if (state != domain::DeviceState::READY && state != domain::DeviceState::RUNNING &&
      state != domain::DeviceState::PAUSED) {
    information(this, state_title, device_state_refusal_text(state, operation_label));
    return false;
  }
  if (_refuse_start_while_busy(operation_label)) return false;
  // Rows refer to patterns by index, so the page needs the current number of editor patterns to
  // judge them.
  const QStringList issues =
      sequence->validate_for_upload(static_cast<int>(editor->get_patterns().size()));
  if (!issues.isEmpty()) {
    warning(this, QStringLiteral("序列参数需要修正"), bullets(issues));
    return false;
  }
  return true;
}

// Goes through three stages: the external-trigger preflight, the checks that end in one
// confirmation dialog, and the start. Any refusal or declined question returns before the job is
// submitted. Widgets are read only here; the worker gets copies of the rows, patterns and options.
void MainWindow::_on_run_sequence() {
  // ---- External-trigger preflight ----
  clear_external_evidence();
  // Declared ahead of the many returns below but still disarmed, so it does nothing until a record
  // has been accepted and stored.
  EvidenceGuard evidence;
  std::optional<std::vector<PatternLUTEntry>> preflight_rows;
  // The preflight precedes the common preconditions, so it has to test for a usable device itself.
  // If the device is not ready, a job is pending or the rows cannot be read, it is skipped without
  // a message, and the checks further down give the refusal.
  if (dmd && _dmd_ready && !_otf_job_pending()) {
    try {
      preflight_rows = sequence->get_entries();
    } catch (const Error&) {
      preflight_rows.reset();
    }
  }
  // Unreadable rows count as having no external rows. One external row is enough to require the
  // preflight for the whole sequence.
  const bool any_external =
      preflight_rows &&
      std::any_of(preflight_rows->begin(), preflight_rows->end(),
                  [](const PatternLUTEntry& r) { return workflow::_entry_is_external(r); });
  if (any_external) {
    std::int64_t period_us = 0;
    std::int64_t delay_us = 0;
    bool repeat = true;
    support::Map trigger_state;
    try {
      period_us = sequence->get_external_trigger_period_us();
      trigger_state = triggers->get_input_state(1);
      const support::Value* delay = trigger_state.find("delay_us");
      const support::Value* falling = trigger_state.find("falling_edge");
      // A missing delay or edge is treated like a failed read. Substituting a default here would
      // let the timing be approved against settings the page never supplied.
      if (!delay || !falling) throw KeyError("TRIG_IN_1 state lacks delay_us or falling_edge");
      delay_us = support::py_int(*delay);
      repeat = sequence->is_repeat();
    } catch (const std::exception& e) {
      // Catches std::exception and not just the application's Error, because any failure to read
      // the period, delay, edge or repeat setting leaves the timing unverifiable and has to block
      // the upload.
      warning(
          this, QStringLiteral("无法验证外部触发配置"),
          QStringLiteral("读取外部触发周期、TRIG_IN_1 延时或触发极性失败，已阻止上传。\n\n详情：") +
              QString::fromStdString(e.what()));
      statusBar()->showMessage(QStringLiteral("已阻止上传：外部触发配置读取失败，不能安全校验"));
      window_log().warning("External trigger preflight read failed: %s", std::string(e.what()));
      return;
    }
    support::Map record =
        workflow::_external_timing_analysis(*preflight_rows, period_us, delay_us, repeat);
    // The signatures and the repeat flag tie the record to exactly these rows and these TRIG_IN_1
    // settings. Without them, an approval could not be told apart from one given for a sequence
    // that was edited afterwards.
    record.set("plan_signature", workflow::_entry_plan_signature(*preflight_rows));
    record.set("trigger_state_signature", workflow::_mapping_signature(trigger_state));
    record.set("repeat", repeat);
    const std::int64_t required = int_of(record, "required_us");
    const std::int64_t recommended = int_of(record, "recommended_us");
    const std::int64_t period = int_of(record, "period_us");
    const std::int64_t delay = int_of(record, "delay_us");
    // Zero means that the period was never declared. It is handled before the comparison below,
    // which would otherwise report it as too short and hide the real cause.
    if (period == 0) {
      warning(this, QStringLiteral("外部触发周期尚未验证"),
              QStringLiteral("当前“外部触发预计周期”为 0（不校验）。v0.18.1 "
                             "不再允许在未知周期下上传外部触发序列，因为这可能让 DLPC900 进入 "
                             "Sequencer Abort。\n\n当前 TRIG_IN_1 延时：%1 µs\n"
                             "本序列理论最小边沿周期：%2 µs\n建议发生器周期：≥ %3 µs（≤ %4 kHz）"
                             "\n\n请先把发生器设置到实际周期，再在“序列运行控制”中填写同一数值。"
                             "不要只修改 GUI 数值而不修改发生器。")
                  .arg(delay)
                  .arg(required)
                  .arg(recommended)
                  .arg(khz(recommended)));
      statusBar()->showMessage(QStringLiteral("已阻止上传：外部触发周期为 0，无法验证时序安全"));
      return;
    }
    // The limit itself is allowed: with a required period of 1000 µs, 999 is refused and 1000
    // continues, where the question below can still add a note for a borderline period. Unlike
    // that note, this refusal cannot be overridden.
    if (period < required) {
      warning(this, QStringLiteral("外部触发周期过短，已阻止启动"),
              QStringLiteral("发生器周期 %1 µs 小于当前序列要求的 %2 µs。\n\n"
                             "校验已包含此前遗漏的 TRIG_IN_1 延时：\n%3 µs（输入延时） + 曝光 + "
                             "暗时间。\n\n理论最高频率约 %4 kHz；建议使用 ≤ %5 kHz （周期 ≥ %6 "
                             "µs）。")
                  .arg(period)
                  .arg(required)
                  .arg(delay)
                  .arg(khz(required))
                  .arg(khz(recommended))
                  .arg(recommended));
      statusBar()->showMessage(
          QStringLiteral("已阻止上传：外部触发周期小于 TRIG_IN_1 延时 + 曝光 + 暗时间"));
      return;
    }
    // A borderline period is permitted but adds a recommendation to the question. A record without
    // the key counts as not borderline.
    const bool borderline = record.get("borderline", false).truthy();
    const QString note =
        borderline ? QStringLiteral("\n⚠ 当前仅高于理论下限，建议把周期增至至少 %1 µs。\n")
                         .arg(recommended)
                   : QString();
    // The operator has to vouch for the generator being off, since software cannot mask the
    // physical input. No is the default button, so confirming takes a deliberate choice.
    const auto answer = question(
        this, QStringLiteral("外部触发启动前确认"),
        QStringLiteral("已校验 %1 个外部触发行：\n发生器声明周期：%2 µs\n理论最小周期：%3 µs\n"
                       "TRIG_IN_1 延时：%4 µs\n")
                .arg(int_of(record, "external_rows"))
                .arg(period)
                .arg(required)
                .arg(delay) +
            note +
            QStringLiteral("\n继续前请关闭发生器输出（或保持门控为低）。先让 GUI 完成上传和 "
                           "Start，看到 RUNNING/已武装后，再开启发生器输出。\n\n软件只能配置输入"
                           "边沿和延时，不能屏蔽物理 TRIG_IN_1。点击“是”表示已确认发生器当前没有"
                           "向 DMD 连续送边沿。"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      statusBar()->showMessage(QStringLiteral("已取消上传：请先关闭/门控外部触发源"));
      return;
    }
    // The record becomes visible to the job only after the operator's approval. The guard is armed
    // right afterwards, so each return between here and the submission withdraws it.
    workflow::with_external_timing_token(
        [&](std::optional<support::Map>& token) { token = record; });
    evidence.arm();
    window_log().info(
        "External trigger preflight accepted: period_us=%d delay_us=%d required_us=%d "
        "recommended_us=%d repeat=%s rows=%d",
        period, delay, required, recommended, repeat,
        static_cast<std::int64_t>(preflight_rows->size()));
  }

  // ---- Checks ----
  if (!_check_sequence_job_preconditions(
          QStringLiteral("upload_multi_frame_otf"), QStringLiteral("多帧 OTF 序列运行"),
          QStringLiteral("请等待当前作业完成，或点击进度窗口取消。"),
          QStringLiteral("当前工程启用了DMD部分活动块。请先把界面切换为“专家/平台模式”，核对物理"
                         "有效行和最小曝光/触发延时后再运行。"),
          QStringLiteral("当前设备状态不能上传序列")))
    return;
  // The rows are read again, since the preflight's copy exists only if that stage could read them.
  // The remaining steps, from the estimates to the job itself, all use this one copy.
  std::vector<PatternLUTEntry> rows;
  try {
    rows = sequence->get_entries();
  } catch (const Error& e) {
    warning(this, QStringLiteral("序列参数无效"), QString::fromStdString(e.what()));
    return;
  }
  const bool repeat = sequence->is_repeat();
  // This is the page's own period check, separate from the preflight above. Its findings are
  // warnings that the operator may override.
  const QStringList period_warnings = sequence->validate_external_trigger_period(rows);
  if (!period_warnings.isEmpty()) {
    const auto answer = question(
        this, QStringLiteral("外部触发周期与帧时间冲突"),
        bullets(period_warnings) +
            QStringLiteral("\n\n过快的外部边沿可能被忽略或造成帧序错位。是否仍要继续本次上传？"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
      statusBar()->showMessage(QStringLiteral("已取消上传：请增大外部触发周期或缩短曝光/暗时间"));
      return;
    }
  }
  const DmdBlockLoadConfig block_load = sequence->get_block_load_config();
  IntensityOutputConfig strategy;
  IntensitySequenceEstimate footprint;
  // The estimate needs the block configuration because the shortest 1-bit exposure depends on the
  // active blocks. The resulting footprint supplies the physical frame and bit-plane counts for
  // the confirmation and the session event.
  try {
    strategy = sequence->get_intensity_config();
    footprint = estimate_intensity_sequence(rows, strategy, block_load.minimum_1bit_exposure_us());
  } catch (const ValueError& e) {
    warning(this, QStringLiteral("灰度输出策略需要修正"), QString::fromStdString(e.what()));
    return;
  } catch (const TypeError& e) {
    warning(this, QStringLiteral("灰度输出策略需要修正"), QString::fromStdString(e.what()));
    return;
  }
  // Kept as a separate list because the planned ROI timeline reads these patterns once the run is
  // confirmed, while the estimate and the job use the snapshot.
  const std::vector<pattern_model::PatternPtr> patterns = editor->get_patterns();
  // The job and the estimate read the same copies, which the resident content keeps for later
  // starts.
  const PatternSnapshot snapshot = snapshot_patterns(patterns);
  SafetyEstimateBasis basis;
  SafetyRunEstimate estimate;
  // The estimate serves the preflight dialog and the callback that runs before the start. The
  // basis it was computed from is kept and handed to the completion path later.
  try {
    basis = sequence_safety_basis(snapshot, rows, strategy, repeat);
    estimate = _estimate_from_basis(basis);
  } catch (const Error& e) {
    warning(this, QStringLiteral("安全预检无法计算"), QString::fromStdString(e.what()));
    return;
  }
  if (!_accept_safety_preflight(estimate)) return;

  // The plan has to be set before the calls that follow: validation and the armed query take no
  // arguments and work on the plan the integrations page currently holds.
  const domain::HardwareSyncPlan sync_plan = integrations->set_sequence_plan(rows, repeat);
  QStringList sync_errors;
  QStringList sync_warnings;
  // Only issues of severity ERROR stop the run. The others are collected and shown in the
  // confirmation dialog.
  for (const auto& issue : integrations->validate_sequence_plan())
    (issue.severity == domain::SyncIssueSeverity::ERROR ? sync_errors : sync_warnings)
        << QString::fromStdString(issue.message);
  if (!sync_errors.isEmpty()) {
    warning(this, QStringLiteral("外设硬件同步计划需要修正"), bullets(sync_errors));
    return;
  }

  // Counts distinct uses, not distinct patterns: pattern 3 used twice at 8 bits and once at 1 bit
  // gives two entries, and inverting it would add another.
  std::set<std::tuple<std::int64_t, int, bool>> referenced;
  // Nominal length of one pass over the logical rows, without any waiting for external edges. Two
  // rows of 10000 µs exposure and 500 µs dark time add up to 21000 µs, shown as "21.000" ms.
  std::int64_t cycle_us = 0;
  int external_rows = 0;
  for (const auto& row : rows) {
    referenced.emplace(row.pattern_index, row.bit_depth, row.invert_pattern);
    cycle_us += row.exposure_us + row.dark_time_us;
    if (workflow::_entry_is_external(row)) ++external_rows;
  }
  QString strategy_note = QStringLiteral("DLPC900 原生多位深");
  if (strategy.mode == IntensityOutputMode::SPATIAL_HALFTONE)
    strategy_note = QStringLiteral("空间半色调（1-bit）");
  else if (strategy.mode == IntensityOutputMode::TEMPORAL_PWM)
    strategy_note = QStringLiteral("时间 PWM（%1 槽，%2 个物理子帧）")
                        .arg(strategy.pwm_slots)
                        .arg(footprint.physical_frames);
  // The last block is inclusive, hence start + count - 1: a start of 4 with 6 blocks is shown as 4
  // to 9. The note stays empty when all blocks are active.
  QString block_note;
  if (block_load.reduced())
    block_note =
        QStringLiteral(
            "\nDMD活动块：%1～%2（物理行%3～%4；活动微镜%5个；1-bit最小%6 μs）\n"
            "警告：有效区外微镜将被强制为OFF，实验间歇请进入DMD Idle。")
            .arg(block_load.effective_start_block())
            .arg(block_load.effective_start_block() + block_load.effective_block_count() - 1)
            .arg(block_load.first_active_row())
            .arg(block_load.last_active_row())
            .arg(grouped(block_load.active_mirror_count()))
            .arg(block_load.minimum_1bit_exposure_us());
  // Tells the operator in advance what a mismatch in the TRIG_IN_1 settings will do. The same flag
  // is passed to the job below as trigger_write_accepted, so the text and the behaviour have to be
  // changed together.
  QString trigger_note;
  if (external_rows > 0)
    trigger_note =
        QStringLiteral(
            "\n\n其中 %1 帧会等待 TRIG_IN_1。运行前会读取并核对TRIG_IN_1全局边沿和延时；")
            .arg(external_rows) +
        (_trigger_acceptance_enabled
             ? QStringLiteral("当前已启用专家模式，若不一致将先安全写入并读回确认。")
             : QStringLiteral("若不一致将停止运行，不会自动写入。"));
  if (!sync_warnings.isEmpty())
    trigger_note += QStringLiteral("\n\n同步提示：\n") + bullets(sync_warnings);
  const QString cycle_ms =
      QString::fromStdString(support::format_value(static_cast<double>(cycle_us) / 1000.0, ",.3f"));
  const auto confirm = question(
      this, QStringLiteral("确认编译并运行 OTF 序列"),
      QStringLiteral("逻辑帧数：%1\n物理 LUT 帧数：%2/400\n强度输出：%3\n引用图案：%4 个\n"
                     "位平面需求：%5/400\n单循环标称时间：%6 ms\n播放方式：%7")
              .arg(rows.size())
              .arg(footprint.physical_frames)
              .arg(strategy_note)
              .arg(referenced.size())
              .arg(footprint.unique_pattern_bits)
              .arg(cycle_ms)
              .arg(repeat ? QStringLiteral("连续循环") : QStringLiteral("单次")) +
          block_note + trigger_note +
          QStringLiteral("\n\n软件将停止当前序列并 Start；若当前 USB 连接代次中的驻留图像未变化，"
                         "将自动只更新 LUT 或执行 0x1A32 Reorder，否则完整上传。继续吗？"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (confirm != QMessageBox::Yes) return;
  // Both conditions are needed: with automatic cooperation on but no device enabled there is
  // nothing to arm, and the run must not be held up.
  const bool auto_accessories =
      integrations->is_auto_enabled() && integrations->has_enabled_devices();
  // Arming is never done from here. A run that relies on accessories is refused until the operator
  // has armed the plan that was set above.
  if (auto_accessories && !integrations->is_current_plan_armed()) {
    information(this, QStringLiteral("外设尚未 ARMED"),
                QStringLiteral("已启用“随 OTF 自动协同”。请先到“外设协同”页点击“连接、配置并 "
                               "Arm”，并确认当前序列同步计划已经 Arm 后再运行序列。"));
    return;
  }

  // ---- Starting the run ----
  if (!_ensure_session_started(QStringLiteral("多帧 OTF 序列运行"), true)) return;
  // No question or refusal follows from here on, so the page, the recorded timelines and the
  // pending fields can be changed for a run that is going ahead.
  sequence->reset_held_frame();
  // Both timelines are written before the job starts and do nothing when the operator chose to run
  // without a session.
  _record_planned_roi_timeline(patterns, rows, strategy);
  _record_planned_trigger_timeline(rows);
  const QString orientation = editor->get_output_orientation();
  _session_recorder->record_event(
      "sequence", "compile_upload_started",
      {.details = {{"frame_count", static_cast<std::int64_t>(rows.size())},
                   {"pattern_bits", footprint.unique_pattern_bits},
                   {"cycle_us", cycle_us},
                   {"repeat", repeat},
                   {"external_trigger_rows", external_rows},
                   {"hardware_sync_plan", sync_plan.to_dict()},
                   {"hardware_sync_plan_sha256", sync_plan.fingerprint()},
                   {"output_orientation", orientation.toStdString()},
                   {"dmd_block_load", block_load.to_dict()}}});
  // The kind and the basis are stored before the submission, so they are in place however early
  // the job completes. Moving the basis is fine because the estimate has already been computed
  // from it.
  _otf_job_kind = QStringLiteral("多帧序列");
  _pending_safety_estimate = std::move(basis);
  _otf_progress_estimator.reset();
  _set_pattern_pause_latched(false, QStringLiteral("sequence run"));
  // A new event for each job, so that a cancel request meant for an earlier one cannot stop this
  // one. The job receives its token through the options below.
  _otf_cancel_event.emplace();
  _open_otf_progress_dialog(QStringLiteral("DLP6500 OTF 多帧序列"),
                            QStringLiteral("正在编译图案并进行位平面打包…"), 0);
  // The timer, the controls and the page are held back before the submission, so the GUI does not
  // start other work on the device or alter the rows while the job is under way.
  _status_timer->stop();
  _set_dmd_controls_enabled(false);
  sequence->set_editing_enabled(false);
  statusBar()->showMessage(QStringLiteral("正在后台编译 OTF 多帧序列…"));
  // Created on first use and then kept, so later jobs go through the same serial queue.
  if (!_device_queue) _device_queue = std::make_unique<hardware::SerialCommandQueue>();

  EditorRunOptions options;
  options.software_started_ns = monotonic_ns();
  options.repeat = repeat;
  options.strategy = strategy;
  options.block_load = sequence->get_block_load_config();
  // The fallback of 105 can only apply to sequences without external rows; with them, the
  // preflight has already refused a state that lacks the delay.
  options.trigger_input_1_delay_us = support::py_int(
      triggers->get_input_state(1).get("delay_us", support::Value(std::int64_t{105})));
  options.trigger_write_accepted = _trigger_acceptance_enabled;
  options.output_orientation = orientation_of(editor);
  options.before_start = _make_before_start_callback(estimate);
  // The options hold a plain pointer that does not own the cache. The lambda below captures the
  // owning pointer, which keeps the cache alive until the job is done; dropping that
  // unused-looking capture would remove the guarantee.
  options.encoding_cache = _otf_encoding_cache.get();
  options.residency = _otf_device_residency;
  options.progress = _otf_progress_callback();
  options.cancel_event = _otf_cancel_event->get_token();
  _submit_otf_job<EditorRunOptions>("_compile_and_run_editor_sequence", std::move(options),
                                    [cache = _otf_encoding_cache, snapshot, rows](
                                        DLPC900& controller, const EditorRunOptions& options) {
                                      return _compile_and_run_editor_sequence(controller, snapshot,
                                                                              rows, options);
                                    });
  // Released only after the submission has returned. If submitting throws, the guard is still
  // armed and withdraws the record.
  evidence.release();
  _set_device_state(domain::DeviceState::UPLOADING, {.operation = "upload_multi_frame_otf"});
  _relay_otf_completion(*_otf_future);
}

// Shows one row of the sequence and holds it. It shares the preconditions, safety preflight,
// session handling and completion path with the sequence run, but asks for no external timing
// approval and shows no confirmation of the compiled sequence. The index is zero-based, while
// messages and the frame number in the session count from one.
void MainWindow::_on_next_hold_frame(int frame_index) {
  if (!_check_sequence_job_preconditions(
          QStringLiteral("hold_otf_frame"), QStringLiteral("下一帧并保持"),
          QStringLiteral("请等待当前上传或软件单步完成。"),
          QStringLiteral("当前工程启用了DMD部分活动块。请先把界面切换为“专家/平台模式”，核对物理"
                         "有效行和最小曝光时间后再运行。"),
          QStringLiteral("当前状态不能软件单步")))
    return;
  std::vector<PatternLUTEntry> rows;
  IntensityOutputConfig strategy;
  try {
    rows = sequence->get_entries();
    strategy = sequence->get_intensity_config();
  } catch (const Error& e) {
    warning(this, QStringLiteral("序列参数无效"), QString::fromStdString(e.what()));
    return;
  }
  const int row_count = static_cast<int>(rows.size());
  // Has to come before the cast to an unsigned index below, which would turn a negative value into
  // a huge one. With 4 rows, index 4 is refused and reported as frame 5 of 4.
  if (frame_index < 0 || frame_index >= row_count) {
    warning(this, QStringLiteral("软件单步索引无效"),
            QStringLiteral("请求帧 %1，当前序列共有 %2 帧。").arg(frame_index + 1).arg(row_count));
    return;
  }
  const PatternSnapshot snapshot = snapshot_patterns(editor->get_patterns());
  SafetyEstimateBasis basis;
  SafetyRunEstimate estimate;
  try {
    // Only the requested row is estimated, after hold_frame_row has adapted it for holding. It is
    // passed as repeating, because a held frame does not end after one exposure.
    basis = sequence_safety_basis(
        snapshot, {hold_frame_row(rows[static_cast<std::size_t>(frame_index)])}, strategy, true);
    estimate = _estimate_from_basis(basis);
  } catch (const Error& e) {
    warning(this, QStringLiteral("安全预检无法计算"), QString::fromStdString(e.what()));
    return;
  }
  if (!_accept_safety_preflight(estimate)) return;
  if (!_ensure_session_started(QStringLiteral("OTF 软件单步保持"), true)) return;

  const QString orientation = editor->get_output_orientation();
  _session_recorder->record_event("sequence", "software_step_started",
                                  {.details = {{"frame_index", frame_index},
                                               {"frame_number", frame_index + 1},
                                               {"frame_count", row_count},
                                               {"output_orientation", orientation.toStdString()}}});
  _otf_job_kind = QStringLiteral("软件单步保持");
  // Tells the completion path which row was requested. It is set before the submission, like the
  // other pending fields.
  _pending_hold_frame_index = frame_index;
  _pending_safety_estimate = std::move(basis);
  _otf_progress_estimator.reset();
  _set_pattern_pause_latched(false, QStringLiteral("software step"));
  _otf_cancel_event.emplace();
  _open_otf_progress_dialog(
      QStringLiteral("DLP6500 OTF 软件单步"),
      QStringLiteral("正在准备第 %1/%2 帧…").arg(frame_index + 1).arg(row_count), 0);
  _status_timer->stop();
  _set_dmd_controls_enabled(false);
  sequence->set_editing_enabled(false);
  statusBar()->showMessage(
      QStringLiteral("正在显示并保持第 %1/%2 帧…").arg(frame_index + 1).arg(row_count));
  if (!_device_queue) _device_queue = std::make_unique<hardware::SerialCommandQueue>();

  // Only what a held frame needs is filled in. The repeat flag, the start time and the trigger
  // settings keep the defaults of the options type.
  EditorRunOptions options;
  options.strategy = strategy;
  options.block_load = sequence->get_block_load_config();
  options.output_orientation = orientation_of(editor);
  // The callback runs after this function has returned, so it captures its own copy of arm. Of the
  // result, it passes on only the frame limit that the job needs.
  BeforeStart arm = safety->make_before_start(estimate);
  options.before_start = [arm] { return arm().frames_within_limit; };
  options.encoding_cache = _otf_encoding_cache.get();
  options.residency = _otf_device_residency;
  options.progress = _otf_progress_callback();
  options.cancel_event = _otf_cancel_event->get_token();
  // The whole row list goes along with the index, not just the held row, so the job can see the
  // frame within its sequence.
  _submit_otf_job<EditorRunOptions>("_compile_and_hold_editor_frame", std::move(options),
                                    [cache = _otf_encoding_cache, snapshot, rows, frame_index](
                                        DLPC900& controller, const EditorRunOptions& options) {
                                      return _compile_and_hold_editor_frame(
                                          controller, snapshot, rows, frame_index, options);
                                    });
  // The state changes only once the job has been accepted; the relay then watches the future that
  // the submission stored.
  _set_device_state(domain::DeviceState::UPLOADING, {.operation = "hold_otf_frame"});
  _relay_otf_completion(*_otf_future);
}

}  // namespace dlpc900::gui
