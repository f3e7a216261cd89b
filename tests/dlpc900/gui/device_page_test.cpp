// The device page through the real window on the test's own virtual DLPC900: the first poll,
// the gating of every device control, losing and regaining the controller, how snapshots are
// read, the once-per-connection firmware warning and the device-task relay.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QThread>
#include <QtTest/QTest>
#include <functional>
#include <thread>

#include "../virtual_board.hpp"
#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/signal_bridges.hpp"
#include "dlpc900/gui/test_pattern_preview_widget.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/gui/wheel_guards.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// The sequencer-abort bit on its own. The snapshot test plants it with
// set_persistent_hardware_bits and takes it away again by writing 0.
constexpr std::uint8_t ABORT = hid::VirtualSequencerStatus::SEQUENCER_ABORT;

// The device page's controls that only a connected, ready DMD offers.
std::vector<QWidget*> configuration_controls(gui::MainWindow& w) {
  // These controls share one rule: enabled in READY, disabled in ERROR, without a controller and
  // for an account that may not run. Stop, power, upload and disconnect buttons stay out because
  // their rules differ; Stop, for one, remains enabled in ERROR. A control added here is checked
  // by each test that loops over the list. The pointers belong to the window, so the vector must
  // not outlive it.
  return {w.mode_combo,        w.mode_apply_btn, w.input_source_combo, w.input_source_apply_btn,
          w.pattern_apply_btn, w.led_r_chk,      w.led_g_chk,          w.led_b_chk,
          w.led_r_slider,      w.led_g_slider,   w.led_b_slider,       w.led_apply_btn};
}

// Selects the tab before showing the window, so that the device page is the one laid out. Opening
// the selector's list, scrolling to a button and taking the screenshots all rely on a visible
// page.
void show_device_page(gui::MainWindow& window) {
  window.tabs->setCurrentWidget(window.control_tab);
  window.show();
}

TEST_F(DeviceWindowTest, AutoConnectShowsReadyWithinOnePollWithEveryLabel) {
  ScopedLogCapture logs;
  gui::MainWindow& window = open_window(true);
  // The state is still DISCONNECTED here although auto-connect is on: opening the window does not
  // wait for the controller, and the poll's outcome reaches the window only while drain runs.
  EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
  EXPECT_TRUE(window._status_timer->isActive());
  EXPECT_EQ(window._status_timer->interval(), 2000);
  drain(window);

  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(window._connected);
  EXPECT_TRUE(window._dmd_ready);
  ASSERT_NE(window.dmd, nullptr);
  // The generation counts connections, not polls. The first connection is number 1, and the unplug
  // test expects 2 after the board has come back.
  EXPECT_EQ(window._otf_device_residency->connection_generation(), 1);
  EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("READY"));
  EXPECT_EQ(window.header_state_badge->styleSheet(), gui::state_badge_style("ready"));
  EXPECT_EQ(window.header_connection_badge->text(), QStringLiteral("● 已连接"));
  EXPECT_EQ(window.header_connection_badge->styleSheet(), gui::connection_badge_style(true));
  EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 VIDEO"));
  EXPECT_EQ(window.header_device_badge->text(), QStringLiteral("DLP6500 · 1920×1080 · FW 6.2.0"));
  EXPECT_TRUE(window.header_last_seen->text().startsWith(QStringLiteral("最近通信 ")));
  EXPECT_EQ(window.status_dot->text(), QStringLiteral("● DLPC900 EVM 已连接"));
  EXPECT_EQ(window.fw_label->text(), QStringLiteral("固件版本: 6.2.0"));
  EXPECT_EQ(window.firmware_tag_label->text(), QStringLiteral("固件标签: DLP6500 virtual"));
  EXPECT_EQ(window.dmd_model_label->text(), QStringLiteral("固件目标 DMD 型号: DLP6500"));
  EXPECT_EQ(window.controller_status_label->text(), QStringLiteral("控制器状态: 初始化完成"));
  EXPECT_EQ(window.dmd_status_label->text(),
            QStringLiteral("DMD 物理状态: 未报告不兼容或复位错误"));
  EXPECT_EQ(window.system_status_label->text(), QStringLiteral("系统自检: 内部存储器测试通过"));
  EXPECT_EQ(window.main_status_label->text(), QStringLiteral("运行状态: 序列已停止 · DMD Active"));
  EXPECT_EQ(window.display_mode_status_label->text(), QStringLiteral("当前显示模式: VIDEO"));
  EXPECT_EQ(window.input_source_status_label->text(),
            QStringLiteral("Video 输入源状态: 外部视频输入（HDMI/并行 RGB）"));
  EXPECT_EQ(window.device_error_label->text(), QStringLiteral("最近命令错误: 无"));
  // A connected controller does not mean the previewed pattern is on the DMD. The preview starts
  // with CHECKERBOARD chosen locally, and the text has to say that nothing was sent yet.
  EXPECT_EQ(window.pattern_preview->device_status_label->text(),
            QStringLiteral("设备状态：预览已切换为 CHECKERBOARD，尚未下发到 DMD"));
  EXPECT_EQ(status_message(window), QStringLiteral("DLPC900 EVM 已自动连接；DMD 已就绪"));
  EXPECT_EQ(window.device_sequence_status_label->text(),
            QStringLiteral("Pattern 序列：已停止 / READY；完整运行控制请前往“序列编排”。"));
  EXPECT_TRUE(logs->contains("DLPC900 USB connection generation: 1"));
  EXPECT_TRUE(logs->contains("DLPC900 connection state changed: connected"));

  for (QWidget* control : configuration_controls(window)) EXPECT_TRUE(control->isEnabled());
  // With a stopped sequence in READY, Start is offered and Pause is not, since nothing is running
  // that could be paused. Stop stays available even though the sequence is already stopped.
  EXPECT_TRUE(window.stop_btn->isEnabled());
  EXPECT_TRUE(window.start_btn->isEnabled());
  EXPECT_FALSE(window.pause_btn->isEnabled());
  EXPECT_TRUE(window.device_safe_stop_btn->isEnabled());
  EXPECT_TRUE(window.safe_disconnect_btn->isEnabled());
  EXPECT_TRUE(window.editor->upload_btn->isEnabled());
  EXPECT_FALSE(window.sequence->run_btn->isEnabled());  // the sequence table is empty
  // VIDEO mode: Standby is offered, Idle is not.
  EXPECT_TRUE(window.enter_standby_btn->isEnabled());
  EXPECT_FALSE(window.enter_idle_btn->isEnabled());
  EXPECT_EQ(window.power_status_label->text(),
            QStringLiteral("Normal：当前为 VIDEO，Standby 可用；Idle 仅支持非 VIDEO 模式。"));
  show_device_page(window);
  save_screenshot(window, "device_page_connected");
  // The whole scrolling page, down to the LED and power boxes.
  save_screenshot(*window.control_tab->widget(), "device_page_connected_full");
}

TEST_F(DeviceWindowTest, TheBuiltClientFindsTheProcessVirtualBoardAndShowsReadyInOnePoll) {
  // The program's own road: the default client factory, the environment switch, auto-connect.
  const QByteArray saved = qgetenv("QUORVEL_VIRTUAL_DLPC900");
  // The variable has to be set before the window is built and polls, because here the window makes
  // its own client instead of getting one from the test.
  qputenv("QUORVEL_VIRTUAL_DLPC900", "1");
  {
    // The inner block ends the window's life before the environment is restored, so that no poll
    // of this window can run with the variable already changed back.
    auto window = make_window({.auto_connect = true});
    drain(*window);
    EXPECT_EQ(window->_state_machine.state(), DeviceState::READY);
    EXPECT_EQ(status_message(*window), QStringLiteral("DLPC900 EVM 已自动连接；DMD 已就绪"));
    // Waiting for the queue to finish keeps a job from running on while the window is destroyed
    // and the variable is restored below.
    window->_device_queue->shutdown({.wait = true});
  }
  // qgetenv gives a null array for a variable that is not set and an empty, non-null one for a
  // variable set to nothing. Testing isNull keeps the two apart, so the process gets back exactly
  // what it had before.
  if (saved.isNull()) {
    qunsetenv("QUORVEL_VIRTUAL_DLPC900");
  } else {
    qputenv("QUORVEL_VIRTUAL_DLPC900", saved);
  }
}

TEST_F(DeviceWindowTest, WithoutAControllerEveryDeviceControlIsDisabledStopIncluded) {
  // The board goes away before the window opens, so the window never holds a handle and what is
  // checked below are its initial texts, not what a lost connection leaves behind.
  board.board->unplug();
  gui::MainWindow& window = open_window();
  EXPECT_EQ(window.status_dot->text(), QStringLiteral("● DLPC900 EVM 未连接"));
  EXPECT_EQ(window.connection_hint->text(),
            QStringLiteral("自动连接已暂停；可点击“立即刷新 / 连接”手动扫描"));
  EXPECT_FALSE(window.auto_connect_chk->isChecked());
  // The reason is worked out from the state passed in, not from the window's present state, so a
  // test can ask for the text of a state the window is not in.
  EXPECT_EQ(window._trigger_disable_reason(DeviceState::DISCONNECTED),
            QStringLiteral("设备未连接。请先连接 DLPC900 EVM。"));
  for (QWidget* control : configuration_controls(window)) EXPECT_FALSE(control->isEnabled());
  // The element type is written out because the list may mix widget classes, from which a plain
  // braced list could not deduce one type. The object name in the failure message tells which
  // control broke the rule.
  for (QWidget* control : std::initializer_list<QWidget*>{
           window.start_btn, window.pause_btn, window.stop_btn, window.device_safe_stop_btn,
           window.editor->upload_btn, window.enter_idle_btn, window.enter_standby_btn,
           window.return_normal_btn, window.safe_disconnect_btn})
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  // Refresh is the one button here that must work without a controller: with auto-connect off, it
  // is the operator's way to start a scan.
  EXPECT_TRUE(window.refresh_device_btn->isEnabled());
  EXPECT_FALSE(window.power_progress->isVisible());
  EXPECT_EQ(window.power_status_label->text(),
            QStringLiteral("等待健康的 DLPC900/DLP6500 连接后启用电源管理。"));
  EXPECT_EQ(window.pattern_preview->device_status_label->text(),
            QStringLiteral("设备状态：DMD 未连接；仍可检查本地模拟预览"));
  // No mode has been read from a device yet, so the help belongs to the selector's own starting
  // choice, VIDEO.
  EXPECT_EQ(window.mode_help_label->text(), gui::DISPLAY_MODE_HELP().at(DisplayMode::VIDEO));
  EXPECT_EQ(window.mode_combo->count(), 4);
  EXPECT_EQ(window.pattern_combo->count(), 11);
  EXPECT_EQ(window.pattern_combo->currentText(), QStringLiteral("CHECKERBOARD"));
  EXPECT_EQ(window.pattern_combo->itemText(0), QStringLiteral("SOLID FIELD"));
  EXPECT_EQ(window.input_source_combo->count(), 2);
  EXPECT_EQ(window.led_b_value_label->text(), QStringLiteral("128"));
  // The slider writes its value label; nothing reaches a controller before "应用 LED 设置".
  window.led_r_slider->setValue(42);
  EXPECT_EQ(window.led_r_value_label->text(), QStringLiteral("42"));

  // A forced refresh without a handle shows CONNECTING until the poll fails (once the poll
  // already on its way is done: a refresh never overlaps one).
  drain(window);
  // The forced call changes the state at once, before any answer from the worker. CONNECTING is
  // therefore seen between this call and drain, and the failed poll then takes the state back to
  // DISCONNECTED.
  window._check_device_connection(true);
  EXPECT_EQ(window._state_machine.state(), DeviceState::CONNECTING);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
  EXPECT_EQ(status_message(window),
            QStringLiteral("等待 DLPC900 EVM 接入；若设备管理器仍可见设备，请关闭其他 Quorvel 或 "
                           "TI GUI 后重试"));
  show_device_page(window);
  save_screenshot(window, "device_page_disconnected");
  save_screenshot(*window.control_tab->widget(), "device_page_disconnected_full");
}

TEST_F(DeviceWindowTest, ErrorStatesOfferStopAndTheVideoErrorFiveRecoveryUpload) {
  gui::MainWindow& window = open_window();
  // One row is a board condition and what it must lead to. The enabled state of the upload button
  // is derived from state and recovery_upload together, so it has no field of its own.
  struct Case {
    const char* name;
    std::uint8_t error_code;
    std::uint8_t hardware_bits;
    DeviceState state;
    bool recovery_upload;
  };
  // The board is in VIDEO mode throughout. Error code 5 with clean hardware bits gives ERROR but
  // still allows the upload that can recover from it; a sequencer error gives ERROR without that
  // way out. The healthy row in between shows that ERROR is left again once the code returns to 0.
  const Case cases[] = {
      {"VIDEO, error 5, healthy", 5, 0, DeviceState::ERROR, true},
      {"VIDEO, no error", 0, 0, DeviceState::READY, false},
      {"sequencer error", 0, hid::VirtualSequencerStatus::SEQUENCER_ERROR, DeviceState::ERROR,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board.board->update_state([&](auto& s) {
      // Code and hardware bits are both written in every pass, because the rows share one board
      // and one window; a value left from the row before would otherwise decide the state.
      s.error_code = c.error_code;
      s.error_description = c.error_code ? "" : "No error";
    });
    board.status->set_persistent_hardware_bits(c.hardware_bits);
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), c.state);
    EXPECT_EQ(window._otf_error_recovery_allowed, c.recovery_upload);
    // Traced through the rows: the first is ERROR with recovery, so enabled; the second is READY,
    // so enabled; the third is ERROR without recovery, so disabled.
    EXPECT_EQ(window.editor->upload_btn->isEnabled(),
              c.state == DeviceState::READY || c.recovery_upload);
    EXPECT_TRUE(window.stop_btn->isEnabled());
    EXPECT_TRUE(window.device_safe_stop_btn->isEnabled());
    for (QWidget* control : configuration_controls(window))
      EXPECT_EQ(control->isEnabled(), c.state == DeviceState::READY);
  }
  // The error label names the code and what it means; the board's English description goes to
  // the log.
  board.board->update_state([](auto& s) {
    s.error_code = 5;
    s.error_description = "Command not allowed in current mode";
  });
  refresh(window);
  // The sequencer-error bit of the last row is still set, so this snapshot carries two faults. The
  // label must name only the command error; the hardware flag belongs to other labels.
  EXPECT_EQ(window.device_error_label->text(),
            QStringLiteral("最近命令错误: #5 · 当前模式下不允许该命令"));
  EXPECT_EQ(window.device_error_label->styleSheet(),
            QStringLiteral("color: #c0392b; font-weight: bold;"));
  // Only the first eight characters are compared, which is the whole length of the expected text.
  // The advice that follows them may be reworded without touching this test.
  EXPECT_EQ(window._trigger_disable_reason(DeviceState::ERROR).left(8),
            QStringLiteral("设备处于错误状态"));
}

TEST_F(DeviceWindowTest, AnAccountWithoutTheRunPermissionSeesEveryDeviceControlDisabled) {
  // The identity is set before the window opens, so its controls are gated by the viewer's role
  // from the start.
  use_session_identity(WorkspaceRole::VIEWER);
  gui::MainWindow& window = open_window();
  refresh(window);
  // READY is checked first so that the disabled controls below can only be due to the role. The
  // role gates what the operator may press; it does not keep the window from reading and showing
  // the device's state.
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  for (QWidget* control : configuration_controls(window)) EXPECT_FALSE(control->isEnabled());
  for (QWidget* control : std::initializer_list<QWidget*>{
           window.stop_btn, window.device_safe_stop_btn, window.enter_standby_btn,
           window.refresh_device_btn, window.safe_disconnect_btn, window.auto_connect_chk})
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
}

TEST_F(DeviceWindowTest, UnplugReplugAndAnOccupiedInterface) {
  ScopedLogCapture logs;
  // Mode 3 is PATTERN ON THE FLY and the sequence is running, so the loss of the controller below
  // hits the window in the middle of a run.
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  // The acceptance flag and the pause latch are planted by hand so that the checks after the
  // unplug mean something: both must be cleared by the lost connection, not merely never have been
  // set.
  window._trigger_acceptance_enabled = true;
  window._set_pattern_pause_latched(true, QStringLiteral("test"));

  board.board->unplug();
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
  EXPECT_FALSE(window._pattern_pause_latched);
  EXPECT_FALSE(window._connected);
  EXPECT_EQ(window.dmd, nullptr);
  EXPECT_FALSE(window._trigger_acceptance_enabled);
  // Patterns uploaded over the old connection can no longer be counted on, so a lost controller
  // demands a reload before the next On-The-Fly run.
  EXPECT_TRUE(window._otf_reload_required);
  EXPECT_TRUE(logs->contains("OTF device residency invalidated: USB disconnected"));
  EXPECT_TRUE(logs->contains("DLPC900 connection state changed: disconnected"));
  EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("DISCONNECTED"));
  EXPECT_EQ(window.header_connection_badge->text(), QStringLiteral("● 未连接"));
  EXPECT_EQ(window.header_mode_badge->text(), QStringLiteral("模式 —"));
  EXPECT_EQ(window.header_last_seen->text(), QStringLiteral("等待设备"));
  // Each label keeps its caption and loses its value. A label missing from the window's reset
  // would go on showing a reading of a board that is no longer there.
  for (QLabel* label :
       {window.fw_label, window.firmware_tag_label, window.dmd_model_label,
        window.controller_status_label, window.dmd_status_label, window.system_status_label,
        window.main_status_label, window.display_mode_status_label,
        window.input_source_status_label, window.device_error_label})
    EXPECT_TRUE(label->text().endsWith(QStringLiteral(": —"))) << label->text().toStdString();
  // The style has to be reset together with the text, or the placeholder would keep the colour of
  // the last run state.
  EXPECT_TRUE(window.main_status_label->styleSheet().isEmpty());

  board.board->replug();
  refresh(window);
  // The virtual board kept its running sequence while unplugged, so the window must take RUNNING
  // from the new snapshot and not assume that a new connection starts out stopped.
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(window._otf_device_residency->connection_generation(), 2);
  EXPECT_EQ(status_message(window), QStringLiteral("DLPC900 EVM 已自动连接；DMD 已就绪"));

  // Found but not openable: the amber line and what the failure means.
  board.board->unplug();
  // This refresh makes the window give up its old handle. The failure set below concerns opening,
  // so it shows only when the next poll has to open the interface anew.
  refresh(window);
  board.board->replug();
  board.board->set_open_failure(true);
  refresh(window);
  EXPECT_FALSE(window._connected);
  EXPECT_EQ(window.status_dot->text(), QStringLiteral("● 无法验证 DLPC900 EVM（USB 接口被占用）"));
  EXPECT_EQ(window.status_dot->styleSheet(), QStringLiteral("color: #d68910; font-weight: bold;"));
  EXPECT_EQ(status_message(window),
            QStringLiteral("已找到 DLPC900，但无法打开其 USB HID 控制接口（MI_00）：请关闭 TI GUI "
                           "和其他 DMD 控制程序后重试"));

  // Repeated absent polls of the 2-second timer: the first changes the presentation, the next
  // ones touch nothing.
  board.board->set_open_failure(false);
  board.board->unplug();
  // The window was opened with auto-connect off, and an unforced check does nothing then. Setting
  // the flag directly lets poll take the same path as the timer without waiting for it.
  window._auto_connect_enabled = true;
  // An unforced check, as the timer makes it, followed by a wait for its result, so each call is
  // exactly one complete poll.
  const auto poll = [&] {
    window._check_device_connection();
    drain(window);
  };
  poll();
  EXPECT_EQ(window.status_dot->text(), QStringLiteral("● DLPC900 EVM 未连接"));
  // The marker texts stand in for the real ones: any later write to the dot or the badge would
  // replace them, even a write of the same text that a plain comparison could not notice.
  window.status_dot->setText(QStringLiteral("untouched"));
  window.header_state_badge->setText(QStringLiteral("untouched"));
  window.statusBar()->clearMessage();
  poll();
  poll();
  EXPECT_EQ(window.status_dot->text(), QStringLiteral("untouched"));
  EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("untouched"));
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("等待 DLPC900 EVM 接入")));
}

// With no controller attached every poll fails the same way: the log holds that failure once in
// full, then one line with the count when the controller comes back. Jobs are named by their
// operation, never by a C++ closure type.
TEST_F(DeviceWindowTest, ARepeatedPollFailureIsLoggedOnceAndCountedUntilTheControllerReturns) {
  board.board->unplug();
  ScopedLogCapture logs;
  gui::MainWindow& window = open_window();
  window._auto_connect_enabled = true;
  const auto poll = [&] {
    window._check_device_connection();
    drain(window);
  };
  // Five failures in a row make one full ERROR record and four repeats, which is where the 4 in
  // the expected count line comes from. Changing the loop's limit means changing that text too.
  for (int i = 0; i < 5; ++i) poll();
  EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
  board.board->replug();
  // The first successful poll ends the run of failures, and with it the summary with the count is
  // written.
  poll();
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  // An operator's action adds a job of another kind, so the names in the log are checked for more
  // than the snapshot poll.
  QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
  drain(window);

  std::vector<std::string> errors, infos, started;
  for (const auto& record : logs->records()) {
    // Only the command queue's records count here; the window's own messages about the connection
    // would upset the exact totals below.
    if (record.logger != "dlpc900.hardware.command_queue") continue;
    EXPECT_EQ(record.message.find("lambda"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("MainWindow"), std::string::npos) << record.message;
    if (record.level == support::LogLevel::ERROR) errors.push_back(record.message);
    if (record.level == support::LogLevel::INFO) infos.push_back(record.message);
    if (record.message.starts_with("Device job started: ")) started.push_back(record.message);
  }
  ASSERT_EQ(errors.size(), 1u);
  // The elapsed time between the two checked pieces differs from run to run, so the text before it
  // and the text after it are matched separately.
  EXPECT_TRUE(errors[0].starts_with("Device job failed after ")) << errors[0];
  EXPECT_NE(errors[0].find("s: collect_device_snapshot (DLPC900NotFoundError: "), std::string::npos)
      << errors[0];
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("Device job failed the same way 4 more times within "))
      << infos[0];
  EXPECT_NE(infos[0].find("s: collect_device_snapshot (DLPC900NotFoundError: "), std::string::npos)
      << infos[0];
  // The first failing poll (its repeats and the poll that ended them start silently), the
  // action; then polls only.
  ASSERT_GE(started.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 2),
            (std::vector<std::string>{"Device job started: collect_device_snapshot",
                                      "Device job started: 应用 LED 设置"}));
  for (std::size_t i = 2; i < started.size(); ++i)
    EXPECT_EQ(started[i], "Device job started: collect_device_snapshot");
}

TEST_F(DeviceWindowTest, AFailedStatusReadDropsTheConnectionAndTheNextPollOpensANewOne) {
  // Set before the window opens, so that its client is made with the short timeout. The case with
  // the lost reply has to wait this long before the read is given up.
  read_timeout_s = 0.3;
  gui::MainWindow& window = open_window();
  // inject plants a fault that strikes only the next status read; dot and status are what the
  // window shows for it. The faults are kept as functions so that each is armed inside the loop,
  // after the window has become READY.
  struct Case {
    const char* name;
    std::function<void()> inject;
    QString dot;
    QString status;  // the status bar's line up to what the failure means
  };
  // The two failures are worded differently on purpose: a reply that never comes counts as a lost
  // controller, while a reply that arrives damaged counts as a failed check. Both drop the handle
  // in the same way.
  const Case cases[] = {
      {"a lost status reply", [&] { board.status->drop_reply(0x1A0A, 1); },
       QStringLiteral("● DLPC900 EVM 未连接"),
       QStringLiteral("DLPC900 EVM 已断开或状态读取超时: DLPC900 没有按时回复：USB 通信已重置")},
      {"a reply with the protocol-error flag",
       [&] { board.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG); },
       QStringLiteral("● DLPC900 EVM 检测失败"),
       QStringLiteral("DLPC900 EVM 检测或状态读取失败: DLPC900 的回复带有协议错误标志")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refresh(window);
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    // The number is remembered rather than written out because the passes share one window and
    // each adds a connection. The check after the reconnect then asks for exactly one more.
    const auto generation = window._otf_device_residency->connection_generation();
    // Cleared first, so that the true expected below has to come from this failure and not from an
    // earlier pass.
    window._otf_reload_required = false;

    c.inject();
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), DeviceState::DISCONNECTED);
    EXPECT_FALSE(window._connected);
    EXPECT_FALSE(window._dmd_ready);
    EXPECT_EQ(window.dmd, nullptr);
    EXPECT_TRUE(window._otf_reload_required);
    EXPECT_EQ(window.status_dot->text(), c.dot);
    EXPECT_TRUE(status_message(window).startsWith(c.status))
        << status_message(window).toStdString();
    EXPECT_EQ(window.header_connection_badge->text(), QStringLiteral("● 未连接"));

    // No back-off: the next poll opens a new handle and starts a new connection.
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_EQ(window._otf_device_residency->connection_generation(), generation + 1);
    EXPECT_EQ(status_message(window), QStringLiteral("DLPC900 EVM 已自动连接；DMD 已就绪"));
  }
}

TEST_F(DeviceWindowTest, FaultFlagsOfTheBoardAreNamedAndKeepTheDmdOutOfReady) {
  using Status = hid::VirtualSequencerStatus;
  struct Case {
    const char* name;
    std::uint8_t hardware_status;
    std::uint8_t system_status;
    std::uint8_t firmware_type;
    // A pointer to a member, because the table is built before any window exists; it is applied to
    // the window that the pass opens.
    QLabel* gui::MainWindow::*label;
    QString text;
  };
  // The healthy values are INIT_OK, system status 1 and firmware type 1, which is the DLP6500. The
  // INCOMPATIBLE_DMD bit appears twice: without INIT_OK the text must also allow for a DMD that is
  // not connected, with INIT_OK it says only that the DMD does not fit the controller.
  const Case cases[] = {
      {"forced swap", Status::INIT_OK | Status::FORCED_SWAP_ERROR, 1, 1,
       &gui::MainWindow::controller_status_label,
       QStringLiteral("控制器状态: 初始化完成 · ⚠ 强制交换错误")},
      {"no DMD before initialisation", Status::INCOMPATIBLE_DMD, 1, 1,
       &gui::MainWindow::dmd_status_label,
       QStringLiteral("DMD 物理状态: ⚠ 未连接或与控制器不兼容")},
      {"an incompatible DMD", Status::INIT_OK | Status::INCOMPATIBLE_DMD, 1, 1,
       &gui::MainWindow::dmd_status_label, QStringLiteral("DMD 物理状态: ⚠ 与控制器不兼容")},
      {"a failed memory test", Status::INIT_OK, 0, 1, &gui::MainWindow::system_status_label,
       QStringLiteral("系统自检: ⚠ 内部存储器测试失败")},
      {"an unknown firmware type", Status::INIT_OK, 1, 9, &gui::MainWindow::dmd_model_label,
       QStringLiteral("固件目标 DMD 型号: 未知（固件类型 9）")},
      {"another DMD's firmware", Status::INIT_OK, 1, 2, &gui::MainWindow::dmd_model_label,
       QStringLiteral("固件目标 DMD 型号: DLP9000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection, so that the DMD identity is read again.
    board.board->unplug();
    board.board->replug();
    board.board->update_state([&](auto& s) {
      s.hardware_status = c.hardware_status;
      s.system_status = c.system_status;
      s.firmware_type = c.firmware_type;
    });
    gui::MainWindow& window = open_window();
    refresh(window);
    // Connected and ready are separate facts. The controller answers in every row, so the
    // connection stands, while the fault keeps the DMD from being ready and the state at ERROR.
    ASSERT_TRUE(window._connected);
    EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
    EXPECT_FALSE(window._dmd_ready);
    EXPECT_EQ((window.*c.label)->text(), c.text);
    EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("ERROR"));
    EXPECT_EQ(status_message(window), QStringLiteral("DLPC900 EVM 已自动连接；DMD 未就绪"));
    for (QWidget* control : configuration_controls(window)) EXPECT_FALSE(control->isEnabled());
    EXPECT_TRUE(window.stop_btn->isEnabled());
    if (c.system_status == 0) {
      EXPECT_EQ(window.system_status_label->styleSheet(),
                QStringLiteral("color: #c0392b; font-weight: bold;"));
    }
    // The caption is cut off the expected label text and the rest must open the header badge:
    // "固件目标 DMD 型号: DLP9000" leaves "DLP9000". Label and header therefore cannot name different
    // models.
    if (c.firmware_type != 1) {
      EXPECT_TRUE(window.header_device_badge->text().startsWith(
          c.text.mid(QStringLiteral("固件目标 DMD 型号: ").size())));
    }
    if (c.firmware_type == 9) {
      window.tabs->setCurrentWidget(window.control_tab);
      window.show();
      save_screenshot(window, "device_page_unknown_firmware_type");
    }
  }
}

TEST_F(DeviceWindowTest, SnapshotsReadAbortFlagsTheConfirmedPauseAndOutsideModeChanges) {
  ScopedLogCapture logs;
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
  gui::MainWindow& window = open_window();
  refresh(window);
  // Besides READY this establishes mode 3 as the last observed mode, against which later snapshots
  // are compared for changes from outside.
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  // The first snapshot of a connection never counts as a change made outside.
  EXPECT_FALSE(logs->contains(
      "OTF device residency invalidated: display mode changed outside the OTF upload workflow"));

  // An abort flag without a confirmed Pause: ERROR and the recovery hint, once.
  board.status->set_persistent_hardware_bits(ABORT);
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_EQ(window.controller_status_label->text(),
            QStringLiteral("控制器状态: 初始化完成 · ⚠ 序列中止"));
  EXPECT_EQ(status_message(window),
            QStringLiteral("⚠ 序列中止锁存：①停止 → ②安全断开重连 → ③断电10秒重启（详见日志）"));
  // The flag is still set for this second snapshot. The count below must stay at 1, so the hint
  // belongs to the moment the flag appears and not to each poll that sees it.
  refresh(window);
  int hints = 0;
  for (const auto& record : logs->records())
    if (record.message == "Sequencer abort/error flag latched") ++hints;
  EXPECT_EQ(hints, 1);

  // After a confirmed Pause the same flag is the firmware's read-to-clear: PAUSED and ready.
  board.status->set_persistent_hardware_bits(0);
  // The mode stays at 3 and only the sequence changes, so this does not count as a change from
  // outside; a running sequence is what Pause needs.
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  refresh(window);
  // The handler is called directly, and the pause counts as confirmed only after drain has brought
  // back the job's result. The latch set by it is what makes the same abort bit read differently
  // below.
  window._on_pattern_pause();
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  board.status->set_persistent_hardware_bits(ABORT);
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  EXPECT_TRUE(window._dmd_ready);
  EXPECT_EQ(window.main_status_label->text(), QStringLiteral("运行状态: 序列已暂停 · DMD Active"));
  EXPECT_TRUE(logs->contains(
      "Acknowledged firmware 6.2.0 read-to-clear sequencer_abort after confirmed Pause"));
  board.status->set_persistent_hardware_bits(0);

  // A mode changed by someone else clears the latch and the residency.
  set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);
  // Cleared by hand so that the true expected after the refresh can come only from the changed
  // mode.
  window._otf_reload_required = false;
  refresh(window);
  EXPECT_FALSE(window._pattern_pause_latched);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_TRUE(window._otf_reload_required);
  EXPECT_TRUE(logs->contains(
      "OTF device residency invalidated: display mode changed outside the OTF upload workflow"));
  // The selector follows the device to mode 1 because no choice of the operator is pending; with
  // one pending it would have been left alone.
  EXPECT_EQ(window.mode_combo->currentData().toInt(), 1);
  EXPECT_EQ(window.input_source_status_label->text(),
            QStringLiteral("Video 输入源状态: 当前不是 VIDEO 模式"));
}

TEST_F(DeviceWindowTest, AnOpenSelectorAndAPendingChoiceAreNotOverriddenBySnapshots) {
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
  gui::MainWindow& window = open_window();
  refresh(window);
  // The selector starts out in step with the device. Whether a choice is pending is judged by
  // comparing it with the observed mode, so this is the base for both changes below.
  ASSERT_EQ(window.mode_combo->currentData().toInt(), 3);

  // The operator picks PRE STORED without applying it.
  window.mode_combo->setCurrentIndex(window.mode_combo->findData(1));
  EXPECT_TRUE(window._mode_selection_pending);
  EXPECT_EQ(window.mode_apply_btn->text(), QStringLiteral("应用显示模式（待应用）"));
  refresh(window);
  // The snapshot reported mode 3 again, yet the operator's unapplied choice survives. The help
  // text then has to name both modes, or the selector could be taken for the device's state.
  EXPECT_EQ(window.mode_combo->currentData().toInt(), 1);
  EXPECT_TRUE(window.mode_help_label->text().startsWith(
      QStringLiteral("待应用：PRE STORED；设备当前仍为 PATTERN ON THE FLY。")));

  // Going back to the device's mode is no longer a pending choice.
  window.mode_combo->setCurrentIndex(window.mode_combo->findData(3));
  EXPECT_FALSE(window._mode_selection_pending);
  EXPECT_EQ(window.mode_apply_btn->text(), QStringLiteral("应用显示模式"));

  // While the list is open a snapshot records the mode but leaves the selector.
  show_device_page(window);
  window.mode_combo->showPopup();
  ASSERT_TRUE(window.mode_combo->popup_open());
  set_display_state(*board.board, *board.display, 0, Sequencer::STOPPED);
  refresh(window);
  // The observed mode and the selector are kept apart: the device is now in VIDEO, while the list
  // under the operator's pointer still stands at 3. Code that needs the real mode must read the
  // observed one.
  EXPECT_EQ(window._observed_display_mode, DisplayMode::VIDEO);
  EXPECT_EQ(window.mode_combo->currentData().toInt(), 3);
  window.mode_combo->hidePopup();
}

// A stop job disables the display-mode selector (which closes its list, long closed) and the
// clicked button (which hands the focus on): neither may scroll the page.
TEST_F(DeviceWindowTest, SafeStopLeavesThePageWhereTheOperatorScrolledIt) {
  struct Case {
    const char* name;
    int applied_mode;
    Sequencer before_stop;
    DeviceState state;
  };
  // The state before the stop differs: READY with a stopped sequence in VIDEO and RUNNING in mode
  // 3. The page must stay put for both, since the stop job switches the controls from different
  // starting points.
  const Case cases[] = {{"VIDEO", 0, Sequencer::STOPPED, DeviceState::READY},
                        {"On-The-Fly", 3, Sequencer::RUNNING, DeviceState::RUNNING}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass starts from mode 1, which neither row applies, so picking 0 or 3 is a real change
    // and the apply button has something to do.
    set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);
    gui::MainWindow& window = open_window();
    refresh(window);
    show_device_page(window);
    QApplication::processEvents();

    // The operator opens the selector, picks a mode and applies it.
    window.mode_combo->showPopup();
    window.mode_combo->setCurrentIndex(window.mode_combo->findData(c.applied_mode));
    window.mode_combo->hidePopup();
    QTest::mouseClick(window.mode_apply_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(window._observed_display_mode, DisplayMode(c.applied_mode));
    // The sequencer state is put on the board directly, after the mode was applied, so that the
    // stop meets the situation the row describes without going through a real start.
    set_display_state(*board.board, *board.display, c.applied_mode, c.before_stop);
    refresh(window);
    ASSERT_EQ(window._state_machine.state(), c.state);

    // Then scrolls down to the stop button and clicks it, twice.
    QScrollBar* bar = window.control_tab->verticalScrollBar();
    window.control_tab->ensureWidgetVisible(window.device_safe_stop_btn);
    const int scrolled = bar->value();
    // A page that has not scrolled at all could not show a jump back to the top, so a window tall
    // enough to fit the button would make the rest meaningless.
    ASSERT_GT(scrolled, 0);
    // The second click finds the sequence already stopped and the focus already moved by the
    // first, which is a different start for the same rule.
    for (int click = 0; click < 2; ++click) {
      ASSERT_TRUE(window.device_safe_stop_btn->isEnabled());
      QTest::mouseClick(window.device_safe_stop_btn, Qt::LeftButton);
      drain(window);
      // Focus and layout changes may be carried out only in later events. They have to run before
      // the scroll bar is read, or a jump would come after the check.
      QApplication::processEvents();
      EXPECT_EQ(bar->value(), scrolled) << "click " << click;
    }
  }
}

TEST_F(DeviceWindowTest, RefreshRequestsCoalesceAndWaitForRunningJobs) {
  gui::MainWindow& window = open_window();
  refresh(window);
  // Connecting has sent commands of its own; without this they would be counted along with those
  // of the merged refresh.
  board.board->clear_command_log();

  // Two requests in one turn, one forced: one snapshot, and a forced one (auto-connect is off).
  window._schedule_status_refresh();
  window._schedule_status_refresh(true);
  // Force is kept once any of the merged requests asks for it. The plain request came first, and
  // without force the snapshot would not be taken while auto-connect is off.
  EXPECT_TRUE(window._status_refresh_force);
  drain(window);
  int firmware_reads = 0;
  // One firmware read is taken as the mark of one snapshot, so a count of 2 would mean that the
  // two requests were not merged.
  for (const auto& command : board.board->command_log())
    if (command.opcode == 0x0205) ++firmware_reads;
  EXPECT_EQ(firmware_reads, 1);
  EXPECT_FALSE(window._status_refresh_force);

  // A forced refresh while an upload runs submits nothing.
  support::Future<workflow::OTFRunResult> upload;
  // A future that is never completed plays the running upload: the window looks only at whether
  // one is held. It has to be reset below, or the following check would be turned away as well.
  window._otf_future = upload;
  window._check_device_connection(true);
  EXPECT_FALSE(window._status_future);
  window._otf_future.reset();

  // During a calibration sweep a snapshot is queued behind it.
  std::promise<void> release = block_worker(window);
  support::Future<AutomaticCalibrationResult> sweep;
  window._automatic_calibration_future = sweep;
  // Unlike an upload, a sweep does not turn the request away. The worker is held so that the
  // snapshot is still waiting when _status_future is looked at.
  window._check_device_connection(true);
  EXPECT_TRUE(window._status_future);
  window._automatic_calibration_future.reset();
  // The worker must be released before drain, which waits for the queued snapshot; that snapshot
  // cannot run while the worker is held.
  release.set_value();
  drain(window);
  EXPECT_FALSE(window._status_future);
}

TEST_F(DeviceWindowTest, FirmwareWarningOncePerConnectionShownAfterTheSnapshotIsApplied) {
  // Turns the reported version into 6.1.0 before the first connection, because the warning is
  // decided when a connection's first snapshot arrives.
  board.board->update_state([](auto& s) { s.version_minor = 1; });
  gui::MainWindow& window = open_window();
  ScriptedPrompts prompts;
  // While the box is open the snapshot that raised it is fully applied, and a newer snapshot
  // (the board now reports error 5) is applied inside the box's loop; closing the box must not
  // bring the older labels back.
  prompts.expect(PromptKind::WARNING, QStringLiteral("固件版本兼容性提示"),
                 [&](const gui::PromptRequest& request) {
                   EXPECT_TRUE(request.text.startsWith(
                       QStringLiteral("检测到固件 6.1.0，本软件的验证基线为 6.2.0。")));
                   // This text comes from the snapshot that raised the box, so finding it here
                   // proves that the labels were written before the box opened.
                   EXPECT_EQ(window.device_error_label->text(), QStringLiteral("最近命令错误: 无"));
                   EXPECT_EQ(status_message(window),
                             QStringLiteral("⚠ 固件 6.1.0 未经本软件验证（基线 6.2.0），多帧图案"
                                            "可能异常"));
                   // The nested refresh also reads version 6.1.0 but must not open a second box:
                   // the connection has to be marked as warned before the prompt is shown, not
                   // after it returns.
                   board.board->update_state([](auto& s) { s.error_code = 5; });
                   refresh(window);
                   return gui::PromptAnswer{.button = QMessageBox::Ok};
                 });
  refresh(window);
  EXPECT_EQ(prompts.records().size(), 1u);
  // Error 5 was applied inside the box's loop. If the outer snapshot went on writing labels after
  // the box closed, its older \"no error\" would be back here.
  EXPECT_TRUE(window.device_error_label->text().startsWith(QStringLiteral("最近命令错误: #5")));
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);

  // More polls of the same connection: no second box.
  refresh(window);
  refresh(window);
  EXPECT_EQ(prompts.records().size(), 1u);

  // A new connection warns again.
  board.board->unplug();
  refresh(window);
  board.board->replug();
  // The answer is laid down before the refresh, since the box opens and is answered while that
  // call is still running.
  prompts.answer(PromptKind::WARNING, QStringLiteral("固件版本兼容性提示"));
  refresh(window);
  EXPECT_EQ(prompts.records().size(), 2u);

  // Spaces around the version are ignored, and a blank version gives no warning because there is
  // nothing to compare. A newer version such as 6.3.0 warns just like an older one: what counts is
  // being different from the verified version.
  EXPECT_EQ(gui::firmware_version_warning(QStringLiteral(" 6.2.0 ")), std::nullopt);
  EXPECT_EQ(gui::firmware_version_warning(QStringLiteral("  ")), std::nullopt);
  EXPECT_TRUE(gui::firmware_version_warning(QStringLiteral("6.3.0")).has_value());
}

TEST_F(DeviceWindowTest, DeviceTaskResultsComeQueuedFromTheWorkerAndDirectWhenAlreadyDone) {
  gui::MainWindow& window = open_window();
  std::vector<std::string> seen;

  // Already finished: delivered at once, on this thread, inside the relay call.
  support::Future<int> done;
  done.set_result(7);
  window._relay_device_task<int>(
      done, [&](const int& value) { seen.push_back("done " + std::to_string(value)); },
      [&](const std::exception_ptr&) { seen.push_back("error"); });
  // Checked without running the event loop in between, which is what proves the delivery happened
  // inside the relay call.
  EXPECT_EQ(seen, Strings{"done 7"});

  // Finished on another thread: queued to the GUI thread.
  support::Future<int> later;
  window._relay_device_task<int>(
      later, [&](const int&) { seen.push_back("later"); },
      [&](const std::exception_ptr&) {
        seen.push_back(QThread::currentThread() == qApp->thread() ? "failed on the GUI thread"
                                                                  : "failed elsewhere");
      });
  // The thread works on its own copy of the future, and completing the copy completes the one that
  // was relayed. mutable is needed because the captured copy is changed.
  std::thread worker(
      [later]() mutable { later.set_exception(std::make_exception_ptr(ValueError("x"))); });
  worker.join();
  // The job is finished after join, but its handler has not run: it waits as an event for this
  // thread. Only the processEvents call that follows lets it through.
  EXPECT_EQ(seen.size(), 1u);
  QApplication::processEvents();
  EXPECT_EQ(seen, (Strings{"done 7", "failed on the GUI thread"}));

  // A job that finished before it was relayed, while an earlier job's completion is still on its
  // way, comes back behind that one: completions return in the order the jobs were sent.
  support::Future<int> first;
  window._relay_device_task<int>(
      first, [&](const int&) { seen.push_back("first"); },
      [&](const std::exception_ptr&) { seen.push_back("error"); });
  // join makes sure that the first completion is already queued, and no events run before the
  // second job is relayed, so the overtaking situation arises every time.
  std::thread([first]() mutable { first.set_result(1); }).join();
  support::Future<int> second;
  second.set_result(2);
  // Taken alone, this finished job would be delivered at once, as the very first one was. It must
  // be queued here, or \"second\" would be recorded ahead of \"first\".
  window._relay_device_task<int>(
      second, [&](const int&) { seen.push_back("second"); },
      [&](const std::exception_ptr&) { seen.push_back("error"); });
  QApplication::processEvents();
  EXPECT_EQ(seen, (Strings{"done 7", "failed on the GUI thread", "first", "second"}));

  // Once the close has begun, nothing is delivered.
  support::Future<int> dropped;
  window._relay_device_task<int>(
      dropped, [&](const int&) { seen.push_back("dropped"); },
      [&](const std::exception_ptr&) { seen.push_back("dropped"); });
  // The flag is raised after the handlers were attached and before the result arrives, so it must
  // be looked at on delivery and not only when the job is relayed.
  window._closing = true;
  dropped.set_result(1);
  QApplication::processEvents();
  EXPECT_EQ(seen.size(), 4u);
  // Taken back because no real close is under way; the window should meet its own teardown in its
  // normal state.
  window._closing = false;
}

// An On-The-Fly job that finished before it was relayed comes back behind a short job's completion
// still on its way.
TEST_F(DeviceWindowTest, AnOnTheFlyOutcomeComesBackBehindAnEarlierJobsCompletion) {
  gui::MainWindow& window = open_window();
  std::vector<std::string> seen;
  // Only the order is looked at: the window's own On-The-Fly handlers are left out.
  QObject::disconnect(window._otf_signals, nullptr, &window, nullptr);
  // The failed signal alone is enough, as the job below ends with an exception; which exception it
  // is plays no part.
  QObject::connect(window._otf_signals, &gui::OTFUploadSignals::failed, &window,
                   [&] { seen.push_back("on-the-fly"); });
  support::Future<int> first;
  window._relay_device_task<int>(
      first, [&](const int&) { seen.push_back("first"); },
      [&](const std::exception_ptr&) { seen.push_back("error"); });
  std::thread([first]() mutable { first.set_result(1); }).join();
  support::Future<workflow::OTFRunResult> finished;
  finished.set_exception(std::make_exception_ptr(ValueError("x")));
  // On-The-Fly results have their own relay and come back as signals, yet they must keep to the
  // same order as short jobs. Emitting at once here would put \"on-the-fly\" before \"first\",
  // whose completion is still queued.
  window._relay_otf_completion(finished);
  QApplication::processEvents();
  EXPECT_EQ(seen, (Strings{"first", "on-the-fly"}));
}

}  // namespace
}  // namespace dlpc900::testing
