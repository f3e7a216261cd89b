#pragma once
// What a sequence of the editor's patterns will do to the sample, in the terms the safety limits
// judge: the conservative run estimate (peak DMD intensity from the rendered frames, cycle dose
// from the measured optical calibrations, trusted only when every LED that every lit ROI of every
// frame receives is covered by a matching verified calibration measured at the current the board
// runs that LED at) and the one-line dose summary under the sequence table.
//
// Threads: the GUI thread, which waits while the pixel workers render the patterns of an estimate;
// the patterns are read, never changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/optics.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/safety.hpp"

namespace dlpc900 {

// The current code each LED of the board was last confirmed to run at; nothing where it is not
// known.
struct LedCurrents {
  std::optional<std::int64_t> red;
  std::optional<std::int64_t> green;
  std::optional<std::int64_t> blue;

  // Of RED, GREEN or BLUE; nothing for anything else.
  std::optional<std::int64_t> of(LEDChannel led) const;
};

// The project's measured profiles, its default profile id (an ROI's own id wins) and the LED
// currents of the board. A profile prices light only at the current it was measured at.
struct OpticalContext {
  const std::vector<domain::OpticalCalibration>* calibrations = nullptr;
  std::string default_calibration_id;
  LedCurrents led_currents;
};

// The board LED a profile was measured with: RED, GREEN or BLUE by name, any case; nothing for
// another light path.
std::optional<LEDChannel> profile_led(const domain::OpticalCalibration& profile);
// "红", "绿" or "蓝", as the operator's texts name the board's LEDs.
std::string led_display_name(LEDChannel led);

// Enabled with its polarity on.
bool roi_is_active(const pattern_model::ROI& roi);

// The profile an ROI resolves to, or nothing.
const domain::OpticalCalibration* calibration_for_roi(const pattern_model::ROI& roi,
                                                      const OpticalContext& optics);

// The irradiance (mW/mm²) an active ROI receives in a row by the rule that prices its dose: the
// sum over the LEDs the row lights; nothing when the ROI is not calibrated for all of them.
std::optional<double> roi_irradiance(const pattern_model::ROI& roi, const PatternLUTEntry& row,
                                     const IntensityOutputConfig& strategy,
                                     const OpticalContext& optics);

// What a run's estimate rests on besides the external light level and the optical calibrations.
// Those two can change between a run and a later start of the content it left on the board, so
// resident content keeps this and every start draws its estimate from it with the light and the
// calibrations in force at that start.
struct SafetyEstimateBasis {
  std::vector<PatternLUTEntry> rows;
  IntensityOutputConfig strategy;
  bool repeat = false;
  // The share of full light on the brightest mirror, from the frames as they went out.
  double max_dmd_intensity_percent = 0.0;
  // Content drawn in the editor prices its dose from its ROIs. A raster or flash content claims no
  // dose, so dose limits refuse it.
  bool prices_dose = false;
  // By pattern index: the designs the rows show (null where no row shows one) and whether each
  // rendered frame lights any mirror. Whoever keeps a basis beyond the moment gives it copies, so
  // that later edits in the editor do not reach it.
  std::vector<std::shared_ptr<const pattern_model::Pattern>> designs;
  std::vector<bool> frame_lit;

  // Raises what estimate_run_safety raises.
  SafetyRunEstimate estimate(const OpticalContext& optics, double external_light_percent) const;
};

// Renders each referenced pattern once. ValueError "序列引用了不存在的图案 <index>" for a row
// outside the pattern list, and whatever the first failing render raises. The output orientation
// only moves the pixels of a whole frame (mirrors and the half turn), so the frame's darkest and
// brightest gray, and with them the estimate, are the same in every orientation: it is no argument.
SafetyEstimateBasis sequence_safety_basis(
    const std::vector<std::shared_ptr<const pattern_model::Pattern>>& patterns,
    const std::vector<PatternLUTEntry>& rows, const IntensityOutputConfig& strategy, bool repeat);

// The basis of the rows over the patterns, estimated at once.
SafetyRunEstimate estimate_sequence_safety(const std::vector<pattern_model::PatternPtr>& patterns,
                                           const std::vector<PatternLUTEntry>& rows,
                                           const IntensityOutputConfig& strategy, bool repeat,
                                           const OpticalContext& optics,
                                           double external_light_percent);

struct OpticalSummaryLine {
  std::string text;
  bool warning = false;
};

// The dose line for the rows (no rows: the hint to add some).
OpticalSummaryLine sequence_optical_summary(const std::vector<pattern_model::PatternPtr>& patterns,
                                            const std::vector<PatternLUTEntry>& rows,
                                            const IntensityOutputConfig& strategy,
                                            const OpticalContext& optics);

}  // namespace dlpc900
