#include "dlpc900/pattern_model/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;

double py_mod(double a, double b) {
  double m = std::fmod(a, b);
  if (m != 0.0) {
    if ((b < 0) != (m < 0)) m += b;
  } else {
    m = std::copysign(0.0, b);
  }
  return m;
}

double _normalize_angle(double angle) {
  if (!std::isfinite(angle)) throw ValueError("旋转角度必须是有限数值");
  double r = py_mod(angle, 360.0);
  if (std::fabs(r - 360.0) <= 1e-9 * std::max(std::fabs(r), 360.0)) r = 0.0;
  return r;
}

PointF _rotate_point(double x, double y, double cx, double cy, double angle) {
  const double a = _normalize_angle(angle) * std::numbers::pi / 180.0;
  const double dx = x - cx, dy = y - cy;
  const double c = std::cos(a), s = std::sin(a);
  return {cx + dx * c - dy * s, cy + dx * s + dy * c};
}

Bounds _bounds_for_points(const std::vector<PointF>& points) {
  double x0 = points.at(0).x, y0 = points[0].y, x1 = points[0].x, y1 = points[0].y;
  for (const auto& p : points) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  return {static_cast<std::int64_t>(std::floor(x0)), static_cast<std::int64_t>(std::floor(y0)),
          static_cast<std::int64_t>(std::ceil(x1)), static_cast<std::int64_t>(std::ceil(y1))};
}

std::vector<IntPoint> _uniformly_scaled_vertices(const std::vector<PointF>& vertices, double factor,
                                                 PointF centre) {
  if (!std::isfinite(factor) || !(factor > 0))
    throw ValueError("多边形缩放比例必须是大于 0 的有限数值");
  if (!std::isfinite(centre.x) || !std::isfinite(centre.y))
    throw ValueError("多边形缩放中心必须是有限坐标");
  std::vector<IntPoint> out;
  out.reserve(vertices.size());
  for (const auto& v : vertices) {
    out.push_back({support::round_half_even_int(centre.x + (v.x - centre.x) * factor),
                   support::round_half_even_int(centre.y + (v.y - centre.y) * factor)});
  }
  return out;
}

bool _point_in_polygon(double x, double y, const std::vector<PointF>& vertices) {
  const std::size_t n = vertices.size();
  if (n < 3) return false;
  bool inside = false;
  std::size_t j = n - 1;
  for (std::size_t i = 0; i < n; j = i++) {
    const PointF& pi = vertices[i];
    const PointF& pj = vertices[j];
    if ((pi.y > y) != (pj.y > y)) {
      const double cross = (pj.x - pi.x) * (y - pi.y) / (pj.y - pi.y) + pi.x;
      if (x < cross) inside = !inside;
    }
  }
  return inside;
}

namespace raster {

namespace {

void set_pixel(Image& image, std::int64_t x, std::int64_t y, std::uint8_t value) {
  if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return;
  image.row(static_cast<int>(y))[x] = value;
}

}  // namespace

void draw_wide_polyline(Image& image, const std::vector<IntPoint>& points, int width,
                        std::uint8_t value) {
  if (points.empty()) return;
  if (width <= 1) {
    if (points.size() == 1) set_pixel(image, points[0].x, points[0].y, value);
    for (std::size_t i = 1; i < points.size(); ++i)
      support::draw_line(image, int(points[i - 1].x), int(points[i - 1].y), int(points[i].x),
                         int(points[i].y), value);
    return;
  }
  const double half = width / 2.0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const IntPoint a = points[i - 1], b = points[i];
    const double dx = double(b.x - a.x), dy = double(b.y - a.y);
    const double len = std::hypot(dx, dy);
    if (len == 0) continue;
    const double ux = dx / len, uy = dy / len;
    // The body: pixel centres whose projection falls on the segment and whose signed distance
    // from it lies in [-w/2, w/2), which gives exactly w pixels across an axis-aligned stroke.
    const std::int64_t pad = width / 2 + 1;
    const std::int64_t bx0 = std::max<std::int64_t>(std::min(a.x, b.x) - pad, 0);
    const std::int64_t bx1 = std::min<std::int64_t>(std::max(a.x, b.x) + pad, image.width() - 1);
    const std::int64_t by0 = std::max<std::int64_t>(std::min(a.y, b.y) - pad, 0);
    const std::int64_t by1 = std::min<std::int64_t>(std::max(a.y, b.y) + pad, image.height() - 1);
    for (std::int64_t y = by0; y <= by1; ++y) {
      std::uint8_t* row = image.row(static_cast<int>(y));
      const double py = double(y - a.y);
      for (std::int64_t x = bx0; x <= bx1; ++x) {
        const double px = double(x - a.x);
        const double t = px * ux + py * uy;
        if (t < 0 || t > len) continue;
        const double d = px * uy - py * ux;
        if (d >= -half && d < half) row[x] = value;
      }
    }
  }
  // Curved joints between segments.
  const double r2 = half * half;
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const IntPoint c = points[i];
    const std::int64_t r = static_cast<std::int64_t>(std::ceil(half));
    for (std::int64_t y = std::max<std::int64_t>(c.y - r, 0);
         y <= std::min<std::int64_t>(c.y + r, image.height() - 1); ++y) {
      for (std::int64_t x = std::max<std::int64_t>(c.x - r, 0);
           x <= std::min<std::int64_t>(c.x + r, image.width() - 1); ++x) {
        const double ddx = double(x - c.x), ddy = double(y - c.y);
        if (ddx * ddx + ddy * ddy <= r2) image.row(static_cast<int>(y))[x] = value;
      }
    }
  }
}

namespace {

// round(v, 15) as the image library applies it to the rotation matrix, so that quarter turns
// are exact.
double round15(double v) { return std::nearbyint(v * 1e15) / 1e15; }

}  // namespace

RotationPlan plan_rotation(int width, int height, double angle) {
  RotationPlan plan;
  const double a = _normalize_angle(angle);
  // The library rotates counter-clockwise by its angle; clockwise by `a` is its -a.
  const double lib_angle = py_mod(-a, 360.0);
  plan.quarter_turn = lib_angle == 0 || lib_angle == 90 || lib_angle == 180 || lib_angle == 270;
  const double phi = -lib_angle * std::numbers::pi / 180.0;
  auto& m = plan.matrix;
  m = {round15(std::cos(phi)),  round15(std::sin(phi)), 0.0,
       round15(-std::sin(phi)), round15(std::cos(phi)), 0.0};
  // Exact quarter turns are lossless transpositions of the whole image (width and height swap).
  const double w = width, h = height;
  if (lib_angle == 0) m = {1, 0, 0, 0, 1, 0};
  if (lib_angle == 90) m = {0, -1, w, 1, 0, 0};
  if (lib_angle == 180) m = {-1, 0, w, 0, -1, h};
  if (lib_angle == 270) m = {0, 1, 0, -1, 0, h};
  if (plan.quarter_turn) {
    const bool swap = lib_angle == 90 || lib_angle == 270;
    plan.width = swap ? height : width;
    plan.height = swap ? width : height;
    return plan;
  }
  auto transform = [&](double x, double y) {
    return PointF{m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]};
  };
  const double cx = width / 2.0, cy = height / 2.0;
  PointF t = transform(-cx, -cy);
  m[2] = t.x + cx;
  m[5] = t.y + cy;
  double xmin = 1e300, xmax = -1e300, ymin = 1e300, ymax = -1e300;
  for (auto [x, y] : {std::pair{0.0, 0.0},
                      {double(width), 0.0},
                      {double(width), double(height)},
                      {0.0, double(height)}}) {
    const PointF p = transform(x, y);
    xmin = std::min(xmin, p.x);
    xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y);
    ymax = std::max(ymax, p.y);
  }
  const int nw = static_cast<int>(std::ceil(xmax) - std::floor(xmin));
  const int nh = static_cast<int>(std::ceil(ymax) - std::floor(ymin));
  t = transform(-(nw - width) / 2.0, -(nh - height) / 2.0);
  m[2] = t.x;
  m[5] = t.y;
  plan.width = nw;
  plan.height = nh;
  return plan;
}

namespace {

std::uint8_t bicubic_sample(const Image& win, int ox, int oy, int src_w, int src_h, double xin,
                            double yin) {
  if (xin < 0.0 || xin >= src_w || yin < 0.0 || yin >= src_h) return 0;
  xin -= 0.5;
  yin -= 0.5;
  const int x = static_cast<int>(std::floor(xin));
  const int y = static_cast<int>(std::floor(yin));
  const double dx = xin - x, dy = yin - y;
  auto px = [&](int xx, int yy) {
    // Edge pixels repeat outwards; the window always holds every neighbour a visible pixel needs.
    xx = std::clamp(std::clamp(xx, 0, src_w - 1), ox, ox + win.width() - 1);
    yy = std::clamp(std::clamp(yy, 0, src_h - 1), oy, oy + win.height() - 1);
    return double(win.row(yy - oy)[xx - ox]);
  };
  auto cubic = [](double v1, double v2, double v3, double v4, double d) {
    const double p1 = v2;
    const double p2 = -v1 + v3;
    const double p3 = 2 * (v1 - v2) + v3 - v4;
    const double p4 = -v1 + v2 - v3 + v4;
    return p1 + d * (p2 + d * (p3 + d * p4));
  };
  double rows[4];
  for (int k = 0; k < 4; ++k) {
    const int yy = y - 1 + k;
    rows[k] = cubic(px(x - 1, yy), px(x, yy), px(x + 1, yy), px(x + 2, yy), dx);
  }
  const double v = cubic(rows[0], rows[1], rows[2], rows[3], dy);
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v + 0.5);
}

}  // namespace

void paste_rotated(Image& frame, int src_w, int src_h, double angle, std::int64_t left,
                   std::int64_t top, Sampling sampling, const WindowFetch& fetch) {
  const RotationPlan plan = plan_rotation(src_w, src_h, angle);
  const std::int64_t fx0 = std::max<std::int64_t>(left, 0);
  const std::int64_t fy0 = std::max<std::int64_t>(top, 0);
  const std::int64_t fx1 = std::min<std::int64_t>(left + plan.width, frame.width());
  const std::int64_t fy1 = std::min<std::int64_t>(top + plan.height, frame.height());
  if (fx0 >= fx1 || fy0 >= fy1) return;
  // The source window that the visible part samples: map the visible box's corners back.
  double sx0 = 1e300, sy0 = 1e300, sx1 = -1e300, sy1 = -1e300;
  for (auto [x, y] : {std::pair{fx0, fy0}, {fx1, fy0}, {fx1, fy1}, {fx0, fy1}}) {
    const PointF p = plan.map(double(x - left), double(y - top));
    sx0 = std::min(sx0, p.x);
    sy0 = std::min(sy0, p.y);
    sx1 = std::max(sx1, p.x);
    sy1 = std::max(sy1, p.y);
  }
  const int margin = sampling == Sampling::Bicubic ? 3 : 1;
  const int wx0 = static_cast<int>(std::clamp<double>(std::floor(sx0) - margin, 0, src_w));
  const int wy0 = static_cast<int>(std::clamp<double>(std::floor(sy0) - margin, 0, src_h));
  const int wx1 = static_cast<int>(std::clamp<double>(std::ceil(sx1) + margin, 0, src_w));
  const int wy1 = static_cast<int>(std::clamp<double>(std::ceil(sy1) + margin, 0, src_h));
  Image win;
  if (wx0 < wx1 && wy0 < wy1) win = fetch(wx0, wy0, wx1, wy1);
  for (std::int64_t y = fy0; y < fy1; ++y) {
    std::uint8_t* row = frame.row(static_cast<int>(y));
    const double oy = double(y - top) + 0.5;
    for (std::int64_t x = fx0; x < fx1; ++x) {
      const double ox = double(x - left) + 0.5;
      const double xin = plan.matrix[0] * ox + plan.matrix[1] * oy + plan.matrix[2];
      const double yin = plan.matrix[3] * ox + plan.matrix[4] * oy + plan.matrix[5];
      std::uint8_t v = 0;
      if (sampling == Sampling::Nearest) {
        if (xin >= 0 && yin >= 0) {
          const int ix = static_cast<int>(xin), iy = static_cast<int>(yin);
          if (ix < src_w && iy < src_h && ix >= wx0 && ix < wx1 && iy >= wy0 && iy < wy1)
            v = win.row(iy - wy0)[ix - wx0];
        }
      } else if (!win.empty()) {
        v = bicubic_sample(win, wx0, wy0, src_w, src_h, xin, yin);
      }
      row[x] = v;
    }
  }
}

}  // namespace raster
}  // namespace dlpc900::pattern_model
