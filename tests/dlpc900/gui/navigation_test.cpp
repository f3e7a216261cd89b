// Interface levels, the page map, navigation and the product header.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QLabel>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolTip>
#include <QtTest/QTest>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/interface_levels.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "gui_test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::testing::navigation_test {
namespace {

using gui::InterfaceLevel;

// Builds a fresh QSettings on the same organisation and application pair for each call. QSettings
// cannot be copied, so the function works only because the returned temporary is constructed
// directly in the caller. Objects on the same pair share their data within the process, so a value
// set through one temporary is readable through the next without a sync.
QSettings store() { return QSettings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel")); }

const QString SWITCHED_TO_EXPERT =
    QStringLiteral("已切换到专家/平台模式；设备和实验状态保持不变。");

TEST(InterfaceLevels, FromValueReadsValueNameLabelOrRank) {
  // The values are variants because the type matters: the text "2" and the integer 2 both name
  // EXPERT. Names match in either case and with blanks around them. The rank "3", the word "pro",
  // an empty string and a null variant name no level and fall back to BASIC instead of failing.
  const std::pair<QVariant, InterfaceLevel> cases[] = {
      {QStringLiteral("expert"), InterfaceLevel::EXPERT},
      {QStringLiteral("EXPERT"), InterfaceLevel::EXPERT},
      {QStringLiteral(" Expert "), InterfaceLevel::EXPERT},
      {QStringLiteral("2"), InterfaceLevel::EXPERT},
      {2, InterfaceLevel::EXPERT},
      {QStringLiteral("专家/平台模式"), InterfaceLevel::EXPERT},
      {QStringLiteral("ADVANCED"), InterfaceLevel::ADVANCED},
      {QStringLiteral("1"), InterfaceLevel::ADVANCED},
      {QStringLiteral("高级实验模式"), InterfaceLevel::ADVANCED},
      {QStringLiteral("advanced"), InterfaceLevel::ADVANCED},
      {QStringLiteral("basic"), InterfaceLevel::BASIC},
      {QStringLiteral("3"), InterfaceLevel::BASIC},
      {QStringLiteral("pro"), InterfaceLevel::BASIC},
      {QString(), InterfaceLevel::BASIC},
      {QVariant(), InterfaceLevel::BASIC},
      // A real number reads "2.0", which names no level; a boolean reads "true".
      {2.0, InterfaceLevel::BASIC},
      {true, InterfaceLevel::BASIC},
  };
  // The failure message prints the variant as text, so the empty string and the null variant both
  // show up as blank.
  for (const auto& [value, level] : cases)
    EXPECT_EQ(gui::interface_level_from_value(value), level) << value.toString().toStdString();
}

TEST(InterfaceLevels, VisiblePagesPerLevelAndRequiredLevels) {
  // The lists are compared with their order. A higher level keeps the lower level's pages in front
  // and appends its own: 6 keys, then 8, then 12.
  EXPECT_EQ(gui::visible_page_keys(InterfaceLevel::BASIC),
            (QStringList{"home", "device", "pattern", "sequence", "trigger", "session"}));
  EXPECT_EQ(gui::visible_page_keys(InterfaceLevel::ADVANCED),
            (QStringList{"home", "device", "pattern", "sequence", "trigger", "session", "optics",
                         "safety"}));
  EXPECT_EQ(gui::visible_page_keys(InterfaceLevel::EXPERT),
            (QStringList{"home", "device", "pattern", "sequence", "trigger", "session", "optics",
                         "safety", "maintenance", "workflow", "remote", "collaboration"}));
  // The expert level shows 12 of these 17 pages, so five have a key but are not visible at any
  // level.
  EXPECT_EQ(gui::all_page_keys().size(), 17);
  // "waveforms" has a required level of ADVANCED and yet is missing from the ADVANCED list above:
  // the level a page needs and whether it is shown are separate questions.
  const std::pair<const char*, InterfaceLevel> required[] = {
      {"home", InterfaceLevel::BASIC},         {"session", InterfaceLevel::BASIC},
      {"optics", InterfaceLevel::ADVANCED},    {"waveforms", InterfaceLevel::ADVANCED},
      {"maintenance", InterfaceLevel::EXPERT}, {"collaboration", InterfaceLevel::EXPERT},
  };
  for (const auto& [key, level] : required)
    EXPECT_EQ(gui::required_level_for_page(QString::fromLatin1(key)), level) << key;
  // The message is checked as well as the type, hence the try block. A normal return reaches
  // ADD_FAILURE, and an exception of another type leaves the test body and fails it there.
  try {
    gui::required_level_for_page(QStringLiteral("nowhere"));
    ADD_FAILURE() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Unknown interface page: nowhere");
  }
  // The first argument is the level in force, the second the one that is needed.
  EXPECT_TRUE(gui::interface_level_includes(InterfaceLevel::EXPERT, InterfaceLevel::ADVANCED));
  EXPECT_FALSE(gui::interface_level_includes(InterfaceLevel::BASIC, InterfaceLevel::ADVANCED));
}

TEST_F(GuiTest, AStoredLevelOpensWithItsTabsAndHeaderSelection) {
  const std::pair<const char*, QStringList> cases[] = {
      {"ADVANCED", gui::visible_page_keys(InterfaceLevel::ADVANCED)},
      {"高级实验模式", gui::visible_page_keys(InterfaceLevel::ADVANCED)},
      {"pro", gui::visible_page_keys(InterfaceLevel::BASIC)},
      {"2", gui::visible_page_keys(InterfaceLevel::EXPERT)},
  };
  for (const auto& [stored, keys] : cases) {
    SCOPED_TRACE(stored);
    // The level has to be stored before the window is made, because the window takes it up while
    // opening.
    store().setValue(QStringLiteral("ui/interface_level"), QString::fromUtf8(stored));
    auto window = make_window();
    EXPECT_EQ(window->visible_interface_page_keys(), keys);
    // The count is 17 at each level tried: pages above the level have their tabs hidden, not
    // removed.
    EXPECT_EQ(window->tabs->count(), 17);
    EXPECT_EQ(window->interface_level_combo->currentData().toString(),
              gui::interface_level_value(window->interface_level()));
    // Opening at a stored level stores nothing new and says nothing.
    EXPECT_EQ(store().value(QStringLiteral("ui/interface_level")).toString(),
              QString::fromUtf8(stored));
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("就绪"));
  }
}

TEST_F(GuiTest, AToolsEntryForAnExpertPageRaisesTheLevelAndOpensThePage) {
  auto window = make_window();
  // The rest proves a raise only if the window starts below EXPERT, which needs a store without a
  // saved level.
  ASSERT_EQ(window->interface_level(), InterfaceLevel::BASIC);
  window->tool_page_actions.at(QStringLiteral("remote"))->trigger();
  EXPECT_EQ(window->interface_level(), InterfaceLevel::EXPERT);
  EXPECT_EQ(store().value(QStringLiteral("ui/interface_level")).toString(),
            QStringLiteral("expert"));
  EXPECT_EQ(window->interface_level_combo->currentText(), QStringLiteral("专家/平台模式"));
  // Raising the level by opening a page is announced and stored just like a direct choice of the
  // level.
  EXPECT_EQ(window->statusBar()->currentMessage(), SWITCHED_TO_EXPERT);
  EXPECT_EQ(window->tabs->currentWidget(), window->remote_control);
  EXPECT_TRUE(window->interface_level_actions.at(InterfaceLevel::EXPERT)->isChecked());
  EXPECT_FALSE(window->interface_level_actions.at(InterfaceLevel::BASIC)->isChecked());

  // No downgrade: an advanced page at the expert level keeps the level.
  window->statusBar()->clearMessage();
  // The status bar was emptied just before, so an empty message at the end shows that no level
  // change was announced.
  window->_navigate_to_page(QStringLiteral("optics"));
  EXPECT_EQ(window->interface_level(), InterfaceLevel::EXPERT);
  EXPECT_EQ(window->tabs->currentWidget(), window->optics);
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
}

TEST_F(GuiTest, LoweringTheLevelHidesTheCurrentPageAndGoesHome) {
  store().setValue(QStringLiteral("ui/interface_level"), QStringLiteral("expert"));
  auto window = make_window();
  window->_navigate_to_page(QStringLiteral("remote"));
  // Without this check the later move to the home page could pass for a window that had not left
  // it.
  ASSERT_EQ(window->tabs->currentWidget(), window->remote_control);
  // Through the header selector, as the operator does.
  window->interface_level_combo->setCurrentIndex(0);
  EXPECT_EQ(window->interface_level(), InterfaceLevel::BASIC);
  EXPECT_EQ(window->tabs->currentWidget(), window->home);
  EXPECT_FALSE(window->tabs->isTabVisible(window->tabs->indexOf(window->remote_control)));
  EXPECT_EQ(store().value(QStringLiteral("ui/interface_level")).toString(),
            QStringLiteral("basic"));
  EXPECT_EQ(window->interface_level_combo->toolTip(),
            QStringLiteral(
                "当前为基础模式：图案光刺激器。仅改变导航可见性，不改变设备、序列或实验状态。"));
  // A page that stays visible stays current.
  window->_navigate_to_page(QStringLiteral("trigger"));
  // "trigger" is in both the BASIC and the ADVANCED list, so this change gives no reason to leave
  // the page.
  window->set_interface_level(InterfaceLevel::ADVANCED);
  EXPECT_EQ(window->tabs->currentWidget(), window->triggers);
}

TEST_F(GuiTest, HiddenPagesAreRefusedAtEveryLevelAndUnknownKeysIgnored) {
  auto window = make_window();
  for (InterfaceLevel level : gui::INTERFACE_LEVELS) {
    window->set_interface_level(level, false);
    // "device" is visible at all three levels, which gives a known starting tab: a refused key
    // must leave control_tab current.
    window->_navigate_to_page(QStringLiteral("device"));
    for (const QString& key : gui::deployment_hidden_page_keys()) {
      SCOPED_TRACE(key.toStdString());
      // Clearing first keeps the message for the previous key from satisfying the check for this
      // one.
      window->statusBar()->clearMessage();
      window->_navigate_to_page(key);
      EXPECT_EQ(window->tabs->currentWidget(), window->control_tab);
      // A refusal must not raise the level, unlike a request for an expert page that can be shown.
      EXPECT_EQ(window->interface_level(), level);
      EXPECT_EQ(window->statusBar()->currentMessage(),
                QStringLiteral("当前硬件版本未配置相机、DAQ或软件控制外部光源。"));
      EXPECT_FALSE(window->visible_interface_page_keys().contains(key));
    }
  }
  window->statusBar()->clearMessage();
  // required_level_for_page throws KeyError for this same key, so navigation has to deal with it
  // before the error reaches the caller. The page stays and nothing is reported.
  window->_navigate_to_page(QStringLiteral("nowhere"));
  EXPECT_EQ(window->tabs->currentWidget(), window->control_tab);
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
}

TEST_F(GuiTest, TheCurrentLevelChosenAgainStillPersistsAndSaysSo) {
  auto window = make_window();
  // BASIC is already in force here. Opening a window stores nothing, so the "basic" read back
  // below must come from this choice.
  window->interface_level_actions.at(InterfaceLevel::BASIC)->trigger();
  EXPECT_EQ(store().value(QStringLiteral("ui/interface_level")).toString(),
            QStringLiteral("basic"));
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("已切换到基础模式：图案光刺激器；设备和实验状态保持不变。"));
  // Triggering the action that is already checked must not toggle it off.
  EXPECT_TRUE(window->interface_level_actions.at(InterfaceLevel::BASIC)->isChecked());
}

TEST_F(GuiTest, TheHeaderShowsItsBadgesAndAWheelSafeLevelSelector) {
  for (InterfaceLevel level : gui::INTERFACE_LEVELS) {
    store().setValue(QStringLiteral("ui/interface_level"), gui::interface_level_value(level));
    // The window is rebuilt for each level, so the badges are checked as they stand right after
    // opening, with no device connected.
    auto window = make_window();
    EXPECT_EQ(window->header_project_badge->text(), QStringLiteral("未保存项目"));
    EXPECT_EQ(window->header_mode_badge->text(), QStringLiteral("模式 —"));
    EXPECT_EQ(window->header_state_badge->text(), QStringLiteral("DISCONNECTED"));
    EXPECT_EQ(window->header_connection_badge->text(), QStringLiteral("● 未连接"));
    EXPECT_EQ(window->header_version_badge->text(), QStringLiteral("v0.19.3"));
    EXPECT_EQ(window->header_device_badge->text(), QStringLiteral("DLP6500 · 1920×1080"));
    EXPECT_EQ(window->header_last_seen->text(), QStringLiteral("等待设备"));
    for (QLabel* badge :
         {window->header_project_badge, window->header_mode_badge, window->header_state_badge,
          window->header_connection_badge, window->header_user_badge, window->header_version_badge,
          window->header_device_badge})
      EXPECT_EQ(badge->property("role").toString(), QStringLiteral("badge"));
    auto* combo = window->interface_level_combo;
    EXPECT_EQ(combo->objectName(), QStringLiteral("InterfaceLevelCombo"));
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->currentText(), gui::interface_level_label(level));
    // StrongFocus takes focus by Tab and click but not by the wheel, while a QComboBox starts out
    // with WheelFocus. Scrolling over the header therefore cannot give the selector focus.
    EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);
    window->show();
    // The screenshots need a window that is really on screen; the assertion ends the test if it is
    // not exposed in time.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
    save_screenshot(*window->product_header,
                    "header_" + gui::interface_level_value(level).toStdString());
    save_screenshot(*window, "window_" + gui::interface_level_value(level).toStdString());
  }
}

TEST_F(GuiTest, TheWindowAppliesTheInputRulesToEverythingItBuilt) {
  auto window = make_window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
  EXPECT_FALSE(window->styleSheet().isEmpty());
  // findChildren searches the whole widget tree, so combo boxes on pages that are not current are
  // checked too.
  const auto combos = window->findChildren<QComboBox*>();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(combos.isEmpty());
  for (QComboBox* combo : combos) EXPECT_NE(combo->focusPolicy(), Qt::WheelFocus);
  // Every spin box the pages built: arrows shown, and a tooltip set later never appears.
  for (QAbstractSpinBox* box : window->findChildren<QAbstractSpinBox*>()) {
    EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
    EXPECT_NE(box->focusPolicy(), Qt::WheelFocus);
    box->setToolTip(QStringLiteral("稍后设置的提示"));
    // Sending the help event directly replaces hovering and its delay. It carries the same point
    // twice, in box and in screen coordinates. A plain widget with this tooltip would show it on
    // the event, so an invisible tooltip means the event was held back.
    QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), box->mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(box, &event);
    EXPECT_FALSE(QToolTip::isVisible());
  }
}

}  // namespace
}  // namespace dlpc900::testing::navigation_test
