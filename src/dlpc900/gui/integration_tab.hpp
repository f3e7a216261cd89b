#pragma once
// The accessories page (page key "integrations", tab "外设协同"): the camera, external light and
// DAQ slots, their binding to the LUT sequence's hardware sync plan and to the project's
// waveforms, and one experiment coordinator driven away from the GUI thread.
//
// Threads:
// - GUI thread: widgets, the registry, adapter installation, state reads (the coordinator's
//   settled copy, so a hung adapter never freezes the window), the telemetry timer and every
//   handler of the bridge's signals;
// - the page's "accessory-command-queue": prepare, start and stop jobs and the telemetry polls,
//   one at a time; one page job is in flight at a time (fail-safe stops queue behind it), and no
//   poll is queued while one is;
// - the device worker: `start_for_otf_worker`, inside the main window's before-start step.
// The coordinator's own lock orders their adapter calls. Results come back only through the
// bridge's queued signals; jobs hold the coordinator and the relay, never the page.

#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/sync.hpp"
#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/integrations/adapters.hpp"
#include "dlpc900/integrations/coordinator.hpp"
#include "dlpc900/integrations/registry.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace dlpc900::hardware {
class SerialCommandQueue;
}

namespace dlpc900::gui {

class ClickArmedWheelComboBox;
class ClickArmedWheelDoubleSpinBox;
class ClickArmedWheelSpinBox;
class GuiRelay;

using integrations::CoordinationState;
using CoordinationResultPtr = std::shared_ptr<const integrations::CoordinationResult>;
using TelemetrySamplesPtr = std::shared_ptr<const std::vector<integrations::IntegrationTelemetry>>;

// Carries accessory job outcomes to the GUI thread (connected queued). Exactly one of result and
// error is set.
class _IntegrationSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void finished(const QString& name, const dlpc900::gui::CoordinationResultPtr& result,
                const std::exception_ptr& error);
  void telemetry(const dlpc900::gui::TelemetrySamplesPtr& samples, const std::exception_ptr& error);
};

struct IntegrationTabOptions {
  // Where accessory plug-ins are looked for; nothing: the group's folder beside the executable.
  std::optional<std::vector<std::string>> plugin_folders;
  // How long shutdown waits for the accessory queue before it leaves the worker behind.
  double shutdown_timeout_s = 10.0;
};

class IntegrationTab : public Page {
  Q_OBJECT

 public:
  static constexpr int TELEMETRY_INTERVAL_MS = 1000;
  static constexpr const char* AUTO_START_ACTION = "auto_start_before_dmd";

  explicit IntegrationTab(QWidget* parent = nullptr, IntegrationTabOptions options = {});
  // Runs shutdown().
  ~IntegrationTab() override;

  // Keeps only waveforms and refills the light and DAQ choices without signals.
  void set_waveforms(const std::vector<domain::AdvancedWaveform>& waveforms);
  bool is_auto_enabled() const;
  bool has_enabled_devices() const;
  // The coordinator's settled state; never waits for a running adapter call.
  CoordinationState state() const;
  support::Map get_project_state() const;
  // Missing sections and keys take their defaults; emits no content_changed.
  void set_project_state(const support::Map& state);

  // "1. 连接、配置并 Arm": builds the configurations, installs fresh adapters and queues the
  // preparation.
  void prepare();
  // Queue the coordinator's start and stop (without disconnecting).
  void start();
  void stop();
  // Queues a start when auto-coordinated and ARMED; true without doing anything when automatic
  // coordination is off or nothing is enabled, false when not ARMED.
  bool request_auto_start();
  // The automatic start right before DMD Start, on the calling (device) thread; reported like a
  // finished job as "auto_start_before_dmd". Raises the coordinator's error again.
  integrations::CoordinationResult start_for_otf_worker();
  // The same as a callable that holds the coordinator and the relay but not the page, for a
  // device job that may outlive it.
  std::function<integrations::CoordinationResult()> otf_worker_start() const;
  // The fail-safe stop: queued behind any running job (never refused) whenever the accessories
  // may be live.
  void request_safe_stop();

  domain::HardwareSyncPlan set_sequence_plan(const std::vector<PatternLUTEntry>& entries,
                                             bool repeat);
  std::vector<domain::SyncValidationIssue> validate_sequence_plan() const;
  bool is_current_plan_armed() const;

  // Stops telemetry, queues a plain stop when the accessories may be live, closes the queue and
  // waits for it at most the shutdown bound; past it logs a WARNING and leaves the worker behind.
  void shutdown();

  // The telemetry timer's tick.
  void poll_telemetry();

  const std::shared_ptr<integrations::ExperimentCoordinator>& coordinator() const {
    return coordinator_;
  }
  integrations::AdapterRegistry& adapter_registry() { return registry_; }
  const domain::HardwareSyncPlan& sequence_plan() const { return plan_; }
  bool job_in_flight() const { return jobs_in_flight_ > 0; }
  bool telemetry_in_flight() const { return telemetry_in_flight_; }
  const std::string& prepared_plan_fingerprint() const { return prepared_fingerprint_; }

  // Widgets (tests drive them by these names).
  QCheckBox* camera_enabled_check = nullptr;
  ClickArmedWheelComboBox* camera_adapter_combo = nullptr;
  ClickArmedWheelSpinBox* camera_exposure_spin = nullptr;
  ClickArmedWheelComboBox* camera_trigger_combo = nullptr;
  QCheckBox* camera_hardware_check = nullptr;
  QCheckBox* light_enabled_check = nullptr;
  ClickArmedWheelComboBox* light_adapter_combo = nullptr;
  ClickArmedWheelDoubleSpinBox* light_intensity_spin = nullptr;
  ClickArmedWheelComboBox* light_channel_combo = nullptr;
  ClickArmedWheelComboBox* light_waveform_combo = nullptr;
  QCheckBox* light_hardware_check = nullptr;
  QCheckBox* daq_enabled_check = nullptr;
  ClickArmedWheelComboBox* daq_adapter_combo = nullptr;
  ClickArmedWheelSpinBox* daq_sample_rate_spin = nullptr;
  ClickArmedWheelComboBox* daq_trigger_combo = nullptr;
  ClickArmedWheelComboBox* daq_waveform_combo = nullptr;
  QCheckBox* daq_hardware_check = nullptr;
  QCheckBox* auto_check = nullptr;
  QPushButton* prepare_btn = nullptr;
  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QLabel* state_badge = nullptr;
  QLabel* status_label = nullptr;
  QPlainTextEdit* log_view = nullptr;
  QTimer* telemetry_timer = nullptr;

 signals:
  // One per finished job: the action ("prepare", "start", "stop" or "auto_start_before_dmd"),
  // the result's value form (integrations::to_value) or null, the error or null.
  void coordination_event(const QString& action, const dlpc900::support::Value& result,
                          const std::exception_ptr& error);
  // After each telemetry poll: the samples' value form or null, the error or null.
  void telemetry_event(const dlpc900::support::Value& samples, const std::exception_ptr& error);

 private:
  using Job = std::function<integrations::CoordinationResult(integrations::ExperimentCoordinator&)>;

  void build_ui();
  QWidget* build_camera_group();
  QWidget* build_light_group();
  QWidget* build_daq_group();
  ClickArmedWheelComboBox* adapter_choice(QWidget* parent, integrations::AdapterKind kind);
  void watch(QObject* control);

  // Queues one page job; a second one while one is in flight is refused with a box unless
  // `fail_safe`.
  void submit_job(const QString& name, Job job, bool fail_safe = false);
  void show_result(const integrations::CoordinationResult& result);
  void update_buttons(CoordinationState state);
  void append_log(const QString& line);
  // True when the accessories may be live: ARMED, RUNNING or ERROR as settled, or a page job
  // whose outcome is not yet known.
  bool may_be_live() const;

  void _on_job_finished(const QString& name, const CoordinationResultPtr& result,
                        const std::exception_ptr& error);
  void _on_telemetry(const TelemetrySamplesPtr& samples, const std::exception_ptr& error);
  void _on_control_changed();

  std::shared_ptr<integrations::ExperimentCoordinator> coordinator_;
  integrations::AdapterRegistry registry_;
  std::unique_ptr<hardware::SerialCommandQueue> queue_;
  _IntegrationSignals* bridge_ = nullptr;
  std::shared_ptr<GuiRelay> relay_;
  double shutdown_timeout_s_;

  bool loading_ = false;
  // Page jobs queued and not yet reported: one, or more when fail-safe stops queued behind.
  int jobs_in_flight_ = 0;
  bool telemetry_in_flight_ = false;
  domain::HardwareSyncPlan plan_;
  std::string plan_fingerprint_;
  std::string prepared_fingerprint_;
  std::string pending_fingerprint_;
  std::map<std::string, domain::AdvancedWaveform> waveforms_;
  // The light level as the project stores it, which its box shows to three decimals.
  RecordTexts shown_numbers_;
};

}  // namespace dlpc900::gui
