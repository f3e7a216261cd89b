/*
 * Turns edits into content_changed, except while state is being applied.
 */
#include "dlpc900/gui/page.hpp"

namespace dlpc900::gui {

Page::Page(QWidget* parent) : QWidget(parent) {}

void Page::mark_changed() {
  if (!applying_state()) emit content_changed();
}

}  // namespace dlpc900::gui
