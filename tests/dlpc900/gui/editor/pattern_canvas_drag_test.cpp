// The design canvas's handles and drags, driven by real mouse events at 240 % (one widget pixel
// per DMD pixel): resize, scale, vertex, rotation and move drags of ROIs, drags of the projected
// image, and the one undo step each drag leaves.
#include <gtest/gtest.h>

#include "canvas_test_support.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

QPoint handle_at(const PatternCanvas& canvas, const ROI& roi, const std::string& id) {
  for (const auto& [name, at] : canvas._handle_positions_widget(roi))
    if (name == id) return at;
  ADD_FAILURE() << "no handle " << id;
  return {};
}

QPoint source_handle_at(const PatternCanvas& canvas, const std::string& id) {
  for (const auto& [name, at] : canvas._source_handle_positions_widget())
    if (name == id) return at;
  ADD_FAILURE() << "no handle " << id;
  return {};
}

// The last drag left exactly one step, which undoes to `before` and redoes to what it made.
void expect_one_step(CanvasFixture& f, const std::vector<Map>& before, std::int64_t steps_before) {
  const std::vector<Map> after = records(*f.pattern);
  ASSERT_EQ(f.canvas.command_stack().undo_count(), steps_before + 1);
  ASSERT_TRUE(f.canvas.undo());
  EXPECT_EQ(records(*f.pattern), before);
  ASSERT_TRUE(f.canvas.redo());
  EXPECT_EQ(records(*f.pattern), after);
}

std::int64_t int_param(const ROI& roi, const char* key) { return roi.param_map().at(key).as_int(); }

struct HandleCase {
  const char* what;
  ROIPtr roi;
  std::string handle;
  std::pair<int, int> to;
  Map expected;  // the params after the drag; empty: unchanged, nothing recorded
};

TEST(PatternCanvasDrag, HandleDragsResizeWithinTheDMDAndRecordOneStep) {
  auto turned_rect = rect(800, 500, 200, 100);
  std::vector<HandleCase> cases = {
      {"circle at the edge grows no further",
       circle(5, 540, 3),
       "right",
       {100, 540},
       Map{{"cx", 5}, {"cy", 540}, {"radius", 5}}},
      {"circle at x 1 keeps radius 1", circle(1, 540, 1), "right", {60, 540}, {}},
      {"circle radius follows the pointer",
       circle(500, 500, 40),
       "top",
       {500, 430},
       Map{{"cx", 500}, {"cy", 500}, {"radius", 70}}},
      {"rect br past its origin",
       rect(100, 100, 50, 50),
       "br",
       {90, 90},
       Map{{"x", 100}, {"y", 100}, {"w", 2}, {"h", 2}}},
      {"rect tl",
       rect(100, 100, 50, 50),
       "tl",
       {80, 70},
       Map{{"x", 80}, {"y", 70}, {"w", 70}, {"h", 80}}},
      {"rect br at the DMD edge",
       rect(1800, 1000, 50, 50),
       "br",
       {1919, 1079},
       Map{{"x", 1800}, {"y", 1000}, {"w", 119}, {"h", 79}}},
      {"polygon vertex",
       polygon({{300, 300}, {500, 300}, {400, 500}}),
       "vertex:2",
       {420, 640},
       Map{{"vertices", List{List{300, 300}, List{500, 300}, List{420, 640}}}}},
  };
  for (HandleCase& c : cases) {
    SCOPED_TRACE(c.what);
    CanvasFixture f({c.roi}, 240);
    f.canvas.set_tool("select");
    f.canvas.set_selected_index(0);
    const auto before = records(*f.pattern);
    SignalLog log(f.canvas);
    drag_path(f.canvas, handle_at(f.canvas, *c.roi, c.handle),
              {widget_at(f.canvas, c.to.first, c.to.second)});
    EXPECT_EQ(f.canvas.get_selected_indices(), std::vector<int>{0});  // never changed by a handle
    if (c.expected.empty()) {
      EXPECT_EQ(records(*f.pattern), before);
      EXPECT_FALSE(f.canvas.can_undo());
      continue;
    }
    EXPECT_EQ(c.roi->param_map(), c.expected);
    EXPECT_EQ(log.count("roi_changed"), 1);
    expect_one_step(f, before, 0);
  }
}

TEST(PatternCanvasDrag, PolygonScaleStopsJustInsideTheDMD) {
  auto tri = polygon({{1500, 700}, {1700, 700}, {1600, 900}});
  CanvasFixture f({tri}, 240);
  f.canvas.set_tool("select");
  f.canvas.set_selected_index(0);
  const auto before = records(*f.pattern);
  QTest::mousePress(&f.canvas, Qt::LeftButton, {}, handle_at(f.canvas, *tri, "scale:br"));
  for (int x : {1750, 1850, 1919}) drag_to(f.canvas, widget_at(f.canvas, x, 1079));
  QTest::mouseRelease(&f.canvas, Qt::LeftButton, {}, widget_at(f.canvas, 1919, 1079));
  std::int64_t max_x = 0, max_y = 0;
  for (const auto& v : tri->param_map().at("vertices").as_list()) {
    max_x = std::max(max_x, v.as_list()[0].as_int());
    max_y = std::max(max_y, v.as_list()[1].as_int());
  }
  EXPECT_LE(max_x, 1919);
  EXPECT_LE(max_y, 1079);
  EXPECT_GE(std::max(max_x - 1900, max_y - 1060), 0);  // it did grow up to an edge
  ROI(*tri).validate();
  expect_one_step(f, before, 0);
}

// Rotation reads the modifiers of each move: Shift snaps to 15 degrees, Shift+Ctrl to 45.
TEST(PatternCanvasDrag, RotationSnapsNormalisesAndRecordsOnlyAChange) {
  auto box = rect(800, 400, 200, 100);
  CanvasFixture f({box}, 240);
  PatternCanvas& c = f.canvas;
  c.set_tool("select");
  c.set_selected_index(0);
  const pm::PointF centre = box->rotation_center();
  auto at_angle = [&](double degrees) {
    const double a = degrees * M_PI / 180.0;
    return widget_at(c, int(std::lround(centre.x + 150 * std::cos(a))),
                     int(std::lround(centre.y + 150 * std::sin(a))));
  };
  struct Case {
    double pointer_deg;
    Qt::KeyboardModifiers modifiers;
    double expected;
    double tolerance;
  };
  // The handle sits straight above the centre, at -90 degrees.
  for (const Case& k : std::vector<Case>{{-100, {}, 350, 1.0},
                                         {-90 + 37, Qt::ShiftModifier, 30, 0},
                                         {-90 + 37, Qt::ShiftModifier | Qt::ControlModifier, 45, 0},
                                         {-100, Qt::ShiftModifier, 345, 0},
                                         {-90 + 100, Qt::ShiftModifier, 105, 0}}) {
    SCOPED_TRACE(k.pointer_deg);
    box->rotation_deg = 0.0;
    const QPoint handle = handle_at(c, *box, "rotate");
    QTest::mousePress(&c, Qt::LeftButton, {}, handle);
    drag_to(c, at_angle(k.pointer_deg), k.modifiers);
    QTest::mouseRelease(&c, Qt::LeftButton, {}, at_angle(k.pointer_deg));
    EXPECT_NEAR(box->rotation_deg, k.expected, k.tolerance);
  }
  const auto before = records(*f.pattern);
  const std::int64_t steps = c.command_stack().undo_count();
  const QPoint handle = handle_at(c, *box, "rotate");
  drag_path(c, handle, {at_angle(0), at_angle(60), handle});  // back to the start: nothing
  EXPECT_EQ(records(*f.pattern), before);
  EXPECT_EQ(c.command_stack().undo_count(), steps);
  drag_path(c, handle_at(c, *box, "rotate"), {at_angle(-45)});
  expect_one_step(f, before, steps);
}

// Turning or reshaping a rotated ROI never carries it off the DMD: such steps are dropped.
TEST(PatternCanvasDrag, RotatedStepsThatWouldLeaveTheDMDAreDropped) {
  auto bar = rect(100, 1040, 600, 30);
  auto turned = rect(1600, 400, 250, 100);
  turned->rotation_deg = 30.0;
  auto tri = polygon({{1700, 800}, {1850, 820}, {1780, 950}});
  tri->rotation_deg = 20.0;
  CanvasFixture f({bar, turned, tri}, 240);
  PatternCanvas& c = f.canvas;
  c.set_tool("select");
  const auto before = records(*f.pattern);

  c.set_selected_index(0);
  drag_path(c, handle_at(c, *bar, "rotate"), {widget_at(c, 700, 1054), widget_at(c, 1000, 800)});
  c.set_selected_index(1);
  drag_path(c, handle_at(c, *turned, "br"), {widget_at(c, 1919, 1079)});
  c.set_selected_index(2);
  drag_path(c, handle_at(c, *tri, "vertex:1"), {widget_at(c, 1919, 1079)});
  for (const ROIPtr& roi : f.pattern->rois) ROI(*roi).validate();
  EXPECT_EQ(records(*f.pattern)[0], before[0]);
  EXPECT_EQ(records(*f.pattern)[1], before[1]);

  // A valid vertex step of a rotated polygon is kept: the pointer in its unrotated frame.
  const auto kept = records(*f.pattern);
  const std::int64_t steps = c.command_stack().undo_count();
  drag_path(c, handle_at(c, *tri, "vertex:1"), {widget_at(c, 1820, 860)});
  EXPECT_NE(records(*f.pattern), kept);
  ROI(*tri).validate();
  expect_one_step(f, kept, steps);
}

TEST(PatternCanvasDrag, MovesStopAtTheEdgeAndFollowThePointerBack) {
  auto disc = circle(100, 540, 50);
  CanvasFixture f({disc, rect(600, 500, 100, 100), rect(900, 500, 100, 100)}, 240);
  PatternCanvas& c = f.canvas;
  c.set_tool("select");
  const auto before = records(*f.pattern);
  QTest::mousePress(&c, Qt::LeftButton, {}, widget_at(c, 100, 540));
  drag_to(c, widget_at(c, 10, 540));
  EXPECT_EQ(int_param(*disc, "cx"), 50);
  drag_to(c, widget_at(c, 20, 545));  // turning back moves it at once
  EXPECT_EQ(int_param(*disc, "cx"), 60);
  EXPECT_EQ(int_param(*disc, "cy"), 545);
  QTest::mouseRelease(&c, Qt::LeftButton, {}, widget_at(c, 20, 545));
  expect_one_step(f, before, 0);

  // There and back again records nothing.
  const auto moved = records(*f.pattern);
  drag_path(c, widget_at(c, 650, 550), {widget_at(c, 660, 550), widget_at(c, 650, 550)});
  EXPECT_EQ(records(*f.pattern), moved);
  EXPECT_EQ(c.command_stack().undo_count(), 1);

  // A multi-selection keeps its shape at the edge: the most restrictive ROI limits them all.
  c.set_selected_indices({1, 2}, 2);
  drag_path(c, widget_at(c, 950, 550), {widget_at(c, 950, 1079)});
  EXPECT_EQ(int_param(*f.pattern->rois[1], "y"), 980);
  EXPECT_EQ(int_param(*f.pattern->rois[2], "y"), 980);
  expect_one_step(f, moved, 1);
}

// ---- Projected image ----

TEST(PatternCanvasDrag, TheProjectedImageMovesResizesAndTurnsByItsHandles) {
  ImageFixture f(240);
  PatternCanvas& c = f.canvas;
  pm::Pattern& p = *f.pattern;
  c.set_tool("source");
  const Map start = p.source_transform_state();

  // Aspect locked (the default): "r" to width 200 gives height 150 about the same centre.
  drag_path(c, source_handle_at(c, "r"), {widget_at(c, 299, 250)});
  EXPECT_EQ((std::array{p.source_x, p.source_y, p.source_width, p.source_height}),
            (std::array<std::int64_t, 4>{100, 175, 200, 150}));
  ASSERT_EQ(c.command_stack().undo_count(), 1);
  ASSERT_TRUE(c.undo());
  EXPECT_EQ(p.source_transform_state(), start);
  ASSERT_TRUE(c.redo());
  ASSERT_TRUE(c.undo());

  // A press inside the turned image but outside its unturned rectangle still moves it, and an
  // explicit pivot moves with it by exactly the drag.
  gui::SourceTransformUpdate turned{.x = 100, .y = 100, .width = 400, .height = 300};
  turned.rotation_deg = 30.0;
  turned.rotation_center_x = 300.0;
  turned.rotation_center_y = 250.0;
  ASSERT_TRUE(c.update_source_transform(turned));
  const auto corners = p.source_transformed_vertices();
  std::optional<pm::IntPoint> grip;
  for (const pm::PointF& corner : corners) {
    const pm::IntPoint q{std::lround(300 + 0.9 * (corner.x - 300)),
                         std::lround(250 + 0.9 * (corner.y - 250))};
    if (q.x < 100 || q.x > 499 || q.y < 100 || q.y > 399) grip = q;
  }
  ASSERT_TRUE(grip);
  SignalLog log(c);
  drag_path(c, widget_at(c, int(grip->x), int(grip->y)),
            {widget_at(c, int(grip->x) + 30, int(grip->y) + 10)});
  EXPECT_EQ(p.source_x, 130);
  EXPECT_EQ(p.source_y, 110);
  EXPECT_EQ(p.source_rotation_center_x, 330.0);
  EXPECT_EQ(p.source_rotation_center_y, 260.0);
  EXPECT_EQ(log.order, (std::vector<std::string>{"source_transform_changed", "history_changed"}));
  save_screenshot(c, "canvas_projected_image_handles");

  // Turning with Shift snaps; a locked layer does not move.
  const std::int64_t steps = c.command_stack().undo_count();
  QTest::mousePress(&c, Qt::LeftButton, {}, source_handle_at(c, "rotate"));
  const pm::PointF pivot = p.source_rotation_center();
  drag_to(c, widget_at(c, int(pivot.x) + 200, int(pivot.y) + 20), Qt::ShiftModifier);
  QTest::mouseRelease(&c, Qt::LeftButton, {}, widget_at(c, int(pivot.x) + 200, int(pivot.y)));
  EXPECT_EQ(std::fmod(p.source_rotation_deg, 15.0), 0.0);
  EXPECT_NE(p.source_rotation_deg, 30.0);
  EXPECT_EQ(c.command_stack().undo_count(), steps + 1);

  p.image_layers[std::size_t(p.active_image_layer_index())].locked = true;
  const Map locked = p.source_transform_state();
  drag_path(c, widget_at(c, 300, 250), {widget_at(c, 400, 300)});
  EXPECT_EQ(p.source_transform_state(), locked);
}

// Moving the image is clamped so that one column and one row stay on the DMD.
TEST(PatternCanvasDrag, TheProjectedImageKeepsAVisiblePixel) {
  ImageFixture f(240);
  f.canvas.set_tool("source");
  // QTest reads the point (0, 0) as "the widget's centre", so this move is sent by hand.
  QTest::mousePress(&f.canvas, Qt::LeftButton, {}, widget_at(f.canvas, 300, 250));
  drag_to(f.canvas, QPoint(-50, -50));
  QTest::mouseRelease(&f.canvas, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(f.pattern->source_x, -200);  // the pointer stops at the DMD corner
  EXPECT_EQ(f.pattern->source_y, -150);
  EXPECT_EQ(gui::source_position_with_visible_pixel(-900, 2000, 400, 300),
            (std::pair<std::int64_t, std::int64_t>{-399, 1079}));
  // Resizes with a free aspect, and the 32767 cap.
  EXPECT_EQ(gui::source_resize_rect("tl", {50, 80}, {100, 100, 400, 300}, false),
            (pm::SourceRect{50, 80, 450, 320}));
  EXPECT_EQ(gui::source_resize_rect("l", {600, 80}, {100, 100, 400, 300}, false),
            (pm::SourceRect{498, 100, 2, 300}));
  EXPECT_EQ(gui::source_resize_rect("br", {1000, 400}, {100, 100, 400, 300}, true),
            (pm::SourceRect{100, 100, 901, 676}));
  EXPECT_EQ(gui::source_resize_rect("b", {0, 30000}, {0, 0, 32000, 100}, true),
            (pm::SourceRect{-4784160, 0, 32767, 102}));
}

}  // namespace
}  // namespace dlpc900::testing
