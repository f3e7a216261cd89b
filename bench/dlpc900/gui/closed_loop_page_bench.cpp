// The closed-loop page at its rule limit: 10,000 measured events (50 ROIs per camera frame, 200 µs
// apart, the fluorescence page's 5,000 events/s) offered to 256 rules, disarmed as the hidden page
// runs in this release and armed with rules that fire now and then (one-second cool-downs). The
// event loop runs once per camera frame, so the status line and table repaints are counted too.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <random>
#include <string>
#include <vector>

#include "dlpc900/gui/closed_loop_tab.hpp"

namespace {

using dlpc900::domain::ClosedLoopEvent;
using dlpc900::domain::ClosedLoopOperator;
using dlpc900::domain::ClosedLoopRule;
using dlpc900::domain::ClosedLoopSource;

constexpr int kRois = 50;
constexpr int kRules = 256;
constexpr int kEvents = 10'000;

std::string roi_key(int roi) { return "GCaMP:ROI " + std::to_string(roi); }

dlpc900::support::Map rule_section() {
  std::vector<ClosedLoopRule> rules;
  for (int i = 0; i < kRules; ++i) {
    ClosedLoopRule r;
    r.rule_id = "rule" + std::to_string(i);
    r.name = "规则 " + std::to_string(i);
    r.source_key = roi_key(i % kRois);
    r.op = static_cast<ClosedLoopOperator>(i % 6);
    r.threshold = 0.2 + 0.1 * (i % 5);
    r.threshold_high = r.threshold + 0.3;
    r.consecutive_samples = 1 + i % 3;
    r.cooldown_ms = 1000;
    r.max_activations = 100000;
    r.retrigger_while_true = true;
    rules.push_back(r);
  }
  return dlpc900::domain::ClosedLoopConfig(rules).to_dict().as_map();
}

std::vector<ClosedLoopEvent> camera_events() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<ClosedLoopEvent> events;
  events.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i)
    events.emplace_back(ClosedLoopSource::ROI, roi_key(i % kRois), value(rng),
                        std::int64_t{200'000} * i);
  return events;
}

void BM_ClosedLoopIngest10000(benchmark::State& state) {
  const bool armed = state.range(0) != 0;
  dlpc900::gui::ClosedLoopTab page;
  page.resize(1000, 1100);
  page.set_project_state(rule_section());
  page.show();
  const std::vector<ClosedLoopEvent> events = camera_events();
  std::int64_t decisions = 0;
  QObject::connect(&page, &dlpc900::gui::ClosedLoopTab::decision_emitted,
                   [&decisions](const auto&, bool) { ++decisions; });
  for (const auto& event : events) page.ingest_event(event);  // every event name known
  QApplication::processEvents();
  for (auto _ : state) {
    state.PauseTiming();
    if (armed) {
      page.arm();
      page.live_check->setChecked(true);
    }
    QApplication::processEvents();
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      page.ingest_event(events[static_cast<std::size_t>(i)]);
      if (i % kRois == kRois - 1) QApplication::processEvents();
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["decisions_per_pass"] =
      static_cast<double>(decisions) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClosedLoopIngest10000)
    ->ArgName("armed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
