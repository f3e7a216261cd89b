#include "dlpc900/trigger.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

using Bytes = std::vector<std::uint8_t>;

void expect_value_error(const std::function<void()>& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "accepted, expected: " << text;
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST(TriggerCodecs, GoldenPayloadsRoundTrip) {
  struct In1 {
    TriggerInput1Config config;
    Bytes bytes;
  };
  const In1 inputs[] = {
      {{}, {0x69, 0x00, 0x00}},
      {{.falling_edge = true}, {0x69, 0x00, 0x01}},
      {{.delay_us = 0}, {0x00, 0x00, 0x00}},
      {{.delay_us = 65535, .falling_edge = true}, {0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : inputs) {
    EXPECT_EQ(encode_trigger_input_1(c.config), c.bytes);
    EXPECT_EQ(decode_trigger_input_1(c.bytes), c.config);
  }

  EXPECT_EQ(encode_trigger_input_2({}), Bytes{0x00});
  EXPECT_EQ(encode_trigger_input_2({.falling_edge = true}), Bytes{0x01});
  EXPECT_TRUE(decode_trigger_input_2(Bytes{0x01}).falling_edge);

  struct Out {
    TriggerOutputConfig config;
    Bytes bytes;
  };
  const Out outputs[] = {
      {{}, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {{.invert = true, .rising_delay_us = -20, .falling_delay_us = 20000},
       {0x01, 0xEC, 0xFF, 0x20, 0x4E}},
      {{.rising_delay_us = 20000, .falling_delay_us = -1}, {0x00, 0x20, 0x4E, 0xFF, 0xFF}},
  };
  for (const auto& c : outputs) {
    EXPECT_EQ(encode_trigger_output(c.config), c.bytes);
    EXPECT_EQ(decode_trigger_output(c.bytes), c.config);
  }
}

TEST(TriggerCodecs, ReadMappings) {
  using support::Map;
  EXPECT_EQ((TriggerInput1Config{.delay_us = 60, .falling_edge = true}.to_dict()),
            (Map{{"delay_us", 60}, {"falling_edge", true}}));
  EXPECT_EQ(TriggerInput2Config{.falling_edge = true}.to_dict(),
            (Map{{"delay_us", 0}, {"falling_edge", true}}));
  const Map out = TriggerOutputConfig{.rising_delay_us = -20}.to_dict();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.items()[0].first, support::Value("invert"));
  EXPECT_EQ(out.items()[1].second, support::Value(-20));
  EXPECT_EQ(out.items()[2].first, support::Value("falling_delay_us"));
}

TEST(TriggerCodecs, ErrorTexts) {
  const char* in1_range =
      "TRIG_IN_1 delay must be 0..65535 µs; the hardware-specific minimum must also be respected";
  expect_value_error([] { encode_trigger_input_1({.delay_us = -1}); }, in1_range);
  expect_value_error([] { encode_trigger_input_1({.delay_us = 65536}); }, in1_range);
  expect_value_error(
      [] {
        decode_trigger_input_1(Bytes{0x69, 0x00, 0x03});
      },
      "TRIG_IN_1 reserved bits are non-zero");
  expect_value_error(
      [] {
        decode_trigger_input_1(Bytes{0x69, 0x00, 0x00, 0x00});
      },
      "TRIG_IN_1 payload must contain exactly 3 bytes, got 4");
  expect_value_error(
      [] {
        decode_trigger_input_1(Bytes{0x69, 0x00});
      },
      "TRIG_IN_1 payload must contain exactly 3 bytes, got 2");
  expect_value_error([] { decode_trigger_input_2(Bytes{0x80}); },
                     "TRIG_IN_2 reserved bits are non-zero");
  expect_value_error([] { decode_trigger_input_2(Bytes{}); },
                     "TRIG_IN_2 payload must contain exactly 1 bytes, got 0");

  const char* rising = "TRIG_OUT rising delay must be -20..20000 µs";
  const char* falling = "TRIG_OUT falling delay must be -20..20000 µs";
  expect_value_error([] { encode_trigger_output({.rising_delay_us = -21}); }, rising);
  expect_value_error([] { encode_trigger_output({.falling_delay_us = 20001}); }, falling);
  // -21 and 20001 read back from a controller fail the same way.
  expect_value_error([] { decode_trigger_output(Bytes{0x00, 0xEB, 0xFF, 0x00, 0x00}); }, rising);
  expect_value_error([] { decode_trigger_output(Bytes{0x00, 0x00, 0x00, 0x21, 0x4E}); }, falling);
  expect_value_error(
      [] {
        decode_trigger_output(Bytes{0x02, 0x00, 0x00, 0x00, 0x00});
      },
      "TRIG_OUT reserved bits are non-zero");
  expect_value_error(
      [] {
        decode_trigger_output(Bytes{0x00, 0x00, 0x00, 0x00});
      },
      "TRIG_OUT payload must contain exactly 5 bytes, got 4");
}

TEST(TriggerCodecs, OutputEdgeOrder) {
  struct Case {
    int channel;
    TriggerOutputConfig config;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {1, {}, nullptr},
      {2, {.invert = true}, nullptr},
      {1, {.rising_delay_us = 10, .falling_delay_us = 10}, nullptr},
      {2,
       {.rising_delay_us = 10, .falling_delay_us = 10},
       "TRIG_OUT_2 edge order invalid; required rising < falling"},
      {2, {.rising_delay_us = 10, .falling_delay_us = 11}, nullptr},
      {1,
       {.rising_delay_us = 11, .falling_delay_us = 10},
       "TRIG_OUT_1 edge order invalid; required rising <= falling"},
      {1,
       {.invert = true, .rising_delay_us = 0, .falling_delay_us = 5},
       "TRIG_OUT_1 edge order invalid; required rising >= falling"},
      {1, {.invert = true, .rising_delay_us = 5, .falling_delay_us = 5}, nullptr},
      {2,
       {.invert = true, .rising_delay_us = 5, .falling_delay_us = 5},
       "TRIG_OUT_2 edge order invalid; required rising > falling"},
      {2, {.invert = true, .rising_delay_us = 6, .falling_delay_us = -20}, nullptr},
      {3, {}, "Trigger output channel must be 1 or 2"},
  };
  for (const auto& c : cases) {
    if (c.error) {
      expect_value_error([&] { validate_output_edge_order(c.config, c.channel); }, c.error);
    } else {
      EXPECT_NO_THROW(validate_output_edge_order(c.config, c.channel));
    }
  }
}

}  // namespace
}  // namespace dlpc900
