// The pattern page's list rebuild, which runs after every edit and click: 400 ROIs, the primary
// covered by many upper ROIs, so the selection-state update also computes the coverage message.
// Goal: within one 60 Hz frame (16 ms).
//
// The page in the window at its opening size, as the operator meets it: the page opened from its
// tab, and the image transform group opened and closed with the image tool (the columns lay
// their rows out again, the left one with the tall group). Each is timed from the click until
// the event loop is idle, paints included; the first run is reported apart from the repeats, and
// the peak resident memory beside them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "../shown_window.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/image.hpp"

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

using dlpc900::bench::peak_rss_mib;
using dlpc900::bench::ShownWindow;

// Times `action` until idle; the first run goes to the "first_ms" counter.
template <class Action, class Undo>
void time_page_until_idle(benchmark::State& state, ShownWindow& window, Action action, Undo undo) {
  double first_ms = -1.0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    action();
    window.settle();
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    state.SetIterationTime(ms / 1e3);
    if (first_ms < 0) first_ms = ms;
    state.PauseTiming();
    undo();
    window.settle();
    state.ResumeTiming();
  }
  state.counters["first_ms"] = first_ms;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_PatternPageOpenedAtTheOpeningSize(benchmark::State& state) {
  ShownWindow window;
  time_page_until_idle(
      state, window, [&] { window->tabs->setCurrentWidget(window->editor); },
      [&] { window->tabs->setCurrentWidget(window->home); });
}
BENCHMARK(BM_PatternPageOpenedAtTheOpeningSize)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PatternPageImageTransformGroupToggled(benchmark::State& state) {
  ShownWindow window;
  QTemporaryDir folder;
  const std::string picture = folder.filePath(QStringLiteral("checker.png")).toStdString();
  dlpc900::support::Image image(640, 360, dlpc900::support::ImageMode::L);
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) image.row(y)[x] = std::uint8_t((x / 40 + y / 40) % 2 ? 255 : 0);
  dlpc900::support::write_image(image, picture);
  dlpc900::gui::PatternEditor& editor = *window->editor;
  window->tabs->setCurrentWidget(&editor);
  if (editor.import_pattern_images({QString::fromStdString(picture)}) != 1 ||
      !editor.tool_buttons.at(QStringLiteral("source"))->isEnabled()) {
    state.SkipWithError("the image was not imported");
    return;
  }
  window.settle();
  time_page_until_idle(
      state, window, [&] { editor.tool_buttons.at(QStringLiteral("source"))->click(); },
      [&] { editor.tool_buttons.at(QStringLiteral("select"))->click(); });
}
BENCHMARK(BM_PatternPageImageTransformGroupToggled)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
