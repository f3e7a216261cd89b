#include "dlpc900/pattern_model/geometry.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/worker_pool.hpp"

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
  // Coordinates beyond the 64-bit range (a record holding huge integers, before it is refused)
  // saturate: converting them would be undefined, and the bounds then fail every range check.
  const auto whole = [](double v) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
    if (!(v > -kLimit)) return std::numeric_limits<std::int64_t>::min();
    if (!(v < kLimit)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
  };
  return {whole(std::floor(x0)), whole(std::floor(y0)), whole(std::ceil(x1)), whole(std::ceil(y1))};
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

// The cubic convolution of four samples at fraction d (a = -1), in this exact order of operations.
inline double cubic(double v1, double v2, double v3, double v4, double d) {
  const double p1 = v2;
  const double p2 = -v1 + v3;
  const double p3 = 2 * (v1 - v2) + v3 - v4;
  const double p4 = -v1 + v2 - v3 + v4;
  return p1 + d * (p2 + d * (p3 + d * p4));
}

inline std::uint8_t to_byte(double v) {
  if (v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v + 0.5);
}

// The source window a rotated paste reads, and the part of it a 4 x 4 neighbourhood may be read
// from directly: edge pixels repeat outwards, and the window holds every neighbour a visible pixel
// needs, so only neighbourhoods that reach past either take the clamped path.
struct Window {
  const Image* image;
  int ox, oy;        // the window's top-left pixel in the source
  int src_w, src_h;  // the source's size
  int x_lo, x_hi;    // columns a neighbourhood may span without clamping, inclusive
  int y_lo, y_hi;    // rows, likewise

  std::size_t stride;  // bytes per window row

  double clamped(int xx, int yy) const {
    xx = std::clamp(std::clamp(xx, 0, src_w - 1), ox, ox + image->width() - 1);
    yy = std::clamp(std::clamp(yy, 0, src_h - 1), oy, oy + image->height() - 1);
    return double(image->data()[std::size_t(yy - oy) * stride + std::size_t(xx - ox)]);
  }
};

std::uint8_t bicubic_sample(const Window& win, double xin, double yin) {
  if (xin < 0.0 || xin >= win.src_w || yin < 0.0 || yin >= win.src_h) return 0;
  xin -= 0.5;
  yin -= 0.5;
  const int x = static_cast<int>(std::floor(xin));
  const int y = static_cast<int>(std::floor(yin));
  const double dx = xin - x, dy = yin - y;
  double rows[4];
  if (x - 1 >= win.x_lo && x + 2 <= win.x_hi && y - 1 >= win.y_lo && y + 2 <= win.y_hi) {
    const std::size_t stride = win.stride;
    const std::uint8_t* p =
        win.image->data() + std::size_t(y - 1 - win.oy) * stride + std::size_t(x - 1 - win.ox);
    for (int k = 0; k < 4; ++k, p += stride) rows[k] = cubic(p[0], p[1], p[2], p[3], dx);
  } else {
    for (int k = 0; k < 4; ++k) {
      const int yy = y - 1 + k;
      rows[k] = cubic(win.clamped(x - 1, yy), win.clamped(x, yy), win.clamped(x + 1, yy),
                      win.clamped(x + 2, yy), dx);
    }
  }
  return to_byte(cubic(rows[0], rows[1], rows[2], rows[3], dy));
}

// One output row of bicubic samples at x_in = (col_x[c] + row_x) + m2, y_in likewise.
void bicubic_row(const Window& win, const double* col_x, const double* col_y, double row_x,
                 double row_y, double m2, double m5, std::uint8_t* out, std::size_t columns,
                 std::size_t first = 0) {
  for (std::size_t c = first; c < columns; ++c)
    out[c] = bicubic_sample(win, col_x[c] + row_x + m2, col_y[c] + row_y + m5);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same row four pixels at a time, each lane one pixel through exactly the scalar operations
// (no fused multiply-add), so the bytes are identical. A group of four whose pixels are all either
// outside the source or well inside the window takes the vector path; a group touching an edge goes
// through the scalar sampler.
// `cubic` with each lane one pixel, written out with the same operations in the same order.
__attribute__((target("avx2"), always_inline)) inline __m256d cubic4(__m256d v1, __m256d v2,
                                                                     __m256d v3, __m256d v4,
                                                                     __m256d d) {
  const __m256d p1 = v2;
  const __m256d p2 = -v1 + v3;
  const __m256d p3 = 2 * (v1 - v2) + v3 - v4;
  const __m256d p4 = -v1 + v2 - v3 + v4;
  return p1 + d * (p2 + d * (p3 + d * p4));
}

__attribute__((target("avx2"))) void bicubic_row_avx2(const Window& win, const double* col_x,
                                                      const double* col_y, double row_x,
                                                      double row_y, double m2, double m5,
                                                      std::uint8_t* out, std::size_t columns) {
  using V = __m256d;
  const V vrow_x = _mm256_set1_pd(row_x), vrow_y = _mm256_set1_pd(row_y);
  const V vm2 = _mm256_set1_pd(m2), vm5 = _mm256_set1_pd(m5);
  const V zero = _mm256_setzero_pd(), half = _mm256_set1_pd(0.5), top = _mm256_set1_pd(255.0);
  const V src_w = _mm256_set1_pd(win.src_w), src_h = _mm256_set1_pd(win.src_h);
  const __m128i x_lo = _mm_set1_epi32(win.x_lo + 1), x_hi = _mm_set1_epi32(win.x_hi - 2);
  const __m128i y_lo = _mm_set1_epi32(win.y_lo + 1), y_hi = _mm_set1_epi32(win.y_hi - 2);
  const auto stride = static_cast<int>(win.stride);
  const __m128i vstride = _mm_set1_epi32(stride);
  // A neighbourhood's first byte lies at (iy - 1 - oy) rows and (ix - 1 - ox) columns into the
  // window.
  const __m128i x_first = _mm_set1_epi32(win.ox + 1), y_first = _mm_set1_epi32(win.oy + 1);
  const __m128i byte = _mm_set1_epi32(0xFF);
  const std::uint8_t* pixels = win.image->data();
  std::size_t c = 0;
  for (; c + 4 <= columns; c += 4) {
    const V xin = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(col_x + c), vrow_x), vm2);
    const V yin = _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(col_y + c), vrow_y), vm5);
    const V inside = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(xin, zero, _CMP_GE_OQ), _mm256_cmp_pd(xin, src_w, _CMP_LT_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(yin, zero, _CMP_GE_OQ), _mm256_cmp_pd(yin, src_h, _CMP_LT_OQ)));
    const int inside_bits = _mm256_movemask_pd(inside);
    if (inside_bits == 0) {
      std::memset(out + c, 0, 4);
      continue;
    }
    const V xs = _mm256_sub_pd(xin, half), ys = _mm256_sub_pd(yin, half);
    const V fx = _mm256_floor_pd(_mm256_and_pd(xs, inside));
    const V fy = _mm256_floor_pd(_mm256_and_pd(ys, inside));
    const __m128i ix = _mm256_cvttpd_epi32(fx), iy = _mm256_cvttpd_epi32(fy);
    // ix - 1 >= x_lo and ix + 2 <= x_hi, the same for rows, in every lane inside the source.
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(ix, x_lo), _mm_cmpgt_epi32(ix, x_hi)),
                     _mm_or_si128(_mm_cmplt_epi32(iy, y_lo), _mm_cmpgt_epi32(iy, y_hi)));
    const int bad_bits = _mm_movemask_ps(_mm_castsi128_ps(bad)) & inside_bits;
    if (bad_bits != 0) {
      bicubic_row(win, col_x, col_y, row_x, row_y, m2, m5, out, c + 4, c);
      continue;
    }
    const V dx = _mm256_sub_pd(xs, fx), dy = _mm256_sub_pd(ys, fy);
    // Lanes outside the source read the window's first bytes, and are dropped below.
    const __m128i keep = _mm_setr_epi32(-(inside_bits & 1), -((inside_bits >> 1) & 1),
                                        -((inside_bits >> 2) & 1), -((inside_bits >> 3) & 1));
    __m128i offset = _mm_add_epi32(_mm_mullo_epi32(_mm_sub_epi32(iy, y_first), vstride),
                                   _mm_sub_epi32(ix, x_first));
    offset = _mm_and_si128(offset, keep);
    // Four bytes of each row of each neighbourhood, one plain load apiece: the loads overlap,
    // where a gather instruction would serialise them.
    alignas(16) int at[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(at), offset);
    const auto tap_word = [&](int lane, int k) {
      int w;
      std::memcpy(&w, pixels + at[lane] + k * stride, 4);
      return w;
    };
    __m128i taps[4];
    for (int k = 0; k < 4; ++k)
      taps[k] = _mm_setr_epi32(tap_word(0, k), tap_word(1, k), tap_word(2, k), tap_word(3, k));
    V rows[4];
    for (int k = 0; k < 4; ++k) {
      const V v1 = _mm256_cvtepi32_pd(_mm_and_si128(taps[k], byte));
      const V v2 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(taps[k], 8), byte));
      const V v3 = _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(taps[k], 16), byte));
      const V v4 = _mm256_cvtepi32_pd(_mm_srli_epi32(taps[k], 24));
      rows[k] = cubic4(v1, v2, v3, v4, dx);
    }
    const V v = cubic4(rows[0], rows[1], rows[2], rows[3], dy);
    // to_byte: 0 at or below 0, 255 at or above 255, else v + 0.5 truncated.
    V r = _mm256_add_pd(v, half);
    r = _mm256_blendv_pd(r, top, _mm256_cmp_pd(v, top, _CMP_GE_OQ));
    r = _mm256_blendv_pd(r, zero, _mm256_cmp_pd(v, zero, _CMP_LE_OQ));
    r = _mm256_and_pd(r, inside);
    const __m128i bytes = _mm256_cvttpd_epi32(r);
    const __m128i packed = _mm_packus_epi16(_mm_packus_epi32(bytes, bytes), _mm_setzero_si128());
    const int word = _mm_cvtsi128_si32(packed);
    std::memcpy(out + c, &word, 4);
  }
  bicubic_row(win, col_x, col_y, row_x, row_y, m2, m5, out, columns, c);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Rows per task: small enough to spread a frame over the helpers, large enough to amortise.
constexpr int kRowsPerTask = 32;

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
  const Window window{&win,
                      wx0,
                      wy0,
                      src_w,
                      src_h,
                      wx0,
                      std::min(src_w, wx0 + win.width()) - 1,
                      wy0,
                      std::min(src_h, wy0 + win.height()) - 1,
                      win.stride()};

  // Each pixel centre maps to x_in = m0·ox + m1·oy + m2 (y_in likewise); the column and row
  // products are computed once, and the sums keep that order, so every pixel samples where the
  // per-pixel formula puts it.
  const auto& m = plan.matrix;
  const auto columns = static_cast<std::size_t>(fx1 - fx0);
  std::vector<double> col_x(columns), col_y(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const double ox = double(fx0 + std::int64_t(c) - left) + 0.5;
    col_x[c] = m[0] * ox;
    col_y[c] = m[3] * ox;
  }
  const int rows = static_cast<int>(fy1 - fy0);
#if defined(__x86_64__) && defined(__GNUC__)
  // The vector path addresses the window with 32-bit offsets.
  const bool vector_rows = has_avx2() && win.size_bytes() < (std::size_t{1} << 30);
#endif
  const auto paint_rows = [&](int task, int) {
    const std::int64_t end =
        std::min<std::int64_t>(fy1, fy0 + std::int64_t(task + 1) * kRowsPerTask);
    for (std::int64_t y = fy0 + std::int64_t(task) * kRowsPerTask; y < end; ++y) {
      std::uint8_t* row = frame.row(static_cast<int>(y)) + fx0;
      const double oy = double(y - top) + 0.5;
      const double row_x = m[1] * oy, row_y = m[4] * oy;
      if (sampling == Sampling::Bicubic) {
        if (win.empty()) {
          std::fill_n(row, columns, std::uint8_t{0});
          continue;
        }
#if defined(__x86_64__) && defined(__GNUC__)
        if (vector_rows) {
          bicubic_row_avx2(window, col_x.data(), col_y.data(), row_x, row_y, m[2], m[5], row,
                           columns);
          continue;
        }
#endif
        bicubic_row(window, col_x.data(), col_y.data(), row_x, row_y, m[2], m[5], row, columns);
        continue;
      }
      const std::uint8_t* pixels = win.data();
      const std::size_t stride = win.stride();
      for (std::size_t c = 0; c < columns; ++c) {
        const double xin = col_x[c] + row_x + m[2];
        const double yin = col_y[c] + row_y + m[5];
        std::uint8_t v = 0;
        if (xin >= 0 && yin >= 0) {
          const int ix = static_cast<int>(xin), iy = static_cast<int>(yin);
          if (ix < src_w && iy < src_h && ix >= wx0 && ix < wx1 && iy >= wy0 && iy < wy1)
            v = pixels[std::size_t(iy - wy0) * stride + std::size_t(ix - wx0)];
        }
        row[c] = v;
      }
    }
  };
  const int tasks = (rows + kRowsPerTask - 1) / kRowsPerTask;
  // A small paste (a rotated ROI mask) is not worth waking the helpers.
  if (std::int64_t(rows) * std::int64_t(columns) < 65536)
    for (int t = 0; t < tasks; ++t) paint_rows(t, 0);
  else
    support::WorkerPool::shared().run(tasks, paint_rows);
}

}  // namespace raster
}  // namespace dlpc900::pattern_model
