// "编译并运行" on a 400-row Grid Scan (400 one-rectangle patterns, one 1-bit row each) in the
// window as the program starts it, on the virtual board: from the click on the sequence page's run
// button until the window shows RUNNING and its event loop is idle, the confirmation answered Yes.
// Cold: nothing resident and an empty encoding cache, so every composite is built, encoded and
// uploaded; warm: the same run again with every image resident (nothing is sent). Beside the time:
// the first run of the process apart from the repeats, the compile's and the USB's shares as the
// run reports them, the time until the first LUT command reaches the board, the peak resident
// memory the run added and what it still holds once idle.
//
//   taskset -c 0,1 build/quorvel_gui_bench --benchmark_filter=BM_WindowRunGridScan400/warm:0
#include <benchmark/benchmark.h>

#include <QList>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "../grid_scan_400.hpp"
#include "../memory_probe.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/signal_bridges.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/pattern_model/scan.hpp"
#include "shown_window.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
namespace gui = dlpc900::gui;
namespace memory = dlpc900::bench::memory;
using Clock = std::chrono::steady_clock;

// Yes to the run's confirmation; every other prompt gets its default answer and is counted.
class RunAnswers : public gui::PromptHandler {
 public:
  gui::PromptAnswer answer(const gui::PromptRequest& request) override {
    gui::PromptAnswer out = gui::default_answer(request);
    if (request.kind == gui::PromptKind::QUESTION &&
        request.title == QStringLiteral("确认编译并运行 OTF 序列"))
      out.button = QMessageBox::Yes;
    else if (request.title != QStringLiteral("OTF 多帧序列运行成功"))
      ++unexpected;
    return out;
  }
  int unexpected = 0;
};

// When the board received the first LUT command since the last reset (a row, or the reorder that
// a run with every image resident may send instead), on the steady clock.
std::atomic<std::int64_t> first_lut_command_ns{0};

void watch_lut_commands() {
  static const bool installed = [] {
    const auto board = dlpc900::hid::VirtualDlpc900::shared_instance();
    for (const std::uint16_t opcode :
         {dlpc900::CMD_PATTERN_LUT_DEFINITION, dlpc900::CMD_PATTERN_LUT_REORDER}) {
      auto handler = board->command_handler(opcode);
      board->on_command(opcode, [handler](dlpc900::hid::VirtualCommandContext& context) {
        std::int64_t none = 0;
        first_lut_command_ns.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        if (handler) handler(context);
      });
    }
    return true;
  }();
  (void)installed;
}

void make_grid_scan(gui::MainWindow& window) {
  const pm::GridScanArgs& args = dlpc900::bench::GRID_SCAN_400;
  std::vector<pm::PatternPtr> patterns;
  QList<int> indexes;
  for (const pm::ROI& roi : pm::generate_grid_scan_rois(args)) {
    indexes << static_cast<int>(patterns.size());
    patterns.push_back(std::make_shared<pm::Pattern>(
        roi.name, std::vector<pm::ROIPtr>{std::make_shared<pm::ROI>(roi)}));
  }
  window.editor->replace_patterns(patterns);
  window._on_grid_scan_patterns_created(indexes);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_WindowRunGridScan400(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  watch_lut_commands();
  dlpc900::bench::ShownWindow window;
  // A board left running by an earlier benchmark of the process connects as RUNNING.
  if (!window.ready() && window->_state_machine.state() != dlpc900::domain::DeviceState::RUNNING) {
    state.SkipWithError("the window did not connect to the virtual board");
    return;
  }
  make_grid_scan(*window);
  window.settle();
  auto answers = std::make_shared<RunAnswers>();
  const auto previous = gui::set_prompt_handler(answers);
  gui::OTFRunResultPtr result;
  QObject::connect(window->_otf_signals, &gui::OTFUploadSignals::succeeded,
                   [&result](const gui::OTFRunResultPtr& r) { result = r; });
  const auto run = [&] {
    result.reset();
    window->sequence->run_btn->click();
    window.settle();
  };
  if (warm) run();

  static std::map<bool, double> first_ms;
  double encode_ms = 0, usb_ms = 0, to_lut_ms = 0, sent = 0, peak_added = 0, held_after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!warm) {
      window->_otf_encoding_cache->clear();
      window->_otf_device_residency->invalidate("benchmark: cold run");
    }
    dlpc900::hid::VirtualDlpc900::shared_instance()->clear_command_log();
    window.settle();
    const double resident_before = memory::resident_mib();
    memory::reset_peak();
    first_lut_command_ns = 0;
    state.ResumeTiming();

    const auto clicked = Clock::now();
    run();
    const auto idle = Clock::now();

    state.PauseTiming();
    if (!result || window->_state_machine.state() != dlpc900::domain::DeviceState::RUNNING) {
      state.SkipWithError("the run did not reach RUNNING");
      break;
    }
    const double took = ms_between(clicked, idle);
    if (!first_ms.contains(warm)) first_ms[warm] = took;
    encode_ms = result->timings.t_encode_ms();
    usb_ms = result->timings.t_usb_ms();
    sent = static_cast<double>(result->transferred_bytes);
    to_lut_ms =
        ms_between(clicked, Clock::time_point(Clock::duration(first_lut_command_ns.load())));
    peak_added = memory::peak_mib() - resident_before;
    held_after = memory::resident_mib() - resident_before;
    state.ResumeTiming();
  }
  gui::set_prompt_handler(previous);
  state.counters["first_ms"] = first_ms[warm];
  state.counters["encode_ms"] = encode_ms;
  state.counters["usb_ms"] = usb_ms;
  state.counters["to_lut_ms"] = to_lut_ms;
  state.counters["sent_bytes"] = sent;
  state.counters["peak_added_MiB"] = peak_added;
  state.counters["held_after_MiB"] = held_after;
  state.counters["unexpected_prompts"] = answers->unexpected;
}
BENCHMARK(BM_WindowRunGridScan400)
    ->ArgName("warm")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
