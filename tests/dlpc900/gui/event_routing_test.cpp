// Accessory, fluorescence and closed-loop events through the real window on the test's virtual
// DLPC900: what becomes a session record, what reaches the closed-loop page, and which decisions
// act on the board.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/integrations/configuration.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::testing {
namespace {

using domain::ClosedLoopAction;
using domain::DeviceState;
using gui::PromptKind;
using integrations::AdapterKind;
using support::List;
using support::Map;
using support::Value;

// Emits the signals that accessory, fluorescence and closed-loop parts send into a real main
// window, then reads their effect in the session snapshot, the virtual board's command log and
// display state, and the status bar. Tests that check records start a session before the first
// signal. Telemetry is checked as soon as the signal returns, while decisions are drained first so
// that work they queue can reach the board. Expected values come from the fixed numbers that the
// builder functions put into each sample and decision.
integrations::IntegrationTelemetry sample(const std::string& adapter, AdapterKind kind,
                                          std::int64_t trigger_count, Map details = {},
                                          bool simulated = false) {
  // The fixed counts come back in the recorded details, so a change here must be matched in the
  // expected maps. The dropped frame count and the output flag stay at their defaults, which the
  // first test expects as 0 and false.
  return {.adapter_id = adapter,
          .kind = kind,
          .simulated = simulated,
          .monotonic_ns = 1'000'000,
          .frame_count = 4,
          .trigger_count = trigger_count,
          .sample_count = 9,
          .details = std::move(details)};
}

// The helpers are static and take the window as an argument, so they hold no state between calls
// and leave the board to the base fixture.
class EventRoutingTest : public DeviceWindowTest {
 protected:
  static void send(gui::MainWindow& window,
                   const std::vector<integrations::IntegrationTelemetry>& samples) {
    // The null exception pointer marks a successful read. Callers check the records without
    // draining, so the window has to finish routing the samples before this emit returns.
    emit window.integrations->telemetry_event(integrations::to_value(samples), nullptr);
  }

  // Returns a copy of the session as it stands now. A kept snapshot does not follow later signals,
  // so the tests take a new one after each step.
  static domain::SessionSnapshot session(gui::MainWindow& window) {
    return window._session_recorder->snapshot();
  }

  // The (category, action) pairs recorded after the session's own start record.
  static std::vector<std::pair<std::string, std::string>> events(gui::MainWindow& window) {
    std::vector<std::pair<std::string, std::string>> out;
    // The loop may run over a member of the temporary snapshot, because binding that data member
    // keeps the whole snapshot alive until the loop ends.
    for (const auto& event : session(window).events)
      if (event.category != "session") out.emplace_back(event.category, event.action);
    return out;
  }

  // Builds one activation of the same DAQ rule each time. Only the action and its target vary, so
  // differences in outcome between cases come from those two or from the execute flag.
  static std::shared_ptr<const domain::ClosedLoopDecision> decision(ClosedLoopAction action,
                                                                    const std::string& target) {
    return std::make_shared<const domain::ClosedLoopDecision>(domain::ClosedLoopDecision{
        .rule_id = "r1",
        .rule_name = "Rise",
        .action = action,
        .action_target = target,
        .event = domain::ClosedLoopEvent(domain::ClosedLoopSource::DAQ, "daq1:ai0", 2.5, 10),
        .activation_count = 1});
  }
};

// Follows one session through counters, camera frames, failed reads and odd payloads, then
// restarts it. The steps build on each other: the record counts include what earlier steps left.
TEST_F(EventRoutingTest, TelemetryBecomesAccessoryTriggerAndImageRecords) {
  gui::MainWindow& window = open_window();
  window._session_recorder->start();

  // A counter that drops from 10 to 0 and rises to 2 gives two edges: 10, then 2.
  send(window, {sample("daq1", AdapterKind::DAQ, 10,
                       Map{{"last_trigger_edge", "rising"}, {"last_frame_index", "7"}})});
  // The drop to 0 adds no trigger event but becomes the new base. Measured from the old 10, the
  // next count of 2 would not be a rise at all.
  send(window, {sample("daq1", AdapterKind::DAQ, 0)});
  // The frame index "x" is not a number, and no edge name is given. The record then carries a null
  // index and the edge "unknown", while the event itself is still kept.
  send(window, {sample("daq1", AdapterKind::DAQ, 2, Map{{"last_frame_index", "x"}})});
  const auto triggers = session(window).trigger_events;
  ASSERT_EQ(triggers.size(), 2u);
  struct Edge {
    std::int64_t count;
    std::int64_t delta;
    const char* edge;
    Value frame_index;
  };
  // The first count has no predecessor and is measured from 0, so 10 gives a delta of 10. The
  // second is 2 - 0 = 2. The frame index sent as the text "7" is expected as the number 7.
  const Edge expected[] = {{10, 10, "rising", 7}, {2, 2, "unknown", Value()}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(triggers[i].source, "daq1");
    EXPECT_EQ(triggers[i].target, "integration");
    EXPECT_EQ(triggers[i].event_type, "adapter_counter");
    EXPECT_EQ(triggers[i].edge, expected[i].edge);
    EXPECT_EQ(triggers[i].count, expected[i].count);
    EXPECT_TRUE(triggers[i].measured);
    EXPECT_EQ(triggers[i].frame_index, expected[i].frame_index);
    EXPECT_EQ(triggers[i].details, (Map{{"delta", expected[i].delta}, {"kind", "daq"}}));
  }
  const auto states = session(window).integration_samples;
  // All three reports leave a state record, including the drop that gave no trigger event.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].state, "running");
  EXPECT_EQ(states[0].message, "runtime telemetry");
  // The adapter's own details are kept as sent, so the frame index is still the text "7" here,
  // unlike in the trigger event. The telemetry counters are merged in beside them.
  EXPECT_EQ(states[0].details, (Map{{"last_trigger_edge", "rising"},
                                    {"last_frame_index", "7"},
                                    {"frame_count", 4},
                                    {"dropped_frame_count", 0},
                                    {"trigger_count", 10},
                                    {"sample_count", 9},
                                    {"output_enabled", false},
                                    {"monotonic_ns", 1'000'000}}));

  // One camera frame path, reported twice (padded once), is recorded once; a simulated camera's
  // frame is not a measurement.
  const Map frame{{"last_frame_path", " /data/f1.tif "},
                  {"last_frame_index", 3},
                  {"last_frame_timestamp_ns", 123}};
  send(window, {sample("cam1", AdapterKind::CAMERA, 0, frame)});
  // The frame index differs from the first report, 4 against 3, so the path alone decides what
  // counts as a duplicate once its padding is trimmed.
  send(window, {sample("cam1", AdapterKind::CAMERA, 0,
                       Map{{"last_frame_path", "/data/f1.tif"}, {"last_frame_index", 4}})});
  send(window, {sample("cam2", AdapterKind::CAMERA, 0, Map{{"last_frame_path", "/data/f2.tif"}},
                       /*simulated=*/true)});
  auto images = session(window).images;
  // Three camera reports leave two images: one for the repeated path and one for the second
  // camera.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].path, "/data/f1.tif");
  EXPECT_EQ(images[0].camera_id, "cam1");
  // The index of the first report stays; the repeat with index 4 does not overwrite it.
  EXPECT_EQ(images[0].frame_index, Value(3));
  EXPECT_EQ(images[0].metadata, (Map{{"hardware_timestamp_ns", 123}, {"measured", true}}));
  // The second camera sent no timestamp. The key is still present with a null value, so readers of
  // the metadata find the same keys for both images.
  EXPECT_EQ(images[1].metadata, (Map{{"hardware_timestamp_ns", Value()}, {"measured", false}}));

  // A failed read is one failure event and nothing else.
  const auto before = session(window).integration_samples.size();
  // The error travels as an exception pointer beside an empty value, the reverse of what the send
  // helper emits.
  const std::exception_ptr error = std::make_exception_ptr(RuntimeError("camera gone"));
  emit window.integrations->telemetry_event(Value(), error);
  EXPECT_EQ(session(window).integration_samples.size(), before);
  const auto failure = session(window).events.back();
  EXPECT_EQ(failure.action, "telemetry_error");
  EXPECT_FALSE(failure.success);
  EXPECT_EQ(failure.message, support::error_text(error));
  // Text and other non-list payloads count as empty.
  emit window.integrations->telemetry_event(Value("daq1"), nullptr);
  // A single adapter map is not accepted in place of a list of them, even though it names an
  // adapter.
  emit window.integrations->telemetry_event(Value(Map{{"adapter_id", "daq1"}}), nullptr);
  EXPECT_EQ(session(window).integration_samples.size(), before);

  // A new session forgets the seen paths and the last counts.
  window._session_recorder->stop();
  // This start goes through the window and not straight to the recorder, because the seen paths
  // and last counts have to be cleared along with it.
  window._on_start_session();
  ASSERT_TRUE(window._session_recorder->active());
  send(window, {sample("cam1", AdapterKind::CAMERA, 0, frame)});
  // The last count before the restart was 2. If it were still remembered, a count of 1 would look
  // like a drop and leave no event.
  send(window, {sample("daq1", AdapterKind::DAQ, 1)});
  EXPECT_EQ(session(window).images.size(), 1u);
  ASSERT_EQ(session(window).trigger_events.size(), 1u);
  // The delta is 1 - 0 = 1, which shows that the count is again measured from 0.
  EXPECT_EQ(session(window).trigger_events[0].details.at("delta"), Value(1));
}

// One coordination signal fans out into a state record per adapter and one event for the step as a
// whole.
TEST_F(EventRoutingTest, CoordinationResultsAreRecordedWithTheirAdapterStates) {
  gui::MainWindow& window = open_window();
  window._session_recorder->start();
  // The second status leaves its simulated flag, message and details at their defaults, so both a
  // full and a sparse status are covered.
  integrations::CoordinationResult result{
      .state = integrations::CoordinationState::ARMED,
      .statuses = {{.adapter_id = "cam1",
                    .kind = AdapterKind::CAMERA,
                    .state = integrations::AdapterState::ARMED,
                    .simulated = true,
                    .message = "ready",
                    .details = Map{{"exposure_us", 500}}},
                   {.adapter_id = "daq1",
                    .kind = AdapterKind::DAQ,
                    .state = integrations::AdapterState::CONFIGURED}},
      .actions = {"camera.connect", "camera.arm"}};
  // The step name in the signal becomes the action of the recorded event.
  emit window.integrations->coordination_event(QStringLiteral("prepare"),
                                               integrations::to_value(result), nullptr);
  const auto states = session(window).integration_samples;
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].adapter_id, "cam1");
  EXPECT_EQ(states[0].kind, "camera");
  EXPECT_EQ(states[0].state, "armed");
  EXPECT_TRUE(states[0].simulated);
  EXPECT_EQ(states[0].message, "ready");
  EXPECT_EQ(states[0].details, (Map{{"exposure_us", 500}}));
  EXPECT_EQ(states[1].state, "configured");
  const auto prepared = session(window).events.back();
  EXPECT_EQ(prepared.category, "integration");
  EXPECT_EQ(prepared.action, "prepare");
  EXPECT_TRUE(prepared.success);
  EXPECT_EQ(prepared.message, "");
  EXPECT_EQ(prepared.details,
            (Map{{"state", "armed"}, {"actions", List{"camera.connect", "camera.arm"}}}));

  // A failure has no result: no adapter records, the error as message, no details.
  const std::exception_ptr error = std::make_exception_ptr(RuntimeError("light refused"));
  emit window.integrations->coordination_event(QStringLiteral("start"), Value(), error);
  // The two records are those of the prepare step; the failed start adds none.
  EXPECT_EQ(session(window).integration_samples.size(), 2u);
  const auto failed = session(window).events.back();
  EXPECT_EQ(failed.action, "start");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, support::error_text(error));
  EXPECT_TRUE(failed.details.empty());
}

// The steps share one window and one board, so each relies on the sequencer state that the step
// before it left.
TEST_F(EventRoutingTest, OnlyExecutingDecisionsActOnTheBoard) {
  // The board is set running before the window opens, so that the refresh reads this state and
  // brings the window to RUNNING. The later stop then has something to stop.
  set_display_state(*board.board, *board.display, 1, Sequencer::RUNNING);
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  window._session_recorder->start();
  // The log grows with the commands the board receives, so an unchanged size across a drain means
  // that nothing was sent.
  const auto commands = [&] { return board.board->command_log().size(); };

  // A dry run is recorded and shown, and the board hears nothing.
  std::size_t before = commands();
  // The second argument is the execute flag; false makes this a dry run even though the action is
  // a stop.
  emit window.closed_loop->decision_emitted(decision(ClosedLoopAction::STOP_SEQUENCE, ""), false);
  drain(window);
  EXPECT_EQ(commands(), before);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(status_message(window), QStringLiteral("闭环 Dry Run：Rise → stop_sequence"));
  const auto dry = session(window).events.back();
  EXPECT_EQ(dry.action, "decision_dry_run");
  EXPECT_EQ(dry.message, "Rise");
  EXPECT_EQ(dry.details, (Map{{"rule_id", "r1"},
                              {"rule_name", "Rise"},
                              {"source", "daq"},
                              {"source_key", "daq1:ai0"},
                              {"value", 2.5},
                              {"simulated", false},
                              {"activation_count", 1},
                              {"action", "stop_sequence"},
                              {"action_target", ""},
                              {"execute", false}}));

  // Markers and a missing pattern never touch the board either.
  struct Case {
    ClosedLoopAction action;
    std::string target;
    std::vector<std::pair<std::string, std::string>> recorded;
    QString status;
  };
  // A marker takes its text from the target, or from the rule name when the target is empty: ""
  // gives "Rise" and "stim-on" gives "stim-on". In each case the decision is recorded first and
  // its outcome second.
  const Case quiet[] = {
      {ClosedLoopAction::SESSION_MARKER,
       "",
       {{"closed_loop", "decision_execute"}, {"closed_loop_marker", "Rise"}},
       QStringLiteral("闭环 Session 标记已记录")},
      {ClosedLoopAction::SESSION_MARKER,
       "stim-on",
       {{"closed_loop", "decision_execute"}, {"closed_loop_marker", "stim-on"}},
       QStringLiteral("闭环 Session 标记已记录")},
      {ClosedLoopAction::DISPLAY_PATTERN,
       "Gone",
       {{"closed_loop", "decision_execute"}, {"closed_loop", "action_rejected"}},
       QStringLiteral("闭环目标图案不存在：Gone")},
  };
  for (const Case& c : quiet) {
    SCOPED_TRACE(c.target);
    // Events are appended, so the size before the signal is the index where this case's own
    // records begin.
    const auto recorded_before = events(window).size();
    before = commands();
    emit window.closed_loop->decision_emitted(decision(c.action, c.target), true);
    drain(window);
    EXPECT_EQ(commands(), before);
    const auto recorded = events(window);
    EXPECT_EQ(std::vector(recorded.begin() + static_cast<long>(recorded_before), recorded.end()),
              c.recorded);
    EXPECT_EQ(status_message(window), c.status);
  }
  // The last case was the missing pattern, so the newest event is its rejection.
  EXPECT_FALSE(session(window).events.back().success);

  // Stop and start act as the device page's buttons do.
  emit window.closed_loop->decision_emitted(decision(ClosedLoopAction::STOP_SEQUENCE, ""), true);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  // This test has uploaded no sequence, so the basis of the safety estimate is set by hand for the
  // resident one: a single row of 20000 us, repeated.
  window._resident_safety_estimate =
      SafetyEstimateBasis{.rows = {PatternLUTEntry({.exposure_us = 20000})}, .repeat = true};
  emit window.closed_loop->decision_emitted(decision(ClosedLoopAction::START_RESIDENT_SEQUENCE, ""),
                                            true);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);

  // Without a session, a stop goes out without the session question; for a start, an operator
  // who cancels that question stops the action.
  window._session_recorder->stop();
  // The question is switched on only after the session has ended, so the earlier stop and start
  // ran without it.
  window._session_recording_policy.prompt_without_session = true;
  {
    ScriptedPrompts prompts;  // no box
    emit window.closed_loop->decision_emitted(decision(ClosedLoopAction::STOP_SEQUENCE, ""), true);
    drain(window);
    EXPECT_TRUE(prompts.records().empty());
  }
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  // The count is taken again after the stop, whose own commands would otherwise be charged to the
  // cancelled start.
  before = commands();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("尚未开始实验 Session"),
                   QMessageBox::Cancel);
    emit window.closed_loop->decision_emitted(
        decision(ClosedLoopAction::START_RESIDENT_SEQUENCE, ""), true);
    drain(window);
    // The question has to tell the operator that a closed-loop rule is asking for the action,
    // since no button was pressed.
    EXPECT_TRUE(prompts.records().at(0).text.contains(QStringLiteral("闭环规则执行实机动作")));
  }
  EXPECT_EQ(commands(), before);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
}

// Checks the pixels that end up in the board's memory, not only that an upload was started.
TEST_F(EventRoutingTest, ADisplayDecisionUploadsTheNamedPatternInTheOutputOrientation) {
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  // The wanted pattern is second and differs in shape and place from the first, so taking the
  // first one instead of looking up the name would give another raster.
  window.editor->replace_patterns(
      {std::make_shared<pm::Pattern>("Other", std::vector<pm::ROIPtr>{circle(300, 300, 50)}),
       std::make_shared<pm::Pattern>("Spot", std::vector<pm::ROIPtr>{rect(100, 80, 300, 200)})});
  // The expected raster is made with the editor's own output orientation before the decision is
  // sent, so later changes in the window cannot alter it.
  const std::vector<std::uint8_t> expected = window.editor->get_patterns()[1]->to_raster(
      window.editor->get_output_orientation().toStdString());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    emit window.closed_loop->decision_emitted(decision(ClosedLoopAction::DISPLAY_PATTERN, "Spot"),
                                              true);
    drain_otf(window);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  // Slot 0 must hold an image before its raster is read back, so a missing upload ends the test
  // here.
  ASSERT_TRUE(board.memory->image(0));
  const std::vector<std::uint8_t> shown = slot_raster();
  EXPECT_EQ(shown, expected);
}

// One rule for each of three sources is loaded, and each fires on its own input, which shows how
// the source keys are put together.
TEST_F(EventRoutingTest, AccessoryAndFluorescenceValuesDriveTheClosedLoopPage) {
  gui::MainWindow& window = open_window();
  window._session_recorder->start();
  const auto marker_rule = [](std::string id, domain::ClosedLoopSource source, std::string key,
                              double threshold) {
    // The action and its target stay at their defaults. The test relies on these to give a session
    // marker named after the rule.
    domain::ClosedLoopRule rule;
    // The id is copied and not moved because the next line still needs it; the key is used once
    // and can be moved.
    rule.rule_id = id;
    rule.name = "rule-" + id;
    rule.source = source;
    rule.source_key = std::move(key);
    rule.threshold = threshold;
    rule.cooldown_ms = 0;
    return rule;
  };
  // The rules go in as the plain map form of the configuration, the form a project state takes.
  // Keys join two names with a colon: adapter and metric, or channel and region.
  window.closed_loop->set_project_state(
      domain::ClosedLoopConfig(
          {marker_rule("daq", domain::ClosedLoopSource::DAQ, "daq1:ai0", 1.0),
           marker_rule("edge", domain::ClosedLoopSource::EXTERNAL, "daq1:trigger_count", 1.0),
           marker_rule("roi", domain::ClosedLoopSource::ROI, "470 nm:Cell", 0.5)})
          .to_dict()
          .as_map());
  // The rules are loaded before arming, and both come before the first signal, since the inputs
  // are sent only once.
  window.closed_loop->arm();
  window.closed_loop->live_check->setChecked(true);

  // A DAQ metric over its threshold and a rising trigger counter, in one telemetry report.
  send(window, {sample("daq1", AdapterKind::DAQ, 3, Map{{"numeric_metrics", Map{{"ai0", 2.5}}}})});
  // A simulated measurement is not evaluated (simulated events are not allowed); a measured one is.
  gui::FluorescenceMeasurement measurement;
  // The channel and region names together must spell the key "470 nm:Cell". The value 0.8 lies
  // above that rule's threshold of 0.5.
  measurement.point.channel = "470 nm";
  measurement.point.roi_name = "Cell";
  measurement.point.value = 0.8;
  measurement.simulated = true;
  emit window.fluorescence->measurement_event(measurement);
  // Only this flag changes between the two signals; the value and the names stay the same.
  measurement.simulated = false;
  emit window.fluorescence->measurement_event(measurement);

  std::vector<std::string> markers;
  for (const auto& event : session(window).events)
    if (event.category == "closed_loop_marker") markers.push_back(event.action);
  // The order matters as well: the metric, then the trigger count from the same report, then the
  // fluorescence value. An extra marker would also fail the comparison.
  EXPECT_EQ(markers, (std::vector<std::string>{"rule-daq", "rule-edge", "rule-roi"}));
}

}  // namespace
}  // namespace dlpc900::testing
