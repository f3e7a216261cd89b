// Power management through the real window and the test's virtual DLPC900, whose Standby park
// time runs on the same injected clocks as the window's countdowns: the Idle minimum and its
// close refusal, Standby remembered across a restart, Return to Normal, and what the close sends.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QtTest/QTest>
#include <future>

#include "../virtual_board.hpp"
#include "device_window.hpp"
#include "dlpc900/gui/collaboration_tab.hpp"
#include "dlpc900/gui/pages.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// Sends a real mouse click, which a disabled button ignores. A test therefore has to bring the
// button to its enabled state first, and a click that should work also proves that it was enabled.
void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Opens the stored settings anew on each call, so the tests read and write what the window keeps
// there and need not hold an object between steps.
QSettings settings() { return QSettings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel")); }

// Walks from a running pattern through Pause into Idle, then steps the injected clock by hand
// through the three seconds. No real waiting is involved, so the edge at exactly three seconds can
// be tested from both sides.
TEST_F(DeviceWindowTest, IdleCountsDownThreeSecondsAndRefusesTheCloseMeanwhile) {
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  // The recorder has to run before the clicks, because the order of its device events is checked
  // after Idle is entered.
  window._session_recorder->start();
  // From a confirmed Pause: the latch goes, and the mirror passes READY on its way to IDLE.
  click(window.pause_btn);
  // A click only starts the work. The state can be checked once the queue has been drained.
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  ASSERT_TRUE(window._pattern_pause_latched);
  EXPECT_TRUE(window.enter_idle_btn->isEnabled());

  click(window.enter_idle_btn);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::IDLE);
  EXPECT_FALSE(window._pattern_pause_latched);
  EXPECT_TRUE(board.display->state().idle);
  EXPECT_FALSE(window.led_b_chk->isChecked());
  EXPECT_EQ(status_message(window),
            QStringLiteral("已进入 Idle：Pattern 已停止、LED 已关闭；至少 3 秒后可恢复 Normal"));
  std::vector<std::string> actions;
  for (const auto& event : window._session_recorder->snapshot().events)
    if (event.category == "device") actions.push_back(event.action);
  // The pattern must be recorded as stopped before Idle is recorded as entered.
  expect_in_order(actions, {"power_management_stopped_pattern", "enter_idle"});
  EXPECT_FALSE(window.safe_disconnect_btn->isEnabled());

  // 3, 2, 1, refreshed every 250 ms, then "退出 Idle" exactly 3 s after Idle was confirmed.
  EXPECT_TRUE(window._power_timer->isActive());
  EXPECT_EQ(window._power_timer->interval(), 250);
  // Each pass covers one second in two half steps and expects the same label at both, so the
  // number shown is the remaining time rounded up. At 0.5 s there are 2.5 s left and the label
  // still says 3; at 1.0 s there are 2.0 s left and it says 2.
  for (const char* expected : {"退出 Idle（3 秒）", "退出 Idle（2 秒）", "退出 Idle（1 秒）"}) {
    window._update_power_controls();
    EXPECT_EQ(window.return_normal_btn->text(), QString::fromUtf8(expected));
    EXPECT_FALSE(window.return_normal_btn->isEnabled());
    advance(0.5);
    window._update_power_controls();
    EXPECT_EQ(window.return_normal_btn->text(), QString::fromUtf8(expected));
    advance(0.5);
  }
  {
    // The loop ends at exactly 3 s. Stepping back one millisecond puts the clock at 2.999 s, where
    // the close is still refused, and the matching step forward restores 3 s for the checks that
    // follow.
    advance(-0.001);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("Idle 最短保持时间"));
    EXPECT_FALSE(close_window(window));
    advance(0.001);
  }
  window._update_power_controls();
  EXPECT_EQ(window.return_normal_btn->text(), QStringLiteral("退出 Idle"));
  EXPECT_TRUE(window.return_normal_btn->isEnabled());
  // The countdown timer has to stop by itself once nothing is left to count.
  EXPECT_FALSE(window._power_timer->isActive());

  // A snapshot while idle keeps IDLE.
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::IDLE);

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("请先恢复 Normal"));
    // The button was disabled when Idle began, so a click would do nothing. Calling the handler
    // directly shows that it refuses on its own as well.
    window._on_safe_disconnect();
  }
  click(window.return_normal_btn);
  drain(window);
  EXPECT_FALSE(board.display->state().idle);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window._idle_entered_at);
  EXPECT_EQ(window.return_normal_btn->text(), QStringLiteral("恢复 Normal"));
  // Leaving Idle must not switch the light back on; the LED box stays as entering Idle left it.
  EXPECT_FALSE(window.led_b_chk->isChecked());
}

// Two windows are opened one after the other on the same board, clocks and stored settings. What
// the second one knows about Standby can therefore come only from what the first one stored.
TEST_F(DeviceWindowTest, StandbyIsRememberedAcrossARestartAndReturnToNormalReconnects) {
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
  {
    gui::MainWindow& window = open_window(true);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    // Cleared so that the trace checked below starts with the Standby job and not with the
    // commands of the connection.
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("进入 Standby"), QMessageBox::Yes);
    click(window.enter_standby_btn);
    drain(window);
    EXPECT_EQ(prompts.records().front().text,
              QStringLiteral("Standby 将停止图案、关闭 LED，并执行约 123 秒的 DMD 安全预处理。\n\n"
                             "此期间除“恢复 Normal”外不得发送其他设备命令，且完成前不能恢复。"
                             "是否继续？"));
    // Only the last command is compared, because nothing may be sent to the board after the
    // Standby write, whatever came before it.
    EXPECT_EQ(take_command_trace(*board.board, false).back(), "w0200 01");
    EXPECT_EQ(window._state_machine.state(), DeviceState::STANDBY);
    EXPECT_TRUE(window._standby_latched);
    EXPECT_TRUE(window._otf_reload_required);
    EXPECT_FALSE(window._status_timer->isActive());
    EXPECT_FALSE(window.refresh_device_btn->isEnabled());
    EXPECT_FALSE(window.auto_connect_chk->isEnabled());
    EXPECT_EQ(settings().value(QStringLiteral("device/standby_latched")).toBool(), true);
    // The end of the countdown is stored as a wall-clock time and not as seconds left, so time
    // that passes while no window is open still counts.
    EXPECT_DOUBLE_EQ(settings().value(QStringLiteral("device/standby_ready_at")).toDouble(),
                     wall_s + 123);
    EXPECT_FALSE(window.power_progress->isHidden());
    EXPECT_EQ(window.power_progress->format(), QStringLiteral("Standby 安全预处理：剩余 123 秒"));
    EXPECT_EQ(window._power_timer->interval(), 1000);

    // Neither F5 nor the auto-connect switch polls now.
    window._schedule_status_refresh(true);
    drain(window);
    // The switch was just seen disabled, so its handler is called directly. It must hold back by
    // itself and start neither the timer nor a status request.
    window._on_auto_connect_toggled(true);
    EXPECT_FALSE(window._status_timer->isActive());
    EXPECT_FALSE(window._status_future);

    // Closing with the latch set only lets go of the handle.
    EXPECT_TRUE(close_window(window));
    // The earlier trace was already taken, so an empty list here means that closing sent nothing
    // at all.
    EXPECT_EQ(take_command_trace(*board.board, false), Strings{});
  }

  // These 60 seconds pass with no window open. The new window must then show 123 - 60 = 63 seconds
  // left and 60 on the progress bar.
  advance(60);
  gui::MainWindow& restarted = open_window(true);
  EXPECT_EQ(restarted._state_machine.state(), DeviceState::STANDBY);
  EXPECT_EQ(restarted.header_state_badge->text(), QStringLiteral("STANDBY"));
  EXPECT_FALSE(restarted._status_timer->isActive());
  // With the latch restored from the settings, the window must not even open the device.
  EXPECT_EQ(restarted.dmd, nullptr);
  EXPECT_EQ(restarted._standby_seconds_remaining(), 63);
  EXPECT_EQ(restarted.power_progress->value(), 60);
  EXPECT_FALSE(restarted.return_normal_btn->isEnabled());
  // Shown, so that the page is laid out at the window's width as the operator sees it.
  restarted.show();
  restarted._navigate_to_page(QStringLiteral("device"));
  save_screenshot(*restarted.control_tab->widget(), "device_page_standby_countdown");
  drain(restarted);
  EXPECT_TRUE(board.board->command_log().empty());

  // 60 + 63 reaches the full 123 seconds, the first moment at which Return to Normal is allowed.
  advance(63);
  restarted._update_power_controls();
  EXPECT_EQ(restarted.power_progress->format(), QStringLiteral("Standby 已完成，可安全关机"));
  EXPECT_TRUE(restarted.return_normal_btn->isEnabled());
  click(restarted.return_normal_btn);
  drain(restarted);
  // Return to Normal sends this single write and reads nothing back yet, which is why the state is
  // CONNECTING until the settle time is over.
  EXPECT_EQ(take_command_trace(*board.board, false), Strings{"w0200 00"});
  EXPECT_EQ(restarted._state_machine.state(), DeviceState::CONNECTING);
  EXPECT_FALSE(restarted._standby_latched);
  EXPECT_FALSE(settings().contains(QStringLiteral("device/standby_latched")));
  EXPECT_FALSE(settings().contains(QStringLiteral("device/standby_ready_at")));
  EXPECT_TRUE(restarted._normal_recovery_timer->isActive());
  EXPECT_EQ(restarted._normal_recovery_timer->interval(), 1500);
  EXPECT_EQ(restarted.power_status_label->text(),
            QStringLiteral("正在恢复 Normal；等待控制器稳定后重新读取全部状态…"));

  // The settle time ends: polling resumes and the forced snapshot shows the observed state.
  restarted._normal_recovery_timer->stop();
  restarted._resume_after_normal();
  drain(restarted);
  EXPECT_EQ(restarted._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(restarted._status_timer->isActive());
  EXPECT_TRUE(restarted.enter_idle_btn->isEnabled());
}

// Identity switching is locked while the Standby command is on the worker and for as long as the
// latch holds, and unlocked once Normal is back.
TEST_F(DeviceWindowTest, IdentitySwitchingIsLockedThroughTheStandbyJobAndTheLatch) {
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
  gui::MainWindow& window = open_window(true);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  gui::CollaborationTab& accounts = *window.collaboration;
  // Checks the lock flag together with the three controls that depend on it, so the two cannot
  // drift apart unnoticed. The phase name tells the repeated calls apart in a failure.
  auto expect_locked = [&](bool locked, const char* phase) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(accounts.runtime_locked(), locked);
    for (QWidget* control : std::initializer_list<QWidget*>{accounts.identity_combo,
                                                            accounts.pin_edit, accounts.switch_btn})
      EXPECT_EQ(control->isEnabled(), !locked) << control->metaObject()->className();
  };
  expect_locked(false, "ready");

  // Holds the worker so that the Standby job stays unfinished and this phase can be observed. The
  // promise must be fulfilled before the next drain, which waits for that job.
  std::promise<void> release = block_worker(window);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("进入 Standby"), QMessageBox::Yes);
    click(window.enter_standby_btn);
  }
  ASSERT_TRUE(window._action_future);
  EXPECT_FALSE(window._action_future->done());
  expect_locked(true, "Standby command on the worker");

  release.set_value();
  drain(window);
  ASSERT_TRUE(window._standby_latched);
  expect_locked(true, "Standby latched");

  advance(123);
  window._update_power_controls();
  click(window.return_normal_btn);
  drain(window);
  EXPECT_FALSE(window._standby_latched);
  // The latch is already gone here, so it is the pending recovery that keeps the identity locked
  // until the forced snapshot has come back.
  expect_locked(true, "Return to Normal settling");
  window._normal_recovery_timer->stop();
  window._resume_after_normal();
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  expect_locked(false, "Normal");
}

// Starts from hand-written settings instead of a Standby run, with a stored flag of "yes" that
// must be read as latched.
TEST_F(DeviceWindowTest, AFailedReturnToNormalKeepsTheLatchAndCanBeRetriedAtOnce) {
  settings().setValue(QStringLiteral("device/standby_latched"), QStringLiteral("yes"));
  settings().setValue(QStringLiteral("device/standby_ready_at"), 0);
  gui::MainWindow& window = open_window(true);
  // A stored ready time of 0 starts the full countdown.
  EXPECT_EQ(window._standby_seconds_remaining(), 123);
  // The replacement deadline is written back at once, so another restart would continue this
  // countdown and not begin a new one.
  EXPECT_DOUBLE_EQ(settings().value(QStringLiteral("device/standby_ready_at")).toDouble(),
                   wall_s + 123);
  advance(123);
  window._update_power_controls();

  // With the board gone the command fails, and the window must go on treating it as being in
  // Standby: latch and stored flag stay, and no settle time begins.
  board.board->unplug();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("恢复 Normal 失败"));
  click(window.return_normal_btn);
  drain(window);
  EXPECT_TRUE(window._standby_latched);
  EXPECT_TRUE(settings().contains(QStringLiteral("device/standby_latched")));
  EXPECT_FALSE(window._normal_recovery_pending);
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("恢复 Normal 失败：")));
  // The countdown is already over, so a failure must not start it again; the retry needs no
  // further wait.
  EXPECT_TRUE(window.return_normal_btn->isEnabled());

  board.board->replug();
  click(window.return_normal_btn);
  drain(window);
  EXPECT_FALSE(window._standby_latched);
  EXPECT_EQ(window._state_machine.state(), DeviceState::CONNECTING);
}

// Runs the same close from a stopped and from a running sequencer. The stop command is expected in
// both cases, even when nothing is playing.
TEST_F(DeviceWindowTest, ClosingOutsideVideoStopsRestoresTheStripAndSwitchesTheLedsOff) {
  for (const auto& [sequencer, state] : {std::pair{Sequencer::STOPPED, DeviceState::READY},
                                         std::pair{Sequencer::RUNNING, DeviceState::RUNNING}}) {
    SCOPED_TRACE(domain::device_state_value(state));
    set_display_state(*board.board, *board.display, 3, sequencer);
    // Sets a block range other than the full one, so that the write of 00 0F during the close has
    // something to restore.
    set_block_state(*board.display, 2, 4);
    gui::MainWindow& window = open_window(true);
    drain(window);
    ASSERT_EQ(window._state_machine.state(), state);
    // This copy of the shared pointer keeps the controller alive after the window lets go of it,
    // so its connection can still be checked.
    std::shared_ptr<DLPC900> controller = window.dmd;
    board.board->clear_command_log();
    EXPECT_TRUE(close_window(window));
    expect_in_order(take_command_trace(*board.board, false),
                    {"w1A24 00", "w1A40 00 0F", "w1A07 00"});
    EXPECT_FALSE(controller->is_connected());
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  }
}

}  // namespace
}  // namespace dlpc900::testing
