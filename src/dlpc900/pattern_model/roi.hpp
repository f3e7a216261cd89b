#pragma once
// One drawing operation of a pattern: a circle, rect, polygon or exact pixel mask in native DMD
// pixels, with what to paint, how the operator asked for that level, a rotation about a pivot, a
// persistent group and free text. `validate` is the single gate; the geometry (bounds, hit tests,
// moves, scaling, coverage masks, strokes and fills) lives beside it.
//
// ROIs are plain values: `params` shares its storage until written, so copies for undo
// snapshots and renders on other threads cost no pixel data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

inline constexpr std::int64_t MAX_FREEHAND_POINTS = 10000;

// gray × 100 / 255; gray outside 0..255: ValueError "ROI 灰度必须位于 0..255".
double gray_to_intensity_percent(std::int64_t gray);
// floor(percent × 255 / 100 + 0.5) limited to 0..255; a percentage that is not finite or lies
// outside 0..100: ValueError "ROI 相对强度必须位于 0..100%".
int intensity_percent_to_gray(double percent);

// The name rule of `ROI::validate`, for callers that check names before any ROI exists:
// more than 128 characters is ValueError "ROI 名称不能超过 128 个字符".
void validate_roi_name(std::string_view name);

// Mask `params` ("zlib-base64-1", cropped) of a point, line or freehand stroke, with
// source_kind, stroke_width and path_points relative to the crop.
support::Map _stroke_roi_params(const std::vector<PointF>& points, double stroke_width,
                                std::string_view source_kind);
// The mask resampled (nearest) to width × height and placed at (x, y), uncropped; other keys are
// carried, path points and stroke width scaled.
support::Map _resize_mask_params(const support::Map& params, std::int64_t x, std::int64_t y,
                                 std::int64_t width, std::int64_t height);

struct FreehandFillAnalysis {
  double gap_px = 0;
  double path_length_px = 0;
  bool visibly_closed = false;
  double visibly_closed_px = 0;
  double auto_close_limit_px = 0;
};

class ROI {
 public:
  ROI() = default;
  ROI(std::string shape, support::Map params);

  std::string shape;
  support::Value params{support::Map{}};  // always a mapping
  bool on = true;
  std::string name;
  bool enabled = true;
  bool locked = false;
  std::int64_t gray_value = 255;
  std::optional<double> requested_intensity_percent;
  bool linearize_relative_intensity = false;
  std::string calibration_id;
  std::optional<double> target_irradiance_mw_mm2;
  std::optional<double> target_power_mw;
  std::string notes;
  double rotation_deg = 0.0;
  std::optional<double> rotation_center_x;
  std::optional<double> rotation_center_y;
  std::string group_id;
  std::string group_name;

  // Clamped into 1..1000 on every write; a NaN becomes 100.
  double ui_scale_percent() const { return ui_scale_percent_; }
  void set_ui_scale_percent(double value);

  const support::Map& param_map() const { return params.as_map(); }

  // Record and validation.
  void validate();
  std::string label() const;
  support::Map snapshot_state() const;
  void restore_state(const support::Map& state);

  // Pivot and vertices.
  bool is_rotated() const;
  PointF geometry_center() const;
  PointF rotation_center() const;
  std::vector<PointF> base_vertices() const;
  std::vector<PointF> transformed_vertices() const;

  // Geometry.
  std::vector<PointF> path_points() const;
  Bounds bbox() const;
  bool contains(std::int64_t x, std::int64_t y) const;
  std::pair<std::int64_t, std::int64_t> constrained_translation(std::int64_t dx,
                                                                std::int64_t dy) const;
  void move(std::int64_t dx, std::int64_t dy);
  void uniformly_scale_about(double factor, PointF centre);
  std::vector<IntPoint> uniformly_scaled_polygon_vertices(double factor) const;
  support::Image geometry_mask() const;
  FreehandFillAnalysis freehand_fill_analysis() const;
  support::Map filled_freehand_params() const;
  support::Image apply(const support::Image& frame) const;

 private:
  void validate_circle() const;
  void validate_rect() const;
  void validate_polygon() const;
  void validate_mask() const;
  void check_rotated_bounds(const char* message) const;
  std::vector<PointF> polygon_vertices() const;

  double ui_scale_percent_ = 100.0;
};

}  // namespace dlpc900::pattern_model
