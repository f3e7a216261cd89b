// MainWindow facet: the safety gate and the optical dose summary.
// Declared and wired; filled by the On-The-Fly run work.

#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"

namespace dlpc900::gui {

// Stand-ins until the safety gate is built: every estimate is accepted, and the callback only
// arms the safety page's supervisor.
bool MainWindow::_accept_safety_preflight(const SafetyRunEstimate&) { return true; }

std::function<void()> MainWindow::_make_before_start_callback(const SafetyRunEstimate& estimate) {
  BeforeStart arm = safety->make_before_start(estimate);
  return [arm] { arm(); };
}

void MainWindow::_refresh_sequence_optical_summary() {}
void MainWindow::_on_safety_stop_requested(const QString&) {}

}  // namespace dlpc900::gui
