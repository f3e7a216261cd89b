// MainWindow facet: the safety gate and the optical dose summary.
// Declared and wired; filled by the On-The-Fly run work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_refresh_sequence_optical_summary() {}
void MainWindow::_on_safety_stop_requested(const QString&) {}

}  // namespace dlpc900::gui
