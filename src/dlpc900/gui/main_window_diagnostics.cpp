// MainWindow facet: the diagnostic summary and state record, and the three support commands
// (open the log folder, copy the summary, export a diagnostic bundle).

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QStandardPaths>
#include <QStatusBar>
#include <QUrl>
#include <filesystem>

#include "dlpc900/diagnostics.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/type_name.hpp"

namespace dlpc900::gui {

namespace {

// Copies the window's current values into a plain struct, from which both the summary and the
// state record are made. A source that is absent, such as the editor or the DMD information, is
// skipped, and its field keeps the default from DiagnosticInputs.
DiagnosticInputs diagnostic_inputs(const MainWindow& window) {
  DiagnosticInputs inputs;
  inputs.device_state = window._state_machine.state();
  inputs.connected = window._connected;
  if (window._dmd_info) inputs.dmd_model = window._dmd_info->model;
  if (window.fw_label) inputs.firmware_label = window.fw_label->text().toStdString();
  inputs.standby_latched = window._standby_latched;
  inputs.interface_level = interface_level_value(window._interface_level).toStdString();
  if (window._current_file) inputs.project_path = window._current_file->toStdString();
  inputs.project_modified = window._project_dirty;
  if (window.editor)
    inputs.pattern_count = static_cast<std::int64_t>(window.editor->get_patterns().size());
  if (window.sequence) inputs.sequence_frame_count = window.sequence->row_count();
  return inputs;
}

// A chosen name whose suffix is not ".zip" (in any case) gets its last suffix replaced. A leading
// dot starts a hidden name, not a suffix: ".hidden" becomes ".hidden.zip", never ".zip", which
// would overwrite another bundle in that folder.
QString with_zip_suffix(const QString& path) {
  // The suffix is looked for in the file name alone, so a dot in a folder name does not count:
  // "/a.b/report" becomes "/a.b/report.zip".
  const QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // With no dot the index is -1, which this test covers too. A final dot has no suffix to replace,
  // so "report." becomes "report..zip".
  if (dot <= 0 || dot == name.size() - 1) return path + QStringLiteral(".zip");
  const QString suffix = name.mid(dot + 1);
  if (suffix.compare(QLatin1String("zip"), Qt::CaseInsensitive) == 0) return path;
  // The suffix ends the path, so cutting its length leaves the dot in place: "report.txt" has 10
  // characters, the first 7 are "report.", and adding "zip" gives "report.zip".
  return path.left(path.size() - suffix.size()) + QStringLiteral("zip");
}

}  // namespace

QString MainWindow::_diagnostic_summary() const {
  return QString::fromStdString(diagnostic_summary(diagnostic_inputs(*this)));
}

support::Map MainWindow::_diagnostic_safe_state() const {
  return diagnostic_safe_state(diagnostic_inputs(*this));
}

void MainWindow::_on_open_log_directory() {
  // configure_logging returns the path of the log file, so its parent is the folder to open.
  const std::filesystem::path folder = configure_logging().parent_path();
  const QString path = QString::fromStdString(folder.string());
  if (!_open_url(QUrl::fromLocalFile(path)))
    warning(this, QStringLiteral("无法打开日志目录"),
            QStringLiteral("请在文件资源管理器中打开：\n") + path);
}

void MainWindow::_on_copy_diagnostics() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) {
    warning(this, QStringLiteral("复制失败"), QStringLiteral("系统剪贴板当前不可用。"));
    return;
  }
  clipboard->setText(_diagnostic_summary());
  statusBar()->showMessage(QStringLiteral("诊断摘要已复制到剪贴板"));
}

void MainWindow::_on_export_diagnostic_bundle() {
  // Buffered log records are written out first, so that the log directory handed to the writer
  // below holds the latest ones.
  support::flush_log_sinks();
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  // The desktop location can be empty on some systems; the dialog then starts in the working
  // directory.
  if (folder.isEmpty()) folder = QDir::currentPath();
  // The time runs from year to second, so exports of one version sort by age. It has no colons,
  // which Windows forbids in file names.
  const QString name =
      QStringLiteral("Quorvel-v%1-Diagnostics-%2.zip")
          .arg(QString::fromStdString(release::APP_VERSION.get()),
               QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
  const FileChoice choice = get_save_file_name(
      this, QStringLiteral("导出诊断包"), QDir(folder).filePath(name),
      QStringLiteral("ZIP 压缩包 (*.zip)"), QStringLiteral("诊断包"), with_zip_suffix);
  if (!choice.chosen()) return;
  const std::filesystem::path destination = choice.path.toStdString();

  // The home folder is always in the list. The project's folder is added because it may lie
  // elsewhere, and only when a project file is open.
  std::vector<std::string> private_paths{QDir::homePath().toStdString()};
  if (_current_file)
    private_paths.push_back(QFileInfo(*_current_file).absolutePath().toStdString());

  std::filesystem::path written;
  // A failed export is logged and shown, then the method returns, so the success messages below
  // appear only after the writer has finished.
  try {
    written =
        _diagnostic_bundle_writer(destination, _diagnostic_summary().toStdString(),
                                  _diagnostic_safe_state(), get_log_directory(), private_paths);
  } catch (const std::exception& e) {
    window_log().exception("Diagnostic bundle export failed");
    critical(this, QStringLiteral("诊断包导出失败"), QString::fromUtf8(e.what()));
    return;
  }
  // The messages use the path the writer returned, not the one chosen in the dialog, so they name
  // the file it reports.
  const QString path = QString::fromStdString(written.string());
  window_log().info("Diagnostic bundle exported: %s", written.string());
  // This message disappears after 8000 milliseconds; the dialog that follows repeats the location.
  statusBar()->showMessage(QStringLiteral("诊断包已导出：") + path, 8000);
  information(this, QStringLiteral("诊断包已导出"),
              QStringLiteral("诊断包已保存在本机，不会自动上传。\n"
                             "包内不含项目图案、图片、账户口令或远程令牌；发送前仍建议检查内容。"
                             "\n\n位置：") +
                  path);
}

}  // namespace dlpc900::gui
