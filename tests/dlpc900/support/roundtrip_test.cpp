// Seeded round trips through every writer/reader pair of the support codecs: whatever a writer
// writes, its reader reads back as the same data.

#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/base64.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/yaml.hpp"
#include "random_values.hpp"

namespace dlpc900::support {
namespace {

// The fixed seed makes a failure repeatable. Mapping keys may be other than text here, which JSON
// objects do not allow.
TEST(RoundTrip, YamlReadsBackWhatItWrote) {
  testing::RandomValues random(1108);
  for (int round = 0; round < 3000; ++round) {
    const Value value = random.value(4, /*text_keys_only=*/false);
    const std::string text = emit_yaml(value);
    Value back;
    // Caught so that the failure shows the text that could not be parsed, which the exception
    // alone might not.
    try {
      back = parse_yaml(text);
    } catch (const Error& e) {
      FAIL() << e.what() << "\n" << text;
    }
    // An empty result means that the values are equal. Otherwise it holds the place where they
    // first differ.
    const auto where = first_difference(value, back);
    ASSERT_FALSE(where) << "at '" << *where << "' of:\n" << text;
  }
}

TEST(RoundTrip, JsonReadsBackWhatItWroteInEveryLayout) {
  testing::RandomValues random(1123);
  const JsonDumpOptions layouts[] = {
      {}, {.indent = 2, .ensure_ascii = false}, {.compact = true}, {.indent = 0}};
  for (int round = 0; round < 3000; ++round) {
    const Value value = random.value(4, /*text_keys_only=*/true);
    // The same value goes through each layout, so a failure in just one of them points at the
    // layout and not at the data.
    for (const auto& layout : layouts) {
      const std::string text = dump_json(value, layout);
      const auto where = first_difference(value, parse_json(text));
      ASSERT_FALSE(where) << "at '" << *where << "' of:\n" << text;
    }
  }
}

TEST(RoundTrip, CsvReadsBackTheRowsItWrote) {
  testing::RandomValues random(2102);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::vector<std::string>> rows(random.below(5));
    // A row may have no fields at all, and the reader has to return it as an empty row and not
    // skip it.
    for (auto& row : rows) {
      row.resize(random.below(5));
      for (auto& field : row) field = random.text(6);
    }
    CsvWriter writer({.line_terminator = random.chance(50) ? "\r\n" : "\n",
                      .byte_order_mark = random.chance(50)});
    for (const auto& row : rows) writer.write_row(row);
    // The reader is not told which line end was used or whether a byte order mark was written, so
    // it has to cope with each combination itself.
    ASSERT_EQ(read_csv(writer.text()), rows) << writer.text();
  }
}

TEST(RoundTrip, Base64DecodesWhatItEncodedAndAcceptsOnlyThat) {
  testing::RandomValues random(64);
  for (int round = 0; round < 2000; ++round) {
    // Lengths from 0 to 39 cover the three possible remainders modulo 3, and so the endings with
    // no, one and two padding signs.
    std::vector<std::uint8_t> bytes(random.below(40));
    for (auto& b : bytes) b = std::uint8_t(random.rng()());
    const auto back = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, bytes);
  }
  // Every text the decoder accepts is the encoder's own text of what it decoded to.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int round = 0; round < 20000; ++round) {
    std::string text(4 * (1 + random.below(2)), 'A');
    // The padding sign is drawn like the other characters and often lands where it is not allowed.
    // Unused bits matter as well: QR== holds the same byte as QQ== but has a leftover bit set, so
    // accepting it would break the comparison below.
    for (auto& c : text) c = alphabet[random.below(alphabet.size())];
    if (const auto bytes = base64_decode_strict(text)) {
      ASSERT_EQ(base64_encode(*bytes), text);
    }
  }
}

}  // namespace
}  // namespace dlpc900::support
