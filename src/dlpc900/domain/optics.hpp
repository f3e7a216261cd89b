#pragma once
// Measured optics: gray level against irradiance at the measurement plane, for one recorded
// hardware configuration (LED, current code, bit depth, intensity strategy). Only a profile marked
// as measured states absolute quantities; everything else is refused rather than guessed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/intensity.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

// One measured point: gray 0..255 and its irradiance in mW/mm².
struct CalibrationPoint {
  int gray_value = 0;
  double irradiance_mw_mm2 = 0.0;

  void validate() const;
  // Ordered by (gray_value, irradiance_mw_mm2).
  bool operator<(const CalibrationPoint& other) const;
  bool operator==(const CalibrationPoint&) const = default;
};

// The stimulus of one ROI at one exposure. Area, power and energy need the pixel pitch.
struct OpticalEstimate {
  int gray_value = 0;
  double irradiance_mw_mm2 = 0.0;
  std::optional<double> roi_area_mm2;
  std::optional<double> power_mw;
  std::int64_t exposure_us = 0;
  double dose_mj_mm2 = 0.0;
  std::optional<double> energy_mj;
};

// One calibration profile. A plain mutable record: pages replace whole profiles.
struct OpticalCalibration {
  std::string calibration_id;
  std::string name;
  std::string led_channel = "BLUE";
  std::optional<double> wavelength_nm = 470.0;
  std::int64_t led_current_code = 128;
  std::int64_t bit_depth = 8;
  std::string intensity_output_mode = "native";
  std::optional<std::string> halftone_algorithm;
  std::optional<std::int64_t> pwm_slots;
  std::optional<std::string> pwm_strategy;
  std::string measurement_plane = "sample";
  std::optional<double> projected_pixel_pitch_um;
  std::vector<CalibrationPoint> points;
  bool verified = false;
  std::string instrument;
  std::string measured_at;
  std::string notes;

  // ValueError on the first broken invariant.
  void validate() const;

  // Interpolated irradiance of a measured gray; no extrapolation.
  double irradiance_for_gray(std::int64_t gray_value) const;
  // The gray whose interpolated irradiance is the target, rounded half to even.
  int gray_for_irradiance(double irradiance_mw_mm2) const;
  // Why this profile may not serve the given output configuration and LUT bit depth, or nothing
  // when it may. Without a bit depth the depth is not compared in native mode.
  std::optional<std::string> output_config_mismatch(const IntensityOutputConfig& config,
                                                    std::optional<int> bit_depth) const;
  // Area of one DMD pixel at the measurement plane in mm², when the pitch is known.
  std::optional<double> projected_pixel_area_mm2() const;

  bool operator==(const OpticalCalibration&) const = default;
};

// Geometric area in DMD pixels of a "circle" (radius), "rect" (w, h) or "polygon" (vertices as
// (x, y) pairs) from an ROI's parameters; rotation does not change it.
double roi_pixel_count(std::string_view shape, const support::Map& params);

// mJ/mm² delivered by an irradiance (mW/mm²) during an exposure (µs).
double dose_mj_mm2(double irradiance_mw_mm2, std::int64_t exposure_us);

OpticalEstimate estimate_roi_stimulus(const OpticalCalibration& calibration, std::string_view shape,
                                      const support::Map& params, std::int64_t gray_value,
                                      std::int64_t exposure_us);
// The same from the profile's irradiance at `gray_value` looked up beforehand
// (`irradiance_for_gray`), for callers that price many ROIs of a few grays.
OpticalEstimate estimate_roi_stimulus(const OpticalCalibration& calibration,
                                      double irradiance_mw_mm2, std::string_view shape,
                                      const support::Map& params, std::int64_t gray_value,
                                      std::int64_t exposure_us);

// The stored form, keys in a fixed order with the points ascending; validates first.
support::Value calibration_to_dict(const OpticalCalibration& calibration);
// Reads the stored form (missing keys take their defaults) and validates the result.
OpticalCalibration calibration_from_dict(const support::Value& data);

}  // namespace dlpc900::domain
