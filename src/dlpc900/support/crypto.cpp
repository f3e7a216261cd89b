/*
 * Wraps two OpenSSL calls, turning a refused key derivation into an exception and a byte
 * comparison into a bool.
 */
#include "dlpc900/support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

std::vector<std::uint8_t> scrypt(std::string_view password, std::span<const std::uint8_t> salt,
                                 const ScryptCost& cost, std::size_t length) {
  std::vector<std::uint8_t> key(length);
  // The 0 is the memory limit and selects OpenSSL's default.
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), cost.n, cost.r,
                     cost.p, 0, key.data(), key.size()) != 1)
    throw ValueError("Invalid scrypt parameters");
  return key;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without a call, so their possibly null pointers are not passed on.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dlpc900::support
