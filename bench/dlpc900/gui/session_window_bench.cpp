// The session page in the window as the program starts it (virtual board, auto-connect,
// recovery), shown at 1320 x 900 with its "ROI 曲线" view open, in a session at an experiment's
// real length: ROI samples in 20 series as the fluorescence page records them, and 10,000 upload
// events. Every figure runs from the action to an idle event loop, the page's tick and the paints
// it causes included:
//   - one event, or one ROI sample, recorded at 100,000 and 1,000,000 samples;
//   - a 2,000 samples/s stream for 10 s at 1,000,000 samples (samples kept, worst stall);
//   - a session grown to 1,000,000 samples at 20,000 samples/s (wall time against the 50 s of
//     recording, stalls, peak resident memory with the checkpoints the page writes meanwhile);
//   - switching to the session page at 1,000,000 samples;
//   - the tick after a Run recorded its planned timelines (400 rows, 400 patterns of 50 ROIs);
//   - the heap of the record lists over an 8-hour session with a checkpoint capture every 5 s.
// Peak resident memory is that of the whole process: run one benchmark per process to read it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/gui/session_tab.hpp"
#include "shown_window.hpp"

namespace session_window_bench {

namespace pm = dlpc900::pattern_model;
using dlpc900::bench::peak_rss_mib;
using dlpc900::bench::ShownWindow;
using dlpc900::domain::SessionRecorder;
using Clock = std::chrono::steady_clock;

constexpr int SERIES = 20;
constexpr int EVENTS = 10'000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paints of one widget, counted.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// One ROI sample as the fluorescence page records a frame's point: sample `i` belongs to frame
// i / SERIES and series i % SERIES.
void record_roi_sample(SessionRecorder& recorder, std::int64_t i) {
  const std::int64_t frame = i / SERIES;
  const auto series = static_cast<int>(i % SERIES);
  recorder.record_roi_sample({.pattern_name = "图案",
                              .roi_name = "细胞 " + std::to_string(series),
                              .value = series + std::sin(static_cast<double>(i) * 0.001),
                              .unit = "ΔF/F0",
                              .source = "camera_measured:GCaMP",
                              .frame_index = frame,
                              .timeline_ms = static_cast<double>(frame) * 10.0,
                              .channel = "GCaMP",
                              .raw_value = 1000.0 + static_cast<double>(series),
                              .pixel_count = 3600,
                              .hardware_timestamp_ns = frame * 10'000'000});
}

void record_upload_events(SessionRecorder& recorder, int count) {
  for (int i = 0; i < count; ++i)
    recorder.record_event(
        "otf", "upload_and_start_succeeded",
        {.details = {{"job_kind", "single_frame"},
                     {"transferred_bytes", 259'200},
                     {"performance", dlpc900::support::Map{{"t_usb_ms", 12.0 + i % 7},
                                                           {"software_total_ms", 20.0}}}}});
}

// The window on the session page's ROI view, a session started by the operator.
struct SessionWindow {
  SessionWindow() {
    window->_navigate_to_page(QStringLiteral("session"));
    page().views->setCurrentIndex(2);  // "ROI 曲线"
    window.settle();
    window->_on_start_session();
    window.settle();
  }
  dlpc900::gui::SessionTab& page() { return *window->session_tab; }
  SessionRecorder& recorder() { return *window->_session_recorder; }
  // The page's tick, then the event loop until idle.
  void tick_and_settle() {
    page().refresh();
    window.settle();
  }
  // The session grown to `samples` ROI samples (and the upload events), shown once: that first
  // showing of the whole session is timed apart (`shown_ms`).
  void fill(std::int64_t samples) {
    record_upload_events(recorder(), EVENTS);
    for (std::int64_t i = next; i < samples; ++i) record_roi_sample(recorder(), i);
    next = std::max(next, samples);
    const auto start = Clock::now();
    tick_and_settle();
    shown_ms = ms_since(start);
  }

  ShownWindow window;
  std::int64_t next = 0;  // the next ROI sample's number
  double shown_ms = 0.0;
};

// Per-iteration figures: the first iteration apart, then the median and the worst of the repeats,
// of the whole and of the tick alone.
struct Figures {
  std::vector<double> total, tick;
  void report(benchmark::State& state) const {
    if (total.empty()) return;
    const auto repeats = [](const std::vector<double>& v) {
      return v.size() > 1 ? std::vector<double>(v.begin() + 1, v.end()) : std::vector<double>();
    };
    const std::vector<double> again = repeats(total);
    state.counters["first_ms"] = total.front();
    state.counters["median_ms"] = median(again);
    state.counters["worst_ms"] =
        again.empty() ? 0.0 : *std::max_element(again.begin(), again.end());
    state.counters["tick_ms"] = median(repeats(tick));
    state.counters["peak_rss_mib"] = peak_rss_mib();
  }
};

// One record (`record` adds it) per iteration, the tick, the repaint; the session first filled to
// the benchmark's argument of ROI samples.
template <class Record>
void time_one_record(benchmark::State& state, Record record) {
  SessionWindow w;
  w.fill(state.range(0));
  PaintCounter plot_paints(w.page().roi_plot);
  Figures f;
  for (auto _ : state) {
    const auto start = Clock::now();
    record(w);
    w.page().refresh();
    f.tick.push_back(ms_since(start));
    w.window.settle();
    f.total.push_back(ms_since(start));
    state.SetIterationTime(f.total.back() / 1e3);
  }
  f.report(state);
  state.counters["shown_ms"] = w.shown_ms;
  state.counters["plot_paints"] =
      benchmark::Counter(plot_paints.paints, benchmark::Counter::kAvgIterations);
}

// Argument: the session's ROI sample count. One marker event, the tick, the repaint.
void BM_SessionWindowOneEvent(benchmark::State& state) {
  time_one_record(state, [](SessionWindow& w) { w.recorder().record_event("marker", "tick"); });
}
BENCHMARK(BM_SessionWindowOneEvent)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Argument: the session's ROI sample count. One more ROI sample, the tick, the repaint.
void BM_SessionWindowOneROISample(benchmark::State& state) {
  time_one_record(state, [](SessionWindow& w) { record_roi_sample(w.recorder(), w.next++); });
}
BENCHMARK(BM_SessionWindowOneROISample)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Records frames of SERIES samples from a timer of the GUI thread, the way camera frames reach
// the fluorescence page, for `run_ms`, or until `limit` samples when given; the page's own timer
// takes them in meanwhile. A tick late by a stall is late, not repeated: what a stalled GUI
// thread misses is missed.
struct Stream {
  Stream(SessionWindow& w, int interval_ms, int frames_per_tick) : w(w) {
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(interval_ms);
    QObject::connect(&timer, &QTimer::timeout, [this, frames_per_tick] {
      const double now = ms_since(start);
      worst_gap_ms = std::max(worst_gap_ms, now - last_ms);
      if (now - last_ms > 100.0) ++stalls_over_100ms;
      last_ms = now;
      for (int f = 0; f < frames_per_tick && recorded < limit; ++f)
        for (int s = 0; s < SERIES; ++s, ++recorded)
          record_roi_sample(this->w.recorder(), this->w.next++);
      if (recorded >= limit) loop.quit();
    });
  }
  void run(double run_ms) {
    start = Clock::now();
    last_ms = 0.0;
    timer.start();
    QTimer::singleShot(static_cast<int>(run_ms), &loop, &QEventLoop::quit);
    loop.exec();
    timer.stop();
    elapsed_ms = ms_since(start);
  }

  SessionWindow& w;
  QTimer timer;
  QEventLoop loop;
  Clock::time_point start;
  std::int64_t limit = INT64_MAX;
  std::int64_t recorded = 0;
  double last_ms = 0.0, worst_gap_ms = 0.0, elapsed_ms = 0.0;
  int stalls_over_100ms = 0;
};

// Argument: the session's ROI sample count. 2,000 samples/s (a frame of 20 every 10 ms) for 10 s.
// A session of 1,000 samples shows what the machine's timer keeps when the page costs nothing.
void BM_SessionWindowStream2000PerSecond(benchmark::State& state) {
  SessionWindow w;
  w.fill(state.range(0));
  for (auto _ : state) {
    Stream stream(w, 10, 1);
    stream.run(10'000.0);
    w.window.settle();
    state.SetIterationTime(stream.elapsed_ms / 1e3);
    state.counters["kept_of_20000"] = static_cast<double>(stream.recorded);
    state.counters["worst_stall_ms"] = stream.worst_gap_ms;
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SessionWindowStream2000PerSecond)
    ->Arg(1'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Argument: the final ROI sample count. The session grows at 20,000 samples/s (10 frames of 20
// every 10 ms) from its start with the page shown; the page writes its checkpoints meanwhile.
// Wall time against the recording time (count / 20,000 s), stalls of the GUI thread over 100 ms.
void BM_SessionWindowGrow(benchmark::State& state) {
  for (auto _ : state) {
    SessionWindow w;
    record_upload_events(w.recorder(), EVENTS);
    Stream stream(w, 10, 10);
    stream.limit = state.range(0);
    stream.run(3'600'000.0);
    w.window.settle();
    state.SetIterationTime(stream.elapsed_ms / 1e3);
    state.counters["recording_s"] = static_cast<double>(state.range(0)) / 20'000.0;
    state.counters["recorded"] = static_cast<double>(stream.recorded);
    state.counters["stalls_over_100ms"] = stream.stalls_over_100ms;
    state.counters["worst_stall_ms"] = stream.worst_gap_ms;
    state.counters["peak_rss_mib"] = peak_rss_mib();
  }
}
BENCHMARK(BM_SessionWindowGrow)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Argument: the session's ROI sample count. From the sequence page, where the session grew by a
// frame meanwhile, to the session page shown and painted.
void BM_SessionWindowSwitchToSessionPage(benchmark::State& state) {
  SessionWindow w;
  w.fill(state.range(0));
  Figures f;
  for (auto _ : state) {
    w.window->_navigate_to_page(QStringLiteral("sequence"));
    w.window.settle();
    for (int s = 0; s < SERIES; ++s) record_roi_sample(w.recorder(), w.next++);
    w.tick_and_settle();
    const auto start = Clock::now();
    w.window->_navigate_to_page(QStringLiteral("session"));
    w.window.settle();
    f.total.push_back(ms_since(start));
    state.SetIterationTime(f.total.back() / 1e3);
  }
  f.report(state);
  state.counters["shown_ms"] = w.shown_ms;
}
BENCHMARK(BM_SessionWindowSwitchToSessionPage)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 400-row project: one pattern of 50 lit ROIs per row.
struct RunProject {
  RunProject() {
    for (int p = 0; p < 400; ++p) {
      std::vector<pm::ROIPtr> rois;
      for (int r = 0; r < 50; ++r) {
        auto roi = std::make_shared<pm::ROI>(
            "rect", dlpc900::support::Map{{"x", std::int64_t(40 * (r % 10))},
                                          {"y", std::int64_t(40 * (r / 10))},
                                          {"w", std::int64_t(30)},
                                          {"h", std::int64_t(30)}});
        roi->name = "ROI " + std::to_string(r + 1);
        roi->gray_value = 5 * r;
        rois.push_back(roi);
      }
      patterns.push_back(
          std::make_shared<pm::Pattern>("Pattern " + std::to_string(p + 1), std::move(rois)));
      rows.emplace_back(dlpc900::PatternLUTEntryFields{
          .pattern_index = p, .exposure_us = 5000, .dark_time_us = 5000, .trigger_out_1 = true});
    }
  }
  std::vector<pm::PatternPtr> patterns;
  std::vector<dlpc900::PatternLUTEntry> rows;
};

// A new session, the planned timelines of a Run recorded into it (80,000 ROI samples in 20,000
// series, the trigger events), then the tick and the repaint: the figure.
void BM_SessionWindowTickAfterRun(benchmark::State& state) {
  SessionWindow w;
  const RunProject project;
  Figures f;
  std::vector<double> record;
  for (auto _ : state) {
    w.window->_on_stop_session();
    w.window->_on_start_session();
    w.window.settle();
    auto start = Clock::now();
    w.window->_record_planned_roi_timeline(project.patterns, project.rows, {});
    w.window->_record_planned_trigger_timeline(project.rows);
    record.push_back(ms_since(start));
    start = Clock::now();
    w.page().refresh();
    f.tick.push_back(ms_since(start));
    w.window.settle();
    f.total.push_back(ms_since(start));
    state.SetIterationTime(f.total.back() / 1e3);
  }
  f.report(state);
  state.counters["record_ms"] = median(record);
  state.counters["samples"] = static_cast<double>(w.page().shown_snapshot()->roi_samples.size());
}
BENCHMARK(BM_SessionWindowTickAfterRun)->UseManualTime()->Unit(benchmark::kMillisecond);

// An 8-hour session as the window records it: a device status every second (with the status
// maps of a poll), an accessory state every 10 s, an event a minute; the page's checkpoint
// capture every 5 s. Figures: the heap the recorder holds against the heap of the same records
// in exactly sized lists (a snapshot).
void BM_SessionRecordListsEightHours(benchmark::State& state) {
  using dlpc900::support::Map;
  for (auto _ : state) {
    double now_ms = 0.0;
    SessionRecorder recorder(
        {.utc_now =
             [&now_ms] {
               return std::chrono::system_clock::time_point(std::chrono::milliseconds(
                   1'800'000'000'000LL + static_cast<std::int64_t>(now_ms)));
             },
         .monotonic_ms = [&now_ms] { return now_ms; }});
    const std::size_t heap_before = mallinfo2().uordblks;
    recorder.start({.project_path = "/data/eight_hours.yaml"});
    const Map hardware{{"internal_initialization_success", true},
                       {"incompatible_controller", false},
                       {"dmd_reset_error", false},
                       {"forced_swap_error", false},
                       {"sequencer_abort_error", false},
                       {"sequencer_error", false}};
    const Map system{{"internal_memory_test_passed", true}};
    const Map main{{"dmd_micromirrors_parked", false},
                   {"sequencer_running", true},
                   {"video_frozen", false},
                   {"external_video_source_locked", false},
                   {"port_1_syncs_valid", false},
                   {"port_2_syncs_valid", false}};
    for (std::int64_t s = 1; s <= 8 * 3600; ++s) {
      now_ms = static_cast<double>(s) * 1000.0;
      recorder.record_device_state({.state = "RUNNING",
                                    .display_mode = "Pattern On-The-Fly",
                                    .firmware_version = "6.0.0",
                                    .hardware_status = hardware,
                                    .system_status = system,
                                    .main_status = main});
      if (s % 10 == 0)
        recorder.record_integration_state(
            {.adapter_id = "camera-1",
             .kind = "camera",
             .state = "RUNNING",
             .details = Map{{"frame_count", s * 20}, {"dropped_frame_count", 0}}});
      if (s % 60 == 0) recorder.record_event("marker", "minute", {.message = "每分钟标记"});
      if (s % 5 == 0) benchmark::DoNotOptimize(recorder.capture());
    }
    const double held = static_cast<double>(mallinfo2().uordblks - heap_before);
    const std::size_t before_copy = mallinfo2().uordblks;
    auto copy = std::make_unique<dlpc900::domain::SessionSnapshot>(recorder.snapshot());
    const double records = static_cast<double>(mallinfo2().uordblks - before_copy);
    state.counters["records_mib"] = records / (1 << 20);
    state.counters["heap_mib"] = held / (1 << 20);
    state.counters["heap_per_record_byte"] = held / records;
  }
}
BENCHMARK(BM_SessionRecordListsEightHours)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace session_window_bench
