#pragma once
// Plane geometry and exact pixel rules shared by ROIs and projected image layers. Integer
// coordinates are pixel centres; angles are degrees, positive clockwise on screen (y grows
// downwards); rounding to integers is half to even.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "dlpc900/support/image.hpp"

namespace dlpc900::pattern_model {

inline constexpr int DMD_FRAME_WIDTH = 1920;
inline constexpr int DMD_FRAME_HEIGHT = 1080;

struct PointF {
  double x = 0;
  double y = 0;
  bool operator==(const PointF&) const = default;
};

struct IntPoint {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const IntPoint&) const = default;
};

// (x0, y0, x1, y1); which ends are inclusive depends on the producer.
using Bounds = std::array<std::int64_t, 4>;

// The angle modulo 360 in [0, 360) (sign of 360, as a floored modulo); a result within a relative
// 1e-9 of 360 becomes 0. Non-finite: ValueError "旋转角度必须是有限数值".
double _normalize_angle(double angle);
// Clockwise on screen about (cx, cy).
PointF _rotate_point(double x, double y, double cx, double cy, double angle);
// floor(min x), floor(min y), ceil(max x), ceil(max y); all four ends inclusive.
Bounds _bounds_for_points(const std::vector<PointF>& points);
std::vector<IntPoint> _uniformly_scaled_vertices(const std::vector<PointF>& vertices, double factor,
                                                 PointF centre);
// Even-odd ray casting; points on an edge may fall either way (the crossing test is strict).
bool _point_in_polygon(double x, double y, const std::vector<PointF>& vertices);

// Floored modulo of floats, the way rotation states are tested for "exactly unrotated".
double py_mod(double a, double b);

namespace raster {

// A polyline of `width` with round joints between segments (no caps: callers add them). Points
// lie on the image (the stroke rasteriser checks them).
void draw_wide_polyline(support::Image& image, const std::vector<IntPoint>& points, int width,
                        std::uint8_t value);
// Rotation with expansion, clockwise by `angle` degrees about the image's own centre, in the
// image library's convention: `size` is the enlarged image, and `map` turns a pixel centre of the
// enlarged image into source coordinates.
struct RotationPlan {
  int width = 0;
  int height = 0;
  std::array<double, 6> matrix{};  // x_in = m0·x + m1·y + m2, y_in = m3·x + m4·y + m5
  bool quarter_turn = false;
  PointF map(double x, double y) const {
    return {matrix[0] * x + matrix[1] * y + matrix[2], matrix[3] * x + matrix[4] * y + matrix[5]};
  }
};
RotationPlan plan_rotation(int width, int height, double angle);

enum class Sampling { Nearest, Bicubic };

// Reads source pixels on demand: `fetch(x0, y0, x1, y1)` returns the source window
// [x0, x1) × [y0, y1) (already clipped to the source) as an "L" or "1" image. Keeping the source
// behind a window lets huge placed images be rendered without materialising them.
using WindowFetch = std::function<support::Image(int, int, int, int)>;

// Draws the rotated (enlarged) image of a `src_w` × `src_h` source into `frame` with its top-left
// pixel at (left, top), computing only the pixels that land inside the frame; like a paste, the
// enlarged image's background (0) overwrites the frame too.
void paste_rotated(support::Image& frame, int src_w, int src_h, double angle, std::int64_t left,
                   std::int64_t top, Sampling sampling, const WindowFetch& fetch);

}  // namespace raster
}  // namespace dlpc900::pattern_model
