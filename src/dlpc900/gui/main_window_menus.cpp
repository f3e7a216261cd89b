// MainWindow facet: the seven menus, their actions and the keyboard shortcuts.
// Declared and wired; filled by the look-and-navigation work.

#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::gui {

void MainWindow::_build_menu() {}
void MainWindow::_sync_view_menu_actions(int) {}
void MainWindow::_sync_menu_actions() {}
void MainWindow::_refresh_history_actions() {}
void MainWindow::_load_shortcuts_for_active_account() {}

}  // namespace dlpc900::gui
