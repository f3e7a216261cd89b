// PatternCanvas: handles of the selected ROI and of the projected image, and the drags that use
// them. A drag changes the model step by step and enters the history as one step when it ends.
#include <QPainter>
#include <QPen>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;
using support::Map;
using support::Value;

namespace {

// QColor built from a QRgb ignores the alpha byte, so these colours draw opaque. The slightly
// transparent white fills below pass their alpha explicitly.
constexpr QRgb HANDLE_PEN = 0xffaa00;
constexpr QRgb SCALE_HANDLE_PEN = 0x06b6d4, SCALE_HANDLE_FILL = 0xdff8ff;
constexpr QRgb VERTEX_SELECTED_PEN = 0xd92d20, VERTEX_SELECTED_FILL = 0xfee4e2;
constexpr QRgb SOURCE_FRAME = 0x00b8d9, SOURCE_HANDLE_PEN = 0x007c91;

// Integer halving centres an odd side exactly: side 5 covers -2 to +2 around the point. An even
// side reaches one pixel further to the left and top: side 4 covers -2 to +1.
QRect centred_square(QPoint centre, int side) {
  return QRect(centre.x() - side / 2, centre.y() - side / 2, side, side);
}

pm::IntPoint rounded(pm::PointF p) {
  // Ties go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4.
  return {support::round_half_even_int(p.x), support::round_half_even_int(p.y)};
}

// The pointer turned into the unrotated frame of an ROI (about its rotation centre).
pm::IntPoint unrotated(const ROI& roi, pm::IntPoint pointer) {
  if (!roi.is_rotated()) return pointer;
  const pm::PointF c = roi.rotation_center();
  // The negative angle undoes the ROI's own turn, because x, y, w, h and the vertices are stored
  // unrotated. The result is rounded back to whole DMD pixels.
  return rounded(
      pm::_rotate_point(double(pointer.x), double(pointer.y), c.x, c.y, -roi.rotation_deg));
}

// Whether a changed copy is still a valid ROI; invalid steps of a drag are dropped.
bool valid(ROI candidate) {
  try {
    candidate.validate();
    return true;
  } catch (const ValueError&) {
    // Only ValueError marks an invalid step; an unrelated exception still reaches the caller.
    return false;
  }
}

std::int64_t int_param(const Map& p, std::string_view key) {
  // Reading through double lets a parameter stored with a fraction still give a whole coordinate,
  // for example 10.6 gives 11.
  return support::round_half_even_int(p.at(key).as_double());
}

}  // namespace

// ---- Handle geometry ----

HandleList PatternCanvas::_handle_positions_widget(const ROI& roi) const {
  // Drawing, hit testing and the start of a scale drag all read this one list, so a handle is
  // grabbed where it is painted.
  return roi_handle_positions(roi, mapping());
}

QPoint PatternCanvas::_rotation_handle_widget(const ROI& roi) const {
  return rotation_handle_point(roi.bbox(), mapping());
}

HandleList PatternCanvas::_source_handle_positions_widget() const {
  try {
    return source_handle_positions(*active_, mapping());
  } catch (const Error&) {
    return {};  // the image file cannot be read: nothing to grab
  }
}

std::optional<std::string> PatternCanvas::_hit_test_handle(QPoint point, const ROI& roi) const {
  return hit_roi_handle(point, _handle_positions_widget(roi));
}

std::optional<std::string> PatternCanvas::_hit_test_source_handle(QPoint point) const {
  return hit_source_handle(point, _source_handle_positions_widget());
}

// Takes DMD coordinates, unlike the handle tests above, which take widget points. An image whose
// geometry cannot be obtained counts as not hit.
bool PatternCanvas::_hit_test_source(int x, int y) const {
  try {
    return pm::_point_in_polygon(x, y, active_->source_transformed_vertices());
  } catch (const Error&) {
    return false;
  }
}

bool PatternCanvas::active_layer_locked() const {
  const auto& layers = active_->image_layers;
  // Must come before the clamp: with no layers the upper bound would be -1, below the lower one,
  // which std::clamp does not allow.
  if (layers.empty()) return false;
  // An index outside the list is pulled to the nearest layer: with three layers, 5 becomes 2 and
  // -1 becomes 0.
  const int index = std::clamp(active_->active_image_layer_index(), 0, int(layers.size()) - 1);
  return layers[std::size_t(index)].locked;
}

// ---- Handle drawing ----

void PatternCanvas::_draw_handles(QPainter& painter, const ROI& roi) {
  const HandleList handles = _handle_positions_widget(roi);
  painter.save();
  // The stem of the rotation handle is drawn in a pass of its own, so that the handles of the
  // second pass lie on top of it.
  for (const auto& [id, at] : handles) {
    if (id != "rotate") continue;
    const pm::Bounds b = roi.bbox();
    painter.setPen(QPen(QColor(HANDLE_PEN), 1));
    // The stem starts at the middle of the top edge of the bounding box, floored to a whole pixel:
    // edges 10 and 21 give 15.
    painter.drawLine(_dmd_to_widget(double(support::floor_div(b[0] + b[2], 2)), double(b[1])), at);
  }
  // With no vertex selected this stays empty and matches no vertex id, so all vertices get the
  // ordinary style.
  const std::string selected_vertex =
      selected_vertex_ ? "vertex:" + std::to_string(*selected_vertex_) : std::string();
  for (const auto& [id, at] : handles) {
    if (id == "rotate") {
      painter.setPen(QPen(QColor(HANDLE_PEN), 1));
      painter.setBrush(QColor(255, 255, 255, 230));
      painter.drawEllipse(at, 4, 4);
    } else if (id.starts_with("scale:")) {
      painter.setPen(QPen(QColor(SCALE_HANDLE_PEN), 1));
      painter.setBrush(QColor(SCALE_HANDLE_FILL));
      painter.drawRect(centred_square(at, HANDLE_SIZE + 2));
    } else if (id == selected_vertex) {
      painter.setPen(QPen(QColor(VERTEX_SELECTED_PEN), 2));
      painter.setBrush(QColor(VERTEX_SELECTED_FILL));
      painter.drawRect(centred_square(at, HANDLE_SIZE + 4));
    } else {
      painter.setPen(QPen(QColor(HANDLE_PEN), 1));
      painter.setBrush(QColor(255, 255, 255, 230));
      painter.drawRect(centred_square(at, HANDLE_SIZE));
    }
  }
  painter.restore();
}

void PatternCanvas::_draw_source_selection(QPainter& painter) {
  std::vector<pm::PointF> corners;
  std::optional<pm::Bounds> bbox;
  // Both calls may throw, so they run before painter.save(); an early return then leaves no
  // unbalanced save behind.
  try {
    corners = active_->source_transformed_vertices();
    bbox = active_->source_transformed_bbox();
  } catch (const Error&) {
    return;
  }
  if (corners.size() != 4 || !bbox) return;
  painter.save();
  QPen frame(QColor(SOURCE_FRAME), 2);
  frame.setStyle(Qt::DashLine);
  painter.setPen(frame);
  // Without this drawPolygon would fill the frame with whatever brush the painter holds and cover
  // the image.
  painter.setBrush(Qt::NoBrush);
  QPolygon outline;
  for (const pm::PointF& c : corners) {
    // Corners of a turned image are fractional; they are rounded to whole DMD pixels before being
    // mapped to the widget.
    const pm::IntPoint q = rounded(c);
    outline << _dmd_to_widget(double(q.x), double(q.y));
  }
  painter.drawPolygon(outline);
  painter.setPen(QPen(QColor(SOURCE_HANDLE_PEN), 1));
  painter.setBrush(QColor(255, 255, 255, 235));
  for (const auto& [id, at] : _source_handle_positions_widget()) {
    if (id == "rotate") {
      const pm::Bounds& b = *bbox;
      painter.drawLine(_dmd_to_widget(double(support::floor_div(b[0] + b[2], 2)), double(b[1])),
                       at);
      painter.drawEllipse(at, 4, 4);
    } else {
      painter.drawRect(centred_square(at, HANDLE_SIZE));
    }
  }
  painter.restore();
}

// ---- ROI drags ----

void PatternCanvas::start_handle_drag(const ROIPtr& roi, const std::string& handle, QPointF point) {
  // The prefix is seven characters long, so vertex:12 selects vertex 12. Grabbing another kind of
  // handle drops the vertex selection.
  if (handle.starts_with("vertex:"))
    set_selected_polygon_vertex_index(std::stoi(handle.substr(7)));
  else
    set_selected_polygon_vertex_index(std::nullopt);
  drag_ = DragState{};
  drag_.kind = handle == "rotate" ? DragKind::ROI_ROTATE : DragKind::ROI_HANDLE;
  drag_.press = drag_.current = point;
  drag_.roi = roi;
  drag_.handle = handle;
  // The state to return to on undo, and for a scale drag also the geometry from which each step is
  // computed.
  drag_.params_before = roi->param_map();
  if (handle.starts_with("scale:")) {
    // The pivot is fixed at the press, so the reference does not wander while the vertices change.
    drag_.scale_pivot = roi->rotation_center();
    QPoint at;
    for (const auto& [id, p] : _handle_positions_widget(*roi))
      if (id == handle) at = p;
    const pm::IntPoint h = _widget_to_dmd(at);
    // The distance is measured from the handle itself, not from the pointer, which may have hit it
    // off centre. The lower limit keeps the later division from dividing by zero when handle and
    // pivot coincide.
    drag_.scale_start_distance = std::max(
        1e-9, std::hypot(double(h.x) - drag_.scale_pivot->x, double(h.y) - drag_.scale_pivot->y));
  }
  if (handle == "rotate") {
    const pm::IntPoint p = _widget_to_dmd(point);
    // A rotation is recorded as a whole-state edit, so it needs a full snapshot where a resize
    // needs only the parameters.
    drag_.state_before = roi->snapshot_state();
    drag_.rotation_start_angle =
        pointer_angle_deg({double(p.x), double(p.y)}, roi->rotation_center());
    drag_.initial_rotation = roi->rotation_deg;
  }
}

// Changes the live ROI at each pointer move without touching the history; finish_drag compares the
// end with the state saved by start_handle_drag and records the difference.
void PatternCanvas::_apply_resize_from_mouse(QPointF point, Qt::KeyboardModifiers modifiers) {
  const ROIPtr roi = drag_.roi;
  if (!roi) return;
  const pm::IntPoint pointer = _widget_to_dmd(point);
  const std::string& handle = drag_.handle;

  if (drag_.kind == DragKind::ROI_ROTATE) {
    const double angle =
        pointer_angle_deg({double(pointer.x), double(pointer.y)}, roi->rotation_center());
    ROI candidate = *roi;
    // Only the change of pointer angle since the press is added, so grabbing the handle off centre
    // causes no jump. Initial rotation 30, press angle 80 and pointer angle 95 give 45 before
    // snapping.
    candidate.rotation_deg =
        snapped_rotation(drag_.initial_rotation + angle - drag_.rotation_start_angle, modifiers);
    // Turning must never carry an ROI off the DMD: the project reader would refuse it.
    if (!valid(candidate)) return;
    roi->rotation_deg = candidate.rotation_deg;
    _rebuild_pattern(true);
    return;
  }

  Map params = roi->param_map();
  // The centre stays put and only the radius follows the pointer, whichever handle was grabbed.
  if (roi->shape == "circle") {
    params.set("radius",
               dragged_circle_radius(int_param(params, "cx"), int_param(params, "cy"), pointer));
  } else if (roi->shape == "rect") {
    // Each step starts from the rectangle left by the previous one, and the pointer is first
    // turned into the unrotated frame in which x, y, w and h are stored.
    const auto [x, y, w, h] = dragged_rect({int_param(params, "x"), int_param(params, "y"),
                                            int_param(params, "w"), int_param(params, "h")},
                                           handle, unrotated(*roi, pointer));
    params.set("x", x);
    params.set("y", y);
    params.set("w", w);
    params.set("h", h);
  } else if (roi->shape == "polygon" && handle.starts_with("scale:") && drag_.scale_pivot) {
    // Scaling starts again from the vertices at the press on each step. Scaling the current ones
    // would pile up rounding errors and multiply the factors of successive steps.
    ROI at_press = *roi;
    at_press.params = drag_.params_before;
    const pm::PointF pivot = *drag_.scale_pivot;
    // A start distance of 40 and a pointer 60 away from the pivot request a factor of 1.5.
    const double requested = std::hypot(double(pointer.x) - pivot.x, double(pointer.y) - pivot.y) /
                             drag_.scale_start_distance;
    const double factor =
        capped_polygon_scale_factor(requested, at_press.transformed_vertices(), pivot);
    support::List vertices;
    for (const pm::IntPoint& v : at_press.uniformly_scaled_polygon_vertices(factor))
      vertices.push_back(support::List{v.x, v.y});
    params.set("vertices", vertices);
  } else if (roi->shape == "polygon" && handle.starts_with("vertex:")) {
    const std::size_t i = std::size_t(std::stoi(handle.substr(7)));
    support::List vertices = params.at("vertices").as_list();
    // The handle id may name a vertex that the polygon does not have; such a step is ignored.
    if (i >= vertices.size()) return;
    const pm::IntPoint p = unrotated(*roi, pointer);
    vertices[i] = support::List{p.x, p.y};
    params.set("vertices", vertices);
  } else {
    return;
  }
  ROI candidate = *roi;
  candidate.params = params;
  // An invalid step leaves the ROI at its last valid geometry, and the drag goes on with the next
  // pointer move.
  if (!valid(candidate)) return;
  // Several mouse events can fall on the same DMD pixel; without a change the rebuild is skipped.
  if (Value(params) == roi->params) return;
  roi->params = params;
  _rebuild_pattern();
}

void PatternCanvas::single_move_step(QPointF point) {
  const ROIPtr roi = drag_.roi;
  const pm::IntPoint current = _widget_to_dmd(point);
  if (!roi || !drag_.move_last) return;
  const std::int64_t dx = current.x - drag_.move_last->x, dy = current.y - drag_.move_last->y;
  // Advanced before the translation is constrained, so pointer travel that the ROI could not
  // follow is not saved up and applied later.
  drag_.move_last = current;
  if (dx == 0 && dy == 0) return;
  const auto [cx, cy] = roi->constrained_translation(dx, dy);
  if (cx == 0 && cy == 0) return;
  roi->move(cx, cy);
  // The first real step creates the command and later ones extend it, so finish_drag has a single
  // command for the whole move.
  if (!drag_.move_cmd)
    drag_.move_cmd = std::make_shared<pm::MoveROICommand>(roi, cx, cy);
  else
    drag_.move_cmd->extend(cx, cy);
  _rebuild_pattern();
}

void PatternCanvas::group_move_step(QPointF point) {
  const pm::IntPoint current = _widget_to_dmd(point);
  if (!drag_.move_last) return;
  const std::int64_t rx = current.x - drag_.move_last->x, ry = current.y - drag_.move_last->y;
  drag_.move_last = current;
  if (rx == 0 && ry == 0) return;
  // The group moves by the smallest step that its members allow on each axis, which keeps their
  // relative positions. With rx = 10 and members allowing 10, 4 and 7, all move by 4. For a
  // negative request max picks the step nearest zero: -10 and -3 give -3.
  std::int64_t dx = rx, dy = ry;
  for (const ROIPtr& roi : drag_.group_rois) {
    const auto [cx, cy] = roi->constrained_translation(rx, ry);
    dx = rx >= 0 ? std::min(dx, cx) : std::max(dx, cx);
    dy = ry >= 0 ? std::min(dy, cy) : std::max(dy, cy);
  }
  if (dx == 0 && dy == 0) return;
  for (const ROIPtr& roi : drag_.group_rois) roi->move(dx, dy);
  _rebuild_pattern();
}

// ---- Projected-image drags ----

bool PatternCanvas::start_source_drag(QPointF point) {
  // Returns false when there is no image, its layer is locked or the pointer misses it. drag_ is
  // replaced only after all reads have succeeded, so a refused start leaves it untouched.
  pm::Pattern& p = *active_;
  if (!p.source_image_path || active_layer_locked()) return false;
  const pm::IntPoint at = _widget_to_dmd(point);
  // Handles are tested first and in widget coordinates, so one lying outside the image, like the
  // rotation handle, can still be grabbed.
  const std::optional<std::string> handle = _hit_test_source_handle(point.toPoint());
  if (!handle && !_hit_test_source(int(at.x), int(at.y))) return false;
  try {
    const auto rect = p.resolved_source_rect();
    if (!rect) return false;
    DragState d;
    d.kind = DragKind::SOURCE;
    d.press = d.current = point;
    d.source_handle = handle;
    d.source_before = p.source_transform_state();
    d.source_rect_before = *rect;
    d.source_press = at;
    // Stored as optionals, so that a centre that was never set stays unset through the move.
    d.source_pivot_x_before = p.source_rotation_center_x;
    d.source_pivot_y_before = p.source_rotation_center_y;
    // An empty optional compares unequal to the text, so a drag of the image body skips this.
    if (handle == "rotate") {
      d.rotation_start_angle =
          pointer_angle_deg({double(at.x), double(at.y)}, p.source_rotation_center());
      d.initial_rotation = p.source_rotation_deg;
    }
    drag_ = std::move(d);
    return true;
  } catch (const Error&) {
    return false;  // the image file cannot be read
  }
}

void PatternCanvas::_apply_source_drag_from_mouse(QPointF point, Qt::KeyboardModifiers modifiers) {
  pm::Pattern& p = *active_;
  const pm::IntPoint pointer = _widget_to_dmd(point);
  if (drag_.source_handle == "rotate") {
    const double angle =
        pointer_angle_deg({double(pointer.x), double(pointer.y)}, p.source_rotation_center());
    // Starting from the current state and replacing just the angle leaves position, size and the
    // other fields as they are.
    Map state = p.source_transform_state();
    state.set(
        "source_rotation_deg",
        snapped_rotation(drag_.initial_rotation + angle - drag_.rotation_start_angle, modifiers));
    p.restore_source_transform(state);
    _rebuild_pattern(true);
    return;
  }
  // Moves and resizes are computed from the rectangle at the press, not from the last step, so
  // errors do not add up.
  const auto [rx, ry, rw, rh] = drag_.source_rect_before;
  bool fast = false;
  try {
    if (!drag_.source_handle) {
      // With rx = 100 and a pointer gone from 50 to 80, x = 130 is requested. The helper may
      // return another position, so the pivots below shift by x - rx instead of by the pointer
      // travel.
      const auto [x, y] = source_position_with_visible_pixel(
          rx + (pointer.x - drag_.source_press.x), ry + (pointer.y - drag_.source_press.y), rw, rh);
      // An explicit rotation centre travels with the image, 200 moved by 30 becoming 230; an unset
      // one stays unset.
      auto shifted = [](std::optional<double> pivot, std::int64_t by) {
        return pivot ? std::optional<double>(*pivot + double(by)) : std::nullopt;
      };
      p.set_source_transform(x, y, rw, rh, std::nullopt, std::nullopt, p.source_rotation_deg,
                             shifted(drag_.source_pivot_x_before, x - rx),
                             shifted(drag_.source_pivot_y_before, y - ry), "custom");
    } else {
      const auto [x, y, w, h] = source_resize_rect(*drag_.source_handle, pointer,
                                                   drag_.source_rect_before, p.source_lock_aspect);
      p.set_source_transform(x, y, w, h, std::nullopt, std::nullopt, p.source_rotation_deg,
                             p.source_rotation_center_x, p.source_rotation_center_y, "custom");
      // Only a resize with lanczos resampling asks for the fast rebuild during the drag;
      // finish_drag follows with a normal one.
      fast = p.source_resampling == "lanczos";
    }
  } catch (const ValueError&) {
    return;  // off the DMD or out of size: the image keeps its last geometry
  }
  _rebuild_pattern(fast);
}

// ---- Ending drags ----

void PatternCanvas::reset_drag_state() { drag_ = DragState{}; }

// Returns true only if a history step was added. drag_ is emptied before anything is recorded or
// emitted, so a slot that answers the signals finds no drag in progress.
bool PatternCanvas::finish_drag() {
  DragState d = std::move(drag_);
  drag_ = DragState{};
  bool recorded = false;
  switch (d.kind) {
    case DragKind::ROI_ROTATE: {
      const Map now = d.roi->snapshot_state();
      if (now != d.state_before) {
        // The drag has already changed the model, so the command is only filed for undo; applying
        // it again would be wrong for a relative move.
        record_after_the_fact(std::make_shared<pm::EditROICommand>(d.roi, d.state_before, now));
        recorded = true;
      }
      // Runs even if the angle came back to its start, because the steps of the drag used the fast
      // rebuild.
      _rebuild_pattern();
      break;
    }
    case DragKind::ROI_HANDLE:
      // Dragging a handle away and back leaves equal parameters and no history step. No rebuild is
      // needed, as each resize step has done a normal one.
      if (!(d.roi->params == Value(d.params_before))) {
        record_after_the_fact(
            std::make_shared<pm::ResizeROICommand>(d.roi, d.params_before, d.roi->param_map()));
        recorded = true;
      }
      break;
    case DragKind::GROUP_MOVE: {
      std::vector<Map> now;
      for (const ROIPtr& roi : d.group_rois) now.push_back(roi->snapshot_state());
      // The group steps build no command of their own, so the move is found by comparing whole
      // snapshots with those taken at the start.
      if (now != d.group_states_before) {
        record_after_the_fact(std::make_shared<pm::EditROIsCommand>(
            d.group_rois, d.group_states_before, now,
            "整体移动 " + std::to_string(d.group_rois.size()) + " 个 ROI"));
        recorded = true;
      }
      break;
    }
    case DragKind::ROI_MOVE:
      // The command is missing if the pointer never moved the ROI, and its totals are zero if the
      // ROI came back to its start.
      if (d.move_cmd && (d.move_cmd->dx != 0 || d.move_cmd->dy != 0)) {
        record_after_the_fact(d.move_cmd);
        recorded = true;
      }
      break;
    case DragKind::SOURCE: {
      const Map now = active_->source_transform_state();
      if (now != d.source_before) {
        record_after_the_fact(
            std::make_shared<pm::EditSourceTransformCommand>(active_, d.source_before, now));
        recorded = true;
      }
      _rebuild_pattern();
      if (recorded) {
        emit source_transform_changed();
        emit history_changed();
      }
      // Leaves here instead of breaking, since an image drag announces source_transform_changed
      // and must not reach the roi_changed below.
      return recorded;
    }
    // These kinds record nothing here; the call just ends the drag state.
    case DragKind::SHAPE:
    case DragKind::STROKE:
    case DragKind::NONE:
      return false;
  }
  if (recorded) {
    emit roi_changed();
    emit history_changed();
  }
  return recorded;
}

}  // namespace dlpc900::gui
