// MainWindow facet: the home command, the update commands and the about box.

#include <QStatusBar>
#include <QTabWidget>
#include <filesystem>

#include "dlpc900/gui/home_page.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/update_controller.hpp"

namespace dlpc900::gui {

// Passes update requests and states between the window and update_controller, and opens the home
// tab and the about box. An install request goes ahead only while no firmware deployment runs and
// the requested file is still the controller's ready installer. The path is then parked in
// _pending_update_installer and the window is closed; a refused close takes it back.
void MainWindow::_show_home() {
  if (home) tabs->setCurrentWidget(home);
}

bool MainWindow::start_update_check() { return update_controller->startup_check(3000); }

void MainWindow::_on_check_for_updates() { update_controller->check_now(true); }

void MainWindow::_on_update_status_changed(const QString& state, const QString& message) {
  if (home) home->set_update_status(state, message);
  // Home receives each state, while the status bar shows just these five, for 8 seconds each.
  static const QStringList shown_in_status_bar{
      QStringLiteral("checking"), QStringLiteral("available"), QStringLiteral("downloading"),
      QStringLiteral("ready"), QStringLiteral("error")};
  if (shown_in_status_bar.contains(state)) statusBar()->showMessage(message, 8000);
}

void MainWindow::_on_update_install_requested(const QString& installer_path) {
  UpdateController& updates = *update_controller;
  if (_firmware_deployment_in_progress()) {
    warning(this, QStringLiteral("固件部署正在进行"),
            QStringLiteral("正在构建、写入或回读校验完整固件。为避免损坏设备，部署完成或明确失败前"
                           "不能安装软件更新。"));
    if (updates.available_manifest() && updates.ready_installer()) {
      if (UpdateView* view = updates.dialog())
        view->show_ready(updates.available_manifest(), *updates.ready_installer());
      updates._set_status(UpdateState::READY, "固件部署完成后可安装更新");
    }
    return;
  }
  const std::filesystem::path requested = installer_path.toStdString();
  std::error_code error;
  // The order matters: the optional is tested before it is dereferenced, and the error_code
  // overload turns a failed file lookup into false instead of an exception.
  if (!updates.ready_installer() || *updates.ready_installer() != requested ||
      !std::filesystem::is_regular_file(requested, error)) {
    if (UpdateView* view = updates.dialog())
      view->show_status(UpdateState::ERROR, "安装程序不可用", "已校验的更新包已丢失，请重新下载。",
                        true);
    return;
  }
  // Set before close() so the path is in place while the close is handled. close() returns false
  // when the window stays open, and the path is then cleared so a later ordinary close does not
  // find it.
  _pending_update_installer = installer_path;
  if (!close()) {
    _pending_update_installer.reset();
    if (updates.available_manifest()) {
      if (UpdateView* view = updates.dialog())
        view->show_ready(updates.available_manifest(), requested);
      // The install request left "installing" behind; nothing is being installed now.
      updates._set_status(UpdateState::READY, "更新安装程序已通过校验");
    }
  }
}

void MainWindow::_on_about() {
  about(this,
        QStringLiteral("关于 ") +
            QString::fromUtf8(release::PRODUCT_NAME.data(), release::PRODUCT_NAME.size()),
        QString::fromStdString(release::about_text()));
}

}  // namespace dlpc900::gui
