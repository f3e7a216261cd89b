// The trigger page and its manual TRIG_IN_1 panel on their own: edge-order refusals, the
// TRIG_IN_1 minimum that follows the block load, read-back display, project state with older
// keys, the disable reason, the wheel rule, and the manual panel's port choice and enabling.
#include "dlpc900/gui/trigger_tab.hpp"

#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <cmath>
#include <memory>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/manual_trigger_panel.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::ManualTriggerPanel;
using gui::TriggerOutputPanel;
using gui::TriggerTab;

// Exercises the trigger page and the manual panel with no device behind them. Each test builds its
// own widget, feeds it through the state setters, the read-back calls or real clicks, and then
// reads labels, tooltips, enabled flags and the signals recorded by a QSignalSpy. A spy counts
// only what is emitted after it is made, so it comes before the action it watches. Steps inside a
// test build on the values the earlier ones left, which makes their order matter. This helper also
// runs pending events, so work queued by the new value is finished before the next step.
void set_spin(QSpinBox* spin, int value) {
  spin->setValue(value);
  QApplication::processEvents();
}

// Channel 1 accepts equal delays, while channel 2 wants a strict order, with 0/0 as its one
// accepted tie here: 50/50 passes on channel 1 and is refused on channel 2. Inverted polarity
// turns the comparison round, so -20/-10 is refused on channel 2 because -20 is not greater than
// -10.
TEST_F(GuiTest, OutputEdgeOrderRefusalsDisableApplyWithTheirRequirementText) {
  struct Case {
    int channel;
    bool invert;
    int rising;
    int falling;
    const char* error;  // empty: Apply enabled
  };
  const Case cases[] = {
      {1, false, 0, 0, ""},
      {2, true, 0, 0, ""},
      {1, false, 50, 50, ""},
      {2, false, 50, 50, "TRIG_OUT_2 边沿顺序无效：极性正要求 上升沿延时 < 下降沿延时"},
      {1, false, 60, 50, "TRIG_OUT_1 边沿顺序无效：极性正要求 上升沿延时 ≤ 下降沿延时"},
      {1, true, 0, 100, "TRIG_OUT_1 边沿顺序无效：极性反要求 上升沿延时 ≥ 下降沿延时"},
      {2, true, 100, 100, "TRIG_OUT_2 边沿顺序无效：极性反要求 上升沿延时 > 下降沿延时"},
      {2, true, -20, -10, "TRIG_OUT_2 边沿顺序无效：极性反要求 上升沿延时 > 下降沿延时"},
      {2, false, -20, 0, ""},
  };
  // One page serves all cases, so the last one also proves that an accepted state clears the
  // warning and tooltip a refused one left on the same panel.
  TriggerTab page;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.channel << " " << c.invert << " " << c.rising << "/" << c.falling);
    TriggerOutputPanel* panel = c.channel == 1 ? page.out1_panel : page.out2_panel;
    page.set_output_state(c.channel, support::Map{{"rising_delay_us", c.rising},
                                                  {"falling_delay_us", c.falling},
                                                  {"invert", c.invert}});
    const QString error = QString::fromUtf8(c.error);
    EXPECT_EQ(panel->apply_btn->isEnabled(), error.isEmpty());
    EXPECT_EQ(panel->apply_btn->toolTip(), error);
    // No read-back has happened on this page, so an accepted state falls back to the dash and not
    // to a read-back text.
    EXPECT_EQ(panel->status_label->text(),
              error.isEmpty() ? QStringLiteral("—") : QStringLiteral("⚠ ") + error);
  }
}

TEST_F(GuiTest, OutputPolarityFlipRefusesAndRestoresTheLastReadBack) {
  TriggerTab page;
  TriggerOutputPanel* panel = page.out1_panel;
  QSignalSpy applied(&page, &TriggerTab::apply_output);
  // The read-back does two things: it loads the edit fields and becomes the text that returns once
  // a warning is lifted.
  panel->update_from_device(0, 100, false);
  const QString read_back = QStringLiteral("✓ 读取: rise=0 μs, fall=100 μs, 极性=正");
  EXPECT_EQ(panel->status_label->text(), read_back);

  // Inverted polarity needs rising ≥ falling, and 0 ≥ 100 fails, so this one click is enough to
  // refuse the pair.
  panel->invert_radio->click();
  EXPECT_FALSE(panel->apply_btn->isEnabled());
  EXPECT_TRUE(panel->status_label->text().startsWith(QStringLiteral("⚠ TRIG_OUT_1")));
  EXPECT_TRUE(panel->status_label->styleSheet().contains(QStringLiteral("#B42318")));
  panel->normal_radio->click();
  EXPECT_TRUE(panel->apply_btn->isEnabled());
  EXPECT_EQ(panel->status_label->text(), read_back);

  // A read-back that is itself out of order replaces its text with the warning at once.
  page.out2_panel->update_from_device(80, 80, false);
  EXPECT_FALSE(page.out2_panel->apply_btn->isEnabled());
  EXPECT_TRUE(page.out2_panel->status_label->text().startsWith(QStringLiteral("⚠ ")));

  QTest::mouseClick(panel->apply_btn, Qt::LeftButton);
  ASSERT_EQ(applied.count(), 1);
  // The arguments are channel, invert, rising delay and falling delay; polarity comes before the
  // delays, unlike in update_from_device.
  EXPECT_EQ(applied[0], (QVariantList{1, false, 0, 100}));
}

// A value that sits on the minimum moves with it, while one set higher stays as long as the new
// minimum allows it. That is why 105 drops to 48 with the minimum, but 300 stays at 300.
TEST_F(GuiTest, TriggerIn1MinimumFollowsTheBlockLoadAndReadBacksBelowItWarn) {
  TriggerTab page;
  QSpinBox* delay = page.in1_panel->delay_spin;
  EXPECT_EQ(delay->value(), 105);
  EXPECT_EQ(delay->minimum(), 105);

  page.set_input_1_minimum_delay(48);  // the value sat on the minimum: it follows
  EXPECT_EQ(delay->value(), 48);
  page.set_input_1_minimum_delay(105);  // a higher minimum raises it again
  EXPECT_EQ(delay->value(), 105);
  set_spin(delay, 300);
  page.set_input_1_minimum_delay(48);
  EXPECT_EQ(delay->value(), 300);
  EXPECT_EQ(delay->minimum(), 48);
  // The accepted minimum lies within 0 to 65535. A refused call must throw before it changes the
  // spin box, so the minimum is still 48 afterwards.
  EXPECT_THROW(page.set_input_1_minimum_delay(65536), ValueError);
  EXPECT_THROW(page.set_input_1_minimum_delay(-1), ValueError);
  EXPECT_EQ(delay->minimum(), 48);

  // The minimum goes back up to 105 so that the read-back of 60 falls below it; with 48 still in
  // force it would be an ordinary value.
  page.set_input_1_minimum_delay(105);
  // The label shows the raw 60 from the device, while the edit box holds 105, so the next apply
  // cannot send a value below the minimum.
  page.in1_panel->update_from_device(60, false);
  EXPECT_EQ(delay->value(), 105);
  EXPECT_EQ(page.in1_panel->status_label->text(),
            QStringLiteral("⚠ 设备原始读回: delay = 60 μs, 边沿 = 上升；低于当前全帧安全写入下限 "
                           "105 μs，编辑框保持 105 μs"));
  page.in1_panel->update_from_device(300, true);
  EXPECT_EQ(page.in1_panel->status_label->text(),
            QStringLiteral("✓ 读取: delay = 300 μs, 边沿 = 下降"));
  EXPECT_TRUE(page.in1_panel->falling_radio->isChecked());
  // TRIG_IN_2 has no delay, so its status names only the edge and leaves out the 0 passed here.
  page.in2_panel->update_from_device(0, true);
  EXPECT_EQ(page.in2_panel->status_label->text(), QStringLiteral("✓ 读取: 边沿 = 下降"));
}

TEST_F(GuiTest, TriggerStateLoadsDefaultsAndOlderKeysAndEmitsPerChangedValue) {
  TriggerTab page;
  QSignalSpy changed(&page, &TriggerTab::content_changed);

  // Older single delay, and the single delay filling only the missing edge.
  page.set_output_state(1, support::Map{{"delay_us", 40}});
  EXPECT_EQ(page.get_output_state(1),
            (support::Map{{"rising_delay_us", 40}, {"falling_delay_us", 40}, {"invert", false}}));
  EXPECT_EQ(changed.count(), 2);
  // An explicit edge key wins over the older one: falling becomes 90, and rising gets 40 again,
  // which is no change.
  page.set_output_state(1, support::Map{{"delay_us", 40}, {"falling_delay_us", 90}});
  EXPECT_EQ(page.get_output_state(1),
            (support::Map{{"rising_delay_us", 40}, {"falling_delay_us", 90}, {"invert", false}}));
  EXPECT_EQ(changed.count(), 3);  // only the falling delay changed
  // Out-of-range delays are clamped and not refused: 99999 becomes 20000 and -500 becomes -20.
  page.set_output_state(
      2, support::Map{{"rising_delay_us", 99999}, {"falling_delay_us", -500}, {"invert", true}});
  EXPECT_EQ(
      page.get_output_state(2),
      (support::Map{{"rising_delay_us", 20000}, {"falling_delay_us", -20}, {"invert", true}}));

  // TRIG_IN_2 has no delay: a stored one changes only the edge.
  changed.clear();
  // The stored 500 is dropped and reads back as 0, so only the edge can count as a change.
  page.set_input_state(2, support::Map{{"delay_us", 500}, {"falling_edge", true}});
  EXPECT_EQ(page.get_input_state(2), (support::Map{{"delay_us", 0}, {"falling_edge", true}}));
  EXPECT_EQ(changed.count(), 1);

  // Below the minimum loads as the minimum; an absent delay is 105.
  page.set_input_state(1, support::Map{{"delay_us", 20}});
  EXPECT_EQ(page.get_input_state(1), (support::Map{{"delay_us", 105}, {"falling_edge", false}}));
  // Moves both values off their defaults first, so the empty map that follows has to restore them.
  // Absent keys mean the default and not "leave as it is".
  page.set_input_state(1, support::Map{{"delay_us", 500}, {"falling_edge", true}});
  page.set_input_state(1, support::Map{});
  EXPECT_EQ(page.get_input_state(1), (support::Map{{"delay_us", 105}, {"falling_edge", false}}));
  changed.clear();
  page.set_input_state(1, support::Map{});  // nothing changes, nothing is announced
  EXPECT_EQ(changed.count(), 0);

  // Numbers beyond 64 bits take the end of the range on their side, as the integer they stand
  // for would; NaN is no number and reads as absent.
  const support::Value huge = support::Value::from_decimal("99999999999999999999");
  page.set_input_state(1, support::Map{{"delay_us", 1e300}});
  EXPECT_EQ(page.in1_panel->delay_spin->value(), 65535);
  // Loaded while the box holds 65535, so a result of 105 proves that the value was clamped to the
  // low end and not ignored.
  page.set_input_state(1, support::Map{{"delay_us", -1e300}});
  EXPECT_EQ(page.in1_panel->delay_spin->value(), 105);
  page.set_input_state(1, support::Map{{"delay_us", huge}});
  EXPECT_EQ(page.in1_panel->delay_spin->value(), 65535);
  // Again the box holds 65535 beforehand: NaN must bring back the default of 105 and not keep the
  // old number.
  page.set_input_state(1, support::Map{{"delay_us", std::nan("")}});
  EXPECT_EQ(page.in1_panel->delay_spin->value(), 105);
  // The output delays follow the same rule with their own limits, so -1e300 ends at -20 and the
  // 20-digit number at 20000.
  page.set_output_state(
      1, support::Map{{"rising_delay_us", -1e300}, {"falling_delay_us", huge}, {"invert", false}});
  EXPECT_EQ(
      page.get_output_state(1),
      (support::Map{{"rising_delay_us", -20}, {"falling_delay_us", 20000}, {"invert", false}}));
}

TEST_F(GuiTest, TriggerPageSignalsCarryTheirChannelAndAcceptanceMirrorsSilently) {
  TriggerTab page;
  QSignalSpy inputs(&page, &TriggerTab::apply_input);
  QSignalSpy reads(&page, &TriggerTab::read_input);
  QSignalSpy output_reads(&page, &TriggerTab::read_output);
  QSignalSpy acceptance(&page, &TriggerTab::hardware_acceptance_requested);

  // 300 is above the default minimum of 105, so the spin box takes it unchanged and the signal
  // below carries it.
  set_spin(page.in1_panel->delay_spin, 300);
  QTest::mouseClick(page.in1_panel->apply_btn, Qt::LeftButton);
  page.in2_panel->falling_radio->click();
  QTest::mouseClick(page.in2_panel->apply_btn, Qt::LeftButton);
  QTest::mouseClick(page.in2_panel->read_btn, Qt::LeftButton);
  QTest::mouseClick(page.out2_panel->read_btn, Qt::LeftButton);
  ASSERT_EQ(inputs.count(), 2);
  EXPECT_EQ(inputs[0], (QVariantList{1, 300, false}));
  // Channel 2 shares the signal with channel 1 and sends 0 in the delay's place.
  EXPECT_EQ(inputs[1], (QVariantList{2, 0, true}));
  EXPECT_EQ(reads[0], (QVariantList{2}));
  EXPECT_EQ(output_reads[0], (QVariantList{2}));

  page.acceptance_chk->click();
  EXPECT_EQ(acceptance.count(), 1);
  // Setting the box from code must not emit the request again, or refusing it would start the same
  // question once more. The count therefore stays at 1.
  page.set_acceptance_checked(false);  // the window's "No"
  EXPECT_FALSE(page.acceptance_chk->isChecked());
  EXPECT_EQ(acceptance.count(), 1);
}

TEST_F(GuiTest, TriggerPageDisableReasonStaysInTheTooltipAfterEnabling) {
  TriggerTab page;
  // Read before any disabling, because the reason is appended to this text and stays there.
  const QString base = page.acceptance_chk->toolTip();
  page.set_enabled_all(false, QStringLiteral("设备未连接。"));
  EXPECT_FALSE(page.in1_panel->isEnabled());
  EXPECT_FALSE(page.out2_panel->apply_btn->isEnabled());
  EXPECT_FALSE(page.acceptance_chk->isEnabled());
  EXPECT_FALSE(page.manual_panel->connect_btn->isEnabled());
  const QString with_reason = base + QStringLiteral("\n\n当前禁用原因：设备未连接。");
  EXPECT_EQ(page.acceptance_chk->toolTip(), with_reason);
  page.set_enabled_all(true);
  // The outputs still hold 0/0, which is a valid order, so the edge check does not keep the button
  // disabled.
  EXPECT_TRUE(page.out2_panel->apply_btn->isEnabled());
  EXPECT_TRUE(page.manual_panel->connect_btn->isEnabled());
  EXPECT_EQ(page.acceptance_chk->toolTip(), with_reason);
  // Disabling without a reason keeps the last one and neither removes it nor appends a second
  // paragraph.
  page.set_enabled_all(false);
  EXPECT_EQ(page.acceptance_chk->toolTip(), with_reason);
}

TEST_F(GuiTest, TriggerPageWheelScrollsAndSpinBoxesShowNoTooltip) {
  TriggerTab page;
  page.resize(900, 420);
  page.show();
  // The page is kept at 420 pixels high and must really be shown, since the scroll bar needs a
  // range to move in for the check below.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, kHangTimeoutMs));
  QSpinBox* spin = page.out2_panel->falling_delay_spin;
  page.scroll->ensureWidgetVisible(spin);
  QApplication::processEvents();
  const int scroll_before = page.scroll->verticalScrollBar()->value();
  const QPointF local(spin->width() / 2.0, spin->height() / 2.0);
  // An angle delta of -120 is one notch downwards. On an unguarded spin box it would step the
  // value.
  QWheelEvent event(local, spin->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // Marks the event as coming from the window system, as a real wheel turn does. It then goes
  // straight to notify, because sendEvent would clear the mark again.
  QSpontaneKeyEvent::setSpontaneous(&event);
  QCoreApplication::instance()->notify(spin, &event);
  // The three checks belong together: the box keeps its 0, the page scrolls instead, and the turn
  // does not give the box focus.
  EXPECT_EQ(spin->value(), 0);
  EXPECT_NE(page.scroll->verticalScrollBar()->value(), scroll_before);
  EXPECT_FALSE(spin->hasFocus());

  for (QSpinBox* box : page.findChildren<QSpinBox*>()) {
    EXPECT_TRUE(box->toolTip().isEmpty());
    // StrongFocus accepts Tab and click but not the wheel; WheelFocus would let a turn over the
    // box take the focus.
    EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
  }
  EXPECT_EQ(page.manual_panel->port_combo->toolTip(),
            QStringLiteral("选择烧录了 Pulsewick 固件的 USB 串口。") +
                QString::fromUtf8(gui::_NO_WHEEL_NOTE));
}

TEST_F(GuiTest, ManualPanelEnablesByConnectionReadinessAndWiring) {
  ManualTriggerPanel panel;
  // The flags run in this order: port, refresh, connect, disconnect, pulse width, wiring
  // confirmation, pulse. The comparisons below depend on it.
  const auto enabled = [&panel] {
    return std::vector<bool>{panel.port_combo->isEnabled(),       panel.refresh_btn->isEnabled(),
                             panel.connect_btn->isEnabled(),      panel.disconnect_btn->isEnabled(),
                             panel.pulse_width_spin->isEnabled(), panel.wiring_chk->isEnabled(),
                             panel.pulse_btn->isEnabled()};
  };
  using Flags = std::vector<bool>;
  EXPECT_EQ(enabled(), (Flags{true, true, true, false, false, false, false}));
  // Switching configuration off overrides the free state, so even the port choice and the connect
  // button go dark.
  panel.set_configuration_enabled(false);
  EXPECT_EQ(enabled(), (Flags{false, false, false, false, false, false, false}));
  panel.set_configuration_enabled(true);

  panel.set_adapter_connected(true, QStringLiteral("/dev/ttyACM0"));
  EXPECT_EQ(panel.port_combo->currentText(), QStringLiteral("/dev/ttyACM0"));
  panel.set_runtime_ready(true, QStringLiteral("就绪"));
  // Connecting swaps the two groups: the port controls lock, and disconnect, width and wiring
  // open. The pulse button needs connection, readiness and the ticked wiring box together, so it
  // is still off.
  EXPECT_EQ(enabled(), (Flags{false, false, false, true, true, true, false}));
  panel.wiring_chk->click();
  EXPECT_TRUE(panel.pulse_btn->isEnabled());

  // An empty reason changes only the button.
  panel.set_runtime_ready(false, QString());
  EXPECT_FALSE(panel.pulse_btn->isEnabled());
  EXPECT_EQ(panel.status_label->text(), QStringLiteral("就绪"));
  // The text was kept, so its green must be kept too; only a reason that is given turns the label
  // amber, as the next step shows.
  EXPECT_TRUE(panel.status_label->styleSheet().contains(QStringLiteral("#067647")));
  panel.set_runtime_ready(false, QStringLiteral("序列编排中尚未添加图案帧。"));
  EXPECT_TRUE(panel.status_label->styleSheet().contains(QStringLiteral("#B54708")));

  // The wiring confirmation survives a disconnect, disabled but ticked.
  panel.set_adapter_connected(false);
  EXPECT_TRUE(panel.wiring_chk->isChecked());
  EXPECT_FALSE(panel.wiring_chk->isEnabled());
}

TEST_F(GuiTest, ManualPanelSendsThePortNameAndWidthAndKeepsTheChoiceOnRefresh) {
  ManualTriggerPanel panel;
  QSignalSpy connects(&panel, &ManualTriggerPanel::connect_requested);
  QSignalSpy pulses(&panel, &ManualTriggerPanel::pulse_requested);

  // Typed text with a description is sent as the port name alone.
  panel.port_combo->setEditText(QStringLiteral("  COM7 — Pulsewick bridge "));
  // The click must yield "COM7": the surrounding blanks go, and so does everything from the dash
  // on.
  QTest::mouseClick(panel.connect_btn, Qt::LeftButton);
  ASSERT_EQ(connects.count(), 1);
  EXPECT_EQ(connects[0], (QVariantList{QStringLiteral("COM7"), 115200}));

  // A typed port that is not listed survives a refresh.
  panel.set_ports({{QStringLiteral("/dev/ttyS0"), QString()},
                   {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("CP2102")}});
  EXPECT_EQ(panel.port_combo->itemText(1), QStringLiteral("/dev/ttyUSB0 — CP2102"));
  EXPECT_EQ(panel.port_combo->itemText(0), QStringLiteral("/dev/ttyS0"));
  EXPECT_EQ(panel.selected_port(), QStringLiteral("COM7"));

  // A selected port still present stays selected.
  panel.port_combo->setCurrentIndex(1);
  // The first entry is replaced while the chosen port stays in the list, so the selection must not
  // fall back to the first entry.
  panel.set_ports({{QStringLiteral("/dev/ttyACM3"), QString()},
                   {QStringLiteral("/dev/ttyUSB0"), QStringLiteral("CP2102")}});
  EXPECT_EQ(panel.port_combo->currentIndex(), 1);
  EXPECT_EQ(panel.selected_port(), QStringLiteral("/dev/ttyUSB0"));
  QTest::mouseClick(panel.connect_btn, Qt::LeftButton);
  EXPECT_EQ(connects[1], (QVariantList{QStringLiteral("/dev/ttyUSB0"), 115200}));

  // The pulse button is enabled only when connection, readiness and wiring are all in place;
  // without these three steps the click below would send nothing.
  panel.set_adapter_connected(true, QStringLiteral("/dev/ttyUSB0"));
  panel.set_runtime_ready(true, QStringLiteral("就绪"));
  panel.wiring_chk->click();
  QTest::mouseClick(panel.pulse_btn, Qt::LeftButton);
  ASSERT_EQ(pulses.count(), 1);
  EXPECT_EQ(pulses[0], (QVariantList{5000}));
  // The arguments are the running number of the pulse and its width in microseconds, shown in
  // milliseconds: 5000 becomes 5.0 ms.
  panel.show_pulse_result(2, 5000);
  EXPECT_EQ(panel.status_label->text(), QStringLiteral("已发送第 2 次真实上升沿；高电平 5.0 ms。"));

  // Nothing chosen or typed yet: the first listed port is the choice.
  ManualTriggerPanel fresh;
  fresh.set_ports({{QStringLiteral("/dev/ttyACM0"), QStringLiteral("Pulsewick")}});
  EXPECT_EQ(fresh.selected_port(), QStringLiteral("/dev/ttyACM0"));
}

TEST_F(GuiTest, TriggerPageScreenshotsEnabledAndDisabled) {
  TriggerTab page;
  page.resize(1180, 980);
  page.manual_panel->set_ports({{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("CP2102")}});
  // 100 before 400 satisfies the strict order of channel 2, so the picture shows a normal
  // read-back next to the TRIG_IN_1 warning that 60, below 105, causes.
  page.out2_panel->update_from_device(100, 400, false);
  page.in1_panel->update_from_device(60, false);
  page.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, kHangTimeoutMs));
  save_screenshot(page, "trigger_page_enabled");
  // The same page is disabled after the first picture, so the two differ only in the enabled state
  // and both keep the read-backs.
  page.set_enabled_all(false, QStringLiteral("设备未连接。请先连接 DLPC900 EVM。"));
  save_screenshot(page, "trigger_page_disabled");
  EXPECT_TRUE(page.acceptance_chk->toolTip().endsWith(QStringLiteral("请先连接 DLPC900 EVM。")));
}

}  // namespace
}  // namespace dlpc900::testing
