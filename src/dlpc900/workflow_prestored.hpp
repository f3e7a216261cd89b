#pragma once
// Images from the controller's Flash on the DMD: one image shown and left there with the
// sequencer stopped, or a LUT of Flash images installed and started. Read and display only: these
// never enter programming mode and never erase or write Flash. Each is one guarded transaction
// without a rollback (the controller may stay stopped in whatever mode the failing step reached),
// except that a sequence failing after its Start is stopped on a best-effort basis so that a
// failed run never leaves the mirrors lit; its error then carries the outcome of that Stop as its
// recovery status (unconfirmed, with the failed Stop as its note, when the Stop could not be
// sent).
//
// Threads: the device worker only, one transaction at a time. `before_start` runs on it and may
// block it.

#include <functional>
#include <optional>
#include <span>

#include "dlpc900/prestored.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_guard.hpp"

namespace dlpc900::workflow {

struct PreStoredRunResult {
  DisplayMode display_mode = DisplayMode::PRE_STORED;
  // false after a single-image display, true after a started sequence.
  bool sequencer_running = false;
  // 1 for a single image, the LUT rows of a sequence.
  int pattern_count = 0;
  // The Flash image read back after a single-image display; absent for a sequence.
  std::optional<int> loaded_image_index;
  // The last settled hardware status.
  StatusFlags hardware_status;

  bool operator==(const PreStoredRunResult&) const = default;
};

// Shows Flash image `image_index` (0..255) and leaves the sequencer stopped.
PreStoredRunResult show_pre_stored_image(DLPC900& dmd, int image_index, RunClock clock = {});

struct PreStoredSequenceOptions {
  // true: the rows repeat continuously; false: one pass.
  bool repeat = true;
  // Called right before Pattern Start; throwing refuses the start (the LUT stays installed). The
  // frames it answers are sent to the board as the LUT's pattern count.
  BeforeStartStep before_start;
  RunClock clock;
};

// Installs one LUT row per pattern (row i shows the pattern's Flash image) and starts it.
PreStoredRunResult run_pre_stored_sequence(DLPC900& dmd, std::span<const PreStoredPattern> patterns,
                                           const PreStoredSequenceOptions& options = {});

}  // namespace dlpc900::workflow
