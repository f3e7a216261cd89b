// Measured upload benchmark cases on the virtual board: which runs are kept, what a row holds,
// and that every run, failed or not, ends with the DMD stopped.

#include <gtest/gtest.h>

#include <regex>

#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/hid/virtual_sequence_player.hpp"
#include "dlpc900/upload_benchmark.hpp"
#include "dlpc900/workflow/run_board.hpp"

namespace dlpc900 {
namespace {

using support::Map;
using testing::RunBoard;
using Strings = std::vector<std::string>;

struct BenchmarkBoard : RunBoard {
  BenchmarkBoard() : RunBoard(DLPC900::Options{.read_timeout_s = testing::kHangTimeoutS}) {
    set_display(3);
    time.on_pause = [this] { player->advance_us(10'000); };
  }

  std::vector<Map> run(const UploadBenchmarkCase& benchmark_case) {
    return run_upload_benchmark_case(
        *device, benchmark_case,
        [this](const std::string& stage, int run, int total, int percent) {
          progress.push_back(support::format("%s %d/%d %d", stage, run, total, percent));
          // Each upload report stands for 2 ms on the wire.
          if (stage == "upload") time.ns += 2'000'000;
        },
        time.clock());
  }

  std::shared_ptr<hid::VirtualOTFImageMemory> memory = hid::VirtualOTFImageMemory::install(*board);
  std::shared_ptr<hid::VirtualSequencePlayer> player =
      hid::VirtualSequencePlayer::install(*board, display, memory);
  Strings progress;
};

double number(const Map& row, const char* key) { return std::stod(row.at(key).as_text()); }

TEST(UploadBenchmarkRun, KeepsOnlyTheMeasuredRuns) {
  BenchmarkBoard b;
  const UploadBenchmarkCase benchmark_case({.pattern_count = 3,
                                            .content_type = "high_compressibility",
                                            .compression = "rle",
                                            .warmup_runs = 2,
                                            .measured_runs = 3});
  const std::vector<Map> rows = b.run(benchmark_case);
  ASSERT_EQ(rows.size(), 3u);
  const std::regex six_decimals(R"(\d+\.\d{6})");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Map& row = rows[static_cast<std::size_t>(i)];
    std::size_t k = 0;
    for (const auto& [key, value] : row) EXPECT_EQ(key.as_text(), UPLOAD_BENCHMARK_CSV_FIELDS[k++]);
    EXPECT_EQ(row.at("run_id"), support::format("scheme1-3f-high-rle-%03d", i + 1));
    EXPECT_TRUE(std::regex_match(row.at("timestamp").as_text(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)")));
    EXPECT_EQ(row.at("firmware"), b.device->get_firmware_version());
    EXPECT_EQ(row.at("dmd"), "DLP6500");
    EXPECT_EQ(row.at("pattern_count"), 3);
    EXPECT_EQ(row.at("container_count"), 1);
    EXPECT_EQ(row.at("content_type"), "high_compressibility");
    EXPECT_EQ(row.at("compression"), "rle");
    EXPECT_EQ(row.at("random_seed"), 20260812);
    EXPECT_GT(row.at("encoded_bytes").as_int(), 48);
    EXPECT_EQ(row.at("usb_ms"), "");
    EXPECT_EQ(row.at("upload_to_light_ms"), "");
    EXPECT_EQ(row.at("error_code"), 0);
    EXPECT_EQ(row.at("result"), "success");
    for (const char* key :
         {"encode_ms", "host_upload_ms", "ready_ms", "MBps", "patterns_s", "ms_pattern"})
      EXPECT_TRUE(std::regex_match(row.at(key).as_text(), six_decimals)) << key;
    // The rates follow from the encoded bytes (all of them sent) and the upload time.
    const double upload_ms = number(row, "host_upload_ms");
    ASSERT_GT(upload_ms, 0);
    EXPECT_GT(number(row, "ready_ms"), upload_ms);
    EXPECT_NEAR(number(row, "MBps"), row.at("encoded_bytes").as_int() / (upload_ms / 1000.0) / 1e6,
                1e-6);
    EXPECT_NEAR(number(row, "patterns_s"), 3 / (upload_ms / 1000.0), 1e-6);
    EXPECT_NEAR(number(row, "ms_pattern"), upload_ms / 3, 1e-6);
  }
  // Five runs reported in order, each from prepare to complete.
  EXPECT_EQ(b.progress.front(), "prepare 1/5 0");
  EXPECT_EQ(b.progress.back(), "complete 5/5 100");
  for (int run = 1; run <= 5; ++run) {
    EXPECT_EQ(
        std::count(b.progress.begin(), b.progress.end(), support::format("prepare %d/5 0", run)),
        1);
    EXPECT_EQ(
        std::count(b.progress.begin(), b.progress.end(), support::format("upload %d/5 100", run)),
        1);
  }
  // Stopped after the last run.
  EXPECT_EQ(b.display->state().sequencer, RunBoard::Sequencer::STOPPED);
}

TEST(UploadBenchmarkRun, AFailedUploadStillGetsARowAndAStop) {
  BenchmarkBoard b;
  const UploadBenchmarkCase benchmark_case({.pattern_count = 2,
                                            .content_type = "low_compressibility",
                                            .compression = "uncompressed",
                                            .warmup_runs = 0,
                                            .measured_runs = 2});
  // The first run's image load is refused; the second run goes ahead.
  b.sequencer->refuse_command(CMD_PATTERN_BMP_LOAD, 3, 9);
  const std::vector<Map> rows = b.run(benchmark_case);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("run_id"), "scheme1-2f-low-uncompressed-001");
  EXPECT_EQ(rows[0].at("result").as_text().rfind("failed: DmdStateError: OTF图案上传失败。", 0), 0u)
      << rows[0].at("result").as_text();
  EXPECT_TRUE(rows[0].at("error_code").is_int());
  EXPECT_EQ(rows[0].at("host_upload_ms"), "");
  EXPECT_EQ(rows[0].at("MBps"), "");
  EXPECT_EQ(rows[0].at("random_seed"), 20260812);
  EXPECT_EQ(rows[1].at("result"), "success");
  EXPECT_EQ(rows[1].at("encoded_bytes"), 6220848);
  EXPECT_EQ(b.display->state().sequencer, RunBoard::Sequencer::STOPPED);
}

TEST(UploadBenchmarkRun, EveryRunEndsWithAStop) {
  BenchmarkBoard b;
  b.run(UploadBenchmarkCase({.pattern_count = 1,
                             .content_type = "high_compressibility",
                             .compression = "rle",
                             .warmup_runs = 1,
                             .measured_runs = 2}));
  const Strings t = b.trace();
  // Each of the three started runs is stopped by the case itself: the first write after its
  // Start is a Stop with its error read, sent straight after the run's status reads (the next
  // run's own fence would read the display mode first).
  std::size_t starts = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != "w1A24 02") continue;
    ++starts;
    std::size_t w = i + 1;
    while (w < t.size() && t[w][0] != 'w') ++w;
    ASSERT_LT(w + 1, t.size());
    EXPECT_EQ(t[w], "w1A24 00");
    EXPECT_EQ(t[w + 1], "r0100");
    EXPECT_NE(t[w - 1], "r1A1B");
  }
  EXPECT_EQ(starts, 3u);
  EXPECT_EQ(Strings(t.end() - 2, t.end()), (Strings{"w1A24 00", "r0100"}));
}

}  // namespace
}  // namespace dlpc900
