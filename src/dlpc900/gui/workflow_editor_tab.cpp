#include "dlpc900/gui/workflow_editor_tab.hpp"

namespace dlpc900::gui {

WorkflowEditorTab::WorkflowEditorTab(QWidget* parent) : Page(parent) {}

domain::WorkflowGraph WorkflowEditorTab::get_project_state() const { return graph_; }

void WorkflowEditorTab::set_project_state(const domain::WorkflowGraph& graph) { graph_ = graph; }

void WorkflowEditorTab::set_graph(const domain::WorkflowGraph& graph) { graph_ = graph; }

void WorkflowEditorTab::shutdown() {}

}  // namespace dlpc900::gui
