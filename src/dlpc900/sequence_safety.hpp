#pragma once
// What a sequence of the editor's patterns will do to the sample, in the terms the safety limits
// judge: the conservative run estimate (peak DMD intensity from the rendered frames, cycle dose
// from the measured optical calibrations, trusted only when every lit ROI of every frame is
// covered by a matching verified calibration) and the one-line dose summary under the sequence
// table.
//
// Threads: the GUI thread, which waits while the pixel workers render the patterns of an estimate;
// the patterns are read, never changed.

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

// The project's measured profiles and its default profile id (an ROI's own id wins).
struct OpticalContext {
  const std::vector<domain::OpticalCalibration>* calibrations = nullptr;
  std::string default_calibration_id;
};

// Enabled with its polarity on.
bool roi_is_active(const pattern_model::ROI& roi);

// The profile an ROI resolves to, or nothing.
const domain::OpticalCalibration* calibration_for_roi(const pattern_model::ROI& roi,
                                                      const OpticalContext& optics);

// ValueError "序列引用了不存在的图案 <index>" for a row outside the pattern list; the other
// refusals are those of estimate_run_safety. The output orientation only moves the pixels of a
// whole frame (mirrors and the half turn), so the frame's darkest and brightest gray, and with them
// the estimate, are the same in every orientation: it is no argument.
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
