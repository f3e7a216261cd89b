#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dlpc900/programming.hpp"

namespace {

// The dry run the maintenance page runs on the GUI thread: 48 DMD rasters (259,200 bytes each)
// at the pattern base, guards, 512-byte chunking and the local checksum.
void BM_BurnToFlashDryRun48Rasters(benchmark::State& state) {
  dlpc900::BurnPlan plan{dlpc900::PATTERN_FLASH_START, std::vector<std::uint8_t>(48 * 259200)};
  for (std::size_t i = 0; i < plan.data.size(); ++i)
    plan.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::int64_t progress = 0;
  const dlpc900::BurnOptions options{
      .progress_callback = [&](std::int64_t done, std::int64_t) { progress = done; }};
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::burn_to_flash(nullptr, plan, options));
  benchmark::DoNotOptimize(progress);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plan.data.size()));
}
BENCHMARK(BM_BurnToFlashDryRun48Rasters)->Unit(benchmark::kMillisecond);

}  // namespace
