#pragma once
// The optics page (page key "optics"): calibration profiles, output orientation and the automatic
// power-meter sweep.
// Stand-in: the signals, getters and setters the main window uses; the page comes with the optics
// work.

#include <QString>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/domain/optics.hpp"
#include "dlpc900/gui/page.hpp"

namespace dlpc900::gui {

using OpticalCalibrationList = std::vector<domain::OpticalCalibration>;
using PowerMeterAdapterPtr = std::shared_ptr<PowerMeterAdapter>;

class OpticalCalibrationTab : public Page {
  Q_OBJECT

 public:
  explicit OpticalCalibrationTab(QWidget* parent = nullptr);

  OpticalCalibrationList get_calibrations() const;
  QString get_active_id() const;
  QString get_output_orientation() const;
  void set_calibrations(const OpticalCalibrationList& calibrations, const QString& active_id);
  void set_output_orientation(const QString& value);
  // Sweep progress: (completed, total, gray, phase "display" / "measure" / "accepted").
  void update_automatic_calibration_progress(int completed, int total, int gray,
                                             const QString& phase);
  // Ends the busy state with a result, or with the error that stopped the sweep.
  void finish_automatic_calibration(const std::optional<AutomaticCalibrationResult>& result,
                                    std::exception_ptr error = nullptr);
  // What the last sweep ended with, until the page shows it itself.
  std::optional<AutomaticCalibrationResult> last_automatic_result;
  std::exception_ptr last_automatic_error;
  int automatic_finish_count = 0;

 signals:
  void calibrations_changed(const dlpc900::gui::OpticalCalibrationList& calibrations,
                            const QString& active_id);
  void orientation_changed(const QString& orientation);
  void automatic_calibration_requested(const dlpc900::domain::OpticalCalibration& profile,
                                       const dlpc900::AutomaticCalibrationPlan& plan,
                                       const dlpc900::gui::PowerMeterAdapterPtr& meter);
  void automatic_calibration_cancel_requested();

 private:
  OpticalCalibrationList calibrations_;
  QString active_id_;
  QString orientation_ = QStringLiteral("rotate_180");
};

}  // namespace dlpc900::gui
