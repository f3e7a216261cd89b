#include "dlpc900/gui/scroll_areas.hpp"

namespace dlpc900::gui {

bool SteadyFocusScrollArea::focusNextPrevChild(bool next) {
  // Qt disables the focused control before it moves the focus on.
  const QWidget* leaving = window()->focusWidget();
  if (leaving && !leaving->isEnabled() && isAncestorOf(leaving))
    return QWidget::focusNextPrevChild(next);
  return QScrollArea::focusNextPrevChild(next);
}

}  // namespace dlpc900::gui
