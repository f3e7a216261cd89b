// The sequence page of the shown window with the large project: 400 rows over 400 distinct
// patterns of 50 ROIs each. Timed as the operator waits: from one action until the event loop is
// idle, paints included.
// - BM_ShownSequenceWheelNotch400: one wheel notch down over the table, each over rows not shown
//   before (cells are made once per row); first notch, median and worst beside the mean.
// - BM_ShownSequenceHalftoneSwitch400: the grey-level strategy combo set to spatial halftone (and,
//   untimed, back to native); first switch beside the repeats.
// Peak RSS is reported beside each.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/gui/pages.hpp"
#include "shown_window.hpp"

namespace sequence_window_bench {
namespace {

namespace pm = dlpc900::pattern_model;
using dlpc900::PatternLUTEntry;
using dlpc900::PatternLUTEntryFields;
using dlpc900::bench::ShownWindow;
using dlpc900::support::Map;
using Clock = std::chrono::steady_clock;

constexpr int PATTERNS = 400;
constexpr int ROIS_PER_PATTERN = 50;

std::vector<pm::PatternPtr> distinct_patterns() {
  std::vector<pm::PatternPtr> patterns;
  for (int p = 0; p < PATTERNS; ++p) {
    std::vector<pm::ROIPtr> rois;
    for (int r = 0; r < ROIS_PER_PATTERN; ++r) {
      const std::int64_t x = 60 + (r % 10) * 180 + p % 97;
      const std::int64_t y = 80 + (r / 10) * 200 + p % 31;
      std::shared_ptr<pm::ROI> roi;
      if (r % 2)
        roi = std::make_shared<pm::ROI>(
            "circle", Map{{"cx", x}, {"cy", y}, {"radius", std::int64_t(30 + (r + p) % 17)}});
      else
        roi = std::make_shared<pm::ROI>("rect", Map{{"x", x - 40},
                                                    {"y", y - 30},
                                                    {"w", std::int64_t(60 + p % 40)},
                                                    {"h", std::int64_t(60)}});
      roi->gray_value = 40 + (r * 37 + p) % 216;
      rois.push_back(roi);
    }
    patterns.push_back(
        std::make_shared<pm::Pattern>("图案 " + std::to_string(p + 1), std::move(rois)));
  }
  return patterns;
}

std::vector<PatternLUTEntry> distinct_rows() {
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < PATTERNS; ++i)
    rows.emplace_back(PatternLUTEntryFields{
        .pattern_index = i, .exposure_us = 20000 + 10 * i, .dark_time_us = (i % 4) * 250});
  return rows;
}

// The shown window holding the large project, on the sequence page, idle.
void load_project(ShownWindow& window) {
  window->editor->replace_patterns(distinct_patterns());
  window->sequence->set_entries(distinct_rows());
  window->tabs->setCurrentWidget(window->sequence);
  window.settle();
  // The rows end with the last one current; the operator drags the table back to its top.
  window->sequence->table->verticalScrollBar()->setValue(0);
  window.settle();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Figures of a run: the first sample apart, then median and worst of the rest.
void report(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  state.counters["first_ms"] = samples.front();
  std::vector<double> repeats(samples.begin() + 1, samples.end());
  if (!repeats.empty()) {
    std::sort(repeats.begin(), repeats.end());
    state.counters["median_ms"] = repeats[repeats.size() / 2];
    state.counters["worst_ms"] = repeats.back();
  }
  state.counters["peak_rss_mib"] = dlpc900::bench::peak_rss_mib();
}

// One notch of a mouse wheel over the middle of the table, delivered as the platform's wheel
// events are: to the widget under the pointer, then up its parents while it is ignored. (Qt passes
// only the platform's own wheel events on to parents.)
void wheel_notch(QTableWidget& table) {
  QWidget* viewport = table.viewport();
  const QPoint local(viewport->width() / 3, viewport->height() / 2);
  QWidget* target = viewport->childAt(local);
  if (!target) target = viewport;
  QPoint at = target->mapFrom(viewport, local);
  const QPoint global = viewport->mapToGlobal(local);
  for (QWidget* widget = target; widget; widget = widget->parentWidget()) {
    QWheelEvent event(at, global, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
    if (event.isAccepted() || widget->isWindow()) break;
    at = widget->mapToParent(at);
  }
}

void BM_ShownSequenceWheelNotch400(benchmark::State& state) {
  ShownWindow window;
  load_project(window);
  QTableWidget& table = *window->sequence->table;
  std::vector<double> samples;
  for (auto _ : state) {
    const int before = table.verticalScrollBar()->value();
    const Clock::time_point start = Clock::now();
    wheel_notch(table);
    window.settle();
    const double ms = ms_since(start);
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
    if (table.verticalScrollBar()->value() == before) {
      state.SkipWithError("the table did not scroll");
      break;
    }
  }
  report(state, samples);
}
// Each notch scrolls three rows: 100 notches stay within the 400 rows.
BENCHMARK(BM_ShownSequenceWheelNotch400)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

void BM_ShownSequenceHalftoneSwitch400(benchmark::State& state) {
  ShownWindow window;
  load_project(window);
  QComboBox& mode = *window->sequence->intensity_mode_combo;
  const int halftone = mode.findData(QStringLiteral("spatial_halftone"));
  const int native = mode.findData(QStringLiteral("native"));
  std::vector<double> samples;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    mode.setCurrentIndex(halftone);
    window.settle();
    const double ms = ms_since(start);
    state.SetIterationTime(ms / 1000.0);
    samples.push_back(ms);
    mode.setCurrentIndex(native);
    window.settle();
  }
  report(state, samples);
}
BENCHMARK(BM_ShownSequenceHalftoneSwitch400)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);

}  // namespace
}  // namespace sequence_window_bench
