#pragma once
// The accessories page (page key "integrations"): camera, light source and DAQ coordination.
// Stand-in: the signals and operations the main window uses; the page comes with the accessories
// work.

#include <QString>
#include <exception>
#include <vector>

#include "dlpc900/domain/sync.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/integrations/adapters.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

using integrations::CoordinationState;

class IntegrationTab : public Page {
  Q_OBJECT

 public:
  explicit IntegrationTab(QWidget* parent = nullptr);

  // Keeps only waveforms and refills the light and DAQ choices without signals.
  void set_waveforms(const std::vector<domain::AdvancedWaveform>& waveforms);
  bool is_auto_enabled() const;
  bool has_enabled_devices() const;
  CoordinationState state() const;
  support::Map get_project_state() const;
  void set_project_state(const support::Map& state);
  domain::HardwareSyncPlan set_sequence_plan(const std::vector<PatternLUTEntry>& entries,
                                             bool repeat);
  std::vector<domain::SyncValidationIssue> validate_sequence_plan() const;
  bool is_current_plan_armed() const;
  // Device worker, right before DMD Start: starts the armed accessories; raises on failure.
  integrations::CoordinationResult start_for_otf_worker();
  // Requests the accessory stop when the coordinator is ARMED, RUNNING or ERROR.
  void request_safe_stop();
  // Stops telemetry, queues the coordinator's stop and drains the accessory queue.
  void shutdown();

 signals:
  void coordination_event(const QString& action, const dlpc900::support::Value& result,
                          const std::exception_ptr& error);
  void telemetry_event(const dlpc900::support::Value& samples, const std::exception_ptr& error);

 private:
  std::vector<domain::AdvancedWaveform> waveforms_;
  support::Map state_;
};

}  // namespace dlpc900::gui
