#include "dlpc900/support/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/worker_pool.hpp"

namespace dlpc900::support {

namespace {

// The YAML 1.1 resolver's patterns, matched by hand: a std::regex match costs microseconds, a
// project file holds hundreds of thousands of scalars, and libstdc++'s matcher recurses once per
// character that a repetition such as [ \t]+ takes, so a long run of blanks in one text overflows
// the stack. Each function accepts exactly the texts its pattern (quoted above it) matches in
// full, without recursion.

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips [0-9_]* from `i`.
std::size_t skip_digits_or_underscores(std::string_view t, std::size_t i) {
  while (i < t.size() && (is_digit(t[i]) || t[i] == '_')) ++i;
  return i;
}

// yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF
bool matches_bool(std::string_view t) {
  static constexpr std::string_view kWords[] = {"yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                                "true", "True", "TRUE", "false", "False", "FALSE",
                                                "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  for (std::string_view w : kWords)
    if (t == w) return true;
  return false;
}

// (?:[eE][-+][0-9]+)? up to the end of the text.
bool matches_exponent_tail(std::string_view t, std::size_t i) {
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  if (++i == t.size() || (t[i] != '-' && t[i] != '+')) return false;
  if (++i == t.size()) return false;
  for (; i < t.size(); ++i)
    if (!is_digit(t[i])) return false;
  return true;
}

// (?::[0-5]?[0-9])+ from `i` (which must be at a ':'); returns the index after the last part, or
// npos when no part matches.
std::size_t skip_sexagesimal_parts(std::string_view t, std::size_t i) {
  if (i >= t.size() || t[i] != ':') return std::string_view::npos;
  while (i < t.size() && t[i] == ':') {
    ++i;
    // A part is one digit, or two whose first is 0-5; a third digit would match neither way.
    std::size_t run = i;
    while (run < t.size() && is_digit(t[run])) ++run;
    const std::size_t digits = run - i;
    if (digits == 0 || digits > 2 || (digits == 2 && t[i] > '5')) return std::string_view::npos;
    i = run;
  }
  return i;
}

// [-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?
// |\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
// |[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
// |[-+]?\.(?:inf|Inf|INF)
// |\.(?:nan|NaN|NAN)
bool matches_float(std::string_view t) {
  const bool sign = !t.empty() && (t[0] == '-' || t[0] == '+');
  const std::string_view r = t.substr(sign ? 1 : 0);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty()) return false;
  if (r[0] == '.') {
    if (sign) return false;
    if (r == ".nan" || r == ".NaN" || r == ".NAN") return true;
    if (r.size() < 2 || !is_digit(r[1])) return false;
    return matches_exponent_tail(r, skip_digits_or_underscores(r, 2));
  }
  if (!is_digit(r[0])) return false;
  std::size_t i = skip_digits_or_underscores(r, 1);
  if (i < r.size() && r[i] == '.')
    return matches_exponent_tail(r, skip_digits_or_underscores(r, i + 1));
  i = skip_sexagesimal_parts(r, i);
  if (i == std::string_view::npos || i >= r.size() || r[i] != '.') return false;
  return skip_digits_or_underscores(r, i + 1) == r.size();
}

// [-+]?0b[0-1_]+
// |[-+]?0[0-7_]+
// |[-+]?(?:0|[1-9][0-9_]*)
// |[-+]?0x[0-9a-fA-F_]+
// |[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
bool matches_int(std::string_view t) {
  const bool sign = !t.empty() && (t[0] == '-' || t[0] == '+');
  const std::string_view r = t.substr(sign ? 1 : 0);
  if (r.empty()) return false;
  const auto all_of_rest = [&](std::size_t from, auto accept) {
    if (from >= r.size()) return false;
    for (std::size_t i = from; i < r.size(); ++i)
      if (!accept(r[i])) return false;
    return true;
  };
  if (r[0] == '0') {
    if (r.size() == 1) return true;
    if (r[1] == 'b') return all_of_rest(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
    if (r[1] == 'x')
      return all_of_rest(2, [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
      });
    return all_of_rest(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (!is_digit(r[0])) return false;
  const std::size_t i = skip_digits_or_underscores(r, 1);
  if (i == r.size()) return true;
  return skip_sexagesimal_parts(r, i) == r.size();
}

// What the calendar check reads from a time stamp.
struct TimestampFields {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_offset = false;  // a signed zone (not Z)
  int offset_hours = 0, offset_minutes = 0;
};

// [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]
// |[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?
//  (?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?
//  (?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?
// Each part is told by its first character, so one pass without going back decides; a text may
// hold any number of blanks, and nothing here grows with them but the index.
std::optional<TimestampFields> match_timestamp(std::string_view t) {
  std::size_t i = 0;
  // At least `least` and at most `most` digits at i, as a number.
  const auto digits = [&](std::size_t least, std::size_t most, int& out) {
    const std::size_t start = i;
    out = 0;
    while (i < t.size() && i - start < most && is_digit(t[i])) out = out * 10 + (t[i++] - '0');
    return i - start >= least;
  };
  const auto skip = [&](char c) {
    if (i == t.size() || t[i] != c) return false;
    ++i;
    return true;
  };
  const auto is_blank = [&] { return i < t.size() && (t[i] == ' ' || t[i] == '\t'); };

  TimestampFields f;
  if (!digits(4, 4, f.year) || !skip('-')) return std::nullopt;
  std::size_t start = i;
  if (!digits(1, 2, f.month) || !skip('-')) return std::nullopt;
  const bool two_digit_month = i - start == 3;
  start = i;
  if (!digits(1, 2, f.day)) return std::nullopt;
  if (i == t.size()) {
    // A date alone has two-digit month and day.
    if (two_digit_month && i - start == 2) return f;
    return std::nullopt;
  }

  if (!skip('T') && !skip('t')) {
    if (!is_blank()) return std::nullopt;
    while (is_blank()) ++i;
  }
  f.has_time = true;
  if (!digits(1, 2, f.hour) || !skip(':') || !digits(2, 2, f.minute) || !skip(':') ||
      !digits(2, 2, f.second))
    return std::nullopt;
  if (skip('.'))
    while (i < t.size() && is_digit(t[i])) ++i;
  if (i == t.size()) return f;

  while (is_blank()) ++i;
  if (skip('Z')) return i == t.size() ? std::optional(f) : std::nullopt;
  if (!skip('-') && !skip('+')) return std::nullopt;
  f.has_offset = true;
  if (!digits(1, 2, f.offset_hours)) return std::nullopt;
  if (skip(':') && !digits(2, 2, f.offset_minutes)) return std::nullopt;
  return i == t.size() ? std::optional(f) : std::nullopt;
}

// A time stamp must name a real moment: the fields are checked as a calendar would check them
// (with the same texts), so 2026-02-30 or 25:00:00 is an error, not a value.
void check_timestamp(const TimestampFields& f) {
  if (f.has_offset && f.offset_hours * 60 + f.offset_minutes >= 24 * 60)
    throw ValueError(
        "offset must be a timedelta strictly between -timedelta(hours=24) and "
        "timedelta(hours=24)");
  if (f.year < 1) throw ValueError(format("year %d is out of range", f.year));
  if (f.month < 1 || f.month > 12) throw ValueError("month must be in 1..12");
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  const int days = kDays[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
  if (f.day < 1 || f.day > days) throw ValueError("day is out of range for month");
  if (!f.has_time) return;
  if (f.hour > 23) throw ValueError("hour must be in 0..23");
  if (f.minute > 59) throw ValueError("minute must be in 0..59");
  if (f.second > 59) throw ValueError("second must be in 0..59");
}

[[noreturn]] void no_constructor(std::string_view tag) {
  throw ValueError("could not determine a constructor for the tag '" + std::string(tag) + "'");
}

std::string without_underscores(std::string_view t) {
  std::string out;
  for (char c : t)
    if (c != '_') out += c;
  return out;
}

// Integers written in other bases than 10 are converted to decimal, the form they are kept in,
// at a cost that grows with the square of their length; a value whose decimal form would be
// longer than this is refused, as Python refuses int/str conversions past 4300 digits. Decimal
// integers are kept as written, at any length.
constexpr std::size_t kMaxConvertedIntDigits = 4300;

[[noreturn]] void too_many_digits() {
  throw ValueError(format("Exceeds the limit (%d digits) for integer string conversion",
                          static_cast<int>(kMaxConvertedIntDigits)));
}

// Refuses before any work a value known to have more than `lower_bound` decimal digits when
// that is past the limit. A value near the limit is built and measured exactly afterwards.
void check_digits_before(double lower_bound) {
  if (lower_bound > static_cast<double>(kMaxConvertedIntDigits) + 1) too_many_digits();
}

Value check_digits_after(Value v) {
  if (v.is_big_int()) {
    const std::string text = v.int_text();
    if (text.size() - (text[0] == '-' ? 1 : 0) > kMaxConvertedIntDigits) too_many_digits();
  }
  return v;
}

void push_digits(IntAccumulator& acc, std::string_view digits, unsigned base) {
  for (char c : digits) {
    const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned(std::tolower(c) - 'a' + 10);
    acc.push(base, d);
  }
}

[[noreturn]] void no_digits(unsigned base) {
  throw ValueError(format("invalid literal for int() with base %d: ''", static_cast<int>(base)));
}

// The digits of base 2, 8 or 16 as an exact integer; no digits at all is refused as int()
// refuses them.
Value converted(std::string_view digits, unsigned base, bool negative) {
  if (digits.empty()) no_digits(base);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return Value(0);
  digits.remove_prefix(first);
  // The value is at least base^(digits - 1).
  check_digits_before(static_cast<double>(digits.size() - 1) * std::log10(double(base)));
  IntAccumulator acc;
  push_digits(acc, digits, base);
  return check_digits_after(acc.value(negative));
}

// Integers stay exact, as the reference reader's are (within the limit above for other bases).
Value construct_int(std::string_view text) {
  std::string v = without_underscores(text);
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  if (v == "0") return Value(0);
  const std::string_view d = v;
  if (d.starts_with("0b")) return converted(d.substr(2), 2, negative);
  if (d.starts_with("0x")) return converted(d.substr(2), 16, negative);
  if (!d.empty() && d[0] == '0') return converted(d, 8, negative);
  const std::size_t colon = d.find(':');
  if (colon == std::string_view::npos) {
    if (d.empty()) no_digits(10);
    if (negative) v.insert(0, 1, '-');
    return Value::from_decimal(v);
  }
  // Sexagesimal: the first part in decimal (without leading zeros), every further part one
  // base-60 digit; the value is at least the first part times 60 per further part.
  const std::string_view head = d.substr(0, colon);
  if (head.empty()) no_digits(10);
  const auto parts = static_cast<std::size_t>(std::count(d.begin(), d.end(), ':'));
  check_digits_before(static_cast<double>(head.size() - 1) +
                      static_cast<double>(parts) * std::log10(60.0));
  IntAccumulator acc;
  push_digits(acc, head, 10);
  for (std::size_t at = colon; at != std::string_view::npos;) {
    const std::size_t next = d.find(':', at + 1);
    unsigned digit = 0;
    for (char c : d.substr(at + 1, next - at - 1)) digit = digit * 10 + unsigned(c - '0');
    acc.push(60, digit);
    at = next;
  }
  return check_digits_after(acc.value(negative));
}

// Python's float() of a resolved float's digits (sign, underscores and case already gone). A
// text it does not read whole is refused with float()'s message: the float tag accepts every int
// form, and float() takes the decimal and octal ones but not 0x.. or 0b.., which would otherwise
// read as the 0 before the letter.
double parse_real(std::string_view digits) {
  std::string d(digits);
  if (!d.empty() && d.back() == '.') d += '0';
  if (!d.empty() && d[0] == '.') d.insert(0, "0");
  size_t epos = d.find_first_of("eE");
  if (epos != std::string::npos && epos > 0 && d[epos - 1] == '.') d.insert(epos, "0");
  double out = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), out);
  if (r.ptr != d.data() + d.size())
    throw ValueError("could not convert string to float: " + repr_value(digits));
  if (r.ec == std::errc::result_out_of_range) return out_of_range_real(d);
  return out;
}

Value construct_float(std::string_view text) {
  std::string v = without_underscores(text);
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double sign = 1;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1;
    v.erase(0, 1);
  }
  if (v == ".inf") return Value(sign * HUGE_VAL);
  if (v == ".nan") return Value(std::nan(""));
  if (v.find(':') != std::string::npos) {
    double total = 0;
    size_t start = 0;
    while (true) {
      size_t colon = v.find(':', start);
      std::string_view part = std::string_view(v).substr(start, colon - start);
      total = total * 60 + parse_real(part);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return Value(sign * total);
  }
  return Value(sign * parse_real(v));
}

enum class PlainKind { Null, Bool, Float, Int, Timestamp, Refused, Text };

// Which type a plain scalar resolves to, told from its form alone: one pass over the text and
// nothing built, whatever its length.
PlainKind plain_kind(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return PlainKind::Null;
  // Each resolver applies only to scalars starting with certain characters; most text starts
  // with none of them and needs no pattern match.
  static constexpr std::string_view kResolvable = "yYnNtTfFoO-+0123456789.~=<";
  if (kResolvable.find(text.front()) == std::string_view::npos) return PlainKind::Text;
  if (matches_bool(text)) return PlainKind::Bool;
  if (matches_float(text)) return PlainKind::Float;
  if (matches_int(text)) return PlainKind::Int;
  // Both time stamp forms begin with four digits and a dash.
  if (text.size() >= 8 && text[4] == '-' && match_timestamp(text)) return PlainKind::Timestamp;
  // "=" and "<<" have meaning only as mapping keys (see the reader); as values they are errors.
  if (text == "=" || text == "<<") return PlainKind::Refused;
  return PlainKind::Text;
}

}  // namespace

Value resolve_plain_scalar(std::string_view text) {
  // Plain decimal integers are the commonest numbers.
  if (!text.empty() && text.size() < 19 && (text.front() != '0' || text.size() == 1) &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return construct_int(text);
  switch (plain_kind(text)) {
    case PlainKind::Null:
      return Value();
    case PlainKind::Bool: {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return Value(c == 'y' || c == 't' || (c == 'o' && (text[1] == 'n' || text[1] == 'N')));
    }
    case PlainKind::Float:
      return construct_float(text);
    case PlainKind::Int:
      return construct_int(text);
    case PlainKind::Timestamp:
      check_timestamp(*match_timestamp(text));
      return Value(Timestamp{std::string(text), text.size() > 10});
    case PlainKind::Refused:
      no_constructor(text == "=" ? "tag:yaml.org,2002:value" : "tag:yaml.org,2002:merge");
    case PlainKind::Text:
      break;
  }
  return Value(std::string(text));
}

// ---------------------------------------------------------------------------------------------
// Reading (libyaml's YAML 1.1 event parser; our own resolver and constructors)

namespace {

// A document is read as if every alias stood written out as the text of its anchor: nesting
// deeper than kMaxDepth is refused however it is built, so that no walker of the value (the
// writer, comparisons, the destructor, all one call per level) can run out of stack.
constexpr int kMaxDepth = 512;
// Aliases share what they stand for, so a few hundred bytes can stand for billions of values,
// which every walker of the value (comparing, printing, writing) visits one by one. All the
// aliases of a document together may stand for this many values. The writer spends at least two
// bytes on each value, so a value that fits a project file (20 MiB) holds fewer than 11 million
// and reads however its file shares it. Values written out in the text do not count: the text's
// size bounds them.
constexpr std::size_t kMaxAliasedNodes = std::size_t{1} << 24;
// An alias of a scalar copies its text, so a few bytes can also stand for megabytes: all the
// aliases of a document together may stand for this many bytes of scalar text (each scalar's text
// as read, keys included). The writer spends at least those bytes on each scalar, so the scalars
// of a project file (20 MiB) hold fewer, however the file shares them, and what aliases add to the
// reader's memory stays within a small multiple of the file.
constexpr std::size_t kMaxAliasedBytes = std::size_t{1} << 25;
// A merge key copies the entries of the mappings it names into its own mapping, where aliases
// only share: a few hundred bytes that merge one long mapping into thousands of others build
// gigabytes of entries. All the merge keys of a document together may copy this many entries,
// some 40 MiB of them, about as much memory as aliases may copy text.
constexpr std::size_t kMaxMergedEntries = std::size_t{1} << 19;
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string where(const yaml_mark_t& mark) {
  return format("line %d, column %d", mark.line + 1, mark.column + 1);
}

// Where the byte at `offset` of `text` stands, counted as libyaml counts its marks: a line ends at
// LF, CR, CR LF, NEL, LS or PS, and a column is one character of any width. libyaml's reader
// (bytes that are not UTF-8, characters YAML does not allow) reports an offset, not a mark.
std::string where(std::string_view text, std::size_t offset) {
  yaml_mark_t mark{};
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const std::string_view rest = text.substr(i);
    std::size_t break_width = 0;
    if (rest.starts_with("\r\n"))
      break_width = 2;
    else if (rest[0] == '\n' || rest[0] == '\r')
      break_width = 1;
    else if (rest.starts_with("\xC2\x85"))
      break_width = 2;
    else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9"))
      break_width = 3;
    if (break_width) {
      ++mark.line;
      mark.column = 0;
      i += break_width - 1;
    } else if ((static_cast<unsigned char>(rest[0]) & 0xC0) != 0x80) {
      ++mark.column;  // continuation bytes belong to the character before them
    }
  }
  return where(mark);
}

// The tag is the file's own text, of any length: the message shows it cut as it shows values.
[[noreturn]] void no_constructor(std::string_view tag, const yaml_mark_t& mark) {
  throw ValueError("could not determine a constructor for the tag '" + shown_value(tag) + "' at " +
                   where(mark));
}

std::string_view scalar_text(const yaml_event_t& event) {
  return {reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length};
}

// Whether a scalar goes through the plain resolver: untagged plain scalars, and any scalar with
// the non-specific tag "!" (which the reference reader resolves as if it were plain).
bool resolves_as_plain(const yaml_event_t& event) {
  const auto& s = event.data.scalar;
  if (!s.tag) return s.style == YAML_PLAIN_SCALAR_STYLE;
  return std::string_view(reinterpret_cast<const char*>(s.tag)) == "!";
}

Value construct_tagged(const yaml_event_t& event) {
  const auto& s = event.data.scalar;
  const std::string_view text = scalar_text(event);
  if (resolves_as_plain(event)) return resolve_plain_scalar(text);
  std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  if (tag.empty() || tag == kStrTag) return Value(std::string(text));
  if (tag == "tag:yaml.org,2002:int") {
    if (matches_int(text)) return construct_int(text);
  } else if (tag == "tag:yaml.org,2002:float") {
    if (matches_float(text) || matches_int(text)) return construct_float(text);
  } else if (tag == "tag:yaml.org,2002:bool") {
    Value v = resolve_plain_scalar(text);
    if (v.is_bool()) return v;
  } else if (tag == "tag:yaml.org,2002:null") {
    Value v = resolve_plain_scalar(text);
    if (v.is_null()) return v;
  }
  no_constructor(tag, event.start_mark);
}

Value construct_scalar(const yaml_event_t& event) {
  try {
    return construct_tagged(event);
  } catch (const ValueError& e) {
    if (e.message().find(" at line ") != std::string::npos) throw;
    throw ValueError(e.message() + " at " + where(event.start_mark));
  }
}

// How a mapping key scalar acts: "<<" merges other mappings in, "=" is the text "=".
enum class KeyRole { Ordinary, Merge, Value };

KeyRole key_role(const yaml_event_t& event) {
  if (event.type != YAML_SCALAR_EVENT) return KeyRole::Ordinary;
  const auto& s = event.data.scalar;
  const std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  const std::string_view text = scalar_text(event);
  if (tag == "tag:yaml.org,2002:merge") return KeyRole::Merge;
  if (tag == "tag:yaml.org,2002:value") return KeyRole::Value;
  if (!resolves_as_plain(event)) return KeyRole::Ordinary;
  if (text == "<<") return KeyRole::Merge;
  if (text == "=") return KeyRole::Value;
  return KeyRole::Ordinary;
}

void check_collection_tag(const yaml_char_t* raw, std::string_view expected,
                          const yaml_mark_t& mark) {
  if (!raw) return;
  std::string_view tag = reinterpret_cast<const char*>(raw);
  if (tag != "!" && tag != expected) no_constructor(tag, mark);
}

// An empty list or mapping. A document may hold millions of them (a list of `{}`, three bytes
// each): they all share one storage, which a value copies only when it is written to.
const Value& empty_collection(bool map) {
  static const Value list_value{List{}}, map_value{Map{}};
  return map ? map_value : list_value;
}

// The mapping of `entries` in order (a repeated key keeps its first place and takes the last
// value), in one allocation of the exact size; `entries` is left empty, to be reused.
Value mapping_of(std::vector<Map::Item>& entries) {
  if (entries.empty()) return empty_collection(true);
  std::vector<Map::Item> items(std::make_move_iterator(entries.begin()),
                               std::make_move_iterator(entries.end()));
  entries.clear();
  return Value(Map::from_items(std::move(items)));
}

class EventReader {
 public:
  explicit EventReader(std::string_view text) : text_(text) {
    if (!yaml_parser_initialize(&parser_)) throw RuntimeError("YAML parser could not be created");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event; the previous one is released.
  const yaml_event_t& next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string message = parser_.problem ? parser_.problem : "malformed YAML";
      if (parser_.context) message = std::string(parser_.context) + ": " + message;
      throw ValueError(message + " at " +
                       (parser_.error == YAML_READER_ERROR ? where(text_, parser_.problem_offset)
                                                           : where(parser_.problem_mark)));
    }
    has_event_ = true;
    return event_;
  }

  Value document() {
    next();  // stream start
    const yaml_event_t* e = &next();
    if (e->type == YAML_STREAM_END_EVENT) return Value();
    int height = 0;
    Value root = node(next(), 0, height);  // after the document start
    next();                                // document end
    e = &next();
    if (e->type != YAML_STREAM_END_EVENT)
      throw ValueError("expected a single document in the stream");
    return root;
  }

 private:
  // What an alias stands for: the anchored value, with the height, the number of values and the
  // bytes of scalar text it has written out (its own aliases written out too).
  struct Anchored {
    Value value;
    int height = 0;
    std::size_t nodes = 0;
    std::size_t bytes = 0;
  };

  // Counts a scalar of `bytes` bytes of text (one value, no level below it) and keeps it when it
  // is anchored.
  void remember(const yaml_char_t* anchor, const Value& value, std::size_t bytes) {
    ++nodes_;
    bytes_ += bytes;
    if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = {value, 0, 1, bytes};
  }

  [[noreturn]] static void too_deep() {
    throw ValueError("YAML nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  // The value of the node that `event` starts at `depth` (the root at 0), and in `height` how
  // many levels its written-out form has below it (0 for a scalar or an empty collection).
  Value node(const yaml_event_t& event, int depth, int& height) {
    if (depth > kMaxDepth) too_deep();
    height = 0;
    const std::size_t nodes_before = nodes_;
    const std::size_t bytes_before = bytes_;
    switch (event.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (it == anchors_.end())
          throw ValueError("found undefined alias at " + where(event.start_mark));
        const Anchored& anchored = it->second;
        if (depth + anchored.height > kMaxDepth) too_deep();
        aliased_nodes_ += anchored.nodes;
        if (aliased_nodes_ > kMaxAliasedNodes)
          throw ValueError("YAML aliases stand for more than " + std::to_string(kMaxAliasedNodes) +
                           " values at " + where(event.start_mark));
        aliased_bytes_ += anchored.bytes;
        if (aliased_bytes_ > kMaxAliasedBytes)
          throw ValueError("YAML aliases stand for more than " + std::to_string(kMaxAliasedBytes) +
                           " bytes of text at " + where(event.start_mark));
        nodes_ += anchored.nodes;
        bytes_ += anchored.bytes;
        height = anchored.height;
        return anchored.value;
      }
      case YAML_SCALAR_EVENT: {
        Value v = construct_scalar(event);
        remember(event.data.scalar.anchor, v, event.data.scalar.length);
        return v;
      }
      case YAML_SEQUENCE_START_EVENT: {
        check_collection_tag(event.data.sequence_start.tag, "tag:yaml.org,2002:seq",
                             event.start_mark);
        std::string anchor = event.data.sequence_start.anchor
                                 ? reinterpret_cast<const char*>(event.data.sequence_start.anchor)
                                 : "";
        ++nodes_;
        List items;
        while (true) {
          const yaml_event_t& child = next();
          if (child.type == YAML_SEQUENCE_END_EVENT) break;
          int below = 0;
          items.push_back(node(child, depth + 1, below));
          height = std::max(height, below + 1);
        }
        Value v = items.empty() ? empty_collection(false) : Value(std::move(items));
        if (!anchor.empty())
          anchors_[anchor] = {v, height, nodes_ - nodes_before, bytes_ - bytes_before};
        return v;
      }
      case YAML_MAPPING_START_EVENT: {
        check_collection_tag(event.data.mapping_start.tag, "tag:yaml.org,2002:map",
                             event.start_mark);
        std::string anchor = event.data.mapping_start.anchor
                                 ? reinterpret_cast<const char*>(event.data.mapping_start.anchor)
                                 : "";
        ++nodes_;
        // Merged entries come first and the mapping's own entries after them, so that its own
        // keys win; among several merged mappings the earlier ones win. A merged mapping counts
        // as written where its key stands, like any other entry's value.
        std::vector<Map::Item> merged, own;
        int below = 0;
        const auto entry = [&](const yaml_event_t& child) {
          Value v = node(child, depth + 1, below);
          height = std::max(height, below + 1);
          return v;
        };
        while (true) {
          const yaml_event_t& key_event = next();
          if (key_event.type == YAML_MAPPING_END_EVENT) break;
          const yaml_mark_t key_mark = key_event.start_mark;
          const KeyRole role = key_role(key_event);
          if (role == KeyRole::Merge) {
            remember(key_event.data.scalar.anchor, Value("<<"), key_event.data.scalar.length);
            const yaml_event_t& value_event = next();
            const yaml_mark_t value_mark = value_event.start_mark;
            const Value source = entry(value_event);
            merge_into(merged, source, value_mark);
            continue;
          }
          Value key;
          if (role == KeyRole::Value) {
            key = Value(std::string(scalar_text(key_event)));
            remember(key_event.data.scalar.anchor, key, key_event.data.scalar.length);
          } else {
            key = entry(key_event);
          }
          if (key.is_list() || key.is_map())
            throw ValueError("found unhashable key at " + where(key_mark));
          own.emplace_back(std::move(key), entry(next()));
        }
        if (!merged.empty())
          merged.insert(merged.end(), std::make_move_iterator(own.begin()),
                        std::make_move_iterator(own.end()));
        Value v = mapping_of(merged.empty() ? own : merged);
        if (!anchor.empty())
          anchors_[anchor] = {v, height, nodes_ - nodes_before, bytes_ - bytes_before};
        return v;
      }
      default:
        throw ValueError("unexpected YAML event at " + where(event.start_mark));
    }
  }

  // The entries a merge key brings in: one mapping, or a list of mappings of which the earlier
  // ones win. They are counted before any is copied.
  void merge_into(std::vector<Map::Item>& merged, const Value& source, const yaml_mark_t& mark) {
    if (source.is_map()) {
      count_merged(source.as_map().size(), mark);
      for (const auto& item : source.as_map()) merged.push_back(item);
      return;
    }
    if (!source.is_list())
      throw ValueError("expected a mapping or list of mappings for merging, but found scalar at " +
                       where(mark));
    const List& sources = source.as_list();
    std::size_t entries = 0;
    for (const auto& s : sources) {
      if (!s.is_map())
        throw ValueError(std::string("expected a mapping for merging, but found ") +
                         (s.is_list() ? "sequence" : "scalar") + " at " + where(mark));
      entries += s.as_map().size();
    }
    count_merged(entries, mark);
    for (auto it = sources.rbegin(); it != sources.rend(); ++it)
      for (const auto& item : it->as_map()) merged.push_back(item);
  }

  void count_merged(std::size_t entries, const yaml_mark_t& mark) {
    merged_entries_ += entries;
    if (merged_entries_ > kMaxMergedEntries)
      throw ValueError("YAML merge keys copy more than " + std::to_string(kMaxMergedEntries) +
                       " entries at " + where(mark));
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::map<std::string, Anchored> anchors_;
  // Values and bytes of scalar text of the document as if every alias were written out, and
  // those that aliases stand for.
  std::size_t nodes_ = 0;
  std::size_t aliased_nodes_ = 0;
  std::size_t bytes_ = 0;
  std::size_t aliased_bytes_ = 0;
  // Entries that merge keys have copied.
  std::size_t merged_entries_ = 0;
};

}  // namespace

Value _parse_yaml_events(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  EventReader reader(text);
  return reader.document();
}

// ---------------------------------------------------------------------------------------------
// Reading the block layout the writer produces, without the event parser
//
// The writer's documents are block mappings and lists nested two spaces deeper at each level,
// one entry per line, with plain, single-quoted and double-quoted scalars on one line each and []
// and {} for empty collections. That layout is read here directly, several times faster than
// through libyaml's events. Anything else (comments, blank lines, tabs, flow collections,
// anchors, tags, explicit or merge keys, multi-line scalars, any other indentation, document
// markers, characters that need care, malformed text) makes this reader give up, and the event
// parser reads the text from the start: so the value is always the one the event parser gives,
// and so is every error message.

namespace {

// The deepest nesting read here; deeper documents go to the event parser.
constexpr int kMaxBlockDepth = 256;
// The longest key read here (libyaml refuses implicit keys over 1,024 characters).
constexpr std::size_t kMaxBlockKeyBytes = 1000;
// Whether this thread reads alone (see YamlReadAlone).
thread_local bool read_alone = false;

// Lists near the root from this size on are read in pieces side by side.
constexpr std::size_t kSideBySideMinBytes = 1 << 20;
constexpr std::size_t kSideBySideMinItems = 32;

class BlockReader {
 public:
  explicit BlockReader(std::string_view text)
      : t_(text), maps_(kMaxBlockDepth + 1), lists_(kMaxBlockDepth + 1) {}

  std::optional<Value> document() {
    if (t_.empty() || t_.back() != '\n') return std::nullopt;
    try {
      if (!next_line(0)) return std::nullopt;
      Value root = starts_with_item(pos_) ? list(0, true) : map(0);
      if (pos_ != t_.size()) return std::nullopt;
      return root;
    } catch (const GiveUp&) {
      return std::nullopt;
    } catch (const Error&) {
      // A scalar the resolver refuses: the event parser says where it stands.
      return std::nullopt;
    }
  }

 private:
  struct GiveUp {};
  [[noreturn]] static void give_up() { throw GiveUp{}; }

  // The byte at `i`; past the end, a line end.
  char at(std::size_t i) const { return i < t_.size() ? t_[i] : '\n'; }

  bool starts_with_item(std::size_t i) const { return at(i) == '-' && at(i + 1) == ' '; }

  // Moves pos_ from the start of a line to its content when the line belongs to the collection
  // at `indent`; false (pos_ unchanged) at the end of the text or when the line is less indented.
  bool next_line(int indent) {
    std::size_t i = pos_;
    while (i < t_.size() && t_[i] == ' ') ++i;
    if (i == t_.size() && i == pos_) return false;
    if (i == t_.size() || t_[i] == '\n') give_up();  // a blank line
    const auto found = static_cast<int>(i - pos_);
    if (found < indent) return false;
    if (found > indent) give_up();
    pos_ = i;
    // Document markers matter only in the first column, where the writer never puts them.
    if (indent == 0 && (t_.compare(pos_, 3, "---") == 0 || t_.compare(pos_, 3, "...") == 0))
      give_up();
    return true;
  }

  // The length of the UTF-8 character at `i` beyond ASCII. Malformed bytes and characters that
  // need care (C1 controls, the line breaks NEL, LS and PS, the byte-order mark, non-characters)
  // give up.
  std::size_t wide_char(std::size_t i) const {
    const std::size_t length = utf8_sequence_length(t_, i);
    if (length == 0) give_up();
    std::size_t j = i;
    const char32_t cp = next_code_point(t_, j);
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF)
      give_up();
    return length;
  }

  // A plain scalar must read as one plain token of the block context, ending at its line end.
  void check_plain(std::size_t begin, std::size_t end) const {
    static constexpr std::string_view kIndicators = "?:,[]{}#&*!|>'\"%@` ";
    if (begin == end || t_[end - 1] == ' ' || t_[end - 1] == ':') give_up();
    const char first = t_[begin];
    if (first == '-') {
      // Negative numbers; the writer quotes any other text that starts with an indicator.
      const char second = at(begin + 1);
      if (begin + 1 == end || !(is_digit(second) || second == '.')) give_up();
    } else if (kIndicators.find(first) != std::string_view::npos) {
      give_up();
    }
    for (std::size_t i = begin; i < end;) {
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c >= 0x80) {
        i += wide_char(i);
        continue;
      }
      if (c < 0x20 || c == 0x7f) give_up();
      if ((c == ' ' && t_[i + 1] == '#') || (c == ':' && t_[i + 1] == ' ')) give_up();
      ++i;
    }
  }

  // One character of a quoted scalar, appended to `out`; a line end gives up.
  void quoted_char(std::string& out) {
    const auto c = static_cast<unsigned char>(at(pos_));
    if (c >= 0x80) {
      const std::size_t length = wide_char(pos_);
      out.append(t_.substr(pos_, length));
      pos_ += length;
      return;
    }
    if (c < 0x20 || c == 0x7f) give_up();
    out.push_back(static_cast<char>(c));
    ++pos_;
  }

  std::string single_quoted() {
    std::string out;
    ++pos_;
    for (;;) {
      if (at(pos_) == '\'') {
        if (at(pos_ + 1) != '\'') break;
        out.push_back('\'');
        pos_ += 2;
      } else {
        quoted_char(out);
      }
    }
    ++pos_;
    return out;
  }

  char32_t hex_digits(int count) {
    char32_t value = 0;
    for (int k = 0; k < count; ++k) {
      const char c = at(pos_++);
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = unsigned(c - 'A' + 10);
      else
        give_up();
      value = value * 16 + digit;
    }
    return value;
  }

  // Code points below U+10000 (all that \x and \u escapes reach).
  static void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The escapes the writer uses; any other gives up.
  std::string double_quoted() {
    std::string out;
    ++pos_;
    while (at(pos_) != '"') {
      if (at(pos_) != '\\') {
        quoted_char(out);
        continue;
      }
      const char escape = at(pos_ + 1);
      pos_ += 2;
      switch (escape) {
        case '"':
        case '\\':
          out.push_back(escape);
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'N':
          append_code_point(out, 0x85);
          break;
        case 'L':
          append_code_point(out, 0x2028);
          break;
        case 'P':
          append_code_point(out, 0x2029);
          break;
        case 'x':
          append_code_point(out, hex_digits(2));
          break;
        case 'u': {
          const char32_t cp = hex_digits(4);
          if (cp >= 0xD800 && cp <= 0xDFFF) give_up();
          append_code_point(out, cp);
          break;
        }
        default:
          give_up();
      }
    }
    ++pos_;
    return out;
  }

  // The key at pos_ with its ':', which a blank must follow; pos_ is left at that blank.
  Value key() {
    const std::size_t start = pos_;
    Value k;
    const char c = at(pos_);
    if (c == '\'' || c == '"') {
      k = Value(c == '\'' ? single_quoted() : double_quoted());
      if (at(pos_) != ':') give_up();
    } else {
      // A plain key ends at the first ':' that a blank follows.
      std::size_t end = t_.find_first_of(":\n", pos_);
      while (t_[end] == ':' && t_[end + 1] != ' ' && t_[end + 1] != '\n')
        end = t_.find_first_of(":\n", end + 1);
      if (t_[end] != ':') give_up();
      if (end - pos_ > kMaxBlockKeyBytes) give_up();
      check_plain(pos_, end);
      const std::string_view text = t_.substr(pos_, end - pos_);
      // Merge and value keys mean more than their text.
      if (text == "<<" || text == "=") give_up();
      k = resolve_plain_scalar(text);
      pos_ = end;
    }
    if (pos_ - start > kMaxBlockKeyBytes) give_up();
    ++pos_;
    if (at(pos_) != ' ' && at(pos_) != '\n') give_up();
    return k;
  }

  // Whether the list entry at pos_ is a mapping: it starts with a key, ':' and a blank.
  bool starts_with_key() {
    const char c = at(pos_);
    if (c == '\'' || c == '"') {
      const std::size_t start = pos_;
      if (c == '\'')
        single_quoted();
      else
        double_quoted();
      const bool keyed = at(pos_) == ':';
      pos_ = start;
      return keyed;
    }
    for (std::size_t i = pos_; t_[i] != '\n'; ++i)
      if (t_[i] == ':' && (t_[i + 1] == ' ' || t_[i + 1] == '\n')) return true;
    return false;
  }

  // A scalar or an empty collection that fills the rest of the line, and the line end.
  Value inline_value() {
    Value v;
    const char c = at(pos_);
    if (c == '\'') {
      v = Value(single_quoted());
    } else if (c == '"') {
      v = Value(double_quoted());
    } else if (c == '[' || c == '{') {
      if (at(pos_ + 1) != (c == '[' ? ']' : '}')) give_up();
      v = empty_collection(c == '{');
      pos_ += 2;
    } else {
      const std::size_t end = t_.find('\n', pos_);
      check_plain(pos_, end);
      v = resolve_plain_scalar(t_.substr(pos_, end - pos_));
      pos_ = end;
    }
    if (pos_ >= t_.size() || t_[pos_] != '\n') give_up();
    ++pos_;
    return v;
  }

  // The value after the ':' of a key at `indent` (pos_ at the blank): on the same line, or a
  // collection on the lines below, two spaces deeper.
  Value value_of_key(int indent) {
    if (t_[pos_++] == ' ') return inline_value();
    if (!next_line(indent + 2)) give_up();
    return starts_with_item(pos_) ? list(indent + 2, true) : map(indent + 2);
  }

  // A block mapping whose entries stand at `indent`, pos_ at its first key.
  Value map(int indent) {
    if (++depth_ > kMaxBlockDepth) give_up();
    std::vector<Map::Item>& entries = maps_[static_cast<std::size_t>(depth_)];
    entries.clear();
    do {
      Value k = key();
      entries.emplace_back(std::move(k), value_of_key(indent));
    } while (next_line(indent));
    --depth_;
    return mapping_of(entries);
  }

  // A block list whose "- " marks stand at `indent`, pos_ at its first mark; `own_line` when that
  // mark begins its line (not a list within a list item).
  Value list(int indent, bool own_line) {
    if (own_line && depth_ <= 1 && !read_alone) {
      if (auto items = items_side_by_side(indent)) return Value(std::move(*items));
    }
    return Value(list_items(indent));
  }

  List list_items(int indent) {
    if (++depth_ > kMaxBlockDepth) give_up();
    List& items = lists_[static_cast<std::size_t>(depth_)];
    items.clear();
    do {
      if (!starts_with_item(pos_)) give_up();
      pos_ += 2;
      if (starts_with_item(pos_))
        items.push_back(list(indent + 2, false));
      else if (starts_with_key())
        items.push_back(map(indent + 2));
      else
        items.push_back(inline_value());
    } while (next_line(indent));
    --depth_;
    List out(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    items.clear();
    return out;
  }

  // The items of a long list near the root (a project's patterns), read in pieces side by side on
  // the shared worker pool; nothing when the list is short. Each piece is a run of whole items,
  // read by a reader of its own that ends where the next piece begins; an item's lines are all
  // deeper than its "- " mark, so the pieces read exactly as one reader going through them would.
  std::optional<List> items_side_by_side(int indent) {
    // Where each item's line starts and where the list ends, found as the reader would find them.
    std::vector<std::size_t> starts;
    std::size_t end = t_.size();
    for (std::size_t line = pos_ - static_cast<std::size_t>(indent); line < t_.size();) {
      std::size_t i = line;
      while (i < t_.size() && t_[i] == ' ') ++i;
      if (i == t_.size() || t_[i] == '\n') give_up();
      const auto found = static_cast<int>(i - line);
      if (found < indent) {
        end = line;
        break;
      }
      if (found == indent) {
        if (!starts_with_item(i)) give_up();
        starts.push_back(line);
      }
      line = t_.find('\n', i) + 1;
    }
    const std::size_t bytes = end - starts.front();
    if (bytes < kSideBySideMinBytes || starts.size() < kSideBySideMinItems) return std::nullopt;

    WorkerPool& pool = WorkerPool::shared();
    const std::size_t pieces = std::min({starts.size() / 8, bytes / (kSideBySideMinBytes / 4),
                                         static_cast<std::size_t>(pool.workers()) * 4});
    // Piece k holds the items from first[k] to first[k + 1], cut at about equal byte counts.
    std::vector<std::size_t> first{0};
    for (std::size_t k = 1; k < pieces; ++k) {
      const std::size_t target = starts.front() + bytes * k / pieces;
      const auto at = std::lower_bound(starts.begin(), starts.end(), target);
      const auto index = static_cast<std::size_t>(at - starts.begin());
      if (index > first.back() && index < starts.size()) first.push_back(index);
    }
    first.push_back(starts.size());

    std::vector<List> read(first.size() - 1);
    std::atomic<bool> failed{false};
    pool.run(static_cast<int>(read.size()), [&](int task, int) {
      const auto k = static_cast<std::size_t>(task);
      const std::size_t piece_end = first[k + 1] < starts.size() ? starts[first[k + 1]] : end;
      try {
        BlockReader piece(t_.substr(0, piece_end));
        piece.pos_ = starts[first[k]] + static_cast<std::size_t>(indent);
        piece.depth_ = depth_;
        read[k] = piece.list_items(indent);
        if (piece.pos_ != piece_end) failed = true;
      } catch (...) {
        failed = true;
      }
    });
    if (failed) give_up();
    std::size_t count = 0;
    for (const List& part : read) count += part.size();
    List items;
    items.reserve(count);
    for (List& part : read)
      for (Value& item : part) items.push_back(std::move(item));
    pos_ = end;
    return items;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  // One scratch list of entries per depth, reused from collection to collection.
  std::vector<std::vector<Map::Item>> maps_;
  std::vector<List> lists_;
};

}  // namespace

YamlReadAlone::YamlReadAlone() : previous_(read_alone) { read_alone = true; }
YamlReadAlone::~YamlReadAlone() { read_alone = previous_; }

std::optional<Value> _parse_yaml_block(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return BlockReader(text).document();
}

Value parse_yaml(std::string_view text) {
  if (auto value = _parse_yaml_block(text)) return std::move(*value);
  return _parse_yaml_events(text);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

bool is_special_start(unsigned char c) {
  static const std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  return kIndicators.find(static_cast<char>(c)) != std::string_view::npos;
}

// The escape a double-quoted scalar needs for the code point at byte `i` (advancing `i` past it),
// or nothing when the character may stand as it is. Characters outside YAML's printable set (C0
// and C1 controls, DEL, U+FFFE, U+FFFF) are refused in any other style, and the line breaks NEL,
// LS and PS would be read as line ends; the byte-order mark is escaped so that it never reads as
// one.
std::optional<std::string> escape_at(std::string_view t, size_t& i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) {
    ++i;
    switch (c) {
      case '"':
        return "\\\"";
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\t':
        return "\\t";
      case '\r':
        return "\\r";
      default:
        if (c < 0x20 || c == 0x7f) return format("\\x%02X", static_cast<int>(c));
        return std::nullopt;
    }
  }
  if (utf8_sequence_length(t, i) == 0) {
    ++i;  // not UTF-8: left for the reader to refuse
    return std::nullopt;
  }
  const char32_t cp = next_code_point(t, i);
  if (cp == 0x85) return "\\N";
  if (cp == 0x2028) return "\\L";
  if (cp == 0x2029) return "\\P";
  if (cp >= 0x80 && cp <= 0x9F) return format("\\x%02X", static_cast<int>(cp));
  if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return format("\\u%04X", static_cast<int>(cp));
  return std::nullopt;
}

// Whether some character of the text needs an escape (see escape_at), other than '"' and '\\'.
bool has_escapes(std::string_view t) {
  for (size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return true;
      ++i;
    } else if (escape_at(t, i)) {
      return true;
    }
  }
  return false;
}

// Where a scalar stands: a line that starts with "..." or "---" followed by a blank marks a
// document boundary, so a text that starts a line as a key (followed by ':') or as the whole
// document (followed by the line end) must not read that way.
enum class Place { Inside, LineStartKey, LineStartValue };

// Whether the text can stand unquoted and still read back as the same text.
bool plain_safe(std::string_view t, Place place) {
  if (t.empty()) return false;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  if (is_special_start(static_cast<unsigned char>(t.front()))) return false;
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos)
    return false;
  if (place != Place::Inside && t.starts_with("...") &&
      (t.size() == 3 ? place == Place::LineStartValue : t[3] == ' '))
    return false;
  if (has_escapes(t)) return false;
  // Told from the form alone: building what a long digit text would read as costs far more than
  // writing it.
  return plain_kind(t) == PlainKind::Text;
}

bool needs_double_quotes(std::string_view t) {
  return has_escapes(t) || (!t.empty() && (t.front() == ' ' || t.back() == ' '));
}

std::string double_quoted(std::string_view t) {
  std::string out = "\"";
  for (size_t i = 0; i < t.size();) {
    const size_t start = i;
    if (auto escape = escape_at(t, i))
      out += *escape;
    else
      out.append(t.substr(start, i - start));
  }
  return out + "\"";
}

std::string text_scalar(std::string_view t, Place place) {
  if (plain_safe(t, place)) return std::string(t);
  if (needs_double_quotes(t)) return double_quoted(t);
  std::string out = "'";
  for (char c : t) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string real_scalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string r = repr_float(d);
  auto e = r.find('e');
  if (e != std::string::npos && r.find('.') == std::string::npos) r.insert(e, ".0");
  return r;
}

std::string scalar(const Value& v, Place place = Place::Inside) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Value::Kind::Int:
      return v.int_text();
    case Value::Kind::Float:
      return real_scalar(v.as_double());
    case Value::Kind::Text:
      return text_scalar(v.as_text(), place);
    case Value::Kind::Timestamp:
      return v.as_timestamp().text;
    case Value::Kind::List:
      return v.as_list().empty() ? "[]" : "";
    case Value::Kind::Map:
      return v.as_map().empty() ? "{}" : "";
  }
  return "";
}

bool is_block(const Value& v) {
  return (v.is_list() && !v.as_list().empty()) || (v.is_map() && !v.as_map().empty());
}

// Longest key that may stand before its ':' on the line; a longer one is written as an explicit
// "? key" entry.
constexpr size_t kMaxImplicitKeyChars = 1024;

class Writer {
 public:
  explicit Writer(std::size_t stop_after) : stop_after_(stop_after) {}

  // The text, or the text so far once it has passed the bound.
  std::string text(const Value& value) {
    try {
      node(value, 0);
    } catch (const PastTheBound&) {
    }
    return std::move(out_);
  }

 private:
  // A value shared many times over (aliases of an opened file) can stand for more text than a
  // disk holds: each entry checks the bound before it is written, so the text stops at most one
  // entry's line past it.
  struct PastTheBound {};
  void check() const {
    if (out_.size() > stop_after_) throw PastTheBound{};
  }

  void map(const Map& m, int indent, bool first_inline) {
    bool first = true;
    for (const auto& [k, v] : m) {
      check();
      if (!(first && first_inline)) out_.append(static_cast<size_t>(indent), ' ');
      first = false;
      if (k.is_list() || k.is_map()) throw ValueError("cannot write a collection as a YAML key");
      const std::string key = scalar(k, indent == 0 ? Place::LineStartKey : Place::Inside);
      if (char_count(key) > kMaxImplicitKeyChars) {
        out_ += "? ";
        out_ += scalar(k);
        out_ += '\n';
        out_.append(static_cast<size_t>(indent), ' ');
      } else {
        out_ += key;
      }
      out_ += ':';
      if (is_block(v)) {
        out_ += '\n';
        node(v, indent + 2);
      } else {
        out_ += ' ';
        out_ += scalar(v);
        out_ += '\n';
      }
    }
  }

  void list(const List& l, int indent, bool first_inline) {
    bool first = true;
    for (const auto& item : l) {
      check();
      if (!(first && first_inline)) out_.append(static_cast<size_t>(indent), ' ');
      first = false;
      out_ += "- ";
      if (item.is_map() && !item.as_map().empty()) {
        map(item.as_map(), indent + 2, true);
      } else if (item.is_list() && !item.as_list().empty()) {
        list(item.as_list(), indent + 2, true);
      } else {
        out_ += scalar(item);
        out_ += '\n';
      }
    }
  }

  void node(const Value& v, int indent) {
    if (v.is_map() && !v.as_map().empty()) {
      map(v.as_map(), indent, false);
    } else if (v.is_list() && !v.as_list().empty()) {
      list(v.as_list(), indent, false);
    } else {
      out_.append(static_cast<size_t>(indent), ' ');
      out_ += scalar(v, indent == 0 ? Place::LineStartValue : Place::Inside);
      out_ += '\n';
    }
  }

  std::string out_;
  std::size_t stop_after_;
};

}  // namespace

std::string emit_yaml(const Value& value, std::size_t stop_after) {
  return Writer(stop_after).text(value);
}

}  // namespace dlpc900::support
