#pragma once
// The DMD block load: which horizontal strip of the DLP6500's 15 row blocks takes 1-bit pattern
// updates, and the exposure limits that follow from it. The project file, the sequence checks and
// the run transactions all read the limits here, so they cannot drift apart.

#include <cstdint>
#include <span>

#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr int DLP6500_DMD_BLOCKS = 15;
inline constexpr int DLP6500_ROWS_PER_BLOCK = 72;
inline constexpr int DLP6500_WIDTH = 1920;
inline constexpr int DLP6500_HEIGHT = DLP6500_DMD_BLOCKS * DLP6500_ROWS_PER_BLOCK;

// Least 1-bit exposure in µs by number of active blocks 1..15.
inline constexpr IntKeyTable<1, 15> DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US{
    {24, 45, 45, 45, 48, 54, 60, 66, 72, 78, 84, 90, 96, 101, 105}};

// The project's block-load choice. Immutable and valid once constructed. The expert strip is kept
// (and validated) while disabled, so the operator can switch the feature off and on again without
// retyping it; disabled always means the full array.
class DmdBlockLoadConfig {
 public:
  // Throws ValueError (Chinese operator texts).
  explicit DmdBlockLoadConfig(bool enabled = false, std::int64_t start_block = 0,
                              std::int64_t block_count = DLP6500_DMD_BLOCKS);

  bool enabled() const { return enabled_; }
  int start_block() const { return start_block_; }
  int block_count() const { return block_count_; }

  int effective_start_block() const { return enabled_ ? start_block_ : 0; }
  int effective_block_count() const { return enabled_ ? block_count_ : DLP6500_DMD_BLOCKS; }
  bool reduced() const { return effective_block_count() < DLP6500_DMD_BLOCKS; }
  int minimum_1bit_exposure_us() const {
    return DLP6500_BLOCK_LOAD_MIN_EXPOSURE_US.at(effective_block_count());
  }
  int first_active_row() const { return effective_start_block() * DLP6500_ROWS_PER_BLOCK; }
  int active_row_count() const { return effective_block_count() * DLP6500_ROWS_PER_BLOCK; }
  int active_mirror_count() const { return DLP6500_WIDTH * active_row_count(); }
  int last_active_row() const { return first_active_row() + active_row_count() - 1; }

  // {"enabled", "start_block", "block_count"} in that order.
  support::Map to_dict() const;
  // A mapping or null. Missing keys take the defaults; "enabled" is read by truth value and the
  // counts are converted to whole numbers (a text that is no whole number fails in conversion).
  static DmdBlockLoadConfig from_dict(const support::Value& data);

  bool operator==(const DmdBlockLoadConfig&) const = default;

 private:
  bool enabled_;
  int start_block_;
  int block_count_;
};

// Least legal exposure of one device row of `bit_depth` 1..8 under a block-load choice (the full
// array by default). Depths 2..8 do not depend on the block load.
int minimum_exposure_us(int bit_depth, const DmdBlockLoadConfig& config = DmdBlockLoadConfig());
// `config` is a mapping of the record's fields, or null for the full array.
int minimum_exposure_us(int bit_depth, const support::Value& config);

// Checks physical sequence rows against a block-load choice and returns the resolved choice.
// Throws ValueError with the operator texts.
DmdBlockLoadConfig validate_block_load_sequence(
    std::span<const PatternLUTEntry> entries,
    const DmdBlockLoadConfig& config = DmdBlockLoadConfig());
DmdBlockLoadConfig validate_block_load_sequence(std::span<const PatternLUTEntry> entries,
                                                const support::Value& config);

}  // namespace dlpc900
