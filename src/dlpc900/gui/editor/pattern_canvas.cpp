#include "dlpc900/gui/editor/pattern_canvas.hpp"

namespace dlpc900::gui {

PatternCanvas::PatternCanvas(QWidget* parent) : QWidget(parent) {}

}  // namespace dlpc900::gui
