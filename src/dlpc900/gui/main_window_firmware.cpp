// MainWindow facet: firmware project export, image build, programming and offline deployment.
// Declared and wired; filled by the firmware deployment work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

bool MainWindow::_firmware_deployment_in_progress() const { return _firmware_deployment_busy; }
void MainWindow::_on_burn_requested(const support::Value&, bool) {}
void MainWindow::_on_firmware_project_requested(const support::Value&) {}
void MainWindow::_on_firmware_project_succeeded(const support::Value&) {}
void MainWindow::_on_firmware_project_failed(const std::exception_ptr&) {}
void MainWindow::_on_firmware_image_build_requested(const support::Value&) {}
void MainWindow::_on_firmware_image_build_succeeded(const support::Value&) {}
void MainWindow::_on_firmware_image_program_requested(const support::Value&) {}
void MainWindow::_on_firmware_program_succeeded(const support::Value&) {}
void MainWindow::_on_firmware_offline_deploy_requested(const support::Value&) {}
void MainWindow::_on_firmware_offline_deploy_succeeded(const support::Value&) {}
void MainWindow::_on_firmware_deployment_failed(const QString&, const std::exception_ptr&) {}

}  // namespace dlpc900::gui
