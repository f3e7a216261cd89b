/*
 * Times the conversion of one gray frame into binary output, by spatial halftoning with each of
 * three algorithms and by temporal PWM with 8 or 16 slots; the frame is built before the timed
 * loop.
 */
#include <benchmark/benchmark.h>

#include "dlpc900/intensity.hpp"

namespace {

using dlpc900::HalftoneAlgorithm;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

// A full DMD frame with a horizontal gray ramp, so that every level occurs.
Image gray_frame() {
  Image image(1920, 1080, ImageMode::L);
  // Integer division spreads 1920 columns over 256 levels: x = 0 gives 0, x = 960 gives 127, and
  // only x = 1919 reaches 255.
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) image.row(y)[x] = static_cast<std::uint8_t>(x * 255 / 1919);
  return image;
}

void BM_SpatialHalftone(benchmark::State& state) {
  const Image frame = gray_frame();
  const auto algorithm = static_cast<HalftoneAlgorithm>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::spatial_halftone(frame, algorithm));
}
BENCHMARK(BM_SpatialHalftone)
    ->Arg(static_cast<int>(HalftoneAlgorithm::BAYER_8X8))
    ->Arg(static_cast<int>(HalftoneAlgorithm::BAYER_4X4))
    ->Arg(static_cast<int>(HalftoneAlgorithm::FLOYD_STEINBERG))
    ->Unit(benchmark::kMillisecond);

void BM_TemporalPwmFrames(benchmark::State& state) {
  const Image frame = gray_frame();
  const int slots = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::temporal_pwm_frames(frame, slots));
}
BENCHMARK(BM_TemporalPwmFrames)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
