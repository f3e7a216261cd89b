/*
 * Checks the workflow graph: its node, edge and graph rules, the order and wording of the
 * findings, and the readers that turn dictionaries into graphs. Tests build a small valid chain,
 * edit it and compare what validation_issues() lists; require_valid() turns such a list into one
 * error, which to_dict() and fingerprint() raise as well. Cycle search gets tests of its own, on
 * depth and on the amount it may report. The readers are checked last, including their refusal of
 * oversized input before any node or edge is built.
 */
#include "dlpc900/domain/workflow_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::domain::workflow_graph_test {
namespace {
using support::List;
using support::Map;
using support::Value;
using K = WorkflowEdgeKind;
using T = WorkflowNodeType;

// The name is derived from the ID, so a message that shows "N-a" refers to the node's name and one
// that shows "a" to its ID.
WorkflowNode node(std::string id, T type, Map params = {}) {
  return WorkflowNode{id, "N-" + id, type, 0.0, 0.0, std::move(params)};
}

// start -> a -> end, plus whatever the test adds.
WorkflowGraph chain(T middle = T::DELAY) {
  WorkflowGraph g;
  // The middle node must stay at index 1, where several cases below edit or replace it.
  g.nodes = {node("start", T::START), node("a", middle), node("end", T::END)};
  g.edges = {{"start", "a", K::NEXT}, {"a", "end", K::NEXT}};
  return g;
}

std::vector<std::string> codes(const WorkflowGraph& g) {
  std::vector<std::string> out;
  for (const auto& issue : g.validation_issues()) out.push_back(issue.code);
  return out;
}

TEST(WorkflowGraph, DefaultGraphIsValidAndRoundTrips) {
  const WorkflowGraph g = default_workflow_graph();
  EXPECT_TRUE(g.validation_issues().empty());
  EXPECT_EQ(WorkflowGraph::from_dict(g.to_dict()), g);
  // Null, as from a project without a workflow, reads as the default graph.
  EXPECT_EQ(WorkflowGraph::from_dict(Value()), g);
  EXPECT_EQ(support::canonical_json(g.to_dict(), false),
            R"({"edges":[{"kind":"next","source":"start","target":"sequence"},)"
            R"({"kind":"next","source":"sequence","target":"end"}],"name":"Main Workflow",)"
            R"("nodes":[{"id":"start","name":"开始","params":{},"type":"start","x":40.0,"y":80.0},)"
            R"({"id":"sequence","name":"运行当前图案序列","params":{"sequence":"current"},)"
            R"("type":"pattern_sequence","x":280.0,"y":80.0},)"
            R"({"id":"end","name":"结束","params":{},"type":"end","x":560.0,"y":80.0}]})");
  EXPECT_EQ(g.fingerprint(), support::fingerprint(g.to_dict(), false));
}

TEST(WorkflowGraph, StructuralFindings) {
  // One edit of a fresh chain() and the codes it must produce, in order; "what" names the case in
  // a failure message.
  struct Case {
    const char* what;
    std::function<void(WorkflowGraph&)> edit;
    std::vector<std::string> codes;
  };
  // Some edits have several effects. The added start "s2" makes the count wrong, lacks its own
  // next edge and cannot be reached. Removing the end node leaves a dangling edge, and as that
  // edge does not count, "a" lacks its next edge too.
  const Case cases[] = {
      {"start with an error edge",
       [](auto& g) {
         g.edges.push_back({"start", "end", K::ERROR});
       },
       {"edge_kind_invalid"}},
      {"condition with two true and no false",
       [](auto& g) {
         // The true branch has one edge too many and the false branch none, which gives two
         // findings. The second end node keeps the two true edges from being duplicates of each
         // other.
         g.nodes[1] = node("a", T::CONDITION, Map{{"key", "roi:x"}});
         g.nodes.push_back(node("e2", T::END));
         g.edges = {{"start", "a", K::NEXT}, {"a", "end", K::TRUE}, {"a", "e2", K::TRUE}};
       },
       {"edge_cardinality", "edge_cardinality"}},
      {"delay with two error edges",
       [](auto& g) {
         // One error edge from a delay is allowed. The second goes to another node, so it breaks
         // the limit without being a duplicate.
         g.nodes.push_back(node("b", T::END));
         g.edges.push_back({"a", "end", K::ERROR});
         g.edges.push_back({"a", "b", K::ERROR});
       },
       {"edge_cardinality"}},
      {"two starts",
       [](auto& g) { g.nodes.push_back(node("s2", T::START)); },
       {"start_count", "edge_cardinality", "unreachable"}},
      {"missing end node and endpoint",
       [](auto& g) { g.nodes.pop_back(); },
       {"end_missing", "edge_endpoint_missing", "edge_cardinality"}},
      {"end with output",
       [](auto& g) {
         // The edge back to "a" also closes the circle a → end → a, hence the second finding.
         g.edges.push_back({"end", "a", K::NEXT});
       },
       {"end_has_output", "unbounded_cycle"}},
      {"duplicate id and edge",
       [](auto& g) {
         // Both nodes called "a" see the two next edges that leave this ID, so the cardinality
         // finding comes once for each node.
         g.nodes.push_back(node("a", T::DELAY));
         g.edges.push_back({"a", "end", K::NEXT});
       },
       {"duplicate_node_id", "duplicate_edge", "edge_cardinality", "edge_cardinality"}},
      {"self edge",
       [](auto& g) {
         // An edge to its own node is invalid and at the same time a cycle of length one.
         g.edges.push_back({"a", "a", K::ERROR});
       },
       {"edge_invalid", "unbounded_cycle"}},
      {"invalid node and blank name",
       [](auto& g) {
         g.name = " ";
         g.nodes[1].params = Map{{"delay_ms", -1}};
       },
       {"name_empty", "node_invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkflowGraph g = chain();
    c.edit(g);
    EXPECT_EQ(codes(g), c.codes);
  }
}

TEST(WorkflowGraph, MessagesAndCycles) {
  WorkflowGraph g = chain();
  g.nodes.insert(g.nodes.begin() + 1, node("b", T::PATTERN_SEQUENCE));
  // The search reaches "b" first, but the cycle is listed from its smallest ID, as a → b, and the
  // first ID is not repeated at the end. The repeated error edge is reported as a duplicate and
  // still counts towards the limit of one.
  g.edges = {{"start", "b", K::NEXT}, {"b", "a", K::NEXT},    {"a", "b", K::NEXT},
             {"a", "end", K::ERROR},  {"b", "end", K::ERROR}, {"a", "end", K::ERROR}};
  const auto issues = g.validation_issues();
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].message, "重复连接：a error → end");
  EXPECT_EQ(issues[1].message, "节点“N-a”最多只能有一个 error 连接");
  EXPECT_EQ(issues[1].node_id, "a");
  EXPECT_EQ(issues[2].code, "unbounded_cycle");
  EXPECT_EQ(issues[2].message, "检测到不经过循环节点的回路：a → b");
  EXPECT_EQ(issues[2].node_id, "a");
  EXPECT_EQ(issues[2].severity, WorkflowIssueSeverity::ERROR);

  // The same circle through a loop node is bounded.
  WorkflowGraph loop = chain(T::LOOP);
  loop.nodes.push_back(node("body", T::DELAY));
  loop.edges = {{"start", "a", K::NEXT},
                {"a", "body", K::LOOP_BODY},
                {"body", "a", K::NEXT},
                {"a", "end", K::LOOP_EXIT}};
  EXPECT_TRUE(loop.validation_issues().empty());

  // A long chain with a back edge: the search must not depend on call depth.
  WorkflowGraph big;
  big.nodes.push_back(node("start", T::START));
  big.edges.push_back({"start", "n0", K::NEXT});
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    big.nodes.push_back(node("n" + std::to_string(i), T::DELAY));
    big.edges.push_back({"n" + std::to_string(i), "n" + std::to_string(i + 1), K::NEXT});
  }
  big.nodes.push_back(node("n" + std::to_string(n), T::END));
  big.edges.push_back({"n100", "n5", K::ERROR});
  // The graph has 20002 nodes. Being over the limit does not end validation: the size finding
  // comes first and the cycle n5 to n100 is still found.
  const auto findings = codes(big);
  EXPECT_EQ(findings.front(), "too_many_nodes");
  EXPECT_EQ(findings.back(), "unbounded_cycle");
}

TEST(WorkflowGraph, CyclesOfAGraphFarBeyondTheLimitsCostNoMoreThanAnyWithinThem) {
  // A chain of `n` nodes with an error edge from each action node back to the start: a cycle
  // through the start for every one of them, n² / 2 ids in all. Counted are the cycles reported
  // and the ids they list.
  const auto back_to_start = [](int n) {
    // Gives exactly n nodes, s, n - 2 delays and the end, and 1 + 2(n - 2) edges, which is 509 for
    // n = 256.
    WorkflowGraph g;
    g.nodes.push_back(node("s", T::START));
    g.edges.push_back({"s", "n0", K::NEXT});
    for (int i = 0; i < n - 2; ++i) {
      const std::string id = "n" + std::to_string(i);
      g.nodes.push_back(node(id, T::DELAY));
      g.edges.push_back({id, "n" + std::to_string(i + 1), K::NEXT});
      g.edges.push_back({id, "s", K::ERROR});
    }
    g.nodes.push_back(node("n" + std::to_string(n - 2), T::END));
    return g;
  };
  // Returns the number of cycles and the number of IDs in their messages. A message with k IDs has
  // k - 1 arrows, so each cycle counts one plus its arrows. Other findings are skipped, since
  // duplicate edges also print an arrow.
  const auto cycles = [](const WorkflowGraph& g) {
    std::size_t count = 0, ids = 0;
    for (const auto& issue : g.validation_issues()) {
      if (issue.code != "unbounded_cycle") continue;
      ++count;
      ++ids;
      for (std::size_t at = issue.message.find("→"); at != std::string::npos;
           at = issue.message.find("→", at + 1))
        ++ids;
    }
    return std::pair{count, ids};
  };
  // Within the limits (256 nodes, 509 edges) every cycle is reported, each from the smallest id.
  const WorkflowGraph within = back_to_start(256);
  ASSERT_LE(within.edges.size(), 512u);
  // The cycle closed by node n(i) holds i + 2 IDs. For the 254 delay nodes that is 2 + 3 + ... +
  // 255 = 255 * 256 / 2 - 1 = 32639.
  EXPECT_EQ(cycles(within), std::pair(std::size_t{254}, std::size_t{255 * 256 / 2 - 1}));
  EXPECT_EQ(within.validation_issues().back().message, "检测到不经过循环节点的回路：n0 → s");

  // 2,000 nodes: refused for its size, and its cycles list no more ids than a graph within the
  // limits can give (two million without the bound).
  const WorkflowGraph beyond = back_to_start(2000);
  const auto findings = codes(beyond);
  EXPECT_EQ(findings[0], "too_many_nodes");
  EXPECT_EQ(findings[1], "too_many_edges");
  const auto [count, ids] = cycles(beyond);
  // The bound must shorten the list, not empty it. It allows 256 * 512 = 131072 IDs.
  EXPECT_GT(count, 0u);
  EXPECT_LE(ids, std::size_t{MAX_WORKFLOW_NODES} * MAX_WORKFLOW_EDGES);
}

TEST(WorkflowGraph, RequireValidJoinsTheFirstEight) {
  WorkflowGraph g = chain();
  // Each extra end node has no incoming edge and adds one finding, in node order, so x0 to x7 make
  // up the first eight and x8 is the one left out.
  for (int i = 0; i < 9; ++i) g.nodes.push_back(node("x" + std::to_string(i), T::END));
  // 9 unreachable end nodes + nothing else.
  ASSERT_EQ(g.validation_issues().size(), 9u);
  const std::string text = testing::typed_error_text([&] { g.require_valid(); });
  EXPECT_EQ(text.rfind("ValueError: 节点“N-x0”从开始节点不可达；节点“N-x1”", 0), 0u);
  EXPECT_NE(text.find("N-x7"), std::string::npos);
  EXPECT_EQ(text.find("N-x8"), std::string::npos);
  // Both validate first, so an invalid graph can be neither written out nor fingerprinted.
  EXPECT_THROW(g.to_dict(), ValueError);
  EXPECT_THROW(g.fingerprint(), ValueError);
}

TEST(WorkflowNode, ParameterRules) {
  auto check = [](T type, Map params) {
    return testing::typed_error_text([&] { node("n", type, std::move(params)).validate(); });
  };
  // Integers may come as text, but a float is refused even when it is whole, as 250.0 is. A
  // missing sequence has a default while a blank one is an error. "inf" parses as a number and is
  // then refused for not being finite. For "outside" with 2 and 1 the upper bound lies below the
  // lower.
  const std::tuple<T, Map, std::string> cases[] = {
      {T::DELAY, Map{{"delay_ms", "250"}}, "no error"},
      {T::DELAY, Map{{"delay_ms", 250.0}}, "ValueError: delay_ms 必须是整数"},
      {T::DELAY, Map{{"delay_ms", 86400001}}, "ValueError: 延时必须在 0..86400000 ms"},
      {T::PATTERN_SEQUENCE, Map{{"sequence", "  "}}, "ValueError: 图案序列节点必须指定序列引用"},
      {T::PATTERN_SEQUENCE, Map{}, "no error"},
      {T::CONDITION, Map{}, "ValueError: 条件/DAQ 判断节点必须指定数值键"},
      {T::DAQ_DECISION, Map{{"key", "daq:ai0"}, {"threshold", "x"}},
       "ValueError: threshold 必须是数值"},
      {T::CONDITION, Map{{"key", "k"}, {"threshold", "inf"}}, "ValueError: threshold 必须是有限数"},
      {T::CONDITION, Map{{"key", "k"}, {"operator", "between"}, {"threshold", 2}},
       "no error"},  // the upper bound defaults to the threshold
      {T::CONDITION,
       Map{{"key", "k"}, {"operator", "outside"}, {"threshold", 2}, {"threshold_high", 1}},
       "ValueError: 条件区间上限不能小于下限"},
      {T::LOOP, Map{{"iterations", 0}}, "ValueError: 循环次数必须在 1..1000000"},
      {T::CAMERA_CAPTURE, Map{{"frames", 100001}}, "ValueError: 相机采集帧数必须在 1..100000"},
      {T::SCRIPT_ACTION, Map{{"action_id", std::string(257, 'a')}},
       "ValueError: 脚本节点必须指定 1..256 字符的已注册动作 ID"},
      {T::SCRIPT_ACTION, Map{{"action_id", "a"}, {"arguments", List{}}},
       "TypeError: 脚本动作参数必须是 JSON 对象"},
  };
  for (const auto& [type, params, expected] : cases) {
    EXPECT_EQ(check(type, params), expected) << support::dump_json(params);
  }

  // Canonical arguments of exactly 64 KiB pass, one byte more does not: {"k":"..."} is 8 bytes
  // around the text.
  auto script = [](size_t text_bytes) {
    return node(
        "n", T::SCRIPT_ACTION,
        Map{{"action_id", "lab.x"}, {"arguments", Map{{"k", std::string(text_bytes, 'v')}}}});
  };
  EXPECT_NO_THROW(script(65536 - 8).validate());
  EXPECT_EQ(testing::typed_error_text([&] { script(65536 - 7).validate(); }),
            "ValueError: 脚本动作参数超过 64 KiB 上限");

  WorkflowNode n = node(std::string(128, 'i'), T::END);
  EXPECT_NO_THROW(n.validate());
  n.node_id += "i";
  EXPECT_EQ(testing::typed_error_text([&] { n.validate(); }),
            "ValueError: 工作流节点 ID 必须为 1..128 个字符");
  n.node_id = "   ";
  EXPECT_THROW(n.validate(), ValueError);
  // A valid ID is put back first; otherwise the ID error would hide the one for the coordinates.
  n.node_id = "ok";
  n.x = NAN;
  EXPECT_EQ(testing::typed_error_text([&] { n.validate(); }),
            "ValueError: 工作流节点坐标必须是有限数");
}

TEST(WorkflowGraph, Readers) {
  EXPECT_EQ(testing::typed_error_text([] { WorkflowGraph::from_dict(List{}); }),
            "TypeError: workflow 必须是映射");
  EXPECT_EQ(testing::typed_error_text([] {
              WorkflowGraph::from_dict(Map{{"nodes", Map{}}});
            }),
            "TypeError: workflow.nodes 和 workflow.edges 必须是列表");
  EXPECT_EQ(testing::typed_error_text([] {
              WorkflowGraph::from_dict(Map{{"nodes", List{Value(1)}}});
            }),
            "TypeError: workflow node 必须是映射");
  EXPECT_EQ(testing::typed_error_text([] {
              WorkflowNode::from_dict(
                  Map{{"id", "a"}, {"name", "b"}, {"type", "end"}, {"params", List{}}});
            }),
            "TypeError: node.params 必须是映射");
  // A node without a type is refused, while an edge without a kind becomes NEXT, as the last edge
  // below shows.
  EXPECT_THROW(WorkflowNode::from_dict(Map{{"id", "a"}, {"name", "b"}}), ValueError);
  EXPECT_THROW(WorkflowNode::from_dict(Map{{"id", "a"}, {"name", "b"}, {"type", "jump"}}),
               ValueError);
  EXPECT_EQ(testing::typed_error_text([] { WorkflowEdge::from_dict(Value("x")); }),
            "TypeError: workflow edge 必须是映射");
  EXPECT_EQ(testing::typed_error_text([] {
              // The ends are trimmed before they are compared, so " a " and "a" are the same node.
              WorkflowEdge::from_dict(Map{{"source", " a "}, {"target", "a"}});
            }),
            "ValueError: 工作流不允许节点直接连接自身");
  EXPECT_EQ(testing::typed_error_text([] {
              WorkflowEdge::from_dict(Map{{"source", "a"}});
            }),
            "ValueError: 工作流边的起点和终点不能为空");
  const auto e = WorkflowEdge::from_dict(Map{{"source", " a"}, {"target", "b "}});
  EXPECT_EQ(e, (WorkflowEdge{"a", "b", K::NEXT}));
  // An invalid graph read from a file is refused as a whole.
  Map raw = default_workflow_graph().to_dict().as_map();
  // With no edges the start node leads nowhere. Each node is still valid by itself, so the refusal
  // comes from validating the finished graph.
  raw.set("edges", List{});
  EXPECT_THROW(WorkflowGraph::from_dict(raw), ValueError);
}

TEST(WorkflowGraph, ReadersRefuseAGraphBeyondTheLimitsBeforeBuildingAnyOfIt) {
  // Every node and edge listed is invalid itself: its own error shows as soon as one is built.
  const Value node = Map{{"id", "a"}, {"name", "a"}, {"type", "jump"}};
  const Value edge = Map{{"source", "a"}, {"target", "a"}};
  const auto graph = [&](std::size_t nodes, std::size_t edges) {
    return Value(Map{{"nodes", List(nodes, node)}, {"edges", List(edges, edge)}});
  };
  // The error tells how far reading got. At 256 nodes or 512 edges the first item is built and
  // fails with its own error; one more and the limit is named instead. If both lists are too long,
  // one error names both.
  const std::tuple<std::size_t, std::size_t, std::string> cases[] = {
      {256, 0, "ValueError: 未知的工作流节点类型：jump"},
      {0, 512, "ValueError: 工作流不允许节点直接连接自身"},
      {257, 0, "ValueError: 节点数超过 256"},
      {0, 513, "ValueError: 连接数超过 512"},
      {100000, 100000, "ValueError: 节点数超过 256；连接数超过 512"},
  };
  for (const auto& [nodes, edges, error] : cases)
    EXPECT_EQ(testing::typed_error_text([&, nodes = nodes, edges = edges] {
                WorkflowGraph::from_dict(graph(nodes, edges));
              }),
              error)
        << nodes << " nodes, " << edges << " edges";
}

}  // namespace
}  // namespace dlpc900::domain::workflow_graph_test
