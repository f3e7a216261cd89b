#include "dlpc900/pattern_model/lru_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dlpc900::pattern_model {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsedEntry) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.get("a"), 1);  // "b" is now the oldest
  cache.put("c", 3);
  EXPECT_FALSE(cache.get("b"));
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);
  cache.put("a", 10);  // replacing keeps one entry per key
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("a"), 10);
  cache.put("d", 4);
  EXPECT_FALSE(cache.get("c"));
}

}  // namespace
}  // namespace dlpc900::pattern_model
