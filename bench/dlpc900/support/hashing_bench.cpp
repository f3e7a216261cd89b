#include <benchmark/benchmark.h>

#include <vector>

#include "dlpc900/support/hashing.hpp"

namespace {

void BM_Sha256Raster(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::support::sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Raster)->Arg(259200)->Arg(6220848);

}  // namespace
