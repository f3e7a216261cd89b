#pragma once
// A page scroll area that stays where the operator has scrolled it.
//
// `SteadyFocusScrollArea`: when the control that holds the keyboard focus is disabled (every
// device job disables the device controls, the one just clicked included), Qt hands the focus
// on to the next control and a plain QScrollArea scrolls that control into view, so a click
// at the bottom of a page could throw the page to its other end. This area keeps its scroll
// position then; moving the focus with Tab still scrolls as usual.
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

}  // namespace dlpc900::gui
