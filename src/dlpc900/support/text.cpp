#include "dlpc900/support/text.hpp"

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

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

std::string char_prefix(std::string_view text, std::size_t count) {
  std::size_t n = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == count) break;
      ++n;
    }
  }
  return std::string(text.substr(0, i));
}

void check_utf8(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    const auto c = static_cast<unsigned char>(data[i]);
    size_t need = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      min = 0x10000;
    } else {
      throw ValueError(support::format(
          "'utf-8' codec can't decode byte 0x%02x in position %d: invalid start byte", c, i));
    }
    unsigned cp = c & (0x3F >> need);
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= data.size()) {
        throw ValueError(support::format(
            "'utf-8' codec can't decode byte 0x%02x in position %d: unexpected end of data", c, i));
      }
      const auto d = static_cast<unsigned char>(data[i + k]);
      if ((d & 0xC0) != 0x80) {
        throw ValueError(support::format(
            "'utf-8' codec can't decode byte 0x%02x in position %d: invalid continuation byte", c,
            i));
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw ValueError(support::format(
          "'utf-8' codec can't decode byte 0x%02x in position %d: invalid continuation byte", c,
          i));
    }
    i += need + 1;
  }
}

}  // namespace dlpc900::support
