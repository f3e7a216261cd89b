#pragma once
// The modal dialog in which the operator types the text of a text ROI and sees its thresholded
// 1-bit mask. The mask itself comes from the pattern model's text rasteriser; the dialog only
// collects the settings and shows what they render to. GUI thread only.

#include <QDialog>
#include <QSpinBox>
#include <optional>

#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/pattern_model/text_roi.hpp"
#include "dlpc900/support/image.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace dlpc900::gui {

class TextROIDialog : public QDialog {
  Q_OBJECT

 public:
  TextROIDialog(const std::optional<pattern_model::TextROISettings>& initial, bool editing,
                QWidget* parent = nullptr);

  // Builds and runs the dialog; the accepted settings pass the model's validation (line ends LF,
  // family trimmed). Nothing when the operator cancels.
  static std::optional<pattern_model::TextROISettings> prompt(
      QWidget* parent, const std::optional<pattern_model::TextROISettings>& initial,
      bool editing = false);

  pattern_model::TextROISettings settings() const;
  const std::optional<support::Image>& last_mask() const { return last_mask_; }

  // The most lines the text box holds; it drops a longer text's first lines.
  static constexpr int MAX_SHOWN_LINES = 20;

  QPlainTextEdit* text_edit = nullptr;
  // Visible when the box cannot show the record's text whole.
  QLabel* text_note = nullptr;
  QComboBox* font_combo = nullptr;
  FocusedWheelSpinBox* size_spin = nullptr;
  QCheckBox* bold_check = nullptr;
  QComboBox* alignment_combo = nullptr;
  FocusedWheelSpinBox* spacing_spin = nullptr;
  FocusedWheelSpinBox* threshold_spin = nullptr;
  FocusedWheelSpinBox* x_spin = nullptr;
  FocusedWheelSpinBox* y_spin = nullptr;
  QCheckBox* center_check = nullptr;
  QLabel* preview_label = nullptr;
  QLabel* info_label = nullptr;
  QPushButton* ok_btn = nullptr;

 private:
  void update_position_boxes();
  void refresh_preview();
  void on_accept();

  bool editing_ = false;
  RecordTexts texts_;
  std::optional<support::Image> last_mask_;
};

}  // namespace dlpc900::gui
