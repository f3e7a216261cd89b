#pragma once
// Application-level sequence rows and the DLP6500 exposure limits.
//
// A `PatternLUTEntry` is what the operator edits and the project stores; it points into the
// project's pattern list and has no wire form. The controller's own rows are
// `PatternDisplayLUTDefinition` (otf_lut.hpp); a sequence compile turns one into the other.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dlpc900/errors.hpp"

namespace dlpc900 {

// A table keyed by a contiguous range of small whole numbers (bit depths, block counts).
template <int First, int Last>
class IntKeyTable {
 public:
  static constexpr int first_key = First;
  static constexpr int last_key = Last;

  constexpr explicit IntKeyTable(std::array<int, Last - First + 1> values) : values_(values) {}

  constexpr bool contains(std::int64_t key) const { return key >= First && key <= Last; }
  // Throws KeyError for a key outside the table.
  constexpr int at(std::int64_t key) const {
    if (!contains(key)) throw KeyError(std::to_string(key));
    return values_[static_cast<size_t>(key - First)];
  }

 private:
  std::array<int, Last - First + 1> values_;
};

inline constexpr int MAX_LUT_ENTRIES = 400;
inline constexpr std::int64_t MAX_EXPOSURE_US = 16777215;
inline constexpr std::int64_t MAX_DARK_TIME_US = 16777215;
inline constexpr std::int64_t MAX_PATTERN_INDEX = 16777215;
// With one active DMD block.
inline constexpr int MIN_EXPOSURE_US_1BIT = 24;
// 1-bit minimum with all 15 DMD blocks active.
inline constexpr int DLP6500_FULL_ARRAY_MIN_EXPOSURE_US = 105;

// Least exposure in µs by bit depth 1..8. The 1-bit value is the one-block minimum; the block load
// decides the 1-bit minimum that actually applies (block_load.hpp).
inline constexpr IntKeyTable<1, 8> DLP6500_MIN_EXPOSURE_US{
    {24, 304, 394, 823, 1215, 1487, 1998, 4046}};

// How the sequencer advances to a row.
enum class TriggerType : int {
  INTERNAL = 0,
  EXTERNAL_POSITIVE = 1,
  EXTERNAL_NEGATIVE = 2,
  NO_TRIGGER = 3,
};

// The label the sequence table shows.
const char* trigger_type_label(TriggerType type);
// The member's name, e.g. "EXTERNAL_POSITIVE", as plans and stored run forms write it.
const char* trigger_type_member_name(TriggerType type);
// Whether the row waits for a TRIG_IN_1 edge.
constexpr bool is_external(TriggerType type) {
  return type == TriggerType::EXTERNAL_POSITIVE || type == TriggerType::EXTERNAL_NEGATIVE;
}

// LED bit flags; combined masks are 0..7.
enum class LEDChannel : int { NONE = 0, RED = 1, GREEN = 2, BLUE = 4 };

constexpr LEDChannel operator|(LEDChannel a, LEDChannel b) {
  return static_cast<LEDChannel>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr LEDChannel operator&(LEDChannel a, LEDChannel b) {
  return static_cast<LEDChannel>(static_cast<int>(a) & static_cast<int>(b));
}
constexpr int led_mask(LEDChannel channels) { return static_cast<int>(channels); }

// The fields of one application row, in their stored order, with their defaults.
struct PatternLUTEntryFields {
  std::int64_t pattern_index = 0;
  std::int64_t exposure_us = 0;
  std::int64_t dark_time_us = 0;
  int bit_depth = 1;
  LEDChannel led_select = LEDChannel::BLUE;
  TriggerType trigger_type = TriggerType::INTERNAL;
  bool invert_pattern = false;
  // Older options that the sequence compile refuses.
  bool insert_black_frame = false;
  bool buffer_swap = false;
  // Metadata for hardware sync plans; not part of the device row.
  bool trigger_out_1 = false;
  bool clear_after_exposure = true;
  bool disable_trigger2 = false;
  // Setpoint for an external light source; never sent to the controller.
  std::optional<double> external_light_percent;
  bool capture_camera = false;
  std::optional<int> daq_marker;

  bool operator==(const PatternLUTEntryFields&) const = default;
};

// One row of the operator's sequence table. Mutable; validated on construction, so a changed
// copy made through the constructor is validated again:
//   PatternLUTEntry row({.pattern_index = 0, .exposure_us = 50000});
//   auto changed = row.fields(); changed.bit_depth = 8; PatternLUTEntry(changed);
// A sequence holds at most MAX_LUT_ENTRIES rows; the sequence's owners enforce that, not the row.
struct PatternLUTEntry : PatternLUTEntryFields {
  explicit PatternLUTEntry(const PatternLUTEntryFields& fields);

  // Throws ValueError naming the first rule broken.
  void validate() const;
  const PatternLUTEntryFields& fields() const { return *this; }

  // An application row has no wire form: always throws DmdNotSupportedError.
  [[noreturn]] void to_bytes() const;
};

}  // namespace dlpc900
