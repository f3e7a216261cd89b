/*
 * Turns numbers and text into the strings of messages, reprs and JSON literals. vformat walks a
 * %-style template, collects flags, width and precision into a Spec, and hands the next argument
 * to a converter chosen by the conversion letter. format_value parses its own short spec but fills
 * the same Spec, so both share format_integer and format_float. Those build sign, prefix and
 * digits separately and leave width to pad, while repr_float supplies floats that have no explicit
 * format. Text is measured in characters rather than bytes wherever a width or limit applies.
 */
#include "dlpc900/support/pyformat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::support {

std::string repr_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Negative zero compares equal to 0, so the sign has to come from signbit.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, then laid out by Python's rules:
  // positional when -4 <= exponent < 16, else d.ddde+XX.
  char buf[64];
  // Without a precision argument, to_chars yields the fewest digits that read back as the same
  // double. 123.45 gives "1.2345e+02", which splits into the digits "12345" and the exponent 2.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;

  std::string out;
  if (exponent >= -4 && exponent < 16) {
    int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      // 0.00012 has digits "12" and exponent -4, so point is -3 and three zeros go in front:
      // "0.00012".
      out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      // No digit is left for the fraction, so zeros fill up to the point and ".0" marks the result
      // as a float: 1e15 is one digit plus fifteen zeros.
      out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(point)) + "." +
            digits.substr(static_cast<size_t>(point));
    }
  } else {
    out = digits.substr(0, 1);
    // A single digit gets no decimal point, which gives "1e-05" rather than "1.e-05".
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    // The exponent has at least two digits and an explicit sign; three-digit exponents such as
    // e+100 are written in full.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
  return negative ? "-" + out : out;
}

std::string shown_value(std::string_view text, std::size_t max_chars) {
  // UTF-8 text has no more characters than bytes, so a text this short in bytes fits without
  // decoding.
  if (text.size() <= max_chars) return std::string(text);
  std::string shown = char_prefix(text, max_chars);
  // Text over the limit in bytes may still fit in characters; then the prefix is the whole text
  // and no ellipsis is added.
  if (shown.size() < text.size()) shown += "…";
  return shown;
}

std::string repr_value(std::string_view text, std::size_t max_chars) {
  // Cutting comes before quoting, so an escape such as \n is not split and the closing quote
  // survives. The result can therefore be longer than max_chars.
  return repr_text(shown_value(text, max_chars));
}

std::string repr_text(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up would pass the c < 0x20
  // test and be escaped. As it is, they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Reached only when the text holds both kinds of quote, since otherwise the delimiter is
        // one that the text doesn't contain.
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string hex(std::uint64_t value, int width, bool upper) {
  char buf[32];
  // The width counts the digits after the prefix, so 0x1A with width 4 becomes "0x001A". The upper
  // flag changes the digits only; the x stays lower-case.
  std::snprintf(buf, sizeof buf, upper ? "0x%0*llX" : "0x%0*llx", width,
                static_cast<unsigned long long>(value));
  return buf;
}

// nearbyint follows the current floating-point rounding mode, which by default sends ties to the
// even neighbour: 2.5 gives 2 and 3.5 gives 4. Changing that mode would change the result.
double round_half_even(double value) { return std::nearbyint(value); }

std::int64_t round_half_even_int(double value) {
  if (!std::isfinite(value)) throw ValueError("cannot round a non-finite number to an integer");
  // Beyond the 64-bit range the conversion would be undefined; such values saturate.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
  const double rounded = std::nearbyint(value);
  // The largest int64, 2^63 - 1, has no exact double, so the test is against 2^63 itself and
  // includes equality.
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exact as a double and fits the type, so only values below it saturate.
  if (rounded < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Goes through ASCII bytes one at a time and other text one code point at a time. Both paths must
// advance i before they continue, or the loop would not end.
std::string json_quote(std::string_view text, bool ensure_ascii) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Python escapes DEL too when the output is to be pure ASCII.
          if (c < 0x20 || (c == 0x7f && ensure_ascii)) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    size_t start = i;
    char32_t cp = 0xFFFD;
    // Bytes that are not UTF-8 (only diagnostics quote such text; dump_json refuses it) become
    // U+FFFD, so that the literal is always well-formed.
    if (size_t n = utf8_sequence_length(text, i); n == 0) {
      ++i;
      if (!ensure_ascii) {
        out += "\xEF\xBF\xBD";
        continue;
      }
    } else {
      // The call moves i past the sequence, so start to i spans the original bytes, which are
      // copied as they are when ASCII is not required.
      cp = next_code_point(text, i);
      if (!ensure_ascii) {
        out.append(text.substr(start, i - start));
        continue;
      }
    }
    char b[16];
    if (cp >= 0x10000) {
      char32_t v = cp - 0x10000;
      std::snprintf(b, sizeof b, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                    static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    } else {
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(cp));
    }
    out += b;
  }
  out += '"';
  return out;
}

namespace {

// The parsed part of a format after the percent sign. A width or precision of -1 means not given,
// which must stay distinct from an explicit 0, as in "%.0f".
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  int precision = -1;
  char conv = 0;
};

// Widens body to the requested width and never shortens it. Left alignment is tested first and so
// overrides the zero flag. Callers pass numeric as false for text, nan and inf, which are then
// filled with spaces even under that flag.
std::string pad(std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0) return body;
  // Counts characters, because columns would shift if multi-byte text were measured in bytes.
  size_t len = char_count(body);
  size_t width = static_cast<size_t>(spec.width);
  if (len >= width) return body;
  size_t fill = width - len;
  if (spec.left) return body + std::string(fill, ' ');
  if (spec.zero && numeric) {
    // Zeros go after the sign and any 0x prefix.
    size_t at = 0;
    // For "-0x1f" with width 8, at moves past the sign to 1 and past the prefix to 3, and the
    // three zeros give "-0x0001f".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    if (body.size() >= at + 2 && body[at] == '0' &&
        (body[at + 1] == 'x' || body[at + 1] == 'X' || body[at + 1] == 'o'))
      at += 2;
    return body.insert(at, fill, '0');
  }
  return std::string(fill, ' ') + body;
}

std::string sign_prefix(bool negative, const Spec& spec) {
  if (negative) return "-";
  if (spec.plus) return "+";
  if (spec.space) return " ";
  return "";
}

// Splits the value into a sign and an unsigned magnitude, so one printing path covers the full
// range of both 64-bit types. Negative hexadecimal therefore comes out as a signed number: -255
// under %x is "-ff", not two's complement.
std::string format_integer(const FormatArg::Value& v, const Spec& spec) {
  bool negative = false;
  unsigned long long magnitude = 0;
  if (auto p = std::get_if<std::int64_t>(&v)) {
    negative = *p < 0;
    // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude 2^63
    // has no signed counterpart.
    magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(*p) : static_cast<unsigned long long>(*p);
  } else if (auto p = std::get_if<std::uint64_t>(&v)) {
    magnitude = *p;
  } else if (auto p = std::get_if<bool>(&v)) {
    magnitude = *p ? 1 : 0;
  } else if (auto p = std::get_if<double>(&v)) {
    if (!std::isfinite(*p)) throw ValueError("cannot convert float to integer");
    // Floats lose their fraction toward zero, so -2.7 prints as "-2". For -0.5 the result is
    // negative zero, which is not below 0 and prints as "0".
    double t = std::trunc(*p);
    negative = t < 0;
    magnitude = static_cast<unsigned long long>(std::fabs(t));
  } else {
    throw TypeError("%d format: a real number is required, not str");
  }
  char buf[40];
  const char* f = "%llu";
  std::string prefix;
  switch (spec.conv) {
    case 'x':
      f = "%llx";
      if (spec.alt) prefix = "0x";
      break;
    case 'X':
      f = "%llX";
      if (spec.alt) prefix = "0X";
      break;
    case 'o':
      f = "%llo";
      if (spec.alt) prefix = "0o";
      break;
    default:
      break;
  }
  std::snprintf(buf, sizeof buf, f, magnitude);
  std::string digits = buf;
  // Precision is a minimum number of digits, not counting sign or prefix: "%.3d" of 5 is "005".
  if (spec.precision >= 0 && digits.size() < static_cast<size_t>(spec.precision))
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  return pad(sign_prefix(negative, spec) + prefix + digits, spec, true);
}

// Widens the other numeric types for the float conversions. Integers beyond 2^53 may be rounded to
// the nearest double.
double to_double(const FormatArg::Value& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? 1.0 : 0.0;
  throw TypeError("must be real number, not str");
}

std::string format_float(double value, const Spec& spec) {
  if (std::isnan(value) || std::isinf(value)) {
    std::string body = std::isnan(value) ? "nan" : "inf";
    if (spec.conv == 'F' || spec.conv == 'E' || spec.conv == 'G')
      for (auto& c : body) c = static_cast<char>(std::toupper(c));
    // A nan gets no minus whatever its sign bit, though the plus and space flags still apply to
    // it.
    return pad(sign_prefix(std::signbit(value) && !std::isnan(value), spec) + body, spec, false);
  }
  // to_chars, unlike snprintf, ignores the process locale (Qt applications adopt the user's).
  char buf[512];
  // Six digits is the printf default when the template gives no precision.
  int precision = spec.precision < 0 ? 6 : spec.precision;
  char lower = static_cast<char>(std::tolower(spec.conv));
  std::chars_format fmt = lower == 'f'   ? std::chars_format::fixed
                          : lower == 'e' ? std::chars_format::scientific
                                         : std::chars_format::general;
  if (lower == 'g' && precision == 0) precision = 1;
  // Formatting the absolute value leaves the sign to sign_prefix alone, which also keeps the minus
  // of -0.0. One byte of buf is held back for the terminator.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(value), fmt, precision);
  *res.ptr = 0;
  if (spec.conv == 'E' || spec.conv == 'G' || spec.conv == 'F')
    for (char* p = buf; *p; ++p) *p = static_cast<char>(std::toupper(*p));
  return pad(sign_prefix(std::signbit(value), spec) + buf, spec, true);
}

std::string str_of(const FormatArg::Value& v) {
  if (auto p = std::get_if<std::string_view>(&v)) return std::string(*p);
  if (auto p = std::get_if<bool>(&v)) return *p ? "True" : "False";
  if (auto p = std::get_if<double>(&v)) return repr_float(*p);
  if (auto p = std::get_if<std::int64_t>(&v)) return std::to_string(*p);
  // uint64 is the only alternative left by this point, so the get cannot fail.
  return std::to_string(std::get<std::uint64_t>(v));
}

}  // namespace

// Arguments are consumed strictly from left to right, one for each conversion except %%. The count
// must match exactly: both a missing and a left-over argument throw TypeError.
std::string vformat(std::string_view templ, std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  size_t i = 0;
  while (i < templ.size()) {
    char c = templ[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i >= templ.size()) throw ValueError("incomplete format");
    Spec spec;
    // Flags may come in any order and repeat. A 0 counts as a flag only before the width, so
    // "%010d" means zero padding to width 10.
    for (; i < templ.size(); ++i) {
      char f = templ[i];
      if (f == '-')
        spec.left = true;
      else if (f == '+')
        spec.plus = true;
      else if (f == ' ')
        spec.space = true;
      else if (f == '#')
        spec.alt = true;
      else if (f == '0')
        spec.zero = true;
      else
        break;
    }
    while (i < templ.size() && templ[i] >= '0' && templ[i] <= '9') {
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (templ[i++] - '0');
    }
    if (i < templ.size() && templ[i] == '.') {
      ++i;
      // A point without digits means precision 0, as in printf.
      spec.precision = 0;
      while (i < templ.size() && templ[i] >= '0' && templ[i] <= '9')
        spec.precision = spec.precision * 10 + (templ[i++] - '0');
    }
    if (i >= templ.size()) throw ValueError("incomplete format");
    spec.conv = templ[i++];
    // Takes no argument, and any flags or width before the second percent sign are dropped.
    if (spec.conv == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) throw TypeError("not enough arguments for format string");
    const auto& v = (next++)->value();
    switch (spec.conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += format_integer(v, spec);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        out += format_float(to_double(v), spec);
        break;
      case 's': {
        std::string s = str_of(v);
        // Precision limits the text to that many characters. next_code_point moves k over whole
        // characters, so the cut doesn't fall inside a UTF-8 sequence.
        if (spec.precision >= 0) {
          size_t k = 0, n = 0;
          while (k < s.size() && n < static_cast<size_t>(spec.precision)) {
            next_code_point(s, k);
            ++n;
          }
          s.resize(k);
        }
        out += pad(std::move(s), spec, false);
        break;
      }
      case 'r': {
        auto p = std::get_if<std::string_view>(&v);
        // Only text is quoted; the other types look the same under %r as under %s. Precision is
        // not applied here.
        out += pad(p ? repr_text(*p) : str_of(v), spec, false);
        break;
      }
      case 'c': {
        auto p = std::get_if<std::string_view>(&v);
        if (p) {
          out += pad(std::string(*p), spec, false);
        } else {
          out += pad(std::string(1, static_cast<char>(std::get<std::int64_t>(v))), spec, false);
        }
        break;
      }
      default:
        throw ValueError(std::string("unsupported format character '") + spec.conv + "'");
    }
  }
  if (next != args.end()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

namespace {

// Separators between groups of three in the leading run of digits (after any sign); the fraction
// and exponent stay as they are, and so do "nan" and "inf".
std::string group_thousands(std::string body) {
  size_t start = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
  size_t end = start;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  // Works from right to left, so an insertion doesn't shift the places still to be handled:
  // "1234567.5" becomes "1234,567.5", then "1,234,567.5".
  for (size_t at = end; at - start > 3; at -= 3) body.insert(at - 3, 1, ',');
  return body;
}

}  // namespace

std::string format_value(const FormatArg& value, std::string_view format_spec) {
  std::string_view spec = format_spec;
  // Quotes the full format_spec, because spec is eaten from the front during parsing.
  auto unsupported = [&] {
    return ValueError("unsupported format spec '" + std::string(format_spec) + "'");
  };
  const bool grouped = !spec.empty() && spec.front() == ',';
  if (grouped) spec.remove_prefix(1);
  Spec parsed;
  if (!spec.empty() && spec.front() == '.') {
    spec.remove_prefix(1);
    if (spec.empty() || spec.front() < '0' || spec.front() > '9') throw unsupported();
    parsed.precision = 0;
    while (!spec.empty() && spec.front() >= '0' && spec.front() <= '9') {
      parsed.precision = parsed.precision * 10 + (spec.front() - '0');
      spec.remove_prefix(1);
    }
  }
  // After the comma and precision, at most the one type letter may remain.
  if (spec.size() > 1) throw unsupported();
  parsed.conv = spec.empty() ? 0 : spec.front();
  if (parsed.conv != 0 && std::string_view("dfFeEgG").find(parsed.conv) == std::string_view::npos)
    throw unsupported();

  const FormatArg::Value& v = value.value();
  if (std::holds_alternative<std::string_view>(v)) {
    if (grouped) throw ValueError("Cannot specify ',' with 's'.");
    if (!format_spec.empty()) throw unsupported();
    return std::string(std::get<std::string_view>(v));
  }
  // Only an empty spec gives the word; with "," or "d" a bool is formatted as 1 or 0.
  if (format_spec.empty() && std::holds_alternative<bool>(v))
    return std::get<bool>(v) ? "True" : "False";
  const bool is_float = std::holds_alternative<double>(v);
  std::string body;
  if (parsed.conv == 0 || parsed.conv == 'd') {
    if (is_float && parsed.conv == 'd')
      throw ValueError("Unknown format code 'd' for object of type 'float'");
    if (is_float && parsed.precision >= 0) throw unsupported();
    if (!is_float && parsed.precision >= 0)
      throw ValueError("Precision not allowed in integer format specifier");
    if (is_float) {
      body = repr_float(std::get<double>(v));
    } else {
      parsed.conv = 'd';
      // parsed has no width, so pad returns the text unchanged and grouping sees only a sign and
      // digits.
      body = format_integer(v, parsed);
    }
  } else {
    body = format_float(to_double(v), parsed);
  }
  return grouped ? group_thousands(std::move(body)) : body;
}

}  // namespace dlpc900::support
