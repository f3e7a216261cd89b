#pragma once
// The camera-registration page (page key "registration", tab "相机标定"): camera-to-DMD
// registration profiles measured offline. The page asks the window for a dot-grid target in the
// pattern editor, imports the camera's picture of it, finds and pairs the dots, fits an affine or
// projective mapping (with optional lens-distortion removal), stores named profiles and turns a
// rectangle dragged on the camera image into a DMD polygon ROI.
//
// The page never touches the controller; detection and fitting run on the GUI thread. It keeps and
// hands out deep copies of its profiles; selecting a profile is not an edit.

#include <QPixmap>
#include <QRectF>
#include <QString>
#include <optional>
#include <vector>

#include "dlpc900/domain/registration.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace dlpc900::gui {

class ClickArmedWheelDoubleSpinBox;
class ClickArmedWheelSpinBox;

using CameraDmdRegistrationList = std::vector<domain::CameraDmdRegistration>;

// The camera image with its detected dots and a rectangle the operator drags, in camera pixels.
// The image is scaled to fit the widget (also enlarged) and centred.
class CameraCalibrationCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit CameraCalibrationCanvas(QWidget* parent = nullptr);

  // Copies the image (any mode; shown as RGB); clears dots and the rectangle. Nothing: no image.
  void set_image(const std::optional<support::Image>& image);
  void set_detected_points(const std::vector<domain::DetectedPoint>& points);
  const std::vector<domain::DetectedPoint>& detected_points() const { return points_; }
  // (left, top, right, bottom) in camera pixels; nothing without one or when it is less than one
  // camera pixel wide or high.
  std::optional<QRectF> camera_roi() const;

  // Where the image is drawn, in widget pixels (empty without an image).
  QRectF display_rect() const;
  QPointF camera_to_widget(QPointF camera) const;
  // Clamped into the image.
  QPointF widget_to_camera(QPointF widget) const;

 signals:
  void roi_changed(const std::optional<QRectF>& roi);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int image_width_ = 0;
  int image_height_ = 0;
  QPixmap pixmap_;
  std::vector<domain::DetectedPoint> points_;
  std::optional<QRectF> roi_;
  std::optional<QPointF> drag_start_;
};

class CameraDmdCalibrationTab : public Page {
  Q_OBJECT

 public:
  explicit CameraDmdCalibrationTab(QWidget* parent = nullptr);

  CameraDmdRegistrationList get_registrations() const;
  // The selected profile's id; empty for none.
  QString get_active_id() const;
  // Deep copies; selects the profile `active_id` names, else none (with the form emptied). Emits
  // nothing.
  void set_registrations(const CameraDmdRegistrationList& registrations,
                         const QString& active_id = {});
  // Imports a camera image; a failure is shown in a warning and changes nothing.
  void load_camera_image(const QString& path);
  // Forgets the imported image (with its canvas, its rectangle and any points detected in it), as
  // a page that never imported one: for a project opened or made new, which the image of another
  // project must not follow into.
  void clear_camera_image();

  // The selected profile row; -1 for none.
  int current_row() const;
  // The solved matrix of this session (or of the loaded profile).
  const std::optional<domain::Matrix3>& matrix() const { return matrix_; }
  // The point pairs of the table, row by row; ValueError for a missing or non-numeric cell.
  std::pair<std::vector<domain::Point>, std::vector<domain::Point>> read_point_pairs() const;
  // A profile from the form and the table with its residuals (ValueError when not complete).
  domain::CameraDmdRegistration build_profile_from_form(const std::string& registration_id) const;

  // Widgets (tests drive them by these names).
  QListWidget* profile_list = nullptr;
  QPushButton* new_btn = nullptr;
  QPushButton* delete_btn = nullptr;
  ClickArmedWheelSpinBox* columns_spin = nullptr;
  ClickArmedWheelSpinBox* rows_spin = nullptr;
  ClickArmedWheelSpinBox* margin_x_spin = nullptr;
  ClickArmedWheelSpinBox* margin_y_spin = nullptr;
  ClickArmedWheelSpinBox* radius_spin = nullptr;
  QPushButton* generate_btn = nullptr;
  QPushButton* import_btn = nullptr;
  ClickArmedWheelSpinBox* threshold_spin = nullptr;
  ClickArmedWheelSpinBox* min_area_spin = nullptr;
  QPushButton* detect_btn = nullptr;
  QLabel* image_status_label = nullptr;
  CameraCalibrationCanvas* canvas = nullptr;
  QComboBox* model_combo = nullptr;
  QTableWidget* points_table = nullptr;
  QPushButton* solve_btn = nullptr;
  QLabel* solve_status_label = nullptr;
  QLineEdit* name_edit = nullptr;
  QLineEdit* objective_edit = nullptr;
  QLineEdit* microscope_edit = nullptr;
  QLineEdit* camera_edit = nullptr;
  ClickArmedWheelSpinBox* roi_x_spin = nullptr;
  ClickArmedWheelSpinBox* roi_y_spin = nullptr;
  QLabel* size_label = nullptr;
  // Says why a stored camera ROI corner cannot lie on a sensor; hidden otherwise.
  QLabel* roi_note_label = nullptr;
  QLineEdit* optical_path_edit = nullptr;
  ClickArmedWheelDoubleSpinBox* k1_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* k2_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* p1_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* p2_spin = nullptr;
  QCheckBox* verified_check = nullptr;
  QPushButton* save_btn = nullptr;
  QLabel* roi_status_label = nullptr;
  QPushButton* map_btn = nullptr;

 signals:
  // {"points": list of (x, y) DMD pixels, "radius": int} and the pattern name.
  void calibration_pattern_requested(const dlpc900::support::Value& payload, const QString& name);
  // A list of (x, y) DMD points and the ROI name.
  void mapped_roi_requested(const dlpc900::support::Value& points, const QString& name);

 public slots:
  void _on_generate_clicked();
  void _on_import_clicked();
  void _on_detect_clicked();
  void _on_solve_clicked();
  void _on_save_clicked();
  void _on_new_clicked();
  void _on_delete_clicked();
  void _on_map_clicked();

 private:
  QWidget* build_profile_column();
  QWidget* build_grid_group();
  QWidget* build_image_group();
  QWidget* build_pairs_group();
  QWidget* build_profile_group();

  std::vector<domain::Point> grid_points() const;
  domain::DistortionCoefficients coefficients() const;
  void fill_point_table(const std::vector<domain::Point>& camera,
                        const std::vector<domain::Point>& dmd);
  void rebuild_profile_list(int row);
  void load_profile(int row);
  // Empties the profile form, its point table and its solution.
  void clear_form();
  void update_size_label();
  // The profile's camera ROI corner in its boxes, with the note when it is off the sensor.
  void show_camera_roi(const domain::CameraDmdRegistration& profile);
  void _on_profile_row_changed(int row);
  void _on_canvas_roi_changed(const std::optional<QRectF>& roi);

  CameraDmdRegistrationList registrations_;
  std::optional<support::Image> image_;
  QString image_path_;
  std::int64_t camera_width_ = 0;
  std::int64_t camera_height_ = 0;
  std::optional<domain::Matrix3> matrix_;
  // The point table holds the dots detected in the imported image (not a stored profile's points).
  bool points_from_image_ = false;
  bool loading_ = false;
  // The selected profile's texts and numbers behind their fields.
  RecordTexts profile_shown_;
  // The form of group 4, whose note row shows only with a note.
  QFormLayout* profile_rows_ = nullptr;
};

}  // namespace dlpc900::gui
