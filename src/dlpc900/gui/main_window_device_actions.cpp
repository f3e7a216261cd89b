// MainWindow facet: short device actions (pattern start, pause, stop) and the DMD block load.
// Declared and wired; filled by the device page work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_pattern_start() {}
void MainWindow::_on_pattern_pause() {}
void MainWindow::_on_pattern_stop() {}
void MainWindow::_on_sequence_pause_resume() {}
void MainWindow::_on_apply_dmd_block_load(const DmdBlockLoadConfig&) {}
void MainWindow::_on_read_dmd_block_load() {}
void MainWindow::_on_sequence_block_load_changed(int) {}

}  // namespace dlpc900::gui
