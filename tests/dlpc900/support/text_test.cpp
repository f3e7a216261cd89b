/*
 * Pins the text helpers to Python's treatment of Unicode: stripping, splitting, UTF-8 error
 * messages and lossy decoding, plus counting by code point and escaping for logs. Most tests walk
 * a table of inputs and expected results and print the input on a mismatch, so a failing row can
 * be recognised. The helpers work on UTF-8 bytes, which is why many rows put lead and continuation
 * bytes at the edges of the input. The tests share no state and can run in any order.
 */
#include "dlpc900/support/text.hpp"

#include <gtest/gtest.h>

namespace dlpc900::support {
namespace {

TEST(Text, StripsEveryWhiteSpaceThatPythonStrips) {
  struct Case {
    std::string_view in, stripped;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\r a b \x1c\x1d\x1e\x1f", "a b"},
      {"\u3000名称\u00A0", "名称"},
      {"\u0085\u1680\u2000\u2001\u2005\u200A\u2028\u2029\u202F\u205Fx\u2000\u200A\u3000", "x"},
      // Near misses stay: U+200B (zero width), U+180E, U+FEFF, U+2030 share leading bytes.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u180Ex\uFEFF", "\u180Ex\uFEFF"},
      {"\u2030x\u2030", "\u2030x\u2030"},
      // A trailing continuation byte of a non-space character ends the scan.
      {"x\u00E0 ", "x\u00E0"},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_strip(c.in), c.stripped) << c.in;
    // Blank means that nothing is left after stripping, so the empty string and a text of spaces
    // alone both count.
    EXPECT_EQ(py_blank(c.in), c.stripped.empty()) << c.in;
  }
}

TEST(Text, CountsCodePointsAndMeasuresSpaces) {
  // The limit counts code points, not bytes: these 3 characters take 7 bytes, two of 3 bytes each
  // and the hyphen. A limit beyond the end gives back the whole text.
  EXPECT_EQ(char_prefix("相机-DMD", 3), "相机-");
  EXPECT_EQ(char_prefix("\U0001F600é", 1), "\U0001F600");
  EXPECT_EQ(char_prefix("ab", 5), "ab");
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("相机-DMD"), 6u);
  EXPECT_EQ(char_count("\U0001F600é"), 2u);

  const std::string_view t = "a \u3000\u2009\u0085\u200B";
  // One entry per byte of t: the length of the space starting there, or 0. U+3000 starts at offset
  // 2 and gives 3, then its two continuation bytes give 0; U+0085 at offset 8 gives 2; U+200B at
  // offset 10 is no space, so its three bytes give 0.
  const std::size_t expected[] = {0, 1, 3, 0, 0, 3, 0, 0, 2, 0, 0, 0, 0};
  ASSERT_EQ(t.size(), std::size(expected));
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(space_length_at(t, i), expected[i]) << i;
}

TEST(Text, ChecksUtf8AndEscapesWhatCouldForgeALogLine) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view escaped;
  };
  // A line feed becomes \n and other control characters \x with two digits. A valid U+0085 is
  // written by its code point as \x85, although it takes two bytes, while ill-formed input is
  // written byte by byte. Backslashes are not doubled, so the escaped text cannot be turned back
  // unambiguously.
  const Case cases[] = {
      {"", true, ""},
      {"plain 名称 \U0001F600", true, "plain 名称 \U0001F600"},
      {"a\r\n[DISPATCH] b", true, "a\\x0d\\n[DISPATCH] b"},
      {"\t\x01\x1f\x7f", true, "\\x09\\x01\\x1f\\x7f"},
      {"\u0085\u009f\u00a0", true, "\\x85\\x9f\u00a0"},  // C1 controls, then a no-break space
      {"x\u2028y\u2029z\u202f", true, "x\\u2028y\\u2029z\u202f"},
      {"back\\slash", true, "back\\slash"},
      {"\xff", false, "\\xff"},
      {"\xc3", false, "\\xc3"},                             // cut short
      {"\xc0\xaf", false, "\\xc0\\xaf"},                    // overlong "/"
      {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xe4\xb8", false, "\\xe4\\xb8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(escape_control_chars(c.in), c.escaped) << c.in;
  }
}

TEST(Text, Utf8FailuresNameByteAndReasonAsPythonDoes) {
  struct Case {
    std::string_view in, error;
  };
  // Positions are byte offsets: in the last row 16 letters, two 3-byte characters and 16 more
  // letters put the bad byte at 38. A range such as 1-2 covers the lead byte and the continuation
  // bytes accepted so far; a lone byte gets the singular wording.
  const Case cases[] = {
      {"名称 \U0001F600", ""},
      {"ab\xff", "byte 0xff in position 2: invalid start byte"},
      {"\xc0\xaf", "byte 0xc0 in position 0: invalid start byte"},
      {"a\xe5\x9b", "bytes in position 1-2: unexpected end of data"},
      {"\xf0\x9f\x98", "bytes in position 0-2: unexpected end of data"},
      {"\xe5", "byte 0xe5 in position 0: unexpected end of data"},
      {"\xe4\xb8"
       "a",
       "bytes in position 0-1: invalid continuation byte"},
      {"\xe5\x41\x41", "byte 0xe5 in position 0: invalid continuation byte"},
      {"\xe0\x80", "byte 0xe0 in position 0: invalid continuation byte"},
      {"\xed\xa0\x80", "byte 0xed in position 0: invalid continuation byte"},
      // After runs of ASCII longer than a word.
      {"0123456789\xff", "byte 0xff in position 10: invalid start byte"},
      {"abcdefgh\xe4\xb8", "bytes in position 8-9: unexpected end of data"},
      {"abcdefghijklmnop名称abcdefghijklmnop\xc0", "byte 0xc0 in position 38: invalid start byte"},
  };
  for (const auto& c : cases) {
    // Stays empty when check_utf8 does not throw, which is what a row with an empty error expects.
    std::string error;
    try {
      check_utf8(c.in);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error.empty() ? "" : "'utf-8' codec can't decode " + std::string(c.error))
        << c.in;
  }
}

TEST(DecodeUtf8Replace, EachMaximalIllFormedPartBecomesOneReplacement) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc 中文", "abc 中文"},
      {"\x80\x80x", r + r + "x"},  // stray continuation bytes, one each
      {"\xE4\xB8", r},             // a character cut at the end
      {"\xE4\xB8"
       "a",
       r + "a"},                    // and in the middle
      {"\xF0\x9F\x98", r},          // four-byte form cut after three
      {"\xC0\xAF", r + r},          // overlong lead byte, then a stray byte
      {"\xED\xA0\x80", r + r + r},  // a surrogate is no prefix of anything
      {"\xFF", r},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_replace(c.in), c.out) << c.in;
}

TEST(Text, SplitsWordsAndLinesAsPythonDoes) {
  using Words = std::vector<std::string_view>;
  // The two results differ on runs: words never come out empty, but two line breaks in a row leave
  // an empty line between them. "\r\n" is one break while "\r\r" is two, and a break at the very
  // end adds no empty last line.
  const struct {
    std::string_view in;
    Words words, lines;
  } cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"  a \t b\u3000c  ", {"a", "b", "c"}, {"  a \t b\u3000c  "}},
      {"a\n", {"a"}, {"a"}},
      {"a\n\nb", {"a", "b"}, {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}, {"a", "b", "c"}},
      {"a\r\rb", {"a", "b"}, {"a", "", "b"}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f",
       {"a", "b", "c", "d", "e", "f"},
       {"a", "b", "c", "d", "e", "f"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}, {"a", "b", "c", "d"}},
      // U+001F separates words but not lines; U+2030 is neither.
      {"a\x1f"
       "b\u2030",
       {"a", "b\u2030"},
       {"a\x1f"
        "b\u2030"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_split(c.in), c.words) << c.in;
    EXPECT_EQ(py_splitlines(c.in), c.lines) << c.in;
  }
}

}  // namespace
}  // namespace dlpc900::support
