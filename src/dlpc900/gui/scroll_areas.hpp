#pragma once
// Page scroll areas that keep what the operator sees in place and in reach.
//
// - `SteadyFocusScrollArea`: when the control that holds the keyboard focus is disabled (every
//   device job disables the device controls, the one just clicked included), Qt hands the focus
//   on to the next control and a plain QScrollArea scrolls that control into view, so a click
//   at the bottom of a page could throw the page to its other end. This area keeps its scroll
//   position then; moving the focus with Tab still scrolls as usual.
// - `ContentWidthScrollArea`: a vertical scroll area (horizontal bar off) whose minimum width is
//   its content's minimum width plus its frame and vertical bar, so a row that cannot shrink
//   widens the area instead of being cut on its right edge with no way to reach it. It does not
//   narrow again when its content does, so that switching between panels of different widths
//   (a property panel and an image card, say) does not move the border beside the area.
// - `FittedColumnScrollArea`: a `ContentWidthScrollArea` for a page whose content has a part that
//   takes the spare height (a canvas). The content fills the area's height whenever its minimum
//   height for the area's width fits, and takes that minimum and scrolls otherwise. (Qt's own
//   resizable scroll area gives content whose height depends on its width, such as a page with a
//   wrapped label, its preferred height, so such a page always scrolls far past its end.)
// GUI thread only.

#include <QScrollArea>

namespace dlpc900::gui {

class SteadyFocusScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  using QScrollArea::QScrollArea;

 protected:
  bool focusNextPrevChild(bool next) override;
};

class ContentWidthScrollArea : public QScrollArea {
  Q_OBJECT

 public:
  explicit ContentWidthScrollArea(QWidget* parent = nullptr);

  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The minimum width last announced to the enclosing layout, and the widest it has been.
  int announced_width_ = -1;
  mutable int widest_ = 0;
};

class FittedColumnScrollArea : public ContentWidthScrollArea {
  Q_OBJECT

 public:
  explicit FittedColumnScrollArea(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fit_content();
};

}  // namespace dlpc900::gui
