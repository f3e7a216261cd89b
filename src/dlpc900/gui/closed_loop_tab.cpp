#include "dlpc900/gui/closed_loop_tab.hpp"

namespace dlpc900::gui {

ClosedLoopTab::ClosedLoopTab(QWidget* parent) : Page(parent) {}

void ClosedLoopTab::set_pattern_names(const QStringList& names) {
  pattern_names_.clear();
  for (const QString& name : names)
    if (!pattern_names_.contains(name)) pattern_names_ << name;
}

void ClosedLoopTab::ingest_event(const domain::ClosedLoopEvent&) {}

support::Map ClosedLoopTab::get_project_state() const { return state_; }

void ClosedLoopTab::set_project_state(const support::Map& state) { state_ = state; }

void ClosedLoopTab::shutdown() {}

}  // namespace dlpc900::gui
