/*
 * Times saving and loading experiment projects as YAML, both whole and stage by stage, on a
 * generated plan of large polygons and on a 400-pattern plan. The whole-file benchmarks go through
 * a temporary file and report peak memory beside the time. The stage benchmarks first derive every
 * input in a chain, from plan to dictionary to text to parsed value, and then time the one stage
 * chosen by the benchmark argument.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "dlpc900/experiment.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/yaml.hpp"
#include "plan_400_400.hpp"

namespace {

namespace fs = std::filesystem;
using dlpc900::ExperimentPlan;
using dlpc900::pattern_model::Pattern;
using dlpc900::pattern_model::ROI;
using dlpc900::support::List;
using dlpc900::support::Map;

// 40 patterns of 100 polygon ROIs with 90 vertices each, plus a full sequence table: just under
// the 20 MiB bound once written.
ExperimentPlan synthetic_plan() {
  ExperimentPlan plan;
  plan.name = "synthetic";
  for (int p = 0; p < 40; ++p) {
    auto pattern = std::make_shared<Pattern>("pattern " + std::to_string(p));
    for (int r = 0; r < 100; ++r) {
      // Centres are 170 by 90 pixels apart and the radius is 40, so neighbouring polygons do not
      // overlap; the last one is centred at (1630, 910).
      const double cx = 100 + (r % 10) * 170, cy = 100 + (r / 10) * 90, radius = 40;
      List vertices;
      for (int v = 0; v < 90; ++v) {
        const double a = v * 2 * M_PI / 90;
        // Vertices are rounded to whole pixels: for r = 0 and v = 0 the point is (140, 100).
        vertices.push_back(List{std::int64_t(std::lround(cx + radius * std::cos(a))),
                                std::int64_t(std::lround(cy + radius * std::sin(a)))});
      }
      auto roi = std::make_shared<ROI>("polygon", Map{{"vertices", std::move(vertices)}});
      roi->name = "ROI " + std::to_string(r);
      roi->validate();
      pattern->rois.push_back(roi);
    }
    plan.patterns.push_back(pattern);
  }
  for (int i = 0; i < 400; ++i) {
    dlpc900::PatternLUTEntryFields f;
    // The 400 rows cycle through the 40 patterns, ten rows for each; row 41 shows pattern 1.
    f.pattern_index = i % 40;
    f.exposure_us = 10000;
    plan.entries.emplace_back(f);
  }
  return plan;
}

// Linux reports ru_maxrss in KiB, hence the single division. It is the high-water mark of the
// whole process and never falls, so a benchmark that stays below an earlier peak shows no growth.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// The process id keeps concurrent runs apart. Within one process the benchmarks share this path,
// so each removes the file when it is done.
fs::path bench_file() {
  return fs::temp_directory_path() /
         ("quorvel-experiment-bench-" + std::to_string(::getpid()) + ".yaml");
}

void BM_SaveProject20MiB(benchmark::State& state) {
  ExperimentPlan plan = synthetic_plan();
  const fs::path path = bench_file();
  // Taken after the plan is built, so the growth leaves out the plan's own memory.
  const double rss_before = peak_rss_mib();
  for (auto _ : state) dlpc900::save_yaml(plan, path);
  // The size has to be read before the file is removed below.
  state.counters["file_MiB"] = double(fs::file_size(path)) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
  fs::remove(path);
}
BENCHMARK(BM_SaveProject20MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadProject20MiB(benchmark::State& state) {
  const fs::path path = bench_file();
  {
    // The plan lives only in this block and is destroyed before loading starts, though its peak is
    // already part of rss_before.
    ExperimentPlan plan = synthetic_plan();
    dlpc900::save_yaml(plan, path);
  }
  const double rss_before = peak_rss_mib();
  const auto factory = dlpc900::default_pattern_factory();
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::load_yaml(path, factory));
  state.counters["file_MiB"] = double(fs::file_size(path)) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - rss_before;
  fs::remove(path);
}
BENCHMARK(BM_LoadProject20MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// The stages of a save and a load, to see where the time goes.
void BM_ProjectStages(benchmark::State& state) {
  ExperimentPlan plan = synthetic_plan();
  const auto factory = dlpc900::default_pattern_factory();
  // Each value here is the input of a later stage, prepared outside the loop so that a stage is
  // timed without the ones before it.
  dlpc900::support::Value doc(dlpc900::to_dict(plan));
  const std::string text = dlpc900::support::emit_yaml(doc);
  const dlpc900::support::Value parsed = dlpc900::support::parse_yaml(text);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(dlpc900::to_dict(plan));
        break;
      case 1:
        benchmark::DoNotOptimize(dlpc900::support::emit_yaml(doc));
        break;
      case 2:
        benchmark::DoNotOptimize(dlpc900::support::parse_yaml(text));
        break;
      default:
        benchmark::DoNotOptimize(dlpc900::from_dict(parsed, factory));
    }
  }
  // The labels must stay in the order of the cases above. Indexing is unchecked, and DenseRange(0,
  // 3) keeps it within the four entries.
  state.SetLabel(std::array{"to_dict", "emit_yaml", "parse_yaml", "from_dict"}[state.range(0)]);
}
BENCHMARK(BM_ProjectStages)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

namespace {

// The stages of opening and saving the 400-row project of 400 distinct 50-ROI patterns.
void BM_ProjectStages400(benchmark::State& state) {
  ExperimentPlan plan = dlpc900::bench::plan_400_400();
  const auto factory = dlpc900::default_pattern_factory();
  const dlpc900::support::Value doc(dlpc900::to_dict(plan));
  const std::string text = dlpc900::support::emit_yaml(doc);
  const dlpc900::support::Value parsed = dlpc900::support::parse_yaml(text);
  const fs::path file = bench_file();
  // Only the load_yaml stage reads this file, but it is written for every argument and removed
  // after the loop.
  dlpc900::save_yaml(plan, file);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(dlpc900::support::parse_yaml(text));
        break;
      case 1:
        benchmark::DoNotOptimize(dlpc900::from_dict(parsed, factory));
        break;
      case 2:
        benchmark::DoNotOptimize(dlpc900::to_dict(plan));
        break;
      case 3:
        benchmark::DoNotOptimize(dlpc900::support::emit_yaml(doc));
        break;
      case 4:
        benchmark::DoNotOptimize(dlpc900::_checked_project_text(plan, "bench.yaml"));
        break;
      case 5:
        benchmark::DoNotOptimize(dlpc900::load_yaml(file, factory));
        break;
      default:
        benchmark::DoNotOptimize(dlpc900::support::utf8_error(text));
    }
  }
  fs::remove(file);
  // Decimal megabytes, unlike the MiB counters.
  state.counters["text_MB"] = double(text.size()) / 1e6;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  // Seven labels in case order, matching DenseRange(0, 6); a new stage needs a case, a label and a
  // wider range.
  state.SetLabel(std::array{"parse_yaml", "from_dict", "to_dict", "emit_yaml", "checked text",
                            "load_yaml", "utf8 check"}[state.range(0)]);
}
BENCHMARK(BM_ProjectStages400)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
