// The design canvas's editor-only inspection (hide, solo, coverage message, lock), its Boolean
// evaluation and live Boolean, persistent groups, the destructive combine, align and distribute,
// and the exact single-ROI update.
#include <gtest/gtest.h>

#include "canvas_test_support.hpp"
#include "dlpc900/errors.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

std::int64_t x0(const ROI& roi) { return roi.bbox()[0]; }

// Hiding returns whether anything changed, while the solo toggle returns whether solo is now on.
// Neither records a history step, unlike reordering and locking.
TEST(PatternCanvasInspection, HiddenAndSoloSetsFollowROIsNotPositions) {
  CanvasFixture f(
      {circle(100, 100, 20), circle(300, 100, 20), circle(500, 100, 20), circle(700, 100, 20)});
  PatternCanvas& c = f.canvas;
  EXPECT_FALSE(c.set_selected_rois_hidden(true));  // nothing selected
  c.set_selected_indices({1, 2});
  EXPECT_TRUE(c.set_selected_rois_hidden(true));
  EXPECT_FALSE(c.set_selected_rois_hidden(true));
  // The second argument is a step, not a target: the ROI at 2 moves to 3 and its neighbour drops
  // to 2. The hidden pair 1 and 2 therefore becomes 1 and 3.
  c.reorder_roi(2, 1);
  EXPECT_EQ(c.hidden_roi_indexes(), (std::vector<int>{1, 3}));
  EXPECT_EQ(c._inspection_roi_indexes(), (std::vector<int>{0, 2}));

  c.set_selected_indices({0, 3});
  EXPECT_TRUE(c.toggle_solo_selected_rois());
  EXPECT_EQ(c.solo_roi_indexes(), (std::vector<int>{0, 3}));
  EXPECT_EQ(c._inspection_roi_indexes(), (std::vector<int>{0, 3}));  // solo overrides hiding
  EXPECT_FALSE(c.toggle_solo_selected_rois());                       // the same selection: off
  EXPECT_EQ(c._inspection_roi_indexes(), (std::vector<int>{0, 2}));  // hiding is back
  EXPECT_TRUE(c.toggle_solo_selected_rois());
  // Solo is still on at this point, so the next toggle has an old set to drop although nothing is
  // selected.
  c.clear_roi_selection();
  EXPECT_FALSE(c.toggle_solo_selected_rois());  // no selection: off
  EXPECT_TRUE(c.solo_roi_indexes().empty());
  EXPECT_EQ(c.command_stack().undo_count(), 1);  // only the reorder

  // Locking is one step; locking what is locked records nothing.
  c.set_selected_indices({0, 2});
  EXPECT_TRUE(c.set_selected_rois_locked(true));
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "锁定 ROI");
  EXPECT_FALSE(c.set_selected_rois_locked(true));
  EXPECT_TRUE(f.pattern->rois[2]->locked);
  ASSERT_TRUE(c.undo());
  EXPECT_FALSE(f.pattern->rois[2]->locked);
}

TEST(PatternCanvasInspection, CoverageMessagesExplainWhyTheROIIsNotSeen) {
  // This rectangle spans x 100 to 300. The left cover ends at 210 and the right one starts at 200,
  // so it takes both together to hide it. Later entries in the list lie on top.
  auto lower = rect(100, 100, 200, 100);
  auto left = rect(90, 90, 120, 120);
  auto right = rect(200, 90, 120, 120);
  auto disabled = circle(900, 500, 40);
  disabled->enabled = false;
  auto clearing = circle(1200, 500, 40);
  clearing->on = false;
  CanvasFixture f({lower, left, right, disabled, clearing, circle(1500, 500, 40)});
  PatternCanvas& c = f.canvas;
  auto message = [&](int index) {
    c.set_selected_index(index);
    return c.selected_roi_coverage_message().toStdString();
  };
  EXPECT_EQ(message(0), "当前 ROI 完全被同灰度上层 ROI 覆盖。可使用“独显”或连续点击轮换选择。");
  // From x 210 on, the lower ROI is now under a different gray only, so the same-gray message no
  // longer applies. The field is changed directly, which means the message has to be worked out
  // afresh on each call.
  right->gray_value = 200;  // needed for the coverage, and now of another gray
  EXPECT_EQ(message(0), "");
  EXPECT_EQ(message(3), "当前 ROI 已隐藏，不参与 PNG 和 OTF 输出。");
  EXPECT_EQ(message(4),
            "当前 ROI 为“清除”对象：覆盖区域在实际 PNG/OTF 中显示为黑色镂空；"
            "编辑预览使用黑色蒙版和红色轮廓标识。");
  EXPECT_EQ(message(5), "");
  // This acts on index 5, which the last message call left selected.
  c.set_selected_rois_hidden(true);
  EXPECT_EQ(message(5), "当前 ROI 仅在编辑预览中隐藏；PNG 和 OTF 输出保持不变。");
  c.clear_roi_selection();
  EXPECT_EQ(c.selected_roi_coverage_message(), "");
}

TEST(PatternCanvasInspection, BooleanEvaluationAndTheLiveBoolean) {
  auto a = rect(100, 100, 300, 100);   // 30,000 px
  auto b = rect(200, 100, 300, 100);   // overlaps a by 20,000
  auto d = rect(350, 100, 100, 100);   // overlaps b by 10,000 and a by 5,000
  auto far = rect(1000, 800, 50, 50);  // disjoint
  CanvasFixture f({a, b, d, far});
  PatternCanvas& c = f.canvas;
  struct Case {
    const char* op;
    std::vector<int> selection;
    int primary;
    std::int64_t pixels;
  };
  // The three share their rows, so columns decide: a is 100 to 400, b 200 to 500, d 350 to 450.
  // Union spans 100 to 500 and intersection 350 to 400. The three-way xor keeps columns covered an
  // odd number of times: 100 to 200, 350 to 400 and 450 to 500. Difference subtracts the others
  // from the primary, so b keeps 450 to 500 and a keeps 100 to 200.
  for (const Case& k : std::vector<Case>{{"union", {0, 1, 2}, 2, 40000},
                                         {"intersection", {0, 1, 2}, 2, 5000},
                                         {"xor", {0, 1}, 0, 20000},
                                         {"xor", {0, 1, 2}, 0, 20000},
                                         {"difference", {0, 1, 2}, 1, 5000},
                                         {"difference", {0, 1, 2}, 0, 10000}}) {
    c.set_selected_indices(k.selection, k.primary);
    const auto result = c._boolean_result_mask(k.op);
    EXPECT_EQ(lit(result.mask), k.pixels) << k.op << " primary " << k.primary;
    EXPECT_EQ(result.primary, f.pattern->rois[std::size_t(k.primary)]);
  }
  EXPECT_FALSE(c.can_undo());
  expect_error([&] { c._boolean_result_mask("nand"); }, "未知 ROI 布尔运算：nand");
  c.set_selected_index(0);
  expect_error([&] { c._boolean_result_mask("union"); }, "ROI 布尔运算至少需要选择 2 个 ROI");

  b->enabled = false;
  b->name = "B";
  c.set_selected_indices({0, 1, 2});
  expect_error([&] { c.set_live_boolean("union"); }, "选择中包含未参与输出的 ROI：B");
  EXPECT_EQ(c.live_boolean_operation(), "");
  // Needed again for the output count below: a alone would light 30,000 pixels, a and b together
  // 40,000.
  b->enabled = true;

  // An intersection of disjoint ROIs takes both out of every output and adds nothing.
  c.set_selected_indices({2, 3});
  SignalLog log(c);
  EXPECT_TRUE(c.set_live_boolean("intersection"));
  EXPECT_EQ(log.order, std::vector<std::string>{"roi_changed"});
  EXPECT_EQ(c.live_boolean_operation(), "intersection");
  // The point (1020, 820) lies inside the far rectangle, which is still enabled, so only the live
  // Boolean can make it dark.
  const Image out = c.get_pattern();
  EXPECT_EQ(frame_value(out, 1020, 820), 0);
  EXPECT_EQ(lit(out), 40000);  // a and b alone
  EXPECT_FALSE(c.can_undo());  // not a history step
  c.remove_roi(0);             // list changes drop it
  EXPECT_EQ(c.live_boolean_operation(), "");
  EXPECT_FALSE(c.clear_live_boolean());
}

TEST(PatternCanvasGroups, GroupingNamesIdsAndRefusals) {
  CanvasFixture f({circle(100, 100, 20), circle(300, 100, 20), circle(500, 100, 20),
                   circle(700, 100, 20), circle(900, 100, 20)});
  PatternCanvas& c = f.canvas;
  // The default names 1 and 3 are taken, so the new group must get the lowest free number, 2, and
  // not one more than the number or the highest of the existing groups.
  f.pattern->rois[3]->group_id = "one";
  f.pattern->rois[3]->group_name = "分组 1";
  f.pattern->rois[4]->group_id = "three";
  f.pattern->rois[4]->group_name = "分组 3";
  c.set_selected_indices({0, 1});
  const QString id = c.group_selected_rois();
  // A UUID has 36 characters, or 32 without its four dashes.
  EXPECT_EQ(id.size(), 32);
  EXPECT_EQ(id, id.toLower());
  EXPECT_EQ(id[12], QChar('4'));  // a version 4 UUID
  EXPECT_EQ(f.pattern->rois[1]->group_name, "分组 2");
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "创建持久分组“分组 2”");
  c.set_selected_index(std::nullopt);
  c.set_selected_index(1);  // any member selects the whole group
  EXPECT_EQ(c.get_selected_indices(), (std::vector<int>{0, 1}));

  c.set_selected_indices({1, 2}, 2);  // ROI 0 comes along; ROI 2 joins a new group
  // Regrouping gives all three ROIs a fresh id instead of extending the old group, and the blanks
  // around the name are trimmed.
  EXPECT_NE(c.group_selected_rois(QStringLiteral("  刺激点  ")), id);
  EXPECT_EQ(f.pattern->rois[0]->group_name, "刺激点");
  EXPECT_EQ(f.pattern->rois[2]->group_id, f.pattern->rois[0]->group_id);
  EXPECT_EQ(c.get_selected_index(), 2);
  expect_error([&] { c.group_selected_rois(QString(129, QChar(u'名'))); },
               "分组名称不能超过 128 个字符");
  // The group of ROI 3 has no other member, so this selects a single ROI: too few to group, but
  // enough to ungroup below.
  c.set_selected_index(3);
  expect_error([&] { c.group_selected_rois(); }, "创建分组至少需要选择 2 个 ROI");

  EXPECT_EQ(c.ungroup_selected_rois(), 1);
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "解组 1 个 ROI");
  expect_error([&] { c.ungroup_selected_rois(); }, "当前选择中没有持久分组");
  f.pattern->rois[4]->locked = true;
  // The name is emptied so that the message has to use the ROI's label, which the expected text
  // asks for as well.
  f.pattern->rois[4]->name = "";
  c.set_selected_indices({3, 4});
  expect_error([&] { c.group_selected_rois(); },
               "选择中包含锁定 ROI，不能整体变换：" + f.pattern->rois[4]->label());
}

TEST(PatternCanvasGroups, CombiningReplacesTheSourcesAndUndoBringsThemBack) {
  std::vector<ROIPtr> rois;
  for (int i = 0; i < 9; ++i) rois.push_back(circle(100 + 150 * i, 300, 60));
  // Three of the circles give way to rectangles that touch as a chain: index 2 spans x 500 to 800,
  // index 5 spans 700 to 1000, and index 7 crosses index 5 at 850 to 950. The local list keeps the
  // original pointers for the comparisons below.
  rois[5] = rect(700, 250, 300, 100);
  rois[7] = rect(850, 200, 100, 200);
  rois[2] = rect(500, 280, 300, 40);
  CanvasFixture f(rois);
  PatternCanvas& c = f.canvas;
  rois[5]->group_id = "g";
  rois[5]->group_name = "组";
  rois[5]->name = "中间";
  rois[5]->gray_value = 90;
  const auto before = records(*f.pattern);
  c.set_selected_indices({2, 5, 7}, 5);
  SignalLog log(c);
  // The result goes to the smallest source index, 2, which is also returned. The primary, 5,
  // supplies the gray value and the end of the name, but not its group.
  EXPECT_EQ(c.combine_selected_rois("union"), 2);
  ASSERT_EQ(f.pattern->rois.size(), 7u);
  const ROI& combined = *f.pattern->rois[2];
  EXPECT_EQ(combined.shape, "mask");
  EXPECT_EQ(combined.name, "并集 · 中间");
  EXPECT_EQ(combined.gray_value, 90);
  EXPECT_EQ(combined.group_id, "");
  // Nine entries minus three sources plus one result make seven. Old index 3 stays put, 6 moves
  // down to 5 and 8 to 6.
  EXPECT_EQ(f.pattern->rois[3], rois[3]);
  EXPECT_EQ(f.pattern->rois[5], rois[6]);
  EXPECT_EQ(f.pattern->rois[6], rois[8]);
  EXPECT_EQ(log.order, (std::vector<std::string>{"roi_changed", "selection_changed",
                                                 "multi_selection_changed", "history_changed"}));
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "ROI 并集（3 项）");
  ASSERT_TRUE(c.undo());
  EXPECT_EQ(f.pattern->rois, rois);  // the very same objects, in their places
  EXPECT_EQ(records(*f.pattern), before);

  // A stored live Boolean of the same operation decides what is combined.
  c.set_selected_indices({5, 7}, 5);
  c.set_live_boolean("intersection");
  c.set_selected_indices({0, 1});
  EXPECT_EQ(c.combine_selected_rois("intersection"), 5);
  EXPECT_EQ(f.pattern->rois[5]->name, "交集 · 中间");
  EXPECT_EQ(f.pattern->rois[0], rois[0]);
  EXPECT_EQ(c.live_boolean_operation(), "");
  // With no live Boolean left, the selection counts again. These circles have radius 60 and
  // centres 150 pixels apart, so they share no pixel.
  c.set_selected_indices({0, 1});
  expect_error([&] { c.combine_selected_rois("intersection"); }, "布尔运算结果为空，未修改原 ROI");
}

TEST(PatternCanvasGroups, AlignAndDistributeMoveWholePixelsAsOneStep) {
  CanvasFixture f({rect(10, 100, 50, 50), rect(15, 300, 80, 50), rect(200, 500, 20, 20)});
  PatternCanvas& c = f.canvas;
  // The left edges are 10 and 15, and the smaller one is the target. A repeated call finds nothing
  // to move and returns false.
  c.set_selected_indices({0, 1});
  EXPECT_TRUE(c.arrange_selected_rois("align_left"));
  EXPECT_EQ(x0(*f.pattern->rois[1]), 10);
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "批量排列 2 个 ROI");
  EXPECT_FALSE(c.arrange_selected_rois("align_left"));

  // Box centres at x 0, 7 and 10 (rectangles 1 wide starting there): the middle moves to 5.
  CanvasFixture d({rect(100, 100, 1, 1), rect(107, 300, 1, 1), rect(110, 500, 1, 1)});
  d.canvas.select_all_rois();
  EXPECT_TRUE(d.canvas.arrange_selected_rois("distribute_horizontal"));
  EXPECT_EQ(x0(*d.pattern->rois[1]), 105);
  EXPECT_EQ(x0(*d.pattern->rois[0]), 100);
  EXPECT_EQ(x0(*d.pattern->rois[2]), 110);

  c.set_selected_indices({0, 1});
  expect_error([&] { c.arrange_selected_rois("distribute_vertical"); },
               "“distribute_vertical”至少需要选择 3 个 ROI");
  expect_error([&] { c.arrange_selected_rois("rotate_all"); }, "未知批量排列操作：rotate_all");
  c.set_selected_indices({2});
  // The count is checked before the operation name: with two ROIs selected the unknown name is
  // reported, with one the missing ROI is.
  expect_error([&] { c.arrange_selected_rois("rotate_all"); }, "“rotate_all”至少需要选择 2 个 ROI");
  c.set_selected_indices({1, 2});
  EXPECT_TRUE(c.arrange_selected_rois("align_bottom"));
  EXPECT_EQ(f.pattern->rois[1]->bbox()[3], f.pattern->rois[2]->bbox()[3]);
}

TEST(PatternCanvasGroups, AnExactUpdateRecordsOnlyARealChange) {
  auto box = rect(100, 100, 200, 100, "box");
  box->locked = true;
  box->group_id = "g";
  CanvasFixture f({circle(900, 500, 40), box});
  PatternCanvas& c = f.canvas;
  // These are the ROI's current values, with the remaining fields left at defaults that match it
  // too, so nothing changes and nothing is recorded. The lock does not block this kind of update,
  // which is how the next one can remove it.
  gui::ROIUpdate same{.name = "box", .locked = true, .params = box->param_map()};
  EXPECT_FALSE(c.update_roi(1, same));
  EXPECT_FALSE(c.can_undo());

  gui::ROIUpdate renamed = same;
  renamed.name = "  ";  // blank: the list name
  renamed.locked = false;
  // A negative angle is wrapped by a full turn: -30 + 360 = 330. The blank name becomes the list
  // position counted from one, so index 1 gives "ROI 2".
  renamed.rotation_deg = -30.0;
  renamed.notes = "  备注 ";
  SignalLog log(c);
  EXPECT_TRUE(c.update_roi(1, renamed));
  EXPECT_EQ(box->name, "ROI 2");
  EXPECT_EQ(box->rotation_deg, 330.0);
  EXPECT_EQ(box->notes, "备注");
  EXPECT_EQ(box->group_id, "g");  // carried over
  EXPECT_FALSE(box->locked);
  EXPECT_EQ(c.get_selected_indices(), std::vector<int>{1});
  EXPECT_EQ(log.order, (std::vector<std::string>{"roi_changed", "history_changed"}));
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "编辑属性 rect");

  expect_error<IndexError>([&] { c.update_roi(5, same); }, "ROI index out of range: 5");
  gui::ROIUpdate bad = same;
  bad.rotation_deg = std::numeric_limits<double>::infinity();
  expect_error([&] { c.update_roi(1, bad); }, "旋转角度必须是有限数值");
  bad = same;
  // The box is 200 pixels wide, so from x 1800 it would end at 2000, beyond the width of 1920.
  bad.params.set("x", 1800);
  expect_error([&] { c.update_roi(1, bad); }, "矩形 ROI 超出 1920×1080 DMD 有效范围");
  // The three refused updates recorded nothing, so the single step is still the accepted edit.
  EXPECT_EQ(c.command_stack().undo_count(), 1);
}

}  // namespace
}  // namespace dlpc900::testing
