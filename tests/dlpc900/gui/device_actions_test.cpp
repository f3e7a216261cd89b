// Short device actions through the real window and the test's virtual DLPC900: the gate, the
// test pattern, the LEDs, the display mode, Start/Pause/Continue/Stop, the block load, the safe
// disconnect, and both completion paths (a failing job, a failing GUI callback).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QtTest/QTest>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "../virtual_board.hpp"
#include "device_window.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/test_pattern_preview_widget.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "safety_interlock_support.hpp"
#include "sequence_run_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

int count_writes(const hid::VirtualDlpc900& board, std::uint16_t opcode) {
  int count = 0;
  for (const auto& command : board.command_log())
    if (!command.is_read() && command.opcode == opcode) ++count;
  return count;
}

void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

TEST_F(DeviceWindowTest, TestPatternGoesPendingThenAppliedAndLedSettingsReachTheBoard) {
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  board.board->clear_command_log();

  window.pattern_combo->setCurrentIndex(window.pattern_combo->findData(9));
  EXPECT_EQ(window.pattern_preview->pattern(), TestPattern::COLOR_BARS);
  EXPECT_EQ(window.pattern_preview->title_label->text(), QStringLiteral("COLOR BARS"));
  EXPECT_EQ(window.pattern_preview->device_status_label->text(),
            QStringLiteral("设备状态：预览已切换为 COLOR_BARS，尚未下发到 DMD"));
  EXPECT_TRUE(board.board->command_log().empty());  // selecting sends nothing

  {
    std::promise<void> release = block_worker(window);
    click(window.pattern_apply_btn);
    EXPECT_FALSE(window.pattern_apply_btn->isEnabled());  // locked while the job runs
    EXPECT_TRUE(window.stop_btn->isEnabled());  // a Stop is still taken: it waits behind the job
    release.set_value();
  }
  drain(window);
  EXPECT_EQ(board.display->state().test_pattern, 9);
  EXPECT_EQ(board.display->state().input_source & 0x07, 1);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(window.pattern_preview->device_status_label->text(),
            QStringLiteral("设备回读：VIDEO · 内置测试图案发生器 · COLOR_BARS（已确认）"));
  EXPECT_EQ(window.input_source_combo->currentData().toInt(), 1);
  EXPECT_EQ(window.input_source_status_label->text(),
            QStringLiteral("Video 输入源状态: 内置测试图案发生器（已回读确认）"));
  EXPECT_EQ(status_message(window),
            QStringLiteral("内置测试图案 → COLOR_BARS；输入源和图案均已回读确认"));
  EXPECT_TRUE(window.pattern_apply_btn->isEnabled());

  window.led_r_chk->setChecked(true);
  window.led_r_slider->setValue(200);
  window.led_g_slider->setValue(17);
  click(window.led_apply_btn);
  drain(window);
  EXPECT_EQ(board.display->state().led_current, (std::array<std::uint8_t, 3>{200, 17, 128}));
  EXPECT_EQ(board.display->state().led_enable, 0x05);
  EXPECT_EQ(status_message(window), QStringLiteral("LED 设置已应用并通过错误码检查"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);

  // A second request while the first still runs is refused and sends nothing.
  board.board->clear_command_log();
  std::promise<void> release = block_worker(window);
  click(window.led_apply_btn);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("设备任务正在执行"));
  window._on_set_led();
  release.set_value();
  drain(window);
  EXPECT_EQ(count_writes(*board.board, 0x0B01), 1);
  EXPECT_EQ(count_writes(*board.board, 0x1A07), 1);
}

TEST_F(DeviceWindowTest, DisplayModeToOnTheFlyNeedsAReloadAndAMismatchedReadBackIsAnError) {
  set_display_state(*board.board, *board.display, 1, Sequencer::RUNNING);
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);

  window.mode_combo->setCurrentIndex(window.mode_combo->findData(3));
  click(window.mode_apply_btn);
  drain(window);
  EXPECT_EQ(board.display->state().display_mode, 3);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(window._otf_reload_required);
  EXPECT_FALSE(window.start_btn->isEnabled());
  EXPECT_EQ(window.display_mode_status_label->text(),
            QStringLiteral("当前显示模式: PATTERN ON THE FLY（已回读确认）"));
  EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 PATTERN ON THE FLY"));
  EXPECT_EQ(status_message(window),
            QStringLiteral("显示模式 → PATTERN ON THE FLY；序列保持停止，请在图案设计页上传图案"));
  EXPECT_FALSE(window._mode_selection_pending);

  // Start is refused with its box and sends nothing.
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("需要重新上传 OTF 图案"));
    window._on_pattern_start();
  }
  EXPECT_TRUE(board.board->command_log().empty());

  // In PRE STORED the same READY state offers Start.
  window.mode_combo->setCurrentIndex(window.mode_combo->findData(1));
  click(window.mode_apply_btn);
  drain(window);
  EXPECT_EQ(status_message(window), QStringLiteral("显示模式 → PRE_STORED"));
  EXPECT_TRUE(window.start_btn->isEnabled());

  // The board reads back another mode than the one written: the window names the mode read.
  board.display->inject_readback(0x1A1B, {0x01});  // the mode before the switch
  board.display->inject_readback(0x1A1B, {0x03});  // the read-back
  window.mode_combo->setCurrentIndex(window.mode_combo->findData(2));
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("设置失败"));
  click(window.mode_apply_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_EQ(status_message(window),
            QStringLiteral("切换显示模式失败：display-mode read-back mismatch: requested "
                           "VIDEO_PATTERN, got PATTERN_ON_THE_FLY"));
  EXPECT_EQ(prompts.records().back().text,
            QStringLiteral("display-mode read-back mismatch: requested VIDEO_PATTERN, got "
                           "PATTERN_ON_THE_FLY"));
  EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 PATTERN ON THE FLY"));

  // Stop clears the error without readiness; the board read stopped, so nothing is sent.
  EXPECT_TRUE(window.device_safe_stop_btn->isEnabled());
  board.board->clear_command_log();
  click(window.device_safe_stop_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(count_writes(*board.board, 0x1A24), 0);
  EXPECT_EQ(status_message(window),
            QStringLiteral("Pattern 序列已处于停止状态（设备已确认）；未发送 Stop"));
}

TEST_F(DeviceWindowTest, StartPauseContinueAndStopKeepThePauseLatch) {
  set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);
  gui::MainWindow& window = open_window();
  refresh(window);
  window._resident_safety_estimate =
      SafetyEstimateBasis{.rows = {PatternLUTEntry({.exposure_us = 20000})}, .repeat = true};
  window._session_recorder->start();

  click(window.start_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_TRUE(window.safety->runtime_active());
  EXPECT_EQ(status_message(window), QStringLiteral("Pattern 已启动并通过错误码检查"));
  EXPECT_EQ(window.pause_btn->text(), QStringLiteral("⏸ 暂停"));

  click(window.pause_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  EXPECT_TRUE(window._pattern_pause_latched);
  EXPECT_FALSE(window.safety->runtime_active());
  EXPECT_EQ(window.pause_btn->text(), QStringLiteral("▶ 继续"));
  EXPECT_TRUE(window.pause_btn->isEnabled());
  EXPECT_FALSE(window.start_btn->isEnabled());
  EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("PAUSED"));
  // Snapshots keep reporting the confirmed Pause.
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);

  // Pause while PAUSED is refused by the state check; the Pause/Continue entry sends a Start.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("当前设备状态不允许此操作"));
    window._on_pattern_pause();
    EXPECT_TRUE(prompts.records().front().text.contains(QStringLiteral("暂停 Pattern")));
  }
  click(window.pause_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_FALSE(window._pattern_pause_latched);

  // A setting that stops the sequencer ends the pause: the board is stopped, and the window says
  // so rather than PAUSED.
  click(window.pause_btn);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  window._on_apply_dmd_block_load(DmdBlockLoadConfig(true, 0, 4));
  drain(window);
  EXPECT_EQ(board.display->state().block_count, 4);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window._pattern_pause_latched);
  EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("READY"));
  EXPECT_EQ(window.pause_btn->text(), QStringLiteral("⏸ 暂停"));
  EXPECT_EQ(status_message(window),
            QStringLiteral("DMD Block Load已写入并读回一致；Pattern序列保持停止"));

  click(window.start_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  click(window.stop_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  const auto events = window._session_recorder->snapshot().events;
  std::vector<std::string> actions;
  for (const auto& event : events)
    if (event.category == "device" || event.category == "sequence") actions.push_back(event.action);
  expect_in_order(
      actions, {"pattern_started", "pattern_paused", "pattern_started", "pattern_paused",
                "dmd_block_load_applied", "pattern_started", "pattern_stopped", "stop_confirmed"});
  // Each change of state is named by what made it, also where the board's record drew it before
  // the job's completion came back.
  const std::map<std::string, std::set<std::string>> named_by = {
      {"ready → running", {"pattern_started"}},
      {"paused → running", {"pattern_started"}},
      {"running → paused", {"pattern_paused"}},
      {"paused → ready", {"pattern_stopped", "dmd_block_load_applied"}},
      {"running → ready", {"pattern_stopped"}},
  };
  for (const auto& event : events) {
    if (event.category != "device") continue;
    const auto names = named_by.find(event.message);
    if (names == named_by.end()) continue;
    EXPECT_TRUE(names->second.contains(event.action)) << event.message << ": " << event.action;
  }

  // Reading the block load changes no state.
  window._on_read_dmd_block_load();
  drain(window);
  EXPECT_EQ(status_message(window), QStringLiteral("DMD Block Load设备实际值读取完成"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
}

// The controller refuses Pattern Stop in VIDEO mode; nothing runs there, so a stop request sends
// no Stop, shows no box and leaves a healthy board READY, from the key and from the button alike.
TEST_F(DeviceWindowTest, StopInVideoModeSendsNoStopAndKeepsTheBoardReady) {
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(board.display->state().display_mode, 0);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kHangTimeoutMs));
  ASSERT_TRUE(window.stop_pattern_action->isEnabled());
  ScriptedPrompts prompts;  // any box fails the test
  board.board->clear_command_log();

  const std::function<void()> requests[] = {
      [&] { QTest::keyClick(window.tabs, Qt::Key_Period, Qt::ControlModifier); },
      [&] { click(window.device_safe_stop_btn); },
  };
  for (const auto& request : requests) {
    window.statusBar()->clearMessage();
    request();
    drain(window);
    EXPECT_EQ(count_writes(*board.board, 0x1A24), 0);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_EQ(status_message(window),
              QStringLiteral("VIDEO 模式：序列已停止，无需发送 Pattern Stop"));
  }
  EXPECT_TRUE(prompts.records().empty());
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(window._dmd_ready);
}

// A stop needs no read before it: a board whose display-mode read fails still gets its Pattern
// Stop, and a board that the window last saw outside VIDEO but that refuses the stop because it is
// in VIDEO (nothing runs there) ends READY with no box, not in ERROR.
TEST_F(DeviceWindowTest, StopIsSentWithoutAModeReadAndARefusalInVideoModeIsNoError) {
  gui::MainWindow& window = open_window();
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  refresh(window);
  ASSERT_EQ(window._observed_display_mode, DisplayMode::PATTERN_ON_THE_FLY);
  ScriptedPrompts prompts;  // any box fails the test
  const hid::VirtualCommandHandler mode_read = board.board->command_handler(0x1A1B);
  board.board->on_command(0x1A1B, [mode_read](hid::VirtualCommandContext& ctx) {
    mode_read(ctx);
    ctx.fault_reply(hid::ReplyFault::ERROR_FLAG);
  });
  board.board->clear_command_log();
  click(window.device_safe_stop_btn);
  // A worker that finishes before the click returns has its result delivered at once.
  if (window._action_future) wait_done(*window._action_future);
  board.board->on_command(0x1A1B, mode_read);  // the snapshot after the stop reads it again
  drain(window);
  EXPECT_EQ(count_writes(*board.board, 0x1A24), 1);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(status_message(window), QStringLiteral("Pattern 已停止并通过错误码检查"));

  // The board plays again, started from outside; then it goes to VIDEO behind the window's back:
  // the stop goes out and is refused.
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  refresh(window);
  set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
  board.board->clear_command_log();
  click(window.device_safe_stop_btn);
  drain(window);
  EXPECT_EQ(count_writes(*board.board, 0x1A24), 1);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(window._dmd_ready);
  EXPECT_EQ(status_message(window),
            QStringLiteral("VIDEO 模式：序列已停止，无需发送 Pattern Stop"));
  EXPECT_TRUE(prompts.records().empty());
}

// A Start the board reports failed may have started the sequence all the same: supervision stays
// armed until a snapshot reads the sequencer stopped.
TEST_F(DeviceWindowTest, AFailedGuardedStartKeepsSupervisionUntilTheBoardReadsStopped) {
  gui::MainWindow& window = open_window();
  refresh(window);  // VIDEO: the board refuses Pattern Start
  window._resident_safety_estimate =
      SafetyEstimateBasis{.rows = {PatternLUTEntry({.exposure_us = 1000})}};
  // A real watchdog, so that arming and disarming show on the test controller.
  reset_interlock_controller();
  require_test_interlock(*window.safety, /*watchdog=*/true);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("启动失败"));
  window._on_pattern_start();
  drain(window);
  settle(*window.safety);
  EXPECT_EQ(controller_count("arms"), 1);
  EXPECT_EQ(controller_count("disarms"), 0);
  EXPECT_TRUE(window.safety->runtime_active());
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("启动 Pattern失败：")));
  refresh(window);
  settle(*window.safety);
  EXPECT_EQ(controller_count("disarms"), 1);
  EXPECT_FALSE(window.safety->runtime_active());
}

TEST(GuardedPatternStart, ABeforeStartFailureDisarmsAndSendsNoStart) {
  WindowBoard board;
  set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);
  auto dmd = board.make_client();
  dmd->connect();
  board.board->clear_command_log();
  int disarmed = 0;
  const auto disarm = [&] { ++disarmed; };
  EXPECT_THROW(
      gui::guarded_pattern_start(
          *dmd, []() -> workflow::FrameBound { throw RuntimeError("interlock open"); }, disarm),
      RuntimeError);
  EXPECT_EQ(disarmed, 1);
  EXPECT_EQ(count_writes(*board.board, 0x1A24), 0);
  // Without a callback nothing is disarmed, and a good Start returns the main status.
  const support::Value status = gui::guarded_pattern_start(*dmd, {}, disarm);
  EXPECT_EQ(disarmed, 1);
  EXPECT_TRUE(status.as_map().at("sequencer_running").as_bool());
  dmd->disconnect();
}

TEST_F(DeviceWindowTest, AFailingJobMarksErrorAndAFailingCallbackForcesARefresh) {
  gui::MainWindow& window = open_window();
  refresh(window);
  ScriptedPrompts prompts;

  // The callback raises after moving the mirror: "状态更新失败", and a forced snapshot (the only
  // one: auto-connect is off) corrects the mirror.
  board.board->clear_command_log();
  prompts.answer(PromptKind::WARNING, QStringLiteral("状态更新失败"));
  {
    std::promise<void> release = block_worker(window);
    window._submit_device_action(
        QStringLiteral("读取测试"), [](DLPC900&) { return support::Value(); },
        {.on_success =
             [&window](const support::Value&) {
               window._set_device_state(DeviceState::UPLOADING, {.operation = "test"});
               throw TypeError("not a mapping");
             },
         .error_title = QStringLiteral("读取测试失败")});
    release.set_value();
  }
  drain(window);
  EXPECT_EQ(prompts.records().back().text,
            QStringLiteral("读取测试命令已经完成，但软件界面没有完成状态更新。\n软件将重新读取设备"
                           "状态，请以顶部状态栏显示的实际状态为准。\n\nnot a mapping"));
  int firmware_reads = 0;
  for (const auto& command : board.board->command_log())
    if (command.opcode == 0x0205) ++firmware_reads;
  EXPECT_EQ(firmware_reads, 1);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);

  // The job raises: ERROR while connected, the status line and the action's box.
  prompts.answer(PromptKind::WARNING, QStringLiteral("读取测试失败"));
  window._submit_device_action(
      QStringLiteral("读取测试"),
      [](DLPC900&) -> support::Value { throw RuntimeError("board said no"); },
      {.error_title = QStringLiteral("读取测试失败")});
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("ERROR"));
  EXPECT_EQ(status_message(window), QStringLiteral("读取测试失败：board said no"));

  // Refusals change nothing: a state outside the allowed set.
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("当前设备状态不允许此操作"));
  window._submit_device_action(QStringLiteral("读取测试"),
                               [](DLPC900&) { return support::Value(); });
  EXPECT_FALSE(window._action_future);
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
}

TEST_F(DeviceWindowTest, SafeDisconnectStopsSwitchesTheLedsOffAndKeepsThePollOff) {
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  gui::MainWindow& window = open_window(true);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  board.board->clear_command_log();
  std::shared_ptr<DLPC900> controller = window.dmd;

  click(window.safe_disconnect_btn);
  EXPECT_FALSE(window.auto_connect_chk->isChecked());
  EXPECT_FALSE(window._status_timer->isActive());
  drain(window);
  expect_in_order(take_command_trace(*board.board, false), {"w1A24 00", "w1A40 00 0F", "w1A07 00"});
  EXPECT_FALSE(controller->is_connected());
  EXPECT_EQ(window.dmd, nullptr);
  EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
  EXPECT_EQ(window.status_dot->text(), QStringLiteral("● DLPC900 EVM 已安全断开"));
  EXPECT_EQ(status_message(window), QStringLiteral("已停止 Pattern、关闭 LED 并断开 DLPC900 EVM"));
  EXPECT_FALSE(window._status_timer->isActive());
}

// A mode the window confirms on the board (a run's outcome, a read-back) is named alike in the
// header and on the device page, also where no snapshot follows it: after 设备 → 安全停止并断开
// and F5 the poll stays off.
TEST_F(DeviceWindowTest, TheHeaderNamesTheModeTheWindowConfirmedOnTheBoard) {
  gui::MainWindow& window = open_window(true);
  drain(window);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kHangTimeoutMs));
  const auto expect_mode = [&](const QString& mode) {
    EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 ") + mode);
    EXPECT_EQ(window.display_mode_status_label->text(), QStringLiteral("当前显示模式: ") + mode);
  };

  QTest::keyClick(window.windowHandle(), Qt::Key_D, Qt::AltModifier);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  QTest::keyClick(menu->windowHandle(), Qt::Key_D);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
  ASSERT_FALSE(window.auto_connect_chk->isChecked());
  EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 —"));
  QTest::keyClick(window.windowHandle(), Qt::Key_F5);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  expect_mode(QStringLiteral("VIDEO"));

  fill_two_frame_sequence(window);
  click_run_sequence(window);
  drain(window);
  ASSERT_EQ(board.display->state().display_mode, 3);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  expect_mode(QStringLiteral("PATTERN ON THE FLY"));
  window._navigate_to_page(QStringLiteral("device"));
  save_screenshot(window, "header_mode_after_sequence_run");

  window.burn->set_prestored_catalog(
      PreStoredCatalog({.patterns = {PreStoredPattern({.image_index = 3, .name = "grid"})}}));
  QTest::mouseClick(window.burn->prestored_run_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(board.display->state().display_mode, 1);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  expect_mode(QStringLiteral("PRE STORED"));
  EXPECT_FALSE(window.auto_connect_chk->isChecked());
}

}  // namespace
}  // namespace dlpc900::testing
