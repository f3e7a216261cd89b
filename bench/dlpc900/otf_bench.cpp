// The optimised On-The-Fly encoder runs on the GUI thread on every encoding-cache miss.
#include <benchmark/benchmark.h>

#include <random>

#include "dlpc900/image.hpp"
#include "dlpc900/otf.hpp"

namespace {

using dlpc900::DMD_HEIGHT;
using dlpc900::DMD_WIDTH;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

// The seed fixes the random stream, so one seed repeats its design within a build. Odd steps draw
// discs and even steps rectangles, 25 of each; later shapes may overlap earlier ones.
Image roi_design(unsigned seed) {
  std::mt19937 rng(seed);
  Image frame = dlpc900::solid_field();
  for (int i = 0; i < 50; ++i) {
    const int x = rng() % DMD_WIDTH, y = rng() % DMD_HEIGHT;
    if (i % 2)
      dlpc900::support::fill_disc(frame, x, y, 20 + rng() % 60, 255);
    else
      dlpc900::support::fill_rect(frame, x, y, x + 20 + rng() % 150, y + 20 + rng() % 100, 255);
  }
  return frame;
}

// The kind is the benchmark's argument and also the index into kNames, so a new case needs a name
// at the same position and a wider DenseRange. Numbers outside 0 to 3 fall to the random frame.
Image frame_for(int kind) {
  switch (kind) {
    case 0:
      return dlpc900::solid_field();
    case 1:
      return dlpc900::add_circle(dlpc900::solid_field(), 960, 540, 100);
    case 2:
      return roi_design(1);
    case 3: {
      Image f = dlpc900::solid_field();
      for (int y = 0; y < DMD_HEIGHT; ++y)
        for (int x = 1; x < DMD_WIDTH; x += 2) f.row(y)[x] = 255;
      return f;
    }
    default: {
      std::mt19937 rng(5);
      Image f = dlpc900::solid_field();
      // One random bit decides each whole byte, so neighbouring pixels are unrelated and long runs
      // are rare.
      for (std::size_t i = 0; i < f.size_bytes(); ++i) f.data()[i] = (rng() & 1) ? 255 : 0;
      return f;
    }
  }
}

const char* kNames[] = {"all_off", "disc_200px", "rois_50", "alternating_columns", "random"};

void BM_EncodeSingleBitOptimized(benchmark::State& state) {
  const Image frame = frame_for(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = dlpc900::encode_single_bit_pattern_optimized(frame);
    bytes = encoded.blob().size();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSingleBitOptimized)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// 24 bit planes, each its own 50-ROI design, packed into one composite.
void BM_Encode24BitOptimized(benchmark::State& state) {
  Image composite(DMD_WIDTH, DMD_HEIGHT, ImageMode::RGB);
  for (int plane = 0; plane < 24; ++plane) {
    const Image bits = roi_design(100 + plane);
    // Planes 0 to 7 go to the last byte of a pixel, 8 to 15 to the middle one and 16 to 23 to the
    // first. Plane 10 gives byte 2 - 1 = 1 and bit 2, so it sets the value 4 there.
    const int byte = 2 - plane / 8, bit = plane % 8;
    // Byte i of the one-channel design is pixel i, which starts at 3 * i in the composite; this
    // holds only while both images store their rows without padding.
    for (std::size_t i = 0; i < bits.size_bytes(); ++i)
      if (bits.data()[i]) composite.data()[3 * i + byte] |= static_cast<std::uint8_t>(1 << bit);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = dlpc900::encode_24bit_pattern_optimized(composite);
    bytes = encoded.blob().size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetLabel("composite_24_planes");
  state.counters["blob_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode24BitOptimized)->Unit(benchmark::kMillisecond);

// Times both directions together, on the same design as the rois_50 case of the encoder.
void BM_RasterRoundTrip(benchmark::State& state) {
  const Image frame = roi_design(1);
  for (auto _ : state) {
    auto raster = dlpc900::to_dmd_raster(frame);
    benchmark::DoNotOptimize(dlpc900::from_dmd_raster(raster));
  }
}
BENCHMARK(BM_RasterRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
