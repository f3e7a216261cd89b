// MainWindow facet: power management (Idle, Standby, Normal) and the coalesced status refresh.
// What is here so far: the Idle minimum that the close sequence checks; the rest comes with the
// device page work.

#include <cmath>

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_update_power_controls() {}
void MainWindow::_run_scheduled_status_refresh() {}
void MainWindow::_schedule_status_refresh(bool) {}
void MainWindow::_resume_after_normal() {}
void MainWindow::_restore_standby_latch_ui() {}

int MainWindow::_idle_seconds_remaining() const {
  if (!_idle_entered_at) return 0;
  const double elapsed = _monotonic_seconds() - *_idle_entered_at;
  return std::max(0, static_cast<int>(3.0 - elapsed + 0.999));
}

}  // namespace dlpc900::gui
