#pragma once
// Secrets through OpenSSL: the scrypt key derivation and a comparison whose time does not depend
// on where two values differ. (Random bytes and UUIDs: random.hpp.)

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace dlpc900::support {

struct ScryptCost {
  std::uint64_t n = 16384;  // CPU/memory cost, a power of two
  std::uint64_t r = 8;      // block size
  std::uint64_t p = 1;      // parallelism
};

// scrypt (RFC 7914) of `password` with `salt`, `length` bytes long. OpenSSL's default memory
// bound (32 MiB) covers the costs used here. Parameters it refuses raise ValueError.
std::vector<std::uint8_t> scrypt(std::string_view password, std::span<const std::uint8_t> salt,
                                 const ScryptCost& cost, std::size_t length);

// Equal length and equal bytes; the time spent depends on the length only.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace dlpc900::support
