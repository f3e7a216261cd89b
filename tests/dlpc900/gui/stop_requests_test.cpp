// Stops asked of the real window on the test's virtual DLPC900, and what the window says about
// them: a Stop asked for while another device job runs reaches the board behind that job; a
// failed job leaves the window naming the display mode the board confirmed (or none), so a Stop
// is never spared on a stale VIDEO; a rollback whose Stop the board refused is reported as such
// and keeps supervision until a Stop is confirmed or the board reads stopped; the safe disconnect
// says "safely" only when every step was confirmed; and the device page's run lines follow the
// confirmed outcome with polling off.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest/QTest>
#include <deque>
#include <memory>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/remote_control.hpp"
#include "safety_interlock_support.hpp"
#include "sequence_run_support.hpp"

namespace dlpc900::testing::stop_requests_test {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_START_STOP = 0x1A24;

// What the board does with each next Pattern Start/Stop write; later writes behave normally.
enum class Reply { APPLY, APPLY_THEN_ERROR, REFUSE };

void script_start_stop(WindowBoard& b, std::vector<Reply> script) {
  auto pending = std::make_shared<std::deque<Reply>>(script.begin(), script.end());
  const hid::VirtualCommandHandler inner = b.board->command_handler(CMD_START_STOP);
  // Handlers run one at a time under the controller's lock.
  b.board->on_command(CMD_START_STOP, [inner, pending](hid::VirtualCommandContext& ctx) {
    Reply reply = Reply::APPLY;
    if (!ctx.command().is_read() && !pending->empty()) {
      reply = pending->front();
      pending->pop_front();
    }
    if (reply == Reply::REFUSE) {
      ctx.reject(11);
      return;
    }
    inner(ctx);
    if (reply == Reply::APPLY_THEN_ERROR) ctx.reject(11);
  });
}

// The commands the board received, "w1A24 00" for a Stop.
Strings trace(WindowBoard& b) { return take_command_trace(*b.board, true); }

int count(const Strings& commands, const std::string& wanted) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), wanted));
}

bool has_event(gui::MainWindow& window, const std::string& category, const std::string& action) {
  for (const auto& event : window._session_recorder->snapshot().events)
    if (event.category == category && event.action == action) return true;
  return false;
}

QString remote_display_mode(gui::MainWindow& window) {
  const support::Value& mode = window.remote_control->snapshot().at("display_mode");
  return mode.is_text() ? QString::fromStdString(mode.as_text()) : QStringLiteral("null");
}

void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

class StopRequestsTest : public DeviceWindowTest {
 protected:
  void SetUp() override {
    DeviceWindowTest::SetUp();
    reset_interlock_controller();
  }

  gui::MainWindow& ready_window() {
    gui::MainWindow& window = open_window();
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    return window;
  }

  // The single-frame upload of one lit raster, with the box at its end answered.
  static void upload(gui::MainWindow& window, PromptKind kind, const QString& title,
                     std::vector<PromptRecord>* records = nullptr) {
    ScriptedPrompts prompts;
    prompts.answer(kind, title);
    QByteArray raster(DMD_RASTER_BYTES, '\0');
    raster[4000] = '\xff';
    window._on_upload_pattern(raster);
    drain_otf(window);
    drain(window);
    if (records) *records = prompts.records();
  }

  static PreStoredCatalog catalogue() {
    return PreStoredCatalog({.patterns = {PreStoredPattern({.image_index = 3, .name = "grid"})}});
  }
};

// A safety stop (and the operator's 停止 after it) while a short job holds the worker: the Stop is
// queued, the status bar says it waits, and once the job ends the board gets it. Every way of
// asking goes the same road. A VIDEO mode seen before the job does not spare the Stop, since the
// job may leave another mode; a job that stops the sequence itself (Idle) answers the request with
// its own Stop, so nothing follows it.
TEST_F(StopRequestsTest, AStopAskedForWhileAShortJobRunsReachesTheBoardBehindIt) {
  struct Case {
    const char* name;
    std::function<void(gui::MainWindow&)> running_job;
    std::function<void(gui::MainWindow&)> ask;
    int stops_after_job;
    DeviceState state;
    // What the status bar says while the Stop waits.
    QString waiting = QStringLiteral("等待当前设备任务完成后立即发送");
    int board_mode = 3;
    // The running job's own command, which the Stop follows.
    std::string job_command = "r1A40";
  };
  const auto read_block_load = [](gui::MainWindow& w) { w._on_read_dmd_block_load(); };
  const auto remote_stop = [](gui::MainWindow& w) {
    emit w.remote_control->command_requested(
        std::make_shared<const RemoteCommandRequest>(RemoteCommandRequest{
            .request_id = "r", .command = RemoteCommand::SEQUENCE_STOP, .client_address = "::1"}));
    QApplication::processEvents();
  };
  const auto rule_stop = [](gui::MainWindow& w) {
    emit w.closed_loop->decision_emitted(
        std::make_shared<const domain::ClosedLoopDecision>(domain::ClosedLoopDecision{
            .rule_id = "r1",
            .rule_name = "Too bright",
            .action = domain::ClosedLoopAction::STOP_SEQUENCE,
            .event = domain::ClosedLoopEvent(domain::ClosedLoopSource::DAQ, "daq1:ai0", 9.5, 10),
            .activation_count = 1}),
        true);
  };
  const std::vector<Case> cases = {
      {"safety stop", read_block_load,
       [](gui::MainWindow& w) { w._on_safety_stop_requested(QStringLiteral("门盖打开")); }, 1,
       DeviceState::READY},
      {"stop button", read_block_load, [](gui::MainWindow& w) { click(w.stop_btn); }, 1,
       DeviceState::READY},
      {"Run menu entry", read_block_load,
       [](gui::MainWindow& w) { w.stop_pattern_action->trigger(); }, 1, DeviceState::READY},
      {"remote API", read_block_load, remote_stop, 1, DeviceState::READY},
      {"closed-loop rule", read_block_load, rule_stop, 1, DeviceState::READY},
      {"VIDEO before a Flash preview",
       [](gui::MainWindow& w) { w._on_prestored_preview_requested(3); },
       [](gui::MainWindow& w) { click(w.stop_btn); }, 1, DeviceState::READY,
       QStringLiteral("等待当前设备任务完成后立即发送"), 0, "w1A39 03"},
      {"Idle stops the sequence itself", [](gui::MainWindow& w) { w._on_enter_idle(); },
       [](gui::MainWindow& w) { w._on_safety_stop_requested(QStringLiteral("门盖打开")); }, 1,
       DeviceState::IDLE, QStringLiteral("正在执行的设备任务会先发送 Pattern Stop")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool video = c.board_mode == 0;
    set_display_state(*board.board, *board.display, c.board_mode,
                      video ? Sequencer::STOPPED : Sequencer::RUNNING);
    gui::MainWindow& window = open_window();
    refresh(window);
    ASSERT_EQ(window._state_machine.state(), video ? DeviceState::READY : DeviceState::RUNNING);
    window._session_recorder->start();
    ScriptedPrompts prompts;  // no box: nothing is refused
    trace(board);

    std::promise<void> gate = block_worker(window);
    c.running_job(window);
    ASSERT_TRUE(window._is_device_busy());
    c.ask(window);
    EXPECT_TRUE(status_message(window).contains(c.waiting)) << status_message(window).toStdString();
    // The operator's 停止 after it is still taken, and answered by the Stop already waiting.
    ASSERT_TRUE(window.stop_btn->isEnabled());
    click(window.stop_btn);
    EXPECT_EQ(count(trace(board), "w1A24 00"), 0);  // nothing has reached the board yet

    gate.set_value();
    drain(window);
    const Strings sent = trace(board);
    EXPECT_EQ(count(sent, "w1A24 00"), c.stops_after_job) << ::testing::PrintToString(sent);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    EXPECT_EQ(window._state_machine.state(), c.state);
    if (c.state == DeviceState::READY) {
      // The Stop came after the job it waited for.
      expect_in_order(sent, {c.job_command, "w1A24 00"});
      EXPECT_TRUE(has_event(window, "sequence", "stop_confirmed"));
      EXPECT_EQ(status_message(window), QStringLiteral("Pattern 已停止并通过错误码检查"));
    }
    window._device_queue->shutdown({.wait = true});
  }
}

// Each failure leaves the header, the device page and the remote status naming the mode the board
// confirmed last, and a failure that leaves it unknown names none; a snapshot of the same board
// then agrees.
TEST_F(StopRequestsTest, AFailedJobLeavesTheWindowNamingTheModeTheBoardConfirmed) {
  struct Case {
    const char* name;
    int board_mode;
    std::function<void(gui::MainWindow&)> fail;
    QString mode;         // what the window names after the failure ("—": none)
    QString remote_mode;  // the remote status's display_mode
    QString board_named;  // what a snapshot of the board then names
  };
  const auto refused_prestored_start = [&](gui::MainWindow& w) {
    w.burn->set_prestored_catalog(catalogue());
    script_start_stop(board, {Reply::APPLY, Reply::REFUSE});  // its Stop, then its Start
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("Pre-Stored 序列运行失败"));
    click(w.burn->prestored_run_btn);
    drain(w);
  };
  const auto refused_flash_image = [&](gui::MainWindow& w) {
    board.status->refuse_command(0x1A39, 1, 6);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("板载图案显示失败"));
    w._on_prestored_preview_requested(3);
    drain(w);
  };
  const auto refused_mode_write = [&](gui::MainWindow& w) {
    board.status->refuse_command(0x1A1B, 2, 6);  // the mode read, then the write
    w.mode_combo->setCurrentIndex(w.mode_combo->findData(1));
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("设置失败"));
    click(w.mode_apply_btn);
    drain(w);
  };
  const std::vector<Case> cases = {
      {"run from VIDEO whose LUT configuration is refused", 0,
       [&](gui::MainWindow& w) {
         board.status->refuse_command(0x1A31, 1, 1);
         upload(w, PromptKind::CRITICAL, QStringLiteral("OTF LUT配置失败"));
       },
       QStringLiteral("PATTERN ON THE FLY"), QStringLiteral("pattern_on_the_fly"),
       QStringLiteral("PATTERN ON THE FLY")},
      {"Pre-Stored run from On-The-Fly whose Start is refused", 3, refused_prestored_start,
       QStringLiteral("PRE STORED"), QStringLiteral("pre_stored"), QStringLiteral("PRE STORED")},
      {"Pre-Stored preview whose Flash image is refused", 3, refused_flash_image,
       QStringLiteral("PRE STORED"), QStringLiteral("pre_stored"), QStringLiteral("PRE STORED")},
      {"display-mode write reported refused", 3, refused_mode_write, QStringLiteral("—"),
       QStringLiteral("null"), QStringLiteral("PRE STORED")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, c.board_mode, Sequencer::STOPPED);
    gui::MainWindow& window = ready_window();
    c.fail(window);
    EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 ") + c.mode);
    EXPECT_EQ(window.display_mode_status_label->text(), QStringLiteral("当前显示模式: ") + c.mode);
    EXPECT_EQ(remote_display_mode(window), c.remote_mode);
    refresh(window);
    EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 ") + c.board_named);
    window._device_queue->shutdown({.wait = true});
  }
}

// A run from VIDEO whose Start the board applied and then reported failed, with the rollback
// Stop refused: the board plays in On-The-Fly mode. With polling off, 停止 and an interlock stop
// each send the Stop and the board stops.
TEST_F(StopRequestsTest, AfterARefusedRollbackStopEveryStopRequestReachesTheBoard) {
  struct Case {
    const char* name;
    std::function<void(gui::MainWindow&)> ask;
  };
  const Case cases[] = {
      {"停止", [](gui::MainWindow& w) { click(w.stop_btn); }},
      {"interlock",
       [](gui::MainWindow& w) { w._on_safety_stop_requested(QStringLiteral("门盖打开")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
    gui::MainWindow& window = ready_window();
    ASSERT_EQ(window._observed_display_mode, DisplayMode::VIDEO);
    script_start_stop(board, {Reply::APPLY_THEN_ERROR, Reply::REFUSE});
    upload(window, PromptKind::CRITICAL, QStringLiteral("OTF序列启动失败"));
    ASSERT_EQ(board.display->state().display_mode, 3);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 PATTERN ON THE FLY"));
    EXPECT_EQ(remote_display_mode(window), QStringLiteral("pattern_on_the_fly"));

    trace(board);
    c.ask(window);
    drain(window);
    EXPECT_EQ(count(trace(board), "w1A24 00"), 1);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_EQ(status_message(window), QStringLiteral("Pattern 已停止并通过错误码检查"));
    window._device_queue->shutdown({.wait = true});
  }
}

// The same double fault on each road that rolls a started sequence back: the box names the Stop
// that failed, the device page does not call the sequence stopped, and the safety page keeps
// supervising (watchdog armed) until a confirmed Stop, or a snapshot that reads the sequencer
// stopped, ends it.
TEST_F(StopRequestsTest, ARollbackWhoseStopWasRefusedKeepsSupervisionUntilTheBoardIsStopped) {
  struct Case {
    const char* name;
    std::function<std::vector<PromptRecord>(gui::MainWindow&)> run;
    std::function<void(gui::MainWindow&)> end;
  };
  const auto stop_button = [&](gui::MainWindow& w) {
    click(w.stop_btn);
    drain(w);
  };
  const auto stopped_outside = [&](gui::MainWindow& w) {
    set_display_state(*board.board, *board.display, board.display->state().display_mode,
                      Sequencer::STOPPED);
    refresh(w);
  };
  const std::vector<Case> cases = {
      {"single-frame upload",
       [&](gui::MainWindow& w) {
         std::vector<PromptRecord> records;
         upload(w, PromptKind::CRITICAL, QStringLiteral("OTF序列启动失败"), &records);
         return records;
       },
       stop_button},
      {"multi-frame run",
       [&](gui::MainWindow& w) {
         fill_two_frame_sequence(w);
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                        QMessageBox::Yes);
         prompts.answer(PromptKind::CRITICAL, QStringLiteral("OTF序列启动失败"));
         w._on_run_sequence();
         drain_otf(w);
         drain(w);
         return prompts.records();
       },
       stop_button},
      {"Pre-Stored run",
       [&](gui::MainWindow& w) {
         w.burn->set_prestored_catalog(catalogue());
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::WARNING, QStringLiteral("Pre-Stored 序列运行失败"));
         click(w.burn->prestored_run_btn);
         drain(w);
         return prompts.records();
       },
       stopped_outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
    reset_interlock_controller();
    gui::MainWindow& window = ready_window();
    gui::SafetyLimitsTab& page = *window.safety;
    require_test_interlock(page, /*watchdog=*/true);
    script_start_stop(board, {Reply::APPLY_THEN_ERROR, Reply::REFUSE});

    const std::vector<PromptRecord> records = c.run(window);
    settle(page);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(
        records.back().text.contains(QStringLiteral("回滚的 Pattern Stop 未确认（Stop失败")))
        << records.back().text.toStdString();
    EXPECT_TRUE(records.back().text.contains(QStringLiteral("DMD 可能仍在投射图案")));
    EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
    EXPECT_EQ(window.main_status_label->text(),
              QStringLiteral("运行状态: Pattern Stop 未确认 · DMD 可能仍在投射"));
    EXPECT_TRUE(page.runtime_active());
    EXPECT_EQ(page.supervision_status_label->text(),
              QStringLiteral("RUNNING · 软件监督定时器活动"));
    EXPECT_EQ(controller_count("arms"), 1);
    EXPECT_EQ(controller_count("disarms"), 0);
    if (&c == &cases.front()) {
      window._navigate_to_page(QStringLiteral("device"));
      save_screenshot(window, "device_page_after_refused_rollback_stop");
    }

    c.end(window);
    settle(page);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    EXPECT_FALSE(page.runtime_active());
    EXPECT_EQ(page.supervision_status_label->text(), QStringLiteral("已停止 · 累计剂量已冻结"));
    EXPECT_EQ(controller_count("disarms"), 1);
    window._device_queue->shutdown({.wait = true});
  }
}

// 停止 pressed while 进入 DMD Idle or 进入 DMD Standby waits for the worker, and the board refuses
// that job's own Stop: the job fails, and the Stop that waited for it goes out and stops the board.
TEST_F(StopRequestsTest, AStopWaitingForAFailedPowerJobIsSent) {
  struct Case {
    const char* name;
    std::function<void(gui::MainWindow&)> enter;
    QString failure_title;
  };
  const Case cases[] = {
      {"Idle", [](gui::MainWindow& w) { w._on_enter_idle(); }, QStringLiteral("进入 Idle 失败")},
      {"Standby",
       [](gui::MainWindow& w) {
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::QUESTION, QStringLiteral("进入 Standby"), QMessageBox::Yes);
         w._on_enter_standby();
       },
       QStringLiteral("进入 Standby 失败")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
    gui::MainWindow& window = open_window();
    refresh(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
    script_start_stop(board, {Reply::REFUSE});
    trace(board);

    std::promise<void> gate = block_worker(window);
    c.enter(window);
    click(window.stop_btn);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, c.failure_title);
    gate.set_value();
    drain(window);
    EXPECT_EQ(count(trace(board), "w1A24 00"), 2);  // the job's, refused, then the one that waited
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    window._device_queue->shutdown({.wait = true});
  }
}

// 安全停止并断开 claims a safe disconnect, on the connection line and in the session, only when
// its Stop and its LED off were both confirmed.
TEST_F(StopRequestsTest, TheSafeDisconnectSaysSafelyOnlyWhenEveryStepWasConfirmed) {
  struct Case {
    const char* name;
    std::function<void(WindowBoard&)> arrange;
    QString dot;
    bool success;
    Sequencer left;
  };
  const std::vector<Case> cases = {
      {"clean", nullptr, QStringLiteral("● DLPC900 EVM 已安全断开"), true, Sequencer::STOPPED},
      {"Stop refused", [](WindowBoard& b) { script_start_stop(b, {Reply::REFUSE}); },
       QStringLiteral("● DLPC900 EVM 已断开（未确认：Pattern Stop）"), false, Sequencer::RUNNING},
      {"link dropped at the Stop",
       [](WindowBoard& b) {
         b.board->on_command(CMD_START_STOP,
                             [](hid::VirtualCommandContext& ctx) { ctx.unplug_after(); });
       },
       QStringLiteral("● DLPC900 EVM 已断开（未确认：Pattern Stop、LED 关闭）"), false,
       Sequencer::RUNNING},
  };
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(CMD_START_STOP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.board->replug();
    board.board->on_command(CMD_START_STOP, start_stop);
    set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
    gui::MainWindow& window = open_window();
    refresh(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
    window._session_recorder->start();
    if (c.arrange) c.arrange(board);
    {
      // A Stop that was not confirmed is said in a box as well: the light may still be on.
      ScriptedPrompts prompts;
      if (!c.success)
        prompts.answer(PromptKind::WARNING, QStringLiteral("断开前未能确认 DMD 已停止"));
      click(window.safe_disconnect_btn);
      drain(window);
    }
    EXPECT_EQ(window.status_dot->text(), c.dot);
    EXPECT_EQ(board.display->state().sequencer, c.left);
    const auto events = window._session_recorder->snapshot().events;
    const auto record = std::find_if(events.begin(), events.end(), [](const auto& event) {
      return event.category == "device" && event.action == "safe_disconnect";
    });
    ASSERT_NE(record, events.end());
    EXPECT_EQ(record->success, support::Value(c.success));
    EXPECT_EQ(QString::fromStdString(record->message), c.dot.mid(2));
    if (!c.success) {
      window._navigate_to_page(QStringLiteral("device"));
      save_screenshot(window, "device_page_after_unconfirmed_disconnect");
    }
    window._device_queue->shutdown({.wait = true});
  }
}

// With polling off, a confirmed Stop, a confirmed Pause, an On-The-Fly run, Idle, Standby and a
// Pre-Stored preview leave the run-state and Video-source lines agreeing with the header, and a
// snapshot of the same board shows the same lines.
TEST_F(StopRequestsTest, DevicePageLinesFollowConfirmedOutcomesWithPollingOff) {
  struct Case {
    const char* name;
    int board_mode;
    Sequencer sequencer;
    std::function<void(gui::MainWindow&)> act;
    QString state;
    QString run_state;
    QString input_source;
    // A snapshot of the board shows the same lines (Standby takes no snapshot).
    bool snapshot_agrees = true;
  };
  const std::vector<Case> cases = {
      {"Stop", 3, Sequencer::RUNNING, [](gui::MainWindow& w) { click(w.stop_btn); },
       QStringLiteral("READY"), QStringLiteral("运行状态: 序列已停止 · DMD Active"),
       QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式")},
      {"Pause", 3, Sequencer::RUNNING, [](gui::MainWindow& w) { click(w.pause_btn); },
       QStringLiteral("PAUSED"), QStringLiteral("运行状态: 序列已暂停 · DMD Active"),
       QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式")},
      {"On-The-Fly run", 0, Sequencer::STOPPED,
       [&](gui::MainWindow& w) {
         upload(w, PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
       },
       QStringLiteral("RUNNING"), QStringLiteral("运行状态: 序列运行中 · DMD Active"),
       QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式")},
      {"Pre-Stored preview", 3, Sequencer::RUNNING,
       [](gui::MainWindow& w) { w._on_prestored_preview_requested(3); }, QStringLiteral("READY"),
       QStringLiteral("运行状态: 序列已停止"),
       QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式"), false},
      {"Idle", 3, Sequencer::RUNNING, [](gui::MainWindow& w) { w._on_enter_idle(); },
       QStringLiteral("IDLE"), QStringLiteral("运行状态: 序列已停止"),
       QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式"), false},
      // Last: the board takes nothing but Normal after it.
      {"Standby", 3, Sequencer::RUNNING,
       [](gui::MainWindow& w) {
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::QUESTION, QStringLiteral("进入 Standby"), QMessageBox::Yes);
         w._on_enter_standby();
       },
       // The power-mode write leaves the display mode unknown until a snapshot reads it.
       QStringLiteral("STANDBY"), QStringLiteral("运行状态: 序列已停止"),
       QStringLiteral("Video 输入源状态: —"), false},
  };
  const auto lines = [](gui::MainWindow& w) {
    return QStringList{w.header_state_badge->text(), w.header_mode_badge->text(),
                       w.main_status_label->text(), w.display_mode_status_label->text(),
                       w.input_source_status_label->text()};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_display_state(*board.board, *board.display, c.board_mode, c.sequencer);
    board.display->update_state([](hid::VirtualDisplayCommands::State& s) { s.idle = false; });
    gui::MainWindow& window = open_window();
    refresh(window);
    ASSERT_FALSE(window._auto_connect_enabled);
    c.act(window);
    drain(window);
    const QStringList after = lines(window);
    EXPECT_EQ(after[0], c.state);
    EXPECT_EQ(after[2], c.run_state);
    EXPECT_EQ(after[4], c.input_source);
    if (c.snapshot_agrees) {
      refresh(window);
      EXPECT_EQ(lines(window), after);
    }
    window._device_queue->shutdown({.wait = true});
  }
}

}  // namespace
}  // namespace dlpc900::testing::stop_requests_test
