#pragma once
// JSON text as Python's json module reads and writes it: NaN and Infinity accepted on reading
// and written by default, floats in repr form, ", " and ": " separators unless compact, keys in
// insertion order unless sorted, non-ASCII escaped unless told otherwise.

#include <string>
#include <string_view>

#include "dlpc900/support/value.hpp"

namespace dlpc900::support {

struct JsonDumpOptions {
  int indent = -1;  // below 0: one line
  bool sort_keys = false;
  bool ensure_ascii = true;
  bool compact = false;   // separators "," and ":" instead of ", " and ": "
  bool allow_nan = true;  // false: NaN and infinities raise ValueError
};

// Text that is not UTF-8 raises ValueError (no JSON text would read back as it).
std::string dump_json(const Value& value, const JsonDumpOptions& options = {});

// Sorted keys, compact separators: the text that fingerprints hash.
std::string canonical_json(const Value& value, bool ensure_ascii = true);

// Lower-case hexadecimal SHA-256 of the UTF-8 canonical text.
std::string fingerprint(const Value& value, bool ensure_ascii = true);

struct JsonParseOptions {
  bool allow_nan = true;  // accept NaN, Infinity and -Infinity
  // Take an unpaired surrogate escape ("\ud800") into the text as its three-byte form, which is
  // not UTF-8, instead of refusing it; for callers that answer such input with their own error.
  bool allow_unpaired_surrogates = false;
};

// Parses one JSON document. Malformed text raises ValueError with Python's wording, e.g.
// "Expecting value: line 1 column 1 (char 0)"; text that is not UTF-8 raises the error a UTF-8
// decode gives, and an unpaired surrogate escape is refused, so that every text read can be
// written back. Integers stay exact at any size. Duplicate keys keep the last value.
Value parse_json(std::string_view text, const JsonParseOptions& options = {});

}  // namespace dlpc900::support
