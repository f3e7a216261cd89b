#include "dlpc900/support/text.hpp"

#include <cstdio>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

std::size_t space_length_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  for (std::string_view seq :
       {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    if (text.substr(i, seq.size()) == seq) return seq.size();
  }
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      static_cast<unsigned char>(text[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(text[i + 2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  return 0;
}

std::string py_strip(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    const std::size_t n = space_length_at(text, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = text.size();
  // Backwards by characters: step to each character's first byte and stop at the first one that
  // is not white space.
  while (e > b) {
    std::size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    if (space_length_at(text, s) != e - s) break;
    e = s;
  }
  return std::string(text.substr(b, e - b));
}

bool py_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = space_length_at(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

namespace {

// Length of the maximal ill-formed part at `i`, where no well-formed sequence starts: the lead
// byte and the continuation bytes that still fit its form (the rule Python's decoder applies).
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

void append_hex_escape(std::string& out, unsigned value, int digits) {
  char buf[12];
  std::snprintf(buf, sizeof buf, digits == 2 ? "\\x%02x" : "\\u%04x", value);
  out += buf;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += ill_formed_length(bytes, i);
    }
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      append_hex_escape(out, c, 2);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c, 2);
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]), 2);  // C1: U+0080..U+009F
      i += 2;
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      append_hex_escape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029, 4);
      i += 3;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// One UTF-8 sequence starting at byte `i`: its length when well-formed, else why not and how many
// of its bytes were acceptable.
struct Utf8Step {
  std::size_t length = 0;  // 0 when not well-formed
  std::size_t good = 1;
  const char* reason = nullptr;
};

Utf8Step utf8_step(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return {1, 1, nullptr};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, "invalid start byte"};
  }
  for (std::size_t good = 1; good <= need; ++good) {
    if (i + good >= text.size()) return {0, good, "unexpected end of data"};
    const unsigned char d = byte(i + good);
    const bool ok = good == 1 ? (d >= lo && d <= hi) : (d & 0xC0) == 0x80;
    if (!ok) return {0, good, "invalid continuation byte"};
  }
  return {need + 1, need + 1, nullptr};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text, i);
    if (step.length) {
      i += step.length;
      continue;
    }
    char where[80];
    if (step.good == 1)
      std::snprintf(where, sizeof where, "byte 0x%02x in position %zu",
                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
    else
      std::snprintf(where, sizeof where, "bytes in position %zu-%zu", i, i + step.good - 1);
    return std::string("'utf-8' codec can't decode ") + where + ": " + step.reason;
  }
  return std::nullopt;
}

void check_utf8(std::string_view text) {
  if (auto error = utf8_error(text)) throw ValueError(*error);
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += extra + 1;
  if (i > text.size()) i = text.size();
  return cp;
}

}  // namespace dlpc900::support
