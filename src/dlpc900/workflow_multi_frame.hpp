#pragma once
// Multi-frame On-The-Fly sequences: compile the operator's rows into packed composites and device
// LUT rows, hold one logical frame, and run a compiled sequence as one guarded transaction.
//
// The transaction keeps the one safe order Stop -> display mode -> block load -> TRIG_IN_1 -> LUT
// -> upload -> Start. It reuses images already resident in the controller (LUT only, or a single
// reorder) unless told not to, uploads composites from the last index down to 0 (the order the
// controller's image loader requires), and rolls any failure after its first write back to a
// stopped controller with TRIG_IN_1 and the full array restored where needed. Failures are
// reported under the stage where they happened.
//
// Threads: the device worker only. `progress` runs on it inside the upload with the transport's
// I/O lock held; `cancel_event` is requested from any thread; `before_start` runs on it without
// the I/O lock and may block it. The residency record and the encoding cache guard themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/otf.hpp"
#include "dlpc900/otf_cache.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/otf_packing.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/trigger.hpp"
#include "dlpc900/workflow_guard.hpp"
#include "dlpc900/workflow_residency.hpp"
#include "dlpc900/workflow_single_frame.hpp"

namespace dlpc900::workflow {

struct CompiledOTFSequence {
  // Image index = position.
  std::vector<EncodedOTFImage> images;
  // Device LUT rows in playback order, LUT index = position.
  std::vector<PatternDisplayLUTDefinition> definitions;
  bool repeat = true;
  int total_pattern_bits = 0;
  // One content key per composite, for residency.
  std::vector<std::string> image_cache_keys;

  // Header plus data of every image.
  std::int64_t total_bytes() const;
};

struct CompileOptions {
  // The project's block load; absent: the full array.
  std::optional<DmdBlockLoadConfig> block_load;
  OTFEncodingCache* encoding_cache = nullptr;
  // "auto", "uncompressed" or "rle".
  std::string compression_mode = "auto";
};

// Packs the distinct (pattern, depth, inversion) triples of `entries` (sorted by pattern index,
// depth, then not-inverted first) and writes one device row per application row. Every failure
// is a ValueError.
CompiledOTFSequence compile_otf_sequence(
    const std::vector<std::shared_ptr<const support::Image>>& pattern_images,
    const std::vector<PatternLUTEntry>& entries, bool repeat, const CompileOptions& options = {});

// What compiling `entries` over `image_count` images of the DMD's size gives before any pixel is
// read: the checks of `compile_otf_sequence` and of its packing, in the same order and with the
// same messages; the distinct (image, depth, inversion) triples in packing order with where each
// lands; and the device rows.
struct OTFSequencePlan {
  struct Item {
    std::int64_t image_index = 0;
    int bit_depth = 1;
    bool invert = false;
    OTFPatternLocation location;
  };
  // Sorted by image index, depth, then not inverted first; composite by composite.
  std::vector<Item> items;
  int composite_count = 0;
  int total_pattern_bits = 0;
  std::vector<PatternDisplayLUTDefinition> definitions;
  // As `normalize_compression_mode` gives it.
  std::string compression_mode;
};

OTFSequencePlan plan_otf_sequence(std::size_t image_count,
                                  const std::vector<PatternLUTEntry>& entries,
                                  const CompileOptions& options = {});

// A repeating sequence that holds rows first_definition .. + definition_count - 1 on the DMD until
// the next command, with every image of `compiled` (so resident images are reused).
CompiledOTFSequence make_hold_frame_sequence(const CompiledOTFSequence& compiled,
                                             int first_definition, int definition_count = 1);

struct MultiFrameOptions {
  // (sent bytes, total bytes) over all composites of the upload; must return quickly and leave
  // the controller alone.
  std::function<void(std::size_t, std::size_t)> progress;
  std::stop_token cancel_event;
  // Called right before Pattern Start; throwing refuses the start (the run is rolled back). The
  // frames it answers are sent to the board as the LUT's pattern count.
  BeforeStartStep before_start;
  std::shared_ptr<OTFDeviceResidency> residency;
  double encode_duration_ms = 0.0;
  std::optional<std::int64_t> software_started_ns;
  // Never reuse resident images or LUT (measurements).
  bool force_full_upload = false;
  // The DMD block selection for this run; absent: the full array.
  std::optional<DmdBlockLoadConfig> block_load;
  // The TRIG_IN_1 delay and edge the rows need; absent when no row waits for a trigger.
  std::optional<TriggerInput1Config> trigger_input_1;
  // The operator enabled trigger acceptance, so the run may write TRIG_IN_1.
  bool trigger_write_accepted = false;
  RunClock clock;
  ControllerCapabilities capabilities;
};

OTFRunResult run_multi_frame_otf(DLPC900& dmd, const CompiledOTFSequence& compiled,
                                 const MultiFrameOptions& options = {});

// The retired sequence entry point: always DmdNotSupportedError, nothing is sent.
[[noreturn]] void run_otf_sequence(DLPC900& dmd,
                                   const std::vector<std::vector<std::uint8_t>>& rasters,
                                   const std::vector<PatternLUTEntry>& entries, bool repeat = true,
                                   bool skip_validation = false);

}  // namespace dlpc900::workflow
