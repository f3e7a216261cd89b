#pragma once
// The Scheme-1 upload benchmark: repeatable On-The-Fly upload cases, their content, measured runs
// on a connected controller, the conversion of the application's own runs, and one fixed CSV
// format for all of them.
//
// Three kinds of evidence stay apart: application timing measured here (`host_upload_ms`), USB bus
// timing from an external capture merged in afterwards by run id (`usb_ms`), and optical
// first-light timing (`upload_to_light_ms`). Only the raw and RLE encoders take part; enhanced RLE
// is refused, never substituted.
//
// Rows are plain mappings with the 20 CSV columns in column order: texts (time and rate values
// already in their six-decimal form), whole numbers for counts, and "" for a missing value.
//
// Threads: a measured case drives the controller directly and must run on the one thread that
// owns it; everything else is plain computation on the caller's thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/workflow_guard.hpp"

namespace dlpc900 {

inline constexpr std::array<const char*, 20> UPLOAD_BENCHMARK_CSV_FIELDS = {
    "timestamp",     "run_id",          "firmware",           "dmd",
    "pattern_count", "container_count", "content_type",       "compression",
    "random_seed",   "encoded_bytes",   "encode_ms",          "host_upload_ms",
    "usb_ms",        "ready_ms",        "upload_to_light_ms", "MBps",
    "patterns_s",    "ms_pattern",      "error_code",         "result"};

inline constexpr std::array<int, 3> SUPPORTED_BENCHMARK_PATTERN_COUNTS = {24, 48, 96};
inline constexpr std::array<const char*, 2> SUPPORTED_BENCHMARK_CONTENT_TYPES = {
    "high_compressibility", "low_compressibility"};
inline constexpr std::array<const char*, 2> SUPPORTED_BENCHMARK_COMPRESSIONS = {"uncompressed",
                                                                                "rle"};
inline constexpr std::array<const char*, 7> DEFAULT_BENCHMARK_SUMMARY_METRICS = {
    "encode_ms", "host_upload_ms", "usb_ms", "ready_ms", "MBps", "patterns_s", "ms_pattern"};

struct UploadBenchmarkCaseFields {
  int pattern_count = 0;
  std::string content_type;
  std::string compression;
  std::int64_t random_seed = 20260812;
  int warmup_runs = 1;
  int measured_runs = 10;
  std::int64_t exposure_us = 105;
  std::int64_t dark_time_us = 0;
};

// One test condition. Immutable and valid once constructed; the compression is stored normalised
// ("RLE" -> "rle").
class UploadBenchmarkCase {
 public:
  // Throws ValueError naming the first rule broken.
  explicit UploadBenchmarkCase(UploadBenchmarkCaseFields fields);

  int pattern_count() const { return f_.pattern_count; }
  const std::string& content_type() const { return f_.content_type; }
  const std::string& compression() const { return f_.compression; }
  std::int64_t random_seed() const { return f_.random_seed; }
  int warmup_runs() const { return f_.warmup_runs; }
  int measured_runs() const { return f_.measured_runs; }
  std::int64_t exposure_us() const { return f_.exposure_us; }
  std::int64_t dark_time_us() const { return f_.dark_time_us; }

  // "24f-high-rle".
  std::string slug() const;

 private:
  UploadBenchmarkCaseFields f_;
};

// Time and rate values as the CSV writes them: exactly six decimals.
std::string _format_number(double value);

// The case's 1-bit DMD-size patterns. Low-compressibility content depends only on the seed.
std::vector<support::Image> build_benchmark_patterns(const UploadBenchmarkCase& benchmark_case);
// Row i shows pattern i: the case's timing, 1 bit, blue, internal trigger, no clear.
std::vector<PatternLUTEntry> build_benchmark_entries(const UploadBenchmarkCase& benchmark_case);

// (stage, run number from 1 over warm-up and measured runs, total runs, percent); stage is
// "prepare", "upload" or "complete". Runs on the caller's thread, inside the upload with the
// transport's I/O lock held; it must return quickly and leave the controller alone.
using BenchmarkProgress = std::function<void(const std::string&, int, int, int)>;

// Runs the case's warm-up runs, then its measured runs, each a full upload of freshly built and
// encoded content followed by Start, and returns one row per measured run. A failing run is
// written into its row ("failed: <type>: <text>") and the case goes on; the DMD is stopped after
// every run. `clock` times the runs and paces the status reads (absent: the steady clock).
std::vector<support::Map> run_upload_benchmark_case(DLPC900& dmd,
                                                    const UploadBenchmarkCase& benchmark_case,
                                                    const BenchmarkProgress& progress = {},
                                                    const workflow::RunClock& clock = {});

struct Scheme1ConversionOptions {
  std::string firmware;
  std::string dmd = "DLP6500";
  std::string content_type = "GUI_actual_pattern";
  std::optional<std::int64_t> random_seed;
};

// One benchmark row per performance sample row, numbered from 1 ("gui-0001-<timestamp>").
std::vector<support::Map> performance_rows_to_scheme1(const std::vector<support::Map>& rows,
                                                      const Scheme1ConversionOptions& options = {});

// Copies `rows` with `usb_ms` filled in from the bus rows of the same run id. Throws ValueError
// for a repeated bus run id or a bus row without a usable usb_ms.
std::vector<support::Map> merge_usbpcap_timings(const std::vector<support::Map>& rows,
                                                const std::vector<support::Map>& bus_rows);

// UTF-8 with a byte-order mark, the header line, one CRLF-terminated line per row. Creates the
// folders and replaces the file atomically. Returns `path`.
std::filesystem::path export_upload_benchmark_csv(const std::filesystem::path& path,
                                                  const std::vector<support::Map>& rows);

// count, min, mean, median, p95, max, stddev (population) and cv_percent per metric that has
// usable values, in the order asked. A text that is no number raises ValueError.
support::Map summarize_upload_benchmark(const std::vector<support::Map>& rows,
                                        const std::vector<std::string>& metrics = {
                                            DEFAULT_BENCHMARK_SUMMARY_METRICS.begin(),
                                            DEFAULT_BENCHMARK_SUMMARY_METRICS.end()});

}  // namespace dlpc900
