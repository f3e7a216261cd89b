#pragma once
// What the application believes sits in the controller's image memory during one USB connection:
// the uploaded images in index order and the LUT rows installed as the default LUT. The
// controller cannot list its memory, so every event that may discard or overwrite it must
// invalidate this record before a run reuses anything.
//
// Threads: the GUI thread (connection events, invalidations) and the device worker (the runs).
// Every operation holds the record's lock for its whole duration and calls nothing outside the
// record, so that lock is a leaf. A run's plan and its mark are two operations, and an
// invalidation from the GUI thread can land between them: every invalidation starts a new epoch,
// and a run marks only for the epoch it planned in, so such an invalidation is never undone.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/otf.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::workflow {

// How a run may reuse resident images: "full_upload", "lut_only" (images reused, LUT rewritten) or
// "lut_reorder" (a reorder over the resident default LUT, by `reorder_indices`).
struct OTFReuseDecision {
  std::string mode = "full_upload";
  std::vector<int> reorder_indices;
  bool operator==(const OTFReuseDecision&) const = default;
};

// A row's 0x1A34 payload without its LUT index: rows with equal keys display the same thing,
// whatever their position.
std::vector<std::uint8_t> _lut_semantic_key(const PatternDisplayLUTDefinition& definition);

// Lower-case hex SHA-256 of `domain`, a NUL byte and the image's header plus data. The single-frame
// run uses the domain "dlpc900-resident-single-v1", compiled sequences "dlpc900-resident-image-v1".
std::string _resident_image_key(std::string_view domain, const EncodedOTFImage& encoded);

class OTFDeviceResidency {
 public:
  OTFDeviceResidency() = default;
  OTFDeviceResidency(const OTFDeviceResidency&) = delete;
  OTFDeviceResidency& operator=(const OTFDeviceResidency&) = delete;

  // Number of USB connections begun so far; only grows.
  std::int64_t connection_generation() const;
  // Starts the next generation and forgets everything ("USB connected/reconnected").
  std::int64_t begin_connection();
  // Forgets the images and the default LUT, keeps `reason` as the last reason and starts a new
  // epoch, which it returns.
  std::int64_t invalidate(const std::string& reason);
  // The epoch now: a run reads it before it plans, or takes it from its own invalidation.
  std::int64_t epoch() const;
  OTFReuseDecision plan(std::span<const std::string> image_keys,
                        std::span<const PatternDisplayLUTDefinition> definitions) const;
  // Records copies of both and makes the record valid, unless `planned_epoch` is given and the
  // record was invalidated since then: what the run installed may already be gone, so the record
  // stays invalid. Returns whether the mark applied.
  bool mark_default_lut(std::span<const std::string> image_keys,
                        std::span<const PatternDisplayLUTDefinition> definitions,
                        std::optional<std::int64_t> planned_epoch = std::nullopt);
  // connection_generation, valid, image_keys, default_lut_entries, last_invalidation_reason.
  support::Map snapshot() const;

 private:
  mutable std::recursive_mutex mutex_;  // guards every field below
  std::int64_t connection_generation_ = 0;
  std::int64_t epoch_ = 0;  // one more with every invalidation
  bool valid_ = false;
  std::vector<std::string> image_keys_;
  std::vector<PatternDisplayLUTDefinition> default_definitions_;
  std::string last_invalidation_reason_ = "not connected";
};

}  // namespace dlpc900::workflow
