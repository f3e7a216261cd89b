// The pattern page: its first state, the pattern list and its signal orders, the ROI list rows,
// the selection-dependent controls, the drawing sessions, the inspector commands and the wheel
// rule, all on a real shown page driven through QTest.
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <bit>

#include "dlpc900/gui/wheel_guards.hpp"
#include "editor_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

// Nothing has been clicked yet, so these values are the defaults the page starts with: the circle
// tool, a fitted zoom, 45 degree line snapping and the rotate_180 output. The label texts are
// compared in full, so a change of wording in the page has to be made here as well.
TEST_F(GuiTest, NewEditorPageShowsOnePatternAndTheFirstStateOfEveryControl) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  EXPECT_EQ(e.get_pattern_names(), QStringList{"Pattern 1"});
  EXPECT_EQ(e.pattern_combo->currentText(), "Pattern 1");
  EXPECT_EQ(e.roi_count_label->text(), "ROI 列表（当前图案 · 0）");
  EXPECT_EQ(e.selection_hint_label->text(),
            "当前图案没有 ROI。导入的投影图像不是 ROI；请使用左侧“圆 / 矩形 / 多边形”工具创建。");
  EXPECT_FALSE(e.roi_properties->isVisible());
  EXPECT_FALSE(e.select_all_btn->isEnabled());
  EXPECT_TRUE(e.tool_buttons.at("circle")->isChecked());
  EXPECT_EQ(e.canvas->current_tool(), "circle");
  EXPECT_TRUE(e.zoom_combo->itemText(0).startsWith("适合窗口"));
  EXPECT_EQ(e.zoom_combo->currentData().toString(), "fit_window");
  // isVisible() reports effective visibility and is false for every child of a page that was not
  // shown, so this check says something only because the page is really on screen.
  for (QWidget* hidden : std::initializer_list<QWidget*>{
           e.source_transform_group, e.line_bar, e.polygon_bar, e.freehand_bar,
           e.region_fill_status_label, e.overlap_label, e.source_card})
    EXPECT_FALSE(hidden->isVisible());
  EXPECT_FALSE(e.upload_btn->isEnabled());
  EXPECT_EQ(e.orientation_label->text(), "上传前旋转 180°（当前设备推荐）");
  EXPECT_EQ(e.get_output_orientation(), "rotate_180");
  EXPECT_TRUE(e.canvas->line_snap_enabled());
  EXPECT_EQ(e.canvas->line_snap_step_degrees(), 45.0);
  EXPECT_EQ(e.project_status_label->text(), "未保存项目（YAML 可恢复 ROI；PNG 仅为预览）");
  EXPECT_FALSE(e.recent_project_combo->isEnabled());
  // Every spin box shows its arrows and carries no tooltip.
  for (QAbstractSpinBox* box : e.findChildren<QAbstractSpinBox*>()) {
    EXPECT_EQ(box->buttonSymbols(), QAbstractSpinBox::UpDownArrows)
        << box->objectName().toStdString();
    EXPECT_TRUE(box->toolTip().isEmpty());
  }
  // The fit pass ran once the page had its size.
  EXPECT_GT(e.canvas->zoom_percent(), 25);
  // The expected text is built from the canvas's own zoom, because the fitted percentage depends
  // on the size the page was given.
  EXPECT_EQ(e.zoom_combo->itemText(0),
            QStringLiteral("适合窗口（%1%）").arg(e.canvas->zoom_percent()));
  save_screenshot(e, "pattern_editor_new");
}

// The blocks run on one page and build on each other: the pattern added in the first is renamed in
// the second and deleted in the third. Each block makes its own recorder, so the orders compared
// are those of that block alone.
TEST_F(GuiTest, PatternListEditsEmitTheirSignalsInOrder) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  using Order = std::vector<std::string>;
  // The leading content_changed comes with edits that put another pattern on the canvas, such as
  // new, delete, replace and a selecting add. A rename or an add that does not select gives only
  // patterns_changed followed by content_changed.
  const Order switched_list = {"content_changed", "patterns_changed", "content_changed"};
  {
    EditorSignals s(e);
    QTest::mouseClick(e.new_pattern_btn, Qt::LeftButton);
    EXPECT_EQ(s.order, switched_list);
    EXPECT_EQ(s.last_names, (QStringList{"Pattern 1", "Pattern 2"}));
    EXPECT_EQ(e.canvas->get_active_pattern(), e.get_patterns()[1]);
  }
  {
    EditorSignals s(e);
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::TEXT, "重命名图案", [](const gui::PromptRequest& r) {
      EXPECT_EQ(r.text, "新名称:");
      EXPECT_EQ(r.value, "Pattern 2");
      gui::PromptAnswer a;
      a.text = "  刺激 A  ";
      return a;
    });
    // The two answers serve the two clicks below in turn. The first reply has spaces around the
    // name, which are trimmed away; the second is only spaces and is dropped. The order checked
    // after both clicks therefore holds the signals of a single rename.
    prompts.enter(PromptKind::TEXT, "重命名图案", QStringLiteral("   "));
    QTest::mouseClick(e.rename_pattern_btn, Qt::LeftButton);
    QTest::mouseClick(e.rename_pattern_btn, Qt::LeftButton);  // blank: nothing
    EXPECT_EQ(s.order, (Order{"patterns_changed", "content_changed"}));
    EXPECT_EQ(e.get_pattern_names(), (QStringList{"Pattern 1", "刺激 A"}));
  }
  {
    EditorSignals s(e);
    QTest::mouseClick(e.delete_pattern_btn, Qt::LeftButton);
    EXPECT_EQ(s.order, switched_list);
    EXPECT_EQ(e.get_pattern_names(), QStringList{"Pattern 1"});
    EXPECT_EQ(e.canvas->get_active_pattern(), e.get_patterns()[0]);
  }
  {
    // One pattern is left at this point, so the delete is answered with an information box, and
    // the list and the signals stay untouched.
    EditorSignals s(e);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, "无法删除");
    QTest::mouseClick(e.delete_pattern_btn, Qt::LeftButton);
    EXPECT_TRUE(s.order.empty());
    EXPECT_EQ(prompts.records().at(0).text, "至少需保留一个图案。");
  }
  {
    EditorSignals s(e);
    // Both patterns are called "A", which is allowed. Only the first one has an ROI, so the single
    // row expected below shows that the first pattern of the new list became the active one.
    auto a = std::make_shared<Pattern>("A", std::vector<ROIPtr>{rect(10, 10, 40, 40)});
    auto b = std::make_shared<Pattern>("A");
    e.replace_patterns({a, b});
    EXPECT_EQ(s.order, switched_list);
    EXPECT_EQ(e.get_patterns()[0], a);  // the objects themselves
    EXPECT_EQ(e.roi_list->count(), 1);
  }
  {
    EditorSignals s(e);
    EXPECT_EQ(e.add_pattern(std::make_shared<Pattern>("B")), 2);
    EXPECT_EQ(s.order, switched_list);
    EXPECT_EQ(e.pattern_combo->currentIndex(), 2);
    // The first recorder is still alive and may go on recording, but its order was compared before
    // this point. The new recorder sees only the add that passes false and so leaves the current
    // pattern selected.
    EditorSignals quiet(e);
    EXPECT_EQ(e.add_pattern(std::make_shared<Pattern>("C"), false), 3);
    EXPECT_EQ(quiet.order, (Order{"patterns_changed", "content_changed"}));
    // The circle's centre lies at x = 5000, far outside the DMD, so the pattern is refused as a
    // whole. Neither failing call may leave anything behind: the list still holds A, A, B and C.
    auto invalid = std::make_shared<Pattern>("D", std::vector<ROIPtr>{circle(5000, 10, 5)});
    EXPECT_THROW(e.add_pattern(invalid), ValueError);
    EXPECT_THROW(e.add_pattern(nullptr), TypeError);
    EXPECT_EQ(e.get_patterns().size(), 4u);
  }
  {
    EditorSignals s(e);
    // The page keeps at least one pattern, so an empty list is replaced by a fresh "Pattern 1" and
    // reported with the same signals as a list that has entries.
    e.replace_patterns({});
    EXPECT_EQ(s.last_names, QStringList{"Pattern 1"});
    EXPECT_EQ(s.order, switched_list);
  }
}

TEST_F(GuiTest, PatternsWithEqualNamesAreToldApartByIdentity) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  QTest::mouseClick(e.new_pattern_btn, Qt::LeftButton);  // Pattern 2, active
  e.pattern_combo->setCurrentIndex(0);
  QTest::mouseClick(e.delete_pattern_btn, Qt::LeftButton);  // Pattern 1 goes
  // The new name follows the number of patterns, not the names in use: with one pattern left, the
  // next is number 2, although the one left is already called "Pattern 2". Finding the active
  // pattern by its name would hit row 0 here, while the new pattern is in row 1.
  QTest::mouseClick(e.new_pattern_btn, Qt::LeftButton);     // again "Pattern 2"
  EXPECT_EQ(e.get_pattern_names(), (QStringList{"Pattern 2", "Pattern 2"}));
  EXPECT_EQ(e.pattern_combo->currentIndex(), 1);
  EXPECT_EQ(e.canvas->get_active_pattern(), e.get_patterns()[1]);
  QTest::mouseClick(e.delete_pattern_btn, Qt::LeftButton);
  EXPECT_EQ(e.get_patterns().size(), 1u);
  EXPECT_EQ(e.canvas->get_active_pattern(), e.get_patterns()[0]);
}

TEST_F(GuiTest, ProjectRowRecentListAndStatusTexts) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  EditorSignals s(e);
  e.set_recent_projects({"/data/a/实验一.yaml", "/data/b/two.yaml"});
  EXPECT_TRUE(e.recent_project_combo->isEnabled());
  EXPECT_EQ(e.recent_project_combo->itemText(1), "实验一.yaml");
  // Entry 0 is the "最近项目…" placeholder, so index 2 is the second path. The signal carries the full
  // path although the entry shows only the file name, and the combo then returns to the
  // placeholder.
  e.recent_project_combo->setCurrentIndex(2);
  EXPECT_EQ(s.recent, QStringList{"/data/b/two.yaml"});
  EXPECT_EQ(e.recent_project_combo->currentText(), "最近项目…");
  e.set_project_file_status("/data/a/实验一.yaml", true);
  EXPECT_EQ(e.project_status_label->text(), "实验一.yaml · 有未保存修改");
  EXPECT_EQ(e.project_status_label->toolTip(), "/data/a/实验一.yaml");
  // Without a path the status falls back to the text for an unsaved project, with the note about
  // unsaved changes placed inside it.
  e.set_project_file_status(std::nullopt, true);
  EXPECT_EQ(e.project_status_label->text(),
            "未保存项目 · 有未保存修改（YAML 可恢复 ROI；PNG 仅为预览）");
  // Orientation and intensity configuration: refused values change nothing.
  EXPECT_THROW(e.set_output_orientation(QStringLiteral("sideways")), ValueError);
  EXPECT_EQ(e.get_output_orientation(), "rotate_180");
  e.set_output_orientation(QStringLiteral("flip_vertical"));
  EXPECT_EQ(e.orientation_label->text(), "上传前垂直翻转（上下镜像）");
  EXPECT_EQ(e.canvas->output_orientation(), OutputOrientation::FLIP_VERTICAL);
  // The same mode is tried with three slots and then with four, so the slot count alone decides
  // between refusal and success. The button text checked after the exception shows that the
  // earlier configuration is still in force.
  IntensityOutputConfig bad;
  bad.mode = IntensityOutputMode::TEMPORAL_PWM;
  bad.pwm_slots = 3;
  EXPECT_THROW(e.set_intensity_output_config(bad), ValueError);
  EXPECT_EQ(e.export_btn->text(), "导出当前图案预览 PNG");
  bad.pwm_slots = 4;
  e.set_intensity_output_config(bad);
  EXPECT_EQ(e.export_btn->text(), "导出时间 PWM 平均强度预览 PNG");
  EXPECT_TRUE(e.upload_btn->toolTip().startsWith("时间 PWM 必须在“序列编排”页展开"));
}

TEST_F(GuiTest, RoiListRowsShowStateFlagsAndColours) {
  EditorFixture f;
  // The three ROIs cover the three main states: lit, clearing, and taking no part in the output.
  // The third was never switched off, yet its row shows neither the lit text nor the lit colour,
  // so a disabled ROI is shown as disabled whatever its on flag says.
  auto lit = rect(10, 10, 50, 50, "A");
  auto cleared = circle(300, 300, 30);
  cleared->on = false;
  auto odd = rect(600, 100, 40, 40);
  odd->enabled = false;
  odd->locked = true;
  f.add({lit, cleared, odd});
  PatternEditor& e = f.editor;
  // Hiding acts on the selection, so the third ROI is selected first. That gives one row carrying
  // all three flags, which pins their order in the text: not in the output, hidden in the preview,
  // locked.
  e.canvas->set_selected_indices({2}, 2);
  flush();
  QTest::mouseClick(e.hide_btn, Qt::LeftButton);
  EXPECT_FALSE(e.hide_btn->isEnabled());
  EXPECT_TRUE(e.show_btn->isEnabled());
  struct Row {
    int row;
    QString start;
    QString colour;
  };
  for (const Row& r : std::vector<Row>{{0, "L01  ● 点亮 · ", "#00a9e8"},
                                       {1, "L02  ◼ 清除 · ", "#ff3b30"},
                                       {2, "L03  ○ 不参与输出 · 预览隐藏 · 锁定 · ", "#98a2b3"}}) {
    const QListWidgetItem* item = e.roi_list->item(r.row);
    EXPECT_TRUE(item->text().startsWith(r.start)) << item->text().toStdString();
    // Pixel (7, 7) is the middle of the 14 by 14 icon, so a border or a softened edge would not
    // affect the colour read here.
    EXPECT_EQ(item->icon().pixmap(14, 14).toImage().pixelColor(7, 7), QColor(r.colour)) << r.row;
  }
  EXPECT_EQ(
      e.roi_list->item(2)->toolTip(),
      "层级 L03；列表越靠后越晚绘制，重叠时覆盖前项。当前状态：不参与输出 · 预览隐藏 · 锁定。");
  EXPECT_EQ(e.roi_count_label->text(), "ROI 列表（当前图案 · 3）");
}

TEST_F(GuiTest, SelectionStateFollowsTheListAndTheCanvas) {
  EditorFixture f;
  // Each line starts where the one before it ends, and the third returns to (100, 100). Together
  // they close a triangle, which is what makes the closed-region fill available for three separate
  // strokes.
  auto a = stroke({{100, 100}, {300, 100}}, 5, "line");
  auto b = stroke({{300, 100}, {300, 300}}, 5, "line");
  auto c = stroke({{300, 300}, {100, 100}}, 5, "line");
  auto g1 = rect(800, 100, 40, 40);
  auto g2 = rect(900, 100, 40, 40);
  g1->group_id = g2->group_id = "0123456789abcdef0123456789abcdef";
  const auto added = f.add({a, b, c, g1, g2});
  // The checks below read the objects that add returned, not the ones passed in.
  a = added[0], b = added[1], c = added[2];
  PatternEditor& e = f.editor;
  // Ctrl-clicking the three lines enables the closed-region fill; locking one disables it.
  click_row(e.roi_list, 0);
  click_row(e.roi_list, 1, Qt::ControlModifier);
  click_row(e.roi_list, 2, Qt::ControlModifier);
  EXPECT_EQ(f.canvas().get_selected_indices(), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(e.fill_closed_btn->isEnabled());
  EXPECT_TRUE(e.region_fill_btn->isEnabled());
  EXPECT_EQ(e.selection_status_label->text(), "已选择 3/5 个 ROI");
  EXPECT_TRUE(e.arrange_btn->isEnabled());
  EXPECT_TRUE(e.roi_properties->isVisible());
  // The lock button works as a toggle on the whole selection. The first click locks all three
  // lines and turns its label into "解锁"; the second click unlocks them again.
  QTest::mouseClick(e.lock_btn, Qt::LeftButton);
  EXPECT_TRUE(a->locked && b->locked && c->locked);
  EXPECT_EQ(e.lock_btn->text(), "解锁");
  EXPECT_FALSE(e.fill_closed_btn->isEnabled());
  QTest::mouseClick(e.lock_btn, Qt::LeftButton);
  EXPECT_FALSE(a->locked || b->locked || c->locked);
  // One member of a persistent group selects the whole group in the list.
  click_row(e.roi_list, 3);
  EXPECT_TRUE(e.roi_list->item(3)->isSelected());
  EXPECT_TRUE(e.roi_list->item(4)->isSelected());
  EXPECT_TRUE(e.ungroup_btn->isEnabled());
  // "取消选择" hides the panel and leaves no row selected.
  QTest::mouseClick(e.clear_selection_btn, Qt::LeftButton);
  EXPECT_FALSE(e.roi_properties->isVisible());
  EXPECT_TRUE(e.roi_list->selectedItems().isEmpty());
  EXPECT_EQ(e.selection_hint_label->text(),
            "请从上方 ROI 列表选择一项，或先点击“选择/移动”再点击画布中的 ROI。");
  // A refused live Boolean puts the drop-down back without a change signal.
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, "无法启用实时布尔运算");
    EditorSignals s(e);
    // The selection was cleared just above, so the operation asked for here has no ROIs to work
    // on.
    e.boolean_combo->setCurrentIndex(1);
    EXPECT_EQ(e.boolean_combo->currentIndex(), 0);
    EXPECT_TRUE(s.order.empty());
  }
  // Duplicate: the copy is the last row and the only selection; delete removes only the row.
  click_row(e.roi_list, 0);
  QTest::mouseClick(e.duplicate_btn, Qt::LeftButton);
  EXPECT_EQ(f.pattern().rois.size(), 6u);
  EXPECT_EQ(f.canvas().get_selected_indices(), std::vector<int>{5});
  EXPECT_EQ(e.roi_list->currentRow(), 5);
  // All six ROIs are selected when delete is clicked, yet five remain: the button takes away one
  // ROI, not the selection.
  QTest::mouseClick(e.select_all_btn, Qt::LeftButton);
  EXPECT_EQ(f.canvas().get_selected_indices().size(), 6u);
  QTest::mouseClick(e.delete_btn, Qt::LeftButton);
  EXPECT_EQ(f.pattern().rois.size(), 5u);
  // Hidden ROIs come back after a pattern switch and return.
  click_row(e.roi_list, 0);
  QTest::mouseClick(e.hide_btn, Qt::LeftButton);
  EXPECT_TRUE(e.roi_list->item(0)->text().contains(" · 预览隐藏"));
  QTest::mouseClick(e.new_pattern_btn, Qt::LeftButton);
  e.pattern_combo->setCurrentIndex(0);
  flush();
  EXPECT_FALSE(e.roi_list->item(0)->text().contains(" · 预览隐藏"));
  // Clearing keeps nothing but the background, empties the history and shows 0.
  QTest::mouseClick(e.clear_btn, Qt::LeftButton);
  EXPECT_EQ(e.roi_count_label->text(), "ROI 列表（当前图案 · 0）");
  EXPECT_FALSE(f.canvas().can_undo());
}

namespace pattern_editor_test {

// Picks entry `index` of a drop-down as the operator does: open the list, click the entry.
void choose_entry(QComboBox* combo, int index) {
  // The popup has to be open before the entry's rectangle is asked for, since the view is laid out
  // for it. A real click also makes the combo emit activated, which setCurrentIndex does not do.
  combo->showPopup();
  QAbstractItemView* view = combo->view();
  const QRect rect = view->visualRect(view->model()->index(index, 0));
  // visualRect gives viewport coordinates, so the click goes to the viewport and not to the view
  // around it.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
  flush();
}

// Mirrors switched on in the single-frame raster the page hands over.
int lit_mirrors(const QByteArray& raster) {
  int lit = 0;
  // The raster packs eight mirrors into a byte, so the set bits are counted: 0xF0 adds 4. The cast
  // is needed because std::popcount takes only unsigned integer types and char is not one of them.
  for (const char byte : raster) lit += std::popcount(std::uint8_t(byte));
  return lit;
}

}  // namespace pattern_editor_test

TEST_F(GuiTest, ARefusedLiveBooleanLeavesTheDropDownOnTheOperationInForce) {
  EditorFixture f({1290, 650});  // the page's share of the window at its opening size
  PatternEditor& e = f.editor;
  // A and B cover 200 × 200 = 40000 mirrors each and share the square from 200 to 300 on both
  // axes, which is 10000. C adds 50 × 50 = 2500 and touches neither, so it shows up as a separate
  // term in both totals below.
  f.add(
      {rect(100, 100, 200, 200, "A"), rect(200, 200, 200, 200, "B"), rect(800, 500, 50, 50, "C")});
  EditorSignals s(e);
  e.upload_btn->setEnabled(true);  // as the device state READY enables it
  auto upload = [&] {
    // Each call hands over a new raster, and back() reads the one from this click. The test can so
    // compare what the drop-down says with what would really be sent.
    QTest::mouseClick(e.upload_btn, Qt::LeftButton);
    return pattern_editor_test::lit_mirrors(s.uploads.back());
  };
  click_row(e.roi_list, 1);
  click_row(e.roi_list, 0, Qt::ControlModifier);  // A primary: A − B
  pattern_editor_test::choose_entry(e.boolean_combo,
                                    e.boolean_combo->findData(QStringLiteral("difference")));
  // The rest of the test is about an operation that is already in force, so it stops here if the
  // difference was not accepted.
  ASSERT_EQ(e.canvas->live_boolean_operation(), "difference");

  // C alone cannot be intersected: refused, and the difference stays in force and on show.
  click_row(e.roi_list, 2);
  {
    ScriptedPrompts prompts;
    prompts.expect(PromptKind::WARNING, "无法启用实时布尔运算", [](const gui::PromptRequest& r) {
      EXPECT_EQ(r.text, "ROI 布尔运算至少需要选择 2 个 ROI");
      return gui::PromptAnswer{};
    });
    pattern_editor_test::choose_entry(e.boolean_combo,
                                      e.boolean_combo->findData(QStringLiteral("intersection")));
  }
  EXPECT_EQ(e.canvas->live_boolean_operation(), "difference");
  EXPECT_EQ(e.boolean_combo->currentData().toString(), "difference");
  EXPECT_TRUE(e.boolean_restore_btn->isEnabled());
  EXPECT_TRUE(e.boolean_apply_btn->isEnabled());
  // The selection is now C alone, but the difference still works on A and B: 40000 − 10000 =
  // 30000. C takes no part in it and stays lit as a plain ROI.
  EXPECT_EQ(upload(), 30000 + 2500);  // A − B, plus C
  save_screenshot(e, "editor_boolean_refused_keeps_difference");

  // Back to the plain ROIs: the drop-down and the raster agree again.
  QTest::mouseClick(e.boolean_restore_btn, Qt::LeftButton);
  EXPECT_EQ(e.boolean_combo->currentIndex(), 0);
  // Without the operation the overlap is lit once: 40000 + 40000 − 10000 = 70000.
  EXPECT_EQ(upload(), 70000 + 2500);  // A ∪ B, plus C
}

TEST_F(GuiTest, DuplicatingAnRoiWhoseCopyNameIsTooLongWarnsAndAddsNothing) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  // The copy's name gains " 副本" (three characters); names count characters, not bytes.
  struct Case {
    int length;
    bool copied;
  };
  // With three characters added, 125 becomes 128 and just fits the limit, while 126 becomes 129
  // and is refused. The last case starts from a name that is itself exactly at the limit.
  const Case cases[] = {{125, true}, {126, false}, {128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // This character takes three bytes in UTF-8, so 125 of them are 375 bytes. A limit counted in
    // bytes would refuse the case that has to pass.
    const std::string name = QString(c.length, QChar(u'荧')).toStdString();
    f.add({rect(100, 100, 50, 50, name)});
    // The originals stay in the pattern from round to round, so the source is the last row: 0,
    // then 1, then 2.
    const int source = int(f.pattern().rois.size()) - 1;
    const int steps = f.canvas().command_stack().undo_count();
    click_row(e.roi_list, source);
    ScriptedPrompts prompts;
    if (!c.copied)
      prompts.expect(PromptKind::WARNING, "无法复制 ROI", [](const gui::PromptRequest& r) {
        EXPECT_EQ(r.text, "ROI 名称不能超过 128 个字符");
        return gui::PromptAnswer{};
      });
    QTest::mouseClick(e.duplicate_btn, Qt::LeftButton);
    if (c.copied) {
      ASSERT_EQ(f.pattern().rois.size(), std::size_t(source + 2));
      EXPECT_EQ(f.pattern().rois.back()->name, name + " 副本");
      EXPECT_EQ(e.roi_list->currentRow(), source + 1);
      // Undoing takes the copy away again, so the next round finds only originals and its row
      // numbers stay right.
      f.canvas().undo();
      flush();
    } else {
      EXPECT_EQ(f.pattern().rois.size(), std::size_t(source + 1));
      // A refused copy must not leave an empty undo step, and the source row stays current.
      EXPECT_EQ(f.canvas().command_stack().undo_count(), steps);
      EXPECT_EQ(e.roi_list->currentRow(), source);
    }
  }
}

TEST_F(GuiTest, ClosedOutlineFillAsksOnSmallGapsAndRefusesLargeOnes) {
  EditorFixture f;
  // An almost closed square outline: 6 px gap between end and start.
  f.add({stroke({{100, 100}, {300, 100}, {300, 300}, {100, 300}, {100, 106}}, 3, "freehand")});
  PatternEditor& e = f.editor;
  click_row(e.roi_list, 0);
  ASSERT_TRUE(e.fill_closed_btn->isEnabled());
  const auto analysis = f.canvas().selected_closed_region_fill_analysis();
  // The canvas's own analysis, not the 6 px between the points, decides whether this part runs:
  // the outline must not look closed, and its gap must be within the automatic limit.
  if (!analysis.visibly_closed && analysis.gap_px <= analysis.auto_close_limit_px) {
    ScriptedPrompts prompts;
    // Answering No keeps the single freehand stroke as it was, so the same button can be clicked
    // again and answered with Yes.
    prompts.answer(PromptKind::QUESTION, "检测到小缺口", QMessageBox::No);
    QTest::mouseClick(e.fill_closed_btn, Qt::LeftButton);
    EXPECT_EQ(f.pattern().rois.size(), 1u);
    EXPECT_EQ(f.pattern().rois[0]->param_map().at("source_kind").as_text(), "freehand");
    prompts.answer(PromptKind::QUESTION, "检测到小缺口", QMessageBox::Yes);
    QTest::mouseClick(e.fill_closed_btn, Qt::LeftButton);
    EXPECT_TRUE(f.canvas().can_undo());
  }
  // A wide-open stroke is refused with the limit message.
  EditorFixture g;
  // The open side runs from (100, 600) back to (100, 100), which is the 500.0 px named in the
  // message. A second page is used because the first one has already been filled.
  g.add({stroke({{100, 100}, {600, 100}, {600, 600}, {100, 600}}, 3, "freehand")});
  click_row(g.editor.roi_list, 0);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, "轮廓尚未闭合");
  QTest::mouseClick(g.editor.fill_closed_btn, Qt::LeftButton);
  EXPECT_TRUE(
      prompts.records().at(0).text.startsWith("检测到约 500.0 px 的缺口，超过安全自动闭合上限"));
  EXPECT_EQ(g.pattern().rois.size(), 1u);
}

// ---- Drawing sessions ----

// Draws a freehand stroke through QTest at the canvas's current zoom.
void draw_stroke(PatternCanvas& canvas, std::vector<std::pair<int, int>> points) {
  // The points are DMD pixels and are converted at the zoom of the moment, so the same numbers
  // give the same stroke at different page sizes. The whole path is handed over as one drag and
  // makes one stroke.
  std::vector<QPoint> path;
  for (auto [x, y] : points) path.push_back(widget_at(canvas, x, y));
  drag_path(canvas, path.front(), {path.begin() + 1, path.end()});
  flush();
}

TEST_F(GuiTest, ContinuousFreehandEndsMergedOrGrouped) {
  // Each finish mode gets its own page, so the strokes and the undo history of one cannot reach
  // the other.
  for (const QString mode : {"merged", "separate"}) {
    EditorFixture f;
    PatternEditor& e = f.editor;
    QTest::mouseClick(e.tool_buttons.at("freehand"), Qt::LeftButton);
    EXPECT_TRUE(e.freehand_bar->isVisible());
    e.freehand_finish_combo->setCurrentIndex(e.freehand_finish_combo->findData(mode));
    for (int i = 0; i < 3; ++i) {
      // Each stroke is moved 200 px to the right of the last, giving x ranges of 200 to 300, 400
      // to 500 and 600 to 700. They never touch, so the counts do not depend on overlaps.
      draw_stroke(f.canvas(), {{200 + 200 * i, 200}, {260 + 200 * i, 300}, {300 + 200 * i, 260}});
      EXPECT_EQ(e.freehand_status_label->text(),
                QStringLiteral("连续自由手绘 · 本次 %1 笔").arg(i + 1));
      EXPECT_EQ(f.canvas().current_tool(), "freehand");
      EXPECT_TRUE(f.canvas().get_selected_indices().empty());
    }
    // The stroke count follows the history during the session: an undo lowers it from 3 to 2 and
    // the redo raises it again.
    f.canvas().undo();
    flush();
    EXPECT_EQ(e.freehand_status_label->text(), "连续自由手绘 · 本次 2 笔");
    f.canvas().redo();
    flush();
    EXPECT_EQ(e.freehand_status_label->text(), "连续自由手绘 · 本次 3 笔");
    QTest::mouseClick(e.finish_freehand_btn, Qt::LeftButton);
    EXPECT_FALSE(e.freehand_session_active());
    EXPECT_EQ(f.canvas().current_tool(), "select");
    EXPECT_FALSE(e.freehand_bar->isVisible());
    if (mode == "merged") {
      ASSERT_EQ(f.pattern().rois.size(), 1u);
      EXPECT_EQ(f.pattern().rois[0]->shape, "mask");
      EXPECT_EQ(f.canvas().get_selected_indices(), std::vector<int>{0});
      // The merge is a single undo step, so one undo swaps the mask for the three strokes it was
      // made from.
      f.canvas().undo();
      EXPECT_EQ(f.pattern().rois.size(), 3u);
    } else {
      ASSERT_EQ(f.pattern().rois.size(), 3u);
      for (const auto& roi : f.pattern().rois) EXPECT_EQ(roi->group_name, "自由手绘笔画组");
      EXPECT_EQ(f.canvas().get_selected_indices(), (std::vector<int>{0, 1, 2}));
    }
  }
}

TEST_F(GuiTest, FreehandMergeWithAnUndoneStrokeSelectsTheOneLeft) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  QTest::mouseClick(e.tool_buttons.at("freehand"), Qt::LeftButton);
  draw_stroke(f.canvas(), {{200, 200}, {260, 300}});
  draw_stroke(f.canvas(), {{500, 200}, {560, 300}});
  QTest::mouseClick(e.undo_stroke_btn, Qt::LeftButton);
  EXPECT_EQ(e.freehand_status_label->text(), "连续自由手绘 · 本次 1 笔");
  // With one stroke left there is nothing to merge. The stroke stays as drawn, keeps its
  // "freehand" source kind and ends up selected. The second call below returns false because the
  // session is already over.
  EXPECT_TRUE(e.finish_freehand_session());
  EXPECT_EQ(f.pattern().rois.size(), 1u);
  EXPECT_EQ(f.pattern().rois[0]->param_map().at("source_kind").as_text(), "freehand");
  EXPECT_EQ(f.canvas().get_selected_indices(), std::vector<int>{0});
  EXPECT_FALSE(e.finish_freehand_session());
}

TEST_F(GuiTest, DrawingToolsStayActiveAndLineModesEndSelected) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  QTest::mouseClick(e.tool_buttons.at("rect"), Qt::LeftButton);
  dmd_drag(f.canvas(), {100, 100}, {300, 250});
  flush();
  EXPECT_EQ(f.canvas().current_tool(), "rect");
  EXPECT_EQ(e.roi_list->count(), 1);
  EXPECT_TRUE(e.roi_list->selectedItems().isEmpty());
  EXPECT_FALSE(e.roi_properties->isVisible());
  // Two lines, then the circle tool: nothing selected.
  QTest::mouseClick(e.tool_buttons.at("line"), Qt::LeftButton);
  EXPECT_TRUE(e.line_bar->isVisible());
  // These lines become ROIs 1 and 2, after the rectangle at 0. Leaving through another drawing
  // tool ends the line session without selecting them.
  dmd_drag(f.canvas(), {400, 400}, {700, 400});
  dmd_drag(f.canvas(), {400, 500}, {700, 500});
  flush();
  QTest::mouseClick(e.tool_buttons.at("circle"), Qt::LeftButton);
  EXPECT_EQ(f.canvas().current_tool(), "circle");
  EXPECT_TRUE(f.canvas().get_selected_indices().empty());
  // Two more lines and a right click: both selected, select tool.
  QTest::mouseClick(e.tool_buttons.at("line"), Qt::LeftButton);
  dmd_drag(f.canvas(), {400, 600}, {700, 600});
  dmd_drag(f.canvas(), {400, 700}, {700, 700});
  QTest::mouseClick(&f.canvas(), Qt::RightButton, {}, widget_at(f.canvas(), 900, 900));
  flush();
  EXPECT_EQ(f.canvas().current_tool(), "select");
  // Only the lines of the session just ended are selected, not the two drawn earlier, and the last
  // one drawn, index 4, is the primary.
  EXPECT_EQ(f.canvas().get_selected_indices(), (std::vector<int>{3, 4}));
  EXPECT_EQ(f.canvas().get_selected_index(), 4);
  // An undo while rectangles are drawn continuously keeps the tool and selects nothing.
  QTest::mouseClick(e.tool_buttons.at("rect"), Qt::LeftButton);
  dmd_drag(f.canvas(), {1000, 100}, {1200, 250});
  flush();
  f.canvas().undo();
  flush();
  EXPECT_EQ(f.canvas().current_tool(), "rect");
  EXPECT_TRUE(f.canvas().get_selected_indices().empty());
  // The same undo with the select tool active selects the first ROI left.
  QTest::mouseClick(e.tool_buttons.at("select"), Qt::LeftButton);
  // The selection is emptied first, so the index 0 checked below can only come from the undo.
  f.canvas().set_selected_indices({});
  f.canvas().undo();
  flush();
  EXPECT_EQ(f.canvas().get_selected_index(), 0);
}

TEST_F(GuiTest, PolygonBarCountsVerticesAndSnapSettingsReachTheCanvas) {
  EditorFixture f;
  PatternEditor& e = f.editor;
  QTest::mouseClick(e.tool_buttons.at("polygon"), Qt::LeftButton);
  EXPECT_TRUE(e.polygon_bar->isVisible());
  dmd_click(f.canvas(), 100, 100);
  dmd_click(f.canvas(), 400, 100);
  EXPECT_EQ(e.polygon_bar_label->text(),
            "多边形绘制中：已添加 2 个顶点；至少需要 3 个顶点才能完成。Backspace/Ctrl+Z "
            "撤销；Esc/右键取消。");
  EXPECT_TRUE(e.undo_polygon_point_btn->isEnabled());
  // The third vertex reaches the minimum for a polygon, so the text changes from what is missing
  // to how to finish. Taking one back leaves a draft of two.
  dmd_click(f.canvas(), 300, 400);
  EXPECT_TRUE(
      e.polygon_bar_label->text().startsWith("多边形绘制中：已添加 3 个顶点；现在可双击左键"));
  QTest::mouseClick(e.undo_polygon_point_btn, Qt::LeftButton);
  EXPECT_EQ(f.canvas().polygon_draft_vertex_count(), 2);
  QTest::mouseClick(e.tool_buttons.at("line"), Qt::LeftButton);
  e.line_snap_check->setChecked(false);
  EXPECT_FALSE(f.canvas().line_snap_enabled());
  e.line_snap_check->setChecked(true);
  e.line_snap_combo->setCurrentIndex(2);
  EXPECT_EQ(f.canvas().line_snap_step_degrees(), 15.0);
}

TEST_F(GuiTest, RegionFillModeEntersWithAMaskSelectionAndLeavesWhenItGoes) {
  EditorFixture f;
  f.add({stroke({{100, 100}, {500, 100}, {500, 500}, {100, 500}, {100, 100}}, 5, "freehand")});
  PatternEditor& e = f.editor;
  click_row(e.roi_list, 0);
  QTest::mouseClick(e.region_fill_btn, Qt::LeftButton);
  EXPECT_EQ(f.canvas().current_tool(), "region_fill");
  EXPECT_TRUE(e.region_fill_status_label->isVisible());
  QTest::mouseClick(e.region_fill_btn, Qt::LeftButton);  // released again
  EXPECT_EQ(f.canvas().current_tool(), "select");
  EXPECT_EQ(f.canvas().get_selected_indices(), std::vector<int>{0});
  QTest::mouseClick(e.region_fill_btn, Qt::LeftButton);
  // The mode needs its selected mask. When the selection goes, the page has to return to the
  // select tool and release the button too, or the button would show a mode that is no longer
  // active.
  f.canvas().clear_roi_selection();
  flush();
  EXPECT_EQ(f.canvas().current_tool(), "select");
  EXPECT_FALSE(e.region_fill_btn->isChecked());
}

// ---- Wheel rule ----

TEST_F(GuiTest, WheelOverEditorFieldsScrollsThePageAndChangesNoValue) {
  EditorFixture f({1100, 700});
  PatternEditor& e = f.editor;
  f.add({rect(10, 10, 50, 50)});
  std::vector<QWidget*> fields = {e.threshold_spin, e.stroke_width_spin};
  // A combo with a single entry could not change its index whatever the wheel did, so only those
  // with a choice are tested.
  for (QComboBox* combo : e.findChildren<QComboBox*>())
    if (combo->isVisibleTo(&e) && combo->count() > 1) fields.push_back(combo);
  // This asks for the two spin boxes and at least three combos, so the loop cannot pass merely
  // because the search found next to nothing.
  ASSERT_GE(fields.size(), 5u);
  for (QWidget* field : fields) {
    auto value = [&] {
      // A field that is not a QSpinBox is taken for a combo, so any other kind of widget added to
      // the list needs its own branch here.
      if (auto* box = qobject_cast<QSpinBox*>(field)) return QString::number(box->value());
      return QString::number(static_cast<QComboBox*>(field)->currentIndex());
    };
    const QString before = value();
    QScrollArea* area = nullptr;
    // The walk stops at the nearest scroll area around the field, which is the one expected to
    // move.
    for (QWidget* p = field->parentWidget(); p && !area; p = p->parentWidget())
      area = qobject_cast<QScrollArea*>(p);
    ASSERT_NE(area, nullptr) << field->metaObject()->className();
    // Starting from the top leaves room for the downward scroll; a bar already at its end could
    // not move.
    area->verticalScrollBar()->setValue(0);
    const int scroll_before = area->verticalScrollBar()->value();
    const QPoint centre = field->rect().center();
    // An angle delta of −120 is one notch of a usual wheel, turned towards the user, which scrolls
    // down.
    QWheelEvent wheel(centre, field->mapToGlobal(centre), {}, {0, -120}, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);  // as the platform delivers it
    // The event goes through notify because sendEvent would clear the spontaneous flag set on the
    // line before.
    QCoreApplication::instance()->notify(field, &wheel);
    EXPECT_EQ(value(), before) << field->objectName().toStdString();
    // Where the content fits its area the bar has no range, so only the unchanged value can be
    // checked.
    if (area->verticalScrollBar()->maximum() > 0) {
      EXPECT_GT(area->verticalScrollBar()->value(), scroll_before)
          << field->objectName().toStdString();
    }
  }
}

}  // namespace
}  // namespace dlpc900::testing
