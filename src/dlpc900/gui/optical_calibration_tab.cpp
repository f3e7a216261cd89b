#include "dlpc900/gui/optical_calibration_tab.hpp"

namespace dlpc900::gui {

OpticalCalibrationTab::OpticalCalibrationTab(QWidget* parent) : Page(parent) {}

OpticalCalibrationList OpticalCalibrationTab::get_calibrations() const { return calibrations_; }
QString OpticalCalibrationTab::get_active_id() const { return active_id_; }
QString OpticalCalibrationTab::get_output_orientation() const { return orientation_; }

void OpticalCalibrationTab::set_calibrations(const OpticalCalibrationList& calibrations,
                                             const QString& active_id) {
  calibrations_ = calibrations;
  active_id_ = active_id;
}

void OpticalCalibrationTab::set_output_orientation(const QString& value) { orientation_ = value; }

void OpticalCalibrationTab::update_automatic_calibration_progress(int, int, int, const QString&) {}

void OpticalCalibrationTab::finish_automatic_calibration(
    const std::optional<AutomaticCalibrationResult>& result, std::exception_ptr error) {
  last_automatic_result = result;
  last_automatic_error = error;
  ++automatic_finish_count;
}

}  // namespace dlpc900::gui
