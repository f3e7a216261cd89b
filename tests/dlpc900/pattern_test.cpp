/*
 * Checks the application-level pattern row: its defaults, its exposure table and trigger labels,
 * and the rules its constructor enforces. A row is built from a plain field struct, and changing
 * one means copying the fields out, editing them and constructing again, which runs the rules
 * again. Broken rules are compared by full message, and some cases break two rules at once to fix
 * the order of the checks. Encoding a row to bytes is expected to be refused.
 */
#include "dlpc900/pattern.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

TEST(PatternLUTEntry, DefaultsAndTables) {
  // 24 is the shortest exposure allowed at bit depth 1, so the default depth is needed for this
  // row to be valid.
  PatternLUTEntry row({.pattern_index = 7, .exposure_us = 24});
  EXPECT_EQ(row.bit_depth, 1);
  EXPECT_EQ(row.led_select, LEDChannel::BLUE);
  EXPECT_EQ(row.trigger_type, TriggerType::INTERNAL);
  EXPECT_TRUE(row.clear_after_exposure);
  EXPECT_FALSE(row.external_light_percent.has_value());
  EXPECT_FALSE(row.daq_marker.has_value());

  // Index 0 holds the value for depth 1, hence the minus one in the loop. Depths outside 1..8
  // raise an error instead of returning a default.
  const int minimums[] = {24, 304, 394, 823, 1215, 1487, 1998, 4046};
  for (int depth = 1; depth <= 8; ++depth) {
    EXPECT_EQ(DLP6500_MIN_EXPOSURE_US.at(depth), minimums[depth - 1]);
  }
  EXPECT_THROW(DLP6500_MIN_EXPOSURE_US.at(0), KeyError);
  EXPECT_THROW(DLP6500_MIN_EXPOSURE_US.at(9), KeyError);

  EXPECT_STREQ(trigger_type_label(TriggerType::INTERNAL), "内部定时");
  EXPECT_STREQ(trigger_type_label(TriggerType::EXTERNAL_POSITIVE), "等待 TRIG_IN_1 上升沿");
  EXPECT_STREQ(trigger_type_label(TriggerType::EXTERNAL_NEGATIVE), "等待 TRIG_IN_1 下降沿");
  EXPECT_STREQ(trigger_type_label(TriggerType::NO_TRIGGER), "连续（不等待触发）");
  EXPECT_STREQ(trigger_type_member_name(TriggerType::EXTERNAL_POSITIVE), "EXTERNAL_POSITIVE");
  EXPECT_STREQ(trigger_type_member_name(TriggerType::NO_TRIGGER), "NO_TRIGGER");
  // The cast makes a value that is not one of the enumerators, which must raise instead of
  // returning some name.
  EXPECT_THROW(trigger_type_member_name(static_cast<TriggerType>(7)), ValueError);
  // Running without a trigger is not external, although it is not internal timing either.
  EXPECT_FALSE(is_external(TriggerType::NO_TRIGGER));
  EXPECT_TRUE(is_external(TriggerType::EXTERNAL_NEGATIVE));
  EXPECT_EQ(led_mask(LEDChannel::RED | LEDChannel::GREEN | LEDChannel::BLUE), 7);
}

TEST(PatternLUTEntry, ValidationTextsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    PatternLUTEntryFields fields;
    std::string text;
  };
  // The cases with two faults fix the order: index before exposure, bit depth before exposure, and
  // exposure before dark time. The exposures 23 and 4045 each lie one below the minimum for their
  // depth.
  const Case cases[] = {
      {{.pattern_index = -1, .exposure_us = -1}, "pattern_index out of range 0..16777215: -1"},
      {{.pattern_index = 16777216}, "pattern_index out of range 0..16777215: 16777216"},
      {{.exposure_us = -1, .bit_depth = 0}, "bit_depth must be 1..8, got 0"},
      {{.exposure_us = 16777216, .dark_time_us = -1},
       "exposure_us out of range 0..16777215: 16777216"},
      {{.exposure_us = 100, .dark_time_us = 16777216},
       "dark_time_us out of range 0..16777215: 16777216"},
      {{.exposure_us = 23}, "DLP6500 1-bit exposure must be ≥24μs, got 23"},
      {{.exposure_us = 4045, .bit_depth = 8}, "DLP6500 8-bit exposure must be ≥4046μs, got 4045"},
      {{.exposure_us = 24, .external_light_percent = -0.5},
       "external_light_percent must be a finite value in 0..100"},
      {{.exposure_us = 24, .external_light_percent = 100.5},
       "external_light_percent must be a finite value in 0..100"},
      {{.exposure_us = 24, .external_light_percent = nan},
       "external_light_percent must be a finite value in 0..100"},
      {{.exposure_us = 24, .external_light_percent = inf},
       "external_light_percent must be a finite value in 0..100"},
      {{.exposure_us = 24, .daq_marker = 65536}, "daq_marker must be in 0..65535"},
      {{.exposure_us = 24, .daq_marker = -1}, "daq_marker must be in 0..65535"},
  };
  for (const auto& c : cases) {
    try {
      PatternLUTEntry row(c.fields);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted, expected: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // All upper bounds are inclusive and may be used together: 16777215 is the largest 24-bit value
  // and 65535 the largest 16-bit value.
  EXPECT_NO_THROW(PatternLUTEntry({.pattern_index = 16777215,
                                   .exposure_us = 16777215,
                                   .dark_time_us = 16777215,
                                   .bit_depth = 8,
                                   .external_light_percent = 100.0,
                                   .daq_marker = 65535}));
}

TEST(PatternLUTEntry, ChangedCopyIsValidatedAgainAndHasNoWireForm) {
  PatternLUTEntry row({.exposure_us = 1000});
  // This is a separate copy, so editing it leaves the row as it was. Raising the depth to 8 makes
  // its 1000 us too short, since that depth needs 4046.
  auto changed = row.fields();
  changed.bit_depth = 8;
  EXPECT_THROW(PatternLUTEntry{changed}, ValueError);
  changed.exposure_us = 4046;
  EXPECT_EQ(PatternLUTEntry(changed).bit_depth, 8);

  try {
    row.to_bytes();
    FAIL();
  } catch (const DmdNotSupportedError& e) {
    EXPECT_EQ(e.message(), "PatternLUTEntry 是应用层模型，不能直接编码为 DLPC900 命令。");
    EXPECT_EQ(e.operation(), "encode_pattern_lut_entry");
  }
}

}  // namespace
}  // namespace dlpc900
