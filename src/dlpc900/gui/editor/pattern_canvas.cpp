#include "dlpc900/gui/editor/pattern_canvas.hpp"

#include <QMouseEvent>
#include <QStringList>

#include "dlpc900/errors.hpp"

namespace dlpc900::gui {

PatternCanvas::PatternCanvas(QWidget* parent) : QWidget(parent) {}

void PatternCanvas::set_pattern(pattern_model::PatternPtr pattern) {
  pattern_ = std::move(pattern);
  history_.clear();
  cancel_polygon_drawing();
  cancel_stroke_drawing();
  selected_.reset();
  emit history_changed();
}

void PatternCanvas::set_tool(const QString& tool) {
  static const QStringList tools{"select", "circle",   "rect",        "polygon", "point",
                                 "line",   "freehand", "region_fill", "source"};
  if (!tools.contains(tool)) throw ValueError("unknown editor tool: " + tool.toStdString());
  cancel_polygon_drawing();
  cancel_stroke_drawing();
  tool_ = tool;
  if (tool != QLatin1String("select") && tool != QLatin1String("region_fill"))
    set_selected_index(std::nullopt);
}

bool PatternCanvas::can_undo_polygon_vertex() const {
  return tool_ == QLatin1String("polygon") && polygon_draft_ > 0;
}

bool PatternCanvas::undo_polygon_vertex() {
  if (!can_undo_polygon_vertex()) return false;
  emit polygon_draft_changed(--polygon_draft_);
  return true;
}

bool PatternCanvas::cancel_polygon_drawing() {
  if (polygon_draft_ == 0) return false;
  polygon_draft_ = 0;
  emit polygon_draft_changed(0);
  return true;
}

bool PatternCanvas::cancel_stroke_drawing() {
  const bool dropped = stroke_points_ > 0;
  stroke_points_ = 0;
  return dropped;
}

void PatternCanvas::set_selected_index(std::optional<int> index) {
  if (index && (!pattern_ || *index < 0 || *index >= int(pattern_->rois.size()))) return;
  selected_ = index;
}

std::optional<int> PatternCanvas::add_rois(const std::vector<pattern_model::ROIPtr>& rois) {
  if (rois.empty() || !pattern_) return std::nullopt;
  history_.do_(std::make_shared<pattern_model::AddROIsCommand>(pattern_, rois));
  selected_ = int(pattern_->rois.size()) - 1;
  emit history_changed();
  return selected_;
}

bool PatternCanvas::undo() {
  if (!history_.undo()) return false;
  selected_.reset();
  emit history_changed();
  return true;
}

bool PatternCanvas::redo() {
  if (!history_.redo()) return false;
  selected_.reset();
  emit history_changed();
  return true;
}

void PatternCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  if (tool_ == QLatin1String("polygon")) {
    emit polygon_draft_changed(++polygon_draft_);
  } else if (tool_ == QLatin1String("point") || tool_ == QLatin1String("line") ||
             tool_ == QLatin1String("freehand")) {
    ++stroke_points_;
  }
}

}  // namespace dlpc900::gui
