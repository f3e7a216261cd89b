// The upload benchmark's cases, content, conversion of application runs, merge of bus timings,
// CSV export and summary.

#include "dlpc900/upload_benchmark.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

namespace fs = std::filesystem;
using support::Map;
using support::Value;

// Fields not named here keep their defaults, so tests built on this helper do not depend on
// exposure or run counts.
UploadBenchmarkCase make_case(int count, const std::string& content, const std::string& compression,
                              std::int64_t seed = 20260812) {
  return UploadBenchmarkCase({.pattern_count = count,
                              .content_type = content,
                              .compression = compression,
                              .random_seed = seed});
}

// Gives the message of the ValueError, or an empty string if the fields are accepted. Any other
// exception type passes through and fails the test.
std::string error_of(const UploadBenchmarkCaseFields& fields) {
  try {
    // The braces matter: with parentheses this statement would declare a variable called fields
    // instead of building a case from the argument.
    UploadBenchmarkCase{fields};
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(UploadBenchmarkCase, NormalisesAndRefuses) {
  EXPECT_EQ(make_case(24, "high_compressibility", "RLE").compression(), "rle");
  // Surrounding blanks and tabs are removed as well as the case being folded.
  EXPECT_EQ(make_case(24, "high_compressibility", " Uncompressed\t").compression(), "uncompressed");
  // The slug is built from the normalised value, so "RLE" and "rle" give the same name.
  EXPECT_EQ(make_case(24, "high_compressibility", "RLE").slug(), "24f-high-rle");
  EXPECT_EQ(make_case(48, "low_compressibility", "uncompressed").slug(), "48f-low-uncompressed");

  const UploadBenchmarkCaseFields ok{
      .pattern_count = 24, .content_type = "low_compressibility", .compression = "rle"};
  // Copies the valid fields and changes one of them, so each row below has exactly one fault and
  // its message cannot come from another check.
  auto with = [&](auto change) {
    UploadBenchmarkCaseFields f = ok;
    change(f);
    return f;
  };
  // Three spellings share this message, which is more specific than the one for an unknown name
  // such as "auto". "ERLE" shows that case is folded before the comparison.
  const std::string enhanced = "Enhanced RLE is not verified and cannot be used in a formal test";
  const std::pair<UploadBenchmarkCaseFields, std::string> cases[] = {
      {with([](auto& f) { f.pattern_count = 0; }), "pattern_count must be in 1..400"},
      {with([](auto& f) { f.pattern_count = 401; }), "pattern_count must be in 1..400"},
      {with([](auto& f) { f.content_type = "medium"; }),
       "content_type must be 'high_compressibility' or 'low_compressibility'"},
      {with([](auto& f) { f.compression = "enhanced-rle"; }), enhanced},
      {with([](auto& f) { f.compression = "ERLE"; }), enhanced},
      {with([](auto& f) { f.compression = "enhanced"; }), enhanced},
      {with([](auto& f) { f.compression = "auto"; }),
       "compression must be 'uncompressed' or 'rle'"},
      {with([](auto& f) { f.warmup_runs = -1; }), "warmup_runs must be >= 0"},
      {with([](auto& f) { f.measured_runs = 0; }), "measured_runs must be > 0"},
  };
  for (const auto& [fields, message] : cases) EXPECT_EQ(error_of(fields), message);
  // The accepted side of the limits: 400 patterns and no warm-up runs are allowed, while 401 and
  // -1 are refused above.
  EXPECT_EQ(error_of(with([](auto& f) { f.pattern_count = 400; })), "");
  EXPECT_EQ(error_of(with([](auto& f) { f.warmup_runs = 0; })), "");
}

// Counts pixels that are not zero, whatever value stands for lit.
std::int64_t lit_pixels(const support::Image& image) {
  std::int64_t n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += image.row(y)[x] != 0;
  return n;
}

TEST(UploadBenchmarkContent, HighCompressibilityRectangles) {
  const auto patterns = build_benchmark_patterns(make_case(10, "high_compressibility", "rle"));
  // Stops here on a wrong count, because indices up to 9 are used below.
  ASSERT_EQ(patterns.size(), 10u);
  struct Rect {
    int index, x0, y0, width, height;
  };
  // Pattern 9: width 200, height 210, left 1233 mod 1720, top 747 mod 870.
  for (const Rect& r :
       {Rect{0, 0, 0, 160, 120}, Rect{9, 1233, 747, 200, 210}, Rect{7, 959, 581, 440, 150}}) {
    SCOPED_TRACE(r.index);
    const support::Image& p = patterns[static_cast<std::size_t>(r.index)];
    EXPECT_EQ(p.width(), DMD_WIDTH);
    EXPECT_EQ(p.height(), DMD_HEIGHT);
    EXPECT_EQ(p.mode(), support::ImageMode::Bit1);
    // The area alone would accept any shape with as many pixels. Together with two opposite
    // corners lit and the pixels just beyond the far one dark, it ties down place and size. For
    // pattern 9 that is 42,000 pixels ending at (1432, 956).
    EXPECT_EQ(lit_pixels(p), std::int64_t{r.width} * r.height);
    const int x1 = r.x0 + r.width - 1, y1 = r.y0 + r.height - 1;
    EXPECT_NE(p.get(r.x0, r.y0), 0);
    EXPECT_NE(p.get(x1, y1), 0);
    // A rectangle touching the right edge has no neighbour there, and reading one would be outside
    // the image. The same goes for the bottom edge below.
    if (x1 + 1 < DMD_WIDTH) {
      EXPECT_EQ(p.get(x1 + 1, y1), 0);
    }
    if (y1 + 1 < DMD_HEIGHT) {
      EXPECT_EQ(p.get(x1, y1 + 1), 0);
    }
  }
}

TEST(UploadBenchmarkContent, LowCompressibilityFollowsTheSeed) {
  const auto a = build_benchmark_patterns(make_case(2, "low_compressibility", "rle", 7));
  const auto b = build_benchmark_patterns(make_case(2, "low_compressibility", "rle", 7));
  const auto c = build_benchmark_patterns(make_case(2, "low_compressibility", "rle", 8));
  ASSERT_EQ(a.size(), 2u);
  // The same seed must reproduce every image, or runs could not be compared with one another.
  // Another seed, and the next pattern of the same seed, must differ.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a[0] == c[0]);
  EXPECT_FALSE(a[0] == a[1]);
  // Uniform bits: about half of the 2,073,600 pixels are lit (6 sigma is about 4,300).
  EXPECT_NEAR(static_cast<double>(lit_pixels(a[1])), DMD_PIXELS / 2.0, 5000);
  // Row after row from one stream: no two neighbouring rows alike.
  EXPECT_NE(std::memcmp(a[0].row(0), a[0].row(1), DMD_WIDTH), 0);
}

TEST(UploadBenchmarkContent, EntriesShowPatternIByRowI) {
  // Exposure and dark time differ, so mixing them up would show.
  auto benchmark_case = UploadBenchmarkCase({.pattern_count = 3,
                                             .content_type = "high_compressibility",
                                             .compression = "uncompressed",
                                             .exposure_us = 250,
                                             .dark_time_us = 40});
  const auto entries = build_benchmark_entries(benchmark_case);
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PatternLUTEntry& e = entries[i];
    EXPECT_EQ(e.pattern_index, static_cast<std::int64_t>(i));
    EXPECT_EQ(e.exposure_us, 250);
    EXPECT_EQ(e.dark_time_us, 40);
    EXPECT_EQ(e.bit_depth, 1);
    EXPECT_EQ(e.led_select, LEDChannel::BLUE);
    EXPECT_EQ(e.trigger_type, TriggerType::INTERNAL);
    EXPECT_FALSE(e.clear_after_exposure);
    EXPECT_FALSE(e.disable_trigger2);
  }
}

// A complete measurement row that converts without blanks except where a time is null; overrides
// replace single values or add keys.
Map sample(Map overrides = {}) {
  Map row{{"timestamp_utc", "2026-12-14T10:00:00.123+00:00"},
          {"reuse_mode", "full_upload"},
          {"pattern_count", 48},
          {"image_count", 2},
          {"compression_names", "rle, uncompressed"},
          {"encoded_bytes", 4'000'000},
          {"transferred_bytes", 5'000'000},
          {"t_encode_ms", 12.25},
          {"t_usb_ms", 250.0},
          {"t_validate_ms", 10.5},
          {"t_first_light_ms", Value()}};
  for (const auto& [key, value] : overrides) row.set(key.as_text(), value);
  return row;
}

TEST(UploadBenchmarkConversion, SampleRowsBecomeBenchmarkRows) {
  // Two rows are needed to see the number in run_id, which is the row's position counted from 1
  // and padded to four digits.
  const auto rows = performance_rows_to_scheme1(
      {sample(), sample({{"timestamp_utc", "T2"}, {"reuse_mode", "lut_only"}})},
      {.firmware = "4.2.1", .dmd = "DLP6500", .random_seed = 5});
  ASSERT_EQ(rows.size(), 2u);
  // With 250 ms of upload: ready is 250 + 10.5 = 260.5 ms, 48 patterns in 0.25 s are 192 per
  // second, and 250 / 48 is 5.208333 ms each. MBps uses the transferred bytes, 5,000,000 / 0.25 s
  // = 20; the encoded bytes would give 16. usb_ms stays blank until bus timings are merged.
  EXPECT_EQ(rows[0], (Map{{"timestamp", "2026-12-14T10:00:00.123+00:00"},
                          {"run_id", "gui-0001-2026-12-14T10:00:00.123+00:00"},
                          {"firmware", "4.2.1"},
                          {"dmd", "DLP6500"},
                          {"pattern_count", 48},
                          {"container_count", 2},
                          {"content_type", "GUI_actual_pattern"},
                          {"compression", "rle, uncompressed"},
                          {"random_seed", 5},
                          {"encoded_bytes", 4'000'000},
                          {"encode_ms", "12.250000"},
                          {"host_upload_ms", "250.000000"},
                          {"usb_ms", ""},
                          {"ready_ms", "260.500000"},
                          {"upload_to_light_ms", ""},
                          {"MBps", "20.000000"},
                          {"patterns_s", "192.000000"},
                          {"ms_pattern", "5.208333"},
                          {"error_code", 0},
                          {"result", "success_full_upload"}}));
  // Keys in column order.
  std::size_t i = 0;
  // Walks the row beside the column list, so a key out of place fails even if its value is right.
  for (const auto& [key, value] : rows[0])
    EXPECT_EQ(key.as_text(), UPLOAD_BENCHMARK_CSV_FIELDS[i++]);
  EXPECT_EQ(rows[1].at("run_id"), "gui-0002-T2");
  EXPECT_EQ(rows[1].at("result"), "success_lut_only");
}

TEST(UploadBenchmarkConversion, MissingAndUnusableValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Map overrides;
    std::vector<std::pair<std::string, Value>> expected;
  };
  // Zero is a usable time, so it is printed and added, but rates that would divide by it stay
  // blank. A negative or NaN time is blank, and so is each value calculated from it. A null
  // pattern count becomes 0, which leaves the time per pattern blank too.
  const Case cases[] = {
      {{{"t_usb_ms", 0.0}},
       {{"ms_pattern", "0.000000"}, {"MBps", ""}, {"patterns_s", ""}, {"ready_ms", "10.500000"}}},
      {{{"t_usb_ms", -1.0}, {"t_encode_ms", nan}, {"t_first_light_ms", 33.0}},
       {{"host_upload_ms", ""},
        {"ms_pattern", ""},
        {"ready_ms", ""},
        {"encode_ms", ""},
        {"upload_to_light_ms", "33.000000"}}},
      {{{"t_validate_ms", ""}}, {{"ready_ms", ""}, {"host_upload_ms", "250.000000"}}},
      {{{"pattern_count", Value()}, {"transferred_bytes", 0}},
       {{"pattern_count", 0}, {"MBps", ""}, {"patterns_s", ""}, {"ms_pattern", ""}}},
  };
  for (const Case& c : cases) {
    const Map row = performance_rows_to_scheme1({sample(c.overrides)}).at(0);
    // Checks only the columns the case names; the others are covered by the full row in the test
    // before.
    for (const auto& [key, value] : c.expected) EXPECT_EQ(row.at(key), value) << key;
    // No run details were passed, so these columns are blank. The seed is blank too and not 0,
    // which could be mistaken for a real seed.
    EXPECT_EQ(row.at("firmware"), "");
    EXPECT_EQ(row.at("random_seed"), "");
  }
  // An empty text counts as missing, as shown above, but a text that is not a number is an error
  // and is not silently dropped.
  EXPECT_THROW(performance_rows_to_scheme1({sample({{"t_usb_ms", "fast"}})}), ValueError);
}

std::string merge_error(const std::vector<Map>& bus_rows) {
  try {
    // Passes no benchmark rows, which shows that the bus rows are checked even when there is
    // nothing to fill in.
    merge_usbpcap_timings({}, bus_rows);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(UploadBenchmarkMerge, FillsUsbTimesByRunId) {
  const std::vector<Map> rows{Map{{"run_id", "scheme1-24f-high-rle-001"}, {"usb_ms", ""}},
                              Map{{"run_id", "scheme1-24f-high-rle-002"}, {"usb_ms", ""}}};
  // The padded id matches after trimming, and an id without a benchmark row is ignored. A blank id
  // is skipped before its time is read, otherwise "bad" would throw here.
  const auto merged = merge_usbpcap_timings(
      rows, {Map{{"run_id", " scheme1-24f-high-rle-002 "}, {"usb_ms", "7.5"}},
             Map{{"run_id", "elsewhere"}, {"usb_ms", 3}}, Map{{"run_id", ""}, {"usb_ms", "bad"}}});
  EXPECT_EQ(merged[0], rows[0]);
  // The text "7.5" is parsed and written again with six decimals, like the other times.
  EXPECT_EQ(merged[1].at("usb_ms"), "7.500000");
  // The merge works on a copy; the caller's rows keep their blank.
  EXPECT_EQ(rows[1].at("usb_ms"), "");

  // Ids are trimmed before they are compared, so "a" and "a " collide. Taking either of the two
  // times would be a guess, so it is refused.
  EXPECT_EQ(
      merge_error({Map{{"run_id", "a"}, {"usb_ms", 1}}, Map{{"run_id", "a "}, {"usb_ms", 2}}}),
      "duplicate USBPcap run_id: a");
  for (const Value& bad :
       {Value(), Value(""), Value(-1.0), Value(std::numeric_limits<double>::infinity())})
    EXPECT_EQ(merge_error({Map{{"run_id", "a"}, {"usb_ms", bad}}}),
              "USBPcap row 'a' has no valid usb_ms");
  EXPECT_EQ(merge_error({Map{{"run_id", "a"}}}), "USBPcap row 'a' has no valid usb_ms");
  // Only requires a ValueError with some message; its wording is left open.
  EXPECT_NE(merge_error({Map{{"run_id", "a"}, {"usb_ms", "n/a"}}}), "");
}

class UploadBenchmarkExport : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  // Initialised from temp_, so it has to be declared after it: members are built in order of
  // declaration.
  const fs::path dir_ = temp_.path();
};

TEST_F(UploadBenchmarkExport, BomHeaderCrlfAndQuoting) {
  // The folder "nested" does not exist yet, so the export has to create it.
  const fs::path path = dir_ / "nested" / "scheme1_otf_performance.csv";
  Map row = performance_rows_to_scheme1({sample()}).at(0);
  // Three departures from a normal row: quotes that must be doubled, a missing column that must
  // become an empty field, and an unknown key that must not reach the file.
  row.set("firmware", "say \"hi\"");
  row.erase("dmd");
  row.set("extra", "ignored");
  EXPECT_EQ(export_upload_benchmark_csv(path, {row}), path);

  // Binary mode keeps the CR LF pairs as they are; text mode on Windows would turn them into plain
  // line feeds and hide a wrong ending.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last hex escape ends at the "t" of timestamp, which is not a hexadecimal digit. A first
  // column starting with a to f would be swallowed by it and need a split literal.
  const std::string header =
      "\xEF\xBB\xBFtimestamp,run_id,firmware,dmd,pattern_count,container_count,content_type,"
      "compression,random_seed,encoded_bytes,encode_ms,host_upload_ms,usb_ms,ready_ms,"
      "upload_to_light_ms,MBps,patterns_s,ms_pattern,error_code,result\r\n";
  // The two commas after the quoted firmware enclose the erased dmd. The compression text is
  // quoted because it contains a comma itself.
  EXPECT_EQ(text, header +
                      "2026-12-14T10:00:00.123+00:00,gui-0001-2026-12-14T10:00:00.123+00:00,"
                      "\"say \"\"hi\"\"\",,48,2,GUI_actual_pattern,\"rle, uncompressed\",,4000000,"
                      "12.250000,250.000000,,260.500000,,20.000000,192.000000,5.208333,0,"
                      "success_full_upload\r\n");
}

TEST(UploadBenchmarkSummary, StatisticsOfUsableValues) {
  // Numbers and numeric texts are mixed because rows may come from a measurement or from the
  // formatted output. A row lacking a field simply does not count for it.
  const std::vector<Map> rows{Map{{"host_upload_ms", "10.000000"}, {"usb_ms", ""}},
                              Map{{"host_upload_ms", 20}, {"MBps", -1.0}},
                              Map{{"host_upload_ms", "30"}, {"ms_pattern", 0.0}},
                              Map{{"host_upload_ms", "40"}, {"ms_pattern", 0.0}}};
  const Map summary = summarize_upload_benchmark(rows);
  // usb_ms, MBps and the rest have no usable values and are left out.
  ASSERT_EQ(summary.size(), 2u);
  const Map& upload = summary.at("host_upload_ms").as_map();
  // Population deviation: the squared distances from 25 are 225, 25, 25 and 225, and their sum
  // divided by 4 is 125. The p95 of 38.5 is interpolated: position 0.95 * 3 = 2.85 lies between 30
  // and 40.
  const double stddev = std::sqrt(125.0);
  EXPECT_EQ(upload, (Map{{"count", 4},
                         {"min", 10.0},
                         {"mean", 25.0},
                         {"median", 25.0},
                         {"p95", 38.5},
                         {"max", 40.0},
                         {"stddev", stddev},
                         {"cv_percent", stddev / 25.0 * 100.0}}));
  // The mean is 0 here, so the coefficient of variation is set to 0 instead of dividing by it.
  EXPECT_EQ(summary.at("ms_pattern").as_map().at("cv_percent"), 0.0);
  // With an explicit list the result follows the order asked for, not the column order.
  EXPECT_EQ(summarize_upload_benchmark(rows, {"ms_pattern", "host_upload_ms"}).begin()->first,
            "ms_pattern");
  // As in the conversion, a text that is not a number raises an error, while blank and negative
  // values are merely left out.
  EXPECT_THROW(summarize_upload_benchmark({Map{{"MBps", "fast"}}}), ValueError);
}

}  // namespace
}  // namespace dlpc900
