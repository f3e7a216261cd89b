// The ROI properties panel on the page: exact-value edits through typed fields, one commit per
// event-loop pass, the gray/percent coupling, default rotation centres, the vertex parser, the
// rotation shortcuts, scale requests with anchor scaling, and values confirmed by a click
// elsewhere.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/json.hpp"
#include "editor_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::_parse_vertices;
using gui::PromptKind;

TEST(RoiPropertiesPanel, VertexTextParsesFullWidthSeparatorsAndNamesTheBadLine) {
  const auto v = _parse_vertices(QStringLiteral("(100，100)；300,100；200,250"));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (pattern_model::IntPoint{100, 100}));
  EXPECT_EQ(v[2], (pattern_model::IntPoint{200, 250}));
  EXPECT_EQ(_parse_vertices(" [1,2] \n\n-3 , +4\n5,6;").size(), 3u);
  for (const auto& [text, message] : std::vector<std::pair<QString, std::string>>{
           {"1,2,3\n4,5\n6,7", "第 1 行必须使用 x,y 格式"},
           {"1.5,2\n4,5\n6,7", "第 1 行坐标必须是整数"},
           {"1,2\n\nx,5\n6,7", "第 3 行坐标必须是整数"},
           {"1,2;3,4", "多边形至少需要 3 个顶点"},
           {"99999999999999999999,100\n300,100\n200,250", "第 1 行坐标超出 DMD 有效范围"}})
    expect_error([&text = text] { _parse_vertices(text); }, message);
}

TEST_F(GuiTest, PanelEditsCommitOncePerPassAndCoupleGrayWithPercent) {
  EditorFixture f;
  auto roi = f.add({rect(400, 400, 201, 101, "A")})[0];
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  click_row(e.roi_list, 0);
  ASSERT_TRUE(p.isVisible());
  EXPECT_EQ(p.title(), "ROI 属性 #1");
  EXPECT_EQ(p.shape_value->text(), "矩形");
  int applies = 0;
  QObject::connect(&p, &ROIPropertiesPanel::apply_requested, [&] { ++applies; });
  // Loading is never an edit.
  p.set_roi(roi, 0);
  flush();
  EXPECT_EQ(applies, 0);

  type_into(p.intensity_percent_spin, "50");
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(roi->gray_value, 128);
  EXPECT_DOUBLE_EQ(*roi->requested_intensity_percent, 50.2);
  EXPECT_EQ(p.intensity_percent_spin->text(), "50.20 %");
  EXPECT_TRUE(p.intensity_hint_label->text().startsWith("原生多位深：灰度 128（50.20%）"));

  // Two box edits in one pass: one record, one undo step.
  const std::size_t steps = f.canvas().command_stack().undo_count();
  p.x_spin->setFocus();
  p.x_spin->setValue(450);
  p.size_a_spin->setFocus();
  p.size_a_spin->setValue(301);
  flush();
  EXPECT_EQ(applies, 2);
  EXPECT_EQ(f.canvas().command_stack().undo_count(), steps + 1);
  EXPECT_EQ(roi->param_map().at("x").as_int(), 450);
  EXPECT_EQ(roi->param_map().at("w").as_int(), 301);
  // The rotation centre followed the geometry and stays absent.
  EXPECT_DOUBLE_EQ(p.rotation_center_x_spin->value(), 600.0);
  EXPECT_FALSE(roi->rotation_center_x.has_value());
  type_into(p.rotation_center_x_spin, "610");
  EXPECT_EQ(roi->rotation_center_x, 610.0);
  type_into(p.rotation_center_x_spin, "600");
  EXPECT_FALSE(roi->rotation_center_x.has_value());

  // Rotation shortcuts wrap into [0, 360).
  type_into(p.rotation_spin, "300");
  QTest::mouseClick(p.rotate_right_btn, Qt::LeftButton);
  flush();
  EXPECT_DOUBLE_EQ(roi->rotation_deg, 30.0);
  QTest::mouseClick(p.rotate_reset_btn, Qt::LeftButton);
  QTest::mouseClick(p.rotate_left_btn, Qt::LeftButton);
  flush();
  EXPECT_DOUBLE_EQ(roi->rotation_deg, 270.0);

  // A name and note are trimmed; an invalid record shows the box and changes nothing.
  type_into(p.name_edit, "  细胞体 1 ");
  EXPECT_EQ(roi->name, "细胞体 1");
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, "ROI 属性无效");
  type_into(p.x_spin, "1900");  // beyond the right edge
  EXPECT_EQ(roi->param_map().at("x").as_int(), 450);
  EXPECT_EQ(p.optical_result_label->styleSheet(), "color: #b54708; font-size: 11px;");
}

TEST_F(GuiTest, PolygonVerticesAndCalibrationChoicesCommitFromThePanel) {
  EditorFixture f;
  auto poly = f.add({polygon({{100, 100}, {300, 100}, {200, 250}})})[0];
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  click_row(e.roi_list, 0);
  EXPECT_EQ(p.vertices_edit->toPlainText(), "100,100\n300,100\n200,250");
  p.vertices_edit->setFocus();
  p.vertices_edit->setPlainText(QStringLiteral("(110，100)；300,100；200,250"));
  e.roi_list->setFocus();  // focus leaves the vertex box
  flush();
  EXPECT_EQ(poly->param_map().at("vertices").as_list()[0],
            (support::Value(support::List{110, 100})));

  EXPECT_EQ(p.calibration_combo->count(), 1);
  type_into(p.calibration_edit, "cal-1");
  e.set_optical_calibrations({});
  EXPECT_EQ(p.calibration_edit->text(), "cal-1");
  EXPECT_EQ(poly->calibration_id, "cal-1");
  p.calibration_combo->setFocus();
  emit p.calibration_combo->activated(0);
  flush();
  EXPECT_EQ(poly->calibration_id, "");
  EXPECT_TRUE(p.calibration_edit->text().isEmpty());

  // A coordinate beyond 64 bits is refused, not read as 0.
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, "ROI 属性无效");
  p.vertices_edit->setFocus();
  p.vertices_edit->setPlainText(QStringLiteral("99999999999999999999,100\n300,100\n200,250"));
  e.roi_list->setFocus();
  flush();
  EXPECT_EQ(prompts.records().at(0).text, "第 1 行坐标超出 DMD 有效范围");
  EXPECT_EQ(poly->param_map().at("vertices").as_list()[0],
            (support::Value(support::List{110, 100})));
}

// Stored values the boxes cannot show (their ranges are the DMD's, angles and percentages have
// fewer decimals): renaming such an ROI changes its name and nothing else, in one undo step.
TEST_F(GuiTest, RenamingKeepsWhatTheBoxesCannotShow) {
  auto turned = [](ROIPtr roi, double angle) {
    roi->rotation_deg = angle;
    return roi;
  };
  Image strip(DMD_WIDTH, DMD_HEIGHT, support::ImageMode::Bit1);
  for (int y = 500; y < 510; ++y)
    for (int x = 0; x < 300; ++x) strip.set(x, y, 255);
  Map strip_params = pattern_model::_encode_mask_params(strip);
  strip_params.set("x", -40);
  auto pivoted = turned(rect(300, 300, 200, 100), 5.0);
  pivoted->rotation_center_x = -10.0;
  pivoted->rotation_center_y = 350.0;
  auto fine_percent = rect(100, 100, 50, 50);
  fine_percent->gray_value = 85;
  fine_percent->requested_intensity_percent = 33.333;
  const struct {
    const char* what;
    ROIPtr roi;
  } cases[] = {
      {"turned rect left of the DMD", turned(rect(-40, 300, 200, 100), 90.0)},
      {"angle of two decimals", turned(rect(400, 400, 200, 100), 12.34)},
      {"rotation centre left of the DMD", pivoted},
      {"turned rect taller than the DMD", turned(rect(900, -50, 100, 1180), 90.0)},
      {"turned mask left of the DMD",
       turned(std::make_shared<pattern_model::ROI>("mask", strip_params), 90.0)},
      {"percentage of three decimals", fine_percent},
      {"angle under a tenth", turned(rect(600, 600, 50, 50), 0.04)},
  };
  EditorFixture f;
  std::vector<ROIPtr> originals;
  for (const auto& c : cases) {
    // An absent percentage is written as the box shows it (the record always carries one).
    if (!c.roi->requested_intensity_percent) c.roi->requested_intensity_percent = 100.0;
    originals.push_back(c.roi);
  }
  const std::vector<ROIPtr> live = f.add(originals);
  ROIPropertiesPanel& p = f.panel();
  for (std::size_t i = 0; i < live.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    click_row(f.editor.roi_list, int(i));
    const Map before = live[i]->snapshot_state();
    const pattern_model::Bounds bbox = live[i]->bbox();
    const std::size_t steps = f.canvas().command_stack().undo_count();
    type_into(p.name_edit, "renamed");
    EXPECT_EQ(live[i]->name, "renamed");
    Map after = live[i]->snapshot_state();
    after.set("name", before.at("name"));
    EXPECT_EQ(support::canonical_json(after), support::canonical_json(before));
    EXPECT_EQ(live[i]->bbox(), bbox);
    EXPECT_EQ(f.canvas().command_stack().undo_count(), steps + 1);
    f.canvas().undo();
    flush();
    EXPECT_EQ(live[i]->snapshot_state(), before);
  }

  // An edited box changes its own value only: the tall rect keeps its height and its top.
  click_row(f.editor.roi_list, 3);
  type_into(p.size_a_spin, "120");
  const Map& tall = live[3]->param_map();
  EXPECT_EQ(tall.at("w").as_int(), 120);
  EXPECT_EQ(tall.at("h").as_int(), 1180);
  EXPECT_EQ(tall.at("y").as_int(), -50);
  // A rotation button sets the angle even where the box already showed it.
  click_row(f.editor.roi_list, 6);
  QTest::mouseClick(p.rotate_reset_btn, Qt::LeftButton);
  flush();
  EXPECT_EQ(live[6]->rotation_deg, 0.0);
}

TEST_F(GuiTest, ValueConfirmedByClickingAnotherRoiLandsOnTheRoiItWasTypedFor) {
  EditorFixture f;
  const auto added = f.add({rect(100, 100, 50, 50, "first"), rect(400, 100, 50, 50, "second")});
  const auto first = added[0], second = added[1];
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  click_row(e.roi_list, 0);
  p.x_spin->setFocus(Qt::MouseFocusReason);
  p.x_spin->selectAll();
  QTest::keyClicks(p.x_spin, "222");
  // The click on the second row moves the focus (the box reports its value then) and reloads
  // the form before the commit runs.
  click_row(e.roi_list, 1);
  EXPECT_EQ(first->param_map().at("x").as_int(), 222);
  EXPECT_EQ(second->param_map().at("x").as_int(), 400);
  EXPECT_EQ(f.canvas().get_selected_index(), 1);
  EXPECT_EQ(p.active_roi(), second);
  EXPECT_EQ(p.x_spin->value(), 400);
  // Tab confirms too.
  p.y_spin->setFocus(Qt::MouseFocusReason);
  p.y_spin->selectAll();
  QTest::keyClicks(p.y_spin, "333");
  QTest::keyClick(p.y_spin, Qt::Key_Tab);
  flush();
  EXPECT_EQ(second->param_map().at("y").as_int(), 333);
}

TEST_F(GuiTest, ScaleRequestsWorkFromTheAnchorGeometry) {
  EditorFixture f;
  auto dot = f.add({circle(500, 500, 3)})[0];
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  click_row(e.roi_list, 0);
  for (int percent = 101; percent <= 150; ++percent) p.request_scale_target(percent);
  for (int percent = 149; percent >= 100; --percent) p.request_scale_target(percent);
  EXPECT_EQ(dot->param_map().at("radius").as_int(), 3);
  EXPECT_EQ(dot->param_map().at("cx").as_int(), 500);
  EXPECT_DOUBLE_EQ(dot->ui_scale_percent(), 100.0);
  QTest::mouseClick(p.polygon_scale_up_btn, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(dot->ui_scale_percent(), 110.0);
  EXPECT_DOUBLE_EQ(p.polygon_scale_spin->value(), 110.0);
  QTest::mouseClick(p.polygon_scale_down_btn, Qt::LeftButton);
  EXPECT_EQ(dot->param_map().at("radius").as_int(), 3);
  // Undo restores geometry and percent; the same percent again records nothing.
  p.request_scale_target(300);
  EXPECT_EQ(dot->param_map().at("radius").as_int(), 9);
  f.canvas().undo();
  flush();
  EXPECT_DOUBLE_EQ(dot->ui_scale_percent(), 100.0);
  EXPECT_EQ(dot->param_map().at("radius").as_int(), 3);
  const std::size_t steps = f.canvas().command_stack().undo_count();
  p.request_scale_target(100);
  EXPECT_EQ(f.canvas().command_stack().undo_count(), steps);
  // The box limits the buttons: 5 % - 10 → 1 %, 995 % + 10 → 1000 %.
  p.request_scale_target(5);
  QTest::mouseClick(p.polygon_scale_down_btn, Qt::LeftButton);
  EXPECT_DOUBLE_EQ(dot->ui_scale_percent(), 1.0);
}

TEST_F(GuiTest, ScalingTwoRoisUsesThePanelRoiAsReferenceAndRefusesLockedOrOversized) {
  EditorFixture f;
  auto big = rect(100, 100, 150, 150, "big");
  auto small = rect(400, 100, 100, 100, "small");
  big->set_ui_scale_percent(150);
  auto edge = rect(1800, 500, 100, 100, "edge");
  auto locked = circle(800, 800, 20, "locked");
  locked->locked = true;
  const auto added = f.add({big, small, edge, locked});
  big = added[0], small = added[1], edge = added[2];
  PatternEditor& e = f.editor;
  ROIPropertiesPanel& p = f.panel();
  click_row(e.roi_list, 0);
  click_row(e.roi_list, 1, Qt::ControlModifier);
  p.set_active_roi(big);
  p.request_scale_target(160);
  EXPECT_DOUBLE_EQ(big->ui_scale_percent(), 160.0);
  EXPECT_DOUBLE_EQ(small->ui_scale_percent(), 160.0);
  EXPECT_EQ(small->param_map().at("w").as_int(), 107);  // 100 × 160 / 150, half to even
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, "对象缩放无效");
    click_row(e.roi_list, 2);
    p.request_scale_target(150);
    EXPECT_EQ(edge->param_map().at("w").as_int(), 100);
    EXPECT_DOUBLE_EQ(p.polygon_scale_spin->value(), 100.0);
  }
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, "对象缩放无效");
    click_row(e.roi_list, 0);
    click_row(e.roi_list, 3, Qt::ControlModifier);
    p.set_active_roi(big);
    p.request_scale_target(170);
    EXPECT_TRUE(prompts.records().at(0).text.startsWith("选择中包含锁定 ROI，不能整体变换："));
    EXPECT_DOUBLE_EQ(big->ui_scale_percent(), 160.0);
  }
}

TEST_F(GuiTest, AnchorRegistryKeepsTheNewestThirtyTwoSelections) {
  EditorFixture f;
  std::vector<ROIPtr> rois;
  for (int i = 0; i < 33; ++i) rois.push_back(circle(50 + 50 * i, 500, 10));
  rois = f.add(rois);
  for (int i = 0; i < 33; ++i) {
    f.canvas().set_selected_indices({i}, i);
    flush();
    f.panel().request_scale_target(150);
  }
  EXPECT_EQ(f.editor.scale_anchor_count(), PatternEditor::SCALE_ANCHOR_LIMIT);
  // The first selection starts again from its current geometry (radius 15 at 150 %).
  f.canvas().set_selected_indices({0}, 0);
  flush();
  f.panel().request_scale_target(100);
  EXPECT_EQ(rois[0]->param_map().at("radius").as_int(), 10);
}

}  // namespace
}  // namespace dlpc900::testing
