/*
 * Checks how an active strip of DLP6500 blocks changes the shortest exposure a pattern may have,
 * and which strips and sequences are refused. A config is built directly or from a dictionary;
 * minimum_exposure_us combines it with a bit depth, and validate_block_load_sequence applies it to
 * LUT rows and returns the config it used. The expected numbers rest on 15 blocks of 72 rows with
 * 1920 mirrors per row. The tests share no state.
 */
#include "dlpc900/block_load.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using support::Map;
using support::Value;

using testing::expect_error;

TEST(DmdBlockLoadConfig, DerivedValues) {
  struct Case {
    DmdBlockLoadConfig config;
    bool reduced;
    int minimum;
    int first_row, last_row, mirrors;
  };
  // Start 2 with count 5 covers rows 2 * 72 = 144 to 7 * 72 - 1 = 503, which is 360 * 1920 =
  // 691200 mirrors. The last case is enabled yet not reduced, because 15 blocks are the full
  // frame.
  const Case cases[] = {
      {DmdBlockLoadConfig(), false, 105, 0, 1079, 2073600},
      // A stored strip does not act while disabled.
      {DmdBlockLoadConfig(false, 4, 3), false, 105, 0, 1079, 2073600},
      {DmdBlockLoadConfig(true, 14, 1), true, 24, 1008, 1079, 138240},
      {DmdBlockLoadConfig(true, 2, 5), true, 48, 144, 503, 691200},
      {DmdBlockLoadConfig(true, 0, 15), false, 105, 0, 1079, 2073600},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.reduced(), c.reduced);
    EXPECT_EQ(c.config.minimum_1bit_exposure_us(), c.minimum);
    EXPECT_EQ(c.config.first_active_row(), c.first_row);
    EXPECT_EQ(c.config.last_active_row(), c.last_row);
    EXPECT_EQ(c.config.active_mirror_count(), c.mirrors);
  }
  // Indexed by count - 1. One block needs 24 μs, two to four share 45, and from five blocks on the
  // value climbs to the full-frame 105, so it is not proportional to the count.
  const int table[] = {24, 45, 45, 45, 48, 54, 60, 66, 72, 78, 84, 90, 96, 101, 105};
  for (int count = 1; count <= 15; ++count) {
    EXPECT_EQ(DmdBlockLoadConfig(true, 0, count).minimum_1bit_exposure_us(), table[count - 1]);
  }
  EXPECT_EQ(DLP6500_HEIGHT, 1080);
}

TEST(DmdBlockLoadConfig, ValidationAndDictionaries) {
  // Both ranges are probed one step outside each end. The strip check further down is separate:
  // start 14 and count 2 are each in range, but together they would need a block 15.
  expect_error([] { DmdBlockLoadConfig(false, 15, 0); }, "DLP6500起始活动块必须是0～14");
  expect_error([] { DmdBlockLoadConfig(false, -1, 1); }, "DLP6500起始活动块必须是0～14");
  expect_error([] { DmdBlockLoadConfig(true, 0, 16); }, "DLP6500活动块数量必须是1～15");
  expect_error([] { DmdBlockLoadConfig(true, 0, 0); }, "DLP6500活动块数量必须是1～15");
  // Validated while disabled too: the stored strip must stay usable.
  expect_error([] { DmdBlockLoadConfig(false, 14, 2); }, "DLP6500活动块必须连续且不能超出第14块");

  const DmdBlockLoadConfig stored(false, 4, 3);
  const Map dict = stored.to_dict();
  EXPECT_EQ(dict, (Map{{"enabled", false}, {"start_block", 4}, {"block_count", 3}}));
  EXPECT_EQ(dict.items()[2].first, Value("block_count"));
  EXPECT_EQ(DmdBlockLoadConfig::from_dict(dict), stored);

  // A null in place of the dictionary and an empty dictionary both mean the default config.
  EXPECT_EQ(DmdBlockLoadConfig::from_dict(Value()), DmdBlockLoadConfig());
  EXPECT_EQ(DmdBlockLoadConfig::from_dict(Map{}), DmdBlockLoadConfig());
  // Truth value and whole-number conversion, as stored files may hold them.
  EXPECT_EQ(DmdBlockLoadConfig::from_dict(
                Map{{"enabled", "yes"}, {"start_block", " 2 "}, {"block_count", 5.9}}),
            DmdBlockLoadConfig(true, 2, 5));
  // The number 0 reads as false, true counts as 1, and the absent start_block becomes 0.
  EXPECT_EQ(DmdBlockLoadConfig::from_dict(Map{{"enabled", 0}, {"block_count", true}}),
            DmdBlockLoadConfig(false, 0, 1));
  expect_error(
      [] {
        DmdBlockLoadConfig::from_dict(Map{{"start_block", "two"}});
      },
      "invalid literal for int() with base 10: 'two'");
  expect_error<TypeError>(
      [] {
        // A null stored under a key is a type error, unlike a missing key, which takes its
        // default.
        DmdBlockLoadConfig::from_dict(Map{{"block_count", nullptr}});
      },
      "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  // Huge counts fail the range check instead of wrapping into range.
  expect_error(
      [] {
        // This is 2^32 + 1, which cut to 32 bits would be a valid count of 1.
        DmdBlockLoadConfig::from_dict(Map{{"block_count", 4294967297LL}});
      },
      "DLP6500活动块数量必须是1～15");
  expect_error(
      [] {
        // The same trap for 64 bits, given as text: 2^64 + 1 would also wrap to 1.
        DmdBlockLoadConfig::from_dict(Map{{"block_count", "18446744073709551617"}});
      },
      "DLP6500活动块数量必须是1～15");
}

TEST(BlockLoad, MinimumExposure) {
  // The strip shortens the 1-bit limit but leaves these deeper ones as they are.
  for (const auto& config : {DmdBlockLoadConfig(), DmdBlockLoadConfig(true, 3, 1)}) {
    EXPECT_EQ(minimum_exposure_us(8, config), 4046);
    EXPECT_EQ(minimum_exposure_us(2, config), 304);
  }
  EXPECT_EQ(minimum_exposure_us(1), 105);
  EXPECT_EQ(minimum_exposure_us(1, Value()), 105);
  EXPECT_EQ(minimum_exposure_us(1, Map{{"enabled", true}, {"block_count", 5}}), 48);
  EXPECT_EQ(minimum_exposure_us(1, Map{{"enabled", false}, {"block_count", 5}}), 105);
  expect_error([] { minimum_exposure_us(9); }, "bit_depth must be 1..8, got 9");
}

TEST(BlockLoad, SequenceValidation) {
  auto rows = [](std::vector<PatternLUTEntryFields> fields) {
    std::vector<PatternLUTEntry> out;
    for (const auto& f : fields) out.emplace_back(f);
    return out;
  };
  const DmdBlockLoadConfig one_block(true, 7, 1);

  // The third row is 1 μs under the full-frame limit of 105 but well over the 24 that one block
  // needs, so the config alone decides whether it passes.
  const auto short_third = rows({{.exposure_us = 105}, {.exposure_us = 200}, {.exposure_us = 104}});
  expect_error([&] { validate_block_load_sequence(short_third); },
               "序列第3帧曝光时间至少需要105 μs；当前为104 μs");
  EXPECT_EQ(validate_block_load_sequence(short_third, one_block), one_block);
  EXPECT_EQ(validate_block_load_sequence(
                short_third, Map{{"enabled", true}, {"start_block", 7}, {"block_count", 1}}),
            one_block);

  const auto at_24 = rows({{.exposure_us = 24}});
  expect_error([&] { validate_block_load_sequence(at_24, Value()); },
               "序列第1帧曝光时间至少需要105 μs；当前为24 μs");
  EXPECT_NO_THROW(validate_block_load_sequence(at_24, one_block));

  // 5000 μs clears the 8-bit limit of 4046, so depth is the sole reason for refusal. Ten rows are
  // too deep, and the message names the first eight, 2 to 9, before the ellipsis.
  std::vector<PatternLUTEntryFields> mixed(12, {.exposure_us = 5000});
  for (int i = 1; i <= 10; ++i) mixed[i].bit_depth = 8;  // rows 2..11
  const auto many_deep = rows(mixed);
  expect_error([&] { validate_block_load_sequence(many_deep, one_block); },
               "DMD部分活动块只适用于1-bit物理图案；第2、3、4、5、6、7、8、9…帧不是1-bit");
  EXPECT_NO_THROW(validate_block_load_sequence(many_deep));

  std::vector<PatternLUTEntryFields> two_deep(3, {.exposure_us = 5000});
  two_deep[0].bit_depth = 4;
  two_deep[2].bit_depth = 2;
  expect_error([&] { validate_block_load_sequence(rows(two_deep), one_block); },
               "DMD部分活动块只适用于1-bit物理图案；第1、3帧不是1-bit");
  // Exactly eight rows: no ellipsis.
  const auto eight_deep =
      rows(std::vector<PatternLUTEntryFields>(8, {.exposure_us = 5000, .bit_depth = 2}));
  expect_error([&] { validate_block_load_sequence(eight_deep, one_block); },
               "DMD部分活动块只适用于1-bit物理图案；第1、2、3、4、5、6、7、8帧不是1-bit");
}

}  // namespace
}  // namespace dlpc900
