/*
 * Turns scan settings or a drawn path into lists of ROIs or pixel positions, and snaps or samples
 * strokes while they are drawn. Arguments are checked first and a bad one throws ValueError, so a
 * caller gets a complete list or none at all. The line generator takes its geometry and its names
 * from two helpers that can also be called alone, while the path generator feeds the source ROI's
 * path points through the sampler and puts a circle on each position. No state is kept between
 * calls.
 */
#include "dlpc900/pattern_model/scan.hpp"

#include <algorithm>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::pattern_model {

using support::format;
using support::Map;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Ties go to the even neighbour: 0.5 becomes 0, while 1.5 and 2.5 both become 2.
std::int64_t round_even(double v) { return support::round_half_even_int(v); }

// There is no absolute tolerance, so against 0 only an exact 0 counts as close.
bool close(double a, double b) {
  // Relative tolerance 1e-9, as math.isclose uses by default.
  return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

// Strips ASCII white space from both ends and keeps inner spaces; blank text yields the fallback,
// so generated names never start with an empty prefix.
std::string trimmed_or(const std::string& text, const char* fallback) {
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return fallback;
  auto e = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(b, e - b + 1);
}

}  // namespace

// Keeps the drawn length and changes only the direction, then shortens the line where it would
// leave the frame. From (100, 100) to (200, 130) the angle is about 16.7 degrees, which snaps to 0
// at a 45 degree step; the length of about 104.4 is kept, so the result is (204, 100).
IntPoint snap_line_endpoint(const std::vector<double>& start, const std::vector<double>& endpoint,
                            double step_degrees) {
  if (start.size() != 2 || endpoint.size() != 2) throw ValueError("线段起点和终点必须是 x,y 坐标");
  for (double v : {start[0], start[1], endpoint[0], endpoint[1]})
    if (!std::isfinite(v)) throw ValueError("线段坐标必须是有限数值");
  if (!std::isfinite(step_degrees) || step_degrees < 0.1 || step_degrees > 180.0)
    throw ValueError("直线吸附角度必须位于 0.1..180 度");
  // Only the start must lie in the work area. The endpoint may be outside it, because the length
  // is cut back further down.
  const double sx = start[0], sy = start[1];
  if (sx < 0 || sx >= DMD_WIDTH || sy < 0 || sy >= DMD_HEIGHT)
    throw ValueError("线段起点超出 DMD 工作区");

  double dx = endpoint[0] - sx, dy = endpoint[1] - sy;
  double length = std::hypot(dx, dy);
  // A zero length has no direction to snap, so the rounded start is returned.
  if (length == 0) return {round_even(sx), round_even(sy)};
  double angle = std::atan2(dy, dx) * 180.0 / kPi;
  // A tie between two steps goes to the even multiple: with 45 degree steps, 22.5 snaps to 0 but
  // 67.5 snaps to 90.
  double snapped =
      static_cast<double>(round_even(angle / step_degrees)) * step_degrees * kPi / 180.0;
  double ux = std::cos(snapped), uy = std::sin(snapped);
  // Shortens the whole line instead of clamping one coordinate, which would bend it off the
  // snapped angle. The 1e-12 threshold treats the tiny cosine left over at 90 degrees as zero;
  // without it, a vertical line starting at the last column would be cut to length 0.
  auto limit = [&](double component, double origin, double last) {
    if (component > 1e-12) length = std::min(length, (last - origin) / component);
    if (component < -1e-12) length = std::min(length, (0 - origin) / component);
  };
  limit(ux, sx, DMD_WIDTH - 1);
  limit(uy, sy, DMD_HEIGHT - 1);
  std::int64_t x = std::clamp<std::int64_t>(round_even(sx + ux * length), 0, DMD_WIDTH - 1);
  std::int64_t y = std::clamp<std::int64_t>(round_even(sy + uy * length), 0, DMD_HEIGHT - 1);
  return {x, y};
}

// Walks the polyline by arc length, not by vertices. For (0, 0) to (10, 0) with spacing 4 the
// distances are 0, 4, 8 and then the end at 10, so the last gap may be shorter than the spacing.
std::vector<IntPoint> sample_path_points(const std::vector<std::vector<double>>& points,
                                         double spacing_px, int max_positions) {
  if (!std::isfinite(spacing_px) || spacing_px <= 0)
    throw ValueError("路径扫描间距必须是大于 0 的有限数值");
  if (max_positions < 1) throw ValueError("路径扫描容量必须大于 0");
  std::vector<PointF> kept;
  for (const auto& p : points) {
    if (p.size() != 2) throw ValueError("路径点必须是 x,y 坐标");
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) throw ValueError("路径点必须是有限坐标");
    // Repeated neighbours would give segments of almost no length, so they are dropped before
    // distances are measured.
    if (!kept.empty() && close(kept.back().x, p[0]) && close(kept.back().y, p[1])) continue;
    kept.push_back({p[0], p[1]});
  }
  if (kept.empty()) throw ValueError("路径至少需要一个有效点");
  auto rounded = [](const PointF& p) { return IntPoint{round_even(p.x), round_even(p.y)}; };
  if (kept.size() == 1) return {rounded(kept[0])};

  // cumulative[i] is the path length from the first kept point to point i, so it never decreases.
  std::vector<double> cumulative{0.0};
  for (size_t i = 1; i < kept.size(); ++i)
    cumulative.push_back(cumulative.back() +
                         std::hypot(kept[i].x - kept[i - 1].x, kept[i].y - kept[i - 1].y));
  const double total = cumulative.back();
  if (total == 0) return {rounded(kept[0])};

  const std::string too_many = format("路径扫描超过 %d 个位置，请增大采样间距", max_positions);
  std::vector<double> distances;
  // The capacity check also ends this loop when the spacing is tiny compared with the path.
  for (double d = 0.0; d < total; d += spacing_px) {
    if (static_cast<int>(distances.size()) >= max_positions) throw ValueError(too_many);
    distances.push_back(d);
  }
  // Repeated addition can stop a hair short of the total; the tolerance prevents the end from
  // being listed twice. The capacity is tested again because the end may be one position too many.
  if (!close(distances.back(), total)) {
    distances.push_back(total);
    if (static_cast<int>(distances.size()) > max_positions) throw ValueError(too_many);
  }

  std::vector<IntPoint> out;
  size_t segment = 0;
  const size_t last_segment = kept.size() - 2;
  // Distances ascend, so the segment index only moves forward. It stops at the last segment, which
  // keeps segment + 1 a valid index.
  for (double d : distances) {
    while (segment < last_segment && d > cumulative[segment + 1]) ++segment;
    double seg_len = cumulative[segment + 1] - cumulative[segment];
    double t = seg_len > 0 ? (d - cumulative[segment]) / seg_len : 0.0;
    PointF a = kept[segment], b = kept[segment + 1];
    IntPoint p = rounded({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t});
    // Merges only consecutive equal pixels, as a spacing below one pixel produces. A path that
    // crosses itself can still return the same pixel twice.
    if (out.empty() || !(out.back() == p)) out.push_back(p);
  }
  return out;
}

std::vector<ROI> generate_grid_scan_rois(const GridScanArgs& a) {
  if (a.columns < 1 || a.columns > 100 || a.rows < 1 || a.rows > 100)
    throw ValueError("Grid Scan 的行数和列数必须位于 1..100");
  // Both limits apply: 100 × 4 is accepted, but 21 × 20 passes the first check and fails here with
  // 420.
  if (a.columns * a.rows > MAX_GRID_SCAN_ROIS)
    throw ValueError(
        format("Grid Scan 最多生成 %d 个位置，当前为 %d", MAX_GRID_SCAN_ROIS, a.columns * a.rows));
  if (a.origin_x < 0 || a.origin_y < 0) throw ValueError("Grid Scan 起点不能为负数");
  if (a.roi_width < 1 || a.roi_height < 1) throw ValueError("Grid Scan ROI 宽度和高度必须大于 0");
  if (a.gap_x < 0 || a.gap_y < 0) throw ValueError("Grid Scan 间距不能为负数");
  // These are exclusive edges, so a grid may end exactly at the frame size. The default arguments
  // give 100 + 4 × 200 + 3 × 50 = 1050 and 100 + 3 × 150 + 2 × 50 = 650.
  std::int64_t right = a.origin_x + a.columns * a.roi_width + (a.columns - 1) * a.gap_x;
  std::int64_t bottom = a.origin_y + a.rows * a.roi_height + (a.rows - 1) * a.gap_y;
  if (right > DMD_WIDTH || bottom > DMD_HEIGHT)
    throw ValueError(format("Grid Scan 超出 DMD 1920×1080 工作区：输出范围 (%d, %d) → (%d, %d)",
                            a.origin_x, a.origin_y, right, bottom));
  const std::string prefix = trimmed_or(a.name_prefix, "Grid");
  std::vector<ROI> rois;
  for (std::int64_t r = 0; r < a.rows; ++r) {
    for (std::int64_t k = 0; k < a.columns; ++k) {
      // In serpentine order every second row runs right to left. The name follows the cell, not
      // the sequence: with four columns the fifth ROI is R02C04.
      std::int64_t c = (a.serpentine && r % 2 == 1) ? a.columns - 1 - k : k;
      ROI roi("rect", Map{{"x", a.origin_x + c * (a.roi_width + a.gap_x)},
                          {"y", a.origin_y + r * (a.roi_height + a.gap_y)},
                          {"w", a.roi_width},
                          {"h", a.roi_height}});
      roi.name = format("%s R%02dC%02d", prefix, r + 1, c + 1);
      rois.push_back(std::move(roi));
    }
  }
  return rois;
}

std::vector<Segment> _parallel_line_segments(const ParallelLineArgs& a) {
  if (a.line_count < 1 || a.line_count > MAX_PARALLEL_LINE_ROIS)
    throw ValueError(format("均匀线阵列数量必须位于 1..%d", MAX_PARALLEL_LINE_ROIS));
  if (!std::isfinite(a.line_length) || a.line_length < 1.0)
    throw ValueError("均匀线阵列的线段长度必须大于或等于 1 px");
  if (!std::isfinite(a.spacing_px) || a.spacing_px < 0)
    throw ValueError("均匀线阵列的中心间距不能为负数");
  // A single line has no neighbour, so only then is a spacing of 0 accepted.
  if (a.line_count > 1 && a.spacing_px <= 0)
    throw ValueError("生成多条线时，中心间距必须大于 0 px");
  if (!std::isfinite(a.angle_deg)) throw ValueError("均匀线阵列的方向角必须是有限数值");
  if (!std::isfinite(a.center_x) || !std::isfinite(a.center_y))
    throw ValueError("均匀线阵列的中心坐标必须是有限数值");
  if (a.stroke_width < 1 || a.stroke_width > 511)
    throw ValueError("均匀线阵列的线宽必须位于 1..511 px");

  double angle = std::fmod(a.angle_deg, 360.0);
  if (angle < 0) angle += 360.0;
  double rad = angle * kPi / 180.0;
  double along_x = std::cos(rad), along_y = std::sin(rad);
  // The unit vector across the lines is the line direction turned by 90 degrees; at angle 0 the
  // lines are horizontal and stack towards larger y.
  double across_x = -along_y, across_y = along_x;
  double half = a.line_length / 2.0;
  double radius = static_cast<double>(a.stroke_width) / 2.0;

  std::vector<Segment> segments;
  for (std::int64_t i = 0; i < a.line_count; ++i) {
    // Offsets are symmetric about the centre: four lines with spacing 10 lie at -15, -5, 5 and 15.
    double offset =
        (static_cast<double>(i) - static_cast<double>(a.line_count - 1) / 2.0) * a.spacing_px;
    double cx = a.center_x + across_x * offset, cy = a.center_y + across_y * offset;
    // Each end is rounded separately, so the drawn length can differ slightly from the request. A
    // horizontal line of length 101 centred on x = 200 runs from 149.5 to 250.5, which rounds to
    // 150 and 250.
    IntPoint p0{round_even(cx - along_x * half), round_even(cy - along_y * half)};
    IntPoint p1{round_even(cx + along_x * half), round_even(cy + along_y * half)};
    for (const IntPoint& p : {p0, p1}) {
      double x = static_cast<double>(p.x), y = static_cast<double>(p.y);
      // Half the stroke width must fit around each end on both axes. A width of 11 needs a margin
      // of 5.5, so the smallest accepted column is 6.
      if (x < radius || x > DMD_WIDTH - 1 - radius || y < radius || y > DMD_HEIGHT - 1 - radius)
        throw ValueError(
            "均匀线阵列超出 DMD 1920×1080 工作区；请减小长度、数量、间距或调整中心坐标");
    }
    segments.emplace_back(p0, p1);
  }
  return segments;
}

// Does not check the arguments; a line_count below 1 gives an empty list.
std::vector<std::string> parallel_line_roi_names(const ParallelLineArgs& a) {
  const std::string prefix = trimmed_or(a.name_prefix, "Line");
  std::vector<std::string> names;
  for (std::int64_t number = 1; number <= a.line_count; ++number)
    names.push_back(format("%s %03d", prefix, number));
  return names;
}

std::vector<ROI> generate_parallel_line_rois(const ParallelLineArgs& a) {
  const std::vector<Segment> segments = _parallel_line_segments(a);
  // Both lists have line_count entries in the same order, which lets the loop use one index for
  // both. The segments come first because that call validates the arguments.
  const std::vector<std::string> names = parallel_line_roi_names(a);
  std::vector<ROI> rois;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& [p0, p1] = segments[i];
    std::vector<PointF> ends{{static_cast<double>(p0.x), static_cast<double>(p0.y)},
                             {static_cast<double>(p1.x), static_cast<double>(p1.y)}};
    ROI roi("mask", _stroke_roi_params(ends, static_cast<double>(a.stroke_width), "line"));
    roi.name = names[i];
    rois.push_back(std::move(roi));
  }
  return rois;
}

std::vector<ROI> generate_path_scan_rois(const ROI& source, double spacing_px,
                                         std::int64_t spot_radius, const std::string& name_prefix) {
  // An ROI that yields no path points cannot be scanned.
  std::vector<PointF> path = source.path_points();
  if (path.empty()) throw ValueError("请选择由“单点”“线段”或“自由手绘”工具创建的轨迹 ROI");
  if (spot_radius < 1 || spot_radius > 500)
    throw ValueError("路径扫描刺激点半径必须位于 1..500 像素");
  std::vector<std::vector<double>> points;
  for (const auto& p : path) points.push_back({p.x, p.y});
  std::vector<IntPoint> positions = sample_path_points(points, spacing_px, MAX_PATH_SCAN_POSITIONS);

  const std::string prefix = trimmed_or(name_prefix, "Path");
  const std::string source_name = source.name.empty() ? std::string("未命名轨迹") : source.name;
  const std::string notes = format("沿 ROI“%s”等距扫描；采样间距 %gpx", source_name, spacing_px);
  std::vector<ROI> rois;
  for (size_t k = 0; k < positions.size(); ++k) {
    const IntPoint& c = positions[k];
    // The whole spot must fit, not only its centre: radius 10 needs x of at least 10 and at most
    // DMD_WIDTH - 11. One spot outside rejects the whole scan.
    if (c.x - spot_radius < 0 || c.y - spot_radius < 0 || c.x + spot_radius >= DMD_WIDTH ||
        c.y + spot_radius >= DMD_HEIGHT)
      throw ValueError(
          format("路径位置 %d 的刺激点超出 DMD 工作区；请减小半径或把轨迹移入有效范围", k + 1));
    ROI roi("circle", Map{{"cx", c.x}, {"cy", c.y}, {"radius", spot_radius}});
    roi.name = format("%s %03d", prefix, k + 1);
    // Spots take over the source's output settings, and targets are copied unchanged, not divided
    // among the spots. Lock, rotation and group stay at the ROI defaults.
    roi.on = source.on;
    roi.enabled = source.enabled;
    roi.gray_value = source.gray_value;
    roi.requested_intensity_percent = source.requested_intensity_percent;
    roi.linearize_relative_intensity = source.linearize_relative_intensity;
    roi.calibration_id = source.calibration_id;
    roi.target_irradiance_mw_mm2 = source.target_irradiance_mw_mm2;
    roi.target_power_mw = source.target_power_mw;
    roi.notes = notes;
    rois.push_back(std::move(roi));
  }
  return rois;
}

}  // namespace dlpc900::pattern_model
