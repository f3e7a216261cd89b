/*
 * Turns a Value tree into JSON text and JSON text back into a Value tree. Writing is a recursive
 * walk that appends to one output string; a container hands its children back to the same
 * dispatcher one depth deeper. Reading is recursive descent over a view of the input with one
 * shared cursor: each reader starts on the first character of its token and leaves the cursor just
 * past the last. Errors in either direction end the run by exception, so no partial result reaches
 * the caller. Fingerprints hash the writer's sorted, compact form.
 */
#include "dlpc900/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::support {

namespace {

class Writer {
 public:
  // Keeps a reference to the options, so they must outlive the writer. With an indent the item
  // separator drops its trailing space, because a line break follows every comma.
  explicit Writer(const JsonDumpOptions& o) : o_(o) {
    item_sep_ = o.compact ? "," : (o.indent >= 0 ? "," : ", ");
    key_sep_ = o.compact ? ":" : ": ";
  }

  // `depth` is the nesting level of `v` itself; it affects only indentation, and containers pass
  // depth + 1 to their children.
  void value(const Value& v, int depth) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out_ += "null";
        break;
      case Value::Kind::Bool:
        out_ += v.as_bool() ? "true" : "false";
        break;
      case Value::Kind::Int:
        out_ += v.int_text();
        break;
      case Value::Kind::Float:
        out_ += number(v.as_double());
        break;
      case Value::Kind::Text:
        out_ += quote(v.as_text());
        break;
      case Value::Kind::List:
        list(v.as_list(), depth);
        break;
      case Value::Kind::Map:
        map(v.as_map(), depth);
        break;
      case Value::Kind::Timestamp:
        // A timestamp is refused rather than turned into text, so callers must convert it before
        // dumping.
        throw TypeError(std::string("Object of type ") + v.type_name() +
                        " is not JSON serializable");
    }
  }

  // Moves the text out, so the writer is spent after this call.
  std::string take() { return std::move(out_); }

 private:
  // Text that is not UTF-8 has no JSON form that reads back as the same bytes.
  std::string quote(std::string_view text) {
    check_utf8(text);
    return json_quote(text, o_.ensure_ascii);
  }

  // Non-finite values are tested first because JSON has no number form for them; they become bare
  // words, or an error when `allow_nan` is off. Float keys pass through here too and obey the same
  // option.
  std::string number(double d) {
    if (std::isfinite(d)) return repr_float(d);
    if (!o_.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    if (std::isnan(d)) return "NaN";
    return d > 0 ? "Infinity" : "-Infinity";
  }

  // JSON keys are text, so scalar keys are spelled as their values would be and quoted later by
  // `map`: the integer 1 becomes "1". Lists, maps and timestamps are refused as keys.
  std::string key_text(const Value& k) {
    switch (k.kind()) {
      case Value::Kind::Text:
        return k.as_text();
      case Value::Kind::Null:
        return "null";
      case Value::Kind::Bool:
        return k.as_bool() ? "true" : "false";
      case Value::Kind::Int:
        return k.int_text();
      case Value::Kind::Float:
        return number(k.as_double());
      default:
        throw TypeError(std::string("keys must be str, int, float, bool or None, not ") +
                        k.type_name());
    }
  }

  // Does nothing in one-line mode. An indent of 0 still breaks lines but adds no spaces; an indent
  // of 2 at depth 3 gives a break and 6 spaces.
  void newline(int depth) {
    if (o_.indent < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(o_.indent) * static_cast<size_t>(depth), ' ');
  }

  void list(const List& l, int depth) {
    // An empty list returns early so that an indented dump shows [] and not two brackets on
    // separate lines.
    if (l.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out_ += item_sep_;
      newline(depth + 1);
      value(l[i], depth + 1);
    }
    // The closing bracket goes back to the list's own depth, in line with the line that opened it.
    newline(depth);
    out_ += ']';
  }

  void map(const Map& m, int depth) {
    if (m.empty()) {
      out_ += "{}";
      return;
    }
    // Keys are turned into text before sorting, so the order is that of the text: integer keys 9
    // and 10 come out as "10", "9". The values are only pointed at, which holds because `m` does
    // not change during the walk.
    std::vector<std::pair<std::string, const Value*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) items.emplace_back(key_text(k), &v);
    // The sort is stable, so two keys that share one spelling, such as the integer 1 and the text
    // "1", are both written and stay in insertion order.
    if (o_.sort_keys)
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    bool first = true;
    for (const auto& [k, v] : items) {
      if (!first) out_ += item_sep_;
      first = false;
      newline(depth + 1);
      out_ += quote(k);
      out_ += key_sep_;
      value(*v, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  const JsonDumpOptions& o_;
  std::string item_sep_, key_sep_;
  std::string out_;
};

class Parser {
 public:
  // Holds a view of the text and a reference to the options; both must outlive the parser, which
  // reads a single document.
  Parser(std::string_view text, const JsonParseOptions& o) : s_(text), o_(o) {}

  Value document() {
    // What a UTF-8 decode of the file would refuse is refused here, before any text is taken.
    check_utf8(s_);
    skip_ws();
    Value v = value();
    skip_ws();
    // Anything but whitespace after the first value is an error: "1 2" fails at column 3 (char 2).
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what, size_t pos) {
    // Python reports line, column and character offsets counted in characters.
    size_t line = 1, col = 1, chars = 0;
    for (size_t k = 0; k < pos && k < s_.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(s_[k]);
      // UTF-8 continuation bytes are skipped, so a multi-byte character counts once.
      if ((c & 0xC0) == 0x80) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(format("%s: line %d column %d (char %d)", what, line, col, chars));
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // Near the end of the text substr yields a shorter piece, which simply compares unequal. The
  // cursor must not be past the end, or substr throws.
  bool starts(std::string_view word) const { return s_.substr(i_, word.size()) == word; }

  Value value() {
    // Bounds the recursion so that deeply nested input raises an error instead of exhausting the
    // stack. Scalars count as a level too.
    if (++depth_ > 1000) fail("Too deeply nested", i_);
    // Lowers the depth on every way out, so siblings do not add up; only nesting counts.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (i_ >= s_.size()) fail("Expecting value", i_);
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') return Value(string());
    // Only the word itself is consumed; in "nullx" the x is left for the caller, which reports it
    // as extra data or a missing delimiter.
    if (starts("null")) return i_ += 4, Value();
    if (starts("true")) return i_ += 4, Value(true);
    if (starts("false")) return i_ += 5, Value(false);
    if (o_.allow_nan) {
      if (starts("NaN")) return i_ += 3, Value(std::nan(""));
      if (starts("Infinity")) return i_ += 8, Value(HUGE_VAL);
      if (starts("-Infinity")) return i_ += 9, Value(-HUGE_VAL);
    }
    return number();
  }

  // Measures the longest valid number first and converts it afterwards. What does not fit the
  // grammar stays unread for the caller: "01" yields 0 and leaves "1", "1." yields 1 and leaves
  // ".".
  Value number() {
    size_t start = i_;
    size_t k = i_;
    if (k < s_.size() && s_[k] == '-') ++k;
    if (k >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[k])))
      fail("Expecting value", start);
    if (s_[k] == '0') {
      ++k;
    } else {
      while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
    }
    bool is_float = false;
    // The point is taken only when a digit follows it.
    if (k + 1 < s_.size() && s_[k] == '.' && std::isdigit(static_cast<unsigned char>(s_[k + 1]))) {
      is_float = true;
      k += 2;
      while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
    }
    if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
      // Looks ahead with a separate index, so an exponent without digits, as in "1e+", leaves `k`
      // before the e and the token an integer.
      size_t e = k + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) {
        is_float = true;
        k = e;
        while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
      }
    }
    std::string_view tok = s_.substr(start, k - start);
    i_ = k;
    if (!is_float) {
      // Integer literals stay exact at any length, as Python's int does.
      std::int64_t v = 0;
      auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
      // Fails for literals beyond 64 bits, such as 9223372036854775808, which then take the
      // decimal route.
      if (r.ec == std::errc()) return Value(v);
      return Value::from_decimal(tok);
    }
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    // Too large reads as infinity and too small as zero, as Python's float() does.
    if (r.ec == std::errc::result_out_of_range) d = out_of_range_real(tok);
    return Value(d);
  }

  // Encodes by size into one to four bytes: U+00E9 becomes C3 A9. Surrogates are not filtered
  // here; they come out in three-byte form when the caller lets them through.
  void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case, or returns -1 when the text ends early or
  // another character appears. "00e9" gives 233.
  int hex4(size_t at) {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = s_[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  std::string string() {
    // The opening quote's position is kept because an unterminated string is reported there, not
    // at the end of the text.
    size_t begin = i_++;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) fail("Unterminated string starting at", begin);
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at", i_);
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[i_ + 1];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int v = hex4(i_ + 2);
          if (v < 0) fail("Invalid \\uXXXX escape", i_ + 1);
          char32_t cp = static_cast<char32_t>(v);
          size_t used = 6;
          // A high surrogate is joined only with a low one escaped directly after it. Otherwise
          // `used` stays 6 and the next escape is read on its own turn.
          if (v >= 0xD800 && v <= 0xDBFF && s_.substr(i_ + 6, 2) == "\\u") {
            int lo = hex4(i_ + 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) +
                   (static_cast<char32_t>(lo) - 0xDC00);
              used = 12;
            }
          }
          // A surrogate without its partner is no character: UTF-8 cannot hold it, so no text
          // written from it would read back.
          if (cp >= 0xD800 && cp <= 0xDFFF && !o_.allow_unpaired_surrogates)
            fail(format("Unpaired surrogate escape \\u%04x", static_cast<int>(cp)), i_);
          append_utf8(out, cp);
          i_ += used;
          // Skips the two-byte advance below, which serves the one-letter escapes; the cursor has
          // already moved 6 or 12 bytes.
          continue;
        }
        default:
          fail("Invalid \\escape", i_);
      }
      i_ += 2;
    }
  }

  Value array() {
    ++i_;
    List items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value(std::move(items));
    }
    while (true) {
      skip_ws();
      // After a comma a value is required, so "[1,]" fails with "Expecting value" at the bracket.
      items.push_back(value());
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return Value(std::move(items));
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
    }
  }

  Value object() {
    ++i_;
    std::vector<Map::Item> items;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value(Map());
    }
    while (true) {
      skip_ws();
      // Also reached after a comma, so a trailing comma before the closing brace is refused here.
      if (i_ >= s_.size() || s_[i_] != '"')
        fail("Expecting property name enclosed in double quotes", i_);
      std::string key = string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Value item = value();
      items.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        // A repeated key keeps its first place and takes the last value.
        return Value(Map::from_items(std::move(items)));
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
    }
  }

  std::string_view s_;
  const JsonParseOptions& o_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string dump_json(const Value& value, const JsonDumpOptions& options) {
  Writer w(options);
  w.value(value, 0);
  return w.take();
}

std::string canonical_json(const Value& value, bool ensure_ascii) {
  // The indent keeps its default below 0, so the text is one line, and maps that differ only in
  // insertion order give the same text.
  JsonDumpOptions o;
  o.sort_keys = true;
  o.compact = true;
  o.ensure_ascii = ensure_ascii;
  return dump_json(value, o);
}

// `ensure_ascii` changes the hashed bytes of non-ASCII text, so fingerprints compare only when
// made with the same setting.
std::string fingerprint(const Value& value, bool ensure_ascii) {
  return sha256_hex(std::string_view(canonical_json(value, ensure_ascii)));
}

Value parse_json(std::string_view text, const JsonParseOptions& options) {
  return Parser(text, options).document();
}

}  // namespace dlpc900::support
