// The maintenance page on its own: the firmware project assistant's picks, the deployment safety
// gate, the busy and result setters, the Pre-Stored catalogue and the invisible legacy guard.
#include "dlpc900/gui/burn_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest/QTest>

#include "dlpc900/firmware/firmware_fixtures.hpp"
#include "dlpc900/support/json.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

namespace fs = std::filesystem;
using gui::BurnTab;
using gui::PromptKind;
using support::Map;
using support::Value;

// The gate compares the typed text with this exactly; the tests derive their near misses from it
// by adding a blank or changing the case.
const QString PHRASE = QStringLiteral("PROGRAM DLP6500 OFFLINE FIRMWARE");

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// A page whose discovery finds nothing: no bridge and no Flash parameter file.
class BurnTabTest : public GuiTest {
 protected:
  TempDir dir;
  // Both overrides stand before page because members are built in order and the page looks for the
  // bridge and the parameter file while it is constructed. Placed after it, settings of the
  // developer's machine could fill the fields.
  ScopedEnv no_bridge{"DLPC900_FIRMWARE_BRIDGE", std::nullopt};
  ScopedEnv no_parameters{"DLPC900_FLASH_PARAMETERS", std::nullopt};
  BurnTab page;

  // Each click toggles the box, so clicking the same index twice restores its state.
  void click_box(int index) { QTest::mouseClick(page.confirm_checks[index], Qt::LeftButton); }
  // The old text is cleared first, because typed keys would otherwise be added to it. The keys
  // pass through the line edit one by one, as a user's would.
  void type_phrase(const QString& text) {
    page.phrase_edit->clear();
    QTest::keyClicks(page.phrase_edit, text);
  }
  // Answers the file dialog that a button opens. The answer has to be queued before the click,
  // since the dialog is asked for while the click is being handled.
  void pick(QPushButton* button, const QString& title, const fs::path& path) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, title, qpath(path));
    QTest::mouseClick(button, Qt::LeftButton);
  }
};

// Fills the gate's conditions step by step and checks after each step which ones the status text
// still names. The two dangerous buttons differ in one point: one-click deployment builds its own
// image, whereas programming also needs an image built earlier.
TEST_F(BurnTabTest, TheSafetyGateNeedsEveryPathAllFiveBoxesAndTheExactPhrase) {
  EXPECT_TRUE(page.bridge_edit->text().isEmpty());
  // This build runs where programs carry no ".exe".
  EXPECT_EQ(page.bridge_edit->placeholderText(),
            QStringLiteral("选择经审核、协议版本匹配的 dlpc900-firmware-bridge 程序"));
  EXPECT_TRUE(page.flash_parameters_edit->text().isEmpty());
  EXPECT_FALSE(page.program_btn->isEnabled());
  EXPECT_FALSE(page.one_click_btn->isEnabled());
  EXPECT_EQ(page.program_btn->property("variant").toString(), QStringLiteral("danger"));

  // The first gate run lists everything still missing.
  click_box(4);
  // Only the box with index 4 is ticked, so 5 - 1 = 4 are reported as unticked.
  EXPECT_EQ(page.deployment_status->text(),
            QStringLiteral("安全门未齐，高危按钮保持禁用；还差：工程清单、TI 固件桥、Flash "
                           "参数、安全确认(4 项未勾选)、确认短语。“写入、回读校验”"
                           "还需先成功构建完整镜像"));

  // The contents are mere placeholders. The gate opens below with a manifest of "{}", so it judges
  // the chosen paths and not what the files hold.
  write_file(dir / "firmware-project-manifest.json", "{}");
  write_file(dir / "bridge.exe", "bridge");
  write_file(dir / "FlashDeviceParameters.txt", "parameters");
  pick(page.manifest_btn, QStringLiteral("选择离线固件工程清单"),
       dir / "firmware-project-manifest.json");
  {
    ScriptedPrompts prompts;
    // Scripted by hand instead of through pick, because the filter offered by the dialog is
    // checked too. It names the bridge without ".exe", as the placeholder does.
    prompts.expect(PromptKind::OPEN_FILE, QStringLiteral("选择经审核的 TI 固件桥"),
                   [&](const gui::PromptRequest& request) {
                     EXPECT_EQ(request.filter,
                               QStringLiteral("Firmware bridge (dlpc900-firmware-bridge*);;"
                                              "All files (*)"));
                     gui::PromptAnswer answer;
                     answer.paths = QStringList{qpath(dir / "bridge.exe")};
                     return answer;
                   });
    QTest::mouseClick(page.bridge_btn, Qt::LeftButton);
  }
  pick(page.flash_parameters_btn, QStringLiteral("选择 TI Flash 参数文件"),
       dir / "FlashDeviceParameters.txt");
  EXPECT_EQ(page.manifest_edit->text(), qpath(dir / "firmware-project-manifest.json"));
  // Boxes 0, 1 and 2 join box 4, which leaves box 3 as the single one unticked.
  for (int i = 0; i < 3; ++i) click_box(i);
  type_phrase(PHRASE);
  EXPECT_EQ(page.deployment_status->text(),
            QStringLiteral("安全门未齐，高危按钮保持禁用；还差：安全确认(1 项未勾选)。"
                           "“写入、回读校验”还需先成功构建完整镜像"));
  // The paths and the phrase are complete here, so one unticked box alone keeps the button
  // disabled.
  EXPECT_FALSE(page.one_click_btn->isEnabled());

  // With the fifth box ticked the phrase is the only condition left, so the refusals that follow
  // can have no other cause.
  click_box(3);
  // A trailing blank is another phrase.
  type_phrase(PHRASE + QStringLiteral(" "));
  EXPECT_FALSE(page.one_click_btn->isEnabled());
  EXPECT_TRUE(page.deployment_status->text().endsWith(
      QStringLiteral("还差：确认短语。“写入、回读校验”还需先成功构建完整镜像")));
  // The comparison respects case as well.
  type_phrase(PHRASE.toLower());
  EXPECT_FALSE(page.one_click_btn->isEnabled());

  type_phrase(PHRASE);
  EXPECT_TRUE(page.one_click_btn->isEnabled());
  EXPECT_FALSE(page.program_btn->isEnabled()) << "nothing built yet";

  // Reports a finished build. The two patterns and the size return in the status text, the size
  // grouped by thousands, and the known image is what programming was still waiting for.
  page.set_firmware_image_result(Map{{"path", "/images/a.img"},
                                     {"sha256", std::string(64, 'a')},
                                     {"pattern_count", 2},
                                     {"size", 1234567}});
  EXPECT_TRUE(page.program_btn->isEnabled());
  EXPECT_EQ(page.deployment_status->text(),
            QStringLiteral("镜像构建与独立审计通过：2 张图案 · 1,234,567 字节。"
                           "真实写入仍需完成全部安全确认。"));

  // A busy job disables both; the gate itself ignores the busy state.
  page.set_offline_deployment_busy(true, QStringLiteral("正在构建"));
  EXPECT_FALSE(page.build_image_btn->isEnabled());
  EXPECT_FALSE(page.program_btn->isEnabled());
  EXPECT_FALSE(page.one_click_btn->isEnabled());
  EXPECT_EQ(page.deployment_status->text(), QStringLiteral("正在构建"));
  // Unticks and then ticks the same box, so the gate runs twice and ends complete. The job's
  // message must survive both runs, or the user would lose sight of the work in progress.
  click_box(0);
  EXPECT_EQ(page.deployment_status->text(), QStringLiteral("正在构建")) << "no note while busy";
  click_box(0);
  EXPECT_TRUE(page.program_btn->isEnabled());
  // The end of a job passes its own message, which stays in place of the gate's list, and the
  // buttons come back because the conditions are still met.
  page.set_offline_deployment_busy(false, QStringLiteral("镜像构建失败：坏了"));
  EXPECT_TRUE(page.build_image_btn->isEnabled());
  EXPECT_TRUE(page.one_click_btn->isEnabled());
  EXPECT_EQ(page.deployment_status->text(), QStringLiteral("镜像构建失败：坏了"));
}

TEST_F(BurnTabTest, RequestsCarryThePathsTheBoxesAndThePhrase) {
  const fs::path bridge = dir / "bridge.exe";
  const fs::path parameters = dir / "FlashDeviceParameters.txt";
  write_file(bridge, "bridge");
  write_file(parameters, "parameters");
  // The variables must be set before the second page is built, since discovery runs in its
  // constructor. The fixture's own page was built without them and is not used here.
  ScopedEnv found_bridge{"DLPC900_FIRMWARE_BRIDGE", bridge.string()};
  ScopedEnv found_parameters{"DLPC900_FLASH_PARAMETERS", parameters.string()};
  BurnTab found;  // discovery pre-fills both fields
  // Discovery gives canonical paths, so the expected values are resolved too; they would differ if
  // the temporary folder were reached through a symbolic link.
  EXPECT_EQ(found.bridge_edit->text(), qpath(fs::canonical(bridge)));
  EXPECT_EQ(found.flash_parameters_edit->text(), qpath(fs::canonical(parameters)));

  // The spies are connected before the first click. Each later count of 1 therefore also shows
  // that no earlier step sent the same request.
  QSignalSpy builds(&found, &BurnTab::firmware_image_build_requested);
  QSignalSpy deploys(&found, &BurnTab::firmware_offline_deploy_requested);
  QSignalSpy programs(&found, &BurnTab::firmware_image_program_requested);
  {
    ScriptedPrompts prompts;
    // Without a manifest the click ends in a notice and no request is emitted, which the count of
    // builds below confirms.
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("缺少工程清单"));
    QTest::mouseClick(found.build_image_btn, Qt::LeftButton);
  }
  found.set_firmware_project_result(Map{{"project_dir", "/p/proj"},
                                        {"zip_path", "/p/proj.zip"},
                                        {"manifest_path", "/p/proj/firmware-project-manifest.json"},
                                        {"pattern_count", 2}});
  // The exported project's manifest goes straight into the build field, so the build that follows
  // needs no pick by hand.
  EXPECT_EQ(found.manifest_edit->text(), QStringLiteral("/p/proj/firmware-project-manifest.json"));
  EXPECT_EQ(found.firmware_project_status->text(),
            QStringLiteral("已导出 2 张图案 · 工作目录 /p/proj · ZIP /p/proj.zip"));
  EXPECT_EQ(
      found.log_lines().back(),
      QStringLiteral("[OK] TI 固件构建工程已导出：/p/proj.zip；可在下方通过经审核的固件桥构建 "
                     ".img。"));
  {
    ScriptedPrompts prompts;
    // The name is given without an extension, and the request below must carry "/out/offline.img".
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存完整 DLP6500 离线固件"),
                   QStringLiteral("/out/offline"));
    QTest::mouseClick(found.build_image_btn, Qt::LeftButton);
  }
  ASSERT_EQ(builds.size(), 1);
  // Comparing the dumped JSON covers the whole mapping, so a missing, extra or changed key fails
  // the test, not just a wrong path.
  EXPECT_EQ(
      support::dump_json(builds[0][0].value<Value>()),
      support::dump_json(Value(Map{{"manifest_path", "/p/proj/firmware-project-manifest.json"},
                                   {"bridge_path", fs::canonical(bridge).string()},
                                   {"output_path", "/out/offline.img"},
                                   {"compression", "auto"}})));

  // Discovery fills in only the two paths. The five confirmations and the phrase must still be
  // given by the user on this page.
  for (int i = 0; i < 5; ++i) QTest::mouseClick(found.confirm_checks[i], Qt::LeftButton);
  QTest::keyClicks(found.phrase_edit, PHRASE);
  ASSERT_TRUE(found.one_click_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    // An extension in capitals counts as present, so the name stays "/out/deploy.IMG" and gets no
    // second ".img".
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存并部署完整 DLP6500 离线固件"),
                   QStringLiteral("/out/deploy.IMG"));
    QTest::mouseClick(found.one_click_btn, Qt::LeftButton);
  }
  ASSERT_EQ(deploys.size(), 1);
  const Map deploy = deploys[0][0].value<Value>().as_map();
  // The mapping is read back by the request type that belongs to the update controller, so the
  // page's keys must be ones that from_mapping accepts.
  const OfflineDeploymentRequest request = OfflineDeploymentRequest::from_mapping(deploy);
  EXPECT_EQ(request.output_path, "/out/deploy.IMG");
  EXPECT_EQ(request.confirmation_text, PHRASE.toStdString());
  // One flag for each of the five boxes. They are read from the emitted request, so a box that was
  // ticked but not passed on would show here.
  EXPECT_TRUE(request.allow_real_program && request.device_model_confirmed &&
              request.stable_power_confirmed && request.recovery_plan_confirmed &&
              request.exclusive_usb_confirmed);

  // One-click results fill the image fields as a build does, then enable programming.
  found.set_offline_deployment_result(Map{
      {"image", Map{{"path", "/out/deploy.IMG"}, {"sha256", std::string(64, 'b')}}},
      {"program",
       Map{{"record_path", "/out/deploy.deployment.json"}, {"image_sha256", std::string(64, 'b')}}},
      {"final_state", "complete"}});
  // Path and hash come from the "image" part of the result, while the audit record named in the
  // status comes from its "program" part.
  EXPECT_EQ(found.image_edit->text(), QStringLiteral("/out/deploy.IMG"));
  EXPECT_EQ(found.image_sha256_edit->text(), QString(64, QLatin1Char('b')));
  EXPECT_EQ(found.deployment_status->text(),
            QStringLiteral("写入与回读校验通过；设备断电重启后应按启动批处理进入 Pre-Stored "
                           "自动运行。审计记录：/out/deploy.deployment.json"));
  EXPECT_EQ(found.log_lines().back(),
            QStringLiteral("[OK] 完整固件写入与回读校验通过：") + QString(64, QLatin1Char('b')));
  // The boxes and the phrase are still set, so the image reported by the deployment is enough to
  // enable programming.
  ASSERT_TRUE(found.program_btn->isEnabled());
  QTest::mouseClick(found.program_btn, Qt::LeftButton);
  ASSERT_EQ(programs.size(), 1);
  const FirmwareProgramRequest program =
      FirmwareProgramRequest::from_mapping(programs[0][0].value<Value>().as_map());
  EXPECT_EQ(program.image_path, "/out/deploy.IMG");
  // The request carries the hash known from the result together with the path, so the programming
  // step has a value to hold the file against.
  EXPECT_EQ(program.expected_sha256, std::string(64, 'b'));
  EXPECT_EQ(program.flash_parameters_path, fs::canonical(parameters).string());
}

// Follows the assistant through its refusals in the order it makes them: first the base firmware
// is asked for, then the startup batch, and only with both chosen does an export request go out.
TEST_F(BurnTabTest, TheProjectAssistantAuditsPicksAndRefusesReadmeFiles) {
  const ProjectInputs inputs = write_project_inputs(dir.path());
  QSignalSpy exports(&page, &BurnTab::firmware_project_requested);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("尚未选择基础固件"));
    QTest::mouseClick(page.export_project_btn, Qt::LeftButton);
  }
  write_file(dir / "broken.img", "");
  {
    ScriptedPrompts prompts;
    // The chosen file does not exist, so its audit fails, and the path must stay empty instead of
    // keeping the refused pick.
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("选择单 DLPC900 / DLP6500 基础固件"),
                   qpath(dir / "missing.img"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("基础固件审计失败"));
    QTest::mouseClick(page.base_firmware_btn, Qt::LeftButton);
  }
  EXPECT_TRUE(page.firmware_base_path().isEmpty());
  pick(page.base_firmware_btn, QStringLiteral("选择单 DLPC900 / DLP6500 基础固件"), inputs.base);
  EXPECT_TRUE(page.base_firmware_label->text().startsWith(
      QStringLiteral("DLP6500-base.img · 4,109 字节 · SHA-256 ")));
  {
    ScriptedPrompts prompts;
    // The same button now complains about the batch, which shows that the accepted base firmware
    // satisfied the earlier check.
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("尚未选择启动批处理"));
    QTest::mouseClick(page.export_project_btn, Qt::LeftButton);
  }

  // A readme is refused before it is read; a batch without the anchors only passes as plain.
  write_file(dir / "README_startup.txt", AUTO_START_BATCH);
  const fs::path plain = dir / "plain.txt";
  // Two ordinary commands. They are refused while auto-start is required and accepted once it is
  // not, without any change to the file.
  write_file(plain, "PAT_START_STOP : 0x02\nDISP_MODE : 0x03\n");
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("选择 TI GUI Command Log / Batch 文件"),
                   qpath(dir / "README_startup.txt"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("文件类型不匹配"));
    prompts.choose(PromptKind::OPEN_FILE, {}, qpath(plain));
    prompts.answer(PromptKind::WARNING, QStringLiteral("启动批处理预检失败"));
    QTest::mouseClick(page.startup_batch_btn, Qt::LeftButton);
    QTest::mouseClick(page.startup_batch_btn, Qt::LeftButton);
    // Each click leaves two records, the file dialog and then its warning, so index 3 is the
    // second click's warning. It must list common causes below the message.
    EXPECT_TRUE(prompts.records()[3].text.contains(QStringLiteral("\n\n常见原因：\n1) ")));
  }
  // Neither refused file may remain as the chosen batch, and the label must say so too.
  EXPECT_TRUE(page.startup_batch_path().isEmpty());
  EXPECT_EQ(page.startup_batch_label->text(), QStringLiteral("尚未选择启动批处理"));
  // Clears the auto-start requirement, which was set until now. The request below therefore
  // carries require_auto_start as false.
  QTest::mouseClick(page.auto_start_check, Qt::LeftButton);
  pick(page.startup_batch_btn, QStringLiteral("选择 TI GUI Command Log / Batch 文件"), plain);
  EXPECT_TRUE(page.startup_batch_label->text().startsWith(
      QStringLiteral("plain.txt · 2 行命令 · 仅作为普通批处理 · SHA-256 ")));

  // The blanks around the tag are trimmed before it is sent; the request holds "DLP6500_v1".
  QTest::keyClicks(page.firmware_tag_edit, QStringLiteral("  DLP6500_v1 "));
  {
    ScriptedPrompts prompts;
    // The name lacks an extension, so ".zip" is added: "project" becomes "project.zip".
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出 TI 完整固件构建工程"),
                   qpath(dir / "project"));
    QTest::mouseClick(page.export_project_btn, Qt::LeftButton);
  }
  ASSERT_EQ(exports.size(), 1);
  EXPECT_EQ(support::dump_json(exports[0][0].value<Value>()),
            support::dump_json(Value(Map{{"destination_zip", (dir / "project.zip").string()},
                                         {"base_firmware", inputs.base.string()},
                                         {"startup_batch", plain.string()},
                                         {"require_auto_start", false},
                                         {"firmware_tag", "DLP6500_v1"}})));

  // Angle brackets in the message come out as entities. Left as they are, a label that reads rich
  // text could take the bracketed word for a tag and hide it.
  page.set_firmware_project_busy(true, QStringLiteral("正在导出 <快照>"));
  EXPECT_FALSE(page.export_project_btn->isEnabled());
  EXPECT_EQ(page.firmware_project_status->text(), QStringLiteral("正在导出 &lt;快照&gt;"));
  page.set_firmware_project_busy(false);
  EXPECT_TRUE(page.export_project_btn->isEnabled());
}

// Reads the rows as the list widget shows them, from top to bottom, so comparisons check the order
// as well as the text.
QStringList list_lines(const BurnTab& page) {
  QStringList out;
  for (int i = 0; i < page.prestored_list->count(); ++i)
    out << page.prestored_list->item(i)->text();
  return out;
}

TEST_F(BurnTabTest, TheCatalogueIsEditedSortedAuditedImportedAndExported) {
  QSignalSpy changed(&page, &BurnTab::prestored_catalog_changed);
  // Fills the three editor fields and presses the add button. It works by image index: a new index
  // adds a row, and an index already present replaces that row.
  const auto upsert = [&](int index, const QString& name, int exposure = 50000) {
    page.prestored_index_spin->setValue(index);
    page.prestored_name_edit->setText(name);
    page.prestored_exposure_spin->setValue(exposure);
    QTest::mouseClick(page.prestored_upsert_btn, Qt::LeftButton);
  };
  // Four calls with three different indices, entered out of order. The second use of 9 replaces
  // "grid" with "grid 2", and the rows end up sorted as 3, 5, 9.
  upsert(9, QStringLiteral("grid"));
  upsert(3, QStringLiteral("  "));  // blank: named after its index
  upsert(5, QStringLiteral("环形"), 1234567);
  upsert(9, QStringLiteral("grid 2"));
  EXPECT_EQ(list_lines(page),
            (QStringList{"[003] Pattern 3 · 50,000 µs · 1-bit", "[005] 环形 · 1,234,567 µs · 1-bit",
                         "[009] grid 2 · 50,000 µs · 1-bit"}));
  // Replacing a row announces a change just as adding one does, so four calls give four signals
  // although only three rows exist.
  EXPECT_EQ(changed.size(), 4);
  EXPECT_EQ(page.catalog_status->text(), QStringLiteral("目录：3 项；未绑定固件指纹"));

  // Selecting a row fills the editor; the selection follows the row number.
  page.prestored_list->setCurrentRow(1);
  EXPECT_EQ(page.prestored_index_spin->value(), 5);
  EXPECT_EQ(page.prestored_name_edit->text(), QStringLiteral("环形"));
  EXPECT_EQ(page.prestored_exposure_spin->value(), 1234567);

  // An exposure that no Pre-Stored row takes is refused in a warning box with the record's
  // message, every time it is tried, and the catalogue stays. Nothing unwinds through the Qt
  // frames that called the slot.
  const PreStoredCatalog before = page.get_prestored_catalog();
  {
    ScriptedPrompts prompts;
    // Two boxes are expected, one for each attempt below, so the warning must not be suppressed
    // when it repeats.
    for (int attempt = 0; attempt < 2; ++attempt)
      prompts.expect(
          PromptKind::WARNING, QStringLiteral("目录项无效"), [](const gui::PromptRequest& request) {
            EXPECT_EQ(request.text.toStdString(), "exposure_us must be 1..16777215, got 16777216");
            return gui::default_answer(request);
          });
    // The limit is 2^24 - 1 = 16777215, and this value is one above it. The spin box accepts it,
    // so the refusal has to come from the record.
    upsert(11, QStringLiteral("long"), 16777216);
    // click() runs the slot as a direct call, so an exception leaving the slot could surface here.
    EXPECT_NO_THROW(page.prestored_upsert_btn->click());
  }
  EXPECT_EQ(page.get_prestored_catalog(), before);
  // Still the four signals from before: a refused entry announces nothing.
  EXPECT_EQ(changed.size(), 4);

  // Audit binds an unbound catalogue once; another image only shows MISMATCH.
  write_file(dir / "a.img", std::string(2048, 'A'));
  write_file(dir / "b.img", std::string(10, 'B'));
  pick(page.audit_firmware_btn, QStringLiteral("选择 TI DLPC900 固件镜像（只读审计）"),
       dir / "a.img");
  // Auditing a file while no fingerprint is set stores that file's SHA-256 in the catalogue,
  // written as 64 hexadecimal digits.
  const std::string bound = page.get_prestored_catalog().firmware_sha256();
  ASSERT_EQ(bound.size(), 64u);
  // Binding changes only the fingerprint; the patterns stay as they were.
  EXPECT_EQ(page.get_prestored_catalog().patterns(), before.patterns());
  // The status shows the first 12 of the 64 digits followed by an ellipsis.
  EXPECT_EQ(page.catalog_status->text(), QStringLiteral("目录：3 项；") +
                                             QString::fromStdString(bound.substr(0, 12)) +
                                             QStringLiteral("…"));
  EXPECT_TRUE(page.firmware_audit_label->text().endsWith(QStringLiteral(" · UNVERIFIED")));
  EXPECT_TRUE(page.firmware_audit_label->text().startsWith(QStringLiteral("a.img · 2,048 字节")));
  pick(page.audit_firmware_btn, QStringLiteral("选择 TI DLPC900 固件镜像（只读审计）"),
       dir / "b.img");
  EXPECT_TRUE(page.firmware_audit_label->text().endsWith(QStringLiteral(" · MISMATCH")));
  // The second audit must not bind again, or the catalogue would silently move to a firmware it
  // was not made for.
  EXPECT_EQ(page.get_prestored_catalog().firmware_sha256(), bound);

  // Export without an extension writes ".json" with the names as they are.
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出 Pre-Stored 图案目录"),
                   qpath(dir / "catalog"));
    QTest::mouseClick(page.export_catalog_btn, Qt::LeftButton);
  }
  EXPECT_NE(read_file(dir / "catalog.json").find("\"环形\""), std::string::npos);
  // Loading the file gives an equal catalogue, so nothing is lost on the way through JSON.
  EXPECT_EQ(PreStoredCatalog::load(dir / "catalog.json"), page.get_prestored_catalog());

  // Removing the selected row keeps the order of the rest.
  page.prestored_list->setCurrentRow(0);
  QTest::mouseClick(page.prestored_remove_btn, Qt::LeftButton);
  EXPECT_EQ(list_lines(page),
            (QStringList{"[005] 环形 · 1,234,567 µs · 1-bit", "[009] grid 2 · 50,000 µs · 1-bit"}));

  // An import keeps the file's order until the next add sorts every row; a bad file changes
  // nothing.
  PreStoredCatalog(
      PreStoredCatalogFields{.patterns = {PreStoredPattern({.image_index = 9, .name = "nine"}),
                                          PreStoredPattern({.image_index = 3, .name = "three"})}})
      .save(dir / "import.json");
  // Well-formed JSON, but an array where a catalogue is expected, so the import fails on the
  // structure and not on the syntax.
  write_file(dir / "bad.json", "[1, 2]");
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("导入 Pre-Stored 图案目录"),
                   qpath(dir / "bad.json"));
    prompts.answer(PromptKind::WARNING, QStringLiteral("目录导入失败"));
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("导入 Pre-Stored 图案目录"),
                   qpath(dir / "import.json"));
    QTest::mouseClick(page.import_catalog_btn, Qt::LeftButton);
    // Checked between the two clicks: after the bad file the list still has its two rows.
    EXPECT_EQ(list_lines(page).size(), 2);
    QTest::mouseClick(page.import_catalog_btn, Qt::LeftButton);
  }
  // The import replaces the catalogue instead of merging into it, so the row with index 5 is gone
  // and index 9 now has the imported name.
  EXPECT_EQ(list_lines(page),
            (QStringList{"[009] nine · 50,000 µs · 1-bit", "[003] three · 50,000 µs · 1-bit"}));
  // Adding 7 to the imported order 9, 3 sorts the whole list to 3, 7, 9, not just the new row.
  upsert(7, QStringLiteral("seven"));
  EXPECT_EQ(list_lines(page),
            (QStringList{"[003] three · 50,000 µs · 1-bit", "[007] seven · 50,000 µs · 1-bit",
                         "[009] nine · 50,000 µs · 1-bit"}));
  page.resize(1100, 1300);  // as wide as the window shows it
  save_screenshot(page, "maintenance_page_catalogue");
}

TEST_F(BurnTabTest, DisplayAndRunAskForASelectionAndRowsThenEmitThem) {
  QSignalSpy previews(&page, &BurnTab::prestored_preview_requested);
  QSignalSpy runs(&page, &BurnTab::prestored_sequence_requested);
  {
    ScriptedPrompts prompts;
    // Queued in the order of the two clicks below. On an empty list the preview misses a
    // selection, while the run misses rows.
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("未选择目录项"));
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("目录为空"));
    QTest::mouseClick(page.prestored_preview_btn, Qt::LeftButton);
    QTest::mouseClick(page.prestored_run_btn, Qt::LeftButton);
  }
  // The indices 4 and 2 are out of order on purpose, so the checks below can tell the given order
  // from a sorted one, and a row number from an image index.
  page.set_prestored_catalog(PreStoredCatalog(
      PreStoredCatalogFields{.patterns = {PreStoredPattern({.image_index = 4, .name = "a"}),
                                          PreStoredPattern({.image_index = 2, .name = "b"})},
                             .firmware_sha256 = std::string(64, 'c')}));
  // Setting a catalogue selects its first row, so a preview works without a click in the list.
  EXPECT_EQ(page.prestored_list->currentRow(), 0);
  // Repeat was ticked until now; this click clears it, and the run request must carry false.
  QTest::mouseClick(page.prestored_repeat_check, Qt::LeftButton);
  QTest::mouseClick(page.prestored_preview_btn, Qt::LeftButton);
  QTest::mouseClick(page.prestored_run_btn, Qt::LeftButton);
  ASSERT_EQ(previews.size(), 1);
  // The signal carries the image index 4 and not the row number 0.
  EXPECT_EQ(previews[0][0].toInt(), 4);
  ASSERT_EQ(runs.size(), 1);
  const auto rows = runs[0][0].value<std::vector<PreStoredPattern>>();
  ASSERT_EQ(rows.size(), 2u);
  // The run keeps the catalogue's order, with index 2 after index 4.
  EXPECT_EQ(rows[1].image_index(), 2);
  EXPECT_FALSE(runs[0][1].toBool());

  // The last row removed: an empty list, the binding text unchanged.
  QTest::mouseClick(page.prestored_remove_btn, Qt::LeftButton);
  QTest::mouseClick(page.prestored_remove_btn, Qt::LeftButton);
  EXPECT_EQ(page.prestored_list->count(), 0);
  // The fingerprint belongs to the catalogue and not to its rows, so it outlives the last of them.
  EXPECT_EQ(page.catalog_status->text(), QStringLiteral("目录：0 项；cccccccccccc…"));
}

TEST_F(BurnTabTest, LogProgressAndTheInvisibleLegacyGuard) {
  page.append_log(QStringLiteral("[OK] one"));
  page.append_log(QStringLiteral("[FAIL] two"));
  EXPECT_EQ(page.log_lines(), (QStringList{"[OK] one", "[FAIL] two"}));
  // 1536 of 259200 bytes is about 0.6 percent, which the bar shows as 0, while the text still
  // gives the exact byte counts.
  page.set_progress(1536, 259200);
  EXPECT_EQ(page.progress->value(), 0);
  EXPECT_EQ(page.progress->format(), QStringLiteral("1,536 / 259,200 字节  %p%"));
  page.set_progress(259200, 259200);
  EXPECT_EQ(page.progress->value(), 100);
  // A total of zero must give 0 percent and not a division by zero.
  page.set_progress(0, 0);
  EXPECT_EQ(page.progress->value(), 0);
  page.reset_progress();
  EXPECT_EQ(page.progress->format(), QStringLiteral("等待开始… %p%"));

  // The page has to be shown first. A child of a hidden page is never visible, so the check on the
  // guard would pass without proving anything.
  page.show();
  auto* guard = page.findChild<QWidget*>(QStringLiteral("legacyRawFlashDryRunGuard"));
  // Finding the guard by its object name ties that name to the member; the assertion also stops
  // the test if the lookup returns null.
  ASSERT_EQ(guard, page.legacy_guard);
  EXPECT_FALSE(guard->isVisible());
  EXPECT_FALSE(page.burn_btn->isEnabled());
  EXPECT_TRUE(page.is_dry_run());
  EXPECT_FALSE(page.dry_run_check->isEnabled());
  EXPECT_EQ(page.get_source_kind(), QStringLiteral("editor"));
  EXPECT_EQ(page.get_target_address(), 0xF9240000);
  // 65536 is 0x10000, so the address moves from 0xF9240000 to 0xF9250000. The offset is added to a
  // fixed base, and the label follows the field.
  page.flash_offset_spin->setValue(65536);
  EXPECT_EQ(page.get_target_address(), 0xF9250000);
  EXPECT_EQ(page.flash_address_label->text(), QStringLiteral("= 0xF9250000"));
  page.source_combo->setCurrentIndex(3);
  EXPECT_TRUE(page.source_file_btn->isEnabled());
  // Choosing a file source enables the file button, but until a file is loaded there is no data,
  // which the empty optional says.
  EXPECT_FALSE(page.get_external_data().has_value());

  // The guard's loaders: raw bytes as they are, image files as DMD rasters in the given order.
  write_file(dir / "raw.bin", std::string("\x01\x02\x00\xff", 4));
  EXPECT_EQ(gui::load_binary_file(qpath(dir / "raw.bin")), QByteArray("\x01\x02\x00\xff", 4));
  // The size matters: 1920 × 1080 pixels at one bit each make 2,073,600 / 8 = 259,200 bytes for
  // one raster.
  QImage white(1920, 1080, QImage::Format_Grayscale8);
  white.fill(255);
  ASSERT_TRUE(white.save(qpath(dir / "white.png")));
  QImage black(1920, 1080, QImage::Format_Grayscale8);
  black.fill(0);
  ASSERT_TRUE(black.save(qpath(dir / "black.png")));
  // Black comes before white, so the halves of the result show whether the given order is kept.
  const QByteArray rasters =
      gui::load_image_files_as_raster({qpath(dir / "black.png"), qpath(dir / "white.png")});
  ASSERT_EQ(rasters.size(), 2 * 259200);
  // A black pixel is a 0 bit and a white one a 1 bit, so the first raster is zero bytes throughout
  // and the second is 0xff throughout.
  EXPECT_EQ(rasters.left(259200), QByteArray(259200, '\0'));
  EXPECT_EQ(rasters.mid(259200), QByteArray(259200, '\xff'));

  page.resize(1100, 1300);
  save_screenshot(page, "maintenance_page");
}

}  // namespace
}  // namespace dlpc900::testing
