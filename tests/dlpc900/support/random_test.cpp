/*
 * Checks the length and form of random bytes and of version 4 UUIDs, and that repeated draws
 * differ.
 */
#include "dlpc900/support/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dlpc900::support {
namespace {

TEST(Random, DrawsBytesAndVersion4Uuids) {
  EXPECT_EQ(secure_random_bytes(0).size(), 0u);
  EXPECT_EQ(secure_random_bytes(32).size(), 32u);
  EXPECT_NE(secure_random_bytes(16), secure_random_bytes(16));

  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = uuid4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      EXPECT_EQ(id[k] == '-', dash) << id;
      if (!dash) {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::isupper(id[k])) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant is held in the top two bits of this digit, binary 10, which leaves 8, 9, a and
    // b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  const std::string hex = uuid4_hex();
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // The version digit is at 12 here and not 14, because the two dashes before it are gone.
  EXPECT_EQ(hex[12], '4') << hex;
}

}  // namespace
}  // namespace dlpc900::support
