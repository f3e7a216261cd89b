#pragma once
// Fluorescence processing: camera frames in, one value per region and frame out.
//
// Stimulation regions are drawn in DMD space; `warp_dmd_mask_to_camera` carries their masks into
// camera pixels through a registration. The analyser turns each frame into single-precision
// samples, subtracts a background, smooths, and measures every region (mean, integrated or
// maximum counts, or ΔF/F0 against a per-channel, per-region baseline). Frames that alternate
// between excitation wavelengths are assigned to channels by their index.
//
// The configuration, regions and results are immutable values. An analyser holds the running
// background and baselines, its working buffers and a pool of helper threads that live as long as
// it does. Frames come from one queue in order; an analyser may still be shared, since `analyze`
// and `reset` take its lock and so run one after another whatever thread calls them.
//
// Large frames are worked in fixed row bands: the background, the de-pixelation filter and the box
// filter run band by band in one pass, each band keeping its rows in small buffers of its own, so
// that a frame is read once and written once. The bands, and so the results, do not depend on the
// number of threads: every sample is the one the filters applied to the whole frame one after
// another give.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/domain/registration.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

struct FluorescenceProcessingConfig {
  bool enabled = false;
  bool allow_simulated_frames = false;
  std::string pattern_name;
  std::string registration_id;
  std::string metric = "mean";           // mean, integrated, maximum, delta_f_over_f
  std::string background_mode = "none";  // none, constant, first_frame, reference
  double background_constant = 0.0;
  std::string reference_background_path;
  std::int64_t box_filter_radius = 0;
  std::int64_t fiber_depixelation_radius = 0;
  double contrast_low_percentile = 0.0;
  double contrast_high_percentile = 100.0;
  std::vector<std::string> wavelengths{"未分通道"};
  std::int64_t interleave_offset = 0;
  std::int64_t baseline_frames = 5;
  double frame_interval_ms = 0.0;

  // Throws ValueError on the first broken rule.
  void validate() const;
  // The channel name of a frame: wavelengths[(index + offset) mod count].
  std::string channel_for_frame(std::int64_t frame_index) const;
  support::Value to_dict() const;
  // A value that is not a mapping reads as the defaults.
  static FluorescenceProcessingConfig from_dict(const support::Value& data);
};

// The analysis page's boxes for the real settings: their range and decimals. A stored value
// outside a box, or finer than it shows, would be shown, used and saved as another value.
struct FluorescenceRealBox {
  const char* key;
  double FluorescenceProcessingConfig::*field;
  double minimum;
  double maximum;
  int decimals;
};
inline constexpr FluorescenceRealBox FLUORESCENCE_REAL_BOXES[] = {
    {"background_constant", &FluorescenceProcessingConfig::background_constant, 0.0, 4294967295.0,
     3},
    {"contrast_low_percentile", &FluorescenceProcessingConfig::contrast_low_percentile, 0.0, 99.999,
     3},
    {"contrast_high_percentile", &FluorescenceProcessingConfig::contrast_high_percentile, 0.001,
     100.0, 3},
    {"frame_interval_ms", &FluorescenceProcessingConfig::frame_interval_ms, 0.0, 86400000.0, 6},
};
// Where the page's channel field splits its text into channel names.
inline constexpr const char* FLUORESCENCE_CHANNEL_SEPARATORS[] = {",", "，", "；"};

// A named camera-space mask ("1" or "L", at least one non-zero pixel).
class FluorescenceRegion {
 public:
  FluorescenceRegion(std::string name, support::Image mask);

  const std::string& name() const { return name_; }
  const support::Image& mask() const { return *mask_; }

 private:
  std::string name_;
  std::shared_ptr<const support::Image> mask_;
};

struct FluorescenceTracePoint {
  std::int64_t frame_index = 0;
  double timeline_ms = 0.0;
  std::string channel;
  std::string roi_name;
  double value = 0.0;      // reported value
  double raw_value = 0.0;  // the measure before ΔF/F0
  std::string unit;
  std::int64_t pixel_count = 0;
  std::string source_path;
  std::optional<std::int64_t> hardware_timestamp_ns;
};

struct AnalyzedFluorescenceFrame {
  std::int64_t frame_index = 0;
  double timeline_ms = 0.0;
  std::string channel;
  std::vector<FluorescenceTracePoint> points;  // one per region, in region order
  // "L", the contrast-stretched processed frame. Its pixels are the analyser's to reuse once every
  // holder has let go of it, which spares a fresh frame-sized buffer per frame.
  std::shared_ptr<const support::Image> preview;
  std::string source_path;
  std::optional<std::int64_t> hardware_timestamp_ns;
};

// Per-frame facts that travel with an analysed frame.
struct FrameInfo {
  std::int64_t frame_index = 0;
  std::optional<double> timeline_ms;  // absent: frame_index x frame_interval_ms
  std::string source_path;
  std::optional<std::int64_t> hardware_timestamp_ns;
};

class FluorescenceAnalyzer {
 public:
  // `helper_threads` besides the caller's work on large frames; -1 keeps one core free for the
  // GUI thread (one fewer than the cores, at most 7), 0 works on the calling thread alone.
  FluorescenceAnalyzer(FluorescenceProcessingConfig config, std::vector<FluorescenceRegion> regions,
                       const support::Image* reference_background = nullptr,
                       int helper_threads = -1);
  ~FluorescenceAnalyzer();
  FluorescenceAnalyzer(const FluorescenceAnalyzer&) = delete;
  FluorescenceAnalyzer& operator=(const FluorescenceAnalyzer&) = delete;

  const FluorescenceProcessingConfig& config() const { return config_; }
  const std::vector<FluorescenceRegion>& regions() const { return regions_; }
  int frame_width() const { return width_; }
  int frame_height() const { return height_; }

  // Forgets the first-frame background and every baseline.
  void reset();
  AnalyzedFluorescenceFrame analyze(const support::Image& image, const FrameInfo& info = {});
  // The samples of the frame analysed last after background and filters, row after row (empty
  // before the first frame).
  std::vector<float> processed_samples() const;

 private:
  // One horizontal stretch of mask pixels: row y, columns [x0, x1).
  struct Run {
    int y, x0, x1;
  };
  struct Baseline {
    std::vector<double> values;
    double f0 = 0.0;
  };
  struct Work;

  void process(const support::Image& image);
  std::shared_ptr<support::Image> make_preview();
  std::optional<std::pair<double, double>> preview_range();

  FluorescenceProcessingConfig config_;
  std::vector<FluorescenceRegion> regions_;
  std::vector<std::vector<Run>> region_runs_;
  std::vector<std::int64_t> region_pixels_;
  int width_ = 0;
  int height_ = 0;
  std::vector<float> reference_;
  mutable std::mutex mutex_;  // held through analyze and reset; guards everything below
  std::optional<std::vector<float>> first_frame_;
  std::map<std::pair<std::string, std::string>, Baseline> baselines_;
  // Buffers and helper threads, kept from frame to frame.
  std::unique_ptr<Work> work_;
};

// Mean over the (2r + 1)² window around each pixel of a row-major width x height array, the frame
// mirrored about its edge pixels outside. `scratch` is resized as needed.
void box_filter(std::vector<float>& samples, int width, int height, int radius,
                std::vector<float>& scratch);

// The given percentile (0..100) of finite samples with linear interpolation between the
// ordered samples; absent when there is no finite sample.
std::optional<std::pair<double, double>> percentile_range(const std::vector<float>& samples,
                                                          double low, double high);

// The DMD mask carried into camera pixels by a piecewise-projective mesh over the camera image:
// "L" image of 0 and 255. The size defaults to the registration's camera size.
support::Image warp_dmd_mask_to_camera(
    const support::Image& dmd_mask, const CameraDmdRegistration& registration,
    std::optional<std::pair<int, int>> camera_size = std::nullopt, int mesh_columns = 32,
    int mesh_rows = 18);

// Writes the trace points as CSV (UTF-8 with byte-order mark, CR LF) atomically; returns the path.
std::filesystem::path export_fluorescence_csv(const std::filesystem::path& path,
                                              const std::vector<FluorescenceTracePoint>& points);

}  // namespace dlpc900::domain
