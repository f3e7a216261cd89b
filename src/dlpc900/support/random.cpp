/*
 * Draws bytes from OpenSSL's generator and shapes sixteen of them into a version 4 UUID, as plain
 * hex or hyphenated.
 */
#include "dlpc900/support/random.hpp"

#include <openssl/rand.h>

#include <span>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"

namespace dlpc900::support {

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // RAND_bytes returns 1 only on success; a zero count skips the call and gives an empty vector.
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw RuntimeError("secure random source failed");
  return out;
}

std::string uuid4_hex() {
  std::vector<std::uint8_t> b = secure_random_bytes(16);
  // Replaces the top four bits: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b);
}

std::string uuid4() {
  const std::string hex = uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace dlpc900::support
