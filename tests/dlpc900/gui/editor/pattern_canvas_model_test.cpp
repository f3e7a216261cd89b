// The design canvas as a model: active pattern, zoom, selection, vertex delete, list operations,
// projected-image commits and the undo history.
#include <gtest/gtest.h>

#include <functional>

#include "canvas_test_support.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/pattern_model/text_roi.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

TEST(PatternCanvasModel, ZoomSizesRoundHalfToEvenAndRefuseOutsideTheLimits) {
  PatternCanvas canvas;
  EXPECT_EQ(canvas.size(), QSize(800, 450));
  // At 25 % the height is 450 * 0.25 = 112.5 and becomes 112. At 75 % it is 337.5 and becomes 338,
  // and at 125 % it is 562.5 and becomes 562. Always rounding halves up or down would fail at
  // least one of these.
  for (auto [percent, size] : std::vector<std::pair<int, QSize>>{
           {25, {200, 112}}, {75, {600, 338}}, {125, {1000, 562}}, {240, {1920, 1080}}}) {
    canvas.set_zoom_percent(percent);
    EXPECT_EQ(canvas.size(), size) << percent;
    // The cached pixmap must be rebuilt at the new size along with the widget.
    EXPECT_EQ(canvas.cached_pixmap().size(), size) << percent;
  }
  expect_error([&] { canvas.set_zoom_percent(24); }, "zoom percent must be 25..400, got 24");
  expect_error([&] { canvas.set_zoom_percent(401); }, "zoom percent must be 25..400, got 401");
  // The refused values 24 and 401 leave the last valid zoom in place.
  EXPECT_EQ(canvas.zoom_percent(), 240);
  expect_error([&] { canvas.set_tool("lasso"); }, "unknown editor tool: lasso");
  // 512 is one above the widest stroke allowed, and 0.05 degrees is below the smallest snap angle.
  // The messages are compared as text, so a change of wording must be made here too.
  expect_error([&] { canvas.set_stroke_width(512); }, "轨迹 ROI 笔宽必须位于 1..511 DMD 像素");
  expect_error([&] { canvas.set_line_snap(true, 0.05); }, "直线吸附角度必须位于 0.1..180 度");
}

TEST(PatternCanvasModel, SelectionSignalsOnlyOnChangeAndGroupsSelectWhole) {
  CanvasFixture f({circle(200, 200, 20), circle(400, 200, 20), circle(600, 200, 20),
                   circle(800, 200, 20), circle(1000, 200, 20)});
  // Groups ROIs 1 to 3 and leaves 0 and 4 on their own. The log is made after this, so it holds
  // only what the selection calls send.
  for (int i : {1, 2, 3}) f.pattern->rois[std::size_t(i)]->group_id = "g";
  SignalLog log(f.canvas);

  // Nothing is selected yet, and an index past the end counts as no selection. Neither call
  // changes the state, so neither sends a signal.
  f.canvas.set_selected_index(7);  // outside the list
  f.canvas.set_selected_index(std::nullopt);
  EXPECT_TRUE(log.order.empty());

  f.canvas.set_selected_index(2);
  EXPECT_EQ(f.canvas.get_selected_index(), 2);
  // Selecting one member brings in its whole group, while the primary stays the index that was
  // asked for.
  EXPECT_EQ(f.canvas.get_selected_indices(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(log.order, (std::vector<std::string>{"selection_changed", "multi_selection_changed"}));

  f.canvas.set_selected_index(2);  // same primary, same set
  f.canvas.set_selected_indices({1, 2, 3}, 2);
  EXPECT_EQ(log.count("selection_changed"), 1);

  f.canvas.set_selected_indices({1, 2, 3}, 1);  // a new primary within the same set
  EXPECT_EQ(log.count("selection_changed"), 2);
  EXPECT_EQ(log.selection.back(), 1);

  // The set {1} first grows to its group {1, 2, 3}. The requested primary 0 is not in it, so the
  // largest member, 3, takes its place.
  f.canvas.set_selected_indices({1}, 0);  // primary outside: the largest member
  EXPECT_EQ(f.canvas.get_selected_index(), 3);
  // Indices outside the list, here 9 and -1, are dropped without an error, and the valid one is
  // kept.
  f.canvas.set_selected_indices({4, 9, -1});
  EXPECT_EQ(f.canvas.get_selected_indices(), (std::vector<int>{4}));
  f.canvas.clear_roi_selection();
  EXPECT_EQ(f.canvas.get_selected_index(), std::nullopt);
  // Clearing is reported too, as an empty list.
  EXPECT_EQ(log.multi.back(), std::vector<int>{});
}

TEST(PatternCanvasModel, DeletingAPolygonVertexKeepsThreeAndSelectsTheNext) {
  CanvasFixture f({polygon({{100, 100}, {300, 100}, {300, 300}, {100, 300}}),
                   polygon({{500, 100}, {700, 100}, {600, 300}})});
  SignalLog log(f.canvas);
  f.canvas.set_selected_index(0);
  f.canvas.set_selected_polygon_vertex_index(3);  // the last one
  EXPECT_TRUE(f.canvas.can_delete_selected_polygon_vertex());
  EXPECT_TRUE(f.canvas.delete_selected_polygon_vertex());
  EXPECT_EQ(f.pattern->rois[0]->param_map().at("vertices").as_list().size(), 3u);
  // Index 3 no longer exists after the deletion, so the selected vertex falls back to the new last
  // one, 2.
  EXPECT_EQ(f.canvas.selected_polygon_vertex_index(), 2);
  EXPECT_EQ(log.vertices.back(), 2);
  EXPECT_FALSE(f.canvas.can_delete_selected_polygon_vertex());
  // With three vertices left the query answers false, but the deletion itself throws instead of
  // returning false. A caller must ask first or handle the error.
  expect_error([&] { f.canvas.delete_selected_polygon_vertex(); }, "多边形至少需要保留 3 个顶点");

  // Puts the four vertices back, so that the lock is the only reason for the next refusal and not
  // the minimum of three.
  f.pattern->rois[0]->params = polygon({{100, 100}, {300, 100}, {300, 300}, {100, 300}})->params;
  f.pattern->rois[0]->locked = true;
  f.canvas.set_selected_index(0);
  f.canvas.set_selected_polygon_vertex_index(1);
  expect_error([&] { f.canvas.delete_selected_polygon_vertex(); },
               "当前多边形已锁定，不能删除顶点");

  f.pattern->rois[0]->locked = false;
  EXPECT_TRUE(f.canvas.delete_selected_polygon_vertex());  // a middle vertex: the next moves up
  // The index stays 1 but now names the vertex that was at 2, (300, 300). Repeated deletes
  // therefore walk forward through the outline.
  EXPECT_EQ(f.canvas.selected_polygon_vertex_index(), 1);
  EXPECT_EQ(f.pattern->rois[0]->param_map().at("vertices").as_list()[1],
            support::Value(List{300, 300}));
}

TEST(PatternCanvasModel, DuplicateMovesAwayFromTheEdgeKeepsGroupAndAppends) {
  // The first rectangle covers columns 1900..1919 and rows 1060..1079, right in the lower-right
  // corner, so there is no room to shift a copy further that way.
  CanvasFixture f({rect(1900, 1060, 20, 20, "corner"), circle(960, 540, 50), rect(10, 10, 5, 5)});
  f.pattern->rois[0]->group_id = "abc";
  f.pattern->rois[0]->locked = true;
  // The return value is the index of the copy, which goes to the end of the list and not next to
  // its source.
  EXPECT_EQ(f.canvas.duplicate_roi(0), 3);
  const ROI& copy = *f.pattern->rois[3];
  // The usual shift is +20 on both axes, as the circle shows below. Here it would leave the DMD,
  // so it turns to -20: 1900 becomes 1880 and 1060 becomes 1040.
  EXPECT_EQ(copy.param_map().at("x").as_int(), 1880);
  EXPECT_EQ(copy.param_map().at("y").as_int(), 1040);
  EXPECT_EQ(copy.name, "corner 副本");
  EXPECT_EQ(copy.group_id, "abc");
  // The lock is not copied, so the copy of a locked ROI can be moved at once.
  EXPECT_FALSE(copy.locked);
  EXPECT_EQ(f.canvas.get_selected_index(), 3);

  EXPECT_EQ(f.canvas.duplicate_roi(1), 4);
  EXPECT_EQ(f.pattern->rois[4]->param_map().at("cx").as_int(), 980);
  EXPECT_EQ(f.pattern->rois[4]->param_map().at("cy").as_int(), 560);
  // The source was given no name here, so the copy's name builds on its position, index 1 counted
  // from one.
  EXPECT_EQ(f.pattern->rois[4]->name, "ROI 2 副本");
  // Duplicating outside the list throws, unlike remove_roi, which ignores such an index.
  expect_error<IndexError>([&] { f.canvas.duplicate_roi(9); }, "ROI index out of range: 9");
}

TEST(PatternCanvasModel, RemovingAdjustsThePrimaryAndDropsTheRestOfTheSelection) {
  CanvasFixture f(
      {circle(100, 100, 10), circle(200, 100, 10), circle(300, 100, 10), circle(400, 100, 10)});
  // ROI 2 is the primary and is removed next. The other two are still in the list but must leave
  // the selection with it.
  f.canvas.set_selected_indices({1, 2, 3}, 2);
  SignalLog log(f.canvas);
  f.canvas.remove_roi(2);
  EXPECT_EQ(f.canvas.get_selected_index(), std::nullopt);
  EXPECT_TRUE(f.canvas.get_selected_indices().empty());
  // No selection signal is sent although the selection is gone. A listener that shows the
  // selection has to read it again on roi_changed.
  EXPECT_EQ(log.order, (std::vector<std::string>{"roi_changed", "history_changed"}));

  f.canvas.set_selected_index(2);
  f.canvas.remove_roi(0);
  // ROI 0 went away before the primary, so the index drops from 2 to 1 and still names the same
  // circle.
  EXPECT_EQ(f.canvas.get_selected_index(), 1);
  EXPECT_EQ(f.canvas.get_selected_indices(), std::vector<int>{1});
  f.canvas.remove_roi(9);  // outside: nothing
  EXPECT_EQ(f.pattern->rois.size(), 2u);
}

TEST(PatternCanvasModel, ListChangesDropTheLiveBooleanAndUndoDoesNotBringItBack) {
  CanvasFixture f({circle(500, 500, 100), circle(600, 500, 100)});
  // The polygon is drawn before the live boolean is switched on, so there is a list change in the
  // history to undo while it is active.
  f.canvas.set_tool("polygon");
  for (auto [x, y] : {std::pair{100, 100}, {200, 100}, {150, 200}}) dmd_click(f.canvas, x, y);
  ASSERT_TRUE(f.canvas.finish_polygon_drawing());
  f.canvas.set_selected_indices({0, 1});
  f.canvas.set_live_boolean("union");
  EXPECT_EQ(f.canvas.live_boolean_operation(), "union");  // appending kept it
  ASSERT_TRUE(f.canvas.undo());
  // Undo takes the polygon out of the list, and that change switches the live boolean off.
  EXPECT_EQ(f.canvas.live_boolean_operation(), "");
  ASSERT_TRUE(f.canvas.redo());
  // Redo brings back the polygon but not the live boolean, which is not part of the recorded step.
  EXPECT_EQ(f.canvas.live_boolean_operation(), "");
  EXPECT_EQ(f.pattern->rois.size(), 3u);
}

TEST(PatternCanvasModel, TheHistoryHoldsTwoHundredStepsAndANewStepClearsRedo) {
  CanvasFixture f({circle(100, 100, 10), circle(300, 100, 10)});
  // The calls alternate between moving ROI 0 down and ROI 1 up. Each swaps the two circles, so all
  // 201 are real changes, and the oldest step is dropped at the limit of 200.
  for (int i = 0; i < 201; ++i) f.canvas.reorder_roi(i % 2, i % 2 ? -1 : 1);
  EXPECT_EQ(f.canvas.command_stack().undo_count(), 200);
  EXPECT_TRUE(f.canvas.can_undo());
  ASSERT_TRUE(f.canvas.undo());
  EXPECT_TRUE(f.canvas.can_redo());
  f.canvas.duplicate_roi(0);
  // The undone reorder can no longer be redone once the duplicate has been recorded.
  EXPECT_FALSE(f.canvas.can_redo());
  f.canvas.clear_all();
  // Clearing empties the history as well as the list, so it cannot be undone.
  EXPECT_FALSE(f.canvas.can_undo());
  EXPECT_TRUE(f.pattern->rois.empty());
}

TEST(PatternCanvasModel, SwitchingPatternsResetsDraftsSelectionSetsAndHistory) {
  CanvasFixture f({circle(100, 100, 10), polygon({{10, 10}, {90, 10}, {50, 90}, {10, 90}})});
  // This and the following calls fill each kind of state that belongs to a pattern: selection,
  // vertex, hidden set, an undo step and a draft vertex.
  f.canvas.set_selected_index(1);
  f.canvas.set_selected_polygon_vertex_index(2);
  f.canvas.set_selected_rois_hidden(true);
  f.canvas.duplicate_roi(0);
  f.canvas.set_tool("polygon");
  dmd_click(f.canvas, 500, 500);
  SignalLog log(f.canvas);
  auto other = std::make_shared<Pattern>("Pattern 2");
  f.canvas.set_active_pattern(other);
  // Exactly these two signals are sent, in this order. The lost selection is not announced on its
  // own.
  EXPECT_EQ(log.order, (std::vector<std::string>{"polygon_draft_changed", "history_changed"}));
  EXPECT_EQ(f.canvas.get_active_pattern(), other);
  EXPECT_EQ(f.canvas.polygon_draft_vertex_count(), 0);
  EXPECT_FALSE(f.canvas.can_undo());
  f.canvas.set_active_pattern(f.pattern);
  // Going back to the first pattern does not bring back its hidden set, because the switch
  // discarded it and did not store it per pattern.
  EXPECT_TRUE(f.canvas.hidden_roi_indexes().empty());
  expect_error([&] { f.canvas.set_active_pattern(nullptr); }, "pattern must not be empty");
}

TEST(PatternCanvasModel, DesignAndUploadFramesDifferByTheOutputOrientation) {
  // The two shapes do not map onto each other under a half turn, so the rotated and unrotated
  // frames really differ.
  CanvasFixture f({rect(10, 20, 300, 100), circle(1500, 900, 60)});
  const Image design = f.canvas.get_pattern();
  EXPECT_EQ(design.mode(), support::ImageMode::Bit1);
  // Nothing has set an orientation yet, so this is the one a new canvas starts with. Only the
  // upload frame is turned; the design frame is not.
  EXPECT_EQ(f.canvas.output_orientation(), OutputOrientation::ROTATE_180);
  EXPECT_EQ(f.canvas.get_upload_pattern(),
            apply_output_orientation(design, OutputOrientation::ROTATE_180));
  f.canvas.set_output_orientation(QStringLiteral("original"));
  EXPECT_EQ(f.canvas.get_upload_pattern(), design);
  expect_error([&] { f.canvas.set_output_orientation(QStringLiteral("sideways")); },
               "不支持的全局投影方向: 'sideways'；允许值：original, flip_horizontal, "
               "flip_vertical, rotate_180");
  IntensityOutputConfig pwm;
  pwm.mode = IntensityOutputMode::TEMPORAL_PWM;
  f.canvas.set_intensity_output_config(pwm);
  // Temporal PWM needs gray levels, so the same design now comes out as an 8-bit image instead of
  // a 1-bit one.
  EXPECT_EQ(f.canvas.get_pattern().mode(), support::ImageMode::L);
  // Only 2, 4, 8 or 16 subframes are accepted, so 3 is refused.
  pwm.pwm_slots = 3;
  expect_error([&] { f.canvas.set_intensity_output_config(pwm); },
               "时间 PWM 子帧数必须是 2、4、8 或 16");
}

TEST(PatternCanvasModel, PolygonDraftFinishesFromThreeVertices) {
  CanvasFixture f({circle(100, 100, 10)});
  f.canvas.set_tool("polygon");
  SignalLog log(f.canvas);
  dmd_click(f.canvas, 500, 500);
  dmd_click(f.canvas, 900, 500);
  // Finishing with two vertices returns false and keeps the draft, so the next call still has a
  // vertex to take back.
  EXPECT_FALSE(f.canvas.finish_polygon_drawing());
  EXPECT_TRUE(f.canvas.undo_polygon_vertex());
  dmd_click(f.canvas, 900, 500);
  dmd_click(f.canvas, 700, 800);
  // Each change of the draft reports its new vertex count: two clicks, one undo, then two clicks.
  // The refused finish adds no entry.
  EXPECT_EQ(log.drafts, (std::vector<int>{1, 2, 1, 2, 3}));
  ASSERT_TRUE(f.canvas.finish_polygon_drawing());
  ASSERT_EQ(f.pattern->rois.size(), 2u);
  const ROI& made = *f.pattern->rois[1];
  // The name counts on from the one ROI already in the list.
  EXPECT_EQ(made.name, "ROI 2");
  EXPECT_EQ(made.shape, "polygon");
  EXPECT_EQ(log.drafts.back(), 0);
  // The signal carries the same ROI that the pattern holds, not an equal copy.
  EXPECT_EQ(log.added.back(), f.pattern->rois[1]);
  // The draft was used up by finishing, so there is nothing to cancel and the call returns false.
  EXPECT_FALSE(f.canvas.cancel_polygon_drawing());
}

// ---- Projected image ----

TEST(PatternCanvasModel, SourceTransformCommitsRecordOnlyRealChanges) {
  ImageFixture f;
  SignalLog log(f.canvas);
  // These are the values the image already has, so the call returns false and records nothing.
  gui::SourceTransformUpdate same{.x = 100, .y = 100, .width = 400, .height = 300};
  EXPECT_FALSE(f.canvas.update_source_transform(same));
  EXPECT_FALSE(f.canvas.can_undo());
  const Map before = f.pattern->source_transform_state();
  gui::SourceTransformUpdate away = same;
  // The image is 400 wide and the DMD ends at column 1919, so at x = 5000 they cannot meet. The
  // comparison below shows that a refused update leaves no field half written.
  away.x = 5000;
  expect_error([&] { f.canvas.update_source_transform(away); },
               "旋转后的投影图像必须与 DMD 工作区至少相交 1 个像素");
  EXPECT_EQ(f.pattern->source_transform_state(), before);
  gui::SourceTransformUpdate moved = same;
  moved.x = 150;
  moved.rotation_deg = 30.0;
  EXPECT_TRUE(f.canvas.update_source_transform(moved));
  EXPECT_EQ(f.pattern->source_x, 150);
  EXPECT_EQ(f.pattern->source_rotation_deg, 30.0);
  // The log has been running since the start of the test, so these two signals also prove that the
  // unchanged and the refused update sent none.
  EXPECT_EQ(log.order, (std::vector<std::string>{"source_transform_changed", "history_changed"}));
  EXPECT_TRUE(f.canvas.apply_source_preset("fit"));
  // The preset gives the same placement the second time, so it counts as no change.
  EXPECT_FALSE(f.canvas.apply_source_preset("fit"));
  EXPECT_EQ(f.pattern->source_transform_mode, "fit");

  Image paint(400, 300, support::ImageMode::Bit1);
  support::fill_rect(paint, 10, 10, 20, 20, 255);
  const auto mask = pm::_encode_bitmap_edit_mask(paint);
  EXPECT_TRUE(f.canvas.apply_source_pixel_edits(*mask, nullptr));
  // A mask of 40 x 30 does not fit the 400 x 300 image and must be refused, with the earlier mask
  // left in place.
  Image wrong(40, 30, support::ImageMode::Bit1);
  wrong.set(1, 1, 255);
  EXPECT_THROW(f.canvas.apply_source_pixel_edits(*pm::_encode_bitmap_edit_mask(wrong), nullptr),
               ValueError);
  EXPECT_EQ(f.pattern->source_pixel_paint_mask, support::Value(*mask));

  // This pattern has no projected image, so a preset is an error here and not just a false return.
  auto bare = std::make_shared<Pattern>("bare");
  f.canvas.set_active_pattern(bare);
  expect_error([&] { f.canvas.apply_source_preset("fit"); }, "当前图案没有投影图像");
}

// Every kind of recorded step undoes to the records before it and redoes to the records after it.
TEST(PatternCanvasModel, EveryStepKindUndoesAndRedoesToIdenticalRecords) {
  ImageFixture f;
  PatternCanvas& c = f.canvas;
  for (const ROIPtr& roi : {circle(300, 300, 40, "a"), rect(500, 500, 80, 60, "b"),
                            polygon({{900, 100}, {1000, 100}, {1000, 200}, {900, 200}}, "c"),
                            stroke({{1200, 700}, {1400, 760}}, 11, "line", "d")})
    f.pattern->rois.push_back(roi);
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  gui::ROIUpdate update{.name = "renamed", .params = Map{}, .gray_value = 40};
  // The steps run in this order on one pattern, each starting from the redone result of the one
  // before. Moving or adding one can change which ROI a later index names.
  const std::vector<Step> steps = {
      {"duplicate", [&] { c.duplicate_roi(1); }},
      {"reorder", [&] { c.reorder_roi(0, 1); }},
      {"remove", [&] { c.remove_roi(3); }},
      {"add_rois",
       [&] {
         // Two ROIs added in one call must make a single step, as the count check below demands.
         c.add_rois({*circle(700, 900, 30), *rect(10, 10, 20, 20)});
       }},
      {"bitmap components", [&] { c.add_bitmap_component_rois({*circle(200, 900, 25)}, 0, true); }},
      {"vertex delete",
       [&] {
         // The polygon is still at index 2 here: the reorder swapped only 0 and 1, and the removal
         // and additions took place behind it. It has four vertices, so one may go.
         c.set_selected_index(2);
         c.set_selected_polygon_vertex_index(1);
         c.delete_selected_polygon_vertex();
       }},
      {"update",
       [&] {
         // Read when the step runs, not when the table is built, because the reorder has since put
         // another ROI at index 0. The shape stays the same while the name and gray value change.
         update.params = f.pattern->rois[0]->param_map();
         c.update_roi(0, update);
       }},
      {"group",
       [&] {
         c.set_selected_indices({0, 1});
         c.group_selected_rois();
       }},
      {"ungroup",
       [&] {
         c.set_selected_indices({0, 1});  // undo and redo leave no selection
         c.ungroup_selected_rois();
       }},
      {"arrange",
       [&] {
         c.set_selected_indices({0, 1});
         c.arrange_selected_rois("align_top");
       }},
      {"lock",
       [&] {
         c.set_selected_indices({0, 1});
         c.set_selected_rois_locked(true);
       }},
      {"combine",
       [&] {
         // These two lie outside the pair that the step before has locked.
         c.set_selected_indices({3, 4});
         c.combine_selected_rois("union");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = records(*f.pattern);
    const Map source_before = f.pattern->source_transform_state();
    const std::int64_t count = c.command_stack().undo_count();
    step.act();
    // Each action must record exactly one step, so that one undo is enough. The selection calls
    // inside the actions must add none. The table is far shorter than the 200-step limit, so no
    // old step is dropped and the count can be trusted.
    ASSERT_EQ(c.command_stack().undo_count(), count + 1);
    const auto after = records(*f.pattern);
    const Map source_after = f.pattern->source_transform_state();
    ASSERT_TRUE(c.undo());
    EXPECT_EQ(records(*f.pattern), before);
    // The image state is compared as well as the ROI records, so a step that restored only one of
    // them would fail.
    EXPECT_EQ(f.pattern->source_transform_state(), source_before);
    ASSERT_TRUE(c.redo());
    EXPECT_EQ(records(*f.pattern), after);
    EXPECT_EQ(f.pattern->source_transform_state(), source_after);
  }
}

}  // namespace
}  // namespace dlpc900::testing
