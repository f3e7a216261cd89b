// Sequence compiles, run on the device worker while the operator waits: content keys of every
// pattern, bit-plane packing, composite encoding and the device rows. Cold: an empty encoding
// cache, so every composite is built and encoded; warm: the same sequence again, so only the
// content keys are computed and the composites come from the cache.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "dlpc900/image.hpp"
#include "dlpc900/workflow_multi_frame.hpp"

namespace {

using dlpc900::DMD_HEIGHT;
using dlpc900::DMD_WIDTH;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;
using Patterns = std::vector<std::shared_ptr<const Image>>;

// A stimulation design: a handful of discs and rectangles, as ROI patterns usually are.
std::shared_ptr<const Image> design(unsigned seed, bool gray) {
  std::mt19937 rng(seed);
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::L);
  for (int i = 0; i < 12; ++i) {
    const int x = rng() % DMD_WIDTH, y = rng() % DMD_HEIGHT;
    const auto value = static_cast<std::uint8_t>(gray ? 30 + rng() % 226 : 255);
    if (i % 2)
      dlpc900::support::fill_disc(frame, x, y, 20 + rng() % 80, value);
    else
      dlpc900::support::fill_rect(frame, x, y, x + 20 + rng() % 200, y + 20 + rng() % 150, value);
  }
  return dlpc900::support::share(std::move(frame));
}

const Patterns& patterns(int count, bool gray) {
  static std::map<std::pair<int, bool>, Patterns> made;
  auto& p = made[{count, gray}];
  if (p.empty())
    for (int i = 0; i < count; ++i) p.push_back(design(1000 * gray + i, gray));
  return p;
}

void compile(benchmark::State& state, bool warm) {
  const int count = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const Patterns& input = patterns(count, depth > 1);
  std::vector<dlpc900::PatternLUTEntry> rows;
  for (int i = 0; i < count; ++i)
    rows.emplace_back(dlpc900::PatternLUTEntryFields{
        .pattern_index = i, .exposure_us = depth == 1 ? 1000 : 5000, .bit_depth = depth});
  dlpc900::OTFEncodingCache cache;
  const auto run = [&] {
    return dlpc900::workflow::compile_otf_sequence(input, rows, true, {.encoding_cache = &cache});
  };
  if (warm) run();
  for (auto _ : state) {
    if (!warm) cache.clear();
    benchmark::DoNotOptimize(run());
  }
  state.SetBytesProcessed(state.iterations() * count * std::int64_t{DMD_WIDTH} * DMD_HEIGHT);
}

void BM_CompileOTFSequenceCold(benchmark::State& state) { compile(state, false); }
void BM_CompileOTFSequenceWarm(benchmark::State& state) { compile(state, true); }

BENCHMARK(BM_CompileOTFSequenceCold)
    ->Args({24, 1})
    ->Args({96, 1})
    ->Args({400, 1})
    ->Args({50, 8})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileOTFSequenceWarm)
    ->Args({24, 1})
    ->Args({96, 1})
    ->Args({400, 1})
    ->Args({50, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace
