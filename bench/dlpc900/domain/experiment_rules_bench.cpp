#include <benchmark/benchmark.h>

#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/domain/workflow_graph.hpp"
#include "hostile_input.hpp"

namespace {
using namespace dlpc900::domain;

// The largest generated train: 10,000 pulses with two rejection draws each.
void BM_GeneratePulseTrain(benchmark::State& state) {
  PulseTrainSpec spec{.pulse_count = 10000,
                      .width_min_us = 100,
                      .width_max_us = 200,
                      .interval_min_us = 1000,
                      .interval_max_us = 2000};
  for (auto _ : state) {
    benchmark::DoNotOptimize(generate_pulse_train("id", "Train", WaveformTarget::DAQ_ANALOG, spec));
  }
}
BENCHMARK(BM_GeneratePulseTrain);

// One measured value against the largest rule set, all rules listening to the same key.
void BM_ClosedLoopProcess(benchmark::State& state) {
  std::vector<ClosedLoopRule> rules;
  for (int i = 0; i < MAX_CLOSED_LOOP_RULES; ++i) {
    ClosedLoopRule r;
    r.rule_id = "r" + std::to_string(i);
    r.name = r.rule_id;
    r.source_key = "ch1:Cell 1";
    r.threshold = 1e9;  // never fires, so every event walks every rule
    rules.push_back(r);
  }
  ClosedLoopController controller(rules);
  controller.arm();
  const ClosedLoopEvent event(ClosedLoopSource::ROI, "ch1:Cell 1", 5.0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(controller.process(event));
}
BENCHMARK(BM_ClosedLoopProcess);

// The check that runs after every edit, on a graph at the node limit.
void BM_WorkflowValidation(benchmark::State& state) {
  WorkflowGraph g;
  g.nodes.push_back({"start", "Start", WorkflowNodeType::START});
  std::string previous = "start";
  for (int i = 0; i < MAX_WORKFLOW_NODES - 2; ++i) {
    const std::string id = "d" + std::to_string(i);
    g.nodes.push_back({id, id, WorkflowNodeType::DELAY, 0, 0, {{"delay_ms", 10}}});
    g.edges.push_back({previous, id, WorkflowEdgeKind::NEXT});
    previous = id;
  }
  g.nodes.push_back({"end", "End", WorkflowNodeType::END});
  g.edges.push_back({previous, "end", WorkflowEdgeKind::NEXT});
  for (auto _ : state) benchmark::DoNotOptimize(g.validation_issues());
}
BENCHMARK(BM_WorkflowValidation);

// A graph read from a file is checked whole however many nodes it holds; here a chain whose
// node ids were chosen to share one std::hash value.
void BM_WorkflowValidationCollidingIds(benchmark::State& state) {
  const std::vector<std::string> ids =
      dlpc900::testing::keys_sharing_one_std_hash(static_cast<std::size_t>(state.range(0)));
  WorkflowGraph g;
  g.nodes.push_back({"start", "Start", WorkflowNodeType::START});
  std::string previous = "start";
  for (const std::string& id : ids) {
    g.nodes.push_back({id, "Delay", WorkflowNodeType::DELAY, 0, 0, {{"delay_ms", 10}}});
    g.edges.push_back({previous, id, WorkflowEdgeKind::NEXT});
    previous = id;
  }
  g.nodes.push_back({"end", "End", WorkflowNodeType::END});
  g.edges.push_back({previous, "end", WorkflowEdgeKind::NEXT});
  for (auto _ : state) benchmark::DoNotOptimize(g.validation_issues());
}
BENCHMARK(BM_WorkflowValidationCollidingIds)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
