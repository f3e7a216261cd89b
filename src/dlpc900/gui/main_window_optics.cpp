// MainWindow facet: optics, output orientation and camera-registration glue.
// Declared and wired; filled by the project and glue work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_on_optical_calibrations_changed(const std::vector<domain::OpticalCalibration>&,
                                                  const QString&) {}
void MainWindow::_on_output_orientation_changed(const QString&) {}
void MainWindow::_on_camera_calibration_pattern_requested(const support::Value&, const QString&) {}
void MainWindow::_on_camera_mapped_roi_requested(const support::Value&, const QString&) {}

}  // namespace dlpc900::gui
