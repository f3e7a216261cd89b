#pragma once
// Camera-to-DMD registration: a profile that maps camera pixel coordinates (after lens distortion
// removal) onto native DMD pixel coordinates, and the pieces that build one offline: a grid of
// target discs, bright-spot detection in a camera image, grid ordering and a least-squares fit of
// an affine or projective model.
//
// Coordinates are pixel centres, origin top left, y down. Everything here runs on the caller's
// thread; profiles are plain mutable values without locks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

using Matrix3 = std::array<std::array<double, 3>, 3>;

inline constexpr Matrix3 IDENTITY_MATRIX{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
inline constexpr int MAX_REGISTRATION_POINTS = 1024;

struct CameraDmdRegistration {
  std::string registration_id;
  std::string name;
  std::string model = "homography";
  std::int64_t camera_width = 0;
  std::int64_t camera_height = 0;
  std::int64_t camera_roi_x = 0;
  std::int64_t camera_roi_y = 0;
  std::string objective;
  std::string microscope;
  std::string camera_name;
  std::string optical_path;
  std::vector<Point> camera_points;
  std::vector<Point> dmd_points;
  Matrix3 matrix = IDENTITY_MATRIX;
  double distortion_k1 = 0.0;
  double distortion_k2 = 0.0;
  double distortion_p1 = 0.0;
  double distortion_p2 = 0.0;
  std::optional<double> rms_error_px;
  std::optional<double> max_error_px;
  bool verified = false;
  std::string notes;

  // Enough point pairs for the model (3 affine, 4 homography).
  bool has_solution() const;
  // Throws ValueError on the first broken rule.
  void validate(bool require_solution = false) const;
  // Why the readout corner cannot lie on a camera sensor (each coordinate 0..131071); nothing when
  // it can. The corner is only recorded, no mapping reads it: a profile holding one off the sensor
  // (as earlier releases stored them) stays valid, and only a corner typed anew is refused.
  std::optional<std::string> camera_roi_problem() const;
  // Camera pixel -> DMD pixel: distortion removal with this profile's camera size and
  // coefficients, then the matrix. Needs a solution.
  Point map_camera_point(Point point) const;
  // Maps every point; with `clip` each result is clamped into the DMD area.
  std::vector<Point> map_camera_polygon(const std::vector<Point>& points, bool clip = true,
                                        int dmd_width = 1920, int dmd_height = 1080) const;
};

struct DetectedPoint {
  double x = 0.0;  // intensity-weighted centroid
  double y = 0.0;
  std::int64_t area = 0;  // pixel count
  int peak = 0;           // brightest gray value
  Point point() const { return {x, y}; }
};

struct RegistrationFit {
  Matrix3 matrix = IDENTITY_MATRIX;
  double rms_error_px = 0.0;
  double max_error_px = 0.0;
};

// Row-major DMD target centres of a columns x rows grid inside the margins.
std::vector<Point> generate_calibration_points(int columns, int rows, int width = 1920,
                                               int height = 1080, int margin_x = 120,
                                               int margin_y = 90);

// Black "L" image with a white disc around every point: the pixels whose centres lie within
// `radius` (1..128) of it.
support::Image render_calibration_pattern(const std::vector<Point>& points, int width = 1920,
                                          int height = 1080, int radius = 8);

struct DetectOptions {
  int threshold = 200;
  std::int64_t min_area = 4;
  std::optional<std::int64_t> max_area;
  std::int64_t max_points = 256;
};

// Bright 8-connected regions of the image's 8-bit gray form, sorted by (y, x).
std::vector<DetectedPoint> detect_bright_points(const support::Image& image,
                                                const DetectOptions& options = {});
// The same on a row-major 8-bit gray buffer (stride = width), sorted by (y, x).
std::vector<DetectedPoint> detect_bright_points(const std::uint8_t* gray, int width, int height,
                                                const DetectOptions& options = {});

// Orders points row by row from the top left.
std::vector<Point> order_grid_points(const std::vector<Point>& points, int columns, int rows);

// Least-squares fit of "affine" or "homography" from camera to DMD points.
RegistrationFit fit_registration(const std::vector<Point>& camera_points,
                                 const std::vector<Point>& dmd_points,
                                 const std::string& model = "homography");

Point apply_projective_matrix(const Matrix3& matrix, Point point);

struct DistortionCoefficients {
  double k1 = 0.0;
  double k2 = 0.0;
  double p1 = 0.0;
  double p2 = 0.0;
};

// Removes radial (k1, k2) and tangential (p1, p2) distortion around the image centre.
Point undistort_camera_point(Point point, double width, double height,
                             const DistortionCoefficients& coefficients = {});

support::Value registration_to_dict(const CameraDmdRegistration& profile);
CameraDmdRegistration registration_from_dict(const support::Value& data);

}  // namespace dlpc900::domain
