#pragma once
// Stepping through a valid workflow graph. Start, end and loop nodes are resolved internally;
// every other node stops the run with a typed command that the caller carries out and then
// reports. The runtime never sleeps, touches hardware or keeps a timer: a delay is a command like
// any other. Single-threaded.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dlpc900/domain/workflow_graph.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

enum class WorkflowAction {
  RUN_PATTERN_SEQUENCE,
  DELAY,
  EVALUATE_CONDITION,
  CAPTURE_CAMERA,
  READ_DAQ,
  RUN_REGISTERED_SCRIPT
};
enum class WorkflowRunState { IDLE, RUNNING, WAITING, COMPLETED, FAILED, CANCELLED };

std::string_view workflow_token(WorkflowAction v);
std::string_view workflow_token(WorkflowRunState v);

struct WorkflowCommand {
  std::string node_id;
  std::string node_name;
  WorkflowAction action;
  support::Map payload;
};

struct WorkflowRuntimeEvent {
  std::string node_id;
  std::string message;
  WorkflowRunState state;  // the run state when the event was recorded
};

class WorkflowRuntime {
 public:
  // Read events beyond this many are dropped once taken, so huge loops do not hold millions of
  // events; events not yet taken are always kept.
  static constexpr std::size_t MAX_RETAINED_READ_EVENTS = 1000;

  // ValueError (the graph's joined findings) for an invalid graph.
  explicit WorkflowRuntime(WorkflowGraph graph);
  // The node and edge maps point into the owned graph.
  WorkflowRuntime(const WorkflowRuntime&) = delete;
  WorkflowRuntime& operator=(const WorkflowRuntime&) = delete;

  // The first command, or none when the run ends without one. RuntimeError "工作流已经在运行"
  // while running or waiting.
  std::optional<WorkflowCommand> start();
  // Reports the waiting command's outcome and returns the next command, or none when the run
  // ended. `result` of a condition or DAQ node is a number or a mapping with a number `value`.
  std::optional<WorkflowCommand> complete_action(bool success, const support::Value& result = {},
                                                 std::string_view error = {});
  void cancel();

  const WorkflowGraph& graph() const { return graph_; }
  WorkflowRunState state() const { return state_; }
  const std::string& current_node_id() const { return current_node_id_; }
  const std::optional<WorkflowCommand>& waiting_command() const { return waiting_command_; }
  const std::string& failure() const { return failure_; }

  // The retained events of the current run, oldest first; `first_event_index()` is the run-wide
  // index of the front one.
  const std::deque<WorkflowRuntimeEvent>& events() const { return events_; }
  std::size_t first_event_index() const { return first_event_index_; }
  // Events recorded since the previous call, in order; afterwards old read events may be dropped.
  std::vector<WorkflowRuntimeEvent> take_new_events();

 private:
  std::optional<WorkflowCommand> advance();
  void move_along(WorkflowEdgeKind kind);
  void record(std::string message);
  std::optional<WorkflowCommand> fail(std::string reason);
  WorkflowCommand build_command(const WorkflowNode& node) const;
  const WorkflowNode& node(const std::string& id) const { return *nodes_.at(id); }

  WorkflowGraph graph_;
  WorkflowRunState state_ = WorkflowRunState::IDLE;
  std::string current_node_id_;
  std::optional<WorkflowCommand> waiting_command_;
  std::string failure_;

  std::unordered_map<std::string, const WorkflowNode*> nodes_;
  std::unordered_map<std::string, std::vector<const WorkflowEdge*>> outgoing_;
  std::unordered_map<std::string, std::int64_t> loop_counters_;

  std::deque<WorkflowRuntimeEvent> events_;
  std::size_t first_event_index_ = 0;
  std::size_t unread_from_ = 0;  // run-wide index of the first event not yet taken
};

// The workflow page's simulated run: every command succeeds at once, condition and DAQ commands
// read `input_value`. Produces the page's log lines; no device, camera, DAQ or script is touched.
class WorkflowDryRun {
 public:
  explicit WorkflowDryRun(double input_value = 0.0) : input_value_(input_value) {}

  void set_input_value(double value) { input_value_ = value; }
  // True while a run has a command pending (a new begin() is needed otherwise).
  bool active() const;
  // Starts a fresh run on a copy of `graph`; ValueError "工作流校验失败，Dry Run 未启动。" for an
  // invalid graph, and the runtime's own error when it cannot start (no run is kept then).
  // Returns the log lines: the start line and the first events.
  std::vector<std::string> begin(const WorkflowGraph& graph);
  // Simulates the pending command and reports success; returns the log lines. A runtime error is
  // logged as "[FAIL] <error>" and ends the stepping.
  std::vector<std::string> execute_pending();
  // The pending command's delay for continuous mode with real delays (0 otherwise).
  std::int64_t pending_delay_ms() const;
  // Cancels a running or waiting run; returns the log lines of its cancel event.
  std::vector<std::string> cancel();
  // "尚未运行；…" before the first run, else "Dry Run 状态：<state>" with "；等待 <node name>"
  // while a command is pending and "；<failure>" after a failure.
  std::string status_text() const;
  const WorkflowRuntime* runtime() const { return runtime_ ? &*runtime_ : nullptr; }

 private:
  void append_events(std::vector<std::string>& lines);

  double input_value_;
  std::optional<WorkflowRuntime> runtime_;
};

// "[STATE] node: message", as the dry-run log shows an event.
std::string format_workflow_event(const WorkflowRuntimeEvent& event);

}  // namespace dlpc900::domain
