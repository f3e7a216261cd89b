/*
 * Holds a workflow as nodes and typed edges and decides whether it may be stored or loaded. Nodes
 * and edges check their own fields, while the graph checks what needs the whole picture: unique
 * IDs, start and end, edge counts per node type, reachability and cycles. The graph check collects
 * issues instead of stopping at the first, and require_valid() turns the errors into one
 * exception. Serialising, fingerprinting and loading a stored graph pass through that gate.
 * Parameters stay in a loose map and are interpreted by the read helpers when they are needed.
 */
#include "dlpc900/domain/workflow_graph.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/keyed_hash.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/token_table.hpp"

namespace dlpc900::domain {
using support::char_count;
using support::List;
using support::Map;
using support::py_strip;
using support::Value;

namespace {

// The three tables serve both directions, enum to token and token to enum. The tokens are stored
// in saved graphs, so changing one breaks loading and alters fingerprints.
constexpr std::pair<WorkflowNodeType, std::string_view> kNodeTypes[] = {
    {WorkflowNodeType::START, "start"},
    {WorkflowNodeType::END, "end"},
    {WorkflowNodeType::PATTERN_SEQUENCE, "pattern_sequence"},
    {WorkflowNodeType::DELAY, "delay"},
    {WorkflowNodeType::CONDITION, "condition"},
    {WorkflowNodeType::LOOP, "loop"},
    {WorkflowNodeType::CAMERA_CAPTURE, "camera_capture"},
    {WorkflowNodeType::DAQ_DECISION, "daq_decision"},
    {WorkflowNodeType::SCRIPT_ACTION, "script_action"}};
constexpr std::pair<WorkflowEdgeKind, std::string_view> kEdgeKinds[] = {
    {WorkflowEdgeKind::NEXT, "next"},           {WorkflowEdgeKind::TRUE, "true"},
    {WorkflowEdgeKind::FALSE, "false"},         {WorkflowEdgeKind::LOOP_BODY, "loop_body"},
    {WorkflowEdgeKind::LOOP_EXIT, "loop_exit"}, {WorkflowEdgeKind::ERROR, "error"}};
constexpr std::pair<WorkflowOperator, std::string_view> kOperators[] = {
    {WorkflowOperator::GREATER_THAN, "gt"}, {WorkflowOperator::GREATER_EQUAL, "ge"},
    {WorkflowOperator::LESS_THAN, "lt"},    {WorkflowOperator::LESS_EQUAL, "le"},
    {WorkflowOperator::BETWEEN, "between"}, {WorkflowOperator::OUTSIDE, "outside"}};

// Fixes the order in which edge kinds are examined and reported. A kind left out of this list
// would escape the check for kinds a node does not allow.
constexpr WorkflowEdgeKind kAllKinds[] = {WorkflowEdgeKind::NEXT,      WorkflowEdgeKind::TRUE,
                                          WorkflowEdgeKind::FALSE,     WorkflowEdgeKind::LOOP_BODY,
                                          WorkflowEdgeKind::LOOP_EXIT, WorkflowEdgeKind::ERROR};

// A required kind must occur exactly once, an optional one at most once, and a kind in neither
// list is refused.
struct EdgeRule {
  std::vector<WorkflowEdgeKind> required;
  std::vector<WorkflowEdgeKind> optional;
};

// The default branch covers sequence, delay, camera and script nodes. A node type added later
// falls into it unnoticed and gets one "next" plus an optional "error" edge.
EdgeRule edge_rule(WorkflowNodeType type) {
  using K = WorkflowEdgeKind;
  switch (type) {
    case WorkflowNodeType::START:
      return {{K::NEXT}, {}};
    case WorkflowNodeType::END:
      return {};
    case WorkflowNodeType::CONDITION:
    case WorkflowNodeType::DAQ_DECISION:
      return {{K::TRUE, K::FALSE}, {K::ERROR}};
    case WorkflowNodeType::LOOP:
      return {{K::LOOP_BODY, K::LOOP_EXIT}, {}};
    default:
      return {{K::NEXT}, {K::ERROR}};
  }
}

std::string typed_type_error(std::string_view label) { return std::string(label) + " 必须是映射"; }

// Returns a copy, not a reference, because callers pass temporaries such as the default empty map.
Map require_map(const Value& raw, std::string_view label) {
  if (!raw.is_map()) throw TypeError(typed_type_error(label));
  return raw.as_map();
}

}  // namespace

std::string_view workflow_token(WorkflowNodeType v) { return support::enum_token(v, kNodeTypes); }
std::string_view workflow_token(WorkflowEdgeKind v) { return support::enum_token(v, kEdgeKinds); }
std::string_view workflow_token(WorkflowOperator v) { return support::enum_token(v, kOperators); }
std::string_view workflow_token(WorkflowIssueSeverity v) {
  return v == WorkflowIssueSeverity::ERROR ? "error" : "warning";
}
WorkflowNodeType workflow_node_type_from_token(std::string_view token) {
  return support::enum_from_token(token, kNodeTypes, "未知的工作流节点类型：");
}
WorkflowEdgeKind workflow_edge_kind_from_token(std::string_view token) {
  return support::enum_from_token(token, kEdgeKinds, "未知的工作流连接类型：");
}
WorkflowOperator workflow_operator_from_token(std::string_view token) {
  return support::enum_from_token(token, kOperators, "未知的条件运算符：");
}

// ---- Parameters ----------------------------------------------------------------------------

std::int64_t read_int_param(const Map& params, std::string_view key, std::int64_t fallback) {
  // The fallback applies to a missing key only. A present value is parsed from its text form, and
  // any parsing error is replaced by one that names the parameter.
  const Value* v = params.find(key);
  if (v == nullptr) return fallback;
  try {
    return support::py_int(Value(py_str(*v)));
  } catch (const Error&) {
    throw ValueError(std::string(key) + " 必须是整数");
  }
}

double read_real_param(const Map& params, std::string_view key, double fallback) {
  const Value* v = params.find(key);
  double out = fallback;
  if (v != nullptr) {
    try {
      out = support::py_float(Value(py_str(*v)));
    } catch (const Error&) {
      throw ValueError(std::string(key) + " 必须是数值");
    }
  }
  // The fallback passes through this test too, so callers never receive infinity or NaN.
  if (!std::isfinite(out)) throw ValueError(std::string(key) + " 必须是有限数");
  return out;
}

std::string read_text_param(const Map& params, std::string_view key, std::string_view fallback) {
  const Value* v = params.find(key);
  return v == nullptr ? std::string(fallback) : py_str(*v);
}

// The upper threshold defaults to the lower one. With a threshold of 5 and nothing else, "between"
// holds for exactly 5, and the order check in WorkflowNode::validate() still passes.
WorkflowCondition WorkflowCondition::from_params(const Map& params) {
  WorkflowCondition c;
  c.key = py_strip(read_text_param(params, "key", ""));
  c.op = workflow_operator_from_token(read_text_param(params, "operator", "ge"));
  c.threshold = read_real_param(params, "threshold", 0.0);
  c.threshold_high = read_real_param(params, "threshold_high", c.threshold);
  return c;
}

// "between" includes both limits and "outside" excludes them, so for 5 and 10 the value 10 is
// between and not outside. NaN fails each comparison, so no operator holds for it, not even
// "outside".
bool WorkflowCondition::holds(double v) const {
  switch (op) {
    case WorkflowOperator::GREATER_THAN:
      return v > threshold;
    case WorkflowOperator::GREATER_EQUAL:
      return v >= threshold;
    case WorkflowOperator::LESS_THAN:
      return v < threshold;
    case WorkflowOperator::LESS_EQUAL:
      return v <= threshold;
    case WorkflowOperator::BETWEEN:
      return threshold <= v && v <= threshold_high;
    case WorkflowOperator::OUTSIDE:
      return v < threshold || v > threshold_high;
  }
  return false;
}

// ---- Node and edge -------------------------------------------------------------------------

void WorkflowNode::validate() const {
  // Stripping serves only to refuse blank text; the lengths are counted with surrounding spaces
  // included.
  const size_t id_length = char_count(node_id);
  if (py_strip(node_id).empty() || id_length > 128)
    throw ValueError("工作流节点 ID 必须为 1..128 个字符");
  if (py_strip(name).empty() || char_count(name) > 256)
    throw ValueError("工作流节点名称必须为 1..256 个字符");
  // JSON has no notation for infinity or NaN, so such coordinates could not be stored.
  if (!std::isfinite(x) || !std::isfinite(y)) throw ValueError("工作流节点坐标必须是有限数");
  // Only the parameters of the node's own type are checked; unrelated keys in the map are left
  // alone. Start and end nodes have none to check.
  switch (node_type) {
    case WorkflowNodeType::START:
    case WorkflowNodeType::END:
      break;
    case WorkflowNodeType::PATTERN_SEQUENCE:
      if (py_strip(read_text_param(params, "sequence", "current")).empty())
        throw ValueError("图案序列节点必须指定序列引用");
      break;
    case WorkflowNodeType::DELAY: {
      const std::int64_t delay = read_int_param(params, "delay_ms", 0);
      // The upper limit equals 24 hours.
      if (delay < 0 || delay > MAX_DELAY_MS) throw ValueError("延时必须在 0..86400000 ms");
      break;
    }
    case WorkflowNodeType::CONDITION:
    case WorkflowNodeType::DAQ_DECISION: {
      if (py_strip(read_text_param(params, "key", "")).empty())
        throw ValueError("条件/DAQ 判断节点必须指定数值键");
      const WorkflowCondition c = WorkflowCondition::from_params(params);
      // With swapped limits "between" could never hold and "outside" would hold for any number.
      // Equal limits are accepted.
      if ((c.op == WorkflowOperator::BETWEEN || c.op == WorkflowOperator::OUTSIDE) &&
          c.threshold_high < c.threshold)
        throw ValueError("条件区间上限不能小于下限");
      break;
    }
    case WorkflowNodeType::LOOP: {
      const std::int64_t n = read_int_param(params, "iterations", 1);
      if (n < 1 || n > MAX_WORKFLOW_ITERATIONS) throw ValueError("循环次数必须在 1..1000000");
      break;
    }
    case WorkflowNodeType::CAMERA_CAPTURE: {
      const std::int64_t frames = read_int_param(params, "frames", 1);
      if (frames < 1 || frames > MAX_CAMERA_FRAMES)
        throw ValueError("相机采集帧数必须在 1..100000");
      break;
    }
    case WorkflowNodeType::SCRIPT_ACTION: {
      const size_t id_chars = char_count(py_strip(read_text_param(params, "action_id", "")));
      if (id_chars < 1 || id_chars > 256)
        throw ValueError("脚本节点必须指定 1..256 字符的已注册动作 ID");
      // Missing arguments count as an empty object. The size limit applies to the bytes of the
      // canonical JSON, not to characters: non-ASCII text is kept unescaped, so a common Chinese
      // character costs three bytes in UTF-8.
      const Value arguments = params.get("arguments", Value(Map{}));
      if (!arguments.is_map()) throw TypeError("脚本动作参数必须是 JSON 对象");
      // Values JSON cannot hold raise TypeError from the writer.
      if (support::canonical_json(arguments, /*ensure_ascii=*/false).size() >
          MAX_SCRIPT_ARGUMENT_BYTES)
        throw ValueError("脚本动作参数超过 64 KiB 上限");
      break;
    }
  }
}

Value WorkflowNode::to_dict() const {
  validate();
  return Map{
      {"id", node_id}, {"name", py_strip(name)}, {"type", workflow_token(node_type)}, {"x", x},
      {"y", y},        {"params", params}};
}

// Other fields have defaults, but a missing type is an error, since guessing one would change what
// the workflow does. A blank ID or name gets past the reading here and is refused by validate().
WorkflowNode WorkflowNode::from_dict(const Value& raw) {
  const Map m = require_map(raw, "workflow node");
  WorkflowNode n;
  n.node_id = py_strip(py_str(m.get("id", Value(""))));
  n.name = py_strip(py_str(m.get("name", Value(""))));
  const Value* type = m.find("type");
  if (type == nullptr) throw ValueError("工作流节点缺少 type");
  n.node_type = workflow_node_type_from_token(py_str(*type));
  n.x = support::py_float(m.get("x", Value(0.0)));
  n.y = support::py_float(m.get("y", Value(0.0)));
  n.params = require_map(m.get("params", Value(Map{})), "node.params");
  n.validate();
  return n;
}

// Looks at the edge alone. Whether the two nodes exist is checked by the graph, which knows the
// IDs.
void WorkflowEdge::validate() const {
  if (py_strip(source_id).empty() || py_strip(target_id).empty())
    throw ValueError("工作流边的起点和终点不能为空");
  if (source_id == target_id) throw ValueError("工作流不允许节点直接连接自身");
}

Value WorkflowEdge::to_dict() const {
  validate();
  return Map{{"source", source_id}, {"target", target_id}, {"kind", workflow_token(kind)}};
}

WorkflowEdge WorkflowEdge::from_dict(const Value& raw) {
  const Map m = require_map(raw, "workflow edge");
  WorkflowEdge e;
  e.source_id = py_strip(py_str(m.get("source", Value(""))));
  e.target_id = py_strip(py_str(m.get("target", Value(""))));
  // An edge without a kind is read as "next".
  e.kind = workflow_edge_kind_from_token(py_str(m.get("kind", Value("next"))));
  e.validate();
  return e;
}

// ---- Graph ---------------------------------------------------------------------------------

namespace {
// Node ids come from files, which may hold any number of nodes chosen to share one std::hash
// value: the keyed hash keeps every lookup of the check constant on average whatever the ids.
template <class T>
using ById = std::unordered_map<std::string, T, support::KeyedTextHash>;
using IdSet = std::unordered_set<std::string, support::KeyedTextHash>;
}  // namespace

// Runs the checks in a fixed order: name and sizes, nodes, start and end, edges, edge counts,
// reachability, cycles. The order matters to users, because require_valid() shows only the first
// errors. Later stages rely on by_id and outgoing built by earlier ones, and both hold pointers
// into nodes and edges, which stay unchanged for the duration of this const method.
std::vector<WorkflowValidationIssue> WorkflowGraph::validation_issues() const {
  std::vector<WorkflowValidationIssue> issues;
  auto add = [&](std::string code, std::string message, std::string node_id = {}) {
    issues.push_back({std::move(code), std::move(message), std::move(node_id)});
  };
  // Ids and names as the messages show them: whole within their own limits, cut beyond.
  const auto id_text = [](const std::string& id) { return support::shown_value(id, 128); };
  const auto name_text = [](const std::string& name) { return support::shown_value(name, 256); };

  if (py_strip(name).empty()) add("name_empty", "工作流名称不能为空");
  if (nodes.size() > static_cast<size_t>(MAX_WORKFLOW_NODES))
    add("too_many_nodes", support::format("节点数超过 %d", MAX_WORKFLOW_NODES));
  if (edges.size() > static_cast<size_t>(MAX_WORKFLOW_EDGES))
    add("too_many_edges", support::format("连接数超过 %d", MAX_WORKFLOW_EDGES));

  // Later nodes win for a repeated id; the first-appearance order drives the cycle search.
  ById<const WorkflowNode*> by_id;
  std::vector<std::string> id_order;
  for (const auto& node : nodes) {
    // Both exception types that a node can raise become issues, so one bad node does not hide
    // problems further on.
    try {
      node.validate();
    } catch (const ValueError& e) {
      add("node_invalid", e.what(), node.node_id);
    } catch (const TypeError& e) {
      add("node_invalid", e.what(), node.node_id);
    }
    // A repeated ID enters id_order once, at its first position, while the pointer moves on to the
    // later node.
    auto [it, inserted] = by_id.try_emplace(node.node_id, &node);
    if (inserted) {
      id_order.push_back(node.node_id);
    } else {
      add("duplicate_node_id", "节点 ID 重复：" + id_text(node.node_id), node.node_id);
      it->second = &node;
    }
  }

  // With several start nodes the first is used for the reachability search, so that check still
  // gives results next to the start_count issue.
  const WorkflowNode* first_start = nullptr;
  int start_count = 0;
  bool has_end = false;
  for (const auto& node : nodes) {
    if (node.node_type == WorkflowNodeType::START) {
      if (start_count++ == 0) first_start = &node;
    }
    if (node.node_type == WorkflowNodeType::END) has_end = true;
  }
  if (start_count != 1) add("start_count", "工作流必须且只能有一个开始节点");
  if (!has_end) add("end_missing", "工作流至少需要一个结束节点");

  ById<std::vector<const WorkflowEdge*>> outgoing;
  std::set<std::tuple<std::string, std::string, WorkflowEdgeKind>> seen_edges;
  for (const auto& edge : edges) {
    // An edge refused here is reported but not dropped. A node linked to itself therefore still
    // counts towards its edge limits and turns up again as a cycle of one.
    try {
      edge.validate();
    } catch (const ValueError& e) {
      add("edge_invalid", e.what());
    }
    // Edges with an unknown end are left out of outgoing, so the searches below meet known IDs
    // only and the by_id.at() lookup for cycles cannot throw.
    if (!by_id.contains(edge.source_id) || !by_id.contains(edge.target_id)) {
      add("edge_endpoint_missing",
          "连接引用不存在节点：" + id_text(edge.source_id) + " → " + id_text(edge.target_id),
          edge.source_id);
      continue;
    }
    // The kind belongs to the key: "true" and "false" edges from one condition to the same node
    // are two distinct edges. A real duplicate is reported and still added to outgoing, so it can
    // also raise a cardinality issue.
    if (!seen_edges.emplace(edge.source_id, edge.target_id, edge.kind).second) {
      add("duplicate_edge",
          "重复连接：" + id_text(edge.source_id) + " " + std::string(workflow_token(edge.kind)) +
              " → " + id_text(edge.target_id),
          edge.source_id);
    }
    outgoing[edge.source_id].push_back(&edge);
  }

  for (const auto& node : nodes) {
    auto it = outgoing.find(node.node_id);
    // Counts edges by kind for this node. Nodes that share an ID share their outgoing edges as
    // well.
    std::map<WorkflowEdgeKind, int> counts;
    if (it != outgoing.end()) {
      for (const WorkflowEdge* e : it->second) counts[e->kind] += 1;
    }
    if (node.node_type == WorkflowNodeType::END) {
      if (!counts.empty()) add("end_has_output", "结束节点不能有输出连接", node.node_id);
      continue;
    }
    const EdgeRule rule = edge_rule(node.node_type);
    for (WorkflowEdgeKind kind : rule.required) {
      // Indexing creates a zero entry for an absent kind, so a missing edge is caught by the same
      // test as a surplus one. Such zero entries are the reason the loop below skips counts of 0.
      if (counts[kind] != 1) {
        add("edge_cardinality",
            "节点“" + name_text(node.name) + "”必须且只能有一个 " +
                std::string(workflow_token(kind)) + " 连接",
            node.node_id);
      }
    }
    for (WorkflowEdgeKind kind : kAllKinds) {
      const int count = counts.contains(kind) ? counts.at(kind) : 0;
      if (count == 0) continue;
      const bool required = std::count(rule.required.begin(), rule.required.end(), kind) > 0;
      const bool optional = std::count(rule.optional.begin(), rule.optional.end(), kind) > 0;
      // Handles the cases left over: forbidden kinds and surplus optional ones. A required kind
      // with a wrong count has already been reported above.
      if (!required && !optional) {
        add("edge_kind_invalid",
            "节点“" + name_text(node.name) + "”不允许 " + std::string(workflow_token(kind)) +
                " 连接",
            node.node_id);
      } else if (optional && count > 1) {
        add("edge_cardinality",
            "节点“" + name_text(node.name) + "”最多只能有一个 " +
                std::string(workflow_token(kind)) + " 连接",
            node.node_id);
      }
    }
  }

  // Breadth-first search from the start node. Without a start node it is skipped, since otherwise
  // each node would be listed as unreachable on top of the start_count issue.
  if (first_start != nullptr) {
    IdSet reached{first_start->node_id};
    std::deque<std::string> queue{first_start->node_id};
    while (!queue.empty()) {
      const std::string id = std::move(queue.front());
      queue.pop_front();
      auto it = outgoing.find(id);
      if (it == outgoing.end()) continue;
      for (const WorkflowEdge* e : it->second) {
        // An ID is marked when it is queued, not when it is taken out, so it enters the queue once
        // and the search ends even if the graph has cycles.
        if (reached.insert(e->target_id).second) queue.push_back(e->target_id);
      }
    }
    for (const auto& node : nodes) {
      if (!reached.contains(node.node_id))
        add("unreachable", "节点“" + name_text(node.name) + "”从开始节点不可达", node.node_id);
    }
  }

  // Depth-first search with an explicit stack: graphs read from files may be far larger than the
  // limits, and the check must still finish.
  //
  // Each cycle is found once, from the edge that closes it, and holds each node at most once, so
  // a graph within the limits gives at most MAX_WORKFLOW_EDGES cycles of MAX_WORKFLOW_NODES ids.
  // A graph read from a file may give as many cycles as it has edges, each as long as its nodes
  // (a chain of 2,000 nodes with an edge from each back to the start: two million ids). Such a
  // graph is refused for its size anyway: the search stops collecting cycles once they would hold
  // more ids than any graph within the limits can give.
  constexpr size_t kMaxCycleIds =
      static_cast<size_t>(MAX_WORKFLOW_NODES) * static_cast<size_t>(MAX_WORKFLOW_EDGES);
  size_t cycle_ids = 0;
  // Fresh must stay the first enumerator: looking up an unseen ID in marks creates it with value
  // zero, and that has to mean "not visited".
  enum class Mark { Fresh, OnPath, Done };
  ById<Mark> marks;
  // A set, because duplicate edges can close the same cycle more than once; it also makes the
  // order of the reported cycles independent of hashing.
  std::set<std::vector<std::string>> cycles;
  static const std::vector<const WorkflowEdge*> kNoEdges;
  auto edges_of = [&](const std::string& id) -> const std::vector<const WorkflowEdge*>& {
    auto it = outgoing.find(id);
    return it == outgoing.end() ? kNoEdges : it->second;
  };
  // Starts a search from each ID not yet covered, so parts that the start node cannot reach are
  // searched as well.
  for (const std::string& root : id_order) {
    if (marks[root] != Mark::Fresh) continue;
    // The stack stores pointers to strings in id_order and in the edges, which outlive the search.
    // The stack, path and path_index grow and shrink together, so the top of the stack is the last
    // entry of the path.
    std::vector<std::pair<const std::string*, size_t>> stack;  // node and next edge index
    std::vector<std::string> path;
    ById<size_t> path_index;
    marks[root] = Mark::OnPath;
    path.push_back(root);
    path_index[root] = 0;
    stack.emplace_back(&root, 0);
    while (!stack.empty()) {
      auto& [node_id, next] = stack.back();
      const auto& out = edges_of(*node_id);
      if (next < out.size()) {
        // The index is advanced before anything is pushed. Pushing may move the stack's storage,
        // after which next and node_id would refer to freed memory.
        const std::string& target = out[next++]->target_id;
        Mark& mark = marks[target];
        // The target lies on the current path, so this edge closes a cycle running from the target
        // to the end of the path. With path A, B, C and an edge from C to B, start is 1 and the
        // cycle is B, C, adding 2 to the count. The count only grows, so once it exceeds the limit
        // no further cycle is stored. A target already marked Done matches neither branch and is
        // passed over.
        if (mark == Mark::OnPath) {
          const size_t start = path_index[target];
          cycle_ids += path.size() - start;
          if (cycle_ids <= kMaxCycleIds) {
            std::vector<std::string> cycle(path.begin() + static_cast<long>(start), path.end());
            // The ids of a path are distinct, so the smallest rotation is the one that starts at
            // the smallest id.
            std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
            cycles.insert(std::move(cycle));
          }
        } else if (mark == Mark::Fresh) {
          mark = Mark::OnPath;
          path_index[target] = path.size();
          path.push_back(target);
          stack.emplace_back(&target, 0);
        }
      } else {
        // The edges of this node are used up. The stack entry goes last, because node_id refers to
        // it.
        marks[*node_id] = Mark::Done;
        path_index.erase(*node_id);
        path.pop_back();
        stack.pop_back();
      }
    }
  }
  // A cycle is accepted if at least one of its nodes is a loop node, whose iteration count is
  // limited by its own validation. Other cycles are errors. For a repeated ID the type of the
  // later node decides.
  for (const auto& cycle : cycles) {
    const bool through_loop = std::any_of(cycle.begin(), cycle.end(), [&](const std::string& id) {
      return by_id.at(id)->node_type == WorkflowNodeType::LOOP;
    });
    if (through_loop) continue;
    std::string text = "检测到不经过循环节点的回路：";
    for (size_t i = 0; i < cycle.size(); ++i) {
      if (i) text += " → ";
      text += id_text(cycle[i]);
    }
    // The issue is attached to the smallest ID of the cycle, which the rotation put first, so it
    // does not depend on where the search entered.
    add("unbounded_cycle", std::move(text), cycle.front());
  }
  return issues;
}

// Joins at most eight error messages into one exception; the ninth error ends the loop. Warnings
// are passed over and never block.
void WorkflowGraph::require_valid() const {
  std::string text;
  int count = 0;
  for (const auto& issue : validation_issues()) {
    if (issue.severity != WorkflowIssueSeverity::ERROR) continue;
    if (count++ == 8) break;
    if (!text.empty()) text += "；";
    text += issue.message;
  }
  if (count > 0) throw ValueError(text);
}

Value WorkflowGraph::to_dict() const {
  // Nothing is built for an invalid graph. Each node and edge validates itself once more during
  // its own conversion.
  require_valid();
  List node_list, edge_list;
  node_list.reserve(nodes.size());
  edge_list.reserve(edges.size());
  for (const auto& n : nodes) node_list.push_back(n.to_dict());
  for (const auto& e : edges) edge_list.push_back(e.to_dict());
  return Map{
      {"name", py_strip(name)}, {"nodes", std::move(node_list)}, {"edges", std::move(edge_list)}};
}

// Null stands for a project without a workflow and yields the default graph. Otherwise the first
// malformed node or edge ends the load with its own error, while faults in the structure are
// gathered by require_valid() at the end.
WorkflowGraph WorkflowGraph::from_dict(const Value& raw) {
  if (raw.is_null()) return default_workflow_graph();
  const Map m = require_map(raw, "workflow");
  const Value raw_nodes = m.get("nodes", Value(List{}));
  const Value raw_edges = m.get("edges", Value(List{}));
  if (!raw_nodes.is_list() || !raw_edges.is_list())
    throw TypeError("workflow.nodes 和 workflow.edges 必须是列表");
  // A graph beyond the limits is refused for its size before any node or edge is built: a file
  // may list millions of them (aliases of one node, four bytes each), each of which would be
  // built, copied and checked only to be refused.
  std::string too_many;
  if (raw_nodes.as_list().size() > static_cast<size_t>(MAX_WORKFLOW_NODES))
    too_many = support::format("节点数超过 %d", MAX_WORKFLOW_NODES);
  // Both limits are tested before throwing, so a graph too large in both ways is told so in one
  // message.
  if (raw_edges.as_list().size() > static_cast<size_t>(MAX_WORKFLOW_EDGES))
    too_many +=
        (too_many.empty() ? "" : "；") + support::format("连接数超过 %d", MAX_WORKFLOW_EDGES);
  if (!too_many.empty()) throw ValueError(too_many);
  WorkflowGraph g;
  g.name = py_strip(py_str(m.get("name", Value("Main Workflow"))));
  for (const Value& n : raw_nodes.as_list()) g.nodes.push_back(WorkflowNode::from_dict(n));
  for (const Value& e : raw_edges.as_list()) g.edges.push_back(WorkflowEdge::from_dict(e));
  g.require_valid();
  return g;
}

// Throws for an invalid graph, since to_dict() does. Node positions are part of the dictionary, so
// moving a node in the editor changes the fingerprint even though the workflow runs the same.
std::string WorkflowGraph::fingerprint() const {
  return support::fingerprint(to_dict(), /*ensure_ascii=*/false);
}

// The smallest useful graph: start, the current pattern sequence, end. from_dict() returns it
// without checking, so any change here must keep it valid, with one "next" edge leaving both the
// start and the sequence node.
WorkflowGraph default_workflow_graph() {
  WorkflowGraph g;
  g.name = "Main Workflow";
  g.nodes = {
      {"start", "开始", WorkflowNodeType::START, 40.0, 80.0, {}},
      {"sequence", "运行当前图案序列", WorkflowNodeType::PATTERN_SEQUENCE, 280.0, 80.0,
       Map{{"sequence", "current"}}},
      {"end", "结束", WorkflowNodeType::END, 560.0, 80.0, {}},
  };
  g.edges = {{"start", "sequence", WorkflowEdgeKind::NEXT},
             {"sequence", "end", WorkflowEdgeKind::NEXT}};
  return g;
}

}  // namespace dlpc900::domain
