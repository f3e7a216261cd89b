#pragma once
// The device-worker jobs behind the editor's sequence run and software-step hold: render the
// editor's patterns, apply the gray-level strategy, pack and compile the sequence, then hand it to
// the guarded multi-frame transaction.
//
// Everything a job reads is a copy taken at submission (`snapshot_patterns`, the rows, the
// strategy and the block load by value): the editor keeps rendering and editing its own pattern
// objects on the GUI thread while the job runs.
//
// Threads: the jobs run on the device worker only. The external-trigger evidence token they check
// guards itself (workflow_outcomes.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/otf_cache.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_multi_frame.hpp"
#include "dlpc900/workflow_residency.hpp"

namespace dlpc900 {

using PatternSnapshot = std::vector<std::shared_ptr<const pattern_model::Pattern>>;

// Independent copies of the editor's live patterns, safe to render on another thread.
PatternSnapshot snapshot_patterns(const std::vector<pattern_model::PatternPtr>& patterns);

struct EditorRunOptions {
  bool repeat = true;
  // Absent: the default strategy.
  std::optional<IntensityOutputConfig> strategy;
  std::optional<DmdBlockLoadConfig> block_load;
  // TRIG_IN_1 delay the trigger page asks for, and whether the run may write it.
  std::int64_t trigger_input_1_delay_us = 105;
  bool trigger_write_accepted = false;
  OutputOrientation output_orientation = OutputOrientation::ORIGINAL;
  workflow::BeforeStartStep before_start;
  // Must outlive the job (the window shares it with every queued job).
  OTFEncodingCache* encoding_cache = nullptr;
  std::shared_ptr<workflow::OTFDeviceResidency> residency;
  // Start of the operator's request on the monotonic clock; absent: when the job starts.
  std::optional<std::int64_t> software_started_ns;
  std::function<void(std::size_t, std::size_t)> progress;
  std::stop_token cancel_event;
};

// The compile step of a run, without the controller: every pattern rendered with the output
// orientation, the strategy applied and the result packed into composites and device rows. Uses
// the strategy, block load, orientation and encoding cache of `options`.
workflow::CompiledOTFSequence compile_editor_sequence(const PatternSnapshot& patterns,
                                                      const std::vector<PatternLUTEntry>& rows,
                                                      const EditorRunOptions& options);

// Compiles every row of `rows` over `patterns` and runs the result. Rows waiting for TRIG_IN_1
// need the accepted external-trigger evidence for exactly this request (rows, repeat flag, delay)
// bound before submission; without it nothing reaches the controller.
workflow::OTFRunResult _compile_and_run_editor_sequence(DLPC900& dmd,
                                                        const PatternSnapshot& patterns,
                                                        const std::vector<PatternLUTEntry>& rows,
                                                        const EditorRunOptions& options);

// Compiles logical frame `frame_index` alone (every PWM sub-frame of it) and holds it on the DMD
// until the next command. Ignores the repeat flag, the TRIG_IN_1 settings and any evidence.
workflow::OTFRunResult _compile_and_hold_editor_frame(DLPC900& dmd, const PatternSnapshot& patterns,
                                                      const std::vector<PatternLUTEntry>& rows,
                                                      int frame_index,
                                                      const EditorRunOptions& options);

// The row a software step holds: a copy of `row` with its own timing only (internal trigger, no
// dark time, no clear, no TRIG_OUT_2, no camera capture, no DAQ marker).
PatternLUTEntry hold_frame_row(const PatternLUTEntry& row);

}  // namespace dlpc900
