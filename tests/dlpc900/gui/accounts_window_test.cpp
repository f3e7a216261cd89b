// Identities through the real window on the virtual DLPC900: nobody is active when the store's
// session account belongs to another user, an operator's PIN sign-in lets a sequence run, and a
// viewer's sign-in takes the device controls away again.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>

#include "sequence_run_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;

class AccountsWindowTest : public DeviceWindowTest {
 protected:
  static void sign_in(gui::MainWindow& window, const WorkspaceAccount& account,
                      const QString& pin) {
    gui::CollaborationTab& page = *window.collaboration;
    page.identity_combo->setCurrentIndex(
        page.identity_combo->findData(QString::fromStdString(account.account_id)));
    QTest::keyClicks(page.pin_edit, pin);
    QTest::mouseClick(page.switch_btn, Qt::LeftButton);
  }
  // The controls that act on the device or change what it will run.
  static std::vector<QWidget*> guarded_controls(gui::MainWindow& window) {
    return {window.mode_apply_btn,
            window.pattern_apply_btn,
            window.led_apply_btn,
            window.start_btn,
            window.stop_btn,
            window.device_safe_stop_btn,
            window.sequence->run_btn,
            window.editor,
            window.sequence,
            window.triggers,
            window.safety,
            window.burn_scroll,
            window.remote_control};
  }
};

TEST_F(AccountsWindowTest, OnlyASignedInOperatorRunsASequenceAndAViewerLosesTheDeviceAgain) {
  use_session_identity(std::nullopt);
  const CollaborationStore store(collaboration_root());
  const WorkspaceAccount operator_account =
      store.add_account("实验员 A", WorkspaceRole::OPERATOR, "2468");
  const WorkspaceAccount viewer = store.add_account("观察员 B", WorkspaceRole::VIEWER, "1357");

  gui::MainWindow& window = open_window();
  window.resize(1400, 900);
  window.show();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window.collaboration->active_account());
  EXPECT_EQ(window.collaboration->identity_badge->text(), QStringLiteral("无有效身份"));
  fill_two_frame_sequence(window);
  for (QWidget* control : guarded_controls(window))
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  // Signing in stays open to everyone.
  EXPECT_TRUE(window.collaboration->isEnabled());
  EXPECT_TRUE(window.collaboration->switch_btn->isEnabled());

  sign_in(window, operator_account, QStringLiteral("2468"));
  ASSERT_EQ(window.collaboration->active_account(), operator_account);
  EXPECT_EQ(window.header_user_badge->text(), QStringLiteral("实验员 A · 实验操作员"));
  EXPECT_TRUE(window.sequence->run_btn->isEnabled());
  click_run_sequence(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  // While it runs nobody can switch identity.
  EXPECT_FALSE(window.collaboration->switch_btn->isEnabled());

  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  sign_in(window, viewer, QStringLiteral("1357"));
  ASSERT_EQ(window.collaboration->active_account(), viewer);
  EXPECT_EQ(window.header_user_badge->text(), QStringLiteral("观察员 B · 只读观察员"));
  for (QWidget* control : guarded_controls(window))
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  window.set_interface_level(gui::InterfaceLevel::EXPERT, false);
  window._navigate_to_page(QStringLiteral("collaboration"));
  save_screenshot(window, "accounts_window_viewer");
}

}  // namespace
}  // namespace dlpc900::testing
