#pragma once
// The workflow page (page key "workflow", tab "工作流设计与模拟"): the project's supervisory
// workflow graph on a zoomable canvas, a node inspector, an edge editor, the live list of
// validation findings and a dry run that steps the graph without touching any hardware.
//
// The node and edge lists are the page's truth; the canvas is rebuilt from them after every
// structural edit. The page accepts every edit and only reports the findings, but it never hands
// an invalid graph to the project file. The dry run lives on the GUI thread: a single-shot timer
// executes one simulated command per pass of the event loop (or after a delay node's real time).

#include <QColor>
#include <QGraphicsPathItem>
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QString>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dlpc900/domain/workflow_graph.hpp"
#include "dlpc900/domain/workflow_runtime.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QGraphicsPolygonItem;
class QGraphicsScene;
class QGraphicsSimpleTextItem;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace dlpc900::gui {

class ClickArmedWheelComboBox;
class ClickArmedWheelDoubleSpinBox;
class ClickArmedWheelSpinBox;

inline constexpr double WORKFLOW_NODE_WIDTH = 176.0;
inline constexpr double WORKFLOW_NODE_HEIGHT = 72.0;
inline constexpr double WORKFLOW_ZOOM_STEP = 1.15;

QString workflow_node_label(domain::WorkflowNodeType type);
QColor workflow_node_colour(domain::WorkflowNodeType type);
QString workflow_edge_label(domain::WorkflowEdgeKind kind);
QColor workflow_edge_colour(domain::WorkflowEdgeKind kind);
// The parameters a node created on the page starts with.
support::Map default_workflow_params(domain::WorkflowNodeType type);
// The node the toolbar adds to a graph of `node_count` nodes: a fresh random id, the type label
// numbered after the count, and a place on a five-column grid.
domain::WorkflowNode new_workflow_node(domain::WorkflowNodeType type, std::size_t node_count);
// The name as a node box shows it: at most 22 characters, longer ones cut to 21 and "…".
QString workflow_canvas_name(const std::string& name);
// Script arguments as the inspector shows them: sorted keys, non-ASCII kept, indent 2.
QString workflow_arguments_text(const support::Value& arguments);
// The inspector's argument text read back: empty means {}; ValueError for bad JSON (the parser's
// message) or "脚本动作参数必须是 JSON 对象" for anything but an object.
support::Map parse_workflow_arguments(const QString& text);

// The drawn shape of one edge between the centres of its two node boxes.
struct WorkflowEdgeGeometry {
  QPainterPath path;
  QPointF label_pos;
  QPolygonF arrow;
};
WorkflowEdgeGeometry workflow_edge_geometry(QPointF source_centre, QPointF target_centre);

// A node box on the canvas. Position changes and the release of a drag are reported through the
// callbacks the page installs.
class WorkflowNodeItem : public QGraphicsRectItem {
 public:
  WorkflowNodeItem(const domain::WorkflowNode& node, std::function<void(WorkflowNodeItem*)> moved,
                   std::function<void()> released);
  const std::string& node_id() const { return node_id_; }
  QPointF centre() const;
  QString shown_name() const;

 protected:
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;
  void mouseReleaseEvent(QGraphicsSceneMouseEvent* event) override;

 private:
  std::string node_id_;
  QGraphicsSimpleTextItem* name_item_ = nullptr;
  std::function<void(WorkflowNodeItem*)> moved_;
  std::function<void()> released_;
};

class WorkflowEdgeLabel;

// A connection line with its arrowhead and kind label. The line stays under the node boxes; the
// label is an item of its own above them (it goes into the edge's scene and goes with the edge),
// since a box close to the middle of a short edge would otherwise hide part of it.
class WorkflowEdgeItem : public QGraphicsPathItem {
 public:
  WorkflowEdgeItem(const domain::WorkflowEdge& edge, WorkflowNodeItem* source,
                   WorkflowNodeItem* target);
  ~WorkflowEdgeItem() override;
  WorkflowEdgeItem(const WorkflowEdgeItem&) = delete;
  WorkflowEdgeItem& operator=(const WorkflowEdgeItem&) = delete;
  void relayout();
  const domain::WorkflowEdge& edge() const { return edge_; }
  QPointF label_pos() const;
  QPolygonF arrow() const;
  const QGraphicsSimpleTextItem* label_item() const;

 protected:
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

 private:
  friend class WorkflowEdgeLabel;

  domain::WorkflowEdge edge_;
  WorkflowNodeItem* source_;
  WorkflowNodeItem* target_;
  QGraphicsPolygonItem* arrow_item_ = nullptr;
  // Null once the scene has deleted the label first (clearing a scene deletes its items in no
  // particular order).
  WorkflowEdgeLabel* label_item_ = nullptr;
};

// The canvas view: Ctrl with the wheel zooms under the mouse; the plain wheel scrolls.
class WorkflowCanvasView : public QGraphicsView {
  Q_OBJECT

 public:
  explicit WorkflowCanvasView(QGraphicsScene* scene, QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

class WorkflowEditorTab : public Page {
  Q_OBJECT

 public:
  // Shows the default graph.
  explicit WorkflowEditorTab(QWidget* parent = nullptr);
  ~WorkflowEditorTab() override;

  // The current graph, unvalidated (name trimmed to at most 256 characters).
  domain::WorkflowGraph get_graph() const;
  // The current graph; ValueError with the first eight error messages joined by "；" when it has
  // error findings.
  domain::WorkflowGraph get_project_state() const;
  void set_project_state(const domain::WorkflowGraph& graph);
  // The stored `workflow` section: null gives the default graph; bad content raises.
  void set_project_state(const support::Value& state);
  // Loads a valid graph (ValueError and nothing changed otherwise); emits nothing.
  void set_graph(const domain::WorkflowGraph& graph);
  // Refreshes the validation list; true when the graph has no findings.
  bool validate_graph();
  // Stops the dry run.
  void shutdown();
  void stop_dry_run();

  const std::string& selected_node_id() const { return selected_id_; }
  // Selects a node's box on the canvas ("" clears the selection), as a click would.
  void select_node(const std::string& node_id);
  WorkflowNodeItem* node_item(const std::string& node_id) const;
  const std::vector<WorkflowEdgeItem*>& edge_items() const { return edge_items_; }
  const domain::WorkflowDryRun& dry_run() const { return dry_run_; }
  bool continuous() const { return continuous_; }
  QTimer* runtime_timer() const { return runtime_timer_; }

  // Widgets (tests drive them by these names).
  QLineEdit* name_edit = nullptr;
  std::vector<std::pair<domain::WorkflowNodeType, QPushButton*>> add_buttons;
  QGraphicsScene* scene = nullptr;
  WorkflowCanvasView* view = nullptr;
  QLabel* type_label = nullptr;
  QLineEdit* node_name_edit = nullptr;
  QLineEdit* sequence_edit = nullptr;
  ClickArmedWheelSpinBox* delay_spin = nullptr;
  QLineEdit* key_edit = nullptr;
  ClickArmedWheelComboBox* operator_combo = nullptr;
  ClickArmedWheelDoubleSpinBox* threshold_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* threshold_high_spin = nullptr;
  ClickArmedWheelSpinBox* iterations_spin = nullptr;
  QLineEdit* camera_edit = nullptr;
  ClickArmedWheelSpinBox* frames_spin = nullptr;
  QLineEdit* action_id_edit = nullptr;
  QPlainTextEdit* arguments_edit = nullptr;
  QPushButton* apply_node_btn = nullptr;
  QPushButton* delete_node_btn = nullptr;
  QLabel* edge_source_label = nullptr;
  QComboBox* edge_kind_combo = nullptr;
  QComboBox* edge_target_combo = nullptr;
  QPushButton* add_edge_btn = nullptr;
  QPushButton* delete_edge_btn = nullptr;
  QListWidget* edge_list = nullptr;
  QPushButton* validate_btn = nullptr;
  QPushButton* restore_default_btn = nullptr;
  QPushButton* step_btn = nullptr;
  QPushButton* run_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QCheckBox* real_delay_check = nullptr;
  ClickArmedWheelDoubleSpinBox* dry_run_value_spin = nullptr;
  QLabel* dry_run_status_label = nullptr;
  QListWidget* validation_list = nullptr;
  QPlainTextEdit* dry_run_log = nullptr;

 private:
  void build_ui();
  QWidget* build_inspector();
  QWidget* build_dry_run_group();

  // The canvas from the node and edge lists; selects `keep_selected` when it names a node.
  void rebuild_canvas(const std::string& keep_selected = {});
  void load_selection_into_inspector();
  void refresh_edge_editor();
  void set_inspector_enabled(bool enabled);
  // The parameters of the node's type from the form; ValueError with the form's own messages.
  support::Map params_from_form(domain::WorkflowNodeType type) const;
  int node_index(const std::string& node_id) const;

  void _on_scene_selection_changed();
  void _on_node_moved(WorkflowNodeItem* item);
  void _on_node_released();
  void _on_add_node(domain::WorkflowNodeType type);
  void _on_apply_node();
  void _on_delete_node();
  void _on_add_edge();
  void _on_delete_edge();
  void _on_name_edited();
  void _on_restore_default();

  // Dry run.
  bool needs_new_run() const;
  // Validates and starts a run on a copy of the graph; false (status line says why) otherwise.
  bool start_run();
  void _on_step();
  void _on_run_continuous();
  void schedule_pending();
  void execute_pending();
  void append_log(const std::vector<std::string>& lines);
  void refresh_dry_run_status();

  std::string name_;
  std::vector<domain::WorkflowNode> nodes_;
  std::vector<domain::WorkflowEdge> edges_;
  std::string selected_id_;
  bool loading_ = false;
  // The graph's name and the selected node's name, texts and thresholds behind their fields.
  RecordTexts shown_names_;

  std::unordered_map<std::string, WorkflowNodeItem*> node_items_;
  std::vector<WorkflowEdgeItem*> edge_items_;
  // Edge items at each node id, so a moving node re-lays out only its own connections.
  std::unordered_map<std::string, std::vector<WorkflowEdgeItem*>> edges_at_node_;

  domain::WorkflowDryRun dry_run_;
  bool continuous_ = false;
  QTimer* runtime_timer_ = nullptr;
};

}  // namespace dlpc900::gui
