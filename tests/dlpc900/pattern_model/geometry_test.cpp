/*
 * Compares the library's rotated paste with a slow reference that handles each frame pixel on its
 * own. The reference takes its rotation plan from the library, so what it recomputes is the
 * clipping, the source window and the sampling. The test draws sources, angles and positions from
 * a seeded generator and requires identical images for bicubic and nearest sampling.
 */
#include "dlpc900/pattern_model/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace dlpc900::pattern_model {
namespace {

using support::Image;
using support::ImageMode;

// The rotated paste computed pixel by pixel in the plainest form: every frame pixel maps its centre
// through the plan and samples the window (nearest, or bicubic with edge pixels repeated). The
// banded, vectorised paste must give these very bytes.
void reference_paste(Image& frame, int src_w, int src_h, double angle, std::int64_t left,
                     std::int64_t top, raster::Sampling sampling, const Image& source) {
  const raster::RotationPlan plan = raster::plan_rotation(src_w, src_h, angle);
  // The rotated box may start left of or above the frame, so just its visible part is walked; if
  // there is none, the frame stays untouched.
  const std::int64_t fx0 = std::max<std::int64_t>(left, 0);
  const std::int64_t fy0 = std::max<std::int64_t>(top, 0);
  const std::int64_t fx1 = std::min<std::int64_t>(left + plan.width, frame.width());
  const std::int64_t fy1 = std::min<std::int64_t>(top + plan.height, frame.height());
  if (fx0 >= fx1 || fy0 >= fy1) return;
  double sx0 = 1e300, sy0 = 1e300, sx1 = -1e300, sy1 = -1e300;
  // The plan is an affine map, so the corners of the visible box give the extremes of the source
  // area it needs.
  for (auto [x, y] : {std::pair{fx0, fy0}, {fx1, fy0}, {fx1, fy1}, {fx0, fy1}}) {
    const PointF p = plan.map(double(x - left), double(y - top));
    sx0 = std::min(sx0, p.x);
    sy0 = std::min(sy0, p.y);
    sx1 = std::max(sx1, p.x);
    sy1 = std::max(sy1, p.y);
  }
  // Bicubic reads from one pixel before its base pixel to two after it, hence the wider margin.
  // With sx0 = 12.4 the window starts at 12 - 3 = 9.
  const int margin = sampling == raster::Sampling::Bicubic ? 3 : 1;
  const int wx0 = static_cast<int>(std::clamp<double>(std::floor(sx0) - margin, 0, src_w));
  const int wy0 = static_cast<int>(std::clamp<double>(std::floor(sy0) - margin, 0, src_h));
  const int wx1 = static_cast<int>(std::clamp<double>(std::ceil(sx1) + margin, 0, src_w));
  const int wy1 = static_cast<int>(std::clamp<double>(std::ceil(sy1) + margin, 0, src_h));
  Image win;
  if (wx0 < wx1 && wy0 < wy1) win = source.crop(wx0, wy0, wx1 - wx0, wy1 - wy0);
  auto px = [&](int xx, int yy) {
    // The inner clamp repeats the source's edge pixels, and the outer one keeps the index inside
    // the window. This needs a window that is not empty, which the bicubic branch checks first.
    xx = std::clamp(std::clamp(xx, 0, src_w - 1), wx0, wx0 + win.width() - 1);
    yy = std::clamp(std::clamp(yy, 0, src_h - 1), wy0, wy0 + win.height() - 1);
    return double(win.row(yy - wy0)[xx - wx0]);
  };
  auto cubic = [](double v1, double v2, double v3, double v4, double d) {
    // The curve passes through v2 at d = 0 and v3 at d = 1 but can overshoot between them: 0, 255,
    // 255, 0 at d = 0.5 gives 318.75.
    const double p1 = v2;
    const double p2 = -v1 + v3;
    const double p3 = 2 * (v1 - v2) + v3 - v4;
    const double p4 = -v1 + v2 - v3 + v4;
    return p1 + d * (p2 + d * (p3 + d * p4));
  };
  for (std::int64_t y = fy0; y < fy1; ++y) {
    const double oy = double(y - top) + 0.5;
    for (std::int64_t x = fx0; x < fx1; ++x) {
      const double ox = double(x - left) + 0.5;
      double xin = plan.matrix[0] * ox + plan.matrix[1] * oy + plan.matrix[2];
      double yin = plan.matrix[3] * ox + plan.matrix[4] * oy + plan.matrix[5];
      std::uint8_t v = 0;
      if (sampling == raster::Sampling::Nearest) {
        // Tested before the cast, which truncates toward zero and would turn -0.4 into pixel 0.
        if (xin >= 0 && yin >= 0) {
          const int ix = static_cast<int>(xin), iy = static_cast<int>(yin);
          if (ix < src_w && iy < src_h && ix >= wx0 && ix < wx1 && iy >= wy0 && iy < wy1)
            v = win.row(iy - wy0)[ix - wx0];
        }
      } else if (!win.empty() && !(xin < 0.0 || xin >= src_w || yin < 0.0 || yin >= src_h)) {
        // Moves the origin to the centre of the first pixel: 10.2 becomes 9.7, so the base pixel
        // is 9 with dx = 0.7, and columns 8 to 11 are read. Near the edge the result can be
        // negative, hence floor instead of a plain cast.
        xin -= 0.5;
        yin -= 0.5;
        const int ix = static_cast<int>(std::floor(xin));
        const int iy = static_cast<int>(std::floor(yin));
        const double dx = xin - ix, dy = yin - iy;
        double rows[4];
        for (int k = 0; k < 4; ++k)
          rows[k] = cubic(px(ix - 1, iy - 1 + k), px(ix, iy - 1 + k), px(ix + 1, iy - 1 + k),
                          px(ix + 2, iy - 1 + k), dx);
        const double s = cubic(rows[0], rows[1], rows[2], rows[3], dy);
        // The limits come before the cast, as a double outside the byte's range has no defined
        // conversion. Within them, 127.5 rounds to 128.
        v = s <= 0.0 ? 0 : s >= 255.0 ? 255 : static_cast<std::uint8_t>(s + 0.5);
      }
      frame.row(static_cast<int>(y))[x] = v;
    }
  }
}

// Seeded sources (smooth gradients with noise and hard edges, so the bicubic overshoots and clips),
// seeded angles (near and far from quarter turns) and placements that hang over every side of the
// frame, small pastes and frame-sized ones alike.
TEST(RotatedPaste, MatchesThePixelByPixelReference) {
  std::mt19937 rng(31);
  for (int round = 0; round < 24; ++round) {
    const bool big = round % 3 == 0;
    const int src_w = 1 + static_cast<int>(rng() % (big ? 900 : 60));
    const int src_h = 1 + static_cast<int>(rng() % (big ? 700 : 60));
    Image source(src_w, src_h, ImageMode::L);
    // The three terms reach at most 127 + 63 + 60 = 250, so a byte holds the sum without wrapping.
    for (int y = 0; y < src_h; ++y)
      for (int x = 0; x < src_w; ++x)
        source.row(y)[x] = static_cast<std::uint8_t>(((x * 3 + y * 5) % 256) / 2 + (rng() % 64) +
                                                     ((x / 7 + y / 5) % 2) * 60);
    const double angles[] = {15.0, 89.999, 90.001, -33.3, 271.7, 0.5, 179.25};
    const double angle =
        round % 2 ? angles[rng() % 7] : std::uniform_real_distribution<double>(-360, 360)(rng);
    const int fw = big ? 1920 : 1 + static_cast<int>(rng() % 120);
    const int fh = big ? 1080 : 1 + static_cast<int>(rng() % 90);
    const raster::RotationPlan plan = raster::plan_rotation(src_w, src_h, angle);
    // The cast to a signed type comes before the subtraction, so negative positions can occur.
    // With fw = 100 and a box 40 wide, left runs from -25 to 114, from partly cut off on the left
    // to wholly past the right edge.
    const std::int64_t left = std::int64_t(rng() % (fw + plan.width)) - plan.width / 2 - 5;
    const std::int64_t top = std::int64_t(rng() % (fh + plan.height)) - plan.height / 2 - 5;
    for (const auto sampling : {raster::Sampling::Bicubic, raster::Sampling::Nearest}) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << " angle " << angle << " src " << src_w << "x" << src_h
                   << " at " << left << "," << top
                   << (sampling == raster::Sampling::Nearest ? " nearest" : " bicubic"));
      Image expected(fw, fh, ImageMode::L), got(fw, fh, ImageMode::L);
      expected.fill(77);  // the paste overwrites its whole box, background included
      got.fill(77);
      reference_paste(expected, src_w, src_h, angle, left, top, sampling, source);
      raster::paste_rotated(
          got, src_w, src_h, angle, left, top, sampling,
          [&](int x0, int y0, int x1, int y1) { return source.crop(x0, y0, x1 - x0, y1 - y0); });
      ASSERT_EQ(got, expected);
    }
  }
}

}  // namespace
}  // namespace dlpc900::pattern_model
