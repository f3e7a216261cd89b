#pragma once
// YAML text as a YAML 1.1 safe reader reads it and a block-style writer that reads back the same.
//
// Plain scalars resolve by the YAML 1.1 rules: yes/no/on/off/true/false are booleans, "017" is
// octal, "1:30" is sexagesimal, "2026-01-02" is a time stamp, a real needs a dot ("1.0e+16"; a
// plain "1e+16" is text). The writer quotes every text whose plain form would read back as
// something else, and writes reals with a dot and a signed exponent.
//
// Integers read exactly. Decimal ones are kept as written, at any length; those written in base
// 2, 8 or 16, or sexagesimal, are converted to decimal, and refused with ValueError "Exceeds the
// limit (4300 digits) for integer string conversion" when their value has more than 4300 decimal
// digits (the conversion's cost grows with the square of the length).

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "dlpc900/support/value.hpp"

namespace dlpc900::support {

// Parses one YAML document (an empty stream gives null). Malformed text raises ValueError with
// the parser's reason; a stream of several documents is refused.
Value parse_yaml(std::string_view text);

// While one lives, parse_yaml on its thread reads alone instead of sharing a long document out
// to the shared worker pool: for background threads that must leave the cores to the GUI thread.
class YamlReadAlone {
 public:
  YamlReadAlone();
  ~YamlReadAlone();
  YamlReadAlone(const YamlReadAlone&) = delete;
  YamlReadAlone& operator=(const YamlReadAlone&) = delete;

 private:
  bool previous_;
};

// The two readers behind parse_yaml. The event reader (libyaml's parser) reads any YAML 1.1
// document. The block reader reads only the block layout that emit_yaml writes, much faster, and
// gives nothing for anything else, including malformed text; whatever it gives is exactly what
// the event reader gives for the same text.
Value _parse_yaml_events(std::string_view text);
std::optional<Value> _parse_yaml_block(std::string_view text);

// Block-style YAML of a plain value: keys in their order, two-space indentation, empty
// collections inline as [] and {}, non-ASCII text as it is, a final line feed. Time stamps are
// written plain so that they read back as time stamps. Writing stops soon after the text has
// grown longer than `stop_after` bytes: the text given back is then cut short (and still longer
// than `stop_after`), for callers that refuse long texts and should not build one that a shared
// value makes huge.
std::string emit_yaml(const Value& value,
                      std::size_t stop_after = std::numeric_limits<std::size_t>::max());

// How a plain (unquoted) scalar reads under the YAML 1.1 rules.
Value resolve_plain_scalar(std::string_view text);

}  // namespace dlpc900::support
