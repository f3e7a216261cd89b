/*
 * Renders controller test patterns in software and compares chosen pixels with exact RGB values.
 * The first test probes positions on both sides of pattern edges at the default 640x360 size, the
 * second counts whole lines across an image, and the third covers 1x1 images, custom colours and
 * refused arguments. Each render is independent, so no state passes from one check to the next.
 */
#include "dlpc900/test_pattern_preview.hpp"

#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

using support::Image;

// Drops the fourth component of the RGBA pixel, so comparisons here say nothing about alpha.
std::array<int, 3> px(const Image& img, int x, int y) {
  auto c = img.get_rgba(x, y);
  return {c[0], c[1], c[2]};
}

const std::array<int, 3> kWhite{255, 255, 255}, kBlack{0, 0, 0};

// Probes sit on the last pixel of one region and the first of the next: a line covers rows 20 to
// 24, a checker cell 45 pixels, a colour bar 640/8 = 80 columns. At column 320 a ramp is
// 320*255/639 = 127.7, which HORIZONTAL_RAMP rounds to 128 and RGB_RAMP cuts to 127.
TEST(TestPatternPreview, NamedPixelsAtDefaultSize) {
  struct Probe {
    TestPattern pattern;
    int x, y;
    std::array<int, 3> rgb;
  } probes[] = {
      {TestPattern::SOLID_FIELD, 5, 5, kWhite},
      {TestPattern::NO_PATTERN, 5, 5, kBlack},
      {TestPattern::HORIZONTAL_RAMP, 0, 10, kBlack},
      {TestPattern::HORIZONTAL_RAMP, 639, 10, kWhite},
      {TestPattern::HORIZONTAL_RAMP, 320, 10, {128, 128, 128}},
      {TestPattern::VERTICAL_RAMP, 7, 359, kWhite},
      {TestPattern::HORIZONTAL_LINES, 0, 20, kWhite},
      {TestPattern::HORIZONTAL_LINES, 0, 24, kWhite},
      {TestPattern::HORIZONTAL_LINES, 0, 25, kBlack},
      {TestPattern::HORIZONTAL_LINES, 639, 340, kWhite},
      {TestPattern::HORIZONTAL_LINES, 0, 19, kBlack},
      {TestPattern::VERTICAL_LINES, 620, 0, kWhite},
      {TestPattern::VERTICAL_LINES, 619, 0, kBlack},
      {TestPattern::GRID, 20, 0, kWhite},
      {TestPattern::GRID, 0, 20, kWhite},
      {TestPattern::GRID, 0, 0, kBlack},
      {TestPattern::CHECKERBOARD, 0, 0, kWhite},
      {TestPattern::CHECKERBOARD, 44, 44, kWhite},
      {TestPattern::CHECKERBOARD, 45, 0, kBlack},
      {TestPattern::CHECKERBOARD, 45, 45, kWhite},
      {TestPattern::COLOR_BARS, 79, 0, kWhite},
      {TestPattern::COLOR_BARS, 80, 0, {255, 255, 0}},
      {TestPattern::COLOR_BARS, 639, 359, kBlack},
      {TestPattern::RGB_RAMP, 639, 0, {255, 0, 0}},
      {TestPattern::RGB_RAMP, 639, 120, {0, 255, 0}},
      {TestPattern::RGB_RAMP, 639, 240, {0, 0, 255}},
      {TestPattern::RGB_RAMP, 1, 0, {0, 0, 0}},
      {TestPattern::RGB_RAMP, 320, 359, {0, 0, 127}},
      {TestPattern::DIAGONAL_LINES, 0, 359, kWhite},  // the line from offset 0 starts here
  };
  for (const auto& p : probes) {
    Image img = render_test_pattern_preview(p.pattern);
    ASSERT_EQ(img.width(), 640);
    EXPECT_EQ(px(img, p.x, p.y), p.rgb) << enum_name(p.pattern) << " at " << p.x << "," << p.y;
  }
}

TEST(TestPatternPreview, LineCountsAndDiagonalSpacing) {
  Image h = render_test_pattern_preview(TestPattern::HORIZONTAL_LINES);
  int lines = 0;
  // Counts black-to-white steps, so a line five rows thick counts once. Lines start at 20, 60 and
  // so on up to 340, which makes nine.
  for (int y = 0; y < 360; ++y)
    if (px(h, 0, y) == kWhite && (y == 0 || px(h, 0, y - 1) == kBlack)) ++lines;
  EXPECT_EQ(lines, 9);
  Image v = render_test_pattern_preview(TestPattern::VERTICAL_LINES);
  lines = 0;
  for (int x = 0; x < 640; ++x)
    if (px(v, x, 0) == kWhite && (x == 0 || px(v, x - 1, 0) == kBlack)) ++lines;
  EXPECT_EQ(lines, 16);
  // Along the bottom row the diagonal lines meet it every 40 columns.
  Image d = render_test_pattern_preview(TestPattern::DIAGONAL_LINES);
  for (int x : {0, 40, 80, 600}) EXPECT_EQ(px(d, x, 359), kWhite) << x;
  EXPECT_EQ(px(d, 20, 359), kBlack);
}

// With one pixel, a ramp position divided by width - 1 would be 0/0; the ramps must give their
// starting colour instead. RGB_RAMP starts from black even when another background is set.
TEST(TestPatternPreview, TinySizesColoursAndRefusals) {
  TestPatternPreviewOptions one{
      .size = {1, 1}, .foreground = {10, 20, 30}, .background = {1, 2, 3}};
  EXPECT_EQ(px(render_test_pattern_preview(TestPattern::HORIZONTAL_RAMP, one), 0, 0),
            (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(px(render_test_pattern_preview(TestPattern::VERTICAL_RAMP, one), 0, 0),
            (std::array<int, 3>{1, 2, 3}));
  EXPECT_EQ(px(render_test_pattern_preview(TestPattern::RGB_RAMP, one), 0, 0), kBlack);
  EXPECT_EQ(px(render_test_pattern_preview(TestPattern::SOLID_FIELD, one), 0, 0),
            (std::array<int, 3>{10, 20, 30}));

  struct Bad {
    int pattern;
    TestPatternPreviewOptions options;
    const char* text;
  } bad[] = {
      {11, {}, "unsupported test pattern: 11"},
      {0, {.size = {0, 10}}, "preview dimensions must be positive"},
      {0, {.foreground = {1, 2}}, "preview color must contain exactly three channels"},
      {0, {.background = {0, 0, 256}}, "preview color channels must be in the range 0..255"},
  };
  // The failure is recorded inside the try, so a render that returns normally fails the row but
  // the remaining rows still run.
  for (const auto& b : bad) {
    try {
      render_test_pattern_preview(b.pattern, b.options);
      ADD_FAILURE() << b.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), b.text);
    }
  }
  // Eleven descriptions agree with 11 being refused above as the first number past the range
  // 0..10.
  EXPECT_EQ(TEST_PATTERN_DESCRIPTIONS().size(), 11u);
}

}  // namespace
}  // namespace dlpc900
