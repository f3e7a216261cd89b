#include "dlpc900/support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"

namespace dlpc900::support {

std::vector<std::uint8_t> secure_random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
    throw RuntimeError("The secure random source failed");
  return out;
}

std::string uuid4_hex() {
  std::vector<std::uint8_t> bytes = secure_random_bytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return to_hex(bytes);
}

std::vector<std::uint8_t> scrypt(std::string_view password, std::span<const std::uint8_t> salt,
                                 const ScryptCost& cost, std::size_t length) {
  std::vector<std::uint8_t> key(length);
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), cost.n, cost.r,
                     cost.p, 0, key.data(), key.size()) != 1)
    throw ValueError("Invalid scrypt parameters");
  return key;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dlpc900::support
