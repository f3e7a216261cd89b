#pragma once
// The plain geometry of the design canvas, apart from the widget so that tables can test it:
// widget <-> DMD mapping, handle placement and hit tests, the per-step rules of handle drags and
// projected-image resizes, rotation snapping, and the ordering of selected lines into one closed
// outline. Coordinates are native DMD pixels unless a name says widget; rounding is half to even.

#include <QPoint>
#include <QPointF>
#include <Qt>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/projected_layer.hpp"
#include "dlpc900/pattern_model/roi.hpp"

namespace dlpc900::gui {

// Handle squares are this many widget pixels across; a handle is hit within this distance on
// each axis, so they keep their screen size at every zoom.
inline constexpr int HANDLE_SIZE = 8;
inline constexpr int SCALE_HANDLE_OFFSET = HANDLE_SIZE + 4;
inline constexpr int ROTATE_HANDLE_OFFSET = 26;
// A rotation handle whose anchor lies closer than this to the widget's top goes below it.
inline constexpr int ROTATE_HANDLE_MIN_TOP = 34;
inline constexpr int MIN_DRAG_CIRCLE_RADIUS = 2;
inline constexpr int MIN_DRAG_RECT_SIDE = 2;
inline constexpr int MIN_DRAG_SOURCE_SIDE = 2;
inline constexpr double MIN_POLYGON_SCALE_FACTOR = 0.01;
inline constexpr double POLYGON_SCALE_EDGE_MARGIN = 0.999999;

// Centre-to-centre mapping between a widget of width x height pixels and the DMD: widget pixel 0
// is DMD pixel 0 and widget pixel w - 1 is DMD pixel 1919.
struct CanvasMapping {
  int width = 800;
  int height = 450;

  // Clamped to the DMD.
  pattern_model::IntPoint to_dmd(QPointF widget) const;
  // Not clamped: handles may lie outside the widget.
  QPoint to_widget(double x, double y) const;
};

// Handle ids with their widget points, in drawing order.
using HandleList = std::vector<std::pair<std::string, QPoint>>;

// 26 pixels above the top centre of `bbox`, or below it near the widget's top edge.
QPoint rotation_handle_point(const pattern_model::Bounds& bbox, const CanvasMapping& view);
// circle: right, left, top, bottom; rect: tl, tr, br, bl, rotate; polygon: the four scale
// handles, vertex:<i> per vertex, rotate; masks: none.
HandleList roi_handle_positions(const pattern_model::ROI& roi, const CanvasMapping& view);
// tl, t, tr, r, br, b, bl, l, rotate; empty without a projected image.
HandleList source_handle_positions(const pattern_model::ImageLayerModel& image,
                                   const CanvasMapping& view);
// Vertex handles first, then "rotate", then the rest; the first within reach wins.
std::optional<std::string> hit_roi_handle(QPoint point, const HandleList& handles);
// In list order.
std::optional<std::string> hit_source_handle(QPoint point, const HandleList& handles);

// Degrees from +x towards +y (clockwise on screen), in -180..180.
double pointer_angle_deg(pattern_model::PointF point, pattern_model::PointF centre);
// Shift snaps to 15 degrees, Shift+Ctrl to 45 (the quotient rounded half to even); the result is
// normalised into [0, 360).
double snapped_rotation(double angle, Qt::KeyboardModifiers modifiers);

// The radius a circle handle drag gives: at least 2 from the pointer, then kept on the DMD.
std::int64_t dragged_circle_radius(std::int64_t cx, std::int64_t cy,
                                   pattern_model::IntPoint pointer);
// (x, y, w, h) after dragging corner `handle` ("tl", "tr", "br", "bl") of an unrotated rectangle
// to `pointer`, which marks the exclusive far edge; sides stay at least 2.
std::array<std::int64_t, 4> dragged_rect(std::array<std::int64_t, 4> rect,
                                         const std::string& handle,
                                         pattern_model::IntPoint pointer);
// The requested factor limited so that every vertex (as placed at press) stays inside the DMD.
double capped_polygon_scale_factor(double requested,
                                   const std::vector<pattern_model::PointF>& vertices,
                                   pattern_model::PointF pivot);

// (x, y) clamped so that at least one column and one row of a w x h image stay on the DMD.
std::pair<std::int64_t, std::int64_t> source_position_with_visible_pixel(std::int64_t x,
                                                                         std::int64_t y,
                                                                         std::int64_t width,
                                                                         std::int64_t height);
// The image rectangle after dragging resize handle `handle` to `pointer`, from the rectangle at
// press; aspect locked or free.
pattern_model::SourceRect source_resize_rect(const std::string& handle,
                                             pattern_model::IntPoint pointer,
                                             pattern_model::SourceRect at_press, bool lock_aspect);

// ---- Line chains ----

struct LineChainSegment {
  pattern_model::PointF start;
  pattern_model::PointF end;
  double width = 1;
};

struct LineChainPlan {
  // Position in the input of each routed segment, and whether it runs reversed.
  std::vector<std::pair<int, bool>> route;
  double gap_px = 0;  // largest joint gap, the closing one included
  double gap_sum_px = 0;
  double path_length_px = 0;
  bool visibly_closed = false;
  double visibly_closed_px = 0;  // largest joint threshold
  double auto_close_limit_px = 0;
  int gap_count = 0;
  std::vector<pattern_model::PointF> points;  // the outline in route order
};

// Tries every segment as the first, both ways round, chaining greedily to the nearest free end,
// and keeps the route with the smallest (largest gap, sum of gaps). Needs at least one segment.
LineChainPlan plan_line_chain(const std::vector<LineChainSegment>& segments);

}  // namespace dlpc900::gui
