// The session page's hot paths in a long session (ROI samples in 20 series, 10,000 events): the
// 500 ms tick when nothing changed, the re-render after one new record (a marker event or one more
// ROI sample) at 100,000 and 1,000,000 samples, and one paint of the ROI trace plot.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTabWidget>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/gui/session_tab.hpp"
#include "dlpc900/performance.hpp"

namespace {

using dlpc900::OTFPerformanceLog;
using dlpc900::domain::SessionRecorder;
using dlpc900::gui::ROITracePlot;
using dlpc900::gui::SessionTab;

constexpr int SERIES = 20;
constexpr int EVENTS = 10'000;

void record_roi_sample(SessionRecorder& recorder, int i) {
  const int series = i % SERIES;
  recorder.record_roi_sample({.pattern_name = "图案",
                              .roi_name = "细胞 " + std::to_string(series),
                              .value = series + std::sin(i * 0.001),
                              .unit = "ΔF/F0",
                              .source = "camera_measured:GCaMP",
                              .timeline_ms = (i / SERIES) * 10.0});
}

// Built once per size: the benchmarks share it (the re-render benchmarks only add records).
const std::shared_ptr<SessionRecorder>& long_session(int roi_samples) {
  static std::map<int, std::shared_ptr<SessionRecorder>> sessions;
  auto& shared = sessions[roi_samples];
  if (!shared) {
    shared = std::make_shared<SessionRecorder>();
    shared->start({.project_path = "/data/long.yaml"});
    for (int i = 1; i < EVENTS; ++i)
      shared->record_event(
          "otf", "upload_and_start_succeeded",
          {.details = {{"job_kind", "single_frame"},
                       {"transferred_bytes", 259'200},
                       {"performance", dlpc900::support::Map{{"t_usb_ms", 12.0 + i % 7},
                                                             {"software_total_ms", 20.0}}}}});
    for (int i = 0; i < roi_samples; ++i) record_roi_sample(*shared, i);
  }
  return shared;
}

struct Page {
  explicit Page(int roi_samples)
      : recorder(long_session(roi_samples)), log(std::make_shared<OTFPerformanceLog>()) {
    page = std::make_unique<SessionTab>(recorder, std::filesystem::path(), log,
                                        dlpc900::SessionRecordingPolicy{});
    page->resize(1280, 860);
    page->show();
    QApplication::processEvents();
  }
  std::shared_ptr<SessionRecorder> recorder;
  std::shared_ptr<OTFPerformanceLog> log;
  std::unique_ptr<SessionTab> page;
};

void BM_SessionTickUnchanged(benchmark::State& state) {
  Page p(100'000);
  p.page->refresh();
  for (auto _ : state) p.page->refresh();
}
BENCHMARK(BM_SessionTickUnchanged)->Unit(benchmark::kMicrosecond);

// One record and the refresh that shows it, out of line so that a profiler can count them alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*record_and_refresh*').
[[gnu::noinline]] void marker_record_and_refresh(Page& p) {
  p.recorder->record_event("marker", "tick");
  p.page->refresh();
}
[[gnu::noinline]] void roi_record_and_refresh(Page& p, int i) {
  record_roi_sample(*p.recorder, i);
  p.page->refresh();
}

// Argument: the session's ROI sample count.
void BM_SessionRerenderAfterOneRecord(benchmark::State& state) {
  Page p(static_cast<int>(state.range(0)));
  for (auto _ : state) marker_record_and_refresh(p);
}
BENCHMARK(BM_SessionRerenderAfterOneRecord)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The record is one more ROI sample: a table row, a plot sample, the plot's ranges and summary.
void BM_SessionRerenderAfterOneROISample(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  Page p(samples);
  int next = samples;
  roi_record_and_refresh(p, next++);
  for (auto _ : state) roi_record_and_refresh(p, next++);
}
BENCHMARK(BM_SessionRerenderAfterOneROISample)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

void BM_ROITracePlotPaint(benchmark::State& state) {
  const auto recorder = long_session(100'000);
  ROITracePlot plot;
  plot.set_samples(recorder->snapshot().roi_samples);
  plot.resize(1200, 320);
  QImage image(plot.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    plot.render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_ROITracePlotPaint)->Unit(benchmark::kMillisecond);

// One ROI followed for a long session: a single series of 2^20 samples; the plot takes in one
// more sample.
void BM_ROITracePlotOneSeriesTakingInOneMore(benchmark::State& state) {
  constexpr std::size_t SAMPLES = std::size_t{1} << 20;
  dlpc900::domain::RecordList<dlpc900::domain::ROITraceSample> list;
  auto sample = [](std::size_t i) {
    return dlpc900::domain::ROITraceSample{.timeline_ms = static_cast<double>(i) * 10.0,
                                           .pattern_name = "图案",
                                           .roi_name = "细胞",
                                           .value = std::sin(static_cast<double>(i) * 0.001),
                                           .unit = "ΔF/F0"};
  };
  for (std::size_t i = 0; i < SAMPLES; ++i) list.push_back(sample(i));
  ROITracePlot plot;
  plot.set_samples(dlpc900::gui::ROISamples(list.view()));
  std::size_t next = SAMPLES;
  for (auto _ : state) {
    list.push_back(sample(next++));
    plot.append_samples(dlpc900::gui::ROISamples(list.view()));
  }
}
BENCHMARK(BM_ROITracePlotOneSeriesTakingInOneMore)->Unit(benchmark::kMicrosecond);

}  // namespace
