#include <benchmark/benchmark.h>

#include "dlpc900/collaboration.hpp"

namespace {

// One sign-in costs one PIN verification on the GUI thread: one scrypt run (N 16384, r 8, p 1,
// about 16 MiB of working memory).
void BM_VerifyPin(benchmark::State& state) {
  const dlpc900::WorkspaceAccount account =
      dlpc900::create_account("Bench", dlpc900::WorkspaceRole::OPERATOR, "246813");
  for (auto _ : state) benchmark::DoNotOptimize(account.verify_pin("246813"));
}
BENCHMARK(BM_VerifyPin)->Unit(benchmark::kMillisecond);

}  // namespace
