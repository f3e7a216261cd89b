/*
 * Builds and applies the mapping from camera pixels to DMD pixels. A calibration runs from
 * generating a dot grid and drawing it, through finding the dots in a camera image as weighted
 * centroids and sorting them back into grid order, to a least-squares fit of a 3×3 matrix on the
 * point pairs. The grid generator and the sorter both use row-major order, which is what lets the
 * two point lists be paired by index. To use a registration, a camera point is first corrected for
 * lens distortion and then sent through the matrix. The dictionary functions store and reload a
 * registration and run the same validation in both directions.
 */
#include "dlpc900/domain/registration.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::domain {

using support::List;
using support::Map;
using support::py_str_scalar;
using support::py_strip;
using support::Value;

namespace {

// Inclusive limit for the image width and height, but exclusive for the ROI corner, which is a
// pixel index rather than a size.
constexpr std::int64_t MAX_CAMERA_SIZE = 131072;
constexpr double MAX_DISTORTION = 100.0;
// Absolute limit on a pivot of the normal equations. Those entries are sums of coordinate
// products, so the limit is not relative to the size of the coordinates.
constexpr double PIVOT_EPSILON = 1e-10;
// Smallest magnitude accepted as a divisor, both for the projective denominator and for the radial
// distortion factor.
constexpr double INFINITY_EPSILON = 1e-12;

// NaN has to be stopped here as well as infinity: it compares false with everything, which would
// break the ordering that the point sorts rely on.
void check_point(Point point) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
    throw ValueError("坐标点必须是有限数值");
  }
}

void check_matrix(const Matrix3& matrix) {
  for (const auto& row : matrix)
    for (double v : row)
      if (!std::isfinite(v)) throw ValueError("标定矩阵包含非有限数值");
}

void check_detect_options(const DetectOptions& options) {
  // This range is what makes the later narrowing of the threshold to one byte lossless.
  if (options.threshold < 0 || options.threshold > 255) {
    throw ValueError("检测阈值必须在 0..255 范围内");
  }
  if (options.min_area < 1 || options.max_points < 1) {
    throw ValueError("检测面积和最大点数必须大于零");
  }
}

// Each pair gives two equations, so the 6 affine unknowns need 3 pairs and the 8 homography
// unknowns need 4. Any other name also yields 4, so callers test `is_model` as well.
size_t minimum_pairs(const std::string& model) { return model == "affine" ? 3 : 4; }

bool is_model(const std::string& model) { return model == "affine" || model == "homography"; }

void require_pairs(const std::string& model, size_t count) {
  size_t minimum = minimum_pairs(model);
  if (count < minimum) {
    throw ValueError(support::format("%s 标定至少需要 %d 对点", model, minimum));
  }
}

// Solves the square system `rows` (each row: coefficients then right-hand side) in place by
// Gauss-Jordan elimination with partial pivoting.
std::vector<double> gauss_jordan(std::vector<std::vector<double>> rows) {
  const size_t n = rows.size();
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r) {
      // Taking the largest remaining entry of the column keeps the divisor large and limits the
      // growth of rounding errors.
      if (std::abs(rows[r][col]) > std::abs(rows[pivot][col])) pivot = r;
    }
    double pivot_value = rows[pivot][col];
    // Even the best candidate is close to zero, so the equations do not determine this unknown.
    // Collinear or repeated points lead here.
    if (std::abs(pivot_value) < PIVOT_EPSILON) {
      throw ValueError("标定点退化或共线，无法计算稳定映射");
    }
    std::swap(rows[col], rows[pivot]);
    // The divisor is a saved copy, because this loop overwrites the pivot entry itself with 1.
    for (double& v : rows[col]) v /= pivot_value;
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      // Copied before the subtraction, which turns this very entry into zero. Rows above the pivot
      // are cleared too, so no back substitution is needed afterwards.
      double factor = rows[r][col];
      if (factor == 0.0) continue;
      for (size_t c = 0; c <= n; ++c) rows[r][c] -= factor * rows[col][c];
    }
  }
  std::vector<double> solution(n);
  // The coefficient part is now the identity, so the right-hand column holds the unknowns in
  // order.
  for (size_t r = 0; r < n; ++r) solution[r] = rows[r][n];
  return solution;
}

Value point_list(const std::vector<Point>& points) {
  List out;
  out.reserve(points.size());
  for (const Point& p : points) out.emplace_back(List{p.x, p.y});
  return out;
}

// A missing key gives an empty list, while a present value that is not a list is an error. The
// count is checked before memory is reserved, so an oversized record fails early.
std::vector<Point> read_points(const Value* value) {
  std::vector<Point> points;
  if (value == nullptr) return points;
  if (!value->is_list()) throw TypeError("标定点必须是列表");
  const List& items = value->as_list();
  if (items.size() > static_cast<size_t>(MAX_REGISTRATION_POINTS)) {
    throw ValueError("相机-DMD 标定点数量过多");
  }
  points.reserve(items.size());
  for (const Value& item : items) {
    if (!item.is_list()) throw TypeError("标定点必须是二元素列表");
    const List& xy = item.as_list();
    if (xy.size() != 2) throw ValueError("坐标点必须包含 x、y 两个数值");
    Point p{support::py_float(xy[0]), support::py_float(xy[1])};
    check_point(p);
    points.push_back(p);
  }
  return points;
}

// A missing matrix becomes the identity, which passes camera coordinates through unchanged. A
// present one must have exactly three rows of three finite numbers.
Matrix3 read_matrix(const Value* value) {
  if (value == nullptr) return IDENTITY_MATRIX;
  auto shape_error = [] { return TypeError("标定矩阵必须是 3×3 列表"); };
  if (!value->is_list() || value->as_list().size() != 3) throw shape_error();
  Matrix3 matrix{};
  for (size_t r = 0; r < 3; ++r) {
    const Value& row = value->as_list()[r];
    if (!row.is_list() || row.as_list().size() != 3) throw shape_error();
    for (size_t c = 0; c < 3; ++c) matrix[r][c] = support::py_float(row.as_list()[c]);
  }
  check_matrix(matrix);
  return matrix;
}

// Returns a reference into `data` or to `empty`, so both must outlive the result. A missing key
// and a null value are treated alike.
const Map& sub_mapping(const Map& data, std::string_view key, const Map& empty) {
  const Value* value = data.find(key);
  if (value == nullptr || value->is_null()) return empty;
  if (!value->is_map()) throw TypeError("相机 ROI 和畸变参数必须是映射");
  return value->as_map();
}

// Missing, null and empty text all mean that no error was recorded. A negative number passes here
// and is refused later by `validate`.
std::optional<double> read_residual(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_text() && value->as_text().empty()) return std::nullopt;
  double v = support::py_float(*value);
  if (!std::isfinite(v)) throw ValueError("标定误差必须是有限数值");
  return v;
}

}  // namespace

// Checks the model and the pair counts, not the matrix: true means that there are enough pairs for
// a fit, not that one has been made. Three pairs satisfy affine but not homography.
bool CameraDmdRegistration::has_solution() const {
  return is_model(model) && camera_points.size() == dmd_points.size() &&
         camera_points.size() >= minimum_pairs(model);
}

// Without `require_solution` a record with few or no pairs is valid, so unfinished work can be
// stored. A width or height of 0 is also accepted and turns distortion correction off. The ROI
// corner is not examined here; `camera_roi_problem` reports on it separately.
void CameraDmdRegistration::validate(bool require_solution) const {
  if (py_strip(registration_id).empty()) throw ValueError("相机-DMD 标定 ID 不能为空");
  if (py_strip(name).empty()) throw ValueError("相机-DMD 标定名称不能为空");
  if (!is_model(model)) throw ValueError("相机-DMD 标定模型必须是 affine 或 homography");
  if (camera_width < 0 || camera_width > MAX_CAMERA_SIZE) throw ValueError("相机图像宽度无效");
  if (camera_height < 0 || camera_height > MAX_CAMERA_SIZE) throw ValueError("相机图像高度无效");
  if (camera_points.size() != dmd_points.size()) throw ValueError("相机点和 DMD 点数量必须一致");
  if (camera_points.size() > static_cast<size_t>(MAX_REGISTRATION_POINTS)) {
    throw ValueError("相机-DMD 标定点数量过多");
  }
  if (require_solution) require_pairs(model, camera_points.size());
  for (const Point& p : camera_points) check_point(p);
  for (const Point& p : dmd_points) check_point(p);
  check_matrix(matrix);
  for (double k : {distortion_k1, distortion_k2, distortion_p1, distortion_p2}) {
    if (!std::isfinite(k) || std::abs(k) > MAX_DISTORTION) throw ValueError("相机畸变系数无效");
  }
  // Written as a negated comparison so that NaN is refused too; `< 0.0` would let it through.
  if (rms_error_px && !(*rms_error_px >= 0.0)) throw ValueError("RMS 标定误差不能为负数");
  if (max_error_px && !(*max_error_px >= 0.0)) throw ValueError("最大标定误差不能为负数");
  // An infinite error would be saved and then refused when the project is opened again.
  if ((rms_error_px && !std::isfinite(*rms_error_px)) ||
      (max_error_px && !std::isfinite(*max_error_px)))
    throw ValueError("标定误差必须是有限数值");
}

// Returns the message instead of throwing, so the caller decides whether a bad corner blocks its
// work.
std::optional<std::string> CameraDmdRegistration::camera_roi_problem() const {
  // The corner lies on the sensor, whose last pixel is MAX_CAMERA_SIZE - 1.
  if (camera_roi_x < 0 || camera_roi_x >= MAX_CAMERA_SIZE || camera_roi_y < 0 ||
      camera_roi_y >= MAX_CAMERA_SIZE)
    return "相机 ROI 起点必须位于 0..131071";
  return std::nullopt;
}

// The whole registration is validated for each point, so the cost grows with the number of stored
// pairs. Correction must come before the matrix, because the correction works around the centre of
// the camera image. The ROI corner plays no part in the mapping.
Point CameraDmdRegistration::map_camera_point(Point point) const {
  validate(true);
  Point corrected = undistort_camera_point(
      point, static_cast<double>(camera_width), static_cast<double>(camera_height),
      {distortion_k1, distortion_k2, distortion_p1, distortion_p2});
  return apply_projective_matrix(matrix, corrected);
}

std::vector<Point> CameraDmdRegistration::map_camera_polygon(const std::vector<Point>& points,
                                                             bool clip, int dmd_width,
                                                             int dmd_height) const {
  std::vector<Point> mapped;
  mapped.reserve(points.size());
  for (const Point& p : points) {
    Point m = map_camera_point(p);
    if (clip) {
      // Each vertex is clamped by itself, so the count and order of vertices stay the same, but
      // this is not a true polygon intersection and edges may change direction. With a width of
      // 1920, x = 2000.3 becomes 1919. The DMD sizes must be at least 1, or the clamp bounds would
      // be reversed.
      m.x = std::clamp(m.x, 0.0, static_cast<double>(dmd_width - 1));
      m.y = std::clamp(m.y, 0.0, static_cast<double>(dmd_height - 1));
    }
    mapped.push_back(m);
  }
  return mapped;
}

std::vector<Point> generate_calibration_points(int columns, int rows, int width, int height,
                                               int margin_x, int margin_y) {
  if (columns < 2 || columns > 32 || rows < 2 || rows > 32) {
    throw ValueError("标定网格行列数必须在 2..32 范围内");
  }
  if (width <= 1 || height <= 1) throw ValueError("DMD 标定工作区尺寸无效");
  // Twice the margin must stay below the size, which keeps the span between the outer points from
  // going negative.
  if (margin_x < 0 || 2 * margin_x >= width || margin_y < 0 || 2 * margin_y >= height) {
    throw ValueError("标定点边距超出 DMD 工作区");
  }
  // The first and last points sit exactly on the margins, so there is one step fewer than there
  // are columns. With width 101, margin 10 and 5 columns the step is (101 - 1 - 20) / 4 = 20,
  // giving x = 10, 30, 50, 70, 90. At least two columns are required, so the divisor is never
  // zero.
  double step_x = static_cast<double>(width - 1 - 2 * margin_x) / (columns - 1);
  double step_y = static_cast<double>(height - 1 - 2 * margin_y) / (rows - 1);
  std::vector<Point> points;
  points.reserve(static_cast<size_t>(columns * rows));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c)
      points.push_back({margin_x + c * step_x, margin_y + r * step_y});
  }
  return points;
}

support::Image render_calibration_pattern(const std::vector<Point>& points, int width, int height,
                                          int radius) {
  if (radius < 1 || radius > 128) throw ValueError("标定点半径必须在 1..128 范围内");
  support::Image image(width, height, support::ImageMode::L);
  const double r2 = static_cast<double>(radius) * radius;
  for (const Point& p : points) {
    check_point(p);
    // Rounding inwards gives just the whole pixels that can lie within the radius: centre 10.5 and
    // radius 2 give columns 9 to 12. Clipping to the image cuts off dots at the border, and a dot
    // wholly outside yields an empty range.
    const int x0 = std::max(0, static_cast<int>(std::ceil(p.x - radius)));
    const int x1 = std::min(width - 1, static_cast<int>(std::floor(p.x + radius)));
    const int y0 = std::max(0, static_cast<int>(std::ceil(p.y - radius)));
    const int y1 = std::min(height - 1, static_cast<int>(std::floor(p.y + radius)));
    for (int y = y0; y <= y1; ++y) {
      std::uint8_t* row = image.row(y);
      const double dy = y - p.y;
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - p.x;
        // The distance is taken from the fractional centre, not a rounded one, so the drawn dot
        // keeps its subpixel position as closely as whole pixels allow.
        if (dx * dx + dy * dy <= r2) row[x] = 255;
      }
    }
  }
  return image;
}

// Options are checked before the conversion, so a bad option fails without that work. L and Bit1
// images skip the conversion and are read directly, one byte per pixel with rows adjacent. A
// conversion failure is reported as an unreadable calibration image.
std::vector<DetectedPoint> detect_bright_points(const support::Image& image,
                                                const DetectOptions& options) {
  check_detect_options(options);
  if (image.mode() == support::ImageMode::L || image.mode() == support::ImageMode::Bit1) {
    return detect_bright_points(image.data(), image.width(), image.height(), options);
  }
  support::Image gray;
  try {
    gray = image.convert(support::ImageMode::L);
  } catch (const Error&) {
    throw ValueError("无法读取相机标定图像");
  }
  return detect_bright_points(gray.data(), gray.width(), gray.height(), options);
}

// Scans row by row, and each unvisited pixel at or above the threshold starts a flood fill that
// gathers one connected blob. The fill uses its own stack rather than recursion, so a large bright
// area cannot exhaust the call stack. An image with no pixels gives an empty result.
std::vector<DetectedPoint> detect_bright_points(const std::uint8_t* gray, int width, int height,
                                                const DetectOptions& options) {
  check_detect_options(options);
  if (width < 0 || height < 0 || (gray == nullptr && width > 0 && height > 0)) {
    throw ValueError("无法读取相机标定图像");
  }
  const auto threshold = static_cast<std::uint8_t>(options.threshold);
  const size_t total = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<std::uint8_t> visited(total, 0);
  std::vector<std::uint32_t> stack;
  std::vector<DetectedPoint> kept;

  for (int y0 = 0; y0 < height; ++y0) {
    const size_t row = static_cast<size_t>(y0) * static_cast<size_t>(width);
    for (int x0 = 0; x0 < width; ++x0) {
      const size_t start = row + static_cast<size_t>(x0);
      if (gray[start] < threshold || visited[start]) continue;
      // Pixels are marked when pushed, not when popped; otherwise several neighbours could push
      // the same pixel and it would be summed more than once.
      visited[start] = 1;
      stack.push_back(static_cast<std::uint32_t>(start));
      // Exact integer sums: the centroid is then one correctly rounded division.
      std::int64_t area = 0, sum_w = 0, sum_wx = 0, sum_wy = 0;
      int peak = 0;
      while (!stack.empty()) {
        const size_t index = stack.back();
        stack.pop_back();
        const int x = static_cast<int>(index % static_cast<size_t>(width));
        const int y = static_cast<int>(index / static_cast<size_t>(width));
        const int value = gray[index];
        // The added 1 gives a pixel exactly at the threshold some weight, so the weight sum is
        // never zero. With threshold 200, value 200 at x = 4 weighs 1 and value 202 at x = 5
        // weighs 3, so the centroid is (4 + 15) / 4 = 4.75.
        const std::int64_t weight = value - options.threshold + 1;
        ++area;
        peak = std::max(peak, value);
        sum_w += weight;
        sum_wx += weight * x;
        sum_wy += weight * y;
        // All eight neighbours count, so pixels touching only at a corner belong to the same blob.
        for (int dy = -1; dy <= 1; ++dy) {
          const int ny = y + dy;
          if (ny < 0 || ny >= height) continue;
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx;
            if ((dx == 0 && dy == 0) || nx < 0 || nx >= width) continue;
            const size_t n =
                static_cast<size_t>(ny) * static_cast<size_t>(width) + static_cast<size_t>(nx);
            if (visited[n] || gray[n] < threshold) continue;
            visited[n] = 1;
            stack.push_back(static_cast<std::uint32_t>(n));
          }
        }
      }
      // Both area limits are inclusive. Rejected blobs stay marked as visited and do not count
      // towards the point limit.
      if (area < options.min_area || (options.max_area && area > *options.max_area)) continue;
      kept.push_back({static_cast<double>(sum_wx) / static_cast<double>(sum_w),
                      static_cast<double>(sum_wy) / static_cast<double>(sum_w), area, peak});
      // Exactly `max_points` blobs are allowed; one more aborts the scan instead of returning a
      // shortened list.
      if (static_cast<std::int64_t>(kept.size()) > options.max_points) {
        throw ValueError("检测到的标定点过多，请提高阈值或最小面积");
      }
    }
  }
  // Orders by exact centroid height, so dots of a slightly tilted row can come out of column
  // order. `order_grid_points` restores the grid order.
  std::stable_sort(kept.begin(), kept.end(), [](const DetectedPoint& a, const DetectedPoint& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  return kept;
}

// Sorts by y, cuts the result into runs of `columns` points and sorts each run by x. This holds
// only while every point of one row lies above every point of the next; with more tilt than that,
// a run would mix two rows. The count must match exactly, since one missing or extra dot would
// shift all later rows.
std::vector<Point> order_grid_points(const std::vector<Point>& points, int columns, int rows) {
  const std::int64_t expected = static_cast<std::int64_t>(columns) * rows;
  if (static_cast<std::int64_t>(points.size()) != expected) {
    throw ValueError(
        support::format("标定网格应有 %d 个点，实际为 %d 个", expected, points.size()));
  }
  for (const Point& p : points) check_point(p);
  std::vector<Point> ordered = points;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Point& a, const Point& b) { return a.y < b.y; });
  for (size_t start = 0; start < ordered.size(); start += static_cast<size_t>(columns)) {
    std::stable_sort(ordered.begin() + static_cast<std::ptrdiff_t>(start),
                     ordered.begin() + static_cast<std::ptrdiff_t>(start + columns),
                     [](const Point& a, const Point& b) { return a.x < b.x; });
  }
  return ordered;
}

// Camera points are used as given, without distortion correction. `map_camera_point` corrects
// before it applies the matrix, so with non-zero coefficients the points passed here must already
// be corrected.
RegistrationFit fit_registration(const std::vector<Point>& camera_points,
                                 const std::vector<Point>& dmd_points, const std::string& model) {
  for (const Point& p : camera_points) check_point(p);
  for (const Point& p : dmd_points) check_point(p);
  if (camera_points.size() != dmd_points.size()) throw ValueError("相机点和 DMD 点数量必须一致");
  if (!is_model(model)) throw ValueError("标定模型必须是 affine 或 homography");
  require_pairs(model, camera_points.size());

  const bool affine = model == "affine";
  const size_t n = affine ? 6 : 8;
  // Normal equations (AᵀA | Aᵀb), accumulated equation by equation.
  std::vector<std::vector<double>> normal(n, std::vector<double>(n + 1, 0.0));
  // Adds one equation to the running sums, so the system stays 6×6 or 8×8 however many pairs there
  // are. For affine the last two coefficients are ignored.
  auto add_equation = [&](const std::array<double, 8>& a, double b) {
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) normal[i][j] += a[i] * a[j];
      normal[i][n] += a[i] * b;
    }
  };
  for (size_t k = 0; k < camera_points.size(); ++k) {
    const double x = camera_points[k].x, y = camera_points[k].y;
    const double u = dmd_points[k].x, v = dmd_points[k].y;
    if (affine) {
      add_equation({x, y, 1, 0, 0, 0, 0, 0}, u);
      add_equation({0, 0, 0, x, y, 1, 0, 0}, v);
    } else {
      // Comes from u = (h0·x + h1·y + h2) / (h6·x + h7·y + 1) multiplied by its denominator, which
      // makes it linear in the unknowns. The fit therefore minimises the error of this multiplied
      // form, not the pixel distance measured below.
      add_equation({x, y, 1, 0, 0, 0, -u * x, -u * y}, u);
      add_equation({0, 0, 0, x, y, 1, -v * x, -v * y}, v);
    }
  }
  const std::vector<double> h = gauss_jordan(std::move(normal));

  RegistrationFit fit;
  if (affine) {
    fit.matrix = {{{h[0], h[1], h[2]}, {h[3], h[4], h[5]}, {0.0, 0.0, 1.0}}};
  } else {
    // The scale of a homography is free, so the last entry is fixed at 1, leaving eight unknowns.
    fit.matrix = {{{h[0], h[1], h[2]}, {h[3], h[4], h[5]}, {h[6], h[7], 1.0}}};
  }
  double sum_squares = 0.0;
  for (size_t k = 0; k < camera_points.size(); ++k) {
    const Point mapped = apply_projective_matrix(fit.matrix, camera_points[k]);
    // Distance in DMD pixels between the mapped and the intended point. With the minimum number of
    // pairs the fit passes through all points, so residuals near zero then say nothing about
    // accuracy.
    const double residual = std::hypot(mapped.x - dmd_points[k].x, mapped.y - dmd_points[k].y);
    sum_squares += residual * residual;
    fit.max_error_px = std::max(fit.max_error_px, residual);
  }
  // The mean is taken over pairs, not over coordinates: residuals of 3 and 4 give sqrt(25 / 2),
  // about 3.54.
  fit.rms_error_px = std::sqrt(sum_squares / static_cast<double>(camera_points.size()));
  return fit;
}

Point apply_projective_matrix(const Matrix3& m, Point point) {
  check_point(point);
  // For an affine matrix this is 1 and the division changes nothing. With a last row of (0.001, 0,
  // 1), x = 1000 gives 2 and halves the result, while x = -1000 gives 0 and is refused.
  const double d = m[2][0] * point.x + m[2][1] * point.y + m[2][2];
  if (std::abs(d) < INFINITY_EPSILON) throw ValueError("标定矩阵把该点映射到了无穷远");
  return {(m[0][0] * point.x + m[0][1] * point.y + m[0][2]) / d,
          (m[1][0] * point.x + m[1][1] * point.y + m[1][2]) / d};
}

// The distortion formula goes from corrected to observed coordinates and is inverted here by
// repeated substitution. Coordinates are taken from the image centre and divided by the longer
// side, so the coefficients must have been determined on that same scale.
Point undistort_camera_point(Point point, double width, double height,
                             const DistortionCoefficients& c) {
  check_point(point);
  // Without coefficients or a known image size the point comes back bit for bit, with no rounding
  // and no division by zero.
  if ((c.k1 == 0.0 && c.k2 == 0.0 && c.p1 == 0.0 && c.p2 == 0.0) || width <= 0 || height <= 0) {
    return point;
  }
  const double scale = std::max(width, height);
  const double cx = (width - 1.0) / 2.0;
  const double cy = (height - 1.0) / 2.0;
  const double xo = (point.x - cx) / scale;
  const double yo = (point.y - cy) / scale;
  double xu = xo, yu = yo;
  // Starts from the observed position and runs a fixed eight rounds with no convergence test. With
  // k1 = 0.1 and an observed offset of 0.5 on one axis, the first round gives 0.5 / 1.025 = 0.4878
  // and the second about 0.4884, already near the limit.
  for (int i = 0; i < 8; ++i) {
    const double r2 = xu * xu + yu * yu;
    const double radial = 1.0 + c.k1 * r2 + c.k2 * r2 * r2;
    // Both tangential shifts are computed from the previous estimate before either coordinate is
    // updated.
    const double dx = 2.0 * c.p1 * xu * yu + c.p2 * (r2 + 2.0 * xu * xu);
    const double dy = c.p1 * (r2 + 2.0 * yu * yu) + 2.0 * c.p2 * xu * yu;
    // Dividing by a vanishing factor would throw the estimate far away, so the last one is kept.
    if (std::abs(radial) < INFINITY_EPSILON) break;
    xu = (xo - dx) / radial;
    yu = (yo - dy) / radial;
  }
  return {xu * scale + cx, yu * scale + cy};
}

// Validates first, so an invalid registration throws instead of being stored. The image size is
// written twice, at the top level and inside `camera_roi`; the reader prefers the top-level value.
Value registration_to_dict(const CameraDmdRegistration& p) {
  p.validate();
  List matrix;
  for (const auto& row : p.matrix) matrix.emplace_back(List{row[0], row[1], row[2]});
  auto optional_number = [](const std::optional<double>& v) { return v ? Value(*v) : Value(); };
  return Map{
      {"registration_id", p.registration_id},
      {"name", p.name},
      {"model", p.model},
      {"camera_width", p.camera_width},
      {"camera_height", p.camera_height},
      {"camera_roi", Map{{"x", p.camera_roi_x},
                         {"y", p.camera_roi_y},
                         {"width", p.camera_width},
                         {"height", p.camera_height}}},
      {"objective", p.objective},
      {"microscope", p.microscope},
      {"camera_name", p.camera_name},
      {"optical_path", p.optical_path},
      {"camera_points", point_list(p.camera_points)},
      {"dmd_points", point_list(p.dmd_points)},
      {"matrix", std::move(matrix)},
      {"distortion", Map{{"k1", p.distortion_k1},
                         {"k2", p.distortion_k2},
                         {"p1", p.distortion_p1},
                         {"p2", p.distortion_p2}}},
      {"rms_error_px", optional_number(p.rms_error_px)},
      {"max_error_px", optional_number(p.max_error_px)},
      {"verified", p.verified},
      {"notes", p.notes},
  };
}

CameraDmdRegistration registration_from_dict(const Value& data) {
  if (!data.is_map()) throw TypeError("相机-DMD 标定记录必须是映射");
  const Map& d = data.as_map();
  // Static because `sub_mapping` may hand back a reference to it.
  static const Map empty;
  const Map& roi = sub_mapping(d, "camera_roi", empty);
  const Map& distortion = sub_mapping(d, "distortion", empty);

  CameraDmdRegistration p;
  p.camera_points = read_points(d.find("camera_points"));
  p.dmd_points = read_points(d.find("dmd_points"));
  p.matrix = read_matrix(d.find("matrix"));

  // A top-level size of 0 counts as not given, like a missing key, and the ROI's size is used
  // instead: `camera_width` 0 with an ROI width of 2048 loads as 2048. If neither is present the
  // size is 0.
  auto size_field = [&](std::string_view key, std::string_view roi_key) -> std::int64_t {
    const Value* own = d.find(key);
    std::int64_t value = own ? support::py_int(*own) : 0;
    if (value != 0) return value;
    const Value* from_roi = roi.find(roi_key);
    return from_roi ? support::py_int(*from_roi) : 0;
  };
  p.camera_width = size_field("camera_width", "width");
  p.camera_height = size_field("camera_height", "height");
  p.camera_roi_x = roi.contains("x") ? support::py_int(roi.at("x")) : 0;
  p.camera_roi_y = roi.contains("y") ? support::py_int(roi.at("y")) : 0;

  // The fallback applies only to a missing key. A missing ID or name becomes empty text, which the
  // final validation refuses, so those two are in effect required.
  auto text = [&](std::string_view key, const char* fallback) {
    const Value* v = d.find(key);
    return v ? py_str_scalar(*v) : std::string(fallback);
  };
  p.registration_id = text("registration_id", "");
  p.name = text("name", "");
  p.model = text("model", "homography");
  p.objective = text("objective", "");
  p.microscope = text("microscope", "");
  p.camera_name = text("camera_name", "");
  p.optical_path = text("optical_path", "");
  p.notes = text("notes", "");

  auto coefficient = [&](std::string_view key) {
    const Value* v = distortion.find(key);
    return v ? support::py_float(*v) : 0.0;
  };
  p.distortion_k1 = coefficient("k1");
  p.distortion_k2 = coefficient("k2");
  p.distortion_p1 = coefficient("p1");
  p.distortion_p2 = coefficient("p2");
  p.rms_error_px = read_residual(d.find("rms_error_px"));
  p.max_error_px = read_residual(d.find("max_error_px"));
  const Value* verified = d.find("verified");
  p.verified = verified != nullptr && verified->truthy();
  // Called without requiring a solution, so a record with too few pairs still loads;
  // `map_camera_point` makes the stricter check. Unequal point lists are refused here.
  p.validate();
  return p;
}

}  // namespace dlpc900::domain
