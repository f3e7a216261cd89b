/*
 * Pins the JSON writer and parser, and the value type they share, to Python's behaviour: layout,
 * float spelling, error wording, equality and number conversion. One nested sample is dumped in
 * several layouts, then parsed and dumped again to show that nothing is lost. Text that is not
 * valid UTF-8 is refused in both directions, and unpaired surrogate escapes are refused unless an
 * option admits them. Failures are told apart by exception type, and mostly by exact message where
 * the parser reports a position.
 */
#include "dlpc900/support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {

// Keys are out of alphabetical order at both levels, so insertion-order and sorted output differ;
// 100.0 shows whether a whole float keeps its ".0".
Value sample() {
  Map inner{{"z", 1}, {"a", List{true, nullptr, 2.5}}};
  return Map{{"name", "光"}, {"inner", inner}, {"n", 100.0}, {"empty", List{}}, {"e", Map{}}};
}

TEST(JsonDump, LayoutsLikePythonJsonDumps) {
  EXPECT_EQ(
      dump_json(sample()),
      "{\"name\": \"\\u5149\", \"inner\": {\"z\": 1, \"a\": [true, null, 2.5]}, \"n\": 100.0, "
      "\"empty\": [], \"e\": {}}");
  JsonDumpOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  EXPECT_EQ(dump_json(Map{{"a", List{1, 2}}, {"b", "光"}, {"c", List{}}}, pretty),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"光\",\n  \"c\": []\n}");
  // The canonical form sorts keys in nested maps too and drops the spaces after separators.
  EXPECT_EQ(canonical_json(sample(), false),
            "{\"e\":{},\"empty\":[],\"inner\":{\"a\":[true,null,2.5],\"z\":1},\"n\":100.0,\"name\":"
            "\"光\"}");
  // This is the SHA-256 of the two bytes "{}", the canonical text of an empty map.
  EXPECT_EQ(fingerprint(Map{}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(JsonDump, FloatsAndNonFinite) {
  // 1e15 is written out in full while 1e+16 keeps its exponent, the point where Python's repr
  // switches.
  List floats{0.1, 1e-07, 1e+16, 100.0, 1e15, -0.0, NAN, HUGE_VAL, -HUGE_VAL};
  EXPECT_EQ(dump_json(floats),
            "[0.1, 1e-07, 1e+16, 100.0, 1000000000000000.0, -0.0, NaN, Infinity, -Infinity]");
  JsonDumpOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(dump_json(Value(NAN), strict), ValueError);
  EXPECT_THROW(dump_json(Value(Timestamp{"2026-01-02", false})), TypeError);
}

TEST(JsonParse, RoundTripAndKinds) {
  Value v = parse_json(dump_json(sample()));
  EXPECT_TRUE(v == sample());
  // Equality alone would miss an int turned float, since 1 == 1.0 holds here; comparing the text
  // catches it.
  EXPECT_EQ(dump_json(v), dump_json(sample()));

  // A fraction or exponent makes a float, so -0 stays an int and 1e2 does not. Out-of-range
  // magnitudes become infinity or zero instead of failing.
  Value n = parse_json("[1, 1.0, -0, 1e2, 1E400, -1e400, 1e-400, NaN, \"\\ud83d\\ude00\"]");
  const auto& l = n.as_list();
  EXPECT_TRUE(l[0].is_int());
  EXPECT_TRUE(l[1].is_float());
  EXPECT_TRUE(l[2].is_int());
  EXPECT_TRUE(l[3].is_float());
  EXPECT_EQ(l[4].as_double(), HUGE_VAL);
  EXPECT_EQ(l[5].as_double(), -HUGE_VAL);
  EXPECT_EQ(l[6].as_double(), 0.0);
  EXPECT_TRUE(std::isnan(l[7].as_double()));
  EXPECT_EQ(l[8].as_text(), "😀");

  // A repeated key takes the last value but keeps its first position.
  Value dup = parse_json("{\"a\": 1, \"b\": 2, \"a\": 3}");
  EXPECT_EQ(dump_json(dup), "{\"a\": 3, \"b\": 2}");
}

TEST(JsonParse, ErrorsUsePythonWording) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"{}\n x", "Extra data: line 2 column 2 (char 4)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
  JsonParseOptions strict;
  strict.allow_nan = false;
  EXPECT_THROW(parse_json("NaN", strict), ValueError);
}

TEST(JsonParse, RefusesTextThatCannotBeWrittenBack) {
  // Invalid UTF-8 fails as a UTF-8 decode of the file fails, before any parsing.
  testing::expect_error([] { parse_json("{\"a\": \"x\xff\"}"); },
                        "'utf-8' codec can't decode byte 0xff in position 8: invalid start byte");
  // These bytes would encode the surrogate U+DB6D; after 0xed UTF-8 allows only 0x80 to 0x9f, so
  // 0xad is refused.
  testing::expect_error([] { parse_json("\"\xed\xad\xad\""); },
                        "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation "
                        "byte");
  // An unpaired surrogate escape has no UTF-8 form.
  testing::expect_error([] { parse_json("{\"name\": \"\\udb6d\"}"); },
                        "Unpaired surrogate escape \\udb6d: line 1 column 11 (char 10)");
  // Two surrogates in the wrong order do not pair, and the error points at the first.
  testing::expect_error([] { parse_json("[\"\\udc00\\ud800\"]"); },
                        "Unpaired surrogate escape \\udc00: line 1 column 3 (char 2)");
  EXPECT_EQ(parse_json("\"\\ud83d\\ude00\"").as_text(), "😀");
  // Callers that answer such input themselves may take it in.
  EXPECT_EQ(parse_json("\"\\udb6d\"", {.allow_unpaired_surrogates = true}).as_text(),
            "\xed\xad\xad");
}

TEST(JsonDump, RefusesTextThatIsNotUtf8AndEscapesDelForAscii) {
  // The bad bytes sit at top level, inside a list and in a key, so each place text can occur is
  // checked.
  for (const Value& bad :
       {Value("\xed\xad\xad"), Value(List{"ok", "\xff"}), Value(Map{{"\xc3", 1}})}) {
    for (bool ascii : {true, false})
      EXPECT_THROW(dump_json(bad, {.ensure_ascii = ascii}), ValueError) << ascii;
  }
  // DEL is ASCII but not printable, so it is escaped in this mode only.
  EXPECT_EQ(dump_json(Value("a\x7f\u0080")), "\"a\\u007f\\u0080\"");
  EXPECT_EQ(dump_json(Value("a\x7f\u0080"), {.ensure_ascii = false}), "\"a\x7f\u0080\"");
}

TEST(Value, PythonEqualityTruthAndOrderedMaps) {
  EXPECT_TRUE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(true) == Value(1));
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_FALSE(Value(List{}).truthy());
  EXPECT_TRUE(Value(0.5).truthy());
  EXPECT_STREQ(Value(2.0).type_name(), "float");

  Map m{{"b", 1}, {"a", 2}};
  // Setting an existing key replaces its value in place, so "b" stays at index 0.
  m.set("b", 3);
  EXPECT_EQ(m.items()[0].second.as_int(), 3);
  EXPECT_THROW(m.at("missing"), KeyError);
  EXPECT_THROW(Value(1).as_text(), TypeError);

  // Changing a copy through list() must leave the value it was copied from at two items.
  Value shared = Value(List{1, 2});
  Value copy = shared;
  copy.list().push_back(3);
  EXPECT_EQ(shared.as_list().size(), 2u);
  EXPECT_EQ(copy.as_list().size(), 3u);
}

}  // namespace
}  // namespace dlpc900::support

namespace dlpc900::support {
namespace {

TEST(PythonConversions, IntAndFloatOfPlainValues) {
  EXPECT_EQ(py_int(Value(" 12 ")), 12);
  EXPECT_EQ(py_int(Value("\u3000"
                         "7\u00A0")),
            7);  // Python strips every Unicode space
  EXPECT_DOUBLE_EQ(py_float(Value("\u2003"
                                  "2.5\x1f")),
                   2.5);
  // Single underscores between digits are accepted as in Python source; the doubled one in "1__0"
  // below is not.
  EXPECT_EQ(py_int(Value("-1_000")), -1000);
  EXPECT_EQ(py_int(Value(3.9)), 3);
  // Conversion truncates toward zero; rounding down would give -4.
  EXPECT_EQ(py_int(Value(-3.9)), -3);
  EXPECT_EQ(py_int(Value(true)), 1);
  EXPECT_DOUBLE_EQ(py_float(Value(" 2.5e1 ")), 25.0);
  EXPECT_EQ(py_float(Value("-inf")), -HUGE_VAL);
  EXPECT_DOUBLE_EQ(py_float(Value(".5")), 0.5);
  struct Bad {
    Value v;
    const char* text;
  } ints[] = {{Value("3.5"), "invalid literal for int() with base 10: '3.5'"},
              {Value("1__0"), "invalid literal for int() with base 10: '1__0'"},
              {Value(""), "invalid literal for int() with base 10: ''"},
              {Value(NAN), "cannot convert float NaN to integer"}};
  for (const auto& b : ints) {
    try {
      py_int(b.v);
      ADD_FAILURE() << b.text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), b.text);
    }
  }
  EXPECT_THROW(py_int(Value()), TypeError);
  // C's strtod would read this as 16, but Python's float() takes no hexadecimal text.
  EXPECT_THROW(py_float(Value("0x10")), ValueError);
  EXPECT_THROW(py_float(Value(List{})), TypeError);
}

}  // namespace
}  // namespace dlpc900::support
