// The accounts page: the identity at start, sign-in, what each role may touch, the run lock,
// accounts and shared templates through the buttons, and the audit view.
#include "dlpc900/gui/collaboration_tab.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest/QTest>

#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::CollaborationTab;
using gui::PromptKind;
namespace fs = std::filesystem;

// Answers a warning after checking its text.
gui::PromptAnswer expect_text(const gui::PromptRequest& request, const QString& text) {
  // An EXPECT and not an ASSERT, so a wrong text is reported but the box still gets its answer and
  // the page can go on. The title in the message tells which box it was.
  EXPECT_EQ(request.text, text) << request.title.toStdString();
  return gui::default_answer(request);
}

// The tests share one store object with their pages. Whatever a page should find at start, such as
// an identity, accounts or templates, has to be in the folder before make_page; later changes made
// through the store show up only after the page reloads.
class CollaborationPageTest : public GuiTest {
 protected:
  std::unique_ptr<CollaborationTab> make_page() {
    auto page = std::make_unique<CollaborationTab>(store, nullptr);
    page->resize(1280, 860);
    page->show();
    return page;
  }
  // The first line of the audit view (the newest record).
  static QString newest_audit_line(const CollaborationTab& page) {
    // Takes everything before the first line break; an empty view gives an empty string.
    return page.audit_view->toPlainText().section(QLatin1Char('\n'), 0, 0);
  }
  // Does not check that the button is enabled. Qt drops clicks on a disabled one, so tests of a
  // refusal behind a disabled button call the slot directly.
  static void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // A saved project file for publishing.
  fs::path saved_project(const std::string& name = "experiment.yaml") {
    const fs::path path = dir / name;
    // The file name goes into the content, so two projects with different names also differ in
    // their bytes and hence in their SHA-256.
    write_file(path, "schema_version: 1\nname: " + name + "\n");
    return path;
  }
  static void select_account(CollaborationTab& page, const std::string& id) {
    // The account id is the item's data, so the choice does not depend on the order of accounts.
    // An unknown id gives index -1, which leaves nothing selected.
    page.identity_combo->setCurrentIndex(page.identity_combo->findData(QString::fromStdString(id)));
  }

  // The order of these three members matters: root is built from dir and store from root, and
  // members are initialized in the order of their declaration.
  TempDir dir;
  fs::path root = dir / "Collaboration";
  std::shared_ptr<CollaborationStore> store = std::make_shared<CollaborationStore>(root);
};

TEST_F(CollaborationPageTest, AFirstStartSignsInTheSessionAdministratorAndAuditsTheBootstrap) {
  auto page = make_page();
  ASSERT_TRUE(page->active_account());
  EXPECT_TRUE(page->active_account()->windows_session);
  EXPECT_EQ(page->identity_badge->text(), QStringLiteral("Local Administrator · 实验室管理员"));
  EXPECT_EQ(page->identity_combo->currentText(),
            QStringLiteral("Local Administrator · 实验室管理员"));
  ASSERT_EQ(page->accounts_table->rowCount(), 1);
  const QStringList row{
      page->accounts_table->item(0, 0)->text(), page->accounts_table->item(0, 1)->text(),
      page->accounts_table->item(0, 2)->text(), page->accounts_table->item(0, 3)->text()};
  // This system's sign-in is named as such; the stored id keeps its "windows-" form.
  EXPECT_EQ(row, (QStringList{"Local Administrator", "实验室管理员", "启用", "系统登录会话"}));
  EXPECT_EQ(page->pin_edit->placeholderText(), QStringLiteral("系统登录会话账户留空"));
  for (const QLabel* label : page->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains(QStringLiteral("Windows"))) << label->text().toStdString();
  // The full account id sits behind the fourth column as user data, since the visible text names
  // just the kind of sign-in.
  EXPECT_EQ(page->accounts_table->item(0, 3)->data(Qt::UserRole).toString().toStdString(),
            session_account_id("Local Administrator"));

  const QStringList audit = page->audit_view->toPlainText().split(QLatin1Char('\n'));
  ASSERT_EQ(audit.size(), 1);
  // An audit line has five fields split by " · ". Fields 1 to 3 are the account id, the action and
  // the outcome; the last one holds details such as a reason.
  const QStringList fields = audit[0].split(QStringLiteral(" · "));
  ASSERT_EQ(fields.size(), 5);
  EXPECT_EQ(fields[1].toStdString(), session_account_id("Local Administrator"));
  EXPECT_EQ(fields[2], QStringLiteral("bootstrap_account"));
  EXPECT_EQ(fields[3], QStringLiteral("accepted"));
  EXPECT_EQ(page->audit_path_label->text().toStdString(), store->audit_path().string());

  // Nothing saved yet: publishing is not offered, and the page says why.
  EXPECT_FALSE(page->publish_btn->isEnabled());
  EXPECT_EQ(page->project_state_label->text(), QStringLiteral("当前项目尚未保存，不能发布模板。"));
  EXPECT_EQ(page->template_details_label->text(), QStringLiteral("尚无模板"));
  save_screenshot(*page, "collaboration_page");

  // A second page on the same folder writes nothing new.
  const std::string audit_bytes = read_file(store->audit_path());
  auto again = make_page();
  EXPECT_EQ(read_file(store->audit_path()), audit_bytes);
}

TEST_F(CollaborationPageTest, AWrongPinIsRefusedAndAuditedAndTheRightOneSignsIn) {
  // Has to run before make_page, which picks the active account; with no session identity the page
  // starts with nobody signed in.
  use_session_identity(std::nullopt, root);
  const WorkspaceAccount operator_account =
      store->add_account("实验员 A", WorkspaceRole::OPERATOR, "2468");
  auto page = make_page();
  EXPECT_FALSE(page->active_account());
  EXPECT_EQ(page->identity_badge->text(), QStringLiteral("无有效身份"));
  QSignalSpy changed(page.get(), &CollaborationTab::active_account_changed);

  select_account(*page, operator_account.account_id);
  QTest::keyClicks(page->pin_edit, QStringLiteral("1357"));
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, QStringLiteral("身份切换失败"), [](const auto& request) {
      return expect_text(request, QStringLiteral("PIN 错误或账户已停用"));
    });
    click(page->switch_btn);
  }
  // The field is cleared after a refusal as well. Otherwise the digits typed next would be
  // appended, giving 13572468 instead of 2468.
  EXPECT_TRUE(page->pin_edit->text().isEmpty());
  EXPECT_FALSE(page->active_account());
  EXPECT_EQ(changed.count(), 0);
  const QStringList rejected = newest_audit_line(*page).split(QStringLiteral(" · "));
  // The failed attempt is recorded under the account that was chosen, as nobody is active at this
  // point.
  EXPECT_EQ(rejected.mid(1, 3), (QStringList{QString::fromStdString(operator_account.account_id),
                                             "sign_in", "rejected"}));

  QTest::keyClicks(page->pin_edit, QStringLiteral("2468"));
  click(page->switch_btn);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<WorkspaceAccount>(), operator_account);
  EXPECT_EQ(page->active_account(), operator_account);
  EXPECT_TRUE(page->pin_edit->text().isEmpty());
  EXPECT_EQ(page->identity_badge->text(), QStringLiteral("实验员 A · 实验操作员"));
  // The table selects the account that signed in, here the second row.
  EXPECT_EQ(page->accounts_table->currentRow(), 1);
  EXPECT_TRUE(newest_audit_line(*page).contains(QStringLiteral(" · sign_in · accepted · ")));

  // The same account signing in again is announced again.
  QTest::keyClicks(page->pin_edit, QStringLiteral("2468"));
  click(page->switch_btn);
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(CollaborationPageTest, EachRoleEnablesExactlyItsControls) {
  const fs::path project = saved_project();
  struct Case {
    std::optional<WorkspaceRole> role;
    bool manage_users;      // account form and buttons, delete
    bool manage_templates;  // publish and template fields
    bool open;
  };
  const Case cases[] = {
      {WorkspaceRole::ADMIN, true, true, true},
      {WorkspaceRole::OPERATOR, false, true, true},
      {WorkspaceRole::VIEWER, false, false, true},
      {std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    // Wipes accounts, templates and audit records of the previous case. The store object lives on,
    // so it has to work with a folder that vanished in between, and the identity must be set up
    // after this line.
    fs::remove_all(root);
    use_session_identity(c.role, root);
    // Gives each page a template to open; without one, the state of the open button would not
    // depend on the role alone.
    store->add_template(project, "基线", "", "someone");
    auto page = make_page();
    // A saved project without changes meets the other conditions for publishing, so the role alone
    // decides about the button.
    page->set_current_project(QString::fromStdString(project.string()), false);
    const std::string role = c.role ? std::string(role_value(*c.role)) : "none";
    EXPECT_EQ(page->active_account().has_value(), c.role.has_value()) << role;
    for (QWidget* widget : std::initializer_list<QWidget*>{
             page->add_account_btn, page->toggle_account_btn, page->new_name_edit,
             page->new_role_combo, page->new_pin_edit, page->delete_template_btn})
      EXPECT_EQ(widget->isEnabled(), c.manage_users)
          << role << " " << widget->objectName().toStdString();
    for (QWidget* widget : std::initializer_list<QWidget*>{
             page->publish_btn, page->template_name_edit, page->template_description_edit})
      EXPECT_EQ(widget->isEnabled(), c.manage_templates)
          << role << " " << widget->objectName().toStdString();
    EXPECT_EQ(page->open_template_btn->isEnabled(), c.open) << role;
    // Signing in is open to everyone while nothing runs.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{page->identity_combo, page->pin_edit, page->switch_btn})
      EXPECT_TRUE(widget->isEnabled()) << role;
    if (c.role == WorkspaceRole::VIEWER) save_screenshot(*page, "collaboration_page_viewer");
  }
}

TEST_F(CollaborationPageTest, PublishingNeedsASavedCleanProjectAndARefusalIsAudited) {
  use_session_identity(WorkspaceRole::VIEWER, root);
  const fs::path project = saved_project();
  auto page = make_page();
  // A refusal reached anyway (the button is disabled) is audited before the box.
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, QStringLiteral("权限不足"), [](const auto& request) {
      return expect_text(request, QStringLiteral("当前身份不能发布模板"));
    });
    // Called directly because a click on the disabled button would never arrive. The slot has to
    // check the permission itself and not rely on the button.
    page->_on_publish_template();
  }
  EXPECT_TRUE(newest_audit_line(*page).endsWith(
      QStringLiteral(" · publish_template · rejected · reason=当前身份不能发布模板")));

  // Without the folder the next page is a first start again, which signs in the administrator. The
  // project file lies beside this folder and survives.
  fs::remove_all(root);
  auto admin = make_page();
  struct Case {
    std::optional<QString> path;
    bool dirty;
    QString label;
  };
  const QString saved = QString::fromStdString(project.string());
  const QString missing = QString::fromStdString((dir / "gone.yaml").string());
  const Case cases[] = {
      {std::nullopt, false, QStringLiteral("当前项目尚未保存，不能发布模板。")},
      {saved, true, QStringLiteral("当前项目有未保存修改；请先保存，再发布不可变模板副本。")},
      {missing, false, QStringLiteral("可发布：") + missing},
      {saved, false, QStringLiteral("可发布：") + saved},
  };
  // The label looks at the path and the unsaved changes, while the button also needs the file to
  // exist: gone.yaml is shown as publishable, yet the button stays disabled.
  for (const Case& c : cases) {
    admin->set_current_project(c.path, c.dirty);
    EXPECT_EQ(admin->project_state_label->text(), c.label);
    EXPECT_EQ(admin->publish_btn->isEnabled(), c.path == saved && !c.dirty)
        << c.label.toStdString();
  }
  // The loop ended with the good project, so the missing one is set again to reach the check
  // inside the slot.
  admin->set_current_project(missing, false);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("项目尚未就绪"));
    admin->_on_publish_template();
  }
  EXPECT_TRUE(store->list_templates().empty());
}

TEST_F(CollaborationPageTest, TemplatesArePublishedOpenedCheckedAndDeletedThroughTheButtons) {
  auto page = make_page();
  page->set_current_project(QString::fromStdString(saved_project("first.yaml").string()), false);
  page->template_name_edit->setText(QStringLiteral("第一版"));
  page->template_description_edit->setText(QStringLiteral("蓝光"));
  click(page->publish_btn);
  ASSERT_EQ(page->templates().size(), 1u);
  // A copy, because the page's list is read anew below and a reference into it could dangle.
  const SharedExperimentTemplate first = page->templates()[0];
  EXPECT_TRUE(page->template_name_edit->text().isEmpty());
  EXPECT_TRUE(page->template_description_edit->text().isEmpty());
  EXPECT_EQ(page->template_list->currentRow(), 0);
  EXPECT_EQ(page->template_list->item(0)->text(),
            QStringLiteral("第一版 · ") + QString::fromStdString(first.created_at).left(10) +
                QStringLiteral(" · ") + QString::fromStdString(first.created_by));
  EXPECT_EQ(page->template_details_label->text(),
            QStringLiteral("蓝光\nSHA-256 ") + QString::fromStdString(first.sha256) +
                QStringLiteral("\n模板文件：") + QString::fromStdString(first.project_file));
  EXPECT_TRUE(
      newest_audit_line(*page).contains(QStringLiteral(" · publish_template · accepted · ")));

  // A newer template sorts first; the selection stays on the one chosen before.
  store->add_template(saved_project("second.yaml"), "第二版", "", "x");
  click(page->refresh_templates_btn);
  ASSERT_EQ(page->templates().size(), 2u);
  // The selection is kept by template id. Kept by row, it would now point to the newer template,
  // which took row 0.
  EXPECT_EQ(page->selected_template()->template_id, first.template_id);

  // Opening emits the verified copy's path, the name and the bytes that were verified.
  QSignalSpy opened(page.get(), &CollaborationTab::template_open_requested);
  click(page->open_template_btn);
  ASSERT_EQ(opened.count(), 1);
  const fs::path copy = store->templates_dir() / first.project_file;
  EXPECT_EQ(opened[0][0].toString().toStdString(), copy.string());
  EXPECT_EQ(opened[0][1].toString(), QStringLiteral("第一版"));
  // The bytes travel with the signal, so a receiver can use exactly what was checked without
  // reading a file that may have changed since.
  EXPECT_EQ(opened[0][2].toByteArray().toStdString(), read_file(copy));
  EXPECT_TRUE(newest_audit_line(*page).contains(QStringLiteral(" · open_template · accepted · ")));

  // A copy edited behind the store's back is refused and nothing is emitted.
  write_file(copy, read_file(copy) + "#");
  {
    ScriptedPrompts prompts;
    prompts.expect(
        PromptKind::WARNING, QStringLiteral("模板完整性检查失败"), [](const auto& request) {
          return expect_text(request, QStringLiteral("共享模板文件 SHA-256 与索引不一致"));
        });
    click(page->open_template_btn);
  }
  EXPECT_EQ(opened.count(), 1);

  // Deleting asks first (No keeps it); the first item is selected afterwards.
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::QUESTION, QStringLiteral("删除共享模板"), [](const auto& request) {
      EXPECT_EQ(request.text, QStringLiteral("确定删除“第一版”吗？该模板副本将被移除。"));
      EXPECT_EQ(request.default_button, QMessageBox::No);
      gui::PromptAnswer answer;
      answer.button = QMessageBox::No;
      return answer;
    });
    // Answers are used in the order given: the first click gets No from the handler above, the
    // second gets Yes.
    prompts.answer(PromptKind::QUESTION, QStringLiteral("删除共享模板"), QMessageBox::Yes);
    click(page->delete_template_btn);
    EXPECT_EQ(page->templates().size(), 2u);
    click(page->delete_template_btn);
  }
  ASSERT_EQ(page->templates().size(), 1u);
  // The deleted template was the selected one, so the selection cannot be kept by id and falls
  // back to the first row.
  EXPECT_EQ(page->template_list->currentRow(), 0);
  EXPECT_EQ(page->selected_template()->name, "第二版");
  EXPECT_TRUE(
      newest_audit_line(*page).contains(QStringLiteral(" · delete_template · accepted · ")));
}

TEST_F(CollaborationPageTest, AdministratorsAddAndToggleAccountsButNeverThemselves) {
  auto page = make_page();
  page->new_name_edit->setText(QStringLiteral("观察员 B"));
  page->new_role_combo->setCurrentIndex(page->new_role_combo->findData(QStringLiteral("viewer")));
  // Two digits are refused. The refusal leaves name, role and PIN in the form, so the two digits
  // typed later complete it to 1234, which is accepted.
  QTest::keyClicks(page->new_pin_edit, QStringLiteral("12"));
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("新建账户失败"));
    click(page->add_account_btn);
  }
  EXPECT_EQ(page->accounts().size(), 1u);
  QTest::keyClicks(page->new_pin_edit, QStringLiteral("34"));
  click(page->add_account_btn);
  ASSERT_EQ(page->accounts().size(), 2u);
  const WorkspaceAccount viewer = page->accounts()[1];
  EXPECT_EQ(viewer.role, WorkspaceRole::VIEWER);
  EXPECT_TRUE(page->new_name_edit->text().isEmpty());
  EXPECT_TRUE(page->new_pin_edit->text().isEmpty());
  // Name and PIN are cleared after success, but the chosen role stays for the next account.
  EXPECT_EQ(page->new_role_combo->currentData().toString(), QStringLiteral("viewer"));
  EXPECT_EQ(page->identity_combo->itemText(1), QStringLiteral("观察员 B · 只读观察员"));
  // The details are written as key=value pairs split by commas; a truth value appears as False in
  // the record further below.
  EXPECT_TRUE(newest_audit_line(*page).endsWith(
      QStringLiteral(" · create_account · accepted · created_account=") +
      QString::fromStdString(viewer.account_id) + QStringLiteral(", role=viewer")));

  // The active administrator cannot disable itself.
  page->accounts_table->setCurrentCell(0, 0);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("不能停用当前身份"));
    click(page->toggle_account_btn);
  }
  page->accounts_table->setCurrentCell(1, 0);
  click(page->toggle_account_btn);
  EXPECT_FALSE(page->accounts()[1].enabled);
  EXPECT_EQ(page->accounts_table->item(1, 2)->text(), QStringLiteral("停用"));
  // A disabled account stays in the list, marked as such, and is not removed.
  EXPECT_EQ(page->identity_combo->itemText(1), QStringLiteral("观察员 B · 只读观察员 · 已停用"));
  EXPECT_TRUE(newest_audit_line(*page).endsWith(
      QStringLiteral(" · set_account_enabled · accepted · enabled=False, target=") +
      QString::fromStdString(viewer.account_id)));
}

TEST_F(CollaborationPageTest, TheRunLockFreezesTheIdentityButNeverSignsAnybodyOut) {
  // The open button needs a template to be enabled at all; without it, the check under the lock
  // would prove nothing.
  store->add_template(saved_project(), "基线", "", "x");
  auto page = make_page();
  page->set_runtime_locked(true);
  for (QWidget* widget : std::initializer_list<QWidget*>{page->identity_combo, page->pin_edit,
                                                         page->switch_btn, page->open_template_btn})
    EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
  // The lock stops changes of identity, but the account that started the job stays active.
  EXPECT_TRUE(page->active_account());
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, QStringLiteral("运行中不能切换身份"),
                   [](const auto& request) {
                     return expect_text(request, QStringLiteral("请先停止当前设备作业。"));
                   });
    // The direct call shows that the slot refuses on its own while the lock is set, even if it is
    // reached without the button.
    page->_on_switch_identity();
  }
  page->set_runtime_locked(false);
  EXPECT_TRUE(page->switch_btn->isEnabled());
  EXPECT_TRUE(page->open_template_btn->isEnabled());
}

TEST_F(CollaborationPageTest, ADamagedAccountFileDisablesThePageWithNobodyActive) {
  // The store has not created its folder yet, so the damaged file needs one first.
  fs::create_directories(root);
  write_file(store->accounts_path(), "{not json");
  ScriptedPrompts prompts;
  // Scripted before make_page, because the box opens while the page is being set up.
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("协作数据加载失败"));
  auto page = make_page();
  EXPECT_FALSE(page->isEnabled());
  EXPECT_FALSE(page->active_account());
  // With no account loaded even viewing is denied, so a read error never falls back to some
  // default role.
  EXPECT_FALSE(page->has_permission(WorkspacePermission::VIEW_PROJECT));
  EXPECT_EQ(page->identity_badge->text(), QStringLiteral("未加载"));
  // The damaged file must stay byte for byte as it was. Writing a fresh account list over it would
  // destroy what could still be rescued by hand.
  EXPECT_EQ(read_file(store->accounts_path()), "{not json");
}

}  // namespace
}  // namespace dlpc900::testing
