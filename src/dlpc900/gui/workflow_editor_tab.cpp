/*
 * Draws an experiment workflow as boxes and arrows, lets the user edit it and steps through it as
 * a dry run. The page's node and edge lists are the real data; the scene items are drawn from them
 * and thrown away by each rebuild, so item pointers last only until the next one. A structural
 * edit stops the dry run, changes the lists, rebuilds the canvas, validates and then reports the
 * change, in that order. Dragging is the exception: items move first and their positions are
 * written back on mouse release. Inspector fields change nothing until they are applied, and a
 * single-shot timer drives a continuous dry run one command at a time.
 */
#include "dlpc900/gui/workflow_editor_tab.hpp"

#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGraphicsPolygonItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPen>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/scroll_areas.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/random.hpp"
#include "dlpc900/support/text.hpp"

namespace dlpc900::gui {

using domain::WorkflowEdge;
using domain::WorkflowEdgeKind;
using domain::WorkflowGraph;
using domain::WorkflowNode;
using domain::WorkflowNodeType;
using domain::WorkflowOperator;
using support::Map;
using support::Value;

namespace {

// Limits both name fields while typing, and cuts the workflow name again in `get_graph`.
constexpr std::size_t MAX_WORKFLOW_NAME_CHARS = 256;
// Counts the ellipsis too, so a shortened name is never longer than one that just fits.
constexpr int MAX_CANVAS_NAME_CHARS = 22;
// Threshold and dry-run input boxes accept values from -1e12 to 1e12.
constexpr double FORM_VALUE_LIMIT = 1e12;

struct NodeTypeInfo {
  WorkflowNodeType type;
  const char* label;
  const char* colour;
};
// One row per node type. The colour fills the box on the canvas, and the label appears on the box,
// in its tooltip, on the add button and in the default name of a new node.
constexpr NodeTypeInfo NODE_TYPES[] = {
    {WorkflowNodeType::START, "开始", "#16a34a"},
    {WorkflowNodeType::END, "结束", "#dc2626"},
    {WorkflowNodeType::PATTERN_SEQUENCE, "图案序列", "#2563eb"},
    {WorkflowNodeType::DELAY, "延时", "#64748b"},
    {WorkflowNodeType::CONDITION, "条件分支", "#d97706"},
    {WorkflowNodeType::LOOP, "循环", "#7c3aed"},
    {WorkflowNodeType::CAMERA_CAPTURE, "相机采集", "#0891b2"},
    {WorkflowNodeType::DAQ_DECISION, "DAQ 判断", "#0f766e"},
    {WorkflowNodeType::SCRIPT_ACTION, "已注册脚本动作", "#475569"},
};

struct EdgeKindInfo {
  WorkflowEdgeKind kind;
  const char* label;
  const char* colour;
};
// The row order is also the order of the connection type drop-down. The token of the kind, not the
// label, is stored as the item data, so labels can change without touching how an edge is built.
constexpr EdgeKindInfo EDGE_KINDS[] = {
    {WorkflowEdgeKind::NEXT, "下一步", "#64748b"},
    {WorkflowEdgeKind::TRUE, "条件成立", "#16a34a"},
    {WorkflowEdgeKind::FALSE, "条件不成立", "#d97706"},
    {WorkflowEdgeKind::LOOP_BODY, "循环体", "#16a34a"},
    {WorkflowEdgeKind::LOOP_EXIT, "循环结束", "#d97706"},
    {WorkflowEdgeKind::ERROR, "错误分支", "#dc2626"},
};

struct OperatorInfo {
  WorkflowOperator op;
  const char* label;
};
// The row order matters: the inspector selects index 1, the "≥" row, at first and again whenever a
// stored operator is not found. A row inserted before it would change that fallback.
constexpr OperatorInfo OPERATORS[] = {
    {WorkflowOperator::GREATER_THAN, ">"}, {WorkflowOperator::GREATER_EQUAL, "≥"},
    {WorkflowOperator::LESS_THAN, "<"},    {WorkflowOperator::LESS_EQUAL, "≤"},
    {WorkflowOperator::BETWEEN, "区间内"}, {WorkflowOperator::OUTSIDE, "区间外"},
};

// The order of the add buttons in the toolbar. START is left out, so no button can add a second
// start node.
constexpr WorkflowNodeType ADDABLE_TYPES[] = {
    WorkflowNodeType::PATTERN_SEQUENCE, WorkflowNodeType::DELAY,
    WorkflowNodeType::CONDITION,        WorkflowNodeType::LOOP,
    WorkflowNodeType::CAMERA_CAPTURE,   WorkflowNodeType::DAQ_DECISION,
    WorkflowNodeType::SCRIPT_ACTION,    WorkflowNodeType::END,
};

// Looks the type up by value rather than by position, so the table may be reordered. A type
// without a row gets the first one instead of a null result, which callers would have to check.
const NodeTypeInfo& info(WorkflowNodeType type) {
  for (const auto& entry : NODE_TYPES)
    if (entry.type == type) return entry;
  return NODE_TYPES[0];
}

// Same lookup for edge kinds; a kind without a row is shown as the NEXT row.
const EdgeKindInfo& info(WorkflowEdgeKind kind) {
  for (const auto& entry : EDGE_KINDS)
    if (entry.kind == kind) return entry;
  return EDGE_KINDS[0];
}

// Stored parameters are operator-editable project content: an unreadable value falls back to
// the form's default instead of blocking the inspector.
std::int64_t lenient_int(const Map& params, std::string_view key, std::int64_t fallback) {
  // Only the project's own `Error` is turned into the fallback; other exceptions pass through. The
  // result can still lie outside a spin box's range, so the inspector clamps it before use.
  try {
    return domain::read_int_param(params, key, fallback);
  } catch (const Error&) {
    return fallback;
  }
}

double lenient_real(const Map& params, std::string_view key, double fallback) {
  try {
    return domain::read_real_param(params, key, fallback);
  } catch (const Error&) {
    return fallback;
  }
}

QString lenient_text(const Map& params, std::string_view key, std::string_view fallback) {
  try {
    return utf8(domain::read_text_param(params, key, fallback));
  } catch (const Error&) {
    return utf8(std::string(fallback));
  }
}

// The order of the setters matters. `QDoubleSpinBox` rounds to its current decimals and clamps to
// its current range, by default two decimals and at most 99.99, so a value set first would lose
// digits or be cut.
ClickArmedWheelDoubleSpinBox* real_spin(QWidget* parent, const char* name, double value) {
  auto* box = new ClickArmedWheelDoubleSpinBox(parent);
  box->setObjectName(QString::fromUtf8(name));
  box->setDecimals(6);
  box->setRange(-FORM_VALUE_LIMIT, FORM_VALUE_LIMIT);
  box->setValue(value);
  return box;
}

QLineEdit* line_edit(QWidget* parent, const char* name, const char* text) {
  auto* edit = new QLineEdit(QString::fromUtf8(text), parent);
  edit->setObjectName(QString::fromUtf8(name));
  return edit;
}

// Handed to `shown_names_.text` as the clean-up step for text fields, and used before the JSON
// arguments are parsed.
std::string trimmed(const QString& text) { return support::py_strip(text.toStdString()); }

}  // namespace

// ---- Tables and pure helpers ----------------------------------------------------------------

QString workflow_node_label(WorkflowNodeType type) { return QString::fromUtf8(info(type).label); }
QColor workflow_node_colour(WorkflowNodeType type) { return QColor(info(type).colour); }
QString workflow_edge_label(WorkflowEdgeKind kind) { return QString::fromUtf8(info(kind).label); }
QColor workflow_edge_colour(WorkflowEdgeKind kind) { return QColor(info(kind).colour); }

// Start values for a new node. The keys have to match those that `load_selection_into_inspector`
// reads and `params_from_form` writes; a key spelled differently here would show up as the form's
// fallback.
Map default_workflow_params(WorkflowNodeType type) {
  switch (type) {
    case WorkflowNodeType::PATTERN_SEQUENCE:
      return Map{{"sequence", "current"}};
    case WorkflowNodeType::DELAY:
      return Map{{"delay_ms", 1000}};
    case WorkflowNodeType::CONDITION:
      return Map{
          {"key", "roi:Cell 1"}, {"operator", "ge"}, {"threshold", 0.0}, {"threshold_high", 1.0}};
    case WorkflowNodeType::DAQ_DECISION:
      return Map{
          {"key", "daq:ai0"}, {"operator", "ge"}, {"threshold", 0.0}, {"threshold_high", 1.0}};
    case WorkflowNodeType::LOOP:
      return Map{{"iterations", 2}};
    case WorkflowNodeType::CAMERA_CAPTURE:
      return Map{{"camera", "active"}, {"frames", 1}};
    case WorkflowNodeType::SCRIPT_ACTION:
      return Map{{"action_id", "lab.registered_action"}, {"arguments", Map{}}};
    // START and END carry no parameters. They are listed instead of using a `default` label, so a
    // compiler can warn when a new node type is not handled here.
    case WorkflowNodeType::START:
    case WorkflowNodeType::END:
      break;
  }
  return Map{};
}

// Builds a node from its type and the number of nodes already there. The count sets the number in
// the name and the place in a grid of five columns.
WorkflowNode new_workflow_node(WorkflowNodeType type, std::size_t node_count) {
  WorkflowNode node;
  // The identifier is the type's token, an underscore and eight characters of a random UUID. Edges
  // refer to nodes by it, so it stays the same when the node is renamed.
  node.node_id =
      std::string(domain::workflow_token(type)) + "_" + support::uuid4_hex().substr(0, 8);
  node.name = info(type).label + std::string(" ") + std::to_string(node_count + 1);
  node.node_type = type;
  // With 7 nodes present, the new one gets column 7 % 5 = 2 and row 7 / 5 = 1, which gives x = 120
  // + 2 * 230 = 580 and y = 120 + 150 = 270. Its name ends in 8.
  node.x = 120.0 + static_cast<double>(node_count % 5) * 230.0;
  node.y = 120.0 + static_cast<double>(node_count / 5) * 150.0;
  node.params = default_workflow_params(type);
  return node;
}

// Counts characters rather than bytes, since Chinese names take several bytes per character. A
// name of 22 characters is kept whole; one of 23 becomes its first 21 and an ellipsis, 22 in all.
// The full name stays in the tooltip.
QString workflow_canvas_name(const std::string& name) {
  if (support::char_count(name) <= static_cast<std::size_t>(MAX_CANVAS_NAME_CHARS))
    return utf8(name);
  return utf8(support::char_prefix(name, MAX_CANVAS_NAME_CHARS - 1)) + QStringLiteral("…");
}

// Equal arguments must give equal text, because `params_from_form` compares the field with this
// output to see whether the user touched it. Sorted keys and a fixed indent make that hold, and
// non-ASCII text stays readable.
QString workflow_arguments_text(const Value& arguments) {
  support::JsonDumpOptions options;
  options.indent = 2;
  options.sort_keys = true;
  options.ensure_ascii = false;
  return utf8(support::dump_json(arguments, options));
}

// Blank text counts as an empty object. Valid JSON of another kind, such as `[1]` or `3`, is
// refused with a `ValueError`, because script arguments are stored as a map.
Map parse_workflow_arguments(const QString& text) {
  const std::string raw = trimmed(text);
  const Value parsed = support::parse_json(raw.empty() ? std::string_view("{}") : raw);
  if (!parsed.is_map()) throw ValueError("脚本动作参数必须是 JSON 对象");
  return parsed.as_map();
}

namespace {

// Points of a cubic Bézier curve at given fractions of its arc length. QPainterPath's own
// length lookups subdivide the curve again for every query, which made moving a node that many
// edges touch take tens of milliseconds; one table of chord lengths per curve is enough here
// (well under a tenth of a pixel off for the curves the canvas draws).
class CubicArcTable {
 public:
  // Samples the curve at 65 evenly spaced parameters and adds up the straight distances between
  // them. `length_[i]` is the distance from the start to sample i, so the table never decreases,
  // which the binary search below depends on.
  CubicArcTable(QPointF p0, QPointF p1, QPointF p2, QPointF p3) : p_{p0, p1, p2, p3} {
    QPointF previous = p0;
    length_[0] = 0.0;
    for (int i = 1; i <= STEPS; ++i) {
      const QPointF here = at(static_cast<double>(i) / STEPS);
      const QPointF step = here - previous;
      length_[i] = length_[i - 1] + std::sqrt(step.x() * step.x() + step.y() * step.y());
      previous = here;
    }
  }

  // Finds the chord that contains the wanted length and interpolates the curve parameter inside
  // it. With `length_[10]` = 50, `length_[11]` = 60 and a wanted length of 52, i is 11, `within`
  // is 0.2 and the curve is evaluated at 10.2 / 64. Expects a fraction from 0 to 1.
  QPointF at_fraction_of_length(double fraction) const {
    const double wanted = fraction * length_[STEPS];
    // The search starts at entry 1 so that `i - 1` is a valid index, and stops before the last
    // entry so that a miss yields `STEPS` itself, which is still inside the table.
    const auto* upper = std::lower_bound(length_ + 1, length_ + STEPS, wanted);
    const int i = static_cast<int>(upper - length_);
    const double span = length_[i] - length_[i - 1];
    // A chord of zero length occurs when points of the curve coincide; its start is used then,
    // instead of dividing by zero.
    const double within = span > 0.0 ? (wanted - length_[i - 1]) / span : 0.0;
    return at((static_cast<double>(i - 1) + within) / STEPS);
  }

 private:
  static constexpr int STEPS = 64;

  // The Bernstein form of the cubic: the weights add up to 1, giving `p_[0]` at t = 0 and `p_[3]`
  // at t = 1.
  QPointF at(double t) const {
    const double u = 1.0 - t;
    return u * u * u * p_[0] + 3.0 * u * u * t * p_[1] + 3.0 * u * t * t * p_[2] +
           t * t * t * p_[3];
  }

  QPointF p_[4];
  double length_[STEPS + 1];
};

}  // namespace

// Takes the centres of the source and target boxes and returns the curve, the label position and
// the arrow head, all in scene coordinates. It keeps no state, so it can run again on every step
// of a drag.
WorkflowEdgeGeometry workflow_edge_geometry(QPointF s, QPointF e) {
  const double half_width = WORKFLOW_NODE_WIDTH / 2.0;
  // The edge leaves and enters on the facing sides: to the right when the target's centre is level
  // with or right of the source's, otherwise to the left. `d` mirrors every horizontal offset
  // below.
  const double d = e.x() >= s.x() ? 1.0 : -1.0;
  const QPointF start(s.x() + half_width * d, s.y());
  const QPointF end(e.x() - half_width * d, e.y());
  // The control points lie level with the ends, so the curve leaves and arrives horizontally. A
  // gap of 200 gives a reach of 0.45 * 200 = 90; a gap of 100 would give 45 and is raised to 60,
  // so close boxes still get a visible bend.
  const double dx = std::max(60.0, 0.45 * std::abs(end.x() - start.x()));
  const QPointF c1(start.x() + d * dx, start.y());
  const QPointF c2(end.x() - d * dx, end.y());
  WorkflowEdgeGeometry g;
  g.path.moveTo(start);
  g.path.cubicTo(c1, c2, end);
  const CubicArcTable arc(start, c1, c2, end);
  // Half the arc length rather than t = 0.5, so the label sits midway along the line as drawn. The
  // offset then moves it 4 to the right and 22 up, clear of the stroke.
  g.label_pos = arc.at_fraction_of_length(0.5) + QPointF(4.0, -22.0);
  // The arrow points along the last 4 % of the curve, which follows the line as it is seen better
  // than the exact tangent at the end, which is horizontal.
  const QPointF before = arc.at_fraction_of_length(0.96);
  const double angle = std::atan2(end.y() - before.y(), end.x() - before.x());
  constexpr double wing = std::numbers::pi / 6.0;
  constexpr double arrow_length = 10.0;
  // The tip touches the target box and the two wings lie 10 units back, 30 degrees to either side.
  // For an edge arriving from the left the angle is close to 0, so the wings are near 8.7 left of
  // the tip and 5 below and above it.
  g.arrow << end
          << end - QPointF(arrow_length * std::cos(angle - wing),
                           arrow_length * std::sin(angle - wing))
          << end - QPointF(arrow_length * std::cos(angle + wing),
                           arrow_length * std::sin(angle + wing));
  return g;
}

// ---- Canvas items ---------------------------------------------------------------------------

WorkflowNodeItem::WorkflowNodeItem(const WorkflowNode& node,
                                   std::function<void(WorkflowNodeItem*)> moved,
                                   std::function<void()> released)
    : QGraphicsRectItem(0.0, 0.0, WORKFLOW_NODE_WIDTH, WORKFLOW_NODE_HEIGHT),
      node_id_(node.node_id),
      moved_(std::move(moved)),
      released_(std::move(released)) {
  const QColor fill = workflow_node_colour(node.node_type);
  setBrush(fill);
  setPen(QPen(fill.lighter(155), 2.0));
  setZValue(2.0);
  // `ItemSendsGeometryChanges` is required for `itemChange` to hear about position changes;
  // without it the edges would stay behind while a box is dragged.
  setFlags(ItemIsMovable | ItemIsSelectable | ItemSendsGeometryChanges);
  const QString type_label = workflow_node_label(node.node_type);
  setToolTip(utf8(node.name) + QStringLiteral("\n") + type_label + QStringLiteral("\nID: ") +
             utf8(node.node_id));
  // Both texts are children of the box, so they move with it and are deleted with it.
  name_item_ = new QGraphicsSimpleTextItem(workflow_canvas_name(node.name), this);
  name_item_->setBrush(Qt::white);
  name_item_->setPos(12.0, 11.0);
  name_item_->setScale(1.05);
  auto* type_item = new QGraphicsSimpleTextItem(type_label, this);
  type_item->setBrush(QColor("#dbeafe"));
  type_item->setPos(12.0, 40.0);
  // This can already call `moved_`, before the caller has stored the item. `_on_node_moved` copes
  // because `rebuild_canvas` has emptied the edge lookup by then and creates the edges only after
  // all nodes.
  setPos(node.x, node.y);
}

// `pos()` is the top-left corner, since the rectangle starts at the item's own origin; edges are
// laid out between centres.
QPointF WorkflowNodeItem::centre() const {
  return pos() + QPointF(WORKFLOW_NODE_WIDTH / 2.0, WORKFLOW_NODE_HEIGHT / 2.0);
}

QString WorkflowNodeItem::shown_name() const { return name_item_->text(); }

QVariant WorkflowNodeItem::itemChange(GraphicsItemChange change, const QVariant& value) {
  // The "has changed" notification comes after the new position is in place, so `centre()` already
  // returns it when the edges are laid out again.
  if (change == ItemPositionHasChanged && moved_) moved_(this);
  return QGraphicsRectItem::itemChange(change, value);
}

void WorkflowNodeItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
  // The base class finishes the drag first; only then are the final positions copied into the node
  // list.
  QGraphicsRectItem::mouseReleaseEvent(event);
  if (released_) released_();
}

// Stacked above the node boxes (z 2); clicks and hovering go through it to what lies below.
class WorkflowEdgeLabel final : public QGraphicsSimpleTextItem {
 public:
  // The label is a separate scene item and not a child of its edge: a child is stacked with its
  // parent, and the edge lies at z 0 beneath the boxes. The price is that edge and label must keep
  // each other's pointers valid by hand.
  WorkflowEdgeLabel(const QString& text, WorkflowEdgeItem* edge)
      : QGraphicsSimpleTextItem(text), edge_(edge) {
    setZValue(3.0);
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
  }
  ~WorkflowEdgeLabel() override {
    // `scene->clear()` may delete the label before its edge. Clearing the edge's pointer here
    // keeps the edge's destructor from deleting the label twice.
    if (edge_) edge_->label_item_ = nullptr;
  }
  WorkflowEdgeLabel(const WorkflowEdgeLabel&) = delete;
  WorkflowEdgeLabel& operator=(const WorkflowEdgeLabel&) = delete;

  // On the canvas's own background, so that the part over a coloured box reads as well.
  void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override {
    painter->fillRect(boundingRect(), QColor("#f8fafc"));
    QGraphicsSimpleTextItem::paint(painter, option, widget);
  }

  // The owning edge, or null once that edge is being destroyed.
  WorkflowEdgeItem* edge_;
};

// Keeps plain pointers to both node items, so neither may be null and both have to outlive any
// call to `relayout`. `rebuild_canvas` ensures this by dropping nodes and edges together.
WorkflowEdgeItem::WorkflowEdgeItem(const WorkflowEdge& edge, WorkflowNodeItem* source,
                                   WorkflowNodeItem* target)
    : edge_(edge), source_(source), target_(target) {
  const QColor colour = workflow_edge_colour(edge.kind);
  setPen(QPen(colour, 2.0));
  setZValue(0.0);
  // Edges are removed through the list in the inspector, so the canvas selection holds node boxes
  // only.
  setFlag(ItemIsSelectable, false);
  arrow_item_ = new QGraphicsPolygonItem(this);
  arrow_item_->setBrush(colour);
  arrow_item_->setPen(QPen(colour, 1.0));
  label_item_ = new WorkflowEdgeLabel(workflow_edge_label(edge.kind), this);
  label_item_->setBrush(colour.darker(120));
  relayout();
}

WorkflowEdgeItem::~WorkflowEdgeItem() {
  if (!label_item_) return;
  // The back pointer is cleared first so that the label's destructor does not write into this
  // half-destroyed edge. Deleting the label also takes it out of its scene.
  label_item_->edge_ = nullptr;
  delete label_item_;
}

QVariant WorkflowEdgeItem::itemChange(GraphicsItemChange change, const QVariant& value) {
  // Since the label is no child, it does not follow the edge into a scene by itself. It is moved
  // here whenever the edge enters, leaves or changes scene, and after leaving it belongs to the
  // edge alone.
  if (change == ItemSceneHasChanged && label_item_) {
    if (label_item_->scene()) label_item_->scene()->removeItem(label_item_);
    if (QGraphicsScene* now = scene()) now->addItem(label_item_);
  }
  return QGraphicsPathItem::itemChange(change, value);
}

const QGraphicsSimpleTextItem* WorkflowEdgeItem::label_item() const { return label_item_; }

void WorkflowEdgeItem::relayout() {
  // The edge item itself stays at the origin, so scene coordinates can be used directly for its
  // path, for the arrow child and for the separate label.
  WorkflowEdgeGeometry g = workflow_edge_geometry(source_->centre(), target_->centre());
  setPath(g.path);
  arrow_item_->setPolygon(g.arrow);
  if (label_item_) label_item_->setPos(g.label_pos);
}

QPointF WorkflowEdgeItem::label_pos() const { return label_item_ ? label_item_->pos() : QPointF(); }
QPolygonF WorkflowEdgeItem::arrow() const { return arrow_item_->polygon(); }

WorkflowCanvasView::WorkflowCanvasView(QGraphicsScene* scene, QWidget* parent)
    : QGraphicsView(scene, parent) {
  setObjectName(QStringLiteral("workflow_canvas"));
  setMinimumSize(620, 360);
  setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
  setDragMode(QGraphicsView::RubberBandDrag);
  setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
}

void WorkflowCanvasView::wheelEvent(QWheelEvent* event) {
  // Without Ctrl the wheel scrolls the canvas as usual. With Ctrl it zooms, and the event is
  // accepted so that the surrounding scroll area does not move as well.
  if (!(event->modifiers() & Qt::ControlModifier)) {
    QGraphicsView::wheelEvent(event);
    return;
  }
  // The two factors are reciprocal, so one notch in and one notch out return to the same scale.
  const double factor = event->angleDelta().y() > 0 ? WORKFLOW_ZOOM_STEP : 1.0 / WORKFLOW_ZOOM_STEP;
  scale(factor, factor);
  event->accept();
}

// ---- Page -----------------------------------------------------------------------------------

WorkflowEditorTab::WorkflowEditorTab(QWidget* parent) : Page(parent) {
  // The widgets and the timer must exist first, because `set_graph` stops the dry run, fills the
  // fields and writes the validation list.
  build_ui();
  set_graph(domain::default_workflow_graph());
}

WorkflowEditorTab::~WorkflowEditorTab() {
  // Hiding the page on destruction ends editing of the name field, and the scene's items call
  // back into the page: neither may reach the members being destroyed.
  name_edit->disconnect(this);
  scene->disconnect(this);
  runtime_timer_->stop();
  // The lookups hold plain pointers into the scene, so they are emptied before `scene->clear()`
  // deletes the items.
  edges_at_node_.clear();
  edge_items_.clear();
  node_items_.clear();
  const QSignalBlocker block(scene);
  scene->clear();
}

void WorkflowEditorTab::build_ui() {
  // The page scrolls when the window is too short for the canvas's minimum height together with
  // the dry-run group, instead of cutting off the bottom of the canvas.
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  auto* page_scroll = new FittedColumnScrollArea(this);
  page_scroll->setObjectName(QStringLiteral("workflow_page_scroll"));
  page_scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(page_scroll);
  page_scroll->setWidget(content);
  page->addWidget(page_scroll);

  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(12, 10, 12, 12);
  layout->setSpacing(8);

  auto* intro =
      new QLabel(QStringLiteral("本页用于设计和模拟实验工作流：条件、循环、延时、相机、DAQ "
                                "与已注册动作。当前版本仅执行安全 Dry Run，不会控制 DMD、相机、DAQ "
                                "或脚本；它也不替代 DLPC900 微秒级 LUT 时序。"),
                 this);
  intro->setObjectName(QStringLiteral("workflow_intro"));
  intro->setWordWrap(true);
  layout->addWidget(intro);

  auto* toolbar = new QHBoxLayout();
  toolbar->addWidget(new QLabel(QStringLiteral("工作流名称"), this));
  name_edit = new QLineEdit(this);
  name_edit->setObjectName(QStringLiteral("workflow_name_edit"));
  limit_characters(name_edit, static_cast<int>(MAX_WORKFLOW_NAME_CHARS));
  toolbar->addWidget(name_edit, 1);
  connect(name_edit, &QLineEdit::editingFinished, this, &WorkflowEditorTab::_on_name_edited);
  // `type` is captured by value in the button's lambda because the loop variable is gone by the
  // time of a click.
  for (WorkflowNodeType type : ADDABLE_TYPES) {
    auto* b = new QPushButton(QStringLiteral("+ ") + workflow_node_label(type), this);
    b->setObjectName(QStringLiteral("workflow_add_") +
                     utf8(std::string(domain::workflow_token(type))));
    connect(b, &QPushButton::clicked, this, [this, type] { _on_add_node(type); });
    toolbar->addWidget(b);
    add_buttons.emplace_back(type, b);
  }
  layout->addLayout(toolbar);

  scene = new QGraphicsScene(this);
  scene->setBackgroundBrush(QColor("#f8fafc"));
  // A fixed scene rectangle keeps the scroll range steady; left unset, Qt would grow it as boxes
  // are moved.
  scene->setSceneRect(0.0, 0.0, 1800.0, 1000.0);
  connect(scene, &QGraphicsScene::selectionChanged, this,
          &WorkflowEditorTab::_on_scene_selection_changed);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  view = new WorkflowCanvasView(scene, splitter);
  splitter->addWidget(view);
  auto* scroll = new QScrollArea(splitter);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setMinimumWidth(390);
  scroll->setWidget(build_inspector());
  splitter->addWidget(scroll);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  layout->addWidget(splitter, 1);

  layout->addWidget(build_dry_run_group());

  runtime_timer_ = new QTimer(this);
  // One timeout runs one command, and the next is scheduled only after that, so commands never
  // overlap or pile up.
  runtime_timer_->setSingleShot(true);
  connect(runtime_timer_, &QTimer::timeout, this, &WorkflowEditorTab::execute_pending);
}

QWidget* WorkflowEditorTab::build_inspector() {
  // Created without a parent; the scroll area in `build_ui` takes ownership through `setWidget`.
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(4, 0, 4, 0);
  column->setSpacing(8);

  auto* node_group = new QGroupBox(QStringLiteral("节点属性"), content);
  auto* form = new QFormLayout(node_group);
  type_label = new QLabel(QStringLiteral("未选择"), node_group);
  type_label->setObjectName(QStringLiteral("workflow_type_label"));
  node_name_edit = line_edit(node_group, "workflow_node_name_edit", "");
  limit_characters(node_name_edit, static_cast<int>(MAX_WORKFLOW_NAME_CHARS));
  sequence_edit = line_edit(node_group, "workflow_sequence_edit", "current");
  sequence_edit->setToolTip(QStringLiteral("当前版本支持引用当前项目中的序列编排。"));
  delay_spin = make_click_armed_spin(node_group, "workflow_delay_spin", 0,
                                     static_cast<int>(domain::MAX_DELAY_MS), 1000, " ms");
  key_edit = line_edit(node_group, "workflow_key_edit", "roi:Cell 1");
  operator_combo = new ClickArmedWheelComboBox(node_group);
  operator_combo->setObjectName(QStringLiteral("workflow_operator_combo"));
  // The item data holds the operator's token, the same text that is stored in the node, so loading
  // and applying work without the visible symbols.
  for (const auto& op : OPERATORS)
    operator_combo->addItem(QString::fromUtf8(op.label),
                            utf8(std::string(domain::workflow_token(op.op))));
  // Selects "≥", in line with the "ge" used as the default for condition nodes.
  operator_combo->setCurrentIndex(1);
  threshold_spin = real_spin(node_group, "workflow_threshold_spin", 0.0);
  threshold_high_spin = real_spin(node_group, "workflow_threshold_high_spin", 1.0);
  iterations_spin =
      make_click_armed_spin(node_group, "workflow_iterations_spin", 1,
                            static_cast<int>(domain::MAX_WORKFLOW_ITERATIONS), 2, " 次");
  camera_edit = line_edit(node_group, "workflow_camera_edit", "active");
  frames_spin = make_click_armed_spin(node_group, "workflow_frames_spin", 1,
                                      static_cast<int>(domain::MAX_CAMERA_FRAMES), 1, " 帧");
  action_id_edit = line_edit(node_group, "workflow_action_id_edit", "");
  action_id_edit->setPlaceholderText(QStringLiteral("例如 lab.save_marker"));
  arguments_edit = new QPlainTextEdit(QStringLiteral("{}"), node_group);
  arguments_edit->setObjectName(QStringLiteral("workflow_arguments_edit"));
  arguments_edit->setMaximumHeight(72);
  arguments_edit->setToolTip(
      QStringLiteral("只保存 JSON 参数；这里输入的程序代码、命令行或脚本源码永远不会被执行。"));
  form->addRow(QStringLiteral("类型"), type_label);
  form->addRow(QStringLiteral("名称"), node_name_edit);
  form->addRow(QStringLiteral("序列引用"), sequence_edit);
  form->addRow(QStringLiteral("延时"), delay_spin);
  form->addRow(QStringLiteral("数值键"), key_edit);
  form->addRow(QStringLiteral("比较"), operator_combo);
  form->addRow(QStringLiteral("阈值/下限"), threshold_spin);
  form->addRow(QStringLiteral("区间上限"), threshold_high_spin);
  form->addRow(QStringLiteral("循环次数"), iterations_spin);
  form->addRow(QStringLiteral("相机 ID"), camera_edit);
  form->addRow(QStringLiteral("采集帧数"), frames_spin);
  form->addRow(QStringLiteral("注册动作 ID"), action_id_edit);
  form->addRow(QStringLiteral("JSON 参数"), arguments_edit);
  auto* node_buttons = new QHBoxLayout();
  apply_node_btn = named_button(node_group, "应用节点属性", "workflow_apply_node_btn");
  delete_node_btn = named_button(node_group, "删除节点", "workflow_delete_node_btn", "danger");
  node_buttons->addWidget(apply_node_btn);
  node_buttons->addWidget(delete_node_btn);
  form->addRow(node_buttons);
  // The node fields have no change handlers of their own. Whatever is typed stays in the form
  // until this button is pressed, and selecting another node overwrites it.
  connect(apply_node_btn, &QPushButton::clicked, this, &WorkflowEditorTab::_on_apply_node);
  connect(delete_node_btn, &QPushButton::clicked, this, &WorkflowEditorTab::_on_delete_node);
  column->addWidget(node_group);

  auto* edge_group = new QGroupBox(QStringLiteral("节点连接"), content);
  auto* edge_layout = new QVBoxLayout(edge_group);
  auto* edge_form = new QFormLayout();
  edge_source_label = new QLabel(QStringLiteral("未选择"), edge_group);
  edge_source_label->setObjectName(QStringLiteral("workflow_edge_source_label"));
  edge_kind_combo = new QComboBox(edge_group);
  edge_kind_combo->setObjectName(QStringLiteral("workflow_edge_kind_combo"));
  for (const auto& kind : EDGE_KINDS)
    edge_kind_combo->addItem(QString::fromUtf8(kind.label),
                             utf8(std::string(domain::workflow_token(kind.kind))));
  edge_target_combo = new QComboBox(edge_group);
  edge_target_combo->setObjectName(QStringLiteral("workflow_edge_target_combo"));
  edge_form->addRow(QStringLiteral("起点"), edge_source_label);
  edge_form->addRow(QStringLiteral("连接类型"), edge_kind_combo);
  edge_form->addRow(QStringLiteral("目标节点"), edge_target_combo);
  edge_layout->addLayout(edge_form);
  auto* edge_buttons = new QHBoxLayout();
  add_edge_btn = named_button(edge_group, "+ 添加连接", "workflow_add_edge_btn");
  delete_edge_btn = named_button(edge_group, "- 删除选中连接", "workflow_delete_edge_btn");
  edge_buttons->addWidget(add_edge_btn);
  edge_buttons->addWidget(delete_edge_btn);
  edge_layout->addLayout(edge_buttons);
  edge_list = new QListWidget(edge_group);
  edge_list->setObjectName(QStringLiteral("workflow_edge_list"));
  edge_list->setSelectionMode(QAbstractItemView::SingleSelection);
  edge_list->setMaximumHeight(112);
  edge_layout->addWidget(edge_list);
  connect(add_edge_btn, &QPushButton::clicked, this, &WorkflowEditorTab::_on_add_edge);
  connect(delete_edge_btn, &QPushButton::clicked, this, &WorkflowEditorTab::_on_delete_edge);
  column->addWidget(edge_group);
  column->addStretch(1);
  return content;
}

QWidget* WorkflowEditorTab::build_dry_run_group() {
  auto* group = new QGroupBox(QStringLiteral("校验与安全 Dry Run"), this);
  auto* grid = new QGridLayout(group);

  auto* row0 = new QHBoxLayout();
  validate_btn = named_button(group, "校验工作流", "workflow_validate_btn");
  restore_default_btn = named_button(group, "恢复默认工作流", "workflow_restore_default_btn");
  step_btn = named_button(group, "单步 Dry Run", "workflow_step_btn");
  run_btn = named_button(group, "连续 Dry Run", "workflow_run_btn", "primary");
  stop_btn = named_button(group, "停止 Dry Run", "workflow_stop_btn", "danger");
  real_delay_check = new QCheckBox(QStringLiteral("Dry Run 使用真实延时"), group);
  real_delay_check->setObjectName(QStringLiteral("workflow_real_delay_check"));
  for (QWidget* w : std::initializer_list<QWidget*>{validate_btn, restore_default_btn, step_btn,
                                                    run_btn, stop_btn, real_delay_check})
    row0->addWidget(w);
  row0->addStretch(1);
  grid->addLayout(row0, 0, 0, 1, 2);
  connect(validate_btn, &QPushButton::clicked, this, [this] { validate_graph(); });
  connect(restore_default_btn, &QPushButton::clicked, this,
          &WorkflowEditorTab::_on_restore_default);
  connect(step_btn, &QPushButton::clicked, this, &WorkflowEditorTab::_on_step);
  connect(run_btn, &QPushButton::clicked, this, &WorkflowEditorTab::_on_run_continuous);
  connect(stop_btn, &QPushButton::clicked, this, &WorkflowEditorTab::stop_dry_run);

  auto* row1 = new QHBoxLayout();
  row1->addWidget(new QLabel(QStringLiteral("条件/DAQ Dry Run 输入值"), group));
  dry_run_value_spin = real_spin(group, "workflow_dry_run_value_spin", 0.0);
  row1->addWidget(dry_run_value_spin);
  // Reads the status before any run exists, so the label has sensible text from the start.
  dry_run_status_label = new QLabel(utf8(dry_run_.status_text()), group);
  dry_run_status_label->setObjectName(QStringLiteral("workflow_dry_run_status"));
  dry_run_status_label->setWordWrap(true);
  row1->addWidget(dry_run_status_label, 1);
  grid->addLayout(row1, 1, 0, 1, 2);

  validation_list = new QListWidget(group);
  validation_list->setObjectName(QStringLiteral("workflow_validation_list"));
  dry_run_log = new QPlainTextEdit(group);
  dry_run_log->setObjectName(QStringLiteral("workflow_dry_run_log"));
  dry_run_log->setReadOnly(true);
  // Once 1000 lines are reached the oldest are dropped, so a workflow with many loop passes cannot
  // grow the log without limit.
  dry_run_log->setMaximumBlockCount(1000);
  for (QWidget* w : std::initializer_list<QWidget*>{validation_list, dry_run_log}) {
    w->setMinimumHeight(80);
    w->setMaximumHeight(130);
  }
  grid->addWidget(validation_list, 2, 0);
  grid->addWidget(dry_run_log, 2, 1);
  grid->setColumnStretch(0, 2);
  grid->setColumnStretch(1, 3);
  return group;
}

// ---- Graph access ---------------------------------------------------------------------------

WorkflowGraph WorkflowEditorTab::get_graph() const {
  // Returns a copy of the current state without validating it, so that `validate_graph` can list
  // the problems of a half-finished graph. The name is trimmed and cut to 256 characters.
  WorkflowGraph graph;
  graph.name = support::char_prefix(shown_names_.text(name_edit, trimmed), MAX_WORKFLOW_NAME_CHARS);
  graph.nodes = nodes_;
  graph.edges = edges_;
  return graph;
}

WorkflowGraph WorkflowEditorTab::get_project_state() const {
  WorkflowGraph graph = get_graph();
  // Unlike `get_graph`, this insists on a valid graph before handing it over as project content.
  graph.require_valid();
  return graph;
}

void WorkflowEditorTab::set_project_state(const WorkflowGraph& graph) { set_graph(graph); }

void WorkflowEditorTab::set_project_state(const Value& state) {
  set_graph(WorkflowGraph::from_dict(state));
}

void WorkflowEditorTab::set_graph(const WorkflowGraph& graph) {
  // Checked before anything is touched: if this throws, the graph on the page and a dry run in
  // progress stay as they were.
  graph.require_valid();
  stop_dry_run();
  const ApplyingState applying(*this);
  // While set, `_on_name_edited` ignores the name field, so loading a graph is not reported as an
  // edit.
  loading_ = true;
  shown_names_.show(name_edit, graph.name);
  nodes_ = graph.nodes;
  edges_ = graph.edges;
  selected_id_.clear();
  rebuild_canvas();
  // A loaded graph is shown from its top-left corner, where graphs start.
  view->centerOn(0.0, 0.0);
  // The rebuild runs with the scene's signals blocked, so the inspector has to be refreshed by
  // hand. With nothing selected it is cleared and disabled.
  load_selection_into_inspector();
  validate_graph();
  loading_ = false;
}

// Rewrites the list of issues from the current graph. A warning counts like an error for the
// result: true means the list of issues was empty, and `start_run` relies on that.
bool WorkflowEditorTab::validate_graph() {
  validation_list->clear();
  const auto issues = get_graph().validation_issues();
  if (issues.empty()) {
    validation_list->addItem(QStringLiteral("✓ 工作流有效，可保存并执行 Dry Run。"));
    return true;
  }
  for (const auto& issue : issues) {
    QString line = issue.severity == domain::WorkflowIssueSeverity::ERROR ? QStringLiteral("错误")
                                                                          : QStringLiteral("警告");
    line += QStringLiteral(": ") + utf8(issue.message);
    if (!issue.node_id.empty()) line += QStringLiteral(" [") + utf8(issue.node_id) + "]";
    validation_list->addItem(line);
  }
  return false;
}

void WorkflowEditorTab::shutdown() { stop_dry_run(); }

int WorkflowEditorTab::node_index(const std::string& node_id) const {
  // Returns the position of the first match, or -1. The index is good only until `nodes_` is next
  // changed.
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].node_id == node_id) return static_cast<int>(i);
  return -1;
}

WorkflowNodeItem* WorkflowEditorTab::node_item(const std::string& node_id) const {
  const auto it = node_items_.find(node_id);
  return it == node_items_.end() ? nullptr : it->second;
}

void WorkflowEditorTab::select_node(const std::string& node_id) {
  // An unknown identifier gives null, and the call then just clears the selection.
  WorkflowNodeItem* item = node_item(node_id);
  {
    // Clearing and selecting would each announce a change and load the inspector twice, the first
    // time empty. With signals blocked the handler runs once, below, on the final selection.
    const QSignalBlocker block(scene);
    scene->clearSelection();
    if (item != nullptr) item->setSelected(true);
  }
  _on_scene_selection_changed();
}

// ---- Canvas ---------------------------------------------------------------------------------

void WorkflowEditorTab::rebuild_canvas(const std::string& keep_selected) {
  // Blocking matters beyond saving work. `keep_selected` may refer to `selected_id_` itself, and a
  // selection signal during `clear()` would empty it before it is looked up at the end. Callers
  // whose selection changes must therefore load the inspector themselves.
  const QSignalBlocker block(scene);
  // The lookups go first, since `scene->clear()` deletes every item they point to.
  edges_at_node_.clear();
  edge_items_.clear();
  node_items_.clear();
  scene->clear();
  // All boxes come before the first edge, because an edge needs the items at both of its ends.
  for (const auto& node : nodes_) {
    auto* item = new WorkflowNodeItem(
        node, [this](WorkflowNodeItem* moved) { _on_node_moved(moved); },
        [this] { _on_node_released(); });
    scene->addItem(item);
    node_items_[node.node_id] = item;
  }
  for (const auto& edge : edges_) {
    WorkflowNodeItem* source = node_item(edge.source_id);
    WorkflowNodeItem* target = node_item(edge.target_id);
    // An edge whose end has no box is not drawn, but it stays in `edges_`.
    if (source == nullptr || target == nullptr) continue;
    auto* item = new WorkflowEdgeItem(edge, source, target);
    scene->addItem(item);
    edge_items_.push_back(item);
    edges_at_node_[edge.source_id].push_back(item);
    // An edge from a node to itself is entered once, so that moving the box lays it out once.
    if (edge.target_id != edge.source_id) edges_at_node_[edge.target_id].push_back(item);
  }
  // A node that no longer exists cannot be kept, and the selection ends up empty.
  if (WorkflowNodeItem* kept = node_item(keep_selected)) {
    kept->setSelected(true);
    selected_id_ = keep_selected;
  } else {
    selected_id_.clear();
  }
  refresh_edge_editor();
}

void WorkflowEditorTab::_on_node_moved(WorkflowNodeItem* item) {
  // Only the edges touching this box are laid out again, which keeps dragging quick in a large
  // graph. A node without edges has no entry.
  const auto it = edges_at_node_.find(item->node_id());
  if (it == edges_at_node_.end()) return;
  for (WorkflowEdgeItem* edge : it->second) edge->relayout();
}

void WorkflowEditorTab::_on_node_released() {
  // Every box of a multi-node drag is written back, announced once.
  bool moved = false;
  // During a drag only the items move, so `nodes_` still holds the old positions here. The items
  // were placed with exactly these numbers, so comparing without a tolerance is enough to tell a
  // plain click from a move.
  for (auto& node : nodes_) {
    const WorkflowNodeItem* item = node_item(node.node_id);
    if (item == nullptr) continue;
    const QPointF pos = item->pos();
    if (pos.x() != node.x || pos.y() != node.y) {
      node.x = pos.x();
      node.y = pos.y();
      moved = true;
    }
  }
  if (moved) mark_changed();
}

void WorkflowEditorTab::_on_scene_selection_changed() {
  selected_id_.clear();
  // The inspector shows a single node. When a rubber band selects several, the first one the scene
  // returns is used, and its position in that list should not be relied on.
  for (QGraphicsItem* item : scene->selectedItems()) {
    if (auto* node = dynamic_cast<WorkflowNodeItem*>(item)) {
      selected_id_ = node->node_id();
      break;
    }
  }
  load_selection_into_inspector();
}

// ---- Inspector ------------------------------------------------------------------------------

void WorkflowEditorTab::set_inspector_enabled(bool enabled) {
  // The connection controls are included because a new edge starts at the selected node. The
  // button for deleting an edge is not: it acts on the edge list and does nothing without a
  // selected row there.
  for (QWidget* w : std::initializer_list<QWidget*>{
           node_name_edit, sequence_edit, delay_spin, key_edit, operator_combo, threshold_spin,
           threshold_high_spin, iterations_spin, camera_edit, frames_spin, action_id_edit,
           arguments_edit, apply_node_btn, delete_node_btn, add_edge_btn, edge_kind_combo,
           edge_target_combo})
    w->setEnabled(enabled);
}

void WorkflowEditorTab::load_selection_into_inspector() {
  const int index = node_index(selected_id_);
  if (index < 0) {
    // The other fields keep their last values, but they are disabled and cannot be applied until a
    // node is selected.
    set_inspector_enabled(false);
    type_label->setText(QStringLiteral("未选择"));
    edge_source_label->setText(QStringLiteral("未选择"));
    node_name_edit->clear();
    refresh_edge_editor();
    return;
  }
  const WorkflowNode& node = nodes_[static_cast<std::size_t>(index)];
  const Map& p = node.params;
  set_inspector_enabled(true);
  type_label->setText(workflow_node_label(node.node_type));
  shown_names_.show(node_name_edit, node.name);
  // Every field is filled whatever the node's type, with the fallback where the node lacks the
  // key. `params_from_form` later picks only those that belong to the type.
  const auto show_text = [this, &p](QLineEdit* field, std::string_view key,
                                    std::string_view fallback) {
    const QString shown = lenient_text(p, key, fallback);
    shown_names_.show(field, shown.toStdString(), shown);
  };
  show_text(sequence_edit, "sequence", "current");
  // Clamped as a 64-bit number before the cast, so a huge stored value ends at the maximum instead
  // of wrapping. A stored -5 is shown as 0.
  delay_spin->setValue(static_cast<int>(
      std::clamp<std::int64_t>(lenient_int(p, "delay_ms", 1000), 0, domain::MAX_DELAY_MS)));
  show_text(key_edit, "key", "roi:Cell 1");
  // `findData` returns -1 for an unknown operator; the "≥" row is shown then.
  const int op = operator_combo->findData(lenient_text(p, "operator", "ge"));
  operator_combo->setCurrentIndex(op >= 0 ? op : 1);
  shown_names_.show(threshold_spin, lenient_real(p, "threshold", 0.0), 0.0);
  shown_names_.show(threshold_high_spin, lenient_real(p, "threshold_high", 1.0), 1.0);
  iterations_spin->setValue(static_cast<int>(std::clamp<std::int64_t>(
      lenient_int(p, "iterations", 2), 1, domain::MAX_WORKFLOW_ITERATIONS)));
  show_text(camera_edit, "camera", "active");
  frames_spin->setValue(static_cast<int>(
      std::clamp<std::int64_t>(lenient_int(p, "frames", 1), 1, domain::MAX_CAMERA_FRAMES)));
  show_text(action_id_edit, "action_id", "");
  // Must use the same formatting as the comparison in `params_from_form`, or untouched arguments
  // would look edited.
  arguments_edit->setPlainText(workflow_arguments_text(p.get("arguments", Value(Map{}))));
  // Comes after `set_inspector_enabled(true)`, which has just enabled this button for every type.
  delete_node_btn->setEnabled(node.node_type != WorkflowNodeType::START &&
                              node.node_type != WorkflowNodeType::END);
  edge_source_label->setText(utf8(node.name));
  refresh_edge_editor();
}

void WorkflowEditorTab::refresh_edge_editor() {
  // Remembers the chosen target by identifier, as the rebuilt list can have other positions. If
  // that node is gone or is now the selected one, the first entry is current, or none when the
  // list is empty.
  const QVariant previous = edge_target_combo->currentData();
  {
    const QSignalBlocker block(edge_target_combo);
    edge_target_combo->clear();
    for (const auto& node : nodes_)
      if (node.node_id != selected_id_)
        edge_target_combo->addItem(utf8(node.name), utf8(node.node_id));
    const int kept = previous.isValid() ? edge_target_combo->findData(previous) : -1;
    if (kept >= 0) edge_target_combo->setCurrentIndex(kept);
  }
  edge_list->clear();
  if (selected_id_.empty()) return;
  for (const auto& edge : edges_) {
    if (edge.source_id != selected_id_) continue;
    const int target = node_index(edge.target_id);
    // Shows the bare identifier when the target node does not exist. The reference avoids copying
    // the name.
    const std::string& target_name =
        target >= 0 ? nodes_[static_cast<std::size_t>(target)].name : edge.target_id;
    auto* item = new QListWidgetItem(workflow_edge_label(edge.kind) + QStringLiteral(" → ") +
                                     utf8(target_name));
    // Source, target and kind together describe the edge; `_on_delete_edge` rebuilds it from these
    // three strings, so their order must match there.
    item->setData(Qt::UserRole, QStringList{utf8(edge.source_id), utf8(edge.target_id),
                                            utf8(std::string(domain::workflow_token(edge.kind)))});
    edge_list->addItem(item);
  }
}

// Returns just the keys that belong to `type`, and the caller replaces the node's whole parameter
// map with them. Throws when no operator is selected or the script arguments are not a JSON
// object, so it has to be called before the node is changed.
Map WorkflowEditorTab::params_from_form(WorkflowNodeType type) const {
  switch (type) {
    case WorkflowNodeType::PATTERN_SEQUENCE:
      return Map{{"sequence", shown_names_.text(sequence_edit, trimmed)}};
    case WorkflowNodeType::DELAY:
      return Map{{"delay_ms", delay_spin->value()}};
    case WorkflowNodeType::CONDITION:
    case WorkflowNodeType::DAQ_DECISION: {
      const QString op = operator_combo->currentData().toString();
      if (op.isEmpty()) throw ValueError("请选择有效比较条件");
      return Map{{"key", shown_names_.text(key_edit, trimmed)},
                 {"operator", op.toStdString()},
                 // The boxes show six decimals; untouched, they give back the node's own numbers.
                 {"threshold", shown_names_.value(threshold_spin).value_or(0.0)},
                 {"threshold_high", shown_names_.value(threshold_high_spin).value_or(1.0)}};
    }
    case WorkflowNodeType::LOOP:
      return Map{{"iterations", iterations_spin->value()}};
    case WorkflowNodeType::CAMERA_CAPTURE:
      return Map{{"camera", shown_names_.text(camera_edit, trimmed)},
                 {"frames", frames_spin->value()}};
    case WorkflowNodeType::SCRIPT_ACTION: {
      // The text lists the arguments with sorted keys; left alone, it gives them back as stored.
      const int index = node_index(selected_id_);
      const Value stored = index >= 0 ? nodes_[static_cast<std::size_t>(index)].params.get(
                                            "arguments", Value(Map{}))
                                      : Value();
      // Stored arguments that are not a map never count as untouched. They go through the parser,
      // which refuses them, so such a node cannot be applied unchanged.
      const bool untouched =
          stored.is_map() && arguments_edit->toPlainText() == workflow_arguments_text(stored);
      return Map{{"action_id", shown_names_.text(action_id_edit, trimmed)},
                 {"arguments", untouched ? stored.as_map()
                                         : parse_workflow_arguments(arguments_edit->toPlainText())}};
    }
    case WorkflowNodeType::START:
    case WorkflowNodeType::END:
      break;
  }
  return Map{};
}

// ---- Structural edits -----------------------------------------------------------------------

void WorkflowEditorTab::_on_add_node(WorkflowNodeType type) {
  stop_dry_run();
  nodes_.push_back(new_workflow_node(type, nodes_.size()));
  // Copied because the rebuild and the selection work with the identifier after this point, and a
  // reference into `nodes_` would depend on the vector staying as it is.
  const std::string id = nodes_.back().node_id;
  rebuild_canvas(id);
  // The rebuild selects the new box silently, so its values are loaded into the form here.
  load_selection_into_inspector();
  validate_graph();
  mark_changed();
}

void WorkflowEditorTab::_on_apply_node() {
  const int index = node_index(selected_id_);
  if (index < 0) return;
  const WorkflowNode& current = nodes_[static_cast<std::size_t>(index)];
  // Edits go into a copy that keeps the identifier, type and position, so edges still match. If
  // reading the form or validating throws, the node is unchanged and a dry run in progress carries
  // on.
  WorkflowNode updated = current;
  try {
    updated.params = params_from_form(current.node_type);
    updated.name = shown_names_.text(node_name_edit, trimmed);
    updated.validate();
  } catch (const Error& e) {
    warning(this, QStringLiteral("节点属性无效"), QString::fromUtf8(e.what()));
    return;
  }
  // Reached only with valid values, so a rejected edit does not cancel the run.
  stop_dry_run();
  nodes_[static_cast<std::size_t>(index)] = std::move(updated);
  rebuild_canvas(selected_id_);
  validate_graph();
  mark_changed();
}

void WorkflowEditorTab::_on_delete_node() {
  const int index = node_index(selected_id_);
  if (index < 0) return;
  const WorkflowNodeType type = nodes_[static_cast<std::size_t>(index)].node_type;
  // The button is already disabled for these two types; the check here holds for any other way the
  // slot is called.
  if (type == WorkflowNodeType::START || type == WorkflowNodeType::END) return;
  stop_dry_run();
  const std::string id = selected_id_;
  nodes_.erase(nodes_.begin() + index);
  // Edges into and out of the node go with it, so none is left pointing to a missing node.
  std::erase_if(edges_,
                [&](const WorkflowEdge& e) { return e.source_id == id || e.target_id == id; });
  selected_id_.clear();
  rebuild_canvas();
  load_selection_into_inspector();
  validate_graph();
  mark_changed();
}

void WorkflowEditorTab::_on_add_edge() {
  if (selected_id_.empty() || edge_target_combo->currentIndex() < 0 ||
      edge_kind_combo->currentIndex() < 0)
    return;
  WorkflowEdge edge;
  edge.source_id = selected_id_;
  edge.target_id = edge_target_combo->currentData().toString().toStdString();
  edge.kind = domain::workflow_edge_kind_from_token(
      edge_kind_combo->currentData().toString().toStdString());
  // An exact duplicate has the same source, target and kind; the same two nodes may still be
  // joined by edges of different kinds. The check comes before the dry run is stopped, so a
  // refused duplicate leaves it running.
  if (std::find(edges_.begin(), edges_.end(), edge) != edges_.end()) {
    information(this, QStringLiteral("连接已存在"), QStringLiteral("该连接已经存在。"));
    return;
  }
  stop_dry_run();
  edges_.push_back(edge);
  rebuild_canvas(selected_id_);
  // An edge is accepted even if it makes the workflow invalid; the problem then appears in the
  // validation list, and the user can go on editing.
  validate_graph();
  mark_changed();
}

void WorkflowEditorTab::_on_delete_edge() {
  const QListWidgetItem* item = edge_list->currentItem();
  // A list can keep a current row that is no longer highlighted, so the row must also be selected
  // before its edge is deleted.
  if (item == nullptr || !item->isSelected()) return;
  // Read before the rebuild, which clears the list and deletes `item`.
  const QStringList data = item->data(Qt::UserRole).toStringList();
  if (data.size() != 3) return;
  WorkflowEdge edge;
  edge.source_id = data[0].toStdString();
  edge.target_id = data[1].toStdString();
  edge.kind = domain::workflow_edge_kind_from_token(data[2].toStdString());
  stop_dry_run();
  // Removes by value, so every edge equal to the chosen one disappears.
  std::erase(edges_, edge);
  rebuild_canvas(selected_id_);
  validate_graph();
  mark_changed();
}

void WorkflowEditorTab::_on_name_edited() {
  // Leaving the field without typing is no edit.
  if (loading_ || !name_edit->isModified()) return;
  // `editingFinished` comes on Enter and again when the field loses focus. Resetting the flag
  // makes one edit count once.
  name_edit->setModified(false);
  validate_graph();
  mark_changed();
}

void WorkflowEditorTab::_on_restore_default() {
  set_graph(domain::default_workflow_graph());
  // `set_graph` does not report a change, because it also serves loading a project. Restoring the
  // default is a user's edit, so it is reported here.
  mark_changed();
}

// ---- Dry run --------------------------------------------------------------------------------

bool WorkflowEditorTab::needs_new_run() const {
  // A run is needed when there was none yet or the last one completed, failed or was cancelled. In
  // other states the existing run is continued.
  const domain::WorkflowRuntime* runtime = dry_run_.runtime();
  return runtime == nullptr || runtime->state() == domain::WorkflowRunState::COMPLETED ||
         runtime->state() == domain::WorkflowRunState::FAILED ||
         runtime->state() == domain::WorkflowRunState::CANCELLED;
}

// Returns whether a run has begun, leaving the reason in the status label if not. It executes no
// command itself; callers decide between one step and continuous running.
bool WorkflowEditorTab::start_run() {
  if (!validate_graph()) {
    dry_run_status_label->setText(QStringLiteral("工作流校验失败，Dry Run 未启动。"));
    return false;
  }
  std::vector<std::string> lines;
  try {
    // The run gets its own snapshot from `get_graph`. Structural edits stop the run, so it does
    // not go on with an outdated graph.
    lines = dry_run_.begin(get_graph());
  } catch (const Error& e) {
    dry_run_status_label->setText(QStringLiteral("Dry Run 启动失败：") +
                                  QString::fromUtf8(e.what()));
    return false;
  }
  // Cleared only after a successful start, so a failed attempt leaves the log of the previous run
  // on screen.
  dry_run_log->clear();
  append_log(lines);
  refresh_dry_run_status();
  return true;
}

void WorkflowEditorTab::_on_step() {
  // One click runs exactly one command: a continuous run's pending wake-up goes too.
  continuous_ = false;
  runtime_timer_->stop();
  // A fresh run first shows where it waits; the next step runs that command.
  if (needs_new_run()) {
    start_run();
    return;
  }
  execute_pending();
}

void WorkflowEditorTab::_on_run_continuous() {
  // A run begun with single steps is picked up where it waits; a new one starts only if needed.
  if (needs_new_run() && !start_run()) return;
  continuous_ = true;
  schedule_pending();
}

void WorkflowEditorTab::schedule_pending() {
  const domain::WorkflowRuntime* runtime = dry_run_.runtime();
  if (runtime == nullptr || !runtime->waiting_command()) {
    refresh_dry_run_status();
    return;
  }
  // Even without real delays the next command goes through the timer with a wait of 0. The event
  // loop gets a turn in between, so the window stays responsive and the stop button works. With
  // the box ticked, a pending delay of 1000 ms waits 1000 ms.
  const std::int64_t wait = real_delay_check->isChecked() ? dry_run_.pending_delay_ms() : 0;
  runtime_timer_->start(static_cast<int>(std::clamp<std::int64_t>(wait, 0, domain::MAX_DELAY_MS)));
}

// Shared by the timer and the step button. Does nothing but refresh the status when no command is
// waiting.
void WorkflowEditorTab::execute_pending() {
  const domain::WorkflowRuntime* runtime = dry_run_.runtime();
  if (runtime == nullptr || !runtime->waiting_command()) {
    refresh_dry_run_status();
    return;
  }
  // Read right before each command, so the user can change the input value between the steps of
  // one run.
  dry_run_.set_input_value(dry_run_value_spin->value());
  append_log(dry_run_.execute_pending());
  refresh_dry_run_status();
  // The runtime is asked again because the command may have finished the run. After a single step
  // `continuous_` is false and nothing more is scheduled.
  if (continuous_ && dry_run_.runtime()->waiting_command()) schedule_pending();
}

void WorkflowEditorTab::stop_dry_run() {
  // The timer goes first, so no wake-up is left for the cancelled run. Also called when nothing
  // runs: the constructor reaches it through `set_graph` before the first run.
  runtime_timer_->stop();
  append_log(dry_run_.cancel());
  continuous_ = false;
  refresh_dry_run_status();
}

void WorkflowEditorTab::append_log(const std::vector<std::string>& lines) {
  for (const auto& line : lines) dry_run_log->appendPlainText(utf8(line));
}

void WorkflowEditorTab::refresh_dry_run_status() {
  dry_run_status_label->setText(utf8(dry_run_.status_text()));
}

}  // namespace dlpc900::gui
