// PatternCanvas: pointer and key handling of the nine tools, hit testing with click cycling,
// freehand sampling, line snapping and the creation of drawn ROIs.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/scan.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;
using support::Map;

// ---- Hit testing ----

std::vector<int> PatternCanvas::_hit_test_all(int x, int y) const {
  const bool solo = solo_in_force();
  std::vector<int> hits;
  for (int i = roi_count() - 1; i >= 0; --i) {
    const ROIPtr& roi = roi_at(i);
    const bool visible = solo ? roi_soloed(roi) : roi->enabled && !roi_hidden(roi);
    if (visible && roi->contains(x, y)) hits.push_back(i);
  }
  return hits;
}

std::optional<int> PatternCanvas::_hit_test(int x, int y) {
  std::vector<int> hits = _hit_test_all(x, y);
  if (hits.empty()) {
    cycle_anchor_.reset();
    cycle_hits_.clear();
    cycle_position_ = -1;
    return std::nullopt;
  }
  if (cycle_anchor_ && std::abs(x - cycle_anchor_->x) <= CLICK_CYCLE_WINDOW_PX &&
      std::abs(y - cycle_anchor_->y) <= CLICK_CYCLE_WINDOW_PX && hits == cycle_hits_) {
    cycle_position_ = (cycle_position_ + 1) % int(hits.size());
  } else {
    cycle_anchor_ = pm::IntPoint{x, y};
    cycle_hits_ = std::move(hits);
    cycle_position_ = 0;
  }
  return cycle_hits_[std::size_t(cycle_position_)];
}

pm::IntPoint PatternCanvas::_resolved_line_endpoint(pm::IntPoint endpoint,
                                                    Qt::KeyboardModifiers modifiers) const {
  if (stroke_points_.empty() || (modifiers & Qt::AltModifier)) return endpoint;
  const bool shift = modifiers & Qt::ShiftModifier;
  if (!line_snap_enabled_ && !shift) return endpoint;
  const double step = shift && !(modifiers & Qt::ControlModifier) ? 15.0 : line_snap_step_degrees_;
  const pm::IntPoint start = stroke_points_.front();
  return pm::snap_line_endpoint({double(start.x), double(start.y)},
                                {double(endpoint.x), double(endpoint.y)}, step);
}

// ---- Press ----

void PatternCanvas::mousePressEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  if (event->button() == Qt::RightButton) {
    switch (tool_) {
      case Tool::FREEHAND:
        cancel_stroke_drawing();
        emit freehand_finish_requested();
        break;
      case Tool::LINE:
      case Tool::RECT:
      case Tool::POINT:
      case Tool::CIRCLE:
      case Tool::POLYGON:
        cancel_polygon_drawing();
        cancel_stroke_drawing();
        emit drawing_finish_requested();
        break;
      case Tool::REGION_FILL:
        _clear_region_fill_preview();
        emit drawing_finish_requested();
        break;
      case Tool::SELECT:
      case Tool::SOURCE:
        break;
    }
    event->accept();
    return;
  }
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  setFocus(Qt::MouseFocusReason);
  const pm::IntPoint at = _widget_to_dmd(pos);
  switch (tool_) {
    case Tool::REGION_FILL:
      try {
        const std::int64_t filled = fill_selected_enclosed_component_at(int(at.x), int(at.y));
        emit region_fill_status_changed(QStringLiteral("已填充封闭块（") +
                                        QString::fromStdString(support::format_value(filled, ",")) +
                                        QStringLiteral(" px）；可继续点选其他封闭块"));
      } catch (const ValueError& e) {
        emit region_fill_status_changed(QString::fromUtf8(e.what()));
        QApplication::beep();
      }
      break;
    case Tool::SOURCE:
      start_source_drag(pos);
      break;
    case Tool::SELECT:
      selection_click(pos, event->modifiers());
      break;
    case Tool::POLYGON:
      poly_.push_back(at);
      last_pointer_ = pos;
      emit polygon_draft_changed(int(poly_.size()));
      update();
      break;
    case Tool::LINE:
    case Tool::POINT:
    case Tool::FREEHAND:
      drag_ = DragState{};
      drag_.kind = DragKind::STROKE;
      drag_.press = drag_.current = pos;
      stroke_points_ = {at};
      update();
      break;
    case Tool::CIRCLE:
    case Tool::RECT:
      drag_ = DragState{};
      drag_.kind = DragKind::SHAPE;
      drag_.press = drag_.current = pos;
      update();
      break;
  }
}

void PatternCanvas::selection_click(QPointF pos, Qt::KeyboardModifiers modifiers) {
  if (selected_indices_.size() == 1 && selected_index_ && in_range(*selected_index_)) {
    const ROIPtr primary = roi_at(*selected_index_);
    if (!primary->locked) {
      if (const auto handle = _hit_test_handle(pos.toPoint(), *primary)) {
        start_handle_drag(primary, *handle, pos);
        return;
      }
    }
  }
  set_selected_polygon_vertex_index(std::nullopt);
  const pm::IntPoint at = _widget_to_dmd(pos);
  const std::optional<int> hit = _hit_test(int(at.x), int(at.y));
  if (modifiers & (Qt::ControlModifier | Qt::ShiftModifier)) {
    std::set<int> chosen = selected_indices_;
    if (hit) {
      const std::set<int> group = group_expansion({*hit});
      const bool all_selected =
          std::includes(chosen.begin(), chosen.end(), group.begin(), group.end());
      for (int i : group) {
        if (all_selected)
          chosen.erase(i);
        else
          chosen.insert(i);
      }
    }
    set_selected_indices({chosen.begin(), chosen.end()}, hit);
  } else if (hit && selected_indices_.size() > 1 && selected_indices_.contains(*hit)) {
    set_selected_indices(get_selected_indices(), hit);
  } else {
    set_selected_index(hit);
  }
  const bool none_locked = std::none_of(selected_indices_.begin(), selected_indices_.end(),
                                        [&](int i) { return roi_at(i)->locked; });
  if (hit && !selected_indices_.empty() && none_locked) {
    drag_ = DragState{};
    drag_.press = drag_.current = pos;
    drag_.move_last = at;
    if (selected_indices_.size() > 1) {
      drag_.kind = DragKind::GROUP_MOVE;
      for (int i : selected_indices_) {
        drag_.group_rois.push_back(roi_at(i));
        drag_.group_states_before.push_back(roi_at(i)->snapshot_state());
      }
    } else {
      drag_.kind = DragKind::ROI_MOVE;
      drag_.roi = roi_at(*selected_indices_.begin());
    }
  }
  update();
}

// ---- Move ----

void PatternCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  last_pointer_ = pos;
  const pm::IntPoint at = _widget_to_dmd(pos);
  emit cursor_position_changed(QPoint(int(at.x), int(at.y)));
  if (drag_.kind != DragKind::NONE) drag_.current = pos;

  if (tool_ == Tool::REGION_FILL) {
    preview_selected_enclosed_component_at(int(at.x), int(at.y));
    return;
  }
  switch (drag_.kind) {
    case DragKind::STROKE:
      if (tool_ == Tool::FREEHAND && !stroke_points_.empty()) {
        if (!(stroke_points_.back() == at) &&
            std::int64_t(stroke_points_.size()) < pm::MAX_FREEHAND_POINTS)
          stroke_points_.push_back(at);
        update();
        return;
      }
      break;
    case DragKind::SOURCE:
      _apply_source_drag_from_mouse(pos, event->modifiers());
      return;
    case DragKind::ROI_HANDLE:
    case DragKind::ROI_ROTATE:
      _apply_resize_from_mouse(pos, event->modifiers());
      return;
    case DragKind::GROUP_MOVE:
      group_move_step(pos);
      return;
    case DragKind::ROI_MOVE:
      single_move_step(pos);
      return;
    case DragKind::SHAPE:
    case DragKind::NONE:
      break;
  }
  if (drag_.kind != DragKind::NONE || (tool_ == Tool::POLYGON && !poly_.empty())) update();
}

void PatternCanvas::leaveEvent(QEvent* event) {
  emit cursor_position_changed(std::nullopt);
  QWidget::leaveEvent(event);
}

// ---- Release ----

void PatternCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  switch (tool_) {
    case Tool::SOURCE:
    case Tool::SELECT:
      finish_drag();
      break;
    case Tool::LINE:
    case Tool::POINT:
    case Tool::FREEHAND:
      release_stroke(event->position(), event->modifiers());
      break;
    case Tool::CIRCLE:
    case Tool::RECT:
    case Tool::POLYGON:
    case Tool::REGION_FILL:
      release_shape(event->position());
      break;
  }
}

void PatternCanvas::release_stroke(QPointF pos, Qt::KeyboardModifiers modifiers) {
  if (drag_.kind != DragKind::STROKE || stroke_points_.empty()) {
    cancel_stroke_drawing();
    return;
  }
  pm::IntPoint end = _widget_to_dmd(pos);
  std::vector<pm::IntPoint> points;
  if (tool_ == Tool::LINE) {
    end = _resolved_line_endpoint(end, modifiers);
    if (end == stroke_points_.front()) {
      cancel_stroke_drawing();
      return;
    }
    points = {stroke_points_.front(), end};
  } else if (tool_ == Tool::POINT) {
    points = {stroke_points_.front()};
  } else {
    points = stroke_points_;
    if (!(points.back() == end) && std::int64_t(points.size()) < pm::MAX_FREEHAND_POINTS)
      points.push_back(end);
  }
  const char* kind = tool_ == Tool::LINE ? "line" : tool_ == Tool::POINT ? "point" : "freehand";
  ROIPtr roi;
  try {
    std::vector<pm::PointF> centreline;
    for (const pm::IntPoint& p : points) centreline.push_back({double(p.x), double(p.y)});
    roi = make_named_roi("mask", pm::_stroke_roi_params(centreline, stroke_width_, kind));
    roi->validate();
  } catch (const ValueError&) {
    cancel_stroke_drawing();
    QApplication::beep();
    return;
  }
  cancel_stroke_drawing();
  commit_new_roi(roi);
}

void PatternCanvas::release_shape(QPointF pos) {
  if (drag_.kind != DragKind::SHAPE || !drag_.press) {
    reset_drag_state();
    return;
  }
  const pm::IntPoint a = _widget_to_dmd(*drag_.press);
  const pm::IntPoint b = _widget_to_dmd(pos);
  reset_drag_state();
  update();
  ROIPtr roi;
  if (tool_ == Tool::CIRCLE) {
    const double d = std::hypot(double(b.x - a.x), double(b.y - a.y));
    const std::int64_t radius =
        std::min({std::int64_t(d), a.x, a.y, DMD_WIDTH - 1 - a.x, DMD_HEIGHT - 1 - a.y});
    if (radius >= 2)
      roi = make_named_roi("circle", Map{{"cx", a.x}, {"cy", a.y}, {"radius", radius}});
  } else if (tool_ == Tool::RECT) {
    const std::int64_t w = std::abs(b.x - a.x), h = std::abs(b.y - a.y);
    if (w >= 2 && h >= 2)
      roi = make_named_roi(
          "rect", Map{{"x", std::min(a.x, b.x)}, {"y", std::min(a.y, b.y)}, {"w", w}, {"h", h}});
  }
  if (roi) commit_new_roi(roi);
}

// ---- Double-click, keys ----

void PatternCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second click of a double-click arrives here instead of as a press: it adds no vertex,
  // starts no gesture and does not advance click cycling.
  if (tool_ == Tool::POLYGON && event->button() == Qt::LeftButton && poly_.size() >= 3)
    finish_polygon_drawing();
  event->accept();
}

void PatternCanvas::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  const bool ctrl = event->modifiers() & Qt::ControlModifier;
  if (tool_ == Tool::REGION_FILL && enter) {
    _clear_region_fill_preview();
    emit drawing_finish_requested();
  } else if (tool_ == Tool::POLYGON && enter) {
    if (!finish_polygon_drawing()) QApplication::beep();
  } else if (key == Qt::Key_Escape && tool_ != Tool::FREEHAND && tool_ != Tool::SELECT &&
             tool_ != Tool::SOURCE) {
    cancel_polygon_drawing();
    cancel_stroke_drawing();
    emit drawing_finish_requested();
  } else if (key == Qt::Key_Escape && tool_ == Tool::FREEHAND) {
    cancel_stroke_drawing();
    emit freehand_finish_requested();
  } else if (tool_ == Tool::POLYGON && !poly_.empty() &&
             (key == Qt::Key_Backspace || (ctrl && key == Qt::Key_Z))) {
    undo_polygon_vertex();
  } else if (tool_ == Tool::SELECT && selected_vertex_ && key == Qt::Key_Backspace) {
    try {
      delete_selected_polygon_vertex();
    } catch (const ValueError&) {
      QApplication::beep();
    }
  } else if (tool_ == Tool::SELECT && ctrl && key == Qt::Key_A) {
    select_all_rois();
  } else if (key == Qt::Key_Delete && selected_index_) {
    remove_roi(*selected_index_);
  } else {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

}  // namespace dlpc900::gui
