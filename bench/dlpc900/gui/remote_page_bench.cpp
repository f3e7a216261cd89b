// The remote-control page's request log under a flood of refused requests, as a web page in the
// operator's browser can send them: audit events arrive from a request thread as fast as it can
// post them, and the GUI thread runs its event loop until every one is shown. Counted: the time
// the GUI thread spends on them, its longest single run of the event loop (how long the window
// stops answering), the lines and characters the log holds afterwards, and the growth of the
// resident memory over the first pass.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "../memory_probe.hpp"
#include "dlpc900/gui/remote_control_tab.hpp"

// Named after the file: the benchmark programs compile in batches of files.
namespace remote_page_bench {

namespace memory = dlpc900::bench::memory;
using dlpc900::RemoteAuditEvent;
using dlpc900::gui::RemoteAuditBridge;
using dlpc900::gui::RemoteControlTab;

constexpr int kEvents = 20'000;

// Argument: 0 the same refusal again and again (a token-less client polling one path), 1 every
// refusal on a path of its own, so that no two lines are alike.
void BM_RemotePageRefusalFlood(benchmark::State& state) {
  const bool distinct = state.range(0) != 0;
  RemoteControlTab page;
  page.resize(1320, 900);
  page.show();
  auto* bridge = page.findChild<RemoteAuditBridge*>();
  if (!bridge) return state.SkipWithError("no audit bridge");
  QApplication::processEvents();
  const double rss_before = memory::resident_mib();
  double rss_after_first = 0.0;
  double longest_ms = 0;
  double busy_ms = 0;
  for (auto _ : state) {
    std::atomic<bool> posted{false};
    std::thread requests([&] {
      for (int i = 0; i < kEvents; ++i) {
        RemoteAuditEvent event;
        event.timestamp = "2026-03-04T05:06:07.089+08:00";
        event.client_address = "127.0.0.1";
        event.method = "POST";
        event.path = distinct ? "/api/v1/sequence/stop/" + std::to_string(i)
                              : std::string("/api/v1/sequence/stop");
        event.status_code = 401;
        event.message = "authentication failed";
        emit bridge->audit_event(std::make_shared<const RemoteAuditEvent>(std::move(event)));
      }
      posted = true;
    });
    // Until every event has been posted, then a tenth of a second more for the log's deferred
    // work; only the event loop's own time counts as the GUI thread's.
    QElapsedTimer run;
    auto run_loop = [&] {
      run.start();
      QApplication::processEvents();
      const double ms = static_cast<double>(run.nsecsElapsed()) / 1e6;
      busy_ms += ms;
      longest_ms = std::max(longest_ms, ms);
    };
    while (!posted.load()) run_loop();
    requests.join();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 100) {
      run_loop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (rss_after_first == 0.0) rss_after_first = memory::resident_mib();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["gui_busy_ms_per_pass"] = busy_ms / static_cast<double>(state.iterations());
  state.counters["longest_loop_ms"] = longest_ms;
  state.counters["log_lines"] = page.log_view->document()->blockCount();
  state.counters["log_chars"] = page.log_view->document()->characterCount();
  state.counters["rss_growth_MiB"] = rss_after_first - rss_before;
}
BENCHMARK(BM_RemotePageRefusalFlood)
    ->ArgName("distinct")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace remote_page_bench
