/*
 * Measures how fast pattern sequences reach the controller and brings the figures into one row
 * format. A validated case supplies synthetic images and table entries, which the runner builds,
 * encodes and uploads afresh for each run, noting success or failure in a row. The application's
 * own samples go through a converter that derives the same rates, and bus timings are joined to
 * rows by run id. The exporter and the summary then read rows by column name, and the summary
 * leaves out empty texts.
 */
#include "dlpc900/upload_benchmark.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <memory>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/mt19937.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/time_format.hpp"
#include "dlpc900/support/type_name.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_multi_frame.hpp"

namespace dlpc900 {

using support::format;
using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

namespace {

// Trims, lowers the case and turns dashes into underscores, so " Enhanced-RLE " becomes
// "enhanced_rle" and meets the constructor's specific refusal. A blank text gives "", which the
// constructor rejects as well.
std::string normalised_compression(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string out = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  return out;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// A timing that counts: present, not empty, finite and not negative. A text that is no number
// raises ValueError.
std::optional<double> usable_number(const Value* v) {
  if (!v || v->is_null() || (v->is_text() && v->as_text().empty())) return std::nullopt;
  const double d = support::py_float(*v);
  // Infinity, NaN and negative numbers count as missing rather than as errors; zero stays usable.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::int64_t count_of(const Map& row, std::string_view key) {
  const Value* v = row.find(key);
  if (!v || v->is_null() || (v->is_text() && v->as_text().empty())) return 0;
  return support::py_int(*v);
}

// Keeps a missing value ("") apart from a measured zero ("0.000000").
Value number_or_empty(std::optional<double> value) {
  return value ? Value(_format_number(*value)) : Value("");
}

std::string text_of(const Value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_list()) {
    std::string joined;
    for (const Value& item : v->as_list()) {
      if (!joined.empty()) joined += ", ";
      joined += support::py_str(item);
    }
    return joined;
  }
  return support::py_str(*v);
}

const support::Logger& logger() { return support::get_logger("dlpc900.upload_benchmark"); }

// "<type>: <text>" of the exception being handled.
std::string current_failure_text() {
  // The bare rethrow recovers the active exception, so this may be called only from inside a
  // handler; with no active exception it would end the program. Error comes first because the
  // first matching handler wins.
  try {
    throw;
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  } catch (const std::exception& e) {
    return support::demangled_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown: ";
  }
}

// Gives each CSV column an empty value up front, so a run that fails half way still yields a
// complete row and the failure path can read the timestamp column.
Map empty_row() {
  Map row;
  for (const char* field : UPLOAD_BENCHMARK_CSV_FIELDS) row.set(field, "");
  return row;
}

}  // namespace

// A throw here means no object exists, so later code can rely on the limits: at least one pattern
// makes the division per pattern valid, and at least one measured run means a finished case
// returns a row.
UploadBenchmarkCase::UploadBenchmarkCase(UploadBenchmarkCaseFields fields) : f_(std::move(fields)) {
  if (f_.pattern_count < 1 || f_.pattern_count > 400)
    throw ValueError("pattern_count must be in 1..400");
  if (f_.content_type != SUPPORTED_BENCHMARK_CONTENT_TYPES[0] &&
      f_.content_type != SUPPORTED_BENCHMARK_CONTENT_TYPES[1])
    throw ValueError("content_type must be 'high_compressibility' or 'low_compressibility'");
  // Normalising has to precede the comparisons below, and the stored form is what the slug, the
  // rows and the encoder receive.
  f_.compression = normalised_compression(f_.compression);
  if (f_.compression == "erle" || f_.compression == "enhanced" || f_.compression == "enhanced_rle")
    throw ValueError("Enhanced RLE is not verified and cannot be used in a formal test");
  if (f_.compression != "uncompressed" && f_.compression != "rle")
    throw ValueError("compression must be 'uncompressed' or 'rle'");
  if (f_.warmup_runs < 0) throw ValueError("warmup_runs must be >= 0");
  if (f_.measured_runs < 1) throw ValueError("measured_runs must be > 0");
}

// 24 low-compressibility patterns without compression give "24f-low-uncompressed". Seed, exposure
// and dark time are not part of it, so cases that differ only in those share their run ids.
std::string UploadBenchmarkCase::slug() const {
  return format("%df-%s-%s", f_.pattern_count,
                f_.content_type == "high_compressibility" ? "high" : "low", f_.compression);
}

std::string _format_number(double value) { return format("%.6f", value); }

std::vector<Image> build_benchmark_patterns(const UploadBenchmarkCase& benchmark_case) {
  const int count = benchmark_case.pattern_count();
  std::vector<Image> patterns;
  patterns.reserve(static_cast<std::size_t>(count));
  if (benchmark_case.content_type() == "high_compressibility") {
    for (int i = 0; i < count; ++i) {
      Image image(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
      // Width cycles over 8 steps and height over 6, so 24 consecutive patterns have 24 different
      // sizes. Pattern 9, for example, is 160 + 1 * 40 = 200 wide and 120 + 3 * 30 = 210 high.
      const int width = 160 + (i % 8) * 40;
      const int height = 120 + (i % 6) * 30;
      // The corner moves with i and wraps at the array size minus the rectangle size, which keeps
      // the rectangle inside the array. The max with 1 avoids a zero modulus if the two sizes were
      // equal.
      const int x0 = (137 * i) % std::max(1, DMD_WIDTH - width);
      const int y0 = (83 * i) % std::max(1, DMD_HEIGHT - height);
      for (int y = y0; y < y0 + height; ++y) std::fill_n(image.row(y) + x0, width, 255);
      patterns.push_back(std::move(image));
    }
    return patterns;
  }
  // One generator per call, drawn pattern after pattern and row after row; each output word
  // gives 32 pixels, least significant bit first.
  support::MT19937 generator(benchmark_case.random_seed());
  for (int i = 0; i < count; ++i) {
    Image image(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
    for (int y = 0; y < DMD_HEIGHT; ++y) {
      std::uint8_t* row = image.row(y);
      // Each row starts with a fresh word. If the width is no multiple of 32, the spare bits of
      // the last word are dropped, not carried to the next row. Changing this draw order would
      // change the images that a seed stands for.
      for (int x = 0; x < DMD_WIDTH; x += 32) {
        std::uint32_t word = generator.genrand_uint32();
        const int n = std::min(32, DMD_WIDTH - x);
        for (int b = 0; b < n; ++b, word >>= 1) row[x + b] = (word & 1u) ? 255 : 0;
      }
    }
    patterns.push_back(std::move(image));
  }
  return patterns;
}

std::vector<PatternLUTEntry> build_benchmark_entries(const UploadBenchmarkCase& benchmark_case) {
  std::vector<PatternLUTEntry> entries;
  for (int i = 0; i < benchmark_case.pattern_count(); ++i)
    entries.emplace_back(PatternLUTEntryFields{.pattern_index = i,
                                               .exposure_us = benchmark_case.exposure_us(),
                                               .dark_time_us = benchmark_case.dark_time_us(),
                                               .bit_depth = 1,
                                               .led_select = LEDChannel::BLUE,
                                               .trigger_type = TriggerType::INTERNAL,
                                               .clear_after_exposure = false,
                                               .disable_trigger2 = false});
  return entries;
}

std::vector<Map> run_upload_benchmark_case(DLPC900& dmd, const UploadBenchmarkCase& benchmark_case,
                                           const BenchmarkProgress& progress,
                                           const workflow::RunClock& clock) {
  // Both identity reads sit outside the per-run error handling: if one throws, the whole case ends
  // without rows.
  const std::string firmware = dmd.get_firmware_version();
  const std::string dmd_model(to_string(dmd.get_dmd_info().model));
  const int total_runs = benchmark_case.warmup_runs() + benchmark_case.measured_runs();
  auto report = [&](const std::string& stage, int run, int percent) {
    if (progress) progress(stage, run, total_runs, percent);
  };
  auto now_utc = [] { return support::utc_iso_ms(std::chrono::system_clock::now()); };

  std::vector<Map> kept;
  for (int run = 1; run <= total_runs; ++run) {
    // Run numbers cover both phases, but measured ids restart at 1. With one warm-up run of a
    // "24f-high-rle" case, run 1 is "warmup-24f-high-rle-1" and run 2 is
    // "scheme1-24f-high-rle-001".
    const bool warmup = run <= benchmark_case.warmup_runs();
    const std::string run_id = warmup ? format("warmup-%s-%d", benchmark_case.slug(), run)
                                      : format("scheme1-%s-%03d", benchmark_case.slug(),
                                               run - benchmark_case.warmup_runs());
    report("prepare", run, 0);

    Map row = empty_row();
    row.set("run_id", run_id);
    row.set("firmware", firmware);
    row.set("dmd", dmd_model);
    row.set("pattern_count", benchmark_case.pattern_count());
    row.set("content_type", benchmark_case.content_type());
    row.set("compression", benchmark_case.compression());
    row.set("random_seed", benchmark_case.random_seed());
    try {
      // The clock starts before the images are built, so encode_ms covers generating the patterns,
      // building the entries and compiling the sequence.
      const std::int64_t started_ns = clock.now_ns();
      std::vector<std::shared_ptr<const Image>> images;
      for (Image& image : build_benchmark_patterns(benchmark_case))
        images.push_back(std::make_shared<const Image>(std::move(image)));
      const workflow::CompiledOTFSequence compiled = workflow::compile_otf_sequence(
          images, build_benchmark_entries(benchmark_case), true,
          {.encoding_cache = nullptr, .compression_mode = benchmark_case.compression()});
      const double encode_ms =
          std::max(0.0, static_cast<double>(clock.now_ns() - started_ns) / 1'000'000.0);
      row.set("timestamp", now_utc());
      row.set("container_count", static_cast<std::int64_t>(compiled.images.size()));
      row.set("encoded_bytes", compiled.total_bytes());
      row.set("encode_ms", _format_number(encode_ms));

      const workflow::OTFRunResult result = workflow::run_multi_frame_otf(
          dmd, compiled,
          {.progress =
               [&](std::size_t sent, std::size_t total) {
                 // Integer percent: 5 of 8 gives 62. The minimum of 1 avoids dividing by zero when
                 // the total is 0.
                 report("upload", run,
                        static_cast<int>(sent * 100 / std::max<std::size_t>(total, 1)));
               },
           .encode_duration_ms = encode_ms,
           .software_started_ns = started_ns,
           .force_full_upload = true,
           .clock = clock});
      // A run that reused data or sent no bytes would give misleading rates. Throwing inside the
      // try turns it into a failed row without upload figures.
      if (result.reuse_mode != "full_upload" || result.transferred_bytes <= 0)
        throw RuntimeError("formal benchmark did not perform a complete upload");

      const double upload_ms = result.timings.t_usb_ms();
      // Rates use decimal megabytes: 3,000,000 bytes in 1500 ms give 2.000000 MBps, and 48
      // patterns in that time give 32 patterns per second and 31.25 ms each. A zero upload time
      // yields 0 for both rates instead of a division by zero.
      const double upload_s = upload_ms / 1000.0;
      const double patterns = benchmark_case.pattern_count();
      row.set("host_upload_ms", _format_number(upload_ms));
      row.set("ready_ms", _format_number(upload_ms + result.timings.t_validate_ms()));
      row.set("MBps", _format_number(upload_s > 0 ? static_cast<double>(result.transferred_bytes) /
                                                        upload_s / 1'000'000.0
                                                  : 0.0));
      row.set("patterns_s", _format_number(upload_s > 0 ? patterns / upload_s : 0.0));
      row.set("ms_pattern", _format_number(upload_ms / patterns));
      row.set("error_code", 0);
      row.set("result", "success");
    } catch (...) {
      const std::string failure = current_failure_text();
      // Still empty only if the failure came before encoding finished; otherwise the earlier time
      // is kept.
      if (row.at("timestamp").as_text().empty()) row.set("timestamp", now_utc());
      try {
        // This is another exchange with the controller and may fail like the run did. The column
        // is then left empty and the original failure still reaches the row.
        row.set("error_code", dmd.get_error_code());
      } catch (const std::exception& e) {
        logger().debug("Unable to read benchmark error code: %s", e.what());
        row.set("error_code", "");
      }
      row.set("result", "failed: " + failure);
    }
    // Whatever happened, the run must not leave the mirrors lit.
    try {
      // A failed Stop is only logged, so the row keeps its result and the next run still starts.
      dmd.pattern_stop();
      dmd.raise_for_error("stop_after_upload_benchmark");
    } catch (const std::exception& e) {
      logger().warning("Unable to stop the DMD after upload benchmark: %s", e.what());
    }
    // Warm-up rows are dropped even when they record a failure, and "complete" is reported for
    // failed runs too.
    if (!warmup) kept.push_back(std::move(row));
    report("complete", run, 100);
  }
  return kept;
}

std::vector<Map> performance_rows_to_scheme1(const std::vector<Map>& rows,
                                             const Scheme1ConversionOptions& options) {
  std::vector<Map> out;
  out.reserve(rows.size());
  int number = 0;
  for (const Map& sample : rows) {
    ++number;
    const std::string timestamp = text_of(sample.find("timestamp_utc"));
    const std::int64_t pattern_count = count_of(sample, "pattern_count");
    const std::int64_t transferred = count_of(sample, "transferred_bytes");
    const std::optional<double> upload_ms = usable_number(sample.find("t_usb_ms"));
    const std::optional<double> validate_ms = usable_number(sample.find("t_validate_ms"));
    // A zero upload time is usable but cannot be a divisor: with 24 patterns the rates stay empty
    // while ms_pattern is 0.000000.
    const bool upload_nonzero = upload_ms && *upload_ms != 0;

    std::optional<double> ready_ms, mbps, patterns_s, ms_pattern;
    // An upload time without a validation time gives no ready time, since the sum would understate
    // it.
    if (upload_ms && validate_ms) ready_ms = *upload_ms + *validate_ms;
    if (transferred > 0 && upload_nonzero)
      mbps = static_cast<double>(transferred) / (*upload_ms / 1000.0) / 1'000'000.0;
    if (pattern_count > 0 && upload_nonzero)
      patterns_s = static_cast<double>(pattern_count) / (*upload_ms / 1000.0);
    if (pattern_count > 0 && upload_ms)
      ms_pattern = *upload_ms / static_cast<double>(pattern_count);
    // A row from before the reuse mode was recorded was a full upload.
    std::string reuse_mode = text_of(sample.find("reuse_mode"));
    if (reuse_mode.empty()) reuse_mode = "full_upload";

    out.push_back(Map{
        {"timestamp", timestamp},
        {"run_id", format("gui-%04d-%s", number, timestamp)},
        {"firmware", options.firmware},
        {"dmd", options.dmd},
        {"pattern_count", pattern_count},
        {"container_count", count_of(sample, "image_count")},
        {"content_type", options.content_type},
        {"compression", text_of(sample.find("compression_names"))},
        {"random_seed", options.random_seed ? Value(*options.random_seed) : Value("")},
        {"encoded_bytes", count_of(sample, "encoded_bytes")},
        {"encode_ms", number_or_empty(usable_number(sample.find("t_encode_ms")))},
        {"host_upload_ms", number_or_empty(upload_ms)},
        {"usb_ms", ""},
        {"ready_ms", number_or_empty(ready_ms)},
        {"upload_to_light_ms", number_or_empty(usable_number(sample.find("t_first_light_ms")))},
        {"MBps", number_or_empty(mbps)},
        {"patterns_s", number_or_empty(patterns_s)},
        {"ms_pattern", number_or_empty(ms_pattern)},
        {"error_code", 0},
        {"result", "success_" + reuse_mode},
    });
  }
  return out;
}

// Indexes the bus rows completely before copying the results, so one bad bus row rejects the whole
// merge. Bus rows with a blank id, or one that matches no row, are ignored.
std::vector<Map> merge_usbpcap_timings(const std::vector<Map>& rows,
                                       const std::vector<Map>& bus_rows) {
  std::map<std::string, double> usb_by_run;
  for (const Map& bus_row : bus_rows) {
    const std::string run_id = trimmed(text_of(bus_row.find("run_id")));
    if (run_id.empty()) continue;
    if (usb_by_run.contains(run_id))
      throw ValueError(format("duplicate USBPcap run_id: %s", run_id));
    const std::optional<double> usb_ms = usable_number(bus_row.find("usb_ms"));
    if (!usb_ms)
      throw ValueError(format("USBPcap row %s has no valid usb_ms", support::repr_text(run_id)));
    usb_by_run.emplace(run_id, *usb_ms);
  }
  std::vector<Map> merged = rows;
  for (Map& row : merged) {
    const Value* run_id = row.find("run_id");
    // Only bus ids are trimmed; the row's own id is compared as it stands. A row without a text id
    // or a match keeps its usb_ms.
    if (!run_id || !run_id->is_text()) continue;
    if (auto it = usb_by_run.find(run_id->as_text()); it != usb_by_run.end())
      row.set("usb_ms", _format_number(it->second));
  }
  return merged;
}

std::filesystem::path export_upload_benchmark_csv(const std::filesystem::path& path,
                                                  const std::vector<Map>& rows) {
  support::CsvWriter writer({.line_terminator = "\r\n", .byte_order_mark = true});
  std::vector<std::string> fields(UPLOAD_BENCHMARK_CSV_FIELDS.begin(),
                                  UPLOAD_BENCHMARK_CSV_FIELDS.end());
  writer.write_row(fields);
  for (const Map& row : rows) {
    // Looking cells up by name fixes the column order whatever order the row has; extra keys are
    // dropped and absent ones become empty cells.
    for (std::size_t i = 0; i < UPLOAD_BENCHMARK_CSV_FIELDS.size(); ++i)
      fields[i] = text_of(row.find(UPLOAD_BENCHMARK_CSV_FIELDS[i]));
    writer.write_row(fields);
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  support::atomic_write(path, writer.text());
  return path;
}

// Each metric picks its own usable values, so counts can differ: a run that failed during upload
// still contributes encode_ms but no host_upload_ms.
Map summarize_upload_benchmark(const std::vector<Map>& rows,
                               const std::vector<std::string>& metrics) {
  Map summary;
  for (const std::string& metric : metrics) {
    std::vector<double> values;
    for (const Map& row : rows)
      if (const std::optional<double> v = usable_number(row.find(metric))) values.push_back(*v);
    // Leaving the metric out also protects the divisions by n and the min and max lookups, which
    // need at least one value.
    if (values.empty()) continue;
    const double n = static_cast<double>(values.size());
    double sum = 0;
    for (double v : values) sum += v;
    const double mean = sum / n;
    double variance = 0;
    for (double v : values) variance += (v - mean) * (v - mean);
    // Divides by n, not n - 1: values 2 and 4 have mean 3, variance 1 and stddev 1, so cv_percent
    // is about 33.3.
    const double stddev = std::sqrt(variance / n);
    summary.set(metric, Map{{"count", static_cast<std::int64_t>(values.size())},
                            {"min", *std::min_element(values.begin(), values.end())},
                            {"mean", mean},
                            {"median", percentile(values, 50)},
                            {"p95", percentile(values, 95)},
                            {"max", *std::max_element(values.begin(), values.end())},
                            {"stddev", stddev},
                            {"cv_percent", mean == 0 ? 0.0 : stddev / mean * 100.0}});
  }
  return summary;
}

}  // namespace dlpc900
