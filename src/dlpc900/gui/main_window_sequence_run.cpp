// MainWindow facet: the multi-frame sequence run and the step-hold frame.
// Declared and wired; filled by the On-The-Fly run work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_run_sequence() {}
void MainWindow::_on_next_hold_frame(int) {}

}  // namespace dlpc900::gui
