// The maintenance page's Pre-Stored catalogue run through the real window on the test's virtual
// DLPC900: the buttons follow the catalogue, a Flash image is shown with its status and log
// lines, safety limits refuse the unbounded preview, a run starts supervision, a run that fails
// at its start leaves the board stopped and the supervisor disarmed, and the coordinated light's
// level is held to the external-light limit.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "safety_interlock_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

PreStoredCatalog catalogue() {
  return PreStoredCatalog(
      {.patterns = {
           PreStoredPattern({.image_index = 3, .name = "grid"}),
           PreStoredPattern({.image_index = 7, .name = "bar", .exposure_us = 30000}),
       }});
}

class PreStoredWindowTest : public DeviceWindowTest {};

TEST_F(PreStoredWindowTest, PreviewShowsTheFlashImageUnlessSafetyLimitsAreOn) {
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  gui::BurnTab& page = *window.burn;
  // An empty catalogue keeps both buttons off; a new one re-evaluates them at once.
  EXPECT_FALSE(page.prestored_preview_btn->isEnabled());
  EXPECT_FALSE(page.prestored_run_btn->isEnabled());
  page.set_prestored_catalog(catalogue());
  EXPECT_TRUE(page.prestored_preview_btn->isEnabled());
  EXPECT_TRUE(page.prestored_run_btn->isEnabled());

  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_dmd_intensity_percent", 50.0}}}});
  page.prestored_list->setCurrentRow(1);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    QWidget* shown_over = nullptr;
    prompts.expect(PromptKind::WARNING, QStringLiteral("安全限制不允许无限时长 Flash 预览"),
                   [&](const gui::PromptRequest&) {
                     shown_over = window.tabs->currentWidget();
                     return gui::PromptAnswer{};
                   });
    QTest::mouseClick(page.prestored_preview_btn, Qt::LeftButton);
    EXPECT_EQ(shown_over, window.safety);  // the refusal is read on the page that decides it
  }
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  drain(window);
  EXPECT_TRUE(board.board->command_log().empty());

  window.safety->set_project_state(support::Map{});
  QTest::mouseClick(page.prestored_preview_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().display_mode, 1);
  EXPECT_EQ(board.display->state().flash_image, 7);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(window._observed_display_mode, DisplayMode::PRE_STORED);
  EXPECT_EQ(status_message(window), QStringLiteral("已显示 Flash 图案索引 7；未写入 Flash"));
  EXPECT_TRUE(window.burn->log_lines()
                  .join(QLatin1Char('\n'))
                  .contains(QStringLiteral("[OK] 已通过 0x1A39 显示板载图案 7")));
}

TEST_F(PreStoredWindowTest, RunStartsSupervisionAndAFailedStartDisarmsIt) {
  gui::MainWindow& window = open_window();
  refresh(window);
  gui::BurnTab& page = *window.burn;
  page.set_prestored_catalog(catalogue());
  reset_interlock_controller();
  require_test_interlock(*window.safety, /*watchdog=*/true);

  QTest::mouseClick(page.prestored_run_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().display_mode, 1);
  EXPECT_TRUE(board.player->playing());
  EXPECT_TRUE(window.safety->runtime_active());
  EXPECT_EQ(controller_count("arms"), 1);
  EXPECT_EQ(controller_count("disarms"), 0);
  ASSERT_TRUE(window._resident_safety_estimate);
  EXPECT_EQ(status_message(window), QStringLiteral("Pre-Stored 序列已运行：2 帧；未写入 Flash"));
  EXPECT_TRUE(window.burn->log_lines()
                  .join(QLatin1Char('\n'))
                  .contains(QStringLiteral("[OK] Pre-Stored LUT 已启动：2 帧")));
  refresh(window);  // the next snapshot sees the run and forgets nothing
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(window._observed_display_mode, DisplayMode::PRE_STORED);

  // The board refuses the next Start, after the supervisor was armed for it.
  const auto start_handler = board.board->command_handler(0x1A24);
  board.board->on_command(0x1A24, [start_handler](hid::VirtualCommandContext& ctx) {
    if (!ctx.command().data.empty() && ctx.command().data[0] == 0x02) {
      ctx.reject(0x0B);
      return;
    }
    start_handler(ctx);
  });
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("Pre-Stored 序列运行失败"));
    QTest::mouseClick(page.prestored_run_btn, Qt::LeftButton);
    drain(window);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_FALSE(board.player->playing());
  settle(*window.safety);
  EXPECT_FALSE(window.safety->runtime_active());
  // Armed again for the refused start, which took the watchdog over from the run it replaced
  // (that run was supervised until this job's own Stop), then disarmed on the worker: nothing
  // stays armed.
  EXPECT_EQ(controller_count("arms"), 2);
  EXPECT_EQ(controller_count("disarms"), 1);
  EXPECT_FALSE(window.safety->supervision_on());
  window._navigate_to_page(QStringLiteral("maintenance"));
  window.burn_scroll->ensureWidgetVisible(page.prestored_run_btn);
  save_screenshot(window, "maintenance_prestored_after_failed_run");
}

// The coordinated light is part of what a Pre-Stored run does: its level counts against the
// external-light limit as it does for an On-The-Fly run, and a refusal leaves the armed light and
// the board untouched.
TEST_F(PreStoredWindowTest, TheCoordinatedLightCountsAgainstTheExternalLightLimit) {
  gui::MainWindow& window = open_window();
  refresh(window);
  gui::BurnTab& page = *window.burn;
  page.set_prestored_catalog(catalogue());
  gui::IntegrationTab& accessories = *window.integrations;
  accessories.light_enabled_check->setChecked(true);
  accessories.light_intensity_spin->setValue(80.0);
  accessories.auto_check->setChecked(true);
  QSignalSpy events(&accessories, &gui::IntegrationTab::coordination_event);
  QTest::mouseClick(accessories.prepare_btn, Qt::LeftButton);
  ASSERT_TRUE(events.wait(kHangTimeoutMs));
  ASSERT_EQ(accessories.state(), integrations::CoordinationState::ARMED);
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_external_light_percent", 10.0}}}});
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    QTest::mouseClick(page.prestored_run_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("运行未开始：\n• 外部光源峰值 80% 超过限制 10%"));
  }
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(accessories.state(), integrations::CoordinationState::ARMED);
  EXPECT_EQ(events.count(), 1);
}

}  // namespace
}  // namespace dlpc900::testing
