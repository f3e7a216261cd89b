// The project document through the real window: New, Save as, Open, recent projects, shared
// templates, the crash-recovery checkpoint, a plan that fails halfway through being applied, the
// heap that reading a project takes and New hands back, files whose values the pages would
// change: refused on Open, or shown, saved and sent to the board as the reader read them, and
// files that open to the same project whatever project was open before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "device_window.hpp"
#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/domain/optics.hpp"
#include "dlpc900/domain/registration.hpp"
#include "dlpc900/domain/workflow_graph.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/pulse_table_model.hpp"
#include "dlpc900/gui/sequence_preview.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/project_recovery.hpp"
#include "dlpc900/remote_control.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/heap_prefault.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/yaml.hpp"
#include "dlpc900/trigger.hpp"
#include "dlpc900/workflow_multi_frame.hpp"
#include "editor/editor_test_support.hpp"
#include "gui_test_support.hpp"
#include "pipe_watch.hpp"
#include "safety_interlock_support.hpp"
#include "sequence_run_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;
namespace fs = std::filesystem;

fs::path fs_of(const QString& path) { return fs::path(path.toStdString()); }

pattern_model::ROI circle(std::int64_t cx, std::int64_t cy, std::int64_t radius) {
  return pattern_model::ROI("circle", support::Map{{"cx", cx}, {"cy", cy}, {"radius", radius}});
}

QString documents_folder() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void touch(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// The plans' stored forms agree section by section (the failure names the section). Stored
// forms, since pages may hand out a section in a shorter form that the file normalises.
void expect_same_plan(ExperimentPlan a, ExperimentPlan b) {
  const support::Map left = to_dict(a);
  const support::Map right = to_dict(b);
  ASSERT_EQ(left.size(), right.size());
  for (const auto& [key, value] : left) {
    EXPECT_EQ(support::dump_json(value), support::dump_json(right.get(key.as_text(), {})))
        << key.as_text();
  }
}

// Ages a file's modification time by `seconds`.
void age(const fs::path& path, int seconds) {
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(seconds));
}

// Keeps anything from making, renaming or removing an entry in `folder` while it is held. The
// missing write bits stop a user; root, whom they do not stop, is stopped by the immutable flag.
class UnchangeableFolder {
 public:
  explicit UnchangeableFolder(fs::path folder)
      : folder_(std::move(folder)), perms_(fs::status(folder_).permissions()) {
    fs::permissions(folder_,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    set_immutable(true);
  }
  ~UnchangeableFolder() { release(); }
  UnchangeableFolder(const UnchangeableFolder&) = delete;
  UnchangeableFolder& operator=(const UnchangeableFolder&) = delete;

  // Whether a new entry is refused now: neither way may hold (root on a file system without the
  // flag).
  bool held() const {
    const fs::path probe = folder_ / ".probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }
  void release() {
    if (std::exchange(released_, true)) return;
    set_immutable(false);
    fs::permissions(folder_, perms_);
  }

 private:
  void set_immutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }

  fs::path folder_;
  fs::perms perms_;
  bool released_ = false;
};

class ProjectTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(folder.isValid());
    QDir(documents_folder()).removeRecursively();
    QDir().mkpath(documents_folder());
  }
  void TearDown() override {
    QDir(documents_folder()).removeRecursively();
    GuiTest::TearDown();
  }

  std::unique_ptr<gui::MainWindow> recovery_window() {
    return make_window({.auto_connect = false,
                        .enable_project_recovery = true,
                        .project_recovery_root = fs_of(folder.filePath("Recovery"))});
  }

  // A project with two patterns, three rows and changed pages, saved at `path`.
  void write_project(const QString& path) {
    auto window = make_window();
    window->editor->add_roi_to_active_pattern(circle(300, 200, 40));
    window->editor->add_pattern(std::make_shared<pattern_model::Pattern>("Spots"));
    window->editor->add_roi_to_active_pattern(circle(900, 500, 60));
    for (int i = 0; i < 3; ++i) QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);
    window->sequence->set_repeat(false);
    window->triggers->set_input_state(1, support::Map{{"delay_us", 250}, {"falling_edge", true}});
    ExperimentPlan plan = window->_build_plan();
    plan.name = "saved";
    save_yaml(plan, fs_of(path));
  }

  QTemporaryDir folder;
};

// The reset message says how the project stands; importing a projected image changes that.
TEST_F(ProjectTest, TheResetMessageGoesWithTheFirstChange) {
  auto window = make_window();
  window->show();
  const QString reset = QStringLiteral("已重置为空白实验方案");
  const QString picture = folder.filePath(QStringLiteral("spot.png"));
  support::Image image(64, 36, support::ImageMode::L);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 64; ++x) image.row(y)[x] = x < 32 ? 255 : 0;
  support::write_image(image, fs_of(picture).string());

  window->_on_new_experiment();
  ASSERT_EQ(window->statusBar()->currentMessage(), reset);
  // A change the reset makes itself leaves the message.
  window->_refresh_sequence_optical_summary();
  EXPECT_EQ(window->statusBar()->currentMessage(), reset);
  {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILES, QStringLiteral("导入用于 DMD 投影的图案图像"), picture);
    window->tabs->setCurrentWidget(window->editor);
    QTest::mouseClick(window->editor->import_images_btn, Qt::LeftButton);
  }
  EXPECT_TRUE(window->_project_dirty);
  EXPECT_NE(window->statusBar()->currentMessage(), reset);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
  window->_on_new_experiment();
  EXPECT_EQ(window->statusBar()->currentMessage(), reset);
}

TEST_F(ProjectTest, NewDrawSaveAsAndReopenGiveTheSameProject) {
  auto window = make_window();
  window->_on_new_experiment();
  EXPECT_FALSE(window->_project_dirty);
  EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("未保存项目 — ")));
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已重置为空白实验方案"));

  window->editor->add_roi_to_active_pattern(circle(960, 540, 120));
  QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);
  QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);
  EXPECT_TRUE(window->_project_dirty);
  EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("未保存项目* — ")));
  EXPECT_EQ(window->header_project_badge->text(), QStringLiteral("未保存项目 · 未保存"));

  const QString expected = QDir(documents_folder()).filePath(QStringLiteral("experiment1.yaml"));
  QString suggested;
  ScriptedPrompts prompts;
  prompts.expect(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"),
                 [&](const gui::PromptRequest& request) {
                   suggested = request.directory;
                   gui::PromptAnswer answer;
                   answer.paths = {request.directory};
                   return answer;
                 });
  window->save_as_action->trigger();
  EXPECT_EQ(suggested, expected);
  ASSERT_TRUE(QFileInfo(expected).isFile());
  EXPECT_FALSE(window->_project_dirty);
  EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("experiment1.yaml — ")));
  EXPECT_EQ(window->header_project_badge->text(), QStringLiteral("experiment1.yaml"));
  EXPECT_EQ(window->_recent_projects, QStringList{QFileInfo(expected).canonicalFilePath()});
  EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已保存: ") + expected);

  const ExperimentPlan built = window->_build_plan();
  EXPECT_EQ(built.name, "experiment1");
  const ExperimentPlan loaded = load_yaml(fs_of(expected), default_pattern_factory());
  expect_same_plan(loaded, built);
  EXPECT_TRUE(loaded == built);
  save_screenshot(*window, "project_saved_window");

  // A second window opens the file and shows the same pages.
  auto reopened = make_window();
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"), expected);
  reopened->open_action->trigger();
  EXPECT_EQ(reopened->_current_file, expected);
  EXPECT_FALSE(reopened->_project_dirty);
  expect_same_plan(reopened->_build_plan(), built);
  EXPECT_EQ(reopened->sequence->row_count(), 2);
  EXPECT_TRUE(reopened->_otf_reload_required);
  EXPECT_EQ(reopened->statusBar()->currentMessage(), QStringLiteral("已加载: ") + expected);
  reopened->tabs->setCurrentWidget(reopened->sequence);
  save_screenshot(*reopened, "project_reopened_sequence");
}

TEST_F(ProjectTest, SuggestedSavePathTakesTheNextFreeNumber) {
  struct Case {
    const char* name;
    QStringList files;
    const char* current;  // empty: no current file
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"mixed case and suffixes",
       {"Run7.yaml", "run12.YML", "runx3.yaml", "run20.txt"},
       "Run7.yaml",
       "Run13.yaml"},
      {"no current file", {}, "", "experiment1.yaml"},
      {"documents already numbered",
       {"experiment1.yaml", "Experiment4.yml"},
       "",
       "experiment5.yaml"},
      {"digits-only stem", {"42.yaml"}, "42.yaml", "experiment43.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(documents_folder()).removeRecursively();
    QDir().mkpath(documents_folder());
    const QDir dir(documents_folder());
    for (const QString& file : c.files) touch(dir.filePath(file));
    auto window = make_window();
    if (*c.current) window->_current_file = dir.filePath(QString::fromUtf8(c.current));
    EXPECT_EQ(window->_suggest_project_save_path(), dir.filePath(QString::fromUtf8(c.expected)));
  }
}

TEST_F(ProjectTest, SaveAsAddsYamlOnlyToAPathWithoutSuffix) {
  auto window = make_window();
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::SAVE_FILE, {}, folder.filePath("plain"))
      .choose(PromptKind::SAVE_FILE, {}, folder.filePath("kept.yml"));
  EXPECT_TRUE(window->_on_save_as_experiment());
  EXPECT_EQ(window->_current_file, folder.filePath("plain.yaml"));
  EXPECT_TRUE(window->_on_save_as_experiment());
  EXPECT_EQ(window->_current_file, folder.filePath("kept.yml"));
  EXPECT_TRUE(QFileInfo(folder.filePath("kept.yml")).isFile());

  prompts.choose(PromptKind::SAVE_FILE, {}, {});
  EXPECT_FALSE(window->_on_save_as_experiment());
}

// Texts at their fields' limits, counted in characters and made of CJK with an emoji (one
// character, two UTF-16 units), and a text with blanks around it come through selecting their
// record, editing something else, saving and reopening unchanged.
TEST_F(ProjectTest, TextsAtTheirLimitSurviveAnEditOfSomethingElse) {
  const auto at_limit = [](char16_t cjk, int characters) {
    return (QString(characters - 1, QChar(cjk)) + QStringLiteral("🔬")).toStdString();
  };
  const std::string roi_name = at_limit(u'荧', 128);
  const std::string roi_notes = at_limit(u'注', 1000);
  const std::string calibration_id = at_limit(u'标', 128);
  const std::string workflow_name = at_limit(u'流', 256);
  const std::string node_name = at_limit(u'节', 256);
  const std::string instrument = " PM100D + S120C ";  // blanks the field would trim

  const QString original = folder.filePath("limits.yaml");
  {
    auto writer = make_window();
    ExperimentPlan plan = writer->_build_plan();
    pattern_model::ROI roi = circle(400, 300, 50);
    roi.name = roi_name;
    roi.notes = roi_notes;
    roi.calibration_id = calibration_id;
    plan.patterns.front()->rois.push_back(std::make_shared<pattern_model::ROI>(roi));
    domain::OpticalCalibration calibration;
    calibration.calibration_id = calibration_id;
    calibration.name = "objective 20x";
    calibration.instrument = instrument;
    calibration.points = {{0, 0.0}, {255, 4.0}};
    plan.optical_calibrations.push_back(calibration);
    plan.workflow_graph.name = workflow_name;
    plan.workflow_graph.nodes[1].name = node_name;
    save_yaml(plan, fs_of(original));
  }
  auto window = make_window();
  window->show();
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  window->_load_project_from(original);

  // The ROI: shown whole, its name typed anew in full, then its gray.
  window->_navigate_to_page(QStringLiteral("pattern"));
  flush();
  click_row(window->editor->roi_list, 0);
  gui::ROIPropertiesPanel& panel = *window->editor->roi_properties;
  EXPECT_EQ(panel.name_edit->text().toStdString(), roi_name);
  EXPECT_EQ(panel.notes_edit->text().toStdString(), roi_notes);
  type_into(panel.name_edit, QString::fromStdString(roi_name));
  type_into(panel.gray_spin, QStringLiteral("77"));
  ASSERT_EQ(window->editor->get_patterns().front()->rois.front()->gray_value, 77);
  // The workflow node: its sequence reference, applied with the form.
  window->_navigate_to_page(QStringLiteral("workflow"));
  window->workflow_editor->select_node("sequence");
  window->workflow_editor->sequence_edit->setText(QStringLiteral("current"));
  QTest::mouseClick(window->workflow_editor->apply_node_btn, Qt::LeftButton);
  // The calibration: its wavelength, saved with the form.
  window->_navigate_to_page(QStringLiteral("optics"));
  window->optics->profile_list->setCurrentRow(0);
  window->optics->wavelength_spin->setValue(560.0);
  QTest::mouseClick(window->optics->save_btn, Qt::LeftButton);
  ASSERT_EQ(window->optics->get_calibrations().front().wavelength_nm, 560.0);
  save_screenshot(*window->optics, "optics_calibration_id_at_limit");

  const QString saved = folder.filePath("saved.yaml");
  ASSERT_TRUE(window->_save_project_to(saved));
  auto reopened = make_window();
  reopened->_load_project_from(saved);
  const ExperimentPlan plan = reopened->_build_plan();
  const pattern_model::ROI& roi = *plan.patterns.front()->rois.front();
  const struct {
    const char* field;
    std::string stored;
    std::string expected;
  } texts[] = {
      {"ROI name", roi.name, roi_name},
      {"ROI notes", roi.notes, roi_notes},
      {"ROI calibration id", roi.calibration_id, calibration_id},
      {"calibration id", plan.optical_calibrations.front().calibration_id, calibration_id},
      {"calibration instrument", plan.optical_calibrations.front().instrument, instrument},
      {"workflow name", plan.workflow_graph.name, workflow_name},
      {"workflow node name", plan.workflow_graph.nodes[1].name, node_name},
  };
  for (const auto& t : texts) EXPECT_EQ(t.stored, t.expected) << t.field;
}

// An emoji typed as the last character a field allows is one character, as the record counts
// it, and is taken whole into the record.
TEST_F(ProjectTest, AnEmojiTypedAsTheLastAllowedCharacterIsAccepted) {
  auto window = make_window();
  window->show();
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  window->editor->add_roi_to_active_pattern(circle(400, 300, 50));
  window->_navigate_to_page(QStringLiteral("pattern"));
  flush();
  click_row(window->editor->roi_list, 0);
  gui::ROIPropertiesPanel& panel = *window->editor->roi_properties;
  const struct {
    const char* field;
    const char* page;
    QLineEdit* edit;
    int limit;
    std::function<std::string(const ExperimentPlan&)> stored;
  } fields[] = {
      {"ROI name", "pattern", panel.name_edit, 128,
       [](const ExperimentPlan& plan) { return plan.patterns.front()->rois.front()->name; }},
      {"ROI notes", "pattern", panel.notes_edit, 1000,
       [](const ExperimentPlan& plan) { return plan.patterns.front()->rois.front()->notes; }},
      {"workflow name", "workflow", window->workflow_editor->name_edit, 256,
       [](const ExperimentPlan& plan) { return plan.workflow_graph.name; }},
  };
  for (const auto& f : fields) {
    SCOPED_TRACE(f.field);
    window->_navigate_to_page(QString::fromUtf8(f.page));
    flush();
    const QString typed = QString(f.limit - 1, QChar(u'字')) + QStringLiteral("🔬");
    f.edit->setFocus(Qt::TabFocusReason);
    f.edit->setText(typed.left(f.limit - 1));
    f.edit->end(false);
    QTest::sendKeyEvent(QTest::Click, f.edit, Qt::Key_unknown, QStringLiteral("🔬"), Qt::NoModifier);
    EXPECT_EQ(f.edit->text(), typed);
    QTest::keyClick(f.edit, Qt::Key_Return);
    flush();
    EXPECT_EQ(f.stored(window->_build_plan()), typed.toStdString());
  }
}

TEST_F(ProjectTest, RecentListKeepsEightExistingProjectsNewestFirst) {
  auto window = make_window();
  QStringList paths;
  for (int i = 0; i < 9; ++i) {
    paths << folder.filePath(QStringLiteral("p%1.yaml").arg(i));
    touch(paths.back());
    window->_remember_recent_project(paths.back());
  }
  ASSERT_EQ(window->_recent_projects.size(), 8);
  EXPECT_EQ(window->_recent_projects.front(), paths[8]);
  EXPECT_FALSE(window->_recent_projects.contains(paths[0]));
  EXPECT_EQ(window->recent_projects_menu->actions().size(), 8);

  // A deleted entry goes at the next remember; remembering again moves an entry to the front.
  QFile::remove(paths[5]);
  window->_remember_recent_project(paths[3]);
  EXPECT_EQ(window->_recent_projects.front(), paths[3]);
  EXPECT_FALSE(window->_recent_projects.contains(paths[5]));
  EXPECT_EQ(window->_recent_projects.size(), 7);

  // The settings hold the list, read back by a new window; one text value is read as one path.
  EXPECT_EQ(make_window()->_recent_projects, window->_recent_projects);
  QSettings(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"))
      .setValue(QStringLiteral("files/recent_projects"), paths[8]);
  EXPECT_EQ(make_window()->_recent_projects, QStringList{paths[8]});

  // A recent project that is gone is forgotten with a warning.
  QFile::remove(paths[8]);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("最近项目不存在"));
  window->_on_open_recent_experiment(paths[8]);
  EXPECT_FALSE(window->_recent_projects.contains(paths[8]));
  EXPECT_EQ(prompts.records().back().text,
            QStringLiteral("找不到项目文件，已从最近项目中移除：\n") + paths[8]);
}

TEST_F(ProjectTest, LoadedRowsLoseTheirAccessorySettings) {
  const QString path = folder.filePath("accessory.yaml");
  write_project(path);
  ExperimentPlan plan = load_yaml(fs_of(path), default_pattern_factory());
  PatternLUTEntryFields fields = plan.entries[1].fields();
  fields.external_light_percent = 40.0;
  fields.capture_camera = true;
  fields.daq_marker = 3;
  plan.entries[1] = PatternLUTEntry(fields);
  plan.integration_config = support::Map{{"auto_coordinate_otf", true}};
  save_yaml(plan, fs_of(path));

  auto window = make_window();
  window->_load_project_from(path);
  const std::vector<PatternLUTEntry> rows = window->sequence->get_entries();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[1].external_light_percent);
  EXPECT_FALSE(rows[1].capture_camera);
  EXPECT_FALSE(rows[1].daq_marker);
  // The accessories page is given an empty state, which it reads as its defaults.
  const support::Map loaded = window->integrations->get_project_state();
  window->integrations->set_project_state({});
  EXPECT_EQ(loaded, window->integrations->get_project_state());
  EXPECT_FALSE(loaded.get("auto_coordinate_otf", {}).truthy());

  ASSERT_TRUE(window->_on_save_experiment());
  const ExperimentPlan saved = load_yaml(fs_of(path), default_pattern_factory());
  EXPECT_FALSE(saved.entries[1].external_light_percent);
  EXPECT_FALSE(saved.entries[1].capture_camera);
  EXPECT_FALSE(saved.entries[1].daq_marker);
}

// A project opened through a link saves into the file the link names: the link stays, and the
// recent entry, which names that file, reopens the change.
TEST_F(ProjectTest, PlainSaveThroughALinkWritesTheLinkedProject) {
  QDir(folder.path()).mkpath(QStringLiteral("runs"));
  const QString real = folder.filePath(QStringLiteral("runs/real.yaml"));
  const QString current = folder.filePath(QStringLiteral("current.yaml"));
  write_project(real);
  fs::create_symlink("runs/real.yaml", fs_of(current));

  auto window = make_window();
  window->_load_project_from(current);
  QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);
  window->save_action->trigger();
  EXPECT_FALSE(window->_project_dirty);
  EXPECT_TRUE(fs::is_symlink(fs_of(current)));
  EXPECT_EQ(load_yaml(fs_of(real), default_pattern_factory()).entries.size(), 4u);
  EXPECT_EQ(window->_recent_projects, QStringList{QFileInfo(real).canonicalFilePath()});

  auto reopened = make_window();
  const QString recent = reopened->_recent_projects.front();  // a copy: opening rewrites the list
  reopened->_on_open_recent_experiment(recent);
  EXPECT_EQ(reopened->sequence->row_count(), 4);
}

// A project file nobody may write is not replaced, by Save or by Save As over it: a warning box
// and the status bar say why, where the earlier save's "已保存" stood, the file keeps its bytes and
// no temporary is left; the window keeps its file and its unsaved change.
TEST_F(ProjectTest, SavingOverAFileNobodyMayWriteFailsAndKeepsTheFile) {
  const QString path = folder.filePath("locked.yaml");
  const QString other = folder.filePath("other.yaml");
  write_project(path);
  write_project(other);
  auto window = make_window();
  window->_load_project_from(path);
  QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);
  window->save_action->trigger();
  ASSERT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已保存: ") + path);
  QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);

  ScriptedPrompts prompts;
  for (const bool save_as : {false, true}) {
    SCOPED_TRACE(save_as ? "Save As" : "Save");
    const QString written = save_as ? other : path;
    ::chmod(fs_of(written).c_str(), 0444);
    const std::string before = read_file(fs_of(written));
    if (save_as) prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"), other);
    prompts.answer(PromptKind::WARNING, QStringLiteral("保存失败"));
    const std::size_t asked = prompts.records().size();
    (save_as ? window->save_as_action : window->save_action)->trigger();
    ASSERT_GT(prompts.records().size(), asked);
    const QString reason = prompts.records().back().text;
    EXPECT_TRUE(reason.contains(QStringLiteral("Permission denied"))) << reason.toStdString();
    EXPECT_EQ(window->statusBar()->currentMessage().toStdString(),
              (QStringLiteral("保存失败：") + reason).toStdString());
    EXPECT_EQ(read_file(fs_of(written)), before);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"locked.yaml", "other.yaml"}));
    EXPECT_EQ(window->_current_file, path);
    EXPECT_TRUE(window->_project_dirty);
  }
}

// Save As to a pipe or a device node (named, or reached through a link such as one to /dev/null)
// is refused as Save As to a folder is: "保存失败", the node stays what it was, and the window
// keeps its file and its unsaved change.
TEST_F(ProjectTest, SaveAsOverAPipeOrADeviceNodeIsRefusedAndLeavesIt) {
  const QString path = folder.filePath("project.yaml");
  write_project(path);
  auto window = make_window();
  window->_load_project_from(path);
  QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);

  const QString pipe = folder.filePath("pipe.yaml");
  ASSERT_EQ(::mkfifo(fs_of(pipe).c_str(), 0644), 0);
  // The same device as /dev/null, made here: a save that went wrong would replace only this one.
  const QString device = folder.filePath("device.yaml");
  const bool have_device = ::mknod(fs_of(device).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const QString to_null = folder.filePath("null.yaml");
  fs::create_symlink("/dev/null", fs_of(to_null));
  struct Case {
    QString chosen;
    QString node;
  };
  std::vector<Case> cases{{pipe, pipe}, {folder.filePath("folder.yaml"), QString()}};
  QDir(folder.path()).mkpath(QStringLiteral("folder.yaml"));
  if (have_device) cases.push_back({device, device});
  ScriptedPrompts prompts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.toStdString());
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"), c.chosen);
    prompts.answer(PromptKind::WARNING, QStringLiteral("保存失败"));
    window->save_as_action->trigger();
    const QString reason = prompts.records().back().text;
    EXPECT_EQ(prompts.records().back().title, QStringLiteral("保存失败"));
    EXPECT_TRUE(reason.endsWith(QStringLiteral(": '") + c.chosen + QStringLiteral("'")))
        << reason.toStdString();
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("保存失败：") + reason);
    EXPECT_EQ(window->_current_file, path);
    EXPECT_TRUE(window->_project_dirty);
  }
  EXPECT_TRUE(fs::is_fifo(fs_of(pipe)));
  EXPECT_TRUE(fs::is_directory(fs_of(folder.filePath("folder.yaml"))));
  // /dev/null itself only once its copy here was refused.
  if (!have_device) GTEST_SKIP() << "device nodes cannot be made here";
  ASSERT_TRUE(fs::is_character_file(fs::symlink_status(fs_of(device))));
  prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"), to_null);
  prompts.answer(PromptKind::WARNING, QStringLiteral("保存失败"));
  window->save_as_action->trigger();
  EXPECT_EQ(prompts.records().back().title, QStringLiteral("保存失败"));
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
  EXPECT_TRUE(fs::is_symlink(fs_of(to_null)));
  EXPECT_EQ(window->_current_file, path);
  EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
            (QStringList{"device.yaml", "null.yaml", "pipe.yaml", "project.yaml"}));
}

TEST_F(ProjectTest, ReadAndWriteErrorsLeaveTheOpenProjectAsItWas) {
  const QString good = folder.filePath("good.yaml");
  write_project(good);
  auto window = make_window();
  window->_load_project_from(good);
  const ExperimentPlan before = window->_build_plan();

  const QString broken = folder.filePath("broken.yaml");
  QFile file(broken);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("version: 20\npatterns: [unclosed\n");
  file.close();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("打开失败"));
  window->_load_project_from(broken);
  EXPECT_EQ(window->_current_file, good);
  EXPECT_TRUE(window->_build_plan() == before);

  // An invalid workflow graph fails the save and names the graph's problem.
  QTest::mouseClick(window->workflow_editor->add_buttons.front().second, Qt::LeftButton);
  window->_mark_project_dirty();
  prompts.answer(PromptKind::WARNING, QStringLiteral("保存失败"));
  EXPECT_FALSE(window->_save_project_to(folder.filePath("other.yaml")));
  EXPECT_EQ(window->_current_file, good);
  EXPECT_TRUE(window->_project_dirty);
  EXPECT_FALSE(QFileInfo::exists(folder.filePath("other.yaml")));
  EXPECT_TRUE(load_yaml(fs_of(good), default_pattern_factory()) == before);
}

// Whether the run stays supervised is the board's record's to say, whatever the window's state:
// a Start that went out keeps it, a confirmed Pause or Stop ends it.
TEST_F(ProjectTest, OpeningDuringARunKeepsItsSupervisionButRefusesTheNextStart) {
  const QString path = folder.filePath("during_run.yaml");
  write_project(path);
  auto window = make_window();
  struct Case {
    const char* name;
    domain::DeviceState state;
    std::uint8_t last_command;  // the Pattern Start/Stop byte the board got last
    bool still_supervised;
  };
  const Case cases[] = {{"running", domain::DeviceState::RUNNING, 2, true},
                        {"running, window in ERROR", domain::DeviceState::ERROR, 2, true},
                        {"paused", domain::DeviceState::PAUSED, 1, false},
                        {"stopped", domain::DeviceState::READY, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t command[] = {c.last_command};
    window->_board_record->note_write(0x1A24, command);
    window->_board_record->note_error_code(0);
    window->_state_machine.synchronize(c.state);
    window->_otf_reload_required = false;
    window->_resident_safety_estimate =
        SafetyEstimateBasis{.rows = {PatternLUTEntry({.exposure_us = 20000})}};
    window->safety->begin_runtime();
    window->_load_project_from(path);
    EXPECT_EQ(window->safety->runtime_active(), c.still_supervised);
    EXPECT_TRUE(window->_otf_reload_required);
    EXPECT_FALSE(window->_resident_safety_estimate);
  }
}

// A page that fails while a plan is applied, after the pages before it took their part, has the
// open project put back on every page; only when putting it back fails too do the pages keep a
// mixture, which then names no file and is modified, so that no Save writes it over either project.
TEST_F(ProjectTest, APageThatFailsHalfwayPutsTheOpenProjectBack) {
  const QString previous = folder.filePath("previous.yaml");
  const QString incoming = folder.filePath("incoming.yaml");
  write_project(incoming);
  struct Case {
    const char* name;
    bool fails_again;  // the page also refuses the open project
  };
  for (const Case& c : {Case{"restored", false}, Case{"mixture", true}}) {
    SCOPED_TRACE(c.name);
    auto window = make_window();
    window->editor->add_roi_to_active_pattern(circle(100, 100, 20));
    window->triggers->set_input_state(1, support::Map{{"delay_us", 400}, {"falling_edge", false}});
    // Accessory settings that an Open clears and only a put-back keeps: a row lighting the sample
    // at 40 % with the camera on, and coordinated starts on the accessory page.
    window->sequence->set_entries({PatternLUTEntry({.pattern_index = 0,
                                                    .exposure_us = 20000,
                                                    .external_light_percent = 40.0,
                                                    .capture_camera = true})});
    window->integrations->set_project_state(support::Map{{"auto_coordinate_otf", true}});
    ASSERT_EQ(window->sequence->get_entries().at(0).fields().external_light_percent, 40.0);
    ASSERT_TRUE(window->sequence->get_entries().at(0).fields().capture_camera);
    ASSERT_TRUE(window->integrations->is_auto_enabled());
    ASSERT_TRUE(window->_save_project_to(previous));
    const QByteArray previous_bytes = [&] {
      QFile file(previous);
      EXPECT_TRUE(file.open(QIODevice::ReadOnly));
      return file.readAll();
    }();
    const auto stored_plan = [&] {
      ExperimentPlan plan = window->_build_plan();
      return to_dict(plan);  // a value of its own, whatever later happens to the live patterns
    };
    const support::Map before = stored_plan();

    // The sequence page fails after the editor already took the new patterns.
    int failures_left = c.fails_again ? 2 : 1;
    QObject::connect(window->sequence, &gui::LUTSequenceEditor::content_changed, window.get(), [&] {
      if (failures_left > 0) {
        --failures_left;
        // A text of its own per case: the box shows a repeated one only once.
        throw ValueError(std::string("sequence page refused the plan: ") + c.name);
      }
    });
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"), incoming)
        .answer(PromptKind::CRITICAL, QStringLiteral("未处理的软件异常"));
    // Through the event loop, as a menu command runs, so the application's handler sees the error.
    QTimer::singleShot(0, window.get(), [&] { window->open_action->trigger(); });
    QTRY_VERIFY_WITH_TIMEOUT(prompts.records().size() == 2, kHangTimeoutMs);
    EXPECT_TRUE(
        prompts.records()[1].text.contains(QStringLiteral("sequence page refused the plan")));
    EXPECT_EQ(failures_left, 0);

    if (!c.fails_again) {
      EXPECT_EQ(window->_current_file, previous);
      EXPECT_FALSE(window->_project_dirty);
      EXPECT_EQ(window->editor->get_pattern_names(), QStringList{"Pattern 1"});
      const support::Map after = stored_plan();
      for (const auto& [key, value] : before)
        EXPECT_EQ(support::dump_json(value), support::dump_json(after.at(key.as_text())))
            << key.as_text();
      save_screenshot(*window, "project_failed_apply_restored");
      continue;
    }
    EXPECT_FALSE(window->_current_file);
    EXPECT_TRUE(window->_project_dirty);
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("未保存项目* — ")));
    save_screenshot(*window, "project_failed_apply");

    // Save asks for a new path and the previous project stays as it was.
    const QString mixture = folder.filePath("mixture.yaml");
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"), mixture);
    window->save_action->trigger();
    EXPECT_EQ(window->_current_file, mixture);
    QFile file(previous);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), previous_bytes);
  }
}

TEST_F(ProjectTest, SharedTemplateOpensAsARecoverableUnsavedProject) {
  const QString path = folder.filePath("template.yaml");
  write_project(path);
  const QDateTime written = QFileInfo(path).lastModified();
  auto window = recovery_window();
  window->_mark_project_dirty();

  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
  window->_on_open_shared_template(path, QStringLiteral("  Lab template "),
                                   QByteArray::fromStdString(read_file(fs_of(path))));
  EXPECT_FALSE(window->_current_file);
  EXPECT_EQ(window->_project_name, QStringLiteral("Lab template"));
  EXPECT_TRUE(window->_project_dirty);
  EXPECT_TRUE(window->_project_autosave_timer->isActive());
  EXPECT_EQ(window->editor->get_pattern_names(), (QStringList{"Pattern 1", "Spots"}));
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QStringLiteral("已从共享模板“Lab template”创建未保存项目"));
  EXPECT_EQ(QFileInfo(path).lastModified(), written);

  // The bytes are read by the project reader's rules, and its messages name the copy.
  const QString bad = folder.filePath("bad.yaml");
  prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard)
      .expect(PromptKind::CRITICAL, QStringLiteral("模板打开失败"),
              [&](const gui::PromptRequest& request) {
                EXPECT_EQ(request.text, QStringLiteral("Invalid experiment file: ") + bad +
                                            QStringLiteral(" (expected YAML mapping)"));
                return gui::default_answer(request);
              });
  window->_on_open_shared_template(bad, QStringLiteral("Bad"), QByteArray("- a list\n"));
  EXPECT_EQ(window->_project_name, QStringLiteral("Lab template"));
}

// The window opens what the page verified: a copy swapped for a link to another project once its
// digest has passed still opens as published.
TEST_F(ProjectTest, ASharedTemplateOpensAsPublishedWhenItsCopyIsSwappedAfterTheCheck) {
  const QString published = folder.filePath("published.yaml");
  write_project(published);
  const QString other = folder.filePath("other.yaml");
  ExperimentPlan intruder;
  intruder.patterns.push_back(std::make_shared<pattern_model::Pattern>("Intruder"));
  save_yaml(intruder, fs_of(other));

  auto window = make_window();
  window->show();
  const std::shared_ptr<CollaborationStore>& store = window->collaboration->store();
  const SharedExperimentTemplate t = store->add_template(fs_of(published), "Lab", "", "u");
  window->collaboration->_refresh_templates();
  const fs::path copy = store->templates_dir() / t.project_file;
  store->set_step_hook_for_testing([&](std::string_view step) {
    if (step != "template_verified") return;
    fs::remove(copy);
    fs::create_symlink(fs_of(other), copy);
  });
  QTest::mouseClick(window->collaboration->open_template_btn, Qt::LeftButton);
  store->set_step_hook_for_testing(nullptr);
  EXPECT_TRUE(fs::is_symlink(copy));
  EXPECT_EQ(window->_project_name, QStringLiteral("Lab"));
  EXPECT_EQ(window->editor->get_pattern_names(), (QStringList{"Pattern 1", "Spots"}));
  save_screenshot(*window, "project_opened_from_template");
}

TEST_F(ProjectTest, OpeningOverAnotherProjectLeavesEveryThumbnailFresh) {
  // Two projects whose patterns differ at the same positions, with rows in another order.
  const auto project = [&](const QString& path, std::vector<pattern_model::ROI> shapes,
                           std::vector<std::int64_t> rows) {
    ExperimentPlan plan;
    for (std::size_t i = 0; i < shapes.size(); ++i)
      plan.patterns.push_back(std::make_shared<pattern_model::Pattern>(
          "P" + std::to_string(i),
          std::vector<pattern_model::ROIPtr>{std::make_shared<pattern_model::ROI>(shapes[i])}));
    for (const std::int64_t index : rows)
      plan.entries.emplace_back(
          PatternLUTEntryFields{.pattern_index = index, .exposure_us = 10000});
    save_yaml(plan, fs_of(path));
  };
  const QString first = folder.filePath("first.yaml"), second = folder.filePath("second.yaml");
  const pattern_model::ROI rect("rect",
                                support::Map{{"x", 1200}, {"y", 100}, {"w", 500}, {"h", 300}});
  project(first, {circle(300, 300, 200), rect}, {0, 1});
  project(second, {rect, circle(900, 700, 250), circle(200, 900, 100)}, {1, 0, 2});

  auto window = make_window();
  for (const QString& path : {first, second}) {
    window->_load_project_from(path);
    QApplication::processEvents();
    // Nothing is left to render again: the thumbnails shown are those a full render of the
    // opened patterns gives.
    EXPECT_FALSE(window->_sequence_preview_timer->isActive());
    const std::map<int, QImage> shown = window->sequence->pattern_preview_images();
    window->_refresh_sequence_pattern_previews(true);
    const std::map<int, QImage>& fresh = window->sequence->pattern_preview_images();
    ASSERT_EQ(shown.size(), fresh.size());
    for (const auto& [index, image] : fresh) {
      ASSERT_TRUE(shown.contains(index)) << index;
      EXPECT_TRUE(shown.at(index) == image) << path.toStdString() << " pattern " << index;
    }
  }
  EXPECT_EQ(window->sequence->pattern_preview_images().size(), 3u);
}

TEST_F(ProjectTest, CheckpointIsWrittenWhileDirtyAndOfferedToTheNextWindow) {
  auto window = recovery_window();
  EXPECT_FALSE(window->_project_autosave_timer->isActive());
  window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
  ASSERT_TRUE(window->_project_autosave_timer->isActive());
  EXPECT_EQ(window->_project_autosave_timer->interval(), gui::PROJECT_AUTOSAVE_MS);

  // The tick itself, brought forward.
  ProjectRecoveryStore store(fs_of(folder.filePath("Recovery")));
  window->_project_autosave_timer->setInterval(1);
  QTRY_VERIFY_WITH_TIMEOUT(store.candidate().has_value(), kHangTimeoutMs);
  window->_project_autosave_timer->stop();
  // The checkpoint is written off the GUI thread and announced when it has landed.
  window->_project_checkpoint_writer->wait_idle();
  QTRY_COMPARE_WITH_TIMEOUT(window->statusBar()->currentMessage(),
                            QStringLiteral("已自动保存恢复副本（不会覆盖正式项目）"),
                            kHangTimeoutMs);
  const ExperimentPlan built = window->_build_plan();

  auto next = recovery_window();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                 QMessageBox::Yes);
  EXPECT_TRUE(next->_offer_project_recovery());
  EXPECT_TRUE(prompts.records()[0].text.contains(QStringLiteral("软件版本：")));
  EXPECT_TRUE(next->_project_dirty);
  EXPECT_FALSE(next->_current_file);
  EXPECT_TRUE(next->windowTitle().startsWith(QStringLiteral("未保存项目* — ")));
  expect_same_plan(next->_build_plan(), built);
  EXPECT_EQ(next->statusBar()->currentMessage(),
            QStringLiteral("已恢复异常退出前的未保存修改；请确认后保存正式项目"));
  // The checkpoint stays until the project is saved.
  EXPECT_TRUE(store.candidate().has_value());
  save_screenshot(*next, "project_recovered_window");
  ASSERT_TRUE(next->_save_project_to(folder.filePath("recovered.yaml")));
  EXPECT_FALSE(store.candidate().has_value());
}

// The checkpoint holds the plan as it was at the tick, although it is written later on a thread of
// its own: edits made while the writer is busy belong to the next checkpoint.
TEST_F(ProjectTest, CheckpointHoldsThePlanAsItWasAtTheTick) {
  auto window = recovery_window();
  window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
  window->_project_autosave_timer->stop();
  // The writer's thread is held in the outcome of an earlier write, so the tick's write waits.
  window->_project_checkpoint_writer =
      std::make_unique<ProjectCheckpointWriter>(*window->_project_recovery_store);
  struct Gate {  // opens at the latest when the test ends, so the window can close
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool open = false;
    void let_go() {
      if (!std::exchange(open, true)) release.set_value();
    }
    ~Gate() { let_go(); }
  } gate;
  ExperimentPlan earlier;
  earlier.patterns.push_back(std::make_shared<pattern_model::Pattern>("earlier"));
  window->_project_checkpoint_writer->write(
      std::move(earlier), std::nullopt, "0.19.3",
      [&gate](const std::optional<RecoveryCandidate>&, std::exception_ptr) {
        gate.reached.set_value();
        gate.released.wait();
      });
  gate.reached.get_future().wait();

  ASSERT_TRUE(window->_write_project_recovery());
  ExperimentPlan at_tick = window->_build_plan();
  const support::Map expected = to_dict(at_tick);  // the stored form: a value of its own
  const pattern_model::ROIPtr drawn = at_tick.patterns.at(0)->rois.at(0);
  const std::string drawn_at_tick = support::dump_json(drawn->params);
  // The operator goes on meanwhile: the drawn circle grows in place and another is added.
  window->editor->_on_scale_selected_rois(2.0);
  window->editor->add_roi_to_active_pattern(circle(900, 500, 60));
  ASSERT_NE(support::dump_json(drawn->params), drawn_at_tick);
  ASSERT_EQ(window->editor->get_patterns().at(0)->rois.size(), 2u);
  gate.let_go();
  window->_project_checkpoint_writer->wait_idle();

  ExperimentPlan written =
      ProjectRecoveryStore(fs_of(folder.filePath("Recovery"))).load(default_pattern_factory());
  EXPECT_EQ(support::dump_json(to_dict(written).get("patterns", {})),
            support::dump_json(expected.get("patterns", {})));
}

TEST_F(ProjectTest, RecoveryOfferLeavesOrDeletesTheCheckpointAsTheCaseWants) {
  ProjectRecoveryStore store(fs_of(folder.filePath("Recovery")));
  const QString source = folder.filePath("source.yaml");
  write_project(source);
  const auto checkpoint = [&](const std::optional<QString>& source_project) {
    ExperimentPlan plan = load_yaml(fs_of(source), default_pattern_factory());
    std::optional<std::string> named;
    if (source_project) named = source_project->toStdString();
    store.write(plan, named, "0.19.3");
  };

  // Older than its saved source: deleted without a question.
  checkpoint(source);
  age(store.project_path(), 60);
  EXPECT_FALSE(recovery_window()->_offer_project_recovery());
  EXPECT_FALSE(fs::exists(store.project_path()));
  EXPECT_FALSE(fs::exists(store.metadata_path()));

  // Newer than its source: offered; No deletes it.
  checkpoint(source);
  age(fs_of(source), 60);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                   QMessageBox::No);
    EXPECT_FALSE(recovery_window()->_offer_project_recovery());
    EXPECT_FALSE(store.candidate().has_value());
  }
}

// The checkpoint's own files are never a project file, whatever path names them (a link
// included): Save As onto one is refused with the box and leaves the checkpoint as it was (the
// clear that follows a save would delete what was just saved); opening the checkpoint opens its
// changes unsaved and leaves it in place; and a checkpoint whose metadata names the checkpoint
// itself as its project is still offered, not judged older than itself and deleted.
TEST_F(ProjectTest, TheCheckpointsOwnFilesAreNeverAProjectFile) {
  ProjectRecoveryStore store(fs_of(folder.filePath("Recovery")));
  const QString source = folder.filePath("source.yaml");
  write_project(source);
  const ExperimentPlan written = load_yaml(fs_of(source), default_pattern_factory());
  const QString link = folder.filePath("link.yaml");
  fs::create_directories(store.root());
  fs::create_symlink(store.project_path(), fs_of(link));
  const QString project = QString::fromStdString(store.project_path().string());
  const QString metadata = QString::fromStdString(store.metadata_path().string());
  struct Case {
    QString path;
    bool open;  // else Save As
  };
  const Case cases[] = {
      {project, false}, {metadata, false}, {link, false}, {project, true}, {link, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString() + (c.open ? ": Open" : ": Save As"));
    ExperimentPlan plan = load_yaml(fs_of(source), default_pattern_factory());
    store.write(plan, std::nullopt, "0.19.3");
    const std::string project_bytes = read_file(store.project_path());
    const std::string metadata_bytes = read_file(store.metadata_path());
    auto window = recovery_window();
    if (c.open) {
      window->_load_project_from(c.path);
      EXPECT_FALSE(window->_current_file);
      EXPECT_TRUE(window->_project_dirty);
      expect_same_plan(window->_build_plan(), written);
    } else {
      window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::WARNING, QStringLiteral("保存失败"));
      EXPECT_FALSE(window->_save_project_to(c.path));
      EXPECT_FALSE(window->_current_file);
      EXPECT_TRUE(window->_project_dirty);
    }
    EXPECT_EQ(read_file(store.project_path()), project_bytes);
    EXPECT_EQ(read_file(store.metadata_path()), metadata_bytes);
  }

  ExperimentPlan plan = load_yaml(fs_of(source), default_pattern_factory());
  store.write(plan, store.project_path().string(), "0.19.3");
  auto window = recovery_window();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                 QMessageBox::Yes);
  EXPECT_TRUE(window->_offer_project_recovery());
  EXPECT_FALSE(window->_current_file);
  EXPECT_TRUE(store.candidate().has_value());
}

// A save never writes the checkpoint's file, whatever leads there: a link (absolute, relative,
// a chain of two, one to the description) or a second path to the checkpoint's folder, with no
// checkpoint on disk (the link then names a file not made yet) or with one. Save As, Save after
// the project file was replaced by such a link, and the close's 保存 are each refused with the
// box, the window keeps its unsaved change and, at the close, stays open; the checkpoint's place
// holds what it held, and the link stays a link.
TEST_F(ProjectTest, ASaveNeverWritesTheCheckpointsFileWhateverPathLeadsThere) {
  const fs::path root = fs_of(folder.filePath("Recovery"));
  ProjectRecoveryStore store(root);
  fs::create_directories(root);
  const fs::path docs = fs_of(folder.filePath("docs"));
  fs::create_directories(docs / "deeper");
  fs::create_directory_symlink(root, fs_of(folder.filePath("alias")));
  const QString project = QString::fromStdString((docs / "project.yaml").string());
  const struct {
    const char* label;
    std::function<void(const fs::path&)> make_link;  // a link at the given path
  } spellings[] = {
      {"an absolute link",
       [&](const fs::path& at) { fs::create_symlink(store.project_path(), at); }},
      {"a relative link",
       [&](const fs::path& at) {
         fs::create_symlink(fs::relative(store.project_path(), at.parent_path()), at);
       }},
      {"a chain of two",
       [&](const fs::path& at) {
         const fs::path middle = docs / "deeper" / "middle.yaml";
         fs::remove(middle);
         fs::create_symlink("../../Recovery/project-recovery.yaml", middle);
         fs::create_symlink(middle, at);
       }},
      {"a link to the description",
       [&](const fs::path& at) { fs::create_symlink(store.metadata_path(), at); }},
      {"a link through a second path to the folder",
       [&](const fs::path& at) {
         fs::create_symlink(fs_of(folder.filePath("alias/project-recovery.yaml")), at);
       }},
  };
  const struct {
    const char* label;
    bool save_as;  // else Save of the project file replaced by the link
    bool closing;
  } ways[] = {{"Save As", true, false}, {"Save", false, false}, {"the close's 保存", true, true}};
  for (const bool stored : {false, true}) {
    for (const auto& spelling : spellings) {
      for (const auto& way : ways) {
        // With a checkpoint on disk one way stands for all: they meet the same check.
        if (stored && way.save_as) continue;
        SCOPED_TRACE(std::string(spelling.label) + ", " + way.label +
                     (stored ? ", checkpoint stored" : ", no checkpoint"));
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path link = docs / "link.yaml";
        fs::remove(link);
        fs::remove(fs_of(project));
        auto window = recovery_window();
        if (!way.save_as) {
          write_project(project);
          window->_load_project_from(project);
        }
        window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
        if (stored) {
          ExperimentPlan plan;
          plan.name = "stored";
          store.write(plan, std::nullopt, "0.19.3");
        }
        const std::optional<std::string> project_bytes =
            stored ? std::optional(read_file(store.project_path())) : std::nullopt;
        const QString chosen = way.save_as ? QString::fromStdString(link.string()) : project;
        if (!way.save_as) fs::remove(fs_of(project));
        spelling.make_link(fs_of(chosen));

        ScriptedPrompts prompts;
        if (way.closing)
          prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"),
                         QMessageBox::Save);
        if (way.save_as)
          prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"), chosen);
        prompts.answer(PromptKind::WARNING, QStringLiteral("保存失败"));
        if (way.closing)
          EXPECT_FALSE(window->close());
        else
          (way.save_as ? window->save_as_action : window->save_action)->trigger();
        EXPECT_EQ(
            prompts.records().empty() ? "no box" : prompts.records().back().text.toStdString(),
            (QStringLiteral("不能保存到自动恢复副本的位置：") + chosen +
             QStringLiteral("\n请另选保存位置。"))
                .toStdString());
        EXPECT_TRUE(window->_project_dirty);
        EXPECT_EQ(window->_current_file.value_or(QString()).toStdString(),
                  (way.save_as ? QString() : project).toStdString());
        if (way.save_as) EXPECT_FALSE(window->_recent_projects.contains(chosen));
        EXPECT_TRUE(fs::is_symlink(fs_of(chosen)));
        if (project_bytes) {
          EXPECT_EQ(read_file(store.project_path()), *project_bytes);
        } else {
          EXPECT_FALSE(support::path_exists(store.project_path()));
          EXPECT_FALSE(support::path_exists(store.metadata_path()));
        }
      }
    }
  }
}

// A pipe in the checkpoint's place is set aside at start-up, never waited on: the offer says the
// checkpoint cannot be read, names where the pipe now is, and leaves the store's names to the next
// checkpoint. A pipe chosen in the Open dialog is refused at once as well.
TEST_F(ProjectTest, APipeInTheCheckpointsPlaceIsSetAsideAtStartUpNeverWaitedOn) {
  const fs::path root = fs_of(folder.filePath("Recovery"));
  ProjectRecoveryStore store(root);
  const QString pipe = folder.filePath("pipe.yaml");
  ASSERT_EQ(::mkfifo(fs_of(pipe).c_str(), 0600), 0);
  PipeWatch watch({store.project_path(), store.metadata_path(), fs_of(pipe)});
  for (const bool at_description : {true, false}) {
    SCOPED_TRACE(at_description ? "the description" : "the project file");
    ExperimentPlan plan;
    plan.name = "stored";
    store.write(plan, std::nullopt, "0.19.3");
    const fs::path place = at_description ? store.metadata_path() : store.project_path();
    fs::remove(place);
    ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);

    auto window = recovery_window();
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("自动恢复副本无法读取"));
    EXPECT_FALSE(window->_offer_project_recovery());
    ASSERT_FALSE(prompts.records().empty());
    const QString text = prompts.records().back().text;
    EXPECT_TRUE(text.contains(QStringLiteral("[Errno 95] Operation not supported: '") +
                              QString::fromStdString(place.string())))
        << text.toStdString();
    const QStringList kept = text.mid(text.lastIndexOf(QStringLiteral("位置：")) + 3).split('\n');
    ASSERT_EQ(kept.size(), 2) << text.toStdString();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fs_of(kept[at_description ? 1 : 0]))));
    EXPECT_FALSE(support::path_exists(store.project_path()));
    EXPECT_FALSE(support::path_exists(store.metadata_path()));
    fs::remove_all(root);
  }
  auto window = recovery_window();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("打开失败"));
  window->_load_project_from(pipe);
  EXPECT_EQ(prompts.records().back().text,
            QStringLiteral("[Errno 95] Operation not supported: '") + pipe + QStringLiteral("'"));
  EXPECT_FALSE(window->_current_file);
  EXPECT_FALSE(watch.released()) << "a pipe was waited on";
}

// A copy taken before a save is never offered over the project that save wrote, although its write,
// under way when Save began, landed after the save and its file time is the newer (put back here as
// the writer left it, as a kill right after the save leaves it): the next start deletes it without
// a question. A copy taken after the save is offered, whatever the file times say, and restores the
// edits the save did not hold.
TEST_F(ProjectTest, ACopyTakenBeforeASaveIsNeverOfferedOverTheSavedProject) {
  const QString path = folder.filePath("project.yaml");
  write_project(path);
  const fs::path root = fs_of(folder.filePath("Recovery"));
  ProjectRecoveryStore store(root);
  const auto tick = [](gui::MainWindow& window) {
    ASSERT_TRUE(window._write_project_recovery());
    window._project_checkpoint_writer->wait_idle();
  };
  const auto set_time = [](const fs::path& file, int seconds_from_now) {
    fs::last_write_time(file,
                        fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
  };
  std::string copy_yaml, copy_json;
  {
    auto window = recovery_window();
    window->_load_project_from(path);
    window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
    tick(*window);
    copy_yaml = read_file(store.project_path());
    copy_json = read_file(store.metadata_path());
    QTest::mouseClick(window->sequence->add_row_btn, Qt::LeftButton);  // the edit before Save
    window->save_action->trigger();
    ASSERT_EQ(window->statusBar()->currentMessage(), QStringLiteral("已保存: ") + path);
    ASSERT_FALSE(store.candidate());
  }
  const std::string saved = read_file(fs_of(path));
  write_file(store.metadata_path(), copy_json);
  write_file(store.project_path(), copy_yaml);
  set_time(fs_of(path), -60);
  set_time(store.project_path(), 0);
  {
    auto window = recovery_window();
    ScriptedPrompts prompts;  // no question
    EXPECT_FALSE(window->_offer_project_recovery());
    EXPECT_FALSE(support::path_exists(store.project_path()));
    EXPECT_FALSE(support::path_exists(store.metadata_path()));
    EXPECT_EQ(read_file(fs_of(path)), saved);

    // Work after the save is offered, though the project's file time is now the newer.
    window->_load_project_from(path);
    window->editor->add_roi_to_active_pattern(circle(900, 500, 60));
    tick(*window);
  }
  set_time(store.project_path(), -60);
  set_time(fs_of(path), 0);
  const ExperimentPlan saved_plan = load_yaml(fs_of(path), default_pattern_factory());
  auto window = recovery_window();
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                 QMessageBox::Yes);
  ASSERT_TRUE(window->_offer_project_recovery());
  EXPECT_EQ(window->_current_file, path);
  EXPECT_TRUE(window->_project_dirty);
  EXPECT_EQ(window->sequence->row_count(), static_cast<int>(saved_plan.entries.size()));
  const auto roi_count = [](const std::vector<pattern_model::PatternPtr>& patterns) {
    std::size_t count = 0;
    for (const pattern_model::PatternPtr& pattern : patterns) count += pattern->rois.size();
    return count;
  };
  EXPECT_EQ(roi_count(window->editor->get_patterns()), roi_count(saved_plan.patterns) + 1);
}

// A checkpoint the operator is told is kept ("恢复失败" after Yes, or "自动恢复副本无法读取") is
// set aside under the names the box gives, and stays there with its bytes whatever the window does
// next: File > New, Open, a close with nothing unsaved, or an edit and the autosave tick, which
// writes the new project's checkpoint under the store's own names.
TEST_F(ProjectTest, AnOfferedCheckpointThatCannotBeUsedStaysAsideThroughNewOpenCloseAndAutosave) {
  const fs::path root = fs_of(folder.filePath("Recovery"));
  ProjectRecoveryStore store(root);
  const QString other = folder.filePath("other.yaml");
  write_project(other);
  struct Damage {
    const char* label;
    fs::path file;
    std::string text;
    QString title;
    QString lead;
  };
  const Damage damages[] = {
      {"unloadable project", store.project_path(), "version: [20\n", QStringLiteral("恢复失败"),
       QStringLiteral("自动恢复副本无法加载，原文件仍保留。")},
      {"unreadable description", store.metadata_path(), "{not json",
       QStringLiteral("自动恢复副本无法读取"),
       QStringLiteral("恢复信息可能已损坏，软件不会覆盖它。")},
  };
  struct Action {
    const char* label;
    std::function<void(gui::MainWindow&)> act;
    bool checkpoint_after;  // the store's own names hold a new checkpoint
  };
  const Action actions[] = {
      {"File > New", [](gui::MainWindow& w) { w.new_action->trigger(); }, false},
      {"Open", [&](gui::MainWindow& w) { w._load_project_from(other); }, false},
      {"close", [](gui::MainWindow& w) { EXPECT_TRUE(w.close()); }, false},
      {"an edit and the autosave tick",
       [&](gui::MainWindow& w) {
         w.editor->add_roi_to_active_pattern(circle(500, 400, 80));
         ASSERT_TRUE(w._project_autosave_timer->isActive());
         // The tick itself, brought forward.
         w._project_autosave_timer->setInterval(1);
         QTRY_VERIFY_WITH_TIMEOUT(w._project_checkpoint_writer != nullptr, kHangTimeoutMs);
         w._project_autosave_timer->stop();
         w._project_checkpoint_writer->wait_idle();
       },
       true},
  };
  for (const Damage& damage : damages) {
    for (const Action& action : actions) {
      SCOPED_TRACE(std::string(damage.label) + ", then " + action.label);
      ExperimentPlan plan = load_yaml(fs_of(other), default_pattern_factory());
      store.write(plan, std::nullopt, "0.19.3");
      write_file(damage.file, damage.text);
      const std::string project_bytes = read_file(store.project_path());
      const std::string metadata_bytes = read_file(store.metadata_path());

      auto window = recovery_window();
      ScriptedPrompts prompts;
      if (damage.file == store.project_path())
        prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                       QMessageBox::Yes);
      prompts.answer(
          damage.file == store.project_path() ? PromptKind::CRITICAL : PromptKind::WARNING,
          damage.title);
      EXPECT_FALSE(window->_offer_project_recovery());
      ASSERT_EQ(prompts.records().back().title, damage.title);
      const QString text = prompts.records().back().text;
      EXPECT_TRUE(text.startsWith(damage.lead)) << text.toStdString();
      // The box names the two files as they are now kept.
      const qsizetype at = text.lastIndexOf(QStringLiteral("位置："));
      ASSERT_GE(at, 0) << text.toStdString();
      const QStringList kept = text.mid(at + 3).split(QLatin1Char('\n'));
      ASSERT_EQ(kept.size(), 2) << text.toStdString();
      EXPECT_EQ(fs_of(kept[0]).parent_path(), root);
      EXPECT_NE(fs_of(kept[0]), store.project_path());
      EXPECT_EQ(read_file(fs_of(kept[0])), project_bytes);
      EXPECT_EQ(read_file(fs_of(kept[1])), metadata_bytes);

      action.act(*window);
      window.reset();
      EXPECT_EQ(read_file(fs_of(kept[0])), project_bytes);
      EXPECT_EQ(read_file(fs_of(kept[1])), metadata_bytes);
      EXPECT_EQ(store.candidate().has_value(), action.checkpoint_after);
      if (action.checkpoint_after) {
        EXPECT_EQ(store.load(default_pattern_factory()).patterns.at(0)->rois.size(), 1u);
      }
      fs::remove_all(root);
    }
  }
}

// A checkpoint that cannot be used, in a folder the program may not change, so that it cannot be
// set aside: start-up still comes up, its box names where the checkpoint stays and says the run
// leaves it alone, and the rest of the run (an edit and its autosave, New, the close) writes and
// deletes nothing there, even once the folder would let it.
TEST_F(ProjectTest, ACheckpointThatCannotBeSetAsideIsLeftAloneForTheRestOfTheRun) {
  const fs::path root = fs_of(folder.filePath("Recovery"));
  ProjectRecoveryStore store(root);
  const QString source = folder.filePath("source.yaml");
  write_project(source);
  const auto entries = [&] {  // name -> bytes
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(root))
      out[entry.path().filename().string()] = read_file(entry.path());
    return out;
  };
  const std::string unloadable = "version: [20\n", unreadable = "{not json";
  const struct {
    const char* label;
    std::optional<std::string> project;  // written over the stored file; none: as stored
    std::optional<std::string> metadata;
    PromptKind box;  // a critical box comes after the operator chose to recover
    QString title;
    QString lead;
    fs::path location;
  } damages[] = {
      {"unloadable project file", unloadable, std::nullopt, PromptKind::CRITICAL,
       QStringLiteral("恢复失败"), QStringLiteral("自动恢复副本无法加载，原文件仍保留。"),
       store.project_path()},
      {"unreadable description", std::nullopt, unreadable, PromptKind::WARNING,
       QStringLiteral("自动恢复副本无法读取"),
       QStringLiteral("恢复信息可能已损坏，软件不会覆盖它。"), root},
      {"both", unloadable, unreadable, PromptKind::WARNING, QStringLiteral("自动恢复副本无法读取"),
       QStringLiteral("恢复信息可能已损坏，软件不会覆盖它。"), root},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.label);
    ExperimentPlan plan = load_yaml(fs_of(source), default_pattern_factory());
    store.write(plan, std::nullopt, "0.19.3");
    if (damage.project) write_file(store.project_path(), *damage.project);
    if (damage.metadata) write_file(store.metadata_path(), *damage.metadata);
    const std::map<std::string, std::string> before = entries();
    UnchangeableFolder lock(root);
    if (!lock.held()) GTEST_SKIP() << "nothing here keeps entries out of a folder";

    auto window = recovery_window();
    {
      ScriptedPrompts prompts;
      if (damage.box == PromptKind::CRITICAL)
        prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                       QMessageBox::Yes);
      prompts.answer(damage.box, damage.title);
      EXPECT_FALSE(window->_offer_project_recovery());
      ASSERT_FALSE(prompts.records().empty());
      const QString text = prompts.records().back().text;
      EXPECT_TRUE(text.startsWith(damage.lead)) << text.toStdString();
      const QString where = text.mid(text.lastIndexOf(QStringLiteral("位置：")) + 3);
      EXPECT_TRUE(where.startsWith(QString::fromStdString(damage.location.string()) +
                                   QStringLiteral("\n\n无法将它移到一旁（")))
          << text.toStdString();
      EXPECT_TRUE(where.endsWith(QStringLiteral("），本次运行不再写入或删除自动恢复副本。")))
          << text.toStdString();
    }
    lock.release();
    window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
    EXPECT_FALSE(window->_write_project_recovery());
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"),
                     QMessageBox::Discard);
      window->new_action->trigger();
    }
    EXPECT_TRUE(window->close());
    window.reset();
    EXPECT_EQ(entries(), before);
    fs::remove_all(root);
  }
}

// An autosave whose outcome is still on its way when the offer lets the store go goes with the
// writer: the window announces nothing of a checkpoint it no longer keeps.
TEST_F(ProjectTest, AnAutosaveOutcomeStillOnItsWayWhenTheStoreIsLetGoIsDropped) {
  const fs::path root = fs_of(folder.filePath("Recovery"));
  ProjectRecoveryStore store(root);
  ExperimentPlan plan;
  plan.patterns.push_back(std::make_shared<pattern_model::Pattern>("Stored"));
  store.write(plan, std::nullopt, "0.19.3");
  write_file(store.metadata_path(), "{not json");
  UnchangeableFolder lock(root);
  if (!lock.held()) GTEST_SKIP() << "nothing here keeps entries out of a folder";

  auto window = recovery_window();
  window->editor->add_roi_to_active_pattern(circle(500, 400, 80));
  window->_project_autosave_timer->stop();
  ASSERT_TRUE(window->_write_project_recovery());
  window->_project_checkpoint_writer->wait_idle();  // its outcome is queued for the window now
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("自动恢复副本无法读取"));
  EXPECT_FALSE(window->_offer_project_recovery());
  QCoreApplication::processEvents();
  EXPECT_FALSE(
      window->statusBar()->currentMessage().startsWith(QStringLiteral("自动恢复副本写入失败")));
}

// A camera image imported on the registration page belongs to no project: Open and New start the
// page without it, so project A's profile, selected and saved after an Open over project B with an
// imported image, saves as it does in a fresh window (B's image is neither shown as current nor
// written into the notes), and a save keeps the profile's own notes.
TEST_F(ProjectTest, OpenAndNewLeaveNoCameraImageOfTheProjectBeforeOnTheRegistrationPage) {
  // Project A: one solved profile of a 2048 x 2048 camera, with notes of its own.
  domain::CameraDmdRegistration profile;
  profile.registration_id = "camera-dmd-a";
  profile.name = "A";
  profile.camera_width = 2048;
  profile.camera_height = 2048;
  profile.dmd_points = domain::generate_calibration_points(5, 4);
  for (const domain::Point& p : profile.dmd_points)
    profile.camera_points.push_back({p.x * 0.9 + 100.0, p.y * 1.1 + 200.0});
  profile.matrix =
      domain::fit_registration(profile.camera_points, profile.dmd_points, "homography").matrix;
  profile.notes = "  reg notes ";
  ExperimentPlan a;
  a.name = "A";
  a.created = "2026-01-02T03:04:05+01:00";
  a.patterns.push_back(std::make_shared<pattern_model::Pattern>("A"));
  a.camera_dmd_registrations = {profile};
  const QString project_a = folder.filePath("a.yaml");
  save_yaml(a, fs_of(project_a));
  const QString project_b = folder.filePath("b.yaml");
  write_project(project_b);
  support::Image camera(64, 48, support::ImageMode::L);
  camera.fill(90);
  const QString camera_b = folder.filePath("camera_b.png");
  support::write_image(camera, camera_b.toStdString());

  // Selects A's profile, changes only the microscope, saves it on the page and the project as
  // `saved`: what the page showed once the profile was selected, and the file.
  const auto select_and_save = [&](gui::MainWindow& window, const QString& saved) {
    gui::CameraDmdCalibrationTab& page = *window.registration;
    page.profile_list->setCurrentRow(0);
    const QStringList shown{page.image_status_label->text(), page.size_label->text(),
                            page.canvas->display_rect().isEmpty() ? "no image" : "an image"};
    page.microscope_edit->setText(QStringLiteral("M2"));
    QTest::mouseClick(page.save_btn, Qt::LeftButton);
    EXPECT_TRUE(window._save_project_to(saved));
    return shown;
  };
  auto fresh = make_window();
  fresh->_load_project_from(project_a);
  const QStringList fresh_shown = select_and_save(*fresh, folder.filePath("fresh.yaml"));
  EXPECT_EQ(fresh_shown, (QStringList{"尚未导入相机标定图像", "2048×2048", "no image"}));
  const ExperimentPlan fresh_saved =
      load_yaml(fs_of(folder.filePath("fresh.yaml")), default_pattern_factory());
  ASSERT_EQ(fresh_saved.camera_dmd_registrations.size(), 1u);
  EXPECT_EQ(fresh_saved.camera_dmd_registrations[0].notes, "  reg notes ");
  EXPECT_EQ(fresh_saved.camera_dmd_registrations[0].microscope, "M2");

  const auto over_b = [&] {
    auto window = make_window();
    window->_load_project_from(project_b);
    window->registration->load_camera_image(camera_b);
    EXPECT_TRUE(window->registration->image_status_label->text().startsWith("camera_b.png"));
    return window;
  };
  {
    SCOPED_TRACE("Open");
    auto window = over_b();
    window->_load_project_from(project_a);
    EXPECT_EQ(select_and_save(*window, folder.filePath("over.yaml")), fresh_shown);
    window->registration->resize(1320, 900);
    save_screenshot(*window->registration, "registration_page_opened_over_an_imported_image");
    EXPECT_TRUE(read_file(fs_of(folder.filePath("over.yaml"))) ==
                read_file(fs_of(folder.filePath("fresh.yaml"))));
  }
  {
    SCOPED_TRACE("New");
    auto window = over_b();
    window->new_action->trigger();
    const gui::CameraDmdCalibrationTab& page = *window->registration;
    const auto another = make_window();
    const gui::CameraDmdCalibrationTab& fresh_page = *another->registration;
    EXPECT_EQ(page.image_status_label->text(), fresh_page.image_status_label->text());
    EXPECT_EQ(page.size_label->text(), fresh_page.size_label->text());
    EXPECT_TRUE(page.canvas->display_rect().isEmpty());
  }
}

TEST_F(ProjectTest, CheckpointFailsWithTheWorkflowPagesError) {
  auto window = recovery_window();
  QTest::mouseClick(window->workflow_editor->add_buttons.front().second, Qt::LeftButton);
  window->_mark_project_dirty();
  EXPECT_FALSE(window->_write_project_recovery());
  EXPECT_TRUE(
      window->statusBar()->currentMessage().startsWith(QStringLiteral("自动恢复副本写入失败：")));
  EXPECT_FALSE(ProjectRecoveryStore(fs_of(folder.filePath("Recovery"))).candidate());
}

// The heap made ready after start-up serves the first project the window reads, whichever way it
// is read, and goes with that read.
TEST_F(ProjectTest, EveryReadOfAProjectTakesTheHeapMadeReadyAfterStartUp) {
  const QString source = folder.filePath("source.yaml");
  write_project(source);
  ProjectRecoveryStore store(fs_of(folder.filePath("Recovery")));
  struct Case {
    const char* name;
    std::function<void(gui::MainWindow&)> read;
  };
  const Case cases[] = {
      {"File > Open", [&](gui::MainWindow& window) { window._load_project_from(source); }},
      {"a shared template",
       [&](gui::MainWindow& window) {
         window._on_open_shared_template(source, QStringLiteral("Lab template"),
                                         QByteArray::fromStdString(read_file(fs_of(source))));
       }},
      {"a recovery",
       [&](gui::MainWindow& window) {
         ExperimentPlan plan = load_yaml(fs_of(source), default_pattern_factory());
         store.write(plan, std::nullopt, "0.19.3");
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                        QMessageBox::Yes);
         ASSERT_TRUE(window._offer_project_recovery());
       }},
  };
  for (const Case& c : cases) {
    auto window = recovery_window();
    gui::prepare_heap_for_projects();
    c.read(*window);
    EXPECT_EQ(window->editor->get_pattern_names(), (QStringList{"Pattern 1", "Spots"})) << c.name;
    EXPECT_EQ(support::take_heap_preparation(), nullptr) << c.name;
    window->_clear_project_recovery();
  }
}

// What the work on a project freed goes back to the system when File > New lets the project go,
// also where it lies between blocks still in use, where malloc's own trimming never reaches.
TEST_F(ProjectTest, FileNewHandsWhatTheWorkFreedBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory aside";
#endif
  auto window = make_window();
  // 96 MiB of small records, one in 64 kept: the rest is freed but pinned in place.
  constexpr std::size_t kRecord = 256, kRecords = (std::size_t(96) << 20) / kRecord;
  std::vector<std::unique_ptr<char[]>> kept;
  {
    std::vector<std::unique_ptr<char[]>> records(kRecords);
    for (auto& record : records) {
      record.reset(new char[kRecord]);
      std::memset(record.get(), 1, kRecord);
    }
    for (std::size_t i = 0; i < kRecords; i += 64) kept.push_back(std::move(records[i]));
  }
  const double freed_in_place = resident_mib();
  window->_on_new_experiment();
  EXPECT_LT(resident_mib(), freed_in_place - 64);
}

// ---- What a file holds is what the window shows, saves and sends ----

// Where `path` ("sequence.entries[0].exposure_us") points in `document`.
support::Value& value_at(support::Value& document, std::string_view path) {
  support::Value* at = &document;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') ++i;
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      at = &at->list().at(std::stoul(std::string(path.substr(i + 1, close - i - 1))));
      i = close + 1;
      continue;
    }
    const std::size_t end = std::min(path.find_first_of(".[", i), path.size());
    at = at->map().find(path.substr(i, end - i));
    if (!at) throw std::out_of_range(std::string(path));
    i = end;
  }
  return *at;
}

// The sections of two plans' stored forms are the same (the failure names the section): all of
// them, or those given.
void expect_same_stored(const support::Map& left, const support::Map& right,
                        std::vector<std::string> sections = {}) {
  if (sections.empty())
    for (const auto& item : left) sections.push_back(item.first.as_text());
  ASSERT_EQ(left.size(), right.size());
  for (const std::string& key : sections)
    EXPECT_EQ(support::dump_json(left.at(key)), support::dump_json(right.at(key))) << key;
}

support::Map stored(ExperimentPlan plan) { return to_dict(plan); }

class ProjectFieldsTest : public DeviceWindowTest {
 protected:
  // Pattern A (a rect, a circle and two layers of one image), pattern B (a circle), two rows and
  // trigger settings away from their defaults, as the reader reads them back from the file.
  support::Value saved_document() {
    support::Image image(64, 36, support::ImageMode::L);
    for (int y = 0; y < 36; ++y)
      for (int x = 0; x < 64; ++x) image.row(y)[x] = x < 32 ? 255 : 0;
    support::write_image(image, (dir / "spot.png").string());
    auto a = std::make_shared<pm::Pattern>("A");
    a->rois = {std::make_shared<pm::ROI>(
                   "rect", support::Map{{"x", 100}, {"y", 100}, {"w", 300}, {"h", 200}}),
               std::make_shared<pm::ROI>(circle(960, 540, 120))};
    pm::ProjectedImageLayer layer;
    layer.path = (dir / "spot.png").string();
    a->add_image_layer(layer);
    layer.name = "second";
    a->add_image_layer(layer);
    a->select_image_layer(0);
    ExperimentPlan plan;
    plan.patterns = {a, std::make_shared<pm::Pattern>("B")};
    plan.patterns[1]->rois = {std::make_shared<pm::ROI>(circle(500, 500, 60))};
    plan.entries = {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000}),
                    PatternLUTEntry({.pattern_index = 1,
                                     .exposure_us = 30000,
                                     .dark_time_us = 1000,
                                     .led_select = LEDChannel::RED | LEDChannel::BLUE})};
    plan.trigger_input_1 = support::Map{{"delay_us", 250}, {"falling_edge", false}};
    plan.trigger_output_1 =
        support::Map{{"rising_delay_us", 0}, {"falling_delay_us", 100}, {"invert", false}};
    plan.trigger_output_2 =
        support::Map{{"rising_delay_us", 10}, {"falling_delay_us", 400}, {"invert", false}};
    save_yaml(plan, dir / "saved.yaml");
    return support::parse_yaml(read_file(dir / "saved.yaml"));
  }

  // What the board holds after a run and an Apply of every trigger panel is what the library
  // makes of `plan`: the compiled LUT rows and configuration, and the four trigger settings.
  void expect_board_holds(gui::MainWindow& window, ExperimentPlan& plan) {
    window._set_dmd_controls_enabled(window._dmd_ready);
    click_run_sequence(window);
    std::vector<std::shared_ptr<const support::Image>> frames;
    for (const auto& p : plan.patterns)
      frames.push_back(std::make_shared<const support::Image>(
          p->to_intensity_image(std::nullopt, plan.output_orientation)));
    const PreparedIntensitySequence prepared = prepare_intensity_sequence(
        frames, plan.entries,
        IntensityOutputConfig::from_dict(support::Value(plan.intensity_output)));
    const workflow::CompiledOTFSequence compiled =
        workflow::compile_otf_sequence(prepared.images, prepared.entries, plan.repeat);
    auto state = board.display->state();
    for (std::size_t i = 0; i < compiled.definitions.size(); ++i) {
      ASSERT_TRUE(state.lut[i]) << "row " << i;
      const auto bytes = compiled.definitions[i].to_bytes();
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), state.lut[i]->begin())) << "row " << i;
    }
    ASSERT_TRUE(state.lut_configuration);
    EXPECT_EQ(state.lut_configuration->num_entries, int(compiled.definitions.size()));
    EXPECT_EQ(state.lut_configuration->patterns_to_display,
              plan.repeat ? 0u : compiled.definitions.size());

    gui::TriggerTab& page = *window.triggers;
    if (!window._trigger_acceptance_enabled) {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::QUESTION, QStringLiteral("启用 Trigger 真机验收模式"),
                     QMessageBox::Yes);
      page.acceptance_chk->click();
    }
    for (QPushButton* apply : {page.in1_panel->apply_btn, page.in2_panel->apply_btn,
                               page.out1_panel->apply_btn, page.out2_panel->apply_btn}) {
      QTest::mouseClick(apply, Qt::LeftButton);
      drain(window);
    }
    state = board.display->state();
    const support::Map& in1 = plan.trigger_input_1;
    EXPECT_EQ(decode_trigger_input_1(state.trigger_in_1),
              (TriggerInput1Config{in1.at("delay_us").as_int(), in1.at("falling_edge").as_bool()}));
    EXPECT_EQ(
        decode_trigger_input_2(std::span<const std::uint8_t>(&state.trigger_in_2, 1)).falling_edge,
        plan.trigger_input_2.at("falling_edge").as_bool());
    for (const auto& [registers, mapping] : {std::pair{state.trigger_out_1, plan.trigger_output_1},
                                             std::pair{state.trigger_out_2, plan.trigger_output_2}})
      EXPECT_EQ(decode_trigger_output(registers),
                (TriggerOutputConfig{mapping.at("invert").as_bool(),
                                     mapping.at("rising_delay_us").as_int(),
                                     mapping.at("falling_delay_us").as_int()}));
  }

  TempDir dir;
};

// Each variant of one saved project either opens, and then the pages, the file the window saves
// and the board hold what the library read, or is refused with the open-failure box naming the
// field while the open project stays as it was. The refused forms are those that used to open
// changed (cut, clamped, raised, read as another colour or as true) or fail at their first use.
TEST_F(ProjectFieldsTest, EachFileIsRefusedNamingTheFieldOrReachesTheBoardAsRead) {
  const support::Value saved = saved_document();
  struct Case {
    std::vector<std::pair<const char*, const char*>> edits;  // path, YAML text
    const char* refusal;                                     // empty: the file opens
    bool upload = true;
  };
  const Case cases[] = {
      {{}, ""},
      // YAML's unquoted booleans and the LED forms the reader takes, at the limits of the pages.
      {{{"sequence.entries[0].exposure_us", "105"},
        {"sequence.entries[0].clear_after_exposure", "no"},
        {"sequence.entries[0].disable_trigger2", "On"},
        {"sequence.entries[1].led_select", "' GREEN | 0b100 '"},
        {"sequence.repeat", "off"},
        {"triggers.input_1.delay_us", "65535"},
        {"triggers.input_1.falling_edge", "yes"},
        {"triggers.output_1.rising_delay_us", "-20"},
        {"triggers.output_1.falling_delay_us", "20000"},
        {"triggers.output_2.invert", "true"},
        {"triggers.output_2.rising_delay_us", "400"},
        {"triggers.output_2.falling_delay_us", "10"}},
       ""},
      // One active block takes 24 µs rows and TRIG_IN_1 delays (runs of a reduced block load are
      // for the expert level, so nothing is sent here).
      {{{"sequence.dmd_block_load.enabled", "true"},
        {"sequence.dmd_block_load.block_count", "1"},
        {"sequence.entries[0].exposure_us", "24"},
        {"triggers.input_1.delay_us", "24"}},
       "",
       false},
      // Integers written as floats or text and flags written as 0 and 1 read as what they are.
      {{{"sequence.entries[0].exposure_us", "5000.0"},
        {"sequence.entries[1].exposure_us", "'30000'"},
        {"sequence.entries[0].invert_pattern", "1"},
        {"sequence.repeat", "0"},
        {"triggers.input_1.delay_us", "'200'"},
        {"patterns[1].source_threshold", "'7'"},
        {"patterns[0].rois[0].enabled", "1"}},
       ""},
      {{{"sequence.dmd_block_load.enabled", "1"},
        {"sequence.dmd_block_load.start_block", "'2'"},
        {"sequence.dmd_block_load.block_count", "5.0"}},
       "",
       false},
      {{{"sequence.dmd_block_load.enabled", "'false'"},
        {"sequence.dmd_block_load.start_block", "2"},
        {"sequence.dmd_block_load.block_count", "5"}},
       "Experiment field 'sequence.dmd_block_load.enabled' must be true or false"},
      {{{"sequence.dmd_block_load.enabled", "true"},
        {"sequence.dmd_block_load.start_block", "2.5"},
        {"sequence.dmd_block_load.block_count", "5"}},
       "Experiment field 'sequence.dmd_block_load.start_block' must be an integer"},
      {{{"patterns[0].image_layers[0].threshold", "-1"}},
       "Experiment field 'patterns[0].image_layers[0].threshold' must be 0..255"},
      {{{"patterns[0].image_layers[0].x", "-9223372036854775808"}},
       "Experiment field 'patterns[0].image_layers[0].x' must be -32767..32767"},
      {{{"patterns[0].image_layers[1].rotation_deg", ".nan"}},
       "Experiment field 'patterns[0].image_layers[1].rotation_deg' must be finite"},
      {{{"patterns[0].rois[0].gray_value", "127.9"}},
       "Experiment field 'patterns[0].rois[0].gray_value' must be an integer"},
      {{{"patterns[0].rois[0].on", "'no'"}},
       "Experiment field 'patterns[0].rois[0].on' must be true or false"},
      {{{"patterns[0].rois[0].rotation_deg", "!!float 0x32"}},
       "could not convert string to float: '0x32'"},
      {{{"patterns[0].rois[1].params.cx", "9223372036854775797"}},
       "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {{{"sequence.entries[0].exposure_us", "104"}},
       "Experiment field 'sequence.entries[0].exposure_us' must be 105..16777215 for a 1-bit row "
       "with 15 active DMD blocks"},
      {{{"sequence.entries[0].exposure_us", "20000.7"}},
       "Experiment field 'sequence.entries[0].exposure_us' must be an integer"},
      {{{"sequence.entries[1].dark_time_us", "1000.9"}},
       "Experiment field 'sequence.entries[1].dark_time_us' must be an integer"},
      {{{"sequence.entries[0].bit_depth", "true"}},
       "Experiment field 'sequence.entries[0].bit_depth' must be an integer"},
      {{{"sequence.entries[0].pattern_index", "0.9"}},
       "Experiment field 'sequence.entries[0].pattern_index' must be an integer"},
      {{{"sequence.entries[0].led_select", "RED|8"}}, "Unknown LEDChannel flag: '8'"},
      {{{"sequence.entries[0].led_select", "'0x100000001'"}},
       "Unknown LEDChannel flag: '0x100000001'"},
      {{{"sequence.entries[0].clear_after_exposure", "'false'"}},
       "Experiment field 'sequence.entries[0].clear_after_exposure' must be true or false"},
      {{{"sequence.repeat", "'false'"}},
       "Experiment field 'sequence.repeat' must be true or false"},
      {{{"triggers.input_1.delay_us", "1.0e+300"}},
       "Experiment field 'triggers.input_1.delay_us' must be 105..65535 with 15 active DMD "
       "blocks"},
      {{{"triggers.input_1.delay_us", "'250.5'"}},
       "Experiment field 'triggers.input_1.delay_us' must be an integer"},
      {{{"triggers.input_1.delay_us", "104"}},
       "Experiment field 'triggers.input_1.delay_us' must be 105..65535 with 15 active DMD "
       "blocks"},
      {{{"triggers.input_1.delay_us", "99999999999999999999"}},
       "Experiment field 'triggers.input_1.delay_us' must be 105..65535 with 15 active DMD "
       "blocks"},
      {{{"triggers.input_1.falling_edge", "abc"}},
       "Experiment field 'triggers.input_1.falling_edge' must be true or false"},
      {{{"triggers.output_1.invert", "'false'"}},
       "Experiment field 'triggers.output_1.invert' must be true or false"},
      {{{"triggers.output_1.rising_delay_us", "-21"}},
       "Experiment field 'triggers.output_1.rising_delay_us' must be -20..20000"},
      {{{"triggers.output_2.falling_delay_us", "10.9"}},
       "Experiment field 'triggers.output_2.falling_delay_us' must be an integer"},
  };
  gui::MainWindow& window = open_window();
  refresh(window);
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = (dir / ("variant" + std::to_string(++n) + ".yaml")).string();
    SCOPED_TRACE(file + (c.edits.empty() ? "" : std::string(": ") + c.edits[0].first));
    // Each edit goes in as YAML text of its own, past the writer's quoting: a mark first.
    support::Value document = saved;
    for (std::size_t k = 0; k < c.edits.size(); ++k)
      value_at(document, c.edits[k].first) = support::Value("QVEDIT" + std::to_string(k) + "Q");
    std::string yaml = support::emit_yaml(document);
    for (std::size_t k = 0; k < c.edits.size(); ++k) {
      const std::string mark = "QVEDIT" + std::to_string(k) + "Q";
      yaml.replace(yaml.find(mark), mark.size(), c.edits[k].second);
    }
    write_file(file, yaml);
    std::optional<ExperimentPlan> library;
    std::string library_error;
    try {
      library = load_yaml(file, default_pattern_factory());
    } catch (const Error& e) {
      library_error = e.what();
    }

    const std::optional<QString> previous_file = window._current_file;
    const support::Map previous = stored(window._build_plan());
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"),
                   QString::fromStdString(file));
    if (*c.refusal) {
      prompts.expect(PromptKind::CRITICAL, QStringLiteral("打开失败"),
                     [&](const gui::PromptRequest& request) {
                       EXPECT_TRUE(request.text.contains(QString::fromUtf8(c.refusal)))
                           << request.text.toStdString();
                       return gui::default_answer(request);
                     });
    }
    window.open_action->trigger();
    if (*c.refusal) {
      EXPECT_NE(library_error.find(c.refusal), std::string::npos) << library_error;
      EXPECT_EQ(window._current_file, previous_file);
      EXPECT_FALSE(window._project_dirty);
      expect_same_stored(stored(window._build_plan()), previous);
      continue;
    }
    ASSERT_TRUE(library) << library_error;
    EXPECT_EQ(window._current_file, QString::fromStdString(file));
    EXPECT_FALSE(window._project_dirty);
    // The sections the file's fields live in; the pages' own sections read the file's absent
    // keys as their defaults.
    const std::vector<std::string> sections = {"patterns", "sequence", "triggers"};
    expect_same_stored(stored(window._build_plan()), stored(*library), sections);
    const QString copy = QString::fromStdString((dir / "copy.yaml").string());
    ASSERT_TRUE(window._save_project_to(copy));
    expect_same_stored(stored(load_yaml(fs_of(copy), default_pattern_factory())), stored(*library),
                       sections);
    if (c.upload) expect_board_holds(window, *library);
  }
}

// Writes commands the board received since its log was last cleared (status reads aside).
int board_writes(const WindowBoard& board) {
  int writes = 0;
  for (const auto& command : board.board->command_log()) writes += command.is_read() ? 0 : 1;
  return writes;
}

// A project whose projected image was moved away opens whole: every page shows it, the pattern
// without its image is shown as not renderable with the renderer's message, a save writes the file
// back as it was, and uploading or running that pattern is refused with the message while nothing
// reaches the board.
TEST_F(ProjectFieldsTest, AProjectWhoseImageMovedOpensWholeAndRefusesToProjectIt) {
  const fs::path image = dir / "moved.png";
  support::Image pixels(64, 36, support::ImageMode::L);
  for (int y = 0; y < 36; ++y)
    for (int x = 0; x < 64; ++x) pixels.row(y)[x] = x < 32 ? 255 : 0;
  support::write_image(pixels, image.string());
  // A layer placed by the fit (the rectangle needs the file) and a single image placed by hand.
  auto layered = std::make_shared<pm::Pattern>("Layered");
  pm::ProjectedImageLayer layer;
  layer.path = image.string();
  layered->add_image_layer(layer);
  auto single = std::make_shared<pm::Pattern>("Single");
  single->source_image_path = image.string();
  single->source_x = 100;
  single->source_y = 50;
  single->source_width = 640;
  single->source_height = 360;
  ExperimentPlan plan;
  plan.patterns = {layered, single, std::make_shared<pm::Pattern>("Plain")};
  plan.patterns[2]->rois = {std::make_shared<pm::ROI>(circle(500, 500, 60))};
  for (std::int64_t index : {0, 1, 2})
    plan.entries.emplace_back(PatternLUTEntryFields{.pattern_index = index, .exposure_us = 20000});
  plan.trigger_input_1 = support::Map{{"delay_us", 250}, {"falling_edge", true}};
  plan.name = "moved";
  plan.created = "2026-03-01T09:30:00+01:00";
  const fs::path path = dir / "moved.yaml";
  save_yaml(plan, path);
  // The file as the window saves it while the image is still there.
  {
    gui::MainWindow& first = open_window();
    first._load_project_from(QString::fromStdString(path.string()));
    ASSERT_TRUE(first._on_save_experiment());
  }
  const std::string written = read_file(path);
  fs::remove(image);
  const QString missing = QStringLiteral("投影图像文件不存在: ") + QString::fromStdString(image);

  gui::MainWindow& window = open_window();
  refresh(window);
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"),
                 QString::fromStdString(path.string()));
  window.open_action->trigger();
  QApplication::processEvents();
  EXPECT_EQ(window._current_file, QString::fromStdString(path.string()));
  EXPECT_FALSE(window._project_dirty);
  EXPECT_EQ(window._project_name, QStringLiteral("moved"));
  EXPECT_EQ(window.editor->get_pattern_names(), (QStringList{"Layered", "Single", "Plain"}));
  EXPECT_EQ(window.sequence->row_count(), 3);
  EXPECT_EQ(window.triggers->get_input_state(1).at("delay_us").as_int(), 250);
  // The editor and the filmstrip say why the two patterns show nothing; the third is drawn.
  EXPECT_TRUE(window.editor->canvas->render_error().contains(missing));
  const std::map<int, QString> failures = window.sequence->pattern_preview_failures();
  ASSERT_EQ(failures.size(), 2u);
  for (const int index : {0, 1}) EXPECT_TRUE(failures.at(index).contains(missing)) << index;
  EXPECT_TRUE(window.sequence->pattern_preview_images().contains(2));
  EXPECT_TRUE(window.sequence->missing_pattern_preview_indices().isEmpty());
  window.tabs->setCurrentWidget(window.sequence);
  QApplication::processEvents();
  gui::SequenceFrameCard* card = window.sequence->preview_strip->card(0);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->toolTip().contains(QStringLiteral("无法显示图案：") + missing));
  EXPECT_NE(card->picture_widget()->picture(), gui::_card_picture(QImage()));
  save_screenshot(window, "project_image_moved_sequence");

  // Saved back as it was read.
  ASSERT_TRUE(window._on_save_experiment());
  EXPECT_EQ(read_file(path), written);

  // Running the sequence, uploading the pattern and exporting its preview are refused with the
  // renderer's message; nothing is sent or written.
  board.board->clear_command_log();
  const auto names_missing = [&](const gui::PromptRequest& request) {
    EXPECT_TRUE(request.text.contains(missing)) << request.text.toStdString();
    return gui::default_answer(request);
  };
  window._set_dmd_controls_enabled(window._dmd_ready);
  ASSERT_TRUE(window.sequence->run_btn->isEnabled());
  prompts.expect(PromptKind::WARNING, QStringLiteral("安全预检无法计算"), names_missing);
  QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
  EXPECT_FALSE(window._otf_future);
  window.tabs->setCurrentWidget(window.editor);
  ASSERT_TRUE(window.editor->upload_btn->isEnabled());
  prompts.expect(PromptKind::WARNING, QStringLiteral("无法上传图案"), names_missing);
  QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
  EXPECT_FALSE(window._otf_future);
  drain(window);
  EXPECT_EQ(board_writes(board), 0);
  const QString png = QString::fromStdString((dir / "preview.png").string());
  prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存预览 PNG"), png)
      .expect(PromptKind::WARNING, QStringLiteral("无法导出预览"), names_missing);
  QTest::mouseClick(window.editor->export_btn, Qt::LeftButton);
  EXPECT_FALSE(QFileInfo::exists(png));

  // With the image back, the next refresh shows the patterns.
  support::write_image(pixels, image.string());
  window._refresh_sequence_pattern_previews(true);
  EXPECT_TRUE(window.sequence->pattern_preview_failures().empty());
  EXPECT_EQ(window.sequence->pattern_preview_images().size(), 3u);
}

// A file whose remote-control section the remote page would refuse is refused on Open with the
// box naming the field, and every page keeps the open project; a valid one replaces every page.
TEST_F(ProjectFieldsTest, ARemoteSectionThePageRefusesLeavesTheOpenProjectAsItWas) {
  // The open project and the incoming one differ on every page.
  ExperimentPlan previous;
  previous.patterns = {std::make_shared<pm::Pattern>("Old")};
  previous.patterns[0]->rois = {std::make_shared<pm::ROI>(circle(300, 300, 50))};
  previous.entries = {PatternLUTEntry({.pattern_index = 0, .exposure_us = 50000})};
  previous.trigger_input_1 = support::Map{{"delay_us", 500}, {"falling_edge", false}};
  previous.output_orientation = "flip_vertical";
  SafetyLimits limits;
  limits.max_continuous_exposure_ms = 100000.0;
  previous.safety_config = support::Map{{"limits", limits.to_dict()}, {"interlock_adapter", ""}};
  previous.name = "previous";
  save_yaml(previous, dir / "previous.yaml");
  support::Value base = saved_document();
  base.map().set_item("metadata", support::Map{{"name", "incoming"},
                                               {"created", "2026-03-01T09:30:00+01:00"},
                                               {"description", ""}});
  base.map().set_item("optics", support::Map{{"output_orientation", "original"}});
  base.map().set_item("safety",
                      support::Map{{"limits", support::Map{{"max_continuous_exposure_ms", 10.0}}}});
  base.map().set_item("remote_control", support::Map{{"host", "127.0.0.1"},
                                                     {"port", 8765},
                                                     {"allow_lan", false},
                                                     {"rate_limit_per_second", 20}});

  struct Case {
    const char* key;
    const char* yaml;
    const char* refusal;  // empty: the file opens
    int port = 9100;      // on the page, when the file opens
  };
  const Case cases[] = {
      {"port", "70000", "remote_control.port 无效：远程 API 端口必须为 0～65535"},
      {"port", "abc", "Experiment field 'remote_control.port' must be an integer"},
      {"port", "8765.9", "Experiment field 'remote_control.port' must be an integer"},
      {"port", "80", "remote_control.port 无效：远程 API 端口必须为 1024～65535"},
      {"port", "1023", "remote_control.port 无效：远程 API 端口必须为 1024～65535"},
      {"allow_lan", "'false'", "Experiment field 'remote_control.allow_lan' must be true or false"},
      {"host", "0.0.0.0", "remote_control.host 无效：非回环地址必须显式启用局域网访问"},
      {"host", "localhost", "remote_control.host 无效：远程 API 主机必须是 IPv4 数字地址"},
      {"rate_limit_per_second", "-1",
       "remote_control.rate_limit_per_second 无效：远程 API 速率限制必须为每秒 1～1000 个请求"},
      {"port", "9100", ""},
      {"port", "'9100'", ""},
      {"port", "1024", "", 1024},
  };
  gui::MainWindow& window = open_window();
  window._load_project_from(QString::fromStdString((dir / "previous.yaml").string()));
  ASSERT_EQ(window._project_name, QStringLiteral("previous"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.yaml);
    support::Value document = base;
    document.map().find("remote_control")->map().set_item(c.key, support::Value("QVEDIT"));
    std::string yaml = support::emit_yaml(document);
    yaml.replace(yaml.find("QVEDIT"), 6, c.yaml);
    const fs::path file = dir / "incoming.yaml";
    write_file(file, yaml);

    const std::optional<QString> previous_file = window._current_file;
    const support::Map before = stored(window._build_plan());
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"),
                   QString::fromStdString(file.string()));
    if (*c.refusal)
      prompts.expect(PromptKind::CRITICAL, QStringLiteral("打开失败"),
                     [&](const gui::PromptRequest& request) {
                       EXPECT_EQ(request.text, QString::fromUtf8(c.refusal));
                       return gui::default_answer(request);
                     });
    window.open_action->trigger();
    if (*c.refusal) {
      EXPECT_EQ(window._current_file, previous_file);
      EXPECT_FALSE(window._project_dirty);
      EXPECT_EQ(window._project_name, QStringLiteral("previous"));
      expect_same_stored(stored(window._build_plan()), before);
      continue;
    }
    EXPECT_EQ(window._current_file, QString::fromStdString(file.string()));
    EXPECT_EQ(window._project_name, QStringLiteral("incoming"));
    expect_same_stored(stored(window._build_plan()),
                       stored(load_yaml(file, default_pattern_factory())),
                       {"patterns", "sequence", "triggers", "optics", "safety", "metadata"});
    EXPECT_EQ(window.remote_control->port_spin->value(), c.port);
    EXPECT_EQ(window.safety->get_limits().max_continuous_exposure_ms, 10.0);
  }
}

// A safety limit opens as the file holds it or not at all: one the safety page would clamp or
// round (so that the gate would judge, and Save write, another value) is refused on Open with the
// box naming the field and the open project stays; one the page holds is in force exactly and
// saved as it is. A row or calibration that would only run under a limit read that way never
// reaches the board.
TEST_F(ProjectFieldsTest, ALimitOpensExactlyAsTheFileHoldsItOrNotAtAll) {
  ExperimentPlan previous;
  previous.patterns = {std::make_shared<pm::Pattern>("Old")};
  previous.patterns[0]->rois = {std::make_shared<pm::ROI>(circle(300, 300, 50))};
  previous.entries = {PatternLUTEntry({.pattern_index = 0, .exposure_us = 50000})};
  SafetyLimits limits;
  limits.max_continuous_exposure_ms = 100000.0;
  limits.max_dmd_intensity_percent = 80.0;
  previous.safety_config = support::Map{{"limits", limits.to_dict()}, {"interlock_adapter", ""}};
  previous.name = "previous";
  save_yaml(previous, dir / "previous.yaml");
  support::Value base = saved_document();
  base.map().set_item("metadata", support::Map{{"name", "incoming"}});

  const auto refusal = [](const char* field, const char* range) {
    return "Experiment field 'safety.limits." + std::string(field) + "' must be " + range;
  };
  const std::string continuous =
      refusal("max_continuous_exposure_ms", "1..86400000 with at most 3 decimal places");
  const std::string cycle =
      refusal("max_cycle_dose_mj_mm2", "0.000001..1000000 with at most 6 decimal places");
  const std::string cumulative =
      refusal("max_cumulative_dose_mj_mm2", "0.000001..1000000000 with at most 6 decimal places");
  const std::string dmd =
      refusal("max_dmd_intensity_percent", "0.01..100 with at most 2 decimal places");
  const std::string light =
      refusal("max_external_light_percent", "0.01..100 with at most 2 decimal places");
  struct Case {
    std::optional<double> SafetyLimits::*field;
    const char* key;
    const char* yaml;
    std::string refusal;  // empty: in force as written
  };
  const Case cases[] = {
      {&SafetyLimits::max_continuous_exposure_ms, "max_continuous_exposure_ms", "0.5", continuous},
      {&SafetyLimits::max_continuous_exposure_ms, "max_continuous_exposure_ms", "1.0006",
       continuous},
      {&SafetyLimits::max_cycle_dose_mj_mm2, "max_cycle_dose_mj_mm2", "1.0e-7", cycle},
      {&SafetyLimits::max_cycle_dose_mj_mm2, "max_cycle_dose_mj_mm2", "1.5e-6", cycle},
      {&SafetyLimits::max_cycle_dose_mj_mm2, "max_cycle_dose_mj_mm2", "1.0e+20", cycle},
      {&SafetyLimits::max_cumulative_dose_mj_mm2, "max_cumulative_dose_mj_mm2", "1.0e-7",
       cumulative},
      {&SafetyLimits::max_cumulative_dose_mj_mm2, "max_cumulative_dose_mj_mm2", "5.0e+9",
       cumulative},
      // Neither NaN nor infinity may stand for a limit that no dose passes.
      {&SafetyLimits::max_cumulative_dose_mj_mm2, "max_cumulative_dose_mj_mm2", ".nan",
       refusal("max_cumulative_dose_mj_mm2", "finite")},
      {&SafetyLimits::max_cumulative_dose_mj_mm2, "max_cumulative_dose_mj_mm2", ".inf",
       refusal("max_cumulative_dose_mj_mm2", "finite")},
      {&SafetyLimits::max_dmd_intensity_percent, "max_dmd_intensity_percent", "0.004", dmd},
      {&SafetyLimits::max_dmd_intensity_percent, "max_dmd_intensity_percent", "50.006", dmd},
      {&SafetyLimits::max_external_light_percent, "max_external_light_percent", "0.001", light},
      {&SafetyLimits::max_external_light_percent, "max_external_light_percent", "49.996", light},
      {&SafetyLimits::max_continuous_exposure_ms, "max_continuous_exposure_ms", "1.001", ""},
      {&SafetyLimits::max_continuous_exposure_ms, "max_continuous_exposure_ms", "86400000", ""},
      {&SafetyLimits::max_cycle_dose_mj_mm2, "max_cycle_dose_mj_mm2", "2.0e-6", ""},
      {&SafetyLimits::max_cumulative_dose_mj_mm2, "max_cumulative_dose_mj_mm2", "1.0e+9", ""},
      {&SafetyLimits::max_cumulative_dose_mj_mm2, "max_cumulative_dose_mj_mm2", "5000", ""},
      {&SafetyLimits::max_dmd_intensity_percent, "max_dmd_intensity_percent", "50.01", ""},
      {&SafetyLimits::max_external_light_percent, "max_external_light_percent", "0.01", ""},
  };
  gui::MainWindow& window = open_window();
  window._load_project_from(QString::fromStdString((dir / "previous.yaml").string()));
  ASSERT_EQ(window._project_name, QStringLiteral("previous"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.yaml);
    support::Value document = base;
    value_at(document, std::string("safety.limits.") + c.key) = support::Value("QVEDIT");
    std::string yaml = support::emit_yaml(document);
    yaml.replace(yaml.find("QVEDIT"), 6, c.yaml);
    const fs::path file = dir / "incoming.yaml";
    write_file(file, yaml);

    const std::optional<QString> previous_file = window._current_file;
    const support::Map before = stored(window._build_plan());
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"),
                   QString::fromStdString(file.string()));
    if (!c.refusal.empty())
      prompts.expect(PromptKind::CRITICAL, QStringLiteral("打开失败"),
                     [&](const gui::PromptRequest& request) {
                       EXPECT_EQ(request.text, QString::fromStdString(c.refusal));
                       return gui::default_answer(request);
                     });
    window.open_action->trigger();
    if (!c.refusal.empty()) {
      EXPECT_EQ(window._current_file, previous_file);
      EXPECT_FALSE(window._project_dirty);
      expect_same_stored(stored(window._build_plan()), before);
      continue;
    }
    // The gate judges, and Save writes, the number the file holds.
    const double written = std::stod(c.yaml);
    EXPECT_EQ(window._current_file, QString::fromStdString(file.string()));
    EXPECT_EQ(window.safety->get_limits().*c.field, written);
    const QString copy = QString::fromStdString((dir / "copy.yaml").string());
    ASSERT_TRUE(window._save_project_to(copy));
    const ExperimentPlan saved = load_yaml(fs_of(copy), default_pattern_factory());
    EXPECT_EQ(SafetyLimits::from_dict(saved.safety_config.at("limits")).*c.field, written);
  }
  window._navigate_to_page(QStringLiteral("safety"));
  save_screenshot(window, "project_opened_limit_in_force_exactly");

  // One 0.8 ms row of a lit circle under a calibration of 2 mW/mm² at full gray, run once: files
  // that differ from it in one limit or flag, each opened over a new project.
  ExperimentPlan lit;
  lit.patterns = {std::make_shared<pm::Pattern>("Lit")};
  lit.patterns[0]->rois = {std::make_shared<pm::ROI>(circle(960, 540, 100))};
  lit.entries = {PatternLUTEntry({.pattern_index = 0, .exposure_us = 800})};
  lit.repeat = false;
  domain::OpticalCalibration profile;
  profile.calibration_id = "blue";
  profile.name = "blue";
  profile.bit_depth = 1;
  profile.points = {{0, 0.0}, {255, 2.0}};
  profile.verified = true;
  lit.optical_calibrations = {profile};
  lit.active_calibration_id = "blue";
  save_yaml(lit, dir / "lit.yaml");
  const support::Value lit_document = support::parse_yaml(read_file(dir / "lit.yaml"));
  struct RunCase {
    std::vector<std::pair<const char*, const char*>> edits;  // path, YAML text
    const char* refusal;                                     // empty: the file opens
    bool runs;
  };
  const char* cycle_dose = "safety.limits.max_cycle_dose_mj_mm2";
  const RunCase runs[] = {
      {{{"safety.limits.max_continuous_exposure_ms", "0.5"}}, continuous.c_str(), false},
      {{{"safety.limits.max_continuous_exposure_ms", "1.0"}}, "", true},
      {{{"optics.calibrations[0].verified", "'false'"}, {cycle_dose, "0.15"}},
       "Experiment field 'optics.calibrations[0].verified' must be true or false",
       false},
      {{{"optics.calibrations[0].verified", "false"}, {cycle_dose, "0.15"}}, "", false},
  };
  refresh(window);
  for (const RunCase& c : runs) {
    SCOPED_TRACE(std::string(c.edits[0].first) + ": " + c.edits[0].second);
    support::Value document = lit_document;
    for (std::size_t k = 0; k < c.edits.size(); ++k)
      value_at(document, c.edits[k].first) = support::Value("QVEDIT" + std::to_string(k) + "Q");
    std::string yaml = support::emit_yaml(document);
    for (std::size_t k = 0; k < c.edits.size(); ++k) {
      const std::string mark = "QVEDIT" + std::to_string(k) + "Q";
      yaml.replace(yaml.find(mark), mark.size(), c.edits[k].second);
    }
    const fs::path file = dir / "lit_variant.yaml";
    write_file(file, yaml);
    window._on_new_experiment();
    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"),
                     QString::fromStdString(file.string()));
      if (*c.refusal)
        prompts.expect(PromptKind::CRITICAL, QStringLiteral("打开失败"),
                       [&](const gui::PromptRequest& request) {
                         EXPECT_EQ(request.text, QString::fromUtf8(c.refusal));
                         return gui::default_answer(request);
                       });
      window.open_action->trigger();
    }
    window._set_dmd_controls_enabled(window._dmd_ready);
    if (c.runs) {
      click_run_sequence(window);
      EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
      QTest::mouseClick(window.stop_btn, Qt::LeftButton);
      drain(window);
      continue;
    }
    // A file refused on Open leaves nothing to run; one that opens is refused by the gate.
    EXPECT_EQ(window.sequence->run_btn->isEnabled(), !*c.refusal);
    if (window.sequence->run_btn->isEnabled()) {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
      QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
    }
    drain(window);
    EXPECT_FALSE(window._otf_future);
    EXPECT_EQ(board_writes(board), 0);
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  }
}

// ---- A file opens to the same project whatever was open before ----

// The pages a project fills, by their keys.
std::vector<std::pair<std::string, QWidget*>> project_pages(gui::MainWindow& window) {
  return {{"sequence", window.sequence},       {"trigger", window.triggers},
          {"optics", window.optics},           {"registration", window.registration},
          {"waveforms", window.waveforms},     {"integrations", window.integrations},
          {"safety", window.safety},           {"fluorescence", window.fluorescence},
          {"closed_loop", window.closed_loop}, {"workflow", window.workflow_editor},
          {"remote", window.remote_control}};
}

// What the pages a project fills show, widget by widget in the order they were built: every box,
// choice, tick, text and list (the remote token, never part of a project, aside).
QStringList page_view(gui::MainWindow& window) {
  // Cells the sequence table released are gone once their deletion is delivered.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList view;
  for (const auto& [name, page] : project_pages(window)) {
    int n = 0;
    for (QWidget* widget : page->findChildren<QWidget*>()) {
      QString value;
      QObject* parent = widget->parent();
      if (auto* combo = qobject_cast<QComboBox*>(widget)) {
        value = QStringLiteral("%1 [%2 of %3]")
                    .arg(combo->currentText())
                    .arg(combo->currentIndex())
                    .arg(combo->count());
      } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(widget)) {
        value = spin->text();
      } else if (auto* button = qobject_cast<QAbstractButton*>(widget);
                 button && button->isCheckable()) {
        value = button->isChecked() ? QStringLiteral("on") : QStringLiteral("off");
      } else if (auto* edit = qobject_cast<QLineEdit*>(widget);
                 edit && edit->echoMode() == QLineEdit::Normal &&
                 !qobject_cast<QAbstractSpinBox*>(parent) && !qobject_cast<QComboBox*>(parent)) {
        value = edit->text();
      } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
        QStringList items;
        for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
        value = items.join(QLatin1Char('|')) + QStringLiteral(" @%1").arg(list->currentRow());
      } else if (auto* table = qobject_cast<QTableWidget*>(widget)) {
        QStringList cells;
        for (int r = 0; r < table->rowCount(); ++r)
          for (int c = 0; c < table->columnCount(); ++c)
            cells << (table->item(r, c) ? table->item(r, c)->text() : QString());
        value = cells.join(QLatin1Char('|'));
      } else {
        continue;
      }
      view << QStringLiteral("%1 #%2 %3: %4")
                  .arg(QString::fromStdString(name))
                  .arg(n++)
                  .arg(widget->objectName(), value);
    }
  }
  return view;
}

domain::CameraDmdRegistration fitted_registration(const char* id, const char* name) {
  domain::CameraDmdRegistration profile;
  profile.registration_id = id;
  profile.name = name;
  profile.model = "affine";
  profile.camera_points = {{0, 0}, {10, 0}, {0, 10}};
  profile.dmd_points = {{100, 100}, {120, 100}, {100, 120}};
  profile.matrix =
      domain::fit_registration(profile.camera_points, profile.dmd_points, "affine").matrix;
  return domain::registration_from_dict(domain::registration_to_dict(profile));
}

// A file opened in a fresh window and the same file opened over a project that differs from it on
// every page give the same pages and the same bytes on Save As, or are refused both times with
// the open-failure box naming the field, each window keeping what it held. A reference that names
// nothing is saved as none, a value the file leaves out as its default, and what the file names is
// kept.
TEST_F(ProjectFieldsTest, AFileOpensToTheSameProjectWhateverWasOpenBefore) {
  // The project open before: something else on every page.
  ExperimentPlan previous;
  previous.patterns = {std::make_shared<pm::Pattern>("Old"), std::make_shared<pm::Pattern>("P2")};
  previous.patterns[0]->rois = {std::make_shared<pm::ROI>(circle(300, 300, 50))};
  previous.entries = {PatternLUTEntry({.pattern_index = 1, .exposure_us = 50000}),
                      PatternLUTEntry({.pattern_index = 0, .exposure_us = 40000})};
  previous.repeat = false;
  previous.external_trigger_period_us = 200000;
  previous.trigger_input_1 = support::Map{{"delay_us", 500}, {"falling_edge", true}};
  previous.trigger_output_1 =
      support::Map{{"rising_delay_us", 7}, {"falling_delay_us", 9}, {"invert", true}};
  domain::OpticalCalibration calibration;
  calibration.calibration_id = "cal-1";
  calibration.name = "Blue 470";
  calibration.points = {{0, 0.0}, {255, 2.5}};
  previous.optical_calibrations = {calibration};
  previous.active_calibration_id = "cal-1";
  previous.output_orientation = "flip_vertical";
  previous.camera_dmd_registrations = {fitted_registration("reg-1", "旧标定")};
  previous.active_registration_id = "reg-1";
  domain::FluorescenceProcessingConfig fluorescence;
  fluorescence.pattern_name = "Old";
  fluorescence.registration_id = "reg-1";
  fluorescence.metric = "maximum";
  fluorescence.background_mode = "constant";
  fluorescence.background_constant = 7.0;
  fluorescence.wavelengths = {"a", "b"};
  fluorescence.interleave_offset = 1;
  fluorescence.frame_interval_ms = 5.0;
  previous.fluorescence_config = fluorescence.to_dict().as_map();
  domain::ClosedLoopRule rule;
  rule.rule_id = "r1";
  rule.name = "Rule";
  rule.source_key = "ch1:Cell 1";
  rule.threshold = 1.0;
  previous.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();
  domain::AdvancedWaveform wave;
  wave.waveform_id = "w1";
  wave.name = "脉冲";
  wave.pulses = {{0, 10, 100.0}};
  previous.advanced_waveforms = {wave};
  previous.workflow_graph.name = "Previous graph";
  previous.remote_control_config = support::Map{{"port", 8111}, {"rate_limit_per_second", 50}};
  SafetyLimits limits;
  limits.max_continuous_exposure_ms = 5000.0;
  limits.max_cycle_dose_mj_mm2 = 2.0;
  limits.max_cumulative_dose_mj_mm2 = 20.0;
  limits.max_dmd_intensity_percent = 50.0;
  limits.max_external_light_percent = 60.0;
  limits.require_interlock_closed = true;
  previous.safety_config =
      support::Map{{"limits", limits.to_dict()}, {"interlock_adapter", TEST_INTERLOCK_KEY}};
  previous.name = "previous";
  const fs::path previous_file = dir / "previous.yaml";
  save_yaml(previous, previous_file);

  // The file: its fluorescence settings name its first pattern and its first registration, the
  // second of which is active; it sets no safety limit and names no adapter.
  ExperimentPlan incoming;
  incoming.patterns = {std::make_shared<pm::Pattern>("图案 A"),
                       std::make_shared<pm::Pattern>("Old")};
  incoming.patterns[0]->rois = {std::make_shared<pm::ROI>(circle(960, 540, 120))};
  incoming.entries = {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000})};
  incoming.output_orientation = "original";
  incoming.camera_dmd_registrations = {fitted_registration("reg-1", "一"),
                                       fitted_registration("reg-2", "二")};
  incoming.active_registration_id = "reg-2";
  domain::FluorescenceProcessingConfig measured;
  measured.pattern_name = "图案 A";
  measured.registration_id = "reg-1";
  measured.wavelengths = {"470 nm", "560 nm"};
  incoming.fluorescence_config = measured.to_dict().as_map();
  incoming.remote_control_config = RemoteApiConfig{.port = 9100}.to_dict();
  incoming.safety_config =
      support::Map{{"limits", SafetyLimits{}.to_dict()}, {"interlock_adapter", ""}};
  incoming.name = "incoming";
  incoming.created = "2026-03-01T09:30:00+01:00";
  save_yaml(incoming, dir / "incoming.yaml");
  const support::Value base = support::parse_yaml(read_file(dir / "incoming.yaml"));

  struct Case {
    std::vector<std::pair<const char*, const char*>> edits;     // path, YAML text
    std::vector<std::pair<const char*, support::Value>> saved;  // what the saved file holds
    const char* refusal = "";                                   // empty: the file opens
    const char* picture = nullptr;  // a page to picture after the Open over the other project
  };
  const Case cases[] = {
      {{},
       {{"fluorescence_analysis.pattern_name", support::Value("图案 A")},
        {"fluorescence_analysis.registration_id", support::Value("reg-1")},
        {"camera_dmd_registration.active_registration_id", support::Value("reg-2")},
        {"remote_control.port", support::Value(9100)},
        {"safety.limits.max_continuous_exposure_ms", support::Value()}}},
      // A port of 0 names none: the page's default.
      {{{"remote_control.port", "0"}}, {{"remote_control.port", support::Value(8765)}}},
      // References that name nothing stay as the record read them (null reads as 'None'), never
      // the item shown before or the first one; an empty one stays none.
      {{{"fluorescence_analysis.pattern_name", "gone"}},
       {{"fluorescence_analysis.pattern_name", support::Value("gone")}},
       "",
       "fluorescence"},
      {{{"fluorescence_analysis.pattern_name", "''"}},
       {{"fluorescence_analysis.pattern_name", support::Value("")}}},
      {{{"fluorescence_analysis.pattern_name", "123"}},
       {{"fluorescence_analysis.pattern_name", support::Value("123")}}},
      // A null reference names nothing, not something called "None".
      {{{"fluorescence_analysis.pattern_name", "null"}},
       {{"fluorescence_analysis.pattern_name", support::Value("")}}},
      {{{"fluorescence_analysis.registration_id", "x-unknown"}},
       {{"fluorescence_analysis.registration_id", support::Value("x-unknown")}}},
      // A null reference names nothing, not something called "None".
      {{{"fluorescence_analysis.registration_id", "null"}},
       {{"fluorescence_analysis.registration_id", support::Value("")}}},
      {{{"fluorescence_analysis.registration_id", "123"}},
       {{"fluorescence_analysis.registration_id", support::Value("123")}}},
      {{{"camera_dmd_registration.active_registration_id", "''"}},
       {{"camera_dmd_registration.active_registration_id", support::Value("")},
        {"fluorescence_analysis.registration_id", support::Value("reg-1")}},
       "",
       "registration"},
      {{{"camera_dmd_registration.active_registration_id", "null"}},
       {{"camera_dmd_registration.active_registration_id", support::Value("")}}},
      // What the file names is kept, installed or not.
      {{{"safety.interlock_adapter", "x-interlock"},
        {"safety.limits.require_interlock_closed", "true"}},
       {{"safety.interlock_adapter", support::Value("x-interlock")},
        {"safety.limits.require_interlock_closed", support::Value(true)}},
       "",
       "safety"},
      // Numbers the page's boxes cannot hold.
      {{{"fluorescence_analysis.background_constant", "1.0e+20"}},
       {},
       "Experiment field 'fluorescence_analysis.background_constant' must be 0..4294967295 with "
       "at most 3 decimals"},
      {{{"fluorescence_analysis.frame_interval_ms", "1.0e+20"}},
       {},
       "Experiment field 'fluorescence_analysis.frame_interval_ms' must be 0..86400000 with at "
       "most 6 decimals"},
      {{{"fluorescence_analysis.frame_interval_ms", "1.0e-09"}},
       {},
       "Experiment field 'fluorescence_analysis.frame_interval_ms' must be 0..86400000 with at "
       "most 6 decimals"},
      {{{"fluorescence_analysis.contrast_high_percentile", "99.9995"}},
       {},
       "Experiment field 'fluorescence_analysis.contrast_high_percentile' must be 0.001..100 with "
       "at most 3 decimals"},
      {{{"fluorescence_analysis.wavelengths", "['470 nm, 560 nm']"}},
       {},
       "Experiment field 'fluorescence_analysis.wavelengths' must not hold ',', '，' or '；' "
       "within a channel name"},
  };

  auto over = make_window();
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir / ("variant" + std::to_string(++n) + ".yaml");
    SCOPED_TRACE(
        file.string() +
        (c.edits.empty() ? "" : std::string(": ") + c.edits[0].first + " " + c.edits[0].second));
    support::Value document = base;
    for (std::size_t k = 0; k < c.edits.size(); ++k)
      value_at(document, c.edits[k].first) = support::Value("QVEDIT" + std::to_string(k) + "Q");
    std::string yaml = support::emit_yaml(document);
    for (std::size_t k = 0; k < c.edits.size(); ++k) {
      const std::string mark = "QVEDIT" + std::to_string(k) + "Q";
      yaml.replace(yaml.find(mark), mark.size(), c.edits[k].second);
    }
    write_file(file, yaml);

    over->_load_project_from(QString::fromStdString(previous_file.string()));
    ASSERT_EQ(over->_project_name, QStringLiteral("previous"));
    auto fresh = make_window();
    QStringList views[2];
    std::string saved[2];
    int side = 0;
    for (gui::MainWindow* window : {fresh.get(), over.get()}) {
      SCOPED_TRACE(side == 0 ? "fresh window" : "over the previous project");
      const support::Map before = stored(window->_build_plan());
      const QStringList view_before = page_view(*window);
      ScriptedPrompts prompts;
      prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开可编辑设计项目"),
                     QString::fromStdString(file.string()));
      if (*c.refusal)
        prompts.expect(PromptKind::CRITICAL, QStringLiteral("打开失败"),
                       [&](const gui::PromptRequest& request) {
                         EXPECT_EQ(request.text, QString::fromUtf8(c.refusal));
                         return gui::default_answer(request);
                       });
      window->open_action->trigger();
      if (*c.refusal) {
        EXPECT_EQ(prompts.records().size(), 2u);
        expect_same_stored(stored(window->_build_plan()), before);
        EXPECT_EQ(page_view(*window), view_before);
      } else {
        EXPECT_EQ(window->_current_file, QString::fromStdString(file.string()));
        views[side] = page_view(*window);
        if (side == 1 && c.picture)
          for (const auto& [name, page] : project_pages(*window))
            if (name == c.picture) {
              page->resize(1320, 900);
              save_screenshot(*page, std::string("project_open_over_another_") + c.picture);
            }
        const fs::path copy =
            dir / (std::to_string(n) + (side == 0 ? "-fresh" : "-over") + ".yaml");
        prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"),
                       QString::fromStdString(copy.string()));
        window->save_as_action->trigger();
        saved[side] = read_file(copy);
      }
      ++side;
    }
    if (*c.refusal) continue;
    EXPECT_EQ(saved[0], saved[1]);
    EXPECT_EQ(views[0].join(QLatin1Char('\n')).toStdString(),
              views[1].join(QLatin1Char('\n')).toStdString());
    support::Value written = support::parse_yaml(saved[0]);
    for (const auto& [path, value] : c.saved)
      EXPECT_EQ(value_at(written, path), value) << path << ": " << support::dump_json(value);
  }
}

// File > New after a project that names something on every page gives the project New gives in a
// fresh window, analysis settings included: the fluorescence boxes list only what the New project
// holds, its Save As names nothing of the old project ("zq" marks all of it) and equals a fresh
// window's, and that file reopens and saves to the same bytes.
TEST_F(ProjectFieldsTest, NewKeepsNothingTheOldProjectNamed) {
  ExperimentPlan old;
  old.patterns = {std::make_shared<pm::Pattern>("zqPatternA"),
                  std::make_shared<pm::Pattern>("zqPatternB")};
  old.patterns[0]->rois = {std::make_shared<pm::ROI>(circle(300, 300, 50))};
  old.entries = {PatternLUTEntry({.pattern_index = 1, .exposure_us = 50000})};
  old.trigger_input_1 = support::Map{{"delay_us", 500}, {"falling_edge", true}};
  domain::OpticalCalibration calibration;
  calibration.calibration_id = "zq-cal";
  calibration.name = "zqLight";
  calibration.points = {{0, 0.0}, {255, 2.5}};
  old.optical_calibrations = {calibration};
  old.active_calibration_id = "zq-cal";
  old.camera_dmd_registrations = {fitted_registration("zq-reg", "zqRegistration")};
  old.active_registration_id = "zq-reg";
  domain::FluorescenceProcessingConfig settings;
  settings.pattern_name = "zqPatternA";
  settings.registration_id = "zq-reg";
  settings.metric = "maximum";
  settings.background_mode = "constant";
  settings.background_constant = 7.0;
  settings.wavelengths = {"470 nm", "560 nm"};
  settings.interleave_offset = 1;
  old.fluorescence_config = settings.to_dict().as_map();
  domain::ClosedLoopRule rule;
  rule.rule_id = "zq-rule";
  rule.name = "zqRule";
  rule.source_key = "470 nm:zqCell";
  rule.threshold = 1.0;
  rule.action = domain::ClosedLoopAction::DISPLAY_PATTERN;
  rule.action_target = "zqPatternB";
  old.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();
  domain::AdvancedWaveform wave;
  wave.waveform_id = "zq-wave";
  wave.name = "zqWave";
  wave.pulses = {{0, 10, 100.0}};
  old.advanced_waveforms = {wave};
  old.workflow_graph.name = "zqGraph";
  old.remote_control_config = support::Map{{"port", 8111}};
  SafetyLimits limits;
  limits.max_cycle_dose_mj_mm2 = 2.0;
  old.safety_config =
      support::Map{{"limits", limits.to_dict()}, {"interlock_adapter", TEST_INTERLOCK_KEY}};
  old.name = "zqProject";
  old.description = "zqNotes";
  save_yaml(old, dir / "old.yaml");

  auto window = make_window();
  window->_load_project_from(QString::fromStdString((dir / "old.yaml").string()));
  ASSERT_EQ(window->_project_name, QStringLiteral("zqProject"));
  window->new_action->trigger();
  QStringList patterns;
  for (int i = 0; i < window->fluorescence->pattern_combo->count(); ++i)
    patterns << window->fluorescence->pattern_combo->itemText(i);
  EXPECT_EQ(patterns, QStringList{QStringLiteral("Pattern 1")});
  EXPECT_EQ(window->fluorescence->registration_combo->count(), 1);

  // A fresh window after its own New (which leaves no waveform): New keeps nothing of the old
  // project, its analysis settings included.
  auto fresh = make_window();
  fresh->new_action->trigger();
  fresh->_project_created = window->_project_created;
  EXPECT_EQ(page_view(*window).join(QLatin1Char('\n')).toStdString(),
            page_view(*fresh).join(QLatin1Char('\n')).toStdString());

  auto save_as = [&](gui::MainWindow& w, const char* name) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"),
                   QString::fromStdString((dir / name).string()));
    w.save_as_action->trigger();
    return read_file(dir / name);
  };
  const std::string after_new = save_as(*window, "new.yaml");
  EXPECT_EQ(after_new.find("zq"), std::string::npos) << after_new;
  // The file name gives the unnamed project its name on the first save.
  fresh->_project_name = window->_project_name;
  EXPECT_EQ(save_as(*fresh, "fresh.yaml"), after_new);
  window->_load_project_from(QString::fromStdString((dir / "new.yaml").string()));
  EXPECT_EQ(save_as(*window, "reopened.yaml"), after_new);
}

// A start → condition (true → a sequence, false → a script action) → end graph whose condition
// compares `key` at `threshold` .. `threshold_high`.
domain::WorkflowGraph condition_graph(double threshold, double threshold_high,
                                      const char* key = "roi:Cell 1") {
  using domain::WorkflowEdgeKind;
  using domain::WorkflowNodeType;
  domain::WorkflowGraph g;
  g.name = "Branch";
  g.nodes = {
      {"start", "开始", WorkflowNodeType::START, 40, 80, {}},
      {"cond", "阈值判断", WorkflowNodeType::CONDITION, 280, 80,
       support::Map{{"key", key},
                    {"operator", "between"},
                    {"threshold", threshold},
                    {"threshold_high", threshold_high}}},
      {"yes", "成立", WorkflowNodeType::PATTERN_SEQUENCE, 520, 20,
       support::Map{{"sequence", "current"}}},
      {"no", "不成立", WorkflowNodeType::SCRIPT_ACTION, 520, 180,
       support::Map{{"action_id", "mark"}, {"arguments", support::Map{{"zeta", 1}, {"alpha", 2}}}}},
      {"end", "结束", WorkflowNodeType::END, 760, 80, {}}};
  g.edges = {{"start", "cond", WorkflowEdgeKind::NEXT},
             {"cond", "yes", WorkflowEdgeKind::TRUE},
             {"cond", "no", WorkflowEdgeKind::FALSE},
             {"yes", "end", WorkflowEdgeKind::NEXT},
             {"no", "end", WorkflowEdgeKind::NEXT}};
  return g;
}

// Each editor form shows a record's own values, or fixed defaults where the record has none,
// whatever it showed before, and gives back every value the operator left alone as stored,
// though its boxes and cells show fewer digits. The same file and the same clicks (select a record,
// rename it, commit it) in a fresh window and over a project whose records held other values save
// the same bytes, and each record keeps every number it held.
TEST_F(ProjectFieldsTest, AnEditorFormCommitsItsRecordAsStoredWhateverItShowedBefore) {
  // The project open before: a Floyd–Steinberg and a 2-slot front-loaded calibration, both shown
  // on the optics page, and other numbers in every other form.
  ExperimentPlan previous;
  previous.patterns = {std::make_shared<pm::Pattern>("Old")};
  domain::OpticalCalibration halftone;
  halftone.calibration_id = "prev-half";
  halftone.name = "Floyd";
  halftone.intensity_output_mode = "spatial_halftone";
  halftone.bit_depth = 1;
  halftone.halftone_algorithm = "floyd_steinberg";
  halftone.wavelength_nm = 560.0;
  halftone.projected_pixel_pitch_um = 3.0;
  halftone.points = {{0, 0.0}, {255, 3.0}};
  domain::OpticalCalibration pwm = halftone;
  pwm.calibration_id = "prev-pwm";
  pwm.name = "Front";
  pwm.intensity_output_mode = "temporal_pwm";
  pwm.halftone_algorithm.reset();
  pwm.pwm_slots = 2;
  pwm.pwm_strategy = "front_loaded";
  previous.optical_calibrations = {pwm, halftone};
  domain::CameraDmdRegistration old_registration = fitted_registration("prev-reg", "旧标定");
  old_registration.distortion_k1 = 0.5;
  previous.camera_dmd_registrations = {old_registration};
  previous.active_registration_id = "prev-reg";
  domain::ClosedLoopRule rule;
  rule.rule_id = "rule-1";
  rule.name = "Rule";
  rule.source_key = "ch1:Cell 1";
  rule.op = domain::ClosedLoopOperator::BETWEEN;
  rule.threshold = 7.0;
  rule.threshold_high = 9.0;
  previous.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();
  previous.workflow_graph = condition_graph(5.0, 6.0);
  save_yaml(previous, dir / "previous.yaml");

  // The file: calibrations stored before the halftone and PWM fields existed, and numbers finer
  // than every form's boxes and cells show.
  ExperimentPlan incoming;
  incoming.patterns = {std::make_shared<pm::Pattern>("A")};
  support::write_image(support::Image(64, 36, support::ImageMode::L), (dir / "spot.png").string());
  pm::ProjectedImageLayer layer;
  layer.path = (dir / "spot.png").string();
  layer.transform_mode = "custom";
  layer.x = 100;
  layer.y = 100;
  layer.width = 64;
  layer.height = 36;
  layer.rotation_deg = 12.345;
  incoming.patterns[0]->add_image_layer(layer);
  domain::OpticalCalibration older;
  older.calibration_id = "cal-half";
  older.name = "Older halftone";
  older.intensity_output_mode = "spatial_halftone";
  older.bit_depth = 1;
  older.wavelength_nm = 470.25;
  older.projected_pixel_pitch_um = 1.23456789;
  older.points = {{0, 0.0}, {128, 1.2345678912345}, {255, 2.00000000049}};
  domain::OpticalCalibration older_pwm = older;
  older_pwm.calibration_id = "cal-pwm";
  older_pwm.name = "Older PWM";
  older_pwm.intensity_output_mode = "temporal_pwm";
  older_pwm.wavelength_nm.reset();
  older_pwm.projected_pixel_pitch_um.reset();
  incoming.optical_calibrations = {older, older_pwm};
  domain::CameraDmdRegistration registration;
  registration.registration_id = "reg-1";
  registration.name = "Fine";
  registration.model = "affine";
  registration.camera_points = {{0.123456789, 0.0}, {10.00001234, 0.0}, {0.0, 10.98765432}};
  registration.dmd_points = {{100, 100}, {120.000049, 100}, {100, 120}};
  registration.matrix =
      domain::fit_registration(registration.camera_points, registration.dmd_points, "affine")
          .matrix;
  registration.distortion_k1 = 1.23456789012e-5;
  registration.objective = " 20x / 0.75 ";
  incoming.camera_dmd_registrations = {
      domain::registration_from_dict(domain::registration_to_dict(registration))};
  incoming.active_registration_id = "reg-1";
  rule.threshold = 0.1234567891;
  rule.threshold_high = 1.98765432109;
  incoming.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();
  incoming.workflow_graph = condition_graph(0.1234567891, 1.98765432109, " roi:Cell 2 ");
  save_yaml(incoming, dir / "incoming.yaml");
  const support::Value original = support::parse_yaml(read_file(dir / "incoming.yaml"));

  struct Case {
    const char* form;
    std::function<void(gui::MainWindow&)> clicks;
    const char* record;                                         // where the file holds it
    std::vector<std::pair<const char*, support::Value>> saved;  // what the clicks change, by path
    std::vector<const char*> derived;                           // recomputed by the commit
  };
  const auto rename_calibration = [](int row, const char* name) {
    return [row, name](gui::MainWindow& w) {
      w.optics->profile_list->setCurrentRow(row);
      w.optics->name_edit->setText(QString::fromUtf8(name));
      QTest::mouseClick(w.optics->save_btn, Qt::LeftButton);
    };
  };
  const Case cases[] = {
      {"pattern image placement",
       [](gui::MainWindow& w) {
         w.editor->source_x_spin->setValue(200);
         QTest::mouseClick(w.editor->apply_source_transform_btn, Qt::LeftButton);
       },
       "patterns[0]",
       {{"source_x", support::Value(200)}, {"image_layers[0].x", support::Value(200)}}},
      // Still without the algorithm, slots and arrangement the profiles were not measured with.
      {"optics, halftone",
       rename_calibration(0, "Renamed halftone"),
       "optics.calibrations[0]",
       {{"name", support::Value("Renamed halftone")}}},
      {"optics, PWM",
       rename_calibration(1, "Renamed PWM"),
       "optics.calibrations[1]",
       {{"name", support::Value("Renamed PWM")}}},
      {"registration",
       [](gui::MainWindow& w) {
         w.registration->profile_list->setCurrentRow(0);
         w.registration->name_edit->setText(QStringLiteral("Renamed"));
         QTest::mouseClick(w.registration->save_btn, Qt::LeftButton);
       },
       "camera_dmd_registration.profiles[0]",
       {{"name", support::Value("Renamed")}},
       {"rms_error_px", "max_error_px", "notes"}},
      {"closed-loop rule",
       [](gui::MainWindow& w) {
         w.closed_loop->rule_table->selectRow(0);
         w.closed_loop->name_edit->setText(QStringLiteral("Renamed"));
         QTest::mouseClick(w.closed_loop->update_btn, Qt::LeftButton);
       },
       "closed_loop.rules[0]",
       {{"name", support::Value("Renamed")}}},
      {"workflow node",
       [](gui::MainWindow& w) {
         w.workflow_editor->scene->clearSelection();
         w.workflow_editor->node_item("cond")->setSelected(true);
         w.workflow_editor->node_name_edit->setText(QStringLiteral("Renamed"));
         QTest::mouseClick(w.workflow_editor->apply_node_btn, Qt::LeftButton);
       },
       "workflow.nodes[1]",
       {{"name", support::Value("Renamed")}}},
      {"workflow script node",
       [](gui::MainWindow& w) {
         w.workflow_editor->scene->clearSelection();
         w.workflow_editor->node_item("no")->setSelected(true);
         w.workflow_editor->node_name_edit->setText(QStringLiteral("Renamed"));
         QTest::mouseClick(w.workflow_editor->apply_node_btn, Qt::LeftButton);
       },
       "workflow.nodes[3]",
       {{"name", support::Value("Renamed")}}},
  };

  auto over = make_window();
  over->_load_project_from(QString::fromStdString((dir / "previous.yaml").string()));
  // Every record of the previous project has been shown in its form.
  over->optics->profile_list->setCurrentRow(1);
  over->optics->profile_list->setCurrentRow(0);
  over->closed_loop->rule_table->selectRow(0);
  over->workflow_editor->node_item("cond")->setSelected(true);
  auto fresh = make_window();
  std::string saved[2];
  int side = 0;
  for (gui::MainWindow* window : {fresh.get(), over.get()}) {
    SCOPED_TRACE(side == 0 ? "fresh window" : "over the previous project");
    window->_load_project_from(QString::fromStdString((dir / "incoming.yaml").string()));
    for (const Case& c : cases) c.clicks(*window);
    ScriptedPrompts prompts;
    // Same file name, so the same project name.
    const fs::path copy = dir / (side == 0 ? "fresh" : "over") / "saved.yaml";
    fs::create_directories(copy.parent_path());
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("保存实验方案"),
                   QString::fromStdString(copy.string()));
    window->save_as_action->trigger();
    saved[side++] = read_file(copy);
  }
  EXPECT_EQ(saved[0], saved[1]);
  support::Value written = support::parse_yaml(saved[0]);
  support::Value expected_document = original;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    support::Value& expected = value_at(expected_document, c.record);
    const support::Value& got = value_at(written, c.record);
    for (const auto& [path, value] : c.saved) value_at(expected, path) = value;
    for (const char* key : c.derived) expected.map().set(key, got.as_map().at(key));
    EXPECT_EQ(support::dump_json(got), support::dump_json(expected));
  }
}

// A number finer than the box or cell that shows it is saved as it was given, however often its
// editor is opened and left, until the operator types over it. The waveform arrives from the file;
// the row's and the accessory page's light levels are given as the window puts back the pages of
// a project whose Open failed (a file's own are dropped on Open).
TEST_F(ProjectFieldsTest, APageKeepsTheNumberItWasGivenUntilItsCellIsTypedOver) {
  ExperimentPlan plan;
  plan.patterns = {std::make_shared<pm::Pattern>("A")};
  domain::AdvancedWaveform wave;
  wave.waveform_id = "w1";
  wave.name = "Fine";
  wave.pulses = {{0, 10, 12.3456789}, {5, 10, 0.000123456}};
  plan.advanced_waveforms = {wave};
  save_yaml(plan, dir / "fine.yaml");

  struct Case {
    const char* place;
    std::function<void(gui::MainWindow&)> given;  // how the number reaches the page
    std::function<void(gui::MainWindow&)> left;   // its editor opened and left untouched
    const char* saved;                            // where the saved file holds it
    double number;
  };
  const auto open_and_leave = [](QWidget* editor, QWidget* elsewhere) {
    editor->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }));
    elsewhere->setFocus();
    flush();
  };
  const auto edit_pulse_cell = [](int row) {
    return [row](gui::MainWindow& w) {
      w._navigate_to_page(QStringLiteral("waveforms"));
      w.waveforms->library_list->setCurrentRow(0);
      QTableView* table = w.waveforms->pulse_table;
      const QModelIndex cell =
          w.waveforms->pulse_model->index(row, gui::PulseTableModel::AMPLITUDE);
      table->setCurrentIndex(cell);
      table->edit(cell);
      QWidget* editor = table->indexWidget(cell);
      ASSERT_NE(editor, nullptr);
      QTest::keyClick(editor, Qt::Key_Return);  // closes it, handing its value to the delegate
      flush();
      ASSERT_EQ(table->indexWidget(cell), nullptr);
    };
  };
  const Case cases[] = {
      {"waveform pulse amplitude", [](gui::MainWindow&) {}, edit_pulse_cell(0),
       "advanced_waveforms[0].pulses[0].amplitude_percent", 12.3456789},
      {"waveform pulse amplitude below the editor's decimals", [](gui::MainWindow&) {},
       edit_pulse_cell(1), "advanced_waveforms[0].pulses[1].amplitude_percent", 0.000123456},
      {"sequence row light level",
       [](gui::MainWindow& w) {
         w.sequence->set_entries({PatternLUTEntry(
             {.pattern_index = 0, .exposure_us = 20000, .external_light_percent = 0.123456})});
       },
       [&](gui::MainWindow& w) {
         w._navigate_to_page(QStringLiteral("sequence"));
         w.sequence->table->setCurrentCell(0, gui::COL_INDEX);
         // The column is hidden: its cell is made, shows the level and is left.
         QDoubleSpinBox* light = w.sequence->_require_double_spin(0, gui::COL_LIGHT_PERCENT);
         EXPECT_EQ(light->text(), QStringLiteral("0.123 %"));
         w.sequence->_on_duplicate_row();
       },
       "sequence.entries[1].external_light_percent", 0.123456},
      {"accessory light level",
       [](gui::MainWindow& w) {
         w.integrations->set_project_state(
             support::Map{{"light", support::Map{{"intensity_percent", 12.3456789}}}});
       },
       [&](gui::MainWindow& w) {
         w._navigate_to_page(QStringLiteral("integrations"));
         open_and_leave(w.integrations->light_intensity_spin, w.integrations->light_enabled_check);
       },
       "integrations.light.intensity_percent", 12.3456789},
  };

  auto window = make_window();
  window->show();
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  window->_load_project_from(QString::fromStdString((dir / "fine.yaml").string()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    c.given(*window);
    c.left(*window);
  }
  const QString saved = QString::fromStdString((dir / "saved.yaml").string());
  ASSERT_TRUE(window->_save_project_to(saved));
  support::Value written = support::parse_yaml(read_file(dir / "saved.yaml"));
  for (const Case& c : cases)
    EXPECT_EQ(value_at(written, c.saved).as_double(), c.number) << c.place;
}

}  // namespace
}  // namespace dlpc900::testing
