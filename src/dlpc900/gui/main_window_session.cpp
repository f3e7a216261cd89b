// MainWindow facet: session coordination.
// Declared and wired; filled by the On-The-Fly run work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_start_session() {}
void MainWindow::_on_stop_session() {}
void MainWindow::_on_session_recording_policy_changed(const SessionRecordingPolicy&) {}

}  // namespace dlpc900::gui
