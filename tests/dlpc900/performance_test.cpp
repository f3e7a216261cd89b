/*
 * Checks how logged upload events become performance rows and then statistics. The log keeps
 * events in order, extraction turns complete uploads into rows and joins later first-light
 * measurements to them, and the summary reduces each timing column to figures such as count and
 * median. Bad values are treated differently by stage: stage timings and extraction raise an
 * error, while the summary leaves them out.
 */
#include "dlpc900/performance.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

// Builds the details of one upload event. The USB time is passed as a general value, and leaving
// out the total gives a run with incomplete timings.
Map run_details(std::int64_t transferred, Value t_usb, bool with_total = true) {
  Map perf{{"t_encode_ms", 1.0}, {"t_usb_ms", t_usb}};
  if (with_total) perf.set("software_total_ms", 9.0);
  return Map{{"job_kind", "单帧"},
             {"transferred_bytes", transferred},
             {"compression_names", List{"rle", "raw"}},
             {"performance", perf}};
}

TEST(OTFStageTimings, RejectsNegativeAndNonFinite) {
  // Index 4 checks the position as well as the name: the total must be the fifth entry of the
  // dictionary.
  EXPECT_EQ(OTFStageTimings(1, 2, 3, 4, 5).to_dict().items()[4].first.as_text(),
            "software_total_ms");
  try {
    OTFStageTimings(0, -1);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "t_usb_ms must be a finite value >= 0");
  }
  EXPECT_THROW(OTFStageTimings(NAN), ValueError);
}

TEST(OTFPerformanceRows, ExtractionAndFirstLight) {
  OTFPerformanceLog log;
  log.record_event("otf_first_light_measured", true, "",
                   Map{{"t_first_light_ms", 3}});  // before any row
  log.record_event("upload_and_start_succeeded", true, "", run_details(6'220'848, 500.0));
  log.record_event("upload_and_start_succeeded", true, "", run_details(0, 500.0));
  log.record_event("upload_and_start_succeeded", true, "", run_details(10, 5.0, false));
  log.record_event("upload_start_accepted_completion_unconfirmed", true, "", run_details(10, 5.0));
  log.record_event("otf_first_light_measured", true, "",
                   Map{{"t_first_light_ms", "12.5"}, {"start_to_light_ms", ""}});
  // Each recorded event raises the revision by one, including those that give no row.
  EXPECT_EQ(log.revision(), 6);

  auto rows = extract_otf_performance_rows(log.events());
  // Only two of the four upload events become rows, and the measurement made before any upload is
  // ignored.
  ASSERT_EQ(rows.size(), 2u);
  // 6220848 bytes are about 5.933 MiB, and dividing by 0.5 s gives about 11.865 MiB/s.
  EXPECT_NEAR(rows[0].at("average_mib_s").as_double(), 11.866, 0.001);
  EXPECT_EQ(rows[0].at("compression_names").as_text(), "rle, raw");
  EXPECT_EQ(rows[0].at("first_light_source").as_text(), "未测量");
  EXPECT_TRUE(rows[1].at("average_mib_s").is_null());
  // The measurement belongs to the latest row, so the first stays unmeasured. Its text value is
  // read as a number, and the empty text becomes null.
  EXPECT_EQ(rows[1].at("t_first_light_ms").as_double(), 12.5);
  EXPECT_TRUE(rows[1].at("start_to_light_ms").is_null());
  EXPECT_EQ(rows[1].at("first_light_source").as_text(), "人工录入");
  EXPECT_EQ(rows[1].items().size(), 20u);

  // The log accepts the negative time; it is refused only when rows are extracted.
  log.record_event("otf_first_light_measured", true, "", Map{{"t_first_light_ms", -1}});
  try {
    extract_otf_performance_rows(log.events());
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "optical timing must be a finite value >= 0");
  }

  log.clear();
  log.clear();
  // Seven events and two clears make 9. Clearing an already empty log counts too, and the revision
  // is never reset.
  EXPECT_EQ(log.revision(), 9);
  EXPECT_TRUE(log.events().empty());
}

TEST(OTFPerformanceStatistics, PercentileAndSummary) {
  // The position is (4 - 1) * 0.95 = 2.85, so the result lies 0.85 of the way from 3 to 4. The
  // next call passes the values in reverse to show that they are sorted first.
  EXPECT_DOUBLE_EQ(percentile({1, 2, 3, 4}, 95), 3.85);
  EXPECT_DOUBLE_EQ(percentile({4, 3, 2, 1}, 50), 2.5);
  // Values that are not finite are dropped first; if none remain, the call raises an error.
  EXPECT_DOUBLE_EQ(percentile({7, NAN}, 0), 7);
  EXPECT_DOUBLE_EQ(percentile({7}, 100), 7);
  EXPECT_THROW(percentile({NAN}, 50), ValueError);
  EXPECT_THROW(percentile({1}, 101), ValueError);

  std::vector<Map> rows{Map{{"t_usb_ms", 10.0}, {"t_start_ms", "x"}},
                        Map{{"t_usb_ms", "10"}, {"t_start_ms", -1}}};
  Map stats = summarize_otf_performance(rows);
  // The text "10" counts as a number, while "x" and -1 are dropped. That leaves the start column
  // without samples, so it gets no entry at all.
  ASSERT_EQ(stats.size(), 1u);
  const Map& usb = stats.at("t_usb_ms").as_map();
  EXPECT_EQ(usb.at("count").as_double(), 2.0);
  EXPECT_TRUE(usb.at("count").is_float());
  EXPECT_EQ(usb.at("stddev").as_double(), 0.0);
  EXPECT_EQ(usb.at("cv_percent").as_double(), 0.0);
  EXPECT_EQ(usb.items()[3].first.as_text(), "median");
}

}  // namespace
}  // namespace dlpc900
