// The run estimate and the dose line are computed on the GUI thread before every sequence run and
// after every sequence edit: measured here at the table's limit, 400 rows over 400 distinct
// patterns of 50 ROIs each.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dlpc900/sequence_safety.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
using dlpc900::PatternLUTEntry;

struct Scene {
  std::vector<pm::PatternPtr> patterns;
  std::vector<PatternLUTEntry> rows;
  std::vector<dlpc900::domain::OpticalCalibration> calibrations;
  dlpc900::OpticalContext optics;

  Scene() {
    for (int p = 0; p < 400; ++p) {
      std::vector<pm::ROIPtr> rois;
      for (int r = 0; r < 50; ++r) {
        const int x = (r % 10) * 180 + p % 40;
        const int y = (r / 10) * 200 + p / 40;
        rois.push_back(std::make_shared<pm::ROI>(
            "circle", dlpc900::support::Map{{"cx", x + 60}, {"cy", y + 60}, {"radius", 40}}));
      }
      patterns.push_back(std::make_shared<pm::Pattern>("P", std::move(rois)));
      rows.emplace_back(dlpc900::PatternLUTEntryFields{.pattern_index = p, .exposure_us = 10000});
    }
    dlpc900::domain::OpticalCalibration c;
    c.calibration_id = "blue";
    c.bit_depth = 1;
    c.points = {{0, 0.0}, {255, 2.0}};
    c.projected_pixel_pitch_um = 7.56;
    c.verified = true;
    calibrations.push_back(c);
    optics = {&calibrations, "blue"};
  }
};

void BM_EstimateSequenceSafety(benchmark::State& state) {
  const Scene scene;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        dlpc900::estimate_sequence_safety(scene.patterns, scene.rows, {}, true, scene.optics, 0.0));
}
BENCHMARK(BM_EstimateSequenceSafety)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SequenceOpticalSummary(benchmark::State& state) {
  const Scene scene;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        dlpc900::sequence_optical_summary(scene.patterns, scene.rows, {}, scene.optics));
}
BENCHMARK(BM_SequenceOpticalSummary)->Unit(benchmark::kMillisecond);

}  // namespace
