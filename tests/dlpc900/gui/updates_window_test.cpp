// The window's side of updates and support: the update dialog with this release's configuration,
// and the diagnostic bundle written through the Tools menu and opened again.
#include <gtest/gtest.h>
#include <zip.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <functional>
#include <map>

#include "dlpc900/diagnostics.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/home_page.hpp"
#include "dlpc900/gui/update_dialog.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support_bundle.hpp"
#include "dlpc900/update_controller.hpp"
#include "gui_test_support.hpp"
#include "http_test_server.hpp"
#include "test_support.hpp"
#include "trusted_updates.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;
using gui::UpdateDialog;
namespace fs = std::filesystem;

TEST_F(GuiTest, WithThisReleasesConfigurationUpdatesAreDisabledAndNothingIsRequested) {
  HttpTestServer server;
  auto window = make_window();
  window->show();
  UpdateController& updates = *window->update_controller;
  UpdateDialog* dialog = window->update_dialog;
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(updates.dialog(), dialog);
  EXPECT_EQ(dialog->parentWidget(), window.get());
  EXPECT_FALSE(dialog->isVisible());
  QSignalSpy started(&updates, &UpdateController::check_started);

  // The silent start-up check: the home page tells, nothing is shown.
  EXPECT_FALSE(window->start_update_check());
  EXPECT_EQ(window->home->update_status_label()->text(),
            QStringLiteral("更新状态：尚未配置更新服务器"));
  EXPECT_FALSE(dialog->isVisible());

  // The Help menu entry shows the disabled status page.
  ASSERT_EQ(window->check_updates_action->text(), QStringLiteral("检查软件更新(&U)…"));
  window->check_updates_action->trigger();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
  EXPECT_EQ(dialog->current_page(), UpdateDialog::STATUS_PAGE);
  EXPECT_EQ(dialog->state(), UpdateState::DISABLED);
  EXPECT_EQ(dialog->status_title->text(), QStringLiteral("自动更新尚未启用"));
  EXPECT_EQ(dialog->status_message->text(),
            QStringLiteral("尚未配置有效的 HTTPS 更新服务器；自动更新已安全禁用。"));
  EXPECT_FALSE(dialog->retry_button->isVisible());
  EXPECT_EQ(window->home->update_status_label()->text(),
            QStringLiteral("更新状态：尚未配置更新服务器"));
  save_screenshot(*dialog, "update_dialog_disabled");
  QTest::mouseClick(dialog->close_button, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());

  // A developer's endpoint override reaches a live server, but without manifest keys the flow
  // stays off and the server never hears from it.
  ScopedEnv endpoint{std::string(UPDATE_ENDPOINT_ENV),
                     server.url("/channels/stable/manifest.json")};
  ASSERT_EQ(updates.manifest_url(), server.url("/channels/stable/manifest.json"));
  QTest::mouseClick(window->home->update_button, Qt::LeftButton);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->status_message->text(),
            QStringLiteral("尚未配置更新清单验证公钥；自动更新已安全禁用。"));
  EXPECT_EQ(started.size(), 0);
  EXPECT_FALSE(updates.is_checking());
  EXPECT_EQ(server.request_count(), 0u);

  // Closing the window hides the dialog with the rest.
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(updates.state(), UpdateState::SHUTDOWN);
}

TEST_F(GuiTest, AnInstallRequestForAnInstallerOtherThanTheVerifiedOneOffersARetry) {
  auto window = make_window();
  window->show();
  TrustedUpdates updates(*window);
  const fs::path installer = updates.bring_to_ready();
  ASSERT_TRUE(fs::is_regular_file(installer));
  UpdateDialog& dialog = *window->update_dialog;

  struct Case {
    const char* name;
    std::function<fs::path()> requested;
  };
  const Case cases[] = {
      {"a file beside the verified one",
       [&] {
         const fs::path other = installer.parent_path() / "Quorvel-v0.19.9-Setup.exe";
         write_file(other, updates.installer_bytes);
         return other;
       }},
      {"the verified file, gone",
       [&] {
         fs::remove(installer);
         return installer;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emit updates.controller().install_requested(QString::fromStdString(c.requested().string()));
    EXPECT_EQ(dialog.current_page(), UpdateDialog::STATUS_PAGE);
    EXPECT_EQ(dialog.state(), UpdateState::ERROR);
    EXPECT_EQ(dialog.status_title->text(), QStringLiteral("安装程序不可用"));
    EXPECT_EQ(dialog.status_message->text(), QStringLiteral("已校验的更新包已丢失，请重新下载。"));
    ASSERT_TRUE(dialog.retry_button->isVisible());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->_pending_update_installer);
    save_screenshot(dialog, "update_dialog_installer_unavailable");

    // The retry downloads the update again and offers it once more.
    QTest::mouseClick(dialog.retry_button, Qt::LeftButton);
    ASSERT_TRUE(updates.wait_for_ready());
    EXPECT_EQ(read_file(installer), updates.installer_bytes);
  }
  EXPECT_TRUE(updates.launches.empty());
}

TEST_F(GuiTest, AnInstallWhoseCloseIsRefusedKeepsTheWindowAndOffersTheInstallAgain) {
  auto window = make_window();
  window->show();
  TrustedUpdates updates(*window);
  const fs::path installer = updates.bring_to_ready();
  UpdateDialog& dialog = *window->update_dialog;
  window->editor->add_pattern(std::make_shared<pattern_model::Pattern>("Unsaved"));
  ASSERT_TRUE(window->_project_dirty);

  struct Case {
    const char* name;
    std::function<void(ScriptedPrompts&)> refuse;
  };
  const Case cases[] = {
      {"the unsaved project kept",
       [](ScriptedPrompts& prompts) {
         prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"),
                        QMessageBox::Cancel);
       }},
      {"a save whose file is never chosen",
       [](ScriptedPrompts& prompts) {
         prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"),
                        QMessageBox::Save);
         prompts.choose(PromptKind::SAVE_FILE, QString(), QString());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ScriptedPrompts prompts;
      c.refuse(prompts);
      QTest::mouseClick(dialog.install_button, Qt::LeftButton);
    }
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->_pending_update_installer);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.current_page(), UpdateDialog::READY_PAGE);
    // Nothing is being installed, so nothing says so.
    EXPECT_EQ(updates.controller().state(), UpdateState::READY);
    EXPECT_EQ(window->home->update_status_label()->text(),
              QStringLiteral("更新状态：更新已校验，等待安装"));
    EXPECT_EQ(read_file(installer), updates.installer_bytes);
  }
  EXPECT_TRUE(updates.launches.empty());
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
  EXPECT_TRUE(window->close());
}

// The archive's members by name.
std::map<std::string, std::string> read_bundle(const std::filesystem::path& path) {
  std::map<std::string, std::string> members;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "libzip error " << error;
  if (!archive) return members;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    std::string data(st.size, '\0');
    EXPECT_EQ(zip_fread(file, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    members[st.name] = data;
  }
  zip_close(archive);
  return members;
}

TEST_F(GuiTest, TheDiagnosticsCommandWritesABundleThatOpensWithRedactedLogs) {
  TempDir dir;
  const std::filesystem::path logs = get_log_directory();
  std::filesystem::create_directories(logs);
  const std::string home = QDir::homePath().toStdString();
  write_file(logs / "quorvel-bundle-test.log",
             "INFO opened " + home + "/experiments/a.yaml\nWARNING api_key=sk-12345 refused\n" +
                 "WARNING retry password=\"ab\":Qs3cr3tTail refused\n" +
                 "WARNING retry password=\"ab\"\\tWinTailSecret1 refused\n" +
                 "WARNING token=QmFzZTY0Zm9v+key= user=ann\n" +
                 "INFO Private-Lines: 2\nAAAAgQC3xyz\napi_key: QputtyTailSecret1\n" +
                 "WARNING password=\"a b\"token= QgluedTailSecret3\n" +
                 // A keyword as the user name of a URL; a comma or semicolon in user information.
                 "INFO git clone https://token:p@ss@host/r.git done\n" +
                 "INFO db=postgres://api_key:S3cr@t!@db:5432/app\n" +
                 "INFO remote=https://x-access-token:5Y_R@1IHWQe-apH@github.com/o/r.git\n" +
                 "INFO {\"url\": \"https:\\/\\/token:p@ss@host\\/r.git\"}\n" +
                 "INFO token=https://ann,x@h/password= Qsecret9 end\n" +
                 "INFO token=https://ann;x@h/password=\nQsecret9 end\n" +
                 // A quote mark in a URL's password; an escaped one in a quoted value, in JSON
                 // logged inside JSON and in Python's repr of JSON.
                 "INFO git clone https://ann:pa%22ssWord9@host/r.git done\n" +
                 R"(INFO request body: {\"user\": \"ann\", \"password\": \"Hq2\\\"Lm4,Zx8pQw\"})" +
                 "\n" + R"(INFO {'body': '{"password": "Hq2\\"Lm4 Zx8pQw"}'})" + "\n");
  auto window = make_window();

  const QString chosen = QString::fromStdString((dir / "support").string());
  const QString written = QString::fromStdString((dir / "support.zip").string());
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出诊断包"), chosen)
      .expect(PromptKind::INFORMATION, QStringLiteral("诊断包已导出"),
              [&](const gui::PromptRequest& request) {
                EXPECT_TRUE(request.text.endsWith(QStringLiteral("\n\n位置：") + written));
                return gui::default_answer(request);
              });
  window->export_diagnostics_action->trigger();

  const auto members = read_bundle(dir / "support.zip");
  for (const char* name : {"diagnostic-summary.txt", "application-state.json",
                           "README-隐私说明.txt", "manifest.json", "logs/quorvel-bundle-test.log"})
    EXPECT_TRUE(members.count(name)) << name;
  EXPECT_EQ(members.at("diagnostic-summary.txt"),
            redact_diagnostic_text(window->_diagnostic_summary().toStdString(), {home}));
  const support::Value state = support::parse_json(members.at("application-state.json"));
  EXPECT_EQ(state.as_map().at("schema").as_int(), 1);
  EXPECT_EQ(state.as_map().at("project").as_map().at("pattern_count").as_int(), 1);

  const std::string& log = members.at("logs/quorvel-bundle-test.log");
  EXPECT_EQ(log.find(home), std::string::npos);
  EXPECT_EQ(log.find("sk-12345"), std::string::npos);
  EXPECT_NE(log.find("%PRIVATE_PATH%/experiments/a.yaml"), std::string::npos);
  EXPECT_NE(log.find("api_key=<redacted> refused"), std::string::npos);
  EXPECT_NE(log.find("retry password=\"<redacted>\" refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("Qs3cr3tTail"), std::string::npos);
  // A value runs on past an escaped tab after its quote; a name and separator that end a value's
  // word are a part of it; a cut key and a joined quoted value leave the next assignment found.
  EXPECT_NE(log.find("WARNING retry password=\"<redacted>\" refused\nWARNING token=<redacted> "
                     "user=ann\nINFO Private-Lines: 2\n<redacted>\napi_key: <redacted>\nWARNING "
                     "password=\"<redacted>\" <redacted>\n"),
            std::string::npos)
      << log;
  for (const char* tail : {"TailSecret", "+key="}) EXPECT_EQ(log.find(tail), std::string::npos);
  EXPECT_NE(log.find("INFO git clone https://<redacted> done\nINFO db=postgres://<redacted>\n"
                     "INFO remote=https://<redacted>\nINFO {\"url\": \"https:\\/\\/<redacted>\"}\n"
                     "INFO token=<redacted>@h/password= <redacted> end\n"
                     "INFO token=<redacted>@h/password=\n<redacted> end\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO git clone https://<redacted>@host/r.git done\n" +
                     std::string(R"(INFO request body: {\"user\": \"ann\", \"password\": )") +
                     R"(\"<redacted>\"})" + "\n" +
                     R"(INFO {'body': '{"password": "<redacted>"}'})" + "\n"),
            std::string::npos)
      << log;
  for (const char* secret :
       {"ss@", "S3cr", "t!", "5Y_R", "1IHWQe", "Qsecret9", "ssWord9", "Zx8pQw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  const support::Value manifest = support::parse_json(members.at("manifest.json"));
  bool listed = false;
  for (const support::Value& entry : manifest.as_map().at("logs").as_list())
    listed |= entry.as_map().at("name").as_text() == "quorvel-bundle-test.log";
  EXPECT_TRUE(listed);
  // Nothing but the bundle is left in the folder.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++files;
  EXPECT_EQ(files, 1u);
  std::filesystem::remove(logs / "quorvel-bundle-test.log");
}

}  // namespace
}  // namespace dlpc900::testing
