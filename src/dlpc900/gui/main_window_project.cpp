// MainWindow facet: the project document (new, open, save, recent projects) and crash recovery.
//
// The project lives in the pages while the window runs; a plan is built from them to save or to
// checkpoint, and poured back into them to open, to start from a template or to recover.

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <filesystem>

#include "dlpc900/block_load.hpp"
#include "dlpc900/collaboration.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/heap_prefault.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::gui {

namespace {

constexpr int MAX_RECENT_PROJECTS = 8;
const char PROJECT_RESET_MESSAGE[] = "已重置为空白实验方案";

std::filesystem::path fs_path(const QString& text) {
  return std::filesystem::path(text.toStdString());
}
QString q_path(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }
QString q_text(const std::string& text) { return QString::fromStdString(text); }
QString error_text(const std::exception& error) { return QString::fromUtf8(error.what()); }

// Dirty marking stays off while the pages take a plan, however the application ends.
class SuppressDirty {
 public:
  explicit SuppressDirty(bool& flag) : flag_(flag), previous_(flag) { flag_ = true; }
  ~SuppressDirty() { flag_ = previous_; }
  SuppressDirty(const SuppressDirty&) = delete;
  SuppressDirty& operator=(const SuppressDirty&) = delete;

 private:
  bool& flag_;
  bool previous_;
};

// Whether `path` is one of the window's checkpoint files, which a save or an open would clear.
bool names_checkpoint(const MainWindow& window, const QString& path) {
  return window._project_recovery_store && window._project_recovery_store->holds(fs_path(path));
}

// An existing path made absolute and resolved; a missing one only cleaned.
QString resolved_path(const QString& path) {
  const QFileInfo info(path);
  const QString canonical = info.canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// A row as the accessory page never saw it: the accessory settings stay with that page.
PatternLUTEntry without_accessory_fields(const PatternLUTEntry& entry) {
  PatternLUTEntryFields fields = entry.fields();
  fields.external_light_percent.reset();
  fields.capture_camera = false;
  fields.daq_marker.reset();
  return PatternLUTEntry(fields);
}

// Pours `plan` into the pages, with dirty marking suppressed. A plan being opened gives every row
// without its accessory settings and the accessory page its defaults; a plan being restored (the
// pages' own, built just before) gives both back as they were.
void pour_plan_into_pages(MainWindow& window, const ExperimentPlan& plan, bool restoring) {
  const SuppressDirty suppress(window._suppress_dirty);
  window.editor->replace_patterns(plan.patterns);
  window.sequence->set_pattern_names(window.editor->get_pattern_names());
  window.sequence->set_repeat(plan.repeat);
  window.sequence->set_block_load_config(support::Value(plan.dmd_block_load));
  window.sequence->set_external_trigger_period_us(plan.external_trigger_period_us);
  if (restoring) {
    window.sequence->set_entries(plan.entries);
  } else {
    std::vector<PatternLUTEntry> rows;
    rows.reserve(plan.entries.size());
    for (const PatternLUTEntry& entry : plan.entries)
      rows.push_back(without_accessory_fields(entry));
    window.sequence->set_entries(rows);
  }
  window.sequence->set_intensity_config(support::Value(plan.intensity_output));
  window.triggers->set_input_state(1, plan.trigger_input_1);
  window.triggers->set_input_state(2, plan.trigger_input_2);
  window.triggers->set_output_state(1, plan.trigger_output_1);
  window.triggers->set_output_state(2, plan.trigger_output_2);
  const QString active_id = q_text(plan.active_calibration_id);
  const QString orientation = q_text(plan.output_orientation);
  window._optical_calibrations = plan.optical_calibrations;
  window._active_calibration_id = active_id;
  window.optics->set_calibrations(plan.optical_calibrations, active_id);
  window.optics->set_output_orientation(orientation);
  window.editor->set_output_orientation(orientation);
  window.editor->set_optical_calibrations(plan.optical_calibrations, active_id);
  window.waveforms->set_project_state(plan.advanced_waveforms);
  window.integrations->set_waveforms(plan.advanced_waveforms);
  window.integrations->set_project_state(restoring ? plan.integration_config : support::Map{});
  window.remote_control->set_project_state(plan.remote_control_config);
  window.safety->set_project_state(plan.safety_config);
  window.registration->set_registrations(plan.camera_dmd_registrations,
                                         q_text(plan.active_registration_id));
  window.fluorescence->set_project_state(plan.fluorescence_config);
  window.closed_loop->set_pattern_names(window.editor->get_pattern_names());
  window.closed_loop->set_project_state(plan.closed_loop_config);
  window.workflow_editor->set_project_state(plan.workflow_graph);
}

}  // namespace

// ---- Dirty state ----

void MainWindow::_mark_project_dirty() {
  if (_suppress_dirty) return;
  _set_project_dirty(true);
}

void MainWindow::_set_project_dirty(bool dirty) {
  if (_project_dirty == dirty) return;
  _project_dirty = dirty;
  // "Reset" says how the project stands, which its first change ends (an imported image, say).
  if (dirty && statusBar()->currentMessage() == QString::fromUtf8(PROJECT_RESET_MESSAGE))
    statusBar()->clearMessage();
  if (_project_autosave_timer) {
    if (dirty)
      _project_autosave_timer->start();
    else
      _project_autosave_timer->stop();
  }
  _update_window_title();
}

// ---- Plan ----

ExperimentPlan MainWindow::_build_plan() {
  ExperimentPlan plan;
  plan.patterns = editor->get_patterns();
  plan.entries = sequence->get_entries();
  plan.repeat = sequence->is_repeat();
  plan.dmd_block_load = sequence->get_block_load_config().to_dict();
  plan.external_trigger_period_us = sequence->get_external_trigger_period_us();
  plan.intensity_output = sequence->get_intensity_config().to_dict().as_map();
  plan.trigger_input_1 = triggers->get_input_state(1);
  plan.trigger_input_2 = triggers->get_input_state(2);
  plan.trigger_output_1 = triggers->get_output_state(1);
  plan.trigger_output_2 = triggers->get_output_state(2);
  plan.optical_calibrations = optics->get_calibrations();
  plan.active_calibration_id = optics->get_active_id().toStdString();
  plan.output_orientation = optics->get_output_orientation().toStdString();
  plan.integration_config = integrations->get_project_state();
  plan.remote_control_config = remote_control->get_project_state();
  plan.safety_config = safety->get_project_state();
  plan.camera_dmd_registrations = registration->get_registrations();
  plan.active_registration_id = registration->get_active_id().toStdString();
  plan.fluorescence_config = fluorescence->get_project_state();
  plan.closed_loop_config = closed_loop->get_project_state();
  plan.advanced_waveforms = waveforms->get_waveforms();
  plan.workflow_graph = workflow_editor->get_project_state();
  QString name = _project_name;
  if (name.isEmpty() && _current_file) name = QFileInfo(*_current_file).completeBaseName();
  plan.name = name.toStdString();
  plan.description = _project_description.toStdString();
  plan.created = _project_created.toStdString();
  return plan;
}

void MainWindow::_apply_plan(const ExperimentPlan& plan) {
  // What the pages hold now, to be put back should a page refuse its part of the plan: an Open
  // applies the whole file or changes nothing. A project that cannot be built (an invalid
  // workflow graph being edited) cannot be put back.
  std::optional<ExperimentPlan> previous;
  try {
    previous = _build_plan();
  } catch (const std::exception& error) {
    window_log().warning("The open project cannot be kept to restore: %s", error.what());
  }
  try {
    pour_plan_into_pages(*this, plan, false);
  } catch (...) {
    bool restored = false;
    if (previous) {
      try {
        pour_plan_into_pages(*this, *previous, true);
        restored = true;
      } catch (...) {
        window_log().exception("The open project could not be restored");
      }
    }
    if (!restored) _forget_project_file_after_failed_apply();
    throw;
  }
  // The registration page's camera image is no part of any project: the opened one starts without.
  registration->clear_camera_image();
  // Every thumbnail the sequence page holds was rendered from the new patterns while they were
  // poured in (the pattern replacement refreshes them, the rows render what they miss); the
  // editor's coalescing timer, which the replacement started, would only render them all again.
  if (_sequence_preview_timer) _sequence_preview_timer->stop();
  _project_name = q_text(plan.name);
  _project_description = q_text(plan.description);
  _project_created =
      plan.created.empty() ? QString::fromStdString(_local_iso_now()) : q_text(plan.created);
  _refresh_sequence_optical_summary();
  _refresh_remote_snapshot();
  // A sequence running on its resident images keeps running, so its supervision goes on for as
  // long as the board's record does not say it stopped, whatever the window's state; the reload
  // mark alone refuses the next Start until a fresh upload.
  _invalidate_otf_device_cache(QStringLiteral("已加载新的 YAML/实验计划，旧 OTF 序列不可继续启动"),
                               {.cause = QStringLiteral("加载新的项目")});
}

void MainWindow::_forget_project_file_after_failed_apply() {
  // Some pages already hold the new plan: neither the previous file nor a clean mark may stand,
  // or the next Save would write the mixture over the previous project.
  _current_file.reset();
  if (_project_dirty) {
    if (_project_autosave_timer && !_project_autosave_timer->isActive())
      _project_autosave_timer->start();
    _update_window_title();
  } else {
    _set_project_dirty(true);
  }
}

// ---- New ----

void MainWindow::_on_new_experiment() {
  if (!_require_workspace_permission(WorkspacePermission::EDIT_PROJECT,
                                     QStringLiteral("new_project")))
    return;
  if (!_confirm_save_if_dirty(QStringLiteral("新建"))) return;
  {
    const SuppressDirty suppress(_suppress_dirty);
    editor->replace_patterns({std::make_shared<pattern_model::Pattern>("Pattern 1")});
    sequence->set_pattern_names(editor->get_pattern_names());
    sequence->set_entries({});
    sequence->set_repeat(true);
    sequence->set_intensity_config(IntensityOutputConfig{});
    sequence->set_block_load_config(support::Value(ExperimentPlan::default_dmd_block_load()));
    sequence->set_external_trigger_period_us(0);
    const ExperimentPlan defaults;
    triggers->set_input_state(1, defaults.trigger_input_1);
    triggers->set_input_state(2, defaults.trigger_input_2);
    triggers->set_output_state(1, defaults.trigger_output_1);
    triggers->set_output_state(2, defaults.trigger_output_2);
    _optical_calibrations.clear();
    _active_calibration_id.clear();
    const QString orientation = q_text(defaults.output_orientation);
    optics->set_calibrations({}, {});
    optics->set_output_orientation(orientation);
    editor->set_output_orientation(orientation);
    editor->set_optical_calibrations({}, {});
    waveforms->set_project_state({});
    integrations->set_waveforms({});
    integrations->set_project_state({});
    remote_control->set_project_state({});
    safety->set_project_state({});
    registration->set_registrations({}, {});
    registration->clear_camera_image();
    // A new project is the same whatever was open before: the analysis settings and what they
    // named go with the old project, as do the rules, which name its patterns and its ROIs' events.
    fluorescence->set_project_state({});
    fluorescence->choose_references_afresh();
    closed_loop->set_pattern_names(editor->get_pattern_names());
    closed_loop->set_project_state({});
    workflow_editor->set_project_state(domain::default_workflow_graph());
  }
  _current_file.reset();
  _project_name.clear();
  _project_description.clear();
  _project_created = QString::fromStdString(_local_iso_now());
  _clear_project_recovery();
  _set_project_dirty(false);
  _update_window_title();
  _refresh_sequence_optical_summary();
  _refresh_remote_snapshot();
  statusBar()->showMessage(QString::fromUtf8(PROJECT_RESET_MESSAGE));
  // What the project and the work on it freed lies spread over the heaps, below what is still in
  // use, and would stay with this process for good.
  support::return_freed_heap();
}

// ---- Open ----

void MainWindow::_on_open_experiment() {
  QString start;
  if (_current_file)
    start = QFileInfo(*_current_file).absolutePath();
  else if (!_recent_projects.isEmpty())
    start = QFileInfo(_recent_projects.front()).absolutePath();
  const FileChoice choice =
      get_open_file_name(this, QStringLiteral("打开可编辑设计项目"), start,
                         QStringLiteral("Experiment YAML (*.yaml *.yml);;All Files (*)"));
  if (!choice.chosen()) return;
  _load_project_from(choice.path);
}

void MainWindow::_on_open_recent_experiment(const QString& path) {
  if (!QFileInfo(path).isFile()) {
    _forget_recent_project(path);
    warning(this, QStringLiteral("最近项目不存在"),
            QStringLiteral("找不到项目文件，已从最近项目中移除：\n") + path);
    return;
  }
  _load_project_from(path);
}

void MainWindow::_load_project_from(const QString& path) {
  if (!_require_workspace_permission(WorkspacePermission::VIEW_PROJECT,
                                     QStringLiteral("open_project")))
    return;
  if (!_confirm_save_if_dirty(QStringLiteral("打开其他方案"))) return;
  // The heap made ready after start-up, if no project has taken it yet, serves this read and
  // the pages it fills.
  const support::HeapLoan heap;
  ExperimentPlan plan;
  try {
    plan = load_yaml(fs_path(path), default_pattern_factory());
  } catch (const std::exception& error) {
    critical(this, QStringLiteral("打开失败"), error_text(error));
    return;
  }
  _apply_plan(plan);
  if (names_checkpoint(*this, path)) {
    // The checkpoint holds unsaved changes, not a project: it opens as the start-up offer restores
    // it, with no file to save to, and stays until the project is saved elsewhere.
    _current_file.reset();
    _set_project_dirty(true);
    _update_window_title();
    statusBar()->showMessage(QStringLiteral("已打开自动恢复副本；请另存为正式项目"));
    window_log().info("Project recovery checkpoint opened: %s", path.toStdString());
    return;
  }
  _current_file = path;
  _clear_project_recovery();
  _set_project_dirty(false);
  _remember_recent_project(path);
  _update_window_title();
  statusBar()->showMessage(QStringLiteral("已加载: ") + path);
  window_log().info("Experiment loaded: %s", path.toStdString());
}

void MainWindow::_on_open_shared_template(const QString& path, const QString& name,
                                          const QByteArray& content) {
  if (!_require_workspace_permission(WorkspacePermission::VIEW_PROJECT,
                                     QStringLiteral("open_shared_template")))
    return;
  if (!_confirm_save_if_dirty(QStringLiteral("从共享模板新建"))) return;
  const support::HeapLoan heap;
  ExperimentPlan plan;
  try {
    plan = load_yaml_bytes(std::string_view(content.constData(), content.size()), fs_path(path),
                           default_pattern_factory());
  } catch (const std::exception& error) {
    _record_workspace_audit(
        QStringLiteral("open_shared_template"), QStringLiteral("failed"),
        support::Map{{"template", name.toStdString()}, {"error", std::string(error.what())}});
    critical(this, QStringLiteral("模板打开失败"), error_text(error));
    return;
  }
  _apply_plan(plan);
  _current_file.reset();
  const QString trimmed = name.trimmed();
  _project_name = trimmed.isEmpty() ? q_text(plan.name) : trimmed;
  _clear_project_recovery();
  _mark_project_dirty();
  // Clearing the checkpoint stopped autosave; the template's unsaved project must stay
  // recoverable even when the previous project was dirty already.
  if (_project_autosave_timer) _project_autosave_timer->start();
  _update_window_title();
  _refresh_sequence_optical_summary();
  _refresh_remote_snapshot();
  _record_workspace_audit(QStringLiteral("open_shared_template"), QStringLiteral("accepted"),
                          support::Map{{"template", name.toStdString()}});
  statusBar()->showMessage(QStringLiteral("已从共享模板“") + _project_name +
                           QStringLiteral("”创建未保存项目"));
}

// ---- Save ----

bool MainWindow::_on_save_experiment() {
  if (_current_file) return _save_project_to(*_current_file);
  return _on_save_as_experiment();
}

bool MainWindow::_on_save_as_experiment() {
  const FileChoice choice = get_save_file_name(
      this, QStringLiteral("保存实验方案"), _suggest_project_save_path(),
      QStringLiteral("Experiment YAML (*.yaml);;All Files (*)"), QStringLiteral("实验方案"),
      [](const QString& path) { return with_default_suffix(path, QStringLiteral(".yaml")); });
  if (!choice.chosen()) return false;
  const QString& path = choice.path;
  if (!_save_project_to(path)) return false;
  _remember_recent_project(path);
  return true;
}

bool MainWindow::_save_project_to(const QString& path) {
  if (!_require_workspace_permission(WorkspacePermission::EDIT_PROJECT,
                                     QStringLiteral("save_project")))
    return false;
  if (names_checkpoint(*this, path)) {
    // A project saved there would be deleted by the clear that follows every save.
    const QString text = QStringLiteral("不能保存到自动恢复副本的位置：") + path +
                         QStringLiteral("\n请另选保存位置。");
    statusBar()->showMessage(QStringLiteral("保存失败：") + text);
    warning(this, QStringLiteral("保存失败"), text);
    return false;
  }
  const std::optional<QString> previous_file = _current_file;
  const QString previous_name = _project_name;
  _current_file = path;
  if (_project_name.isEmpty()) _project_name = QFileInfo(path).completeBaseName();
  try {
    ExperimentPlan plan = _build_plan();
    save_yaml(plan, fs_path(path));
  } catch (const std::exception& error) {
    _current_file = previous_file;
    _project_name = previous_name;
    _update_window_title();
    // Said in the status bar too, where an earlier "已保存" would otherwise still stand.
    statusBar()->showMessage(QStringLiteral("保存失败：") + error_text(error));
    warning(this, QStringLiteral("保存失败"), error_text(error));
    return false;
  }
  _set_project_dirty(false);
  _clear_project_recovery();
  _update_window_title();
  statusBar()->showMessage(QStringLiteral("已保存: ") + path);
  window_log().info("Experiment saved: %s", path.toStdString());
  return true;
}

QString MainWindow::_suggest_project_save_path() const {
  QString folder;
  QString stem = QStringLiteral("experiment");
  if (_current_file) {
    const QFileInfo info(*_current_file);
    folder = info.absolutePath();
    stem = info.completeBaseName();
  } else {
    for (const QString& recent : _recent_projects) {
      const QFileInfo info(recent);
      if (QFileInfo(info.absolutePath()).isDir()) {
        folder = info.absolutePath();
        break;
      }
    }
    if (folder.isEmpty())
      folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) folder = QDir::currentPath();
  }

  int digits = 0;
  while (digits < stem.size() && stem.at(stem.size() - 1 - digits).isDigit()) ++digits;
  QString base = stem.left(stem.size() - digits);
  if (base.isEmpty()) base = QStringLiteral("experiment");
  qulonglong highest = digits ? stem.right(digits).toULongLong() : 0;

  const QDir dir(folder);
  if (dir.exists()) {
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files)) {
      const QString suffix = info.suffix().toLower();
      if (suffix != QLatin1String("yml") && suffix != QLatin1String("yaml")) continue;
      const QString name = info.completeBaseName();
      if (!name.startsWith(base, Qt::CaseInsensitive)) continue;
      const QString tail = name.mid(base.size());
      if (tail.isEmpty()) continue;
      bool all_digits = true;
      for (const QChar c : tail) all_digits = all_digits && c.isDigit();
      if (all_digits) highest = std::max(highest, tail.toULongLong());
    }
  }
  qulonglong number = highest + 1;
  QString candidate = dir.filePath(base + QString::number(number) + QStringLiteral(".yaml"));
  while (QFileInfo::exists(candidate))
    candidate = dir.filePath(base + QString::number(++number) + QStringLiteral(".yaml"));
  return candidate;
}

bool MainWindow::_confirm_save_if_dirty(const QString& action) {
  if (!_project_dirty) return true;
  const auto answer = question(
      this, QStringLiteral("实验方案尚未保存"),
      QStringLiteral("当前实验方案有未保存修改。是否先保存再") + action + QStringLiteral("？"),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (answer == QMessageBox::Save) return _on_save_experiment();
  return answer == QMessageBox::Discard;
}

// ---- Recent projects ----

QStringList MainWindow::_load_recent_projects() const {
  const QVariant value = _settings->value(QStringLiteral("files/recent_projects"));
  QStringList paths;
  if (value.typeId() == QMetaType::QString) {
    paths << value.toString();
  } else if (value.typeId() == QMetaType::QStringList ||
             value.typeId() == QMetaType::QVariantList) {
    paths = value.toStringList();
  }
  QStringList out;
  for (QString path : paths) {
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
      path = QDir::homePath() + path.mid(1);
    const QFileInfo info(path);
    if (!info.isFile()) continue;
    const QString resolved = info.canonicalFilePath();
    if (!out.contains(resolved)) out << resolved;
    if (out.size() == MAX_RECENT_PROJECTS) break;
  }
  return out;
}

void MainWindow::_remember_recent_project(const QString& path) {
  const QString resolved = resolved_path(path);
  QStringList paths{resolved};
  for (const QString& entry : _recent_projects) {
    if (entry != resolved && QFileInfo(entry).isFile() && !paths.contains(entry)) paths << entry;
  }
  while (paths.size() > MAX_RECENT_PROJECTS) paths.removeLast();
  _store_recent_projects(paths);
}

void MainWindow::_forget_recent_project(const QString& path) {
  const QString resolved = resolved_path(path);
  QStringList paths;
  for (const QString& entry : _recent_projects) {
    if (entry != resolved && QFileInfo(entry).isFile()) paths << entry;
  }
  _store_recent_projects(paths);
}

void MainWindow::_store_recent_projects(const QStringList& paths) {
  _recent_projects = paths;
  _settings->setValue(QStringLiteral("files/recent_projects"), paths);
  _settings->sync();
  editor->set_recent_projects(paths);
  _refresh_recent_project_menu();
}

// ---- Recovery ----

bool MainWindow::_write_project_recovery() {
  if (!_project_recovery_store || !_project_dirty || _closing) return false;
  ExperimentPlan plan;
  std::optional<std::string> source;
  try {
    plan = _build_plan();
    // The checkpoint is written on a thread of its own from patterns of its own, while the editor
    // goes on changing the live ones. The live pattern's active layer takes its working image
    // fields first, as writing it in place would do.
    for (pattern_model::PatternPtr& pattern : plan.patterns) {
      pattern->sync_active_image_layer();
      pattern = std::make_shared<pattern_model::Pattern>(*pattern);
    }
    if (_current_file) source = _current_file->toStdString();
  } catch (const std::exception& error) {
    window_log().exception("Project recovery checkpoint failed");
    statusBar()->showMessage(QStringLiteral("自动恢复副本写入失败：") + error_text(error), 8000);
    return false;
  }
  if (!_project_checkpoint_writer)
    _project_checkpoint_writer =
        std::make_unique<ProjectCheckpointWriter>(*_project_recovery_store);
  const std::uint64_t clears = _project_checkpoint_writer->clears();
  _project_checkpoint_writer->write(
      std::move(plan), std::move(source), release::APP_VERSION.get(),
      [relay = _relay, this, clears](const std::optional<RecoveryCandidate>& written,
                                     std::exception_ptr failure) {
        relay->post([this, written, failure, clears] {
          // A checkpoint cleared since (saved, opened, new or closing) is not announced, nor one
          // whose writer went with a store this run has let go.
          if (_closing || !_project_checkpoint_writer ||
              _project_checkpoint_writer->clears() != clears)
            return;
          if (failure) {
            window_log().log_failure(support::LogLevel::ERROR, failure,
                                     "Project recovery checkpoint failed");
            const QString detail = error_text(failure);
            statusBar()->showMessage(
                QStringLiteral("自动恢复副本写入失败") +
                    (detail.isEmpty() ? QString() : QStringLiteral("：") + detail),
                8000);
            return;
          }
          window_log().info("Project recovery checkpoint written: %s",
                            written->project_path.string());
          statusBar()->showMessage(QStringLiteral("已自动保存恢复副本（不会覆盖正式项目）"), 3000);
        });
      });
  return true;
}

void MainWindow::_clear_project_recovery() {
  if (_project_autosave_timer) _project_autosave_timer->stop();
  if (!_project_recovery_store) return;
  try {
    // A checkpoint still being written lands first and is deleted with the rest.
    if (_project_checkpoint_writer)
      _project_checkpoint_writer->clear();
    else
      _project_recovery_store->clear();
  } catch (const std::exception&) {
    window_log().exception("Could not clear project recovery checkpoint");
  }
}

QString MainWindow::_set_aside_project_recovery(std::filesystem::path location) {
  // The checkpoint the operator is told is kept must outlive this run's own checkpoints and
  // clearings (New, Open, a save, the close, the next autosave): it leaves the store's names.
  try {
    QStringList kept;
    for (const std::filesystem::path& path : _project_recovery_store->set_aside())
      kept << q_path(path);
    window_log().info("Project recovery checkpoint set aside: %s",
                      kept.join(QStringLiteral(", ")).toStdString());
    return kept.join(QLatin1Char('\n'));
  } catch (const std::exception& error) {
    // Where it is, it would be deleted or written over: this run leaves the store alone.
    window_log().exception("Could not set the project recovery checkpoint aside");
    if (_project_autosave_timer) _project_autosave_timer->stop();
    _project_checkpoint_writer.reset();
    _project_recovery_store.reset();
    return q_path(location) + QStringLiteral("\n\n无法将它移到一旁（") + error_text(error) +
           QStringLiteral("），本次运行不再写入或删除自动恢复副本。");
  }
}

bool MainWindow::_offer_project_recovery() {
  if (!_project_recovery_store) return false;
  std::optional<RecoveryCandidate> candidate;
  try {
    candidate = _project_recovery_store->candidate();
  } catch (const std::exception& error) {
    window_log().exception("Project recovery metadata is unreadable");
    const QString kept = _set_aside_project_recovery(_project_recovery_store->root());
    warning(this, QStringLiteral("自动恢复副本无法读取"),
            QStringLiteral("恢复信息可能已损坏，软件不会覆盖它。\n\n") + error_text(error) +
                QStringLiteral("\n\n位置：") + kept);
    return false;
  }
  if (!candidate) return false;
  // A checkpoint written while it was open as the project names itself: no project, neither newer
  // than it nor one to save to.
  if (candidate->source_project &&
      _project_recovery_store->holds(fs_path(q_text(*candidate->source_project))))
    candidate->source_project.reset();

  // A project saved since the checkpoint was taken already holds these changes. Which came first
  // is read from the content the checkpoint recorded, not from file times: a checkpoint whose write
  // was under way when Save began lands after the save.
  bool superseded = false;
  try {
    superseded = _project_recovery_store->superseded(*candidate);
  } catch (const std::exception& error) {
    window_log().warning("Could not compare project and recovery timestamps: %s", error.what());
  }
  if (superseded) {
    _clear_project_recovery();
    return false;
  }

  const QString version = candidate->application_version.empty()
                              ? QStringLiteral("未知")
                              : q_text(candidate->application_version);
  const auto answer =
      question(this, QStringLiteral("发现未保存项目的恢复副本"),
               QStringLiteral("检测到上次异常退出前自动保存的实验方案。\n\n恢复时间：") +
                   q_text(candidate->saved_at) + QStringLiteral("\n软件版本：") + version +
                   QStringLiteral("\n\n是否恢复？选择“否”将删除该恢复副本。"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) {
    _clear_project_recovery();
    return false;
  }

  const support::HeapLoan heap;
  ExperimentPlan plan;
  try {
    plan = _project_recovery_store->load(default_pattern_factory());
  } catch (const std::exception& error) {
    window_log().exception("Project recovery load failed");
    const QString kept = _set_aside_project_recovery(candidate->project_path);
    critical(this, QStringLiteral("恢复失败"),
             QStringLiteral("自动恢复副本无法加载，原文件仍保留。\n\n") + error_text(error) +
                 QStringLiteral("\n\n位置：") + kept);
    return false;
  }
  _apply_plan(plan);
  _current_file.reset();
  if (candidate->source_project && QFileInfo(q_text(*candidate->source_project)).isFile())
    _current_file = q_text(*candidate->source_project);
  _set_project_dirty(true);
  _update_window_title();
  _refresh_sequence_optical_summary();
  _refresh_remote_snapshot();
  statusBar()->showMessage(QStringLiteral("已恢复异常退出前的未保存修改；请确认后保存正式项目"),
                           10000);
  window_log().info("Project recovered from checkpoint: %s", candidate->project_path.string());
  return true;
}

}  // namespace dlpc900::gui
