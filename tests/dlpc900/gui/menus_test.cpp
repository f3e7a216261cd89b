// The seven menus, their mirrors of page controls, the editor commands and the configurable
// keyboard shortcuts with their preferences dialog.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QWindow>
#include <QtTest/QTest>
#include <functional>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/shortcuts.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "gui_test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::testing::menus_test {
namespace {

using gui::PromptKind;

// Returned as a temporary, which works for the non-copyable QSettings because C++17 builds the
// result in place. Settings objects opened on one organization and application name share their
// data within a process, so a value written through one call is seen by the next and by a window
// that uses the same names.
QSettings store() { return QSettings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel")); }

// The middle part of the settings keys, as in "shortcuts/<ACCOUNT>/file.new". It is computed
// during static initialization, before any test body runs, and must be the id of the account the
// test windows run under, or the keys written here would not be the ones the window reads.
const QString ACCOUNT = QString::fromStdString(session_account_id("Local Administrator"));
// The dialog's window title. ScriptedPrompts is given it to pick out the dialog, and
// DialogButtonsClearTheSelectedRowAndRestoreDefaults compares it with the real title.
const QString PREFERENCES = QStringLiteral("首选项 — 键盘快捷键");

// Compares shortcuts as normalized text, so that expectations can be plain strings such as
// "Ctrl+N". An action without a shortcut gives an empty string.
QString key_of(QAction* action) { return gui::normalized_sequence(action->shortcut()); }

// One row of a menu as the tests compare it. The text keeps its "&" marker, so a changed mnemonic
// letter counts as a difference too.
struct MenuEntry {
  QString text;
  QString shortcut;  // portable text; "-" for a separator
};

// Reads one level only: a submenu shows up as a single entry under its own title, and a test that
// wants its contents goes on through that action's menu(). Separators keep their place, so indices
// here match those of menu->actions().
std::vector<MenuEntry> entries(QMenu* menu) {
  std::vector<MenuEntry> out;
  for (QAction* action : menu->actions())
    out.push_back(action->isSeparator() ? MenuEntry{QString(), QStringLiteral("-")}
                                        : MenuEntry{action->text(), key_of(action)});
  return out;
}

// Indices run from left to right as in the menu bar, 0 for 文件 to 6 for 帮助. The result is the menu
// attached to that title's action.
QMenu* top_menu(gui::MainWindow& window, int index) {
  return window.menuBar()->actions().at(index)->menu();
}

TEST_F(GuiTest, TheSevenMenusHoldTheirEntriesInOrderWithTheirKeys) {
  auto window = make_window();
  const QStringList titles{"文件(&F)", "编辑(&E)", "设备(&D)", "运行(&R)",
                           "视图(&V)", "工具(&T)", "帮助(&H)"};
  // Has to stop the test on a mismatch, because the loop below indexes the menu bar with positions
  // taken from the titles.
  ASSERT_EQ(window->menuBar()->actions().size(), titles.size());
  for (int i = 0; i < titles.size(); ++i)
    EXPECT_EQ(window->menuBar()->actions().at(i)->text(), titles[i]);

  const auto sep = MenuEntry{QString(), QStringLiteral("-")};
  // The outer index is the menu's position in the bar, the same as in titles, and the inner one is
  // the entry's position with separators counted. The letters in parentheses matter beyond their
  // looks: AnOpenMenuTakesItsMnemonicLettersBeforeTheDrawingTools opens entries by them.
  const std::vector<std::vector<MenuEntry>> expected = {
      {{"新建实验方案(&N)", "Ctrl+N"},
       {"打开实验方案(&O)…", "Ctrl+O"},
       {"最近打开(&R)", ""},
       sep,
       {"保存实验方案(&S)", "Ctrl+S"},
       {"另存为(&A)…", "Ctrl+Shift+S"},
       sep,
       // Qt's standard quit key: none on the offscreen platform.
       {"退出(&Q)", ""}},
      {{"撤销(&U)", "Ctrl+Z"},
       {"重做(&R)", gui::normalized_sequence(QKeySequence(QKeySequence::Redo))},
       sep,
       {"绘图工具(&D)", ""},
       {"取消当前选择或绘制", "Esc"}},
      {{"刷新 / 连接 DLPC900(&R)", "F5"},
       {"安全停止并断开(&D)", ""},
       sep,
       {"设备控制与状态(&S)", ""},
       {"复制设备诊断摘要(&C)", ""}},
      {{"上传当前图案(&U)", ""},
       {"编译并运行当前序列(&R)", "Ctrl+R"},
       sep,
       {"启动已上传序列(&S)", ""},
       {"暂停当前序列(&P)", ""},
       {"停止 DMD 输出(&T)", "Ctrl+."},
       sep,
       {"开始实验记录(&B)", ""},
       {"结束实验记录(&E)", ""}},
      {{"首页", "Alt+1"},
       {"设备控制", "Alt+2"},
       {"图案设计", "Alt+3"},
       {"序列编排", "Alt+4"},
       {"触发同步", "Alt+5"},
       {"运行与数据", "Alt+6"},
       sep,
       {"界面模式(&M)", ""},
       {"显示状态栏(&S)", ""}},
      {{"光学校准与投影方向(&O)", ""},
       {"安全限制(&S)", ""},
       {"离线部署与维护(&M)", ""},
       {"工作流设计与模拟(&W)", ""},
       {"远程控制(&R)", ""},
       {"本地账户与模板(&A)", ""},
       sep,
       {"首选项(&P)…", ""},
       sep,
       {"打开诊断日志目录(&L)", ""},
       {"复制诊断摘要(&D)", ""},
       {"导出诊断包(&B)…", ""}},
      {{"快速入门 / 产品首页(&Q)", ""}, {"检查软件更新(&U)…", ""}, sep, {"关于 Quorvel", ""}},
  };
  for (size_t m = 0; m < expected.size(); ++m) {
    const auto actual = entries(top_menu(*window, int(m)));
    // A differing count ends the test here, since the inner loop uses the actual size to index the
    // expected entries as well.
    ASSERT_EQ(actual.size(), expected[m].size()) << titles[int(m)].toStdString();
    for (size_t i = 0; i < actual.size(); ++i) {
      EXPECT_EQ(actual[i].text, expected[m][i].text) << m << "/" << i;
      EXPECT_EQ(actual[i].shortcut, expected[m][i].shortcut) << actual[i].text.toStdString();
    }
  }

  // Separators count as actions: undo is 0, redo 1, the separator 2, so the drawing tools submenu
  // of the edit menu is at 3.
  const auto tools = entries(top_menu(*window, 1)->actions().at(3)->menu());
  const std::vector<std::pair<QString, QString>> tool_entries{
      {"选择/移动工具(&V)", "V"}, {"圆工具(&C)", "C"},   {"矩形工具(&R)", "R"},
      {"多边形工具(&P)", "P"},    {"单点工具(&D)", "D"}, {"线段工具(&L)", "L"},
      {"自由手绘工具(&F)", "F"},
  };
  ASSERT_EQ(tools.size(), tool_entries.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].text, tool_entries[i].first);
    EXPECT_EQ(tools[i].shortcut, tool_entries[i].second);
  }
  // Single letters can serve as shortcuts only because of this context: they fire while the focus
  // is on the editor or one of its children. The action must also have been added to the editor,
  // as the context refers to the widgets that hold the action. A window-wide letter would be taken
  // from text fields on other pages.
  for (const auto& [tool, action] : window->draw_tool_actions) {
    EXPECT_EQ(action->shortcutContext(), Qt::WidgetWithChildrenShortcut);
    EXPECT_TRUE(window->editor->actions().contains(action)) << tool.toStdString();
  }
  // Six pages take positions 0 to 5 and the separator 6, which leaves the interface mode submenu
  // at 7.
  const auto levels = entries(top_menu(*window, 4)->actions().at(7)->menu());
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[2].text, QStringLiteral("专家/平台模式"));
  // The state of a fresh window: the basic level, a visible status bar and the home page are the
  // ones marked.
  EXPECT_TRUE(window->interface_level_actions.at(gui::InterfaceLevel::BASIC)->isChecked());
  EXPECT_TRUE(window->status_bar_action->isChecked());
  EXPECT_TRUE(window->view_page_actions.at("home")->isChecked());

  // The protected keys offscreen: the seven letters and four fixed keys, no quit key.
  EXPECT_EQ(window->_protected_shortcuts().size(), 11u);

  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
  QMenu* run = top_menu(*window, 3);
  // popup() returns at once, whereas exec() would block in its own event loop until the menu
  // closed and leave no chance to take the screenshot.
  run->popup(window->mapToGlobal(QPoint(200, 40)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(run, kHangTimeoutMs));
  save_screenshot(*run, "menu_run");
  // Closes the menu before the window goes, so that no open popup is left to take the keyboard.
  run->hide();
}

TEST_F(GuiTest, RunEntriesMirrorThePageButtonsAndSessionEntriesFollowTheSession) {
  auto window = make_window();
  // The five buttons are set off, on, off, on, off in the order upload, run, start, pause, stop.
  // An entry that copied its neighbour's button would therefore show the wrong state.
  window->editor->upload_btn->setEnabled(false);
  window->sequence->run_btn->setEnabled(true);
  window->start_btn->setEnabled(false);
  window->pause_btn->setEnabled(true);
  window->stop_btn->setEnabled(false);
  window->_sync_menu_actions();
  EXPECT_FALSE(window->upload_pattern_action->isEnabled());
  EXPECT_TRUE(window->run_sequence_action->isEnabled());
  EXPECT_FALSE(window->start_pattern_action->isEnabled());
  EXPECT_TRUE(window->pause_pattern_action->isEnabled());
  EXPECT_FALSE(window->stop_pattern_action->isEnabled());
  EXPECT_EQ(window->pause_pattern_action->text(), QStringLiteral("暂停当前序列(&P)"));
  // No recording has been started, so only starting one is on offer. These two entries depend on
  // the session and not on a page button.
  EXPECT_TRUE(window->start_session_action->isEnabled());
  EXPECT_FALSE(window->stop_session_action->isEnabled());

  // A disabled upload button: the entry only navigates and explains.
  window->upload_pattern_action->setEnabled(true);
  int uploads = 0;
  // Counts clicks on the page's own button, which shows whether the menu entry works through that
  // button or only moves to the page.
  QObject::connect(window->editor->upload_btn, &QPushButton::clicked, [&] { ++uploads; });
  window->upload_pattern_action->trigger();
  EXPECT_EQ(uploads, 0);
  EXPECT_EQ(window->tabs->currentWidget(), window->editor);
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("当前不能上传；请先连接并确认 DMD 状态。"));
  // With the button usable the same entry now clicks it, so the count goes from 0 to 1.
  window->editor->upload_btn->setEnabled(true);
  {
    ScriptedPrompts prompts;  // the unconnected window refuses the upload itself
    // The warning has to be arranged before the trigger, because the click leads straight into the
    // refusal of a window that has no device.
    prompts.answer(PromptKind::WARNING, QStringLiteral("DMD 未就绪"));
    window->upload_pattern_action->trigger();
  }
  EXPECT_EQ(uploads, 1);

  // Leaves the editor first, so that the move to the sequence page below is a change the test can
  // see.
  window->_navigate_to_page(QStringLiteral("home"));
  window->sequence->run_btn->setEnabled(false);
  // QAction::trigger() does nothing on a disabled action. The entry is still enabled from the time
  // its button was on, so the trigger reaches the handler, which then finds the button off and
  // only navigates and explains.
  window->run_sequence_action->trigger();
  EXPECT_EQ(window->tabs->currentWidget(), window->sequence);
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("当前不能运行；请先添加序列帧并确认设备状态。"));
}

TEST_F(GuiTest, AViewerGetsNoSessionOrHistoryEntries) {
  // The role is set before the window is built, so the states below are those the window starts
  // with. Opening a plan stays possible for a viewer while saving, recording and the history
  // commands do not.
  use_session_identity(WorkspaceRole::VIEWER);
  auto window = make_window();
  EXPECT_FALSE(window->start_session_action->isEnabled());
  EXPECT_FALSE(window->stop_session_action->isEnabled());
  EXPECT_FALSE(window->undo_action->isEnabled());
  EXPECT_FALSE(window->redo_action->isEnabled());
  EXPECT_TRUE(window->open_action->isEnabled());
  EXPECT_FALSE(window->save_action->isEnabled());
}

pattern_model::ROI circle() {
  return pattern_model::ROI("circle", support::Map{{"cx", std::int64_t(100)},
                                                   {"cy", std::int64_t(100)},
                                                   {"radius", std::int64_t(20)}});
}

TEST_F(GuiTest, UndoRemovesTheLastPolygonVertexFirstThenTheLastEdit) {
  auto window = make_window();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
  gui::PatternCanvas* canvas = window->editor->canvas;
  // Adding the circle is one step in the history, which is why undo becomes available and redo
  // does not.
  canvas->add_rois({circle()});
  EXPECT_TRUE(window->undo_action->isEnabled());
  EXPECT_FALSE(window->redo_action->isEnabled());
  EXPECT_EQ(window->undo_action->text(), QStringLiteral("撤销(&U)"));

  window->_navigate_to_page(QStringLiteral("pattern"));
  window->editor->_on_tool_clicked(QStringLiteral("polygon"));
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(30, 10));
  // Two clicks have made two draft vertices, so three undos follow: the draft goes from 2 to 1,
  // then from 1 to 0, and only the third reaches the history and removes the circle. The entry's
  // text tells the user which kind of undo comes next.
  EXPECT_EQ(window->undo_action->text(), QStringLiteral("撤销上一绘制点(&U)"));
  window->undo_action->trigger();
  EXPECT_EQ(canvas->polygon_draft_vertex_count(), 1);
  // The circle is still there, so taking back a vertex has not touched the finished shapes.
  EXPECT_EQ(window->editor->get_patterns()[0]->rois.size(), 1u);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已撤销多边形最后一个绘制点"));
  window->undo_action->trigger();
  EXPECT_EQ(window->undo_action->text(), QStringLiteral("撤销(&U)"));
  window->undo_action->trigger();
  EXPECT_EQ(window->editor->get_patterns()[0]->rois.size(), 0u);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已撤销"));
  // The history held a single edit. With that undone there is nothing left to undo and one step to
  // redo.
  EXPECT_FALSE(window->undo_action->isEnabled());
  EXPECT_TRUE(window->redo_action->isEnabled());
  window->redo_action->trigger();
  EXPECT_EQ(window->editor->get_patterns()[0]->rois.size(), 1u);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已重做"));
}

TEST_F(GuiTest, EscapeFromTheDevicePageClearsTheEditorSelectionAndDrafts) {
  auto window = make_window();
  window->show();
  window->activateWindow();
  // Qt matches shortcuts only against the active window, so the Escape key below would have no
  // effect before activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kHangTimeoutMs));
  gui::PatternCanvas* canvas = window->editor->canvas;
  window->_navigate_to_page(QStringLiteral("pattern"));
  window->editor->_on_tool_clicked(QStringLiteral("polygon"));
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(10, 10));
  window->editor->_on_tool_clicked(QStringLiteral("select"));
  canvas->add_rois({circle()});
  // Adding a shape also selects it. The test needs this selection, since otherwise the check after
  // Escape would pass without anything having been cleared.
  ASSERT_EQ(canvas->get_selected_index(), std::optional<int>(0));

  window->_navigate_to_page(QStringLiteral("device"));
  // The key goes to the tab widget while the device page is in front. It can reach the editor only
  // through a shortcut that covers the whole window, unlike the tool letters, which need the focus
  // inside the editor.
  QTest::keyClick(window->tabs, Qt::Key_Escape);
  EXPECT_EQ(canvas->get_selected_index(), std::nullopt);
  EXPECT_EQ(window->tabs->currentWidget(), window->control_tab);

  // A continuous freehand session ends first, and nothing else happens.
  window->editor->_on_tool_clicked(QStringLiteral("freehand"));
  // In a freehand session the command does just one thing: it ends the session, reports it and
  // goes back to the select tool.
  window->escape_action->trigger();
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已完成连续自由手绘"));
  EXPECT_EQ(canvas->current_tool(), QStringLiteral("select"));
}

TEST_F(GuiTest, ToolLettersWorkInsideTheEditorAndTheMenuEntryNavigatesThere) {
  auto window = make_window();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kHangTimeoutMs));
  window->_navigate_to_page(QStringLiteral("pattern"));
  window->editor->canvas->setFocusPolicy(Qt::StrongFocus);
  // The tool letters are bound to the editor and its children, so the canvas must hold the focus
  // for the key to choose a tool.
  window->editor->canvas->setFocus();
  QTest::keyClick(window->editor->canvas, Qt::Key_C);
  EXPECT_EQ(window->editor->canvas->current_tool(), QStringLiteral("circle"));

  window->_navigate_to_page(QStringLiteral("home"));
  // Triggering the action bypasses the focus rule of its letter, as a click in the menu does. The
  // handler itself has to bring the editor to the front before it sets the tool.
  window->draw_tool_actions.at("rect")->trigger();
  EXPECT_EQ(window->tabs->currentWidget(), window->editor);
  EXPECT_EQ(window->editor->canvas->current_tool(), QStringLiteral("rect"));
}

// Keys reach the window as the window system delivers them, to the QWindow with the focus: the
// main window's, or the open menu's own window.
TEST_F(DeviceWindowTest, AnOpenMenuTakesItsMnemonicLettersBeforeTheDrawingTools) {
  // The display is already running when the window connects, so the window comes up in the RUNNING
  // state and the pause entry used below is available.
  set_display_state(*board.board, *board.display, 3, Sequencer::RUNNING);
  gui::MainWindow& window = open_window(true);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), domain::DeviceState::RUNNING);
  // A second owner of the controller. The last case makes the window drop its own pointer, and
  // without this copy nothing would be left to ask whether the connection was closed.
  std::shared_ptr<DLPC900> controller = window.dmd;
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, kHangTimeoutMs));
  gui::PatternCanvas* canvas = window.editor->canvas;
  window._navigate_to_page(QStringLiteral("pattern"));
  window.editor->_on_tool_clicked(QStringLiteral("select"));
  // Drops what connecting wrote to the log, so that the trace taken in the last case starts after
  // this point.
  board.board->clear_command_log();

  // The order of the cases matters. Pausing needs the sequence that has been running since the
  // start, and disconnecting comes last because it takes the controller away from the window.
  const struct {
    Qt::Key menu;  // with Alt, through the menu bar
    Qt::Key letter;
    std::function<void(QMenu&)> entry_ran;
  } cases[] = {
      {Qt::Key_F, Qt::Key_R,  // 最近打开(&R), not the rectangle tool
       [&](QMenu&) { EXPECT_EQ(QApplication::activePopupWidget(), window.recent_projects_menu); }},
      {Qt::Key_E, Qt::Key_D,  // 绘图工具(&D), not the point tool
       [&](QMenu& edit) {
         // The letter belongs to an entry with a submenu, so it opens that submenu. The active
         // popup is then the submenu at position 3 and no longer the edit menu that took the key.
         EXPECT_EQ(QApplication::activePopupWidget(), edit.actions().at(3)->menu());
       }},
      {Qt::Key_T, Qt::Key_D,  // 复制诊断摘要(&D)
       [&](QMenu&) {
         EXPECT_EQ(status_message(window), QStringLiteral("诊断摘要已复制到剪贴板"));
       }},
      {Qt::Key_R, Qt::Key_P,  // 暂停当前序列(&P), not the polygon tool
       [&](QMenu&) {
         // Lets the work started by the menu entry finish. Without it the state would be read
         // before the pause had taken effect.
         drain(window);
         EXPECT_EQ(domain::device_state_value(window._state_machine.state()), "paused");
         EXPECT_EQ(board.display->state().sequencer, Sequencer::PAUSED);
       }},
      {Qt::Key_D, Qt::Key_D,  // 安全停止并断开(&D)
       [&](QMenu&) {
         drain(window);
         // The trace is taken after drain(), when the commands of the disconnection have reached
         // the board, and their order is checked as well as their presence.
         expect_in_order(take_command_trace(*board.board, false),
                         {"w1A24 00", "w1A40 00 0F", "w1A07 00"});
         EXPECT_FALSE(controller->is_connected());
         EXPECT_EQ(window.dmd, nullptr);
         EXPECT_EQ(domain::device_state_value(window._state_machine.state()), "disconnected");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QKeySequence(c.menu).toString().toStdString());
    // Closing a menu can leave the keyboard with the menu bar, where the tool letters are not
    // active. Only with the focus back on the canvas does an unchanged tool prove that the menu
    // took the letter.
    canvas->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), canvas);
    QTest::keyClick(window.windowHandle(), c.menu, Qt::AltModifier);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(menu->windowHandle(), nullptr);
    // An open menu is a window of its own and has the keyboard, so the letter is sent to it and
    // not to the main window.
    QTest::keyClick(menu->windowHandle(), c.letter);
    c.entry_ran(*menu);
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    // Checked after every case: whatever the entry did, the letter must not have chosen a tool as
    // well, nor may the page have changed.
    EXPECT_EQ(canvas->current_tool().toStdString(), "select");
    EXPECT_EQ(window.tabs->currentWidget(), window.editor);
  }

  // With no menu open the letters choose the tools again.
  canvas->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(window.windowHandle(), Qt::Key_C);
  EXPECT_EQ(canvas->current_tool(), QStringLiteral("circle"));
}

// A click through the window system at the middle of `widget`, scrolled into view first.
void click_through_window(gui::MainWindow& window, QWidget* widget, Qt::MouseButton button) {
  // Only the nearest enclosing scroll area is scrolled. Without this the widget's centre could lie
  // outside the visible part, and the click would land on whatever is drawn at that point.
  for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(up)) {
      area->ensureWidgetVisible(widget);
      break;
    }
  // The click goes to the window at a position in window coordinates, so Qt itself finds the
  // widget under it, as with a real mouse.
  QTest::mouseClick(window.windowHandle(), button, {},
                    widget->mapTo(&window, widget->rect().center()));
}

// Any popup open over the editor (a menu of the menu bar, a context menu, a drop-down list) takes
// the printable keys, and the tool letters act only while the editor has the keyboard. Each letter
// goes to the popup's own window, as the window system delivers it.
TEST_F(GuiTest, WhileAPopupIsOpenTheToolLettersAreItsKeys) {
  auto window = make_window();
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kHangTimeoutMs));
  window->_navigate_to_page(QStringLiteral("pattern"));
  gui::PatternCanvas* canvas = window->editor->canvas;
  QLineEdit* group_name = window->editor->group_name_edit;
  QClipboard* clipboard = QGuiApplication::clipboard();
  // The returned function runs later, in the loop over the cases. The key is a parameter of this
  // lambda and must be copied, while the window outlives all the cases and can be held by
  // reference.
  const auto alt = [&](Qt::Key key) {
    return [&window, key] { QTest::keyClick(window->windowHandle(), key, Qt::AltModifier); };
  };
  // The field and the clipboard hold different texts so that the two actions can be told apart:
  // copy puts 外环 on the clipboard, paste puts 内环 in the field. Selecting everything is needed for
  // both, as copy takes the selection and paste replaces it.
  const auto group_name_menu = [&] {
    group_name->setText(QStringLiteral("外环"));
    group_name->selectAll();
    clipboard->setText(QStringLiteral("内环"));
    click_through_window(*window, group_name, Qt::RightButton);
  };

  // The letters in the first four cases match no mnemonic of their menu: the view menu has only M
  // and S, for example, so C selects nothing there. Even such an unused letter must stay with the
  // menu and not fall through to the circle tool.
  const struct {
    const char* name;
    std::function<void()> open;
    Qt::Key letter;
    bool polygon_draft = false;
    std::function<void()> popup_acted = [] {};
  } cases[] = {
      {"视图 + C", alt(Qt::Key_V), Qt::Key_C},
      {"文件 + P", alt(Qt::Key_F), Qt::Key_P},
      {"帮助 + L", alt(Qt::Key_H), Qt::Key_L},
      {"编辑 + F", alt(Qt::Key_E), Qt::Key_F},
      {"视图 opened by a click + C",
       [&] {
         // Opens the view menu with the mouse instead of Alt+V. The title's place is known in menu
         // bar coordinates and has to be mapped to the window that receives the click.
         QMenuBar* bar = window->menuBar();
         const QPoint at = bar->actionGeometry(bar->actions().at(4)).center();
         QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                           bar->mapTo(window.get(), at));
       },
       Qt::Key_C},
      {"Alt+V, then C over a polygon draft", alt(Qt::Key_V), Qt::Key_C, true},
      {"group name's context menu + C (copy)", group_name_menu, Qt::Key_C, false,
       [&] { EXPECT_EQ(clipboard->text().toStdString(), "外环"); }},
      {"group name's context menu + P (paste)", group_name_menu, Qt::Key_P, false,
       [&] { EXPECT_EQ(group_name->text().toStdString(), "内环"); }},
      {"arrange drop-down + D",
       [&] { click_through_window(*window, window->editor->arrange_combo, Qt::LeftButton); },
       Qt::Key_D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->editor->_on_tool_clicked(QString::fromLatin1(c.polygon_draft ? "polygon" : "select"));
    // The corners are given in DMD coordinates, turned into canvas positions and then into window
    // positions. Three clicks leave an open draft of three vertices that a wrongly delivered C
    // could disturb.
    if (c.polygon_draft)
      for (const QPoint at : {QPoint(100, 100), QPoint(400, 120), QPoint(250, 380)})
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                          canvas->mapTo(window.get(), canvas->_dmd_to_widget(at.x(), at.y())));
    // The tool and the draft are noted before the popup opens and compared after the letter, so
    // one pair of checks serves the cases with and without a polygon.
    const std::string tool = canvas->current_tool().toStdString();
    const int draft = canvas->polygon_draft_vertex_count();
    ASSERT_EQ(draft, c.polygon_draft ? 3 : 0);
    canvas->setFocus(Qt::MouseFocusReason);
    c.open();
    QWidget* popup = QApplication::activePopupWidget();
    // Must stop the test, as the next line uses the popup's window.
    ASSERT_NE(popup, nullptr);
    QTest::keyClick(popup->windowHandle(), c.letter);
    // Runs while the case's texts are still in place. For the cases that give no function it does
    // nothing.
    c.popup_acted();
    EXPECT_EQ(canvas->current_tool().toStdString(), tool);
    EXPECT_EQ(canvas->polygon_draft_vertex_count(), draft);
    while (QWidget* open = QApplication::activePopupWidget()) open->close();
    // Removes the three vertices, so that the next case starts with the empty draft its own check
    // asks for.
    canvas->cancel_polygon_drawing();
  }

  // A menu bar opened from the keyboard keeps it after its menu is closed.
  window->editor->_on_tool_clicked(QStringLiteral("select"));
  QTest::keyClick(window->windowHandle(), Qt::Key_V, Qt::AltModifier);
  // Escape closes the menu but leaves the focus on the menu bar. The editor then does not have the
  // keyboard, although no popup is open, and C must still not choose the circle.
  QTest::keyClick(QApplication::activePopupWidget()->windowHandle(), Qt::Key_Escape);
  ASSERT_EQ(QApplication::activePopupWidget(), nullptr);
  ASSERT_EQ(QApplication::focusWidget(), window->menuBar());
  QTest::keyClick(window->windowHandle(), Qt::Key_C);
  EXPECT_EQ(canvas->current_tool().toStdString(), "select");

  // With the keyboard back in the editor and nothing open the letters choose the tools.
  canvas->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(window->windowHandle(), Qt::Key_C);
  EXPECT_EQ(canvas->current_tool(), QStringLiteral("circle"));
}

// The account has nothing saved here, so the keys come from the built-in definitions. Commands
// such as view.optics have no default and start without a key.
TEST_F(GuiTest, ANewAccountGetsTheDefaultShortcuts) {
  auto window = make_window();
  const std::pair<const char*, const char*> defaults[] = {
      {"file.new", "Ctrl+N"},  {"file.open", "Ctrl+O"},
      {"file.save", "Ctrl+S"}, {"file.save_as", "Ctrl+Shift+S"},
      {"view.home", "Alt+1"},  {"view.session", "Alt+6"},
      {"view.optics", ""},     {"view.collaboration", ""},
  };
  for (const auto& [command, sequence] : defaults)
    EXPECT_EQ(key_of(window->_shortcut_actions.at(command)), QString::fromLatin1(sequence))
        << command;
  // Fixes the layout of the settings key. Tests below build the same string themselves to store
  // and read values without going through the window.
  EXPECT_EQ(window->_shortcut_settings_key("file.new"), "shortcuts/" + ACCOUNT + "/file.new");
}

// Fills the dialog's field of `command` with `sequence` by typing it.
void type_shortcut(gui::ShortcutPreferencesDialog& dialog, const char* command,
                   const QKeySequence& sequence) {
  // Each field is found by its object name, "shortcut_" followed by the command id, so file.open
  // is edited in shortcut_file.open.
  auto* edit = dialog.findChild<gui::SingleShortcutEdit*>(QStringLiteral("shortcut_") +
                                                          QString::fromLatin1(command));
  ASSERT_NE(edit, nullptr) << command;
  edit->clear();
  QTest::keySequence(edit, sequence);
}

// Uses the real button, so its connection to the dialog is tested too. The outcome is then in
// dialog.result().
void press_ok(gui::ShortcutPreferencesDialog& dialog) {
  auto* box = dialog.findChild<QDialogButtonBox*>(QStringLiteral("shortcut_buttons"));
  QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

TEST_F(GuiTest, SavedShortcutsApplyAtOnceAndAClearedOneStaysClearedAfterARestart) {
  {
    auto window = make_window();
    ScriptedPrompts prompts;
    // The callback must be registered before the trigger below, which opens the dialog. It plays
    // the user, and the value it returns stands for the way the dialog was closed.
    prompts.run_dialog(PREFERENCES, [](QDialog& raw) {
      // The cast is unchecked and relies on the title having picked out the preferences dialog.
      auto& dialog = static_cast<gui::ShortcutPreferencesDialog&>(raw);
      dialog.show();
      type_shortcut(dialog, "file.open", QKeySequence(QStringLiteral("Ctrl+K")));
      type_shortcut(dialog, "view.remote", QKeySequence(QStringLiteral("Shift+A")));
      // Row 0 is file.new, the command that is expected to have no key afterwards.
      dialog.table()->selectRow(0);
      QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("clear_shortcut_btn")),
                        Qt::LeftButton);
      save_screenshot(dialog, "shortcut_preferences");
      press_ok(dialog);
      return dialog.result();
    });
    window->shortcut_preferences_action->trigger();
    EXPECT_EQ(key_of(window->open_action), QStringLiteral("Ctrl+K"));
    EXPECT_EQ(key_of(window->new_action), QString());
    EXPECT_EQ(key_of(window->tool_page_actions.at("remote")), QStringLiteral("Shift+A"));
    EXPECT_EQ(window->statusBar()->currentMessage(),
              QStringLiteral("当前本地账户的键盘快捷键已保存并立即生效。"));
  }
  // Saving stores every command, changed or not. The contains() check matters for file.new: a
  // missing entry and a cleared one both read as an empty string, but only the stored empty one
  // keeps the default Ctrl+N from coming back.
  QSettings settings = store();
  for (const gui::ShortcutDefinition& definition : gui::SHORTCUT_DEFINITIONS)
    EXPECT_TRUE(settings.contains("shortcuts/" + ACCOUNT + "/" + definition.command_id))
        << definition.command_id;
  EXPECT_EQ(settings.value("shortcuts/" + ACCOUNT + "/file.new").toString(), QString());
  EXPECT_EQ(settings.value("shortcuts/" + ACCOUNT + "/file.save").toString(),
            QStringLiteral("Ctrl+S"));

  // The first window went away at the end of the block above, so this one can know the changes
  // only from the settings.
  auto restarted = make_window();
  EXPECT_EQ(key_of(restarted->new_action), QString());
  EXPECT_EQ(key_of(restarted->open_action), QStringLiteral("Ctrl+K"));

  // Cancel changes nothing.
  ScriptedPrompts prompts;
  prompts.run_dialog(PREFERENCES, [](QDialog& raw) {
    auto& dialog = static_cast<gui::ShortcutPreferencesDialog&>(raw);
    type_shortcut(dialog, "file.open", QKeySequence(QStringLiteral("Ctrl+J")));
    // The edit to Ctrl+J was made in the field, but the rejected result means it is neither
    // applied nor stored.
    return int(QDialog::Rejected);
  });
  restarted->shortcut_preferences_action->trigger();
  EXPECT_EQ(key_of(restarted->open_action), QStringLiteral("Ctrl+K"));
}

TEST_F(GuiTest, ThePreferencesDialogRefusesLoneKeysProtectedKeysAndDuplicates) {
  auto window = make_window();
  // Taken from a real window, so the cases run against the keys that are in fact reserved, with
  // the names that appear in the messages.
  const std::map<QString, QString> protected_keys = window->_protected_shortcuts();
  const QString single =
      QStringLiteral("不能把单独的字母或数字分配给全局命令；请使用 Ctrl、Alt 或 Shift 组合键。");
  // Row 0 is file.new and row 4 is view.home, after the four file commands. Where both commands
  // have the same key the later row is the offending one: with Ctrl+K and ctrl+k the spellings
  // normalize to the same key, row 4 is marked and the message names 新建实验方案 as the owner.
  const struct {
    const char* first;   // for file.new
    const char* second;  // for view.home
    int row;             // offending row, or -1
    QString message;
  } cases[] = {
      {"Ctrl+N", "A", 4, single},
      {"Ctrl+N", "5", 4, single},
      {"Ctrl+N", "V", 4, single},
      {"F5", "Alt+1", 0, QStringLiteral("快捷键 F5 已固定用于“刷新 / 连接 DLPC900”。")},
      {"Ctrl+R", "Alt+1", 0, QStringLiteral("快捷键 Ctrl+R 已固定用于“编译并运行当前序列”。")},
      {"Ctrl+.", "Alt+1", 0, QStringLiteral("快捷键 Ctrl+. 已固定用于“停止 DMD 输出”。")},
      {"Esc", "Alt+1", 0, QStringLiteral("快捷键 Esc 已固定用于“取消选择 / 未完成绘制”。")},
      {"Ctrl+K", "ctrl+k", 4, QStringLiteral("快捷键 Ctrl+K 已分配给“新建实验方案”。")},
      {"Ctrl+N", "Shift+A", -1, QString()},
      {"Ctrl+N", ".", -1, QString()},
      // The standard undo key is not protected.
      {"Ctrl+Z", "Alt+1", -1, QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // Only two commands are given. The others take their defaults, so a case must not use a
    // default of another command unless it means to collide with it.
    std::map<QString, QString> current{{"file.new", c.first}, {"view.home", c.second}};
    gui::ShortcutPreferencesDialog dialog(current, protected_keys);
    ScriptedPrompts prompts;
    // A warning is arranged only where a refusal is expected, and the accepted cases expect none.
    if (c.row >= 0) prompts.answer(PromptKind::WARNING, QStringLiteral("快捷键冲突"));
    dialog.accept();
    if (c.row >= 0) {
      // Rejected is also the result of a dialog that has not finished, so this shows that accept()
      // came back without closing it. The current row has moved to the offending command, where
      // the user can correct it.
      EXPECT_EQ(dialog.result(), QDialog::Rejected);
      ASSERT_EQ(prompts.records().size(), 1u);
      EXPECT_EQ(prompts.records()[0].text, c.message);
      EXPECT_EQ(dialog.table()->currentRow(), c.row);
    } else {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
  }
}

TEST_F(GuiTest, DialogButtonsClearTheSelectedRowAndRestoreDefaults) {
  const std::map<QString, QString> current{{"file.new", "Ctrl+J"}, {"view.optics", "Alt+9"}};
  gui::ShortcutPreferencesDialog dialog(current);
  EXPECT_EQ(dialog.windowTitle(), PREFERENCES);
  // Four file commands in rows 0 to 3, six main pages in rows 4 to 9 and six advanced pages from
  // row 10 on make 16. The two checks below look at both sides of the border between 9 and 10.
  EXPECT_EQ(dialog.table()->rowCount(), 16);
  EXPECT_EQ(dialog.table()->item(10, 0)->text(), QStringLiteral("高级页面"));
  EXPECT_EQ(dialog.table()->item(9, 1)->text(), QStringLiteral("运行与数据"));
  // file.open was not in the map passed in, so the dialog has filled in its default.
  EXPECT_EQ(dialog.shortcut_values().at("file.open"), QStringLiteral("Ctrl+O"));
  dialog.clear_selected_shortcut();  // no current row: nothing
  EXPECT_EQ(dialog.shortcut_values().at("file.new"), QStringLiteral("Ctrl+J"));
  dialog.table()->selectRow(0);
  dialog.clear_selected_shortcut();
  EXPECT_EQ(dialog.shortcut_values().at("file.new"), QString());
  // Affects all rows, not just the selected one: file.new gets its key back and view.optics, which
  // has no default, loses Alt+9.
  dialog.restore_defaults();
  EXPECT_EQ(dialog.shortcut_values().at("file.new"), QStringLiteral("Ctrl+N"));
  EXPECT_EQ(dialog.shortcut_values().at("view.optics"), QString());
  EXPECT_EQ(gui::normalized_sequence(QStringLiteral(" ctrl+n ")), QStringLiteral("Ctrl+N"));
  EXPECT_EQ(gui::normalized_sequence(QString()), QString());

  // One combination per field: a second one replaces the first.
  gui::SingleShortcutEdit* edit = dialog.editor(0);
  edit->clear();
  QTest::keySequence(edit, QKeySequence(QStringLiteral("Ctrl+K")));
  // A Qt key sequence can hold up to four combinations, so a plain sequence editor could record
  // "Ctrl+K, Ctrl+L" here. The field must end up with the last one alone.
  QTest::keySequence(edit, QKeySequence(QStringLiteral("Ctrl+L")));
  EXPECT_EQ(gui::normalized_sequence(edit->keySequence()), QStringLiteral("Ctrl+L"));
}

TEST_F(GuiTest, AStoredValueTheDialogWouldRefuseIsNotAppliedAndStaysStored) {
  QSettings settings = store();
  // The values are stored before the window is built because it reads them while starting. Ctrl+.
  // is protected, V is a lone letter and Ctrl+N belongs to file.new, while Ctrl+W is valid and
  // shows that refused values do not affect their neighbours.
  const QString prefix = "shortcuts/" + ACCOUNT + "/";
  settings.setValue(prefix + "view.remote", QStringLiteral("Ctrl+."));
  settings.setValue(prefix + "view.safety", QStringLiteral("V"));
  settings.setValue(prefix + "file.open", QStringLiteral("Ctrl+N"));
  settings.setValue(prefix + "view.workflow", QStringLiteral("Ctrl+W"));
  settings.sync();
  auto window = make_window();
  EXPECT_EQ(key_of(window->tool_page_actions.at("remote")), QString());
  EXPECT_EQ(key_of(window->tool_page_actions.at("safety")), QString());
  // A refused value leaves the command without a key. It does not fall back to its default, which
  // would be Ctrl+O here.
  EXPECT_EQ(key_of(window->open_action), QString());  // Ctrl+N is file.new's
  EXPECT_EQ(key_of(window->new_action), QStringLiteral("Ctrl+N"));
  EXPECT_EQ(key_of(window->tool_page_actions.at("workflow")), QStringLiteral("Ctrl+W"));
  EXPECT_EQ(key_of(window->stop_pattern_action), QStringLiteral("Ctrl+."));
  // Loading only ignores the value; the stored entry is neither corrected nor removed.
  EXPECT_EQ(store().value(prefix + "view.remote").toString(), QStringLiteral("Ctrl+."));

  // The stop key still fires its own action.
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kHangTimeoutMs));
  // No device is connected and a disabled action ignores its shortcut, so the entry is switched on
  // by hand.
  window->stop_pattern_action->setEnabled(true);
  int stops = 0;
  QObject::connect(window->stop_pattern_action, &QAction::triggered, [&] { ++stops; });
  QTest::keyClick(window->tabs, Qt::Key_Period, Qt::ControlModifier);
  // Qt triggers neither action when two enabled ones share a key in the same context. A count of 1
  // therefore also shows that the stored Ctrl+. was not given to the remote page.
  EXPECT_EQ(stops, 1);
}

TEST_F(GuiTest, WithoutAnActiveAccountTheDefaultKeysAreUsed) {
  // Without an identity the account part of the settings key becomes "default". Different keys are
  // stored under both ids, so Alt+7 shows which one was read, where Alt+8 would mean the named
  // account.
  use_session_identity(std::nullopt);
  store().setValue(QStringLiteral("shortcuts/default/view.optics"), QStringLiteral("Alt+7"));
  store().setValue("shortcuts/" + ACCOUNT + "/view.optics", QStringLiteral("Alt+8"));
  auto window = make_window();
  EXPECT_EQ(window->_shortcut_account_id(), QStringLiteral("default"));
  EXPECT_EQ(key_of(window->tool_page_actions.at("optics")), QStringLiteral("Alt+7"));
}

TEST_F(GuiTest, TheRecentSubmenuListsExistingFilesOrSaysThereAreNone) {
  auto window = make_window();
  // An empty list still gives one entry, a disabled line of text, so the submenu never opens
  // blank.
  ASSERT_EQ(window->recent_projects_menu->actions().size(), 1);
  EXPECT_EQ(window->recent_projects_menu->actions()[0]->text(), QStringLiteral("暂无最近项目"));
  EXPECT_FALSE(window->recent_projects_menu->actions()[0]->isEnabled());

  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  QDir().mkpath(folder);
  const QString present = folder + "/a.yaml";
  // Opening for writing and closing again is enough to create the file. It stays empty, since the
  // menu depends only on its existence.
  QFile file(present);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // gone.yaml is never created, so of the two paths only a.yaml may appear. The list is set
  // directly and takes effect when the menu is rebuilt by the next call.
  window->_recent_projects = {folder + "/gone.yaml", present};
  window->_refresh_recent_project_menu();
  ASSERT_EQ(window->recent_projects_menu->actions().size(), 1);
  EXPECT_EQ(window->recent_projects_menu->actions()[0]->text(), QStringLiteral("a.yaml"));
  // The entry shows the bare file name and keeps the full path in its tooltip, which tells files
  // of the same name in different folders apart.
  EXPECT_EQ(window->recent_projects_menu->actions()[0]->toolTip(), present);
}

TEST_F(GuiTest, TheViewMenuChecksTheCurrentPageAndTheStatusBarToggles) {
  auto window = make_window();
  // A child of a hidden window reports isVisible() as false, so the status bar checks at the end
  // need the window on screen.
  window->show();
  window->view_page_actions.at("sequence")->trigger();
  EXPECT_EQ(window->tabs->currentWidget(), window->sequence);
  for (const auto& [key, action] : window->view_page_actions)
    EXPECT_EQ(action->isChecked(), key == "sequence") << key.toStdString();
  // Choosing the current page again keeps its mark.
  window->view_page_actions.at("sequence")->trigger();
  // Triggering a plain checkable action a second time would uncheck it. Here one page must stay
  // marked at all times.
  EXPECT_TRUE(window->view_page_actions.at("sequence")->isChecked());
  // Changes the page without the menu, which shows that the mark follows the tab widget and not
  // just clicks on the entries.
  window->tabs->setCurrentWidget(window->home);
  EXPECT_TRUE(window->view_page_actions.at("home")->isChecked());
  EXPECT_FALSE(window->view_page_actions.at("sequence")->isChecked());

  // The entry starts checked, so the first trigger hides the bar and the second brings it back.
  window->status_bar_action->trigger();
  EXPECT_FALSE(window->statusBar()->isVisible());
  window->status_bar_action->trigger();
  EXPECT_TRUE(window->statusBar()->isVisible());
}

}  // namespace
}  // namespace dlpc900::testing::menus_test
