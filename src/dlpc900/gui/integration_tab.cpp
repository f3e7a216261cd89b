#include "dlpc900/gui/integration_tab.hpp"

namespace dlpc900::gui {

IntegrationTab::IntegrationTab(QWidget* parent) : Page(parent) {}

void IntegrationTab::set_waveforms(const std::vector<domain::AdvancedWaveform>& waveforms) {
  waveforms_ = waveforms;
}
bool IntegrationTab::is_auto_enabled() const { return false; }
bool IntegrationTab::has_enabled_devices() const { return false; }
CoordinationState IntegrationTab::state() const { return CoordinationState::IDLE; }
support::Map IntegrationTab::get_project_state() const { return state_; }
void IntegrationTab::set_project_state(const support::Map& state) { state_ = state; }
domain::HardwareSyncPlan IntegrationTab::set_sequence_plan(const std::vector<PatternLUTEntry>&,
                                                           bool repeat) {
  domain::HardwareSyncPlan plan;
  plan.repeat = repeat;
  return plan;
}
std::vector<domain::SyncValidationIssue> IntegrationTab::validate_sequence_plan() const {
  return {};
}
bool IntegrationTab::is_current_plan_armed() const { return false; }
integrations::CoordinationResult IntegrationTab::start_for_otf_worker() { return {}; }
void IntegrationTab::request_safe_stop() {}
void IntegrationTab::shutdown() {}

}  // namespace dlpc900::gui
