/*
 * Pins how the command layer turns controller numbers into enumerators and test-pattern colours
 * into bytes. Conversions are checked by enumerator name and by the exact ValueError text for a
 * number outside the range. Colours are encoded, decoded and sent through both steps in turn, then
 * given faulty input to pin the message for each fault.
 */
#include "dlpc900/transport_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(CommandValues, EnumerationsFromControllerValues) {
  EXPECT_EQ(to_display_mode(3), DisplayMode::PATTERN_ON_THE_FLY);
  EXPECT_STREQ(enum_name(DisplayMode::PATTERN_ON_THE_FLY), "PATTERN_ON_THE_FLY");
  EXPECT_STREQ(enum_name(to_input_source(1)), "INTERNAL_TEST_PATTERN");
  EXPECT_STREQ(enum_name(to_parallel_interface_bit_depth(2)), "BITS_20");
  EXPECT_STREQ(enum_name(to_input_pixel_format(2)), "YCRCB_422");
  EXPECT_STREQ(enum_name(to_test_pattern(10)), "NO_PATTERN");
  EXPECT_STREQ(enum_name(TestPattern::GRID), "GRID");

  struct Case {
    std::function<void()> call;
    const char* text;
  };
  // The -1 entry shows that a signed value reaches the range check and the message with its sign
  // intact.
  const Case cases[] = {
      {[] { to_display_mode(4); }, "4 is not a valid DisplayMode"},
      {[] { to_input_source(4); }, "4 is not a valid InputSource"},
      {[] { to_parallel_interface_bit_depth(-1); }, "-1 is not a valid ParallelInterfaceBitDepth"},
      {[] { to_input_pixel_format(3); }, "3 is not a valid InputPixelFormat"},
      {[] { to_test_pattern(11); }, "11 is not a valid TestPattern"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached when the call returned without throwing; ADD_FAILURE records that and lets the
      // remaining cases run.
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(TestPatternColors, BytesAndValidation) {
  // The default is a full-scale foreground on a zero background: 1023 is 0x03FF, sent low byte
  // first as FF 03.
  EXPECT_EQ(TestPatternColors().to_bytes(),
            (Bytes{0xFF, 0x03, 0xFF, 0x03, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(TestPatternColors({1023, 0, 512}).to_bytes(),
            (Bytes{0xFF, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

  // High bits of a reply are not colour; extra bytes are ignored.
  const Bytes reply{0xFF, 0xFF, 0x01, 0xFC, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80, 0xAA};
  // Each component keeps the low ten bits of a little-endian pair: 01 FC is 0xFC01, which leaves
  // 1, and 05 06 is 0x0605, which leaves 0x205 or 517.
  const TestPatternColors decoded = TestPatternColors::from_bytes(reply);
  EXPECT_EQ(decoded.foreground(), (TestPatternColors::Rgb{1023, 1, 512}));
  EXPECT_EQ(decoded.background(), (TestPatternColors::Rgb{3, 517, 7}));
  EXPECT_EQ(TestPatternColors::from_bytes(TestPatternColors({1, 2, 3}, {4, 5, 6}).to_bytes()),
            TestPatternColors({1, 2, 3}, {4, 5, 6}));

  try {
    TestPatternColors::from_bytes(Bytes(11, 0));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "test-pattern color response requires 12 bytes, got 11");
  }
  try {
    // Both colours are out of range here, and the text names the foreground, so that one is
    // checked first.
    TestPatternColors({0, 0, 1024}, {-1, 0, 0});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "foreground color components must be 0..1023, got 1024");
  }
  try {
    TestPatternColors({0, 0, 0}, {0, -1, 0});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "background color components must be 0..1023, got -1");
  }
}

}  // namespace
}  // namespace dlpc900
