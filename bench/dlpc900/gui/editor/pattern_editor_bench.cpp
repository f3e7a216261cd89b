// The pattern page's list rebuild, which runs after every edit and click: 400 ROIs, the primary
// covered by many upper ROIs, so the selection-state update also computes the coverage message.
// Goal: within one 60 Hz frame (16 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <memory>

#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/pattern_model/pattern.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
using dlpc900::support::Map;

// A 1200 x 700 primary under 21 x 19 overlapping tiles that cover it completely: the coverage
// test has to look at every pixel of it.
pm::PatternPtr covered_pattern() {
  std::vector<pm::ROIPtr> rois;
  rois.push_back(
      std::make_shared<pm::ROI>("rect", Map{{"x", 200}, {"y", 150}, {"w", 1200}, {"h", 700}}));
  for (int row = 0; row < 19; ++row)
    for (int col = 0; col < 21; ++col)
      rois.push_back(std::make_shared<pm::ROI>(
          "rect", Map{{"x", 200 + 58 * col}, {"y", 150 + 37 * row}, {"w", 60}, {"h", 40}}));
  return std::make_shared<pm::Pattern>("Pattern 1", std::move(rois));
}

void BM_RoiListRebuildWith400RoisAndCoverage(benchmark::State& state) {
  dlpc900::gui::PatternEditor editor;
  editor.resize(1500, 950);
  editor.replace_patterns({covered_pattern()});
  editor.canvas->set_selected_index(0);
  QApplication::processEvents();
  if (editor.canvas->selected_roi_coverage_message().isEmpty())
    state.SkipWithError("the primary is not covered");
  for (auto _ : state) editor._refresh_roi_list();
}
BENCHMARK(BM_RoiListRebuildWith400RoisAndCoverage)->Unit(benchmark::kMillisecond);

}  // namespace
