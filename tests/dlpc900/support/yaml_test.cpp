#include "dlpc900/support/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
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
