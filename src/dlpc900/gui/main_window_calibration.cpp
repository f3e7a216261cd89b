// MainWindow facet: the automatic optical calibration job.
// Declared and wired; filled by the calibration work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_automatic_calibration_requested(const domain::OpticalCalibration&,
                                                     const AutomaticCalibrationPlan&,
                                                     const std::shared_ptr<PowerMeterAdapter>&) {}
void MainWindow::_cancel_automatic_calibration() {}
void MainWindow::_on_automatic_calibration_progress(int, int, int, const QString&) {}
void MainWindow::_on_automatic_calibration_succeeded(const AutomaticCalibrationResult&) {}
void MainWindow::_on_automatic_calibration_failed(const std::exception_ptr&) {}

}  // namespace dlpc900::gui
