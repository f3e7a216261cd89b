/*
 * Runs a validated workflow graph as a state machine that performs no action itself. It follows
 * nodes until one needs outside work, hands that out as a command and waits; the caller reports
 * the outcome, which picks the next edge. Calls therefore alternate: start, then one completion
 * per returned command, until none comes back and the state tells how the run ended. Progress is
 * kept as events that readers drain. The dry run at the end drives the same machine with simulated
 * results and turns commands and events into text lines.
 */
#include "dlpc900/domain/workflow_runtime.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::domain {
using support::Map;
using support::Value;

std::string_view workflow_token(WorkflowAction v) {
  switch (v) {
    case WorkflowAction::RUN_PATTERN_SEQUENCE:
      return "run_pattern_sequence";
    case WorkflowAction::DELAY:
      return "delay";
    case WorkflowAction::EVALUATE_CONDITION:
      return "evaluate_condition";
    case WorkflowAction::CAPTURE_CAMERA:
      return "capture_camera";
    case WorkflowAction::READ_DAQ:
      return "read_daq";
    case WorkflowAction::RUN_REGISTERED_SCRIPT:
      return "run_registered_script";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers that check
  // switches can warn when a new action has no token.
  return "";
}

std::string_view workflow_token(WorkflowRunState v) {
  switch (v) {
    case WorkflowRunState::IDLE:
      return "idle";
    case WorkflowRunState::RUNNING:
      return "running";
    case WorkflowRunState::WAITING:
      return "waiting";
    case WorkflowRunState::COMPLETED:
      return "completed";
    case WorkflowRunState::FAILED:
      return "failed";
    case WorkflowRunState::CANCELLED:
      return "cancelled";
  }
  return "";
}

// Validation comes first, because later steps rely on a sound graph. Both lookup tables hold
// pointers into graph_, so its node and edge vectors must not change while this object lives.
WorkflowRuntime::WorkflowRuntime(WorkflowGraph graph) : graph_(std::move(graph)) {
  graph_.require_valid();
  for (const auto& n : graph_.nodes) nodes_[n.node_id] = &n;
  for (const auto& e : graph_.edges) outgoing_[e.source_id].push_back(&e);
}

// Refused while a run is active, but allowed again after one completed, failed or was cancelled.
// Returns the first command, or nothing if the run ends before reaching an action.
std::optional<WorkflowCommand> WorkflowRuntime::start() {
  if (state_ == WorkflowRunState::RUNNING || state_ == WorkflowRunState::WAITING)
    throw RuntimeError("工作流已经在运行");
  const WorkflowNode* start_node = nullptr;
  for (const auto& n : graph_.nodes) {
    if (n.node_type == WorkflowNodeType::START) {
      start_node = &n;
      break;
    }
  }
  state_ = WorkflowRunState::RUNNING;
  current_node_id_ = start_node->node_id;  // a valid graph has exactly one
  waiting_command_.reset();
  failure_.clear();
  // A run cancelled inside a loop leaves a partial count, which would shorten that loop in the
  // next run.
  loop_counters_.clear();
  events_.clear();
  first_event_index_ = 0;
  unread_from_ = 0;
  record("开始工作流");
  return advance();
}

// Accepted only while a command is waiting, so one command cannot be completed twice. On failure
// the run takes the node's error edge if there is one and otherwise ends as failed. On success,
// condition and DAQ nodes branch on the result, while other nodes follow their next edge and
// ignore it.
std::optional<WorkflowCommand> WorkflowRuntime::complete_action(bool success, const Value& result,
                                                                std::string_view error) {
  if (state_ != WorkflowRunState::WAITING || !waiting_command_)
    throw RuntimeError("工作流当前没有等待中的动作");
  current_node_id_ = waiting_command_->node_id;
  waiting_command_.reset();
  state_ = WorkflowRunState::RUNNING;
  const WorkflowNode& n = node(current_node_id_);

  if (!success) {
    bool has_error_edge = false;
    for (const WorkflowEdge* e : outgoing_[current_node_id_])
      has_error_edge = has_error_edge || e->kind == WorkflowEdgeKind::ERROR;
    if (has_error_edge) {
      record("动作失败，进入错误分支：" +
             (error.empty() ? std::string("未提供说明") : std::string(error)));
      move_along(WorkflowEdgeKind::ERROR);
      return advance();
    }
    return fail(error.empty() ? "节点“" + n.name + "”执行失败" : std::string(error));
  }

  if (n.node_type == WorkflowNodeType::CONDITION || n.node_type == WorkflowNodeType::DAQ_DECISION) {
    // The measured value may arrive bare or under "value" in a map; a map without that key leaves
    // a null pointer, rejected below.
    const Value* value = &result;
    if (result.is_map()) value = result.as_map().find("value");
    // A bad result ends the run: left running, it would have no command to wait for and could
    // only be cancelled.
    if (value == nullptr || !value->is_number()) {
      const std::string reason = "条件/DAQ 动作结果必须包含有限数 value";
      fail(reason);
      throw ValueError(reason);
    }
    const double v = value->as_double();
    if (!std::isfinite(v)) {
      const std::string reason = "条件/DAQ 动作结果必须是有限数";
      fail(reason);
      throw ValueError(reason);
    }
    const bool holds = WorkflowCondition::from_params(n.params).holds(v);
    const WorkflowEdgeKind branch = holds ? WorkflowEdgeKind::TRUE : WorkflowEdgeKind::FALSE;
    // Recorded before moving, so the event carries the id of the node that decided and not of the
    // branch target.
    record(support::format("判断值 %.9g → %s", v, workflow_token(branch)));
    move_along(branch);
    return advance();
  }

  record("动作完成");
  move_along(WorkflowEdgeKind::NEXT);
  return advance();
}

// Does nothing once a run has ended, so a completed or failed state is not overwritten.
void WorkflowRuntime::cancel() {
  if (state_ != WorkflowRunState::RUNNING && state_ != WorkflowRunState::WAITING) return;
  state_ = WorkflowRunState::CANCELLED;
  waiting_command_.reset();
  record("工作流已取消");
}

// Returns each event once. Positions count from the start of the run, not from the front of the
// queue: with first_event_index_ 100, unread_from_ 130 and 50 events held, copying skips 30,
// returns 20 and sets unread_from_ to 150.
std::vector<WorkflowRuntimeEvent> WorkflowRuntime::take_new_events() {
  const std::size_t end = first_event_index_ + events_.size();
  std::vector<WorkflowRuntimeEvent> out(
      events_.begin() + static_cast<long>(unread_from_ - first_event_index_), events_.end());
  unread_from_ = end;
  // Trimming must follow the copy and the new unread_from_, so that it drops only events already
  // handed out and unread_from_ never falls behind first_event_index_.
  while (events_.size() > MAX_RETAINED_READ_EVENTS) {
    events_.pop_front();
    ++first_event_index_;
  }
  return out;
}

// Walks through nodes that need no outside work until it reaches an end node or an action. The
// step limit applies to each call, so long runs with actions are unaffected, while a path circling
// only through loop nodes ends as failed.
std::optional<WorkflowCommand> WorkflowRuntime::advance() {
  for (int step = 0; step < MAX_INTERNAL_TRANSITIONS; ++step) {
    const WorkflowNode& n = node(current_node_id_);
    switch (n.node_type) {
      case WorkflowNodeType::END:
        state_ = WorkflowRunState::COMPLETED;
        record("工作流完成");
        return std::nullopt;
      case WorkflowNodeType::START:
        move_along(WorkflowEdgeKind::NEXT);
        continue;
      case WorkflowNodeType::LOOP: {
        const std::int64_t iterations = read_int_param(n.params, "iterations", 1);
        std::int64_t& counter = loop_counters_[n.node_id];
        // With 3 iterations, arrivals find the counter at 0, 1 and 2 and enter the body; the
        // fourth finds 3 and leaves the loop.
        if (counter < iterations) {
          counter += 1;
          record(support::format("循环 %d/%d", counter, iterations));
          move_along(WorkflowEdgeKind::LOOP_BODY);
        } else {
          // Back to 0, so the next arrival runs the body a full round again (nested loops).
          counter = 0;
          record(support::format("循环完成，共 %d 次", iterations));
          move_along(WorkflowEdgeKind::LOOP_EXIT);
        }
        // Continues the enclosing for loop, so the next step looks at the node just moved to.
        continue;
      }
      default: {
        waiting_command_ = build_command(n);
        // Set before recording, because the event stores the state at that moment.
        state_ = WorkflowRunState::WAITING;
        record("等待动作：" + std::string(workflow_token(waiting_command_->action)));
        return waiting_command_;
      }
    }
  }
  return fail("内部跳转超过安全上限，可能存在空转回路");
}

// Takes the first edge of the given kind in graph order. The current node stays unchanged when
// none matches.
void WorkflowRuntime::move_along(WorkflowEdgeKind kind) {
  for (const WorkflowEdge* e : outgoing_[current_node_id_]) {
    if (e->kind == kind) {
      current_node_id_ = e->target_id;
      return;
    }
  }
  // A valid graph has every required edge; only a missing error edge is tested before moving.
  throw RuntimeError("工作流缺少 " + std::string(workflow_token(kind)) + " 连接：" +
                     current_node_id_);
}

// Stamps the event with the current node and state, so callers change the state before recording
// and move to another node afterwards.
void WorkflowRuntime::record(std::string message) {
  events_.push_back({current_node_id_, std::move(message), state_});
}

// Always returns no command, which lets callers end a run with a single return statement.
std::optional<WorkflowCommand> WorkflowRuntime::fail(std::string reason) {
  state_ = WorkflowRunState::FAILED;
  failure_ = reason;
  waiting_command_.reset();
  record(std::move(reason));
  return std::nullopt;
}

// Fills in defaults for absent parameters, so the receiver gets a complete payload. Start, end and
// loop nodes do not get here, since advance() handles them itself.
WorkflowCommand WorkflowRuntime::build_command(const WorkflowNode& n) const {
  WorkflowCommand c{n.node_id, n.name, WorkflowAction::RUN_PATTERN_SEQUENCE, {}};
  const Map& p = n.params;
  switch (n.node_type) {
    case WorkflowNodeType::PATTERN_SEQUENCE:
      c.payload = Map{{"sequence", read_text_param(p, "sequence", "current")}};
      break;
    case WorkflowNodeType::DELAY:
      c.action = WorkflowAction::DELAY;
      c.payload = Map{{"delay_ms", read_int_param(p, "delay_ms", 0)}};
      break;
    case WorkflowNodeType::CONDITION:
    case WorkflowNodeType::DAQ_DECISION: {
      c.action = n.node_type == WorkflowNodeType::CONDITION ? WorkflowAction::EVALUATE_CONDITION
                                                            : WorkflowAction::READ_DAQ;
      // Also the fallback for the upper bound: a threshold of 5 with no threshold_high gives 5 for
      // both. The payload only informs the receiver; the branch is decided in complete_action()
      // from the node's own parameters.
      const double threshold = read_real_param(p, "threshold", 0.0);
      c.payload = Map{{"key", read_text_param(p, "key", "")},
                      {"operator", read_text_param(p, "operator", "ge")},
                      {"threshold", threshold},
                      {"threshold_high", read_real_param(p, "threshold_high", threshold)}};
      break;
    }
    case WorkflowNodeType::CAMERA_CAPTURE:
      c.action = WorkflowAction::CAPTURE_CAMERA;
      c.payload = Map{{"camera", read_text_param(p, "camera", "active")},
                      {"frames", read_int_param(p, "frames", 1)}};
      break;
    case WorkflowNodeType::SCRIPT_ACTION:
      c.action = WorkflowAction::RUN_REGISTERED_SCRIPT;
      c.payload = Map{{"action_id", read_text_param(p, "action_id", "")},
                      {"arguments", p.get("arguments", Value(Map{}))}};
      break;
    default:
      break;
  }
  return c;
}

// ---- Dry run -------------------------------------------------------------------------------

std::string format_workflow_event(const WorkflowRuntimeEvent& event) {
  std::string state(workflow_token(event.state));
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : state) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return "[" + state + "] " + event.node_id + ": " + event.message;
}

bool WorkflowDryRun::active() const {
  return runtime_ && (runtime_->state() == WorkflowRunState::RUNNING ||
                      runtime_->state() == WorkflowRunState::WAITING);
}

// Drops the previous run first, so a graph that fails validation leaves no run at all. The
// detailed findings are replaced by one general message.
std::vector<std::string> WorkflowDryRun::begin(const WorkflowGraph& graph) {
  runtime_.reset();
  try {
    runtime_.emplace(graph);
  } catch (const ValueError&) {
    throw ValueError("工作流校验失败，Dry Run 未启动。");
  }
  try {
    runtime_->start();
  } catch (...) {
    // A run that never started has nothing to show or cancel; the next begin() starts afresh.
    runtime_.reset();
    throw;
  }
  std::vector<std::string> lines{"[DRY-RUN] 已启动；所有 DMD、相机、DAQ 与脚本动作均为模拟。"};
  append_events(lines);
  return lines;
}

// Completes the waiting command with a simulated success, so error edges are not followed here.
// Returns no lines when nothing is waiting.
std::vector<std::string> WorkflowDryRun::execute_pending() {
  std::vector<std::string> lines;
  if (!runtime_ || !runtime_->waiting_command()) return lines;
  // Copied because complete_action() clears the stored command, while its fields are still used
  // here.
  const WorkflowCommand command = *runtime_->waiting_command();
  support::JsonDumpOptions json;
  // Sorted keys give the same line for the same payload, and non-ASCII text stays readable.
  json.sort_keys = true;
  json.ensure_ascii = false;
  lines.push_back("[SIMULATE] " + command.node_name + ": " +
                  std::string(workflow_token(command.action)) + " " +
                  support::dump_json(command.payload, json));
  const bool reads_value = command.action == WorkflowAction::EVALUATE_CONDITION ||
                           command.action == WorkflowAction::READ_DAQ;
  try {
    runtime_->complete_action(true, reads_value ? Value(input_value_) : Value());
  } catch (const Error& e) {
    // The exception becomes a line and does not reach the caller; events recorded before the throw
    // are still appended below.
    lines.push_back(std::string("[FAIL] ") + e.what());
  }
  append_events(lines);
  return lines;
}

// Gives 0 unless a delay is waiting, and raises a negative delay to 0. This only reports the time;
// nothing here sleeps.
std::int64_t WorkflowDryRun::pending_delay_ms() const {
  if (!runtime_ || !runtime_->waiting_command()) return 0;
  const WorkflowCommand& c = *runtime_->waiting_command();
  if (c.action != WorkflowAction::DELAY) return 0;
  const Value* delay = c.payload.find("delay_ms");
  return delay != nullptr && delay->is_int() ? std::max<std::int64_t>(0, delay->as_int()) : 0;
}

std::string WorkflowDryRun::status_text() const {
  if (!runtime_) return "尚未运行；不会访问 DMD、相机、DAQ 或脚本。";
  std::string text = "Dry Run 状态：" + std::string(workflow_token(runtime_->state()));
  if (runtime_->waiting_command()) text += "；等待 " + runtime_->waiting_command()->node_name;
  if (!runtime_->failure().empty()) text += "；" + runtime_->failure();
  return text;
}

// Keeps the runtime, so status_text() can still show the final state.
std::vector<std::string> WorkflowDryRun::cancel() {
  std::vector<std::string> lines;
  if (!runtime_) return lines;
  runtime_->cancel();
  append_events(lines);
  return lines;
}

// Draining marks the events as read, so successive calls add no line twice.
void WorkflowDryRun::append_events(std::vector<std::string>& lines) {
  for (const auto& event : runtime_->take_new_events())
    lines.push_back(format_workflow_event(event));
}

}  // namespace dlpc900::domain
