/*
 * Turns a stored block-load choice into a checked DmdBlockLoadConfig and tests sequence rows
 * against the exposure limits it implies. Loosely typed input takes one path: from_dict picks out
 * the fields, to_whole_number converts the counts, and the constructor applies the range rules.
 * The overloads taking a Value resolve it that way first, then hand over to their typed
 * counterparts, so both forms obey the same rules. Nothing here keeps state between calls, and
 * failures surface as exceptions.
 */
#include "dlpc900/block_load.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::format;
using support::Value;

namespace {

// Whole-number conversion of a stored value, as int() reads it: ints, bools, floats truncated
// toward zero and decimal texts. Values too large for 64 bits saturate; the range checks that
// follow reject them.
std::int64_t to_whole_number(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Int:
      return value.as_int();
    case Value::Kind::Bool:
      return value.as_bool() ? 1 : 0;
    case Value::Kind::Float: {
      const double d = value.as_double();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
      // Casting a double outside the 64-bit range is undefined behaviour, so both cut-offs sit
      // just inside the limit of about 9.223e18.
      if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case Value::Kind::Text: {
      const std::string& text = value.as_text();
      const auto invalid = [&] {
        return ValueError("invalid literal for int() with base 10: " + support::repr_value(text));
      };
      const char* ws = " \t\n\r\f\v";
      const size_t first = text.find_first_not_of(ws);
      if (first == std::string::npos) throw invalid();
      const size_t last = text.find_last_not_of(ws);
      size_t i = first;
      bool negative = false;
      // The sign is consumed here; a lone "+" or "-" then leaves i past last and is refused.
      if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
      if (i > last) throw invalid();
      std::uint64_t magnitude = 0;
      bool saturated = false;
      bool previous_digit = false;
      for (; i <= last; ++i) {
        const char c = text[i];
        // An underscore counts only between two digits: "1_0" reads as 10, while "_1", "1_" and
        // "1__0" throw.
        if (c == '_' && previous_digit && i < last && text[i + 1] >= '0' && text[i + 1] <= '9') {
          previous_digit = false;
          continue;
        }
        if (c < '0' || c > '9') throw invalid();
        previous_digit = true;
        // Tested before multiplying, so magnitude cannot wrap. The loop still runs on after
        // saturation, so a bad character late in a very long number is still refused.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) saturated = true;
        if (!saturated) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
      }
      const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // The negative limit's magnitude is one above cap, so it takes this branch and still gets
      // its exact value; the negation below therefore cannot overflow.
      if (saturated || magnitude > cap)
        return negative ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
      return negative ? -static_cast<std::int64_t>(magnitude)
                      : static_cast<std::int64_t>(magnitude);
    }
    default:
      throw TypeError(
          format("int() argument must be a string, a bytes-like object or a real number, not '%s'",
                 value.type_name()));
  }
}

DmdBlockLoadConfig resolve(const Value& config) { return DmdBlockLoadConfig::from_dict(config); }

}  // namespace

// The counts arrive as 64-bit values and are narrowed only after the checks. Narrowed earlier,
// 4294967296 could become 0 and pass as a start block.
DmdBlockLoadConfig::DmdBlockLoadConfig(bool enabled, std::int64_t start_block,
                                       std::int64_t block_count)
    : enabled_(enabled) {
  if (start_block < 0 || start_block > DLP6500_DMD_BLOCKS - 1)
    throw ValueError("DLP6500起始活动块必须是0～14");
  if (block_count < 1 || block_count > DLP6500_DMD_BLOCKS)
    throw ValueError("DLP6500活动块数量必须是1～15");
  // Both values are already bounded, so the sum cannot overflow. Start 10 with count 5 gives 15
  // and passes; count 6 gives 16 and throws.
  if (start_block + block_count > DLP6500_DMD_BLOCKS)
    throw ValueError("DLP6500活动块必须连续且不能超出第14块");
  start_block_ = static_cast<int>(start_block);
  block_count_ = static_cast<int>(block_count);
}

support::Map DmdBlockLoadConfig::to_dict() const {
  return {{"enabled", enabled_}, {"start_block", start_block_}, {"block_count", block_count_}};
}

DmdBlockLoadConfig DmdBlockLoadConfig::from_dict(const Value& data) {
  if (data.is_null()) return DmdBlockLoadConfig();
  if (!data.is_map())
    throw TypeError(
        format("DmdBlockLoadConfig.from_dict requires a mapping, got %s", data.type_name()));
  const support::Map& map = data.as_map();
  const Value* enabled = map.find("enabled");
  const Value* start = map.find("start_block");
  const Value* count = map.find("block_count");
  // Only an absent key takes its default: a count stored as null throws TypeError. A start block
  // above 0 without a block count also throws, since 3 + 15 exceeds 15.
  return DmdBlockLoadConfig(enabled ? enabled->truthy() : false,
                            start ? to_whole_number(*start) : 0,
                            count ? to_whole_number(*count) : DLP6500_DMD_BLOCKS);
}

int minimum_exposure_us(int bit_depth, const DmdBlockLoadConfig& config) {
  if (bit_depth < 1 || bit_depth > 8)
    throw ValueError(format("bit_depth must be 1..8, got %d", bit_depth));
  // Enabled with 8 blocks this gives 66 μs; disabled, the lookup uses 15 blocks and gives 105 μs.
  if (bit_depth == 1) return config.minimum_1bit_exposure_us();
  return DLP6500_MIN_EXPOSURE_US.at(bit_depth);
}

int minimum_exposure_us(int bit_depth, const Value& config) {
  return minimum_exposure_us(bit_depth, resolve(config));
}

DmdBlockLoadConfig validate_block_load_sequence(std::span<const PatternLUTEntry> entries,
                                                const DmdBlockLoadConfig& config) {
  // An enabled strip of all 15 blocks is not reduced, so deeper rows stay allowed there.
  if (config.reduced()) {
    std::string rows;
    size_t affected = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].bit_depth == 1) continue;
      // Counting goes on past the eight rows listed, because the total decides whether the message
      // ends in an ellipsis.
      if (++affected <= 8) {
        if (!rows.empty()) rows += "、";
        rows += std::to_string(i + 1);
      }
    }
    if (affected > 0)
      throw ValueError(format("DMD部分活动块只适用于1-bit物理图案；第%s%s帧不是1-bit", rows,
                              affected > 8 ? "…" : ""));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const PatternLUTEntry& entry = entries[i];
    // A depth outside 1..8 throws from this call. An exposure equal to the minimum passes, and an
    // empty sequence is accepted.
    const int minimum = minimum_exposure_us(entry.bit_depth, config);
    if (entry.exposure_us < minimum)
      throw ValueError(format("序列第%d帧曝光时间至少需要%d μs；当前为%d μs", i + 1, minimum,
                              entry.exposure_us));
  }
  return config;
}

DmdBlockLoadConfig validate_block_load_sequence(std::span<const PatternLUTEntry> entries,
                                                const Value& config) {
  // The mapping is resolved before any row is looked at, so a malformed one throws even for an
  // empty sequence.
  return validate_block_load_sequence(entries, resolve(config));
}

}  // namespace dlpc900
