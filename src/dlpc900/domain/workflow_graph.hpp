#pragma once
// Supervisory experiment workflows: a small directed graph of typed nodes joined by typed edges,
// with per-type parameters, a structural check that lists coded findings, the stored dictionary
// form, the default graph and a fingerprint. Script nodes only name an action registered
// elsewhere; nothing here evaluates program source.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

inline constexpr int MAX_WORKFLOW_NODES = 256;
inline constexpr int MAX_WORKFLOW_EDGES = 512;
inline constexpr int MAX_INTERNAL_TRANSITIONS = 1000;
inline constexpr std::int64_t MAX_WORKFLOW_ITERATIONS = 1000000;
inline constexpr std::int64_t MAX_DELAY_MS = 86400000;
inline constexpr std::int64_t MAX_CAMERA_FRAMES = 100000;
inline constexpr std::size_t MAX_SCRIPT_ARGUMENT_BYTES = 65536;

enum class WorkflowNodeType {
  START,
  END,
  PATTERN_SEQUENCE,
  DELAY,
  CONDITION,
  LOOP,
  CAMERA_CAPTURE,
  DAQ_DECISION,
  SCRIPT_ACTION
};
enum class WorkflowEdgeKind { NEXT, TRUE, FALSE, LOOP_BODY, LOOP_EXIT, ERROR };
enum class WorkflowOperator {
  GREATER_THAN,
  GREATER_EQUAL,
  LESS_THAN,
  LESS_EQUAL,
  BETWEEN,
  OUTSIDE
};
enum class WorkflowIssueSeverity { ERROR, WARNING };

// Tokens ("pattern_sequence", "loop_body", "ge", "error", ...); readers raise ValueError.
std::string_view workflow_token(WorkflowNodeType v);
std::string_view workflow_token(WorkflowEdgeKind v);
std::string_view workflow_token(WorkflowOperator v);
std::string_view workflow_token(WorkflowIssueSeverity v);
WorkflowNodeType workflow_node_type_from_token(std::string_view token);
WorkflowEdgeKind workflow_edge_kind_from_token(std::string_view token);
WorkflowOperator workflow_operator_from_token(std::string_view token);

// Parameter reading shared by validation and the runtime: values are read through their text
// form, so 12 and "12" are integers and 12.0 is not ("<key> 必须是整数"); reals must parse
// ("<key> 必须是数值") and be finite ("<key> 必须是有限数").
std::int64_t read_int_param(const support::Map& params, std::string_view key,
                            std::int64_t fallback);
double read_real_param(const support::Map& params, std::string_view key, double fallback);
// The parameter's text form (Python str()), untrimmed.
std::string read_text_param(const support::Map& params, std::string_view key,
                            std::string_view fallback);

// The condition of a condition or DAQ-decision node with its defaults applied.
struct WorkflowCondition {
  std::string key;
  WorkflowOperator op = WorkflowOperator::GREATER_EQUAL;
  double threshold = 0.0;
  double threshold_high = 0.0;

  static WorkflowCondition from_params(const support::Map& params);
  bool holds(double value) const;
};

struct WorkflowNode {
  std::string node_id;
  std::string name;
  WorkflowNodeType node_type = WorkflowNodeType::START;
  double x = 0.0;
  double y = 0.0;
  support::Map params;

  // Raises ValueError or TypeError on the first failing rule.
  void validate() const;
  support::Value to_dict() const;
  static WorkflowNode from_dict(const support::Value& raw);
  bool operator==(const WorkflowNode&) const = default;
};

struct WorkflowEdge {
  std::string source_id;
  std::string target_id;
  WorkflowEdgeKind kind = WorkflowEdgeKind::NEXT;

  void validate() const;
  support::Value to_dict() const;
  static WorkflowEdge from_dict(const support::Value& raw);
  bool operator==(const WorkflowEdge&) const = default;
};

struct WorkflowValidationIssue {
  std::string code;
  std::string message;
  std::string node_id;
  WorkflowIssueSeverity severity = WorkflowIssueSeverity::ERROR;
  bool operator==(const WorkflowValidationIssue&) const = default;
};

struct WorkflowGraph {
  std::string name = "Main Workflow";
  std::vector<WorkflowNode> nodes;
  std::vector<WorkflowEdge> edges;

  // Every finding, in the check's fixed order. Runs to completion on graphs of any size.
  std::vector<WorkflowValidationIssue> validation_issues() const;
  // ValueError with the first 8 error messages joined by "；".
  void require_valid() const;
  support::Value to_dict() const;
  // Null gives the default graph.
  static WorkflowGraph from_dict(const support::Value& raw);
  std::string fingerprint() const;
  bool operator==(const WorkflowGraph&) const = default;
};

WorkflowGraph default_workflow_graph();

}  // namespace dlpc900::domain
