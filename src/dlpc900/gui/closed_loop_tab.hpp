#pragma once
// The closed-loop page (page key "closed_loop"): bounded rules from measurements to actions.
// Stand-in: the signals and operations the main window uses; the page comes with the
// closed-loop work.

#include <QStringList>
#include <memory>

#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

using ClosedLoopDecisionPtr = std::shared_ptr<const domain::ClosedLoopDecision>;

class ClosedLoopTab : public Page {
  Q_OBJECT

 public:
  explicit ClosedLoopTab(QWidget* parent = nullptr);

  // Keeps the unique names in order for the display-pattern targets.
  void set_pattern_names(const QStringList& names);
  // Evaluates the rules; a decision is announced through `decision_emitted`.
  void ingest_event(const domain::ClosedLoopEvent& event);
  support::Map get_project_state() const;
  void set_project_state(const support::Map& state);
  // Disarms the controller and unticks the live-action box.
  void shutdown();

 signals:
  void decision_emitted(const dlpc900::gui::ClosedLoopDecisionPtr& decision, bool execute);

 private:
  QStringList pattern_names_;
  support::Map state_;
};

}  // namespace dlpc900::gui
