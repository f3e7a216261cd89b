/*
 * Times bright-point detection on a calibration grid rendered once, with seeded noise in its dark
 * pixels.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "dlpc900/domain/registration.hpp"

namespace {

using dlpc900::domain::detect_bright_points;
using dlpc900::domain::generate_calibration_points;
using dlpc900::domain::render_calibration_pattern;
using dlpc900::support::Image;

// A 4096 x 3000 camera image of a 32 x 24 target grid (radius 8) over noise below the threshold.
void BM_DetectBrightPoints4096x3000(benchmark::State& state) {
  const auto grid = generate_calibration_points(32, 24, 4096, 3000, 100, 100);
  Image image = render_calibration_pattern(grid, 4096, 3000, 8);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(0, 120);
  std::uint8_t* p = image.data();
  // Only pixels the pattern left at 0 receive noise, at most 120, so the background stays under
  // the threshold of 200 and the targets keep their rendered brightness.
  for (size_t i = 0; i < image.size_bytes(); ++i)
    if (p[i] == 0) p[i] = static_cast<std::uint8_t>(noise(rng));
  for (auto _ : state) {
    auto points =
        detect_bright_points(image, {.threshold = 200, .min_area = 12, .max_points = 3072});
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_DetectBrightPoints4096x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
