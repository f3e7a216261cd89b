#pragma once
// The dialog that turns the white regions of one projected-image layer, already rendered into a
// DMD frame, into exact mask ROIs: binarisation and region filters, an analysis run on request, a
// numbered preview and a ticked list of candidate regions. The caller builds the ROIs from the
// answers; the source file is never touched. GUI thread only; the analysis runs synchronously.

#include <QDialog>
#include <QSpinBox>
#include <optional>
#include <vector>

#include "dlpc900/bitmap_roi.hpp"
#include "dlpc900/support/image.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace dlpc900::gui {

// An integer field that takes the wheel only after a left press armed it and while it keeps the
// focus; unarmed, the wheel scrolls the settings column instead.
class _ClickArmedSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  using QSpinBox::QSpinBox;
  bool armed() const { return armed_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool armed_ = false;
};

class BitmapToROIDialog : public QDialog {
  Q_OBJECT

 public:
  BitmapToROIDialog(const support::Image& dmd_layer_image, int threshold = 128, bool invert = false,
                    const QString& source_label = {}, QWidget* parent = nullptr);

  BitmapROIExtractionConfig extraction_config() const;
  void analyze();
  // The ticked regions of the last analysis, by region number.
  std::vector<BitmapROIComponent> selected_components() const;
  QString output_mode() const;
  QString name_prefix() const;
  bool hide_source_layer() const;
  const std::optional<BitmapROIExtractionResult>& last_result() const { return result_; }
  // The last preview drawn at full frame size (before shrinking to the label).
  const QImage& preview_frame() const { return preview_frame_; }

  _ClickArmedSpinBox* threshold_spin = nullptr;
  QCheckBox* invert_check = nullptr;
  QComboBox* connectivity_combo = nullptr;
  _ClickArmedSpinBox* min_area_spin = nullptr;
  _ClickArmedSpinBox* max_area_spin = nullptr;
  QCheckBox* fill_holes_check = nullptr;
  _ClickArmedSpinBox* opening_spin = nullptr;
  _ClickArmedSpinBox* closing_spin = nullptr;
  _ClickArmedSpinBox* smoothing_spin = nullptr;
  QComboBox* output_combo = nullptr;
  QLineEdit* prefix_edit = nullptr;
  QCheckBox* hide_source_check = nullptr;
  QPushButton* analyze_btn = nullptr;
  QLabel* summary_label = nullptr;
  QLabel* preview_label = nullptr;
  QPushButton* select_all_btn = nullptr;
  QPushButton* select_none_btn = nullptr;
  QListWidget* region_list = nullptr;
  QPushButton* ok_btn = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Draws the full-size preview (compose) and shows it shrunk to the label (show).
  void refresh_preview();
  void compose_preview();
  void show_preview();
  void set_all_ticked(bool ticked);
  void on_accept();

  support::Image frame_;
  std::optional<BitmapROIExtractionResult> result_;
  QImage preview_frame_;
  QImage overlay_;  // the regions' fills, outlines and numbers, composited over the dimmed frame
};

}  // namespace dlpc900::gui
