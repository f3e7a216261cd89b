/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes bytes as hexadecimal text. The
 * one-shot functions feed a temporary hasher and take its digest.
 */
#include "dlpc900/support/hashing.hpp"

#include <openssl/evp.h>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 is not available");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  // An empty span may hold a null pointer, and no bytes leave the hash unchanged, so the call is
  // skipped.
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::digest() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Finalising ends the message, so the context is initialised again: later updates start a new
  // hash instead of extending this one.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256::hexdigest() {
  auto d = digest();
  return to_hex(d);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) { return Sha256().update(data).digest(); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return to_hex(sha256(data)); }

std::string sha256_hex(std::string_view text) { return Sha256().update(text).hexdigest(); }

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    // High four bits first: 0xA5 gives 'a' (0xA5 >> 4 is 10), then '5' (0xA5 & 15 is 5).
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace dlpc900::support
