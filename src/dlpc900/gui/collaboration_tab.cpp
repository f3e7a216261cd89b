#include "dlpc900/gui/collaboration_tab.hpp"

#include <mutex>

namespace dlpc900::gui {

namespace {
std::mutex g_identity_mutex;  // guards g_identity
std::optional<WorkspaceRole> g_identity = WorkspaceRole::ADMIN;
}  // namespace

QString role_label_text(WorkspaceRole role) {
  const std::string_view label = role_label(role);
  return QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
}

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
    active_account_ = WorkspaceAccount{.account_id = "windows-0000000000000000",
                                       .display_name = "Local Administrator",
                                       .role = *role,
                                       .enabled = true,
                                       .windows_session = true};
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
