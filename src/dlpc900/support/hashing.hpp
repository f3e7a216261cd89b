/*
 * Offers an incremental hasher and one-shot helpers. Successive updates add to one message and can
 * be chained; taking the digest ends that message and readies the object for another.
 */
#pragma once
// SHA-256 (OpenSSL) and hexadecimal digests.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dlpc900::support {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::span<const std::uint8_t> data);
  Sha256& update(std::string_view text);
  Sha256Digest digest();
  std::string hexdigest();

 private:
  // Defined in the source file, which keeps OpenSSL's header away from includers; the destructor
  // must be defined there too.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::span<const std::uint8_t> data);
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string to_hex(std::span<const std::uint8_t> data);

}  // namespace dlpc900::support
