/*
 * Checks scrypt against known digests and its rejection of a bad cost, and checks that
 * constant_time_equal answers correctly for equal, differing and shorter inputs.
 */
#include "dlpc900/support/crypto.hpp"

#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"

namespace dlpc900::support {
namespace {

// Views the caller's characters without copying them, so the text must outlive the span; the
// literals used here do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crypto, ScryptReproducesTheRfc7914Vector) {
  EXPECT_EQ(to_hex(scrypt("pleaseletmein", bytes("SodiumChloride"), {16384, 8, 1}, 64)),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
  // The smallest vector of the same RFC: empty password and salt.
  EXPECT_EQ(to_hex(scrypt("", {}, {16, 1, 1}, 64)).substr(0, 32),
            "77d6576238657b203b19ca42c18a0497");
  EXPECT_THROW(scrypt("x", {}, {15, 8, 1}, 32), ValueError);  // N must be a power of two
}

TEST(Crypto, ConstantTimeEqualNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal(bytes("abc"), bytes("abc")));
  EXPECT_TRUE(constant_time_equal(bytes(""), bytes("")));
  EXPECT_FALSE(constant_time_equal(bytes("abc"), bytes("abd")));
  // A matching prefix is not enough: the lengths 3 and 2 already differ.
  EXPECT_FALSE(constant_time_equal(bytes("abc"), bytes("ab")));
}

}  // namespace
}  // namespace dlpc900::support
