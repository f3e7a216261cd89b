/*
 * Draws a simulated picture of a test pattern into a new RGB image. The renderer checks the
 * pattern number, the size and both colours before it creates the image, then picks one drawing
 * branch by pattern. The branches share a rectangle filler and a line drawer that clip to the
 * image, and a raw pixel writer that does not. Stripe spacing and thickness follow from the
 * shorter image side, so these patterns scale with the picture.
 */
#include "dlpc900/test_pattern_preview.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::Image;
using support::ImageMode;

const std::map<TestPattern, const char*>& TEST_PATTERN_DESCRIPTIONS() {
  static const std::map<TestPattern, const char*> descriptions{
      {TestPattern::SOLID_FIELD, "纯色场：整个画面使用前景色。"},
      {TestPattern::HORIZONTAL_RAMP, "水平渐变：亮度沿水平方向逐渐变化。"},
      {TestPattern::VERTICAL_RAMP, "垂直渐变：亮度沿垂直方向逐渐变化。"},
      {TestPattern::HORIZONTAL_LINES, "水平线：前景色与背景色相间排列。"},
      {TestPattern::DIAGONAL_LINES, "斜线：45°方向的前景色线条。"},
      {TestPattern::VERTICAL_LINES, "垂直线：前景色与背景色相间排列。"},
      {TestPattern::GRID, "网格：水平线和垂直线组合。"},
      {TestPattern::CHECKERBOARD, "棋盘格：前景色与背景色方块交替排列。"},
      {TestPattern::RGB_RAMP, "RGB渐变：分别预览红、绿、蓝通道的渐变。"},
      {TestPattern::COLOR_BARS, "彩条：标准颜色条的本地模拟预览。"},
      {TestPattern::NO_PATTERN, "无图案：内置测试图案发生器不输出测试图。"},
  };
  return descriptions;
}

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Checks the wide int values before narrowing them: a channel of 256 would otherwise wrap to 0 and
// give black instead of an error.
Rgb checked_color(const std::vector<int>& channels) {
  if (channels.size() != 3) throw ValueError("preview color must contain exactly three channels");
  Rgb out{};
  for (size_t i = 0; i < 3; ++i) {
    if (channels[i] < 0 || channels[i] > 255)
      throw ValueError("preview color channels must be in the range 0..255");
    out[i] = static_cast<std::uint8_t>(channels[i]);
  }
  return out;
}

// Does no bounds check, so x and y must already lie inside the image.
void put(Image& img, int x, int y, const Rgb& c) {
  std::uint8_t* p = img.row(y) + static_cast<size_t>(x) * 3;
  p[0] = c[0];
  p[1] = c[1];
  p[2] = c[2];
}

// Both corners are inclusive and are clipped first. A rectangle whose end lies before its start
// draws nothing, which very narrow colour bars rely on.
void fill_rect(Image& img, int x0, int y0, int x1, int y1, const Rgb& c) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width() - 1);
  y1 = std::min(y1, img.height() - 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) put(img, x, y, c);
}

// Ramp value at position i of n: bg at the first, fg at the last.
std::uint8_t ramp(int i, int n, std::uint8_t bg, std::uint8_t fg) {
  float t = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
  // A falling ramp works too, as fg - bg may be negative. With bg 0, fg 255 and n 3, the middle
  // pixel gives 127.5, which the default rounding mode takes to the even 128.
  double v = std::nearbyint(bg + static_cast<double>(t) * (fg - bg));
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// A line of width `width` from (x0, y0) to (x1, y1): every pixel whose centre lies within half the
// width of the segment, between its two ends (square ends, no caps).
void wide_line(Image& img, double x0, double y0, double x1, double y1, int width, const Rgb& c) {
  double dx = x1 - x0, dy = y1 - y0;
  double length = std::hypot(dx, dy);
  // A segment without length has no direction to divide by.
  if (length == 0) return;
  double ux = dx / length, uy = dy / length;
  double half = width / 2.0;
  int xmin = static_cast<int>(std::floor(std::min(x0, x1) - half)),
      xmax = static_cast<int>(std::ceil(std::max(x0, x1) + half));
  int ymin = static_cast<int>(std::floor(std::min(y0, y1) - half)),
      ymax = static_cast<int>(std::ceil(std::max(y0, y1) + half));
  ymin = std::max(ymin, 0);
  ymax = std::min(ymax, img.height() - 1);
  xmin = std::max(xmin, 0);
  xmax = std::min(xmax, img.width() - 1);
  for (int y = ymin; y <= ymax; ++y) {
    for (int x = xmin; x <= xmax; ++x) {
      double px = x - x0, py = y - y0;
      // Projects the pixel onto the line: along is the distance from the start in the line's
      // direction, across the signed distance to its side. A width of 5 paints up to 2.5 pixels
      // either way.
      double along = px * ux + py * uy;
      double across = px * uy - py * ux;
      if (along >= 0 && along <= length && std::fabs(across) <= half) put(img, x, y, c);
    }
  }
}

}  // namespace

Image render_test_pattern_preview(int pattern, const TestPatternPreviewOptions& options) {
  if (pattern < 0 || pattern > static_cast<int>(TestPattern::NO_PATTERN))
    throw ValueError("unsupported test pattern: " + std::to_string(pattern));
  const int W = options.size.first, H = options.size.second;
  if (W <= 0 || H <= 0) throw ValueError("preview dimensions must be positive");
  const Rgb fg = checked_color(options.foreground);
  const Rgb bg = checked_color(options.background);

  Image img(W, H, ImageMode::RGB);
  auto fill_all = [&](const Rgb& c) { fill_rect(img, 0, 0, W - 1, H - 1, c); };
  // At 640 by 360 the pitch is 360 / 9 = 40 and the thickness 40 / 8 = 5, so the first horizontal
  // line covers rows 20 to 24 and the next starts at 60.
  const int pitch = std::max(12, std::min(W, H) / 9);
  const int thickness = std::max(2, pitch / 8);
  auto horizontal_lines = [&] {
    for (int y = pitch / 2; y < H; y += pitch)
      fill_rect(img, 0, y, W - 1, std::min(H - 1, y + thickness - 1), fg);
  };
  auto vertical_lines = [&] {
    for (int x = pitch / 2; x < W; x += pitch)
      fill_rect(img, x, 0, std::min(W - 1, x + thickness - 1), H - 1, fg);
  };

  switch (static_cast<TestPattern>(pattern)) {
    case TestPattern::SOLID_FIELD:
      fill_all(fg);
      break;
    case TestPattern::NO_PATTERN:
      fill_all(bg);
      break;
    case TestPattern::HORIZONTAL_RAMP:
      for (int x = 0; x < W; ++x) {
        Rgb c{ramp(x, W, bg[0], fg[0]), ramp(x, W, bg[1], fg[1]), ramp(x, W, bg[2], fg[2])};
        for (int y = 0; y < H; ++y) put(img, x, y, c);
      }
      break;
    case TestPattern::VERTICAL_RAMP:
      for (int y = 0; y < H; ++y) {
        Rgb c{ramp(y, H, bg[0], fg[0]), ramp(y, H, bg[1], fg[1]), ramp(y, H, bg[2], fg[2])};
        for (int x = 0; x < W; ++x) put(img, x, y, c);
      }
      break;
    case TestPattern::RGB_RAMP: {
      const int split1 = H / 3, split2 = 2 * H / 3;
      for (int y = 0; y < H; ++y) {
        int channel = y < split1 ? 0 : y < split2 ? 1 : 2;
        for (int x = 0; x < W; ++x) {
          // The requested colours play no part here. At 640 pixels wide, x 320 gives 320 * 255 /
          // 639 = 127 and the last column exactly 255; a width of one stays black, as the divisor
          // would be zero.
          Rgb c{0, 0, 0};
          if (W > 1)
            c[static_cast<size_t>(channel)] =
                static_cast<std::uint8_t>(static_cast<long>(x) * 255 / (W - 1));
          put(img, x, y, c);
        }
      }
      break;
    }
    case TestPattern::COLOR_BARS: {
      static const Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                  {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
      for (int i = 0; i < 8; ++i) {
        // Each bar ends one pixel before the next one's rounded start, so no column is missed or
        // painted twice. Ten pixels give the edges 0, 1, 2, 4, 5, 6, 8, 9, 10.
        int x0 = static_cast<int>(std::nearbyint(i * W / 8.0));
        int x1 = static_cast<int>(std::nearbyint((i + 1) * W / 8.0)) - 1;
        fill_rect(img, x0, 0, x1, H - 1, bars[i]);
      }
      break;
    }
    case TestPattern::CHECKERBOARD: {
      // The parity of the summed cell numbers picks the colour, so the top left cell is
      // foreground.
      const int cell = std::max(8, std::min(W, H) / 8);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) put(img, x, y, ((x / cell) + (y / cell)) % 2 == 0 ? fg : bg);
      break;
    }
    case TestPattern::HORIZONTAL_LINES:
      fill_all(bg);
      horizontal_lines();
      break;
    case TestPattern::VERTICAL_LINES:
      fill_all(bg);
      vertical_lines();
      break;
    case TestPattern::GRID:
      fill_all(bg);
      horizontal_lines();
      vertical_lines();
      break;
    case TestPattern::DIAGONAL_LINES:
      fill_all(bg);
      // Starting at -H brings in lines that begin left of the image and cross it higher up.
      for (int o = -H; o < W + H; o += pitch) wide_line(img, o, H - 1, o + H, 0, thickness, fg);
      break;
  }
  return img;
}

}  // namespace dlpc900
