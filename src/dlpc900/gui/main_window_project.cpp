// MainWindow facet: the project document (new, open, save, recent projects) and crash recovery.
// What is here so far: dirty marking, the unsaved-changes question, the recent list as the
// constructor reads it and clearing the checkpoint; the document commands come with the project
// work.

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::gui {

namespace {
const support::Logger& log() { return support::get_logger("dlpc900.gui.main_window"); }
constexpr int MAX_RECENT_PROJECTS = 8;
}  // namespace

void MainWindow::_mark_project_dirty() {
  if (_suppress_dirty || _project_dirty) return;
  _project_dirty = true;
  _update_window_title();
}

void MainWindow::_on_new_experiment() {}
void MainWindow::_on_open_experiment() {}
void MainWindow::_on_open_recent_experiment(const QString&) {}
bool MainWindow::_on_save_experiment() { return false; }
bool MainWindow::_on_save_as_experiment() { return false; }
void MainWindow::_on_open_shared_template(const QString&, const QString&) {}

bool MainWindow::_confirm_save_if_dirty(const QString& action) {
  if (!_project_dirty) return true;
  const auto answer = question(
      this, QStringLiteral("实验方案尚未保存"),
      QStringLiteral("当前实验方案有未保存修改。是否先保存再") + action + QStringLiteral("？"),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (answer == QMessageBox::Save) return _on_save_experiment();
  return answer == QMessageBox::Discard;
}

bool MainWindow::_write_project_recovery() { return false; }

void MainWindow::_clear_project_recovery() {
  if (_project_autosave_timer) _project_autosave_timer->stop();
  if (!_project_recovery_store) return;
  try {
    _project_recovery_store->clear();
  } catch (const std::exception&) {
    log().exception("Could not clear project recovery checkpoint");
  }
}

bool MainWindow::_offer_project_recovery() { return false; }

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

}  // namespace dlpc900::gui
