/*
 * Produces reproducible random data from one seeded generator that all methods share. value()
 * recurses into lists and maps and ends in scalar(), which draws on integer(), real() and text().
 * Because every draw advances the same sequence, adding, removing or reordering one changes all
 * later values for a given seed.
 */
#pragma once
// Seeded random texts and plain values for round-trip property tests: texts built from the
// characters and words that codecs get wrong (quotes, indicators, controls, line separators,
// byte-order marks, non-characters, resolver words, number and date look-alikes), and nested
// values of every kind.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900::testing {

class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  // Returned by reference, so draws made by the caller advance the same sequence.
  std::mt19937& rng() { return rng_; }
  // Yields 0 to n - 1. For n = 0 it returns 0 without drawing, which avoids a division by zero.
  std::size_t below(std::size_t n) { return n ? rng_() % n : 0; }
  // The draw is 0 to 99, so chance(75) holds for 0 to 74, chance(0) never and chance(100) always.
  bool chance(int percent) { return int(rng_() % 100) < percent; }

  // Well-formed UTF-8 of up to `max_parts` pieces.
  std::string text(std::size_t max_parts = 8) {
    // Pieces are joined without separators, so neighbours can form new tokens: "-" followed by "1"
    // reads as a negative number.
    static const std::vector<std::string_view> kPieces = {
        "a",      "Z",       "0",          "9",          " ",
        "  ",     "\t",      "\n",         "\r",         "\r\n",
        "\x01",   "\x1f",    "\x7f",       "\"",         "'",
        "\\",     "-",       "?",          ":",          ",",
        "[",      "]",       "{",          "}",          "#",
        "&",      "*",       "!",          "|",          ">",
        "%",      "@",       "`",          ": ",         " #",
        "- ",     "? ",      "...",        "---",        "<<",
        "=",      "~",       "yes",        "No",         "on",
        "OFF",    "null",    "true",       "1",          "-0",
        "017",    "0x1F",    "0b_",        "1_000",      "1:30",
        "1.5",    "1.0e+16", "1e5",        ".5",         "._",
        ".inf",   ".NaN",    "2026-01-02", "2026-13-45", "2026-01-02 10:00:00",
        "\u0080", "\u0085",  "\u009f",     "\u00a0",     "é",
        "名称",   "mJ/mm²",  "\u2028",     "\u2029",     "\u3000",
        "\ufeff", "\ufffe",  "\uffff",     "\U0001F600", "\U0010FFFF"};
    std::string out;
    // The + 1 makes max_parts inclusive; a draw of 0 gives an empty text.
    const std::size_t parts = below(max_parts + 1);
    for (std::size_t i = 0; i < parts; ++i) out += kPieces[below(kPieces.size())];
    return out;
  }

  double real() {
    switch (below(8)) {
      case 0:
        return 0.0;
      case 1:
        // Compares equal to 0.0, so a round trip that loses the sign shows only through the sign
        // bit or the printed text.
        return -0.0;
      case 2:
        return std::nan("");
      case 3:
        return chance(50) ? HUGE_VAL : -HUGE_VAL;
      case 4:
        // Multiples of 1/8 from -125 to 125, which binary stores exactly; a remainder of 1 gives
        // -999 / 8 = -124.875.
        return double(std::int64_t(rng_() % 2001) - 1000) / 8.0;
      case 5:
        // The exponent runs from -100 to 99, so the result is finite and not negative.
        return std::ldexp(double(rng_()), int(below(200)) - 100);
      default: {
        // Any finite double, from its bits.
        const std::uint64_t bits = (std::uint64_t(rng_()) << 32) | rng_();
        double d;
        static_assert(sizeof d == sizeof bits);
        std::memcpy(&d, &bits, sizeof d);
        // Bit patterns for infinity or NaN become 1.5, as cases 2 and 3 already supply those
        // values.
        return std::isfinite(d) ? d : 1.5;
      }
    }
  }

  support::Value integer() {
    switch (below(6)) {
      case 0:
        return support::Value(std::numeric_limits<std::int64_t>::min());
      case 1:
        return support::Value(std::numeric_limits<std::int64_t>::max());
      case 2: {
        std::string digits = chance(50) ? "-" : "";
        digits += char('1' + below(9));
        // One leading non-zero digit plus 19 to 48 more makes 20 to 49 digits. The largest 64-bit
        // signed value has 19, so these always need big-integer handling.
        for (std::size_t i = 0, n = 19 + below(30); i < n; ++i) digits += char('0' + below(10));
        return support::Value::from_decimal(digits);
      }
      default:
        // Shifts an unsigned 32-bit draw down by 2^31, covering exactly the signed 32-bit range.
        return support::Value(std::int64_t(rng_()) - std::int64_t(1u << 31));
    }
  }

  support::Value scalar() {
    switch (below(6)) {
      case 0:
        return support::Value();
      case 1:
        return support::Value(chance(50));
      case 2:
        return integer();
      case 3:
        return support::Value(real());
      default:
        return support::Value(text());
    }
  }

  // A nested value; `text_keys_only` for formats whose keys are always text.
  support::Value value(int depth, bool text_keys_only) {
    // The depth bound guarantees that recursion ends; the 45 percent chance makes many branches
    // stop sooner.
    if (depth <= 0 || chance(45)) return scalar();
    if (chance(50)) {
      support::List items;
      for (std::size_t i = 0, n = below(5); i < n; ++i)
        items.push_back(value(depth - 1, text_keys_only));
      return support::Value(std::move(items));
    }
    support::Map map;
    for (std::size_t i = 0, n = below(5); i < n; ++i) {
      // Non-text keys are scalars only, never lists or maps, but can be null or NaN. With
      // text_keys_only set, chance() is not drawn, so the same seed gives different values in the
      // two modes.
      support::Value key = text_keys_only || chance(75) ? support::Value(key_text()) : scalar();
      map.set_item(std::move(key), value(depth - 1, text_keys_only));
    }
    return support::Value(std::move(map));
  }

 private:
  std::string key_text() {
    // 1,000 to 1,059 letters plus up to two pieces puts key lengths on both sides of the limit.
    if (chance(3)) return std::string(1000 + below(60), 'k') + text(2);  // near the 1,024 limit
    return text(4);
  }

  std::mt19937 rng_;
};

}  // namespace dlpc900::testing
