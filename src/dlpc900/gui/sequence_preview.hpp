#pragma once
// The filmstrip above the sequence table: one card per logical frame in play order, showing the
// pattern as the DMD will show it for that row (inverted when the row inverts, black outside the
// active rows of a partial block load) with its exposure and dark time. Activating a card (click,
// Space, Enter) reports its row; the page selects the table row and the strip highlights it.
//
// Every change of the table hands the strip a fresh list of records, often thousands of times
// while a project fills the table, so a card whose record and thumbnail did not change keeps its
// picture without copying or scaling anything. Cards are made only for the frames in view (and
// two on either side) as the strip scrolls or widens: a 400-frame sequence holds a handful of
// cards, not 400. GUI thread only.

#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QSize>
#include <QString>
#include <QToolButton>
#include <cstdint>
#include <utility>
#include <vector>

class QLabel;
class QScrollArea;

namespace dlpc900::gui {

// Size of every card's picture.
inline const QSize THUMBNAIL_SIZE(192, 108);
// Width of every card, and the gap between two cards.
inline constexpr int CARD_WIDTH = 220;
inline constexpr int CARD_SPACING = 8;

// One table row as the strip shows it.
struct SequenceFramePreview {
  int row = 0;
  int pattern_index = 0;
  QString pattern_name;
  std::int64_t exposure_us = 0;
  std::int64_t dark_us = 0;
  bool invert = false;
  // The pattern's thumbnail; may be empty.
  QImage image;
  // Why the pattern could not be rendered (the renderer's message); empty when it could.
  QString image_error;
  int active_first_row = 0;
  int active_row_count = 1080;

  // Images compare by pixels (a shared image compares at once).
  bool operator==(const SequenceFramePreview&) const = default;
};

// "50 ms", "1.5 ms", "16.7772 s", "105 μs": seconds from 1,000,000 µs, milliseconds from 1,000 µs
// (shortest form, six significant digits at most), else whole microseconds.
QString _duration_label(std::int64_t us);

// Image rows [top, bottom) that stay lit for a DMD strip of `count` rows from `first`, in an
// image `height` rows tall (halves round to even).
std::pair<int, int> _active_image_rows(int height, int first, int count);

// The picture a card displays for `frame`: the thumbnail inverted for an inverting row, then
// black outside the active strip. Empty for an empty thumbnail.
QImage _frame_display_image(const SequenceFramePreview& frame);

// The card's 192 x 108 picture of a displayed image: scaled to fit with nearest-neighbour
// sampling, centred on black; "等待生成预览" on black for an empty image; for a pattern that could
// not be rendered, "无法显示图案" and the renderer's message instead of any image.
QImage _card_picture(const QImage& image, const QString& error = {});

// The transparent button laid over a card: takes the mouse and the focus, clicks on Space and once
// per Enter/Return press (auto-repeat swallowed).
class _SequenceFrameActivator : public QToolButton {
  Q_OBJECT

 public:
  explicit _SequenceFrameActivator(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
};

// The card's picture: holds the displayed image and scales it for the card only when painted, so
// a burst of table edits between two paints costs one scale per card, not one per edit.
class _SequenceFramePicture : public QWidget {
  Q_OBJECT

 public:
  explicit _SequenceFramePicture(QWidget* parent = nullptr);

  void set_image(const QImage& image, const QString& error = {});
  // The 192 x 108 canvas as painted (rendered now when out of date).
  QImage picture() const;
  // How many times the canvas was rendered.
  int render_count() const { return render_count_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  QString error_;
  mutable QImage canvas_;
  mutable bool stale_ = true;
  mutable int render_count_ = 0;
};

class SequenceFrameCard : public QFrame {
  Q_OBJECT

 public:
  explicit SequenceFrameCard(QWidget* parent = nullptr);

  // Redraws the card for this row; nothing to do when the record equals the last one.
  void update_frame(const SequenceFramePreview& frame);
  void set_selected(bool selected);
  int row() const { return row_; }
  bool is_selected() const { return selected_; }
  // A copy of the displayed picture before scaling to the card.
  QImage display_image() const { return image_.copy(); }

  _SequenceFrameActivator* activator() const { return activator_; }
  QLabel* title_label() const { return title_; }
  _SequenceFramePicture* picture_widget() const { return picture_; }
  QLabel* timing_label() const { return timing_; }

 signals:
  void selected(int row);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply_accessible_description();

  int row_ = -1;
  bool selected_ = false;
  bool has_frame_ = false;
  SequenceFramePreview last_frame_;
  QImage image_;
  QString accessible_detail_;
  QLabel* title_ = nullptr;
  _SequenceFramePicture* picture_ = nullptr;
  QLabel* timing_ = nullptr;
  _SequenceFrameActivator* activator_ = nullptr;
};

class SequencePreviewStrip : public QGroupBox {
  Q_OBJECT

 public:
  explicit SequencePreviewStrip(QWidget* parent = nullptr);

  // Shows exactly these frames. A card keeps its frame index for life and skips an unchanged
  // record; cards beyond the new frames are deleted once control returns to the event loop.
  void set_frames(const std::vector<SequenceFramePreview>& frames);
  // Highlights the card of `row` (none for -1) and, when asked, scrolls it into view.
  void select_frame(int row, bool ensure_visible = true);
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override;

  int selected_row() const { return selected_row_; }
  int frame_count() const { return static_cast<int>(frames_.size()); }
  // The card of frame `index`, made now if it has none; null outside the frames.
  SequenceFrameCard* card(int index);
  // The frames that have cards, ascending: those in view and a few around them, and those that
  // were once in view and have not been dropped by a shorter list of frames.
  std::vector<int> frames_with_cards() const;
  // The first and last frame in view, counting two on either side; {0, -1} without frames.
  std::pair<int, int> frames_in_view() const;
  QLabel* empty_label() const { return empty_label_; }
  QScrollArea* scroll_area() const { return scroll_area_; }

 signals:
  void frame_selected(int row);
  // New cards were made or other frames came into view (the strip scrolled or widened, or frames
  // were added); sent once control returns to the event loop, once for any number of changes.
  void frames_in_view_changed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Makes the cards as tall as a card needs and the view as tall as a card above the scroll bar.
  void fit_height_to_cards();
  // The strip's height at `width`: title, hint wrapped at that width, and the view of the cards.
  int height_for(int width) const;
  // Makes the missing cards of the frames in view and two on either side.
  void make_cards_in_view();
  // Sends `frames_in_view_changed` once control returns to the event loop.
  void notify_view_changed();
  // Puts a new card's activator in the focus chain between its neighbours in frame order.
  void place_in_focus_chain(int index);

  std::vector<SequenceFramePreview> frames_;
  std::vector<SequenceFrameCard*> cards_;  // by frame index; null until the frame comes into view
  int selected_row_ = -1;
  bool view_changed_pending_ = false;
  std::pair<int, int> last_frames_in_view_{0, -1};
  QLabel* empty_label_ = nullptr;
  QScrollArea* scroll_area_ = nullptr;
  QWidget* row_widget_ = nullptr;
  // The cards' parent, as wide as every card side by side; cards are placed by their index.
  QWidget* track_ = nullptr;
};

}  // namespace dlpc900::gui
