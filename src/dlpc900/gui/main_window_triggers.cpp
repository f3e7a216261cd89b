// MainWindow facet: trigger input/output and the manual TRIG_IN_1 bridge.
// Declared and wired; filled by the trigger work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_apply_trigger_input(int, int, bool) {}
void MainWindow::_on_read_trigger_input(int) {}
void MainWindow::_on_apply_trigger_output(int, bool, int, int) {}
void MainWindow::_on_read_trigger_output(int) {}
void MainWindow::_on_trigger_acceptance_requested(bool) {}
void MainWindow::_on_refresh_manual_trigger_ports() {}
void MainWindow::_on_connect_manual_trigger_bridge(const QString&, int) {}
void MainWindow::_on_disconnect_manual_trigger_bridge() {}
void MainWindow::_on_manual_trigger1_pulse(int) {}
void MainWindow::_refresh_manual_trigger_runtime() {}

}  // namespace dlpc900::gui
