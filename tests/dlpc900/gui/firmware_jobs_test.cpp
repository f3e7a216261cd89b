// The window's firmware jobs, end to end: the maintenance page's requests run on their own threads
// against the stand-in firmware bridge, while the window keeps off the (virtual) controller.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QtTest/QTest>

#include "dlpc900/firmware/firmware_fixtures.hpp"
#include "dlpc900/gui/burn_tab.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/home_page.hpp"
#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/support/json.hpp"
#include "fake_firmware_bridge.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"
#include "trusted_updates.hpp"

namespace dlpc900::testing {
namespace {

namespace fs = std::filesystem;
using gui::PromptKind;
using support::Map;
using support::Value;

// The confirmation text typed into the page and sent in hand-made requests. The one-click test
// sends "program" in its place and is told that the phrase does not match.
const QString PHRASE = QStringLiteral("PROGRAM DLP6500 OFFLINE FIRMWARE");

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Counts exact matches in the bridge's command log. The result is a plain int so that it compares
// with int literals without a signed/unsigned mix.
int count_of(const std::vector<std::string>& commands, const std::string& command) {
  return static_cast<int>(std::count(commands.begin(), commands.end(), command));
}

// A window on its own virtual board with the stand-in bridge and a Flash parameter file found by
// discovery, showing the maintenance page.
class FirmwareJobsTest : public GuiTest {
 protected:
  // Declaration order matters from here on. The bridge, the parameter file and both environment
  // variables are built from the temporary directory, and members are destroyed in reverse, so the
  // window goes before the board its client factory uses, and the directory goes last.
  TempDir dir;
  FakeFirmwareBridge bridge{dir.path()};
  fs::path parameters = dir / "FlashDeviceParameters.txt";
  ScopedEnv bridge_variable{"DLPC900_FIRMWARE_BRIDGE", bridge.path_text()};
  ScopedEnv parameters_variable{"DLPC900_FLASH_PARAMETERS", parameters.string()};
  WindowBoard board;
  // Goes up by one whenever the window asks its factory for a client. Comparing it before and
  // after a step shows whether the window tried to open the device.
  int clients_made = 0;
  std::unique_ptr<gui::MainWindow> window;
  // Borrowed from the window, which must outlive it.
  gui::BurnTab* page = nullptr;

  // Writes the parameter file before making the window, so that it is there to be discovered.
  // Auto-connect starts off, which leaves each test to decide when the board is opened, and the
  // window is shown on the maintenance page because the clicks need visible widgets.
  void SetUp() override {
    GuiTest::SetUp();
    write_file(parameters, "Flash device parameters\n");
    window = make_window({.auto_connect = false, .client_factory = [this] {
                            ++clients_made;
                            return board.make_client();
                          }});
    page = window->burn;
    window->show();
    window->_navigate_to_page(QStringLiteral("maintenance"));
  }

  // Scrolls the page to `widget` first: a click lands on whatever is shown at its place.
  void click(QWidget* widget) {
    window->burn_scroll->ensureWidgetVisible(widget);
    // A check box takes clicks on its box and text only, not across its whole width.
    const QPoint at = qobject_cast<QCheckBox*>(widget) ? QPoint(8, widget->height() / 2)
                                                       : widget->rect().center();
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
  }

  // Clicks a control of the device page, shown for the click, and comes back to this page.
  void click_on_device_page(QWidget* widget) {
    window->_navigate_to_page(QStringLiteral("device"));
    window->control_tab->ensureWidgetVisible(widget);
    // The same choice of click point as in click(): near the left edge for a check box, the centre
    // for other widgets.
    const QPoint at = qobject_cast<QCheckBox*>(widget) ? QPoint(8, widget->height() / 2)
                                                       : widget->rect().center();
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
    window->_navigate_to_page(QStringLiteral("maintenance"));
  }
  // "立即刷新 / 连接", then until the snapshot is in.
  void connect_by_hand() {
    click_on_device_page(window->refresh_device_btn);
    // Both conditions are needed: the window can count as connected while a status read is still
    // pending, and a later step would then meet that read halfway.
    wait_for([this] { return window->_connected && !window->_status_future; });
  }
  // "安全停止并断开", then until its job is back: the poll stopped, the handle let go.
  void safe_disconnect() {
    click_on_device_page(window->safe_disconnect_btn);
    wait_for([this] { return !window->_connected && !window->_action_future; });
    // These three together are what programming asks for: no automatic reconnect, no running poll
    // and no open handle.
    EXPECT_FALSE(window->auto_connect_chk->isChecked());
    EXPECT_FALSE(window->_status_timer->isActive());
    EXPECT_EQ(window->dmd, nullptr);
  }

  // Runs the event loop while it waits, so results queued by the job threads reach the window. A
  // timeout records a fatal failure but returns from this function only, so the calling test goes
  // on to its next statement.
  static void wait_for(const std::function<bool()>& done) {
    ASSERT_TRUE(QTest::qWaitFor(done, kHangTimeoutMs));
  }
  void wait_for_deployment() {
    wait_for([this] { return !window->_firmware_deployment_in_progress(); });
  }

  // Exports the editor's patterns through the page (base image and auto-start batch picked), one
  // sequence row per pattern.
  fs::path export_project() {
    // One row per pattern keeps the sequence in step with the editor, using the pattern's position
    // as its index. Two patterns give rows 0 and 1, each with 50000 µs of exposure.
    std::vector<PatternLUTEntry> rows;
    for (int i = 0; i < static_cast<int>(window->editor->get_patterns().size()); ++i)
      rows.emplace_back(PatternLUTEntryFields{.pattern_index = i, .exposure_us = 50000});
    window->sequence->set_entries(rows);
    {
      // The scripted answers cover the clicks only; an export that succeeds asks nothing more
      // while its thread runs.
      ScriptedPrompts prompts;
      choose_export_files(prompts);
      click_export_buttons();
    }
    wait_for([this] { return !window->_firmware_project_thread; });
    // The project is also laid out in a folder named after the archive: stimulus.zip gives
    // stimulus/firmware-project-manifest.json.
    return dir / "stimulus" / "firmware-project-manifest.json";
  }

  // Scripts the choice of the base firmware, the start-up batch and stimulus.zip as the export.
  void choose_export_files(ScriptedPrompts& prompts) {
    // The answers are listed in the order in which click_export_buttons() raises the dialogs: base
    // firmware, batch, then the export target.
    const ProjectInputs inputs = write_project_inputs(dir.path());
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("选择单 DLPC900 / DLP6500 基础固件"),
                   qpath(inputs.base));
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("选择 TI GUI Command Log / Batch 文件"),
                   qpath(inputs.batch));
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出 TI 完整固件构建工程"),
                   qpath(dir / "stimulus.zip"));
  }
  // Picks both inputs before pressing export. Kept apart from the waiting, so that a test can also
  // press the buttons for an export that stops at its preflight and starts no thread.
  void click_export_buttons() {
    click(page->base_firmware_btn);
    click(page->startup_batch_btn);
    click(page->export_project_btn);
  }

  // Clicks just the boxes that are still clear, because a click on a checked one would clear it,
  // and empties the phrase field so that a second call does not append to the first text.
  // Afterwards the programming and one-click buttons are expected to be enabled.
  void confirm_everything() {
    for (QCheckBox* box : page->confirm_checks)
      if (!box->isChecked()) click(box);
    page->phrase_edit->clear();
    QTest::keyClicks(page->phrase_edit, PHRASE);
  }

  // Returns once the click is handled, with the build still running on its thread. Callers either
  // wait for the deployment to end or use the gap to look at the busy window.
  void build_image(const fs::path& output) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存完整 DLP6500 离线固件"),
                   qpath(output));
    click(page->build_image_btn);
  }
};

TEST_F(FirmwareJobsTest, ExportsBuildsAndProgramsWhileTheWindowStaysOffTheController) {
  // The editor already holds one pattern, so this one makes the two that the manifest is checked
  // for below.
  window->editor->add_pattern(std::make_shared<pattern_model::Pattern>("Grid"));
  const fs::path manifest = export_project();
  ASSERT_TRUE(fs::exists(dir / "stimulus.zip"));
  // The export fills in the manifest field itself, which is why the build that follows needs
  // nothing but an output path.
  EXPECT_EQ(page->manifest_edit->text(), qpath(manifest));
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("TI 固件构建工程已导出；请用 TI 官方 GUI 生成最终完整 .img。"));
  const Map written = support::parse_json(read_file(manifest)).as_map();
  EXPECT_EQ(written.at("patterns").as_list().size(), 2u);
  EXPECT_EQ(page->log_lines().back(),
            QStringLiteral("[OK] TI 固件构建工程已导出：") + qpath(dir / "stimulus.zip") +
                QStringLiteral("；可在下方通过经审核的固件桥构建 .img。"));

  // Building never touches the device, so the window may stay connected with auto-connect on.
  click_on_device_page(window->auto_connect_chk);
  wait_for([this] { return window->_connected && !window->_status_future; });
  // The poll must be running when the build starts, or the build would not show that it can share
  // the window with a live connection.
  ASSERT_TRUE(window->_status_timer->isActive());
  const fs::path image = dir / "offline.img";
  build_image(image);
  wait_for_deployment();
  ASSERT_TRUE(fs::exists(image));
  // The build record sits beside the image under the same stem: offline.img gives
  // offline.build.json.
  EXPECT_TRUE(fs::exists(dir / "offline.build.json"));
  EXPECT_EQ(page->image_edit->text(), qpath(image));
  EXPECT_EQ(window->_firmware_deployment_controller->state(), DeploymentState::IMAGE_BUILT);

  confirm_everything();
  // The button depends on the page's own confirmations, not on the connection. It can be pressed
  // here, and the refusal comes from the window.
  ASSERT_TRUE(page->program_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("请先安全断开控制连接"));
    click(page->program_btn);
  }
  EXPECT_EQ(count_of(bridge.commands(), "program"), 0);
  EXPECT_FALSE(window->_firmware_deployment_in_progress());

  // "安全停止并断开" leaves no connection, no handle and auto-connect off.
  safe_disconnect();
  // Taken after the disconnect, so the clients made for the earlier connection are part of the
  // baseline and any further one shows up as a difference.
  const int clients_before = clients_made;
  board.board->clear_command_log();
  const fs::path release = dir / "release-program";
  // The bridge holds its program command until the release file appears. That keeps the job
  // running for as long as the checks below need, without depending on timing.
  bridge.steer(R"({"program": {"hold_file": ")" + release.string() + R"("}})");
  {
    ScriptedPrompts prompts;
    // Scripted with a function rather than a fixed answer, so that the dialog itself can be
    // checked: No must be the default button, and the text must name the image about to be
    // written. Only then does it answer Yes.
    prompts.expect(PromptKind::WARNING, QStringLiteral("最后确认：即将写入完整 Flash 镜像"),
                   [&](const gui::PromptRequest& request) {
                     EXPECT_EQ(request.default_button, QMessageBox::No);
                     EXPECT_TRUE(request.text.contains(QStringLiteral("镜像：") + qpath(image)));
                     gui::PromptAnswer answer;
                     answer.button = QMessageBox::Yes;
                     return answer;
                   });
    click(page->program_btn);
  }
  // The job counts as running as soon as the click returns, so there is no moment in which a
  // second request could slip in.
  ASSERT_TRUE(window->_firmware_deployment_in_progress());
  EXPECT_FALSE(page->build_image_btn->isEnabled());
  EXPECT_EQ(page->deployment_status->text(),
            QStringLiteral("正在进入编程模式、写入并回读校验；请勿断电、拔 USB 或关闭软件…"));
  {
    // While the bridge programs, closing is refused and the poll opens nothing.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("固件部署正在进行"));
    EXPECT_FALSE(window->close());
    // Calls the poll's handler directly instead of waiting for a timer tick, then tries the manual
    // refresh as well; both are ways to open the controller.
    window->_check_device_connection();
    click_on_device_page(window->refresh_device_btn);
    // Lets queued events run before the checks, since a connection attempt that was merely posted
    // would otherwise go unnoticed.
    QApplication::processEvents();
  }
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->_status_future);
  // Nothing asked for a client and the board's log, cleared before programming began, is still
  // empty: the bridge had the device to itself.
  EXPECT_EQ(clients_made, clients_before);
  EXPECT_TRUE(board.board->command_log().empty());
  save_screenshot(*window, "maintenance_page_programming");

  // Creating the file lets the held program command finish.
  write_file(release, "go");
  wait_for_deployment();
  EXPECT_EQ(window->_firmware_deployment_controller->state(), DeploymentState::COMPLETE);
  EXPECT_TRUE(fs::exists(dir / "offline.deployment.json"));
  EXPECT_EQ(page->deployment_status->text(),
            QStringLiteral("写入与回读校验通过；设备断电重启后应按启动批处理进入 Pre-Stored "
                           "自动运行。审计记录：") +
                qpath(dir / "offline.deployment.json"));
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("完整固件写入与回读校验通过；请按验收步骤断电重启测试脱机运行。"));
  // The whole log is compared, so an extra run or a changed order fails too. A probe comes
  // directly before the build and directly before the programming, and the refused press has left
  // no program entry.
  EXPECT_EQ(bridge.commands(),
            (std::vector<std::string>{"probe", "probe", "build", "probe", "program"}));

  // Every programming run follows its own build: a second press fails before the bridge runs.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("最后确认：即将写入完整 Flash 镜像"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::WARNING, QStringLiteral("Flash 写入/校验失败"));
    click(page->program_btn);
    // The confirmation is the first record and the failure the second. The failure is reported
    // from the job after the click has returned, so the script must stay alive until it arrives.
    wait_for([&] { return prompts.records().size() == 2; });
    EXPECT_EQ(prompts.records()[1].text,
              QStringLiteral("invalid offline-deployment transition complete -> armed"));
  }
  // Still the one run from before: the refused state change stopped the job ahead of the bridge.
  EXPECT_EQ(count_of(bridge.commands(), "program"), 1);
  EXPECT_EQ(page->log_lines().back(),
            QStringLiteral("[FAIL] Flash 写入/校验失败：invalid offline-deployment transition "
                           "complete -> armed"));
  // The exported patterns and rows left the project modified.
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
  EXPECT_TRUE(window->close());
}

TEST_F(FirmwareJobsTest, RequestsThatMayNotRunStartNothing) {
  const fs::path manifest = export_project();
  confirm_everything();
  ASSERT_TRUE(page->one_click_btn->isEnabled());

  // A second export while one runs, and a failing export.
  window->_firmware_project_thread = std::make_shared<gui::FirmwareJobThread>();
  // The thread object put in place above is not started; its presence alone makes the window treat
  // an export as running.
  EXPECT_FALSE(window->_firmware_deployment_in_progress()) << "an export never blocks closing";
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("固件工程正在导出"));
    // The empty mapping is not a usable export request, yet the answer is about the running
    // export, so that check comes before the request is read.
    window->_on_firmware_project_requested(Value(Map{}));
  }
  window->_firmware_project_thread.reset();
  {
    ScriptedPrompts prompts;
    // Only the target is asked for, as the base firmware and batch are still picked from
    // export_project(). Choosing stimulus.zip again makes the export fail, because that archive
    // already exists.
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出 TI 完整固件构建工程"),
                   qpath(dir / "stimulus.zip"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("固件构建工程导出失败"));
    click(page->export_project_btn);
    // The save dialog is one record and the failure warning the other; the warning comes only
    // after the export thread has failed.
    wait_for([&] { return prompts.records().size() == 2; });
    EXPECT_TRUE(prompts.records()[1].text.startsWith(QStringLiteral("目标已存在，请选择新名称：")));
  }
  EXPECT_TRUE(page->export_project_btn->isEnabled());
  EXPECT_TRUE(
      page->log_lines().back().startsWith(QStringLiteral("[FAIL] TI 固件构建工程导出失败：")));

  // A window that holds the controller in any way, or would open it, refuses both programming
  // requests before it reads them; nothing starts and the board hears nothing of them.
  struct Holding {
    // One way of holding the controller: take brings the window into that state and release undoes
    // it, so that the next case starts disconnected with auto-connect off.
    const char* name;
    std::function<void()> take;
    std::function<void()> release;
  };
  const Holding holdings[] = {
      {"auto-connect on without a device",
       [&] {
         // Unplugged before auto-connect is switched on, so the attempt finds no device. Waiting
         // for both the pending read and the refresh timer leaves the state wanted here:
         // auto-connect on, no connection, nothing in flight.
         board.board->unplug();
         click_on_device_page(window->auto_connect_chk);
         wait_for(
             [&] { return !window->_status_future && !window->_status_refresh_timer->isActive(); });
         ASSERT_FALSE(window->_connected);
       },
       [&] {
         // The second click switches auto-connect off again, and the board returns because the
         // next case needs it to connect.
         click_on_device_page(window->auto_connect_chk);
         board.board->replug();
       }},
      {"connected by hand", [&] { connect_by_hand(); }, [&] { safe_disconnect(); }},
  };
  for (const Holding& holding : holdings) {
    SCOPED_TRACE(holding.name);
    holding.take();
    // Connecting talks to the board itself, so the log is cleared after take; what it holds later
    // would come from the refused requests.
    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      // One click asks for the output path before it is refused, while the direct programming
      // request is refused at once. That makes three records: the path at 0 and the refusals at 1
      // and 2.
      prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存并部署完整 DLP6500 离线固件"),
                     qpath(dir / "deploy.img"));
      prompts.answer(PromptKind::WARNING, QStringLiteral("请先安全断开控制连接"));
      prompts.answer(PromptKind::WARNING, QStringLiteral("请先安全断开控制连接"));
      click(page->one_click_btn);
      // An empty mapping would normally be rejected for its missing members. Getting the
      // disconnect warning instead shows that the connection is checked first.
      window->_on_firmware_image_program_requested(Value(Map{}));
      ASSERT_EQ(prompts.records().size(), 3u);
      EXPECT_TRUE(prompts.records()[1].text.startsWith(
          QStringLiteral("一键离线部署需要固件桥独占 DLPC900 USB 接口。")));
      EXPECT_TRUE(
          prompts.records()[2].text.startsWith(QStringLiteral("真实 Flash 写入前必须点击")));
    }
    EXPECT_FALSE(window->_firmware_deployment_thread);
    EXPECT_FALSE(window->_firmware_deployment_in_progress());
    EXPECT_TRUE(board.board->command_log().empty());
    holding.release();
    EXPECT_FALSE(window->_auto_connect_enabled);
  }
  // Counted over both cases: no refused request got as far as the bridge's build or program
  // command.
  EXPECT_EQ(count_of(bridge.commands(), "build"), 0);
  EXPECT_EQ(count_of(bridge.commands(), "program"), 0);

  // No to the final confirmation: no thread, no busy state.
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存并部署完整 DLP6500 离线固件"),
                   qpath(dir / "deploy.img"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("最后确认：构建并写入上电自启动镜像"),
                   QMessageBox::No);
    click(page->one_click_btn);
  }
  EXPECT_FALSE(window->_firmware_deployment_thread);
  EXPECT_TRUE(page->build_image_btn->isEnabled());

  // A programming request while a build runs; closing is refused meanwhile.
  const fs::path release = dir / "release-build";
  // Holds the build in the same way as the programming run in the first test, so that the requests
  // below meet a job that is surely still running.
  bridge.steer(R"({"build": {"hold_file": ")" + release.string() + R"("}})");
  build_image(dir / "held.img");
  ASSERT_TRUE(window->_firmware_deployment_in_progress());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("离线部署任务正在运行"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("固件部署正在进行"));
    window->_on_firmware_image_program_requested(Value(Map{}));
    EXPECT_FALSE(window->close());
  }
  write_file(release, "go");
  // The refused requests must not have disturbed the build: it ends normally and leaves its image.
  wait_for_deployment();
  EXPECT_TRUE(fs::exists(dir / "held.img"));

  // Without the maintenance permission nothing runs.
  use_session_identity(WorkspaceRole::OPERATOR);
  auto operator_window = make_window({.auto_connect = false});
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("权限不足"));
    // Called directly because the operator's page is disabled and cannot be clicked, so the
    // handler has to check the permission itself. The request lacks its output and bridge paths,
    // yet the answer is about permission, which is therefore checked before the members are read.
    operator_window->_on_firmware_image_build_requested(
        Value(Map{{"manifest_path", manifest.string()}}));
  }
  EXPECT_FALSE(operator_window->_firmware_deployment_in_progress());
  EXPECT_FALSE(operator_window->burn_scroll->isEnabled());
}

TEST_F(FirmwareJobsTest, MalformedRequestsAndAFailedPreflightStartNothing) {
  // An empty sequence fails the export's preflight, asked through the page.
  window->sequence->set_entries({});
  {
    ScriptedPrompts prompts;
    choose_export_files(prompts);
    prompts.answer(PromptKind::WARNING, QStringLiteral("固件工程预检失败"));
    click_export_buttons();
    // No waiting here: the preflight runs within the click, after the three file dialogs, so its
    // warning is already the last record.
    EXPECT_EQ(prompts.records().back().text,
              QStringLiteral("请先修正当前图案/序列：\n- 序列没有帧"));
  }
  EXPECT_FALSE(window->_firmware_project_thread);
  EXPECT_TRUE(page->export_project_btn->isEnabled());
  EXPECT_FALSE(fs::exists(dir / "stimulus.zip"));

  // Requests that are not the record their handler reads.
  const Map program{{"image_path", "a.img"},
                    {"expected_sha256", std::string(64, 'a')},
                    {"bridge_path", bridge.path_text()},
                    {"flash_parameters_path", parameters.string()},
                    {"confirmation_text", PHRASE.toStdString()}};
  Map program_with_extra = program;
  program_with_extra.set("force", true);
  // Complete except that manifest_path holds the number 5, which must be refused by type and not
  // turned into text.
  Map deploy_with_number{{"manifest_path", 5},
                         {"output_path", "o.img"},
                         {"bridge_path", bridge.path_text()},
                         {"flash_parameters_path", parameters.string()},
                         {"confirmation_text", PHRASE.toStdString()}};
  using Handler = void (gui::MainWindow::*)(const Value&);
  // The title tells which handler refused and the text gives the exact reason. Both are compared,
  // so a request refused for some other reason fails its case.
  struct Case {
    const char* name;
    Handler handler;
    Value request;
    QString title;
    QString text;
  };
  // The expected texts keep the wording of Python exceptions. A programming request with two of
  // its five members, for example, must report 3 missing arguments and name them, and a build
  // without its output path reports just the quoted key.
  const Case cases[] = {
      {"export, not a mapping", &gui::MainWindow::_on_firmware_project_requested, Value("x"),
       QStringLiteral("固件工程参数无效"), QStringLiteral("导出请求格式无效。")},
      {"build, not a mapping", &gui::MainWindow::_on_firmware_image_build_requested,
       Value(support::List{}), QStringLiteral("镜像构建参数无效"),
       QStringLiteral("请求格式无效。")},
      {"build, no output path", &gui::MainWindow::_on_firmware_image_build_requested,
       Value(Map{{"manifest_path", "m.json"}, {"bridge_path", bridge.path_text()}}),
       QStringLiteral("镜像构建参数无效"), QStringLiteral("'output_path'")},
      {"programming, not a mapping", &gui::MainWindow::_on_firmware_image_program_requested,
       Value(1), QStringLiteral("固件写入参数无效"), QStringLiteral("请求格式无效。")},
      {"programming, members missing", &gui::MainWindow::_on_firmware_image_program_requested,
       Value(Map{{"image_path", "a.img"}, {"expected_sha256", "x"}}),
       QStringLiteral("固件写入参数无效"),
       QStringLiteral("FirmwareProgramRequest.__init__() missing 3 required positional "
                      "arguments: 'bridge_path', 'flash_parameters_path', and "
                      "'confirmation_text'")},
      {"programming, an unexpected member", &gui::MainWindow::_on_firmware_image_program_requested,
       Value(program_with_extra), QStringLiteral("固件写入参数无效"),
       QStringLiteral(
           "FirmwareProgramRequest.__init__() got an unexpected keyword argument 'force'")},
      {"one-click, not a mapping", &gui::MainWindow::_on_firmware_offline_deploy_requested, Value(),
       QStringLiteral("离线部署参数无效"), QStringLiteral("请求格式无效。")},
      {"one-click, a path that is no text", &gui::MainWindow::_on_firmware_offline_deploy_requested,
       Value(deploy_with_number), QStringLiteral("离线部署参数无效"),
       QStringLiteral("OfflineDeploymentRequest.manifest_path must be text, not 'int'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, c.title);
    (window.get()->*c.handler)(c.request);
    // Exactly one dialog, already shown when the handler returns: a malformed request is refused
    // on the window's own thread, and neither job may have started.
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text, c.text);
    EXPECT_FALSE(window->_firmware_project_thread);
    EXPECT_FALSE(window->_firmware_deployment_in_progress());
    EXPECT_TRUE(page->build_image_btn->isEnabled());
  }
  // Not even a probe was sent, so the requests were refused before the bridge was consulted.
  EXPECT_TRUE(bridge.commands().empty());
}

TEST_F(FirmwareJobsTest, OneClickDeploysAndAnOldRecordStopsItBeforeTheBridgeProgramsTheDevice) {
  export_project();
  confirm_everything();
  // Runs one complete deployment from the page and returns the text of the last dialog. An empty
  // outcome title means success is expected, with no warning after the confirmation; otherwise the
  // named failure warning must be answered too. The script lives through the wait because that
  // warning arrives at the end of the job.
  const auto one_click = [&](const fs::path& output, const QString& outcome_title) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存并部署完整 DLP6500 离线固件"),
                   qpath(output));
    prompts.answer(PromptKind::WARNING, QStringLiteral("最后确认：构建并写入上电自启动镜像"),
                   QMessageBox::Yes);
    if (!outcome_title.isEmpty()) prompts.answer(PromptKind::WARNING, outcome_title);
    click(page->one_click_btn);
    wait_for([&] { return !window->_firmware_deployment_in_progress(); });
    return prompts.records().empty() ? QString() : prompts.records().back().text;
  };

  one_click(dir / "first.img", {});
  EXPECT_EQ(window->_firmware_deployment_controller->state(), DeploymentState::COMPLETE);
  EXPECT_EQ(page->image_edit->text(), qpath(dir / "first.img"));
  // The digest field is filled from the new image: SHA-256 in hexadecimal is 64 characters.
  EXPECT_EQ(page->image_sha256_edit->text().size(), 64);
  EXPECT_TRUE(fs::exists(dir / "first.build.json"));
  EXPECT_TRUE(fs::exists(dir / "first.deployment.json"));
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("一键离线部署完成：完整镜像已写入并通过回读校验；"
                           "请断电重启验证脱机自动运行。"));
  ASSERT_EQ(count_of(bridge.commands(), "program"), 1);

  // A record left from an earlier run refuses programming before the bridge is asked.
  write_file(dir / "second.deployment.json", "{}\n");
  // A new one-click run may start from the completed state, unlike programming alone, because it
  // begins with a build of its own. It fails on the record that second.img would write,
  // second.deployment.json.
  const QString text = one_click(dir / "second.img", QStringLiteral("一键离线部署失败"));
  EXPECT_TRUE(text.contains(QStringLiteral("second.deployment.json"))) << text.toStdString();
  EXPECT_EQ(count_of(bridge.commands(), "program"), 1);
  // The old record must survive byte for byte, as it documents a different run.
  EXPECT_EQ(read_file(dir / "second.deployment.json"), "{}\n");
  EXPECT_EQ(window->_firmware_deployment_controller->state(), DeploymentState::FAILED);
  EXPECT_TRUE(page->deployment_status->text().startsWith(QStringLiteral("一键离线部署失败：")));

  // Missing confirmations fail after the build with every interlock named at once.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("最后确认：构建并写入上电自启动镜像"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::WARNING, QStringLiteral("一键离线部署失败"));
    // Sent directly to the handler, because the page is fully confirmed by now and could not
    // produce this request. It carries none of the confirmation flags and a wrong phrase, so the
    // message lists six reasons: writing not enabled, phrase, single controller, power supply,
    // recovery plan and USB release.
    window->_on_firmware_offline_deploy_requested(
        Value(Map{{"manifest_path", page->manifest_edit->text().toStdString()},
                  {"output_path", (dir / "third.img").string()},
                  {"bridge_path", bridge.path_text()},
                  {"flash_parameters_path", parameters.string()},
                  {"confirmation_text", "program"}}));
    wait_for_deployment();
    EXPECT_EQ(prompts.records().back().text,
              QStringLiteral("未启用真实写入；确认短语不匹配；未确认单 DLPC900 / "
                             "DLP6500；未确认稳定供电；未确认恢复方案/基础固件备份；未确认 "
                             "GUI/TI 工具已释放 USB 独占连接"));
  }
  // The image and its build record stay, since the interlocks stop the programming and not the
  // build before it.
  EXPECT_TRUE(fs::exists(dir / "third.img"));
  EXPECT_TRUE(fs::exists(dir / "third.build.json"));
  EXPECT_EQ(count_of(bridge.commands(), "program"), 1);
}

TEST_F(FirmwareJobsTest, AnUpdateInstalledDuringABuildWaitsOnItsReadyPage) {
  TrustedUpdates updates(*window);
  // The update must be ready before the build begins, so that the only thing in the way of
  // installing it is the running job.
  const fs::path installer = updates.bring_to_ready();
  export_project();
  const fs::path release = dir / "release-build";
  bridge.steer(R"({"build": {"hold_file": ")" + release.string() + R"("}})");
  build_image(dir / "held.img");
  ASSERT_TRUE(window->_firmware_deployment_in_progress());

  gui::UpdateDialog& dialog = *window->update_dialog;
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("固件部署正在进行"));
    // Clicked without the click() helper, which scrolls the maintenance page; this button belongs
    // to the dialog.
    QTest::mouseClick(dialog.install_button, Qt::LeftButton);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("正在构建、写入或回读校验完整固件。为避免损坏设备，部署完成或明确失败"
                             "前不能安装软件更新。"));
  }
  EXPECT_TRUE(window->isVisible());
  // The installer is not remembered for later either, and the dialog stays on its ready page, so
  // installing takes a new press.
  EXPECT_FALSE(window->_pending_update_installer);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.current_page(), gui::UpdateDialog::READY_PAGE);
  EXPECT_EQ(updates.controller().state(), UpdateState::READY);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("固件部署完成后可安装更新"));
  EXPECT_EQ(window->home->update_status_label()->text(),
            QStringLiteral("更新状态：更新已校验，等待安装"));
  // The refused attempt leaves the downloaded installer unchanged on disk.
  EXPECT_EQ(read_file(installer), updates.installer_bytes);
  save_screenshot(dialog, "update_dialog_ready_during_firmware_build");

  write_file(release, "go");
  wait_for_deployment();
  EXPECT_TRUE(fs::exists(dir / "held.img"));
  // The end of the build does not start the refused installation by itself.
  EXPECT_TRUE(updates.launches.empty());
}

TEST_F(FirmwareJobsTest, TheRetiredRawFlashPathOnlyEverRunsDry) {
  // The second argument asks for a dry run. The address is given as a 64-bit value because
  // 0xF9240000 is 4,179,886,080, beyond the range of a signed 32-bit integer.
  window->_on_burn_requested(Value(std::int64_t{0xF9240000}), true);
  QStringList log = page->log_lines();
  ASSERT_EQ(log.size(), 4);
  EXPECT_EQ(log[0],
            QStringLiteral("准备烧录 1 张图案(Tab② 编辑器),合计 259,200 字节 → 0xF9240000"));
  EXPECT_EQ(log[1], QStringLiteral("模式: 🟢 DRY RUN(模拟)"));
  // The count fits chunks of 512 bytes: 506 full ones hold 259,072 bytes and the last takes the
  // remaining 128, which makes 507. Only the start of the line is compared, leaving the checksum's
  // value open.
  EXPECT_TRUE(log[2].startsWith(QStringLiteral("[OK] 507 个 chunk,259,200 字节,本地校验和 0x")));
  EXPECT_EQ(log[3],
            QStringLiteral("🟢 DRY RUN 完成 — 板子上的 Flash 没有任何变化"));
  EXPECT_EQ(page->progress->value(), 100);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("烧录完成"));

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("真实 Flash 写入未启用"));
    prompts.answer(PromptKind::CRITICAL, QStringLiteral("图案 Flash 地址保护拒绝"));
    // The same address as before, now with the dry run off: the request is blocked with a notice
    // and a log line.
    window->_on_burn_requested(Value(std::int64_t{0xF9240000}), false);
    EXPECT_EQ(page->log_lines().back(),
              QStringLiteral("[BLOCKED] 真实 Flash 写入尚未完成协议与真机验收。"));
    // Address 0 is rejected even for a dry run, so the address check does not depend on the mode.
    window->_on_burn_requested(Value(0), true);
    EXPECT_TRUE(page->log_lines().back().startsWith(QStringLiteral("[REJECTED] ")));
  }
  // This source takes its data from a file, and none has been loaded, so the run ends with a
  // failure line and no dialog.
  page->source_combo->setCurrentIndex(3);
  window->_on_burn_requested(Value(std::int64_t{0xF9240000}), true);
  EXPECT_EQ(page->log_lines().back(),
            QStringLiteral("[FAIL] 还没选文件 — 请先点「选择文件…」加载数据"));
  // Holds for the whole test: neither the dry runs nor the refused requests asked for a client or
  // reached the board.
  EXPECT_EQ(clients_made, 0);
  EXPECT_TRUE(board.board->command_log().empty());
}

}  // namespace
}  // namespace dlpc900::testing
