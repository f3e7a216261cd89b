// Closing the main window: the four refusals, the safe stop of the controller on the window's own
// virtual board, and results of workers that finish after the close.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QtTest/QTest>
#include <atomic>
#include <thread>

#include "../display_board.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/support/future.hpp"
#include "dlpc900/virtual_board.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;
using Strings = std::vector<std::string>;

// Positions of `wanted` in `trace`, in order; fails when one is missing or out of order.
void expect_in_order(const Strings& trace, const Strings& wanted) {
  auto it = trace.begin();
  for (const std::string& w : wanted) {
    it = std::find(it, trace.end(), w);
    ASSERT_NE(it, trace.end()) << w << " missing or out of order in "
                               << ::testing::PrintToString(trace);
    ++it;
  }
}

class CloseTest : public GuiTest {
 protected:
  // A window holding a connected controller on the test's board.
  std::unique_ptr<gui::MainWindow> connected_window(domain::DeviceState state) {
    auto window = make_window({.auto_connect = false, .client_factory = board.factory()});
    window->dmd = board.make_client();
    window->dmd->attach_board_record(window->_board_record);
    window->dmd->connect();
    window->_connected = true;
    window->_state_machine.synchronize(state);
    controller = window->dmd;
    board.board->clear_command_log();
    return window;
  }

  WindowBoard board;
  std::shared_ptr<DLPC900> controller;
};

TEST_F(CloseTest, RefusalsComeInOrderAndLeaveTheWindowAsItWas) {
  auto window = connected_window(domain::DeviceState::IDLE);
  double now = 500.0;
  window->_monotonic_seconds = [&] { return now; };
  window->_idle_entered_at = now - 1.0;
  window->_firmware_deployment_busy = true;
  window->_mark_project_dirty();
  window->show();

  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("固件部署正在进行"));
  EXPECT_FALSE(window->close());
  window->_firmware_deployment_busy = false;

  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Cancel);
  EXPECT_FALSE(window->close());
  EXPECT_TRUE(window->_project_dirty);

  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard)
      .answer(PromptKind::INFORMATION, QStringLiteral("Idle 最短保持时间"));
  EXPECT_FALSE(window->close());
  // Discard does not clear the mark: the next close asks again.
  EXPECT_TRUE(window->_project_dirty);

  now += 3.0;
  support::Future<support::Value> pending;
  window->_action_future = pending;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard)
      .answer(PromptKind::INFORMATION, QStringLiteral("设备任务尚未完成"));
  EXPECT_FALSE(window->close());

  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->_closing);
  EXPECT_EQ(window->dmd, controller);
  EXPECT_TRUE(board.board->command_log().empty());
  const Strings titles = [&] {
    Strings out;
    for (const auto& r : prompts.records()) out.push_back(r.title.toStdString());
    return out;
  }();
  EXPECT_EQ(titles, (Strings{"固件部署正在进行", "实验方案尚未保存", "实验方案尚未保存",
                             "Idle 最短保持时间", "实验方案尚未保存", "设备任务尚未完成"}));

  // Once the job is done and Idle has lasted 3 s: leave Idle, then the safe shutdown.
  pending.set_result(support::Value());
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
  EXPECT_TRUE(window->close());
  const Strings trace = take_command_trace(*board.board, false);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), "w0201 00");
  expect_in_order(trace, {"w0201 00", "r0201", "r1A1B", "w1A07 00"});
  EXPECT_FALSE(controller->is_connected());
}

TEST_F(CloseTest, ReadyOutsideVideoStopsRestoresTheStripSwitchesTheLedsOffAndDisconnects) {
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  set_block_state(*board.display, 2, 4);
  auto window = connected_window(domain::DeviceState::READY);
  EXPECT_TRUE(window->close());
  expect_in_order(take_command_trace(*board.board, false),
                  {"r1A1B", "w1A24 00", "w1A40 00 0F", "w1A07 00"});
  EXPECT_FALSE(controller->is_connected());
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window->dmd, nullptr);
  EXPECT_EQ(window->_device_queue, nullptr);
  EXPECT_FALSE(window->_dmd_ready);
}

// The board refuses the closing Stop, then the LED-off: the program still goes, but only after a
// critical box says the board may still project. A shutdown that confirmed both says nothing.
TEST_F(CloseTest, AClosingStopTheBoardRefusesIsReportedBeforeTheProgramGoes) {
  struct Case {
    const char* name;
    std::uint16_t refused;
    QString said;
  };
  const std::vector<Case> cases = {
      {"Stop refused", 0x1A24, QStringLiteral("Pattern Stop 未确认")},
      {"LED off refused", 0x1A07, QStringLiteral("LED 关闭未确认")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowBoard local;
    set_display_state(*local.board, *local.display, 3, Sequencer::RUNNING);
    local.board->on_command(c.refused, [](hid::VirtualCommandContext& ctx) {
      if (!ctx.command().is_read()) ctx.reject(11);
    });
    auto window = make_window({.auto_connect = false, .client_factory = local.factory()});
    window->dmd = local.make_client();
    window->dmd->attach_board_record(window->_board_record);
    window->dmd->connect();
    window->_connected = true;
    window->_state_machine.synchronize(domain::DeviceState::RUNNING);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::CRITICAL, QStringLiteral("退出前未能确认 DMD 已停止"));
    EXPECT_TRUE(window->close());
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_TRUE(prompts.records()[0].text.contains(c.said))
        << prompts.records()[0].text.toStdString();
    EXPECT_TRUE(prompts.records()[0].text.contains(QStringLiteral("可能仍在投射")));
  }
}

TEST_F(CloseTest, WithTheStandbyLatchTheControllerIsOnlyDisconnected) {
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  auto window = connected_window(domain::DeviceState::STANDBY);
  window->_standby_latched = true;
  EXPECT_TRUE(window->close());
  EXPECT_EQ(take_command_trace(*board.board, false), Strings{});
  EXPECT_FALSE(controller->is_connected());
}

TEST_F(CloseTest, WithoutAControllerNoJobIsQueuedAndTheWorkerEnds) {
  ScopedLogCapture logs;
  auto window = make_window({.auto_connect = false, .client_factory = board.factory()});
  // A job starts the worker; the close must join it.
  std::thread::id worker;
  window->_device_queue->submit([&] { worker = std::this_thread::get_id(); }).result();
  auto session_id = window->_session_recorder->start();
  // A running upload and a calibration sweep are told to stop.
  window->_otf_cancel_event.emplace();
  window->_automatic_calibration_cancel_event.emplace();
  const std::stop_token upload = window->_otf_cancel_event->get_token();
  const std::stop_token sweep = window->_automatic_calibration_cancel_event->get_token();

  EXPECT_TRUE(window->close());
  EXPECT_TRUE(upload.stop_requested());
  EXPECT_TRUE(sweep.stop_requested());
  EXPECT_FALSE(window->_session_recorder->active());
  EXPECT_EQ(window->_session_recorder->snapshot().events.back().message,
            "Application closed; Session stopped automatically");
  EXPECT_EQ(window->_device_queue, nullptr);
  EXPECT_TRUE(board.board->command_log().empty());
  int jobs = 0;
  // Only the device queue's jobs (the session page writes its final checkpoint and the safety
  // page stops its supervisor on queues of their own).
  for (const auto& record : logs->records())
    if (record.message.rfind("Device job started", 0) == 0 && record.thread == "dmd-command-queue")
      ++jobs;
  EXPECT_EQ(jobs, 1);
  (void)session_id;
}

// Workers keep posting results while the window closes and is destroyed; nothing reaches it
// afterwards (run this under ThreadSanitizer to see the absence of races).
TEST_F(GuiTest, ResultsOfWorkersThatFinishAfterTheCloseAreDropped) {
  auto window = make_window();
  window->show();
  std::shared_ptr<gui::GuiRelay> relay = window->_relay;
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&, relay] {
      while (!stop) {
        if (!relay->post([&] { ++delivered; })) ++refused;
        relay->emit_guarded([&] { emit window->_otf_signals->progress(1, 2); });
        std::this_thread::yield();
      }
    });
  EXPECT_TRUE(QTest::qWaitFor([&] { return delivered > 10; }, kHangTimeoutMs));
  EXPECT_TRUE(window->close());
  const int at_close = delivered;
  QApplication::processEvents();
  EXPECT_EQ(delivered, at_close);
  window.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return refused > 10; }, kHangTimeoutMs));
  stop = true;
  for (auto& worker : workers) worker.join();
  QApplication::processEvents();
  EXPECT_EQ(delivered, at_close);
  EXPECT_FALSE(relay->attached());
}

}  // namespace
}  // namespace dlpc900::testing
