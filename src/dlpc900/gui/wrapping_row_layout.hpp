#pragma once
// A row of controls that continues on a new line when its width runs out, so that a narrow
// window or column never cuts a control off. Filled like a QHBoxLayout (`addWidget` with a
// stretch factor, `addStretch`); while the row fits on one line it looks the same. Each line
// gives its spare width to its stretching items in proportion to their factors (none: the line
// keeps to the left) and centres its items vertically; lines are as far apart as the items of a
// line (`setSpacing`). The layout reports its height for a given width, so the column or scroll
// area that holds it grows by the lines it adds.
// GUI thread only.

#include <QLayout>
#include <QRect>
#include <QSize>
#include <vector>

namespace dlpc900::gui {

class WrappingRowLayout : public QLayout {
 public:
  explicit WrappingRowLayout(QWidget* parent = nullptr);
  ~WrappingRowLayout() override;
  WrappingRowLayout(const WrappingRowLayout&) = delete;
  WrappingRowLayout& operator=(const WrappingRowLayout&) = delete;

  void addWidget(QWidget* widget, int stretch = 0);
  void addStretch(int stretch = 1);

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

 private:
  struct Entry {
    QLayoutItem* item;
    int stretch;
  };
  // Lays the items out in `rect` (placing them when `place`); returns the height used.
  int arrange(const QRect& rect, bool place) const;
  // Space between two items of a line, and between two lines.
  int gap() const;

  std::vector<Entry> entries_;
  // The last height asked for and its width: a layout pass asks for the same width many times.
  mutable int cached_width_ = -1;
  mutable int cached_height_ = 0;
};

}  // namespace dlpc900::gui
