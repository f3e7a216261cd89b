// What a project holds stays what the pages show and save: a file the previous release saved
// opens fresh, over another project, as a shared template and from recovery, with what cannot be
// used marked on its page and left unpriced; and every form with a closed list of choices shows
// and hands back a stored value outside its list, or the file is refused naming the field.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest/QTest>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_window.hpp"
#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/domain/optics.hpp"
#include "dlpc900/domain/registration.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/project_recovery.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/yaml.hpp"
#include "gui_test_support.hpp"
#include "previous_release_project.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace stored_values_test {
namespace {

namespace fs = std::filesystem;
using gui::PromptKind;
using support::Value;

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Where `path` ("optics.calibrations[1].bit_depth") points in `document`.
Value& at(Value& document, std::string_view path) {
  Value* here = &document;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') ++i;
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i);
      here = &here->list().at(std::stoul(std::string(path.substr(i + 1, close - i - 1))));
      i = close + 1;
      continue;
    }
    const std::size_t end = std::min(path.find_first_of(".[", i), path.size());
    here = here->map().find(path.substr(i, end - i));
    if (!here) throw std::out_of_range(std::string(path));
    i = end;
  }
  return *here;
}

std::string json(const Value& value) { return support::dump_json(value); }

// Selects a profile on a page and saves it under a new name: the edit of another field that
// commits the whole form.
void rename_calibration(gui::MainWindow& window, int row, const char* name) {
  window.optics->profile_list->setCurrentRow(row);
  window.optics->name_edit->setText(QString::fromUtf8(name));
  QTest::mouseClick(window.optics->save_btn, Qt::LeftButton);
}

void rename_registration(gui::MainWindow& window, int row, const char* name) {
  window.registration->profile_list->setCurrentRow(row);
  window.registration->name_edit->setText(QString::fromUtf8(name));
  QTest::mouseClick(window.registration->save_btn, Qt::LeftButton);
}

// Scrolls the page holding `widget` until it is in view, for the page's picture.
void show_in_scroll_area(QWidget* widget) {
  for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(parent)) {
      area->ensureWidgetVisible(widget);
      return;
    }
}

class StoredValuesTest : public DeviceWindowTest {
 protected:
  // A window that offers a recovery checkpoint from its own folder.
  std::unique_ptr<gui::MainWindow> window_with_recovery(const fs::path& root) {
    return make_window(
        {.auto_connect = false, .enable_project_recovery = true, .project_recovery_root = root});
  }

  // Another project on every page concerned, saved at `path`.
  void write_other_project(const fs::path& path) {
    ExperimentPlan other;
    other.patterns = {std::make_shared<pattern_model::Pattern>("Other")};
    domain::OpticalCalibration calibration;
    calibration.calibration_id = "cal-other";
    calibration.name = "Other";
    calibration.led_channel = "GREEN";
    calibration.intensity_output_mode = "temporal_pwm";
    calibration.bit_depth = 1;
    calibration.pwm_slots = 16;
    calibration.pwm_strategy = "front_loaded";
    calibration.points = {{0, 0.0}, {255, 3.0}};
    other.optical_calibrations = {calibration};
    domain::CameraDmdRegistration registration;
    registration.registration_id = "reg-other";
    registration.name = "Other";
    registration.model = "affine";
    registration.camera_roi_x = 12;
    registration.camera_roi_y = 34;
    registration.camera_points = {{0, 0}, {10, 0}, {0, 10}};
    registration.dmd_points = {{0, 0}, {10, 0}, {0, 10}};
    other.camera_dmd_registrations = {registration};
    other.name = "other";
    save_yaml(other, path);
  }

  TempDir dir;
};

// The previous release's save, read every way the window reads a project: the pages show every
// value as stored and mark what cannot be used, nothing of it is priced, and a save, also after
// an edit of another field of each such record, writes the values back as they were read.
TEST_F(StoredValuesTest, APreviousReleasesProjectOpensEveryWayAndSavesWhatItRead) {
  const std::string earlier = PREVIOUS_RELEASE_PROJECT;
  const fs::path file = dir / "earlier.yaml";
  write_file(file, earlier);
  const fs::path other = dir / "other.yaml";
  write_other_project(other);

  struct Way {
    const char* name;
    std::function<void(gui::MainWindow&)> open;
  };
  const auto open_file = [&](gui::MainWindow& window) { window._load_project_from(q(file)); };
  const Way ways[] = {
      {"fresh", open_file},
      {"over another project",
       [&](gui::MainWindow& window) {
         window._load_project_from(q(other));
         ASSERT_EQ(window._project_name, QStringLiteral("other"));
         // The other project's profiles have been shown in their forms.
         window.optics->profile_list->setCurrentRow(0);
         window.registration->profile_list->setCurrentRow(0);
         open_file(window);
       }},
      {"as a shared template",
       [&](gui::MainWindow& window) {
         window._on_open_shared_template(q(file), QStringLiteral("Earlier"),
                                         QByteArray::fromStdString(earlier));
       }},
      {"from recovery",
       [&](gui::MainWindow& window) {
         // The checkpoint as the previous release wrote it: its project text is a save's.
         const fs::path root = dir / "Recovery";
         fs::create_directories(root);
         write_file(root / RECOVERY_PROJECT_NAME, earlier);
         write_file(root / RECOVERY_METADATA_NAME,
                    "{\n  \"schema\": 1,\n  \"saved_at\": \"2026-11-02T10:05:00+00:00\",\n"
                    "  \"source_project\": null,\n  \"application_version\": \"0.19.3\"\n}\n");
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::QUESTION, QStringLiteral("发现未保存项目的恢复副本"),
                        QMessageBox::Yes);
         ASSERT_TRUE(window._offer_project_recovery());
       }},
  };

  const Value original = support::parse_yaml(earlier);
  std::string plain_saves[2];
  for (std::size_t w = 0; w < std::size(ways); ++w) {
    const Way& way = ways[w];
    SCOPED_TRACE(way.name);
    auto window = window_with_recovery(dir / "Recovery");
    {
      ScriptedPrompts prompts;  // any box fails the test
      way.open(*window);
    }
    ASSERT_EQ(window->optics->profile_list->count(), 4);
    ASSERT_EQ(window->registration->profile_list->count(), 2);

    // Optics: what no output can reuse is marked with the reason, its depth shown as stored.
    gui::OpticalCalibrationTab& optics = *window->optics;
    EXPECT_FALSE(optics.profile_list->item(0)->text().contains(QStringLiteral("不可用")));
    const struct {
      int row;
      int depth;
      const char* reason;
    } marked[] = {{1, 2, "标定位深为 2，当前有效位深为 1"},
                  {2, 2, "标定位深为 2，当前有效位深为 1"},
                  {3, 8, "标定位深为 8，当前有效位深为 1"}};
    for (const auto& m : marked) {
      optics.profile_list->setCurrentRow(m.row);
      EXPECT_TRUE(optics.profile_list->item(m.row)->text().endsWith(QStringLiteral(" · 不可用")));
      EXPECT_EQ(optics.bit_depth_spin->value(), m.depth) << m.row;
      EXPECT_TRUE(optics.bit_depth_spin->isEnabled()) << m.row;
      EXPECT_TRUE(optics.status_label->text().contains(QStringLiteral("不可用：") +
                                                       QString::fromUtf8(m.reason)))
          << optics.status_label->text().toStdString();
    }
    EXPECT_EQ(optics.halftone_combo->currentText(), QStringLiteral("未记录"));

    // Registration: the corners as stored, with the note that they cannot lie on a sensor.
    gui::CameraDmdCalibrationTab& registration = *window->registration;
    registration.profile_list->setCurrentRow(1);
    EXPECT_EQ(registration.roi_x_spin->value(), -1);
    EXPECT_EQ(registration.roi_y_spin->value(), INT_MAX);  // as far as the box reaches
    EXPECT_TRUE(registration.roi_note_label->text().contains(QStringLiteral("(-1, 5000000000)")));
    registration.profile_list->setCurrentRow(0);
    EXPECT_EQ(registration.roi_x_spin->value(), 200000);
    EXPECT_TRUE(registration.roi_note_label->isVisibleTo(&registration));
    EXPECT_TRUE(registration.roi_note_label->text().contains(QStringLiteral("(200000, 0)")));
    if (w == 0) {
      window->_navigate_to_page(QStringLiteral("optics"));
      optics.profile_list->setCurrentRow(3);
      window->resize(1320, 900);
      show_in_scroll_area(optics.status_label);
      save_screenshot(*window, "optics_previous_release_halftone");
      registration.resize(1320, 900);
      show_in_scroll_area(registration.roi_note_label);
      save_screenshot(registration, "registration_previous_release_corner");
    }

    // Nothing of it is priced: the halftone row's only blue profiles cannot be reused.
    const QString dose = window->sequence->optical_label->text();
    EXPECT_TRUE(dose.startsWith(QStringLiteral("光学剂量：没有可计算项目"))) << dose.toStdString();

    // Saved as read, and again after an edit of another field of each record.
    for (const bool edited : {false, true}) {
      if (edited) {
        rename_calibration(*window, 1, "Halftone renamed");
        rename_calibration(*window, 3, "Older renamed");
        // The page's selection is the active registration: the file's own comes last.
        rename_registration(*window, 1, "Negative renamed");
        rename_registration(*window, 0, "Far renamed");
        EXPECT_TRUE(window->sequence->optical_label->text().startsWith(
            QStringLiteral("光学剂量：没有可计算项目")));
      }
      const fs::path copy = dir / (std::to_string(w) + (edited ? "-edited" : "") + ".yaml");
      ASSERT_TRUE(window->_save_project_to(q(copy)));
      const std::string text = read_file(copy);
      if (w < 2 && !edited) plain_saves[w] = text;
      Value saved = support::parse_yaml(text);
      Value expected = original;
      if (edited) {
        at(expected, "optics.calibrations[1].name") = Value("Halftone renamed");
        at(expected, "optics.calibrations[3].name") = Value("Older renamed");
        at(expected, "camera_dmd_registration.profiles[0].name") = Value("Far renamed");
        at(expected, "camera_dmd_registration.profiles[1].name") = Value("Negative renamed");
        // Recomputed by the registration's save.
        for (const char* profile :
             {"camera_dmd_registration.profiles[0].", "camera_dmd_registration.profiles[1]."})
          for (const char* key : {"rms_error_px", "max_error_px", "notes"})
            at(expected, std::string(profile) + key) = at(saved, std::string(profile) + key);
      }
      for (const char* section : {"patterns", "optics", "camera_dmd_registration"})
        EXPECT_EQ(json(at(saved, section)), json(at(expected, section)))
            << section << (edited ? " after the edits" : "");
    }
  }
  // Opened fresh or over another project, the same file saves to the same bytes.
  EXPECT_EQ(plain_saves[0], plain_saves[1]);

  // A corner typed anew must lie on the sensor.
  auto window = make_window();
  window->_load_project_from(q(file));
  window->registration->profile_list->setCurrentRow(0);
  window->registration->roi_x_spin->setValue(150000);
  ScriptedPrompts prompts;
  prompts.expect(PromptKind::WARNING, QStringLiteral("相机-DMD 标定未完成"),
                 [](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.text, QStringLiteral("相机 ROI 起点必须位于 0..131071"));
                   return gui::default_answer(request);
                 });
  QTest::mouseClick(window->registration->save_btn, Qt::LeftButton);
}

// One record of each kind a closed-list form edits, each at a value its list holds.
ExperimentPlan closed_list_project() {
  ExperimentPlan plan;
  plan.patterns = {std::make_shared<pattern_model::Pattern>("A")};
  plan.patterns[0]->rois = {std::make_shared<pattern_model::ROI>(
      "circle", support::Map{{"cx", 300}, {"cy", 300}, {"radius", 40}})};
  plan.entries = {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000})};
  domain::OpticalCalibration native;
  native.calibration_id = "cal-n";
  native.name = "Native";
  native.led_channel = "RED";
  native.points = {{0, 0.0}, {255, 2.0}};
  domain::OpticalCalibration halftone = native;
  halftone.calibration_id = "cal-h";
  halftone.name = "Halftone";
  halftone.intensity_output_mode = "spatial_halftone";
  halftone.bit_depth = 1;
  halftone.halftone_algorithm = "bayer4";
  domain::OpticalCalibration pwm = halftone;
  pwm.calibration_id = "cal-p";
  pwm.name = "PWM";
  pwm.intensity_output_mode = "temporal_pwm";
  pwm.halftone_algorithm.reset();
  pwm.pwm_slots = 4;
  pwm.pwm_strategy = "front_loaded";
  plan.optical_calibrations = {native, halftone, pwm};
  domain::CameraDmdRegistration registration;
  registration.registration_id = "reg-1";
  registration.name = "Camera";
  registration.model = "affine";
  registration.camera_points = {{0, 0}, {10, 0}, {0, 10}};
  registration.dmd_points = {{100, 100}, {120, 100}, {100, 120}};
  registration.matrix =
      domain::fit_registration(registration.camera_points, registration.dmd_points, "affine")
          .matrix;
  plan.camera_dmd_registrations = {registration};
  domain::FluorescenceProcessingConfig fluorescence;
  fluorescence.pattern_name = "A";
  fluorescence.registration_id = "reg-1";
  plan.fluorescence_config = fluorescence.to_dict().as_map();
  domain::ClosedLoopRule rule;
  rule.rule_id = "r1";
  rule.name = "Rule";
  rule.source_key = "ch1:Cell 1";
  plan.closed_loop_config = domain::ClosedLoopConfig({rule}).to_dict().as_map();
  domain::AdvancedWaveform wave;
  wave.waveform_id = "w1";
  wave.name = "Pulse";
  wave.pulses = {{0, 10, 100.0}};
  plan.advanced_waveforms = {wave};
  plan.name = "closed lists";
  return plan;
}

// Every form with a closed list of choices, given a stored value outside its list: the form shows
// it and hands it back, so an edit of another field of its record saves it unchanged, fresh and
// over another project alike; where the record itself holds a closed set, the file is refused
// with a message naming the field, and the open project stays.
TEST_F(StoredValuesTest, AFormShowsAndKeepsAStoredChoiceItsListLacks) {
  ExperimentPlan plan = closed_list_project();
  save_yaml(plan, dir / "base.yaml");
  const Value base = support::parse_yaml(read_file(dir / "base.yaml"));
  const fs::path other = dir / "other.yaml";
  write_other_project(other);

  const auto renamed = [](int row) {
    return [row](gui::MainWindow& w) { rename_calibration(w, row, "Renamed"); };
  };
  const auto fluorescence_edit = [](gui::MainWindow& w) {
    w.fluorescence->baseline_spin->setValue(w.fluorescence->baseline_spin->value() + 1);
    // As when the editor's patterns or the registrations change.
    w.fluorescence->refresh_context();
  };
  const auto safety_edit = [](gui::MainWindow& w) { w.safety->watchdog_check->click(); };
  struct Case {
    const char* path;   // the stored value's field
    const char* value;  // as YAML text
    // The box that shows it, and what it shows; none for a value the file may not hold.
    std::function<QComboBox*(gui::MainWindow&)> box = {};
    const char* shown = "";
    std::function<void(gui::MainWindow&)> edit = {};  // an edit of another field
    const char* refusal = "";                         // words of the open-failure box
  };
  const auto channel = [](gui::MainWindow& w) -> QComboBox* {
    w.optics->profile_list->setCurrentRow(0);
    return w.optics->channel_combo;
  };
  const Case cases[] = {
      // The light source is free text in the record; the box lists four.
      {"optics.calibrations[0].led_channel", "WHITE", channel, "WHITE [列表外]", renamed(0)},
      {"optics.calibrations[0].led_channel", "NONE", channel, "NONE [列表外]", renamed(0)},
      {"optics.calibrations[0].led_channel", "UV", channel, "UV [列表外]", renamed(0)},
      {"optics.calibrations[0].led_channel", "BLUE+GREEN", channel, "BLUE+GREEN [列表外]",
       renamed(0)},
      // Output settings the record may lack, as earlier releases stored them.
      {"optics.calibrations[1].halftone_algorithm", "null",
       [](gui::MainWindow& w) -> QComboBox* {
         w.optics->profile_list->setCurrentRow(1);
         return w.optics->halftone_combo;
       },
       "未记录", renamed(1)},
      {"optics.calibrations[2].pwm_slots", "null",
       [](gui::MainWindow& w) -> QComboBox* {
         w.optics->profile_list->setCurrentRow(2);
         return w.optics->pwm_slots_combo;
       },
       "未记录", renamed(2)},
      {"optics.calibrations[2].pwm_strategy", "null",
       [](gui::MainWindow& w) -> QComboBox* {
         w.optics->profile_list->setCurrentRow(2);
         return w.optics->pwm_strategy_combo;
       },
       "未记录", renamed(2)},
      // References to what the project does not hold.
      {"fluorescence_analysis.pattern_name", "gone",
       [](gui::MainWindow& w) -> QComboBox* { return w.fluorescence->pattern_combo; },
       "gone [未找到]", fluorescence_edit},
      {"fluorescence_analysis.registration_id", "x-unknown",
       [](gui::MainWindow& w) -> QComboBox* { return w.fluorescence->registration_combo; },
       "x-unknown [未找到]", fluorescence_edit},
      // An adapter that is not installed.
      {"safety.interlock_adapter", "x-interlock",
       [](gui::MainWindow& w) -> QComboBox* { return w.safety->adapter_combo; },
       "x-interlock [未安装]", safety_edit},
      // Closed sets of the records themselves.
      {"optics.calibrations[0].intensity_output_mode",
       "dither",
       {},
       "",
       {},
       "光学校准灰度输出方式无效"},
      {"optics.calibrations[1].halftone_algorithm",
       "bayer16",
       {},
       "",
       {},
       "光学校准半色调算法无效"},
      {"optics.calibrations[2].pwm_slots", "3", {}, "", {}, "PWM 子帧数"},
      {"optics.output_orientation", "sideways", {}, "", {}, "sideways"},
      {"camera_dmd_registration.profiles[0].model",
       "projective",
       {},
       "",
       {},
       "affine 或 homography"},
      {"sequence.entries[0].led_select", "WHITE", {}, "", {}, "Unknown LEDChannel flag"},
      {"sequence.entries[0].trigger_type", "LATER", {}, "", {}, "Unknown trigger type"},
      {"sequence.intensity_output.mode", "dither", {}, "", {}, "灰度输出策略无效"},
      {"patterns[0].source_resampling", "cubic", {}, "", {}, "source_resampling"},
      {"patterns[0].rois[0].on", "maybe", {}, "", {}, "patterns[0].rois[0].on"},
      {"closed_loop.rules[0].source", "camera", {}, "", {}, "未知的闭环事件源"},
      {"closed_loop.rules[0].operator", "approx", {}, "", {}, "未知的闭环比较运算符"},
      {"closed_loop.rules[0].action", "beep", {}, "", {}, "未知的闭环动作"},
      {"advanced_waveforms[0].target", "laser", {}, "", {}, "未知的波形目标"},
      {"workflow.nodes[1].type", "teleport", {}, "", {}, "teleport"},
      {"workflow.edges[0].kind", "maybe", {}, "", {}, "maybe"},
      {"fluorescence_analysis.metric", "median2", {}, "", {}, "不支持的 ROI 测量指标"},
      {"fluorescence_analysis.background_mode", "sky", {}, "", {}, "不支持的背景扣除方式"},
  };

  auto over = make_window();
  int n = 0;
  for (const Case& c : cases) {
    const fs::path file = dir / ("case" + std::to_string(++n) + ".yaml");
    SCOPED_TRACE(std::string(c.path) + " = " + c.value);
    Value document = base;
    at(document, c.path) = Value("QVEDITQ");
    std::string yaml = support::emit_yaml(document);
    yaml.replace(yaml.find("QVEDITQ"), 7, c.value);
    write_file(file, yaml);
    Value written = support::parse_yaml(yaml);
    const Value stored = at(written, c.path);

    over->_load_project_from(q(other));
    ASSERT_EQ(over->_project_name, QStringLiteral("other"));
    auto fresh = make_window();
    std::string saved[2];
    int side = 0;
    for (gui::MainWindow* window : {fresh.get(), over.get()}) {
      SCOPED_TRACE(side == 0 ? "fresh window" : "over another project");
      ScriptedPrompts prompts;
      if (*c.refusal)
        prompts.expect(PromptKind::CRITICAL, QStringLiteral("打开失败"),
                       [&](const gui::PromptRequest& request) {
                         EXPECT_TRUE(request.text.contains(QString::fromUtf8(c.refusal)))
                             << request.text.toStdString();
                         return gui::default_answer(request);
                       });
      window->_load_project_from(q(file));
      if (*c.refusal) {
        EXPECT_NE(window->_current_file, q(file));
        ++side;
        continue;
      }
      ASSERT_EQ(window->_current_file, q(file));
      QComboBox* box = c.box(*window);
      EXPECT_EQ(box->currentText(), QString::fromUtf8(c.shown));
      c.edit(*window);
      EXPECT_EQ(box->currentText(), QString::fromUtf8(c.shown));
      const fs::path copy = dir / std::to_string(side) / "saved.yaml";
      fs::create_directories(copy.parent_path());
      ASSERT_TRUE(window->_save_project_to(q(copy)));
      saved[side++] = read_file(copy);
      Value back = support::parse_yaml(saved[side - 1]);
      EXPECT_EQ(json(at(back, c.path)), json(stored));
    }
    EXPECT_EQ(saved[0], saved[1]);
  }
}

}  // namespace
}  // namespace stored_values_test
}  // namespace dlpc900::testing
