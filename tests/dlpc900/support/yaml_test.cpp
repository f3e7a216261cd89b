#include "dlpc900/support/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"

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
  };
  for (const auto& c : cases)
    EXPECT_EQ(kind_and_json(resolve_plain_scalar(c.text)), c.expected) << c.text;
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

}  // namespace
}  // namespace dlpc900::support
