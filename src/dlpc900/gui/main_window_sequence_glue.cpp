// MainWindow facet: editor-to-sequence glue and the filmstrip previews.
// Declared and wired; filled by the project and glue work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_editor_content_changed() {}
void MainWindow::_sync_sequence_patterns(const QStringList&) {}
void MainWindow::_on_grid_scan_patterns_created(const QList<int>&) {}
void MainWindow::_on_path_scan_patterns_created(const QList<int>&) {}
void MainWindow::_on_sequence_content_changed() {}
void MainWindow::_refresh_sequence_pattern_previews(bool) {}

}  // namespace dlpc900::gui
