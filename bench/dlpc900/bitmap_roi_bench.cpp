/*
 * Times connected-component labelling and ROI extraction on synthetic DMD-sized images. The inputs
 * are built before each timing loop, so only the library call is measured. A checkerboard stresses
 * the labelling, while a grid of shapes is either thresholded first or passed whole to the
 * extraction. The hover benchmark draws its own outlines and grows one region from a fixed seed.
 */
#include <benchmark/benchmark.h>

#include <cmath>

#include "dlpc900/bitmap_roi.hpp"
#include "dlpc900/image.hpp"

namespace {

using dlpc900::support::Image;
using dlpc900::support::ImageMode;

// Every other pixel on, offset by one on odd rows: 960 runs per row, 1,036,800 in all.
Image checkerboard() {
  Image img(dlpc900::DMD_WIDTH, dlpc900::DMD_HEIGHT, ImageMode::Bit1);
  for (int y = 0; y < img.height(); ++y)
    for (int x = (y & 1); x < img.width(); x += 2) img.row(y)[x] = 255;
  return img;
}

// A typical projected bitmap: a grid of 12 x 8 cells of varied shape (discs, rings, bars) on a
// dark background with a faint gray gradient, in DMD space.
Image typical_bitmap() {
  Image img(dlpc900::DMD_WIDTH, dlpc900::DMD_HEIGHT, ImageMode::L);
  // The gradient peaks at (1919 + 1079) / 60 = 49, below the 128 used by BM_LabelTypicalBitmap, so
  // there only the shapes stand above the threshold.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.row(y)[x] = static_cast<std::uint8_t>((x + y) / 60);
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 12; ++col) {
      // Radii run from 30 to 54 against a spacing of 150 by 130, so shapes never touch and stay
      // inside the frame. Row 1, column 2 gives r = 30 + 13 = 43 and, as 3 % 3 is 0, a plain disc.
      const int cx = 100 + col * 150, cy = 80 + row * 130, r = 30 + (row * 7 + col * 3) % 25;
      switch ((row + col) % 3) {
        case 0:
          fill_disc(img, cx, cy, r, 220);
          break;
        case 1:
          fill_disc(img, cx, cy, r, 200);
          // Painting the half-radius disc with 0 after the larger one turns it into a ring; the
          // order matters.
          fill_disc(img, cx, cy, r / 2, 0);
          break;
        default:
          fill_rect(img, cx - r, cy - 8, cx + r, cy + 8, 240);
          break;
      }
    }
  return img;
}

// Lit pixels meet only at corners, so with 4-connectivity every run stays a component of its own
// and no labels merge.
void BM_LabelCheckerboard4(benchmark::State& state) {
  const Image board = checkerboard();
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::_label_runs(board, 4));
}
BENCHMARK(BM_LabelCheckerboard4)->Unit(benchmark::kMillisecond);

// With 8-connectivity the same corners join all runs into a single component, which puts the load
// on merging.
void BM_LabelCheckerboard8(benchmark::State& state) {
  const Image board = checkerboard();
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::_label_runs(board, 8));
}
BENCHMARK(BM_LabelCheckerboard8)->Unit(benchmark::kMillisecond);

void BM_LabelTypicalBitmap(benchmark::State& state) {
  const Image mask = dlpc900::threshold_bitmap(typical_bitmap(), 128);
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::_label_runs(mask, 8));
}
BENCHMARK(BM_LabelTypicalBitmap)->Unit(benchmark::kMillisecond);

// The whole analysis the bitmap-to-ROI dialog runs with its default settings.
void BM_ExtractTypicalBitmap(benchmark::State& state) {
  const Image bitmap = typical_bitmap();
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::extract_bitmap_roi_components(bitmap, {}));
}
BENCHMARK(BM_ExtractTypicalBitmap)->Unit(benchmark::kMillisecond);

// Uses the same bitmap as BM_ExtractTypicalBitmap, so the difference between the two is what the
// three radii cost.
void BM_ExtractTypicalBitmapMorphology(benchmark::State& state) {
  const Image bitmap = typical_bitmap();
  const dlpc900::BitmapROIExtractionConfig config{
      .opening_radius = 3, .closing_radius = 3, .smoothing_radius = 2};
  for (auto _ : state)
    benchmark::DoNotOptimize(dlpc900::extract_bitmap_roi_components(bitmap, config));
}
BENCHMARK(BM_ExtractTypicalBitmapMorphology)->Unit(benchmark::kMillisecond);

// The canvas's enclosed-region hover: 4-connected region of the inverted outline drawing.
void BM_SeededRegionHover(benchmark::State& state) {
  Image outline(dlpc900::DMD_WIDTH, dlpc900::DMD_HEIGHT, ImageMode::Bit1);
  outline.fill(255);
  for (int i = 0; i < 40; ++i) {
    const int cx = 100 + (i % 10) * 180, cy = 150 + (i / 10) * 250;
    // Half-degree steps move at most about 0.8 pixel on a 70 by 90 ellipse, so the outline has no
    // gaps a 4-connected fill could leak through.
    for (int a = 0; a < 720; ++a) {
      const double t = a * 3.14159265358979 / 360;
      outline.set(cx + static_cast<int>(70 * std::cos(t)), cy + static_cast<int>(90 * std::sin(t)),
                  0);
    }
    // The line reaches 10 pixels past the ellipse on both sides, splitting it into two closed
    // halves.
    dlpc900::support::draw_line(outline, cx - 80, cy, cx + 80, cy, 0);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(dlpc900::seeded_component_mask(outline, {460, 110}));
}
BENCHMARK(BM_SeededRegionHover)->Unit(benchmark::kMillisecond);

}  // namespace
