// The workspace permission gate: what each role enables, refusals with their audit lines, and
// the accounts page's run lock.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardPaths>

#include "dlpc900/gui/pages.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/virtual_board.hpp"
#include "gui_test_support.hpp"
#include "raw_http_client.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

// The path is spelled out here instead of being asked of CollaborationStore, so a moved or renamed
// audit file makes the tests below fail. It is worked out again on each call.
std::filesystem::path audit_file() {
  return std::filesystem::path(
             QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString()) /
         "Collaboration" / "collaboration-audit.jsonl";
}

// Reads the file afresh on each call and returns one JSON value per line in file order, so the
// size of the result is the number of audited events. The line break that ends the last record
// adds no empty element, because getline stops there.
std::vector<support::Value> audit_lines() {
  std::vector<support::Value> out;
  std::istringstream in(read_file(audit_file()));
  for (std::string line; std::getline(in, line);) out.push_back(support::parse_json(line));
  return out;
}

// Each table row gives a role and the three page groups it may use. The OPERATOR row is the one
// that separates the groups: editing is on while maintenance and remote control are off. A row
// without a role stands for no active account, which must gate the same pages as VIEWER but show a
// dash in the badge.
TEST_F(GuiTest, EachRoleEnablesExactlyItsPages) {
  struct Case {
    std::optional<WorkspaceRole> role;
    bool edit;
    bool maintenance;
    bool remote;
    QString badge;
  };
  const Case cases[] = {
      {WorkspaceRole::ADMIN, true, true, true,
       QStringLiteral("Local Administrator · 实验室管理员")},
      {WorkspaceRole::OPERATOR, true, false, false,
       QStringLiteral("Local Administrator · 实验操作员")},
      {WorkspaceRole::VIEWER, false, false, false,
       QStringLiteral("Local Administrator · 只读观察员")},
      {std::nullopt, false, false, false, QStringLiteral("用户 —")},
  };
  for (const Case& c : cases) {
    // The identity is set before the window is built, so each pass checks a window that starts
    // with that role, not one that is switched to it later.
    use_session_identity(c.role);
    auto window = make_window();
    // The name only labels a failure. The empty case has to be caught first, since there is no
    // role to dereference in the last row.
    const std::string role = c.role ? std::string(role_value(*c.role)) : "none";
    for (QWidget* page : std::initializer_list<QWidget*>{
             window->editor, window->sequence, window->triggers, window->optics,
             window->registration, window->fluorescence, window->closed_loop,
             window->workflow_editor, window->waveforms, window->integrations, window->safety})
      EXPECT_EQ(page->isEnabled(), c.edit) << role;
    // Maintenance is checked on the scroll area around the page, not on the burn page itself.
    EXPECT_EQ(window->burn_scroll->isEnabled(), c.maintenance) << role;
    EXPECT_EQ(window->remote_control->isEnabled(), c.remote) << role;
    // Never gated.
    for (QWidget* page :
         std::initializer_list<QWidget*>{window->home, window->control_tab, window->session_tab})
      EXPECT_TRUE(page->isEnabled()) << role;
    EXPECT_EQ(window->header_user_badge->text(), c.badge) << role;
  }
}

TEST_F(GuiTest, ARefusedCommandShowsTheActionAndIsAuditedAsRejected) {
  use_session_identity(WorkspaceRole::VIEWER);
  auto window = make_window();
  // A granted check must leave no trace. No prompt is scripted yet, and the count of one audit
  // line further down would become two if this call wrote a record.
  EXPECT_TRUE(window->_require_workspace_permission(WorkspacePermission::VIEW_PROJECT,
                                                    QStringLiteral("open_project")));
  ScriptedPrompts prompts;
  // The message quotes the action string the caller passed in, not the permission that failed. The
  // permission, run_device, appears only in the details of the audit record.
  prompts.expect(
      PromptKind::WARNING, QStringLiteral("权限不足"), [](const gui::PromptRequest& request) {
        EXPECT_EQ(request.text,
                  QStringLiteral("当前身份没有“upload_single_frame_otf”权限。请切换到适当角色。"));
        return gui::default_answer(request);
      });
  EXPECT_FALSE(window->_require_workspace_permission(WorkspacePermission::RUN_DEVICE,
                                                     QStringLiteral("upload_single_frame_otf")));
  const auto lines = audit_lines();
  // This has to stop the test on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(lines.size(), 1u);
  const support::Map& line = lines[0].as_map();
  EXPECT_EQ(line.at("account_id").as_text(), session_account_id("Local Administrator"));
  EXPECT_EQ(line.at("action").as_text(), "upload_single_frame_otf");
  EXPECT_EQ(line.at("outcome").as_text(), "rejected");
  // The whole map is compared, so an additional key in the details fails here as well.
  EXPECT_EQ(line.at("details"), support::Value(support::Map{{"permission", "run_device"}}));
  // Keys in sorted order, as the audit file writes them.
  EXPECT_EQ(read_file(audit_file()).find("{\"account_id\": "), 0u);
}

// An account list or template index over its size limit is refused as unreadable, with the limit
// in the message; the window still starts, and both files stay as they were.
TEST_F(GuiTest, OversizedStoreFilesAreRefusedAndTheWindowStillStarts) {
  // The store is set up before a window exists, and the templates folder is made by hand because
  // the index is then written straight to disk.
  const CollaborationStore store(collaboration_root());
  store.ensure_initialized();
  std::filesystem::create_directories(store.templates_dir());
  // The file's own document, padded with blanks to one byte over `limit`.
  const auto overfill = [](const std::filesystem::path& path, std::string document,
                           std::int64_t limit) {
    // The blanks go in after the opening brace, where JSON allows white space, so the document
    // still parses and only its size can be the reason for the refusal. For the 30-byte index and
    // a limit of 4194304, 4194275 blanks give 4194305 bytes. The document must not already be
    // longer than the limit plus one, or the unsigned subtraction wraps.
    document.insert(1, static_cast<std::size_t>(limit + 1) - document.size(), ' ');
    write_file(path, document);
    return document;
  };
  const std::string index = overfill(
      store.templates_index_path(), "{\"schema\": 1, \"templates\": []}", MAX_TEMPLATE_INDEX_BYTES);
  // The inner handler captures the text by value, since it runs after this call has returned and
  // the caller's temporary string is gone.
  const auto shows = [](const QString& text) {
    return [text](const gui::PromptRequest& request) {
      EXPECT_EQ(request.text, text);
      return gui::default_answer(request);
    };
  };
  {
    // The prompt is scripted before the window is built, so that one raised during start-up
    // already has its answer. The enclosing block ends this window before the account list is
    // overfilled.
    ScriptedPrompts prompts;
    prompts.expect(
        PromptKind::WARNING, QStringLiteral("模板读取失败"),
        shows(QStringLiteral("无法读取共享模板索引：文件过大：4194305 字节，上限 4194304 字节")));
    auto window = make_window();
    // A refused template index costs only the templates: the page stays usable and the account
    // stays active. Compare the second block, where losing the account list disables the page and
    // leaves nobody signed in.
    EXPECT_TRUE(window->collaboration->isEnabled());
    EXPECT_TRUE(window->collaboration->active_account());
    EXPECT_TRUE(window->collaboration->templates().empty());
    window->set_interface_level(gui::InterfaceLevel::EXPERT, false);
    window->_navigate_to_page(QStringLiteral("collaboration"));
    save_screenshot(*window, "collaboration_index_too_large");
  }
  // The account list is padded only now because the first window needed a readable one. The index
  // is still too large during the second start.
  const std::string accounts =
      overfill(store.accounts_path(), read_file(store.accounts_path()), MAX_ACCOUNTS_FILE_BYTES);
  {
    ScriptedPrompts prompts;
    prompts.expect(
        PromptKind::CRITICAL, QStringLiteral("协作数据加载失败"),
        shows(QStringLiteral("无法读取本地账户库：文件过大：1048577 字节，上限 1048576 字节")));
    auto window = make_window();
    EXPECT_FALSE(window->collaboration->isEnabled());
    EXPECT_FALSE(window->collaboration->active_account());
    EXPECT_EQ(window->header_user_badge->text(), QStringLiteral("用户 —"));
    window->set_interface_level(gui::InterfaceLevel::EXPERT, false);
    window->_navigate_to_page(QStringLiteral("collaboration"));
    save_screenshot(*window, "collaboration_accounts_too_large");
  }
  // Both files are compared with the padded text, so a window that rewrote or trimmed either of
  // them would fail here.
  EXPECT_EQ(read_file(store.accounts_path()), accounts);
  EXPECT_EQ(read_file(store.templates_index_path()), index);
}

// VIEW_PROJECT is used because it is the permission a VIEWER is granted above; without an account
// even that one is refused.
TEST_F(GuiTest, WithNoActiveAccountEveryCheckFailsAndIsAuditedAsUnknown) {
  use_session_identity(std::nullopt);
  ScopedLogCapture logs;
  auto window = make_window();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("权限不足"));
  EXPECT_FALSE(window->_require_workspace_permission(WorkspacePermission::VIEW_PROJECT,
                                                     QStringLiteral("open_project")));
  ASSERT_EQ(audit_lines().size(), 1u);
  EXPECT_EQ(audit_lines()[0].as_map().at("account_id").as_text(), "unknown");

  // An audit file that cannot be appended is only logged; the refusal still comes.
  std::filesystem::remove(audit_file());
  // A directory at the audit file's path makes opening it for append fail without touching access
  // rights. The regular file has to be removed first, or the directory could not be created.
  std::filesystem::create_directories(audit_file());
  prompts.answer(PromptKind::WARNING, QStringLiteral("权限不足"));
  EXPECT_FALSE(window->_require_workspace_permission(WorkspacePermission::EDIT_PROJECT,
                                                     QStringLiteral("save_project")));
  EXPECT_TRUE(logs->contains("Could not append collaboration audit record"));
}

// Each cause of the lock is raised alone and taken away again before the next, so a lock seen here
// can be traced to one cause.
TEST_F(GuiTest, TheRunLockFollowsDeviceWorkRunningStatesTheLatchAndRemoteControl) {
  auto window = make_window();
  // The test writes the window's fields directly, so the lock has to be recomputed before it is
  // read.
  auto locked = [&] {
    window->_refresh_collaboration_runtime_lock();
    return window->collaboration->runtime_locked();
  };
  EXPECT_FALSE(locked());
  // The test keeps its own handle to the job, which lets it finish the job at a chosen moment
  // without a worker.
  support::Future<support::Value> job;
  window->_action_future = job;
  EXPECT_TRUE(locked());
  // Done on the worker, the job holds the device until its completion has come back and cleared
  // its slot.
  job.set_result(support::Value());
  EXPECT_TRUE(locked());
  window->_action_future.reset();
  EXPECT_FALSE(locked());
  // A pending status poll does not count.
  window->_status_future = support::Future<hardware::DeviceSnapshot>();
  EXPECT_FALSE(locked());
  for (auto state : {domain::DeviceState::RUNNING, domain::DeviceState::PAUSED}) {
    window->_state_machine.synchronize(state);
    EXPECT_TRUE(locked());
  }
  // The state goes back to READY first, so that the latch alone accounts for the next lock.
  window->_state_machine.synchronize(domain::DeviceState::READY);
  window->_standby_latched = true;
  EXPECT_TRUE(locked());
  window->_standby_latched = false;
  window->_normal_recovery_pending = true;
  EXPECT_TRUE(locked());
  window->_normal_recovery_pending = false;
  EXPECT_FALSE(locked());

  // A running remote-control server locks the identity as well, as soon as it runs.
  window->remote_control->port_spin->setValue(free_loopback_port());
  ASSERT_TRUE(window->remote_control->start_server());
  // Read directly, without the refresh in the helper above: starting the server must update the
  // lock by itself, and so must stopping it.
  EXPECT_TRUE(window->collaboration->runtime_locked());
  EXPECT_FALSE(window->collaboration->switch_btn->isEnabled());
  window->remote_control->stop_server();
  EXPECT_FALSE(window->collaboration->runtime_locked());
}

}  // namespace
}  // namespace dlpc900::testing
