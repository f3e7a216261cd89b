/*
 * Keeps a lock-guarded record of resident image keys and default LUT rows, and turns it into a
 * reuse decision for the next run. Rows and images are compared by derived keys: LUT payload bytes
 * for rows, a digest for images. A successful mark makes the record valid, planning reads it, and
 * invalidation empties it and moves the epoch on, which defeats a mark still carrying the older
 * epoch.
 */
#include "dlpc900/workflow_residency.hpp"

#include <map>

#include "dlpc900/support/hashing.hpp"

namespace dlpc900::workflow {

std::vector<std::uint8_t> _lut_semantic_key(const PatternDisplayLUTDefinition& definition) {
  std::vector<std::uint8_t> payload = definition.to_bytes();
  // The first two bytes hold the LUT index; left in, a row moved to another position would never
  // match and no reorder would be found.
  payload.erase(payload.begin(), payload.begin() + 2);
  return payload;
}

std::string _resident_image_key(std::string_view domain, const EncodedOTFImage& encoded) {
  support::Sha256 hash;
  hash.update(domain);
  // The NUL separates the two inputs, so text moved from the end of the domain to the start of the
  // blob changes the digest.
  const std::uint8_t nul = 0;
  hash.update(std::span<const std::uint8_t>(&nul, 1));
  hash.update(encoded.blob());
  return hash.hexdigest();
}

std::int64_t OTFDeviceResidency::connection_generation() const {
  std::lock_guard lock(mutex_);
  return connection_generation_;
}

std::int64_t OTFDeviceResidency::begin_connection() {
  std::lock_guard lock(mutex_);
  ++connection_generation_;
  // Locks mutex_ a second time on this thread, which is why the mutex has to be recursive.
  invalidate("USB connected/reconnected");
  return connection_generation_;
}

std::int64_t OTFDeviceResidency::invalidate(const std::string& reason) {
  std::lock_guard lock(mutex_);
  valid_ = false;
  image_keys_.clear();
  default_definitions_.clear();
  last_invalidation_reason_ = reason;
  return ++epoch_;
}

std::int64_t OTFDeviceResidency::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

OTFReuseDecision OTFDeviceResidency::plan(
    std::span<const std::string> image_keys,
    std::span<const PatternDisplayLUTDefinition> definitions) const {
  std::lock_guard lock(mutex_);
  // The four-iterator std::equal also compares lengths, so a missing, extra or reordered image
  // falls back to the default full_upload.
  if (!valid_ ||
      !std::equal(image_keys.begin(), image_keys.end(), image_keys_.begin(), image_keys_.end()))
    return {};
  // Equal rows at several positions: the lowest index wins (emplace keeps the first).
  std::map<std::vector<std::uint8_t>, int> index_by_key;
  for (const PatternDisplayLUTDefinition& row : default_definitions_)
    index_by_key.emplace(_lut_semantic_key(row), row.lut_index());
  OTFReuseDecision decision{.mode = "lut_reorder"};
  for (const PatternDisplayLUTDefinition& row : definitions) {
    auto found = index_by_key.find(_lut_semantic_key(row));
    // One unknown row drops the indices gathered so far. With resident rows A, B, C at 0, 1, 2, a
    // request for C, A, A yields {2, 0, 0}, while C, D yields lut_only.
    if (found == index_by_key.end()) return {.mode = "lut_only"};
    decision.reorder_indices.push_back(found->second);
  }
  return decision;
}

bool OTFDeviceResidency::mark_default_lut(std::span<const std::string> image_keys,
                                          std::span<const PatternDisplayLUTDefinition> definitions,
                                          std::optional<std::int64_t> planned_epoch) {
  std::lock_guard lock(mutex_);
  // Planned in epoch 4 and invalidated to 5 in between: the mark is refused and the record stays
  // empty.
  if (planned_epoch && *planned_epoch != epoch_) return false;
  image_keys_.assign(image_keys.begin(), image_keys.end());
  default_definitions_.assign(definitions.begin(), definitions.end());
  valid_ = true;
  return true;
}

support::Map OTFDeviceResidency::snapshot() const {
  std::lock_guard lock(mutex_);
  support::List keys;
  for (const std::string& key : image_keys_) keys.push_back(key);
  return {{"connection_generation", connection_generation_},
          {"valid", valid_},
          {"image_keys", std::move(keys)},
          {"default_lut_entries", static_cast<std::int64_t>(default_definitions_.size())},
          {"last_invalidation_reason", last_invalidation_reason_}};
}

}  // namespace dlpc900::workflow
