// The home page: its cards and buttons, the update line, and its routes in the window.
#include "dlpc900/gui/home_page.hpp"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QtTest/QTest>

#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/theme.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::CommercialHomePage;

// Reads the cards in vector order, so a comparison with its result checks their order too. A card
// without the property gives an empty string instead of being left out.
QStringList destinations(const std::vector<QFrame*>& cards) {
  QStringList out;
  for (QFrame* card : cards) out << card->property("destination").toString();
  return out;
}

// Checks the page alone, without a window: what the cards are labelled, and that each click leaves
// the page as a signal for its owner to act on.
TEST_F(GuiTest, TheHomePageCardsLeadToTheirPagesAndItsButtonsEmitTheirSignals) {
  gui::HomePage page(QStringLiteral("9.9.9"));
  EXPECT_EQ(destinations(page.step_cards),
            (QStringList{"device", "pattern", "sequence", "session"}));
  EXPECT_EQ(destinations(page.feature_cards),
            (QStringList{"pattern", "sequence", "trigger", "optics", "session", "safety"}));
  ASSERT_EQ(page.feature_buttons.size(), 6u);

  // One spy collects the clicks of both card groups: four step links first, then the safety
  // button, which gives the five entries compared below.
  QSignalSpy navigate(&page, &CommercialHomePage::navigate_requested);
  for (QFrame* card : page.step_cards) {
    auto* link = card->findChild<QPushButton*>(QStringLiteral("HomeCardLink"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text(), QStringLiteral("进入"));
    QTest::mouseClick(link, Qt::LeftButton);
  }
  // These buttons are only read here. Clicking them too would add entries to the spy and upset the
  // count of five.
  for (const auto& [destination, button] : page.feature_buttons) {
    EXPECT_EQ(button->property("destination").toString(), destination);
    EXPECT_EQ(button->text(), QStringLiteral("打开功能"));
  }
  QTest::mouseClick(page.feature_buttons.at("safety"), Qt::LeftButton);
  // An ASSERT, because the loop below indexes the five expected names by the spy's size; a sixth
  // signal would read past their end.
  ASSERT_EQ(navigate.size(), 5);
  const QStringList expected{"device", "pattern", "sequence", "session", "safety"};
  for (int i = 0; i < navigate.size(); ++i) EXPECT_EQ(navigate[i][0].toString(), expected[i]);
  // The visible text is the same on each card, so the accessible name has to carry the card's own
  // title for a screen reader to tell them apart.
  EXPECT_EQ(page.step_cards[1]->findChild<QPushButton*>()->accessibleName(),
            QStringLiteral("进入设计图案"));
  EXPECT_EQ(page.feature_buttons.at("optics")->accessibleName(),
            QStringLiteral("打开投影方向与光学校准"));
  EXPECT_EQ(page.step_cards[3]->findChild<QLabel*>(QStringLiteral("HomeStepNumber"))->text(),
            QStringLiteral("04"));

  // The string form of the signals lets one table hold them all. They are looked up at run time,
  // so a renamed signal shows up as a failing test, not as a build error.
  const std::pair<QPushButton*, const char*> buttons[] = {
      {page.start_button, SIGNAL(start_experiment_requested())},
      {page.new_button, SIGNAL(new_experiment_requested())},
      {page.open_button, SIGNAL(open_experiment_requested())},
      {page.update_button, SIGNAL(check_update_requested())},
  };
  // A new spy for each button starts at zero, so the count of 1 belongs to that click alone.
  for (const auto& [button, signal] : buttons) {
    QSignalSpy spy(&page, signal);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(spy.size(), 1) << signal;
  }
  EXPECT_EQ(page.start_button->property("variant").toString(), QStringLiteral("primary"));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("HomeBrand"))->text(),
            QStringLiteral("Quorvel  ·  v9.9.9"));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("HomeFooter"))->text(),
            QStringLiteral("Quorvel v9.9.9 · © 2026 Corvantis"));
  EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("HomeTagline"))->text(),
            QStringLiteral("DLP6500 图案光刺激与光遗传实验平台"));
  // A page built without a version falls back to a default; this literal has to change together
  // with it.
  EXPECT_EQ(CommercialHomePage().version(), QStringLiteral("0.19.3"));
}

TEST_F(GuiTest, TheUpdateLineFollowsTheUpdateState) {
  CommercialHomePage page(QStringLiteral("0.19.3"));
  EXPECT_EQ(page.update_status_label()->text(), QStringLiteral("更新状态：启动后自动检查"));
  EXPECT_EQ(page.update_status_label()->accessibleName(), QStringLiteral("软件更新状态"));
  const QString message = QStringLiteral("X");
  // The message "X" shows which states use the caller's text: some show it as it is, "error" puts
  // its own words before it, and the others ignore it for a fixed text. An unknown state shows the
  // message, as "idle" does.
  const std::pair<const char*, QString> cases[] = {
      {"disabled", "尚未配置更新服务器"},
      {"checking", "正在检查…"},
      {"up_to_date", "当前 v0.19.3 已是最新版"},
      {"available", "X"},
      {"ignored", "X"},
      {"deferred", "已选择稍后更新"},
      {"downloading", "X"},
      {"cancelling", "正在取消下载…"},
      {"cancelled", "更新下载已取消"},
      {"ready", "更新已校验，等待安装"},
      {"error", "更新检查异常：X"},
      {"installing", "正在启动安装程序…"},
      {"idle", "X"},
      {"shutdown", "X"},
      {"something else", "X"},
  };
  // One page goes through all the states in turn, so each call must replace the whole line and
  // leave nothing of the state before.
  for (const auto& [state, text] : cases) {
    page.set_update_status(QString::fromLatin1(state), message);
    EXPECT_EQ(page.update_status_label()->text(), QStringLiteral("更新状态：") + text) << state;
  }
  // With no message to show, "idle" falls back to its own text instead of leaving the line empty
  // after the prefix.
  page.set_update_status(QStringLiteral("idle"), QString());
  EXPECT_EQ(page.update_status_label()->text(), QStringLiteral("更新状态：待检查"));
}

TEST_F(GuiTest, HomeCardsRouteThroughTheWindowAndRaiseTheLevel) {
  auto window = make_window();
  // No steps are scripted, so a prompt on any of these routes fails the test.
  ScriptedPrompts prompts;
  gui::HomePage* home = window->home;
  QTest::mouseClick(home->feature_buttons.at("safety"), Qt::LeftButton);
  // The window's level is read after the click alone; the test never sets it, so reaching the
  // safety page must be enough to bring it to ADVANCED.
  EXPECT_EQ(window->interface_level(), gui::InterfaceLevel::ADVANCED);
  EXPECT_EQ(window->tabs->currentWidget(), window->safety);
  window->tabs->setCurrentWidget(home);
  QTest::mouseClick(home->start_button, Qt::LeftButton);
  EXPECT_EQ(window->tabs->currentWidget(), window->editor);
  window->tabs->setCurrentWidget(home);
  QTest::mouseClick(home->feature_buttons.at("optics"), Qt::LeftButton);
  EXPECT_EQ(window->tabs->currentWidget(), window->optics);

  window->tabs->setCurrentWidget(home);
  window->show();
  // Waiting for the exposed window lets the layout settle at its shown size before the page is
  // grabbed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
  home->set_update_status(QStringLiteral("disabled"), QStringLiteral("自动更新信任配置尚未完成"));
  save_screenshot(*home, "home_page");
}

}  // namespace
}  // namespace dlpc900::testing
