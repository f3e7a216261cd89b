#pragma once
// The accounts page (page key "collaboration") with the account records, roles, permissions and
// the audit log it writes.
//
// Stand-in until the page lands: one enabled administrator is active (a test picks another role,
// or none, with `set_stub_identity`); `has_permission` follows the role table, and the store
// (dlpc900/collaboration.hpp) appends real lines to `collaboration-audit.jsonl`.

#include <QString>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dlpc900/collaboration.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

// The display name of the role (ROLE_LABELS).
QString role_label_text(WorkspaceRole role);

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
