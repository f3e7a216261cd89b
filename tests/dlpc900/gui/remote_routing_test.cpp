// Remote commands through the real window on the virtual DLPC900: the dispatch rules for each
// state, the hand-over to the device page's Start, Pause and Stop, the session record and the
// status snapshot the server publishes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QtTest/QTest>
#include <thread>

#include "dlpc900/gui/pages.hpp"
#include "dlpc900/support/json.hpp"
#include "raw_http_client.hpp"
#include "sequence_run_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// A fixture for sending remote commands into the real window and reading back what became of them.
// Tests put the window into a state by writing its members directly, then call dispatch, which
// emits the command signal and returns the one log line it adds. The number of lines in the page's
// log is the link between them: it tells when a command has been handled and which line belongs to
// it.
class RemoteRoutingTest : public DeviceWindowTest {
 protected:
  // A connected window whose board shows a stopped resident sequence (READY).
  gui::MainWindow& ready_window() {
    // The board is set before the window opens, so that the refresh reads a stopped sequence and
    // not some earlier state.
    set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);
    gui::MainWindow& window = open_window();
    refresh(window);
    // No sequence was uploaded through this window, so its safety plan is put in by hand: one
    // repeating row of 20,000 us. A Start with a limit enabled and no plan is refused.
    window._resident_safety_estimate =
        SafetyEstimateBasis{.rows = {PatternLUTEntry({.exposure_us = 20000})}, .repeat = true};
    return window;
  }

  // Empty parts are skipped, so an empty log gives no lines and the size of the list is the index
  // of the next line.
  static QStringList log_lines(gui::MainWindow& window) {
    return window.remote_control->log_view->toPlainText().split(QLatin1Char('\n'),
                                                                Qt::SkipEmptyParts);
  }

  // Emits the command from a plain thread, as the HTTP worker does, and returns the dispatch
  // result the page logged once the window has handled it (and, with `settle`, once the device
  // work it handed over has come back).
  QString dispatch(gui::MainWindow& window, RemoteCommand command,
                   const std::string& request_id = "r", bool settle = true) {
    // The "note" payload and the loopback address are fixed here; the session test looks for both
    // in the recorded details.
    auto request = std::make_shared<const RemoteCommandRequest>(
        RemoteCommandRequest{.request_id = request_id,
                             .command = command,
                             .payload = support::Map{{"note", "x"}},
                             .client_address = "127.0.0.1"});
    // Counted before the command goes out. With 3 lines logged so far, the command's own line is
    // number 3, counting from zero.
    const int before = static_cast<int>(log_lines(window).size());
    // The lambda refers to locals, which the immediate join keeps valid. The join also blocks the
    // window's thread, so the emission has to return without waiting for the window to handle the
    // command.
    std::thread([&] { emit window.remote_control->command_requested(request); }).join();
    // The wait runs the event loop, which lets the window take up the command.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log_lines(window).size() > before; }, kHangTimeoutMs));
    // Tests that hold a device job open pass false, because there is then work that will not
    // finish by itself.
    if (settle) drain(window);
    // After a timeout there is no such line and value() returns an empty string, so the caller's
    // comparison fails too instead of reading past the end.
    return log_lines(window).value(before);
  }
};

TEST_F(RemoteRoutingTest, EachCommandIsRefusedWithTheRuleThatAppliesFirst) {
  gui::MainWindow& window = ready_window();
  struct Case {
    RemoteCommand command;
    DeviceState state;
    bool reload_required;
    std::optional<DisplayMode> mode;
    QString message;
  };
  const auto R = RemoteCommand::SEQUENCE_RESUME;
  const auto T = RemoteCommand::SOFTWARE_TRIGGER;
  // Each row breaks one rule and meets the others. A row without a mode runs as PRE_STORED. Resume
  // has its own wording for a lost OTF cache, while Start and the software trigger share one.
  const Case cases[] = {
      {RemoteCommand::SEQUENCE_START,
       DeviceState::PAUSED,
       false,
       {},
       QStringLiteral("Start 仅允许 READY，当前为 paused")},
      {RemoteCommand::SEQUENCE_START,
       DeviceState::READY,
       true,
       {},
       QStringLiteral("OTF 驻留缓存已失效，必须先在本机重新上传")},
      {R, DeviceState::READY, false, {}, QStringLiteral("Resume 仅允许 PAUSED，当前为 ready")},
      {R, DeviceState::PAUSED, true, {}, QStringLiteral("OTF 驻留缓存已失效，不能继续")},
      {RemoteCommand::SEQUENCE_PAUSE,
       DeviceState::PAUSED,
       false,
       {},
       QStringLiteral("Pause 仅允许 RUNNING，当前为 paused")},
      {T,
       DeviceState::RUNNING,
       false,
       {},
       QStringLiteral("受控软触发只用于启动/继续驻留序列；当前状态为 running")},
      {T, DeviceState::PAUSED, false, DisplayMode::VIDEO,
       QStringLiteral("VIDEO 模式不能执行序列软触发")},
      {T, DeviceState::READY, true, DisplayMode::PRE_STORED,
       QStringLiteral("OTF 驻留缓存已失效，必须先在本机重新上传")},
  };
  for (const Case& c : cases) {
    // All three values are written for every row, so no row inherits the one before. Only the
    // window's view changes; the board itself stays stopped.
    window._state_machine.synchronize(c.state);
    window._otf_reload_required = c.reload_required;
    window._observed_display_mode = c.mode.value_or(DisplayMode::PRE_STORED);
    const std::string value(remote_command_value(c.command));
    // The line reads "[REJECT] id-sequence.start · sequence.start · reason": the request id, the
    // command's value, then the rule.
    EXPECT_EQ(dispatch(window, c.command, "id-" + value),
              QStringLiteral("[REJECT] id-") + QString::fromStdString(value) +
                  QStringLiteral(" · ") + QString::fromStdString(value) + QStringLiteral(" · ") +
                  c.message);
    EXPECT_EQ(status_message(window), QStringLiteral("远程命令：") + QString::fromStdString(value) +
                                          QStringLiteral(" · ") + c.message);
    // A refusal must leave the state machine where it was.
    EXPECT_EQ(window._state_machine.state(), c.state) << value;
  }
  // None of the eight refusals reached the sequencer.
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  // The last row left the reload flag set, which would go on refusing starts below.
  window._otf_reload_required = false;
  window._observed_display_mode = DisplayMode::PRE_STORED;
  window._state_machine.synchronize(DeviceState::READY);

  // A pending device job refuses every command but Stop, whatever the state: a Stop is queued
  // behind the job, and goes out to a board that plays.
  set_display_state(*board.board, *board.display, 1, Sequencer::RUNNING);
  refresh(window);
  // This future is never completed, so the window counts as busy until it is reset below.
  window._action_future = support::Future<support::Value>();
  // Start would also break its READY rule on a playing board, yet the answer is the busy message:
  // that check comes before the state rules.
  for (const RemoteCommand command : REMOTE_COMMANDS) {
    if (command == RemoteCommand::SEQUENCE_STOP) continue;
    EXPECT_TRUE(dispatch(window, command, "r", false)
                    .endsWith(QStringLiteral(" · 设备命令队列或 OTF 上传正忙")));
  }
  // Cleared here so that the count below covers this Stop alone.
  board.board->clear_command_log();
  EXPECT_EQ(
      dispatch(window, RemoteCommand::SEQUENCE_STOP, "s", false),
      QStringLiteral("[DISPATCH] s · sequence.stop · 已提交 Stop；等待当前设备任务完成后立即发送"));
  // The queued Stop is awaited while the held job is still set, and only then is the job dropped.
  // The drain that follows lets the window take in the result and clear the queued future.
  if (window._queued_stop_future) wait_done(*window._queued_stop_future);
  window._action_future.reset();
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window._queued_stop_future);
  // Reads of the same opcode are left out. Exactly one write shows that the Stop was neither lost
  // nor sent twice.
  int stops = 0;
  for (const auto& sent : board.board->command_log())
    if (!sent.is_read() && sent.opcode == 0x1A24) ++stops;
  EXPECT_EQ(stops, 1);
  // Without a connection.
  window._connected = false;
  // Only the flag is cleared. Even Stop, which a busy device does not refuse, needs a connection.
  EXPECT_TRUE(
      dispatch(window, RemoteCommand::SEQUENCE_STOP).endsWith(QStringLiteral(" · DLPC900 未连接")));
  window._connected = true;
  // Without an active session nothing is recorded in a session.
  EXPECT_FALSE(window._session_recorder->active());
}

TEST_F(RemoteRoutingTest, AcceptedCommandsDriveTheBoardAndAreRecordedInTheSession) {
  gui::MainWindow& window = ready_window();
  window._session_recorder->start();

  // The steps build on each other: READY, RUNNING, PAUSED, RUNNING, READY, then RUNNING again
  // through the trigger. Reordering them changes which commands are allowed.
  EXPECT_EQ(dispatch(window, RemoteCommand::SEQUENCE_START, "a1"),
            QStringLiteral("[DISPATCH] a1 · sequence.start · 已提交 Start；从第一帧运行"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);

  EXPECT_EQ(dispatch(window, RemoteCommand::SEQUENCE_PAUSE, "a2"),
            QStringLiteral("[DISPATCH] a2 · sequence.pause · 已提交 Pause"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  // Start while PAUSED is refused; Resume starts the resident sequence again.
  EXPECT_TRUE(dispatch(window, RemoteCommand::SEQUENCE_START).startsWith("[REJECT]"));
  EXPECT_EQ(dispatch(window, RemoteCommand::SEQUENCE_RESUME, "a3"),
            QStringLiteral("[DISPATCH] a3 · sequence.resume · 已提交 Resume；从暂停位置继续"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);

  EXPECT_EQ(dispatch(window, RemoteCommand::SEQUENCE_STOP, "a4"),
            QStringLiteral("[DISPATCH] a4 · sequence.stop · 已提交 Stop"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);

  // The Stop before this left the window READY, one of the states from which the software trigger
  // may start the sequence.
  EXPECT_TRUE(dispatch(window, RemoteCommand::SOFTWARE_TRIGGER, "a5").startsWith("[DISPATCH] a5"));
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);

  std::vector<domain::SessionEvent> remote;
  for (const auto& event : window._session_recorder->snapshot().events)
    if (event.category == "remote_api") remote.push_back(event);
  // Five accepted commands and the refused Start. The check is fatal because the entries are
  // indexed next; the refused one is entry 2, after a1 and a2.
  ASSERT_EQ(remote.size(), 6u);
  EXPECT_EQ(remote[0].action, "sequence.start");
  EXPECT_EQ(remote[0].success, support::Value(true));
  EXPECT_EQ(remote[2].success, support::Value(false));
  EXPECT_EQ(remote[2].message, "Start 仅允许 READY，当前为 paused");
  EXPECT_EQ(support::dump_json(remote[0].details),
            R"({"request_id": "a1", "client_address": "127.0.0.1", "payload": {"note": "x"}})");
}

// A start the remote rules let through may still be refused by the window (here: limits on and no
// safety plan for the resident sequence). The client's log then says it was refused and not run,
// the session records a failure, and the board hears nothing.
TEST_F(RemoteRoutingTest, AStartTheWindowRefusesIsLoggedAsRefused) {
  gui::MainWindow& window = ready_window();
  window._session_recorder->start();
  // A copy, since without_plan empties the window's own value and the plan is needed again later.
  const SafetyEstimateBasis plan = *window._resident_safety_estimate;
  const auto without_plan = [&] {
    window.safety->limit_rows[0].enabled->setChecked(true);
    window._resident_safety_estimate.reset();
  };
  // The command log is cleared first, so an empty trace afterwards means that this command sent
  // nothing. The missing-plan warning appears locally and is answered by the script, while the
  // client gets the generic refusal line.
  const auto refused = [&](RemoteCommand command, const QString& name) {
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("缺少安全运行计划"));
    const QString line = dispatch(window, command);
    EXPECT_TRUE(line.startsWith(QStringLiteral("[REJECT] r · ")) &&
                line.endsWith(name + QStringLiteral(" 被拒绝：本机未执行（安全预检、Session 或设备"
                                                    "状态未通过，详见本机提示）")))
        << line.toStdString();
    EXPECT_TRUE(take_command_trace(*board.board, true).empty());
    const auto events = window._session_recorder->snapshot().events;
    EXPECT_EQ(events.back().category, "remote_api");
    EXPECT_EQ(events.back().success, support::Value(false));
  };
  without_plan();
  refused(RemoteCommand::SEQUENCE_START, QStringLiteral("Start"));
  refused(RemoteCommand::SOFTWARE_TRIGGER, QStringLiteral("受控软触发"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);

  // Resume passes the remote rules only from PAUSED, so the limit and plan are put right for a
  // real Start and Pause before the plan is taken away again.
  window.safety->limit_rows[0].enabled->setChecked(false);
  window._resident_safety_estimate = plan;
  EXPECT_TRUE(dispatch(window, RemoteCommand::SEQUENCE_START).startsWith("[DISPATCH]"));
  EXPECT_TRUE(dispatch(window, RemoteCommand::SEQUENCE_PAUSE).startsWith("[DISPATCH]"));
  // Fatal, because from another state the Resume below would be refused by the state rule and not
  // by the window.
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  without_plan();
  refused(RemoteCommand::SEQUENCE_RESUME, QStringLiteral("Resume"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);
}

TEST_F(RemoteRoutingTest, TheSnapshotFollowsTheWindowWithItsKeysInOrder) {
  gui::MainWindow& window = ready_window();
  window._refresh_remote_snapshot();
  const support::Map& snapshot = window.remote_control->snapshot();
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot) keys.push_back(key.as_text());
  // Compared as a list, so a key that moves fails the test just as a missing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "connected", "dmd_ready", "device_state", "display_mode", "busy", "project",
                      "operator", "firmware_version", "sequences", "capabilities", "updated_at"}));
  EXPECT_EQ(snapshot.at("connected"), support::Value(true));
  EXPECT_EQ(snapshot.at("device_state").as_text(), "ready");
  EXPECT_EQ(snapshot.at("display_mode").as_text(), "pre_stored");
  EXPECT_EQ(snapshot.at("busy"), support::Value(false));
  EXPECT_EQ(support::dump_json(snapshot.at("operator")),
            R"({"id": ")" + session_account_id("Local Administrator") +
                R"(", "name": "Local Administrator", "role": "admin"})");
  EXPECT_TRUE(snapshot.at("firmware_version").is_text());
  EXPECT_EQ(support::dump_json(snapshot.at("capabilities")),
            R"(["sequence.start", "sequence.pause", "sequence.resume", "sequence.stop", )"
            R"("trigger.software"])");
  const support::Map& sequence = snapshot.at("sequences").as_list().at(0).as_map();
  EXPECT_EQ(sequence.at("name").as_text(), "当前序列");
  // The window's own table is empty here; the sequence resident on the board does not add frames.
  EXPECT_EQ(sequence.at("frames"), support::Value(0));
  // Local time with milliseconds and a numeric offset such as +08:00; a trailing "Z" would not
  // match.
  EXPECT_TRUE(
      QRegularExpression(
          QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"))
          .match(QString::fromStdString(snapshot.at("updated_at").as_text()))
          .hasMatch());

  // A saved file names the project; a dispatch republishes the state it left.
  window._current_file = QStringLiteral("/data/baseline.v2.yaml");
  // There is no explicit refresh this time, so the new values come from the dispatch. Only the
  // last suffix is dropped from the name: "baseline.v2.yaml" becomes "baseline.v2".
  dispatch(window, RemoteCommand::SEQUENCE_START);
  EXPECT_EQ(window.remote_control->snapshot().at("project").as_text(), "baseline.v2");
  EXPECT_EQ(window.remote_control->snapshot().at("device_state").as_text(), "running");
}

TEST_F(RemoteRoutingTest, AViewerIsRefusedRemoteControl) {
  // The identity is set before the window opens, so the window is built for a viewer.
  use_session_identity(WorkspaceRole::VIEWER);
  gui::MainWindow& window = ready_window();
  // The page is disabled, but its signal can still be emitted. The refusal below therefore comes
  // from the window's own permission check.
  EXPECT_FALSE(window.remote_control->isEnabled());
  EXPECT_TRUE(dispatch(window, RemoteCommand::SEQUENCE_START)
                  .endsWith(QStringLiteral(" · 当前本地身份没有远程控制权限")));
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
}

TEST_F(RemoteRoutingTest, AClientPausesAndStartsTheResidentSequenceThroughTheApi) {
  // Here the sequence is entered, run and stopped through the window's own controls, which leaves
  // it resident and READY without any member being written by hand.
  gui::MainWindow& window = open_window();
  refresh(window);
  fill_two_frame_sequence(window);
  click_run_sequence(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  ASSERT_EQ(board.display->state().sequencer, Sequencer::STOPPED);

  gui::RemoteControlTab& page = *window.remote_control;
  const int port = free_loopback_port();
  page.port_spin->setValue(port);
  QTest::mouseClick(page.start_btn, Qt::LeftButton);
  ASSERT_TRUE(page.running());
  const std::string auth = "Authorization: Bearer " + page.token().toStdString() + "\r\n";
  // The body's length is sent with it, and the id in the body is the one that the log line
  // repeats.
  const auto post = [&](const std::string& path, const std::string& id) {
    const std::string body = R"({"request_id": ")" + id + "\"}";
    return parse_reply(round_trip(port, "POST /api/v1" + path + " HTTP/1.0\r\n" + auth +
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body));
  };
  // Looks for the line anywhere in the log, as the server page may add others, and runs the event
  // loop while it waits.
  const auto logged = [&](const QString& line) {
    return QTest::qWaitFor([&] { return log_lines(window).contains(line); }, kHangTimeoutMs);
  };

  // The reply is 202 even though the window refuses the Pause: it says that the command was taken
  // in, and the outcome appears only in the log.
  EXPECT_EQ(post("/sequence/pause", "p1").status, 202);
  EXPECT_TRUE(
      logged(QStringLiteral("[REJECT] p1 · sequence.pause · Pause 仅允许 RUNNING，当前为 ready")))
      << page.log_view->toPlainText().toStdString();
  EXPECT_EQ(post("/sequence/start", "s1").status, 202);
  EXPECT_TRUE(logged(QStringLiteral("[DISPATCH] s1 · sequence.start · 已提交 Start；从第一帧运行")))
      << page.log_view->toPlainText().toStdString();
  // The log line can come before the device work is done, so the board is read only after the
  // drain.
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  const Reply status =
      parse_reply(round_trip(port, "GET /api/v1/status HTTP/1.0\r\n" + auth + "\r\n"));
  // Fatal, since the body of a failed reply may not hold the nested "status" map read next.
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(support::parse_json(status.body).as_map().at("status").as_map().at("device_state"),
            support::Value("running"));
  // The rest only brings the remote page into view for the screenshot.
  window.set_interface_level(gui::InterfaceLevel::EXPERT, false);
  window._navigate_to_page(QStringLiteral("remote"));
  save_screenshot(window, "remote_control_window");
}

}  // namespace
}  // namespace dlpc900::testing
