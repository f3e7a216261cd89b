#include "dlpc900/gui/collaboration_tab.hpp"

#include <cctype>
#include <fstream>
#include <mutex>

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/support/json.hpp"

namespace dlpc900 {

namespace {

// The first `limit` code points of UTF-8 text.
std::string prefix(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

bool blocked_key(const std::string& key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* fragment : {"pin", "salt", "token", "secret", "password", "verifier"})
    if (lower.find(fragment) != std::string::npos) return true;
  return false;
}

support::Map sanitized(const support::Map& details) {
  support::Map out;
  for (const auto& [key, value] : details) {
    if (out.size() == 40) break;
    const std::string name = support::py_str(key);
    if (blocked_key(name)) continue;
    if (value.is_null() || value.is_bool() || value.is_number()) {
      out.set(name, value);
    } else if (value.is_text()) {
      out.set(name, prefix(value.as_text(), 500));
    } else {
      out.set(name, prefix(support::dump_json(value, {.ensure_ascii = false}), 500));
    }
  }
  return out;
}

}  // namespace

std::string_view workspace_role_value(WorkspaceRole role) {
  switch (role) {
    case WorkspaceRole::VIEWER:
      return "viewer";
    case WorkspaceRole::OPERATOR:
      return "operator";
    case WorkspaceRole::ADMIN:
      return "admin";
  }
  return "viewer";
}

std::string_view workspace_permission_value(WorkspacePermission permission) {
  switch (permission) {
    case WorkspacePermission::VIEW_PROJECT:
      return "view_project";
    case WorkspacePermission::EDIT_PROJECT:
      return "edit_project";
    case WorkspacePermission::RUN_DEVICE:
      return "run_device";
    case WorkspacePermission::EXPORT_DATA:
      return "export_data";
    case WorkspacePermission::MANAGE_TEMPLATES:
      return "manage_templates";
    case WorkspacePermission::MANAGE_USERS:
      return "manage_users";
    case WorkspacePermission::MAINTENANCE:
      return "maintenance";
    case WorkspacePermission::REMOTE_CONTROL:
      return "remote_control";
  }
  return "";
}

bool role_has_permission(WorkspaceRole role, WorkspacePermission permission) {
  using P = WorkspacePermission;
  switch (role) {
    case WorkspaceRole::ADMIN:
      return true;
    case WorkspaceRole::OPERATOR:
      return permission == P::VIEW_PROJECT || permission == P::EDIT_PROJECT ||
             permission == P::RUN_DEVICE || permission == P::EXPORT_DATA ||
             permission == P::MANAGE_TEMPLATES;
    case WorkspaceRole::VIEWER:
      return permission == P::VIEW_PROJECT || permission == P::EXPORT_DATA;
  }
  return false;
}

bool WorkspaceAccount::has_permission(WorkspacePermission permission) const {
  return enabled && role_has_permission(role, permission);
}

CollaborationStore::CollaborationStore(std::filesystem::path root) : root_(std::move(root)) {}

void CollaborationStore::record_audit(const std::string& account_id, const std::string& action,
                                      const std::string& outcome,
                                      const std::optional<support::Map>& details) const {
  support::Map record{
      {"account_id", prefix(account_id, 128)},
      {"action", prefix(action, 128)},
      {"details", details ? support::Value(sanitized(*details)) : support::Value()},
      {"outcome", prefix(outcome, 32)},
      {"timestamp", _local_iso_now()},
  };
  const std::string line =
      support::dump_json(record, {.sort_keys = true, .ensure_ascii = false}) + "\n";
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  if (error)
    throw OSError("Could not create " + root_.string() + ": " + error.message(), error.value());
  std::ofstream out(audit_path(), std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  if (!out) throw OSError("Could not append to " + audit_path().string());
}

}  // namespace dlpc900

namespace dlpc900::gui {

namespace {
std::mutex g_identity_mutex;  // guards g_identity
std::optional<WorkspaceRole> g_identity = WorkspaceRole::ADMIN;
}  // namespace

QString role_label(WorkspaceRole role) {
  switch (role) {
    case WorkspaceRole::VIEWER:
      return QStringLiteral("只读观察员");
    case WorkspaceRole::OPERATOR:
      return QStringLiteral("实验操作员");
    case WorkspaceRole::ADMIN:
      return QStringLiteral("实验室管理员");
  }
  return {};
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
