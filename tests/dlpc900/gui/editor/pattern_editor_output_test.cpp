// The page's output side: fit-to-viewport zoom, optical targets resolved on commit, PNG export
// with its suggested names, and the single-frame upload hand-off in the real main window.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>

#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/intensity.hpp"
#include "editor_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

namespace pattern_editor_output_test {

// The width a drop-down gives the text of its current item.
int text_room(const QComboBox& box) {
  QStyleOptionComboBox option;
  option.initFrom(&box);
  option.frame = box.hasFrame();
  return box.style()
      ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &box)
      .width();
}

}  // namespace pattern_editor_output_test

TEST_F(GuiTest, FitZoomTruncatesClampsAndCoalesces) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  struct Case {
    QSize viewport;
    int percent;
  };
  for (const Case& c : std::vector<Case>{{{804, 454}, 100},
                                         {{1604, 904}, 200},
                                         {{803, 454}, 99},
                                         {{4000, 2000}, 400},
                                         {{100, 60}, 25}}) {
    e.canvas_scroll->viewport()->setFixedSize(c.viewport);
    e._fit_canvas_to_viewport();
    EXPECT_EQ(f.canvas().zoom_percent(), c.percent) << c.viewport.width();
    EXPECT_EQ(e.zoom_combo->itemText(0), QStringLiteral("适合窗口（%1%）").arg(c.percent));
    // The drop-down was sized before any fit, yet shows every fitted text whole.
    flush();
    EXPECT_LE(e.zoom_combo->fontMetrics().horizontalAdvance(e.zoom_combo->itemText(0)),
              pattern_editor_output_test::text_room(*e.zoom_combo))
        << c.percent;
  }
  // Three schedules in one turn post one pass.
  e._schedule_fit_canvas_to_viewport();
  e._schedule_fit_canvas_to_viewport();
  e._schedule_fit_canvas_to_viewport();
  EXPECT_TRUE(e.fit_zoom_update_pending());
  flush();
  EXPECT_FALSE(e.fit_zoom_update_pending());
  // A fixed percent turns the scroll bars to as-needed and keeps the fit item's text.
  const QString fit_text = e.zoom_combo->itemText(0);
  e.zoom_combo->setCurrentIndex(e.zoom_combo->findData(100));
  EXPECT_EQ(f.canvas().zoom_percent(), 100);
  EXPECT_EQ(e.canvas_scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  EXPECT_EQ(e.zoom_combo->itemText(0), fit_text);
  e.zoom_combo->setCurrentIndex(0);
  EXPECT_EQ(e.canvas_scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

domain::OpticalCalibration measured(std::string id) {
  domain::OpticalCalibration c;
  c.calibration_id = std::move(id);
  c.name = "blue";
  c.verified = true;
  c.projected_pixel_pitch_um = 10.0;
  c.points = {{.gray_value = 0, .irradiance_mw_mm2 = 0.0},
              {.gray_value = 255, .irradiance_mw_mm2 = 10.0}};
  return c;
}

TEST_F(GuiTest, OpticalTargetsResolveIntoGrayOrFailWithTheirMessages) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  auto calibration = measured("cal-A");
  auto unverified = measured("cal-B");
  unverified.verified = false;
  e.set_optical_calibrations({calibration, unverified});
  const auto live = f.add({rect(100, 100, 100, 100), stroke({{500, 500}, {600, 600}}, 5, "line")});
  click_row(e.roi_list, 0);
  gui::ROIUpdate base = f.panel().build_update();
  base.calibration_id = "cal-A";

  gui::ROIUpdate linear = base;
  linear.linearize_relative_intensity = true;
  linear.requested_intensity_percent = 50.0;
  EXPECT_EQ(e._resolve_roi_optical_target(linear, "rect", true).gray_value, 128);
  EXPECT_EQ(f.panel().optical_result_label->text(),
            "实测曲线校正：请求 50.00% → 5 mW/mm² → 灰度 128。");

  gui::ROIUpdate power = base;
  power.target_power_mw = 0.001;  // 10,000 px of 1e-4 mm² = 1 mm²
  EXPECT_EQ(e._resolve_roi_optical_target(power, "rect", true).gray_value, 0);
  power.target_power_mw = 5.0;
  EXPECT_EQ(e._resolve_roi_optical_target(power, "rect", true).gray_value, 128);
  EXPECT_EQ(f.panel().optical_result_label->text(), "已按 cal-A 反算：5 mW/mm² → 灰度 128");

  struct Bad {
    std::function<void(gui::ROIUpdate&)> change;
    std::string message;
  };
  for (const Bad& bad :
       std::vector<Bad>{{[](auto& u) {
                           u.linearize_relative_intensity = true;
                           u.target_irradiance_mw_mm2 = 1.0;
                           u.calibration_id = "missing";  // never looked up
                         },
                         "相对强度线性校正不能与目标辐照度/目标功率同时启用"},
                        {[](auto& u) {
                           u.target_irradiance_mw_mm2 = 1.0;
                           u.target_power_mw = 1.0;
                         },
                         "目标辐照度和目标功率只能选择其中一个"},
                        {[](auto& u) {
                           u.target_irradiance_mw_mm2 = 1.0;
                           u.calibration_id = "";
                         },
                         "实测线性校正或绝对光强目标必须选择一个已实测光学校准"},
                        {[](auto& u) {
                           u.target_irradiance_mw_mm2 = 1.0;
                           u.calibration_id = "nope";
                         },
                         "找不到光学校准：nope"},
                        {[](auto& u) {
                           u.target_irradiance_mw_mm2 = 1.0;
                           u.calibration_id = "cal-B";
                         },
                         "光学校准 cal-B 尚未标记为已实测，不能进行线性校正或反算绝对光强"},
                        {[](auto& u) {
                           u.linearize_relative_intensity = true;
                           u.requested_intensity_percent = 101.0;
                         },
                         "请求相对强度必须位于 0..100%"}}) {
    gui::ROIUpdate u = base;
    bad.change(u);
    expect_error([&] { e._resolve_roi_optical_target(u, "rect", true); }, bad.message);
  }

  // A power target on a mask fails in the panel line and the box; the ROI stays.
  click_row(e.roi_list, 1);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, "ROI 属性无效");
  const support::Map before = live[1]->snapshot_state();
  gui::ROIUpdate mask_power = f.panel().build_update();
  mask_power.calibration_id = "cal-A";
  mask_power.target_power_mw = 1.0;
  e._on_apply_roi_properties(mask_power, live[1]);
  EXPECT_EQ(live[1]->snapshot_state(), before);
  EXPECT_EQ(f.panel().optical_result_label->text(), prompts.records().at(0).text);
  EXPECT_EQ(f.panel().optical_result_label->styleSheet(), "color: #b54708; font-size: 11px;");
}

// The panel's line when no optical target is resolved.
const QString OPTICAL_HINT =
    QStringLiteral("选择已实测标定并设置一个目标值后，应用时自动反算 ROI 灰度。");

// Two ROIs under a measured calibration; the first is selected and given a linear correction to
// 20 % by the panel's own controls.
std::vector<ROIPtr> first_of_two_linearised_to_20_percent(EditorFixture& f) {
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  e.set_optical_calibrations({measured("cal-A")}, QStringLiteral("cal-A"));
  const auto live = f.add({rect(100, 100, 100, 100), rect(400, 400, 50, 50)});
  click_row(e.roi_list, 0);
  QTest::mouseClick(p.linearize_intensity_check, Qt::LeftButton, {},
                    QPoint(8, p.linearize_intensity_check->height() / 2));
  flush();
  type_into(p.intensity_percent_spin, "20");
  return live;
}

TEST_F(GuiTest, TheLinearCorrectionLineOutlivesItsOwnReloadButNotAnotherROIOrAnUndo) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  const QString& hint = OPTICAL_HINT;
  const auto live = first_of_two_linearised_to_20_percent(f);
  // The commit recorded the gray and the panel was reloaded from the ROI: the line still says
  // how the percent became that gray.
  EXPECT_EQ(live[0]->gray_value, 51);
  EXPECT_EQ(p.gray_spin->value(), 51);
  EXPECT_EQ(p.optical_result_label->text(),
            QStringLiteral("实测曲线校正：请求 20.00% → 2 mW/mm² → 灰度 51。"));
  EXPECT_EQ(p.optical_result_label->styleSheet(), "color: #486581; font-size: 11px;");
  save_screenshot(e, "editor_linear_correction_result");

  // An undo brings the old gray back: the line no longer speaks of what is shown.
  f.canvas().undo();
  flush();
  EXPECT_EQ(live[0]->gray_value, 255);
  EXPECT_EQ(p.optical_result_label->text(), hint);

  // Another ROI resets the line, and coming back does not bring it again.
  type_into(p.intensity_percent_spin, "20");
  ASSERT_EQ(p.optical_result_label->text(),
            QStringLiteral("实测曲线校正：请求 20.00% → 2 mW/mm² → 灰度 51。"));
  click_row(e.roi_list, 1);
  EXPECT_EQ(p.optical_result_label->text(), hint);
  click_row(e.roi_list, 0);
  EXPECT_EQ(p.optical_result_label->text(), hint);
}

// Under linear correction the typed percentage is the request the calibration resolves: the field,
// the stored request and the result line keep what the operator typed, not the percentage the
// resolved gray would show on a straight scale.
TEST_F(GuiTest, ALinearisedRequestKeepsThePercentTheOperatorTyped) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  const auto live = first_of_two_linearised_to_20_percent(f);
  struct Typed {
    const char* text;
    double request;
    const char* field;
    int gray;
    const char* line;
  };
  const Typed typed[] = {
      {"0", 0.0, "0.00 %", 0, "实测曲线校正：请求 0.00% → 0 mW/mm² → 灰度 0。"},
      {"50", 50.0, "50.00 %", 128, "实测曲线校正：请求 50.00% → 5 mW/mm² → 灰度 128。"},
      {"33.3", 33.3, "33.30 %", 85, "实测曲线校正：请求 33.30% → 3.33 mW/mm² → 灰度 85。"},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.text);
    type_into(p.intensity_percent_spin, t.text);
    EXPECT_EQ(live[0]->gray_value, t.gray);
    ASSERT_TRUE(live[0]->requested_intensity_percent.has_value());
    EXPECT_DOUBLE_EQ(*live[0]->requested_intensity_percent, t.request);
    EXPECT_EQ(p.intensity_percent_spin->text(), QString::fromUtf8(t.field));
    EXPECT_EQ(p.gray_spin->value(), t.gray);
    EXPECT_EQ(p.optical_result_label->text(), QString::fromUtf8(t.line));
  }
  save_screenshot(e, "editor_linear_correction_typed_request");
}

// A percent typed for one ROI and still queued when another ROI is clicked goes to the first ROI;
// the panel, now showing the second, keeps that ROI's gray, so its next commit cannot carry the
// first one's.
TEST_F(GuiTest, AKeptLinearCorrectionResolvesForItsOwnROIAndLeavesTheShownOneAlone) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  const QString& hint = OPTICAL_HINT;
  const auto live = first_of_two_linearised_to_20_percent(f);
  live[1]->gray_value = 200;  // not the shown ROI: nothing reads it before the click below
  ASSERT_EQ(live[0]->gray_value, 51);
  // Return in the unchanged name field queues a commit that changes nothing, so nothing reloads
  // the panel after it; the click on the other row comes before it runs.
  p.name_edit->setFocus(Qt::TabFocusReason);
  QTest::keyClick(p.name_edit, Qt::Key_Return);
  const QRect other = e.roi_list->visualItemRect(e.roi_list->item(1));
  QTest::mouseClick(e.roi_list->viewport(), Qt::LeftButton, {}, other.center());
  flush();

  EXPECT_EQ(live[0]->gray_value, 51);
  EXPECT_EQ(live[1]->gray_value, 200);
  EXPECT_EQ(p.gray_spin->value(), 200);
  EXPECT_EQ(p.optical_result_label->text(), hint);
  // A later edit of the shown ROI commits its own gray.
  type_into(p.name_edit, "second");
  EXPECT_EQ(live[1]->name, "second");
  EXPECT_EQ(live[1]->gray_value, 200);
}

TEST_F(GuiTest, ExportSuggestsTheNextNumberAndWritesTheStrategyPreview) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  QTemporaryDir dir;
  auto touch = [&](const QString& name) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  };
  for (const char* name : {"Pattern7.PNG", "pattern12.png", "pattern_3.png", "notes.txt"})
    touch(name);
  e.set_project_file_status(dir.filePath("project.yaml"), false);
  EXPECT_EQ(e._suggest_preview_export_path(), dir.filePath("pattern13.png"));
  QTemporaryDir other;
  QFile(other.filePath("pattern2.png")).open(QIODevice::WriteOnly);
  e.set_project_file_status(other.filePath("p.yaml"), false);
  EXPECT_EQ(e._suggest_preview_export_path(), other.filePath("pattern3.png"));
  e.set_project_file_status(other.filePath("missing/p.yaml"), false);
  EXPECT_TRUE(e._suggest_preview_export_path().endsWith("/pattern1.png"));

  auto roi = rect(100, 100, 400, 300);
  roi->gray_value = 128;
  f.add({roi});
  // Native: a 1-bit PNG of the design orientation, extension added; the folder is remembered.
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::SAVE_FILE, "保存预览 PNG", dir.filePath("frame"));
  prompts.answer(PromptKind::INFORMATION, "保存成功");
  QTest::mouseClick(e.export_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records().at(1).text, "已保存到\n" + dir.filePath("frame.png"));
  QImage png(dir.filePath("frame.png"));
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(png.format(), QImage::Format_Mono);
  EXPECT_EQ(QColor(png.pixel(150, 150)), QColor(Qt::white));
  EXPECT_EQ(QColor(png.pixel(1800, 1000)), QColor(Qt::black));
  e.set_project_file_status(other.filePath("p.yaml"), false);
  EXPECT_EQ(e._suggest_preview_export_path(), dir.filePath("pattern13.png"));

  // Halftone: the 1-bit map; temporal PWM: 8-bit levels round(k × 255 / slots).
  IntensityOutputConfig halftone;
  halftone.mode = IntensityOutputMode::SPATIAL_HALFTONE;
  e.set_intensity_output_config(halftone);
  prompts.choose(PromptKind::SAVE_FILE, "保存预览 PNG", dir.filePath("halftone.png"));
  prompts.answer(PromptKind::INFORMATION, "保存成功");
  QTest::mouseClick(e.export_btn, Qt::LeftButton);
  const QImage map(dir.filePath("halftone.png"));
  const Image expected = spatial_halftone(f.pattern().to_intensity_image());
  int differing = 0;
  for (int y = 100; y < 400; ++y)
    for (int x = 100; x < 500; ++x)
      differing += (qGray(map.pixel(x, y)) != 0) != (expected.row(y)[x] != 0);
  EXPECT_EQ(differing, 0);
  IntensityOutputConfig pwm;
  pwm.mode = IntensityOutputMode::TEMPORAL_PWM;
  pwm.pwm_slots = 4;
  e.set_intensity_output_config(pwm);
  prompts.choose(PromptKind::SAVE_FILE, "保存预览 PNG", dir.filePath("pwm.png"));
  prompts.answer(PromptKind::INFORMATION, "保存成功");
  QTest::mouseClick(e.export_btn, Qt::LeftButton);
  const QImage levels(dir.filePath("pwm.png"));
  EXPECT_EQ(levels.format(), QImage::Format_Grayscale8);
  EXPECT_EQ(qGray(levels.pixel(200, 200)), 128);  // gray 128 → 2 of 4 slots → round(2 × 255 / 4)
  EXPECT_EQ(qGray(levels.pixel(1800, 1000)), 0);
}

// A name the file system refuses is a warning naming the file and the system's reason, and
// nothing is left in the folder.
TEST_F(GuiTest, APreviewTheFileSystemRefusesIsAWarningAndLeavesNoFile) {
  EditorFixture f;
  f.add({rect(100, 100, 400, 300)});
  QTemporaryDir dir;
  QFile blocked(dir.filePath("blocked"));
  ASSERT_TRUE(blocked.open(QIODevice::WriteOnly));
  blocked.close();
  const struct {
    QString path;
    const char* reason;
  } refused[] = {
      {dir.filePath(QStringLiteral("blocked/figure.png")), "Not a directory"},
      {dir.filePath(QString(90, QChar(0x56FE))), "File name too long"},  // 90 × "图": 270 bytes
  };
  for (const auto& c : refused) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::SAVE_FILE, "保存预览 PNG", c.path);
    prompts.answer(PromptKind::WARNING, "无法导出预览");
    QTest::mouseClick(f.editor.export_btn, Qt::LeftButton);
    const QString target = QFileInfo(c.path).suffix().isEmpty() ? c.path + ".png" : c.path;
    EXPECT_EQ(prompts.records().back().text,
              QStringLiteral("无法写入“%1”：\n%2").arg(target, QLatin1String(c.reason)));
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"blocked"});
  EXPECT_EQ(QFileInfo(dir.filePath("blocked")).size(), 0);
}

// Draws a rectangle on the window's canvas through QTest.
void draw_rect(PatternCanvas& canvas, std::pair<int, int> from, std::pair<int, int> to) {
  dmd_drag(canvas, from, to);
  flush();
}

TEST_F(GuiTest, UploadClickInTheMainWindowHandsTheOrientedRasterOver) {
  WindowBoard board;
  auto window = make_window({.auto_connect = false, .client_factory = board.factory()});
  window->resize(1320, 900);
  window->show();
  window->_navigate_to_page(QStringLiteral("pattern"));
  flush();
  PatternEditor& e = *window->editor;
  QTest::mouseClick(e.tool_buttons.at("rect"), Qt::LeftButton);
  draw_rect(*e.canvas, {100, 80}, {700, 400});
  ASSERT_EQ(e.canvas->get_active_pattern()->rois.size(), 1u);
  e.canvas->get_active_pattern()->rois[0]->gray_value = 100;

  EditorSignals s(e);
  e.upload_btn->setEnabled(true);  // as the device state READY enables it
  // No board is connected, so the window refuses each hand-over it receives.
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("DMD 未就绪"))
      .answer(PromptKind::WARNING, QStringLiteral("DMD 未就绪"));
  QTest::mouseClick(e.upload_btn, Qt::LeftButton);
  ASSERT_EQ(s.uploads.size(), 1u);
  const auto expected = e.canvas->get_active_pattern()->to_raster("rotate_180");
  ASSERT_EQ(s.uploads[0].size(), DMD_RASTER_BYTES);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                         reinterpret_cast<const std::uint8_t*>(s.uploads[0].constData())));

  IntensityOutputConfig halftone;
  halftone.mode = IntensityOutputMode::SPATIAL_HALFTONE;
  e.set_intensity_output_config(halftone);
  QTest::mouseClick(e.upload_btn, Qt::LeftButton);
  ASSERT_EQ(s.uploads.size(), 2u);
  const Image rotated =
      e.canvas->get_active_pattern()->to_intensity_image(std::nullopt, "rotate_180");
  const auto halftone_raster = to_dmd_raster(spatial_halftone(rotated).threshold(1));
  EXPECT_TRUE(std::equal(halftone_raster.begin(), halftone_raster.end(),
                         reinterpret_cast<const std::uint8_t*>(s.uploads[1].constData())));

  IntensityOutputConfig pwm;
  pwm.mode = IntensityOutputMode::TEMPORAL_PWM;
  e.set_intensity_output_config(pwm);
  QTest::mouseClick(e.upload_btn, Qt::LeftButton);
  EXPECT_EQ(s.uploads.size(), 2u);

  // A design with a selection and the panel.
  e.set_intensity_output_config(IntensityOutputConfig{});
  QTest::mouseClick(e.tool_buttons.at("circle"), Qt::LeftButton);
  dmd_drag(*e.canvas, {1200, 500}, {1400, 500});
  QTest::mouseClick(e.tool_buttons.at("select"), Qt::LeftButton);
  click_row(e.roi_list, 0);
  save_screenshot(*window, "pattern_editor_selection");
  e.inspector_scroll->ensureWidgetVisible(e.roi_properties->name_edit);
  save_screenshot(e, "pattern_editor_panel");
  // The hand-off reaches the window's upload slot.
  EXPECT_TRUE(QObject::disconnect(&e, &PatternEditor::upload_requested, window.get(),
                                  &gui::MainWindow::_on_upload_pattern));
}

}  // namespace
}  // namespace dlpc900::testing
