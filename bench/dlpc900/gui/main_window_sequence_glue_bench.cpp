// The filmstrip's forced refresh in the main window: 50 patterns of 50 ROIs each, every one
// referenced by a sequence row, rendered again as after a strategy change or an editor edit
// burst; and a 400-row sequence poured into the window's page as a project opens, with the
// window answering every change the page announces.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QStandardPaths>
#include <memory>
#include <vector>

#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
using dlpc900::PatternLUTEntry;
using dlpc900::PatternLUTEntryFields;
using dlpc900::support::Map;

constexpr int PATTERNS = 50;
constexpr int ROIS_PER_PATTERN = 50;

std::vector<pm::PatternPtr> referenced_patterns() {
  std::vector<pm::PatternPtr> patterns;
  for (int p = 0; p < PATTERNS; ++p) {
    std::vector<pm::ROIPtr> rois;
    for (int r = 0; r < ROIS_PER_PATTERN; ++r) {
      const std::int64_t x = 60 + (r % 10) * 180 + p;
      const std::int64_t y = 80 + (r / 10) * 200;
      if (r % 2)
        rois.push_back(std::make_shared<pm::ROI>(
            "circle", Map{{"cx", x}, {"cy", y}, {"radius", std::int64_t(40 + r % 7)}}));
      else
        rois.push_back(std::make_shared<pm::ROI>(
            "rect",
            Map{{"x", x - 40}, {"y", y - 30}, {"w", std::int64_t(90)}, {"h", std::int64_t(60)}}));
    }
    patterns.push_back(
        std::make_shared<pm::Pattern>("Pattern " + std::to_string(p + 1), std::move(rois)));
  }
  return patterns;
}

void BM_ForcedFilmstripRefresh(benchmark::State& state) {
  // Settings and application data of the window stay out of the user's own folders.
  QStandardPaths::setTestModeEnabled(true);
  dlpc900::gui::MainWindow window({.auto_connect = false});
  window.editor->replace_patterns(referenced_patterns());
  std::vector<PatternLUTEntry> rows;
  for (int p = 0; p < PATTERNS; ++p)
    rows.emplace_back(PatternLUTEntryFields{.pattern_index = p, .exposure_us = 20000});
  window.sequence->set_entries(rows);
  for (auto _ : state) {
    window._refresh_sequence_pattern_previews(true);
    benchmark::DoNotOptimize(window.sequence->pattern_preview_images().size());
  }
  state.counters["thumbnails"] =
      static_cast<double>(window.sequence->pattern_preview_images().size());
}
BENCHMARK(BM_ForcedFilmstripRefresh)->Unit(benchmark::kMillisecond);

void BM_WindowSetEntries400(benchmark::State& state) {
  QStandardPaths::setTestModeEnabled(true);
  dlpc900::gui::MainWindow window({.auto_connect = false});
  window.editor->replace_patterns(referenced_patterns());
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 400; ++i)
    rows.emplace_back(PatternLUTEntryFields{.pattern_index = i % PATTERNS,
                                            .exposure_us = 20000 + 10 * i,
                                            .dark_time_us = (i % 4) * 250,
                                            .bit_depth = i % 7 == 3 ? 8 : 1,
                                            .invert_pattern = i % 11 == 5});
  // The project opens while the operator looks at the sequence page.
  window.resize(1600, 1000);
  window.show();
  window.tabs->setCurrentWidget(window.sequence);
  QApplication::processEvents();
  for (auto _ : state) {
    window.sequence->set_entries(rows);
    QApplication::processEvents();
    state.PauseTiming();
    window.sequence->clear_all_rows();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowSetEntries400)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
