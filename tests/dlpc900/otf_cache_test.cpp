/*
 * Exercises the byte-budgeted cache of encoded OTF images and the digest keys used to look them
 * up. The cache tests put images of exact blob size and follow the effect through get and the
 * stats map, so each get also moves the hit or miss counter and the recency order. The key tests
 * first derive a key per pattern, then combine those keys into a composite key, and check which
 * inputs change the result.
 */
#include "dlpc900/otf_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;

// An image whose blob is exactly `blob_bytes` long (header included); `fill` tells images apart.
EncodedOTFImage image_of(std::size_t blob_bytes, std::uint8_t fill = 0) {
  // The size asked for must be at least the header length, since the subtraction is unsigned and
  // would wrap around.
  const std::vector<std::uint8_t> data(blob_bytes - OTF_IMAGE_HEADER_BYTES, fill);
  return EncodedOTFImage(1, 1, build_image_header(1, 1, data.size()), data);
}

std::int64_t stat(const OTFEncodingCache& cache, const char* key) {
  return cache.stats().at(key).as_int();
}

TEST(OTFEncodingCache, BudgetEvictionAndOversizedImages) {
  OTFEncodingCache cache(100);
  // The limit is inclusive: an image of exactly 100 bytes fits a budget of 100.
  cache.put("a", image_of(100, 1));
  EXPECT_EQ(stat(cache, "size_bytes"), 100);
  cache.put("b", image_of(60, 2));  // evicts "a", never the newest
  EXPECT_FALSE(cache.get("a"));
  EXPECT_EQ(cache.get("b"), image_of(60, 2));
  // The snapshot holds the hit and miss counters too, so it is compared before the next get would
  // change them.
  const auto before = cache.stats();
  cache.put("c", image_of(101, 3));  // larger than the whole budget: ignored
  cache.put("b", image_of(101, 3));  // ... also under an existing key, which stays
  EXPECT_EQ(cache.stats(), before);
  EXPECT_EQ(cache.get("b"), image_of(60, 2));
}

TEST(OTFEncodingCache, LeastRecentlyUsedGoesFirstAndReplacementKeepsSizes) {
  OTFEncodingCache cache(200);
  cache.put("a", image_of(60, 1));
  cache.put("b", image_of(60, 2));
  cache.put("c", image_of(60, 3));
  ASSERT_TRUE(cache.get("a"));  // "b" is now the least recently used
  // Three images use 180 of 200 bytes. A fourth would make 240, and dropping one 60-byte image
  // brings it back to 180.
  cache.put("d", image_of(60, 4));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("a") && cache.get("c") && cache.get("d"));

  // The old size is taken off before the new one counts: 180 - 60 + 50 = 170.
  cache.put("a", image_of(50, 5));  // replacement: same entry count, corrected size
  EXPECT_EQ(stat(cache, "entries"), 3);
  EXPECT_EQ(stat(cache, "size_bytes"), 170);
  EXPECT_EQ(cache.get("a"), image_of(50, 5));
}

TEST(OTFEncodingCache, CountersSurviveClear) {
  OTFEncodingCache cache(1000);
  cache.put("k", image_of(60));
  EXPECT_FALSE(cache.get("missing"));
  EXPECT_TRUE(cache.get("k"));
  cache.clear();
  // Clearing zeroes the entries and their bytes but leaves the budget and both counters as they
  // were.
  EXPECT_EQ(
      cache.stats(),
      (support::Map{
          {"entries", 0}, {"size_bytes", 0}, {"max_bytes", 1000}, {"hits", 1}, {"misses", 1}}));
  EXPECT_THROW(OTFEncodingCache(0), ValueError);
  // The default budget is 128 * 1024 * 1024 bytes.
  EXPECT_EQ(OTFEncodingCache().max_bytes(), 134217728);
}

TEST(PatternKeys, MatchTheDigestLayout) {
  // Digests computed independently over the documented byte layouts.
  Image pattern(3, 2, ImageMode::L);
  const std::uint8_t px[] = {0, 255, 128, 7, 1, 2};
  std::copy(std::begin(px), std::end(px), pattern.data());
  const std::string one = pattern_cache_key(pattern, 1, false);
  const std::string eight_inverted = pattern_cache_key(pattern, 8, true);
  EXPECT_EQ(one, "64c912d96051763825d75eec617c46d1f597c0ed4854c321e97a47c24f91fc9d");
  EXPECT_EQ(eight_inverted, "1796d3712e899f21e522e0eef6939fe64fb6a9c51cfb5bf5daa4f9a62d9bfd3e");
  const std::vector<std::string> keys{one, eight_inverted};
  EXPECT_EQ(_composite_cache_key(keys, 3, 2, " RLE "),
            "624ee1d4b7d024bae992651156cccfe0f5036050bed7ec365d7ede839d95bc85");
}

TEST(PatternKeys, ContentDepthInversionOrderAndModeMatter) {
  Image frame(8, 4, ImageMode::Bit1);
  frame.set(1, 1, 255);
  const Image gray = frame.convert(ImageMode::L);
  const Image rgb = frame.convert(ImageMode::RGB);
  // The same picture held as 1-bit, gray or RGB gives one key, so changing the storage mode alone
  // causes no new encoding.
  EXPECT_EQ(pattern_cache_key(frame, 1, false), pattern_cache_key(gray, 1, false));
  EXPECT_EQ(pattern_cache_key(frame, 1, false), pattern_cache_key(rgb, 1, false));
  EXPECT_NE(pattern_cache_key(gray, 1, false), pattern_cache_key(gray, 1, true));
  EXPECT_NE(pattern_cache_key(gray, 1, false), pattern_cache_key(gray, 2, false));
  // The inner handler checks the text and then rethrows, because EXPECT_THROW must still see the
  // exception to check its type.
  EXPECT_THROW(
      try { pattern_cache_key(gray, 9, false); } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "bit_depth must be 1..8, got 9");
        throw;
      },
      ValueError);

  const std::string a = pattern_cache_key(gray, 1, false), b = pattern_cache_key(gray, 2, false);
  // Both lists hold the same keys. Order has to count, since it decides which bit planes a pattern
  // gets in the composite.
  const std::vector<std::string> ab{a, b}, ba{b, a};
  EXPECT_NE(_composite_cache_key(ab, 8, 4), _composite_cache_key(ba, 8, 4));
  EXPECT_NE(_composite_cache_key(ab, 8, 4, "auto"), _composite_cache_key(ab, 8, 4, "rle"));
  // Leaving the mode out gives the same key as "AUTO", so letter case must not split the cache.
  EXPECT_EQ(_composite_cache_key(ab, 8, 4), _composite_cache_key(ab, 8, 4, "AUTO"));
  const std::vector<std::string> bad{"xyz"};
  EXPECT_THROW(_composite_cache_key(bad, 8, 4), ValueError);
}

}  // namespace
}  // namespace dlpc900
