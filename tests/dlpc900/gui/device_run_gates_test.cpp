// Gates of the device and sequence pages in front of light, through the real window on the test's
// virtual DLPC900: Start of resident content without a safety plan, the device read-back after a
// failed block load, and the single-frame upload under temporal PWM.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "safety_interlock_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_DMD_BLOCK_LOAD = 0x1A40;

using RunGatesTest = DeviceWindowTest;

TEST_F(RunGatesTest, StartWithLimitsButNoResidentEstimateSendsNothingAndShowsTheSafetyPage) {
  set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);  // PRE STORED
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  window._navigate_to_page(QStringLiteral("sequence"));
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  ASSERT_FALSE(window._resident_safety_estimate);
  ASSERT_TRUE(window.start_btn->isEnabled());

  // Any limit on: a start with nothing to judge it by is refused.
  window.safety->limit_rows[0].enabled->setChecked(true);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("缺少安全运行计划"));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(
        prompts.records()[0].text,
        QStringLiteral("当前驻留图案没有可验证的安全估算。请重新编译、上传并运行 OTF 序列。"));
  }
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window.safety->runtime_active());
  save_screenshot(window, "start_refused_without_safety_plan");

  // With every limit off the same Start goes through, unsupervised.
  window.safety->limit_rows[0].enabled->setChecked(false);
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_FALSE(window.safety->runtime_active());
}

TEST_F(RunGatesTest, AFailedBlockLoadApplyReplacesTheDeviceReadBackWithTheError) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.set_interface_level(gui::InterfaceLevel::EXPERT, false);
  window.show();
  window._navigate_to_page(QStringLiteral("sequence"));
  gui::LUTSequenceEditor& page = *window.sequence;
  page.block_load_enable_check->setChecked(true);
  page.block_start_spin->setValue(0);
  page.block_count_spin->setValue(4);

  QTest::mouseClick(page.block_load_read_btn, Qt::LeftButton);
  drain(window);
  ASSERT_TRUE(page.block_load_device_label->text().contains(
      QStringLiteral("设备实际读回：起始块 0，活动块数 15")))
      << page.block_load_device_label->text().toStdString();

  // The board refuses the write (its first 0x1A40 command is the read of the current strip).
  board.status->refuse_command(CMD_DMD_BLOCK_LOAD, 2, hid::VirtualDlpc900::ERROR_INVALID_PARAMETER);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("DMD Block Load配置失败"));
    QTest::mouseClick(page.block_load_apply_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    // What the page no longer shows as the device's state is the error itself.
    EXPECT_EQ(page.block_load_device_label->text(),
              QStringLiteral("设备实际读回：失败 — ") + prompts.records()[0].text);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("配置DMD Block Load失败：")));
  save_screenshot(page, "sequence_block_load_apply_failed");
}

TEST_F(RunGatesTest, TemporalPwmDisablesTheSingleFrameUploadEvenWhenReady) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  ASSERT_TRUE(window.editor->upload_btn->isEnabled());
  QComboBox* mode = window.sequence->intensity_mode_combo;

  mode->setCurrentIndex(mode->findData(QStringLiteral("temporal_pwm")));
  EXPECT_FALSE(window.editor->upload_btn->isEnabled());
  EXPECT_FALSE(window.upload_pattern_action->isEnabled());
  // Every later gating pass keeps it so.
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window.editor->upload_btn->isEnabled());
  board.board->clear_command_log();
  window._navigate_to_page(QStringLiteral("pattern"));
  QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
  EXPECT_FALSE(window._otf_future);
  EXPECT_TRUE(board.board->command_log().empty());
  save_screenshot(window, "pattern_page_upload_disabled_under_pwm");

  mode->setCurrentIndex(mode->findData(QStringLiteral("native")));
  EXPECT_TRUE(window.editor->upload_btn->isEnabled());
  EXPECT_TRUE(window.upload_pattern_action->isEnabled());
}

}  // namespace
}  // namespace dlpc900::testing
