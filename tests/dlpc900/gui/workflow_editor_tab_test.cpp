// The workflow page with real widgets: the canvas (geometry, zoom, drags), the inspector and
// edge editor, validation findings, project state, the dry run driven by its timer, the page in
// the real window and a PNG of the page.
#include "dlpc900/gui/workflow_editor_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsScene>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <QtTest/QTest>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/interface_levels.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/text.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::WorkflowEdge;
using domain::WorkflowEdgeKind;
using domain::WorkflowGraph;
using domain::WorkflowNode;
using domain::WorkflowNodeType;
using domain::WorkflowRunState;
using gui::PromptKind;
using gui::WorkflowEditorTab;
using support::Map;

// The x and y given here are the box's top-left corner, while edges and clicks work with its
// centre, 88 to the right and 36 down: a node at (40, 80) has its centre at (128, 116), the point
// used in the geometry cases below.
WorkflowNode node(std::string id, std::string name, WorkflowNodeType type, double x, double y,
                  Map params = {}) {
  return WorkflowNode{std::move(id), std::move(name), type, x, y, std::move(params)};
}

// The kind defaults to NEXT, so the graphs below spell it out only for branch, loop and error
// edges.
WorkflowEdge edge(std::string source, std::string target,
                  WorkflowEdgeKind kind = WorkflowEdgeKind::NEXT) {
  return WorkflowEdge{std::move(source), std::move(target), kind};
}

// start → cond (true → yes, false → no) → end.
WorkflowGraph condition_graph(Map params) {
  // The parameters go to the condition node untouched, so a test can pass just a key to see the
  // form's defaults, or all four entries to choose an operator and its bounds.
  WorkflowGraph g;
  g.name = "Branch";
  g.nodes = {node("start", "开始", WorkflowNodeType::START, 40, 80),
             node("cond", "阈值判断", WorkflowNodeType::CONDITION, 280, 80, std::move(params)),
             node("yes", "成立", WorkflowNodeType::PATTERN_SEQUENCE, 520, 20,
                  Map{{"sequence", "current"}}),
             node("no", "不成立", WorkflowNodeType::PATTERN_SEQUENCE, 520, 180,
                  Map{{"sequence", "current"}}),
             node("end", "结束", WorkflowNodeType::END, 760, 80)};
  g.edges = {edge("start", "cond"), edge("cond", "yes", WorkflowEdgeKind::TRUE),
             edge("cond", "no", WorkflowEdgeKind::FALSE), edge("yes", "end"), edge("no", "end")};
  return g;
}

// start → loop (body: delay → back to loop; exit → end).
WorkflowGraph loop_graph(std::int64_t iterations, std::int64_t delay_ms) {
  // The delay's edge back to the loop is a plain NEXT edge, and the loop node counts the passes.
  // With `iterations` at 400 the delay is therefore simulated 400 times before LOOP_EXIT is taken.
  WorkflowGraph g;
  g.name = "Loop";
  g.nodes = {node("start", "开始", WorkflowNodeType::START, 40, 80),
             node("loop", "重复", WorkflowNodeType::LOOP, 280, 80, Map{{"iterations", iterations}}),
             node("wait", "等待", WorkflowNodeType::DELAY, 280, 260, Map{{"delay_ms", delay_ms}}),
             node("end", "结束", WorkflowNodeType::END, 560, 80)};
  g.edges = {edge("start", "loop"), edge("loop", "wait", WorkflowEdgeKind::LOOP_BODY),
             edge("wait", "loop"), edge("loop", "end", WorkflowEdgeKind::LOOP_EXIT)};
  return g;
}

// Every node type in one valid graph.
WorkflowGraph every_type_graph() {
  // Tests reach into this graph by position: nodes 3, 4, 5 and 7 are "cam", "wait", "cond" and
  // "script". A node inserted before them shifts those indexes, so append new ones or update the
  // tests that use them.
  WorkflowGraph g;
  g.name = "全类型 Workflow";
  g.nodes = {
      node("start", "开始", WorkflowNodeType::START, 30, 60),
      node("seq", "刺激序列 A", WorkflowNodeType::PATTERN_SEQUENCE, 250, 60,
           Map{{"sequence", "current"}}),
      node("loop", "重复三次", WorkflowNodeType::LOOP, 470, 60, Map{{"iterations", 3}}),
      node("cam", "采集荧光", WorkflowNodeType::CAMERA_CAPTURE, 470, 220,
           Map{{"camera", "active"}, {"frames", 5}}),
      node("wait", "等待 250 ms", WorkflowNodeType::DELAY, 250, 220, Map{{"delay_ms", 250}}),
      node("cond", "ROI 超阈值?", WorkflowNodeType::CONDITION, 690, 60,
           Map{{"key", "roi:Cell 1"},
               {"operator", "between"},
               {"threshold", 0.5},
               {"threshold_high", 2.5}}),
      node("daq", "DAQ 电压检查", WorkflowNodeType::DAQ_DECISION, 690, 220,
           Map{{"key", "daq:ai0"},
               {"operator", "lt"},
               {"threshold", 1.25},
               {"threshold_high", 1.25}}),
      node("script", "保存标记", WorkflowNodeType::SCRIPT_ACTION, 910, 220,
           Map{{"action_id", "lab.save_marker"},
               {"arguments", Map{{"标签", "试验"}, {"count", 2}}}}),
      node("end", "结束", WorkflowNodeType::END, 1130, 60),
  };
  // The order counts here too. Edge 9 is "daq" to "end", which the drag test uses as an edge away
  // from the moved box, and the last two are dropped to make a broken graph: the error edge is
  // optional, but "script" without its next edge is invalid.
  g.edges = {edge("start", "seq"),
             edge("seq", "loop"),
             edge("loop", "cam", WorkflowEdgeKind::LOOP_BODY),
             edge("cam", "wait"),
             edge("wait", "loop"),
             edge("loop", "cond", WorkflowEdgeKind::LOOP_EXIT),
             edge("cond", "end", WorkflowEdgeKind::TRUE),
             edge("cond", "daq", WorkflowEdgeKind::FALSE),
             edge("daq", "script", WorkflowEdgeKind::TRUE),
             edge("daq", "end", WorkflowEdgeKind::FALSE),
             edge("script", "end"),
             edge("seq", "end", WorkflowEdgeKind::ERROR)};
  return g;
}

// Copies the texts out in row order, so one comparison checks content, order and number of rows
// together.
QStringList list_texts(const QListWidget& list) {
  QStringList out;
  for (int i = 0; i < list.count(); ++i) out << list.item(i)->text();
  return out;
}

// Skipping empty parts makes an empty log an empty list instead of a list with one empty string,
// so sizes and indexes count real log lines.
QStringList log_lines(const WorkflowEditorTab& page) {
  return page.dry_run_log->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Returns null for a type that has no button. The callers hand the result straight to a mouse
// click, so they must ask only for types the page offers.
QPushButton* add_button(const WorkflowEditorTab& page, WorkflowNodeType type) {
  for (const auto& [t, b] : page.add_buttons)
    if (t == type) return b;
  return nullptr;
}

// Dereferences the runtime, which is null until a run has started. A test that expects no run has
// to compare `runtime()` with null itself, as the invalid-graph test does.
WorkflowRunState run_state(const WorkflowEditorTab& page) {
  return page.dry_run().runtime()->state();
}

// Googletest builds a new fixture object for each test, so every test gets its own page holding
// the default graph, and no selection, log or run carries over.
class WorkflowTabTest : public GuiTest {
 protected:
  // The base set-up runs first. The page is then sized, shown and its events processed, because
  // the tests turn scene positions into viewport pixels and those are only settled once the layout
  // has been done.
  void SetUp() override {
    GuiTest::SetUp();
    page = std::make_unique<WorkflowEditorTab>();
    page->resize(1400, 980);
    page->show();
    QApplication::processEvents();
  }

  // Drags the node's box by `delta` scene units with the left button held, as the operator does.
  void drag(const std::string& id, QPointF delta) {
    // Scrolling has to come before the two conversions: it shifts the viewport over the scene, so
    // pixels worked out earlier would point beside the box. The margin of 120 also leaves room
    // around it for short drags.
    page->view->ensureVisible(page->node_item(id), 120, 120);
    QWidget* viewport = page->view->viewport();
    const QPoint from = page->view->mapFromScene(page->node_item(id)->centre());
    const QPoint to = page->view->mapFromScene(page->node_item(id)->centre() + delta);
    QTest::mousePress(viewport, Qt::LeftButton, {}, from);
    // A move changes no button, hence NoButton, but it must report the left one as held: graphics
    // items follow the mouse only while LeftButton is among the pressed buttons.
    QMouseEvent move(QEvent::MouseMove, to, viewport->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    // The release ends the drag. The tests read the graph and count the change signals after this
    // point.
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, to);
  }

  // `delta_y` is in eighths of a degree, so 120 is one notch of an ordinary wheel and its sign
  // gives the direction. The event goes straight to the viewport, where the view receives its
  // wheel input.
  void wheel(int delta_y, Qt::KeyboardModifiers modifiers) {
    QWidget* viewport = page->view->viewport();
    const QPointF at(200, 150);
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, delta_y), Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
  }

  std::unique_ptr<WorkflowEditorTab> page;
};

// ---- Pure helpers ----

TEST(WorkflowCanvasGeometry, EdgesLeaveTheFacingSidesAndEndInTheArrow) {
  // `source` and `target` are box centres; `start` and `end` are the points where the curve should
  // touch the boxes, half a box width (88) from the centres. In the first case 128 + 88 = 216 and
  // 368 - 88 = 280.
  struct Case {
    QPointF source, target;
    QPointF start, end;
  };
  const Case cases[] = {
      // Left to right: from the right side of the source to the left side of the target.
      {{128, 116}, {368, 116}, {216, 116}, {280, 116}},
      // Right to left, with a drop: the sides swap.
      {{600, 100}, {200, 300}, {512, 100}, {288, 300}},
      // Same column: e.x >= s.x counts as left to right.
      {{300, 100}, {300, 400}, {388, 100}, {212, 400}},
  };
  for (const auto& c : cases) {
    const auto g = gui::workflow_edge_geometry(c.source, c.target);
    EXPECT_EQ(g.path.pointAtPercent(0.0), c.start);
    EXPECT_EQ(g.path.pointAtPercent(1.0), c.end);
    // Label and arrow follow the points at half and at 96 % of the drawn curve's length, as Qt
    // measures it.
    const auto at_length = [&](double f) {
      // On a curve, Qt's percent is the curve parameter and does not grow evenly with length.
      // Going through `percentAtLength` finds the point at a true fraction of the length, so 0.5
      // is the middle as the eye sees it.
      return g.path.pointAtPercent(g.path.percentAtLength(g.path.length() * f));
    };
    // The label's position is 4 right of and 22 above the curve's middle. The check is on
    // distance, with a small tolerance for Qt's numeric length measurement.
    EXPECT_LT(QLineF(g.label_pos, at_length(0.5) + QPointF(4, -22)).length(), 0.1);
    ASSERT_EQ(g.arrow.size(), 3);
    const QLineF arriving(at_length(0.96), c.end);
    // Element 0 of the arrow is the tip and the other two are the wings. The line from the middle
    // of the wings to the tip is the way the arrow points, which must agree with the last 4 % of
    // the curve.
    const QLineF wings_axis((g.arrow[1] + g.arrow[2]) / 2, g.arrow[0]);
    const double turn = arriving.angleTo(wings_axis);
    // `angleTo` answers between 0 and 360, so a tiny turn the other way comes out near 360. Taking
    // the smaller of the two turns 359.95 into 0.05 rather than a failure.
    EXPECT_LT(std::min(turn, 360.0 - turn), 0.1);
    EXPECT_EQ(g.arrow[0], c.end);
    // Both wings are 10 units long, whatever the length or slope of the edge.
    for (int i = 1; i < 3; ++i) EXPECT_NEAR(QLineF(g.arrow[i], c.end).length(), 10.0, 1e-9);
    // The wings are 60 degrees apart around the arriving direction.
    EXPECT_NEAR(QLineF(c.end, g.arrow[1]).angleTo(QLineF(c.end, g.arrow[2])), 300.0, 1e-6)
        << c.source.x() << "," << c.target.x();
  }
  // A straight horizontal edge arrives along +x: both wings lie behind the tip.
  const auto flat = gui::workflow_edge_geometry({128, 116}, {368, 116});
  EXPECT_LT(flat.arrow[1].x(), 280.0);
  // With the wings mirrored about the line y = 116, their heights average to 116 and so add up to
  // 232.
  EXPECT_NEAR(flat.arrow[1].y() + flat.arrow[2].y(), 2 * 116.0, 1e-9);
}

TEST(WorkflowCanvasText, NamesArgumentsAndNewNodes) {
  // Thirty characters of three UTF-8 bytes each. Cutting by bytes could split a character, so the
  // expected text is 21 whole characters plus the ellipsis, 22 in all.
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  EXPECT_EQ(gui::workflow_canvas_name(thirty),
            QString::fromStdString(support::char_prefix(thirty, 21)) + QStringLiteral("…"));
  // The boundary: exactly 22 characters still fit and stay uncut.
  EXPECT_EQ(gui::workflow_canvas_name(std::string(22, 'a')), QString(22, 'a'));

  EXPECT_EQ(
      gui::workflow_arguments_text(Map{{"z", 1}, {"标签", "试验"}, {"a", Map{{"b", true}}}}),
      QStringLiteral("{\n  \"a\": {\n    \"b\": true\n  },\n  \"z\": 1,\n  \"标签\": \"试验\"\n}"));
  // Blank text counts as no arguments and gives an empty map instead of a parse error.
  EXPECT_EQ(gui::parse_workflow_arguments(QStringLiteral("  ")), Map{});
  EXPECT_EQ(gui::parse_workflow_arguments(QStringLiteral("{\"k\": [1]}")),
            (Map{{"k", support::List{1}}}));
  // Two ways to fail: valid JSON that is not an object, and text that is not JSON. In the last
  // entry the stray closing brace is the seventh character, so the message says column 7 but char
  // 6, the latter counted from zero.
  const std::pair<const char*, const char*> bad[] = {
      {"[1, 2]", "脚本动作参数必须是 JSON 对象"},
      {"\"text\"", "脚本动作参数必须是 JSON 对象"},
      {"{\"a\": }", "Expecting value: line 1 column 7 (char 6)"},
  };
  for (const auto& [text, message] : bad) {
    try {
      gui::parse_workflow_arguments(QString::fromUtf8(text));
      // Reached only when the parser accepted the text, so a missing exception fails the test and
      // names the input.
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }

  // `n` is the number of nodes already there and picks the grid cell, five to a row. For 12 the
  // column is 12 % 5 = 2 and the row 12 / 5 = 2, giving x = 580 and y = 420, and the name ends in
  // 13.
  for (std::size_t n : {0u, 3u, 5u, 12u}) {
    const WorkflowNode made = gui::new_workflow_node(WorkflowNodeType::LOOP, n);
    EXPECT_EQ(made.node_id.size(), 5u + 8u);
    EXPECT_EQ(made.node_id.substr(0, 5), "loop_");
    // The search starts behind the "loop_" prefix, and `npos` means that all eight characters left
    // are lowercase hex digits.
    EXPECT_EQ(made.node_id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(made.name, "循环 " + std::to_string(n + 1));
    EXPECT_EQ(made.x, 120.0 + static_cast<double>(n % 5) * 230.0);
    EXPECT_EQ(made.y, 120.0 + static_cast<double>(n / 5) * 150.0);
    EXPECT_EQ(made.params, (Map{{"iterations", 2}}));
  }
  // Same type and same count, yet different ids: an id must not depend on the node count, which
  // repeats after a node is deleted.
  EXPECT_NE(gui::new_workflow_node(WorkflowNodeType::END, 0).node_id,
            gui::new_workflow_node(WorkflowNodeType::END, 0).node_id);
}

// The default graph puts the sequence box 64 px after the start box, closer than the label that
// sits just right of the edge's middle is wide: no box may cover part of a label.
TEST_F(WorkflowTabTest, EdgeLabelsAreDrawnWholeAboveTheBoxes) {
  // Kept as a lambda because the same conditions must hold for the first canvas and again for a
  // rebuilt one.
  const auto check = [&] {
    int labels = 0;
    // Only text items without a parent are counted as labels; text that is a child of another item
    // is passed over. A total equal to the number of edges shows both a missing label and one left
    // behind by a rebuild.
    for (QGraphicsItem* item : page->scene->items())
      if (dynamic_cast<QGraphicsSimpleTextItem*>(item) && !item->parentItem()) ++labels;
    EXPECT_EQ(labels, int(page->edge_items().size()));
    for (const auto* edge : page->edge_items()) {
      const QGraphicsItem* label = edge->label_item();
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->pos(), edge->label_pos());
      // The scene returns items topmost first by default, so the label being in front means that
      // nothing overlapping its rectangle is painted over it.
      const QList<QGraphicsItem*> over = page->scene->items(label->sceneBoundingRect());
      ASSERT_FALSE(over.isEmpty());
      EXPECT_EQ(over.front(), label) << edge->edge().source_id << "→" << edge->edge().target_id;
    }
  };
  // Guards the test itself: if the label and the box did not overlap, the stacking check below
  // would pass without proving anything.
  ASSERT_TRUE(page->node_item("sequence")
                  ->sceneBoundingRect()
                  .intersects(page->edge_items()[0]->label_item()->sceneBoundingRect()));
  check();
  // A rebuilt canvas (here: the default restored) has one label per edge again, none left over.
  QTest::mouseClick(page->restore_default_btn, Qt::LeftButton);
  check();
  // A press on the part of a box under a label still picks the box.
  const QRectF covered = page->node_item("sequence")
                             ->sceneBoundingRect()
                             .intersected(page->edge_items()[0]->label_item()->sceneBoundingRect());
  // The centre of the overlap belongs to both the label and the box. The box can be selected by
  // this click only if the label on top lets the press through.
  const QPoint at = page->view->mapFromScene(covered.center());
  QTest::mouseClick(page->view->viewport(), Qt::LeftButton, {}, at);
  EXPECT_TRUE(page->node_item("sequence")->isSelected());
  save_screenshot(*page->view, "workflow_edge_labels");
}

// A page shorter than the canvas's least height and the dry-run group scrolls: the canvas keeps
// its 360 pixels and the group stays reachable below it.
TEST_F(WorkflowTabTest, AShortPageScrollsRatherThanCutTheCanvas) {
  page->resize(1280, 560);
  QApplication::processEvents();
  auto* scroll = page->findChild<QScrollArea*>(QStringLiteral("workflow_page_scroll"));
  ASSERT_NE(scroll, nullptr);
  // At this page height the canvas is squeezed to its minimum, so the height is exact here and
  // only "greater than" for the tall page below.
  EXPECT_EQ(page->view->height(), 360);
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  QWidget* content = scroll->widget();
  // Maps the lower edge of the stop button into the scrolled widget. If it lay below the content's
  // height, no scroll position could bring it into view.
  EXPECT_LE(page->stop_btn->mapTo(content, QPoint(0, page->stop_btn->height())).y(),
            content->height());
  // A tall page shows everything at once, the canvas taking the spare height.
  page->resize(1280, 980);
  QApplication::processEvents();
  EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
  EXPECT_GT(page->view->height(), 360);
}

// ---- Editing ----

TEST_F(WorkflowTabTest, StartsWithTheDefaultGraphDrawnAndValid) {
  // Compares whole graphs, so the node order and positions that later tests build on are covered
  // too.
  EXPECT_EQ(page->get_graph(), domain::default_workflow_graph());
  EXPECT_EQ(page->name_edit->text(), QStringLiteral("Main Workflow"));
  EXPECT_EQ(page->edge_items().size(), 2u);
  EXPECT_EQ(page->node_item("sequence")->pos(), QPointF(280, 80));
  EXPECT_EQ(page->node_item("sequence")->toolTip(),
            QStringLiteral("运行当前图案序列\n图案序列\nID: sequence"));
  EXPECT_EQ(page->node_item("sequence")->brush().color(), QColor("#2563eb"));
  EXPECT_EQ(page->node_item("sequence")->pen().color(), QColor("#2563eb").lighter(155));
  // A valid graph gives one confirming row rather than an empty list, so an empty list would mean
  // that validation has not run.
  EXPECT_EQ(list_texts(*page->validation_list),
            QStringList{QStringLiteral("✓ 工作流有效，可保存并执行 Dry Run。")});
  EXPECT_EQ(page->type_label->text(), QStringLiteral("未选择"));
  // Nothing is selected yet, so the controls that act on a selected node or start an edge from it
  // have to be off.
  EXPECT_FALSE(page->apply_node_btn->isEnabled());
  EXPECT_FALSE(page->add_edge_btn->isEnabled());
  EXPECT_FALSE(page->edge_target_combo->isEnabled());
  EXPECT_EQ(page->dry_run_status_label->text(),
            QStringLiteral("尚未运行；不会访问 DMD、相机、DAQ 或脚本。"));
}

TEST_F(WorkflowTabTest, AddingANodePlacesSelectsAndReportsIt) {
  QSignalSpy changed(page.get(), &gui::Page::content_changed);
  QTest::mouseClick(add_button(*page, WorkflowNodeType::DELAY), Qt::LeftButton);
  ASSERT_EQ(changed.count(), 1);
  // New nodes are appended, so `back()` is the one just added. Three nodes were there before: the
  // name gets number 4 and the x position is 120 + 3 * 230 = 810, still in the first row.
  const WorkflowNode added = page->get_graph().nodes.back();
  EXPECT_EQ(added.name, "延时 4");
  EXPECT_EQ(QPointF(added.x, added.y), QPointF(810, 120));
  EXPECT_EQ(added.params, (Map{{"delay_ms", 1000}}));
  EXPECT_EQ(page->selected_node_id(), added.node_id);
  EXPECT_TRUE(page->node_item(added.node_id)->isSelected());
  EXPECT_EQ(page->type_label->text(), QStringLiteral("延时"));
  EXPECT_EQ(page->node_name_edit->text(), QStringLiteral("延时 4"));
  const QString id = QString::fromStdString(added.node_id);
  // An unconnected node gives two findings, one for its missing next edge and one for being
  // unreachable. Each ends with the node's id, which is random and so has to be put together here.
  EXPECT_EQ(
      list_texts(*page->validation_list),
      (QStringList{QStringLiteral("错误: 节点“延时 4”必须且只能有一个 next 连接 [") + id + "]",
                   QStringLiteral("错误: 节点“延时 4”从开始节点不可达 [") + id + "]"}));

  // The sixth node goes to the second grid row.
  QTest::mouseClick(add_button(*page, WorkflowNodeType::END), Qt::LeftButton);
  QTest::mouseClick(add_button(*page, WorkflowNodeType::SCRIPT_ACTION), Qt::LeftButton);
  // Five nodes existed before this one: 5 % 5 = 0 starts again at x = 120 and 5 / 5 = 1 gives y =
  // 120 + 150 = 270.
  const WorkflowNode sixth = page->get_graph().nodes.back();
  EXPECT_EQ(QPointF(sixth.x, sixth.y), QPointF(120, 270));
  EXPECT_EQ(sixth.params, (Map{{"action_id", "lab.registered_action"}, {"arguments", Map{}}}));
  EXPECT_EQ(changed.count(), 3);
}

TEST_F(WorkflowTabTest, TheInspectorFollowsTheCanvasSelection) {
  // Missing parameters show the form's defaults; only the key is stored here.
  page->set_graph(condition_graph(Map{{"key", "roi:A"}}));
  // Selecting through the page has to fill the inspector and the edge editor just as a click on
  // the box does; the checks below cover both.
  page->select_node("cond");
  EXPECT_EQ(page->type_label->text(), QStringLiteral("条件分支"));
  EXPECT_EQ(page->edge_source_label->text(), QStringLiteral("阈值判断"));
  EXPECT_EQ(page->key_edit->text(), QStringLiteral("roi:A"));
  EXPECT_EQ(page->operator_combo->currentData().toString(), QStringLiteral("ge"));
  EXPECT_EQ(page->threshold_spin->value(), 0.0);
  EXPECT_EQ(page->threshold_high_spin->value(), 1.0);
  // These fields belong to other node types, yet they show their own defaults, so values of a
  // previously selected node cannot linger in them.
  EXPECT_EQ(page->sequence_edit->text(), QStringLiteral("current"));
  EXPECT_EQ(page->delay_spin->value(), 1000);
  EXPECT_EQ(page->iterations_spin->value(), 2);
  EXPECT_EQ(page->camera_edit->text(), QStringLiteral("active"));
  EXPECT_EQ(page->frames_spin->value(), 1);
  EXPECT_EQ(page->action_id_edit->text(), QString());
  EXPECT_EQ(page->arguments_edit->toPlainText(), QStringLiteral("{}"));
  EXPECT_TRUE(page->delete_node_btn->isEnabled());
  // The target list leaves the node itself out; its outgoing edges are listed with their kinds.
  QStringList targets;
  for (int i = 0; i < page->edge_target_combo->count(); ++i)
    targets << page->edge_target_combo->itemText(i);
  EXPECT_EQ(targets, (QStringList{QStringLiteral("开始"), QStringLiteral("成立"),
                                  QStringLiteral("不成立"), QStringLiteral("结束")}));
  EXPECT_EQ(list_texts(*page->edge_list), (QStringList{QStringLiteral("条件成立 → 成立"),
                                                       QStringLiteral("条件不成立 → 不成立")}));

  // Start and end nodes cannot be deleted.
  for (const char* id : {"start", "end"}) {
    // Both nodes can still be renamed, hence the enabled apply button; only deletion is closed to
    // them.
    page->select_node(id);
    EXPECT_TRUE(page->apply_node_btn->isEnabled()) << id;
    EXPECT_FALSE(page->delete_node_btn->isEnabled()) << id;
  }

  // A click on empty canvas clears the selection and disables the editors.
  QTest::mouseClick(page->view->viewport(), Qt::LeftButton, {},
                    page->view->mapFromScene(QPointF(300, 320)));
  // An empty string stands for "no selection", and the page uses it again after the selected node
  // is deleted.
  EXPECT_EQ(page->selected_node_id(), "");
  EXPECT_EQ(page->type_label->text(), QStringLiteral("未选择"));
  EXPECT_EQ(page->node_name_edit->text(), QString());
  EXPECT_FALSE(page->add_edge_btn->isEnabled());
  EXPECT_FALSE(page->edge_kind_combo->isEnabled());
  EXPECT_EQ(page->edge_list->count(), 0);
  // A click on a box selects it.
  QTest::mouseClick(page->view->viewport(), Qt::LeftButton, {},
                    page->view->mapFromScene(page->node_item("yes")->centre()));
  EXPECT_EQ(page->selected_node_id(), "yes");
}

TEST_F(WorkflowTabTest, ApplyingTheInspectorReadsOnlyTheTypesFields) {
  page->set_graph(every_type_graph());
  QSignalSpy changed(page.get(), &gui::Page::content_changed);
  page->select_node("script");
  // The graph gives the two keys in the other order; the text shows them sorted.
  EXPECT_EQ(page->arguments_edit->toPlainText(),
            QStringLiteral("{\n  \"count\": 2,\n  \"标签\": \"试验\"\n}"));

  struct Bad {
    const char* arguments;
    const char* action_id;
    QString message;
  };
  const Bad bad[] = {
      {"{\"a\": }", "lab.x", QStringLiteral("Expecting value: line 1 column 7 (char 6)")},
      {"[1]", "lab.x", QStringLiteral("脚本动作参数必须是 JSON 对象")},
      {"{}", "  ", QStringLiteral("脚本节点必须指定 1..256 字符的已注册动作 ID")},
  };
  // Each round has its own scripted prompts, so exactly one record proves that this click raised
  // one warning, and nothing adds up over the rounds. The third input is valid JSON and fails only
  // because its action id is blank once trimmed.
  for (const auto& b : bad) {
    page->arguments_edit->setPlainText(QString::fromUtf8(b.arguments));
    page->action_id_edit->setText(QString::fromUtf8(b.action_id));
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("节点属性无效"));
    QTest::mouseClick(page->apply_node_btn, Qt::LeftButton);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text, b.message);
  }
  // Rejected input has to leave the graph as it was and send no signal, or a failed apply would
  // count as an edit.
  EXPECT_EQ(page->get_graph(), every_type_graph());
  EXPECT_EQ(changed.count(), 0);

  // A blank argument text stores {}; the fields of other types are not read.
  page->action_id_edit->setText(QStringLiteral("  lab.save_marker_v2 "));
  page->arguments_edit->setPlainText(QString());
  page->node_name_edit->setText(QStringLiteral("  新标记  "));
  // The delay field does not belong to a script node. Had apply read it, a `delay_ms` entry would
  // show up in the exact comparison of the parameters below.
  page->delay_spin->setValue(5);
  QTest::mouseClick(page->apply_node_btn, Qt::LeftButton);
  EXPECT_EQ(changed.count(), 1);
  const WorkflowNode applied = page->get_graph().nodes[7];
  EXPECT_EQ(applied.name, "新标记");
  EXPECT_EQ(applied.params, (Map{{"action_id", "lab.save_marker_v2"}, {"arguments", Map{}}}));
  EXPECT_EQ(page->selected_node_id(), "script");
  EXPECT_EQ(page->node_item("script")->shown_name(), QStringLiteral("新标记"));

  // A condition node takes the operator's value and both bounds.
  page->select_node("cond");
  // The operator is picked by its stored value, not by the shown text or its row, so neither
  // wording nor order of the list matters.
  page->operator_combo->setCurrentIndex(page->operator_combo->findData(QStringLiteral("outside")));
  page->threshold_spin->setValue(-2.5);
  page->threshold_high_spin->setValue(7.125);
  QTest::mouseClick(page->apply_node_btn, Qt::LeftButton);
  // Whole parameter maps are compared, so a stray or missing key fails as well. Both bounds are
  // exact in binary, and 7.125 also needs the spin box to keep three decimals.
  EXPECT_EQ(page->get_graph().nodes[5].params, (Map{{"key", "roi:Cell 1"},
                                                    {"operator", "outside"},
                                                    {"threshold", -2.5},
                                                    {"threshold_high", 7.125}}));
}

TEST_F(WorkflowTabTest, EdgesAreAddedOnceAndDeletedWithTheirNodes) {
  QSignalSpy changed(page.get(), &gui::Page::content_changed);
  page->select_node("sequence");
  // "sequence" already has a next edge to "end". The new edge differs from it in kind alone, which
  // shows that the kind is part of what makes an edge a duplicate.
  page->edge_kind_combo->setCurrentIndex(page->edge_kind_combo->findData(QStringLiteral("error")));
  page->edge_target_combo->setCurrentIndex(
      page->edge_target_combo->findData(QStringLiteral("end")));
  QTest::mouseClick(page->add_edge_btn, Qt::LeftButton);
  EXPECT_EQ(page->get_graph().edges.back(), edge("sequence", "end", WorkflowEdgeKind::ERROR));
  EXPECT_EQ(page->edge_items().size(), 3u);
  EXPECT_EQ(list_texts(*page->edge_list),
            (QStringList{QStringLiteral("下一步 → 结束"), QStringLiteral("错误分支 → 结束")}));
  EXPECT_EQ(changed.count(), 1);
  // The rebuild kept the selection and the chosen target.
  EXPECT_EQ(page->selected_node_id(), "sequence");
  EXPECT_EQ(page->edge_target_combo->currentData().toString(), QStringLiteral("end"));

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("连接已存在"));
    // The chosen kind and target survived the rebuild, so a second press asks for exactly the same
    // edge. It is turned down with a notice, without a change signal.
    QTest::mouseClick(page->add_edge_btn, Qt::LeftButton);
    EXPECT_EQ(prompts.records().at(0).text, QStringLiteral("该连接已经存在。"));
  }
  EXPECT_EQ(page->get_graph().edges.size(), 3u);
  EXPECT_EQ(changed.count(), 1);

  // Row 1 is the error edge added above. Comparing with the default edges afterwards shows that
  // the right one of the two edges between the same nodes went.
  page->edge_list->setCurrentRow(1);
  QTest::mouseClick(page->delete_edge_btn, Qt::LeftButton);
  EXPECT_EQ(page->get_graph().edges, domain::default_workflow_graph().edges);
  EXPECT_EQ(changed.count(), 2);

  // Deleting a node takes every edge at it, in and out.
  QTest::mouseClick(page->delete_node_btn, Qt::LeftButton);
  // The node could be deleted without selecting it again, since removing the edge kept the
  // selection. With it go its incoming edge from "start" and its outgoing edge to "end", leaving
  // two nodes and no edges.
  const WorkflowGraph left = page->get_graph();
  EXPECT_EQ(left.nodes.size(), 2u);
  EXPECT_TRUE(left.edges.empty());
  EXPECT_EQ(page->selected_node_id(), "");
  EXPECT_EQ(page->type_label->text(), QStringLiteral("未选择"));
  EXPECT_TRUE(page->edge_items().empty());
  EXPECT_EQ(changed.count(), 3);
  // "end" has no complaint about a next edge, since it needs none, and "start" none about being
  // unreachable.
  EXPECT_EQ(list_texts(*page->validation_list),
            (QStringList{QStringLiteral("错误: 节点“开始”必须且只能有一个 next 连接 [start]"),
                         QStringLiteral("错误: 节点“结束”从开始节点不可达 [end]")}));
}

TEST_F(WorkflowTabTest, CtrlWheelZoomsAndThePlainWheelDoesNot) {
  const QTransform before = page->view->transform();
  wheel(120, Qt::ControlModifier);
  // One notch multiplies the scale by 1.15. Expecting that value itself also shows that the view
  // began unscaled.
  EXPECT_NEAR(page->view->transform().m11(), 1.15, 1e-12);
  wheel(-120, Qt::ControlModifier);
  // Zooming back reverses the factor in floating point, which may leave a rounding error, hence
  // the tolerance. The plain wheel below must not touch the transform at all, so that check is
  // exact.
  EXPECT_NEAR(page->view->transform().m11(), before.m11(), 1e-12);
  EXPECT_NEAR(page->view->transform().m22(), before.m22(), 1e-12);
  wheel(-120, Qt::NoModifier);
  EXPECT_EQ(page->view->transform(), before);
}

TEST_F(WorkflowTabTest, DraggingMovesEdgesAndWritesEveryMovedNodeBackOnce) {
  page->set_graph(every_type_graph());
  QSignalSpy changed(page.get(), &gui::Page::content_changed);
  // Edges away from the dragged node keep their item geometry untouched.
  const auto* far_edge = page->edge_items()[9];  // daq → end
  // Makes sure the index still means the intended edge, in case the graph's edge list is changed.
  ASSERT_EQ(far_edge->edge(), edge("daq", "end", WorkflowEdgeKind::FALSE));
  const QPainterPath far_before = far_edge->path();

  page->select_node("cam");
  drag("cam", QPointF(40, 60));
  EXPECT_EQ(changed.count(), 1);
  const WorkflowGraph moved = page->get_graph();
  // The box started at (470, 220), and 470 + 40 = 510 and 220 + 60 = 280. The new place is read
  // from the graph, not from the canvas, so this proves the write-back.
  EXPECT_EQ(QPointF(moved.nodes[3].x, moved.nodes[3].y), QPointF(510, 280));
  // Recomputes each edge from where the boxes are now. An edge at "cam" that was not updated
  // during the drag would still hold its old path and differ.
  for (const auto* item : page->edge_items()) {
    const auto& e = item->edge();
    const auto g = gui::workflow_edge_geometry(page->node_item(e.source_id)->centre(),
                                               page->node_item(e.target_id)->centre());
    EXPECT_EQ(item->path(), g.path) << e.source_id << "→" << e.target_id;
    EXPECT_EQ(item->label_pos(), g.label_pos);
  }
  EXPECT_EQ(far_edge->path(), far_before);

  // Two selected boxes dragged together are both written back, announced once. A move does not
  // re-validate or rebuild: the items stay the same objects.
  const auto* cam_item = page->node_item("cam");
  // Both boxes are selected before the drag because pressing on one selected item moves the whole
  // selection with it.
  page->node_item("wait")->setSelected(true);
  page->node_item("cam")->setSelected(true);
  drag("wait", QPointF(-30, 20));
  EXPECT_EQ(changed.count(), 2);
  const WorkflowGraph both = page->get_graph();
  // The same step of (-30, 20) reaches both: "wait" goes from (250, 220) to (220, 240), and "cam"
  // from (510, 280) to (480, 300).
  EXPECT_EQ(QPointF(both.nodes[4].x, both.nodes[4].y), QPointF(220, 240));
  EXPECT_EQ(QPointF(both.nodes[3].x, both.nodes[3].y), QPointF(480, 300));
  // Comparing addresses shows that the item was kept. A rebuild would have made a new item, and
  // pointers held across the drag would dangle.
  EXPECT_EQ(page->node_item("cam"), cam_item);

  // A click without movement is no edit.
  QTest::mouseClick(page->view->viewport(), Qt::LeftButton, {},
                    page->view->mapFromScene(page->node_item("seq")->centre()));
  EXPECT_EQ(changed.count(), 2);
}

// ---- Graph loading and project state ----

TEST_F(WorkflowTabTest, LoadingValidatesAndTheProjectStateRefusesErrors) {
  QSignalSpy changed(page.get(), &gui::Page::content_changed);
  page->set_graph(every_type_graph());
  // An empty value is accepted and gives the default graph, so project data without a workflow can
  // be loaded.
  page->set_project_state(support::Value());
  EXPECT_EQ(page->get_graph(), domain::default_workflow_graph());
  page->set_project_state(every_type_graph().to_dict());
  EXPECT_EQ(page->get_project_state(), every_type_graph());
  // Loading is not editing: none of the three loads may send the change signal, or opening a
  // project would mark it as changed.
  EXPECT_EQ(changed.count(), 0);

  // Invalid graphs raise and change nothing.
  WorkflowGraph broken = every_type_graph();
  broken.edges.pop_back();
  broken.edges.pop_back();
  EXPECT_THROW(page->set_graph(broken), ValueError);
  // The wrong shape, a number where the node list belongs, raises a TypeError, while a well-formed
  // graph that breaks the rules raises a ValueError.
  EXPECT_THROW(page->set_project_state(support::Value(Map{{"nodes", 3}})), TypeError);
  EXPECT_EQ(page->get_graph(), every_type_graph());

  // Nine unconnected nodes: the save error is the first eight messages joined by "；".
  for (int i = 0; i < 9; ++i)
    QTest::mouseClick(add_button(*page, WorkflowNodeType::PATTERN_SEQUENCE), Qt::LeftButton);
  std::vector<std::string> messages;
  for (const auto& issue : page->get_graph().validation_issues()) messages.push_back(issue.message);
  ASSERT_GT(messages.size(), 8u);
  std::string joined;
  // The separator goes in front of each message but the first, so the joined text neither starts
  // nor ends with one.
  for (std::size_t i = 0; i < 8; ++i) joined += (i ? "；" : "") + messages[i];
  try {
    page->get_project_state();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    // The loose nodes could be added to the canvas although they make the graph invalid; the
    // errors come out only when the state is asked for.
    EXPECT_EQ(e.what(), joined);
  }
  // The cap of eight is for the exception text alone; the list on the page shows every finding.
  EXPECT_EQ(page->validation_list->count(), static_cast<int>(messages.size()));

  // Restoring the default is an edit even when nothing changes, and it clears the findings.
  changed.clear();
  QTest::mouseClick(page->restore_default_btn, Qt::LeftButton);
  QTest::mouseClick(page->restore_default_btn, Qt::LeftButton);
  // The count starts from zero after `clear()`, so it holds just the two clicks, the second of
  // which replaces the default graph with an equal one.
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(page->get_project_state(), domain::default_workflow_graph());
}

TEST_F(WorkflowTabTest, RenamingIsAnEditAndAnEmptyNameAFinding) {
  QSignalSpy changed(page.get(), &gui::Page::content_changed);
  // Selecting everything first makes the typed text replace the old name instead of adding to it.
  // Real key presses are used because text set by code does not mark a line edit as edited by the
  // user.
  const auto type = [&](const QString& text) {
    page->name_edit->setFocus();
    page->name_edit->selectAll();
    QTest::keyClicks(page->name_edit, text);
    QTest::keyClick(page->name_edit, Qt::Key_Return);
  };
  type(QStringLiteral("   "));
  EXPECT_EQ(changed.count(), 1);
  // The list holds this finding alone, so the blank name was taken over and not silently replaced
  // by the old one.
  EXPECT_EQ(list_texts(*page->validation_list),
            QStringList{QStringLiteral("错误: 工作流名称不能为空")});
  type(QStringLiteral("  Trial A  "));
  // Reading the project state also proves the graph is valid again, since it would throw
  // otherwise. Spaces around the name are trimmed, those inside it kept.
  EXPECT_EQ(page->get_project_state().name, "Trial A");
  EXPECT_EQ(changed.count(), 2);
  // Finishing without typing, or leaving the field, is no edit.
  QTest::keyClick(page->name_edit, Qt::Key_Return);
  // Moving the focus away makes a line edit report that editing is finished, just as Return does,
  // so both ways out of the field are covered.
  page->step_btn->setFocus();
  EXPECT_EQ(changed.count(), 2);
}

// ---- Dry run ----

TEST_F(WorkflowTabTest, SteppingTheDefaultGraph) {
  const QStringList start{
      QStringLiteral("[DRY-RUN] 已启动；所有 DMD、相机、DAQ 与脚本动作均为模拟。"),
      QStringLiteral("[RUNNING] start: 开始工作流"),
      QStringLiteral("[WAITING] sequence: 等待动作：run_pattern_sequence")};
  // The first step starts the run and shows what it waits for.
  QTest::mouseClick(page->step_btn, Qt::LeftButton);
  EXPECT_EQ(log_lines(*page), start);
  EXPECT_EQ(page->dry_run_status_label->text(),
            QStringLiteral("Dry Run 状态：waiting；等待 运行当前图案序列"));
  // The second step simulates the pending action and runs on to the next point where it must wait.
  // Here the end node follows at once, so a single step adds three lines and completes the run.
  QTest::mouseClick(page->step_btn, Qt::LeftButton);
  EXPECT_EQ(log_lines(*page),
            (start + QStringList{QStringLiteral("[SIMULATE] 运行当前图案序列: run_pattern_sequence "
                                                "{\"sequence\": \"current\"}"),
                                 QStringLiteral("[RUNNING] sequence: 动作完成"),
                                 QStringLiteral("[COMPLETED] end: 工作流完成")}));
  EXPECT_EQ(page->dry_run_status_label->text(), QStringLiteral("Dry Run 状态：completed"));
  // The third step starts a new run.
  QTest::mouseClick(page->step_btn, Qt::LeftButton);
  // An exact match with the first three lines shows that the log is cleared for the new run and
  // not continued.
  EXPECT_EQ(log_lines(*page), start);
}

TEST_F(WorkflowTabTest, ConditionsBranchOnTheDryRunValue) {
  struct Case {
    const char* op;
    double threshold, high, value;
    const char* branch;
  };
  // The values sit on the edges of the operators: 0 passes "ge" but not "gt" against 0, and 2
  // counts as between 1 and 2, hence not as outside. The last entry also needs the value field to
  // accept -1e12.
  const Case cases[] = {
      {"ge", 0.0, 0.0, 0.0, "true"},       {"ge", 0.0, 0.0, -1.0, "false"},
      {"gt", 0.0, 0.0, 0.0, "false"},      {"between", 1.0, 2.0, 2.0, "true"},
      {"outside", 1.0, 2.0, 2.0, "false"}, {"lt", 5.0, 5.0, -1e12, "true"},
  };
  for (const auto& c : cases) {
    // A new graph each round stops the run left waiting by the previous case, so the next step
    // starts over from "start".
    page->set_graph(condition_graph(Map{{"key", "roi:Cell 1"},
                                        {"operator", c.op},
                                        {"threshold", c.threshold},
                                        {"threshold_high", c.high}}));
    page->dry_run_value_spin->setValue(c.value);
    QTest::mouseClick(page->step_btn, Qt::LeftButton);  // waits on the condition
    EXPECT_EQ(page->dry_run_status_label->text(),
              QStringLiteral("Dry Run 状态：waiting；等待 阈值判断"));
    QTest::mouseClick(page->step_btn, Qt::LeftButton);
    // The branch shows in which node is waited for next: "true" leads to the node named 成立,
    // "false" to 不成立.
    const QString taken = QString::fromUtf8(c.branch) == QStringLiteral("true")
                              ? QStringLiteral("成立")
                              : QStringLiteral("不成立");
    EXPECT_EQ(page->dry_run_status_label->text(),
              QStringLiteral("Dry Run 状态：waiting；等待 ") + taken)
        << c.op << " " << c.value;
    // The log starts afresh with every run, so the branch result stands at the same index in each
    // case.
    EXPECT_TRUE(log_lines(*page).at(4).endsWith(QStringLiteral(" → ") + c.branch))
        << log_lines(*page).at(4).toStdString();
  }
}

TEST_F(WorkflowTabTest, ARunNeedsAValidGraphAndRestartsAfterItEnds) {
  // The added node has no edges, which is enough to make the graph invalid and keep the run from
  // starting.
  QTest::mouseClick(add_button(*page, WorkflowNodeType::DELAY), Qt::LeftButton);
  QTest::mouseClick(page->step_btn, Qt::LeftButton);
  EXPECT_EQ(page->dry_run_status_label->text(), QStringLiteral("工作流校验失败，Dry Run 未启动。"));
  // The refused start leaves no runtime behind at all, not even a stopped one.
  EXPECT_EQ(page->dry_run().runtime(), nullptr);
  EXPECT_TRUE(page->dry_run_log->toPlainText().isEmpty());

  QTest::mouseClick(page->restore_default_btn, Qt::LeftButton);
  // The first step starts the run, the second completes it and the third begins another.
  for (int i = 0; i < 3; ++i) QTest::mouseClick(page->step_btn, Qt::LeftButton);
  // The third step started a new run: the log was cleared and shows its start only.
  EXPECT_EQ(log_lines(*page).size(), 3);
  EXPECT_EQ(run_state(*page), WorkflowRunState::WAITING);
}

TEST_F(WorkflowTabTest, AContinuousRunStepsThroughTheEventLoop) {
  // The delay is a whole day in milliseconds. Without real delays it is only simulated and the
  // timer interval is 0, so the test could not finish if the delay were really waited for.
  page->set_graph(loop_graph(400, 86400000));
  QTest::mouseClick(page->run_btn, Qt::LeftButton);
  EXPECT_TRUE(page->continuous());
  // Nothing ran inside the click: the first command waits for the timer.
  EXPECT_EQ(run_state(*page), WorkflowRunState::WAITING);
  EXPECT_TRUE(page->runtime_timer()->isActive());
  EXPECT_EQ(page->runtime_timer()->interval(), 0);
  // About 5 s here; ThreadSanitizer makes the 1,600 steps several times slower.
  ASSERT_TRUE(QTest::qWaitFor([&] { return run_state(*page) == WorkflowRunState::COMPLETED; },
                              kHangTimeoutMs));
  EXPECT_FALSE(page->runtime_timer()->isActive());
  // 400 passes of four lines each: the log holds the newest thousand.
  const QStringList lines = log_lines(*page);
  // 400 * 4 = 1600 lines are more than the cap, so the oldest are dropped and the count is exactly
  // 1000. The ending checked next has to survive this.
  EXPECT_EQ(lines.size(), 1000);
  EXPECT_EQ(lines.back(), QStringLiteral("[COMPLETED] end: 工作流完成"));
  EXPECT_EQ(lines[lines.size() - 2], QStringLiteral("[RUNNING] loop: 循环完成，共 400 次"));
}

TEST_F(WorkflowTabTest, RealDelaysWaitAndStopCancels) {
  page->set_graph(loop_graph(2, 86400000));
  page->real_delay_check->setChecked(true);
  QTest::mouseClick(page->run_btn, Qt::LeftButton);
  // With real delays switched on, the node's own delay becomes the timer interval. A day keeps the
  // timer from firing during the test, so the run surely still waits when it is stopped.
  EXPECT_EQ(page->runtime_timer()->interval(), 86400000);
  QTest::mouseClick(page->stop_btn, Qt::LeftButton);
  EXPECT_FALSE(page->runtime_timer()->isActive());
  EXPECT_FALSE(page->continuous());
  EXPECT_EQ(run_state(*page), WorkflowRunState::CANCELLED);
  EXPECT_EQ(log_lines(*page).back(), QStringLiteral("[CANCELLED] wait: 工作流已取消"));
  EXPECT_EQ(page->dry_run_status_label->text(), QStringLiteral("Dry Run 状态：cancelled"));
  // Cancelling must not finish the pending delay: a simulated action in the log would mean that
  // the command had run.
  EXPECT_FALSE(log_lines(*page).join('\n').contains(QStringLiteral("[SIMULATE]")));

  // A single step while a continuous run waits runs exactly one command and ends continuous mode.
  QTest::mouseClick(page->run_btn, Qt::LeftButton);
  // Starting again after a cancel begins a new run, so the single simulated action counted at the
  // end belongs to this run.
  ASSERT_TRUE(page->runtime_timer()->isActive());
  QTest::mouseClick(page->step_btn, Qt::LeftButton);
  EXPECT_FALSE(page->runtime_timer()->isActive());
  EXPECT_FALSE(page->continuous());
  // After the one step the loop goes into its second pass and waits on the same delay node again,
  // now with nothing to drive it but further clicks.
  EXPECT_EQ(page->dry_run_status_label->text(), QStringLiteral("Dry Run 状态：waiting；等待 等待"));
  EXPECT_EQ(log_lines(*page).filter(QStringLiteral("[SIMULATE]")).size(), 1);
}

TEST_F(WorkflowTabTest, StructuralEditsStopTheRunButMovesDoNot) {
  page->set_graph(loop_graph(3, 86400000));
  page->real_delay_check->setChecked(true);
  QTest::mouseClick(page->run_btn, Qt::LeftButton);
  // A new position has no effect on what the run does next, so the waiting timer must survive the
  // drag, although it is an edit to the project.
  drag("end", QPointF(50, 50));
  EXPECT_TRUE(page->runtime_timer()->isActive());
  EXPECT_EQ(run_state(*page), WorkflowRunState::WAITING);

  // A new node does change the structure, even without edges, so the run on the old graph is
  // cancelled.
  QTest::mouseClick(add_button(*page, WorkflowNodeType::CONDITION), Qt::LeftButton);
  EXPECT_FALSE(page->runtime_timer()->isActive());
  EXPECT_FALSE(page->continuous());
  EXPECT_EQ(page->dry_run_status_label->text(), QStringLiteral("Dry Run 状态：cancelled"));

  // So do loading and shutdown.
  page->set_graph(loop_graph(3, 86400000));
  QTest::mouseClick(page->run_btn, Qt::LeftButton);
  ASSERT_EQ(run_state(*page), WorkflowRunState::WAITING);
  // The state is read after the load: the page still holds the old runtime, now cancelled, until
  // another run replaces it.
  page->set_graph(loop_graph(2, 86400000));
  EXPECT_EQ(run_state(*page), WorkflowRunState::CANCELLED);
  QTest::mouseClick(page->run_btn, Qt::LeftButton);
  ASSERT_EQ(run_state(*page), WorkflowRunState::WAITING);
  page->shutdown();
  EXPECT_EQ(run_state(*page), WorkflowRunState::CANCELLED);
}

TEST_F(WorkflowTabTest, ScreenshotWithEveryNodeTypeFindingsAndALog) {
  page->set_graph(every_type_graph());
  page->dry_run_value_spin->setValue(1.5);
  // Each step ends one wait: the first reaches "seq", the next five go through "cam" and "wait" in
  // turn, so the picture shows a log from the middle of the loop.
  for (int i = 0; i < 6; ++i) QTest::mouseClick(page->step_btn, Qt::LeftButton);
  page->select_node("daq");
  QTest::mouseClick(add_button(*page, WorkflowNodeType::LOOP), Qt::LeftButton);
  page->select_node("script");
  // Two notches out scale the view by 1 / 1.15², about 0.76, so that more of the wide graph fits
  // into the picture.
  wheel(-120, Qt::ControlModifier);
  wheel(-120, Qt::ControlModifier);
  page->view->centerOn(0.0, 0.0);
  save_screenshot(*page, "workflow_page");
  // The graph was valid when loaded, so all three findings are due to the unconnected loop node
  // added above.
  EXPECT_EQ(page->validation_list->count(), 3);
}

// ---- In the window ----

TEST_F(GuiTest, TheWorkflowPageAtTheExpertLevelMarksTheProjectDirtyAndRoundTrips) {
  auto window = make_window();
  window->_navigate_to_page(QStringLiteral("workflow"));
  // Nothing here sets the level directly: going to the page has to bring the window to the expert
  // level, at which its tab is visible.
  EXPECT_EQ(window->interface_level(), gui::InterfaceLevel::EXPERT);
  EXPECT_EQ(window->tabs->currentWidget(), window->workflow_editor);
  EXPECT_TRUE(window->tabs->isTabVisible(window->tabs->indexOf(window->workflow_editor)));
  ASSERT_FALSE(window->_project_dirty);

  WorkflowEditorTab& page = *window->workflow_editor;
  page.set_graph(every_type_graph());
  // Loading a graph into the page leaves the project unmarked; the applied edit below is what
  // makes it dirty.
  EXPECT_FALSE(window->_project_dirty);
  page.select_node("cond");
  // The name carries curly quotes and a sign outside ASCII, and 0.1 has no exact binary form, so
  // the file has to keep both the text encoding and the full precision of numbers.
  page.node_name_edit->setText(QStringLiteral("ROI “Cell 1” 阈值 ≥ 0.5"));
  page.threshold_spin->setValue(0.1);
  QTest::mouseClick(page.apply_node_btn, Qt::LeftButton);
  EXPECT_TRUE(window->_project_dirty);

  // Through the project file and back, unchanged.
  QTemporaryDir folder;
  const std::filesystem::path path = folder.filePath("workflow.yaml").toStdString();
  ExperimentPlan plan = window->_build_plan();
  save_yaml(plan, path);
  const ExperimentPlan loaded = load_yaml(path, default_pattern_factory());
  // The comparison is exact, so a threshold rounded while writing or reading would fail here.
  EXPECT_EQ(loaded.workflow_graph, page.get_graph());
  // A second page, which has not seen the graph before, shows that the loaded data alone is enough
  // to rebuild it.
  WorkflowEditorTab fresh;
  fresh.set_project_state(loaded.workflow_graph);
  EXPECT_EQ(fresh.get_project_state(), page.get_graph());
  save_screenshot(*window, "window_workflow_page");
}

}  // namespace
}  // namespace dlpc900::testing
