// MainWindow facet: the connection and the device-state mirror, and the device-task relay.
// What is here so far: the relay's delivery and the busy test; the mirror comes with the device
// page work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_deliver_device_task(const DeviceTaskCompletionPtr& completion) {
  if (completion && completion->deliver) completion->deliver();
}

void MainWindow::_set_connected(bool connected) { _connected = connected; }

void MainWindow::_on_safe_disconnect() {}

bool MainWindow::_is_device_busy() const {
  return (_action_future && !_action_future->done()) || (_otf_future && !_otf_future->done()) ||
         (_automatic_calibration_future && !_automatic_calibration_future->done());
}

}  // namespace dlpc900::gui
