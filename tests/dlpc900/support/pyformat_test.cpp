/*
 * Checks that numbers and text are formatted, rounded and quoted as Python does it, by comparing
 * whole result strings with fixed expected ones. The cases gather around the points where the
 * output changes form, such as the switch to an exponent, the sign of zero, infinities and
 * rounding that adds a digit. Format strings and arguments that do not fit together have to raise
 * an error.
 */
#include "dlpc900/support/pyformat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {
namespace {

TEST(ReprFloat, MatchesPythonRepr) {
  // Python writes an exponent from 1e16 upwards and below 0.0001, so 1e15 is written out in full
  // while 1e16 is not. Whole numbers keep a trailing .0. Comparing text also covers NaN, which is
  // not equal to itself, and tells -0.0 from 0.0.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1e-07, "1e-07"},
      {1e+16, "1e+16"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.0, "1.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e16, "1.5e+16"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5e-300, "2.5e-300"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {NAN, "nan"},
      {-2.0, "-2.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_float(c.value), c.text) << c.text;
}

TEST(PercentFormat, Conversions) {
  EXPECT_EQ(format("a %s b %d", "x", 5), "a x b 5");
  EXPECT_EQ(format("%s %s %s", 1.0, true, -3), "1.0 True -3");
  // The width of 6 includes the 0x, which leaves four digits for 1a.
  EXPECT_EQ(format("%#06x|%04X|%x", 0x1A, 0x1a2b, 255u), "0x001a|1A2B|ff");
  EXPECT_EQ(format("%.3f|%8.2f|%-5d|%05d", 1.23456, -2.5, 7, -42), "1.235|   -2.50|7    |-0042");
  EXPECT_EQ(format("%r %r", "it's", "x"), "\"it's\" 'x'");
  EXPECT_EQ(format("100%% %s", "done"), "100% done");
  // Width counts characters and not bytes: the two Chinese characters take 6 bytes but still get
  // three spaces.
  EXPECT_EQ(format("%5s|%-3s|", "中文", "a"), "   中文|a  |");
  EXPECT_EQ(format("%d", 2.9), "2");
  EXPECT_EQ(format("%.1e", 12345.0), "1.2e+04");
  // Too few arguments are an error, and so are too many.
  EXPECT_THROW(format("%d %d", 1), dlpc900::Error);
  EXPECT_THROW(format("%d", 1, 2), dlpc900::Error);
}

// Grouping is applied to the rounded digits, so 999.9995 becomes 1,000.000. Text in exponent form,
// infinities and NaN get no commas.
TEST(FormatValue, ThousandsGroupingAndPrecisionAsPythonFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    FormatArg value;
    const char* spec;
    const char* text;
  } cases[] = {
      {1234567, ",", "1,234,567"},
      {-1234, ",", "-1,234"},
      {999, ",", "999"},
      {0, ",", "0"},
      {10000u, ",", "10,000"},
      {1234.5, ",", "1,234.5"},
      {1e16, ",", "1e+16"},
      {1234567.0, ",", "1,234,567.0"},
      {-0.5, ",", "-0.5"},
      {1234567.891, ",.3f", "1,234,567.891"},
      {-1234.5, ",.3f", "-1,234.500"},
      {0.0005, ",.3f", "0.001"},
      {999.9995, ",.3f", "1,000.000"},
      {12, ",.3f", "12.000"},
      {-0.0, ",.3f", "-0.000"},
      {inf, ",.3f", "inf"},
      {-inf, ",.3f", "-inf"},
      {NAN, ",.3f", "nan"},
      {123456.0, ",.6g", "123,456"},
      {1234567.0, ",.6g", "1.23457e+06"},
      {0.0001234, ",.6g", "0.0001234"},
      {1e-5, ",.6g", "1e-05"},
      {0.0, ",.6g", "0"},
      {1234.5678, ",.6g", "1,234.57"},
      {50, ",.6g", "50"},
      {-98765.4321, ",.6g", "-98,765.4"},
      {1234567, "", "1234567"},
      {true, "", "True"},
      {1234.5, ".2f", "1234.50"},
      {1234, ",d", "1,234"},
      {123456789, ",e", "1.234568e+08"},
      {"text", "", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.value, c.spec), c.text) << c.text;

  // A precision without a type is refused for an integer, although 12 with ,.3f is accepted
  // because f turns it into a float. Alignment as in >10, is refused here too, though Python
  // accepts it.
  struct Refused {
    FormatArg value;
    const char* spec;
  } refused[] = {{12, ",.3"}, {1.5, ",d"}, {"text", ","}, {1, ">10,"}, {1, ",x"}, {1, ",."}};
  for (const auto& r : refused) EXPECT_THROW(format_value(r.value, r.spec), ValueError) << r.spec;
}

TEST(Numbers, RoundingAndFloorDivision) {
  EXPECT_EQ(round_half_even_int(0.5), 0);
  EXPECT_EQ(round_half_even_int(1.5), 2);
  EXPECT_EQ(round_half_even_int(2.5), 2);
  EXPECT_EQ(round_half_even_int(-2.5), -2);
  EXPECT_EQ(round_half_even_int(2.6), 3);
  // Beyond 64 bits the integer saturates rather than wrapping to the other sign.
  EXPECT_EQ(round_half_even_int(1e19), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round_half_even_int(-1e19), std::numeric_limits<std::int64_t>::min());
  // Division rounds towards negative infinity, where C++ would give -3. The remainder fits it: -7
  // - (-4 * 2) = 1.
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(7, -2), -4);
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_mod(-7, 2), 1);
  EXPECT_EQ(hex(0x1A35, 4), "0x1A35");
  EXPECT_EQ(hex(0, 4), "0x0000");
}

TEST(JsonQuote, EscapesLikeJsonDumps) {
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  // The emoji lies above U+FFFF and is escaped as two surrogates, while the other two characters
  // need one escape each.
  EXPECT_EQ(json_quote("é中😀"), "\"\\u00e9\\u4e2d\\ud83d\\ude00\"");
  EXPECT_EQ(json_quote("é中", false), "\"é中\"");
}

}  // namespace
}  // namespace dlpc900::support
