// MainWindow facet: the workspace permission gate, its audit records and the account run lock.

#include <QAction>
#include <QLabel>
#include <QScrollArea>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::gui {

// Ties what the window offers to the active workspace account and tells the account layer when a
// run is in progress. Actions pass through `_require_workspace_permission`, which audits and
// explains a refusal. An account change repaints the badge, then re-derives the enabled state of
// menus and pages, and from there the runtime lock. Everything hangs on `collaboration`: while it
// is null, permission checks pass and the audit and lock steps do nothing.
bool MainWindow::_has_workspace_permission(WorkspacePermission permission) const {
  // Only while the window is being built, before any input is processed.
  if (!collaboration) return true;
  return collaboration->has_permission(permission);
}

void MainWindow::_record_workspace_audit(const QString& action, const QString& outcome,
                                         const std::optional<support::Map>& details) {
  if (!collaboration) return;
  const auto& account = collaboration->active_account();
  try {
    collaboration->store()->record_audit(account ? account->account_id : "unknown",
                                         action.toStdString(), outcome.toStdString(),
                                         details.value_or(support::Map{}));
  } catch (const OSError&) {
    // Only `OSError` is absorbed, so a record that cannot be written does not stop the action
    // being audited; other exceptions reach the caller.
    window_log().exception("Could not append collaboration audit record");
  }
}

// A false result means the user has already been told, so callers such as `_load_project_from`
// simply return. A granted permission leaves no record here; a caller that wants one writes it
// itself, as the shared template path does with "accepted".
bool MainWindow::_require_workspace_permission(WorkspacePermission permission,
                                               const QString& action) {
  if (_has_workspace_permission(permission)) return true;
  _record_workspace_audit(action, QStringLiteral("rejected"),
                          support::Map{{"permission", std::string(permission_value(permission))}});
  warning(this, QStringLiteral("权限不足"),
          QStringLiteral("当前身份没有“") + action + QStringLiteral("”权限。请切换到适当角色。"));
  return false;
}

void MainWindow::_on_active_account_changed(const WorkspaceAccount& account) {
  if (header_user_badge)
    header_user_badge->setText(QString::fromStdString(account.display_name) +
                               QStringLiteral(" · ") + role_label_text(account.role));
  _load_shortcuts_for_active_account();
  _apply_collaboration_permissions();
  // Runs after the permission pass, which may just have stopped the remote server.
  _refresh_remote_snapshot();
}

void MainWindow::_apply_collaboration_permissions() {
  if (!collaboration) return;
  const auto& account = collaboration->active_account();
  if (account && header_user_badge)
    header_user_badge->setText(QString::fromStdString(account->display_name) +
                               QStringLiteral(" · ") + role_label_text(account->role));
  const bool can_view = _has_workspace_permission(WorkspacePermission::VIEW_PROJECT);
  const bool can_edit = _has_workspace_permission(WorkspacePermission::EDIT_PROJECT);
  const bool can_maintain = _has_workspace_permission(WorkspacePermission::MAINTENANCE);
  const bool can_remote = _has_workspace_permission(WorkspacePermission::REMOTE_CONTROL);

  if (open_action) open_action->setEnabled(can_view);
  for (QAction* action : {new_action, save_action, save_as_action})
    if (action) action->setEnabled(can_edit);
  // Each page is switched as a whole: Qt disables the children with their parent, and on
  // re-enabling leaves off those that were disabled individually.
  for (QWidget* page : std::initializer_list<QWidget*>{
           editor, sequence, triggers, optics, registration, fluorescence, closed_loop,
           workflow_editor, waveforms, integrations, safety})
    if (page) page->setEnabled(can_edit);
  if (burn_scroll) burn_scroll->setEnabled(can_maintain);
  if (remote_control) {
    remote_control->setEnabled(can_remote);
    // Disabling the page only blocks its widgets, so a running server has to be stopped
    // explicitly. This must precede the lock refresh below, which counts a running server as a
    // reason to lock.
    if (!can_remote && remote_control->running()) remote_control->stop_server();
  }
  _refresh_history_actions();
  _set_dmd_controls_enabled(!_is_device_busy());
  _refresh_collaboration_runtime_lock();
  _sync_menu_actions();
}

// The lock is recomputed from current state, not toggled, so it has to be called again after any
// of these inputs changes. A quiet READY window with the Standby latch set is locked; plain Idle
// with nothing else active is not.
void MainWindow::_refresh_collaboration_runtime_lock() {
  if (!collaboration) return;
  const domain::DeviceState state = _state_machine.state();
  // Supervision counts as running: after a Stop the board did not confirm it may still project.
  const bool locked = _is_device_busy() || state == domain::DeviceState::RUNNING ||
                      state == domain::DeviceState::PAUSED || _standby_latched ||
                      _normal_recovery_pending || (remote_control && remote_control->running()) ||
                      (safety && safety->supervision_on());
  collaboration->set_runtime_locked(locked);
}

}  // namespace dlpc900::gui
