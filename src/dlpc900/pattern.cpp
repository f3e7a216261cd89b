/*
 * Checks the operator's sequence rows and names the trigger types. Constructing a row copies the
 * fields and then validates them, so a row that breaks a rule never comes into being. The checks
 * run in a fixed order and the first broken rule throws, which decides the message the caller
 * gets.
 */
#include "dlpc900/pattern.hpp"

#include <cmath>

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::format;

const char* trigger_type_label(TriggerType type) {
  switch (type) {
    case TriggerType::INTERNAL:
      return "内部定时";
    case TriggerType::EXTERNAL_POSITIVE:
      return "等待 TRIG_IN_1 上升沿";
    case TriggerType::EXTERNAL_NEGATIVE:
      return "等待 TRIG_IN_1 下降沿";
    case TriggerType::NO_TRIGGER:
      return "连续（不等待触发）";
  }
  // The switch has no default, so this is reached only by a value cast from outside the
  // enumerators, such as 7.
  throw ValueError(format("%d is not a valid TriggerType", static_cast<int>(type)));
}

const char* trigger_type_member_name(TriggerType type) {
  switch (type) {
    case TriggerType::INTERNAL:
      return "INTERNAL";
    case TriggerType::EXTERNAL_POSITIVE:
      return "EXTERNAL_POSITIVE";
    case TriggerType::EXTERNAL_NEGATIVE:
      return "EXTERNAL_NEGATIVE";
    case TriggerType::NO_TRIGGER:
      return "NO_TRIGGER";
  }
  throw ValueError(format("%d is not a valid TriggerType", static_cast<int>(type)));
}

PatternLUTEntry::PatternLUTEntry(const PatternLUTEntryFields& fields)
    : PatternLUTEntryFields(fields) {
  validate();
}

// Fields stay writable after construction and nothing here watches them, so code that edits a row
// in place must call this again itself.
void PatternLUTEntry::validate() const {
  if (pattern_index < 0 || pattern_index > MAX_PATTERN_INDEX)
    throw ValueError(format("pattern_index out of range 0..16777215: %d", pattern_index));
  // Must come before the exposure table lookup below, which would otherwise throw KeyError for a
  // depth such as 9 instead of this ValueError.
  if (bit_depth < 1 || bit_depth > 8)
    throw ValueError(format("bit_depth must be 1..8, got %d", bit_depth));
  if (exposure_us < 0 || exposure_us > MAX_EXPOSURE_US)
    throw ValueError(format("exposure_us out of range 0..16777215: %d", exposure_us));
  if (dark_time_us < 0 || dark_time_us > MAX_DARK_TIME_US)
    throw ValueError(format("dark_time_us out of range 0..16777215: %d", dark_time_us));
  // The row minimum is the absolute one; the block load's stricter 1-bit limit applies to whole
  // sequences (validate_block_load_sequence).
  const int minimum = DLP6500_MIN_EXPOSURE_US.at(bit_depth);
  // An 8-bit row of 4000 µs passes the range check above but fails here, because its minimum is
  // 4046; the same exposure is accepted at 7 bits, where the minimum is 1998.
  if (exposure_us < minimum)
    throw ValueError(
        format("DLP6500 %d-bit exposure must be ≥%dμs, got %d", bit_depth, minimum, exposure_us));
  if (external_light_percent) {
    const double p = *external_light_percent;
    // NaN compares false with both bounds, so without isfinite it would pass. An unset value skips
    // the check, while 0 and 100 are both accepted.
    if (!std::isfinite(p) || p < 0.0 || p > 100.0)
      throw ValueError("external_light_percent must be a finite value in 0..100");
  }
  if (daq_marker && (*daq_marker < 0 || *daq_marker > 65535))
    throw ValueError("daq_marker must be in 0..65535");
}

void PatternLUTEntry::to_bytes() const {
  throw DmdNotSupportedError("PatternLUTEntry 是应用层模型，不能直接编码为 DLPC900 命令。",
                             {.operation = "encode_pattern_lut_entry"});
}

}  // namespace dlpc900
