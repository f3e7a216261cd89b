#include <benchmark/benchmark.h>

#include "dlpc900/upload_benchmark.hpp"

namespace {

// Building the content is part of every measured run's encode_ms: 24 DMD-size patterns.
void BM_BuildBenchmarkPatterns24(benchmark::State& state) {
  const dlpc900::UploadBenchmarkCase benchmark_case(
      {.pattern_count = 24,
       .content_type = state.range(0) ? "low_compressibility" : "high_compressibility",
       .compression = "rle"});
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::build_benchmark_patterns(benchmark_case));
  state.SetLabel(state.range(0) ? "low" : "high");
}
BENCHMARK(BM_BuildBenchmarkPatterns24)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
