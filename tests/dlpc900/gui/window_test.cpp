// The main window: construction, settings, title, page wiring and the window-side commands of
// diagnostics, release and updates.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QtTest/QTest>
#include <functional>
#include <optional>

#include "dlpc900/diagnostics.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/update_controller.hpp"
#include "dlpc900/virtual_board.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

// The version is also written out in the about text, the diagnostic summary and the bundle file
// name checked below; a version change has to touch all of them.
const QString PRODUCT = QStringLiteral("Quorvel v0.19.3");

TEST_F(GuiTest, AFreshWindowHasItsSizesTitleAndSeventeenPagesInRegistryOrder) {
  auto window = make_window();
  EXPECT_EQ(window->minimumSize(), QSize(1180, 760));
  EXPECT_EQ(window->size(), QSize(1320, 900));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("未保存项目 \u2014 ") + PRODUCT);
  EXPECT_FALSE(window->windowIcon().isNull());

  // This list and the page pointers below are matched to the tabs by index, so inserting or moving
  // a page means changing both at the same position.
  const QStringList titles{"首页",     "设备控制",       "图案设计", "序列编排", "触发同步",
                           "运行记录", "光学校准",       "相机标定", "外设协同", "波形设计",
                           "安全限制", "离线部署与维护", "荧光分析", "闭环控制", "工作流设计与模拟",
                           "远程控制", "本地账户与模板"};
  // Fatal on a mismatch, because the loops below rely on exactly 17 entries.
  ASSERT_EQ(window->tabs->count(), 17);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(window->tabs->tabText(i), titles[i]) << i;
  const QWidget* pages[] = {window->home,           window->control_tab,  window->editor,
                            window->sequence,       window->triggers,     window->session_tab,
                            window->optics,         window->registration, window->integrations,
                            window->waveforms,      window->safety,       window->burn_scroll,
                            window->fluorescence,   window->closed_loop,  window->workflow_editor,
                            window->remote_control, window->collaboration};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(window->tabs->widget(i), pages[i]) << i;
  // The tab at index 11 is the scroll area, not the page inside it. Code that looks up the
  // maintenance page by tab widget must use burn_scroll.
  EXPECT_EQ(window->burn_scroll->widget(), window->burn);
  EXPECT_TRUE(window->tabs->documentMode());
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("就绪"));

  // The window's run buttons are the sequence page's own.
  EXPECT_EQ(window->start_btn, window->sequence->start_btn);
  // Disabling through the window and reading through the page shows that both names reach the same
  // button.
  window->start_btn->setEnabled(false);
  EXPECT_FALSE(window->sequence->start_btn->isEnabled());
  EXPECT_EQ(window->sequence->stop_btn->property("variant").toString(), QStringLiteral("danger"));
  EXPECT_EQ(window->editor->upload_btn->property("variant").toString(), QStringLiteral("primary"));

  // One recorder, one performance log and one policy for the window and its pages.
  EXPECT_EQ(window->session_tab->recorder(), window->_session_recorder);
  EXPECT_EQ(window->fluorescence->recorder(), window->_session_recorder);
  EXPECT_EQ(window->session_tab->performance_log(), window->_otf_performance_log);

  // The window is shown only for the screenshot; the checks above hold on a window that was never
  // visible.
  window->show();
  save_screenshot(*window, "main_window");
}

TEST_F(GuiTest, AFreshSettingsStoreGivesTheDefaults) {
  auto window = make_window();
  EXPECT_EQ(window->_interface_level, gui::InterfaceLevel::BASIC);
  EXPECT_FALSE(window->_standby_latched);
  // A ready time of 0.0 goes with a latch that is not set; no countdown is pending.
  EXPECT_EQ(window->_standby_ready_at, 0.0);
  // Recording of the performance log is the one switch that starts on. The session switches must
  // be turned on by the user.
  EXPECT_TRUE(window->_session_recording_policy.auto_record_otf_performance);
  EXPECT_FALSE(window->_session_recording_policy.auto_start_session_on_run);
  EXPECT_FALSE(window->_session_recording_policy.prompt_without_session);
  EXPECT_FALSE(window->_session_recording_policy.auto_manage_sequence_session);
  EXPECT_EQ(window->session_tab->recording_policy().auto_record_otf_performance, true);
}

// The latch accepts only a narrow set of spellings for true, while the recording switches also
// take loose ones.
TEST_F(GuiTest, TheStandbyLatchReadsStrictlyWhileRecordingSwitchesReadLeniently) {
  // One stored value goes into both keys, so a row whose two expectations differ shows where the
  // two readers part.
  struct Case {
    QVariant stored;
    bool latched;
    bool recording;
  };
  // Only "on" and " true" with its leading space split the readers: false for the latch, true for
  // recording. Both ignore case, accept "yes" and "1", and read "2" and the empty text as false.
  const Case cases[] = {
      {QStringLiteral("on"), false, true},  {QStringLiteral(" true"), false, true},
      {QStringLiteral("TRUE"), true, true}, {QStringLiteral("yes"), true, true},
      {QStringLiteral("1"), true, true},    {QStringLiteral("false"), false, false},
      {QStringLiteral("2"), false, false},  {QVariant(true), true, true},
      {QVariant(false), false, false},      {QStringLiteral(""), false, false},
  };
  for (const Case& c : cases) {
    {
      // The store is closed at the end of this block, so the values are written out before the
      // window that reads them is built.
      QSettings settings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
      settings.setValue(QStringLiteral("device/standby_latched"), c.stored);
      settings.setValue(QStringLiteral("recording/auto_start_session_on_run"), c.stored);
      // Text that is not a number, so the reader's fallback is exercised together with each latch
      // value.
      settings.setValue(QStringLiteral("device/standby_ready_at"), QStringLiteral("later"));
    }
    // Settings are read during construction, so every case needs a new window.
    auto window = make_window();
    EXPECT_EQ(window->_standby_latched, c.latched) << c.stored.toString().toStdString();
    EXPECT_EQ(window->_session_recording_policy.auto_start_session_on_run, c.recording)
        << c.stored.toString().toStdString();
    // An unreadable ready time reads as 0.0; with the latch set, a fresh countdown starts.
    if (c.latched) {
      // The restored latch may not keep the 0.0 fallback: the time must be positive, as set by the
      // fresh countdown.
      EXPECT_GT(window->_standby_ready_at, 0.0);
    } else {
      EXPECT_EQ(window->_standby_ready_at, 0.0);
    }
  }
  // An absent auto-record key is on, a stored "no" is off.
  QSettings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"))
      .setValue(QStringLiteral("recording/auto_record_otf_performance"), QStringLiteral("no"));
  EXPECT_FALSE(make_window()->_session_recording_policy.auto_record_otf_performance);
}

TEST(OptionalInt, ConvertsTextIntegersAndTruncatedFloatsAndNothingElse) {
  using support::Value;
  struct Case {
    Value value;
    std::optional<std::int64_t> expected;
  };
  // Floats are cut towards zero, 12.9 to 12 and -12.9 to -12, but the text "12.5" is refused
  // because text must be a whole number. Surrounding spaces are allowed and true counts as 1. 1e30
  // and the twenty-digit text exceed a 64-bit integer, whose maximum is about 9.22e18, and give no
  // value instead of a wrapped one, as does NaN.
  const Case cases[] = {
      {Value("12"), 12},
      {Value(12.9), 12},
      {Value(-12.9), -12},
      {Value(std::int64_t{7}), 7},
      {Value(" 42 "), 42},
      {Value(true), 1},
      {Value("12.5"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(), std::nullopt},
      {Value(support::List{Value(1)}), std::nullopt},
      {Value("abc"), std::nullopt},
      {Value(1e30), std::nullopt},
      {Value(std::nan("")), std::nullopt},
      {Value("99999999999999999999"), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gui::_optional_int(c.value), c.expected) << support::py_str(c.value);
}

TEST_F(GuiTest, TheTitleAndProjectBadgeFollowTheFileAndTheDirtyMark) {
  auto window = make_window();
  EXPECT_EQ(window->header_project_badge->text(), QStringLiteral("未保存项目"));
  // A change signal from a single page is enough to mark the whole project dirty, in the title and
  // in the badge.
  emit window->triggers->content_changed();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("未保存项目* \u2014 ") + PRODUCT);
  EXPECT_EQ(window->header_project_badge->text(), QStringLiteral("未保存项目 · 未保存"));
  EXPECT_EQ(window->header_project_badge->toolTip(), QStringLiteral("当前实验尚未保存"));

  // Assigning the path alone does not refresh the header, hence the explicit update. The dirty
  // mark set above survives, which is why the title starts with "a.yaml*".
  window->_current_file = QStringLiteral("/data/exp/a.yaml");
  window->_update_window_title();
  EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("a.yaml*")));
  EXPECT_TRUE(window->windowTitle().endsWith(PRODUCT));
  // The title shows the bare file name; the full path appears only in the badge's tooltip.
  EXPECT_EQ(window->header_project_badge->toolTip(), QStringLiteral("/data/exp/a.yaml"));
}

TEST_F(GuiTest, TheAboutBoxNamesProductVersionTaglineAndRights) {
  auto window = make_window();
  ScriptedPrompts prompts;
  // The scripted handler stands in for the modal box, checks the request and returns the default
  // answer, so nothing waits for a user.
  prompts.expect(PromptKind::ABOUT, QStringLiteral("关于 Quorvel"),
                 [&](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.parent, window.get());
                   EXPECT_EQ(request.text, QStringLiteral("Quorvel v0.19.3\n\n"
                                                          "DLP6500 图案光刺激与光遗传实验平台\n\n"
                                                          "© 2026 Corvantis"));
                   return gui::default_answer(request);
                 });
  window->_on_about();
}

TEST_F(GuiTest, UpdateChecksReportTheFlowDisabledOnTheHomePageOnly) {
  auto window = make_window();
  // The start-up message is cleared first, so the empty text below shows that a disabled check
  // writes nothing to the status bar.
  window->statusBar()->clearMessage();
  // False means that no check was started; the home page still learns the reason through its
  // state.
  EXPECT_FALSE(window->start_update_check());
  EXPECT_EQ(window->home->update_state(), QStringLiteral("disabled"));
  EXPECT_EQ(window->statusBar()->currentMessage(), QString());

  // The check asked for by the user ends in the same disabled state as the one made by
  // start_update_check.
  window->_on_check_for_updates();
  EXPECT_EQ(window->home->update_state(), QStringLiteral("disabled"));
  EXPECT_EQ(window->update_controller->state(), UpdateState::DISABLED);

  // States of the flow that also reach the status bar.
  window->_on_update_status_changed(QStringLiteral("checking"), QStringLiteral("正在检查最新版本"));
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("正在检查最新版本"));
  // An up_to_date report goes to the home page alone: the status bar keeps the text of the
  // checking state.
  window->_on_update_status_changed(QStringLiteral("up_to_date"), QStringLiteral("最新"));
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("正在检查最新版本"));
  EXPECT_EQ(window->home->update_message(), QStringLiteral("最新"));
}

TEST_F(GuiTest, AnInstallRequestWithoutAVerifiedInstallerClosesNothing) {
  TempDir dir;
  const auto installer = dir / "Quorvel-Setup.exe";
  // The file exists and begins like a Windows program, yet the request must be refused: being
  // present at the path does not make it the installer the controller verified.
  write_file(installer, "MZ");
  auto window = make_window();
  window->show();
  window->_on_update_install_requested(QString::fromStdString(installer.string()));
  EXPECT_TRUE(window->isVisible());
  // The pending path is what makes a later close launch an installer, so a refused request must
  // leave it unset.
  EXPECT_FALSE(window->_pending_update_installer);

  // During a firmware job the request is refused with the warning first.
  window->_firmware_deployment_busy = true;
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("固件部署正在进行"));
  window->_on_update_install_requested(QString::fromStdString(installer.string()));
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->_pending_update_installer);
}

TEST_F(GuiTest, AnInstallerThatCannotStartAfterTheSafeCloseIsReportedAndTheCloseGoesOn) {
  ScopedLogCapture logs;
  auto window = make_window();
  window->show();
  const QString path = QStringLiteral("/tmp/Updates/0.19.4/Quorvel-Setup.exe");
  // Setting the pending path directly skips the request and its verification, and takes the test
  // straight to the launch step of closing.
  window->_pending_update_installer = path;
  ScriptedPrompts prompts;
  // The box appears after the devices were disconnected, and its text says so. It also gives the
  // full path, so the user can start the installer by hand.
  prompts.expect(PromptKind::CRITICAL, QStringLiteral("无法启动更新安装程序"),
                 [&](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.text,
                             QStringLiteral("软件已安全断开实验设备，但更新安装程序未能启动。\n\n"
                                            "请重新打开软件下载更新，或手动运行：\n") +
                                 path);
                   return gui::default_answer(request);
                 });
  // A failed launch must not veto the close; otherwise the window would stay open with its devices
  // already disconnected.
  EXPECT_TRUE(window->close());
  EXPECT_TRUE(logs->contains("Safe shutdown completed, but update installer launch failed"));
  // The update controller is shut down as part of the close, even when the launch failed.
  EXPECT_EQ(window->update_controller->state(), UpdateState::SHUTDOWN);
}

TEST_F(GuiTest, TheDiagnosticSummaryAndStateRecordNeedNoController) {
  auto window = make_window();
  // The summary is plain text with a fixed line order. The checks go by index, so a line added in
  // the middle shifts the ones after it.
  const QStringList lines = window->_diagnostic_summary().split(QLatin1Char('\n'));
  // Fatal on a wrong count, since the lines below are read by position up to index 10.
  ASSERT_EQ(lines.size(), 12);
  EXPECT_EQ(lines[0], QStringLiteral("Product: ") + QStringLiteral("Quorvel 0.19.3"));
  EXPECT_EQ(lines[3], QStringLiteral("Device state: disconnected"));
  EXPECT_EQ(lines[4], QStringLiteral("Connected: False"));
  EXPECT_EQ(lines[5], QStringLiteral("DMD model: unknown"));
  EXPECT_EQ(lines[6], QStringLiteral("Firmware: 未连接"));
  EXPECT_EQ(lines[7], QStringLiteral("Power state: disconnected"));
  EXPECT_EQ(lines[9], QStringLiteral("Interface level: basic"));
  EXPECT_EQ(lines[10], QStringLiteral("Project: unsaved"));

  const support::Map state = window->_diagnostic_safe_state();
  EXPECT_EQ(state.at("device").as_map().at("dmd_model").as_text(), "unknown");
  // A new project already contains one pattern, but its sequence is still empty.
  EXPECT_EQ(state.at("project").as_map().at("pattern_count").as_int(), 1);
  EXPECT_EQ(state.at("project").as_map().at("sequence_frame_count").as_int(), 0);
  EXPECT_FALSE(state.at("project").as_map().at("saved").as_bool());

  window->_on_copy_diagnostics();
  // The summary is built again for the comparison, so it must not contain anything that changes
  // between two calls, such as a running clock.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), window->_diagnostic_summary());
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("诊断摘要已复制到剪贴板"));
}

TEST_F(GuiTest, TheDiagnosticBundleGoesToTheChosenZipThroughTheBundleWriter) {
  TempDir dir;
  ScopedLogCapture logs;
  auto window = make_window();
  std::filesystem::path written_to;
  std::vector<std::string> private_paths;
  // The replaced writer checks what the window hands over and creates no file. The path it returns
  // is the one the window reports to the user.
  window->_diagnostic_bundle_writer = [&](const std::filesystem::path& destination,
                                          std::string_view summary, const support::Value& state,
                                          const std::filesystem::path& log_directory,
                                          const std::vector<std::string>& privates) {
    EXPECT_EQ(summary, window->_diagnostic_summary().toStdString());
    EXPECT_EQ(state.as_map().at("schema").as_int(), 1);
    EXPECT_EQ(log_directory, get_log_directory());
    written_to = destination;
    private_paths = privates;
    return destination;
  };
  struct Case {
    std::string chosen;
    std::string written;
  };
  // Only the last suffix is exchanged, so "a.tar.gz" becomes "a.tar.zip". "report.ZIP" is kept
  // because the comparison ignores case, and ".hidden" counts as a name without a suffix, so the
  // extension is appended.
  const Case cases[] = {{"report", "report.zip"},
                        {"report.txt", "report.zip"},
                        {"report.ZIP", "report.ZIP"},
                        {"a.tar.gz", "a.tar.zip"},
                        {".hidden", ".hidden.zip"}};
  for (const Case& c : cases) {
    const QString chosen = QString::fromStdString((dir / c.chosen).string());
    const QString written = QString::fromStdString((dir / c.written).string());
    // Each case scripts its own two prompts in order: the save dialog with a suggested name, then
    // the box naming the file really written.
    ScriptedPrompts prompts;
    prompts
        .expect(PromptKind::SAVE_FILE, QStringLiteral("导出诊断包"),
                [&](const gui::PromptRequest& request) {
                  EXPECT_TRUE(
                      request.directory.contains(QStringLiteral("Quorvel-v0.19.3-"
                                                                "Diagnostics-")));
                  EXPECT_TRUE(request.directory.endsWith(QStringLiteral(".zip")));
                  EXPECT_EQ(request.filter, QStringLiteral("ZIP 压缩包 (*.zip)"));
                  gui::PromptAnswer answer;
                  // The test answers with its own path, not the suggested one, so the window has
                  // to complete the name it is given.
                  answer.paths = QStringList{chosen};
                  return answer;
                })
        .expect(PromptKind::INFORMATION, QStringLiteral("诊断包已导出"),
                [&](const gui::PromptRequest& request) {
                  EXPECT_TRUE(request.text.endsWith(QStringLiteral("\n\n位置：") + written));
                  return gui::default_answer(request);
                });
    window->_on_export_diagnostic_bundle();
    // The writer must receive the completed name. If it were completed only for display, the box
    // and the file on disk would disagree.
    EXPECT_EQ(written_to, dir / c.written);
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("诊断包已导出：") + written);
  }
  EXPECT_TRUE(logs->contains("Diagnostic bundle exported: " + (dir / "report.ZIP").string()));
  // Without a project file the home directory is the only private path passed to the writer.
  EXPECT_EQ(private_paths, std::vector<std::string>{QDir::homePath().toStdString()});

  // A cancelled dialog ends silently; a failing writer shows its message.
  {
    ScriptedPrompts prompts;
    // An empty path stands for a cancelled dialog; no further prompt is scripted because none may
    // follow.
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出诊断包"), {});
    window->_on_export_diagnostic_bundle();
  }
  // With a saved project the list of private paths grows by one; the checks at the end look for
  // it.
  window->_current_file = QString::fromStdString((dir / "exp" / "a.yaml").string());
  window->_diagnostic_bundle_writer =
      [&](const std::filesystem::path&, std::string_view, const support::Value&,
          const std::filesystem::path&,
          const std::vector<std::string>& privates) -> std::filesystem::path {
    private_paths = privates;
    // The exception must not leave the command: its message becomes the text of the error box,
    // unchanged, and the failure is logged.
    throw FileNotFoundError("诊断包目录不存在：/nowhere");
  };
  ScriptedPrompts prompts;
  prompts
      .choose(PromptKind::SAVE_FILE, QStringLiteral("导出诊断包"), QStringLiteral("/nowhere/x.zip"))
      .expect(PromptKind::CRITICAL, QStringLiteral("诊断包导出失败"),
              [](const gui::PromptRequest& request) {
                EXPECT_EQ(request.text, QStringLiteral("诊断包目录不存在：/nowhere"));
                return gui::default_answer(request);
              });
  window->_on_export_diagnostic_bundle();
  EXPECT_TRUE(logs->contains("Diagnostic bundle export failed"));
  ASSERT_EQ(private_paths.size(), 2u);
  // The second private path is the folder that holds the project, not the project file itself.
  EXPECT_EQ(private_paths[1], (dir / "exp").string());
}

// The save dialog confirmed "keep.txt"; the bundle goes to "keep.zip", which already exists.
TEST_F(GuiTest, ABundleWrittenUnderAnotherNameAsksBeforeReplacingThatFile) {
  TempDir dir;
  auto window = make_window();
  const std::string older = "an older bundle";
  write_file(dir / "keep.zip", older);
  const QString chosen = QString::fromStdString((dir / "keep.txt").string());
  const QString zip = QString::fromStdString((dir / "keep.zip").string());
  // Runs one export with a scripted user. The argument replace is the answer to the replace
  // question; without a value, no such question is scripted at all.
  const auto export_answering = [&](const QString& path,
                                    std::optional<QMessageBox::StandardButton> replace) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出诊断包"), path);
    if (replace)
      prompts.expect(PromptKind::QUESTION, QStringLiteral("替换已有文件"),
                     [&, replace](const gui::PromptRequest& request) {
                       EXPECT_EQ(request.text.toStdString(), "诊断包以 .zip 扩展名保存，而“" +
                                                                 zip.toStdString() +
                                                                 "”已存在。\n要替换它吗？");
                       // The default button is No, so pressing Enter without reading keeps the
                       // existing file.
                       EXPECT_EQ(request.default_button, QMessageBox::No);
                       gui::PromptAnswer answer;
                       answer.button = *replace;
                       return answer;
                     });
    // An empty optional also differs from No, so the success box is expected both after a Yes and
    // when no question was asked.
    if (replace != QMessageBox::No)
      prompts.answer(PromptKind::INFORMATION, QStringLiteral("诊断包已导出"));
    window->_on_export_diagnostic_bundle();
  };

  export_answering(chosen, QMessageBox::No);
  // A refusal leaves the old bundle byte for byte and must not fall back to writing under the name
  // typed.
  EXPECT_EQ(read_file(dir / "keep.zip"), older);
  EXPECT_FALSE(std::filesystem::exists(dir / "keep.txt"));

  export_answering(chosen, QMessageBox::Yes);
  const std::string bundle = read_file(dir / "keep.zip");
  // The real writer runs in this test, and ZIP files begin with the letters PK, which the older
  // text does not.
  EXPECT_EQ(bundle.substr(0, 2), "PK");
  EXPECT_GT(bundle.size(), older.size());

  // The name the dialog confirmed itself is not asked about a second time.
  export_answering(zip, std::nullopt);
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("诊断包已导出：") + zip);
}

// Save as, the preview PNG and the catalogue export add an extension to a name typed without one.
// The dialog asked about the name typed; a file of the completed name is replaced only after its
// own question (default No), and a name typed with its extension asks nothing more.
TEST_F(GuiTest, ANameTheProgramCompletesAsksBeforeReplacingThatFile) {
  TempDir dir;
  auto window = make_window();
  window->editor->add_roi_to_active_pattern(
      pattern_model::ROI("rect", support::Map{{"x", 100}, {"y", 100}, {"w", 300}, {"h", 200}}));
  // Each row drives one save command from its dialog to the file. The name is typed without its
  // extension and the program adds it: "run" becomes "run.yaml". A null entry for the information
  // box means that the command reports success without one.
  const struct {
    const char* dialog;
    const char* typed;
    const char* written;
    const char* what;
    std::function<void()> click;
    const char* done;  // the information box of a written file, if any
    const char* head;  // how the written file begins
  } cases[] = {
      {"保存实验方案", "run", "run.yaml", "实验方案", [&] { window->_on_save_as_experiment(); },
       nullptr, "version:"},
      {"保存预览 PNG", "figure", "figure.png", "预览图",
       [&] { QTest::mouseClick(window->editor->export_btn, Qt::LeftButton); }, "保存成功",
       "\x89PNG"},
      {"导出 Pre-Stored 图案目录", "catalog", "catalog.json", "目录",
       [&] { QTest::mouseClick(window->burn->export_catalog_btn, Qt::LeftButton); }, nullptr, "{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialog);
    // The old text begins with none of the expected heads, so a file that was not rewritten cannot
    // pass the checks for a new one.
    const std::string older = std::string("another file named ") + c.written;
    write_file(dir / c.written, older);
    const QString typed = QString::fromStdString((dir / c.typed).string());
    const QString written = QString::fromStdString((dir / c.written).string());
    // Plays one save with the given path and answer, as in the bundle test above; without an
    // answer the replace question is not scripted.
    const auto save_answering = [&](const QString& path,
                                    std::optional<QMessageBox::StandardButton> replace) {
      ScriptedPrompts prompts;
      prompts.choose(PromptKind::SAVE_FILE, QString::fromUtf8(c.dialog), path);
      if (replace)
        prompts.expect(
            PromptKind::QUESTION, QStringLiteral("替换已有文件"),
            [&, replace](const gui::PromptRequest& request) {
              EXPECT_EQ(request.text,
                        QStringLiteral("%1以 .%2 扩展名保存，而“%3”已存在。"
                                       "\n要替换它吗？")
                            .arg(QString::fromUtf8(c.what), QFileInfo(written).suffix(), written));
              EXPECT_EQ(request.default_button, QMessageBox::No);
              gui::PromptAnswer answer;
              answer.button = *replace;
              return answer;
            });
      // The box is expected only when something gets written and the command has one, which here
      // is the preview image alone.
      if (replace != QMessageBox::No && c.done)
        prompts.answer(PromptKind::INFORMATION, QString::fromUtf8(c.done));
      c.click();
    };

    // No writes nothing and says nothing more.
    const QString status = window->statusBar()->currentMessage();
    save_answering(typed, QMessageBox::No);
    EXPECT_EQ(read_file(dir / c.written), older);
    // Nothing may appear under the bare name either: a No cancels the save and does not redirect
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir / c.typed));
    EXPECT_EQ(window->statusBar()->currentMessage(), status);

    save_answering(typed, QMessageBox::Yes);
    // Searching backwards from position 0 can only match at the start, so this tests how the file
    // begins without scanning the rest.
    EXPECT_EQ(read_file(dir / c.written).rfind(c.head, 0), 0u);

    // Typed whole, the name was the dialog's own question.
    write_file(dir / c.written, older);
    save_answering(written, std::nullopt);
    EXPECT_EQ(read_file(dir / c.written).rfind(c.head, 0), 0u);
  }
  // Saving the project records the completed name, not the typed "run". The two exports that ran
  // after it must not change the current file.
  EXPECT_EQ(window->_current_file, QString::fromStdString((dir / "run.yaml").string()));
}

TEST_F(GuiTest, OpeningTheLogFolderFallsBackToABoxNamingIt) {
  auto window = make_window();
  QUrl opened;
  // Replaces the call to the desktop: it records the address and returns false, which the window
  // takes as a failure to open the folder.
  window->_open_url = [&](const QUrl& url) {
    opened = url;
    return false;
  };
  const QString folder = QString::fromStdString(get_log_directory().string());
  ScriptedPrompts prompts;
  // The fallback box spells out the folder, so the user can still reach the logs by hand.
  prompts.expect(PromptKind::WARNING, QStringLiteral("无法打开日志目录"),
                 [&](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.text, QStringLiteral("请在文件资源管理器中打开：\n") + folder);
                   return gui::default_answer(request);
                 });
  window->_on_open_log_directory();
  EXPECT_EQ(opened, QUrl::fromLocalFile(folder));
  // The folder has to exist even though opening it failed, since the box sends the user there.
  EXPECT_TRUE(std::filesystem::is_directory(get_log_directory()));
}

}  // namespace
}  // namespace dlpc900::testing
