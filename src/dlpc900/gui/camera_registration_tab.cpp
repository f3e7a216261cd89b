#include "dlpc900/gui/camera_registration_tab.hpp"

namespace dlpc900::gui {

CameraDmdCalibrationTab::CameraDmdCalibrationTab(QWidget* parent) : Page(parent) {}

CameraDmdRegistrationList CameraDmdCalibrationTab::get_registrations() const {
  return registrations_;
}

QString CameraDmdCalibrationTab::get_active_id() const { return active_id_; }

void CameraDmdCalibrationTab::set_registrations(const CameraDmdRegistrationList& registrations,
                                                const QString& active_id) {
  registrations_ = registrations;
  active_id_ = active_id;
}

}  // namespace dlpc900::gui
