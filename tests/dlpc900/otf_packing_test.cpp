#include "dlpc900/otf_packing.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/image.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;
using Patterns = std::vector<std::shared_ptr<const Image>>;

constexpr int W = 40;  // not a multiple of 16, so the vector loops leave a tail
constexpr int H = 3;

std::shared_ptr<const Image> noise(unsigned seed, int w = W, int h = H) {
  std::mt19937 rng(seed);
  Image image(w, h, ImageMode::L);
  for (std::size_t i = 0; i < image.size_bytes(); ++i) image.data()[i] = rng() & 0xFF;
  return support::share(std::move(image));
}

std::shared_ptr<const Image> flat(std::uint8_t value, int w = W, int h = H) {
  Image image(w, h, ImageMode::L);
  image.fill(value);
  return support::share(std::move(image));
}

PackOptions small(PackOptions options = {}) {
  options.require_dlp6500_size = false;
  return options;
}

// Reads every pattern back out of the decoded composites (as the controller would show its
// planes) and compares it with the level the pattern's gray values quantise to.
void expect_round_trip(const Patterns& patterns, const std::vector<int>& depths,
                       const std::vector<bool>& invert, const PackedOTFPatterns& packed) {
  std::vector<hid::VirtualOTFImage> decoded;
  for (const auto& image : packed.images) decoded.push_back(hid::decode_otf_stream(image.blob()));
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    const auto& loc = packed.locations[k];
    const auto& composite = decoded.at(loc.image_index);
    const Image gray = patterns[k]->convert(ImageMode::L);
    const unsigned levels = (1u << depths[k]) - 1;
    for (std::size_t i = 0; i < gray.size_bytes(); ++i) {
      const std::uint8_t* px = &composite.pixels[3 * i];
      const std::uint32_t word = px[2] | (px[1] << 8) | (static_cast<std::uint32_t>(px[0]) << 16);
      const unsigned v = invert.empty() || !invert[k] ? gray.data()[i] : 255 - gray.data()[i];
      ASSERT_EQ((word >> loc.bit_position) & levels, (v * levels + 127) / 255)
          << "pattern " << k << " pixel " << i;
    }
  }
}

TEST(PackOTFPatterns, LayoutFillsCompositesInInputOrder) {
  struct Case {
    std::vector<int> depths;
    std::vector<OTFPatternLocation> expected_tail;  // the last locations
    std::size_t images;
  };
  const std::vector<Case> cases = {
      {std::vector<int>(24, 1), {{0, 23, 1}}, 1},
      {std::vector<int>(25, 1), {{0, 23, 1}, {1, 0, 1}}, 2},
      {{8, 8, 8}, {{0, 0, 8}, {0, 8, 8}, {0, 16, 8}}, 1},
      // 17 bits used, then 8 more would need 25.
      {{8, 8, 1, 8}, {{0, 16, 1}, {1, 0, 8}}, 2},
      // The gap is not filled by the later 1-bit pattern.
      {{8, 8, 1, 8, 1}, {{1, 0, 8}, {1, 8, 1}}, 2},
      {{3, 7, 2}, {{0, 0, 3}, {0, 3, 7}, {0, 10, 2}}, 1},
  };
  for (const auto& c : cases) {
    Patterns patterns;
    for (std::size_t i = 0; i < c.depths.size(); ++i) patterns.push_back(noise(i));
    const auto packed = pack_otf_pattern_images(patterns, c.depths, small());
    ASSERT_EQ(packed.images.size(), c.images);
    ASSERT_EQ(packed.image_cache_keys.size(), c.images);
    ASSERT_EQ(packed.locations.size(), c.depths.size());
    const std::vector<OTFPatternLocation> tail(packed.locations.end() - c.expected_tail.size(),
                                               packed.locations.end());
    EXPECT_EQ(tail, c.expected_tail);
    int bits = 0;
    for (int d : c.depths) bits += d;
    EXPECT_EQ(packed.total_pattern_bits, bits);
    expect_round_trip(patterns, c.depths, {}, packed);
  }
}

TEST(PackOTFPatterns, EveryDepthAndInversionDecodesToItsLevels) {
  // Depths that straddle plane boundaries at positions 5, 14 and 21.
  const std::vector<int> depths = {5, 4, 5, 7, 1, 2, 6, 8, 3, 8, 1, 1};
  const std::vector<bool> invert = {false, true,  false, true, true,  false,
                                    true,  false, true,  true, false, true};
  Patterns patterns;
  for (std::size_t i = 0; i < depths.size(); ++i) patterns.push_back(noise(100 + i));
  PackOptions options = small();
  options.invert = invert;
  for (const char* mode : {"auto", "rle", "uncompressed"}) {
    options.compression_mode = mode;
    const auto packed = pack_otf_pattern_images(patterns, depths, options);
    expect_round_trip(patterns, depths, invert, packed);
  }
}

TEST(PackOTFPatterns, QuantisationAndInversionOfFlatValues) {
  // Inverted 100 is 155: level 1 at depth 1.
  PackOptions options = small();
  options.invert = std::vector<bool>{true, false, false, false};
  const Patterns patterns = {flat(100), flat(127), flat(128), flat(200)};
  const auto packed = pack_otf_pattern_images(patterns, {1, 1, 1, 2}, options);
  const auto px = hid::decode_otf_stream(packed.images[0].blob()).pixels;
  // Bits 0..4 of the red byte: 1, 0, 1, then level (200 * 3 + 127) / 255 = 2 at positions 3..4.
  EXPECT_EQ(px[2], 0b10101);
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 0);
}

TEST(PackOTFPatterns, FullSizeCompositesAndModes) {
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
  support::fill_rect(frame, 100, 100, 400, 300, 255);
  const Patterns patterns = {support::share(frame), flat(255, DMD_WIDTH, DMD_HEIGHT)};
  const auto raw = pack_otf_pattern_images(patterns, {1, 8}, {.compression_mode = " RAW "});
  EXPECT_EQ(raw.images[0].compression_name(), "uncompressed");
  EXPECT_EQ(raw.images[0].blob().size(), 6220848u);
  const auto autom = pack_otf_pattern_images(patterns, {1, 8});
  EXPECT_EQ(autom.images[0].compression_name(), "RLE");
  EXPECT_NE(autom.image_cache_keys, raw.image_cache_keys);
  expect_round_trip(patterns, {1, 8}, {}, autom);
}

TEST(PackOTFPatterns, RefusalsInOrder) {
  const Patterns two = {noise(1), noise(2)};
  const struct {
    std::string expected;
    std::function<void()> call;
  } cases[] = {
      {"Enhanced RLE encoder is not verified for this SDK; use 'uncompressed' or 'rle' for "
       "formal measurements.",
       [] { pack_otf_pattern_images({}, {}, small({.compression_mode = "Enhanced-RLE"})); }},
      {"compression_mode must be 'auto', 'uncompressed', or 'rle'",
       [&] {
         pack_otf_pattern_images(two, {1, 1}, small({.compression_mode = "zip"}));
       }},
      {"at least one OTF pattern is required", [] { pack_otf_pattern_images({}, {}, small()); }},
      {"patterns and bit_depths must have the same length",
       [&] { pack_otf_pattern_images(two, {1}, small()); }},
      {"patterns and invert must have the same length",
       [&] {
         pack_otf_pattern_images(two, {1, 1}, small({.invert = std::vector<bool>{true}}));
       }},
      {"every OTF pattern bit depth must be 1..8",
       [&] {
         pack_otf_pattern_images(two, {1, 9}, small());
       }},
      {"OTF patterns require 401 bit planes; DLP6500 limit is 400",
       [] { pack_otf_pattern_images(Patterns(401, nullptr), std::vector<int>(401, 1), small()); }},
      {"all OTF source patterns must have size (40, 3), got (40, 4)",
       [] {
         pack_otf_pattern_images({noise(1), noise(2, W, 4)}, {1, 1}, small());
       }},
      {"DLP6500 source pattern must be 1920x1080, got (40, 3)",
       [&] {
         pack_otf_pattern_images(two, {1, 1});
       }},
      // 399 bits, but three 7-bit patterns per composite: the 55th needs a 19th image.
      {"OTF sequence needs more than 18 composite images",
       [] { pack_otf_pattern_images(Patterns(57, flat(9)), std::vector<int>(57, 7), small()); }},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text(c.call), c.expected);
}

TEST(PackOTFPatterns, CacheSkipsEncodingOfKnownComposites) {
  OTFEncodingCache cache;
  Patterns patterns;
  for (int i = 0; i < 30; ++i) patterns.push_back(noise(200 + i));
  const std::vector<int> depths(30, 1);
  const auto first = pack_otf_pattern_images(patterns, depths, small({.encoding_cache = &cache}));
  EXPECT_EQ(cache.stats().at("misses").as_int(), 2);
  const auto again = pack_otf_pattern_images(patterns, depths, small({.encoding_cache = &cache}));
  EXPECT_EQ(cache.stats().at("hits").as_int(), 2);
  EXPECT_EQ(again.image_cache_keys, first.image_cache_keys);
  EXPECT_EQ(again.images, first.images);
  // Without a cache the keys are the same too.
  EXPECT_EQ(pack_otf_pattern_images(patterns, depths, small()).image_cache_keys,
            first.image_cache_keys);

  // A change in the second composite's patterns leaves the first one's key alone.
  patterns[27] = noise(999);
  const auto edited = pack_otf_pattern_images(patterns, depths, small({.encoding_cache = &cache}));
  EXPECT_EQ(edited.image_cache_keys[0], first.image_cache_keys[0]);
  EXPECT_NE(edited.image_cache_keys[1], first.image_cache_keys[1]);
  EXPECT_EQ(cache.stats().at("hits").as_int(), 3);
  expect_round_trip(patterns, depths, {}, edited);

  const auto rle = pack_otf_pattern_images(
      patterns, depths, small({.encoding_cache = &cache, .compression_mode = "rle"}));
  EXPECT_NE(rle.image_cache_keys[0], first.image_cache_keys[0]);
}

// Remembered keys must give exactly the bytes a fresh hash gives, for frames of every mode, depth
// and inversion, and a frame that takes the address of a freed one must never inherit its keys.
TEST(PackOTFPatterns, RememberedKeysEqualFreshHashes) {
  OTFEncodingCache cache;
  std::mt19937 rng(41);
  const ImageMode modes[] = {ImageMode::L, ImageMode::Bit1, ImageMode::RGB};
  for (int round = 0; round < 60; ++round) {
    Image image(1 + static_cast<int>(rng() % 50), 1 + static_cast<int>(rng() % 7),
                modes[round % 3]);
    for (std::size_t i = 0; i < image.size_bytes(); ++i)
      image.data()[i] =
          static_cast<std::uint8_t>(image.mode() == ImageMode::Bit1 ? (rng() & 1) * 255 : rng());
    const auto frame = support::share(std::move(image));
    for (int ask = 0; ask < 2; ++ask) {
      const int depth = 1 + static_cast<int>(rng() % 8);
      const bool invert = rng() & 1;
      const std::string fresh = pattern_cache_key(*frame, depth, invert);
      ASSERT_EQ(cache.pattern_key(frame, depth, invert), fresh) << round;
      ASSERT_EQ(cache.remembered_pattern_key(frame, depth, invert), fresh) << round;
      ASSERT_EQ(cache.pattern_key(frame, depth, invert), fresh) << round;
    }
    // The frame dies here; the next one is often built at the same address.
  }
  const auto frame = noise(5);
  EXPECT_FALSE(cache.remembered_pattern_key(frame, 1, false));
  // The same pixels under another owner are hashed again, to the same key.
  const auto copy = std::make_shared<const Image>(*frame);
  EXPECT_EQ(cache.pattern_key(frame, 3, true), cache.pattern_key(copy, 3, true));
  cache.clear();
  EXPECT_FALSE(cache.remembered_pattern_key(frame, 3, true));
}

// A compile again with the cache warm (nothing hashed, nothing encoded) and one with no cache
// give the very result of the first, on varied seeded sequences.
TEST(PackOTFPatterns, WarmPackingEqualsColdOnSeededSequences) {
  std::mt19937 rng(43);
  for (int round = 0; round < 6; ++round) {
    Patterns patterns;
    std::vector<int> depths;
    std::vector<bool> invert;
    const int count = 20 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      patterns.push_back(noise(rng()));
      depths.push_back(1 + static_cast<int>(rng() % 8));
      invert.push_back(rng() % 3 == 0);
    }
    while (std::accumulate(depths.begin(), depths.end(), 0) >
           18 * 17) {  // fits 18 composites however the depths fall
      patterns.pop_back();
      depths.pop_back();
      invert.pop_back();
    }
    OTFEncodingCache cache;
    const PackOptions cached = small({.invert = invert, .encoding_cache = &cache});
    const auto cold = pack_otf_pattern_images(patterns, depths, cached);
    const auto misses = cache.stats().at("misses").as_int();
    const auto warm = pack_otf_pattern_images(patterns, depths, cached);
    const auto plain = pack_otf_pattern_images(patterns, depths, small({.invert = invert}));
    for (const auto* other : {&warm, &plain}) {
      EXPECT_EQ(other->images, cold.images);
      EXPECT_EQ(other->image_cache_keys, cold.image_cache_keys);
      EXPECT_EQ(other->locations, cold.locations);
    }
    EXPECT_EQ(cache.stats().at("misses").as_int(), misses);
    expect_round_trip(patterns, depths, invert, warm);
  }
}

// Two compiles of one sequence at once through one cache, as the GUI thread and the device worker
// may share it.
TEST(PackOTFPatterns, ConcurrentPackingsShareOneCache) {
  Patterns patterns;
  for (int i = 0; i < 48; ++i) patterns.push_back(noise(300 + i));
  const std::vector<int> depths(48, 1);
  const auto expected = pack_otf_pattern_images(patterns, depths, small());
  OTFEncodingCache cache;
  std::vector<PackedOTFPatterns> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&] {
      result = pack_otf_pattern_images(patterns, depths, small({.encoding_cache = &cache}));
    });
  for (auto& t : threads) t.join();
  for (const auto& result : results) {
    EXPECT_EQ(result.image_cache_keys, expected.image_cache_keys);
    EXPECT_EQ(result.images, expected.images);
  }
}

}  // namespace
}  // namespace dlpc900
