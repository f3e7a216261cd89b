/*
 * Exercises the mapping from camera pixels to DMD pixels from end to end: laying out a target
 * grid, drawing it, finding the bright spots, ordering them into rows and fitting an affine or
 * homography matrix. Further tests cover profile validation, mapping with clipping, lens
 * distortion removal and the stored dictionary form. Most geometry is chosen so that the right
 * answer can be worked out by hand. Failures are checked by exception type and message text
 * together, and several inputs break two rules at once, which fixes the order of the checks.
 */
#include "dlpc900/domain/registration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::domain {
namespace {

using support::List;
using support::Map;
using support::Value;

using testing::expect_error;

const std::vector<Point> kSquareCamera{{0, 0}, {10, 0}, {0, 10}, {10, 10}};
// Both squares are related by dmd = 2 * camera + 100 on each axis, so camera (5, 5) must land at
// (110, 110).
const std::vector<Point> kSquareDmd{{100, 100}, {120, 100}, {100, 120}, {120, 120}};

// The matrix comes from a real fit, so mapping tests get correct numbers. The fit's residuals are
// not copied, which leaves both error fields unset; the dictionary test relies on that for its
// null.
CameraDmdRegistration square_profile(const std::string& model) {
  CameraDmdRegistration p;
  p.registration_id = "camera-dmd-0123456789";
  p.name = "Camera-DMD 标定";
  p.model = model;
  p.camera_points = kSquareCamera;
  p.dmd_points = kSquareDmd;
  p.matrix = fit_registration(kSquareCamera, kSquareDmd, model).matrix;
  return p;
}

TEST(RegistrationFit, FourExactPairsBothModels) {
  for (const char* model : {"affine", "homography"}) {
    SCOPED_TRACE(model);
    // Four pairs are the minimum for a homography and one more than an affine fit needs. Both
    // models must reproduce this pure scale and shift exactly.
    RegistrationFit fit = fit_registration(kSquareCamera, kSquareDmd, model);
    Point m = apply_projective_matrix(fit.matrix, {5, 5});
    EXPECT_NEAR(m.x, 110.0, 1e-9);
    EXPECT_NEAR(m.y, 110.0, 1e-9);
    EXPECT_LT(fit.rms_error_px, 1e-9);
    EXPECT_LT(fit.max_error_px, 1e-9);
  }
}

TEST(RegistrationFit, RecoversProjectiveMapAndReportsResiduals) {
  // The nonzero bottom row makes the divisor vary over the grid, from 0.943 at (50, 310) to 1.037
  // at (450, 40), so an affine map could not pass. The corner element is 1, and comparing element
  // by element requires the fitted matrix to have the same scale.
  const Matrix3 truth{{{1.9, 0.12, 30.0}, {-0.08, 2.1, 45.0}, {1e-4, -2e-4, 1.0}}};
  std::vector<Point> camera, dmd;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) {
      Point p{50.0 + 100.0 * c, 40.0 + 90.0 * r};
      camera.push_back(p);
      dmd.push_back(apply_projective_matrix(truth, p));
    }
  }
  RegistrationFit fit = fit_registration(camera, dmd);
  // The tolerance mixes an absolute and a relative part, because the elements range from 1e-4 to
  // 45. A single absolute limit would be too loose for the small ones or too tight for the large
  // ones.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(fit.matrix[r][c], truth[r][c], 1e-9 + 1e-7 * std::abs(truth[r][c]));
  EXPECT_LT(fit.max_error_px, 1e-6);

  // One displaced target: the affine fit leaves residuals, RMS below the maximum.
  dmd[7].x += 4.0;
  // Index 7 is row 1, column 2, at camera (250, 130). The affine model can follow neither that
  // shift nor the perspective. RMS equals the maximum only when all residuals are equal, so here
  // it must be smaller.
  RegistrationFit rough = fit_registration(camera, dmd, "affine");
  EXPECT_GT(rough.max_error_px, 1.0);
  EXPECT_GT(rough.max_error_px, rough.rms_error_px);
  EXPECT_GT(rough.rms_error_px, 0.0);
}

TEST(RegistrationFit, Failures) {
  expect_error<ValueError>(
      [] {
        // Only the camera points lie on a line; the DMD points do not. Three pairs are enough for
        // affine, so the count check passes and the degeneracy is what gets reported.
        fit_registration({{0, 0}, {1, 1}, {2, 2}}, {{0, 0}, {5, 1}, {3, 9}}, "affine");
      },
      "标定点退化或共线，无法计算稳定映射");
  expect_error<ValueError>(
      [] {
        fit_registration({{0, 0}, {1, 0}, {0, 1}}, {{0, 0}, {1, 0}, {0, 1}}, "homography");
      },
      "homography 标定至少需要 4 对点");
  expect_error<ValueError>(
      [] {
        fit_registration(kSquareCamera, {{0, 0}});
      },
      "相机点和 DMD 点数量必须一致");
  expect_error<ValueError>([] { fit_registration(kSquareCamera, kSquareDmd, "spline"); },
                           "标定模型必须是 affine 或 homography");
  expect_error<ValueError>(
      [] {
        // The lists also differ in length (1 against 2), but the non-finite coordinate is reported
        // first.
        fit_registration({{NAN, 0}}, {{0, 0}, {1, 1}});
      },
      "坐标点必须是有限数值");
  // With this bottom row the divisor equals x, so a point with x = 0 has no finite image.
  Matrix3 vanishing{{{1, 0, 0}, {0, 1, 0}, {1, 0, 0}}};
  expect_error<ValueError>(
      [&] {
        apply_projective_matrix(vanishing, {0, 3});
      },
      "标定矩阵把该点映射到了无穷远");
}

TEST(RegistrationProfile, MappingPolygonAndClipping) {
  CameraDmdRegistration p = square_profile("affine");
  // Scale 2, offset 100: camera (-52.5, 950) lands at (-5, 2000).
  auto raw = p.map_camera_polygon({{-52.5, 950}, {5, 5}}, false);
  EXPECT_NEAR(raw[0].x, -5.0, 1e-9);
  EXPECT_NEAR(raw[0].y, 2000.0, 1e-9);
  // Clipping is the default and works on each coordinate separately: x = -5 becomes 0 and y = 2000
  // becomes 1079, the last row of a 1080-line DMD. Points already inside stay where they are.
  auto clipped = p.map_camera_polygon({{-52.5, 950}, {5, 5}});
  EXPECT_EQ(clipped[0], (Point{0.0, 1079.0}));
  EXPECT_NEAR(clipped[1].x, 110.0, 1e-9);
}

TEST(RegistrationProfile, TooFewPairsStoresButDoesNotMap) {
  CameraDmdRegistration p = square_profile("homography");
  // The matrix from the four-pair fit is still in place, but having a matrix is not enough.
  // Mapping is refused while there are fewer pairs than the model needs, whereas an unfinished
  // profile can still be validated and stored.
  p.camera_points.resize(3);
  p.dmd_points.resize(3);
  EXPECT_FALSE(p.has_solution());
  EXPECT_NO_THROW(p.validate());
  CameraDmdRegistration back = registration_from_dict(registration_to_dict(p));
  EXPECT_EQ(back.camera_points, p.camera_points);
  expect_error<ValueError>(
      [&] {
        back.map_camera_point({1, 1});
      },
      "homography 标定至少需要 4 对点");
}

TEST(RegistrationProfile, ValidationTexts) {
  struct Case {
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*mutate)(CameraDmdRegistration&);
    const char* text;
  };
  const Case cases[] = {
      {[](auto& p) { p.registration_id = " \u3000"; }, "相机-DMD 标定 ID 不能为空"},
      {[](auto& p) { p.name = "\t"; }, "相机-DMD 标定名称不能为空"},
      {[](auto& p) { p.name = "\u2000\u2028\u0085"; }, "相机-DMD 标定名称不能为空"},
      {[](auto& p) { p.model = "Affine"; }, "相机-DMD 标定模型必须是 affine 或 homography"},
      {[](auto& p) { p.camera_width = 131073; }, "相机图像宽度无效"},
      {[](auto& p) { p.camera_height = -1; }, "相机图像高度无效"},
      {[](auto& p) { p.dmd_points.pop_back(); }, "相机点和 DMD 点数量必须一致"},
      {[](auto& p) {
         // Both lists grow together; otherwise the unequal counts could be reported in place of
         // the limit.
         p.camera_points.assign(1025, {1, 1});
         p.dmd_points.assign(1025, {1, 1});
       },
       "相机-DMD 标定点数量过多"},
      {[](auto& p) { p.dmd_points[2].y = INFINITY; }, "坐标点必须是有限数值"},
      {[](auto& p) { p.matrix[1][1] = NAN; }, "标定矩阵包含非有限数值"},
      {[](auto& p) { p.distortion_p2 = 100.5; }, "相机畸变系数无效"},
      {[](auto& p) { p.distortion_k1 = NAN; }, "相机畸变系数无效"},
      {[](auto& p) { p.rms_error_px = -0.1; }, "RMS 标定误差不能为负数"},
      {[](auto& p) { p.max_error_px = -1.0; }, "最大标定误差不能为负数"},
      {[](auto& p) { p.rms_error_px = INFINITY; }, "标定误差必须是有限数值"},
      {[](auto& p) { p.max_error_px = INFINITY; }, "标定误差必须是有限数值"},
  };
  for (const Case& c : cases) {
    CameraDmdRegistration p = square_profile("homography");
    c.mutate(p);
    expect_error<ValueError>([&] { p.validate(); }, c.text);
  }
  CameraDmdRegistration ok = square_profile("homography");
  // These values sit right on the accepted limits: -100 for a coefficient, 131072 for the width
  // and 131071 for the ROI corner. The table above fails just beyond them with 100.5 and 131073.
  ok.distortion_k1 = -100.0;
  ok.camera_width = 131072;
  ok.camera_roi_x = 131071;
  ok.camera_roi_y = 0;
  EXPECT_NO_THROW(ok.validate(true));
  EXPECT_EQ(ok.camera_roi_problem(), std::nullopt);
  // A corner off the sensor is only recorded: the profile stays valid, and says why the corner
  // cannot be one.
  for (const auto& [x, y] :
       {std::pair<std::int64_t, std::int64_t>{-1, 0}, {0, 131072}, {200000, 5}}) {
    ok.camera_roi_x = x;
    ok.camera_roi_y = y;
    EXPECT_NO_THROW(ok.validate(true));
    EXPECT_EQ(ok.camera_roi_problem(), "相机 ROI 起点必须位于 0..131071");
  }
}

TEST(RegistrationGrid, PageDefaultsAndLimits) {
  // Points run row by row with x changing fastest. The defaults put 120 px left and right and 90
  // px above and below a 1920 x 1080 area, so x ends at 1919 - 120 = 1799 and steps by 1679 / 4 =
  // 419.75.
  auto points = generate_calibration_points(5, 4);
  ASSERT_EQ(points.size(), 20u);
  EXPECT_EQ(points[0], (Point{120, 90}));
  EXPECT_EQ(points[1], (Point{539.75, 90}));
  EXPECT_EQ(points[4], (Point{1799, 90}));
  EXPECT_DOUBLE_EQ(points[5].y, 90 + 899.0 / 3.0);
  EXPECT_EQ(points[19], (Point{1799, 989}));

  expect_error<ValueError>([] { generate_calibration_points(1, 4); },
                           "标定网格行列数必须在 2..32 范围内");
  expect_error<ValueError>([] { generate_calibration_points(5, 33); },
                           "标定网格行列数必须在 2..32 范围内");
  expect_error<ValueError>([] { generate_calibration_points(2, 2, 1, 100, 0, 0); },
                           "DMD 标定工作区尺寸无效");
  // On a width of 100 a margin of 50 puts the left edge at 50 and the right edge at 99 - 50 = 49,
  // so the edges cross.
  expect_error<ValueError>([] { generate_calibration_points(2, 2, 100, 100, 50, 0); },
                           "标定点边距超出 DMD 工作区");
  expect_error<ValueError>([] { generate_calibration_points(2, 2, 100, 100, 0, -1); },
                           "标定点边距超出 DMD 工作区");
}

// Small gray canvas with square blobs.
struct Canvas {
  int width, height;
  std::vector<std::uint8_t> pixels;
  Canvas(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w * h), 0) {}
  // Coordinates are not bounds-checked, so callers must stay inside the canvas. Rows are stored
  // one after another without padding, as the detector call expects.
  void set(int x, int y, std::uint8_t v) { pixels[static_cast<size_t>(y * width + x)] = v; }
  void square(int x0, int y0, int size, std::uint8_t v) {
    for (int y = y0; y < y0 + size; ++y)
      for (int x = x0; x < x0 + size; ++x) set(x, y, v);
  }
  std::vector<DetectedPoint> detect(const DetectOptions& o = {}) const {
    return detect_bright_points(pixels.data(), width, height, o);
  }
};

TEST(RegistrationDetect, WeightedCentroidDiagonalConnectivityAndOrder) {
  Canvas c(20, 12);
  // Two pixels joined only diagonally form one region; weights 1 (200) and 3 (202).
  c.set(10, 2, 200);
  c.set(11, 3, 202);
  c.set(12, 4, 199);        // below threshold: not part of it
  c.square(2, 6, 2, 255);   // lower, left
  c.square(15, 6, 2, 230);  // same rows, right
  auto points = c.detect({.threshold = 200, .min_area = 1});
  ASSERT_EQ(points.size(), 3u);
  EXPECT_DOUBLE_EQ(points[0].x, (10 * 1 + 11 * 3) / 4.0);
  EXPECT_DOUBLE_EQ(points[0].y, (2 * 1 + 3 * 3) / 4.0);
  EXPECT_EQ(points[0].area, 2);
  EXPECT_EQ(points[0].peak, 202);
  // Regions are returned top to bottom. The two squares tie at y = 6.5, so x decides.
  EXPECT_EQ(points[1].point(), (Point{2.5, 6.5}));
  EXPECT_EQ(points[2].point(), (Point{15.5, 6.5}));
  EXPECT_EQ(points[2].peak, 230);

  // Area limits.
  EXPECT_EQ(c.detect({.threshold = 200, .min_area = 3}).size(), 2u);
  // The squares cover four pixels and the diagonal pair two. A minimum of 3 keeps the squares, and
  // a maximum of 2 keeps just the pair.
  EXPECT_EQ(c.detect({.threshold = 200, .min_area = 1, .max_area = 2}).size(), 1u);
}

TEST(RegistrationDetect, LimitsAndArgumentChecks) {
  Canvas small(8, 8);
  small.square(2, 2, 2, 255);
  small.set(3, 3, 0);  // three pixels left
  EXPECT_TRUE(small.detect({.min_area = 4}).empty());

  Canvas three(30, 5);
  for (int i = 0; i < 3; ++i) three.square(2 + 10 * i, 1, 2, 255);
  // Exceeding the point limit is an error and not a silent cut, since a truncated list could no
  // longer be matched to a grid. Reaching the limit exactly, as below, is fine.
  expect_error<ValueError>([&] { three.detect({.max_points = 2}); },
                           "检测到的标定点过多，请提高阈值或最小面积");
  Canvas two(30, 5);
  for (int i = 0; i < 2; ++i) two.square(2 + 10 * i, 1, 2, 255);
  EXPECT_EQ(two.detect({.max_points = 2}).size(), 2u);

  expect_error<ValueError>([&] { two.detect({.threshold = 256}); }, "检测阈值必须在 0..255 范围内");
  expect_error<ValueError>([&] { two.detect({.min_area = 0}); }, "检测面积和最大点数必须大于零");
  expect_error<ValueError>([&] { two.detect({.max_points = 0}); }, "检测面积和最大点数必须大于零");
}

TEST(RegistrationOrder, TiltedGridComesBackRowByRow) {
  // 4 x 3 grid, each row rising by 3 px per column, shuffled.
  std::vector<Point> grid;
  // The tilt lifts a row by at most 9 px while rows are 50 px apart, so sorting by y still
  // separates them. Row 0 ends at y = 9 and row 1 starts at y = 50.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) grid.push_back({100.0 * c + r, 50.0 * r + 3.0 * c});
  std::vector<Point> shuffled{grid[5],  grid[11], grid[0], grid[3], grid[8], grid[1],
                              grid[10], grid[6],  grid[2], grid[9], grid[4], grid[7]};
  // Exact equality holds because ordering only rearranges the points and leaves their coordinates
  // alone.
  EXPECT_EQ(order_grid_points(shuffled, 4, 3), grid);
  expect_error<ValueError>([&] { order_grid_points(shuffled, 5, 3); },
                           "标定网格应有 15 个点，实际为 12 个");
}

TEST(RegistrationPipeline, RenderedGridIsFoundOrderedAndFitted) {
  const auto grid = generate_calibration_points(5, 4);
  support::Image targets = render_calibration_pattern(grid);
  EXPECT_EQ(targets.mode(), support::ImageMode::L);
  // The default radius is 8 with the rim included: (128, 90) is exactly 8 px from the centre and
  // lit, while (129, 90) is dark.
  EXPECT_EQ(targets.get(120, 90), 255);
  EXPECT_EQ(targets.get(128, 90), 255);
  EXPECT_EQ(targets.get(129, 90), 0);
  EXPECT_EQ(targets.get(126, 96), 0);  // 6² + 6² > 8²

  // The colour form goes through the gray conversion first.
  const support::Image rgb = targets.convert(support::ImageMode::RGB);
  auto found = detect_bright_points(rgb, {.threshold = 200, .min_area = 12});
  ASSERT_EQ(found.size(), grid.size());
  std::vector<Point> camera;
  for (const auto& p : found) camera.push_back(p.point());
  // Fitting pairs points by index. Detection order depends on centroids that may differ slightly
  // within a row, so the points must be put in grid order before they are compared or fitted.
  camera = order_grid_points(camera, 5, 4);
  for (size_t i = 0; i < grid.size(); ++i) {
    // Some grid positions, such as x = 539.75, fall between pixels. The centroid of a drawn disc
    // can therefore miss its target by a fraction of a pixel.
    EXPECT_NEAR(camera[i].x, grid[i].x, 0.3);
    EXPECT_NEAR(camera[i].y, grid[i].y, 0.3);
  }
  RegistrationFit fit = fit_registration(camera, grid);
  EXPECT_LT(fit.rms_error_px, 0.3);

  expect_error<ValueError>([&] { render_calibration_pattern(grid, 1920, 1080, 0); },
                           "标定点半径必须在 1..128 范围内");
  expect_error<ValueError>([&] { render_calibration_pattern(grid, 1920, 1080, 129); },
                           "标定点半径必须在 1..128 范围内");
  expect_error<ValueError>([&] { detect_bright_points(rgb, {.threshold = -1}); },
                           "检测阈值必须在 0..255 范围内");
}

TEST(RegistrationUndistort, IdentityCasesAndInverseOfDistortion) {
  const Point p{100.0, 40.0};
  // Zero coefficients return the point unchanged. So does a zero width or height, even with a
  // nonzero coefficient, because there is then no image size to normalize by.
  EXPECT_EQ(undistort_camera_point(p, 640, 480), p);
  EXPECT_EQ(undistort_camera_point(p, 0, 480, {0.1, 0.0, 0.0, 0.0}), p);
  EXPECT_EQ(undistort_camera_point(p, 640, 0, {0.1, 0.0, 0.0, 0.0}), p);

  // Distort a known undistorted point forward, then remove it again.
  const DistortionCoefficients k{0.08, -0.02, 0.001, -0.002};
  // Coordinates are normalized around the image centre, (640 - 1) / 2 and (480 - 1) / 2, and
  // divided by 640 on both axes. The forward formula below must use the same convention as the
  // function, or the round trip will not close.
  const double scale = 640, cx = 319.5, cy = 239.5;
  const double xu = (100.0 - cx) / scale, yu = (40.0 - cy) / scale;
  const double r2 = xu * xu + yu * yu;
  // Here r2 is about 0.215 and the radial factor about 1.016, a shift of several pixels. An
  // undistort that did nothing would therefore miss the 1e-3 tolerance.
  const double radial = 1 + k.k1 * r2 + k.k2 * r2 * r2;
  const double xd = xu * radial + 2 * k.p1 * xu * yu + k.p2 * (r2 + 2 * xu * xu);
  const double yd = yu * radial + k.p1 * (r2 + 2 * yu * yu) + 2 * k.p2 * xu * yu;
  Point back = undistort_camera_point({xd * scale + cx, yd * scale + cy}, 640, 480, k);
  EXPECT_NEAR(back.x, 100.0, 1e-3);
  EXPECT_NEAR(back.y, 40.0, 1e-3);
}

TEST(RegistrationDict, RoundTripInKeyOrder) {
  CameraDmdRegistration p = square_profile("homography");
  p.camera_width = 640;
  p.camera_height = 480;
  p.camera_roi_x = 8;
  p.camera_roi_y = 4;
  p.objective = "20x";
  p.distortion_k1 = 0.01;
  p.rms_error_px = 0.25;
  p.verified = true;
  p.notes = "offline_source=/data/grid.png";
  Value v = registration_to_dict(p);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.as_map()) keys.push_back(k.as_text());
  // Key order is part of the stored form. The ROI corner and the camera size are written together
  // under camera_roi, and the size also appears in its own two keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"registration_id", "name", "model", "camera_width",
                                            "camera_height", "camera_roi", "objective",
                                            "microscope", "camera_name", "optical_path",
                                            "camera_points", "dmd_points", "matrix", "distortion",
                                            "rms_error_px", "max_error_px", "verified", "notes"}));
  EXPECT_TRUE(v.as_map().at("camera_roi") ==
              Value(Map{{"x", 8}, {"y", 4}, {"width", 640}, {"height", 480}}));
  EXPECT_TRUE(v.as_map().at("max_error_px").is_null());
  EXPECT_TRUE(v.as_map().at("camera_points").as_list()[1] == Value(List{10.0, 0.0}));

  CameraDmdRegistration back = registration_from_dict(v);
  // Comparing the dictionaries covers all stored fields at once, without naming them one by one.
  EXPECT_TRUE(registration_to_dict(back) == v);
  EXPECT_EQ(back.matrix, p.matrix);
  EXPECT_FALSE(back.max_error_px.has_value());
}

TEST(RegistrationDict, ReadingDefaultsAndFallbacks) {
  Map m{{"registration_id", "r1"},
        {"name", " name "},
        {"camera_width", 0},
        {"camera_roi", Map{{"width", 640}, {"height", 480}, {"x", 2}}},
        {"distortion", nullptr},
        {"rms_error_px", ""},
        {"verified", 1}};
  CameraDmdRegistration p = registration_from_dict(m);
  // A stored width of 0 counts as missing, just like the absent height, and both are taken from
  // the ROI. The missing ROI y becomes 0.
  EXPECT_EQ(p.camera_width, 640);
  EXPECT_EQ(p.camera_height, 480);
  EXPECT_EQ(p.camera_roi_x, 2);
  EXPECT_EQ(p.camera_roi_y, 0);
  // The name keeps its surrounding spaces, although a name made only of spaces is rejected below.
  EXPECT_EQ(p.name, " name ");
  EXPECT_EQ(p.model, "homography");
  EXPECT_EQ(p.matrix, IDENTITY_MATRIX);
  EXPECT_FALSE(p.rms_error_px.has_value());
  EXPECT_TRUE(p.verified);
  EXPECT_TRUE(p.camera_points.empty());
}

TEST(RegistrationDict, ReadingFailures) {
  // Starts from a record that would load and sets one key, so the failure comes from that key. For
  // "name" the existing entry is replaced.
  auto with = [](std::string key, Value value) {
    Map m{{"registration_id", "r1"}, {"name", "n"}};
    m.set(key, std::move(value));
    return Value(m);
  };
  expect_error<TypeError>([] { registration_from_dict(List{}); }, "相机-DMD 标定记录必须是映射");
  expect_error<TypeError>([&] { registration_from_dict(with("camera_roi", List{})); },
                          "相机 ROI 和畸变参数必须是映射");
  expect_error<TypeError>([&] { registration_from_dict(with("distortion", "k1")); },
                          "相机 ROI 和畸变参数必须是映射");
  expect_error<TypeError>([&] { registration_from_dict(with("camera_points", Map{})); },
                          "标定点必须是列表");
  expect_error<TypeError>([&] { registration_from_dict(with("dmd_points", List{1.0})); },
                          "标定点必须是二元素列表");
  expect_error<ValueError>(
      [&] {
        // With a single row, nested braces could be taken as a copy of the inner list instead of a
        // list holding it. The explicit Value keeps the nesting.
        registration_from_dict(with("dmd_points", List{Value(List{1.0, 2.0, 3.0})}));
      },
      "坐标点必须包含 x、y 两个数值");
  expect_error<ValueError>(
      [&] {
        registration_from_dict(with("dmd_points", List{Value(List{1.0, INFINITY})}));
      },
      "坐标点必须是有限数值");
  expect_error<ValueError>(
      [&] {
        // Parentheses select the count constructor, giving 1025 copies of one point. The DMD list
        // is empty, yet the limit is reported rather than the unequal counts.
        registration_from_dict(with("camera_points", List(1025, List{1.0, 2.0})));
      },
      "相机-DMD 标定点数量过多");
  expect_error<TypeError>(
      [&] {
        registration_from_dict(with("matrix", List{Value(List{1, 0, 0})}));
      },
      "标定矩阵必须是 3×3 列表");
  expect_error<ValueError>(
      [&] {
        registration_from_dict(with("matrix", List{List{1, 0, 0}, List{0, 1, 0}, List{0, 0, NAN}}));
      },
      "标定矩阵包含非有限数值");
  expect_error<ValueError>([&] { registration_from_dict(with("max_error_px", NAN)); },
                           "标定误差必须是有限数值");
  // Reading ends in validation, so a record that is well formed but breaks a profile rule is
  // refused as well.
  expect_error<ValueError>([&] { registration_from_dict(with("name", "  ")); },
                           "相机-DMD 标定名称不能为空");
}

}  // namespace
}  // namespace dlpc900::domain
