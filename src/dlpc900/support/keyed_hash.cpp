/*
 * Mixes a byte string with a 128-bit key through four 64-bit state words, one round for each
 * eight-byte word and three more at the end. The process key is drawn at the first call of
 * hash_key and stays the same until exit, so hashes under it can be compared within one run but
 * mean nothing in another.
 */
#include "dlpc900/support/keyed_hash.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "dlpc900/support/random.hpp"

namespace dlpc900::support {

const HashKey& hash_key() {
  // Initialisation runs once even when several threads call together; if drawing the random bytes
  // throws, the next call tries again.
  static const HashKey key = [] {
    const std::vector<std::uint8_t> random = secure_random_bytes(sizeof(HashKey));
    HashKey k{};
    std::memcpy(k.data(), random.data(), sizeof k);
    return k;
  }();
  return key;
}

std::uint64_t keyed_hash(const HashKey& key, std::string_view bytes) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575ull, v1 = key[1] ^ 0x646f72616e646f6dull,
                v2 = key[0] ^ 0x6c7967656e657261ull, v3 = key[1] ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  const auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  // Rounds the length down to a multiple of eight: 13 bytes give whole = 8 and leave 5 for the
  // switch.
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, bytes.data() + i, sizeof m);  // little-endian, as SipHash reads words
    absorb(m);
  }
  // The low eight bits of the length take the top byte. The tail fills at most bits 0 to 55, so
  // the two cannot overlap, and "a" differs from "a" followed by a zero byte.
  std::uint64_t last = std::uint64_t(bytes.size()) << 56;
  const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + whole);
  switch (bytes.size() - whole) {
    case 7:
      last |= std::uint64_t(tail[6]) << 48;
      [[fallthrough]];
    case 6:
      last |= std::uint64_t(tail[5]) << 40;
      [[fallthrough]];
    case 5:
      last |= std::uint64_t(tail[4]) << 32;
      [[fallthrough]];
    case 4:
      last |= std::uint64_t(tail[3]) << 24;
      [[fallthrough]];
    case 3:
      last |= std::uint64_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      last |= std::uint64_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      last |= std::uint64_t(tail[0]);
      break;
    default:
      break;
  }
  absorb(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t keyed_hash_of_word(const HashKey& key, std::uint64_t word) {
  char bytes[8];
  std::memcpy(bytes, &word, sizeof bytes);
  return keyed_hash(key, {bytes, sizeof bytes});
}

}  // namespace dlpc900::support
