#pragma once
// The one top-level window. It owns, for the whole run, the device command queue and the
// device-state mirror, the On-The-Fly caches, the session recorder, the settings store and every
// page, and wires every page signal to one of its slots.
//
// How the window is organised (so that each later piece of work touches its own files):
// - This header declares every field and slot. Fields and slots carry the names the other parts
//   of the system use for them, including their leading underscore; they are public so that
//   facets, pages' tests and the window's tests reach them directly.
// - main_window.cpp holds the constructor, `_build_ui` with the complete signal wiring, the
//   window-title rule, `_add_menu` and the module functions `_settings_bool` and `_optional_int`.
// - Every other slot lives in a facet file main_window_<facet>.cpp, one per feature (device page,
//   connection, power, device actions, triggers, Pre-Stored, calibration, status polling, OTF
//   upload, sequence run, sequence glue, safety, session, project, routing, optics, menus,
//   navigation, permissions, diagnostics, release, firmware, close). A slot whose feature has not
//   been built yet is declared and wired already and has an empty body in its facet; building the
//   feature fills that body (and adds the feature's private helpers and fields to this header
//   under the facet's heading).
// - Pages are modules of their own (home_page, editor/pattern_editor, sequence_page, trigger_tab,
//   burn_tab, optical_calibration_tab, camera_registration_tab, fluorescence_tab, closed_loop_tab,
//   workflow_editor_tab, session_tab, waveform_tab, integration_tab, safety_tab,
//   remote_control_tab, collaboration_tab; the device page is the `_build_control_tab` facet). A
//   page's own work replaces its module with the same class name and keeps the signals and
//   operations the window uses.
// - Device work: the window never talks to the controller on the GUI thread. Jobs go to
//   `_device_queue`; the controller is made by `_client_factory` (the board seam: tests hand in a
//   factory of clients on their own virtual DLPC900). Results come back through the bridge objects
//   below, emitted via `_relay`, which drops them once the window is closing.
// - Prompts: every box and file dialog goes through gui/prompts.hpp.
//
// How a GUI test builds a window: see tests/dlpc900/gui/gui_test_support.hpp (`make_window`).

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <tuple>
#include <utility>
#include <vector>

#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/domain/closed_loop.hpp"
#include "dlpc900/domain/device.hpp"
#include "dlpc900/domain/optics.hpp"
#include "dlpc900/domain/session.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/collaboration_tab.hpp"
#include "dlpc900/gui/interface_levels.hpp"
#include "dlpc900/gui/signal_bridges.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/hardware/limit_stop_link.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/manual_trigger.hpp"
#include "dlpc900/offline_deployment.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/otf_cache.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/progress.hpp"
#include "dlpc900/project_recovery.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/sequence_safety.hpp"
#include "dlpc900/support/future.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/workflow_residency.hpp"

class QAction;
class QCheckBox;
class QCloseEvent;
class QGroupBox;
class QProgressBar;
class QUrl;
class QLabel;
class QMenu;
class QProgressDialog;
class QPushButton;
class QComboBox;
class QScrollArea;
class QSettings;
class QTabWidget;
class QTimer;

namespace dlpc900 {
class UpdateController;
struct RemoteCommandRequest;
}  // namespace dlpc900

namespace dlpc900::gui {

class BurnTab;
class CameraDmdCalibrationTab;
class ClosedLoopTab;
class CollaborationTab;
class CommercialHomePage;
class FluorescenceAnalysisTab;
class GuiRelay;
class HardwareSelectionComboBox;
class IntegrationTab;
class IntentionalCurrentSlider;
class LUTSequenceEditor;
class OpticalCalibrationTab;
class PatternEditor;
class RemoteControlTab;
class AdvancedWaveformTab;
class SafetyLimitsTab;
class SessionTab;
class TestPatternPreviewWidget;
class TriggerTab;
class UpdateDialog;
class WorkflowEditorTab;
struct FluorescenceContext;
struct FluorescenceMeasurement;

inline constexpr int STATUS_POLL_MS = 2000;

// A detached firmware job thread (the process does not wait for it at exit): its name and whether
// its body is still running.
struct FirmwareJobThread {
  std::string name;
  std::atomic<bool> alive{true};
};
inline constexpr int PROJECT_AUTOSAVE_MS = 30000;

// Power management.
inline constexpr int IDLE_MIN_SECONDS = 3;
inline constexpr int STANDBY_PRECONDITION_SECONDS = 123;
inline constexpr int NORMAL_RECOVERY_MS = 1500;
inline constexpr char STANDBY_LATCH_KEY[] = "device/standby_latched";
inline constexpr char STANDBY_READY_AT_KEY[] = "device/standby_ready_at";

// The only firmware version against which the multi-frame On-The-Fly and LUT command chain counts
// as verified.
inline constexpr char VERIFIED_FIRMWARE_VERSION[] = "6.2.0";

// The device page's texts per display mode and Video input source.
const std::map<DisplayMode, QString>& DISPLAY_MODE_LABELS();
const std::map<DisplayMode, QString>& DISPLAY_MODE_HELP();
const std::map<InputSource, QString>& INPUT_SOURCE_LABELS();

// The five-line recovery guide for a latched sequencer abort or error.
QString sequencer_abort_recovery_hint();
// The warning for a firmware other than the verified one; nothing for an empty (after trimming)
// version and for the verified one.
std::optional<QString> firmware_version_warning(const QString& firmware_version);

// `name` ("Recovery", "Sessions", "Collaboration") under the per-user application-data location.
std::filesystem::path app_data_folder(const char* name);

struct MainWindowOptions {
  // Poll the controller every 2,000 ms from the start.
  bool auto_connect = true;
  // Create the recovery store and the autosave timer.
  bool enable_project_recovery = false;
  // Folder of the recovery checkpoint; absent: "Recovery" under the application-data folder.
  std::optional<std::filesystem::path> project_recovery_root;
  // The board seam: makes a new, unconnected controller client. The default is the built client,
  // which finds the virtual DLPC900 when QUORVEL_VIRTUAL_DLPC900=1.
  hardware::ClientFactory client_factory = hardware::make_default_client;
  // Seconds since the Unix epoch (Standby countdown) and monotonic seconds (Idle minimum); absent:
  // the system clocks. Tests inject both and move them with the board's own clock.
  std::function<double()> wall_seconds;
  std::function<double()> monotonic_seconds;
};

// true for the boolean true or a text that, trimmed and lower-cased, is "1", "on", "yes" or
// "true" (the default when the key is absent); everything else is false.
bool _settings_bool(QSettings& settings, const QString& key, bool default_value);
// An integer from text, an integer or a floating-point number (truncated toward zero); nothing
// for null, the empty text, any other kind and any value that fails conversion or overflows.
std::optional<std::int64_t> _optional_int(const support::Value& value);

// How `_set_device_state` changes the mirror.
struct DeviceStateChange {
  // Short snake_case name recorded in the session and the log.
  std::string operation = "state_transition";
  // Observed on the device: accepted whatever the current state.
  bool authoritative = false;
};

// Options of `_invalidate_otf_device_cache`.
struct CacheInvalidation {
  // Resident images may not be started again without a new upload.
  bool require_reload = true;
  // Ask the safety page to stop run-time supervision. Callers after which a resident sequence
  // may keep running pass false and ask for the stop themselves once their job is submitted.
  bool stop_supervision = true;
  // What happened, in the operator's words, for the refusal of a start that needs a new upload.
  QString cause = {};
};

// A short device action: its job runs on the device worker with the controller first; its
// arguments are captured by value at submission. Its result is plain data for the callback.
using DeviceActionJob = std::function<support::Value(DLPC900& dmd)>;
struct DeviceActionOptions {
  // GUI thread, with the job's result; may raise (reported as "状态更新失败").
  std::function<void(const support::Value& result)> on_success;
  QString error_title = QStringLiteral("设备操作失败");
  // Absent: READY, RUNNING and PAUSED.
  std::optional<std::set<domain::DeviceState>> allowed_states;
  bool require_ready = true;
  // A failure while connected sets the state to ERROR.
  bool mark_device_error = true;
  // GUI thread, once the gate has accepted the action and right before its job is queued: what
  // must happen only for a submitted action and before any later job's work.
  std::function<void()> before_submit;
  // GUI thread, with the job's failure, after the failure's state change and before its box.
  std::function<void(const std::exception_ptr& error)> on_failure;
  // A request that must reach the board (a Stop): while another device job runs, it is queued
  // behind that job instead of being refused.
  bool queue_behind_busy = false;
  // The job begins with a Pattern Stop of its own and may leave the controller unable to take
  // another command (Idle, Standby, the safe disconnect): a Stop asked for while it runs waits for
  // its outcome instead of queueing behind it.
  bool stops_sequence = false;
};

// What a device job leaves for the window besides its result or failure: written on the device
// worker before the job's future completes, read on the GUI thread once the job has come back.
struct DeviceJobTrace {
  // The display mode the controller had confirmed when the job ended; absent: unknown.
  std::optional<DisplayMode> display_mode;
  // The job's before-start step armed the safety supervisor, and nothing on the worker disarmed
  // it again.
  std::atomic<bool> supervision_armed{false};
  // Reads the safety page's supervision generation; set at submission.
  std::function<std::uint64_t()> generation_reader;
  // When the job ended: the supervised run then current, and the host monotonic time. A stop the
  // job confirmed ends that run's supervision only.
  std::uint64_t supervision_generation = 0;
  std::int64_t ended_ns = 0;

  // Device worker, as the job ends.
  void note_job_end() {
    if (generation_reader) supervision_generation = generation_reader();
    ended_ns = monotonic_ns();
  }
};
using DeviceJobTracePtr = std::shared_ptr<DeviceJobTrace>;

// Leaves the controller's confirmed display mode in `trace` when the job that owns it ends,
// however it ends.
class DisplayModeWitness {
 public:
  DisplayModeWitness(const DLPC900& dmd, DeviceJobTrace& trace) : dmd_(dmd), trace_(trace) {}
  ~DisplayModeWitness() {
    trace_.display_mode = dmd_.confirmed_display_mode();
    trace_.note_job_end();
  }
  DisplayModeWitness(const DisplayModeWitness&) = delete;
  DisplayModeWitness& operator=(const DisplayModeWitness&) = delete;

 private:
  const DLPC900& dmd_;
  DeviceJobTrace& trace_;
};

// The window's record is kept by every client a job uses, also one handed in from outside the
// window's own factory; each job begins with this. Device worker.
inline void keep_board_record(DLPC900& dmd, const std::shared_ptr<BoardRecord>& record) {
  if (record && dmd.board_record() != record) dmd.attach_board_record(record);
}

// `before_start`, which records in `trace` that it armed supervision once it has returned.
workflow::BeforeStartStep tracking_arm(workflow::BeforeStartStep before_start,
                                       DeviceJobTracePtr trace);

// The guarded Start of a resident sequence, run on the device worker: the before-start callback
// (when there is one); the LUT configuration of `playback` (when the resident LUT is known and
// the Start does not carry on a paused sequence), with the pattern count of the frames the
// callback allows; then Start with its error check and the main-status read. Whether the Start
// carries on a paused sequence is the client's board record's to say; without
// `paused_count_holds` (the count the paused sequence carries no longer holds what is in force
// now) a confirmed Stop ends the pause first, so the Start plays from the first row with the
// count that fits now; so it does when `resume_count_fits`, asked only for a Start that would
// resume, says the count leaves no room for the rows the resume shows again. When the Stop, the
// callback or the configuration raises, `disarm` runs before the failure is raised again; a failed
// Start leaves supervision armed, since the controller may have started the sequence all the same.
// Returns the main status as plain data, and under "start_from" where the sequence went on from:
// "paused_row", "first_row", "first_row_for_limits" (the pause ended for the limits or the light
// in force) or "first_row_for_count" (for the rows shown again).
support::Value guarded_pattern_start(DLPC900& dmd, const workflow::BeforeStartStep& before_start,
                                     const std::function<void()>& disarm,
                                     const std::optional<workflow::LutPlayback>& playback = {},
                                     bool paused_count_holds = true,
                                     const std::function<bool()>& resume_count_fits = {});

// How the calibration job's closing Pattern Stop went: the failure box claims the Stop only when
// it was confirmed.
enum class CalibrationStopOutcome { NOT_SENT, CONFIRMED, FAILED };

// What the calibration sweep's job receives besides the controller and its inputs, all taken at
// submission.
struct AutomaticCalibrationJobOptions {
  OutputOrientation output_orientation = DEFAULT_OUTPUT_COMPENSATION;
  // Shared with the window; both carry their own locks.
  std::shared_ptr<OTFEncodingCache> encoding_cache;
  std::shared_ptr<workflow::OTFDeviceResidency> residency;
  CalibrationProgress progress;
  std::stop_token cancel_event;
  // The settle and sample-interval waits.
  CancellableWait wait = wait_cancellable;
  // Written by the job around its closing Stop, read by the window once the job has come back.
  std::shared_ptr<std::atomic<CalibrationStopOutcome>> stop_outcome;
  // Runs once, right before the first gray's Start: arms the run's supervision (none when absent).
  workflow::BeforeStartStep before_first_start;
};

// The automatic optical calibration sweep, run on the device worker: each gray of the plan is
// shown as a repeating full-field one-row On-The-Fly sequence with the profile's LED channel and
// output strategy while the meter is sampled; the DMD is stopped at every end.
AutomaticCalibrationResult _run_automatic_optical_calibration(
    DLPC900& dmd, const domain::OpticalCalibration& profile, const AutomaticCalibrationPlan& plan,
    PowerMeterAdapter& adapter, const AutomaticCalibrationJobOptions& options);

// The before-start step of a run, on the device worker: the safety page's arm, then the
// accessory start when there is one; a failed accessory start stops supervision before the
// failure goes on.
workflow::BeforeStartStep compose_before_start(workflow::BeforeStartStep arm_supervision,
                                               std::function<void()> accessory_start,
                                               std::function<void()> stop_supervision);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
  ~MainWindow() override;

  // ---- Construction and page wiring (main_window.cpp) ----
  QMenu* _add_menu(const QString& title);
  void _update_window_title();
  void _build_ui();

  // ---- Pages (fixed attributes) ----
  CommercialHomePage* home = nullptr;
  QScrollArea* control_tab = nullptr;
  PatternEditor* editor = nullptr;
  LUTSequenceEditor* sequence = nullptr;
  TriggerTab* triggers = nullptr;
  QScrollArea* burn_scroll = nullptr;
  BurnTab* burn = nullptr;
  OpticalCalibrationTab* optics = nullptr;
  CameraDmdCalibrationTab* registration = nullptr;
  FluorescenceAnalysisTab* fluorescence = nullptr;
  ClosedLoopTab* closed_loop = nullptr;
  WorkflowEditorTab* workflow_editor = nullptr;
  SessionTab* session_tab = nullptr;
  AdvancedWaveformTab* waveforms = nullptr;
  IntegrationTab* integrations = nullptr;
  SafetyLimitsTab* safety = nullptr;
  RemoteControlTab* remote_control = nullptr;
  CollaborationTab* collaboration = nullptr;
  QTabWidget* tabs = nullptr;
  // The sequence page's own buttons.
  QPushButton* start_btn = nullptr;
  QPushButton* pause_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  // In the status bar, shown from the moment a limit or a stop condition ended a run until the
  // next run starts: why the light went off.
  QLabel* safety_stop_label = nullptr;

  // ---- Owned objects ----
  std::shared_ptr<DLPC900> dmd;
  // What reached the board and what it confirmed, kept by every client the window makes (device
  // worker); the window reads copies. Declared before the factory that hands it to the clients.
  std::shared_ptr<BoardRecord> _board_record;
  // How a limit's Stop reaches the board from a worker thread: the device queue and the newest
  // client the factory made (written where the factory runs, never from `dmd`).
  std::shared_ptr<hardware::LimitStopLink> _limit_stop_link =
      std::make_shared<hardware::LimitStopLink>();
  hardware::ClientFactory _client_factory;
  domain::DeviceStateMachine _state_machine;
  std::unique_ptr<hardware::SerialCommandQueue> _device_queue;
  std::shared_ptr<GuiRelay> _relay;
  DeviceTaskSignals* _device_task_signals = nullptr;
  std::shared_ptr<OTFEncodingCache> _otf_encoding_cache;
  std::shared_ptr<workflow::OTFDeviceResidency> _otf_device_residency;
  UploadProgressEstimator _otf_progress_estimator;
  OTFUploadSignals* _otf_signals = nullptr;
  FirmwareProjectSignals* _firmware_project_signals = nullptr;
  FirmwareDeploymentSignals* _firmware_deployment_signals = nullptr;
  AutomaticCalibrationSignals* _automatic_calibration_signals = nullptr;
  std::unique_ptr<QSettings> _settings;
  std::shared_ptr<domain::SessionRecorder> _session_recorder;
  std::shared_ptr<OTFPerformanceLog> _otf_performance_log;
  SessionRecordingPolicy _session_recording_policy;
  std::shared_ptr<SerialTriggerBridge> _manual_trigger_bridge;
  UpdateController* update_controller = nullptr;
  // The controller drives it; hidden, never destroyed, between uses.
  UpdateDialog* update_dialog = nullptr;
  std::unique_ptr<ProjectRecoveryStore> _project_recovery_store;
  QTimer* _project_autosave_timer = nullptr;
  // Writes the checkpoints off the GUI thread; made with the first one.
  std::unique_ptr<ProjectCheckpointWriter> _project_checkpoint_writer;

  // ---- Timers ----
  QTimer* _status_timer = nullptr;
  QTimer* _power_timer = nullptr;
  QTimer* _status_refresh_timer = nullptr;
  QTimer* _normal_recovery_timer = nullptr;
  QTimer* _sequence_preview_timer = nullptr;
  bool _status_refresh_force = false;

  // ---- Plain state (the facet that owns each group in brackets) ----
  // Connection and device mirror [connection, status].
  std::optional<DMDInfo> _dmd_info;
  bool _dmd_ready = false;
  bool _otf_error_recovery_allowed = false;
  bool _connected = false;
  std::optional<support::Future<hardware::DeviceSnapshot>> _status_future;
  bool _closing = false;
  bool _firmware_compat_warned = false;
  bool _abort_recovery_hint_shown = false;
  bool _auto_connect_enabled = true;
  // Short device actions [device actions].
  std::optional<support::Future<support::Value>> _action_future;
  // A Stop queued behind the job that ran when it was asked for.
  std::optional<support::Future<support::Value>> _queued_stop_future;
  // The running short action begins with a Stop of its own (DeviceActionOptions::stops_sequence).
  bool _action_stops_sequence = false;
  // A Stop was asked for while such an action ran: it goes out if that action fails.
  bool _stop_awaits_action = false;
  // Set by a completion callback that found the board's state refusing the action (nothing was
  // changed): the audit then records the refusal, not an accepted action.
  bool _device_action_refused = false;
  // A Stop was asked for while the pending OTF job ran: whatever it leaves running is stopped.
  bool _stop_requested_during_otf = false;
  // The device job whose completion is being handled; its trace says which supervised run a stop
  // it confirmed belongs to.
  const DeviceJobTrace* _completing_trace = nullptr;
  // Supervision was kept after a job whose Stop was not confirmed: it ends with a confirmed Stop
  // or a snapshot that reads the sequencer stopped.
  bool _supervision_awaits_stop = false;
  // A Start of the resident content is on the device worker with the price it was judged at:
  // that content counts as running for edits that would price it otherwise.
  bool _priced_start_in_flight = false;
  std::optional<DisplayMode> _observed_display_mode;
  bool _mode_selection_pending = false;
  bool _syncing_mode_combo = false;
  // Uploads and runs [otf, sequence run, safety].
  std::optional<support::Future<workflow::OTFRunResult>> _otf_future;
  std::optional<std::stop_source> _otf_cancel_event;
  // The pending OTF job's trace.
  DeviceJobTracePtr _otf_job_trace;
  QPointer<QProgressDialog> _otf_progress_dialog;
  QString _otf_job_kind = QStringLiteral("单帧");
  // What the submitted job's estimate and the resident content's estimate rest on; every start
  // of resident content draws its estimate again with the light and calibrations then in force.
  std::optional<SafetyEstimateBasis> _pending_safety_estimate;
  std::optional<SafetyEstimateBasis> _resident_safety_estimate;
  // How the board plays the resident LUT, as the run that installed it configured it; set and
  // forgotten with the resident estimate. A Start configures it again, with a limit's count or
  // without one, so no count of an earlier run stays on the board.
  std::optional<workflow::LutPlayback> _resident_lut_playback;
  // The last Start of the resident sequence asked for from a pause goes on from the first row: the
  // count the paused sequence carries no longer holds the limits or the light in force.
  bool _start_goes_from_first_row = false;
  // It may still go on from the first row: the board's count is the device worker's to weigh
  // against the rows the resume shows again, under a cumulative limit on priced light.
  bool _start_may_restart_for_count = false;
  std::optional<int> _pending_hold_frame_index;
  IntensityOutputConfig _sequence_preview_intensity_config;
  // Firmware jobs [firmware]. Each slot holds the running job's thread, cleared by its
  // completion slot; the deployment workers share the state machine with the window.
  bool _firmware_deployment_busy = false;
  std::shared_ptr<FirmwareJobThread> _firmware_project_thread;
  std::shared_ptr<FirmwareJobThread> _firmware_deployment_thread;
  std::shared_ptr<OfflineDeploymentController> _firmware_deployment_controller =
      std::make_shared<OfflineDeploymentController>();
  // Automatic calibration [calibration].
  std::optional<support::Future<AutomaticCalibrationResult>> _automatic_calibration_future;
  // The sweep's job trace: whether its supervision was armed (until its completion is done).
  DeviceJobTracePtr _automatic_calibration_trace;
  std::optional<std::stop_source> _automatic_calibration_cancel_event;
  // The running sweep's closing Stop, as its job reports it.
  std::shared_ptr<std::atomic<CalibrationStopOutcome>> _automatic_calibration_stop_outcome;
  // The sweep's settle and sample-interval waits; tests wrap it to learn when a wait begins.
  CancellableWait _automatic_calibration_wait = wait_cancellable;
  // Project document [project].
  std::optional<QString> _current_file;
  bool _project_dirty = false;
  bool _suppress_dirty = false;
  QString _project_name;
  QString _project_description;
  QString _project_created;
  QStringList _recent_projects;
  // Power management [power].
  std::optional<double> _idle_entered_at;
  bool _otf_reload_required = false;
  // What made the resident images need a new upload, in the operator's words.
  QString _otf_reload_cause;
  void _require_otf_reload(const QString& cause);
  bool _pattern_pause_latched = false;
  bool _normal_recovery_pending = false;
  bool _standby_latched = false;
  double _standby_ready_at = 0.0;
  // Monotonic seconds for the power timings; tests replace it.
  std::function<double()> _monotonic_seconds;
  // Optics [optics].
  std::vector<domain::OpticalCalibration> _optical_calibrations;
  QString _active_calibration_id;
  // The LED currents of the last LED apply the board confirmed on this connection; an apply in
  // flight or failed, or a lost connection, leaves them unknown [device actions].
  LedCurrents _confirmed_led_currents;
  // Sessions and routing [session, routing].
  bool _auto_sequence_session_owned = false;
  std::set<QString> _recorded_camera_images;
  std::map<QString, std::int64_t> _last_integration_trigger_counts;
  // Triggers [triggers].
  bool _trigger_acceptance_enabled = false;
  // Updates [release].
  std::optional<QString> _pending_update_installer;
  // Interface levels [navigation].
  InterfaceLevel _interface_level = InterfaceLevel::BASIC;
  bool _syncing_interface_level = false;
  std::map<QString, QWidget*> _interface_pages;
  std::map<QWidget*, QString> _interface_page_keys;

  // ---- Header (navigation facet) ----
  QWidget* _build_product_header();
  QWidget* product_header = nullptr;
  // Every badge carries the property role = "badge".
  QLabel* header_project_badge = nullptr;
  QLabel* header_mode_badge = nullptr;
  QLabel* header_state_badge = nullptr;
  QLabel* header_connection_badge = nullptr;
  QLabel* header_user_badge = nullptr;
  QLabel* header_version_badge = nullptr;
  QLabel* header_device_badge = nullptr;
  QLabel* header_last_seen = nullptr;
  HardwareSelectionComboBox* interface_level_combo = nullptr;

  // ---- Close (main_window_close.cpp) ----
  void closeEvent(QCloseEvent* event) override;

  // ---- Diagnostics (main_window_diagnostics.cpp) ----
  QString _diagnostic_summary() const;
  support::Map _diagnostic_safe_state() const;
  void _on_open_log_directory();
  void _on_copy_diagnostics();
  void _on_export_diagnostic_bundle();
  // Writes the diagnostic ZIP (destination, summary, state record, log folder, private paths) and
  // returns the written path (create_diagnostic_bundle; tests replace it).
  using DiagnosticBundleWriter = std::function<std::filesystem::path(
      const std::filesystem::path& destination, std::string_view summary,
      const support::Value& state, const std::filesystem::path& log_directory,
      const std::vector<std::string>& private_paths)>;
  DiagnosticBundleWriter _diagnostic_bundle_writer;
  // Asks the desktop to open a local folder; tests replace it.
  std::function<bool(const QUrl& url)> _open_url;

  // ---- Release, updates and about (main_window_release.cpp) ----
  void _show_home();
  bool start_update_check();
  void _on_check_for_updates();
  void _on_update_status_changed(const QString& state, const QString& message);
  void _on_update_install_requested(const QString& installer_path);
  void _on_about();

  // ---- Permission gate (main_window_permissions.cpp) ----
  bool _has_workspace_permission(WorkspacePermission permission) const;
  void _record_workspace_audit(const QString& action, const QString& outcome,
                               const std::optional<support::Map>& details = std::nullopt);
  bool _require_workspace_permission(WorkspacePermission permission, const QString& action);
  void _on_active_account_changed(const WorkspaceAccount& account);
  void _apply_collaboration_permissions();
  void _refresh_collaboration_runtime_lock();

  // ---- Menus and shortcuts (main_window_menus.cpp) ----
  // File.
  QAction* new_action = nullptr;
  QAction* open_action = nullptr;
  QMenu* recent_projects_menu = nullptr;
  QAction* save_action = nullptr;
  QAction* save_as_action = nullptr;
  QAction* quit_action = nullptr;
  // Edit.
  QAction* undo_action = nullptr;
  QAction* redo_action = nullptr;
  std::map<QString, QAction*> draw_tool_actions;  // by tool
  QAction* escape_action = nullptr;
  // Device.
  QAction* device_refresh_action = nullptr;
  QAction* device_disconnect_action = nullptr;
  QAction* device_page_action = nullptr;
  QAction* device_diagnostics_action = nullptr;
  // Run.
  QAction* upload_pattern_action = nullptr;
  QAction* run_sequence_action = nullptr;
  QAction* start_pattern_action = nullptr;
  QAction* pause_pattern_action = nullptr;
  QAction* stop_pattern_action = nullptr;
  QAction* start_session_action = nullptr;
  QAction* stop_session_action = nullptr;
  // View and Tools.
  std::map<QString, QAction*> view_page_actions;  // by page key
  std::map<InterfaceLevel, QAction*> interface_level_actions;
  QAction* status_bar_action = nullptr;
  std::map<QString, QAction*> tool_page_actions;  // by page key
  QAction* shortcut_preferences_action = nullptr;
  QAction* open_log_action = nullptr;
  QAction* copy_diagnostics_action = nullptr;
  QAction* export_diagnostics_action = nullptr;
  // Help.
  QAction* home_action = nullptr;
  QAction* check_updates_action = nullptr;
  QAction* about_action = nullptr;
  // The configurable commands' actions, by command id.
  std::map<QString, QAction*> _shortcut_actions;

  void _build_menu();
  void _refresh_recent_project_menu();
  void _sync_view_menu_actions(int index = -1);
  void _sync_menu_actions();
  void _refresh_history_actions();
  void _trigger_editor_upload();
  void _trigger_sequence_run();
  void _set_status_bar_visible(bool visible);
  void _on_undo();
  void _on_redo();
  void _on_tool_shortcut(const QString& tool);
  void _on_escape();
  QString _shortcut_account_id() const;
  QString _shortcut_settings_key(const QString& command_id) const;
  void _load_shortcuts_for_active_account();
  // Stores every command's value (absent: empty) for the active account, applies it and flushes.
  void _save_shortcuts_for_active_account(const std::map<QString, QString>& values);
  // Sequence text -> label of the fixed command that owns it.
  std::map<QString, QString> _protected_shortcuts() const;
  void _on_shortcut_preferences();

  // ---- Interface levels and navigation (main_window_navigation.cpp) ----
  void _configure_interface_pages();
  void set_interface_level(InterfaceLevel level, bool persist = true);
  // Any value `interface_level_from_value` reads.
  void set_interface_level(const QVariant& level, bool persist = true);
  InterfaceLevel interface_level() const { return _interface_level; }
  QStringList visible_interface_page_keys() const;
  void _navigate_to_page(const QString& key);
  void _on_interface_level_changed(int index);

  // ---- Optics, orientation and registration glue (main_window_optics.cpp) ----
  void _on_optical_calibrations_changed(const std::vector<domain::OpticalCalibration>& calibrations,
                                        const QString& active_id);
  // The optics page's guard: false (after a warning box) when the change would price the content
  // a supervised run accrues, or a run being started will accrue, otherwise than it was armed.
  bool _accept_calibration_change(const std::vector<domain::OpticalCalibration>& calibrations,
                                  const QString& active_id);
  void _on_output_orientation_changed(const QString& orientation);
  void _on_camera_calibration_pattern_requested(const support::Value& payload, const QString& name);
  void _on_camera_mapped_roi_requested(const support::Value& points, const QString& name);

  // ---- Device page (main_window_device_page.cpp) ----
  QScrollArea* _build_control_tab();
  QGroupBox* _build_connection_box();
  QGroupBox* _build_display_mode_box();
  QGroupBox* _build_test_pattern_box();
  QGroupBox* _build_led_box();
  QGroupBox* _build_device_sequence_status_box();
  QGroupBox* _build_power_management_box();
  IntentionalCurrentSlider* _make_current_slider(int value, QLabel* value_label);
  // The one gating rule of every physical-device control in the window. `enabled` says whether
  // device controls may be offered at all; with true, the state decides each control.
  void _set_dmd_controls_enabled(bool enabled);
  // Why the trigger page is disabled in `state` (empty: keep its previous tooltip).
  QString _trigger_disable_reason(domain::DeviceState state) const;
  // Box 1: connection.
  QLabel* status_dot = nullptr;
  QLabel* connection_hint = nullptr;
  QLabel* fw_label = nullptr;
  QLabel* firmware_tag_label = nullptr;
  QLabel* dmd_model_label = nullptr;
  QLabel* system_status_label = nullptr;
  QLabel* controller_status_label = nullptr;
  QLabel* dmd_status_label = nullptr;
  QLabel* main_status_label = nullptr;
  QLabel* display_mode_status_label = nullptr;
  QLabel* device_error_label = nullptr;
  QCheckBox* auto_connect_chk = nullptr;
  QPushButton* refresh_device_btn = nullptr;
  QPushButton* safe_disconnect_btn = nullptr;
  // Box 2: display mode and Video input source.
  HardwareSelectionComboBox* mode_combo = nullptr;
  QPushButton* mode_apply_btn = nullptr;
  QLabel* mode_help_label = nullptr;
  HardwareSelectionComboBox* input_source_combo = nullptr;
  QPushButton* input_source_apply_btn = nullptr;
  QLabel* input_source_status_label = nullptr;
  // Box 3: internal test patterns.
  HardwareSelectionComboBox* pattern_combo = nullptr;
  QPushButton* pattern_apply_btn = nullptr;
  QLabel* pattern_help_label = nullptr;
  TestPatternPreviewWidget* pattern_preview = nullptr;
  // Box 4: LEDs.
  QCheckBox* led_r_chk = nullptr;
  QCheckBox* led_g_chk = nullptr;
  QCheckBox* led_b_chk = nullptr;
  IntentionalCurrentSlider* led_r_slider = nullptr;
  IntentionalCurrentSlider* led_g_slider = nullptr;
  IntentionalCurrentSlider* led_b_slider = nullptr;
  QLabel* led_r_value_label = nullptr;
  QLabel* led_g_value_label = nullptr;
  QLabel* led_b_value_label = nullptr;
  QPushButton* led_apply_btn = nullptr;
  // Box 5: global sequence status.
  QLabel* device_sequence_status_label = nullptr;
  QPushButton* device_safe_stop_btn = nullptr;
  // Box 6: power management.
  QLabel* power_status_label = nullptr;
  QProgressBar* power_progress = nullptr;
  QPushButton* enter_idle_btn = nullptr;
  QPushButton* enter_standby_btn = nullptr;
  QPushButton* return_normal_btn = nullptr;

  // ---- Connection and device mirror (main_window_connection.cpp) ----
  // The only way the device-state mirror changes. A non-authoritative change the state table
  // forbids raises DmdStateError before anything but the pause latch has changed.
  void _set_device_state(domain::DeviceState state, const DeviceStateChange& change = {});
  void _set_pattern_pause_latched(bool paused, const QString& reason);
  void _set_dmd_ready(bool ready);
  // Presents a gained or lost connection and resets what a change of connection resets.
  void _set_connected(bool connected, const std::optional<QString>& status_text = std::nullopt,
                      const std::optional<QString>& status_color = std::nullopt);
  void _invalidate_otf_device_cache(const QString& reason, const CacheInvalidation& options = {});
  // The generic return path of device jobs: once `future` is done, `on_success` gets its result
  // or `on_error` its failure (cancellation included), on the GUI thread. Queued when the job
  // finishes on the worker; at once when it had already finished, so the submitter stores the
  // future in its field before relaying it. Dropped once the close has begun.
  template <class T>
  void _relay_device_task(support::Future<T> future, std::function<void(const T&)> on_success,
                          std::function<void(const std::exception_ptr&)> on_error) {
    auto completion = std::make_shared<const DeviceTaskCompletion>(DeviceTaskCompletion{
        [future, on_success = std::move(on_success), on_error = std::move(on_error)] {
          std::exception_ptr failure;
          try {
            failure = future.exception();
          } catch (...) {
            failure = std::current_exception();
          }
          if (failure) {
            on_error(failure);
          } else {
            on_success(future.result());
          }
        }});
    future.add_done_callback([emit_completion = _device_task_emitter(completion)](
                                 const support::Future<T>&) { emit_completion(); });
  }
  // Emits the device-task bridge's `finished` with `completion` while the window is attached.
  std::function<void()> _device_task_emitter(DeviceTaskCompletionPtr completion);
  void _deliver_device_task(const DeviceTaskCompletionPtr& completion);
  bool _is_device_busy() const;
  // Enables refresh and safe disconnect (and their menu entries); absent `busy`: whether a
  // device job is busy.
  void _update_connection_buttons(std::optional<bool> busy = std::nullopt);
  void _on_safe_disconnect();
  // What the connection label last showed: (connected, text, colour).
  std::optional<std::tuple<bool, QString, QString>> _last_connection_presentation;
  // Whether the USB-serial trigger adapter is open, as its last job reported (the bridge's own
  // query takes a lock that an exchange holds for up to ~1.6 s).
  bool _manual_trigger_adapter_connected = false;

  // ---- Power management (main_window_power.cpp) ----
  void _update_power_controls();
  // One coalesced status refresh on the next event-loop turn; `force` survives if any request
  // asked for it.
  void _schedule_status_refresh(bool force = false);
  void _run_scheduled_status_refresh();
  int _standby_seconds_remaining() const;
  int _idle_seconds_remaining() const;
  void _persist_standby_latch();
  void _clear_standby_latch();
  void _restore_standby_latch_ui();
  void _transition_after_power_stop(domain::DeviceState target);
  void _reflect_leds_disabled();
  void _on_enter_idle();
  void _on_enter_standby();
  void _on_return_normal();
  // `link_lost`: the handle the window held was found gone (the board switched off or unplugged
  // during Standby).
  void _on_return_normal_sent(const std::shared_ptr<DLPC900>& handle, bool link_lost);
  void _resume_after_normal();
  void _on_return_normal_failed(const std::exception_ptr& error, bool link_lost);
  // The window lets go of a handle whose link is gone, as a failed status read does.
  void _drop_lost_link();
  // Seconds since the Unix epoch; tests replace it.
  std::function<double()> _wall_seconds;

  // ---- Short device actions and block load (main_window_device_actions.cpp) ----
  // The one gate of every short device action. A refusal shows at most one box and changes
  // nothing; after a submission exactly one completion happens unless the window closes first.
  // True when the job was submitted.
  bool _submit_device_action(const QString& operation, DeviceActionJob job,
                             DeviceActionOptions options = {});
  void _finish_device_action();
  void _on_device_action_success(const QString& operation, const support::Value& result,
                                 const std::function<void(const support::Value&)>& on_success,
                                 const DeviceJobTrace& trace = {});
  void _on_device_action_failure(
      const QString& operation, const std::exception_ptr& error, const QString& error_title,
      bool mark_device_error, const DeviceJobTrace& trace = {},
      const std::function<void(const std::exception_ptr&)>& on_failure = {});
  void _on_set_mode();
  void _on_set_video_source();
  void _on_set_test_pattern();
  void _on_test_pattern_selection_changed();
  void _on_mode_selection_changed();
  void _update_mode_help();
  void _set_observed_display_mode(DisplayMode mode, bool preserve_pending = false);
  // The display mode is not known: the device page and the header name none.
  void _clear_observed_display_mode();
  // What a finished job confirmed of the display mode replaces the window's belief; a mode left
  // unknown or other than the one believed also forgets the resident images.
  void _apply_job_display_mode(const std::optional<DisplayMode>& confirmed);
  // The device page's run-state line, from a snapshot or a confirmed outcome: `sequence` says
  // what the sequencer does (`running` whether it runs), the DMD flags follow from `main_status`
  // when it was read.
  void _show_run_state(const QString& sequence, bool running,
                       const std::optional<StatusFlags>& main_status = std::nullopt);
  // After a failed job that leaves the sequencer not known to be stopped: supervision that runs
  // or that the job armed keeps running until a Stop is confirmed or a snapshot reads the
  // sequencer stopped; when the job sent a Stop that was not confirmed, the device page says so.
  void _after_unconfirmed_stop(bool supervision_armed, bool stop_sent);
  // The board stopped: ends the supervision of the run that was current when the job behind
  // `trace` ended (no trace: the run now supervised), and with it any wait for a confirmed Stop.
  void _end_supervision(const DeviceJobTrace* trace = nullptr);
  // A job that began with a confirmed Stop of its own succeeded (a setting that the board takes
  // only with the sequencer stopped): the device page and supervision follow, as after a Stop.
  void _after_job_stopped_sequence();
  // After a failed job that may have stopped the sequencer before it failed, or not: supervision
  // kept on waits for a confirmed Stop or a snapshot that reads the sequencer stopped.
  void _keep_supervision_after_failed_job();
  // A job's completion raised after its slot was cleared: said in a box that is not the crash
  // box, and the board read again. Nothing is raised out of the completion's slot.
  void _report_completion_failure(const QString& job, const std::exception_ptr& error);
  // The run state the board's record gives while a link exists: RUNNING, PAUSED or READY; nothing
  // while the record knows no better, and in Idle or Standby, which the window follows itself.
  std::optional<domain::DeviceState> _board_run_state() const;
  // The record changed on the device worker (queued to the GUI thread): the header and the run
  // line follow it, whichever completion the window has delivered.
  void _on_board_record_changed();
  // While a supervised run may still project and the board cannot be reached, the watchdog is no
  // longer fed and the pages say so; a read after the link is back says where the board is.
  void _hold_supervision_while_unreachable();
  // A trace for a device job, reading the safety page's generation.
  DeviceJobTracePtr _new_job_trace() const;
  // Every start of light on the board passes here first: false, after saying why, while another
  // device job runs or a Stop waits for one.
  bool _refuse_start_while_busy(const QString& operation);
  // A Stop asked for while an upload or run job is pending: cancels that job as the progress
  // dialog's cancel does; the run does not start, or is stopped once it has.
  void _stop_pending_otf_job();
  // Submits the Stop that waited for a running job.
  void _submit_waiting_stop();
  void _on_set_led();
  // True when the Start (or Continue) was submitted to the board.
  bool _on_pattern_start();
  void _on_pattern_pause();
  void _on_pattern_stop();
  void _on_sequence_pause_resume();
  void _on_apply_dmd_block_load(const DmdBlockLoadConfig& config);
  void _on_read_dmd_block_load();
  void _on_sequence_block_load_changed(int minimum_1bit_exposure_us);

  // ---- Triggers and the manual TRIG_IN_1 bridge (main_window_triggers.cpp) ----
  void _on_apply_trigger_input(int channel, int delay_us, bool falling_edge);
  void _on_read_trigger_input(int channel);
  void _on_apply_trigger_output(int channel, bool invert, int rising_delay_us,
                                int falling_delay_us);
  void _on_read_trigger_output(int channel);
  void _on_trigger_acceptance_requested(bool accepted);
  void _on_refresh_manual_trigger_ports();
  void _on_connect_manual_trigger_bridge(const QString& port, int baudrate);
  void _on_disconnect_manual_trigger_bridge();
  void _on_manual_trigger1_pulse(int pulse_width_us);
  void _refresh_manual_trigger_runtime();
  // Whether one real rising edge may be sent now, and why not (the first failing check).
  std::pair<bool, QString> _manual_trigger_runtime_status() const;
  // The adapter's port as its last connect job reported it.
  QString _manual_trigger_port;

  // ---- Pre-Stored preview and run (main_window_prestored.cpp) ----
  void _on_prestored_preview_requested(int image_index);
  void _on_prestored_sequence_requested(const std::vector<PreStoredPattern>& patterns, bool repeat);

  // ---- Automatic optical calibration (main_window_calibration.cpp) ----
  void _on_automatic_calibration_requested(const domain::OpticalCalibration& profile,
                                           const AutomaticCalibrationPlan& plan,
                                           const std::shared_ptr<PowerMeterAdapter>& meter);
  void _cancel_automatic_calibration();
  void _on_automatic_calibration_progress(int completed, int total, int gray, const QString& phase);
  // The sweep's supervision was armed on the device worker, right before its first Start.
  void _on_automatic_calibration_supervision_armed();
  void _on_automatic_calibration_succeeded(const AutomaticCalibrationResult& result);
  void _on_automatic_calibration_failed(const std::exception_ptr& error);
  void _finish_automatic_calibration_common();
  // Ends the optics page's busy state with `error` and shows the warning box.
  void _reject_automatic_calibration(const QString& title, const QString& message);

  // ---- Status polling (main_window_status.cpp) ----
  void _check_device_connection(bool force = false);
  void _on_status_snapshot(const hardware::DeviceSnapshot& snapshot);
  void _on_status_failure(const std::exception_ptr& error);
  void _apply_device_snapshot(const hardware::DeviceSnapshot& snapshot);
  void _on_auto_connect_toggled(bool enabled);
  void _maybe_show_abort_recovery_hint(bool abort_latched);
  void _maybe_warn_firmware_compat(const std::string& firmware_version);

  // ---- Single-frame upload (main_window_otf.cpp) ----
  void _on_upload_pattern(const QByteArray& raster);
  void _on_otf_progress(int sent_bytes, int total_bytes);
  void _on_otf_succeeded(const OTFRunResultPtr& result);
  void _on_otf_failed(const std::exception_ptr& error);
  void _otf_succeeded(const OTFRunResultPtr& result);
  void _otf_failed(const std::exception_ptr& error);
  // Runs a completion of the OTF job; should it raise, the job's slot is cleared all the same.
  void _complete_otf_job(const std::function<void()>& completion);
  // Done-callback of every OTF job's future: hands the outcome to `succeeded` or `failed`.
  void _relay_otf_completion(support::Future<workflow::OTFRunResult> future);
  void _cancel_otf_upload();
  void _finish_otf_job();
  // Whether an OTF job is submitted and not done.
  bool _otf_job_pending() const;
  // The LEDs the device page's check boxes choose; blue when none is ticked.
  LEDChannel _selected_led_channels() const;
  // The job's progress callback: emits `progress` of the OTF bridge from the device worker.
  std::function<void(std::size_t, std::size_t)> _otf_progress_callback() const;
  // Opens the window-modal progress dialog of a new OTF job.
  void _open_otf_progress_dialog(const QString& title, const QString& label, int maximum);
  // Submits the OTF job `run` with `options` (whose before-start step then records whether it
  // armed supervision) and stores its future and trace; the caller relays its completion.
  template <class Options>
  void _submit_otf_job(const char* name, Options options,
                       std::function<workflow::OTFRunResult(DLPC900&, const Options&)> run) {
    DeviceJobTracePtr trace = _new_job_trace();
    if (options.before_start) options.before_start = tracking_arm(options.before_start, trace);
    if (!_device_queue) _device_queue = std::make_unique<hardware::SerialCommandQueue>();
    _otf_job_trace = trace;
    _otf_future =
        _device_queue->submit_as(name, [controller = dmd, trace, options = std::move(options),
                                        run = std::move(run), record = _board_record] {
          keep_board_record(*controller, record);
          const DisplayModeWitness witness(*controller, *trace);
          return run(*controller, options);
        });
  }

  // ---- Sequence run and step-hold frame (main_window_sequence_run.cpp) ----
  void _on_run_sequence();
  void _on_next_hold_frame(int frame_index);
  // Reads the rows, the strategy and the block load the way both jobs need them; false after a
  // refusal box.
  bool _check_sequence_job_preconditions(const QString& operation, const QString& operation_label,
                                         const QString& busy_text, const QString& expert_text,
                                         const QString& state_title);

  // ---- Sequence content glue and filmstrip (main_window_sequence_glue.cpp) ----
  void _on_editor_content_changed();
  void _sync_sequence_patterns(const QStringList& names);
  void _on_grid_scan_patterns_created(const QList<int>& indexes);
  void _on_path_scan_patterns_created(const QList<int>& indexes);
  void _on_sequence_content_changed();
  void _refresh_sequence_pattern_previews(bool force = false);

  // ---- Safety gate and dose summary (main_window_safety.cpp) ----
  bool _accept_safety_preflight(const SafetyRunEstimate& estimate);
  // True when the safety page's limits are on, or cannot be read (then they count as on).
  bool _safety_limits_enabled() const;
  // Made on the GUI thread at submission; runs on the device worker right before Start.
  // `may_resume`: a Start of the resident sequence, which carries on a paused one when the board's
  // record says so at that moment.
  workflow::BeforeStartStep _make_before_start_callback(const SafetyRunEstimate& estimate,
                                                        bool may_resume = false);
  void _refresh_sequence_optical_summary();
  void _on_safety_stop_requested(const QString& reason);
  // The status bar's line of what ended the last run (empty: a new run started).
  void _show_safety_stop_reason(const QString& reason);
  // ValueError for a row that references a missing pattern.
  SafetyRunEstimate _estimate_sequence_safety(
      const std::vector<pattern_model::PatternPtr>& patterns,
      const std::vector<PatternLUTEntry>& rows, const IntensityOutputConfig& strategy, bool repeat);
  // A Pre-Stored sequence's rows at full DMD light; flash content claims no dose.
  static SafetyEstimateBasis _prestored_safety_basis(const std::vector<PreStoredPattern>& patterns,
                                                     bool repeat);
  // The estimate of `basis` under the accessory light level, the optical calibrations and the
  // board's LED currents in force now; raises what the estimate raises.
  SafetyRunEstimate _estimate_from_basis(const SafetyEstimateBasis& basis) const;
  // The calibrations, the default profile and the board's confirmed LED currents, for pricing
  // light.
  OpticalContext _optical_context() const;
  // The accessory light's level a start is judged with: the page's intensity when its light is
  // enabled, and at least the level an armed or running light was prepared with; else 0.
  double _global_external_light_percent() const;

  // ---- Session coordination (main_window_session.cpp) ----
  // Makes sure a session is available for a run; false refuses the run.
  bool _ensure_session_started(const QString& reason, bool sequence_owned);
  void _stop_auto_sequence_session(const QString& reason);
  void _on_start_session();
  void _on_stop_session();
  void _on_session_recording_policy_changed(const SessionRecordingPolicy& policy);
  void _record_planned_roi_timeline(const std::vector<pattern_model::PatternPtr>& patterns,
                                    const std::vector<PatternLUTEntry>& rows,
                                    const IntensityOutputConfig& strategy);
  void _record_planned_trigger_timeline(const std::vector<PatternLUTEntry>& rows);

  // ---- Project document and recovery (main_window_project.cpp) ----
  // Any page's edit outside plan application.
  void _mark_project_dirty();
  void _set_project_dirty(bool dirty);
  // The project as the pages hold it; raises what a page raises (an invalid workflow graph).
  ExperimentPlan _build_plan();
  // Pours `plan` into the pages. A page that raises has the pages put back as they were and the
  // raising is passed on; should that fail too, the pages hold a mixture, and the window then
  // names no file and is modified.
  void _apply_plan(const ExperimentPlan& plan);
  void _forget_project_file_after_failed_apply();
  void _load_project_from(const QString& path);
  bool _save_project_to(const QString& path);
  QString _suggest_project_save_path() const;
  void _remember_recent_project(const QString& path);
  void _forget_recent_project(const QString& path);
  void _store_recent_projects(const QStringList& paths);
  void _on_new_experiment();
  void _on_open_experiment();
  void _on_open_recent_experiment(const QString& path);
  bool _on_save_experiment();
  bool _on_save_as_experiment();
  // Opens the bytes the page verified, never the file again.
  void _on_open_shared_template(const QString& path, const QString& name,
                                const QByteArray& content);
  bool _confirm_save_if_dirty(const QString& action);
  // Takes the checkpoint's snapshot and hands it to the checkpoint writer: true once handed over
  // (the outcome is logged and shown when it has landed), false when nothing was due or the plan
  // could not be built.
  bool _write_project_recovery();
  void _clear_project_recovery();
  bool _offer_project_recovery();
  // Moves an offered checkpoint that could not be used out of the store's way and gives its new
  // place for the box (one path a line); when it cannot be moved, `location` and why, and the
  // window leaves the store alone for the rest of the run. `location` is a copy of its own: the
  // caller's may live in the store, which that fallback lets go before naming it.
  QString _set_aside_project_recovery(std::filesystem::path location);
  QStringList _load_recent_projects() const;

  // ---- Accessory, closed-loop and remote routing (main_window_routing.cpp) ----
  FluorescenceContext _fluorescence_analysis_context() const;
  // Hands one measured value to the closed-loop page; a value the event refuses is skipped.
  void _offer_closed_loop_event(domain::ClosedLoopSource source, const std::string& key,
                                double value, std::int64_t monotonic_ns, bool simulated,
                                support::Map metadata);
  void _on_fluorescence_measurement(const FluorescenceMeasurement& measurement);
  void _on_closed_loop_decision(const std::shared_ptr<const domain::ClosedLoopDecision>& decision,
                                bool execute);
  void _on_integration_event(const QString& action, const support::Value& result,
                             const std::exception_ptr& error);
  void _on_integration_telemetry(const support::Value& samples, const std::exception_ptr& error);
  void _on_remote_command(const std::shared_ptr<const RemoteCommandRequest>& request);
  void _refresh_remote_snapshot();

  // ---- Firmware jobs (main_window_firmware.cpp) ----
  bool _firmware_deployment_in_progress() const;
  void _on_burn_requested(const support::Value& target_address, bool dry_run);
  void _on_firmware_project_requested(const support::Value& request);
  void _on_firmware_project_succeeded(const support::Value& result);
  void _on_firmware_project_failed(const std::exception_ptr& error);
  void _on_firmware_image_build_requested(const support::Value& request);
  void _on_firmware_image_build_succeeded(const support::Value& result);
  void _on_firmware_image_program_requested(const support::Value& request);
  void _on_firmware_program_succeeded(const support::Value& result);
  void _on_firmware_offline_deploy_requested(const support::Value& request);
  void _on_firmware_offline_deploy_succeeded(const support::Value& result);
  void _on_firmware_deployment_failed(const QString& stage, const std::exception_ptr& error);

 private:
  void _build_pages(QWidget* root);
};

}  // namespace dlpc900::gui
