#pragma once
// One pattern on the DMD, kept there: upload one encoded 1920 x 1080 image, install a one-row
// LUT that shows its bit plane 0, start the sequencer and prove that it runs with a clean
// hardware status. One guarded transaction: every write is followed by an error read, mode and
// block settings are read back, and a failure from the guarded part on is rolled back to a
// stopped controller before the error (carrying its recovery status) is raised.
//
// Threads: the device worker only. `progress` runs on it inside the upload with the transport's
// I/O lock held; `cancel_event` is requested from any thread; `before_start` runs on it without
// the I/O lock and may block it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "dlpc900/otf.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "dlpc900/workflow_residency.hpp"

namespace dlpc900::workflow {

// What an On-The-Fly run that was confirmed running leaves behind.
struct OTFRunResult {
  std::int64_t transferred_bytes = 0;
  std::int64_t chunk_count = 0;
  DisplayMode display_mode = DisplayMode::PATTERN_ON_THE_FLY;
  bool sequencer_running = false;
  StatusFlags hardware_status;
  int pattern_count = 1;
  int image_count = 1;
  std::vector<std::string> compression_names;
  std::string reuse_mode = "full_upload";
  std::int64_t connection_generation = 0;
  std::int64_t encoded_bytes = 0;
  std::int64_t uncompressed_bytes = 0;
  OTFStageTimings timings;
  // How the board plays the LUT the run installed, without the count a limit may have added for
  // this run: what a later Start of the resident sequence configures again.
  LutPlayback lut_playback;
};

struct SingleFrameOptions {
  // Image-memory slot to load.
  int image_index = 0;
  // true: the row repeats continuously; false: it is shown once.
  bool repeat = true;
  // (sent bytes, total bytes), throttled by the upload; must return quickly and leave the
  // controller alone.
  std::function<void(std::size_t, std::size_t)> progress;
  std::stop_token cancel_event;
  // The record of what sits in the controller's image memory, shared with the GUI thread.
  std::shared_ptr<OTFDeviceResidency> residency;
  // Called right before Pattern Start; throwing refuses the start (the run is rolled back). The
  // frames it answers are sent to the board as the row's pattern count.
  BeforeStartStep before_start;
  double encode_duration_ms = 0.0;
  // Start of the caller's measurement on the run clock.
  std::optional<std::int64_t> software_started_ns;
  RunClock clock;
};

OTFRunResult run_single_frame_otf(DLPC900& dmd, const EncodedOTFImage& encoded,
                                  const PatternDisplayLUTDefinition& definition,
                                  const SingleFrameOptions& options = {});

}  // namespace dlpc900::workflow
