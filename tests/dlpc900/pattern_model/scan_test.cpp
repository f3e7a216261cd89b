/*
 * Checks the geometry that turns scan settings into pixel positions and ROIs for a 1920×1080 work
 * area. The first two tests cover the low-level steps, snapping a line end and sampling a path,
 * and the later ones cover the grid, parallel-line and path generators that return named ROIs.
 * Limits are tested from both sides, with the last accepted value next to the first refused one.
 * Refusals are compared by their full message, so rewording an error in the library breaks these
 * tests.
 */
#include "dlpc900/pattern_model/scan.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::pattern_model {
namespace {

TEST(ScanSnapping, EndpointsSnapAndStayInside) {
  // The first case has an angle of about 2.9 degrees, so it snaps to horizontal and loses its 10
  // px rise. The third is already at 45 degrees but leaves the area: from x = 1900 only 19 px
  // remain up to column 1919, so both axes stop after 19 px at (1919, 119) and the angle is kept.
  struct Case {
    std::vector<double> start, end;
    double step;
    IntPoint expected;
  } cases[] = {
      {{100, 100}, {300, 110}, 45, {300, 100}},    {{100, 100}, {300, 110}, 90, {300, 100}},
      {{1900, 100}, {2000, 200}, 45, {1919, 119}}, {{50, 60}, {50, 60}, 45, {50, 60}},
      {{100, 100}, {110, 300}, 90, {100, 300}},
  };
  for (const auto& c : cases) EXPECT_EQ(snap_line_endpoint(c.start, c.end, c.step), c.expected);
  EXPECT_EQ(testing::error_text([] {
              snap_line_endpoint({1, 2, 3}, {1, 2});
            }),
            "线段起点和终点必须是 x,y 坐标");
  EXPECT_EQ(testing::error_text([] {
              snap_line_endpoint({1, 2}, {NAN, 2});
            }),
            "线段坐标必须是有限数值");
  EXPECT_EQ(testing::error_text([] {
              snap_line_endpoint({1, 2}, {1, 2}, 0.05);
            }),
            "直线吸附角度必须位于 0.1..180 度");
  // Columns run from 0 to 1919, so a start at 1920 is refused, whereas an end outside the area is
  // pulled back in.
  EXPECT_EQ(testing::error_text([] {
              snap_line_endpoint({1920, 2}, {1, 2});
            }),
            "线段起点超出 DMD 工作区");
}

TEST(ScanPathSampling, SpacingEndsAndCapacity) {
  // The end point is kept even when the last step is short: 90 to 100 is only 10 px.
  EXPECT_EQ(sample_path_points({{0, 0}, {100, 0}}, 30),
            (std::vector<IntPoint>{{0, 0}, {30, 0}, {60, 0}, {90, 0}, {100, 0}}));
  // A path of zero length collapses to one point instead of giving its start and end twice.
  EXPECT_EQ(sample_path_points({{5, 5}, {5, 5}}, 10), (std::vector<IntPoint>{{5, 5}}));
  EXPECT_EQ(sample_path_points({{0, 0}, {10, 0}, {10, 10}}, 10),
            (std::vector<IntPoint>{{0, 0}, {10, 0}, {10, 10}}));
  // 3990 / 10 steps plus the start make exactly 400 points; 4000 px would make 401. The x values
  // pass 1919 here, so the sampler itself does not check the work area.
  EXPECT_EQ(sample_path_points({{0, 0}, {3990, 0}}, 10).size(), 400u);
  EXPECT_EQ(testing::error_text([] {
              sample_path_points({{0, 0}, {4000, 0}}, 10);
            }),
            "路径扫描超过 400 个位置，请增大采样间距");
  EXPECT_EQ(testing::error_text([] { sample_path_points({}, 10); }), "路径至少需要一个有效点");
  EXPECT_EQ(testing::error_text([] {
              sample_path_points({{0, 0}}, 0);
            }),
            "路径扫描间距必须是大于 0 的有限数值");
  EXPECT_EQ(testing::error_text([] {
              sample_path_points({{0, 0}}, 1, 0);
            }),
            "路径扫描容量必须大于 0");
  EXPECT_EQ(testing::error_text([] { sample_path_points({{0}}, 1); }), "路径点必须是 x,y 坐标");
}

TEST(ScanGrid, SerpentineNamesAndLimits) {
  // Default settings give 4 columns by 3 rows, so index 4 is the first ROI of the second row.
  auto rois = generate_grid_scan_rois({});
  ASSERT_EQ(rois.size(), 12u);
  EXPECT_EQ(rois[0].name, "Grid R01C01");
  EXPECT_EQ(rois[4].name, "Grid R02C04");  // the second row runs right to left
  EXPECT_EQ(rois[4].param_map().at("x").as_int(), 100 + 3 * 250);
  EXPECT_EQ(rois[4].param_map().at("y").as_int(), 100 + 200);
  EXPECT_EQ(generate_grid_scan_rois({.origin_x = 0,
                                     .origin_y = 0,
                                     .columns = 20,
                                     .rows = 20,
                                     .roi_width = 5,
                                     .roi_height = 5,
                                     .gap_x = 0,
                                     .gap_y = 0})
                .size(),
            400u);
  EXPECT_EQ(testing::error_text([] {
              generate_grid_scan_rois({.columns = 20, .rows = 21, .roi_width = 5, .roi_height = 5});
            }),
            "Grid Scan 最多生成 400 个位置，当前为 420");
  // The last of 8 columns starts at 100 + 7 * 250 = 1850 and is 200 px wide, which gives the 2050
  // in the message.
  EXPECT_EQ(testing::error_text([] { generate_grid_scan_rois({.columns = 8}); }),
            "Grid Scan 超出 DMD 1920×1080 工作区：输出范围 (100, 100) → (2050, 650)");
  // A prefix of blanks falls back to the default name.
  EXPECT_EQ(generate_grid_scan_rois({.columns = 1, .rows = 1, .name_prefix = "  "})[0].name,
            "Grid R01C01");
}

TEST(ScanParallelLines, OrderRoundingAndRefusals) {
  auto vertical = _parallel_line_segments({.center_x = 500,
                                           .center_y = 500,
                                           .line_length = 100,
                                           .line_count = 3,
                                           .spacing_px = 20,
                                           .angle_deg = 90});
  ASSERT_EQ(vertical.size(), 3u);
  EXPECT_GT(vertical[0].first.x, vertical[2].first.x);  // at 90 degrees: rightmost first
  // The three centres lie at x = 480, 500 and 520, and each line starts half its length above the
  // centre, at 500 - 50 = 450.
  EXPECT_EQ(vertical[0].first, (IntPoint{520, 450}));

  // A single line needs no spacing; the same default spacing is refused as soon as two lines are
  // asked for.
  EXPECT_NO_THROW(_parallel_line_segments({.center_x = 100, .center_y = 100, .line_length = 10}));
  EXPECT_EQ(testing::error_text([] {
              _parallel_line_segments(
                  {.center_x = 100, .center_y = 100, .line_length = 10, .line_count = 2});
            }),
            "生成多条线时，中心间距必须大于 0 px");
  // A half-pixel centre with length 1 ends on whole pixels: 100.5 - 0.5 = 100 and 100.5 + 0.5 =
  // 101.
  auto half = _parallel_line_segments({.center_x = 100.5, .center_y = 100, .line_length = 1});
  EXPECT_EQ(half[0], (Segment{{100, 100}, {101, 100}}));
  EXPECT_EQ(testing::error_text([] {
              _parallel_line_segments({.center_x = 1900, .center_y = 100, .line_length = 100});
            }),
            "均匀线阵列超出 DMD 1920×1080 工作区；请减小长度、数量、间距或调整中心坐标");

  auto rois = generate_parallel_line_rois({.center_x = 500,
                                           .center_y = 500,
                                           .line_length = 100,
                                           .line_count = 7,
                                           .spacing_px = 10,
                                           .stroke_width = 3});
  ASSERT_EQ(rois.size(), 7u);
  EXPECT_EQ(rois[6].name, "Line 007");
  EXPECT_EQ(rois[0].shape, "mask");
  EXPECT_EQ(rois[0].param_map().at("source_kind").as_text(), "line");
}

TEST(ScanPath, SpotsAlongAStrokeCopyTheSourceSettings) {
  ROI line("mask", _stroke_roi_params({{100, 100}, {200, 100}}, 3, "line"));
  line.name = "trace";
  line.gray_value = 128;
  // The 100 px stroke at 50 px spacing gives spots at x = 100, 150 and 200.
  auto spots = generate_path_scan_rois(line, 50.0, 10);
  ASSERT_EQ(spots.size(), 3u);
  EXPECT_EQ(spots[0].name, "Path 001");
  EXPECT_EQ(spots[0].gray_value, 128);
  EXPECT_EQ(spots[2].notes, "沿 ROI“trace”等距扫描；采样间距 50px");
  EXPECT_EQ(generate_path_scan_rois(line, 12.5, 10)[0].notes,
            "沿 ROI“trace”等距扫描；采样间距 12.5px");

  ROI edge("mask", _stroke_roi_params({{1900, 100}, {1909, 100}}, 1, "line"));
  EXPECT_NO_THROW(generate_path_scan_rois(edge, 100.0, 10));  // 1909 + 10 = 1919
  // One pixel further than the accepted case: 1910 + 10 = 1920 is outside. The stroke is shorter
  // than the spacing, so position 2 is its end point.
  ROI over("mask", _stroke_roi_params({{1900, 100}, {1910, 100}}, 1, "line"));
  EXPECT_EQ(testing::error_text([&] { generate_path_scan_rois(over, 100.0, 10); }),
            "路径位置 2 的刺激点超出 DMD 工作区；请减小半径或把轨迹移入有效范围");
  ROI rect("rect", support::Map{{"x", 1}, {"y", 1}, {"w", 5}, {"h", 5}});
  EXPECT_EQ(testing::error_text([&] { generate_path_scan_rois(rect, 10.0, 5); }),
            "请选择由“单点”“线段”或“自由手绘”工具创建的轨迹 ROI");
  EXPECT_EQ(testing::error_text([&] { generate_path_scan_rois(line, 10.0, 0); }),
            "路径扫描刺激点半径必须位于 1..500 像素");
}

}  // namespace
}  // namespace dlpc900::pattern_model
