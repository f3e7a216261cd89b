#pragma once
// The accounts page (page key "collaboration"): the signed-in local identity of the whole
// application, local accounts and their roles, shared experiment templates and the latest audit
// records.
//
// The identity held here is what the window's permission gate asks (`has_permission`). At start
// only the enabled session account of the current operating-system user can become active, since
// it needs no PIN; anything else needs a sign-in with its PIN. Every store call runs on the GUI
// thread; store failures are shown in a box and leave the page as it was, while an audit append
// that fails after a change went through is left to the application-wide handler.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/collaboration.hpp"
#include "dlpc900/gui/page.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace dlpc900::gui {

// The display name of the role (ROLE_LABELS).
QString role_label_text(WorkspaceRole role);

class CollaborationTab : public Page {
  Q_OBJECT

 public:
  explicit CollaborationTab(std::shared_ptr<CollaborationStore> store, QWidget* parent = nullptr);

  const std::optional<WorkspaceAccount>& active_account() const { return active_account_; }
  // With no active account every permission is refused.
  bool has_permission(WorkspacePermission permission) const;
  bool has_permission(std::string_view permission) const;
  void set_runtime_locked(bool locked);
  bool runtime_locked() const { return runtime_locked_; }
  // An absent path is stored as empty text.
  void set_current_project(const std::optional<QString>& path, bool dirty);
  // The window writes its own audit records through it.
  const std::shared_ptr<CollaborationStore>& store() const { return store_; }

  const std::vector<WorkspaceAccount>& accounts() const { return accounts_; }
  const std::vector<SharedExperimentTemplate>& templates() const { return templates_; }
  // The template selected in the list, or nothing.
  std::optional<SharedExperimentTemplate> selected_template() const;

  // Button slots (also reached by tests).
  void _on_switch_identity();
  void _on_add_account();
  void _on_toggle_account();
  void _on_publish_template();
  void _on_open_template();
  void _on_delete_template();
  void _refresh_templates();
  void _refresh_audit();

  // Identity row.
  QComboBox* identity_combo = nullptr;
  QLineEdit* pin_edit = nullptr;
  QPushButton* switch_btn = nullptr;
  QLabel* identity_badge = nullptr;
  // Accounts.
  QTableWidget* accounts_table = nullptr;
  QLineEdit* new_name_edit = nullptr;
  QComboBox* new_role_combo = nullptr;
  QLineEdit* new_pin_edit = nullptr;
  QPushButton* add_account_btn = nullptr;
  QPushButton* toggle_account_btn = nullptr;
  // Templates.
  QListWidget* template_list = nullptr;
  QLabel* template_details_label = nullptr;
  QLineEdit* template_name_edit = nullptr;
  QLineEdit* template_description_edit = nullptr;
  QPushButton* publish_btn = nullptr;
  QPushButton* open_template_btn = nullptr;
  QPushButton* delete_template_btn = nullptr;
  QPushButton* refresh_templates_btn = nullptr;
  QLabel* project_state_label = nullptr;
  // Audit.
  QPlainTextEdit* audit_view = nullptr;
  QPushButton* refresh_audit_btn = nullptr;
  QLabel* audit_path_label = nullptr;

 signals:
  void active_account_changed(const dlpc900::WorkspaceAccount& account);
  // `content` is the copy as its digest was verified; `path` only names it in messages.
  void template_open_requested(const QString& path, const QString& name, const QByteArray& content);

 private:
  void build_ui();
  void initialise();
  void refresh_accounts();
  // Reads the account list again; a failure is shown under `failure_title`.
  void reload_accounts(const QString& failure_title);
  void refresh_controls();
  void update_template_details();
  // Audits the refusal, then tells the operator.
  void refuse(const std::string& action, const QString& text);
  std::string acting_account_id() const;
  bool project_ready() const;

  std::shared_ptr<CollaborationStore> store_;
  std::vector<WorkspaceAccount> accounts_;
  std::vector<SharedExperimentTemplate> templates_;
  std::optional<WorkspaceAccount> active_account_;
  QString current_project_path_;
  bool current_project_dirty_ = false;
  bool runtime_locked_ = false;
  bool loaded_ = false;
};

}  // namespace dlpc900::gui
