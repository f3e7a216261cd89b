/*
 * Plays the part of the executor for WorkflowRuntime: start() runs to the first node that needs
 * outside work and hands back a command, the test reports an outcome through complete_action(),
 * and the optional that comes back is the next command or empty once the run has ended. Small
 * graph builders supply the loops and branches, and the event log is compared text by text because
 * it shows the path taken. The last test drives WorkflowDryRun, which wraps a runtime and answers
 * its commands with simulated results. Expected messages are the exact UI texts, so a change of
 * wording in the runtime has to be repeated here.
 */
#include "dlpc900/domain/workflow_runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dlpc900/errors.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::domain::workflow_runtime_test {
namespace {
using support::Map;
using support::Value;
using K = WorkflowEdgeKind;
using T = WorkflowNodeType;
using S = WorkflowRunState;

// The name is the id behind "N-", so an expected text shows which of the two the runtime used: a
// failure message quotes N-cond, while an event carries the node_id cond.
WorkflowNode node(std::string id, T type, Map params = {}) {
  return WorkflowNode{id, "N-" + id, type, 0.0, 0.0, std::move(params)};
}

// Reads what events() still retains, so it gives the full history just for runs short enough that
// no event was dropped.
std::vector<std::string> messages(const WorkflowRuntime& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events()) out.push_back(e.message);
  return out;
}

// start -> loop(outer) -> [body...] -> loop ... -> end
WorkflowGraph loop_graph(std::int64_t iterations) {
  WorkflowGraph g;
  // The delay is given as the text "25" on purpose; LoopsRunTheirBodyAndRestart expects the
  // command to carry the integer 25.
  g.nodes = {node("start", T::START), node("loop", T::LOOP, Map{{"iterations", iterations}}),
             node("wait", T::DELAY, Map{{"delay_ms", "25"}}), node("end", T::END)};
  // The body returns to the loop node over a plain NEXT edge. The loop node then chooses between
  // its LOOP_BODY and LOOP_EXIT edges by its pass count, so a loop of n passes visits it n + 1
  // times.
  g.edges = {{"start", "loop", K::NEXT},
             {"loop", "wait", K::LOOP_BODY},
             {"wait", "loop", K::NEXT},
             {"loop", "end", K::LOOP_EXIT}};
  return g;
}

// start -> cond -(true)-> yes(end), -(false)-> no(end)
WorkflowGraph condition_graph(Map params, bool with_error_edge = false) {
  WorkflowGraph g;
  // Both branches finish in END nodes with different ids, so the node_id of the last event tells
  // which way the condition went.
  g.nodes = {node("start", T::START), node("cond", T::CONDITION, std::move(params)),
             node("yes", T::END), node("no", T::END)};
  g.edges = {{"start", "cond", K::NEXT}, {"cond", "yes", K::TRUE}, {"cond", "no", K::FALSE}};
  // The error edge shares its target with the false branch; a test tells the two apart by the
  // events before the last one.
  if (with_error_edge) g.edges.push_back({"cond", "no", K::ERROR});
  return g;
}

// Follows one run from IDLE over WAITING to COMPLETED and checks that calls made in the wrong
// state either throw or change nothing.
TEST(WorkflowRuntime, DefaultGraphRunsOneSequence) {
  WorkflowRuntime r(default_workflow_graph());
  EXPECT_EQ(r.state(), S::IDLE);
  const auto command = r.start();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->action, WorkflowAction::RUN_PATTERN_SEQUENCE);
  EXPECT_EQ(command->node_name, "运行当前图案序列");
  EXPECT_EQ(command->payload, (Map{{"sequence", "current"}}));
  EXPECT_EQ(r.state(), S::WAITING);
  // A second start while a command is pending is refused, and the refusal must leave the run as it
  // was: the next line still completes the pending command.
  EXPECT_THROW(r.start(), RuntimeError);
  // An empty result means there is no further command. It does not tell success from failure,
  // which is why the state is checked next.
  EXPECT_FALSE(r.complete_action(true));
  EXPECT_EQ(r.state(), S::COMPLETED);
  EXPECT_EQ(messages(r), (std::vector<std::string>{"开始工作流", "等待动作：run_pattern_sequence",
                                                   "动作完成", "工作流完成"}));
  EXPECT_EQ(r.events()[1].state, S::WAITING);
  EXPECT_EQ(r.events()[3].node_id, "end");
  EXPECT_EQ(r.events()[3].state, S::COMPLETED);
  // With the run ended there is no pending command to complete, so a late report throws instead of
  // being dropped quietly.
  EXPECT_THROW(r.complete_action(true), RuntimeError);
  r.cancel();  // nothing to cancel
  EXPECT_EQ(r.state(), S::COMPLETED);
  EXPECT_EQ(r.events().size(), 4u);
  // A new start begins from scratch.
  ASSERT_TRUE(r.start());
  // Two events, the start and the wait, show that the log of the previous run was cleared;
  // appending would have given six.
  EXPECT_EQ(r.events().size(), 2u);
  r.cancel();
  EXPECT_EQ(r.state(), S::CANCELLED);
  // Cancelling also drops the pending command, so an executor that asks afterwards finds no work
  // left.
  EXPECT_FALSE(r.waiting_command());
  EXPECT_EQ(r.events().back().message, "工作流已取消");
}

// Counts the delay commands to prove the number of passes, first for one loop and then for a loop
// within a loop.
TEST(WorkflowRuntime, LoopsRunTheirBodyAndRestart) {
  WorkflowRuntime r(loop_graph(3));
  auto c = r.start();
  int delays = 0;
  while (c) {
    EXPECT_EQ(c->action, WorkflowAction::DELAY);
    EXPECT_EQ(c->payload.at("delay_ms"), Value(25));
    ++delays;
    c = r.complete_action(true);
  }
  EXPECT_EQ(delays, 3);
  EXPECT_EQ(r.state(), S::COMPLETED);
  std::vector<std::string> loop_events;
  for (const auto& e : r.events())
    if (e.node_id == "loop") loop_events.push_back(e.message);
  // Each pass logs its number on entry, and the fourth visit to the loop node logs the total
  // before leaving by LOOP_EXIT.
  EXPECT_EQ(loop_events,
            (std::vector<std::string>{"循环 1/3", "循环 2/3", "循环 3/3", "循环完成，共 3 次"}));

  // Nested: the inner loop runs fully on every outer pass.
  WorkflowGraph nested = loop_graph(2);
  // Two outer passes of three inner ones give 6 delays. The inner count has to start afresh each
  // time the loop is entered again; if it stayed at 3, the second outer pass would add none and
  // the total would be 3.
  nested.nodes.push_back(node("inner", T::LOOP, Map{{"iterations", 3}}));
  // The edges are replaced as a whole, because wait must now return to inner, and the exit of
  // inner takes over the way back to loop.
  nested.edges = {{"start", "loop", K::NEXT},      {"loop", "inner", K::LOOP_BODY},
                  {"inner", "wait", K::LOOP_BODY}, {"wait", "inner", K::NEXT},
                  {"inner", "loop", K::LOOP_EXIT}, {"loop", "end", K::LOOP_EXIT}};
  WorkflowRuntime n(nested);
  delays = 0;
  for (c = n.start(); c; c = n.complete_action(true)) ++delays;
  EXPECT_EQ(delays, 6);
}

// Two loops that are each other's body contain no action, so start() could spin between them
// without handing control back. A cap on internal jumps ends such a run as a failure.
TEST(WorkflowRuntime, IdleLoopGuard) {
  // With 1 iteration the path is a, b, a, end, which stays under the cap. With 1000 the two loops
  // pass control back and forth up to a thousand times each, which exceeds it.
  for (std::int64_t iterations : {1000, 1}) {
    WorkflowGraph g;
    g.nodes = {node("start", T::START), node("a", T::LOOP, Map{{"iterations", iterations}}),
               node("b", T::LOOP, Map{{"iterations", iterations}}), node("end", T::END)};
    g.edges = {{"start", "a", K::NEXT},
               {"a", "b", K::LOOP_BODY},
               {"b", "a", K::LOOP_BODY},
               {"a", "end", K::LOOP_EXIT},
               {"b", "end", K::LOOP_EXIT}};
    WorkflowRuntime r(g);
    // No command comes back in either case, since no node asks for work; the state alone separates
    // a finished run from a stopped one.
    EXPECT_FALSE(r.start());
    if (iterations == 1) {
      EXPECT_EQ(r.state(), S::COMPLETED);
    } else {
      // The cap is reported through the state, the failure text and a final event rather than by
      // an exception from start().
      EXPECT_EQ(r.state(), S::FAILED);
      EXPECT_EQ(r.failure(), "内部跳转超过安全上限，可能存在空转回路");
      EXPECT_EQ(r.events().back().state, S::FAILED);
    }
  }
}

// Runs one condition node per case and reads the decision from the last two events.
TEST(WorkflowRuntime, ConditionsBranchOnTheReportedValue) {
  struct Case {
    Map params;
    Value result;
    const char* end;
    const char* event;
  };
  // The rows cover a bare number and a mapping with value, and the default operator, where 5
  // against threshold 5 is true. A between without an upper limit takes the threshold for both
  // ends, so 2.0 passes and 2.0000001 does not. A threshold may be text ("1e-3"), and 1/3 is shown
  // with nine digits.
  const Case cases[] = {
      {Map{{"key", "roi:a"}, {"threshold", 5}}, Value(5), "yes", "判断值 5 → true"},
      {Map{{"key", "roi:a"}, {"threshold", 5}}, Value(Map{{"value", 4.5}}), "no",
       "判断值 4.5 → false"},
      {Map{{"key", "roi:a"}, {"operator", "between"}, {"threshold", 2}}, Value(2.0), "yes",
       "判断值 2 → true"},
      {Map{{"key", "roi:a"}, {"operator", "between"}, {"threshold", 2}}, Value(2.0000001), "no",
       "判断值 2.0000001 → false"},
      {Map{{"key", "roi:a"}, {"operator", "lt"}, {"threshold", "1e-3"}}, Value(1.0 / 3.0), "no",
       "判断值 0.333333333 → false"},
  };
  for (const Case& c : cases) {
    WorkflowRuntime r(condition_graph(c.params));
    const auto command = r.start();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->action, WorkflowAction::EVALUATE_CONDITION);
    EXPECT_EQ(command->payload.at("threshold_high"), command->payload.at("threshold"))
        << "defaults to the threshold";
    EXPECT_FALSE(r.complete_action(true, c.result));
    EXPECT_EQ(r.events().back().node_id, c.end);
    // The last event is the completion at the END node, so the judgement is the one before it.
    EXPECT_EQ(r.events()[r.events().size() - 2].message, c.event);
  }
}

// A condition that gets no usable number must both throw to the reporter and end the run, so that
// no run is left waiting without a command.
TEST(WorkflowRuntime, BadConditionResultFailsTheRun) {
  // The first three results have the wrong shape: a mapping without value, a text, and null. The
  // text "5" is refused although a threshold may be text. The last two are numbers but not finite,
  // and get their own message.
  const std::pair<Value, std::string> cases[] = {
      {Value(Map{{"val", 1}}), "条件/DAQ 动作结果必须包含有限数 value"},
      {Value("5"), "条件/DAQ 动作结果必须包含有限数 value"},
      {Value(), "条件/DAQ 动作结果必须包含有限数 value"},
      {Value(NAN), "条件/DAQ 动作结果必须是有限数"},
      {Value(Map{{"value", INFINITY}}), "条件/DAQ 动作结果必须是有限数"},
  };
  for (const auto& [result, text] : cases) {
    WorkflowRuntime r(condition_graph(Map{{"key", "daq:ai0"}}));
    r.start();
    try {
      r.complete_action(true, result);
      FAIL() << "accepted " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), text);
    }
    // Not left running without a command: the run has ended and can be started again.
    EXPECT_EQ(r.state(), S::FAILED);
    // The failure text and the last event repeat the exception's message, so a caller that looks
    // at the runtime alone learns the same reason.
    EXPECT_EQ(r.failure(), text);
    EXPECT_FALSE(r.waiting_command());
    EXPECT_EQ(r.events().back().message, text);
    EXPECT_TRUE(r.start());
  }
}

// A failed action ends the run unless its node has an ERROR edge, in which case the run goes on
// along that edge.
TEST(WorkflowRuntime, ReportedFailures) {
  WorkflowRuntime plain(condition_graph(Map{{"key", "k"}}));
  plain.start();
  EXPECT_FALSE(plain.complete_action(false));
  EXPECT_EQ(plain.state(), S::FAILED);
  // Without a text from the reporter, the runtime builds one from the node's name.
  EXPECT_EQ(plain.failure(), "节点“N-cond”执行失败");
  plain.start();
  // The second argument is the result, empty here; the reporter's own text comes third and
  // replaces the built one.
  plain.complete_action(false, {}, "camera offline");
  EXPECT_EQ(plain.failure(), "camera offline");

  WorkflowRuntime branch(condition_graph(Map{{"key", "k"}}, /*with_error_edge=*/true));
  branch.start();
  EXPECT_FALSE(branch.complete_action(false));
  EXPECT_EQ(branch.state(), S::COMPLETED);
  // Events 0 and 1 are the start and the wait, so index 2 is the report. It holds a fixed phrase
  // where the reporter gave no reason.
  EXPECT_EQ(branch.events()[2].message, "动作失败，进入错误分支：未提供说明");
  EXPECT_EQ(branch.events().back().node_id, "no");
}

// Walks camera, DAQ decision and script in one run and compares each payload in full, so a missing
// default or an extra key shows up.
TEST(WorkflowRuntime, CommandPayloads) {
  WorkflowGraph g;
  g.nodes = {node("start", T::START), node("cam", T::CAMERA_CAPTURE),
             node("daq", T::DAQ_DECISION, Map{{"key", "daq:ai0"}, {"threshold", 1}}),
             node("script", T::SCRIPT_ACTION,
                  Map{{"action_id", "lab.pulse"}, {"arguments", Map{{"n", 2}}}}),
             node("end", T::END)};
  g.edges = {{"start", "cam", K::NEXT},
             {"cam", "daq", K::NEXT},
             {"daq", "script", K::TRUE},
             {"daq", "end", K::FALSE},
             {"script", "end", K::NEXT}};
  WorkflowRuntime r(g);
  auto c = r.start();
  EXPECT_EQ(c->action, WorkflowAction::CAPTURE_CAMERA);
  // The camera node has no parameters at all; both entries of the payload are defaults.
  EXPECT_EQ(c->payload, (Map{{"camera", "active"}, {"frames", 1}}));
  c = r.complete_action(true);
  EXPECT_EQ(c->action, WorkflowAction::READ_DAQ);
  EXPECT_EQ(
      c->payload,
      (Map{{"key", "daq:ai0"}, {"operator", "ge"}, {"threshold", 1.0}, {"threshold_high", 1.0}}));
  // Checks the stored type by itself, so the test does not rest on whether the mapping comparison
  // tells 1 from 1.0.
  EXPECT_TRUE(c->payload.at("threshold").is_float());
  // 3 is at least the threshold 1, so the TRUE edge leads to the script node and not to the end.
  c = r.complete_action(true, Value(Map{{"value", 3}}));
  EXPECT_EQ(c->action, WorkflowAction::RUN_REGISTERED_SCRIPT);
  EXPECT_EQ(c->payload, (Map{{"action_id", "lab.pulse"}, {"arguments", Map{{"n", 2}}}}));
}

TEST(WorkflowRuntime, RefusesInvalidGraphsAndBoundsReadEvents) {
  WorkflowGraph bad = default_workflow_graph();
  bad.edges.pop_back();
  // The braces matter: with parentheses the statement would declare a new variable named bad
  // instead of building a runtime from it.
  EXPECT_THROW(WorkflowRuntime{bad}, ValueError);

  // 5000 passes produce far more events than are kept, which tests the trimming of events that
  // were already taken.
  WorkflowRuntime r(loop_graph(5000));
  std::size_t seen = 0;
  for (auto c = r.start(); c; c = r.complete_action(true)) {
    // Each call returns what was added since the call before, so the sum counts every event once
    // even though the retained list is cut.
    seen += r.take_new_events().size();
    // The allowance above the cap leaves room for the events of one step, which are action done,
    // loop pass and wait.
    EXPECT_LE(r.events().size(), WorkflowRuntime::MAX_RETAINED_READ_EVENTS + 4);
  }
  // The events of the last step are still untaken, because the loop ends before its body can fetch
  // them.
  const auto rest = r.take_new_events();
  seen += rest.size();
  EXPECT_EQ(rest.back().message, "工作流完成");
  // start, and per pass: loop, wait, done; then loop exit and completion.
  EXPECT_EQ(seen, 1 + 3 * 5000 + 2u);
  // first_event_index() is the number of the oldest event still kept. Added to the number kept it
  // must give the total, 15003, or positions would shift once events are dropped.
  EXPECT_EQ(r.first_event_index() + r.events().size(), seen);
}

// Takes the dry run through success, a condition, a failure, cancelling and a refused graph,
// reusing one object to show that each begin() replaces the run before.
TEST(WorkflowDryRun, SimulatesEveryCommand) {
  // 7.5 is the value that later answers each simulated condition, until set_input_value() replaces
  // it.
  WorkflowDryRun dry(7.5);
  EXPECT_EQ(dry.status_text(), "尚未运行；不会访问 DMD、相机、DAQ 或脚本。");
  auto lines = dry.begin(default_workflow_graph());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[DRY-RUN] 已启动；所有 DMD、相机、DAQ 与脚本动作均为模拟。",
                                      "[RUNNING] start: 开始工作流",
                                      "[WAITING] sequence: 等待动作：run_pattern_sequence"}));
  EXPECT_TRUE(dry.active());
  EXPECT_EQ(dry.status_text(), "Dry Run 状态：waiting；等待 运行当前图案序列");
  // Completes the pending command with a simulated result and returns the new log lines: one for
  // the simulated command, then those of the events that followed.
  lines = dry.execute_pending();
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "[SIMULATE] 运行当前图案序列: run_pattern_sequence {\"sequence\": \"current\"}",
                "[RUNNING] sequence: 动作完成", "[COMPLETED] end: 工作流完成"}));
  EXPECT_FALSE(dry.active());
  EXPECT_EQ(dry.runtime()->events().size(), 4u);

  WorkflowGraph g = condition_graph(Map{{"key", "roi:a"}, {"threshold", 5}});
  dry.begin(g);
  lines = dry.execute_pending();
  EXPECT_EQ(lines[0],
            "[SIMULATE] N-cond: evaluate_condition {\"key\": \"roi:a\", \"operator\": \"ge\", "
            "\"threshold\": 5.0, \"threshold_high\": 5.0}");
  EXPECT_EQ(lines[1], "[RUNNING] cond: 判断值 7.5 → true");

  // The input value is read when a condition is answered, so NAN makes the runtime throw. The dry
  // run turns that into a [FAIL] line, followed by the runtime's own [FAILED] event.
  dry.set_input_value(NAN);
  dry.begin(g);
  lines = dry.execute_pending();
  EXPECT_EQ(lines[1], "[FAIL] 条件/DAQ 动作结果必须是有限数");
  EXPECT_EQ(lines[2], "[FAILED] cond: 条件/DAQ 动作结果必须是有限数");
  EXPECT_FALSE(dry.active());
  EXPECT_EQ(dry.status_text(), "Dry Run 状态：failed；条件/DAQ 动作结果必须是有限数");

  dry.begin(loop_graph(2));
  EXPECT_EQ(dry.pending_delay_ms(), 25);
  EXPECT_EQ(dry.cancel(), std::vector<std::string>{"[CANCELLED] wait: 工作流已取消"});
  // A second cancel finds no active run and returns no lines, so a caller may repeat it.
  EXPECT_TRUE(dry.cancel().empty());
  EXPECT_FALSE(dry.active());
  EXPECT_EQ(dry.status_text(), "Dry Run 状态：cancelled");

  WorkflowGraph invalid = g;
  // Removes the node no while its edge stays, which leaves an edge to a node that does not exist.
  invalid.nodes.pop_back();
  try {
    dry.begin(invalid);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "工作流校验失败，Dry Run 未启动。");
  }
}

}  // namespace
}  // namespace dlpc900::domain::workflow_runtime_test
