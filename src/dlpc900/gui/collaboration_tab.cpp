#include "dlpc900/gui/collaboration_tab.hpp"

#include <mutex>

namespace dlpc900::gui {

namespace {
std::mutex g_identity_mutex;  // guards g_identity
std::optional<WorkspaceRole> g_identity = WorkspaceRole::ADMIN;
}  // namespace

void CollaborationTab::set_stub_identity(std::optional<WorkspaceRole> role) {
  std::lock_guard lock(g_identity_mutex);
  g_identity = role;
}

CollaborationTab::CollaborationTab(std::shared_ptr<CollaborationStore> store, QWidget* parent)
    : Page(parent), store_(std::move(store)) {
  std::optional<WorkspaceRole> role;
  {
    std::lock_guard lock(g_identity_mutex);
    role = g_identity;
  }
  if (role) {
    WorkspaceAccount account = bootstrap_windows_account();
    account.role = *role;
    active_account_ = account;
    emit active_account_changed(*active_account_);
  } else {
    setEnabled(false);
  }
}

bool CollaborationTab::has_permission(WorkspacePermission permission) const {
  return active_account_ && active_account_->has_permission(permission);
}

void CollaborationTab::set_runtime_locked(bool locked) { runtime_locked_ = locked; }

void CollaborationTab::set_current_project(const std::optional<QString>&, bool) {}

}  // namespace dlpc900::gui
