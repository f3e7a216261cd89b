// The design canvas's pointer and key handling, driven by real mouse and key events: drawing with
// every tool at two zooms, click cycling, additive selection, moves, keys and finish requests.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "canvas_test_support.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

// Widens the recorded integer DMD points to the floating-point type that pm::_stroke_roi_params
// takes. Order and repeats are kept, so a test must drop repeated samples itself before calling
// it.
std::vector<pm::PointF> centreline(const std::vector<pm::IntPoint>& points) {
  std::vector<pm::PointF> out;
  for (const pm::IntPoint& p : points) out.push_back({double(p.x), double(p.y)});
  return out;
}

// Comparing the whole map, not single entries, also fails a shape that carries an extra or a
// missing parameter.
Map params_of(const ROI& roi) { return roi.param_map(); }

// Every drawing tool at 240 % (one widget pixel per DMD pixel) and at 100 % (about 2.4 DMD
// pixels per widget pixel) makes the model's record of the mapped points.
TEST(PatternCanvasInput, DrawingToolsRecordTheModelsShapesForTheMappedPoints) {
  for (int zoom : {240, 100}) {
    SCOPED_TRACE(zoom);
    // A new fixture for each zoom starts with no ROIs and no history, which the absolute counts
    // further down rely on.
    CanvasFixture f({}, zoom);
    PatternCanvas& c = f.canvas;
    SignalLog log(c);
    // Expected values go through the canvas's own mapping. At 100 % a widget pixel spans about 2.4
    // DMD pixels, so the nominal 400 or 700 may not come back exactly. The test therefore checks
    // which shape is made from the mapped points, not the mapping itself.
    auto dmd = [&](QPoint w) { return c._widget_to_dmd(QPointF(w)); };
    const QPoint a = c._dmd_to_widget(400, 300), b = c._dmd_to_widget(700, 520);

    c.set_tool("rect");
    drag_path(c, b, {a});  // dragged up-left: normalised
    ASSERT_EQ(f.pattern->rois.size(), 1u);
    const pm::IntPoint pa = dmd(a), pb = dmd(b);
    // The lower-right point is an exclusive edge, so width and height are plain differences. At
    // 240 % the drag between (400, 300) and (700, 520) gives w = 300 and h = 220, with no pixel
    // added.
    EXPECT_EQ(params_of(*f.pattern->rois[0]),
              (Map{{"x", pa.x}, {"y", pa.y}, {"w", pb.x - pa.x}, {"h", pb.y - pa.y}}));
    EXPECT_EQ(f.pattern->rois[0]->name, "ROI 1");

    c.set_tool("circle");
    const QPoint centre = c._dmd_to_widget(1200, 500), rim = c._dmd_to_widget(1300, 560);
    drag_path(c, centre, {rim});
    ASSERT_EQ(f.pattern->rois.size(), 2u);
    const pm::IntPoint pc = dmd(centre), pr = dmd(rim);
    // The radius is cut to an integer, not rounded. At 240 % the offsets are 100 and 60, the
    // distance is 116.6 and the radius is 116.
    const auto radius = std::int64_t(std::hypot(double(pr.x - pc.x), double(pr.y - pc.y)));
    EXPECT_EQ(params_of(*f.pattern->rois[1]),
              (Map{{"cx", pc.x}, {"cy", pc.y}, {"radius", radius}}));

    c.set_tool("polygon");
    std::vector<pm::IntPoint> clicked;
    for (auto [x, y] : {std::pair{100, 700}, {400, 720}, {300, 1000}}) {
      const QPoint w = c._dmd_to_widget(x, y);
      QTest::mouseClick(&c, Qt::LeftButton, {}, w);
      clicked.push_back(dmd(w));
    }
    // The real sequence of a double-click: its second press arrives as the double-click event.
    const QPoint last = c._dmd_to_widget(300, 1000);
    send_mouse(c, QEvent::MouseButtonDblClick, last, Qt::LeftButton, Qt::LeftButton);
    send_mouse(c, QEvent::MouseButtonRelease, last, Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(f.pattern->rois.size(), 3u);
    // The vertices are stored as [x, y] pairs in click order. The double-click that closes the
    // shape lands on the third vertex and must not add a fourth.
    support::List vertices;
    for (const pm::IntPoint& p : clicked) vertices.push_back(List{p.x, p.y});
    EXPECT_EQ(params_of(*f.pattern->rois[2]), (Map{{"vertices", vertices}}));

    c.set_tool("line");
    const QPoint l0 = c._dmd_to_widget(900, 800), l1 = c._dmd_to_widget(1400, 950);
    drag_path(c, l0, {l1});
    ASSERT_EQ(f.pattern->rois.size(), 4u);
    // The width 15 is the one in force until set_stroke_width(9) is called for the freehand
    // stroke. The line and point tools both use it.
    EXPECT_EQ(params_of(*f.pattern->rois[3]),
              pm::_stroke_roi_params(centreline({dmd(l0), dmd(l1)}), 15, "line"));

    c.set_tool("point");
    const QPoint dot = c._dmd_to_widget(1700, 200);
    drag_path(c, dot, {c._dmd_to_widget(1750, 260)});  // the release position is ignored
    ASSERT_EQ(f.pattern->rois.size(), 5u);
    EXPECT_EQ(params_of(*f.pattern->rois[4]),
              pm::_stroke_roi_params(centreline({dmd(dot)}), 15, "point"));

    c.set_tool("freehand");
    c.set_stroke_width(9);
    std::vector<QPoint> path;
    // The samples are 15 DMD pixels apart in x, which is about 6 widget pixels at 100 %.
    // Neighbouring samples therefore stay distinct at both zooms.
    for (int i = 1; i <= 40; ++i)
      path.push_back(c._dmd_to_widget(1000 + 15 * i, 200 + int(80 * std::sin(i / 5.0))));
    path.push_back(path.back());  // a repeated position adds no sample
    const QPoint start = c._dmd_to_widget(1000, 200);
    drag_path(c, start, path);
    std::vector<pm::IntPoint> recorded{dmd(start)};
    // A sample is dropped only when it maps to the same DMD point as the one recorded just before
    // it. Coming back later to an earlier point would still be recorded.
    for (const QPoint& p : path)
      if (!(dmd(p) == recorded.back())) recorded.push_back(dmd(p));
    ASSERT_EQ(f.pattern->rois.size(), 6u);
    EXPECT_EQ(params_of(*f.pattern->rois[5]),
              pm::_stroke_roi_params(centreline(recorded), 9, "freehand"));

    // Each finished shape sends one roi_added and makes one undo step. The single polygon clicks
    // make no steps of their own, otherwise the undo count would exceed 6.
    EXPECT_EQ(log.count("roi_added"), 6);
    EXPECT_EQ(c.command_stack().undo_count(), 6);
    if (zoom == 240) save_screenshot(c, "canvas_drawn_shapes");
  }
}

// Gestures that make nothing: clicks, too-small shapes, zero-length lines.
TEST(PatternCanvasInput, ClicksAndDegenerateGesturesCreateNothing) {
  CanvasFixture f({}, 240);
  // The press and release points are in DMD pixels. The fixture is at 240 %, so they reach the
  // canvas without rounding.
  struct Case {
    const char* tool;
    std::pair<int, int> from, to;
  };
  // The second circle has a distance of 1.41, which is cut to radius 1 and refused. For the
  // rectangles one thin side is enough: a height of 200 does not save a width of 0 or 1.
  for (const Case& c : std::vector<Case>{{"circle", {500, 500}, {500, 500}},
                                         {"circle", {500, 500}, {501, 501}},  // radius 1
                                         {"rect", {500, 500}, {500, 500}},
                                         {"rect", {100, 100}, {100, 300}},  // width 0
                                         {"rect", {100, 100}, {101, 300}},  // width 1
                                         {"line", {300, 300}, {300, 300}}}) {
    f.canvas.set_tool(c.tool);
    dmd_drag(f.canvas, c.from, c.to);
    // The cases share one pattern, so a shape wrongly made by one case also fails those after it.
    // The first failure reported is the one to look at.
    EXPECT_TRUE(f.pattern->rois.empty()) << c.tool << " " << c.to.first;
  }
  // A refused gesture must not leave an empty step in the history either.
  EXPECT_FALSE(f.canvas.can_undo());
  f.canvas.set_tool("rect");
  dmd_drag(f.canvas, {100, 100}, {300, 300});  // covers columns 100..299
  EXPECT_EQ(params_of(*f.pattern->rois[0]), (Map{{"x", 100}, {"y", 100}, {"w", 200}, {"h", 200}}));
  f.canvas.set_tool("circle");
  dmd_drag(f.canvas, {10, 540}, {60, 540});  // the disc stays on the DMD
  // The drag is 50 pixels long, but the centre is only 10 pixels from the left edge, so the radius
  // is limited to 10 instead of the shape being refused.
  EXPECT_EQ(params_of(*f.pattern->rois[1]).at("radius"), support::Value(10));
}

TEST(PatternCanvasInput, LineSnappingFollowsTheReleaseModifiers) {
  CanvasFixture f({}, 240);
  PatternCanvas& c = f.canvas;
  c.set_tool("line");
  // Reads the end point back from the stored path of the newest ROI, so the check covers what was
  // recorded and not a preview.
  auto end_of_last = [&] {
    const auto points = f.pattern->rois.back()->path_points();
    return std::pair{int(std::lround(points.back().x)), int(std::lround(points.back().y))};
  };
  struct Case {
    bool snap;
    Qt::KeyboardModifiers modifiers;
    std::pair<int, int> to, expected;
  };
  // Direction 26.6 degrees: 45 degree steps give 0, 15 degree steps give 30.
  const double length = std::hypot(200.0, 100.0);
  // Snapping turns the drag but keeps its length. With length 223.6 at 30 degrees the offsets are
  // 193.6 and 111.8, so the end is (294, 212).
  const std::pair<int, int> thirty{100 + int(std::lround(length * std::cos(M_PI / 6))),
                                   100 + int(std::lround(length * std::sin(M_PI / 6)))};
  // The first drag points 5.7 degrees off the axis and snaps to 0, and Alt switches that off.
  // Shift snaps in 15 degree steps even with snapping disabled. With Shift and Ctrl together the
  // 26.6 degree drag goes to 45 degrees, the nearest multiple: 223.6 * 0.7071 = 158, so the end is
  // (258, 258).
  for (const Case& k :
       std::vector<Case>{{true, {}, {200, 110}, {200, 100}},
                         {true, Qt::AltModifier, {200, 110}, {200, 110}},
                         {false, {}, {300, 200}, {300, 200}},
                         {false, Qt::ShiftModifier, {300, 200}, thirty},
                         {true, Qt::ShiftModifier | Qt::ControlModifier, {300, 200}, {258, 258}}}) {
    // The 45 degree step is passed in every case, also where snapping is off. The Shift case still
    // ends at 30 degrees, so its finer step does not come from this setting.
    c.set_line_snap(k.snap, 45.0);
    drag_path(c, widget_at(c, 100, 100), {widget_at(c, k.to.first, k.to.second)}, k.modifiers);
    const auto [x, y] = end_of_last();
    // One pixel of tolerance covers the rounding of the snapped end point.
    EXPECT_NEAR(x, k.expected.first, 1) << k.snap << " " << k.modifiers;
    EXPECT_NEAR(y, k.expected.second, 1) << k.snap << " " << k.modifiers;
  }
}

TEST(PatternCanvasInput, AFreehandStrokeKeepsItsFirstTenThousandPoints) {
  CanvasFixture f({}, 240);
  PatternCanvas& c = f.canvas;
  c.set_tool("freehand");
  c.set_stroke_width(3);
  std::vector<pm::IntPoint> points;
  QTest::mousePress(&c, Qt::LeftButton, {}, widget_at(c, 100, 100));
  points.push_back({100, 100});
  // Together with the press this offers 10010 positions, more than the cap, so the last ones must
  // be dropped.
  for (int i = 1; i < 10010; ++i) {
    const int row = i / 1500, col = i % 1500;
    // The path runs in rows of 1500 samples, left to right on even rows and back on odd ones, so
    // it stays on the DMD without long jumps. Sample 1499 is (1599, 100), sample 1500 is (1599,
    // 130) and sample 1501 is (1598, 120). No sample equals the one before it.
    const pm::IntPoint p{100 + (row % 2 ? 1499 - col : col), 100 + 20 * row + (col ? 0 : 10)};
    drag_to(c, widget_at(c, int(p.x), int(p.y)));
    // The expected list follows the same two rules as the canvas: stop at the cap, and skip a
    // repeat of the last point.
    if (points.size() < std::size_t(pm::MAX_FREEHAND_POINTS) && !(points.back() == p))
      points.push_back(p);
  }
  // The release is far from the path. Once the stroke is full, this position must not be added or
  // replace the last point.
  QTest::mouseRelease(&c, Qt::LeftButton, {}, widget_at(c, 50, 50));
  ASSERT_EQ(f.pattern->rois.size(), 1u);
  // Checks the test's own list: if it stayed below the cap, the comparison that follows would
  // prove nothing about it.
  EXPECT_EQ(std::ssize(points), pm::MAX_FREEHAND_POINTS);
  EXPECT_EQ(params_of(*f.pattern->rois[0]),
            pm::_stroke_roi_params(centreline(points), 3, "freehand"));
}

TEST(PatternCanvasInput, RepeatedClicksCycleDownThroughStackedROIs) {
  // With radius 80 and centres 10 pixels apart, the clicks near (500, 500) lie inside all three
  // discs. The highest index is on top and is picked first.
  CanvasFixture f({circle(500, 500, 80), circle(510, 500, 80), circle(520, 500, 80)}, 240);
  f.canvas.set_tool("select");
  std::vector<std::optional<int>> picked;
  // Nearness is measured from the first click, not from the previous one. The last two clicks are
  // about 7 pixels apart, but (504, 500) is 4 from the anchor, so the cycle goes on and wraps from
  // 0 to 2.
  for (auto [x, y] : {std::pair{500, 500}, {503, 502}, {497, 499}, {504, 500}}) {
    dmd_click(f.canvas, x, y);
    picked.push_back(f.canvas.get_selected_index());
  }
  EXPECT_EQ(picked, (std::vector<std::optional<int>>{2, 1, 0, 2}));
  dmd_click(f.canvas, 500, 500);  // -> 1
  dmd_click(f.canvas, 505, 500);  // 5 pixels from the anchor: a new cycle
  // A continued cycle would have gone from 1 to 0. Getting 2 shows that it started again at the
  // top.
  EXPECT_EQ(f.canvas.get_selected_index(), 2);
  dmd_click(f.canvas, 1500, 900);  // empty: clears
  EXPECT_EQ(f.canvas.get_selected_index(), std::nullopt);
  EXPECT_FALSE(f.canvas.can_undo());  // clicks record nothing

  // The second click of a double-click does not cycle.
  dmd_click(f.canvas, 500, 500);
  send_mouse(f.canvas, QEvent::MouseButtonDblClick, widget_at(f.canvas, 500, 500), Qt::LeftButton,
             Qt::LeftButton);
  send_mouse(f.canvas, QEvent::MouseButtonRelease, widget_at(f.canvas, 500, 500), Qt::LeftButton,
             Qt::NoButton);
  // The empty click cleared the selection, so the first press picks 2. Had the double-click event
  // cycled, the result would be 1.
  EXPECT_EQ(f.canvas.get_selected_index(), 2);
  // Hidden and disabled ROIs are not hit.
  f.canvas.set_selected_rois_hidden(true);
  // ROI 2 was the selected one and is now hidden. Disabling ROI 1 as well leaves ROI 0 as the only
  // disc that can be hit.
  f.pattern->rois[1]->enabled = false;
  dmd_click(f.canvas, 500, 500);
  EXPECT_EQ(f.canvas.get_selected_index(), 0);
}

TEST(PatternCanvasInput, AdditiveClicksToggleWholeGroupsAndLockedROIsDoNotMove) {
  CanvasFixture f(
      {circle(200, 200, 50), circle(400, 200, 50), circle(600, 200, 50), circle(800, 200, 50)},
      240);
  // Group and lock are written straight into the records, not through the canvas, so they add no
  // undo step and the later can_undo() check stays meaningful.
  f.pattern->rois[1]->group_id = f.pattern->rois[2]->group_id = "g";
  f.pattern->rois[3]->locked = true;
  PatternCanvas& c = f.canvas;
  c.set_tool("select");
  dmd_click(c, 200, 200);
  dmd_click(c, 400, 200, Qt::ControlModifier);
  // The Ctrl+click hit only ROI 1, but its group partner ROI 2 joins too. The clicked ROI becomes
  // the primary, not the first of the set.
  EXPECT_EQ(c.get_selected_indices(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(c.get_selected_index(), 1);
  dmd_click(c, 600, 200, Qt::ShiftModifier);  // every member selected: the group leaves
  EXPECT_EQ(c.get_selected_indices(), std::vector<int>{0});

  // A click on a member of a multi-selection keeps it and makes the member primary.
  c.set_selected_indices({0, 1, 2});
  dmd_click(c, 200, 200);
  EXPECT_EQ(c.get_selected_indices(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(c.get_selected_index(), 0);

  // One snapshot serves both refused drags, so any change to any ROI record by either of them
  // shows up.
  const auto before = records(*f.pattern);
  dmd_drag(c, {800, 200}, {900, 300});  // locked: selected, not moved
  EXPECT_EQ(c.get_selected_index(), 3);
  // Adds the unlocked ROI 0 to the locked ROI 3. The next drag starts on the unlocked one, yet the
  // lock must still hold back the whole selection.
  dmd_click(c, 200, 200, Qt::ControlModifier);
  dmd_drag(c, {200, 200}, {250, 250});  // a selection with a locked ROI does not move
  EXPECT_EQ(records(*f.pattern), before);
  EXPECT_FALSE(c.can_undo());

  c.set_selected_indices({0, 1, 2}, 0);
  dmd_drag(c, {200, 200}, {230, 210});  // the group moves together, one step
  // The press is on ROI 0, but the offset (30, 10) applies to every selected ROI, so ROI 2 goes
  // from 600 to 630.
  EXPECT_EQ(params_of(*f.pattern->rois[2]).at("cx"), support::Value(630));
  // The count is 1 in total: selecting, toggling and the refused drags before this recorded
  // nothing.
  ASSERT_EQ(c.command_stack().undo_count(), 1);
  EXPECT_EQ(c.command_stack().peek_undo()->label(), "整体移动 3 个 ROI");
}

TEST(PatternCanvasInput, KeysAndRightClicksByTool) {
  CanvasFixture f({circle(300, 300, 50), circle(500, 300, 50), circle(700, 300, 50)}, 240);
  PatternCanvas& c = f.canvas;
  struct Case {
    const char* tool;
    std::function<void()> act;
    const char* signal;  // nullptr: none
  };
  // Returns an action to run later, after the case has chosen its tool. The key is captured by
  // value because the parameter is gone by then.
  auto key = [&](int k) { return [&c, k] { QTest::keyClick(&c, Qt::Key(k)); }; };
  // The point (900, 900) is away from all three circles, so the right-click does not land on an
  // ROI.
  auto right = [&] { QTest::mouseClick(&c, Qt::RightButton, {}, widget_at(c, 900, 900)); };
  std::vector<Case> cases;
  for (const char* tool : {"line", "rect", "point", "circle", "polygon", "region_fill"}) {
    cases.push_back({tool, key(Qt::Key_Escape), "drawing_finish_requested"});
    cases.push_back({tool, right, "drawing_finish_requested"});
  }
  cases.push_back({"freehand", key(Qt::Key_Escape), "freehand_finish_requested"});
  cases.push_back({"freehand", right, "freehand_finish_requested"});
  cases.push_back({"region_fill", key(Qt::Key_Return), "drawing_finish_requested"});
  cases.push_back({"region_fill", key(Qt::Key_Enter), "drawing_finish_requested"});
  cases.push_back({"select", key(Qt::Key_Escape), nullptr});
  cases.push_back({"select", right, nullptr});
  cases.push_back({"source", right, nullptr});
  cases.push_back({"circle", key(Qt::Key_Return), nullptr});
  for (const Case& k : cases) {
    // The tool is set before the log is made, so signals sent by the tool change itself are not
    // counted. A new log for each case also starts the counts at zero.
    c.set_tool(k.tool);
    SignalLog log(c);
    k.act();
    // Both signals are checked in every case, so sending the wrong one fails as well as sending
    // none. The null test comes first because a std::string must not be built from nullptr.
    for (const char* name : {"drawing_finish_requested", "freehand_finish_requested"})
      EXPECT_EQ(log.count(name), k.signal && std::string(k.signal) == name ? 1 : 0)
          << k.tool << " " << name;
  }

  // Polygon: Backspace and Ctrl+Z drop draft vertices; Enter finishes from three, else keeps.
  c.set_tool("polygon");
  for (auto [x, y] : {std::pair{100, 600}, {300, 600}}) dmd_click(c, x, y);
  QTest::keyClick(&c, Qt::Key_Return);
  // With two vertices, Return neither finishes nor discards the draft. The two keys that follow
  // then remove one vertex each.
  EXPECT_EQ(c.polygon_draft_vertex_count(), 2);
  QTest::keyClick(&c, Qt::Key_Backspace);
  QTest::keyClick(&c, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(c.polygon_draft_vertex_count(), 0);
  for (auto [x, y] : {std::pair{100, 600}, {300, 600}, {200, 800}}) dmd_click(c, x, y);
  QTest::keyClick(&c, Qt::Key_Enter);
  // The three circles plus the new polygon, which is therefore ROI 3.
  EXPECT_EQ(f.pattern->rois.size(), 4u);
  // A right-click discards a draft.
  dmd_click(c, 900, 600);
  QTest::mouseClick(&c, Qt::RightButton, {}, widget_at(c, 900, 900));
  EXPECT_EQ(c.polygon_draft_vertex_count(), 0);

  // Select: Ctrl+A selects all, Delete removes the primary only.
  c.set_tool("select");
  QTest::keyClick(&c, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(c.get_selected_indices(), (std::vector<int>{0, 1, 2, 3}));
  c.set_selected_indices({0, 1, 2}, 1);
  QTest::keyClick(&c, Qt::Key_Delete);
  EXPECT_EQ(f.pattern->rois.size(), 3u);
  // Only ROI 1 was removed although three were selected. The circle at x = 700 moves up from index
  // 2 to 1, and the polygon to index 2, which the next step selects.
  EXPECT_EQ(params_of(*f.pattern->rois[1]).at("cx"), support::Value(700));

  // Backspace deletes the selected vertex of a polygon; three vertices are kept.
  c.set_selected_index(2);
  c.set_selected_polygon_vertex_index(0);
  QTest::keyClick(&c, Qt::Key_Backspace);  // refused with a beep
  EXPECT_EQ(params_of(*f.pattern->rois[2]).at("vertices").as_list().size(), 3u);
}

TEST(PatternCanvasInput, PolygonClicksAddOneVertexPerClickAndTheCursorReadoutFollows) {
  CanvasFixture f({}, 100);
  PatternCanvas& c = f.canvas;
  c.set_tool("polygon");
  SignalLog log(c);
  const QPoint at(200, 100);
  QTest::mouseClick(&c, Qt::LeftButton, {}, at);
  send_mouse(c, QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
  send_mouse(c, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
  // The double-click event neither adds a second vertex at the same place nor finishes the shape,
  // since one vertex is too few.
  EXPECT_EQ(c.polygon_draft_vertex_count(), 1);
  EXPECT_TRUE(f.pattern->rois.empty());

  // Drops the positions reported by the clicks, so the final comparison sees only the hover, the
  // drag and the leave.
  log.cursor.clear();
  hover(c, QPoint(799, 449));
  drag_to(c, QPoint(-40, 900));  // beyond the widget during a press: the nearest edge pixel
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&c, &leave);
  // At 100 % the widget is 800 x 450, and its last pixel must reach the last DMD pixel. Plain
  // scaling by 2.4 would give 799 * 2.4 = 1917.6 and never reach 1919. Leaving the widget reports
  // no position.
  EXPECT_EQ(log.cursor, (std::vector<std::optional<QPoint>>{QPoint(1919, 1079), QPoint(0, 1079),
                                                            std::nullopt}));
}

// A tool change while the button is still held ends the drag as its release would.
TEST(PatternCanvasInput, AToolChangeMidDragRecordsTheDragAsOneStep) {
  CanvasFixture f({circle(500, 500, 40), rect(900, 300, 100, 80)}, 240);
  PatternCanvas& c = f.canvas;
  const auto before = records(*f.pattern);
  c.set_tool("select");
  QTest::mousePress(&c, Qt::LeftButton, {}, widget_at(c, 500, 500));
  drag_to(c, widget_at(c, 560, 530));
  // Made after the move, so the one history_changed counted below comes from the tool change.
  SignalLog log(c);
  c.set_tool("rect");
  EXPECT_FALSE(c.drag_active());
  EXPECT_EQ(log.count("history_changed"), 1);
  QTest::mouseRelease(&c, Qt::LeftButton, {}, widget_at(c, 600, 600));  // the rect tool: nothing
  EXPECT_EQ(f.pattern->rois.size(), 2u);
  // The centre moved by the 60 pixels dragged before the tool change. The later release at (600,
  // 600) belongs to no drag and must not move it further.
  EXPECT_EQ(params_of(*f.pattern->rois[0]).at("cx"), support::Value(560));
  ASSERT_TRUE(c.undo());
  // A single undo restores the whole drag and leaves the history empty, so the moves were not
  // recorded one by one.
  EXPECT_EQ(records(*f.pattern), before);
  EXPECT_FALSE(c.can_undo());

  // The same for a handle drag.
  c.set_tool("select");
  c.set_selected_index(1);
  // The rectangle covers columns 900..999 and rows 300..379, so its corner handle is taken at the
  // last covered pixel.
  QTest::mousePress(&c, Qt::LeftButton, {}, widget_at(c, 999, 379));  // the "br" corner
  drag_to(c, widget_at(c, 1100, 450));
  c.set_tool("circle");
  // The dragged edge goes to the pointer position, 1100 - 900 = 200 and 450 - 300 = 150. Adding
  // the pointer's travel of 101 and 71 to the old size would give 201 and 151.
  EXPECT_EQ(params_of(*f.pattern->rois[1]), (Map{{"x", 900}, {"y", 300}, {"w", 200}, {"h", 150}}));
  EXPECT_EQ(c.command_stack().undo_count(), 1);
}

}  // namespace
}  // namespace dlpc900::testing
