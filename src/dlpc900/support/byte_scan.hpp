#pragma once
// Scanning rows of one-byte-per-pixel masks ("1" and "L" images) for the next zero or non-zero
// byte, eight bytes at a time while a whole word cannot hold the byte sought. Region labelling
// and flood fills spend most of their time here, and large uniform areas are then cheap.

#include <cstdint>
#include <cstring>

namespace dlpc900::support {

inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline bool word_has_zero_byte(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  return ((v - ones) & ~v & highs) != 0;
}

// First x >= `x` whose byte is non-zero (`want_nonzero`) or zero; `width` when there is none.
inline int find_byte(const std::uint8_t* row, int x, int width, bool want_nonzero) noexcept {
  if (want_nonzero) {
    while (x + 8 <= width && load_word(row + x) == 0) x += 8;
    while (x < width && row[x] == 0) ++x;
  } else {
    while (x + 8 <= width && !word_has_zero_byte(load_word(row + x))) x += 8;
    while (x < width && row[x] != 0) ++x;
  }
  return x;
}

}  // namespace dlpc900::support
