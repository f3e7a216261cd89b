#pragma once
// The accounts page (page key "collaboration") with the account records, roles, permissions and
// the audit log it writes.
//
// Stand-in until the accounts work lands: one enabled administrator is active (a test picks
// another role, or none, with `set_stub_identity`); `has_permission` follows the role table, and
// `record_audit` appends real lines to `collaboration-audit.jsonl`. The record types carry the
// names the window and the services use.

#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

enum class WorkspaceRole { VIEWER, OPERATOR, ADMIN };

enum class WorkspacePermission {
  VIEW_PROJECT,
  EDIT_PROJECT,
  RUN_DEVICE,
  EXPORT_DATA,
  MANAGE_TEMPLATES,
  MANAGE_USERS,
  MAINTENANCE,
  REMOTE_CONTROL,
};

// Stored values: "viewer" ... and "view_project" ...
std::string_view workspace_role_value(WorkspaceRole role);
std::string_view workspace_permission_value(WorkspacePermission permission);
// The fixed role-to-permission table.
bool role_has_permission(WorkspaceRole role, WorkspacePermission permission);

struct WorkspaceAccount {
  std::string account_id;
  std::string display_name;
  WorkspaceRole role = WorkspaceRole::VIEWER;
  bool enabled = true;
  bool windows_session = false;

  // Enabled and granted by the role.
  bool has_permission(WorkspacePermission permission) const;
};

class CollaborationStore {
 public:
  explicit CollaborationStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path audit_path() const { return root_ / "collaboration-audit.jsonl"; }

  // Appends one JSON line with sorted keys: account_id (first 128 characters), action (128),
  // details (at most 40 entries; keys naming pins, salts, tokens, secrets, passwords or verifiers
  // dropped; other than booleans, numbers and null as text of at most 500 characters), outcome
  // (32), timestamp. Creates the root when missing; file errors raise OSError.
  void record_audit(const std::string& account_id, const std::string& action,
                    const std::string& outcome,
                    const std::optional<support::Map>& details = std::nullopt) const;

 private:
  std::filesystem::path root_;
};

}  // namespace dlpc900

namespace dlpc900::gui {

// Display names of the roles.
QString role_label(WorkspaceRole role);

class CollaborationTab : public Page {
  Q_OBJECT

 public:
  explicit CollaborationTab(std::shared_ptr<CollaborationStore> store, QWidget* parent = nullptr);

  // The identity that the next stand-in pages start with: a role, or none for no active account.
  // Process-wide, for tests; an administrator by default.
  static void set_stub_identity(std::optional<WorkspaceRole> role);

  const std::optional<WorkspaceAccount>& active_account() const { return active_account_; }
  bool has_permission(WorkspacePermission permission) const;
  void set_runtime_locked(bool locked);
  bool runtime_locked() const { return runtime_locked_; }
  void set_current_project(const std::optional<QString>& path, bool dirty);
  const std::shared_ptr<CollaborationStore>& store() const { return store_; }

 signals:
  void active_account_changed(const dlpc900::WorkspaceAccount& account);
  void template_open_requested(const QString& path, const QString& name);

 private:
  std::shared_ptr<CollaborationStore> store_;
  std::optional<WorkspaceAccount> active_account_;
  bool runtime_locked_ = false;
};

}  // namespace dlpc900::gui
