#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "mixed_pattern.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
using dlpc900::bench::mixed_pattern;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;
using dlpc900::support::List;
using dlpc900::support::Map;
using pm::Pattern;
using pm::ROI;
using pm::ROIPtr;

// Patterns whose masks together outnumber the 64-entry payload cache, rendered in turn, so every
// mask is decoded again; with one pattern every payload stays cached.
std::vector<Pattern> pattern_pool(int count, bool cached) {
  std::vector<Pattern> pool;
  const int masks_per_pattern = std::clamp(count / 5, 1, 60);
  const int patterns = cached ? 1 : std::max(1, 72 / masks_per_pattern + 1);
  for (int i = 0; i < patterns; ++i) pool.push_back(mixed_pattern(count, unsigned(i)));
  return pool;
}

void BM_PatternToIntensityImage(benchmark::State& state) {
  const auto pool = pattern_pool(int(state.range(0)), state.range(1) != 0);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pool[i++ % pool.size()].to_intensity_image());
}
BENCHMARK(BM_PatternToIntensityImage)
    ->ArgNames({"rois", "cached"})
    ->Args({0, 1})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Args({400, 1})
    ->Args({400, 0})
    ->Unit(benchmark::kMillisecond);

void BM_PatternToRaster(benchmark::State& state) {
  const auto pool = pattern_pool(int(state.range(0)), state.range(1) != 0);
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        pool[i++ % pool.size()].to_raster(dlpc900::OutputOrientation::ROTATE_180));
}
BENCHMARK(BM_PatternToRaster)
    ->ArgNames({"rois", "cached"})
    ->Args({0, 1})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Args({400, 1})
    ->Args({400, 0})
    ->Unit(benchmark::kMillisecond);

// 50 ROIs over a photographic layer (1600 x 1200, Lanczos, rotated), its resize cached.
void BM_PatternToRasterProjectedLayer(benchmark::State& state) {
  QTemporaryDir dir;
  Image photo(1600, 1200, ImageMode::L);
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 1600; ++x) photo.row(y)[x] = std::uint8_t((x * 7 + y * 3 + x * y) & 255);
  pm::ProjectedImageLayer layer;
  layer.path = dir.filePath("photo.png").toStdString();
  dlpc900::support::write_image(photo, layer.path, "PNG");
  layer.rotation_deg = state.range(0);
  Pattern p = mixed_pattern(50, 0);
  p.add_image_layer(layer);
  benchmark::DoNotOptimize(p.to_raster());  // the first render decodes and resizes
  for (auto _ : state) benchmark::DoNotOptimize(p.to_raster());
}
// CPU time is that of the whole process: a turned layer is painted by the shared pixel workers.
BENCHMARK(BM_PatternToRasterProjectedLayer)
    ->ArgName("rotation")
    ->Arg(0)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// 50 ROIs of which three large ones form a live union.
void BM_PatternToRasterLiveBoolean(benchmark::State& state) {
  Pattern p = mixed_pattern(50, 0);
  for (int k = 0; k < 3; ++k)
    p.rois.push_back(
        std::make_shared<ROI>("circle", Map{{"cx", 700 + 150 * k}, {"cy", 540}, {"radius", 260}}));
  p.set_live_boolean("union", {50, 51, 52});
  for (auto _ : state) benchmark::DoNotOptimize(p.to_raster());
}
BENCHMARK(BM_PatternToRasterLiveBoolean)->Unit(benchmark::kMillisecond);

// The effective ROI list itself, which encodes the combined mask payload.
void BM_PatternRoisForRenderLiveBoolean(benchmark::State& state) {
  Pattern p = mixed_pattern(50, 0);
  for (int k = 0; k < 3; ++k)
    p.rois.push_back(
        std::make_shared<ROI>("circle", Map{{"cx", 700 + 150 * k}, {"cy", 540}, {"radius", 260}}));
  p.set_live_boolean("union", {50, 51, 52});
  for (auto _ : state) benchmark::DoNotOptimize(p.rois_for_render());
}
BENCHMARK(BM_PatternRoisForRenderLiveBoolean)->Unit(benchmark::kMillisecond);

// The preview of a full gray frame (every level in vertical strips) under each strategy.
void BM_PatternIntensityPreview(benchmark::State& state) {
  Pattern p("ramp");
  for (int i = 0; i < 256; ++i)
    p.rois.push_back(std::make_shared<ROI>(
        "rect", Map{{"x", i * 1920 / 256}, {"y", 0}, {"w", 1920 / 256 + 1}, {"h", 1080}}));
  for (int i = 0; i < 256; ++i) p.rois[std::size_t(i)]->gray_value = i;
  dlpc900::IntensityOutputConfig config;
  switch (state.range(0)) {
    case 0:
      config.mode = dlpc900::IntensityOutputMode::SPATIAL_HALFTONE;
      config.halftone_algorithm = dlpc900::HalftoneAlgorithm::BAYER_8X8;
      break;
    case 1:
      config.mode = dlpc900::IntensityOutputMode::SPATIAL_HALFTONE;
      config.halftone_algorithm = dlpc900::HalftoneAlgorithm::FLOYD_STEINBERG;
      break;
    default:
      config.mode = dlpc900::IntensityOutputMode::TEMPORAL_PWM;
      config.pwm_slots = 8;
      break;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        p.to_intensity_preview(config, std::nullopt, dlpc900::OutputOrientation::ROTATE_180));
}
BENCHMARK(BM_PatternIntensityPreview)
    ->ArgName("bayer8_fs_pwm8")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

// A snapshot for another thread: every ROI copied, pixel data shared.
void BM_PatternCopy(benchmark::State& state) {
  const Pattern p = mixed_pattern(int(state.range(0)), 0);
  for (auto _ : state) {
    Pattern copy = p;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PatternCopy)->Arg(50)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
