#include "dlpc900/support/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/yaml.hpp"
#include "hostile_input.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {

TEST(PythonStr, ScalarsAsPythonPrintsThemContainersAsJson) {
  struct Case {
    Value v;
    const char* text;
  };
  const Case cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(-42), "-42"},
      {Value(2.0), "2.0"},
      {Value(1e16), "1e+16"},
      {Value("名称 "), "名称 "},
      {Value(Timestamp{"2026-01-02 10:00:00+08:00", true}), "2026-01-02 10:00:00+08:00"},
      {Value(List{1, "é", Value()}), "[1, \"é\", null]"},
      {Value(Map{{"k", 1.5}}), "{\"k\": 1.5}"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_str(c.v), c.text) << c.text;

  for (const auto& c : cases) {
    if (c.v.is_list() || c.v.is_map() || c.v.is_timestamp()) continue;
    EXPECT_EQ(py_str_scalar(c.v), c.text);
  }
  const std::pair<Value, const char*> refused[] = {
      {Value(List{}), "expected text, not 'list'"},
      {Value(Map{}), "expected text, not 'dict'"},
      {Value(Timestamp{"2026-01-02", false}), "expected text, not 'date'"}};
  for (const auto& [v, text] : refused) {
    try {
      py_str_scalar(v);
      ADD_FAILURE() << text;
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST(BigIntegers, StayExactIntegersThroughEveryReaderAndWriter) {
  // The update manifest's sequence reaches 9,999,999,999,999,999,999 and one more must still be an
  // integer (to be refused by its range, not mistaken for a float).
  const char* texts[] = {"9999999999999999999", "10000000000000000000", "-9223372036854775809",
                         "-92233720368547758091", "123456789012345678901234567890123456789"};
  for (const char* t : texts) {
    const Value json = parse_json(t);
    EXPECT_TRUE(json.is_int() && json.is_big_int()) << t;
    EXPECT_EQ(dump_json(json), t);
    EXPECT_EQ(py_str(json), t);
    const Value yaml = parse_yaml(std::string("n: ") + t + "\n").as_map().at("n");
    EXPECT_TRUE(yaml == json) << t;
    EXPECT_EQ(emit_yaml(Map{{"n", json}}), std::string("n: ") + t + "\n");
  }
  // The edges of the 64-bit range stay plain integers.
  EXPECT_FALSE(parse_json("-9223372036854775808").is_big_int());
  EXPECT_EQ(parse_yaml("-9223372036854775808").as_int(), INT64_MIN);
  EXPECT_EQ(parse_yaml("0x7fffffffffffffff").as_int(), INT64_MAX);
  // Every base of the YAML reader, and sexagesimal totals beyond 64 bits.
  EXPECT_EQ(parse_yaml("0x10000000000000000").int_text(), "18446744073709551616");
  EXPECT_EQ(parse_yaml("-0b1_0000000000000000000000000000000000000000000000000000000000000000")
                .int_text(),
            "-18446744073709551616");
  EXPECT_EQ(parse_yaml("02000000000000000000000").int_text(), "18446744073709551616");
  EXPECT_EQ(parse_yaml("a: 1000000000000000000:0").as_map().at("a").int_text(),
            "60000000000000000000");

  EXPECT_EQ(Value(std::uint64_t{9999999999999999999u}).int_text(), "9999999999999999999");
  EXPECT_EQ(parse_json("9999999999999999999").as_uint64(), 9999999999999999999u);
  EXPECT_EQ(parse_json("18446744073709551615").as_uint64(), UINT64_MAX);
  EXPECT_EQ(parse_json("18446744073709551616").as_uint64(), std::nullopt);
  EXPECT_EQ(Value(-1).as_uint64(), std::nullopt);

  // Python's int semantics: exact comparison with floats, float() rounds or overflows, truth.
  const Value e20 = Value::from_decimal("100000000000000000000");
  EXPECT_TRUE(e20 == Value(1e20));
  EXPECT_FALSE(Value::from_decimal("100000000000000000001") == Value(1e20));
  EXPECT_FALSE(e20 == Value(INT64_MAX));
  EXPECT_EQ(py_float(e20), 1e20);
  EXPECT_TRUE(e20.truthy());
  EXPECT_TRUE(Value::from_decimal("-00012") == Value(-12));
  testing::expect_error([] { py_float(parse_json(std::string(400, '9'))); },
                        "int too large to convert to float");
  testing::expect_error([] { Value::from_decimal("12a"); }, "invalid decimal integer: '12a'");
}

TEST(PythonConversions, IntegersBeyond64BitsAreRangeErrors) {
  // Python's int() would give a big integer; the 64-bit result cannot hold it.
  const std::pair<Value, const char*> cases[] = {
      {Value(1e300), "integer out of range: 1e+300"},
      {Value(-9.3e18), "integer out of range: -9.3e+18"},
      {Value(9223372036854775808.0), "integer out of range: 9.223372036854776e+18"},
      {Value(" 99999999999999999999 "), "integer out of range: 99999999999999999999"},
      {parse_json("-92233720368547758091"), "integer out of range: -92233720368547758091"},
  };
  for (const auto& [v, text] : cases) testing::expect_error([&v = v] { py_int(v); }, text);
  testing::expect_error([] { parse_json("10000000000000000000").as_int(); },
                        "integer out of range: 10000000000000000000");
  EXPECT_EQ(py_int(Value(-9223372036854775808.0)), INT64_MIN);
}

TEST(PythonConversions, ExactIntegerIsWhatIntChangesNothingOf) {
  const std::pair<Value, const char*> exact[] = {
      {Value(5000.0), "5000"},
      {Value(-0.0), "0"},
      {Value(1e20), "100000000000000000000"},
      {Value(" +5_000\n"), "5000"},
      {Value("-007"), "-7"},
      {Value("99999999999999999999"), "99999999999999999999"},
      {Value::from_decimal("-92233720368547758091"), "-92233720368547758091"},
  };
  for (const auto& [v, text] : exact) {
    const std::optional<Value> number = exact_int(v);
    ASSERT_TRUE(number && number->is_int()) << py_str(v);
    EXPECT_EQ(number->int_text(), text) << py_str(v);
  }
  // A fraction would be cut, a boolean counted, and these texts int() refuses.
  for (const Value& v : {Value(20000.7), Value(std::nan("")), Value(HUGE_VAL), Value(true),
                         Value("5000.0"), Value("1e3"), Value("0x10"), Value("5_"), Value(""),
                         Value("+"), Value(), Value(List{Value(1)})})
    EXPECT_FALSE(exact_int(v)) << py_str(v);
}

// A real beyond the double range reads as infinity or zero by its magnitude, as float() reads
// it, in every reader: the text of a float field, a YAML real, a JSON number. Where its first
// significant digit stands counts as much as its exponent.
TEST(PythonConversions, RealsBeyondTheDoubleRangeReadAsInfinityOrZeroByTheirMagnitude) {
  const std::string zeros(400, '0');
  const std::pair<std::string, double> cases[] = {
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1", -0.0},
      {"0." + zeros + "1e+5", 0.0},
      {"1" + zeros + ".0", HUGE_VAL},
      {"-1" + zeros + ".0e-5", -HUGE_VAL},
      {"0.0" + zeros + "25e+99999999999999999999", HUGE_VAL},
      {"1.0e+400", HUGE_VAL},
      {"-1.0e-400", -0.0},
      // Long forms that land inside the range read as their value.
      {"1" + zeros + ".0e-395", 1e5},
      {"0." + zeros + "1e+402", 10.0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 8) + "... (" + std::to_string(text.size()) + " characters)");
    for (const double read :
         {py_float(Value(text)), parse_yaml("x: " + text).as_map().at("x").as_double(),
          parse_json(text).as_double()}) {
      EXPECT_EQ(read, expected);
      EXPECT_EQ(std::signbit(read), std::signbit(expected));
    }
  }
}

TEST(MapFromItems, BuildsWhatSetItemInTurnBuilds) {
  // Keys that set_item takes as one although they differ (0.0 and -0.0, two equal big integers),
  // keys that look alike but differ in kind (1, 1.0, true, "1"), and NaN, which is never the
  // same key as anything; among many texts, in lists short enough to scan and long enough for
  // the table.
  std::vector<Value> pool = {Value(0.0),
                             Value(-0.0),
                             Value(std::nan("")),
                             Value(1),
                             Value(1.0),
                             Value(true),
                             Value(false),
                             Value(0),
                             Value(),
                             Value("1"),
                             Value(""),
                             Value::from_decimal("123456789012345678901234567890"),
                             Value::from_decimal("+123456789012345678901234567890"),
                             Value(INT64_MIN),
                             Value(Timestamp{"2026-01-02", false}),
                             Value(Timestamp{"2026-01-02 10:00:00", true})};
  for (int k = 0; k < 150; ++k) pool.emplace_back("key " + std::to_string(k));
  std::mt19937 random(4242);
  for (const std::size_t size : {1, 5, 32, 33, 200, 5000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<Map::Item> items;
      Map expected;
      for (std::size_t i = 0; i < size; ++i) {
        const Value& key = pool[random() % pool.size()];
        items.emplace_back(key, Value(static_cast<std::int64_t>(i)));
        expected.set_item(key, Value(static_cast<std::int64_t>(i)));
      }
      // Keys are compared too, bit for bit: of two keys taken as one, the first stays.
      const auto where =
          first_difference(Value(Map::from_items(std::move(items))), Value(expected));
      ASSERT_FALSE(where) << "size " << size << " at " << *where;
    }
  }
}

TEST(MapKeyIndex, ReadingKeysTakesLinearProbesHoweverTheKeysAreChosen) {
  // Keys built to collide in an unkeyed hash (text keys sharing one std::hash, integers that a
  // fixed Fibonacci multiply sends to one slot), NaN keys (each one new, all alike to a hash) and
  // ordinary keys, through every reader. A quadratic road shows as probes growing with n².
  constexpr std::size_t n = 2000;
  const std::vector<std::string> crafted = testing::keys_sharing_one_std_hash(n);
  for (const std::string& key : crafted)
    ASSERT_EQ(std::hash<std::string>{}(key), std::hash<std::string>{}(crafted[0])) << key;
  // Integers x with (x ^ 2) * φ below 2^32: a table placing keys by the high bits of that
  // product (2 being the integer kind's number) puts them all in its first slot.
  std::uint64_t phi_inverse = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 6; ++i) phi_inverse *= 2 - 0x9E3779B97F4A7C15ull * phi_inverse;

  struct Case {
    const char* name;
    std::vector<std::string> yaml_keys;
    std::vector<std::string> json_keys;  // text keys also read as a JSON object
  };
  std::vector<Case> cases = {
      {"crafted text", {}, crafted}, {"crafted integers"}, {"NaN"}, {"ordinary text"}};
  for (std::size_t i = 0; i < n; ++i) {
    cases[0].yaml_keys.push_back("'" + crafted[i] + "'");
    cases[1].yaml_keys.push_back(std::to_string(static_cast<std::int64_t>((i * phi_inverse) ^ 2)));
    cases[2].yaml_keys.push_back(".nan");
    cases[3].yaml_keys.push_back("key_" + std::to_string(i));
    cases[3].json_keys.push_back("key_" + std::to_string(i));
  }
  for (const Case& c : cases) {
    std::string yaml, json = "{";
    for (const std::string& key : c.yaml_keys) yaml += key + ": 1\n";
    for (const std::string& key : c.json_keys)
      json += (json.size() > 1 ? ", \"" : "\"") + key + "\": 1";
    json += "}";
    std::vector<std::pair<const char*, std::function<Value()>>> readers = {
        {"block", [&] { return _parse_yaml_block(yaml).value(); }},
        {"events", [&] { return _parse_yaml_events(yaml); }}};
    if (!c.json_keys.empty()) readers.emplace_back("json", [&] { return parse_json(json); });
    for (const auto& [reader, read] : readers) {
      const std::uint64_t before = work_counts().key_probes;
      const Value map = read();
      const std::uint64_t probes = work_counts().key_probes - before;
      EXPECT_EQ(map.as_map().size(), n) << c.name << ", " << reader;
      EXPECT_LE(probes, 4 * n) << c.name << ", " << reader;
    }
  }
}

TEST(MapEquality, SameKeysInAnyOrderCompareInLinearProbes) {
  // A file's mapping compared with a copy, with the same entries in another order, and with
  // maps that differ in one value or one key; NaN keys never match, as before.
  constexpr std::size_t n = 3000;
  std::vector<Map::Item> items;
  for (std::size_t i = 0; i < n; ++i)
    items.emplace_back(Value("key " + std::to_string(i)), Value(static_cast<std::int64_t>(i)));
  const Map map = Map::from_items(std::vector<Map::Item>(items));
  std::vector<Map::Item> reversed(items.rbegin(), items.rend());
  std::vector<Map::Item> shuffled = items;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(63));
  std::vector<Map::Item> other_value = shuffled;
  other_value[n / 2].second = Value(-1);
  std::vector<Map::Item> other_key = shuffled;
  other_key[n / 2].first = Value("another key");
  std::vector<Map::Item> with_nan = items;
  with_nan.back().first = Value(std::nan(""));
  const Map nan_map = Map::from_items(std::vector<Map::Item>(with_nan));

  const std::tuple<const char*, Map, Map, bool> cases[] = {
      {"copy", map, map, true},
      {"reversed", map, Map::from_items(std::move(reversed)), true},
      {"shuffled", map, Map::from_items(std::vector<Map::Item>(shuffled)), true},
      {"one other value", map, Map::from_items(std::move(other_value)), false},
      {"one other key", map, Map::from_items(std::move(other_key)), false},
      {"NaN key", nan_map, nan_map, false},
      {"small, reordered", Map{{"a", 1}, {"b", 2}}, Map{{"b", 2}, {"a", 1}}, true},
      {"small, 1 and 1.0 apart", Map::from_items({{Value(1), Value(0)}}),
       Map::from_items({{Value(1.0), Value(0)}}), false},
  };
  for (const auto& [name, a, b, equal] : cases) {
    const std::uint64_t before = work_counts().key_probes;
    EXPECT_EQ(a == b, equal) << name;
    EXPECT_EQ(Value(b) == Value(a), equal) << name;
    EXPECT_LE(work_counts().key_probes - before, 8 * n) << name;  // two comparisons
  }
}

TEST(CopyOnWrite, InPlaceWriteAfterAWorkerDroppedItsCopyIsOrderedAfterItsReads) {
  // A worker reads its snapshot and drops it; the owner then writes in place. Nothing but the
  // shared storage's count orders the two (the flag is relaxed), so under the thread sanitizer
  // this reports a data race unless the sole-owner check synchronises with the worker's release.
  for (int round = 0; round < 20; ++round) {
    Value owner(List{Value(Map{{"x", 1}}), Value(2), Value("three")});
    const List* storage = &owner.as_list();
    std::atomic<bool> dropped{false};
    std::int64_t seen = 0;
    std::thread worker([&dropped, &seen, snapshot = std::optional<Value>(owner)]() mutable {
      for (const Value& item : snapshot->as_list())
        if (item.is_int()) seen += item.as_int();
      snapshot.reset();
      dropped.store(true, std::memory_order_relaxed);
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    owner.list()[1] = Value(20);  // sole owner now: written in place
    owner.list()[0].map().set("x", 10);
    worker.join();
    EXPECT_EQ(&owner.as_list(), storage);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(owner.as_list()[1].as_int(), 20);
  }
  // Shared storage is still copied before a write.
  Value a(List{1, 2});
  const Value b = a;
  a.list()[0] = Value(5);
  EXPECT_EQ(b.as_list()[0].as_int(), 1);
}

}  // namespace
}  // namespace dlpc900::support
