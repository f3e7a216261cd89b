// The workflow page at its graph limits (256 nodes, 512 edges): one node box moved as a drag
// moves it (only that node's edges are laid out again), and one load of the whole graph
// (validation, canvas rebuild, inspector and edge editor).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <string>

#include "dlpc900/gui/workflow_editor_tab.hpp"

namespace {

using dlpc900::domain::WorkflowEdge;
using dlpc900::domain::WorkflowEdgeKind;
using dlpc900::domain::WorkflowGraph;
using dlpc900::domain::WorkflowNode;
using dlpc900::domain::WorkflowNodeType;

// start → 254 action nodes in a chain → end. The first three are conditions (true onwards, false
// and error to the end); every other action node has an error edge to the end, so the end node
// carries about half of all edges.
WorkflowGraph limit_graph() {
  WorkflowGraph g;
  g.name = "Bench";
  const auto place = [](int i) {
    return std::pair{40.0 + (i % 16) * 230.0, 40.0 + (i / 16) * 150.0};
  };
  const auto add = [&](std::string id, WorkflowNodeType type, dlpc900::support::Map params) {
    const auto [x, y] = place(static_cast<int>(g.nodes.size()));
    g.nodes.push_back(WorkflowNode{id, "Node " + id, type, x, y, std::move(params)});
  };
  add("start", WorkflowNodeType::START, {});
  for (int i = 0; i < 254; ++i) {
    const std::string id = "n" + std::to_string(i);
    if (i < 3)
      add(id, WorkflowNodeType::CONDITION, {{"key", "roi:Cell 1"}});
    else
      add(id, WorkflowNodeType::PATTERN_SEQUENCE, {{"sequence", "current"}});
  }
  add("end", WorkflowNodeType::END, {});
  g.edges.push_back(WorkflowEdge{"start", "n0", WorkflowEdgeKind::NEXT});
  for (int i = 0; i < 254; ++i) {
    const std::string id = "n" + std::to_string(i);
    const std::string next = i == 253 ? "end" : "n" + std::to_string(i + 1);
    if (i < 3) {
      g.edges.push_back(WorkflowEdge{id, next, WorkflowEdgeKind::TRUE});
      g.edges.push_back(WorkflowEdge{id, "end", WorkflowEdgeKind::FALSE});
    } else {
      g.edges.push_back(WorkflowEdge{id, next, WorkflowEdgeKind::NEXT});
    }
    g.edges.push_back(WorkflowEdge{id, "end", WorkflowEdgeKind::ERROR});
  }
  return g;
}

void move_node(benchmark::State& state, const std::string& id) {
  dlpc900::gui::WorkflowEditorTab page;
  page.resize(1400, 980);
  const WorkflowGraph graph = limit_graph();
  page.set_graph(graph);
  page.show();
  QApplication::processEvents();
  auto* item = page.node_item(id);
  const QPointF home = item->pos();
  double step = 0.0;
  for (auto _ : state) {
    step = step >= 40.0 ? 0.0 : step + 1.0;
    item->setPos(home + QPointF(step, step / 2.0));
  }
  state.counters["edges"] = static_cast<double>(graph.edges.size());
}

void BM_WorkflowMoveChainNode(benchmark::State& state) { move_node(state, "n100"); }
BENCHMARK(BM_WorkflowMoveChainNode)->Unit(benchmark::kMicrosecond);

// The end node holds 255 of the 512 edges: the worst single move.
void BM_WorkflowMoveHubNode(benchmark::State& state) { move_node(state, "end"); }
BENCHMARK(BM_WorkflowMoveHubNode)->Unit(benchmark::kMicrosecond);

void BM_WorkflowLoadAndRebuild(benchmark::State& state) {
  dlpc900::gui::WorkflowEditorTab page;
  page.resize(1400, 980);
  page.show();
  QApplication::processEvents();
  const WorkflowGraph graph = limit_graph();
  for (auto _ : state) page.set_graph(graph);
  state.counters["nodes"] = static_cast<double>(graph.nodes.size());
  state.counters["edges"] = static_cast<double>(graph.edges.size());
}
BENCHMARK(BM_WorkflowLoadAndRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
