/*
 * Converts between DMD pixels and widget pixels, places drag handles, finds the handle under a
 * point and computes the shape that a drag produces. Handle positions and hit tests are in widget
 * pixels, while the drag functions work in whole DMD pixels such as to_dmd() returns. The string
 * ids tie the steps together: the position functions write them, the hit functions return them,
 * and dragged_rect() and source_resize_rect() read the edges to move from them. plan_line_chain()
 * stands apart and orders loose segments into one loop. No state is kept between calls.
 */
#include "dlpc900/gui/editor/canvas_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dlpc900/image.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

using pattern_model::Bounds;
using pattern_model::IntPoint;
using pattern_model::PointF;
using pattern_model::SourceRect;
using support::floor_div;
using support::round_half_even;
using support::round_half_even_int;

namespace {

// Highest pixel indices, not sizes. Scaling by them makes the first and last DMD pixels meet the
// first and last widget pixels.
constexpr int LAST_X = DMD_WIDTH - 1;
constexpr int LAST_Y = DMD_HEIGHT - 1;

// The reach is a square, borders included: HANDLE_SIZE pixels to each side of the handle's centre.
bool within_reach(QPoint point, QPoint handle) {
  return std::abs(point.x() - handle.x()) <= HANDLE_SIZE &&
         std::abs(point.y() - handle.y()) <= HANDLE_SIZE;
}

// The key has to belong to the ROI's shape, so the shape is tested before this is called.
double param(const pattern_model::ROI& roi, std::string_view key) {
  return roi.param_map().at(key).as_double();
}

// Rounds to a whole DMD pixel before mapping, so a vertex at 10.6 gets its handle where pixel 11
// is shown.
QPoint rounded_to_widget(const CanvasMapping& view, PointF p) {
  return view.to_widget(double(round_half_even_int(p.x)), double(round_half_even_int(p.y)));
}

double distance(PointF a, PointF b) { return std::hypot(b.x - a.x, b.y - a.y); }

}  // namespace

// Widget x 0 gives 0 and x w - 1 gives LAST_X; the floor of 2 prevents a division by zero in a
// one-pixel widget. A pointer dragged outside the widget is clamped to the nearest DMD edge.
IntPoint CanvasMapping::to_dmd(QPointF widget) const {
  const int w = std::max(2, width), h = std::max(2, height);
  const std::int64_t x = round_half_even_int(widget.x() * LAST_X / (w - 1));
  const std::int64_t y = round_half_even_int(widget.y() * LAST_Y / (h - 1));
  return {std::clamp<std::int64_t>(x, 0, LAST_X), std::clamp<std::int64_t>(y, 0, LAST_Y)};
}

// Inverse of to_dmd() up to rounding, but without a clamp: a point off the DMD gets a position off
// the widget. In a widget smaller than the DMD several pixels share one position, so a round trip
// may not return the same pixel.
QPoint CanvasMapping::to_widget(double x, double y) const {
  const int w = std::max(2, width), h = std::max(2, height);
  return {int(round_half_even_int(x * (w - 1) / LAST_X)),
          int(round_half_even_int(y * (h - 1) / LAST_Y))};
}

// Sits over the middle of the box's top edge, with the middle rounded down: edges 10 and 15 give
// 12. When the top edge is too close to the widget's top, the handle goes below that edge, where
// it can still be reached.
QPoint rotation_handle_point(const Bounds& bbox, const CanvasMapping& view) {
  const QPoint top = view.to_widget(double(floor_div(bbox[0] + bbox[2], 2)), double(bbox[1]));
  const int dy = top.y() < ROTATE_HANDLE_MIN_TOP ? ROTATE_HANDLE_OFFSET : -ROTATE_HANDLE_OFFSET;
  return {top.x(), top.y() + dy};
}

// Builds the ids and widget positions for one ROI; a shape other than the three named here gets an
// empty list.
HandleList roi_handle_positions(const pattern_model::ROI& roi, const CanvasMapping& view) {
  HandleList out;
  if (roi.shape == "circle") {
    const double cx = double(round_half_even_int(param(roi, "cx")));
    const double cy = double(round_half_even_int(param(roi, "cy")));
    const double r = double(round_half_even_int(param(roi, "radius")));
    out = {{"right", view.to_widget(cx + r, cy)},
           {"left", view.to_widget(cx - r, cy)},
           {"top", view.to_widget(cx, cy - r)},
           {"bottom", view.to_widget(cx, cy + r)}};
  } else if (roi.shape == "rect") {
    const auto corners = roi.transformed_vertices();
    const char* names[] = {"tl", "tr", "br", "bl"};
    // Names go by vertex index, not by where a corner ends up on screen, so the vertices have to
    // come in the order of names.
    for (std::size_t i = 0; i < corners.size() && i < 4; ++i)
      out.emplace_back(names[i], rounded_to_widget(view, corners[i]));
    out.emplace_back("rotate", rotation_handle_point(roi.bbox(), view));
  } else if (roi.shape == "polygon") {
    const Bounds b = roi.bbox();
    struct Corner {
      const char* name;
      std::int64_t x, y;
      int sx, sy;
    };
    const Corner corners[] = {{"scale:tl", b[0], b[1], -1, -1},
                              {"scale:tr", b[2], b[1], +1, -1},
                              {"scale:br", b[2], b[3], +1, +1},
                              {"scale:bl", b[0], b[3], -1, +1}};
    // Pushes a scale handle outwards from its corner, away from a vertex that may lie there. If
    // that would leave the widget, the handle goes the same distance inwards instead.
    auto offset = [](int value, int sign, int size) {
      const int out = value + SCALE_HANDLE_OFFSET * sign;
      return (out < 0 || out >= size) ? value - SCALE_HANDLE_OFFSET * sign : out;
    };
    for (const Corner& c : corners) {
      const QPoint p = view.to_widget(double(c.x), double(c.y));
      out.emplace_back(c.name,
                       QPoint(offset(p.x(), c.sx, view.width), offset(p.y(), c.sy, view.height)));
    }
    const auto vertices = roi.transformed_vertices();
    // The vertex index is part of the id, so a hit tells which vertex to move.
    for (std::size_t i = 0; i < vertices.size(); ++i)
      out.emplace_back("vertex:" + std::to_string(i), rounded_to_widget(view, vertices[i]));
    out.emplace_back("rotate", rotation_handle_point(b, view));
  }
  return out;
}

// Gives eight resize handles and a rotation handle, or none when the image does not yield four
// corners and a box.
HandleList source_handle_positions(const pattern_model::ImageLayerModel& image,
                                   const CanvasMapping& view) {
  const auto c = image.source_transformed_vertices();
  const auto bbox = image.source_transformed_bbox();
  if (c.size() != 4 || !bbox) return {};
  // Averages the transformed corners, so side handles stay on the edges of a turned image.
  // Rounding comes afterwards: 10 and 15 give 12.5, which rounds half to even to 12.
  auto mid = [](PointF a, PointF b) { return PointF{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
  HandleList out = {
      {"tl", rounded_to_widget(view, c[0])}, {"t", rounded_to_widget(view, mid(c[0], c[1]))},
      {"tr", rounded_to_widget(view, c[1])}, {"r", rounded_to_widget(view, mid(c[1], c[2]))},
      {"br", rounded_to_widget(view, c[2])}, {"b", rounded_to_widget(view, mid(c[2], c[3]))},
      {"bl", rounded_to_widget(view, c[3])}, {"l", rounded_to_widget(view, mid(c[3], c[0]))}};
  out.emplace_back("rotate", rotation_handle_point(*bbox, view));
  return out;
}

// Handles can overlap, so the order of the passes sets the priority: vertices, then rotation, then
// the rest. Within a pass the first handle in list order wins, not the nearest.
std::optional<std::string> hit_roi_handle(QPoint point, const HandleList& handles) {
  for (const auto& [id, at] : handles)
    if (id.starts_with("vertex:") && within_reach(point, at)) return id;
  for (const auto& [id, at] : handles)
    if (id == "rotate" && within_reach(point, at)) return id;
  for (const auto& [id, at] : handles)
    if (!id.starts_with("vertex:") && id != "rotate" && within_reach(point, at)) return id;
  return std::nullopt;
}

// List order decides overlaps. On a very small image, where many handles lie within reach, "tl"
// wins and "rotate" comes last.
std::optional<std::string> hit_source_handle(QPoint point, const HandleList& handles) {
  for (const auto& [id, at] : handles)
    if (within_reach(point, at)) return id;
  return std::nullopt;
}

// With y growing downwards, angles increase clockwise on screen: right of the centre is 0 and
// straight below is 90. A point on the centre itself gives 0.
double pointer_angle_deg(PointF point, PointF centre) {
  return std::atan2(point.y - centre.y, point.x - centre.x) * 180.0 / std::numbers::pi;
}

// Shift snaps to 15 degrees, Shift with Ctrl to 45, and Ctrl alone does not snap. An angle of 50
// becomes 45; halves go to the even step, so 37.5 becomes 30 and 52.5 becomes 60.
double snapped_rotation(double angle, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::ShiftModifier) {
    const double step = (modifiers & Qt::ControlModifier) ? 45.0 : 15.0;
    angle = round_half_even(angle / step) * step;
  }
  return pattern_model::_normalize_angle(angle);
}

// The distance is cut to a whole number: from (100,100) to (103,104) it is 5. The edge limits come
// after the minimum and win over it, so a centre at x = 2 gets at most radius 2. The centre must
// lie on the DMD, or the result turns negative.
std::int64_t dragged_circle_radius(std::int64_t cx, std::int64_t cy, IntPoint pointer) {
  const double d = std::hypot(double(pointer.x - cx), double(pointer.y - cy));
  const std::int64_t r = std::max<std::int64_t>(MIN_DRAG_CIRCLE_RADIUS, std::int64_t(d));
  return std::min({r, cx, cy, LAST_X - cx, LAST_Y - cy});
}

// The corner opposite the handle stays put. With x = 100 and w = 50, dragging "tl" to 120 keeps
// the edge at 150 and gives a width of 30, provided the minimum side allows it. The pointer stops
// at that minimum, so a rectangle cannot flip over.
std::array<std::int64_t, 4> dragged_rect(std::array<std::int64_t, 4> rect,
                                         const std::string& handle, IntPoint pointer) {
  auto [x, y, w, h] = rect;
  const std::int64_t px = pointer.x, py = pointer.y;
  const std::int64_t m = MIN_DRAG_RECT_SIDE;
  if (handle == "tl") {
    const std::int64_t nx = std::min(px, x + w - m), ny = std::min(py, y + h - m);
    return {nx, ny, x + w - nx, y + h - ny};
  }
  if (handle == "tr") {
    const std::int64_t ny = std::min(py, y + h - m);
    return {x, ny, std::max(m, px - x), y + h - ny};
  }
  if (handle == "bl") {
    const std::int64_t nx = std::min(px, x + w - m);
    return {nx, y, x + w - nx, std::max(m, py - y)};
  }
  if (handle == "br") return {x, y, std::max(m, px - x), std::max(m, py - y)};
  // Other ids, "rotate" among them, leave the rectangle unchanged.
  return rect;
}

// Limits the scale so that no vertex is pushed past a DMD edge. Each vertex offset gives the
// factor at which it would touch the edge: pivot x 200 and vertex x 50 give -200 / -150, about
// 1.33, which puts the vertex at 0. The smallest such factor counts.
double capped_polygon_scale_factor(double requested, const std::vector<PointF>& vertices,
                                   PointF pivot) {
  double factor = std::max(MIN_POLYGON_SCALE_FACTOR, requested);
  std::optional<double> smallest;
  auto consider = [&](double limit) {
    // A limit of zero or less means the pivot is already on or beyond that edge, so no positive
    // factor can be derived from it.
    if (limit > 0 && (!smallest || limit < *smallest)) smallest = limit;
  };
  for (const PointF& v : vertices) {
    const double dx = v.x - pivot.x, dy = v.y - pivot.y;
    if (dx > 0) consider((LAST_X - pivot.x) / dx);
    if (dx < 0) consider((0 - pivot.x) / dx);
    if (dy > 0) consider((LAST_Y - pivot.y) / dy);
    if (dy < 0) consider((0 - pivot.y) / dy);
  }
  // The minimum factor wins over the edge limit. If all vertices coincide with the pivot there is
  // no limit to apply.
  if (smallest)
    factor =
        std::min(factor, std::max(MIN_POLYGON_SCALE_FACTOR, *smallest * POLYGON_SCALE_EDGE_MARGIN));
  return factor;
}

// Leaves at least one column and one row on the DMD: a width of 100 allows x down to -99, where
// the last column shows at 0. Width and height must be at least 1.
std::pair<std::int64_t, std::int64_t> source_position_with_visible_pixel(std::int64_t x,
                                                                         std::int64_t y,
                                                                         std::int64_t width,
                                                                         std::int64_t height) {
  return {std::clamp<std::int64_t>(x, -width + 1, LAST_X),
          std::clamp<std::int64_t>(y, -height + 1, LAST_Y)};
}

// The letters l, r, t and b in the id select the edges to move, so only the eight resize ids fit:
// "rotate" contains r and t and would be taken for a corner.
SourceRect source_resize_rect(const std::string& handle, IntPoint pointer, SourceRect at_press,
                              bool lock_aspect) {
  const auto [x, y, w, h] = at_press;
  // Edges are inclusive: x = 10 with w = 5 covers 10 to 14, hence the -1 here and the +1 wherever
  // a size is computed.
  std::int64_t left = x, top = y, right = x + w - 1, bottom = y + h - 1;
  const std::int64_t px = pointer.x, py = pointer.y;
  const bool l = handle.find('l') != std::string::npos, r = handle.find('r') != std::string::npos;
  const bool t = handle.find('t') != std::string::npos, b = handle.find('b') != std::string::npos;
  const std::int64_t max_side = pattern_model::MAX_SOURCE_DIMENSION;
  const std::int64_t m = MIN_DRAG_SOURCE_SIDE;

  if (!lock_aspect) {
    if (l) left = std::min(px, right - 1);
    if (r) right = std::max(px, left + 1);
    if (t) top = std::min(py, bottom - 1);
    if (b) bottom = std::max(py, top + 1);
    const std::int64_t width = std::min(max_side, right - left + 1);
    const std::int64_t height = std::min(max_side, bottom - top + 1);
    // Capping the size would move the wrong edge, so a dragged left or top edge is computed again
    // from the fixed opposite one.
    if (l) left = right - width + 1;
    if (t) top = bottom - height + 1;
    return {left, top, width, height};
  }

  // The ratio at the press is used throughout, so rounding does not build up over a drag. w must
  // be above 0, since aspect is also a divisor.
  const double aspect = double(w) / double(std::max<std::int64_t>(1, h));
  std::int64_t width = 0, height = 0;
  const bool horizontal = l || r, vertical = t || b;
  if (horizontal && !vertical) {
    // The opposite edge is the anchor: with the right edge at 99 and the pointer at 50, the width
    // is 50 and left becomes 50.
    const std::int64_t fixed = l ? right : left;
    width = std::max(m, l ? fixed - px + 1 : px - fixed + 1);
    height = std::max(m, round_half_even_int(double(width) / aspect));
    // The height grows or shrinks about the old middle: rows 0 to 99 reduced to 50 become 25 to
    // 74.
    top = round_half_even_int((top + bottom) / 2.0 - (height - 1) / 2.0);
    left = l ? fixed - width + 1 : fixed;
  } else if (vertical && !horizontal) {
    const std::int64_t fixed = t ? bottom : top;
    height = std::max(m, t ? fixed - py + 1 : py - fixed + 1);
    width = std::max(m, round_half_even_int(double(height) * aspect));
    left = round_half_even_int((left + right) / 2.0 - (width - 1) / 2.0);
    top = t ? fixed - height + 1 : fixed;
  } else {
    const std::int64_t fixed_x = l ? right : left, fixed_y = t ? bottom : top;
    const std::int64_t cand_w = std::max(m, l ? fixed_x - px + 1 : px - fixed_x + 1);
    const std::int64_t cand_h = std::max(m, t ? fixed_y - py + 1 : py - fixed_y + 1);
    const double change_w = std::abs(double(cand_w) / double(w) - 1);
    const double change_h = std::abs(double(cand_h) / double(h) - 1);
    // The side with the larger relative change leads and the other follows the ratio; a tie goes
    // to the width. From 200 x 100, candidates of 300 and 120 change by 0.5 and 0.2, giving 300 x
    // 150.
    if (change_w >= change_h) {
      width = cand_w;
      height = std::max(m, round_half_even_int(double(width) / aspect));
    } else {
      height = cand_h;
      width = std::max(m, round_half_even_int(double(height) * aspect));
    }
    left = l ? fixed_x - width + 1 : fixed_x;
    top = t ? fixed_y - height + 1 : fixed_y;
  }
  // One factor shrinks both sides, so the ratio survives up to rounding and the minimum side.
  if (width > max_side || height > max_side) {
    const double s =
        std::min({1.0, double(max_side) / double(width), double(max_side) / double(height)});
    width = std::max(m, round_half_even_int(double(width) * s));
    height = std::max(m, round_half_even_int(double(height) * s));
  }
  return {left, top, width, height};
}

// Tries each segment in both directions as the start, keeps appending the nearest free end, and
// retains the best loop. This is a greedy search, not a test of all orders, and its work grows
// with the cube of the segment count. Empty input gives no points and counts as closed.
LineChainPlan plan_line_chain(const std::vector<LineChainSegment>& segments) {
  const int n = int(segments.size());
  struct Oriented {
    PointF start, end;
  };
  auto oriented = [&](int i, bool reversed) {
    const auto& s = segments[std::size_t(i)];
    return reversed ? Oriented{s.end, s.start} : Oriented{s.start, s.end};
  };
  std::vector<std::pair<int, bool>> best;
  double best_max = 0, best_sum = 0;
  for (int first = 0; first < n; ++first) {
    for (bool reversed : {false, true}) {
      std::vector<std::pair<int, bool>> route{{first, reversed}};
      std::vector<bool> used(std::size_t(n), false);
      used[std::size_t(first)] = true;
      PointF tail = oriented(first, reversed).end;
      for (int step = 1; step < n; ++step) {
        int pick = -1;
        bool pick_reversed = false;
        double pick_distance = 0;
        for (int j = 0; j < n; ++j) {
          if (used[std::size_t(j)]) continue;
          // The drawn start first, so that a tie keeps the segment as drawn.
          for (bool rev : {false, true}) {
            const double d = distance(tail, oriented(j, rev).start);
            // Strictly less, so between equally near segments the lower index wins.
            if (pick < 0 || d < pick_distance) {
              pick = j;
              pick_reversed = rev;
              pick_distance = d;
            }
          }
        }
        used[std::size_t(pick)] = true;
        route.emplace_back(pick, pick_reversed);
        tail = oriented(pick, pick_reversed).end;
      }
      double worst = 0, sum = 0;
      // The modulo adds the gap from the last segment back to the first. A single segment
      // therefore has a gap as long as itself.
      for (int k = 0; k < n; ++k) {
        const auto& a = route[std::size_t(k)];
        const auto& b = route[std::size_t((k + 1) % n)];
        const double gap =
            distance(oriented(a.first, a.second).end, oriented(b.first, b.second).start);
        worst = std::max(worst, gap);
        sum += gap;
      }
      // The largest gap decides first and the sum breaks ties: gaps of 4 and 2 beat gaps of 5 and
      // 0.
      if (best.empty() || worst < best_max || (worst == best_max && sum < best_sum)) {
        best = route;
        best_max = worst;
        best_sum = sum;
      }
    }
  }

  LineChainPlan plan;
  plan.route = best;
  plan.gap_px = best_max;
  plan.gap_sum_px = best_sum;
  double widest = 0;
  for (const auto& s : segments) {
    plan.path_length_px += distance(s.start, s.end);
    widest = std::max(widest, s.width);
  }
  plan.visibly_closed = true;
  for (int k = 0; k < n; ++k) {
    const auto& a = best[std::size_t(k)];
    const auto& b = best[std::size_t((k + 1) % n)];
    const double gap = distance(oriented(a.first, a.second).end, oriented(b.first, b.second).start);
    // A gap counts as covered up to half of both widths together, and at least 1.5: widths 4 and 6
    // allow 5, widths 1 and 1 allow 1.5.
    const double threshold = std::max(
        1.5, (segments[std::size_t(a.first)].width + segments[std::size_t(b.first)].width) / 2);
    plan.visibly_closed_px = std::max(plan.visibly_closed_px, threshold);
    if (gap > threshold) {
      plan.visibly_closed = false;
      ++plan.gap_count;
    }
  }
  // Grows with stroke width and path length between 12 and 160: width 5 and length 1000 give 50,
  // while length 4000 would give 200 and is cut to 160.
  plan.auto_close_limit_px =
      std::min(160.0, std::max({12.0, 3 * widest, 0.05 * plan.path_length_px}));
  for (const auto& [index, reversed] : best) {
    const Oriented s = oriented(index, reversed);
    // A joint where both ends are exactly equal yields one point; any gap keeps both ends. In a
    // loop that closes exactly, the last point repeats the first.
    if (plan.points.empty() || !(plan.points.back() == s.start)) plan.points.push_back(s.start);
    plan.points.push_back(s.end);
  }
  return plan;
}

}  // namespace dlpc900::gui
