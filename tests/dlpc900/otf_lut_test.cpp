/*
 * Compares the pattern display table rows and the configuration and reorder payloads with exact
 * bytes, and the refusals with exact texts. Row fields go in through a struct of defaults and are
 * checked when the definition is constructed; to_bytes then yields twelve bytes. The two payload
 * encoders share a six-byte start, an entry count followed by the number of patterns to display,
 * and reorder appends its indices. Multi-byte numbers are little-endian throughout.
 */
#include "dlpc900/otf_lut.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PatternDisplayLUTDefinition, GoldenRows) {
  struct Case {
    PatternDisplayLUTDefinitionFields fields;
    Bytes bytes;
  };
  // Bytes 0..1 hold the index, 2..4 the exposure, 5 the flags, 6..8 the dark time, 9 the trigger 2
  // and extended depth bits, 10 the image index and 11 the bit position shifted left by 3. In the
  // flags, bit 0 is clear, bits 1..3 are depth - 1, bits 4..6 the LEDs and bit 7 the trigger wait.
  // Depth 8 with all three LEDs and the wait, without clear, gives 0x0E + 0x70 + 0x80 = 0xFE.
  const Case cases[] = {
      // The single-frame row.
      {{.lut_index = 0, .exposure_us = 50000},
       {0x00, 0x00, 0x50, 0xC3, 0x00, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{.lut_index = 5,
        .exposure_us = 50000,
        .bit_depth = 8,
        .led_select = LEDChannel::RED | LEDChannel::GREEN | LEDChannel::BLUE,
        .wait_for_trigger = true,
        .clear_after_exposure = false,
        .dark_time_us = 1000,
        .disable_trigger2 = true,
        .image_pattern_index = 3,
        .bit_position = 16},
       {0x05, 0x00, 0x50, 0xC3, 0x00, 0xFE, 0xE8, 0x03, 0x00, 0x01, 0x03, 0x80}},
      // Largest fields; extended depth lands in byte 9 bit 1.
      {{.lut_index = 399,
        .exposure_us = 16777215,
        .led_select = LEDChannel::NONE,
        .clear_after_exposure = false,
        .dark_time_us = 16777215,
        .image_pattern_index = 255,
        .bit_position = 23,
        .extended_bit_depth = true},
       {0x8F, 0x01, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0x02, 0xFF, 0xB8}},
      // A 1-bit row at the one-block minimum.
      {{.lut_index = 1,
        .exposure_us = 24,
        .led_select = LEDChannel::RED,
        .minimum_exposure_us = 24},
       {0x01, 0x00, 0x18, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatternDisplayLUTDefinition(c.fields).to_bytes(), c.bytes);
  }
}

TEST(PatternDisplayLUTDefinition, ValidationTextsInOrder) {
  struct Case {
    PatternDisplayLUTDefinitionFields fields;
    std::string text;
  };
  // Several rows break two rules at once, and the expected text shows which check runs first:
  // index before exposure, exposure before depth, and dark time before depth. Moving a check in
  // the constructor changes which message the caller sees.
  const Case cases[] = {
      {{.lut_index = 400, .exposure_us = 0}, "lut_index must be 0..399, got 400"},
      {{.lut_index = -1, .exposure_us = 50000}, "lut_index must be 0..399, got -1"},
      {{.exposure_us = 0, .bit_depth = 9}, "exposure_us must be 1..16777215, got 0"},
      {{.exposure_us = 16777216}, "exposure_us must be 1..16777215, got 16777216"},
      {{.exposure_us = 500, .bit_depth = 0, .dark_time_us = -1},
       "dark_time_us must be 0..16777215, got -1"},
      {{.exposure_us = 500, .bit_depth = 0}, "bit_depth must be 1..8, got 0"},
      {{.exposure_us = 500, .minimum_exposure_us = 23},
       "minimum_exposure_us is below the DLP6500 hardware limit"},
      {{.exposure_us = 104}, "DLP6500 1-bit exposure must be at least 105 us, got 104"},
      {{.exposure_us = 150, .minimum_exposure_us = 200},
       "DLP6500 1-bit exposure must be at least 200 us, got 150"},
      // Depths 2..8 ignore the 1-bit minimum, even an impossible one.
      {{.exposure_us = 4045, .bit_depth = 8, .minimum_exposure_us = 1},
       "DLP6500 8-bit exposure must be at least 4046 us, got 4045"},
      {{.exposure_us = 500, .led_select = static_cast<LEDChannel>(8)},
       "led_select must fit the RGB mask, got 8"},
      {{.exposure_us = 500, .image_pattern_index = 256},
       "image_pattern_index must be 0..255, got 256"},
      {{.exposure_us = 500, .bit_position = 24}, "bit_position must be 0..23, got 24"},
      {{.exposure_us = 5000, .bit_depth = 8, .bit_position = 17},
       "bit_position + bit_depth must not exceed 24, got 17 + 8"},
  };
  // The constructor itself must throw, so reaching the line after it is a failure. An exception of
  // another type passes the handler and fails the test as well.
  for (const auto& c : cases) {
    try {
      PatternDisplayLUTDefinition row(c.fields);
      ADD_FAILURE() << "accepted, expected: " << c.text;
    } catch (const ValueError& e) {
      // The expected text is a std::string, so this compares characters and not pointers.
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // 104 us is refused under the default minimum of 105, but passes once the caller lowers the
  // minimum to 24, the smallest value allowed.
  EXPECT_NO_THROW(PatternDisplayLUTDefinition({.exposure_us = 104, .minimum_exposure_us = 24}));
  // Position 16 plus depth 8 uses the planes up to 24 exactly, the last placement that fits; 17
  // plus 8 is refused above.
  EXPECT_NO_THROW(
      PatternDisplayLUTDefinition({.exposure_us = 5000, .bit_depth = 8, .bit_position = 16}));
}

TEST(LutConfiguration, PayloadsAndErrors) {
  // Two bytes of entry count come first, then four bytes of pattern count, where 0 goes with
  // endless repeat.
  EXPECT_EQ(encode_lut_configuration(1), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // With repeat off and no count given, the pattern count defaults to the number of entries, here
  // 3.
  EXPECT_EQ(encode_lut_configuration(3, false), (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x00}));
  // An explicit 0 is allowed with repeat and means the same as leaving the count out. 400 is
  // 0x0190, sent as 90 01.
  EXPECT_EQ(encode_lut_configuration(400, true, 0), (Bytes{0x90, 0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(encode_lut_configuration(2, false, 4294967295LL),
            (Bytes{0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));

  // After the six leading bytes each index takes two bytes, in the order given, so 2, 0, 1 is not
  // sorted.
  const std::vector<int> reorder{2, 0, 1};
  EXPECT_EQ(encode_lut_reorder(reorder),
            (Bytes{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00}));
  // A row may appear more than once, and the display count of 5 need not match the two entries.
  // 399 is 0x018F.
  const std::vector<int> repeated{399, 399};
  EXPECT_EQ(encode_lut_reorder(repeated, false, 5),
            (Bytes{0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x8F, 0x01, 0x8F, 0x01}));
  // The list may be longer than the 400 table rows, up to 512 entries of two bytes each.
  EXPECT_EQ(encode_lut_reorder(std::vector<int>(512, 0)).size(), 6u + 1024u);

  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // These lists are captured by reference in the cases below, so they have to outlive the loop
  // that runs the calls.
  const std::vector<int> none;
  const std::vector<int> bad_index{0, 400};
  const Case cases[] = {
      {[] { encode_lut_configuration(0); }, "num_entries must be 1..400, got 0"},
      {[] { encode_lut_configuration(401); }, "num_entries must be 1..400, got 401"},
      {[] { encode_lut_configuration(3, true, 3); },
       "num_patterns_to_display must be omitted or 0 when repeat=True"},
      {[] { encode_lut_configuration(3, false, 0); },
       "num_patterns_to_display must be 1..4294967295 when repeat=False, got 0"},
      {[] { encode_lut_configuration(3, false, 4294967296LL); },
       "num_patterns_to_display must be 1..4294967295 when repeat=False, got 4294967296"},
      {[&] { encode_lut_reorder(none); }, "pattern_indices must contain 1..512 entries"},
      {[] { encode_lut_reorder(std::vector<int>(513, 0)); },
       "pattern_indices must contain 1..512 entries"},
      {[&] { encode_lut_reorder(bad_index); },
       "every reorder index must reference a DLP6500 default LUT row 0..399, got 400"},
      {[] { encode_lut_reorder(std::vector<int>{-1}); },
       "every reorder index must reference a DLP6500 default LUT row 0..399, got -1"},
      {[] { encode_lut_reorder(std::vector<int>{1}, true, 2); },
       "num_patterns_to_display must be omitted or 0 when repeat=True"},
      {[] { encode_lut_reorder(std::vector<int>{1}, false, -1); },
       "num_patterns_to_display must be 1..4294967295 when repeat=False, got -1"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "accepted, expected: " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace dlpc900
