#pragma once
// The controller's Pattern Display LUT: device rows (0x1A34), the LUT configuration (0x1A31) and
// the reorder of rows already installed (0x1A32). Pure byte codecs; the command set sends them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dlpc900/pattern.hpp"

namespace dlpc900 {

inline constexpr std::uint16_t CMD_PATTERN_LUT_CONFIGURATION = 0x1A31;
inline constexpr std::uint16_t CMD_PATTERN_LUT_REORDER = 0x1A32;
inline constexpr std::uint16_t CMD_PATTERN_LUT_DEFINITION = 0x1A34;
// Device rows 0..399.
inline constexpr int DLP6500_MAX_LUT_ENTRIES = 400;
inline constexpr int DLP6500_MAX_LUT_REORDER_ENTRIES = 512;
inline constexpr int PATTERN_LUT_DEFINITION_BYTES = 12;

// The fields of one device row, with their defaults.
struct PatternDisplayLUTDefinitionFields {
  int lut_index = 0;
  std::int64_t exposure_us = 0;
  int bit_depth = 1;
  LEDChannel led_select = LEDChannel::BLUE;
  bool wait_for_trigger = false;
  bool clear_after_exposure = true;
  std::int64_t dark_time_us = 0;
  // Suppresses the TRIG_OUT_2 pulse of this row.
  bool disable_trigger2 = false;
  // Uploaded 24-bit image and the first of its bit planes that the row shows.
  int image_pattern_index = 0;
  int bit_position = 0;
  bool extended_bit_depth = false;
  // The 1-bit minimum of the active block load; depths 2..8 use their table value.
  int minimum_exposure_us = DLP6500_FULL_ARRAY_MIN_EXPOSURE_US;

  bool operator==(const PatternDisplayLUTDefinitionFields&) const = default;
};

// One row of the controller's Pattern Display LUT. Immutable and valid once constructed:
//   PatternDisplayLUTDefinition({.lut_index = 0, .exposure_us = 50000})
class PatternDisplayLUTDefinition {
 public:
  // Throws ValueError naming the first rule broken.
  explicit PatternDisplayLUTDefinition(const PatternDisplayLUTDefinitionFields& fields);

  const PatternDisplayLUTDefinitionFields& fields() const { return f_; }
  int lut_index() const { return f_.lut_index; }
  std::int64_t exposure_us() const { return f_.exposure_us; }
  int bit_depth() const { return f_.bit_depth; }
  LEDChannel led_select() const { return f_.led_select; }
  bool wait_for_trigger() const { return f_.wait_for_trigger; }
  bool clear_after_exposure() const { return f_.clear_after_exposure; }
  std::int64_t dark_time_us() const { return f_.dark_time_us; }
  bool disable_trigger2() const { return f_.disable_trigger2; }
  int image_pattern_index() const { return f_.image_pattern_index; }
  int bit_position() const { return f_.bit_position; }
  bool extended_bit_depth() const { return f_.extended_bit_depth; }
  int minimum_exposure_us() const { return f_.minimum_exposure_us; }

  // The 12-byte 0x1A34 payload.
  std::vector<std::uint8_t> to_bytes() const;

  bool operator==(const PatternDisplayLUTDefinition&) const = default;

 private:
  PatternDisplayLUTDefinitionFields f_;
};

// The 6-byte 0x1A31 payload: row count, then the number of patterns to display (0 repeats the
// LUT continuously).
std::vector<std::uint8_t> encode_lut_configuration(
    int num_entries, bool repeat = true,
    std::optional<std::int64_t> num_patterns_to_display = std::nullopt);

// The 0x1A32 payload: index count, pattern count as for the configuration, then each device row
// index. Repeated indices are allowed.
std::vector<std::uint8_t> encode_lut_reorder(
    std::span<const int> pattern_indices, bool repeat = true,
    std::optional<std::int64_t> num_patterns_to_display = std::nullopt);

}  // namespace dlpc900
