#pragma once
// Input built against the readers of files: keys that collide in an unkeyed hash, aliases that
// stand for far more than their text. For tests and benchmarks.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace dlpc900::testing {

// Text keys to which libstdc++'s std::hash<std::string> (64-bit MurmurHash2 with a fixed seed)
// gives one value: 16 printable bytes each, the first 8 counted up and the last 8 solved for, so
// that every key leaves the hash in the same state.
inline std::vector<std::string> keys_sharing_one_std_hash(std::size_t count) {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ull;
  std::uint64_t mul_inverse = kMul;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 6; ++i) mul_inverse *= 2 - kMul * mul_inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto mixed = [&](std::uint64_t block) { return shift_mix(block * kMul) * kMul; };
  const auto load = [](const char* bytes) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, 8);
    return v;
  };
  const std::uint64_t start = 0xc70f6907ull ^ (16 * kMul);
  const auto after_first = [&](std::uint64_t block) { return (start ^ mixed(block)) * kMul; };
  const std::uint64_t target = after_first(load("AAAAAAAA")) ^ mixed(load("BBBBBBBB"));
  static constexpr std::string_view kDigits =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  std::vector<std::string> keys;
  char key[16];
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    for (std::size_t i = 0; i < 8; ++i) key[i] = kDigits[(n >> (6 * i)) & 63];
    const std::uint64_t second =
        shift_mix((after_first(load(key)) ^ target) * mul_inverse) * mul_inverse;
    std::memcpy(key + 8, &second, 8);
    if (std::all_of(key + 8, key + 16, [](char c) {
          return c > ' ' && c < 0x7f && c != '\'' && c != '"' && c != '\\';
        }))
      keys.emplace_back(key, sizeof key);
  }
  return keys;
}

// `levels` flow lists around `inner`.
inline std::string nested_lists(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

// YAML lines, each starting with `indent`, of 2,000 anchors of 500 levels around the one before:
// 2 MB standing for a million levels.
inline std::string aliases_standing_for_a_million_levels(const std::string& indent) {
  std::string text = indent + "a0: &a0 " + nested_lists(500, "0") + "\n";
  for (int i = 1; i < 2000; ++i)
    text += indent + "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " +
            nested_lists(500, "*a" + std::to_string(i - 1)) + "\n";
  return text;
}

// YAML lines, each starting with `indent`, that stand for 10^10 values in under 300 bytes: ten
// levels of ten aliases of the level before.
inline std::string aliases_standing_for_ten_billion_values(const std::string& indent) {
  std::string text = indent + "l0: &l0 [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n";
  for (int level = 1; level < 10; ++level) {
    const std::string before = "*l" + std::to_string(level - 1);
    text += indent + "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + before;
    for (int i = 1; i < 10; ++i) text += ", " + before;
    text += "]\n";
  }
  return text;
}

}  // namespace dlpc900::testing
