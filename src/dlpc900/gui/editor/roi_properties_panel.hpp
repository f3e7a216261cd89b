#pragma once
// The exact-value inspector of the pattern editor: a form showing the primary selected ROI that
// turns every edit into one complete update record. There is no apply button: an edit queues one
// zero-delay commit, so a burst of changes in one pass of the event loop becomes one update (one
// undo step at most). It also hosts the object-scale box (absolute percentage requests, scaled by
// the editor) and explains how the gray level is realised under the intensity strategy.
//
// A value typed into a box and confirmed by Tab or a click elsewhere counts as an edit even though
// Qt moves the focus before the box reports it. When the form is about to load an ROI while a
// commit is still queued, the record is built from the form first and kept with the ROI it was
// typed for; the commit then carries that ROI so the editor writes it there and not to whatever
// row is current by then.
//
// A commit writes back only what the operator changed: a box still holding the value it was
// loaded with stands for the stored value, which it may be unable to show (a corner the canvas
// placed off the DMD, a side longer than the box allows, a finer angle or percentage).
//
// GUI thread only.

#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/value.hpp"

class QAbstractSpinBox;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QWidget;

namespace dlpc900::gui {

// The vertex list of the form's text: one "x,y" per line (";" and "；" also end a line,
// "，" counts as ","), brackets around a line ignored. ValueError with the line number on a
// malformed line; fewer than three vertices fail.
std::vector<pattern_model::IntPoint> _parse_vertices(const QString& text);

class ROIPropertiesPanel : public QGroupBox {
  Q_OBJECT

 public:
  static constexpr int MINIMUM_CONTENT_HEIGHT = 840;

  explicit ROIPropertiesPanel(QWidget* parent = nullptr);

  // Loads an ROI (or empties the panel for none).
  void set_roi(const pattern_model::ROIPtr& roi, std::optional<int> index = std::nullopt);
  // The validated record of the form; ValueError with a Chinese text.
  ROIUpdate build_update() const;
  // Validates first (its ValueError reaches the caller), then recomputes the output hint.
  void set_intensity_output_config(const IntensityOutputConfig& config);
  void set_calibration_ids(const QStringList& ids);
  // Empty text: the default explanation.
  void set_optical_result(const QString& text, bool warning = false);
  const pattern_model::ROIPtr& active_roi() const { return active_roi_; }
  void set_active_roi(pattern_model::ROIPtr roi) { active_roi_ = std::move(roi); }
  // Clamped to 1..1000 (NaN: 100), shown without a change signal, returned.
  double set_panel_scale(double value);
  void request_scale_target(double target);
  void adjust_scale_points(double delta);
  // The exact target of the scale request in progress.
  std::optional<double> pending_scale_target() const { return pending_scale_target_; }
  const std::optional<std::string>& current_shape() const { return current_shape_; }
  bool apply_pending() const { return apply_pending_; }

  QLineEdit* name_edit = nullptr;
  QCheckBox* enabled_check = nullptr;
  QCheckBox* locked_check = nullptr;
  QComboBox* polarity_combo = nullptr;
  QSpinBox* gray_spin = nullptr;
  QDoubleSpinBox* intensity_percent_spin = nullptr;
  QCheckBox* linearize_intensity_check = nullptr;
  QLabel* intensity_hint_label = nullptr;
  QComboBox* calibration_combo = nullptr;
  QLineEdit* calibration_edit = nullptr;
  QCheckBox* irradiance_check = nullptr;
  QDoubleSpinBox* irradiance_spin = nullptr;
  QCheckBox* power_check = nullptr;
  QDoubleSpinBox* power_spin = nullptr;
  QLabel* optical_result_label = nullptr;
  QLineEdit* notes_edit = nullptr;
  QLabel* shape_value = nullptr;
  QSpinBox* x_spin = nullptr;
  QSpinBox* y_spin = nullptr;
  QSpinBox* size_a_spin = nullptr;
  QSpinBox* size_b_spin = nullptr;
  QPlainTextEdit* vertices_edit = nullptr;
  QDoubleSpinBox* polygon_scale_spin = nullptr;
  QPushButton* polygon_scale_down_btn = nullptr;
  QPushButton* polygon_scale_up_btn = nullptr;
  QDoubleSpinBox* rotation_spin = nullptr;
  QPushButton* rotate_left_btn = nullptr;
  QPushButton* rotate_right_btn = nullptr;
  QPushButton* rotate_180_btn = nullptr;
  QPushButton* rotate_reset_btn = nullptr;
  QDoubleSpinBox* rotation_center_x_spin = nullptr;
  QDoubleSpinBox* rotation_center_y_spin = nullptr;
  QPushButton* rotation_center_reset_btn = nullptr;
  QLabel* bbox_value = nullptr;

 signals:
  // One commit: the record and the ROI it was typed for.
  void apply_requested(const dlpc900::gui::ROIUpdate& update,
                       const dlpc900::pattern_model::ROIPtr& roi);
  // The ratio target percent / stored percent of a scale request.
  void polygon_scale_requested(double ratio);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Axis { X, Y, SIZE_A, SIZE_B, VERTICES, ALL };

  void build_rows();
  void wire_edits();
  void on_box_value_changed(QWidget* box, std::optional<Axis> axis);
  void on_center_box_changed(QWidget* box, bool x_axis);
  void schedule_commit();
  void fire_commit();
  void emit_update(const pattern_model::ROIPtr& roi);
  void rotate_by(std::optional<double> delta);
  void reset_rotation_center();
  void on_gray_changed(int gray);
  void on_percent_changed(double percent);
  void update_intensity_hint();
  void set_geometry_rows(const std::string& shape, const support::Map& params);
  std::optional<pattern_model::PointF> form_center() const;
  void rewrite_default_centers(Axis source);
  // True when the box no longer shows what it showed when the ROI was loaded, or the operator set
  // it by a button (a rotation shortcut, the object centre).
  bool box_changed(const QAbstractSpinBox* box) const;
  void remember_loaded_values();
  // A geometry box's value: the stored parameter `key` while the box is unchanged, else the box.
  support::Value geometry_value(const QSpinBox* box, std::string_view key) const;
  std::int64_t geometry_int(const QSpinBox* box, std::string_view key) const;
  // The stored vertices while the vertex text is unchanged, else the parsed text.
  support::List polygon_vertices_value() const;

  std::optional<std::string> current_shape_;
  support::Map current_params_;
  bool syncing_relative_intensity_ = false;
  IntensityOutputConfig intensity_output_config_;
  bool loading_ = false;
  bool apply_pending_ = false;
  bool center_x_is_default_ = true;
  bool center_y_is_default_ = true;
  pattern_model::ROIPtr active_roi_;
  // The ROI whose values the form holds, kept for a queued commit.
  pattern_model::ROIPtr shown_roi_;
  // The ROI a commit's optical result line speaks of, and the gray it named: a reload of that ROI
  // still holding that gray keeps the line.
  pattern_model::ROIPtr optical_result_roi_;
  int optical_result_gray_ = 0;
  std::optional<double> pending_scale_target_;
  // Records built from the form before it was reloaded, each with the ROI it belongs to.
  std::vector<std::pair<pattern_model::ROIPtr, ROIUpdate>> kept_updates_;
  // The box whose typed value is being confirmed by losing the focus (until its editingFinished).
  QObject* confirming_box_ = nullptr;
  // What the numeric boxes and the vertex text showed right after the last load, and the boxes a
  // button has set since.
  std::vector<std::pair<const QAbstractSpinBox*, double>> loaded_box_values_;
  QString loaded_vertices_text_;
  std::vector<const QAbstractSpinBox*> button_set_boxes_;
  // The stored values behind the boxes at the last load.
  double loaded_rotation_deg_ = 0.0;
  std::optional<double> loaded_center_x_;
  std::optional<double> loaded_center_y_;
  std::optional<double> loaded_percent_;
  std::optional<double> loaded_irradiance_;
  std::optional<double> loaded_power_;
  // The name, calibration id and notes behind their fields at the last load.
  RecordTexts loaded_texts_;

  QFormLayout* form_ = nullptr;
  QWidget* x_row_ = nullptr;
  QWidget* y_row_ = nullptr;
  QWidget* size_a_row_ = nullptr;
  QWidget* size_b_row_ = nullptr;
  QWidget* vertices_row_ = nullptr;
  QWidget* rotation_row_ = nullptr;
  QWidget* scale_row_ = nullptr;
};

}  // namespace dlpc900::gui
