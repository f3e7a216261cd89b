#pragma once
// The three scan generator dialogs of the pattern editor: an evenly spaced array of parallel line
// strokes, a rectangular grid scan and round spots along a drawn path. Each one keeps a live
// summary computed with the pattern model's generators on every field change, and refuses OK
// while the parameters are invalid. GUI thread only.

#include <QDialog>
#include <vector>

#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/pattern_model/scan.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace dlpc900::gui {

// What the three dialogs share: description, form, summary and the two buttons.
class ScanDialogBase : public QDialog {
  Q_OBJECT

 public:
  QLabel* summary_label = nullptr;
  QPushButton* ok_btn = nullptr;
  QLineEdit* prefix_edit = nullptr;

  // Recomputes the summary; OK is enabled exactly when it succeeds.
  void _refresh_summary();

 protected:
  ScanDialogBase(const QString& title, int min_width, const QString& description,
                 const QString& ok_text, const QString& prefix, QWidget* parent);
  // The success text; a ValueError becomes the warning line.
  virtual QString summary_text() const = 0;
  // Adds the buttons below whatever the subclass put after the form; call once at the end.
  void finish_layout();
  QSpinBox* int_field(int low, int high, int value, const QString& suffix = {});
  QDoubleSpinBox* decimal_field(double low, double high, double value, const QString& suffix = {},
                                double step = 1.0);

  QVBoxLayout* layout_ = nullptr;
  QFormLayout* form_ = nullptr;
};

class ParallelLineArrayDialog : public ScanDialogBase {
  Q_OBJECT

 public:
  explicit ParallelLineArrayDialog(int stroke_width = 15, QWidget* parent = nullptr);
  pattern_model::ParallelLineArgs arguments() const;
  std::vector<pattern_model::ROI> generated_rois() const;

  QDoubleSpinBox* center_x_spin = nullptr;
  QDoubleSpinBox* center_y_spin = nullptr;
  QDoubleSpinBox* length_spin = nullptr;
  QSpinBox* count_spin = nullptr;
  QDoubleSpinBox* spacing_spin = nullptr;
  QDoubleSpinBox* angle_spin = nullptr;
  QSpinBox* width_spin = nullptr;

 protected:
  QString summary_text() const override;
};

class GridScanDialog : public ScanDialogBase {
  Q_OBJECT

 public:
  explicit GridScanDialog(QWidget* parent = nullptr);
  QString generation_mode() const;
  pattern_model::GridScanArgs arguments() const;
  std::vector<pattern_model::ROI> generated_rois() const;

  QComboBox* mode_combo = nullptr;
  QSpinBox* origin_x_spin = nullptr;
  QSpinBox* origin_y_spin = nullptr;
  QSpinBox* columns_spin = nullptr;
  QSpinBox* rows_spin = nullptr;
  QSpinBox* width_spin = nullptr;
  QSpinBox* height_spin = nullptr;
  QSpinBox* gap_x_spin = nullptr;
  QSpinBox* gap_y_spin = nullptr;
  QCheckBox* serpentine_check = nullptr;

 protected:
  QString summary_text() const override;
};

class PathScanDialog : public ScanDialogBase {
  Q_OBJECT

 public:
  explicit PathScanDialog(const pattern_model::ROI& source_roi, QWidget* parent = nullptr);
  std::vector<pattern_model::ROI> generated_rois() const;

  QDoubleSpinBox* spacing_spin = nullptr;
  QSpinBox* radius_spin = nullptr;

 protected:
  QString summary_text() const override;

 private:
  pattern_model::ROI source_;
};

}  // namespace dlpc900::gui
