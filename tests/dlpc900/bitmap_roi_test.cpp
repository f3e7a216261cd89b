/*
 * Checks how a bitmap becomes numbered regions: thresholding, morphology, hole filling, run
 * labelling, filtering by area and picking a region by a seed point. Small images are drawn as
 * text rows and results are read back as text, so expected shapes can be seen in the source. Where
 * drawings are not enough, slow and simple references (a pixel flood fill and sorted filter
 * windows) are compared with the real code on seeded random images. Boxes are (left, top, right,
 * bottom) with right and bottom exclusive throughout.
 */
#include "dlpc900/bitmap_roi.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;

// A "1" image drawn as text rows: '#' on, anything else off.
Image art(const std::vector<std::string>& rows) {
  // The first row sets the width, so no later row may be shorter. An empty list throws at at(0).
  Image img(static_cast<int>(rows.at(0).size()), static_cast<int>(rows.size()), ImageMode::Bit1);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (rows[y][x] == '#') img.row(y)[x] = 255;
  return img;
}

// Inverse of art(): any nonzero pixel becomes '#', whatever its value.
std::vector<std::string> rows_of(const Image& img) {
  std::vector<std::string> rows;
  for (int y = 0; y < img.height(); ++y) {
    std::string row;
    for (int x = 0; x < img.width(); ++x) row += img.row(y)[x] ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// What a case expects of one region. A single pixel at (1, 1) has the box {1, 1, 2, 2}, since the
// right and bottom edges are exclusive.
struct RegionFacts {
  std::int64_t area;
  std::array<int, 4> bbox;
  bool touches_border;
};

struct LabelCase {
  const char* name;
  std::vector<std::string> rows;
  int connectivity;
  std::vector<RegionFacts> regions;  // in output order
};

TEST(BitmapLabelling, RegionsOrderBoxesAndBorderContact) {
  // In the run end cases the upper run covers columns 0 to 1 and the lower one 2 to 4. Their
  // exclusive end and start are both 2, so they touch only at a corner: one region with
  // 8-connectivity, two with 4. An off-by-one in the overlap test would swap these results.
  const std::vector<LabelCase> cases = {
      {"corner contact, 8", {".....", ".#...", "..#..", "....."}, 8, {{2, {1, 1, 3, 3}, false}}},
      {"corner contact, 4",
       {".....", ".#...", "..#..", "....."},
       4,
       {{1, {1, 1, 2, 2}, false}, {1, {2, 2, 3, 3}, false}}},
      {"run ends touching diagonally, 8", {"##....", "..###."}, 8, {{5, {0, 0, 5, 2}, true}}},
      {"run ends touching diagonally, 4",
       {"##....", "..###."},
       4,
       {{2, {0, 0, 2, 1}, true}, {3, {2, 1, 5, 2}, true}}},
      // A ring is one region; its hole is not.
      {"ring", {".....", ".###.", ".#.#.", ".###.", "....."}, 4, {{8, {1, 1, 4, 4}, false}}},
      {"border contact on each side",
       {"..#...", "......", "#....#", "......", "...#.."},
       8,
       {{1, {2, 0, 3, 1}, true},
        {1, {0, 2, 1, 3}, true},
        {1, {5, 2, 6, 3}, true},
        {1, {3, 4, 4, 5}, true}}},
      // The region found second in the scan reaches further left, so it sorts first.
      {"sorted by top then left",
       {"..#..#..", "..#..#..", ".....#..", "######.."},
       8,
       {{9, {0, 0, 6, 4}, true}, {2, {2, 0, 3, 2}, true}}},
      // Same top row and left column: the order of the first pixels decides.
      {"tie keeps scan order",
       {"#.#.", "..#.", "###.", "...."},
       4,
       {{1, {0, 0, 1, 1}, true}, {5, {0, 0, 3, 3}, true}}},
      // A U shape joins its arms only on the bottom row.
      {"u shape", {"#...#", "#...#", "#####"}, 4, {{9, {0, 0, 5, 3}, true}}},
      {"empty", {"....", "...."}, 8, {}},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunLabelling labels = _label_runs(art(c.rows), c.connectivity);
    // Has to abort the test on a mismatch, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(labels.regions.size(), c.regions.size());
    for (std::size_t i = 0; i < c.regions.size(); ++i) {
      EXPECT_EQ(labels.area(labels.regions[i]), c.regions[i].area) << i;
      EXPECT_EQ(labels.regions[i].bbox, c.regions[i].bbox) << i;
      EXPECT_EQ(labels.regions[i].touches_border, c.regions[i].touches_border) << i;
    }
  }
}

// Builds a w x h image whose every row is a run of single pixels at every other column.
Image striped(int w, int h) {
  Image img(w, h, ImageMode::Bit1);
  // Odd rows start one column later, which makes a checkerboard. Its pixels meet only at corners:
  // one single region with 8-connectivity, but one region per pixel with 4.
  for (int y = 0; y < h; ++y)
    for (int x = (y & 1); x < w; x += 2) img.row(y)[x] = 255;
  return img;
}

TEST(BitmapLabelling, RunLimitIsTwoMillion) {
  // 1000 runs per row: 2000 rows are exactly at the limit, one more row is over it.
  const RunLabelling at_limit = _label_runs(striped(2000, 2000), 8);
  // 2000 columns give 1000 runs per row, times 2000 rows. The limit itself is still accepted.
  EXPECT_EQ(at_limit.runs.size(), 2000000u);
  ASSERT_EQ(at_limit.regions.size(), 1u);
  EXPECT_EQ(at_limit.area(at_limit.regions[0]), 2000000);
  // One more row makes 2,001,000 runs, which is refused with an error. Inside this namespace
  // testing means dlpc900::testing, so GoogleTest's own names need the leading ::.
  EXPECT_EQ(testing::error_text([] { _label_runs(striped(2000, 2001), 8); }),
            "连通域过于碎片化；请增大最小面积、提高阈值或先执行开运算");
}

// The densest pattern on a full 1920 x 1080 frame: 1920 / 2 * 1080 = 1,036,800 runs, still below
// the run limit. Every pixel is its own region with 4-connectivity.
TEST(BitmapLabelling, FullFrameCheckerboard) {
  const Image board = striped(1920, 1080);
  const RunLabelling four = _label_runs(board, 4);
  EXPECT_EQ(four.regions.size(), 1036800u);
  // Regions are ordered by top and then left, so the second one is the next lit pixel of row 0, at
  // column 2.
  EXPECT_EQ(four.regions[1].bbox, (std::array<int, 4>{2, 0, 3, 1}));
  const RunLabelling eight = _label_runs(board, 8);
  ASSERT_EQ(eight.regions.size(), 1u);
  EXPECT_EQ(eight.area(eight.regions[0]), 1036800);
  EXPECT_EQ(eight.regions[0].bbox, (std::array<int, 4>{0, 0, 1920, 1080}));
}

// Every region against a pixel flood fill on seeded images of varied size, density and clumping:
// the same regions in the same order, with the same boxes, areas, coordinate sums, border flags
// and exactly their own pixels in their runs.
TEST(BitmapLabelling, MatchesAPixelFloodFillOnSeededImages) {
  // The seed is fixed and the raw generator output is reduced with %, because std::mt19937 is
  // specified exactly while the standard distributions may differ between libraries. A failing
  // round can thus be repeated anywhere.
  std::mt19937 rng(23);
  for (int round = 0; round < 40; ++round) {
    // Sizes start at 1, so images one pixel wide or high occur, where every pixel touches the
    // border.
    const int w = 1 + static_cast<int>(rng() % 70), h = 1 + static_cast<int>(rng() % 40);
    // A density of 1 to 9 means a 10 to 90% chance for each block to be on, and blocks measure 1
    // to 4 pixels a side. Larger blocks give longer runs and more merging between rows.
    const unsigned density = 1 + rng() % 9, clump = 1 + rng() % 4;
    // Both image modes are used, with lit pixels of any value from 1 to 255. Labelling must go by
    // nonzero and not by 255.
    Image img(w, h, round % 2 ? ImageMode::L : ImageMode::Bit1);
    for (int y = 0; y < h; y += clump)
      for (int x = 0; x < w; x += clump)
        if (rng() % 10 < density)
          for (int dy = 0; dy < static_cast<int>(clump) && y + dy < h; ++dy)
            for (int dx = 0; dx < static_cast<int>(clump) && x + dx < w; ++dx)
              img.row(y + dy)[x + dx] = static_cast<std::uint8_t>(1 + rng() % 255);
    const int connectivity = rng() % 2 ? 8 : 4;
    const bool invert = rng() % 4 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round);

    // Reference: label pixel by pixel in scan order; regions keep the order of their first pixel,
    // then a stable sort by (top, left).
    std::vector<int> label(static_cast<std::size_t>(w * h), -1);
    struct Region {
      std::array<int, 4> bbox;
      std::int64_t area = 0, sum_x = 0, sum_y = 0;
      bool border = false;
      std::vector<int> pixels;
    };
    std::vector<Region> expected;
    // With invert the off pixels form the regions, so one reference serves both directions.
    const auto on = [&](int x, int y) { return (img.row(y)[x] != 0) != invert; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Only an unlabelled lit pixel starts a region. Scanning row by row therefore creates the
        // regions in the order of their first pixels.
        if (!on(x, y) || label[static_cast<std::size_t>(y * w + x)] >= 0) continue;
        Region r{{x, y, x + 1, y + 1}};
        std::vector<std::pair<int, int>> stack{{x, y}};
        // A pixel is labelled when it is pushed, not when it is popped. Otherwise several
        // neighbours could push it and its area and sums would be counted more than once.
        label[static_cast<std::size_t>(y * w + x)] = static_cast<int>(expected.size());
        while (!stack.empty()) {
          const auto [px, py] = stack.back();
          stack.pop_back();
          r.bbox = {std::min(r.bbox[0], px), std::min(r.bbox[1], py), std::max(r.bbox[2], px + 1),
                    std::max(r.bbox[3], py + 1)};
          ++r.area;
          r.sum_x += px;
          r.sum_y += py;
          r.border = r.border || px == 0 || py == 0 || px == w - 1 || py == h - 1;
          r.pixels.push_back(py * w + px);
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int nx = px + dx, ny = py + dy;
              // Skips the pixel itself and, with 4-connectivity, the four diagonal neighbours.
              if ((dx == 0 && dy == 0) || (connectivity == 4 && dx != 0 && dy != 0)) continue;
              // The bounds are tested before on(), which would otherwise read outside the image.
              if (nx < 0 || ny < 0 || nx >= w || ny >= h || !on(nx, ny)) continue;
              int& l = label[static_cast<std::size_t>(ny * w + nx)];
              if (l < 0) {
                l = static_cast<int>(expected.size());
                stack.emplace_back(nx, ny);
              }
            }
        }
        // The flood fill visits pixels in stack order; sorting makes the list comparable with the
        // pixels taken from the runs.
        std::sort(r.pixels.begin(), r.pixels.end());
        expected.push_back(std::move(r));
      }
    // The sort must be stable: regions with the same top and left keep the order of their first
    // pixels, the rule the labelling follows too. From here on, the numbers in label no longer
    // match positions in this list.
    std::stable_sort(expected.begin(), expected.end(), [](const Region& a, const Region& b) {
      return a.bbox[1] != b.bbox[1] ? a.bbox[1] < b.bbox[1] : a.bbox[0] < b.bbox[0];
    });

    const RunLabelling labels = _label_runs(img, connectivity, invert);
    ASSERT_EQ(labels.regions.size(), expected.size());
    std::size_t runs = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const LabelledRegion& got = labels.regions[i];
      const Region& want = expected[i];
      ASSERT_EQ(got.bbox, want.bbox) << i;
      ASSERT_EQ(labels.area(got), want.area) << i;
      // The sums of x and y over all pixels, from which a centroid follows by dividing by the
      // area.
      ASSERT_EQ(labels.coordinate_sums(got), std::pair(want.sum_x, want.sum_y)) << i;
      ASSERT_EQ(got.touches_border, want.border) << i;
      std::vector<int> pixels;
      // A run covers the columns from start up to but not including end. Expanding the runs proves
      // that they hold exactly the region's pixels; equal areas alone would miss a swap between
      // regions.
      for (const LabelRun& run : labels.runs_of(got))
        for (int x = run.start; x < run.end; ++x) pixels.push_back(run.row * w + x);
      std::sort(pixels.begin(), pixels.end());
      ASSERT_EQ(pixels, want.pixels) << i;
      runs += got.run_count;
    }
    // The run counts add up to the total, so no run is left without a region or given to two.
    EXPECT_EQ(runs, labels.runs.size());
  }
}

TEST(BitmapThreshold, GrayLevelsAndInversion) {
  Image gray(4, 1, ImageMode::L);
  const std::uint8_t values[] = {0, 99, 100, 255};
  std::copy(std::begin(values), std::end(values), gray.row(0));
  struct Case {
    int threshold;
    bool invert;
    std::string expected;
  };
  // The threshold is inclusive: 100 is on at threshold 100. Inversion selects the values below it,
  // so threshold 0 inverted selects nothing and threshold 1 inverted only the value 0.
  const std::vector<Case> cases = {
      {100, false, "..##"}, {100, true, "##.."},  {0, false, "####"},
      {0, true, "...."},    {255, false, "...#"}, {1, true, "#..."},
  };
  for (const Case& c : cases) {
    const Image out = threshold_bitmap(gray, c.threshold, c.invert);
    EXPECT_EQ(out.mode(), ImageMode::Bit1);
    EXPECT_EQ(rows_of(out)[0], c.expected) << c.threshold << " " << c.invert;
  }
  // Colour pixels are judged by their BT.601 gray: pure green is 150, pure blue 29.
  Image rgb(2, 1, ImageMode::RGB);
  // The green share is 0.587 * 255 = 149.7, rounded to 150. It is therefore on at threshold 150
  // and off at 151, which pins both the weights and the rounding.
  rgb.set_rgba(0, 0, 0, 255, 0);
  rgb.set_rgba(1, 0, 0, 0, 255);
  EXPECT_EQ(rows_of(threshold_bitmap(rgb, 150))[0], "#.");
  EXPECT_EQ(rows_of(threshold_bitmap(rgb, 151))[0], "..");

  for (int bad : {-1, 256})
    EXPECT_EQ(testing::error_text([&] { threshold_bitmap(gray, bad); }),
              "二值化阈值必须位于 0..255");
}

// Cases with equal in and out prove that nothing is filled by mistake. An off region counts as a
// hole only if it has no pixel on the image border.
TEST(BitmapHoles, OnlyEnclosedOffRegionsAreFilled) {
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {"ring becomes a disc",
       {"......", ".####.", ".#..#.", ".####.", "......"},
       {"......", ".####.", ".####.", ".####.", "......"}},
      // The gap reaches the image border through the open side, so it stays off.
      {"open to the border",
       {"#####", "#...#", "#...#", "....."},
       {"#####", "#...#", "#...#", "....."}},
      {"hole against the border stays", {".###", ".#..", ".###"}, {".###", ".#..", ".###"}},
      // Off pixels join only through shared edges: the open corners do not let the outside in.
      {"corners open diagonally",
       {".###.", "#...#", "#...#", ".###."},
       {".###.", "#####", "#####", ".###."}},
      {"hole with an island",
       {"#####", "#...#", "#.#.#", "#...#", "#####"},
       {"#####", "#####", "#####", "#####", "#####"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rows_of(fill_binary_holes(art(c.in))), c.out);
  }
}

// Reference filters: sort every clamped (2r + 1)^2 window.
Image reference_filter(const Image& in, int r, int pick /* 0 min, 1 median, 2 max */) {
  // Computes each pixel from its full window with coordinates clamped to the image, so edge pixels
  // are repeated outwards. It is slow but simple enough to judge the real filters by.
  Image out(in.width(), in.height(), ImageMode::Bit1);
  std::vector<int> window;
  for (int y = 0; y < in.height(); ++y)
    for (int x = 0; x < in.width(); ++x) {
      window.clear();
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          window.push_back(in.row(
              std::clamp(y + dy, 0, in.height() - 1))[std::clamp(x + dx, 0, in.width() - 1)]);
      std::sort(window.begin(), window.end());
      // The window holds an odd number of values, so the median is one definite element: with r =
      // 1 there are 9 and index 4 is taken.
      const int v = pick == 0   ? window.front()
                    : pick == 2 ? window.back()
                                : window[window.size() / 2];
      out.row(y)[x] = v >= 128 ? 255 : 0;
    }
  return out;
}

TEST(BitmapPreprocess, MorphologyMatchesSortedWindowsWithEdgeReplication) {
  std::mt19937 rng(7);
  for (int density : {30, 50, 75}) {
    Image img(23, 17, ImageMode::L);
    // The two values lie on either side of 128, so thresholding keeps exactly the random pattern.
    for (std::size_t i = 0; i < img.size_bytes(); ++i)
      img.data()[i] = int(rng() % 100) < density ? 200 : 10;
    const Image bits = threshold_bitmap(img, 128);
    for (int r = 1; r <= 3; ++r) {
      SCOPED_TRACE(std::to_string(density) + "% radius " + std::to_string(r));
      // Hole filling is switched off so that each configuration exercises a single filter and a
      // difference can be traced to it.
      BitmapROIExtractionConfig opening{.fill_holes = false, .opening_radius = r};
      BitmapROIExtractionConfig closing{.fill_holes = false, .closing_radius = r};
      BitmapROIExtractionConfig smoothing{.fill_holes = false, .smoothing_radius = r};
      // Opening is a minimum filter followed by a maximum filter, which removes specks. Closing
      // below runs them the other way round and closes gaps; the order is the whole difference.
      EXPECT_EQ(preprocess_bitmap_mask(img, opening),
                reference_filter(reference_filter(bits, r, 0), r, 2));
      EXPECT_EQ(preprocess_bitmap_mask(img, closing),
                reference_filter(reference_filter(bits, r, 2), r, 0));
      EXPECT_EQ(preprocess_bitmap_mask(img, smoothing), reference_filter(bits, r, 1));
    }
  }
  // Edge replication: a frame that is on everywhere survives an opening untouched.
  Image full(9, 6, ImageMode::L);
  // The radius of 10 reaches beyond the 9 x 6 image on every side. If the outside counted as off,
  // the minimum filter would erase the whole frame.
  full.fill(255);
  EXPECT_EQ(rows_of(preprocess_bitmap_mask(full, {.opening_radius = 10})),
            rows_of(threshold_bitmap(full, 128)));
}

TEST(BitmapPreprocess, StepsRunInOrder) {
  // Hole filling closes the ring and keeps the speck.
  const Image in = art({"#.........", "..........", "..#####...", "..#...#...", "..#...#...",
                        "..#...#...", "..#####...", ".........."});
  // The empty configuration still fills holes, which is why row 4 comes back solid.
  const Image out = preprocess_bitmap_mask(in, {});
  EXPECT_EQ(rows_of(out)[4], "..#####...");
  EXPECT_EQ(rows_of(out)[0], "#.........");
  // A radius-1 opening erases the one-pixel ring before hole filling could fill it.
  const Image opened = preprocess_bitmap_mask(in, {.opening_radius = 1});
  // A pixel survives the minimum filter only if its whole 3 x 3 window is on, which no pixel of a
  // one-pixel ring offers. The corner speck goes too, so nothing is left to fill; filling first
  // would have kept a solid block.
  EXPECT_EQ(rows_of(opened), rows_of(Image(10, 8, ImageMode::Bit1)));
}

TEST(BitmapConfig, ValidatesFieldsInOrder) {
  struct Case {
    BitmapROIExtractionConfig config;
    std::string message;
  };
  // Where two fields are wrong, the message must name the one checked first: threshold before
  // connectivity, connectivity before minimum area, opening before closing. Reordering the checks
  // breaks these cases.
  const std::vector<Case> cases = {
      {{.threshold = 256, .connectivity = 6}, "二值化阈值必须位于 0..255"},
      {{.threshold = -1}, "二值化阈值必须位于 0..255"},
      {{.connectivity = 6, .min_area = 0}, "连通方式必须为 4 连通或 8 连通"},
      {{.min_area = 0}, "最小面积必须大于 0"},
      {{.min_area = 5, .max_area = 4}, "最大面积不能小于最小面积"},
      {{.opening_radius = 11, .closing_radius = -1}, "开运算半径必须位于 0..10"},
      {{.closing_radius = -1}, "闭运算半径必须位于 0..10"},
      {{.smoothing_radius = 11, .max_components = 0}, "边缘平滑半径必须位于 0..10"},
      {{.max_components = 0}, "最大连通区域数量必须位于 1..100000"},
      {{.max_components = 100001}, "最大连通区域数量必须位于 1..100000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(testing::error_text([&] { c.config.validate(); }), c.message);
  // The upper limits themselves are allowed, and so are equal minimum and maximum areas.
  EXPECT_NO_THROW(
      (BitmapROIExtractionConfig{
           .min_area = 5, .max_area = 5, .opening_radius = 10, .max_components = 100000})
          .validate());
}

TEST(BitmapExtraction, ComponentsNumbersMasksAndCentroids) {
  Image img(40, 30, ImageMode::L);
  // The corners given to fill_rect are inclusive: columns 10 to 14 and rows 20 to 22 make 5 * 3 =
  // 15 pixels.
  fill_rect(img, 10, 20, 14, 22, 200);  // box (10, 20, 15, 23): 15 pixels
  fill_rect(img, 30, 2, 31, 3, 255);    // 4 pixels, rejected by min_area 5
  fill_rect(img, 2, 2, 4, 4, 150);      // 9 pixels
  img.set(3, 3, 0);                     // a hole, filled again
  const auto result = extract_bitmap_roi_components(img, {.min_area = 5});
  // The total counts the regions before the area filter, so it equals the kept plus the rejected
  // ones.
  EXPECT_EQ(result.total_components, 3);
  EXPECT_EQ(result.rejected_components, 1);
  ASSERT_EQ(result.components.size(), 2u);

  const BitmapROIComponent& first = result.components[0];
  EXPECT_EQ(first.number, 1);
  // The area is 9 and not 8, because the hole is filled before the regions are measured.
  EXPECT_EQ(first.area, 9);
  EXPECT_EQ(first.bbox, (std::array<int, 4>{2, 2, 5, 5}));
  EXPECT_EQ(first.centroid, (std::pair<double, double>{3.0, 3.0}));

  const BitmapROIComponent& box = result.components[1];
  // Numbers are given after filtering. The rejected speck at (30, 2) sorts between the two kept
  // regions but leaves no gap.
  EXPECT_EQ(box.number, 2);
  EXPECT_EQ(box.area, 15);
  EXPECT_EQ(box.bbox, (std::array<int, 4>{10, 20, 15, 23}));
  // The mean of the pixel indices: columns 10 to 14 average 12 and rows 20 to 22 average 21. No
  // half pixel is added.
  EXPECT_EQ(box.centroid, (std::pair<double, double>{12.0, 21.0}));
  // A component stores only the part of the mask inside its box; native_mask puts it back at its
  // place in an image of the given size.
  EXPECT_EQ(box.mask.width(), 5);
  EXPECT_EQ(box.mask.height(), 3);
  EXPECT_EQ(box.mask.mode(), ImageMode::Bit1);
  const Image placed = box.native_mask({40, 30});
  // These probes test the first and last pixel of the box and its neighbours just outside, so a
  // shift by one in any direction is caught.
  EXPECT_EQ(placed.get(10, 20), 255);
  EXPECT_EQ(placed.get(9, 20), 0);
  EXPECT_EQ(placed.get(10, 19), 0);
  EXPECT_EQ(placed.get(14, 22), 255);
  EXPECT_EQ(placed.get(15, 22), 0);

  // The processed mask is the cleaned image: the hole is on, the rejected speck is still there.
  EXPECT_EQ(result.processed_mask.get(3, 3), 255);
  EXPECT_EQ(result.processed_mask.get(30, 2), 255);

  // Only the given components are drawn, so the rejected speck is missing here although
  // processed_mask still shows it.
  const Image merged = merge_component_masks(result.components, {40, 30});
  EXPECT_EQ(merged, [&] {
    Image expected(40, 30, ImageMode::Bit1);
    fill_rect(expected, 10, 20, 14, 22, 255);
    fill_rect(expected, 2, 2, 4, 4, 255);
    return expected;
  }());
  // An empty selection is an error and does not yield an empty mask.
  EXPECT_EQ(testing::error_text([] {
              merge_component_masks({}, {40, 30});
            }),
            "至少选择一个连通区域");
}

TEST(BitmapExtraction, CentroidOfAnIrregularRegion) {
  // Pixels (0,0) (1,0) (2,0) (0,1): mean x 3/4, mean y 1/4.
  const auto result = extract_bitmap_roi_components(art({"###", "#..", "..."}), {.min_area = 1});
  ASSERT_EQ(result.components.size(), 1u);
  EXPECT_EQ(result.components[0].centroid, (std::pair<double, double>{0.75, 0.25}));
  // The mask is cut to 3 x 2, and pixels inside the box that do not belong to the region stay off.
  EXPECT_EQ(rows_of(result.components[0].mask), (std::vector<std::string>{"###", "#.."}));
}

TEST(BitmapExtraction, AreaLimitsEmptyImagesAndTheComponentCap) {
  // Regions of 1, 2, 3 and 4 pixels.
  const Image img = art({"#.##.###.####", ".............", "............."});
  struct Case {
    std::int64_t min_area;
    std::optional<std::int64_t> max_area;
    std::vector<std::int64_t> areas;
  };
  // Both area limits are inclusive: {3, 3} keeps exactly the region of 3 pixels. A minimum that
  // nothing reaches gives an empty result without an error.
  const std::vector<Case> cases = {
      {1, std::nullopt, {1, 2, 3, 4}}, {3, 3, {3}}, {2, 3, {2, 3}}, {5, std::nullopt, {}}};
  for (const Case& c : cases) {
    const auto result =
        extract_bitmap_roi_components(img, {.min_area = c.min_area, .max_area = c.max_area});
    std::vector<std::int64_t> areas;
    for (const auto& component : result.components) areas.push_back(component.area);
    EXPECT_EQ(areas, c.areas) << c.min_area;
    EXPECT_EQ(result.total_components, 4);
    EXPECT_EQ(result.rejected_components, 4 - std::int64_t(c.areas.size()));
  }
  const auto dark = extract_bitmap_roi_components(Image(8, 8, ImageMode::L), {});
  EXPECT_TRUE(dark.components.empty());
  EXPECT_EQ(dark.total_components, 0);
  // The cap applies to what the area filter leaves: of four regions three have at least 2 pixels,
  // and 3 exceeds the cap of 2. The call fails and does not return a shortened list.
  EXPECT_EQ(testing::error_text(
                [&] { extract_bitmap_roi_components(img, {.min_area = 2, .max_components = 2}); }),
            "筛选后仍有 3 个区域，超过安全上限 2；请提高最小面积或加强开运算");
}

TEST(BitmapSeededRegion, RegionBorderFlagAndRefusals) {
  // The pixels (2, 1) and (3, 2) touch only at a corner, so the seed (1, 1) finds 2 pixels with
  // 4-connectivity and 3 with 8. The pair at the lower right touches the border.
  const Image mask = art({"......", ".##...", "...#..", "......", "....##"});
  struct Case {
    std::pair<double, double> seed;
    int connectivity;
    std::int64_t area;
    bool touches_border;
  };
  const std::vector<Case> cases = {
      {{1, 1}, 4, 2, false},
      {{1.9, 1.9}, 8, 3, false},  // truncated to (1, 1)
      {{3, 2}, 4, 1, false},
      {{5, 4}, 8, 2, true},
  };
  for (const Case& c : cases) {
    const SeededComponent found = seeded_component_mask(mask, c.seed, c.connectivity);
    EXPECT_EQ(found.area, c.area);
    EXPECT_EQ(found.touches_border, c.touches_border);
    // Unlike a component's mask, this one has the size of the whole input and needs no placing.
    EXPECT_EQ(found.mask.width(), 6);
    EXPECT_EQ(found.mask.height(), 5);
    EXPECT_EQ(found.mask.get(int(c.seed.first), int(c.seed.second)), 255);
  }
  // The pair at the lower right is lit in the input but missing here: only the region under the
  // seed is returned.
  EXPECT_EQ(rows_of(seeded_component_mask(mask, {2, 1}, 8).mask),
            (std::vector<std::string>{"......", ".##...", "...#..", "......", "......"}));

  // Width 6 and height 5 are exclusive limits, so x = 6 and y = 5 are already outside.
  for (auto seed : std::vector<std::pair<double, double>>{{-1, 0}, {6, 0}, {0, 5}, {0, -1}})
    EXPECT_EQ(testing::error_text([&] { seeded_component_mask(mask, seed); }),
              "连通域种子点超出位图范围");
  // The seed lies inside the image but on an off pixel. It is refused with its own message and
  // does not snap to the nearest region.
  EXPECT_EQ(testing::error_text([&] {
              seeded_component_mask(mask, {0, 0});
            }),
            "种子点不在待选择区域内");
  EXPECT_EQ(testing::error_text([&] {
              seeded_component_mask(mask, {1, 1}, 6);
            }),
            "连通方式必须为 4 连通或 8 连通");
}

}  // namespace
}  // namespace dlpc900
