/*
 * Works on UTF-8 bytes directly and gives the answers Python's str and bytes methods would.
 * Stripping, blank tests and word splitting step through the text with one shared white-space
 * test, which returns the byte length of a match or 0. Validation, lossy decoding, escaping and
 * error wording share one well-formedness check in the same style, and a second helper measures a
 * bad part so that decoding can go on after it or an error can name its span. No state is kept
 * between calls.
 */
#include "dlpc900/support/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

// The caller must pass i < text.size(), since the first byte is read unchecked. The result doubles
// as the step to the next character.
std::size_t space_length_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  for (std::string_view seq :
       {"\u0085", "\u00A0", "\u1680", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"}) {
    // substr clamps at the end of the text, so a sequence cut short there compares unequal instead
    // of reading past it.
    if (text.substr(i, seq.size()) == seq) return seq.size();
  }
  // These code points differ only in their third byte: U+2003, for example, is E2 80 83, and 83
  // lies within 80..8A.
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
    // For "a" followed by U+3000 (4 bytes), s starts at 3 and steps back over two continuation
    // bytes to 1. The white space found there is 3 bytes long, equal to e - s, so e becomes 1.
    std::size_t s = e - 1;
    while (s > b && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
    // Comparing with e - s, not just with non-zero, makes sure that the white space reaches
    // exactly to the current end.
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

// The words are views into `text`, so they are valid only as long as its storage is. `start` is
// npos between words and the first byte of the current word inside one.
std::vector<std::string_view> py_split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = space_length_at(text, i);
    if (n > 0) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      // Moving one byte at a time is enough inside a word: no white-space sequence begins with a
      // continuation byte, so none can be matched in the middle of a character.
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The lines are views into `text`. "a\r\n\nb\n" gives "a", "" and "b": an empty line in the middle
// is kept, but nothing follows the last line end.
std::vector<std::string_view> py_splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t end_length = 0;
    if (c == '\r') {
      // CR LF has to be taken as one end of two bytes, or it would add an empty line between the
      // two.
      end_length = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      end_length = 1;
    } else if (text.substr(i, 2) == "\u0085") {
      end_length = 2;
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      end_length = 3;
    }
    if (end_length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += end_length;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Every byte except a continuation byte (binary 10xxxxxx) starts a code point, so counting those
  // gives the length.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string char_prefix(std::string_view text, std::size_t count) {
  std::size_t n = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character after the last wanted one, which keeps that last
      // one's continuation bytes. With count 1 and a two-byte character first, the loop ends at i
      // = 2. A count beyond the length yields the whole text.
      if (n == count) break;
      ++n;
    }
  }
  return std::string(text.substr(0, i));
}

// The lead byte fixes the length and, for E0, ED, F0 and F4, a narrower range for the second byte;
// later bytes need only be continuation bytes. The index i must lie inside the text.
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
  // Must come before the second byte is read, since a sequence cut off by the end of the text has
  // none.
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
  // The count starts at 1, so callers always advance, even on a byte that can lead nothing (need
  // is 0). For E2 82 41 it stops at 41 and returns 2.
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
      // This is U+FFFD in UTF-8. It takes three bytes, so the output can outgrow the reserved
      // size.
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
    // Bad bytes are escaped one by one, so their values stay visible, unlike decode_utf8_replace,
    // which merges a bad part into one mark.
    if (n == 0) {
      append_hex_escape(out, c, 2);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c, 2);
      // n is not 0 here, so C2 is known to have a second byte and text[i + 1] can be read.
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

std::optional<std::string> utf8_error(std::string_view data) {
  for (std::size_t i = 0; i < data.size();) {
    // Runs of ASCII, the bulk of most files, eight bytes at a time.
    while (i + 8 <= data.size()) {
      std::uint64_t word;
      // memcpy reads the word at whatever alignment the data has. The mask tests the top bit of
      // all eight bytes at once, so byte order does not matter.
      std::memcpy(&word, data.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop can end exactly at the end of the data, where the sequence check would read
    // past it.
    if (i == data.size()) break;
    if (const std::size_t n = utf8_sequence_length(data, i)) {
      i += n;
      continue;
    }
    // Python names the lead byte alone, or the span of the bytes that still fitted its form.
    const auto c = static_cast<unsigned char>(data[i]);
    const std::size_t part = ill_formed_length(data, i);
    // The order matters: a byte that can lead nothing is a bad start even when it is the last
    // byte. E2 82 at the end of the data is cut short, while E2 41 breaks at its second byte.
    const char* reason = c < 0xC2 || c > 0xF4      ? "invalid start byte"
                         : i + part == data.size() ? "unexpected end of data"
                                                   : "invalid continuation byte";
    if (part == 1)
      return format("'utf-8' codec can't decode byte 0x%02x in position %d: %s", c, i, reason);
    return format("'utf-8' codec can't decode bytes in position %d-%d: %s", i, i + part - 1,
                  reason);
  }
  return std::nullopt;
}

void check_utf8(std::string_view data) {
  if (auto error = utf8_error(data)) throw ValueError(*error);
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // The mask keeps the payload bits of the lead byte: 1F for two-byte forms, 0F for three and 07
  // for four. E3 80 80 starts as 3 and ends as 0x3000.
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += extra + 1;
  if (i > text.size()) i = text.size();
  return cp;
}

}  // namespace dlpc900::support
