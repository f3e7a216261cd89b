#pragma once
// Gray levels on an on/off mirror array: the project's intensity policy, the spatial halftones,
// temporal PWM sub-frames and the expansion of sequence rows into the rows the controller plays.
// Preview, firmware export and the real compile all go through here, so they agree pixel for
// pixel. Everything is a pure function; the two memo tables behind the Bayer halftone are
// internally locked.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dlpc900/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

enum class IntensityOutputMode { NATIVE, SPATIAL_HALFTONE, TEMPORAL_PWM };
enum class HalftoneAlgorithm { BAYER_4X4, BAYER_8X8, FLOYD_STEINBERG };
enum class TemporalPWMStrategy { BALANCED, FRONT_LOADED };

// Stored values: "native", "spatial_halftone", "temporal_pwm"; "bayer4", "bayer8",
// "floyd_steinberg"; "balanced", "front_loaded".
std::string_view to_value(IntensityOutputMode mode);
std::string_view to_value(HalftoneAlgorithm algorithm);
std::string_view to_value(TemporalPWMStrategy strategy);

// Exact, case-sensitive lookups by stored value; anything else raises ValueError
// "'<text>' is not a valid <EnumName>".
IntensityOutputMode intensity_output_mode_from_value(std::string_view text);
HalftoneAlgorithm halftone_algorithm_from_value(std::string_view text);
TemporalPWMStrategy temporal_pwm_strategy_from_value(std::string_view text);

// Sub-frame counts a temporal PWM run may use.
bool is_valid_pwm_slots(std::int64_t slots);

// The project's intensity policy. Construction does not validate; validate() checks the slot count.
struct IntensityOutputConfig {
  IntensityOutputMode mode = IntensityOutputMode::NATIVE;
  HalftoneAlgorithm halftone_algorithm = HalftoneAlgorithm::BAYER_8X8;
  int pwm_slots = 8;
  TemporalPWMStrategy pwm_strategy = TemporalPWMStrategy::BALANCED;

  // ValueError "时间 PWM 子帧数必须是 2、4、8 或 16".
  void validate() const;
  // {"mode", "halftone_algorithm", "pwm_slots", "pwm_strategy"} in this order; validates first.
  support::Value to_dict() const;
  // Null reads as all defaults, missing keys as their defaults. Conversion and lookup failures
  // raise ValueError "灰度输出策略无效：<reason>"; the result is validated.
  static IntensityOutputConfig from_dict(const support::Value& raw);

  bool operator==(const IntensityOutputConfig&) const = default;
};

// The n x n ordered-dither index matrix (n = 4 or 8), row-major.
std::vector<int> bayer_matrix(int n);
// The n x n 8-bit thresholds derived from it, row-major; a pixel is on when its value is greater.
std::vector<std::uint8_t> bayer_thresholds(int n);

// The number of its `slots` sub-frames in which a pixel of an 8-bit gray is on: the gray rounded
// to the slot count.
constexpr int temporal_pwm_level(int gray, int slots) { return (gray * slots + 127) / 255; }

// Rank of each slot in display order; slot k of a pixel at level L is on when L > rank[k].
std::vector<int> temporal_pwm_slot_ranks(int slots, TemporalPWMStrategy strategy);

// Durations of the `slots` sub-frames of one exposure; the first (exposure mod slots) sub-frames
// take the remainder, one µs each, so the total is unchanged.
std::vector<std::int64_t> split_pwm_exposure(
    std::int64_t exposure_us, int slots,
    std::int64_t minimum_subframe_us = DLP6500_FULL_ARRAY_MIN_EXPOSURE_US);

// One on/off frame (an "L" image of 0 and 255) whose density of on pixels stands for the gray.
// Any input mode is first converted to 8-bit gray.
support::Image spatial_halftone(const support::Image& image,
                                HalftoneAlgorithm algorithm = HalftoneAlgorithm::BAYER_8X8);
support::Image spatial_halftone(const support::Image& image, std::string_view algorithm);

// `slots` on/off frames in display order; a pixel at level L is on in exactly L of them.
std::vector<support::Image> temporal_pwm_frames(
    const support::Image& image, int slots = 8,
    TemporalPWMStrategy strategy = TemporalPWMStrategy::BALANCED);
std::vector<support::Image> temporal_pwm_frames(const support::Image& image, int slots,
                                                std::string_view strategy);

// The same images written into a caller's buffer, which is reused when it already is an "L" image
// of the input's size, so that a caller producing many of them touches fresh memory once. PWM
// frames come in two steps: the levels of an image once, then each sub-frame from the levels with
// its slot's rank (`temporal_pwm_slot_ranks`).
void spatial_halftone_into(const support::Image& image, HalftoneAlgorithm algorithm,
                           support::Image& out);
void temporal_pwm_levels_into(const support::Image& image, int slots, support::Image& levels);
void temporal_pwm_frame_into(const support::Image& levels, int rank, support::Image& out);

// The time average the slots can realise, as an 8-bit gray image.
support::Image temporal_pwm_average_preview(const support::Image& image, int slots = 8);

// The result of expanding a sequence for the controller.
struct PreparedIntensitySequence {
  // 8-bit gray images indexed by the rows' pattern_index.
  std::vector<std::shared_ptr<const support::Image>> images;
  // The physical rows.
  std::vector<PatternLUTEntry> entries;
  int logical_frame_count = 0;
  int physical_frame_count = 0;
  IntensityOutputMode mode = IntensityOutputMode::NATIVE;

  // Sum of exposure and dark time over the physical rows.
  std::int64_t cycle_us() const;
};

// A sequence's footprint under a policy, without rasterising anything.
struct IntensitySequenceEstimate {
  int logical_frames = 0;
  int physical_frames = 0;
  int unique_pattern_bits = 0;
  // Sum of exposure and dark time of the logical rows; the PWM split keeps it.
  std::int64_t cycle_us = 0;

  bool operator==(const IntensitySequenceEstimate&) const = default;
};

// Raises ValueError when the policy is invalid, there are no rows, a PWM row is too short for its
// sub-frames, or the sequence needs more LUT rows or bit planes than the DLP6500 holds.
IntensitySequenceEstimate estimate_intensity_sequence(
    const std::vector<PatternLUTEntry>& entries, const IntensityOutputConfig& config,
    std::int64_t minimum_1bit_exposure_us = DLP6500_FULL_ARRAY_MIN_EXPOSURE_US);

// Where one image of a prepared sequence comes from: the frame of pattern `pattern_index` as it is
// (native), its halftone (spatial halftone) or its sub-frame `pwm_slot` (temporal PWM).
struct PreparedImageSource {
  std::int64_t pattern_index = 0;
  int pwm_slot = -1;
  bool operator==(const PreparedImageSource&) const = default;
};

// What preparing gives, told without a single pixel: the source of each output image and the
// physical rows. Its checks and messages are those of `prepare_intensity_sequence`, in the same
// order, for `image_count` patterns.
struct IntensitySequencePlan {
  std::vector<PreparedImageSource> sources;
  std::vector<PatternLUTEntry> entries;
  int logical_frame_count = 0;
  int physical_frame_count = 0;
  IntensityOutputMode mode = IntensityOutputMode::NATIVE;
};

IntensitySequencePlan plan_intensity_sequence(
    std::size_t image_count, const std::vector<PatternLUTEntry>& entries,
    const IntensityOutputConfig& config,
    std::int64_t minimum_1bit_exposure_us = DLP6500_FULL_ARRAY_MIN_EXPOSURE_US);

// Turns the patterns' 8-bit frames and the logical rows into the images and physical rows the
// controller plays. Each pattern is halftoned or PWM-expanded once, however many rows use it.
PreparedIntensitySequence prepare_intensity_sequence(
    const std::vector<std::shared_ptr<const support::Image>>& images,
    const std::vector<PatternLUTEntry>& entries, const IntensityOutputConfig& config,
    std::int64_t minimum_1bit_exposure_us = DLP6500_FULL_ARRAY_MIN_EXPOSURE_US);

}  // namespace dlpc900
