/*
 * Times the steps that turn a pattern's shapes and photos into pixels: rasterising polygon, mask
 * and stroke ROIs, encoding and decoding mask payloads, and rendering a projected photo. Inputs
 * are synthetic and built before the timed loop, so the loop holds only the call under test. The
 * decode and photo benchmarks depend on caches that outlive a call: some fill them first to
 * measure hits, others change the payload or the file's modification time to force the work again.
 */
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <utime.h>

#include <QTemporaryDir>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/pattern_model/projected_layer.hpp"
#include "dlpc900/pattern_model/roi.hpp"

namespace {

using dlpc900::pattern_model::ROI;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;
using dlpc900::support::List;
using dlpc900::support::Map;
namespace pm = dlpc900::pattern_model;

// Random pixels leave the mask codec little to compress, the opposite of typical_frame; a
// different seed gives a different payload.
Image noise_frame(unsigned seed) {
  std::mt19937 rng(seed);
  Image f(1920, 1080, ImageMode::Bit1);
  for (std::size_t i = 0; i < f.size_bytes(); ++i) f.data()[i] = (rng() & 1) ? 255 : 0;
  return f;
}

// A typical operator mask: a disc and a bar, about 200 x 200 pixels; `shift` varies its shape.
Image typical_frame(int shift) {
  Image f(1920, 1080, ImageMode::Bit1);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      // The shift moves the disc right and also enlarges it. With shift 0 the centre is (800, 500)
      // and the radius 90; with shift 65 they are (865, 500) and 155. The bar below only moves,
      // and x % 7 makes its lower edge ragged.
      const int dx = x - 800 - shift, dy = y - 500;
      if (dx * dx + dy * dy <= (90 + shift) * (90 + shift) ||
          (x >= 700 + shift && x < 900 + shift && y >= 620 && y < 640 + (x % 7)))
        f.row(y)[x] = 255;
    }
  return f;
}

void BM_GeometryMaskPolygon400(benchmark::State& state) {
  List vertices;
  for (int i = 0; i < 400; ++i) {
    const double a = 2 * std::numbers::pi * i / 400;
    // Alternating radii make a star of 200 spikes, so the outline turns sharply at every vertex.
    // Vertex 0 lies at (1210, 540) and vertex 100 at (960, 765); the factor 0.9 keeps the spikes
    // within 450 rows of the centre.
    const double r = i % 2 ? 500 : 250;
    vertices.push_back(
        List{std::int64_t(960 + r * std::cos(a)), std::int64_t(540 + 0.9 * r * std::sin(a))});
  }
  ROI roi("polygon", Map{{"vertices", vertices}});
  roi.rotation_deg = 17;
  for (auto _ : state) benchmark::DoNotOptimize(roi.geometry_mask());
}
BENCHMARK(BM_GeometryMaskPolygon400)->Unit(benchmark::kMillisecond);

void BM_GeometryMaskRotatedMask(benchmark::State& state) {
  Image f(1920, 1080, ImageMode::Bit1);
  // Cells of 9 x 7 pixels, two of every three lit along a row of cells, give the turned mask many
  // inner edges instead of one solid block.
  for (int y = 300; y < 700; ++y)
    for (int x = 600; x < 1200; ++x) f.row(y)[x] = ((x / 9 + y / 7) % 3) ? 255 : 0;
  ROI roi("mask", pm::_encode_mask_params(f));
  roi.rotation_deg = 30;
  for (auto _ : state) benchmark::DoNotOptimize(roi.geometry_mask());
}
BENCHMARK(BM_GeometryMaskRotatedMask)->Unit(benchmark::kMillisecond);

void BM_WideStroke(benchmark::State& state) {
  std::vector<pm::PointF> points;
  // A sine curve from x = 200 to 1695, about 1.6 waves between rows 240 and 840. The loop then
  // builds the mask parameters from these points anew each time, for a stroke width of 25 or 101.
  for (int i = 0; i < 300; ++i) points.push_back({200 + i * 5.0, 540 + 300 * std::sin(i / 30.0)});
  for (auto _ : state)
    benchmark::DoNotOptimize(pm::_stroke_roi_params(points, double(state.range(0)), "freehand"));
}
void BM_GeometryMaskWideStroke(benchmark::State& state) {
  std::vector<pm::PointF> points;
  for (int i = 0; i < 300; ++i) points.push_back({200 + i * 5.0, 540 + 300 * std::sin(i / 30.0)});
  // The stroke is encoded once, outside the loop, so only making the mask is timed; comparing 0
  // with 30 degrees shows what the turn costs.
  ROI roi("mask", pm::_stroke_roi_params(points, 101, "freehand"));
  roi.rotation_deg = double(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(roi.geometry_mask());
}
BENCHMARK(BM_GeometryMaskWideStroke)
    ->Arg(0)
    ->Arg(30)
    ->ArgNames({"deg"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WideStroke)->Arg(25)->Arg(101)->Unit(benchmark::kMillisecond);

void BM_MaskEncode(benchmark::State& state) {
  const Image f = state.range(0) ? noise_frame(1) : typical_frame(0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Map m = pm::_encode_mask_params(f);
    bytes = m.at("data").as_text().size();
  }
  state.counters["base64_bytes"] = double(bytes);
}
BENCHMARK(BM_MaskEncode)->Arg(0)->Arg(1)->ArgNames({"noise"})->Unit(benchmark::kMillisecond);

// Decodes more distinct payloads than the cache holds, so every decode inflates.
void BM_MaskDecodeUncached(benchmark::State& state) {
  std::vector<Map> payloads;
  // The payloads are used in a fixed round, and 66 is just above the cache's 64 entries. With 64
  // or fewer, they could all stay cached and the loop would measure hits.
  for (int i = 0; i < 66; ++i)
    payloads.push_back(
        pm::_encode_mask_params(state.range(0) ? noise_frame(unsigned(i)) : typical_frame(i)));
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(pm::_mask_image_from_params(payloads[i++ % payloads.size()]));
}
BENCHMARK(BM_MaskDecodeUncached)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"noise"})
    ->Unit(benchmark::kMillisecond);

void BM_MaskDecodeCached(benchmark::State& state) {
  const Map p = pm::_encode_mask_params(typical_frame(0));
  for (auto _ : state) benchmark::DoNotOptimize(pm::_mask_image_from_params(p));
}
BENCHMARK(BM_MaskDecodeCached);

// Owns a 12-megapixel gray PNG in a temporary directory. The directory is deleted with the object,
// so the object must outlive every render that reads the path.
struct PhotoFile {
  QTemporaryDir dir;
  std::string path;
  PhotoFile() {
    path = dir.filePath("photo.png").toStdString();
    Image img(4000, 3000, ImageMode::L);
    // The sum wraps to a byte: x = 300, y = 5 gives 297 + 18 = 315, stored as 59.
    for (int y = 0; y < 3000; ++y)
      for (int x = 0; x < 4000; ++x) img.row(y)[x] = std::uint8_t((x ^ y) + x / 16);
    dlpc900::support::write_image(img, path);
  }
};

pm::ProjectedImageLayer fitted(const std::string& path) {
  pm::ProjectedImageLayer l;
  l.path = path;
  // The height limits the fit: 1080 / 3000 = 0.36, and 4000 * 0.36 = 1440.
  return l;  // width 0: the centred fit, 1440 x 1080, Lanczos
}

void BM_LanczosLayerFirstRender(benchmark::State& state) {
  // Static, because the library may call a benchmark function several times and writing the photo
  // is slow; it is written once, before the timed loop.
  static PhotoFile photo;
  std::int64_t tick = 1'700'000'000;
  for (auto _ : state) {
    // Keeps the change of the file's time out of the measurement. utimbuf holds whole seconds, so
    // the tick must advance by at least one to be seen as a change.
    state.PauseTiming();
    const utimbuf times{tick, tick};  // a new modification time is a new file identity
    ++tick;
    utime(photo.path.c_str(), &times);
    state.ResumeTiming();
    benchmark::DoNotOptimize(pm::_render_image_layer(fitted(photo.path)));
  }
}
BENCHMARK(BM_LanczosLayerFirstRender)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LanczosLayerCached(benchmark::State& state) {
  static PhotoFile photo;
  const auto layer = fitted(photo.path);
  // Fills the cache, so that the loop does not include the first decode and resize.
  pm::_render_image_layer(layer);
  for (auto _ : state) benchmark::DoNotOptimize(pm::_render_image_layer(layer));
}
BENCHMARK(BM_LanczosLayerCached)->Unit(benchmark::kMillisecond);

// A photo turned by a non-right angle: every frame pixel the turned photo covers is a bicubic
// sample of the cached resize. CPU time is that of the whole process (the shared pixel workers).
void BM_RotatedPhotoLayer(benchmark::State& state) {
  static PhotoFile photo;
  auto layer = fitted(photo.path);
  layer.rotation_deg = double(state.range(0));
  // Set before the first render below, so that what it caches belongs to the same layer settings
  // the loop uses.
  layer.resampling = state.range(1) ? "lanczos" : "nearest";
  pm::_render_image_layer(layer);  // decodes and resizes once
  for (auto _ : state) benchmark::DoNotOptimize(pm::_render_image_layer(layer));
}
BENCHMARK(BM_RotatedPhotoLayer)
    ->ArgNames({"deg", "lanczos"})
    ->Args({15, 1})
    ->Args({15, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
