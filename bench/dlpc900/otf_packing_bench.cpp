// Packing a sequence's patterns into composites: the bulk of every sequence compile, run on the
// device worker while the operator waits. Cold: an empty encoding cache, so every composite is
// built and encoded; warm: the same patterns again, so only the content keys are computed.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "dlpc900/image.hpp"
#include "dlpc900/otf_packing.hpp"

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

void pack(benchmark::State& state, bool warm) {
  const int count = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  const Patterns& input = patterns(count, depth > 1);
  const std::vector<int> depths(count, depth);
  dlpc900::OTFEncodingCache cache;
  if (warm) dlpc900::pack_otf_pattern_images(input, depths, {.encoding_cache = &cache});
  for (auto _ : state) {
    if (!warm) cache.clear();
    benchmark::DoNotOptimize(
        dlpc900::pack_otf_pattern_images(input, depths, {.encoding_cache = &cache}));
  }
  state.SetBytesProcessed(state.iterations() * count * std::int64_t{DMD_WIDTH} * DMD_HEIGHT);
}

void BM_PackOTFPatternsCold(benchmark::State& state) { pack(state, false); }
void BM_PackOTFPatternsWarm(benchmark::State& state) { pack(state, true); }

BENCHMARK(BM_PackOTFPatternsCold)
    ->Args({24, 1})
    ->Args({96, 1})
    ->Args({400, 1})
    ->Args({50, 8})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackOTFPatternsWarm)
    ->Args({24, 1})
    ->Args({96, 1})
    ->Args({400, 1})
    ->Args({50, 8})
    ->Unit(benchmark::kMillisecond);

}  // namespace
