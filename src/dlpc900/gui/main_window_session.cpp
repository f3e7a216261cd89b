// MainWindow facet: session coordination.
// Declared and wired; filled by the On-The-Fly run work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

// Stand-ins until session coordination is built: runs need no session and own none.
bool MainWindow::_ensure_session_started(const QString&, bool) { return true; }
void MainWindow::_stop_auto_sequence_session(const QString&) {}

void MainWindow::_on_start_session() {}
void MainWindow::_on_stop_session() {}
void MainWindow::_on_session_recording_policy_changed(const SessionRecordingPolicy&) {}

}  // namespace dlpc900::gui
