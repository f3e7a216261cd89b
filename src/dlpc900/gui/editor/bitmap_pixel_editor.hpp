#pragma once
// The non-destructive pixel editor of one projected image layer: `BitmapPixelCanvas` edits the
// layer's 1-bit output in the source image's own pixel grid (paint, erase, a local selection by
// brush or by connected region, Boolean edits and contours) with a private undo history, and
// `BitmapPixelEditorDialog` wraps it and turns the result into the layer's paint and erase
// override masks. The image file is never written.
//
// Two costs shape this widget. A source may hold 33,554,432 pixels: the history keeps each entry
// packed at one bit per pixel and deflated, so 100 entries cost a few megabytes instead of
// gigabytes, and restores them exactly. The widget keeps a display image of its own size that a
// change updates only where it touched, so a brush step never converts the whole source.
// GUI thread only.

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

class QButtonGroup;
class QLabel;
class QPushButton;
class QSpinBox;

namespace dlpc900::gui {

inline constexpr int PIXEL_EDIT_HISTORY_LIMIT = 100;

// One history entry: a "1" image packed MSB-first, rows padded to bytes, then deflated.
struct PackedBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> deflated;

  static PackedBitmap pack(const support::Image& image);
  // Writes the pixels back into `image` (same size) exactly as they were packed.
  void unpack_into(support::Image& image) const;
  std::size_t bytes() const { return deflated.size(); }
};

class BitmapPixelCanvas : public QWidget {
  Q_OBJECT

 public:
  // `image`: any 8-bit or "1" image in source size; every non-zero pixel is on. A "1" image
  // handed over by move becomes the edited image itself.
  explicit BitmapPixelCanvas(support::Image image, QWidget* parent = nullptr);

  void set_tool(const QString& tool);
  QString tool() const { return tool_; }
  void set_brush_width(int width);
  int brush_width() const { return brush_width_; }
  support::Image current_image() const { return image_; }
  const support::Image& image() const { return image_; }
  void set_image(support::Image image, bool undoable = true);
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  std::size_t undo_count() const { return undo_.size(); }
  bool undo();
  bool redo();
  support::Image selection_mask() const;
  std::int64_t selected_pixel_count() const;
  void clear_selection();
  void select_connected_component(std::pair<int, int> seed);
  void apply_boolean(const QString& operation);
  void extract_selection_contour();

  // Bytes held by the undo and redo entries.
  std::size_t history_bytes() const;
  // The source pixel under a widget point, clamped to the image.
  QPoint map_to_source(QPointF point) const;
  // The widget-size picture that paintEvent draws (tests compare it with a full conversion).
  const QImage& display_image() const { return display_; }
  // The display as a full conversion and nearest-neighbour scaling of the whole image would give.
  QImage render_display_full() const;
  // One brush segment between two source points with the current tool, as a drag draws it.
  void draw_segment(QPoint from, QPoint to, bool right_button = false);

 signals:
  void image_changed();
  void selection_changed(std::int64_t count);
  void cursor_changed(std::optional<QPoint> point);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void push_undo(PackedBitmap entry);
  // The selection, made all off at the image's size on first use.
  support::Image& selection_buffer();
  // Recolours the display pixels of the source box [x0, x1) x [y0, y1) and schedules a repaint.
  void refresh_display(int x0, int y0, int x1, int y1);
  void refresh_display_all() { refresh_display(0, 0, image_.width(), image_.height()); }

  support::Image image_;
  support::Image selection_;  // empty until something is selected: all off
  QString tool_ = QStringLiteral("paint");
  int brush_width_ = 15;
  bool dragging_ = false;
  bool drag_right_ = false;
  QPoint last_point_;
  support::Image snapshot_;  // the target as the running stroke found it
  std::deque<PackedBitmap> undo_;
  std::vector<PackedBitmap> redo_;
  QImage display_;
  std::vector<int> column_source_;  // display column -> source x
  std::vector<int> row_source_;     // display row -> source y
};

class BitmapPixelEditorDialog : public QDialog {
  Q_OBJECT

 public:
  // `source`: the layer's file as 8-bit gray in native size (moved in, it becomes the base
  // image). The masks are the layer's stored overrides (null when absent); decoding or size
  // errors raise.
  BitmapPixelEditorDialog(support::Image source, std::int64_t threshold, bool invert,
                          const support::Value& paint_mask, const support::Value& erase_mask,
                          QWidget* parent = nullptr);

  // (paint, erase) override mappings, each absent when empty.
  std::pair<std::optional<support::Map>, std::optional<support::Map>> pixel_edit_masks() const;

  BitmapPixelCanvas* canvas = nullptr;
  QButtonGroup* tool_group = nullptr;
  QSpinBox* brush_spin = nullptr;
  QPushButton* undo_btn = nullptr;
  QPushButton* redo_btn = nullptr;
  QLabel* selection_label = nullptr;
  QLabel* cursor_label = nullptr;
  QPushButton* clear_selection_btn = nullptr;
  QPushButton* contour_btn = nullptr;
  std::vector<QPushButton*> boolean_buttons;  // union, intersection, difference, xor
  QPushButton* restore_btn = nullptr;
  QPushButton* clear_black_btn = nullptr;
  QPushButton* ok_btn = nullptr;

 private:
  void update_history_buttons();
  QString cursor_text(std::optional<QPoint> point) const;
  support::Image base_image() const;

  PackedBitmap base_;  // the thresholded source with no edits
};

}  // namespace dlpc900::gui
