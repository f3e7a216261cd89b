// The Pre-Stored catalogue: record rules, the JSON file, the firmware image audit and the LUT
// rows made from catalogue rows.

#include "dlpc900/prestored.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using support::Map;
using support::Value;

// A well-formed SHA-256 text for tests that need the right shape but no matching file.
const std::string SHA_A(64, 'a');

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it. Binary mode keeps the bytes exactly as given.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using testing::expect_error;

class PreStoredFiles : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so the folder must be declared before the
  // path taken from it. GoogleTest builds a new fixture for each test, so tests do not see each
  // other's files.
  testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST(PreStoredPattern, ConstructionRefusesEveryBrokenRule) {
  struct Case {
    PreStoredPatternFields fields;
    std::string message;
  };
  // Both ends of the index range, blank names in ASCII and Unicode, and hashes with a wrong length
  // or a wrong digit are covered. The last three cases break rules of the LUT row, which must
  // already be reported when the pattern is built and not later when a sequence is compiled.
  const std::vector<Case> cases = {
      {{.image_index = 256, .name = "a"}, "image_index must be 0..255, got 256"},
      {{.image_index = -1, .name = "a"}, "image_index must be 0..255, got -1"},
      {{.image_index = 0, .name = " \t"}, "Pre-Stored pattern name must not be blank"},
      {{.image_index = 0, .name = "\u3000\u00A0"}, "Pre-Stored pattern name must not be blank"},
      {{.image_index = 0, .name = "a", .source_sha256 = std::string(63, 'a')},
       "source_sha256 must contain 64 hexadecimal digits"},
      {{.image_index = 0, .name = "a", .source_sha256 = std::string(63, 'a') + "g"},
       "source_sha256 must contain 64 hexadecimal digits"},
      // The row must make a valid LUT row at the full-array minimum.
      {{.image_index = 0, .name = "a", .exposure_us = 10},
       "DLP6500 1-bit exposure must be at least 105 us, got 10"},
      {{.image_index = 0, .name = "a", .bit_depth = 8, .bit_position = 20},
       "bit_position + bit_depth must not exceed 24, got 20 + 8"},
      {{.image_index = 0, .name = "a", .led_select = static_cast<LEDChannel>(8)},
       "led_select must fit the RGB mask, got 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error<ValueError>([&] { PreStoredPattern p(c.fields); }, c.message);
  }
  // Upper-case hashes are accepted and kept as they are.
  const std::string upper(64, 'F');
  EXPECT_EQ(
      PreStoredPattern({.image_index = 255, .name = "x", .source_sha256 = upper}).source_sha256(),
      upper);
  // The minimum of 105 is inclusive. It is stricter than the 24 that PatternLUTEntry accepts at
  // the same bit depth.
  EXPECT_EQ(PreStoredPattern({.image_index = 0, .name = "y", .exposure_us = 105}).exposure_us(),
            105);
}

TEST(PreStoredPattern, LutRowsCarryTheFlashImageAndTiming) {
  // The values differ from the defaults where possible, so a field that is lost or swapped in the
  // conversion shows up in the comparison.
  const PreStoredPattern a({.image_index = 9,
                            .name = "a",
                            .exposure_us = 2000,
                            .dark_time_us = 30,
                            .bit_depth = 2,
                            .bit_position = 4,
                            .led_select = LEDChannel::RED | LEDChannel::GREEN,
                            .wait_for_trigger = true,
                            .clear_after_exposure = false,
                            .disable_trigger2 = true});
  // The argument becomes the LUT position, while the pattern's own index becomes the flash image
  // index. Keeping these two apart matters because both are plain integers.
  EXPECT_EQ(a.to_lut_definition(17).fields(),
            (PatternDisplayLUTDefinitionFields{.lut_index = 17,
                                               .exposure_us = 2000,
                                               .bit_depth = 2,
                                               .led_select = LEDChannel::RED | LEDChannel::GREEN,
                                               .wait_for_trigger = true,
                                               .clear_after_exposure = false,
                                               .dark_time_us = 30,
                                               .disable_trigger2 = true,
                                               .image_pattern_index = 9,
                                               .bit_position = 4,
                                               .extended_bit_depth = false,
                                               .minimum_exposure_us = 105}));

  const std::vector<PreStoredPattern> rows = {a, PreStoredPattern({.image_index = 3, .name = "b"}),
                                              PreStoredPattern({.image_index = 120, .name = "c"})};
  // Compiling numbers the rows by their place in the sequence, starting from 0, and keeps the
  // image indices 9, 3 and 120 as they are, without sorting.
  const auto lut = compile_prestored_lut(rows);
  ASSERT_EQ(lut.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(lut[i].lut_index(), i);
    EXPECT_EQ(lut[i].image_pattern_index(), rows[i].image_index());
  }

  expect_error<ValueError>([] { compile_prestored_lut({}); },
                           "Pre-Stored sequence must contain at least one pattern");
  // The same pattern repeated is allowed in a sequence, unlike in a catalogue, so only the row
  // count is at fault here. The first 400 of these rows compile and end at LUT index 399.
  const std::vector<PreStoredPattern> many(401, rows[1]);
  expect_error<ValueError>([&] { compile_prestored_lut(many); },
                           "Pre-Stored sequence supports at most 400 rows");
  EXPECT_EQ(compile_prestored_lut(std::span(many).first(400)).back().lut_index(), 399);
}

TEST(PreStoredCatalog, ConstructionRules) {
  // The index wraps after 255, so up to 256 rows are unique and row 257 repeats index 0. This lets
  // one helper reach both the uniqueness rule and the count rule.
  auto rows = [](int n) {
    std::vector<PreStoredPattern> out;
    for (int i = 0; i < n; ++i)
      out.emplace_back(PreStoredPatternFields{.image_index = i % 256, .name = "p"});
    return out;
  };
  // Indices are 0..255 and unique, so no catalogue can hold 400 rows: 400 get past the count
  // rule and stop at uniqueness, 401 stop at the count.
  expect_error<ValueError>([&] { PreStoredCatalog({.patterns = rows(401)}); },
                           "catalogue cannot contain more than 400 rows");
  expect_error<ValueError>([&] { PreStoredCatalog({.patterns = rows(400)}); },
                           "catalogue image_index values must be unique");
  expect_error<ValueError>([&] { PreStoredCatalog({.patterns = rows(257)}); },
                           "catalogue image_index values must be unique");
  // The eight rows have indices 0..7; giving the first one index 7 makes it clash with the last,
  // so duplicates are found even when they are not neighbours.
  auto seven = rows(8);
  seven[0] = PreStoredPattern({.image_index = 7, .name = "again"});
  expect_error<ValueError>([&] { PreStoredCatalog({.patterns = seven}); },
                           "catalogue image_index values must be unique");
  EXPECT_EQ(PreStoredCatalog({.patterns = rows(256)}).patterns().size(), 256u);

  expect_error<ValueError>([] { PreStoredCatalog({.schema_version = 2}); },
                           "unsupported Pre-Stored catalogue schema 2");
  expect_error<ValueError>([] { PreStoredCatalog({.firmware_sha256 = "abc"}); },
                           "firmware_sha256 must contain 64 hexadecimal digits");
  expect_error<ValueError>([] { PreStoredCatalog({.firmware_size = -1}); },
                           "firmware_size must be non-negative");

  // A fresh catalogue is stamped with the UTC time to whole seconds.
  const std::string created = PreStoredCatalog().created_utc();
  // 19 characters of date and time plus 6 for the offset make 25. The assertion is fatal because
  // taking a substring past the end of a shorter text would throw.
  ASSERT_EQ(created.size(), 25u) << created;
  EXPECT_EQ(created.substr(10, 1), "T");
  EXPECT_EQ(created.substr(19), "+00:00");
}

TEST_F(PreStoredFiles, SavedFileHasTheFixedLayoutAndRoundTripsByteForByte) {
  // The first pattern sets several optional fields and the second leaves most at their defaults,
  // so the expected text also fixes the default values that are written out. Index 7 comes before
  // index 2 to show that the file keeps the given order.
  const PreStoredCatalog catalog({
      .patterns = {PreStoredPattern({.image_index = 7,
                                     .name = "十字 cross",
                                     .led_select = LEDChannel::RED | LEDChannel::BLUE,
                                     .source_sha256 = std::string(64, 'B'),
                                     .notes = "备注"}),
                   PreStoredPattern({.image_index = 2, .name = "b", .exposure_us = 105})},
      .firmware_sha256 = SHA_A,
      .firmware_tag = "v6.2",
      .firmware_size = 1234,
      .notes = "固件 notes",
      .created_utc = "2026-12-14T09:12:10+00:00",
  });
  const fs::path path = dir_ / "prestored-catalog.json";
  EXPECT_EQ(catalog.save(path), path);
  // The match is byte for byte: key order, two-space indent, Chinese text written unescaped and
  // the final line break all count. The raw string is split only to insert the hashes, so its
  // lines must not be re-indented. The value 5 for the LEDs is red 1 plus blue 4.
  const std::string expected = R"({
  "schema_version": 1,
  "dmd_model": "DLP6500",
  "firmware_sha256": ")" + SHA_A +
                               R"(",
  "firmware_tag": "v6.2",
  "firmware_size": 1234,
  "notes": "固件 notes",
  "created_utc": "2026-12-14T09:12:10+00:00",
  "patterns": [
    {
      "image_index": 7,
      "name": "十字 cross",
      "exposure_us": 50000,
      "dark_time_us": 0,
      "bit_depth": 1,
      "bit_position": 0,
      "led_select": 5,
      "wait_for_trigger": false,
      "clear_after_exposure": true,
      "disable_trigger2": false,
      "preview_path": "",
      "source_sha256": ")" + std::string(64, 'B') +
                               R"(",
      "notes": "备注"
    },
    {
      "image_index": 2,
      "name": "b",
      "exposure_us": 105,
      "dark_time_us": 0,
      "bit_depth": 1,
      "bit_position": 0,
      "led_select": 4,
      "wait_for_trigger": false,
      "clear_after_exposure": true,
      "disable_trigger2": false,
      "preview_path": "",
      "source_sha256": "",
      "notes": ""
    }
  ]
}
)";
  EXPECT_EQ(testing::read_file(path), expected);

  const PreStoredCatalog loaded = PreStoredCatalog::load(path);
  // Equality covers the upper-case source hash as well, so loading must not change its case.
  EXPECT_EQ(loaded, catalog);
  const fs::path again = dir_ / "again.json";
  loaded.save(again);
  // Loading and saving again must not alter a byte, so a file does not change merely by being
  // opened and stored.
  EXPECT_EQ(testing::read_file(again), expected);

  // An empty catalogue too.
  const PreStoredCatalog empty({.created_utc = "2026-01-01T00:00:00+00:00"});
  empty.save(again);
  EXPECT_EQ(PreStoredCatalog::load(again), empty);
  // An empty list is written on one line, without a line break between the brackets.
  EXPECT_NE(testing::read_file(again).find("\"patterns\": []\n}\n"), std::string::npos);
}

TEST_F(PreStoredFiles, LoadingFillsDefaultsAndRefusesWhatIsNotACatalogue) {
  const fs::path path = dir_ / "c.json";
  // This is valid JSON with the wrong root, so it raises a type error, unlike the broken text
  // further down, which raises a value error.
  write_file(path, "[]");
  expect_error<TypeError>([&] { PreStoredCatalog::load(path); },
                          "Pre-Stored catalogue root must be a JSON object");

  // No "created_utc": the time of loading; no "led_select": blue.
  write_file(path, R"({"patterns": [{"image_index": 4, "name": "n"}]})");
  const auto before = std::chrono::system_clock::now();
  const PreStoredCatalog loaded = PreStoredCatalog::load(path);
  EXPECT_EQ(loaded.patterns().at(0).led_select(), LEDChannel::BLUE);
  EXPECT_EQ(loaded.dmd_model(), "DLP6500");
  const std::string created = loaded.created_utc();
  const std::time_t t = std::chrono::system_clock::to_time_t(before);
  std::tm tm{};
  // The stamp is in UTC, so the year to compare with must be taken in UTC too; local time could
  // differ around New Year.
  gmtime_r(&t, &tm);
  // Room for four digits, the dash and the closing zero.
  char year[8];
  std::strftime(year, sizeof year, "%Y-", &tm);
  EXPECT_EQ(created.substr(0, 5), year);
  EXPECT_EQ(created.substr(19), "+00:00");

  struct Case {
    std::string json;
    std::string message;
  };
  // These files have the right shape but hold a value that the construction rules refuse, so the
  // messages are the same as when building the objects directly.
  const std::vector<Case> value_errors = {
      {R"({"patterns": [{"image_index": 4, "name": "n", "led_select": 8}]})",
       "led_select must fit the RGB mask, got 8"},
      {R"({"schema_version": 2})", "unsupported Pre-Stored catalogue schema 2"},
  };
  for (const Case& c : value_errors) {
    write_file(path, c.json);
    expect_error<ValueError>([&] { PreStoredCatalog::load(path); }, c.message);
  }
  // These have the wrong shape: an unknown key at either level, a missing index, a number given as
  // text, an object in place of a list, and a fraction where an integer is needed. None of them is
  // converted or ignored.
  const std::vector<std::string> type_errors = {
      R"({"colour": 1})",
      R"({"patterns": [{"image_index": 4, "name": "n", "extra": 1}]})",
      R"({"patterns": [{"name": "n"}]})",
      R"({"patterns": [{"image_index": "4", "name": "n"}]})",
      R"({"patterns": {}})",
      R"({"firmware_size": 1.5})",
  };
  for (const std::string& json : type_errors) {
    SCOPED_TRACE(json);
    write_file(path, json);
    EXPECT_THROW(PreStoredCatalog::load(path), TypeError);
  }

  write_file(path, "{");
  EXPECT_THROW(PreStoredCatalog::load(path), ValueError);
  // A missing file has its own error type and is not treated as an empty catalogue.
  EXPECT_THROW(PreStoredCatalog::load(dir_ / "missing.json"), FileNotFoundError);
}

TEST_F(PreStoredFiles, AFailedSaveLeavesThePreviousCatalogueWhole) {
  const fs::path path = dir_ / "prestored-catalog.json";
  const PreStoredCatalog previous({.notes = "old", .created_utc = "2026-01-01T00:00:00+00:00"});
  previous.save(path);
  const std::string before = testing::read_file(path);
  // The notes alone take 100000 bytes, far more than the 4096-byte limit set below, so the write
  // cannot complete.
  const PreStoredCatalog big({.notes = std::string(100000, 'x')});

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit sends SIGXFSZ, which ends the process by default. With the signal ignored,
  // the write fails with EFBIG instead, and the library can report it.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Stays 0 if the save does not throw, which then fails the comparison with EFBIG below.
  int error_code = 0;
  try {
    big.save(path);
  } catch (const OSError& e) {
    error_code = e.error_code();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The old handler comes back only after the limit is lifted, so the signal stays ignored for as
  // long as the small limit applies.
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error_code, EFBIG);
  EXPECT_EQ(testing::read_file(path), before);
  EXPECT_EQ(PreStoredCatalog::load(path), previous);
  // The listing must show the catalogue alone, so a failed save may not leave a partly written
  // temporary file behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"prestored-catalog.json"});
}

TEST_F(PreStoredFiles, AuditHashesTheWholeFileAndJudgesTheFingerprint) {
  // Larger than one read block, so the block loop and its short last block both count.
  std::string content(1048576 + 1000, '\0');
  // Since 7 is odd, the bytes run through all 256 values, including zeros and line ends, so any
  // text-mode handling would change the hash.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  const fs::path file = dir_ / "firmware.img";
  write_file(file, content);
  // Hashed from memory, so the expected value does not depend on how the audit reads the file.
  const std::string digest = support::sha256_hex(content);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const FirmwareImageAudit unverified = audit_firmware_image(file);
  // Without an expected hash there is nothing to judge, so the result is neither a match nor a
  // mismatch and the optional stays empty.
  EXPECT_EQ(unverified.status(), "UNVERIFIED");
  EXPECT_EQ(unverified.sha256, digest);
  EXPECT_EQ(unverified.size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(unverified.path, fs::canonical(file).string());
  EXPECT_FALSE(unverified.fingerprint_matches.has_value());

  // An upper-case hash matches as well and is stored in lower case, as the check against the
  // digest below shows.
  const FirmwareImageAudit match = audit_firmware_image(file, upper, "DLP9000");
  EXPECT_EQ(match.status(), "MATCH");
  EXPECT_EQ(match.expected_sha256, digest);
  EXPECT_EQ(match.expected_dmd_model, "DLP9000");
  // A well-formed hash that differs is a normal result with its own status; only a malformed one
  // raises an error.
  EXPECT_EQ(audit_firmware_image(file, SHA_A).status(), "MISMATCH");

  // A relative path through a link resolves to the file itself; the file is never changed.
  fs::create_directory_symlink(dir_, dir_ / "link");
  EXPECT_EQ(audit_firmware_image(dir_ / "link" / "." / "firmware.img").path, unverified.path);
  EXPECT_EQ(testing::read_file(file), content);

  expect_error<ValueError>([&] { audit_firmware_image(file, std::string(63, 'a')); },
                           "expected_sha256 must contain 64 hexadecimal digits");
  // A missing file or a folder is refused before the expected hash is looked at.
  for (const fs::path& p : {dir_ / "absent.img", dir_})
    expect_error<FileNotFoundError>([&] { audit_firmware_image(p, "bad"); }, p.string());

  const PreStoredPattern row({.image_index = 1, .name = "r"});
  // Hash, size and model come from the audit, while the rows, tag and notes come from the caller.
  // This ties the catalogue to the file that was actually read.
  const PreStoredCatalog bound = catalog_from_firmware_audit(match, {row}, "tag", "n");
  EXPECT_EQ(bound.firmware_sha256(), digest);
  EXPECT_EQ(bound.firmware_size(), unverified.size);
  EXPECT_EQ(bound.dmd_model(), "DLP9000");
  EXPECT_EQ(bound.firmware_tag(), "tag");
  EXPECT_EQ(bound.notes(), "n");
  EXPECT_EQ(bound.patterns(), std::vector<PreStoredPattern>{row});
}

}  // namespace
}  // namespace dlpc900
