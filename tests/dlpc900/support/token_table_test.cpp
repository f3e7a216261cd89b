/*
 * Checks that an enum-to-token table works in both directions and how each direction treats a
 * miss: an unlisted value gives an empty token, an unknown token throws.
 */
#include "dlpc900/support/token_table.hpp"

#include <gtest/gtest.h>

namespace dlpc900::support {
namespace {

enum class Shade { LIGHT = 0, DARK = 1, UNLISTED = 2 };
constexpr std::pair<Shade, std::string_view> kShades[] = {{Shade::LIGHT, "light"},
                                                          {Shade::DARK, "dark"}};

TEST(TokenTable, MapsBothWaysAndNamesUnknownTokens) {
  for (const auto& [shade, token] : kShades) {
    EXPECT_EQ(enum_token(shade, kShades), token);
    EXPECT_EQ(enum_from_token(token, kShades, "x"), shade);
  }
  EXPECT_EQ(enum_token(Shade::UNLISTED, kShades), "");
  try {
    // Matching is case-sensitive, and the message is the given prefix followed by the rejected
    // token.
    enum_from_token("Dark", kShades, "未知的色调：");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "未知的色调：Dark");
  }
}

}  // namespace
}  // namespace dlpc900::support
