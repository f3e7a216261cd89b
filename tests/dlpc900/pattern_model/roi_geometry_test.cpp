/*
 * Checks ROI geometry on the 1920 x 1080 frame, from plain angle and point arithmetic up to drawn
 * pixels. An ROI is built from a shape name and a parameter map; bounds, hit tests, moves and
 * scaling work from that map, and geometry_mask turns it into an image that apply paints into or
 * clears from a pattern. Strokes take one more step: a list of points becomes mask parameters,
 * which then pass through the same ROI calls. The expected values fix the edge rules, such as
 * which border pixels count, how halves round and where values are clamped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/pattern_model/roi.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::roi_geometry_test {
namespace {

using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

// Nothing is checked at construction, which lets the tests build rectangles that stick out of the
// frame.
ROI rect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return ROI("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
}

// Draws the block on a full frame and encodes that. The resulting parameters are cropped to the
// lit pixels: a 4 x 4 block gives a mask of w = 4 that doubles to 8 further down.
Map block_mask(int x, int y, int w, int h) {
  Image f(1920, 1080, ImageMode::Bit1);
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) f.set(xx, yy, 1);
  return _encode_mask_params(f);
}

// Counts non-zero bytes, so a lit pixel counts once whether it is stored as 1 or 255.
std::size_t on_count(const Image& img) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < img.size_bytes(); ++i) n += img.data()[i] != 0;
  return n;
}

// True when exactly the pixels of the block are on.
bool is_block(const Image& img, int x0, int y0, int x1, int y1) {
  // Both corners are included, so a rectangle at x = 3 with w = 5 is expected as 3..7. Scanning
  // the whole frame also catches stray pixels outside the block.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.row(y)[x] != 0) != (x >= x0 && x <= x1 && y >= y0 && y <= y1)) return false;
  return true;
}

// Catches ValueError alone, so these checks pin the type of the exception together with its text.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(RoiGeometry, AnglesPointsAndBounds) {
  EXPECT_EQ(_normalize_angle(-30), 330.0);
  // An angle a hair under 360 is taken as 0, while 359.9 in the next line is far enough away to
  // stay.
  EXPECT_EQ(_normalize_angle(360 - 1e-7), 0.0);
  EXPECT_EQ(_normalize_angle(359.9), 359.9);
  const PointF p = _rotate_point(10, 0, 0, 0, 90);  // clockwise on screen: +x turns to +y
  EXPECT_NEAR(p.x, 0, 1e-12);
  EXPECT_NEAR(p.y, 10, 1e-12);
  // Lower bounds are floored and upper bounds are ceiled, so the box never cuts into the points:
  // -0.5 gives -1 and 2.1 gives 3.
  EXPECT_EQ(_bounds_for_points({{0.5, -0.5}, {2.1, 3.0}}), (Bounds{0, -1, 3, 3}));
  // Beyond 64 bits the bounds saturate instead of wrapping to the other side of the frame.
  EXPECT_EQ(_bounds_for_points({{-1e19, 0}, {1e19, 2}}), (Bounds{INT64_MIN, 0, INT64_MAX, 2}));
  EXPECT_EQ(error_of([] {
              _uniformly_scaled_vertices({{0, 0}}, 0, {0, 0});
            }),
            "多边形缩放比例必须是大于 0 的有限数值");
  EXPECT_EQ(error_of([] {
              _uniformly_scaled_vertices({{0, 0}}, 2, {NAN, 0});
            }),
            "多边形缩放中心必须是有限坐标");
  EXPECT_EQ(_uniformly_scaled_vertices({{1, 1}, {3, 2}}, 0.5, {0, 0}),
            (std::vector<IntPoint>{{0, 0}, {2, 1}}));  // 0.5 -> 0, 1.5 -> 2
}

TEST(RoiGeometry, BoundingBoxesAndClampedMoves) {
  ROI edge = rect(1900, 0, 20, 10);
  // For an unrotated rectangle the right bound is x + w = 1920, one past the last pixel it covers.
  // That still counts as inside, but leaves no room to move right.
  EXPECT_EQ(edge.bbox(), (Bounds{1900, 0, 1920, 10}));
  EXPECT_EQ(edge.constrained_translation(50, 0), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  // The right bound is 1910, so 10 of the 50 requested pixels are left before 1920.
  EXPECT_EQ(rect(1890, 0, 20, 10).constrained_translation(50, 0),
            (std::pair<std::int64_t, std::int64_t>{10, 0}));
  // An ROI that sticks out on the left is pushed back even against the request.
  EXPECT_EQ(rect(-5, 3, 20, 10).constrained_translation(-10, -10),
            (std::pair<std::int64_t, std::int64_t>{5, -3}));

  ROI turned = rect(1800, 500, 100, 20);
  turned.rotation_deg = 90;
  const Bounds b = turned.bbox();
  // A turned rectangle is held to 1919, the last column, and not to the 1920 that the upright one
  // above may reach. Moving by the returned step must then satisfy validate().
  const auto [dx, dy] = turned.constrained_translation(500, 0);
  EXPECT_EQ(b[2] + dx, 1919);
  turned.move(dx, dy);
  EXPECT_NO_THROW(turned.validate());

  ROI c("circle", Map{{"cx", 10}, {"cy", 20}, {"radius", 3}});
  EXPECT_EQ(c.bbox(), (Bounds{7, 17, 13, 23}));
  // An unvalidated record near the ends of the 64-bit range saturates rather than wrapping.
  EXPECT_EQ(ROI("circle", Map{{"cx", INT64_MAX - 1}, {"cy", INT64_MIN + 1}, {"radius", 3}}).bbox(),
            (Bounds{INT64_MAX - 4, INT64_MIN, INT64_MAX, INT64_MIN + 4}));
  // An explicit pivot travels with the shape, 1 + 2 = 3, while the unset y pivot stays unset and
  // so keeps following the shape's own centre.
  c.rotation_center_x = 1;
  c.move(2, -1);
  EXPECT_EQ(c.param_map().at("cx").as_int(), 12);
  EXPECT_EQ(*c.rotation_center_x, 3.0);
  EXPECT_FALSE(c.rotation_center_y);

  ROI poly("polygon", Map{{"vertices", List{List{0, 0}, List{10, 0}, List{0, 10}}}});
  EXPECT_EQ(poly.bbox(), (Bounds{0, 0, 10, 10}));
  poly.move(1, 2);
  EXPECT_EQ(poly.param_map().at("vertices").as_list()[1], Value(List{11, 2}));
  // An unknown shape yields a zero box here; scaling it or drawing it throws instead.
  EXPECT_EQ(ROI("blob", Map{}).bbox(), (Bounds{0, 0, 0, 0}));
}

TEST(RoiGeometry, HitTests) {
  ROI poly("polygon", Map{{"vertices", List{List{0, 0}, List{10, 0}, List{0, 10}}}});
  // The hit test leaves out this corner, although the coverage mask of a polygon includes its
  // outline.
  EXPECT_FALSE(poly.contains(10, 0));
  EXPECT_TRUE(poly.contains(1, 1));
  ROI r = rect(10, 10, 5, 5);
  // The right and bottom edges are open: 10 + 5 = 15 is the first column outside.
  EXPECT_TRUE(r.contains(14, 14));
  EXPECT_FALSE(r.contains(15, 14));
  ROI c("circle", Map{{"cx", 10}, {"cy", 10}, {"radius", 5}});
  EXPECT_TRUE(c.contains(13, 14));   // 9 + 16 = 25
  EXPECT_FALSE(c.contains(14, 14));  // 32
  Map m = block_mask(100, 100, 10, 1);
  ROI mask("mask", m);
  EXPECT_TRUE(mask.contains(109, 100));
  EXPECT_FALSE(mask.contains(110, 100));
  mask.rotation_deg = 90;  // about its centre (104.5, 100): now a vertical bar
  // Turned back by 90° about the centre, (104, 96) falls at (100.5, 100.5) on the bar, while (100,
  // 100) falls at (104.5, 104.5), well below its single row.
  EXPECT_TRUE(mask.contains(104, 96));
  EXPECT_FALSE(mask.contains(100, 100));
}

TEST(RoiGeometry, ScalingRoundsHalfToEven) {
  ROI c("circle", Map{{"cx", 100}, {"cy", 100}, {"radius", 3}});
  // 3 · 0.1 = 0.3 would round to 0, so the radius is held at the minimum of 1.
  c.uniformly_scale_about(0.1, {100, 100});
  EXPECT_EQ(c.param_map().at("radius").as_int(), 1);
  ROI r = rect(100, 100, 5, 5);
  r.rotation_center_x = 110;
  // The width of 2.5 rounds to the even 2. The pivot is scaled about the same centre without
  // rounding, 100 + (110 - 100) · 0.5 = 105.
  r.uniformly_scale_about(0.5, {100, 100});
  EXPECT_EQ(r.param_map().at("w").as_int(), 2);
  EXPECT_EQ(*r.rotation_center_x, 105.0);
  EXPECT_EQ(error_of([&] {
              r.uniformly_scale_about(-1, {0, 0});
            }),
            "整体缩放比例必须是大于 0 的有限数值");
  EXPECT_EQ(error_of([&] {
              ROI("blob", Map{}).uniformly_scale_about(2, {0, 0});
            }),
            "未知 ROI 类型: 'blob'");
  EXPECT_EQ(error_of([&] { r.uniformly_scaled_polygon_vertices(2); }),
            "整体等比例缩放仅适用于多边形 ROI");
  ROI poly("polygon", Map{{"vertices", List{List{0, 0}, List{10, 0}, List{0, 10}}}});
  poly.uniformly_scale_about(2, {0, 0});
  EXPECT_EQ(poly.param_map().at("vertices").as_list()[1], Value(List{20, 0}));

  // A mask doubles in size and keeps its centre.
  ROI mask("mask", block_mask(100, 100, 4, 4));
  // The block spans 100..103 with its centre at 101.5; eight pixels about that centre run from 98
  // to 105.
  mask.uniformly_scale_about(2, {101.5, 101.5});
  EXPECT_EQ(mask.param_map().at("w").as_int(), 8);
  EXPECT_EQ(mask.param_map().at("x").as_int(), 98);
  EXPECT_TRUE(is_block(mask.geometry_mask(), 98, 98, 105, 105));
}

TEST(RoiGeometry, CoverageMasks) {
  EXPECT_TRUE(is_block(rect(3, 4, 5, 6).geometry_mask(), 3, 4, 7, 9));
  // Disc: dx² + dy² <= r².
  const Image disc = ROI("circle", Map{{"cx", 50}, {"cy", 50}, {"radius", 2}}).geometry_mask();
  // Rows of 1, 3, 5, 3 and 1 pixels. (52, 50) gives 4 and is in, (52, 51) gives 5 and is out.
  EXPECT_EQ(on_count(disc), 13u);
  EXPECT_EQ(disc.get(52, 50), 255);
  EXPECT_EQ(disc.get(52, 51), 0);
  // Polygon: interior and outline.
  const Image tri =
      ROI("polygon", Map{{"vertices", List{List{0, 0}, List{4, 0}, List{0, 4}}}}).geometry_mask();
  // Rows of 5, 4, 3, 2 and 1 pixels. (2, 2) lies on the slanted edge x + y = 4 and counts as
  // covered.
  EXPECT_EQ(on_count(tri), 15u);
  EXPECT_EQ(tri.get(2, 2), 255);
  EXPECT_EQ(tri.get(3, 2), 0);
  // A rect turned by 90° about its centre covers the turned block.
  ROI turned = rect(100, 100, 10, 2);
  turned.rotation_deg = 90;
  EXPECT_TRUE(is_block(turned.geometry_mask(), 104, 96, 105, 105));

  ROI mask("mask", block_mask(100, 100, 10, 10));
  mask.rotation_deg = 90;
  // A square turned by 90° about its own centre lands on itself.
  EXPECT_TRUE(is_block(mask.geometry_mask(), 100, 100, 109, 109));
  // About the origin a quarter turn sends (x, y) to (-y, x), so the block ends up at negative x
  // and nothing is left in the frame.
  mask.rotation_center_x = 0;
  mask.rotation_center_y = 0;
  EXPECT_EQ(on_count(mask.geometry_mask()), 0u);
  ROI bar("mask", block_mask(100, 100, 10, 1));
  bar.rotation_deg = 270;
  // The turned bar is 1 x 10 and its centre g is (104.5, 100), so its corner is (104.5 - 0.5, 100
  // - 5) = (104, 95).
  EXPECT_TRUE(is_block(bar.geometry_mask(), 104, 95, 104, 104));  // pasted at R(g - size / 2)
  bar.rotation_deg = 45;
  const std::size_t n = on_count(bar.geometry_mask());
  // At 45° the exact pixels depend on resampling, so a range around the bar's 10 pixels is
  // accepted.
  EXPECT_GE(n, 8u);
  EXPECT_LE(n, 14u);
  EXPECT_EQ(error_of([] { ROI("blob", Map{}).geometry_mask(); }), "unknown ROI shape: 'blob'");

  Image frame(1920, 1080, ImageMode::Bit1);
  ROI eraser = rect(0, 0, 2, 1);
  const Image painted = eraser.apply(frame);
  EXPECT_EQ(on_count(painted), 2u);
  eraser.on = false;
  // The same shape clears instead of painting once on is false. The result is a separate image, so
  // painted still has its 2 pixels for the next check, where the disabled ROI changes nothing.
  EXPECT_EQ(on_count(eraser.apply(painted)), 0u);
  eraser.enabled = false;
  EXPECT_EQ(on_count(eraser.apply(painted)), 2u);
  EXPECT_EQ(error_of([&] { eraser.apply(Image(1920, 1080, ImageMode::L)); }),
            "pattern must be 1-bit ('1' mode), got 'L'");
}

TEST(RoiGeometry, Strokes) {
  // The repeated first point is dropped, and the rest are stored relative to the mask's corner, so
  // (9, 5) becomes (4, 0).
  const Map line = _stroke_roi_params({{5, 5}, {5, 5}, {9, 5}}, 1, "line");
  EXPECT_EQ(line.at("path_points"), Value(List{List{0, 0}, List{4, 0}}));
  EXPECT_EQ(line.at("w").as_int(), 5);
  EXPECT_EQ(line.at("h").as_int(), 1);
  // Coordinates are rounded to the nearest pixel, 5.4 and 4.6 both to 5, whereas the width of 10.9
  // below is cut down to 10.
  const Map point = _stroke_roi_params({{5.4, 4.6}}, 1, "point");
  EXPECT_EQ(point.at("x").as_int(), 5);
  EXPECT_EQ(point.at("y").as_int(), 5);
  EXPECT_EQ(point.at("w").as_int(), 1);
  EXPECT_EQ(point.at("path_points"), Value(List{Value(List{0, 0})}));
  EXPECT_EQ(point.at("source_kind").as_text(), "point");
  EXPECT_EQ(point.at("stroke_width").as_int(), 1);
  // A wide horizontal stroke is exactly `width` rows tall between its disc caps.
  const Map wide = _stroke_roi_params({{100, 100}, {200, 100}}, 10.9, "line");
  EXPECT_EQ(wide.at("stroke_width").as_int(), 10);
  // The cap reaches 5 px left of 100, and 205 - 95 + 1 = 111 columns are covered.
  EXPECT_EQ(wide.at("x").as_int(), 95);
  EXPECT_EQ(wide.at("w").as_int(), 111);
  EXPECT_EQ(wide.at("h").as_int(), 11);  // caps of radius 5 reach y 95..105
  ROI w("mask", wide);
  EXPECT_NO_THROW(w.validate());
  // path_points() adds the mask's corner back, so the points come out in frame coordinates.
  EXPECT_EQ(w.path_points(), (std::vector<PointF>{{100, 100}, {200, 100}}));
  std::size_t column = 0;
  const Image cover = w.geometry_mask();
  // Column 150 lies midway between the caps, where the body alone sets the height: 10 rows, not
  // the 11 of the mask.
  for (int y = 0; y < 1080; ++y) column += cover.row(y)[150] != 0;
  EXPECT_EQ(column, 10u);

  // Limits are probed just outside, such as 10001 points or column 1920. Points are numbered from
  // 1 in the messages. In the last case (1, 1) and (1.2, 0.8) round to the same pixel, which
  // leaves no second endpoint.
  const std::vector<std::pair<std::function<void()>, std::string>> errors = {
      {[] {
         _stroke_roi_params({{1, 1}}, 1, "brush");
       },
       "轨迹 ROI 类型必须是 point、line 或 freehand"},
      {[] {
         _stroke_roi_params({{1, 1}}, 0.9, "point");
       },
       "轨迹 ROI 笔宽必须位于 1..511 DMD 像素"},
      {[] {
         _stroke_roi_params({{1, 1}}, 512, "point");
       },
       "轨迹 ROI 笔宽必须位于 1..511 DMD 像素"},
      {[] { _stroke_roi_params({}, 1, "point"); }, "轨迹 ROI 必须包含 1..10000 个点"},
      {[] {
         _stroke_roi_params(std::vector<PointF>(10001, PointF{1, 1}), 1, "freehand");
       },
       "轨迹 ROI 必须包含 1..10000 个点"},
      {[] {
         _stroke_roi_params({{1, 1}, {2, 2}, {1920, 5}}, 3, "freehand");
       },
       "轨迹第 3 个点超出 DMD 工作区"},
      {[] {
         _stroke_roi_params({{1, 1}, {1.2, 0.8}}, 3, "line");
       },
       "线段 ROI 必须包含两个不同端点"},
  };
  for (const auto& [call, message] : errors) EXPECT_EQ(error_of(call), message);
}

TEST(RoiGeometry, FreehandClosureAndFill) {
  // An open "U" whose ends are 20 px apart, width 4, length 300.
  Map u = _stroke_roi_params({{100, 100}, {100, 240}, {120, 240}, {120, 100}}, 4, "freehand");
  ROI roi("mask", u);
  const FreehandFillAnalysis a = roi.freehand_fill_analysis();
  EXPECT_DOUBLE_EQ(a.gap_px, 20);
  // 140 + 20 + 140 along the three sides; the missing fourth side is the gap of 20. That gap is
  // above both the 4 px and the 15 px limit reported next.
  EXPECT_DOUBLE_EQ(a.path_length_px, 300);
  EXPECT_EQ(a.visibly_closed_px, 4);
  EXPECT_DOUBLE_EQ(a.auto_close_limit_px, 15);
  EXPECT_FALSE(a.visibly_closed);

  // Filling goes ahead although the gap exceeds the automatic limit, and records the gap it
  // bridged. Dropping source_kind makes the result a plain mask, so the stroke rules no longer
  // apply to it.
  const Map filled = roi.filled_freehand_params();
  EXPECT_EQ(filled.at("filled_from").as_text(), "freehand");
  EXPECT_EQ(filled.at("closure_gap_px").as_double(), 20.0);
  EXPECT_FALSE(filled.contains("source_kind"));
  ROI f("mask", filled);
  EXPECT_TRUE(f.contains(110, 170));  // inside the closed outline
  EXPECT_FALSE(roi.contains(110, 170));

  EXPECT_EQ(error_of([] { ROI("mask", block_mask(0, 0, 3, 3)).freehand_fill_analysis(); }),
            "只有自由手绘 ROI 可以填充封闭区域");
  // Three points are given, but the last repeats the first, so two distinct ones remain and
  // enclose no area.
  ROI two("mask", _stroke_roi_params({{10, 10}, {20, 10}, {10, 10}}, 2, "freehand"));
  EXPECT_EQ(error_of([&] { two.freehand_fill_analysis(); }),
            "自由手绘轮廓至少需要 3 个不同的轨迹点");
}

TEST(RoiGeometry, MaskResize) {
  Map m = block_mask(10, 10, 10, 1);
  m.set("source_kind", "line");
  m.set("stroke_width", 4);
  m.set("path_points", List{List{0, 0}, List{9, 0}, "junk"});
  m.set("note", "kept");
  // Path points scale from last pixel to last pixel: 9 · (19 - 1) / (10 - 1) = 18, so the end
  // stays inside the new width. The entry that is not a point is dropped, and the stroke width
  // grows with the square root of the area ratio. Unrelated keys survive.
  const Map r = _resize_mask_params(m, 3, 4, 19, 1);
  EXPECT_EQ(r.at("path_points"), Value(List{List{0, 0}, List{18, 0}}));
  EXPECT_EQ(r.at("stroke_width").as_int(), 6);  // 4 · √1.9 = 5.51
  EXPECT_EQ(r.at("note").as_text(), "kept");
  EXPECT_EQ(r.at("x").as_int(), 3);
  // The order of the entries is part of what is checked: data has to be the sixth.
  EXPECT_EQ(r.items()[5].first.as_text(), "data");
  EXPECT_TRUE(is_block(ROI("mask", r).geometry_mask(), 3, 4, 21, 4));
  EXPECT_EQ(error_of([&] { _resize_mask_params(m, 0, 0, 0, 1); }), "像素蒙版宽度和高度必须大于 0");
}

}  // namespace
}  // namespace dlpc900::pattern_model::roi_geometry_test
