/*
 * Checks SHA-256 hex digests against known values for empty and three-byte input, and that chained
 * updates of "a" and "bc" equal hashing "abc" at once.
 */
#include "dlpc900/support/hashing.hpp"

#include <gtest/gtest.h>

namespace dlpc900::support {
namespace {

TEST(Sha256, KnownDigestsAndIncrementalUse) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a").update("bc");
  EXPECT_EQ(h.hexdigest(), sha256_hex(std::string_view("abc")));
}

}  // namespace
}  // namespace dlpc900::support
