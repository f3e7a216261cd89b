// MainWindow facet: Pre-Stored preview and run.
// Declared and wired; filled by the trigger and Pre-Stored work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_prestored_preview_requested(int) {}
void MainWindow::_on_prestored_sequence_requested(const std::vector<PreStoredPattern>&, bool) {}

}  // namespace dlpc900::gui
