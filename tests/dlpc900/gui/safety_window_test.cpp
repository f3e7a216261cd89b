// The safety page inside the real window on the test's virtual DLPC900 and the test interlock
// controller: an interlock that opens during a repeating sequence stops the board through the
// window's safety-stop path, and no later run sends Start while it stays open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>

#include "device_window.hpp"
#include "dlpc900/editor_runs.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"
#include "safety_interlock_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_START_STOP = 0x1A24;
constexpr std::uint8_t START = 0x02;

int start_commands(const hid::VirtualDlpc900& board) {
  int count = 0;
  for (const auto& command : board.command_log())
    if (!command.is_read() && command.opcode == CMD_START_STOP && !command.data.empty() &&
        command.data[0] == START)
      ++count;
  return count;
}

class SafetyWindowTest : public DeviceWindowTest {
 protected:
  void SetUp() override {
    DeviceWindowTest::SetUp();
    reset_interlock_controller();
  }

  // A ready window whose sequence page holds a repeating two-frame sequence.
  gui::MainWindow& sequence_window() {
    return DeviceWindowTest::sequence_window(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000}),
         PatternLUTEntry({.pattern_index = 1, .exposure_us = 20000, .dark_time_us = 1000})},
        true);
  }

  // Runs the sequence through the window with the confirmation answered Yes and `outcome` (kind
  // and title; an empty title takes any) answering the box at the end.
  static std::vector<PromptRecord> run_sequence(gui::MainWindow& window, PromptKind outcome_kind,
                                                const QString& outcome_title) {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(outcome_kind, outcome_title);
    window._on_run_sequence();
    drain_otf(window);
    drain(window);
    return prompts.records();
  }
};

TEST_F(SafetyWindowTest, AnOpenedDoorStopsTheSequenceAndNoLaterRunStartsWhileItStaysOpen) {
  gui::MainWindow& window = sequence_window();
  gui::SafetyLimitsTab& page = *window.safety;
  require_test_interlock(page);
  ASSERT_TRUE(page.cached_interlock_status());

  run_sequence(window, PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_TRUE(page.runtime_active());
  EXPECT_EQ(page.poll_timer->interval(), 333);

  // The door opens while the sequence repeats: the next poll finds it.
  QSignalSpy stop(&page, &gui::SafetyLimitsTab::emergency_stop_requested);
  // Every status line is kept: the stop job may finish, and replace the line, inside the wait.
  QStringList messages;
  QObject::connect(window.statusBar(), &QStatusBar::messageChanged,
                   [&messages](const QString& text) { messages << text; });
  interlock_controller().setProperty("door_closed", false);
  ASSERT_TRUE(stop.wait(5000));
  // The window's safety-stop slot ran with the page's reason and asked the board to stop.
  EXPECT_EQ(page.supervision_status_label->text(),
            QStringLiteral("SAFETY STOP：运行中门盖/急停联锁变为不安全状态"));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const QString& text) {
    return text.contains(QStringLiteral("停止 Pattern"));
  })) << messages.join(QLatin1Char('|')).toStdString();
  drain(window);
  EXPECT_EQ(stop.count(), 1);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(page.runtime_active());
  for (int i = 0; i < window.tabs->count(); ++i) {
    QWidget* tab = window.tabs->widget(i);
    if (tab == &page || tab->isAncestorOf(&page)) window.tabs->setCurrentIndex(i);
  }
  settle(page);
  save_screenshot(window, "safety_page_after_interlock_stop");

  // The operator's last reading said closed, so the gate lets the run through; the final check
  // on the device worker reads the open door and the board never gets Start.
  interlock_controller().setProperty("door_closed", true);
  page.refresh_status();
  settle(page);
  interlock_controller().setProperty("door_closed", false);
  board.board->clear_command_log();
  const auto records = run_sequence(window, PromptKind::CRITICAL, QString());
  EXPECT_TRUE(records.back().text.contains(QStringLiteral("门盖/光路联锁未闭合")))
      << records.back().text.toStdString();
  EXPECT_EQ(start_commands(*board.board), 0);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(page.runtime_active());

  // Once the open door is read, the gate refuses before anything is submitted.
  page.refresh_status();
  settle(page);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_run_sequence();
    EXPECT_TRUE(prompts.records().back().text.contains(QStringLiteral("门盖/光路联锁未闭合")));
  }
  EXPECT_FALSE(window._otf_future);
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  EXPECT_TRUE(board.board->command_log().empty());

  // A closed door read from an old sample is refused as stale (older than max(1000, 2 x 1000)).
  interlock_controller().setProperty("door_closed", true);
  interlock_controller().setProperty("status_age_ms", 2500);
  page.refresh_status();
  settle(page);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_run_sequence();
    EXPECT_TRUE(
        prompts.records().back().text.contains(QStringLiteral("interlock status is stale")));
  }
  EXPECT_TRUE(board.board->command_log().empty());
}

}  // namespace
}  // namespace dlpc900::testing
