#pragma once
// The camera-registration page (page key "registration"): camera-to-DMD registration profiles.
// Stand-in: the signals, getters and setters the main window uses; the page comes with the
// registration work.

#include <QString>
#include <vector>

#include "dlpc900/domain/registration.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

using CameraDmdRegistrationList = std::vector<domain::CameraDmdRegistration>;

class CameraDmdCalibrationTab : public Page {
  Q_OBJECT

 public:
  explicit CameraDmdCalibrationTab(QWidget* parent = nullptr);

  CameraDmdRegistrationList get_registrations() const;
  QString get_active_id() const;
  void set_registrations(const CameraDmdRegistrationList& registrations, const QString& active_id);

 signals:
  // {"points": list of (x, y) DMD pixels, "radius": int} and the pattern name.
  void calibration_pattern_requested(const dlpc900::support::Value& payload, const QString& name);
  // A list of (x, y) DMD points and the ROI name.
  void mapped_roi_requested(const dlpc900::support::Value& points, const QString& name);

 private:
  CameraDmdRegistrationList registrations_;
  QString active_id_;
};

}  // namespace dlpc900::gui
