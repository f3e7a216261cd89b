/*
 * Shows the local accounts, the shared experiment templates and the audit log held by one store,
 * and carries out the user's changes to them. Construction builds the widgets, loads the accounts
 * and takes on the enabled account that matches the operating system session; permissions are
 * asked of that active account. Handlers that change accounts or templates check the permission,
 * call the store, write an audit record and then reread the lists. `accounts_` and `templates_`
 * run row for row with their widgets, so a row number is also an index. Identity changes and
 * opened templates leave the page as signals.
 */
#include "dlpc900/gui/collaboration_tab.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/session_user.hpp"

namespace dlpc900::gui {

namespace {

// The directory services the operating system's sign-in does not replace.
#ifdef Q_OS_WIN
const char* const DIRECTORY_SERVICES = " Windows 域、LDAP 或云端身份系统";
#else
const char* const DIRECTORY_SERVICES = "操作系统域账户、LDAP 或云端身份系统";
#endif

// Passes the length explicitly because a string_view need not end in a null byte. The bytes are
// read as UTF-8, which the Chinese labels need.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* make_note(const QString& text, const QString& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
  return label;
}

QPushButton* make_button(const QString& text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QLatin1String(name));
  return button;
}

// The echo mode hides what is typed, and the limit of 64 agrees with the upper end of the "4～64"
// hint on the new-account field. The lower end is not checked by the field itself.
QLineEdit* make_pin_field(const char* name, const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QLatin1String(name));
  field->setEchoMode(QLineEdit::Password);
  limit_characters(field, 64);
  field->setPlaceholderText(placeholder);
  return field;
}

// A record's field as plain text; absent fields are empty.
QString field_text(const support::Map& record, std::string_view key) {
  const support::Value* value = record.find(key);
  return value ? QString::fromStdString(support::py_str(*value)) : QString();
}

// "key=value" pairs sorted by key; details that are not a mapping read "{}".
QString details_text(const support::Map& record) {
  const support::Value* details = record.find("details");
  // A missing or non-mapping value gives "{}", whereas an empty mapping passes this test and gives
  // an empty string.
  if (!details || !details->is_map()) return QStringLiteral("{}");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : details->as_map())
    pairs.emplace_back(support::py_str(key), support::py_str(value));
  // Sorting makes the text independent of the mapping's own order: {b: 2, a: 1} reads "a=1, b=2".
  // Two keys with the same text fall back to the order of their values.
  std::sort(pairs.begin(), pairs.end());
  QStringList parts;
  for (const auto& [key, value] : pairs)
    parts << QString::fromStdString(key) + QLatin1Char('=') + QString::fromStdString(value);
  return parts.join(QStringLiteral(", "));
}

QString error_text(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

QString role_label_text(WorkspaceRole role) { return qs(role_label(role)); }

// `store_` has to be set and non-null before the body runs, since `build_ui` already asks it for
// the audit path. `initialise` fills widgets that `build_ui` creates, so the two calls cannot be
// swapped.
CollaborationTab::CollaborationTab(std::shared_ptr<CollaborationStore> store, QWidget* parent)
    : Page(parent), store_(std::move(store)) {
  build_ui();
  initialise();
}

void CollaborationTab::build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("collaboration_scroll"));
  // With a resizable content widget the page fills a tall window, while the minimum height of 720
  // set below makes a shorter one scroll instead of squashing the groups. The width follows the
  // viewport, so the horizontal bar is switched off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  content->setMinimumHeight(720);
  auto* layout = new QVBoxLayout(content);
  scroll->setWidget(content);

  layout->addWidget(make_note(
      QStringLiteral("本页提供本机实验室账户、角色权限、不可变项目模板副本和审计记录。它不替代") +
          QString::fromUtf8(DIRECTORY_SERVICES) + QStringLiteral("。"),
      QStringLiteral("#486581"), content));

  // Identity.
  auto* identity_box = new QGroupBox(QStringLiteral("当前操作身份"), content);
  auto* identity_row = new QHBoxLayout(identity_box);
  identity_row->addWidget(new QLabel(QStringLiteral("账户"), identity_box));
  identity_combo = new QComboBox(identity_box);
  identity_combo->setObjectName(QStringLiteral("collaboration_identity_combo"));
  identity_combo->setMinimumWidth(260);
  identity_row->addWidget(identity_combo);
  identity_row->addWidget(new QLabel(QStringLiteral("PIN"), identity_box));
  // The placeholder tells the user that the account tied to the operating system session is used
  // with an empty PIN.
  pin_edit = make_pin_field("collaboration_pin_edit",
                            qs(SESSION_SIGN_IN) + QStringLiteral("账户留空"), identity_box);
  pin_edit->setMinimumWidth(180);
  identity_row->addWidget(pin_edit);
  switch_btn = make_button(QStringLiteral("切换身份"), "collaboration_switch_btn", identity_box);
  identity_row->addWidget(switch_btn);
  identity_badge = new QLabel(QStringLiteral("未加载"), identity_box);
  identity_badge->setObjectName(QStringLiteral("collaboration_identity_badge"));
  identity_badge->setProperty("role", QStringLiteral("badge"));
  identity_row->addWidget(identity_badge);
  identity_row->addStretch(1);
  layout->addWidget(identity_box);

  auto* splitter = new QSplitter(Qt::Horizontal, content);
  splitter->setObjectName(QStringLiteral("collaboration_splitter"));
  splitter->setMinimumHeight(300);
  splitter->setChildrenCollapsible(false);
  layout->addWidget(splitter, 1);

  // Accounts.
  auto* accounts_box = new QGroupBox(QStringLiteral("本地账户与角色"), splitter);
  auto* accounts_layout = new QVBoxLayout(accounts_box);
  accounts_table = new QTableWidget(0, 4, accounts_box);
  accounts_table->setObjectName(QStringLiteral("collaboration_accounts_table"));
  accounts_table->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("角色"),
                                             QStringLiteral("状态"), QStringLiteral("认证")});
  accounts_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  accounts_table->setSelectionMode(QAbstractItemView::SingleSelection);
  accounts_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  accounts_table->verticalHeader()->setVisible(false);
  accounts_table->horizontalHeader()->setStretchLastSection(true);
  accounts_table->setMinimumHeight(105);
  accounts_layout->addWidget(accounts_table, 1);
  auto* account_form = new QFormLayout();
  new_name_edit = new QLineEdit(accounts_box);
  new_name_edit->setObjectName(QStringLiteral("collaboration_new_name_edit"));
  limit_characters(new_name_edit, 80);
  new_name_edit->setPlaceholderText(QStringLiteral("例如：实验员 A"));
  account_form->addRow(QStringLiteral("新账户名称"), new_name_edit);
  new_role_combo = new QComboBox(accounts_box);
  new_role_combo->setObjectName(QStringLiteral("collaboration_new_role_combo"));
  // Each item shows the translated label but carries the role's stored value as data;
  // `_on_add_account` parses that data, so labels can change freely. The operator comes first and
  // is preselected, so creating an administrator takes a deliberate choice.
  for (WorkspaceRole role : {WorkspaceRole::OPERATOR, WorkspaceRole::VIEWER, WorkspaceRole::ADMIN})
    new_role_combo->addItem(role_label_text(role), qs(role_value(role)));
  new_role_combo->setCurrentIndex(0);
  account_form->addRow(QStringLiteral("角色"), new_role_combo);
  new_pin_edit =
      make_pin_field("collaboration_new_pin_edit", QStringLiteral("4～64 个字符"), accounts_box);
  account_form->addRow(QStringLiteral("PIN"), new_pin_edit);
  accounts_layout->addLayout(account_form);
  auto* account_buttons = new QHBoxLayout();
  add_account_btn =
      make_button(QStringLiteral("+ 新建账户"), "collaboration_add_account_btn", accounts_box);
  toggle_account_btn = make_button(QStringLiteral("停用 / 启用选中账户"),
                                   "collaboration_toggle_account_btn", accounts_box);
  account_buttons->addWidget(add_account_btn);
  account_buttons->addWidget(toggle_account_btn);
  account_buttons->addStretch(1);
  accounts_layout->addLayout(account_buttons);
  accounts_layout->addWidget(
      make_note(QStringLiteral("只读观察员不能编辑项目或操作 DMD；实验操作员可设计、运行和发布模板"
                               "；管理员额外管理账户、维护功能和远程控制。"),
                QStringLiteral("#486581"), accounts_box));
  splitter->addWidget(accounts_box);

  // Templates.
  auto* templates_box = new QGroupBox(QStringLiteral("共享实验模板（本机实验室库）"), splitter);
  auto* templates_layout = new QVBoxLayout(templates_box);
  template_list = new QListWidget(templates_box);
  template_list->setObjectName(QStringLiteral("collaboration_template_list"));
  template_list->setMinimumHeight(90);
  templates_layout->addWidget(template_list, 1);
  template_details_label = new QLabel(QStringLiteral("尚无模板"), templates_box);
  template_details_label->setObjectName(QStringLiteral("collaboration_template_details"));
  template_details_label->setWordWrap(true);
  template_details_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  templates_layout->addWidget(template_details_label);
  auto* template_form = new QFormLayout();
  template_name_edit = new QLineEdit(templates_box);
  template_name_edit->setObjectName(QStringLiteral("collaboration_template_name_edit"));
  limit_characters(template_name_edit, 120);
  template_name_edit->setPlaceholderText(QStringLiteral("例如：四帧蓝光基线协议"));
  template_form->addRow(QStringLiteral("模板名称"), template_name_edit);
  template_description_edit = new QLineEdit(templates_box);
  template_description_edit->setObjectName(
      QStringLiteral("collaboration_template_description_edit"));
  limit_characters(template_description_edit, 2000);
  template_description_edit->setPlaceholderText(QStringLiteral("样品、物镜、波长和验收条件"));
  template_form->addRow(QStringLiteral("说明"), template_description_edit);
  templates_layout->addLayout(template_form);
  auto* template_buttons = new QHBoxLayout();
  publish_btn = make_button(QStringLiteral("发布当前已保存项目副本"), "collaboration_publish_btn",
                            templates_box);
  open_template_btn = make_button(QStringLiteral("从选中模板新建"),
                                  "collaboration_open_template_btn", templates_box);
  delete_template_btn = make_button(QStringLiteral("删除选中模板"),
                                    "collaboration_delete_template_btn", templates_box);
  delete_template_btn->setProperty("variant", QStringLiteral("danger"));
  refresh_templates_btn =
      make_button(QStringLiteral("刷新"), "collaboration_refresh_templates_btn", templates_box);
  for (QPushButton* button :
       {publish_btn, open_template_btn, delete_template_btn, refresh_templates_btn})
    template_buttons->addWidget(button);
  template_buttons->addStretch(1);
  templates_layout->addLayout(template_buttons);
  project_state_label = make_note(QString(), QStringLiteral("#8a5a00"), templates_box);
  project_state_label->setObjectName(QStringLiteral("collaboration_project_state"));
  templates_layout->addWidget(project_state_label);
  splitter->addWidget(templates_box);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);
  // Room for the four account columns at the window's usual width.
  splitter->setSizes({420, 780});

  // Audit.
  auto* audit_box =
      new QGroupBox(QStringLiteral("最近审计记录（不记录 PIN、Token 或图像数据）"), content);
  audit_box->setMinimumHeight(165);
  auto* audit_layout = new QVBoxLayout(audit_box);
  audit_view = new QPlainTextEdit(audit_box);
  audit_view->setObjectName(QStringLiteral("collaboration_audit_view"));
  audit_view->setReadOnly(true);
  audit_view->setMinimumHeight(90);
  audit_layout->addWidget(audit_view, 1);
  auto* audit_row = new QHBoxLayout();
  refresh_audit_btn =
      make_button(QStringLiteral("刷新审计"), "collaboration_refresh_audit_btn", audit_box);
  audit_row->addWidget(refresh_audit_btn);
  audit_path_label = new QLabel(QString::fromStdString(store_->audit_path().string()), audit_box);
  audit_path_label->setObjectName(QStringLiteral("collaboration_audit_path"));
  audit_path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  audit_row->addWidget(audit_path_label, 1);
  audit_layout->addLayout(audit_row);
  layout->addWidget(audit_box);

  connect(switch_btn, &QPushButton::clicked, this, &CollaborationTab::_on_switch_identity);
  connect(add_account_btn, &QPushButton::clicked, this, &CollaborationTab::_on_add_account);
  connect(toggle_account_btn, &QPushButton::clicked, this, &CollaborationTab::_on_toggle_account);
  connect(publish_btn, &QPushButton::clicked, this, &CollaborationTab::_on_publish_template);
  connect(open_template_btn, &QPushButton::clicked, this, &CollaborationTab::_on_open_template);
  connect(delete_template_btn, &QPushButton::clicked, this, &CollaborationTab::_on_delete_template);
  connect(refresh_templates_btn, &QPushButton::clicked, this,
          &CollaborationTab::_refresh_templates);
  connect(refresh_audit_btn, &QPushButton::clicked, this, &CollaborationTab::_refresh_audit);
  // A new selection changes both the details text and whether the open and delete buttons may be
  // used. `_refresh_templates` blocks this signal while it rebuilds the list and makes the same
  // two calls itself.
  connect(template_list, &QListWidget::currentRowChanged, this, [this] {
    update_template_details();
    refresh_controls();
  });
}

// Runs once, from the constructor. On failure `loaded_` stays false and the whole page is
// disabled, which also turns later `refresh_controls` calls into no-ops.
void CollaborationTab::initialise() {
  try {
    accounts_ = store_->ensure_initialized();
    const std::string session_id = session_account_id();
    for (const WorkspaceAccount& account : accounts_) {
      // All three conditions must hold: a disabled account is not taken on even if its id matches
      // the session. Without a match there is no active account, every permission query answers
      // false, and the user has to sign in through the identity box.
      if (account.enabled && account.windows_session && account.account_id == session_id) {
        active_account_ = account;
        break;
      }
    }
  } catch (const Error& error) {
    accounts_.clear();
    active_account_.reset();
    critical(this, QStringLiteral("协作数据加载失败"), error_text(error));
    setEnabled(false);
    return;
  }
  // Has to come before the refresh calls, because each path through `refresh_controls` returns at
  // once while this is false.
  loaded_ = true;
  refresh_accounts();
  _refresh_templates();
  _refresh_audit();
  refresh_controls();
  // This is emitted while the constructor is still running, so a receiver connected afterwards
  // does not get this first signal and has to ask for the active account itself.
  if (active_account_) emit active_account_changed(*active_account_);
}

// Without an active account the answer is false, so callers need no separate check for a missing
// identity.
bool CollaborationTab::has_permission(WorkspacePermission permission) const {
  return active_account_ && active_account_->has_permission(permission);
}

bool CollaborationTab::has_permission(std::string_view permission) const {
  return active_account_ && active_account_->has_permission(permission);
}

// The flag is stored even when the page failed to load. While it is set, switching identity and
// opening a template are disabled; managing accounts and publishing do not depend on it.
void CollaborationTab::set_runtime_locked(bool locked) {
  runtime_locked_ = locked;
  refresh_controls();
}

// An absent path is stored as an empty string, which the rest of the page reads as "never saved".
void CollaborationTab::set_current_project(const std::optional<QString>& path, bool dirty) {
  current_project_path_ = path.value_or(QString());
  current_project_dirty_ = dirty;
  refresh_controls();
}

// Returns a copy, so the result outlives a reload of `templates_`. The range check covers both no
// selection (row -1) and the moment in `_refresh_templates` when the vector is already replaced
// but the list widget still shows the old rows.
std::optional<SharedExperimentTemplate> CollaborationTab::selected_template() const {
  const int row = template_list->currentRow();
  if (row < 0 || row >= static_cast<int>(templates_.size())) return std::nullopt;
  return templates_[static_cast<std::size_t>(row)];
}

// Audit records need an actor even when nobody is signed in; a refused action is then logged under
// "unknown".
std::string CollaborationTab::acting_account_id() const {
  return active_account_ ? active_account_->account_id : "unknown";
}

// Publishing takes the file on disk, so the project must have a path, hold no unsaved edits and
// exist as a regular file. The error_code overload turns a failed file query into false instead of
// an exception.
bool CollaborationTab::project_ready() const {
  if (current_project_path_.isEmpty() || current_project_dirty_) return false;
  std::error_code ignored;
  return std::filesystem::is_regular_file(current_project_path_.toStdString(), ignored);
}

void CollaborationTab::refresh_accounts() {
  {
    // Clearing and refilling the combo moves its current index several times; the blocker keeps
    // those intermediate values from being announced.
    const QSignalBlocker blocker(identity_combo);
    identity_combo->clear();
    for (const WorkspaceAccount& account : accounts_) {
      QString text = QString::fromStdString(account.display_name) + QStringLiteral(" · ") +
                     role_label_text(account.role);
      if (!account.enabled) text += QStringLiteral(" · 已停用");
      identity_combo->addItem(text, QString::fromStdString(account.account_id));
    }
  }
  // Dropping to zero rows first deletes the old items and the selection, so nothing from a longer
  // or differently ordered list remains.
  accounts_table->setRowCount(0);
  accounts_table->setRowCount(static_cast<int>(accounts_.size()));
  int active_row = -1;
  // Rows follow the order of `accounts_`, and so do the combo entries. `_on_toggle_account` uses
  // the row as an index, so turning on sorting in this table would make it act on the wrong
  // account.
  for (int row = 0; row < static_cast<int>(accounts_.size()); ++row) {
    const WorkspaceAccount& account = accounts_[static_cast<std::size_t>(row)];
    const QString id = QString::fromStdString(account.account_id);
    const QString cells[] = {QString::fromStdString(account.display_name),
                             role_label_text(account.role),
                             account.enabled ? QStringLiteral("启用") : QStringLiteral("停用"),
                             account.windows_session ? qs(SESSION_SIGN_IN) : QStringLiteral("PIN")};
    for (int column = 0; column < 4; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      item->setData(Qt::UserRole, id);
      accounts_table->setItem(row, column, item);
    }
    if (active_account_ && account.account_id == active_account_->account_id) active_row = row;
  }
  // Puts the combo and the table back on the active account after every rebuild. If that account
  // is not in the list, or nobody is signed in, the table keeps no selection.
  if (active_row >= 0) {
    const QSignalBlocker blocker(identity_combo);
    identity_combo->setCurrentIndex(active_row);
    accounts_table->selectRow(active_row);
  }
  accounts_table->resizeColumnsToContents();
  refresh_controls();
}

void CollaborationTab::reload_accounts(const QString& failure_title) {
  try {
    // The member is assigned only once the load has succeeded, so on an error the old list and the
    // table built from it still agree. `active_account_` is a separate copy and is not updated
    // here.
    accounts_ = store_->load_accounts();
  } catch (const Error& error) {
    warning(this, failure_title, error_text(error));
    return;
  }
  refresh_accounts();
}

void CollaborationTab::_refresh_templates() {
  // Must be taken before `templates_` is replaced, because the current row is looked up in that
  // vector. The id it holds lets the same template be selected again even if its row has moved.
  const std::optional<SharedExperimentTemplate> previous = selected_template();
  try {
    templates_ = store_->list_templates();
  } catch (const Error& error) {
    templates_.clear();
    warning(this, QStringLiteral("模板读取失败"), error_text(error));
  }
  const QSignalBlocker blocker(template_list);
  template_list->clear();
  // Starts at the first row, or -1 for an empty list. With three templates and the earlier one now
  // in row 2 the loop ends with 2; if it was deleted, the selection falls back to row 0.
  int selected = templates_.empty() ? -1 : 0;
  for (int row = 0; row < static_cast<int>(templates_.size()); ++row) {
    const SharedExperimentTemplate& entry = templates_[static_cast<std::size_t>(row)];
    auto* item =
        new QListWidgetItem(QString::fromStdString(entry.name) + QStringLiteral(" · ") +
                                QString::fromStdString(entry.created_at).left(10) +
                                QStringLiteral(" · ") + QString::fromStdString(entry.created_by),
                            template_list);
    item->setData(Qt::UserRole, QString::fromStdString(entry.template_id));
    if (previous && entry.template_id == previous->template_id) selected = row;
  }
  template_list->setCurrentRow(selected);
  // The selection was set with signals blocked, so the details and the buttons have to be brought
  // up to date by hand.
  update_template_details();
  refresh_controls();
}

void CollaborationTab::update_template_details() {
  const std::optional<SharedExperimentTemplate> entry = selected_template();
  if (!entry) {
    template_details_label->setText(QStringLiteral("尚无模板"));
    return;
  }
  const QString description = entry->description.empty()
                                  ? QStringLiteral("无说明")
                                  : QString::fromStdString(entry->description);
  template_details_label->setText(
      description + QStringLiteral("\nSHA-256 ") + QString::fromStdString(entry->sha256) +
      QStringLiteral("\n模板文件：") + QString::fromStdString(entry->project_file));
}

void CollaborationTab::_refresh_audit() {
  std::vector<support::Map> records;
  try {
    records = store_->read_recent_audit(200);
  } catch (const Error& error) {
    // The error goes into the view instead of a dialog. This method also runs after most user
    // actions, and a dialog here would interrupt each of them or stack on their own messages.
    audit_view->setPlainText(QStringLiteral("审计日志读取失败：") + error_text(error));
    return;
  }
  QStringList lines;
  // Walks the records backwards, so the last one the store returned stands on the top line.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    lines << QStringList{field_text(*it, "timestamp"), field_text(*it, "account_id"),
                         field_text(*it, "action"), field_text(*it, "outcome"), details_text(*it)}
                 .join(QStringLiteral(" · "));
  }
  audit_view->setPlainText(lines.join(QLatin1Char('\n')));
}

void CollaborationTab::refresh_controls() {
  // The setters can be called on a page that failed to load; its widgets then stay as they are.
  if (!loaded_) return;
  identity_badge->setText(active_account_
                              ? QString::fromStdString(active_account_->display_name) +
                                    QStringLiteral(" · ") + role_label_text(active_account_->role)
                              : QStringLiteral("无有效身份"));
  const bool manage_users = has_permission(WorkspacePermission::MANAGE_USERS);
  const bool manage_templates = has_permission(WorkspacePermission::MANAGE_TEMPLATES);
  const bool view_project = has_permission(WorkspacePermission::VIEW_PROJECT);
  // The list type is spelled out because the pointers have different widget types and the compiler
  // could not deduce a common one.
  for (QWidget* widget : std::initializer_list<QWidget*>{
           add_account_btn, toggle_account_btn, new_name_edit, new_role_combo, new_pin_edit})
    widget->setEnabled(manage_users);
  for (QWidget* widget : std::initializer_list<QWidget*>{identity_combo, pin_edit, switch_btn})
    widget->setEnabled(!runtime_locked_);
  // Only the state of the button at this moment is decided here. The file can disappear afterwards
  // without a refresh, which is why `_on_publish_template` asks `project_ready` again.
  publish_btn->setEnabled(manage_templates && project_ready());
  template_name_edit->setEnabled(manage_templates);
  template_description_edit->setEnabled(manage_templates);
  const bool selected = selected_template().has_value();
  open_template_btn->setEnabled(selected && view_project && !runtime_locked_);
  // Deleting needs the right to manage users, not just templates, so someone who may publish a
  // template cannot necessarily remove one. `_on_delete_template` tests the same permission.
  delete_template_btn->setEnabled(selected && manage_users);
  if (current_project_path_.isEmpty()) {
    project_state_label->setText(QStringLiteral("当前项目尚未保存，不能发布模板。"));
  } else if (current_project_dirty_) {
    project_state_label->setText(
        QStringLiteral("当前项目有未保存修改；请先保存，再发布不可变模板副本。"));
  } else {
    project_state_label->setText(QStringLiteral("可发布：") + current_project_path_);
  }
}

// Logs the refusal and refreshes the audit view before the message appears, so the new record is
// already visible behind it. `action` is the name stored in the log, `text` both the logged reason
// and the message.
void CollaborationTab::refuse(const std::string& action, const QString& text) {
  store_->record_audit(acting_account_id(), action, "rejected",
                       support::Map{{"reason", text.toStdString()}});
  _refresh_audit();
  warning(this, QStringLiteral("权限不足"), text);
}

void CollaborationTab::_on_switch_identity() {
  if (runtime_locked_) {
    warning(this, QStringLiteral("运行中不能切换身份"), QStringLiteral("请先停止当前设备作业。"));
    return;
  }
  const std::string account_id = identity_combo->currentData().toString().toStdString();
  WorkspaceAccount account;
  try {
    account = store_->authenticate(account_id, pin_edit->text().toStdString());
  } catch (const Error& error) {
    // The PIN is cleared after failure as well as success, so it does not stay in the field. The
    // active account is replaced only after authentication returns, so a failed attempt leaves the
    // previous identity in force.
    pin_edit->clear();
    _refresh_audit();
    warning(this, QStringLiteral("身份切换失败"), error_text(error));
    return;
  }
  active_account_ = account;
  pin_edit->clear();
  refresh_accounts();
  _refresh_audit();
  // Emitted last, when the badge, the buttons and the selected rows already match the new
  // identity.
  emit active_account_changed(account);
}

void CollaborationTab::_on_add_account() {
  if (!has_permission(WorkspacePermission::MANAGE_USERS)) {
    refuse("create_account", QStringLiteral("只有管理员可以新建账户"));
    return;
  }
  // The text comes from the combo's item data, which `build_ui` filled with `role_value`, so it is
  // one of the three roles offered there and not something typed.
  const WorkspaceRole role = parse_role(new_role_combo->currentData().toString().toStdString());
  WorkspaceAccount account;
  try {
    account = store_->add_account(new_name_edit->text().toStdString(), role,
                                  new_pin_edit->text().toStdString());
  } catch (const Error& error) {
    // The name and PIN are left in the form so the user can correct them; they are cleared only
    // after the account exists.
    warning(this, QStringLiteral("新建账户失败"), error_text(error));
    return;
  }
  store_->record_audit(acting_account_id(), "create_account", "accepted",
                       support::Map{{"created_account", account.account_id},
                                    {"role", std::string(role_value(role))}});
  new_name_edit->clear();
  new_pin_edit->clear();
  reload_accounts(QStringLiteral("新建账户失败"));
  _refresh_audit();
}

void CollaborationTab::_on_toggle_account() {
  if (!has_permission(WorkspacePermission::MANAGE_USERS)) {
    refuse("toggle_account", QStringLiteral("只有管理员可以停用或启用账户"));
    return;
  }
  const int row = accounts_table->currentRow();
  if (row < 0 || row >= static_cast<int>(accounts_.size())) return;
  // A copy, because `reload_accounts` below replaces the vector that a reference would point into.
  const WorkspaceAccount target = accounts_[static_cast<std::size_t>(row)];
  // Keeps the active identity from being switched off under itself; another administrator has to
  // do it. The comparison uses the id, since display names are only labels.
  if (active_account_ && target.account_id == active_account_->account_id) {
    warning(this, QStringLiteral("不能停用当前身份"), QStringLiteral("请先切换到其他管理员。"));
    return;
  }
  const bool enabled = !target.enabled;
  try {
    store_->set_account_enabled(target.account_id, enabled);
  } catch (const Error& error) {
    warning(this, QStringLiteral("账户状态更新失败"), error_text(error));
    return;
  }
  store_->record_audit(acting_account_id(), "set_account_enabled", "accepted",
                       support::Map{{"target", target.account_id}, {"enabled", enabled}});
  reload_accounts(QStringLiteral("账户状态更新失败"));
  _refresh_audit();
}

void CollaborationTab::_on_publish_template() {
  if (!has_permission(WorkspacePermission::MANAGE_TEMPLATES)) {
    refuse("publish_template", QStringLiteral("当前身份不能发布模板"));
    return;
  }
  if (!project_ready()) {
    warning(this, QStringLiteral("项目尚未就绪"),
            QStringLiteral("请先保存当前项目，并确保没有未保存修改。"));
    return;
  }
  SharedExperimentTemplate entry;
  try {
    entry = store_->add_template(
        current_project_path_.toStdString(), template_name_edit->text().toStdString(),
        template_description_edit->text().toStdString(), acting_account_id());
  } catch (const Error& error) {
    warning(this, QStringLiteral("发布模板失败"), error_text(error));
    return;
  }
  store_->record_audit(acting_account_id(), "publish_template", "accepted",
                       support::Map{{"template", entry.template_id}, {"name", entry.name}});
  template_name_edit->clear();
  template_description_edit->clear();
  _refresh_templates();
  _refresh_audit();
}

void CollaborationTab::_on_open_template() {
  const std::optional<SharedExperimentTemplate> entry = selected_template();
  if (!entry) return;
  VerifiedTemplate verified;
  try {
    // The store looks the template up by id again and hands back its path together with the
    // content. Those bytes are passed on in the signal, so the receiver need not read the file a
    // second time.
    verified = store_->resolve_template(entry->template_id);
  } catch (const Error& error) {
    warning(this, QStringLiteral("模板完整性检查失败"), error_text(error));
    return;
  }
  // Written before the signal, so "accepted" means the template was resolved, not that the window
  // finished opening it.
  store_->record_audit(acting_account_id(), "open_template", "accepted",
                       support::Map{{"template", entry->template_id}});
  _refresh_audit();
  // This constructor makes a deep copy, which allows the string to be released right after.
  // Swapping it with an empty string gives the memory back, whereas `clear()` may keep the
  // capacity.
  const QByteArray content(verified.content.data(),
                           static_cast<qsizetype>(verified.content.size()));
  // A template may run to tens of MiB: only one copy of it stays while the window reads it.
  std::string().swap(verified.content);
  emit template_open_requested(QString::fromStdString(verified.path.string()),
                               QString::fromStdString(entry->name), content);
}

void CollaborationTab::_on_delete_template() {
  if (!has_permission(WorkspacePermission::MANAGE_USERS)) {
    refuse("delete_template", QStringLiteral("只有管理员可以删除共享模板"));
    return;
  }
  const std::optional<SharedExperimentTemplate> entry = selected_template();
  if (!entry) return;
  // "No" is the default button, so pressing Enter by reflex keeps the template. `entry` is a copy,
  // so the template named in the question is the one deleted, whatever happens to the list
  // meanwhile.
  if (question(this, QStringLiteral("删除共享模板"),
               QStringLiteral("确定删除“") + QString::fromStdString(entry->name) +
                   QStringLiteral("”吗？该模板副本将被移除。"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  try {
    store_->delete_template(entry->template_id);
  } catch (const Error& error) {
    warning(this, QStringLiteral("删除模板失败"), error_text(error));
    return;
  }
  store_->record_audit(acting_account_id(), "delete_template", "accepted",
                       support::Map{{"template", entry->template_id}});
  // The deleted id is no longer found in the new list, so the first template becomes selected, or
  // none if that was the last one.
  _refresh_templates();
  _refresh_audit();
}

}  // namespace dlpc900::gui
