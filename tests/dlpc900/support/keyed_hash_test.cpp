#include "dlpc900/support/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "hostile_input.hpp"

namespace dlpc900::support {
namespace {

// Ids chosen to share one std::hash value spread over a table placed by the keyed hash as any
// ids do: no bucket holds more than a handful.
TEST(KeyedTextHash, IdsBuiltToCollideInStdHashSpreadOverTheTable) {
  const auto crafted = testing::keys_sharing_one_std_hash(4000);
  ASSERT_EQ(std::hash<std::string>{}(crafted.front()), std::hash<std::string>{}(crafted.back()));
  std::unordered_set<std::string, KeyedTextHash> table(crafted.begin(), crafted.end());
  ASSERT_EQ(table.size(), crafted.size());
  std::size_t largest = 0;
  for (std::size_t b = 0; b < table.bucket_count(); ++b)
    largest = std::max(largest, table.bucket_size(b));
  EXPECT_LE(largest, 12u);
}

}  // namespace
}  // namespace dlpc900::support
