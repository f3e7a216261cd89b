// The project document through the window as the program starts it (virtual board, shown at
// 1320 x 900), on the largest project the sequence allows: 400 rows over 400 distinct patterns of
// 50 ROIs each (about 11.7 MB of YAML).
// - File > Open until the event loop is idle: the file dialog answered with the project, then
//   reading, parsing, pouring the plan into the pages and every paint and queued change after it.
//   Arguments: 0 the first open of the process into a fresh window, 1 later opens into fresh
//   windows, 2 opening the project again over itself. The project file is written by another
//   process, so the first open finds this one as the program is after start-up: only the window
//   and what the program prepares once it is shown.
// - The window's first showing as the program starts it (gui::run_application), until its first
//   paint, until the event loop is idle and until the heap preparation that the program starts
//   after the first paint is done, with peak resident memory: the start-up work that makes the
//   first open cheap must not delay the window. Only the first window of a process shows for the
//   first time: run it in a process of its own.
// - The recovery autosave of the dirty project: the longest time the GUI thread is held by one
//   tick (the timer's slot, or any one turn of the event loop until the checkpoint is announced),
//   with the GUI thread's own CPU time in that turn, the slot alone, and the time until the
//   checkpoint is on disk and announced beside it. The first tick after the open is reported
//   apart from later ones.
// - Memory after large work: in a window prepared as the program is after start-up, rounds of
//   File > Open of the project, a run of its 400 rows ("编译并运行", the confirmation answered
//   Yes), the session and the pattern stopped and File > New, each until the event loop is idle.
//   Resident memory after start-up, after each round and at the peak (what the work freed must go
//   back to the system), beside the longest File > New until idle. The virtual board
//   keeps the images it was sent (17 composites of 6.2 MB after this run), as a real board keeps
//   them in its own memory. One per process.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "project_file.hpp"
#include "shown_window.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the calling thread, in ms: on a shared machine a turn's wall time also holds the
// time other processes had the core.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The project file, written once per process by the program started afresh (project_file.hpp);
// null when it could not be written.
const fs::path* project_file() {
  static const fs::path file =
      fs::temp_directory_path() / ("quorvel-400-400-" + std::to_string(::getpid()) + ".yaml");
  static const bool written = dlpc900::bench::write_project_400_400_afresh(file);
  // Registered after the path itself, so it runs before the path is destroyed.
  static const bool removed_at_exit = std::atexit([] { fs::remove(file); }) == 0;
  (void)removed_at_exit;
  return written ? &file : nullptr;
}

// Answers the open dialog with the project and the run's confirmation with Yes; any other prompt
// gets its default answer.
class OpenDialogAnswer : public dlpc900::gui::PromptHandler {
 public:
  explicit OpenDialogAnswer(QString path) : path_(std::move(path)) {}
  dlpc900::gui::PromptAnswer answer(const dlpc900::gui::PromptRequest& request) override {
    dlpc900::gui::PromptAnswer answer = dlpc900::gui::default_answer(request);
    if (request.kind == dlpc900::gui::PromptKind::OPEN_FILE)
      answer.paths = {path_};
    else if (request.kind == dlpc900::gui::PromptKind::QUESTION &&
             request.title == QStringLiteral("确认编译并运行 OTF 序列"))
      answer.button = QMessageBox::Yes;
    return answer;
  }

 private:
  QString path_;
};

// A window of its own, with no checkpoint left by an earlier one to offer, after the start-up
// work that the program does once the window is shown (the operator is still choosing a file).
std::unique_ptr<dlpc900::bench::ShownWindow> fresh_window() {
  QStandardPaths::setTestModeEnabled(true);
  QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/Recovery")
      .removeRecursively();
  auto window = std::make_unique<dlpc900::bench::ShownWindow>();
  window->prepare_as_the_program_does();
  return window;
}

// File > Open until idle; the time of the action's own slot goes to `action_ms`.
double open_until_idle(dlpc900::bench::ShownWindow& window, double& action_ms) {
  const auto start = Clock::now();
  window->open_action->trigger();
  action_ms = ms_since(start);
  window.settle();
  return ms_since(start);
}

void BM_WindowOpenProject400(benchmark::State& state) {
  const fs::path* file = project_file();
  if (!file) return state.SkipWithError("the project file could not be written");
  const QString path = QString::fromStdString(file->string());
  const auto previous = dlpc900::gui::set_prompt_handler(std::make_shared<OpenDialogAnswer>(path));
  const int mode = static_cast<int>(state.range(0));
  std::unique_ptr<dlpc900::bench::ShownWindow> window;
  if (mode == 2) {
    window = fresh_window();
    double ignored = 0;
    open_until_idle(*window, ignored);
  }
  double action_total = 0, worst = 0;
  for (auto _ : state) {
    if (mode != 2) {
      state.PauseTiming();
      window.reset();
      window = fresh_window();
      state.ResumeTiming();
    }
    double action_ms = 0;
    const double total = open_until_idle(*window, action_ms);
    state.SetIterationTime(total / 1000.0);
    action_total += action_ms;
    worst = std::max(worst, total);
    if ((*window)->_current_file != path) state.SkipWithError("the project did not open");
  }
  state.counters["action_ms"] = action_total / double(state.iterations());
  state.counters["worst_ms"] = worst;
  state.counters["rows"] = double((*window)->sequence->get_entries().size());
  state.counters["file_MB"] = double(fs::file_size(*file)) / 1e6;
  state.counters["rss_MiB"] = dlpc900::bench::rss_mib();
  state.counters["peak_rss_MiB"] = dlpc900::bench::peak_rss_mib();
  state.SetLabel(mode == 0 ? "first" : mode == 1 ? "fresh window" : "over itself");
  window.reset();
  dlpc900::gui::set_prompt_handler(previous);
}
BENCHMARK(BM_WindowOpenProject400)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowOpenProject400)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WindowAutosave400(benchmark::State& state) {
  const fs::path* file = project_file();
  if (!file) return state.SkipWithError("the project file could not be written");
  const QString path = QString::fromStdString(file->string());
  const auto previous = dlpc900::gui::set_prompt_handler(std::make_shared<OpenDialogAnswer>(path));
  auto window = fresh_window();
  double ignored = 0;
  open_until_idle(*window, ignored);
  const QString written = QStringLiteral("已自动保存恢复副本（不会覆盖正式项目）");
  QStatusBar* status = (*window)->statusBar();
  const fs::path checkpoint = (*window)->_project_recovery_store->project_path();

  double first_ms = -1, done_total = 0, worst = 0, slot_total = 0, cpu_total = 0, worst_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    status->clearMessage();
    (*window)->_mark_project_dirty();
    window->settle();
    state.ResumeTiming();
    // The timer's slot, then every turn of the event loop until the checkpoint is announced.
    const auto start = Clock::now();
    const double start_cpu = thread_cpu_ms();
    (*window)->_write_project_recovery();
    double longest = ms_since(start);
    double longest_cpu = thread_cpu_ms() - start_cpu;
    slot_total += longest;
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    while (status->currentMessage() != written) {
      const auto turn = Clock::now();
      const double turn_cpu = thread_cpu_ms();
      QApplication::sendPostedEvents();
      const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
      longest = std::max(longest, ms_since(turn));
      longest_cpu = std::max(longest_cpu, thread_cpu_ms() - turn_cpu);
      if (!handled) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (ms_since(start) > 60000) {
        state.SkipWithError("the checkpoint was never announced");
        break;
      }
    }
    const double done = ms_since(start);
    state.SetIterationTime(longest / 1000.0);
    if (first_ms < 0) first_ms = longest;
    worst = std::max(worst, longest);
    cpu_total += longest_cpu;
    worst_cpu = std::max(worst_cpu, longest_cpu);
    done_total += done;
    if (!fs::exists(checkpoint)) state.SkipWithError("no checkpoint on disk");
  }
  state.counters["first_gui_ms"] = first_ms;
  state.counters["worst_gui_ms"] = worst;
  state.counters["written_ms"] = done_total / double(state.iterations());
  state.counters["slot_ms"] = slot_total / double(state.iterations());
  state.counters["gui_cpu_ms"] = cpu_total / double(state.iterations());
  state.counters["worst_gui_cpu_ms"] = worst_cpu;
  state.counters["checkpoint_MB"] = double(fs::file_size(checkpoint)) / 1e6;
  state.counters["rss_MiB"] = dlpc900::bench::rss_mib();
  state.counters["peak_rss_MiB"] = dlpc900::bench::peak_rss_mib();
  window->settle();
  window.reset();
  dlpc900::gui::set_prompt_handler(previous);
}
BENCHMARK(BM_WindowAutosave400)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WindowMemoryAfterRuns400(benchmark::State& state) {
  constexpr int kRounds = 6;
  namespace memory = dlpc900::bench::memory;
  const fs::path* file = project_file();
  if (!file) return state.SkipWithError("the project file could not be written");
  const QString path = QString::fromStdString(file->string());
  const auto previous = dlpc900::gui::set_prompt_handler(std::make_shared<OpenDialogAnswer>(path));
  auto window = fresh_window();
  double after_start = 0, after[kRounds] = {}, new_ms = 0;
  for (auto _ : state) {
    after_start = memory::resident_mib();
    memory::reset_peak();
    for (int round = 0; round < kRounds; ++round) {
      (*window)->open_action->trigger();
      window->settle();
      if ((*window)->_current_file != path) {
        state.SkipWithError("the project did not open");
        break;
      }
      (*window)->sequence->run_btn->click();
      window->settle();
      if ((*window)->_state_machine.state() != dlpc900::domain::DeviceState::RUNNING) {
        state.SkipWithError("the run did not reach RUNNING");
        break;
      }
      (*window)->_on_stop_session();
      (*window)->stop_btn->click();
      window->settle();
      const auto start = Clock::now();
      (*window)->new_action->trigger();
      window->settle();
      new_ms = std::max(new_ms, ms_since(start));
      after[round] = memory::resident_mib();
    }
  }
  state.counters["after_start_MiB"] = after_start;
  for (int round = 0; round < kRounds; ++round)
    state.counters["after_round" + std::to_string(round + 1) + "_MiB"] = after[round];
  state.counters["peak_rss_MiB"] = memory::peak_mib();
  state.counters["new_ms"] = new_ms;
  window.reset();
  dlpc900::gui::set_prompt_handler(previous);
}
BENCHMARK(BM_WindowMemoryAfterRuns400)->Iterations(1)->Unit(benchmark::kMillisecond);

// Notes when the watched widget is first painted.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
  bool seen() const { return seen_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == widget_ && event->type() == QEvent::Paint) seen_ = true;
    return false;
  }

 private:
  QWidget* widget_;
  bool seen_ = false;
};

// Runs the event loop until `done`, or, without it, until three turns in a row find nothing to do
// and the window has no job in flight.
void run_events(dlpc900::gui::MainWindow& window, const std::function<bool()>& done = {}) {
  QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
  int quiet_turns = 0;
  while (done ? !done() : quiet_turns < 3) {
    QApplication::sendPostedEvents();
    const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
    const bool waiting = window._status_future || window._action_future || window._otf_future;
    if (handled || waiting) {
      quiet_turns = 0;
      if (!handled) std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      ++quiet_turns;
    }
  }
}

void BM_WindowFirstShowing(benchmark::State& state) {
  qputenv("QUORVEL_VIRTUAL_DLPC900", "1");
  QStandardPaths::setTestModeEnabled(true);
  double idle_ms = 0, prepared_ms = 0, rss_mib = 0;
  for (auto _ : state) {
    dlpc900::bench::memory::reset_peak();
    const auto start = Clock::now();
    auto window = std::make_unique<dlpc900::gui::MainWindow>(
        dlpc900::gui::MainWindowOptions{.auto_connect = true, .enable_project_recovery = true});
    window->resize(1320, 900);
    FirstPaint painted(window.get());
    window->show();
    run_events(*window, [&] { return painted.seen(); });
    // The paint that was seen has been delivered once the loop comes round again.
    QApplication::sendPostedEvents();
    const double shown_ms = ms_since(start);
    state.SetIterationTime(shown_ms / 1000.0);
    const std::shared_future<void> heap = dlpc900::gui::prepare_heap_for_projects();
    run_events(*window);
    idle_ms = ms_since(start);
    run_events(*window,
               [&] { return heap.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    prepared_ms = ms_since(start);
    rss_mib = dlpc900::bench::memory::resident_mib();
    state.PauseTiming();
    run_events(*window);
    if (window->_device_queue) window->_device_queue->shutdown({.wait = true});
    window.reset();
    state.ResumeTiming();
  }
  state.counters["idle_ms"] = idle_ms;
  state.counters["heap_prepared_ms"] = prepared_ms;
  state.counters["rss_MiB"] = rss_mib;
  state.counters["peak_rss_MiB"] = dlpc900::bench::memory::peak_mib();
}
BENCHMARK(BM_WindowFirstShowing)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
