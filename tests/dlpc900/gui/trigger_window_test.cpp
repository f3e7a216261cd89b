// The trigger page through the real window and the test's virtual DLPC900: the expert lock on
// writes, reads in any configurable state, write and read-back, the flag's loss on unplugging,
// and manual TRIG_IN_1 pulses through an adapter emulated on a pseudo-terminal that really
// advances the board's externally triggered sequence.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/manual_trigger_panel.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/trigger.hpp"
#include "pty_trigger_adapter.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

// These tests act as the operator at the trigger page of a real main window and check both ends:
// the widgets, and the state, command log or player of the virtual board. A test opens the window,
// refreshes it until the device state is known, clicks, and then drains the window before it reads
// results of device or adapter work. Message boxes are answered by ScriptedPrompts, set up before
// the action that raises them. The manual-pulse tests add a second path, from the panel through a
// serial client to an emulated adapter, whose callback feeds edges back into the board's player.
void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

class TriggerWindowTest : public DeviceWindowTest {
 protected:
  // Decodes what the board itself holds, not what the window shows, so a test can tell a real
  // write from a widget that merely displays the wanted value.
  TriggerInput1Config board_input_1() {
    const auto bytes = board.display->state().trigger_in_1;
    return decode_trigger_input_1(bytes);
  }
  TriggerOutputConfig board_output(int channel) {
    // One snapshot serves both outputs; any channel other than 1 reads TRIG_OUT_2.
    const auto state = board.display->state();
    return decode_trigger_output(channel == 1 ? state.trigger_out_1 : state.trigger_out_2);
  }

  // Starts, through a client of its own, a repeating On-The-Fly sequence whose rows wait for
  // TRIG_IN_1 (`rows` of 1,000 µs each), then lets the window see it.
  void start_triggered_sequence(gui::MainWindow& window, int rows) {
    // The window takes no part in starting this sequence, so it can learn of it only from the
    // refresh at the end. Starting comes last because it runs the table that the calls before it
    // fill.
    auto client = board.make_client();
    client->connect();
    client->set_display_mode(DisplayMode::PATTERN_ON_THE_FLY);
    for (int i = 0; i < rows; ++i)
      client->set_lut_entry(PatternDisplayLUTDefinition(
          {.lut_index = i, .exposure_us = 1000, .wait_for_trigger = true}));
    // The count must match the entries just written: for rows = 2 the loop fills indices 0 and 1.
    client->set_lut_control(rows, std::nullopt, true);
    client->pattern_start();
    client->disconnect();
    refresh(window);
  }

  // The sequence page as the operator edited it: `rows` rows with the given trigger.
  static void edit_rows(gui::MainWindow& window, int rows, TriggerType trigger) {
    // The names go in first because every row refers to pattern_index 0, which needs this single
    // name to exist.
    window.sequence->set_pattern_names({QStringLiteral("A")});
    std::vector<PatternLUTEntry> entries;
    for (int i = 0; i < rows; ++i)
      entries.emplace_back(
          PatternLUTEntryFields{.pattern_index = 0, .exposure_us = 1000, .trigger_type = trigger});
    // Only the page changes here. A test that also runs a sequence on the board has to keep the
    // two alike itself, by passing the same row count to both helpers.
    window.sequence->set_entries(entries);
  }

  // Connects the window's adapter client to `adapter` through the panel.
  void connect_adapter(gui::MainWindow& window, const PtyTriggerAdapter& adapter) {
    gui::ManualTriggerPanel* panel = window.triggers->manual_panel;
    // The offered list is emptied and the pseudo-terminal's name typed in, so the connection uses
    // exactly this port whatever serial devices the computer has.
    panel->set_ports({});
    panel->port_combo->setEditText(adapter.port());
    click(panel->connect_btn);
    drain(window);
  }
};

TEST_F(TriggerWindowTest, WritesNeedTheExpertModeWhileReadsAlwaysWork) {
  // Seeds the board with 60 µs before the window opens, a value the page cannot hold at its
  // present minimum of 105, for the read further down.
  set_trigger_in_1_state(*board.display, 60, false);
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  gui::TriggerTab& page = *window.triggers;
  EXPECT_TRUE(page.in1_panel->isEnabled());
  // Forgets the traffic of opening and refreshing, so that the empty log expected below speaks for
  // the three locked clicks alone.
  board.board->clear_command_log();

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("TRIG_IN_1 真实发送已锁定"));
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("TRIG_IN_2 真实发送已锁定"));
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("TRIG_OUT_1 真实发送已锁定"));
    click(page.in1_panel->apply_btn);
    click(page.in2_panel->apply_btn);
    click(page.out1_panel->apply_btn);
    // The inputs and the outputs word the refusal differently: record 0 comes from TRIG_IN_1,
    // record 2 from TRIG_OUT_1.
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("请先勾选“专家验收模式”，阅读风险说明并明确确认。未确认时不会发送任何 "
                             "Trigger USB 命令。"));
    EXPECT_EQ(prompts.records()[2].text,
              QStringLiteral("请先勾选“专家验收模式”，阅读风险说明并明确确认。"));
  }
  // Draining first gives a write that was queued by mistake the chance to reach the log; checking
  // at once could miss it.
  drain(window);
  EXPECT_TRUE(board.board->command_log().empty());

  // A read needs no expert mode; a device value below the current minimum is quoted.
  click(page.in1_panel->read_btn);
  drain(window);
  // The spin box lands on its minimum, 105, while the label keeps the raw 60. Without the label
  // the operator would take 105 for the device's setting.
  EXPECT_EQ(page.in1_panel->delay_spin->value(), 105);
  EXPECT_TRUE(page.in1_panel->status_label->text().startsWith(
      QStringLiteral("⚠ 设备原始读回: delay = 60 μs")));
  EXPECT_EQ(status_message(window), QStringLiteral("TRIG_IN_1 参数读取完成"));
  // An out-of-range value that was read is reported, not treated as a device failure.
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);

  // "No" leaves the box cleared; "Yes" enables writes for this run.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("启用 Trigger 真机验收模式"),
                   QMessageBox::No);
    page.acceptance_chk->click();
  }
  // The box, the window's flag and the status line must agree; a box left checked after "No" would
  // promise writes that stay locked.
  EXPECT_FALSE(page.acceptance_chk->isChecked());
  EXPECT_FALSE(window._trigger_acceptance_enabled);
  EXPECT_EQ(status_message(window), QStringLiteral("Trigger 真机验收模式未启用"));
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("启用 Trigger 真机验收模式"),
                   QMessageBox::Yes);
    page.acceptance_chk->click();
  }
  EXPECT_TRUE(page.acceptance_chk->isChecked());
  // Stops here on failure, since with the lock still on, the writes below would raise information
  // boxes that nobody has scripted an answer for.
  ASSERT_TRUE(window._trigger_acceptance_enabled);

  page.in1_panel->delay_spin->setValue(300);
  page.in1_panel->falling_radio->click();
  click(page.in1_panel->apply_btn);
  drain(window);
  // The second field is true for the falling edge, as chosen with falling_radio. The label checked
  // next comes from the read-back, so page and board are verified separately.
  EXPECT_EQ(board_input_1(), (TriggerInput1Config{300, true}));
  EXPECT_EQ(page.in1_panel->status_label->text(),
            QStringLiteral("✓ 读取: delay = 300 μs, 边沿 = 下降"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(status_message(window),
            QStringLiteral("TRIG_IN_1 已写入并回读一致；请继续用示波器核对实际边沿"));

  // Only the two delays are given. Polarity is left out and stays positive, which is the false in
  // the expected configuration.
  page.set_output_state(2, support::Map{{"rising_delay_us", 100}, {"falling_delay_us", 400}});
  click(page.out2_panel->apply_btn);
  drain(window);
  EXPECT_EQ(board_output(2), (TriggerOutputConfig{false, 100, 400}));
  EXPECT_EQ(page.out2_panel->status_label->text(),
            QStringLiteral("✓ 读取: rise=100 μs, fall=400 μs, 极性=正"));

  // The device refuses a delay below the block-load minimum: ERROR with the failure box.
  page.set_input_1_minimum_delay(48);
  // With the page's own limit lowered to 48, the spin box accepts 60 as it is. Under the old limit
  // it would have turned 60 into 105, and the refusal tested here would never be reached.
  page.in1_panel->delay_spin->setValue(60);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("TRIG_IN_1 配置失败"));
    click(page.in1_panel->apply_btn);
    drain(window);
    EXPECT_TRUE(prompts.records()[0].text.contains(QStringLiteral("105")));
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  // The refused write leaves the previous setting in place: still 300 µs, falling.
  EXPECT_EQ(board_input_1(), (TriggerInput1Config{300, true}));

  // Switching the mode off needs no question.
  window._on_trigger_acceptance_requested(false);
  EXPECT_FALSE(window._trigger_acceptance_enabled);
  EXPECT_EQ(status_message(window),
            QStringLiteral("Trigger专家模式已关闭；写入已锁定，读取仍可用"));
}

TEST_F(TriggerWindowTest, UnpluggingClearsTheExpertModeForGood) {
  gui::MainWindow& window = open_window();
  refresh(window);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("启用 Trigger 真机验收模式"),
                   QMessageBox::Yes);
    window.triggers->acceptance_chk->click();
  }
  ASSERT_TRUE(window._trigger_acceptance_enabled);

  // Listening before the check: a status job that is already done is delivered at once.
  QStringList messages;
  QObject::connect(window.statusBar(), &QStatusBar::messageChanged,
                   [&messages](const QString& text) { messages << text; });
  board.board->unplug();
  window._check_device_connection(true);
  drain(window);
  // Looks through all collected messages instead of the current one, because later status texts
  // may already have replaced this one.
  EXPECT_TRUE(messages.contains(
      QStringLiteral("USB 已断开：Trigger 专家模式已自动关闭；重新连接后需再次勾选启用。")));
  EXPECT_FALSE(window._trigger_acceptance_enabled);
  EXPECT_FALSE(window.triggers->acceptance_chk->isChecked());
  EXPECT_FALSE(window.triggers->acceptance_chk->isEnabled());
  // Compares only the end, as the reason for the disabled box is appended to the tooltip's other
  // text.
  EXPECT_TRUE(window.triggers->acceptance_chk->toolTip().endsWith(
      QStringLiteral("设备未连接。请先连接 DLPC900 EVM。")));

  board.board->replug();
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  // READY shows that the device is fully back, yet the consent is not restored: the box can be
  // used again but starts cleared.
  EXPECT_FALSE(window._trigger_acceptance_enabled);
  EXPECT_FALSE(window.triggers->acceptance_chk->isChecked());
  EXPECT_TRUE(window.triggers->acceptance_chk->isEnabled());
  window.tabs->setCurrentWidget(window.triggers);
  save_screenshot(window, "trigger_window_reconnected");
}

TEST_F(TriggerWindowTest, ManualPulsesAdvanceTheBoardsTriggeredSequence) {
  gui::MainWindow& window = open_window();
  refresh(window);
  // Each pulse command that the adapter accepts becomes one edge on the board's player, which
  // closes the loop that a cable would form. The pulse width passed in is not needed.
  PtyTriggerAdapter adapter([this](int) { board.player->trigger_in_1_edge(); });
  gui::ManualTriggerPanel* panel = window.triggers->manual_panel;
  connect_adapter(window, adapter);
  ASSERT_TRUE(window._manual_trigger_adapter_connected);
  EXPECT_EQ(panel->status_label->text(),
            QStringLiteral("仅支持已上传并驻留的 Pattern On-The-Fly 序列。"));
  // Connecting only shakes hands; no pulse is sent before the operator asks for one.
  EXPECT_EQ(adapter.lines(), (std::vector<std::string>{"PING"}));

  // The page's rows are set before the sequence starts, so that they already ask for a rising edge
  // when the refresh reports RUNNING and the panel judges its readiness.
  edit_rows(window, 2, TriggerType::EXTERNAL_POSITIVE);
  start_triggered_sequence(window, 2);
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_TRUE(panel->runtime_ready()) << panel->status_label->text().toStdString();
  EXPECT_EQ(panel->status_label->text(),
            QStringLiteral("就绪：每次点击输出一个真实低→高→低脉冲，上升沿推进一帧。"));
  EXPECT_FALSE(panel->pulse_btn->isEnabled());  // the wiring is not confirmed yet
  panel->wiring_chk->click();
  ASSERT_TRUE(panel->pulse_btn->isEnabled());
  // Row 0 is still waiting, so neither connecting nor ticking the wiring box has produced an edge.
  ASSERT_EQ(board.player->waiting_for_trigger_at(), 0);

  // Recording has to run before the first pulse, or the events compared below would be incomplete.
  window._session_recorder->start({});
  for (int pulse = 1; pulse <= 2; ++pulse) {
    click(panel->pulse_btn);
    drain(window);
    // The player moves only when told to: 105 µs of delay plus 1000 µs of exposure make 1105, just
    // enough to finish one row per pulse.
    board.player->advance_us(1105);  // TRIG_IN_1 delay and the row's exposure
    EXPECT_EQ(board.player->rows_completed(), pulse);
    EXPECT_EQ(panel->status_label->text(),
              QStringLiteral("已发送第 %1 次真实上升沿；高电平 5.0 ms。").arg(pulse));
    EXPECT_EQ(status_message(window),
              QStringLiteral("已发送第 %1 次 TRIG_IN_1 物理上升沿；请用 TRIG_OUT/示波器确认换帧。")
                  .arg(pulse));
  }
  EXPECT_EQ(adapter.lines(), (std::vector<std::string>{"PING", "TRIG1 5000", "TRIG1 5000"}));
  const auto events = window._session_recorder->snapshot().trigger_events;
  // The size is asserted first because events[1] is read next; its count is 2 as pulses are
  // numbered from 1.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].count, 2);
  EXPECT_EQ(events[1].source, "usb_serial_trigger_bridge");
  EXPECT_EQ(events[1].event_type, "commanded_input_pulse");
  EXPECT_EQ(events[1].pulse_width_us, 5000);
  EXPECT_EQ(events[1].details.get("port", ""), support::Value(adapter.port().toStdString()));
  EXPECT_EQ(events[1].details.get("reply", ""), support::Value("OK TRIG1 5000"));

  // A falling-edge row as edited refuses before anything reaches the adapter.
  edit_rows(window, 2, TriggerType::EXTERNAL_NEGATIVE);
  window._refresh_manual_trigger_runtime();
  EXPECT_FALSE(panel->pulse_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("TRIG_IN_1 手动单步尚未就绪"));
    // Calls the slot directly because the button is disabled. The slot must refuse by itself and
    // not rely on the button's state.
    window._on_manual_trigger1_pulse(5000);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("当前序列包含下降沿触发帧；手动单步适配器固定输出上升沿，请改为“外部上"
                             "升沿”。"));
  }
  // So does a falling TRIG_IN_1 on the page, and a paused sequence.
  edit_rows(window, 2, TriggerType::EXTERNAL_POSITIVE);
  window.triggers->in1_panel->falling_radio->click();
  EXPECT_EQ(window._manual_trigger_runtime_status().second,
            QStringLiteral("TRIG_IN_1 当前设为下降沿有效；请改为上升沿并完成写入/回读验收。"));
  window.triggers->in1_panel->rising_radio->click();
  // Ready again with both edges rising, so the pause that follows is the only possible cause of
  // the next refusal.
  EXPECT_TRUE(window._manual_trigger_runtime_status().first);
  click(window.pause_btn);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("TRIG_IN_1 手动单步尚未就绪"));
    window._on_manual_trigger1_pulse(5000);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("请先编译、上传并启动等待外部上升沿的 OTF 序列。"));
  }
  // Still one PING and two pulses: none of the refused requests reached the adapter.
  EXPECT_EQ(adapter.lines().size(), 3u);

  click(panel->disconnect_btn);
  drain(window);
  EXPECT_FALSE(window._manual_trigger_adapter_connected);
  EXPECT_EQ(panel->status_label->text(),
            QStringLiteral("请先连接烧录了 Pulsewick 固件的 USB 串口适配器。"));
  // The wiring confirmation outlives the disconnection, unlike the expert mode, which is lost when
  // the board is unplugged.
  EXPECT_TRUE(panel->wiring_chk->isChecked());
  window.tabs->setCurrentWidget(window.triggers);
  window.triggers->scroll->ensureWidgetVisible(panel);
  save_screenshot(window, "trigger_page_in_window");
}

TEST_F(TriggerWindowTest, ASilentAdapterLeavesThePanelDisconnected) {
  gui::MainWindow& window = open_window();
  refresh(window);
  // The adapter takes the connection but never answers, and with no callback it could not move the
  // board either.
  PtyTriggerAdapter adapter({}, /*silent=*/true);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("Trigger 适配器连接失败"));
    // The failure box appears while the helper drains the window, so its answer has to be scripted
    // before this call.
    connect_adapter(window, adapter);
  }
  EXPECT_FALSE(window._manual_trigger_adapter_connected);
  EXPECT_FALSE(window.triggers->manual_panel->adapter_connected());
  EXPECT_TRUE(window.triggers->manual_panel->connect_btn->isEnabled());
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);  // adapter failures mark nothing

  // An empty port asks for a choice and sends nothing.
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("请选择 Trigger 适配器"));
  window.triggers->manual_panel->port_combo->setEditText(QString());
  // No drain is needed, as the refusal is raised within the click itself.
  click(window.triggers->manual_panel->connect_btn);
}

}  // namespace
}  // namespace dlpc900::testing
