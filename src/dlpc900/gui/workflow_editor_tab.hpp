#pragma once
// The workflow page (page key "workflow"): the supervisory workflow graph and its dry run.
// Stand-in: the operations the main window uses; the page comes with the workflow work.

#include "dlpc900/domain/workflow_graph.hpp"
#include "dlpc900/gui/page.hpp"

namespace dlpc900::gui {

class WorkflowEditorTab : public Page {
  Q_OBJECT

 public:
  explicit WorkflowEditorTab(QWidget* parent = nullptr);

  // The graph; ValueError when it is invalid.
  domain::WorkflowGraph get_project_state() const;
  void set_project_state(const domain::WorkflowGraph& graph);
  void set_graph(const domain::WorkflowGraph& graph);
  // Stops the dry-run timer and cancels a running dry run.
  void shutdown();

 private:
  domain::WorkflowGraph graph_ = domain::default_workflow_graph();
};

}  // namespace dlpc900::gui
