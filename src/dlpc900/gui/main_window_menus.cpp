// MainWindow facet: the seven menus, their actions and the keyboard shortcuts.
//
// Menu duplicates of page buttons never act on their own: they press the page's real button or
// call the same slot, and their enabled state mirrors the page controls. Undo, Redo, the drawing
// tool keys and Escape drive the pattern editor's canvas.

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/shortcuts.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::gui {

namespace {

// Portable text uses the same English key names on each platform and in each language, so "Ctrl+R"
// in this code and the values kept in the settings are read alike everywhere.
QKeySequence portable(const QString& text) {
  return QKeySequence::fromString(text, QKeySequence::PortableText);
}

// The key does several jobs: it is the argument of _navigate_to_page, the lookup key in the action
// maps, and, after "view.", the command id of a configurable shortcut. The text is UTF-8 and is
// only displayed.
struct PageEntry {
  const char* key;
  const char* text;
};

// The View menu's pages (labels of the configurable shortcuts too) and the Tools menu's pages.
constexpr PageEntry VIEW_PAGES[] = {
    {"home", "首页"},         {"device", "设备控制"},  {"pattern", "图案设计"},
    {"sequence", "序列编排"}, {"trigger", "触发同步"}, {"session", "运行与数据"},
};
constexpr PageEntry TOOL_PAGES[] = {
    {"optics", "光学校准与投影方向(&O)"},
    {"safety", "安全限制(&S)"},
    {"maintenance", "离线部署与维护(&M)"},
    {"workflow", "工作流设计与模拟(&W)"},
    {"remote", "远程控制(&R)"},
    {"collaboration", "本地账户与模板(&A)"},
};

// `tool` is the name the editor's _on_tool_clicked expects and also the key in draw_tool_actions.
// `key` is the shortcut in portable text.
struct ToolEntry {
  const char* tool;
  const char* text;
  const char* key;
};
// The letters appear again in _protected_shortcuts(), which keeps users from giving them to a
// configurable command. A letter changed here has to be changed there as well.
constexpr ToolEntry DRAWING_TOOLS[] = {
    {"select", "选择/移动工具(&V)", "V"},  {"circle", "圆工具(&C)", "C"},
    {"rect", "矩形工具(&R)", "R"},         {"polygon", "多边形工具(&P)", "P"},
    {"point", "单点工具(&D)", "D"},        {"line", "线段工具(&L)", "L"},
    {"freehand", "自由手绘工具(&F)", "F"},
};

// Decides which keys the drawing tools' single letters may take. Qt tries shortcuts before the
// widget with the keyboard sees a key, and it matches a widget-with-children shortcut against the
// focus widget, which stays in the pattern editor (or is a drop-down list inside it) while a popup
// is open. A menu also hands every key it does not use on to the menu bar, where the shortcuts are
// tried once more, and a menu bar opened from the keyboard keeps the focus after its menu closes
// and reaches the tool letters through the Edit menu that lists them. So, application-wide:
// - while any popup is open (a menu, a context menu, a drop-down list), a key without Ctrl, Alt
//   or Meta that types a character is the popup's own: its mnemonics, its keyboard search;
// - in this window the tool letters act only while the keyboard is inside the pattern editor;
//   elsewhere they reach the focus widget as ordinary keys (the menu bar's own mnemonics).
class ToolLetterClaim : public QObject {
 public:
  explicit ToolLetterClaim(MainWindow* window) : QObject(window), window_(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt sends this event before it looks for a matching shortcut. Accepting it tells Qt that the
    // key is wanted as ordinary input, and it then arrives as a normal key press.
    if (event->type() == QEvent::ShortcutOverride) {
      const auto* key = static_cast<QKeyEvent*>(event);
      // Shift is left out on purpose of this test: Shift+V still types a character and is treated
      // like V, while Ctrl+V is a command and passes through to the shortcuts.
      const bool command =
          key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
      // Escape, Enter, Backspace and the function keys have empty or non-printable text. They are
      // not typing, so Escape and F5 keep working as shortcuts while the letters are held back.
      const bool typing = !command && !key->text().isEmpty() && key->text().front().isPrint();
      // With a popup open any typed character is claimed. Without one, only the letters currently
      // assigned to drawing tools are, and only when the keyboard is outside the editor.
      if (typing && (QApplication::activePopupWidget() || tool_letter_outside_editor(*key))) {
        // Accepted: no shortcut runs and the key goes to the popup or the focus widget.
        event->accept();
        // Returning true ends the event here; the watched object does not see it and cannot reset
        // the accepted mark.
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  bool tool_letter_outside_editor(const QKeyEvent& key) const {
    const QWidget* focus = QApplication::focusWidget();
    // With no focus widget, or with the focus in another window such as a dialog, the key is left
    // alone; the rule below is meant for this window only.
    if (!focus || focus->window() != window_) return false;
    // The editor counts as well as any widget nested in it, matching the reach of the
    // widget-with-children context that the tool actions use.
    if (window_->editor && (focus == window_->editor || window_->editor->isAncestorOf(focus)))
      return false;
    // Reads the letters from the actions themselves, so a changed shortcut is followed without a
    // second list. Only the key code is compared, which makes Shift plus a tool letter match too.
    // The empty check comes first because element 0 exists only in a non-empty sequence.
    for (const auto& [tool, action] : window_->draw_tool_actions) {
      const QKeySequence letter = action->shortcut();
      if (!letter.isEmpty() && letter[0].key() == key.key()) return true;
    }
    return false;
  }

  // Not owned; the window is this filter's QObject parent and deletes it.
  MainWindow* window_;
};

// Turns a missing menu into an exception with the given text, so the callers can use the returned
// pointer without testing it.
QMenu* add_submenu(QMenu* parent, const QString& title, const char* failure) {
  QMenu* menu = parent->addMenu(title);
  if (!menu) throw RuntimeError(failure);
  return menu;
}

}  // namespace

// Creates the actions and stores them in members that the sync and refresh methods below rely on,
// so it has to run before any of them does real work. Enabled states, marks and the configurable
// shortcuts are mostly set later by those methods; what is set here are the fixed keys and the
// starting values.
void MainWindow::_build_menu() {
  // File.
  QMenu* file = _add_menu(QStringLiteral("文件(&F)"));
  // New, Open, Save and Save As get no key here. They are configurable commands, and
  // _load_shortcuts_for_active_account() assigns their keys per account.
  new_action = file->addAction(QStringLiteral("新建实验方案(&N)"));
  connect(new_action, &QAction::triggered, this, [this] { _on_new_experiment(); });
  open_action = file->addAction(QStringLiteral("打开实验方案(&O)…"));
  connect(open_action, &QAction::triggered, this, [this] { _on_open_experiment(); });
  recent_projects_menu =
      add_submenu(file, QStringLiteral("最近打开(&R)"), "Qt could not create recent-project menu");
  // Qt menus hide the tooltips of their entries by default. The entries show only a file name, so
  // the tooltip with the full path is what tells two files of the same name apart.
  recent_projects_menu->setToolTipsVisible(true);
  file->addSeparator();
  save_action = file->addAction(QStringLiteral("保存实验方案(&S)"));
  connect(save_action, &QAction::triggered, this, [this] { _on_save_experiment(); });
  save_as_action = file->addAction(QStringLiteral("另存为(&A)…"));
  connect(save_as_action, &QAction::triggered, this, [this] { _on_save_as_experiment(); });
  file->addSeparator();
  quit_action = file->addAction(QStringLiteral("退出(&Q)"));
  // Takes the platform's own list of quit keys, which may be empty or hold several.
  // _protected_shortcuts() reads the first one back from the action.
  quit_action->setShortcuts(QKeySequence::Quit);
  // Through the normal close path, with its refusals.
  connect(quit_action, &QAction::triggered, this, [this] { close(); });

  // Edit.
  QMenu* edit = _add_menu(QStringLiteral("编辑(&E)"));
  edit->setMinimumWidth(250);
  undo_action = edit->addAction(QStringLiteral("撤销(&U)"));
  undo_action->setShortcuts(QKeySequence::Undo);
  // Nothing can be undone before the canvas has a history; _refresh_history_actions() decides from
  // then on. Redo starts the same way.
  undo_action->setEnabled(false);
  connect(undo_action, &QAction::triggered, this, [this] { _on_undo(); });
  redo_action = edit->addAction(QStringLiteral("重做(&R)"));
  redo_action->setShortcuts(QKeySequence::Redo);
  redo_action->setEnabled(false);
  connect(redo_action, &QAction::triggered, this, [this] { _on_redo(); });
  edit->addSeparator();
  QMenu* tools_menu =
      add_submenu(edit, QStringLiteral("绘图工具(&D)"), "Qt could not create drawing-tools menu");
  tools_menu->setMinimumWidth(220);
  for (const ToolEntry& entry : DRAWING_TOOLS) {
    // A string of its own for each turn of the loop: the lambda below captures it by value and
    // still has the right tool name when the action fires later.
    const QString tool = QString::fromLatin1(entry.tool);
    QAction* action = tools_menu->addAction(QString::fromUtf8(entry.text));
    action->setShortcut(portable(QString::fromLatin1(entry.key)));
    // Only while the focus is inside a widget the action is added to (the pattern editor);
    // elsewhere the letters are ordinary typing.
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(action, &QAction::triggered, this, [this, tool] { _on_tool_shortcut(tool); });
    // Kept for ToolLetterClaim, which reads the current letters from this map, and for adding the
    // actions to the editor, without which the context set above would not match there.
    draw_tool_actions[tool] = action;
  }
  escape_action = edit->addAction(QStringLiteral("取消当前选择或绘制"));
  escape_action->setShortcut(QKeySequence(Qt::Key_Escape));
  // Works with the focus anywhere in the window, unlike the tool letters. Escape types no
  // printable character, so the key filter does not hold it back either.
  escape_action->setShortcutContext(Qt::WindowShortcut);
  connect(escape_action, &QAction::triggered, this, [this] { _on_escape(); });

  // Device.
  QMenu* device = _add_menu(QStringLiteral("设备(&D)"));
  device_refresh_action = device->addAction(QStringLiteral("刷新 / 连接 DLPC900(&R)"));
  // A fixed key. It is also listed in _protected_shortcuts(), as are Ctrl+R and Ctrl+. in the Run
  // menu; the two places must agree, or a user could assign the same key twice.
  device_refresh_action->setShortcut(QKeySequence(Qt::Key_F5));
  connect(device_refresh_action, &QAction::triggered, this,
          [this] { _schedule_status_refresh(true); });
  device_disconnect_action = device->addAction(QStringLiteral("安全停止并断开(&D)"));
  connect(device_disconnect_action, &QAction::triggered, this, [this] { _on_safe_disconnect(); });
  device->addSeparator();
  device_page_action = device->addAction(QStringLiteral("设备控制与状态(&S)"));
  connect(device_page_action, &QAction::triggered, this,
          [this] { _navigate_to_page(QStringLiteral("device")); });
  device_diagnostics_action = device->addAction(QStringLiteral("复制设备诊断摘要(&C)"));
  connect(device_diagnostics_action, &QAction::triggered, this, [this] { _on_copy_diagnostics(); });

  // Run.
  QMenu* run = _add_menu(QStringLiteral("运行(&R)"));
  upload_pattern_action = run->addAction(QStringLiteral("上传当前图案(&U)"));
  // Goes through the page's button instead of uploading directly, so the menu cannot get past a
  // disabled button.
  connect(upload_pattern_action, &QAction::triggered, this, [this] { _trigger_editor_upload(); });
  run_sequence_action = run->addAction(QStringLiteral("编译并运行当前序列(&R)"));
  run_sequence_action->setShortcut(portable(QStringLiteral("Ctrl+R")));
  connect(run_sequence_action, &QAction::triggered, this, [this] { _trigger_sequence_run(); });
  run->addSeparator();
  start_pattern_action = run->addAction(QStringLiteral("启动已上传序列(&S)"));
  connect(start_pattern_action, &QAction::triggered, this, [this] { _on_pattern_start(); });
  // This text lasts only until the first _sync_menu_actions(), which replaces it with either pause
  // or resume according to the device state.
  pause_pattern_action = run->addAction(QStringLiteral("暂停 / 继续(&P)"));
  connect(pause_pattern_action, &QAction::triggered, this, [this] { _on_sequence_pause_resume(); });
  stop_pattern_action = run->addAction(QStringLiteral("停止 DMD 输出(&T)"));
  // Fixed and protected, because a second action with the same key would make it ambiguous and Qt
  // would then fire neither of them.
  stop_pattern_action->setShortcut(portable(QStringLiteral("Ctrl+.")));
  connect(stop_pattern_action, &QAction::triggered, this, [this] { _on_pattern_stop(); });
  run->addSeparator();
  start_session_action = run->addAction(QStringLiteral("开始实验记录(&B)"));
  connect(start_session_action, &QAction::triggered, this, [this] { _on_start_session(); });
  stop_session_action = run->addAction(QStringLiteral("结束实验记录(&E)"));
  connect(stop_session_action, &QAction::triggered, this, [this] { _on_stop_session(); });

  // View.
  QMenu* view = _add_menu(QStringLiteral("视图(&V)"));
  for (const PageEntry& entry : VIEW_PAGES) {
    const QString key = QString::fromLatin1(entry.key);
    QAction* action = view->addAction(QString::fromUtf8(entry.text));
    // The check mark shows which page is open. It is display only: _sync_view_menu_actions() sets
    // it from the current tab, not from the click.
    action->setCheckable(true);
    connect(action, &QAction::triggered, this, [this, key] {
      _navigate_to_page(key);
      // Triggering the entry of the current page toggled its mark; put it back.
      _sync_view_menu_actions();
    });
    view_page_actions[key] = action;
  }
  view->addSeparator();
  QMenu* levels =
      add_submenu(view, QStringLiteral("界面模式(&M)"), "Qt could not create interface-level menu");
  for (InterfaceLevel level : INTERFACE_LEVELS) {
    QAction* action = levels->addAction(interface_level_label(level));
    action->setCheckable(true);
    // Only the mark for the level already in force is set here; _sync_menu_actions() moves it
    // later. The actions are in no exclusive group, so nothing else unticks the old level.
    action->setChecked(level == _interface_level);
    connect(action, &QAction::triggered, this, [this, level] { set_interface_level(level, true); });
    interface_level_actions[level] = action;
  }
  status_bar_action = view->addAction(QStringLiteral("显示状态栏(&S)"));
  status_bar_action->setCheckable(true);
  status_bar_action->setChecked(true);
  // Connected to toggled, not triggered, so a mark changed from code shows or hides the bar as
  // well. The connection comes after the initial setChecked, which therefore does not call the
  // slot.
  connect(status_bar_action, &QAction::toggled, this, &MainWindow::_set_status_bar_visible);

  // Tools.
  QMenu* tools = _add_menu(QStringLiteral("工具(&T)"));
  // These entries carry no check mark, so only the View pages are ever ticked. Their keys still go
  // into the configurable commands further down.
  for (const PageEntry& entry : TOOL_PAGES) {
    const QString key = QString::fromLatin1(entry.key);
    QAction* action = tools->addAction(QString::fromUtf8(entry.text));
    connect(action, &QAction::triggered, this, [this, key] { _navigate_to_page(key); });
    tool_page_actions[key] = action;
  }
  tools->addSeparator();
  shortcut_preferences_action = tools->addAction(QStringLiteral("首选项(&P)…"));
  connect(shortcut_preferences_action, &QAction::triggered, this,
          [this] { _on_shortcut_preferences(); });
  tools->addSeparator();
  open_log_action = tools->addAction(QStringLiteral("打开诊断日志目录(&L)"));
  connect(open_log_action, &QAction::triggered, this, [this] { _on_open_log_directory(); });
  copy_diagnostics_action = tools->addAction(QStringLiteral("复制诊断摘要(&D)"));
  connect(copy_diagnostics_action, &QAction::triggered, this, [this] { _on_copy_diagnostics(); });
  export_diagnostics_action = tools->addAction(QStringLiteral("导出诊断包(&B)…"));
  connect(export_diagnostics_action, &QAction::triggered, this,
          [this] { _on_export_diagnostic_bundle(); });

  // Help.
  QMenu* help = _add_menu(QStringLiteral("帮助(&H)"));
  home_action = help->addAction(QStringLiteral("快速入门 / 产品首页(&Q)"));
  connect(home_action, &QAction::triggered, this, [this] { _show_home(); });
  check_updates_action = help->addAction(QStringLiteral("检查软件更新(&U)…"));
  connect(check_updates_action, &QAction::triggered, this, [this] { _on_check_for_updates(); });
  help->addSeparator();
  // The name is passed with its length, so it need not end in a zero byte.
  about_action = help->addAction(
      QStringLiteral("关于 ") +
      QString::fromUtf8(release::PRODUCT_NAME.data(), qsizetype(release::PRODUCT_NAME.size())));
  connect(about_action, &QAction::triggered, this, [this] { _on_about(); });

  // The configurable commands.
  _shortcut_actions = {
      {QStringLiteral("file.new"), new_action},
      {QStringLiteral("file.open"), open_action},
      {QStringLiteral("file.save"), save_action},
      {QStringLiteral("file.save_as"), save_as_action},
  };
  // Both page maps share the "view." prefix, which works as long as no key appears in both tables;
  // a shared key would let the Tools action replace the View action here. "home" for example
  // becomes "view.home". Both maps must be filled before this point.
  for (const auto& [key, action] : view_page_actions)
    _shortcut_actions[QStringLiteral("view.") + key] = action;
  for (const auto& [key, action] : tool_page_actions)
    _shortcut_actions[QStringLiteral("view.") + key] = action;

  // Removed from the application again when the window (its parent) is destroyed.
  QApplication::instance()->installEventFilter(new ToolLetterClaim(this));

  _refresh_recent_project_menu();
}

// Rebuilds the list from scratch instead of patching it. Clearing also deletes the old entries,
// which belong to the menu, together with their connections.
void MainWindow::_refresh_recent_project_menu() {
  if (!recent_projects_menu) return;
  recent_projects_menu->clear();
  bool any = false;
  for (const QString& path : _recent_projects) {
    // A file that is gone or is not a regular file is left out of the menu only. It stays in
    // _recent_projects and shows up again at a later refresh if it has come back.
    if (!QFileInfo(path).isFile()) continue;
    QAction* action = recent_projects_menu->addAction(QFileInfo(path).fileName());
    action->setToolTip(path);
    connect(action, &QAction::triggered, this, [this, path] { _on_open_recent_experiment(path); });
    any = true;
  }
  // Keeps the submenu from opening empty, both with no recent projects and when none of the stored
  // paths exists any more. The entry is disabled and so cannot be triggered.
  if (!any) recent_projects_menu->addAction(QStringLiteral("暂无最近项目"))->setEnabled(false);
}

// The unnamed int is ignored and has a default, so the method can be called without an argument,
// as it is here; the current page is read from the tab widget each time.
void MainWindow::_sync_view_menu_actions(int) {
  QWidget* current = tabs ? tabs->currentWidget() : nullptr;
  for (const auto& [key, action] : view_page_actions) {
    // A page that is not registered, or is not the current one, loses its mark. On a page outside
    // the View menu, no entry is marked. setChecked does not emit triggered, so this cannot start
    // another navigation.
    const auto it = _interface_pages.find(key);
    action->setChecked(current && it != _interface_pages.end() && it->second == current);
  }
}

void MainWindow::_sync_menu_actions() {
  // Without an editor the pages are not ready and nothing is mirrored. The other controls are
  // tested one by one, and an action whose control does not exist yet keeps its last state.
  if (!editor) return;
  upload_pattern_action->setEnabled(editor->upload_btn->isEnabled());
  if (sequence) run_sequence_action->setEnabled(sequence->run_btn->isEnabled());
  if (start_btn) start_pattern_action->setEnabled(start_btn->isEnabled());
  if (pause_btn) pause_pattern_action->setEnabled(pause_btn->isEnabled());
  if (stop_btn) stop_pattern_action->setEnabled(stop_btn->isEnabled());
  // The text follows the state machine, not the button: in PAUSED the entry offers to resume, in
  // every other state to pause.
  pause_pattern_action->setText(_state_machine.state() == domain::DeviceState::PAUSED
                                    ? QStringLiteral("继续已暂停序列(&P)")
                                    : QStringLiteral("暂停当前序列(&P)"));
  const bool can_edit = _has_workspace_permission(WorkspacePermission::EDIT_PROJECT);
  const bool session_active = _session_recorder && _session_recorder->active();
  // Start and stop exclude each other. With edit permission exactly one of them is enabled,
  // depending on the recorder; without it both are off. A missing recorder counts as no active
  // session.
  start_session_action->setEnabled(can_edit && !session_active);
  stop_session_action->setEnabled(can_edit && session_active);
  _sync_view_menu_actions();
  for (const auto& [level, action] : interface_level_actions)
    action->setChecked(level == _interface_level);
}

// Disables both entries when there is no editor or the account may not edit, whatever the history
// holds.
void MainWindow::_refresh_history_actions() {
  if (!undo_action || !redo_action) return;
  const PatternCanvas* canvas = editor ? editor->canvas : nullptr;
  const bool can_edit = _has_workspace_permission(WorkspacePermission::EDIT_PROJECT);
  const bool vertex = canvas && canvas->can_undo_polygon_vertex();
  // A vertex of an unfinished polygon counts as something to undo even with an empty history. The
  // text then names the drawing point, because _on_undo() takes that vertex first.
  undo_action->setEnabled(can_edit && canvas && (vertex || canvas->can_undo()));
  undo_action->setText(vertex ? QStringLiteral("撤销上一绘制点(&U)") : QStringLiteral("撤销(&U)"));
  redo_action->setEnabled(can_edit && canvas && canvas->can_redo());
}

void MainWindow::_on_undo() {
  if (!editor) return;
  // While a polygon is being drawn, undo takes back its last point and stops there. Going on to
  // undo() would also revert a finished edit with the same key press.
  if (editor->canvas->undo_polygon_vertex()) {
    statusBar()->showMessage(QStringLiteral("已撤销多边形最后一个绘制点"));
    return;
  }
  // The message appears only if the canvas really undid something; with an empty history the key
  // has no visible effect.
  if (editor->canvas->undo()) statusBar()->showMessage(QStringLiteral("已撤销"));
}

void MainWindow::_on_redo() {
  if (editor && editor->canvas->redo()) statusBar()->showMessage(QStringLiteral("已重做"));
}

void MainWindow::_on_tool_shortcut(const QString& tool) {
  if (!editor) return;
  if (tabs->currentWidget() != editor) _navigate_to_page(QStringLiteral("pattern"));
  // Navigation may have been refused, so the page is checked a second time. The tool is switched
  // only when the editor is in view; otherwise the user would change a tool unseen.
  if (tabs->currentWidget() != editor) return;
  editor->_on_tool_clicked(tool);
}

void MainWindow::_on_escape() {
  if (!editor) return;
  // A running freehand session is finished first, and this key press does no more than that: the
  // selection stays. Only a further Escape reaches the steps below.
  if (editor->finish_freehand_session()) {
    statusBar()->showMessage(QStringLiteral("已完成连续自由手绘"));
    return;
  }
  PatternCanvas* canvas = editor->canvas;
  // With no session to finish, one press clears the selection and drops both a half-drawn polygon
  // and a half-drawn stroke.
  canvas->set_selected_index(std::nullopt);
  canvas->cancel_polygon_drawing();
  canvas->cancel_stroke_drawing();
}

void MainWindow::_trigger_editor_upload() {
  if (!editor) return;
  // Clicking a disabled button does nothing in Qt, which would leave the menu entry without any
  // response. The user is taken to the page and told the reason for five seconds instead.
  if (!editor->upload_btn->isEnabled()) {
    _navigate_to_page(QStringLiteral("pattern"));
    statusBar()->showMessage(QStringLiteral("当前不能上传；请先连接并确认 DMD 状态。"), 5000);
    return;
  }
  // Runs whatever is connected to the button, so menu and page share one upload path.
  editor->upload_btn->click();
}

void MainWindow::_trigger_sequence_run() {
  if (!sequence) return;
  // The same pattern as for the upload: a disabled run button leads to the sequence page and a
  // hint, an enabled one is clicked.
  if (!sequence->run_btn->isEnabled()) {
    _navigate_to_page(QStringLiteral("sequence"));
    statusBar()->showMessage(QStringLiteral("当前不能运行；请先添加序列帧并确认设备状态。"), 5000);
    return;
  }
  sequence->run_btn->click();
}

void MainWindow::_set_status_bar_visible(bool visible) { statusBar()->setVisible(visible); }

// ---- Configurable shortcuts ----

QString MainWindow::_shortcut_account_id() const {
  // Three cases end at "default": no collaboration page, no active account, and an account id that
  // is blank after trimming. They all share one set of shortcuts.
  if (collaboration) {
    if (const auto& account = collaboration->active_account()) {
      const QString id = QString::fromStdString(account->account_id).trimmed();
      if (!id.isEmpty()) return id;
    }
  }
  return QStringLiteral("default");
}

QString MainWindow::_shortcut_settings_key(const QString& command_id) const {
  // Prefix, account and command joined by slashes, for instance the prefix followed by
  // /default/file.save. Each account thus has its own values, and load and save must both build
  // the key here.
  return QString::fromLatin1(SHORTCUTS_SETTINGS_PREFIX) + QLatin1Char('/') +
         _shortcut_account_id() + QLatin1Char('/') + command_id;
}

std::map<QString, QString> MainWindow::_protected_shortcuts() const {
  // A hand-kept list of the fixed keys from _build_menu() with the names shown for them. It does
  // not read the actions, except for the quit key below.
  std::map<QString, QString> keys{
      {QStringLiteral("Escape"), QStringLiteral("取消选择 / 未完成绘制")},
      {QStringLiteral("Ctrl+."), QStringLiteral("停止 DMD 输出")},
      {QStringLiteral("F5"), QStringLiteral("刷新 / 连接 DLPC900")},
      {QStringLiteral("Ctrl+R"), QStringLiteral("编译并运行当前序列")},
      {QStringLiteral("V"), QStringLiteral("选择/移动工具")},
      {QStringLiteral("C"), QStringLiteral("圆工具")},
      {QStringLiteral("R"), QStringLiteral("矩形工具")},
      {QStringLiteral("P"), QStringLiteral("多边形工具")},
      {QStringLiteral("D"), QStringLiteral("单点工具")},
      {QStringLiteral("L"), QStringLiteral("线段工具")},
      {QStringLiteral("F"), QStringLiteral("自由手绘工具")},
  };
  if (quit_action) {
    // Only the first of the platform's quit keys is looked at. Where there is none the text is
    // empty, and no entry is added, since an empty key would stand for "no shortcut".
    const QString quit = normalized_sequence(quit_action->shortcut());
    if (!quit.isEmpty()) keys[quit] = QStringLiteral("退出软件");
  }
  return keys;
}

void MainWindow::_load_shortcuts_for_active_account() {
  // Before the menus exist there is nothing to assign. Afterwards every command in
  // SHORTCUT_DEFINITIONS needs an action in the map, because at() below throws for a missing one.
  if (_shortcut_actions.empty()) return;
  // A stored value that the preferences dialog would refuse would make a fixed key ambiguous, and
  // Qt then fires neither action (the stop key would silently stop working): such a value is not
  // applied, and stays stored as it is.
  const std::map<QString, QString> protected_keys =
      fold_protected_shortcuts(_protected_shortcuts());
  // One map for the whole loop, so that a key taken by an earlier command can count against a
  // later one. The order of the definitions then decides which of two equal values is kept.
  std::map<QString, QString> used;
  for (const ShortcutDefinition& definition : SHORTCUT_DEFINITIONS) {
    const QString command = QString::fromLatin1(definition.command_id);
    const QString key = _shortcut_settings_key(command);
    // Tests for the entry, not for its content. A stored empty value means the user removed the
    // shortcut and is respected; only a command never stored gets its default.
    const QString value = _settings->contains(key)
                              ? normalized_sequence(_settings->value(key).toString())
                              : QString::fromLatin1(definition.default_sequence);
    QAction* action = _shortcut_actions.at(command);
    const auto problem =
        shortcut_problem(value, protected_keys, used, QString::fromUtf8(definition.label));
    if (problem) {
      window_log().warning("Stored keyboard shortcut not applied: command=%s value=%s account=%s",
                           command.toStdString(), value.toStdString(),
                           _shortcut_account_id().toStdString());
      // Cleared rather than left alone: the action may still carry the key of the account that was
      // active before. The default is not used as a substitute.
      action->setShortcut(QKeySequence());
      continue;
    }
    action->setShortcut(portable(value));
  }
}

void MainWindow::_save_shortcuts_for_active_account(const std::map<QString, QString>& values) {
  for (const ShortcutDefinition& definition : SHORTCUT_DEFINITIONS) {
    const QString command = QString::fromLatin1(definition.command_id);
    const auto it = values.find(command);
    // A command missing from the values is stored as empty. At the next load that counts as "no
    // shortcut" and does not bring the default back.
    const QString value = it != values.end() ? normalized_sequence(it->second) : QString();
    _settings->setValue(_shortcut_settings_key(command), value);
    // Applies the value at once, so no restart or reload is needed. Unlike loading, an unknown
    // command is skipped here without an exception.
    if (const auto action = _shortcut_actions.find(command); action != _shortcut_actions.end())
      action->second->setShortcut(portable(value));
  }
  // Writes the settings out now instead of leaving it to Qt's own later moment.
  _settings->sync();
}

void MainWindow::_on_shortcut_preferences() {
  std::map<QString, QString> current;
  for (const ShortcutDefinition& definition : SHORTCUT_DEFINITIONS) {
    const QString command = QString::fromLatin1(definition.command_id);
    // Starts from the keys in force, not from the stored ones. A stored value that loading refused
    // is shown as empty, and accepting the dialog then overwrites it.
    current[command] = normalized_sequence(_shortcut_actions.at(command)->shortcut());
  }
  ShortcutPreferencesDialog dialog(current, _protected_shortcuts(), this);
  // Any result but Accepted leaves both the settings and the active keys untouched, since the
  // dialog works on the copy it was given.
  if (exec_dialog(dialog) != QDialog::Accepted) return;
  _save_shortcuts_for_active_account(dialog.shortcut_values());
  statusBar()->showMessage(QStringLiteral("当前本地账户的键盘快捷键已保存并立即生效。"), 5000);
}

}  // namespace dlpc900::gui
