#pragma once
// Text and number formatting with the semantics the system's texts are written in:
// %-style templates, shortest round-trip floats ("1.0", "1e-05", "1e+16"), half-to-even
// rounding and flooring division.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace dlpc900::support {

// Shortest text that reads back as the same double, written the way Python's repr writes it.
std::string repr_float(double value);

// Quoted text the way Python's repr writes a str: single quotes unless the text holds a single
// quote and no double quote.
std::string repr_text(std::string_view text);

// A value from a file or a peer as an error message shows it: the first `max_chars` characters,
// then "…" when the text is longer, so that a message stays readable however long the value (a
// box showing two million digits holds the window for seconds). repr_value quotes the shown text
// as repr_text does.
inline constexpr std::size_t SHOWN_VALUE_CHARS = 64;
std::string shown_value(std::string_view text, std::size_t max_chars = SHOWN_VALUE_CHARS);
std::string repr_value(std::string_view text, std::size_t max_chars = SHOWN_VALUE_CHARS);

// "0x" followed by `width` hexadecimal digits (more when the value needs them).
std::string hex(std::uint64_t value, int width = 0, bool upper = true);

// Round half to even, as Python's round() does for floats.
double round_half_even(double value);
std::int64_t round_half_even_int(double value);

// Integer division and remainder that floor toward minus infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// JSON string literal; with ensure_ascii every character outside space..tilde becomes \uXXXX
// (surrogate pairs above the basic plane), as json.dumps does by default. Bytes that are not UTF-8
// are written as U+FFFD.
std::string json_quote(std::string_view text, bool ensure_ascii = true);

// One argument of a %-style template.
class FormatArg {
 public:
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string_view>;

  template <class T>
  requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)FormatArg(T v) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(v);
    else
      value_ = static_cast<std::uint64_t>(v);
  }
  FormatArg(bool v) : value_(v) {}
  FormatArg(double v) : value_(v) {}
  FormatArg(float v) : value_(static_cast<double>(v)) {}
  FormatArg(const char* v) : value_(std::string_view(v)) {}
  FormatArg(std::string_view v) : value_(v) {}
  FormatArg(const std::string& v) : value_(std::string_view(v)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// Formats a %-style template: conversions d i u s r x X o f F e E g G c and %%, with flags
// "-+ #0", width and precision. %s of a float writes its repr, of a bool "True"/"False".
// A malformed template or an argument-count mismatch throws ValueError.
std::string vformat(std::string_view templ, std::initializer_list<FormatArg> args);

template <class... A>
std::string format(std::string_view templ, const A&... args) {
  return vformat(templ, {FormatArg(args)...});
}

// Python's format(value, format_spec) for format specs of the form "[,][.precision][type]": ","
// groups the integer digits by thousands ("{:,}" of 1234567 is "1,234,567"; also "{:,.3f}" and
// "{:,.6g}"); types d f F e E g G, or none (integers in decimal, floats as their repr). Integers
// take the float types. Other forms, a precision on an integer, a float with "d" or text with a
// format spec raise ValueError.
std::string format_value(const FormatArg& value, std::string_view format_spec);

}  // namespace dlpc900::support
