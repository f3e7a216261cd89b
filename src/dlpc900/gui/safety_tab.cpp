#include "dlpc900/gui/safety_tab.hpp"

namespace dlpc900::gui {

SafetyLimitsTab::SafetyLimitsTab(QWidget* parent) : Page(parent) {}

SafetyLimits SafetyLimitsTab::get_limits() const { return limits_; }

SafetyPreflight SafetyLimitsTab::preview_preflight(const SafetyRunEstimate& estimate) const {
  return evaluate_preflight(limits_, estimate);
}

BeforeStart SafetyLimitsTab::make_before_start(const SafetyRunEstimate& estimate) {
  const SafetyLimits limits = limits_;
  return [limits, estimate] {
    SafetyPreflight preflight = evaluate_preflight(limits, estimate);
    preflight.require_accepted();
    return preflight;
  };
}

void SafetyLimitsTab::begin_runtime() { runtime_active_ = true; }
void SafetyLimitsTab::request_stop_runtime() { runtime_active_ = false; }
double SafetyLimitsTab::stop_for_worker() {
  runtime_active_ = false;
  return 0.0;
}
support::Map SafetyLimitsTab::get_project_state() const { return state_; }
void SafetyLimitsTab::set_project_state(const support::Map& state) {
  const support::Value* limits = state.find("limits");
  limits_ = SafetyLimits::from_dict(limits ? *limits : support::Value());
  state_ = state;
}
void SafetyLimitsTab::shutdown() {}

}  // namespace dlpc900::gui
