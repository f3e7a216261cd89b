#include "dlpc900/support/yaml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "hostile_input.hpp"
#include "random_values.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {

std::string kind_and_json(const Value& v) {
  if (v.is_timestamp()) return "ts:" + v.as_timestamp().text;
  if (v.is_float() && std::isnan(v.as_double())) return "float:nan";
  return std::string(v.type_name()) + ":" + dump_json(v);
}

TEST(YamlResolver, PlainScalarsFollowYaml11) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"on", "bool:true"},
      {"Off", "bool:false"},
      {"YES", "bool:true"},
      {"n", "str:\"n\""},
      {"y", "str:\"y\""},
      {"True", "bool:true"},
      {"~", "NoneType:null"},
      {"", "NoneType:null"},
      {"Null", "NoneType:null"},
      {"017", "int:15"},
      {"08", "str:\"08\""},
      {"0x1F", "int:31"},
      {"0b101", "int:5"},
      {"1_000", "int:1000"},
      {"1:30", "int:90"},
      {"-1:00:01", "int:-3601"},
      {"1.5", "float:1.5"},
      {"1.", "float:1.0"},
      {".5", "float:0.5"},
      {"1.0e+16", "float:1e+16"},
      {"1e+16", "str:\"1e+16\""},
      {"1.0e5", "str:\"1.0e5\""},
      {"-.inf", "float:-Infinity"},
      {".NaN", "float:nan"},
      {"1:30.5", "float:90.5"},
      {"2026-01-02", "ts:2026-01-02"},
      {"2026-01-02 10:00:00+08:00", "ts:2026-01-02 10:00:00+08:00"},
      {"2026-1-2T3:04:05Z", "ts:2026-1-2T3:04:05Z"},
      {"0o17", "str:\"0o17\""},
      {"abc", "str:\"abc\""},
      {"0", "int:0"},
      {"+12", "int:12"},
      // As the YAML 1.1 reference reads them.
      {"._", "str:\"._\""},
      {"._5", "str:\"._5\""},
      {"._5e+1", "str:\"._5e+1\""},
      {"2024-02-29", "ts:2024-02-29"},
      {"2026-1-2 23:59:59.5 -14", "ts:2026-1-2 23:59:59.5 -14"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind_and_json(resolve_plain_scalar(c.text)), c.expected) << c.text;
}

TEST(YamlResolver, TimeStampFormsAndNearMisses) {
  // "ts:" a time stamp, "str:" text, "error:" a time stamp that names no real moment.
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      // The date form: four, two and two digits.
      {"2026-01-02", "ts"},
      {"2026-1-2", "str"},
      {"2026-01-2", "str"},
      {"2026-1-02", "str"},
      {"20260-01-02", "str"},
      {"2026/01/02", "str"},
      {"2026-01-02x", "str"},
      {"2026-01-02 ", "str"},
      {"2026-01-0\xEF\xBC\x92", "str"},  // a full-width digit
      // The date-time form: T, t or any run of blanks and tabs between date and time.
      {"2026-1-2T3:04:05", "ts"},
      {"2026-1-2t03:04:05", "ts"},
      {"2026-01-02 \t  10:00:00", "ts"},
      {"2026-01-02\t10:00:00.123456789", "ts"},
      {"2026-01-02 10:00:00.", "ts"},
      {"2026-01-02TT10:00:00", "str"},
      {"2026-01-02T 10:00:00", "str"},
      {"2026-001-02 10:00:00", "str"},
      {"2026-01-002 10:00:00", "str"},
      {"2026-01-02T", "str"},
      {"2026-01-02 10:00", "str"},
      {"2026-01-02 100:00:00", "str"},
      {"2026-01-02 10:0:00", "str"},
      {"2026-01-02 10:00:000", "str"},
      {"2026-01-02 10:00:00 ", "str"},
      {"2026-01-02 10:00:00.5.5", "str"},
      // Zones: Z or a signed hour with optional minutes, after any blanks.
      {"2026-01-02T10:00:00Z", "ts"},
      {"2026-01-02 10:00:00 \tZ", "ts"},
      {"2026-01-02 10:00:00+8", "ts"},
      {"2026-01-02 10:00:00-08:30", "ts"},
      {"2026-01-02 10:00:00.5 +05:45", "ts"},
      {"2026-01-02 10:00:00-9:99", "ts"},
      {"2026-01-02 10:00:00z", "str"},
      {"2026-01-02 10:00:00Z ", "str"},
      {"2026-01-02 10:00:00+123", "str"},
      {"2026-01-02 10:00:00+08:0", "str"},
      {"2026-01-02 10:00:00+08:", "str"},
      {"2026-01-02 10:00:00 +", "str"},
      // The pattern matches, the calendar refuses.
      {"2026-02-29", "error:day is out of range for month"},
      {"2026-1-32 1:00:00", "error:day is out of range for month"},
      {"2026-0-1 1:00:00", "error:month must be in 1..12"},
      {"0000-1-1 1:00:00", "error:year 0 is out of range"},
      {"2026-1-2 24:00:00", "error:hour must be in 0..23"},
      {"2026-1-2 1:00:00+23:60",
       "error:offset must be a timedelta strictly between -timedelta(hours=24) and "
       "timedelta(hours=24)"},
      {"2026-1-2 99:99:99-24",
       "error:offset must be a timedelta strictly between "
       "-timedelta(hours=24) and timedelta(hours=24)"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const Value v = resolve_plain_scalar(c.text);
      got = v.is_timestamp() ? "ts" : v.is_text() ? "str" : v.type_name();
      if (v.is_timestamp()) {
        EXPECT_EQ(v.as_timestamp().text, c.text);
        EXPECT_EQ(v.as_timestamp().has_time, std::string_view(c.text).size() > 10) << c.text;
      }
    } catch (const ValueError& e) {
      got = std::string("error:") + e.what();
    }
    EXPECT_EQ(got, c.expected) << "'" << c.text << "'";
  }
}

TEST(YamlReader, LongRunsOfBlanksReadAndWriteAsText) {
  // Texts pasted into a name or a description: a date, a long run of blanks and tabs, and more.
  const std::string blanks(100000, ' ');
  std::string mixed;
  for (int i = 0; i < 50000; ++i) mixed += i % 3 ? " " : "\t";
  const std::pair<std::string, bool> cases[] = {
      // text, whether it reads as a time stamp when plain
      {"2026-1-1" + blanks + "x", false},
      {"2026-01-01" + mixed + "end", false},
      {"2026-01-01 10:00:00" + blanks + "x", false},
      {"2026-01-01" + blanks + "10:00:00", true},
      {"2026-01-01" + mixed + "10:00:00" + mixed + "+08:00", true},
  };
  for (const auto& [text, stamp] : cases) {
    const Value plain = resolve_plain_scalar(text);
    EXPECT_EQ(plain.is_timestamp(), stamp);
    EXPECT_EQ(plain.is_text(), !stamp);
    // Plain in a document, through either reader.
    const std::string document = "a: " + text + "\n";
    for (const Value& read : {parse_yaml(document), _parse_yaml_events(document)})
      EXPECT_FALSE(first_difference(read.as_map().at("a"), plain));
    // Written and read back as the same text.
    const Value written = Map{{"description", text}};
    EXPECT_FALSE(first_difference(parse_yaml(emit_yaml(written)), written));
  }
}

namespace yaml_test {

// The YAML 1.1 resolver's patterns as regular expressions: the resolver must tell every text's
// kind exactly as matching them in this order does (null and the value and merge words aside).
std::string kind_by_patterns(const std::string& text) {
  static const std::regex bool_re(
      "yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const std::regex float_re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(?:inf|Inf|INF)"
      "|\\.(?:nan|NaN|NAN)");
  static const std::regex int_re(
      "[-+]?0b[0-1_]+"
      "|[-+]?0[0-7_]+"
      "|[-+]?(?:0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  static const std::regex timestamp_re(
      "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      "(?:[Tt]|[ \\t]+)[0-9][0-9]?"
      ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?");
  if (std::regex_match(text, bool_re)) return "bool";
  if (std::regex_match(text, float_re)) return "float";
  if (std::regex_match(text, int_re)) return "int";
  if (std::regex_match(text, timestamp_re)) return "timestamp";
  return "str";
}

}  // namespace yaml_test

TEST(YamlResolver, TellsKindsAsTheYaml11PatternsDo) {
  testing::RandomValues random(1711);
  // Texts made of what the patterns look at, so that most come close to matching one.
  static const std::vector<std::string> kPieces = {
      "0", "1", "5",  "6", "7",     "9",   "_",   ".",   ":",   "-",   "+",  "e",
      "E", "b", "x",  "o", "a",     "F",   "inf", "Inf", "NaN", "nan", "on", "yes",
      "T", " ", "\t", "Z", "2026-", "12-", "-3",  "10:", ":59", ":60"};
  for (int round = 0; round < 40000; ++round) {
    std::string text;
    for (std::size_t i = 0, n = 1 + random.below(7); i < n; ++i)
      text += kPieces[random.below(kPieces.size())];
    if (text == "~" || text == "=" || text == "<<") continue;
    std::string kind;
    try {
      const Value v = resolve_plain_scalar(text);
      kind = v.is_bool()        ? "bool"
             : v.is_float()     ? "float"
             : v.is_int()       ? "int"
             : v.is_timestamp() ? "timestamp"
             : v.is_text()      ? "str"
                                : "other";
    } catch (const ValueError&) {
      // Digitless binary or hexadecimal integers and impossible dates are refused after their
      // pattern matched.
      kind = yaml_test::kind_by_patterns(text) == "int" ||
                     yaml_test::kind_by_patterns(text) == "timestamp"
                 ? yaml_test::kind_by_patterns(text)
                 : "refused";
    }
    ASSERT_EQ(kind, yaml_test::kind_by_patterns(text)) << "'" << text << "'";
  }
}

TEST(YamlResolver, WhatTheReferenceRefusesIsRefused) {
  // Impossible dates and times, digitless binary and hexadecimal, and the value and merge words.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"2026-13-45", "month must be in 1..12"},
      {"2026-02-30", "day is out of range for month"},
      {"2100-02-29", "day is out of range for month"},
      {"0000-01-01", "year 0 is out of range"},
      {"2026-01-01 25:00:00", "hour must be in 0..23"},
      {"2026-01-01T10:60:00", "minute must be in 0..59"},
      {"2026-01-01 10:00:60", "second must be in 0..59"},
      {"2026-01-01 10:00:00+24:00",
       "offset must be a timedelta strictly between -timedelta(hours=24) and "
       "timedelta(hours=24)"},
      {"0b_", "invalid literal for int() with base 2: ''"},
      {"-0x_", "invalid literal for int() with base 16: ''"},
      {"=", "could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
      {"<<", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge'"},
  };
  for (const auto& c : cases) {
    testing::expect_error([&] { resolve_plain_scalar(c.text); }, c.error);
    // In a document the reader adds where it stood.
    testing::expect_error([&] { parse_yaml(std::string("a: ") + c.text); },
                          std::string(c.error) + " at line 1, column 4");
  }
  // Quoted, they are texts.
  EXPECT_EQ(parse_yaml("a: '2026-13-45'").as_map().at("a").as_text(), "2026-13-45");
}

// The float tag takes every integer form, and reads it as Python's float() does: decimal and
// octal digits are a number, hexadecimal and binary ones are refused (not read as the leading 0).
TEST(YamlReader, FloatTagReadsWhatFloatReadsAndRefusesTheRest) {
  const std::pair<const char*, double> reads[] = {
      {"!!float 12", 12.0},   {"!!float -017", -17.0}, {"!!float 1_000", 1000.0},
      {"!!float 1:30", 90.0}, {"!!float 2.5", 2.5},    {"!!float '7'", 7.0}};
  for (const auto& [text, number] : reads)
    EXPECT_EQ(parse_yaml(std::string("a: ") + text).as_map().at("a").as_double(), number) << text;
  const std::pair<const char*, const char*> refused[] = {
      {"!!float 0x32", "could not convert string to float: '0x32' at line 1, column 4"},
      {"!!float -0x3_2", "could not convert string to float: '0x32' at line 1, column 4"},
      {"!!float 0b101", "could not convert string to float: '0b101' at line 1, column 4"},
  };
  for (const auto& [text, error] : refused)
    testing::expect_error([&, text = text] { parse_yaml(std::string("a: ") + text); }, error);
  // However many digits follow, the message quotes a readable start of them.
  testing::expect_error(
      [] { parse_yaml("a: !!float 0x" + std::string(1'000'000, '7')); },
      "could not convert string to float: '0x" + std::string(62, '7') + "…' at line 1, column 4");
}

namespace yaml_test {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Limb steps of building integers while `call` runs.
template <class F>
std::uint64_t digit_steps_of(F&& call) {
  const std::uint64_t before = work_counts().digit_steps;
  call();
  return work_counts().digit_steps - before;
}

// Converting a value at the digit limit takes under two million limb steps; building one digit
// at a time over all the limbs so far would take 10^8 for the 50,000-digit literals below.
constexpr std::uint64_t kMostDigitSteps = 2'000'000;

}  // namespace yaml_test

TEST(YamlReader, LongIntegersReadInBoundedWorkOrAreRefusedBeforeBuilding) {
  // Decimal integers are kept as written, at any length. Other bases and sexagesimal are
  // converted to decimal, which costs the square of the length: past 4300 decimal digits they
  // are refused, long ones before any conversion starts.
  using yaml_test::repeated;
  const std::string digits(50000, '7');
  const std::string refused = "Exceeds the limit (4300 digits) for integer string conversion";
  const std::pair<std::string, std::string> cases[] = {
      // literal, its decimal text or the error
      {digits, digits},
      {"-" + digits, "-" + digits},
      {repeated("1_", 20000) + "1", std::string(20001, '1')},
      {"!!int " + digits, digits},
      {"0x" + std::string(50000, '0') + "ff", "255"},
      {"0x" + std::string(50000, 'f'), refused},
      {"-0" + digits, refused},
      {"0b" + std::string(50000, '1'), refused},
      {"!!int 0x" + std::string(50000, 'f'), refused},
      {"1" + repeated(":59", 20000), refused},
      {digits + ":00", refused},
      // 16^3572 - 1 has 4302 digits: refused once built.
      {"0x" + std::string(3572, 'f'), refused},
  };
  for (const auto& [literal, expected] : cases) {
    const std::string document = "n: " + literal + "\n";
    for (const bool events : {false, true}) {
      std::string got;
      const std::uint64_t steps = yaml_test::digit_steps_of([&] {
        try {
          const Value v = events ? _parse_yaml_events(document) : parse_yaml(document);
          got = v.as_map().at("n").int_text();
        } catch (const ValueError& e) {
          got = e.what();
        }
      });
      const std::string shown = literal.substr(0, 24) + "... (" + std::to_string(events) + ")";
      EXPECT_EQ(got, expected == refused ? refused + " at line 1, column 4" : expected) << shown;
      EXPECT_LE(steps, yaml_test::kMostDigitSteps) << shown;
    }
  }
  // 16^3571 - 1 has 4300 digits: read exactly, the same as its binary and decimal forms. The
  // digits are taken eight at a time: one pass over the limbs per digit would take 860,000 steps.
  Value hex;
  EXPECT_LE(yaml_test::digit_steps_of([&] { hex = parse_yaml("0x" + std::string(3571, 'f')); }),
            120'000u);
  EXPECT_EQ(hex.int_text().size(), 4300u);
  EXPECT_EQ(parse_yaml("0b" + std::string(3571 * 4, '1')).int_text(), hex.int_text());
  EXPECT_TRUE(parse_yaml(hex.int_text()) == hex);
  // JSON integers are decimal too.
  EXPECT_EQ(yaml_test::digit_steps_of([&] { EXPECT_EQ(parse_json(digits).int_text(), digits); }),
            0u);
  // A key this long is refused (by the key length, or by the digit limit) without the work of
  // building it.
  for (const std::string& key : {digits, "0x" + std::string(50000, 'f')}) {
    EXPECT_LE(
        yaml_test::digit_steps_of([&] { EXPECT_THROW(parse_yaml(key + ": 1\n"), ValueError); }),
        yaml_test::kMostDigitSteps);
  }
}

TEST(YamlReader, NonSpecificTagsValueKeysAndMergeKeys) {
  // "!" resolves the scalar as if it were plain, whatever its style.
  const Map tagged = parse_yaml("a: ! 12\nb: ! '12'\nc: ! ''\nd: ! yes\ne: !!str 12\n").as_map();
  EXPECT_EQ(tagged.at("a").as_int(), 12);
  EXPECT_EQ(tagged.at("b").as_int(), 12);
  EXPECT_TRUE(tagged.at("c").is_null());
  EXPECT_EQ(tagged.at("d").as_bool(), true);
  EXPECT_EQ(tagged.at("e").as_text(), "12");

  // The key "=" is the text "=".
  EXPECT_EQ(dump_json(parse_yaml("=: 1\n? =\n: 2\n")), "{\"=\": 2}");

  // Merge keys: merged entries first, own keys win, earlier merged mappings win.
  const Value merged = parse_yaml(
      "a: &a {k: 1, x: a}\n"
      "b: &b {k: 2, j: 0}\n"
      "one:\n  y: own\n  <<: *a\n  x: own\n"
      "many:\n  <<: [*a, *b]\n");
  EXPECT_EQ(dump_json(merged.as_map().at("one")), "{\"k\": 1, \"x\": \"own\", \"y\": \"own\"}");
  EXPECT_EQ(dump_json(merged.as_map().at("many")), "{\"k\": 1, \"j\": 0, \"x\": \"a\"}");
  EXPECT_EQ(parse_yaml("'<<': 1\n").as_map().at("<<").as_int(), 1);
  testing::expect_error([] { parse_yaml("m:\n  <<: 1\n"); },
                        "expected a mapping or list of mappings for merging, but found scalar at "
                        "line 2, column 7");
  testing::expect_error([] { parse_yaml("m:\n  <<: [{a: 1}, [2]]\n"); },
                        "expected a mapping for merging, but found sequence at line 2, column 7");
}

TEST(YamlReader, DocumentsKeysAndErrors) {
  Value doc = parse_yaml(
      "\xEF\xBB\xBFversion: 20\non: 1\n'on': 2\nlist:\n- a\n- 'yes'\n- \"x\\ty\"\n- \nmap: "
      "{}\ncreated: 2026-01-02T03:04:05+08:00\n");
  const Map& m = doc.as_map();
  EXPECT_EQ(m.at("version").as_int(), 20);
  ASSERT_NE(m.find_item(Value(true)), nullptr);  // a plain on key is a boolean
  EXPECT_EQ(m.at("on").as_int(), 2);
  const List& l = m.at("list").as_list();
  EXPECT_EQ(l[1].as_text(), "yes");
  EXPECT_EQ(l[2].as_text(), "x\ty");
  EXPECT_TRUE(l[3].is_null());
  EXPECT_TRUE(m.at("map").is_map());
  EXPECT_TRUE(m.at("created").is_timestamp());

  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_THROW(parse_yaml("a: 1\n---\nb: 2\n"), ValueError);
  EXPECT_THROW(parse_yaml("a: [1, 2\n"), ValueError);
  EXPECT_THROW(parse_yaml("? [1, 2]\n: x\n"), ValueError);
  EXPECT_THROW(parse_yaml("a: !custom 1\n"), ValueError);
  EXPECT_EQ(parse_yaml("a: !!str 12\n").as_map().at("a").as_text(), "12");
}

TEST(YamlReader, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue) {
  // Short mappings and long ones, in the written block layout and in flow style, through a merge
  // key, and as JSON objects. YAML keys that resolve alike are one key (on and true, ~ and null,
  // 0.0 and -0.0); keys of different kinds (1, 1.0, true) are not, and NaN is never repeated.
  for (const int count : {3, 2000}) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < count; ++i) entries.emplace_back("k" + std::to_string(i), "v");
    entries.emplace_back("k0", "last");
    entries.emplace_back("k" + std::to_string(count / 2), "late");
    const auto text_entries = entries;
    for (const char* key : {"1", "1.0", "true", "on", "~", "null", "0.0", "-0.0", "2026-01-02",
                            "2026-01-02", ".nan", ".nan", "1"})
      entries.emplace_back(key, "x" + std::to_string(entries.size()));

    Map expected;
    std::string block, flow = "{", json = "{";
    for (const auto& [key, value] : entries) {
      expected.set_item(resolve_plain_scalar(key), Value(value));
      block += key + ": " + value + "\n";
      flow += (flow.size() > 1 ? ", " : "") + key + ": " + value;
    }
    flow += "}\n";
    Map expected_text;
    for (const auto& [key, value] : text_entries) {
      expected_text.set_item(Value(key), Value(value));
      json += (json.size() > 1 ? ", \"" : "\"") + key + "\": \"" + value + "\"";
    }
    json += "}";

    ASSERT_TRUE(_parse_yaml_block(block));
    for (const Value& read : {parse_yaml(block), _parse_yaml_events(block), parse_yaml(flow)}) {
      const auto where = first_difference(read, Value(expected));
      EXPECT_FALSE(where) << count << " keys, at " << *where;
    }
    // Merged entries come first, then the mapping's own; repeats among them as above.
    const Value merged = parse_yaml("base: &b " + flow + "m:\n  <<: *b\n  k1: own\n  k0: own\n");
    Map expected_merged = expected;
    expected_merged.set_item(Value("k1"), Value("own"));
    expected_merged.set_item(Value("k0"), Value("own"));
    EXPECT_FALSE(first_difference(merged.as_map().at("m"), Value(expected_merged))) << count;
    EXPECT_FALSE(first_difference(parse_json(json), Value(expected_text))) << count;
  }
}

namespace yaml_test {

// How many levels the deepest value lies below `v` (0 for a scalar or an empty collection).
int height(const Value& v) {
  int below = -1;
  if (v.is_list())
    for (const Value& item : v.as_list()) below = std::max(below, height(item));
  if (v.is_map())
    for (const auto& [k, item] : v.as_map()) below = std::max(below, height(item));
  return below + 1;
}

}  // namespace yaml_test

TEST(YamlReader, NestingBuiltThroughAliasesIsBoundedAsIfWrittenOut) {
  using testing::nested_lists;
  // Each form puts its deepest value `depth` levels below the root once every alias is written
  // out as its anchor's text; a merged mapping's entries then stand one level higher (two through
  // a list) than where the merge key wrote them.
  struct Form {
    const char* name;
    std::function<std::string(int depth)> text;
    int merged_levels;
  };
  const Form forms[] = {
      {"flow lists", [](int depth) { return nested_lists(depth, "0"); }, 0},
      {"block lists",
       [](int depth) {
         std::string text;
         for (int i = 0; i < depth; ++i) text += "- ";
         return text + "0\n";
       },
       0},
      {"one alias",
       [](int depth) {
         return "a: &a " + nested_lists(300, "0") + "\nb: " + nested_lists(depth - 301, "*a") + "\n";
       },
       0},
      {"a chain of anchors",
       [](int depth) {
         std::string text = "a0: &a0 " + nested_lists(100, "0") + "\n";
         for (int i = 1; i < 5; ++i)
           text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " +
                   nested_lists(100, "*a" + std::to_string(i - 1)) + "\n";
         return text + "b: " + nested_lists(depth - 501, "*a4") + "\n";
       },
       0},
      {"a merge key",
       [](int depth) {
         return "base: &b {x: " + nested_lists(300, "0") + "}\nm: " + nested_lists(depth - 303, "{<<: *b}") +
                "\n";
       },
       1},
      {"a merged list",
       [](int depth) {
         return "base: &b {x: " + nested_lists(300, "0") + "}\nm: " + nested_lists(depth - 304, "{<<: [*b]}") +
                "\n";
       },
       2},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const Value at_limit = parse_yaml(form.text(512));
    EXPECT_EQ(yaml_test::height(at_limit), 512 - form.merged_levels);
    // What the reader takes, the writer writes out and the reader takes back.
    EXPECT_FALSE(first_difference(parse_yaml(emit_yaml(at_limit)), at_limit));
    testing::expect_error([&] { parse_yaml(form.text(513)); },
                          "YAML nesting deeper than 512 levels");
  }
  testing::expect_error([&] { parse_yaml(testing::aliases_standing_for_a_million_levels("")); },
                        "YAML nesting deeper than 512 levels");
}

TEST(YamlReader, AliasesStandForABoundedNumberOfValues) {
  // 4,096 aliases of a list of 4,095 items (4,096 values with the list) stand for 2^24 values,
  // the most that aliases may stand for together; one more value is refused where its alias
  // stands.
  std::string list = "[0", aliases = "*a";
  for (int i = 1; i < 4096; ++i) {
    if (i < 4095) list += ", 0";
    aliases += ", *a";
  }
  const std::string head = "s: &s 0\na: &a " + list + "]\nx: [" + aliases;
  const Value read = parse_yaml(head + "]\n");
  EXPECT_EQ(read.as_map().at("x").as_list().size(), 4096u);
  EXPECT_EQ(read.as_map().at("x").as_list()[4095].as_list().size(), 4095u);
  const std::string column = std::to_string(head.size() - head.rfind('\n') + 2);
  testing::expect_error(
      [&] { parse_yaml(head + ", *s]\n"); },
      "YAML aliases stand for more than 16777216 values at line 3, column " + column);

  // Under 300 bytes standing for 10^10 values.
  const std::string text = testing::aliases_standing_for_ten_billion_values("");
  const std::string error = testing::typed_error_text([&] { parse_yaml(text); });
  EXPECT_TRUE(
      error.starts_with("ValueError: YAML aliases stand for more than 16777216 values at "
                        "line 8, column "))
      << error;
}

TEST(YamlReader, AliasesStandForABoundedNumberOfBytesOfText) {
  // An alias of a text copies it. 2^25 bytes is the most that aliases may stand for together: 30
  // aliases of a 1 MiB text, and one of a list that holds one more (counted as if written out,
  // and once more for the alias inside it). One byte more is refused where its alias stands.
  const std::string mib(std::size_t{1} << 20, 'x');
  std::string head = "s: &s 0\nt: &t " + mib + "\nm: &m [*t]\nx: [*m";
  for (int i = 0; i < 30; ++i) head += ", *t";
  const Value read = parse_yaml(head + "]\n");
  const List& x = read.as_map().at("x").as_list();
  ASSERT_EQ(x.size(), 31u);
  EXPECT_EQ(x[0].as_list()[0].as_text(), mib);
  EXPECT_EQ(x[30].as_text(), mib);
  const std::string column = std::to_string(head.size() - head.rfind('\n') + 2);
  testing::expect_error(
      [&] { parse_yaml(head + ", *s]\n"); },
      "YAML aliases stand for more than 33554432 bytes of text at line 4, column " + column);
}

TEST(YamlReader, MergeKeysCopyABoundedNumberOfEntries) {
  // A merge key copies the entries of the mappings it brings in, which aliases only share. 2^19
  // is the most that merge keys may copy together: 128 merges of a mapping of 4,096 entries,
  // spread over as many mappings or all in one. One entry more is refused where the merge key's
  // value stands, before anything is copied.
  std::string entries = "{k0: 0";
  for (int i = 1; i < 4096; ++i) entries += ", k" + std::to_string(i) + ": 0";
  const std::string anchors = "s: &s {x: 0}\nb: &b " + entries + "}\n";
  std::string spread = "x: [{<<: *b}", in_one = "x: [{<<: [*b";
  for (int i = 1; i < 128; ++i) {
    spread += ", {<<: *b}";
    in_one += ", *b";
  }
  struct Form {
    const char* name;
    std::string head, one_more, tail;
    std::size_t mappings;    // of 4,096 merged entries each
    std::size_t refused_at;  // the column of the value of the merge key refused
  };
  const Form forms[] = {
      {"spread", spread, ", {<<: *s}", "]\n", 128, spread.size() + 8},
      {"in one", in_one, ", *s", "]}]\n", 1, 10},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const Value read = parse_yaml(anchors + form.head + form.tail);
    const List& mappings = read.as_map().at("x").as_list();
    ASSERT_EQ(mappings.size(), form.mappings);
    for (const Value& mapping : mappings) EXPECT_EQ(mapping.as_map().size(), 4096u);
    testing::expect_error([&] { parse_yaml(anchors + form.head + form.one_more + form.tail); },
                          "YAML merge keys copy more than 524288 entries at line 3, column " +
                              std::to_string(form.refused_at));
  }
}

TEST(YamlReader, ReaderErrorsTellTheLineAndColumnOfTheCharacter) {
  // Bytes that are not UTF-8 and characters YAML does not allow are found before any token is
  // read; they are reported where they stand, counted as every other error of the reader counts:
  // lines end at LF, CR, CR LF, NEL and LS, a column is one character of any width, and a leading
  // byte-order mark is not counted.
  std::string nine_lines;
  for (int i = 1; i <= 9; ++i) nine_lines += "k" + std::to_string(i) + ": v\n";
  std::string long_head;
  for (int i = 0; i < 3000; ++i) long_head += "key" + std::to_string(i) + ": value\n";
  struct Case {
    std::string before, bad, after, error;
  } cases[] = {
      {nine_lines + "k10: ", "\x01", "\n",
       "control characters are not allowed at line 10, column 6"},
      {"a: 1\nb: 2\nc: ", "\xFF", "\n", "invalid leading UTF-8 octet at line 3, column 4"},
      {"a: 1\nb: 2\nc: caf", "\xFF", "\n", "invalid leading UTF-8 octet at line 3, column 7"},
      {"\xEF\xBB\xBF"
       "a: ",
       "\x01", "\n", "control characters are not allowed at line 1, column 4"},
      {"\xEF\xBB\xBF"
       "a: 1\r\nb: ",
       "\xEF\xBF\xBE", "\r\n", "control characters are not allowed at line 2, column 4"},
      {"a: \"\xE4\xB8\xAD\xE6\x96\x87\"\nb: x\xC2\x85  y\rc: ", "\x7F", "\n",
       "control characters are not allowed at line 4, column 4"},
      {"a: x\xE2\x80\xA8  y\nb: [1, ", "\x1B", "]\n",
       "control characters are not allowed at line 3, column 8"},
      {long_head + "last: ", "\x02", "\n",
       "control characters are not allowed at line 3001, column 7"},
      {"a: ", "\xED\xA0\x80", "\n", "invalid Unicode character at line 1, column 4"},
      {"a: 1\nb: ", "\xE4\xB8", "", "incomplete UTF-8 octet sequence at line 2, column 4"},
  };
  for (const auto& c : cases) {
    const std::string text = c.before + c.bad + c.after;
    EXPECT_FALSE(_parse_yaml_block(text)) << c.error;
    testing::expect_error([&] { parse_yaml(text); }, c.error);
    testing::expect_error([&] { _parse_yaml_events(text); }, c.error);
    // Where a token would start, a character that cannot start one is an error of the scanner,
    // which reports a mark: the same line and column.
    if (!c.before.ends_with(' ')) continue;
    const std::string at = c.error.substr(c.error.find(" at line "));
    const std::string scanner_error =
        testing::typed_error_text([&] { _parse_yaml_events(c.before + "@" + c.after); });
    EXPECT_TRUE(scanner_error.ends_with(at)) << scanner_error << " / " << c.error;
  }
  // A trailing byte that does not belong is reported where it stands, after its leading byte.
  testing::expect_error([] { parse_yaml("a: 1\nb: \xE4\xB8x\n"); },
                        "invalid trailing UTF-8 octet at line 2, column 5");
}

namespace yaml_test {

// Small edits of a written document that land on what the block reader must leave alone.
std::string mutated(testing::RandomValues& random, std::string text) {
  static const std::vector<std::string> kInserts = {" ",
                                                    "  ",
                                                    "\n",
                                                    "\n  ",
                                                    "#",
                                                    " #x",
                                                    ":",
                                                    ": ",
                                                    "- ",
                                                    "-",
                                                    "'",
                                                    "\"",
                                                    "\t",
                                                    "\r",
                                                    "&a ",
                                                    "*a",
                                                    "!!str ",
                                                    "! ",
                                                    "? ",
                                                    "[",
                                                    "]",
                                                    "{",
                                                    "}",
                                                    "[]",
                                                    "{}",
                                                    ",",
                                                    "---\n",
                                                    "...\n",
                                                    "\\",
                                                    "\\x4",
                                                    "\\u00e9",
                                                    "\\U0001F600",
                                                    "\\0",
                                                    "|",
                                                    ">",
                                                    "%",
                                                    "@",
                                                    "`",
                                                    "<<: ",
                                                    "=",
                                                    "~",
                                                    "on",
                                                    "2026-02-30",
                                                    "\xC2\x85",
                                                    "\xE2\x80\xA8",
                                                    "\xEF\xBB\xBF",
                                                    "\xFF",
                                                    "\xC3",
                                                    "\x01",
                                                    "\x7F",
                                                    "\xC2\x9F",
                                                    "é"};
  for (std::size_t edits = 1 + random.below(3); edits > 0 && !text.empty(); --edits) {
    const std::size_t at = random.below(text.size() + 1);
    switch (random.below(4)) {
      case 0:
        text.insert(at, kInserts[random.below(kInserts.size())]);
        break;
      case 1:
        text.erase(std::min(at, text.size() - 1), 1 + random.below(3));
        break;
      case 2: {
        // Indent or outdent the line the position falls in.
        const std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
        const std::size_t start = line == std::string::npos || at == 0 ? 0 : line + 1;
        if (random.chance(50))
          text.insert(start, random.chance(50) ? " " : "  ");
        else if (text.compare(start, 1, " ") == 0)
          text.erase(start, 1);
        break;
      }
      default:
        text.erase(std::min(at, text.size()));  // cut short
    }
  }
  return text;
}

}  // namespace yaml_test

TEST(YamlReader, TheBlockReaderReadsWhatTheEventReaderReads) {
  testing::RandomValues random(2107);
  int read_by_block = 0, mutants_read = 0;
  for (int round = 0; round < 3000; ++round) {
    // Documents are collections; the block reader leaves a lone scalar to the event reader.
    Value value = random.value(4, /*text_keys_only=*/false);
    if (!value.is_list() && !value.is_map()) value = List{value};
    const std::string text = emit_yaml(value);
    const std::optional<Value> block = _parse_yaml_block(text);
    if (block) {
      ++read_by_block;
      const auto where = first_difference(*block, _parse_yaml_events(text));
      ASSERT_FALSE(where) << "at '" << *where << "' of:\n" << text;
    }
    // Whatever it reads of an edited text, the event reader reads the same way.
    for (int m = 0; m < 8; ++m) {
      const std::string edited = yaml_test::mutated(random, text);
      const std::optional<Value> fast = _parse_yaml_block(edited);
      if (!fast) continue;
      ++mutants_read;
      Value events;
      try {
        events = _parse_yaml_events(edited);
      } catch (const Error& e) {
        FAIL() << "the event reader refuses (" << e.what() << ") what the block reader read:\n"
               << edited;
      }
      const auto where = first_difference(*fast, events);
      ASSERT_FALSE(where) << "at '" << *where << "' of:\n" << edited;
    }
  }
  // Both sides are exercised: most written documents take the block reader, and so do many
  // edited ones.
  EXPECT_GT(read_by_block, 2000);
  EXPECT_GT(mutants_read, 2500);
}

TEST(YamlReader, LongListsReadInPiecesGiveWhatTheEventReaderGives) {
  // Lists of over a megabyte near the root are read in pieces side by side: a project's patterns
  // (600 of ten ROIs here), and a document that is itself such a list.
  testing::RandomValues random(2108);
  List patterns;
  for (int p = 0; p < 600; ++p) {
    List rois;
    for (int r = 0; r < 10; ++r)
      rois.push_back(Map{{"shape", "circle"},
                         {"params", Map{{"cx", p}, {"cy", r}, {"radius", 40}}},
                         {"name", random.text(3)},
                         {"gray_value", random.scalar()},
                         {"notes", random.text(2)},
                         {"ui_scale_percent", 100.0}});
    patterns.push_back(Map{{"name", "Pattern " + std::to_string(p)}, {"rois", std::move(rois)}});
  }
  const Map project{{"version", 20}, {"patterns", patterns}, {"sequence", Map{{"repeat", true}}}};
  const std::pair<Value, std::string> documents[] = {{project, "  "}, {patterns, ""}};
  for (const auto& [document, indent] : documents) {
    const std::string text = emit_yaml(document);
    ASSERT_GT(text.size(), 1u << 20);
    const std::optional<Value> block = _parse_yaml_block(text);
    ASSERT_TRUE(block);
    ASSERT_FALSE(first_difference(*block, document));
    for (int m = 0; m < 12; ++m) {
      const std::string edited = yaml_test::mutated(random, text);
      const std::optional<Value> fast = _parse_yaml_block(edited);
      std::optional<Value> events;
      try {
        events = _parse_yaml_events(edited);
      } catch (const Error&) {
      }
      if (!fast) continue;
      ASSERT_TRUE(events) << "the event reader refuses what the block reader read";
      ASSERT_FALSE(first_difference(*fast, *events));
    }
    // Lines that end the list, or break it, between two items.
    const std::size_t middle = text.find("\n" + indent + "- ", text.size() / 2) + 1;
    ASSERT_NE(middle, 0u);
    for (const std::string cut : {"\n", "x: 1\n", "  - 1\n", "---\n", " - 1\n", "-\n"}) {
      std::string edited = text;
      edited.insert(middle, indent + cut);
      std::optional<Value> events;
      try {
        events = _parse_yaml_events(edited);
      } catch (const Error&) {
      }
      const std::optional<Value> fast = _parse_yaml_block(edited);
      if (fast) {
        ASSERT_TRUE(events) << "'" << cut << "'";
        ASSERT_FALSE(first_difference(*fast, *events)) << "'" << cut << "'";
      }
    }
  }
}

TEST(YamlWriter, QuotesWhatWouldReadBackAsAnotherType) {
  List texts{"on",
             "yes",
             "null",
             "",
             "017",
             "1.5",
             "1:30",
             "2026-01-02",
             "2026-01-02T03:04:05+08:00",
             "=",
             "- item",
             "a: b",
             "#x",
             " lead",
             "trail ",
             "multi\nline",
             "tab\there",
             "it's",
             "中文 mJ/mm²",
             "plain text",
             "1e+16",
             "@at",
             "x #y",
             "end:",
             "\x01ctl",
             "~",
             "NaN"};
  Map doc{{"texts", texts},
          {"reals", List{1e16, 1e-05, 100.0, 0.1, -0.0, HUGE_VAL, -HUGE_VAL}},
          {"nested", Map{{"empty_list", List{}},
                         {"empty_map", Map{}},
                         {"rows", List{Map{{"a", 1}, {"b", List{1, 2}}}, List{1}}}}},
          {"flags", List{true, false, nullptr}}};
  std::string text = emit_yaml(doc);
  EXPECT_NE(text.find("- 'on'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- 中文 mJ/mm²\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- 1.0e+16\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- 1.0e-05\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  empty_list: []\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  Value back = parse_yaml(text);
  EXPECT_EQ(dump_json(back), dump_json(Value(doc))) << text;
  // Kinds survive too: reals stay reals, integers stay integers.
  EXPECT_TRUE(back.as_map().at("reals").as_list()[2].is_float());
  EXPECT_EQ(emit_yaml(Map{{"on", 1}}), "'on': 1\n");
}

TEST(YamlWriter, StopsSoonAfterTheBoundAValueSharedManyTimesWouldPass) {
  // Six levels of ten items that share one value: a million values, 24 MB written out.
  const auto shared = [](int levels) {
    Value v(List(10, Value(7)));
    for (int i = 1; i < levels; ++i) v = Value(Map{{"k", List(10, v)}});
    return v;
  };
  const std::string full = emit_yaml(shared(3));
  for (const std::size_t bound : {std::size_t{0}, std::size_t{100}, full.size() - 1}) {
    const std::string cut = emit_yaml(shared(3), bound);
    EXPECT_GT(cut.size(), bound);
    EXPECT_TRUE(full.starts_with(cut)) << bound;
  }
  EXPECT_EQ(emit_yaml(shared(3), full.size()), full);
  // Past the bound by no more than its last line.
  const std::string cut = emit_yaml(shared(6), 1 << 20);
  EXPECT_GT(cut.size(), std::size_t{1} << 20);
  EXPECT_LE(cut.size(), (std::size_t{1} << 20) + 64);
}

TEST(YamlWriter, TellsLongDigitTextsFromNumbersWithoutBuildingThem) {
  // A description of pasted digits is quoted, because plain it would read as a number; telling
  // so needs only its form, not the number (which for the near-limit hexadecimal below would
  // take a million limb steps to build).
  using yaml_test::repeated;
  const std::pair<std::string, bool> cases[] = {
      // text, whether it reads back as another type when plain
      {std::string(50000, '7'), true},        {"-" + std::string(50000, '7'), true},
      {"0x" + std::string(3571, 'f'), true},  {"0x" + std::string(50000, 'f'), true},
      {"0" + std::string(50000, '7'), true},  {"0b" + std::string(50000, '1'), true},
      {"1" + repeated(":30", 20000), true},   {std::string(50000, '7') + ".5", true},
      {std::string(50000, '7') + "x", false}, {"0x" + std::string(50000, 'f') + "g", false},
  };
  for (const auto& [text, quoted] : cases) {
    const Value document = Map{{"description", text}};
    std::string written;
    EXPECT_EQ(yaml_test::digit_steps_of([&] { written = emit_yaml(document); }), 0u);
    EXPECT_EQ(written, "description: " + (quoted ? "'" + text + "'" : text) + "\n");
    EXPECT_FALSE(first_difference(parse_yaml(written), document));
  }
}

TEST(YamlWriter, WritesEveryTextSoThatItReadsBack) {
  // Each of these was once written in a form that a YAML reader refuses or reads differently.
  const std::string long_key(1025, 'k');
  const std::string longest_implicit(1024, 'k');
  struct Case {
    Value doc;
    std::string text;
  } cases[] = {
      {Map{{"c1", "a\u0080b\u009f"}}, "c1: \"a\\x80b\\x9F\"\n"},
      {Map{{"nel", "a\u0085b"}}, "nel: \"a\\Nb\"\n"},
      {Map{{"nonchar", "\ufffe\uffff"}}, "nonchar: \"\\uFFFE\\uFFFF\"\n"},
      {Map{{"min", Value(INT64_MIN)}}, "min: -9223372036854775808\n"},
      {Map{{"<<", "<<"}}, "'<<': '<<'\n"},
      {Map{{"=", "="}}, "'=': '='\n"},
      {Map{{"...", "..."}, {"... x", "... x"}, {"---", 1}}, "...: ...\n'... x': ... x\n'---': 1\n"},
      {Value("..."), "'...'\n"},
      {Value(List{"...", "--- x"}), "- ...\n- '--- x'\n"},
      {Map{{long_key, 1}}, "? " + long_key + "\n: 1\n"},
      {Map{{longest_implicit, 1}}, longest_implicit + ": 1\n"},
      {List{Map{{long_key, Map{{"a", List{1}}}}}},
       "- ? " + long_key + "\n  :\n    a:\n      - 1\n"},
  };
  for (const auto& c : cases) {
    const std::string text = emit_yaml(c.doc);
    EXPECT_EQ(text, c.text);
    const auto where = first_difference(c.doc, parse_yaml(text));
    EXPECT_FALSE(where) << text;
  }
}

}  // namespace
}  // namespace dlpc900::support
