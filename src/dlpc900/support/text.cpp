#include "dlpc900/support/text.hpp"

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

}  // namespace dlpc900::support
