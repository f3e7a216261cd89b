// The device worker's compile of a sequence run, as the window submits it: a Grid Scan of 400
// one-rectangle patterns, one 1-bit row each, rendered, packed and encoded. Cold: a fresh encoding
// cache, as in a fresh process; warm: the same run again with the window's cache, as when the
// operator presses Run a second time. Beside the time: the first compile of the process apart
// from the repeats, the peak resident memory the compile added and what it still holds after.
//
//   taskset -c 0,1 build/quorvel_bench --benchmark_filter=BM_EditorCompileGridScan400/0
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <optional>

#include "dlpc900/editor_runs.hpp"
#include "dlpc900/pattern_model/scan.hpp"
#include "grid_scan_400.hpp"
#include "memory_probe.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
namespace memory = dlpc900::bench::memory;
using dlpc900::PatternLUTEntry;
using dlpc900::PatternLUTEntryFields;

// As the editor's Grid Scan makes them: one pattern per rectangle, named after it.
const dlpc900::PatternSnapshot& grid_scan_400() {
  static const dlpc900::PatternSnapshot patterns = [] {
    dlpc900::PatternSnapshot out;
    const pm::GridScanArgs& args = dlpc900::bench::GRID_SCAN_400;
    for (const pm::ROI& roi : pm::generate_grid_scan_rois(args))
      out.push_back(std::make_shared<const pm::Pattern>(
          roi.name, std::vector<pm::ROIPtr>{std::make_shared<pm::ROI>(roi)}));
    return out;
  }();
  return patterns;
}

// The sequence page's rows for appended scan patterns: 50 ms, 1-bit, cleared after exposure.
std::vector<PatternLUTEntry> grid_scan_rows() {
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 400; ++i)
    rows.emplace_back(PatternLUTEntryFields{
        .pattern_index = i, .exposure_us = 50000, .bit_depth = 1, .clear_after_exposure = true});
  return rows;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_EditorCompileGridScan400(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  const dlpc900::PatternSnapshot& patterns = grid_scan_400();
  const std::vector<PatternLUTEntry> rows = grid_scan_rows();
  // Only the first compile of the process is a fresh process's compile.
  static std::map<bool, double> first_ms;
  auto cache = std::make_unique<dlpc900::OTFEncodingCache>();
  dlpc900::EditorRunOptions options;
  options.repeat = true;
  options.encoding_cache = cache.get();
  if (warm) (void)dlpc900::compile_editor_sequence(patterns, rows, options);

  const double resident_before = memory::resident_mib();
  memory::reset_peak();
  std::int64_t images = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      cache = std::make_unique<dlpc900::OTFEncodingCache>();
      options.encoding_cache = cache.get();
      state.ResumeTiming();
    }
    const auto started = std::chrono::steady_clock::now();
    {
      const auto compiled = dlpc900::compile_editor_sequence(patterns, rows, options);
      images = static_cast<std::int64_t>(compiled.images.size());
      benchmark::DoNotOptimize(compiled.total_bytes());
    }
    const double took = ms_since(started);
    if (!first_ms.contains(warm)) first_ms[warm] = took;
  }
  state.counters["first_ms"] = first_ms[warm];
  state.counters["composites"] = static_cast<double>(images);
  state.counters["peak_added_MiB"] = memory::peak_mib() - resident_before;
  state.counters["held_after_MiB"] = memory::resident_mib() - resident_before;
}
BENCHMARK(BM_EditorCompileGridScan400)
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
