/*
 * Times the per-frame fluorescence analysis, and the box filter alone, on 2048 x 2048 images. One
 * analyzer is built from 50 disc masks and a two-wavelength configuration, then fed two prepared
 * frames in turn under a rising frame index, so anything it keeps between frames carries through
 * the run. Wall-clock time is the measure that decides the iteration count, with CPU time taken
 * for the whole process.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dlpc900/domain/fluorescence.hpp"

namespace {

using dlpc900::domain::FluorescenceAnalyzer;
using dlpc900::domain::FluorescenceProcessingConfig;
using dlpc900::domain::FluorescenceRegion;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

// Frames, region masks and the filter buffer all take their side length from here, which keeps
// them the same size.
constexpr int kSize = 2048;

// A 16-bit camera frame: noisy background with a soft bright spot per region.
Image camera_frame(unsigned seed) {
  Image frame(kSize, kSize, ImageMode::I16);
  // A fixed seed gives the same frame on every run, so results stay comparable.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(900, 1100);
  for (int y = 0; y < kSize; ++y) {
    std::uint16_t* row = frame.row_as<std::uint16_t>(y);
    for (int x = 0; x < kSize; ++x) {
      int v = noise(rng);
      // Raises whole 256 x 256 blocks whose column and row add up to a multiple of 3, such as (0,
      // 0) and (1, 2). The largest value, 1100 + 8000 = 9100, fits in 16 bits.
      if (((x / 256) + (y / 256)) % 3 == 0) v += 8000;
      row[x] = static_cast<std::uint16_t>(v);
    }
  }
  return frame;
}

// 50 discs of radius 60 on a 10 x 5 grid.
std::vector<FluorescenceRegion> regions() {
  std::vector<FluorescenceRegion> out;
  for (int i = 0; i < 50; ++i) {
    // The last disc, i = 49, is centred at (1900, 1800) and ends at (1960, 1860), so the unchecked
    // mask writes below stay inside the frame.
    const int cx = 100 + (i % 10) * 200, cy = 200 + (i / 10) * 400;
    Image mask(kSize, kSize, ImageMode::L);
    for (int y = cy - 60; y <= cy + 60; ++y)
      for (int x = cx - 60; x <= cx + 60; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 3600) mask.row(y)[x] = 255;
    out.emplace_back("ROI " + std::to_string(i + 1), std::move(mask));
  }
  return out;
}

// Arguments: low and high preview percentiles, and the helper threads (-1: one fewer than the
// cores, at most 7; 0: the calling thread alone, the figure for one core).
void BM_AnalyzeFrame2048x2048(benchmark::State& state) {
  FluorescenceProcessingConfig config;
  config.metric = "delta_f_over_f";
  config.background_mode = "constant";
  config.background_constant = 100.0;
  config.fiber_depixelation_radius = 2;
  config.box_filter_radius = 3;
  config.contrast_low_percentile = static_cast<double>(state.range(0));
  config.contrast_high_percentile = static_cast<double>(state.range(1));
  config.wavelengths = {"488", "561"};
  FluorescenceAnalyzer analyzer(config, regions(), nullptr, static_cast<int>(state.range(2)));
  // Two different frames alternate, so consecutive calls never see identical pixels.
  const Image frames[2] = {camera_frame(1), camera_frame(2)};
  std::int64_t index = 0;
  for (auto _ : state) {
    auto result = analyzer.analyze(frames[index % 2], {.frame_index = index});
    benchmark::DoNotOptimize(result.points.data());
    ++index;
  }
  // kIsRate divides the iteration count by the elapsed time, which gives frames per second.
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// CPU time is that of the whole process, all worker threads together.
BENCHMARK(BM_AnalyzeFrame2048x2048)
    ->ArgNames({"low", "high", "helpers"})
    ->Args({0, 100, 0})
    ->Args({1, 99, 0})
    ->Args({0, 100, -1})
    ->Args({1, 99, -1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Arguments 1 and 64 show how far the cost depends on the filter size.
void BM_BoxFilter2048x2048(benchmark::State& state) {
  std::vector<float> samples(static_cast<size_t>(kSize) * kSize, 1000.0f);
  // Declared outside the loop so that one scratch buffer serves all iterations.
  std::vector<float> scratch;
  for (auto _ : state) {
    dlpc900::domain::box_filter(samples, kSize, kSize, static_cast<int>(state.range(0)), scratch);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_BoxFilter2048x2048)
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
