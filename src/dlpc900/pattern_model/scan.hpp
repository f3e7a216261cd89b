#pragma once
// Stimulation scans as exact ROI lists (grids, parallel-line arrays, spots along a drawn path),
// and the two geometric helpers used while a stroke is drawn: line-end snapping and path
// sampling. Coordinates are native DMD pixels; rounding is half to even.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/roi.hpp"

namespace dlpc900::pattern_model {

inline constexpr int MAX_GRID_SCAN_ROIS = 400;
inline constexpr int MAX_PARALLEL_LINE_ROIS = 400;
inline constexpr int MAX_PATH_SCAN_POSITIONS = 400;

// The end of a line from `start` snapped to a multiple of `step_degrees`, kept inside the frame.
IntPoint snap_line_endpoint(const std::vector<double>& start, const std::vector<double>& endpoint,
                            double step_degrees = 45.0);

// Points every `spacing_px` along the polyline, both ends included.
std::vector<IntPoint> sample_path_points(const std::vector<std::vector<double>>& points,
                                         double spacing_px,
                                         int max_positions = MAX_PATH_SCAN_POSITIONS);

struct GridScanArgs {
  std::int64_t origin_x = 100;
  std::int64_t origin_y = 100;
  std::int64_t columns = 4;
  std::int64_t rows = 3;
  std::int64_t roi_width = 200;
  std::int64_t roi_height = 150;
  std::int64_t gap_x = 50;
  std::int64_t gap_y = 50;
  std::string name_prefix = "Grid";
  bool serpentine = true;
};
std::vector<ROI> generate_grid_scan_rois(const GridScanArgs& args);

struct ParallelLineArgs {
  double center_x = 0;
  double center_y = 0;
  double line_length = 0;
  std::int64_t line_count = 1;
  double spacing_px = 0;
  double angle_deg = 0;
  std::int64_t stroke_width = 1;
  std::string name_prefix = "Line";
};
using Segment = std::pair<IntPoint, IntPoint>;
// The validated segment ends; allocates no mask, so a dialog may call it on every change.
std::vector<Segment> _parallel_line_segments(const ParallelLineArgs& args);
std::vector<ROI> generate_parallel_line_rois(const ParallelLineArgs& args);
// The names `generate_parallel_line_rois` gives its lines, in order, for arguments that
// `_parallel_line_segments` accepts; draws nothing.
std::vector<std::string> parallel_line_roi_names(const ParallelLineArgs& args);

std::vector<ROI> generate_path_scan_rois(const ROI& source_roi, double spacing_px,
                                         std::int64_t spot_radius,
                                         const std::string& name_prefix = "Path");

}  // namespace dlpc900::pattern_model
