// MainWindow: construction, the page build with its complete signal wiring, the window-title rule
// and the menu accessor. Every slot wired here lives in its facet file.

#include "dlpc900/gui/main_window.hpp"

#include <QBoxLayout>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cmath>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/main_window_shared.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/theme.hpp"
#include "dlpc900/gui/update_dialog.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/image_limits.hpp"
#include "dlpc900/support_bundle.hpp"
#include "dlpc900/update_controller.hpp"

namespace dlpc900::gui {

namespace {

// The strict rule of the standby latch: the boolean true, or its text lower-cased (not trimmed)
// being "1", "yes" or "true".
bool strict_settings_bool(const QVariant& value) {
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // Stricter than _settings_bool below: "on" and " true" with a leading blank count as false here
  // and as true there.
  const QString text = value.toString().toLower();
  return text == QLatin1String("1") || text == QLatin1String("yes") ||
         text == QLatin1String("true");
}

double settings_float(const QVariant& value, double fallback) {
  bool ok = false;
  const double out = value.toString().trimmed().toDouble(&ok);
  return ok && std::isfinite(out) ? out : fallback;
}

// For measuring intervals: the steady clock never runs backwards, but its zero point is arbitrary,
// so a reading means nothing after a restart or beside epoch_seconds.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall-clock time since the Unix epoch. It can be compared across restarts, but it jumps when the
// system clock is set.
double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Only composes the path and creates no folder. Qt derives the root from the application's
// organization and name, so both must be set before the first call.
std::filesystem::path app_data_folder(const char* name) {
  const QString root = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  return std::filesystem::path(root.toStdString()) / name;
}

// The default applies only when the key is absent. Stored text that is not one of the four
// accepted words is false even if the default is true: "off" or a misspelt word both switch the
// option off.
bool _settings_bool(QSettings& settings, const QString& key, bool default_value) {
  const QVariant value = settings.value(key, default_value);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  const QString text = value.toString().trimmed().toLower();
  return text == QLatin1String("1") || text == QLatin1String("on") ||
         text == QLatin1String("yes") || text == QLatin1String("true");
}

// Folds every kind of unusable input into nullopt: null, empty text, a type that is neither text
// nor a number or boolean, a real number out of range, and a failed conversion. Callers therefore
// cannot tell a missing value from a bad one.
std::optional<std::int64_t> _optional_int(const support::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_text() && value.as_text().empty()) return std::nullopt;
  if (!value.is_text() && !value.is_int() && !value.is_bool() && !value.is_float())
    return std::nullopt;
  if (value.is_float()) {
    // Beyond the 64-bit range the conversion would overflow.
    const double truncated = std::trunc(value.as_double());
    // The upper bound is exclusive because 2^63 is exactly representable as a double but is one
    // more than the largest 64-bit integer. Writing the test as a negated range also rejects NaN,
    // for which both comparisons are false.
    if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0))
      return std::nullopt;
  }
  try {
    return support::py_int(value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Construction runs in dependency order: client factory and clocks, worker bridges, settings,
// shared recorders, then menu and pages, and last the timers that may start polling. The
// initializers run in the order the class declares the members, so _board_record must be declared
// before _client_factory, whose lambda copies it.
MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      _board_record(std::make_shared<BoardRecord>()),
      // Every client the window makes for the board keeps the one record of what reached it.
      _client_factory([factory = std::move(options.client_factory), record = _board_record] {
        // A factory may return null; that result is passed on unchanged, so callers still have to
        // check it.
        std::shared_ptr<DLPC900> client = factory();
        if (client) client->attach_board_record(record);
        return client;
      }),
      _monotonic_seconds(options.monotonic_seconds ? std::move(options.monotonic_seconds)
                                                   : std::function<double()>(steady_seconds)),
      _wall_seconds(options.wall_seconds ? std::move(options.wall_seconds)
                                         : std::function<double()>(epoch_seconds)) {
  // Spin boxes and drop-downs take the focus by click or Tab only, in every page built below.
  install_global_filter();

  // Icon (start-up loaded it once; a null icon is skipped).
  const QIcon icon = load_application_icon();
  if (!icon.isNull()) setWindowIcon(icon);

  // Device objects.
  _relay = GuiRelay::create(this);
  // The listener can be called for as long as a client holds the shared record, which may be
  // longer than the window lives. It therefore keeps only a weak reference to the relay and
  // touches the window solely inside the posted call, which the destructor cuts off by detaching
  // the relay.
  _board_record->set_listener(
      [relay = std::weak_ptr<GuiRelay>(_relay), this](const BoardRecord::State&) {
        if (const std::shared_ptr<GuiRelay> alive = relay.lock())
          alive->post([this] { _on_board_record_changed(); });
      });
  _device_queue = std::make_unique<hardware::SerialCommandQueue>();
  // The link gets a plain pointer while the window owns the queue, so the destructor has to clear
  // it before the queue is destroyed.
  _limit_stop_link->set_queue(_device_queue.get());
  // The newest client is the one a Stop from a worker must use: the factory runs where clients
  // are made (the device worker), and the window's own handle follows only later.
  if (_client_factory)
    _client_factory = [factory = std::move(_client_factory), link = _limit_stop_link] {
      std::shared_ptr<DLPC900> client = factory();
      // A null client leaves the link with the previous one.
      if (client) link->set_client(client);
      return client;
    };
  // This and the other signal objects are children of the window and use Qt's default connection
  // type: an emit from another thread is queued and the slot runs in the window's thread, where
  // touching widgets is allowed.
  _device_task_signals = new DeviceTaskSignals(this);
  connect(_device_task_signals, &DeviceTaskSignals::finished, this,
          &MainWindow::_deliver_device_task);
  _otf_encoding_cache = std::make_shared<OTFEncodingCache>();
  _otf_device_residency = std::make_shared<workflow::OTFDeviceResidency>();
  _otf_signals = new OTFUploadSignals(this);
  connect(_otf_signals, &OTFUploadSignals::progress, this, &MainWindow::_on_otf_progress);
  // Counted as delivered before the handlers, whose boxes run nested event loops.
  connect(_otf_signals, &OTFUploadSignals::succeeded, this,
          [this] { note_completion_delivered(_device_task_signals); });
  connect(_otf_signals, &OTFUploadSignals::failed, this,
          [this] { note_completion_delivered(_device_task_signals); });
  // Qt calls the slots of one signal in the order they were connected, so these two must stay
  // below the counting lambdas. Moved above them, a handler that opens a message box would hold
  // back the count until the box closed.
  connect(_otf_signals, &OTFUploadSignals::succeeded, this, &MainWindow::_on_otf_succeeded);
  connect(_otf_signals, &OTFUploadSignals::failed, this, &MainWindow::_on_otf_failed);

  // Firmware and calibration bridges.
  _firmware_project_signals = new FirmwareProjectSignals(this);
  connect(_firmware_project_signals, &FirmwareProjectSignals::succeeded, this,
          &MainWindow::_on_firmware_project_succeeded);
  connect(_firmware_project_signals, &FirmwareProjectSignals::failed, this,
          &MainWindow::_on_firmware_project_failed);
  _firmware_deployment_signals = new FirmwareDeploymentSignals(this);
  connect(_firmware_deployment_signals, &FirmwareDeploymentSignals::build_succeeded, this,
          &MainWindow::_on_firmware_image_build_succeeded);
  connect(_firmware_deployment_signals, &FirmwareDeploymentSignals::program_succeeded, this,
          &MainWindow::_on_firmware_program_succeeded);
  connect(_firmware_deployment_signals, &FirmwareDeploymentSignals::deploy_succeeded, this,
          &MainWindow::_on_firmware_offline_deploy_succeeded);
  connect(_firmware_deployment_signals, &FirmwareDeploymentSignals::failed, this,
          &MainWindow::_on_firmware_deployment_failed);
  _automatic_calibration_signals = new AutomaticCalibrationSignals(this);
  connect(_automatic_calibration_signals, &AutomaticCalibrationSignals::progress, this,
          &MainWindow::_on_automatic_calibration_progress);
  connect(_automatic_calibration_signals, &AutomaticCalibrationSignals::supervision_armed, this,
          &MainWindow::_on_automatic_calibration_supervision_armed);
  connect(_automatic_calibration_signals, &AutomaticCalibrationSignals::succeeded, this,
          &MainWindow::_on_automatic_calibration_succeeded);
  connect(_automatic_calibration_signals, &AutomaticCalibrationSignals::failed, this,
          &MainWindow::_on_automatic_calibration_failed);

  // Settings.
  _settings = std::make_unique<QSettings>(QStringLiteral("Quorvel"), QStringLiteral("Quorvel"));
  // A missing key and text that names no level both end as BASIC, so a damaged setting shows fewer
  // pages rather than failing.
  _interface_level = interface_level_from_value(
      _settings->value(QStringLiteral("ui/interface_level"), QStringLiteral("basic")));
  _standby_latched =
      strict_settings_bool(_settings->value(QStringLiteral("device/standby_latched"), false));
  // A missing, unreadable or non-finite time becomes 0.0, so no NaN can enter later comparisons
  // with it.
  _standby_ready_at =
      settings_float(_settings->value(QStringLiteral("device/standby_ready_at"), 0.0), 0.0);
  _recent_projects = _load_recent_projects();

  // Project metadata.
  _project_created = QString::fromStdString(_local_iso_now());

  // Sessions and the trigger bridge.
  _session_recorder = std::make_shared<domain::SessionRecorder>();
  // The recorder, this log and the policy below are handed to page constructors, so they must
  // exist before _build_ui runs.
  _otf_performance_log = std::make_shared<OTFPerformanceLog>();
  // With no stored settings only the recording of OTF performance is on; the three options that
  // act on sessions have to be switched on explicitly.
  _session_recording_policy = SessionRecordingPolicy{
      .auto_record_otf_performance =
          _settings_bool(*_settings, QStringLiteral("recording/auto_record_otf_performance"), true),
      .auto_start_session_on_run =
          _settings_bool(*_settings, QStringLiteral("recording/auto_start_session_on_run"), false),
      .prompt_without_session =
          _settings_bool(*_settings, QStringLiteral("recording/prompt_without_session"), false),
      .auto_manage_sequence_session = _settings_bool(
          *_settings, QStringLiteral("recording/auto_manage_sequence_session"), false),
  };
  _manual_trigger_bridge = std::make_shared<SerialTriggerBridge>();

  // The initializer list moved only the callables out of options, so the fields read from here on
  // are still intact.
  _auto_connect_enabled = options.auto_connect;
  _open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  _diagnostic_bundle_writer = create_diagnostic_bundle;

  // On the window itself, so every page and every dialog parented to it is styled.
  setStyleSheet(QString::fromUtf8(APP_STYLESHEET));
  setMinimumSize(1180, 760);
  resize(1320, 900);
  // Runs before any page exists, which is why the method tests the header badge, the editor and
  // the accounts page for null.
  _update_window_title();
  // The menu must come before the pages: _build_ui connects the tab bar to the view menu's sync
  // and ends by syncing the menu actions.
  _build_menu();
  _build_ui();

  update_dialog = new UpdateDialog(this);
  // The lambda looks up _open_url at each click instead of copying it, so replacing that callable
  // later also redirects the dialog.
  update_dialog->set_url_opener([this](const QUrl& url) { return _open_url(url); });
  // The controller is given the dialog as its view, so the dialog has to be created first. Both
  // are children of the window, which deletes them.
  update_controller =
      new UpdateController(release::APP_VERSION.get(), this, {.view = update_dialog});
  connect(update_controller, &UpdateController::status_changed, this,
          &MainWindow::_on_update_status_changed);
  connect(update_controller, &UpdateController::install_requested, this,
          &MainWindow::_on_update_install_requested);

  _power_timer = new QTimer(this);
  connect(_power_timer, &QTimer::timeout, this, &MainWindow::_update_power_controls);

  _set_connected(false);

  if (options.enable_project_recovery) {
    // A root given in the options wins; otherwise the store goes into the "Recovery" folder of the
    // application data.
    const std::filesystem::path root = options.project_recovery_root
                                           ? *options.project_recovery_root
                                           : app_data_folder("Recovery");
    // Without recovery both the store and the autosave timer stay unset, so code that uses either
    // must allow for null.
    _project_recovery_store = std::make_unique<ProjectRecoveryStore>(root);
    _project_autosave_timer = new QTimer(this);
    // Only the interval is set here; the timer does not run until something starts it.
    _project_autosave_timer->setInterval(PROJECT_AUTOSAVE_MS);
    connect(_project_autosave_timer, &QTimer::timeout, this, [this] { _write_project_recovery(); });
  }

  _status_timer = new QTimer(this);
  connect(_status_timer, &QTimer::timeout, this, [this] { _check_device_connection(); });
  _status_refresh_force = false;
  _status_refresh_timer = new QTimer(this);
  // Single-shot, so one start gives at most one refresh, and starting it again while it is pending
  // restarts the wait instead of adding a second refresh.
  _status_refresh_timer->setSingleShot(true);
  connect(_status_refresh_timer, &QTimer::timeout, this,
          &MainWindow::_run_scheduled_status_refresh);
  _normal_recovery_timer = new QTimer(this);
  _normal_recovery_timer->setSingleShot(true);
  connect(_normal_recovery_timer, &QTimer::timeout, this, &MainWindow::_resume_after_normal);

  // The latch is tested first and wins over auto_connect: a window that was left in standby
  // restores that state and starts no status polling here.
  if (_standby_latched) {
    _restore_standby_latch_ui();
  } else if (options.auto_connect) {
    // A repeating timer first fires after a full interval, so a refresh is also scheduled at once
    // instead of leaving the window without a status until then.
    _status_timer->start(STATUS_POLL_MS);
    _schedule_status_refresh();
  }

  // Arrow buttons on every spin box and no spin-box tooltips, then strong focus throughout.
  harden_spin_arrows(this);
  // Both passes come after the menu, the pages and the update dialog are built, so that those
  // widgets are already in the tree. Widgets created later need their own treatment.
  normalize_tree(this);
}

MainWindow::~MainWindow() {
  // Nothing a worker finishes from now on may reach this object, and no worker reaches the device
  // queue, which goes before the pages.
  _relay->detach();
  // The client factory and the safety page's stop callback share the link, so it can outlive the
  // queue. The child pages are deleted only by the base class destructor, after the window's own
  // members are gone.
  _limit_stop_link->set_queue(nullptr);
}

// The menu bar owns the returned menu. Throwing on null here lets callers add actions without
// testing the pointer.
QMenu* MainWindow::_add_menu(const QString& title) {
  QMenu* menu = menuBar()->addMenu(title);
  if (!menu) throw RuntimeError("Qt could not create menu: " + title.toStdString());
  return menu;
}

// Pushes the file name and the unsaved mark to every place that shows them, so it has to be called
// after each change of _current_file or _project_dirty. For an unsaved "/data/a.json" the title
// starts with "a.json*", the badge reads "a.json · 未保存" and its tooltip gives the full path.
void MainWindow::_update_window_title() {
  const QString product =
      QStringLiteral("Quorvel v") + QString::fromStdString(release::APP_VERSION.get());
  const QString name =
      _current_file ? QFileInfo(*_current_file).fileName() : QStringLiteral("未保存项目");
  const QString project = name + (_project_dirty ? QStringLiteral("*") : QString());
  setWindowTitle(project + QStringLiteral(" \u2014 ") + product);
  // Each of these three is null until its part of the window is built, and the constructor's first
  // call comes before that.
  if (header_project_badge) {
    header_project_badge->setText(name +
                                  (_project_dirty ? QStringLiteral(" · 未保存") : QString()));
    header_project_badge->setToolTip(_current_file ? *_current_file
                                                   : QStringLiteral("当前实验尚未保存"));
  }
  if (editor) editor->set_project_file_status(_current_file, _project_dirty);
  if (collaboration) collaboration->set_current_project(_current_file, _project_dirty);
}

// Assembles header, tabs and status bar. The pages are built before the level is applied, since
// tabs can be shown or hidden only once they exist.
void MainWindow::_build_ui() {
  auto* root = new QWidget(this);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(18, 14, 18, 10);
  layout->setSpacing(12);
  layout->addWidget(_build_product_header());

  tabs = new QTabWidget(root);
  tabs->setObjectName(QStringLiteral("tabs"));
  tabs->setDocumentMode(true);
  _build_pages(root);

  _configure_interface_pages();
  set_interface_level(_interface_level, false);
  // Connected after the pages and the level are in place, so the tab changes caused by building
  // them do not reach the view menu; the sync at the end of this method brings the actions up to
  // date instead.
  connect(tabs, &QTabWidget::currentChanged, this, &MainWindow::_sync_view_menu_actions);

  setStatusBar(new QStatusBar(this));
  statusBar()->showMessage(QStringLiteral("就绪"));
  // Beside the passing messages: what ended the last run stays until the next one starts.
  safety_stop_label = new QLabel(statusBar());
  safety_stop_label->setObjectName(QStringLiteral("safety_stop_label"));
  safety_stop_label->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
  // Hidden explicitly, so it does not appear along with the status bar and stays out of sight
  // until there is a stop reason to show.
  safety_stop_label->hide();
  // A permanent widget is not covered by showMessage, unlike the ordinary status bar widgets.
  statusBar()->addPermanentWidget(safety_stop_label);

  // The stretch of 1 gives the tabs all spare height, so the header keeps its natural size when
  // the window grows.
  layout->addWidget(tabs, 1);
  setCentralWidget(root);

  // Needs the accounts page from _build_pages, which determines the active account.
  _load_shortcuts_for_active_account();
  _sync_menu_actions();
}

// Creates the pages in tab order, with later ones relying on earlier ones: the sequence and
// closed-loop pages take pattern names from the editor, and the accessories take waveforms. A
// signal reports only changes after it is connected, so where a page needs the present state, that
// state is also pushed once by hand. Keep both halves when moving or adding a page.
void MainWindow::_build_pages(QWidget* root) {
  // 1. Home.
  home = new CommercialHomePage(QString::fromStdString(release::APP_VERSION.get()), root);
  tabs->addTab(home, QStringLiteral("首页"));
  connect(home, &CommercialHomePage::navigate_requested, this, &MainWindow::_navigate_to_page);
  connect(home, &CommercialHomePage::start_experiment_requested, this,
          [this] { _navigate_to_page(QStringLiteral("pattern")); });
  connect(home, &CommercialHomePage::new_experiment_requested, this,
          &MainWindow::_on_new_experiment);
  connect(home, &CommercialHomePage::open_experiment_requested, this,
          &MainWindow::_on_open_experiment);
  connect(home, &CommercialHomePage::check_update_requested, this,
          &MainWindow::_on_check_for_updates);

  // 2. Device page.
  control_tab = _build_control_tab();
  tabs->addTab(control_tab, QStringLiteral("设备控制"));

  // 3. Pattern editor.
  editor = new PatternEditor(root);
  tabs->addTab(editor, QStringLiteral("图案设计"));
  connect(editor, &PatternEditor::project_open_requested, this, &MainWindow::_on_open_experiment);
  connect(editor, &PatternEditor::project_save_requested, this, &MainWindow::_on_save_experiment);
  connect(editor, &PatternEditor::project_save_as_requested, this,
          &MainWindow::_on_save_as_experiment);
  connect(editor, &PatternEditor::project_recent_requested, this,
          &MainWindow::_on_open_recent_experiment);
  connect(editor, &PatternEditor::upload_requested, this, &MainWindow::_on_upload_pattern);
  connect(editor->canvas, &PatternCanvas::history_changed, this,
          &MainWindow::_refresh_history_actions);
  // The number carried by the signal is dropped; a change of the draft merely causes the undo and
  // redo state to be read afresh.
  connect(editor->canvas, &PatternCanvas::polygon_draft_changed, this,
          [this](int) { _refresh_history_actions(); });
  connect(editor, &PatternEditor::content_changed, this, &MainWindow::_on_editor_content_changed);
  connect(editor, &PatternEditor::patterns_changed, this, &MainWindow::_sync_sequence_patterns);
  connect(editor, &PatternEditor::grid_scan_patterns_created, this,
          &MainWindow::_on_grid_scan_patterns_created);
  connect(editor, &PatternEditor::path_scan_patterns_created, this,
          &MainWindow::_on_path_scan_patterns_created);
  // Uses the list that the constructor loaded from the settings before building the pages.
  editor->set_recent_projects(_recent_projects);
  // A dynamic property for the window's style sheet to select on. Style rules are evaluated when a
  // widget is polished, so setting it later would need a repolish to take effect.
  editor->upload_btn->setProperty("variant", QStringLiteral("primary"));
  // The tool letters work while the focus is anywhere inside the editor.
  for (const auto& [tool, action] : draw_tool_actions) editor->addAction(action);

  // 4. Sequence.
  sequence = new LUTSequenceEditor(root);
  tabs->addTab(sequence, QStringLiteral("序列编排"));
  // Aliases for buttons that the sequence page owns; the window must not delete them.
  start_btn = sequence->start_btn;
  pause_btn = sequence->pause_btn;
  stop_btn = sequence->stop_btn;
  sequence->run_btn->setProperty("variant", QStringLiteral("primary"));
  sequence->start_btn->setProperty("variant", QStringLiteral("primary"));
  sequence->stop_btn->setProperty("variant", QStringLiteral("danger"));
  _sequence_preview_intensity_config = sequence->get_intensity_config();
  _sequence_preview_timer = new QTimer(this);
  _sequence_preview_timer->setSingleShot(true);
  // Collects bursts of changes: each restart begins the 80 ms again, so starts at 0, 30 and 60 ms
  // give one refresh at 140 ms.
  _sequence_preview_timer->setInterval(80);
  connect(_sequence_preview_timer, &QTimer::timeout, this,
          [this] { _refresh_sequence_pattern_previews(true); });
  // The editor's signal was connected above but tells only of later changes, so the names it
  // already holds are passed on here.
  _sync_sequence_patterns(editor->get_pattern_names());
  connect(sequence, &LUTSequenceEditor::pattern_editor_requested, this,
          [this] { _navigate_to_page(QStringLiteral("pattern")); });
  connect(sequence, &LUTSequenceEditor::run_requested, this, &MainWindow::_on_run_sequence);
  connect(sequence, &LUTSequenceEditor::start_requested, this, &MainWindow::_on_pattern_start);
  connect(sequence, &LUTSequenceEditor::pause_resume_requested, this,
          &MainWindow::_on_sequence_pause_resume);
  connect(sequence, &LUTSequenceEditor::stop_requested, this, &MainWindow::_on_pattern_stop);
  connect(sequence, &LUTSequenceEditor::next_hold_requested, this,
          &MainWindow::_on_next_hold_frame);
  connect(sequence, &LUTSequenceEditor::block_load_apply_requested, this,
          &MainWindow::_on_apply_dmd_block_load);
  connect(sequence, &LUTSequenceEditor::block_load_read_requested, this,
          &MainWindow::_on_read_dmd_block_load);
  connect(sequence, &LUTSequenceEditor::content_changed, this,
          &MainWindow::_on_sequence_content_changed);
  // Shares its handler with content_changed, so an edit that emits both signals runs the handler
  // twice; it must tolerate that.
  connect(sequence, &LUTSequenceEditor::rows_applied, this,
          &MainWindow::_on_sequence_content_changed);
  connect(sequence, &LUTSequenceEditor::pattern_previews_wanted, this,
          [this] { _refresh_sequence_pattern_previews(false); });

  // 5. Triggers.
  triggers = new TriggerTab(root);
  tabs->addTab(triggers, QStringLiteral("触发同步"));
  connect(triggers, &TriggerTab::apply_input, this, &MainWindow::_on_apply_trigger_input);
  connect(triggers, &TriggerTab::read_input, this, &MainWindow::_on_read_trigger_input);
  connect(triggers, &TriggerTab::apply_output, this, &MainWindow::_on_apply_trigger_output);
  connect(triggers, &TriggerTab::read_output, this, &MainWindow::_on_read_trigger_output);
  connect(triggers, &TriggerTab::hardware_acceptance_requested, this,
          &MainWindow::_on_trigger_acceptance_requested);
  connect(triggers, &TriggerTab::manual_refresh_ports, this,
          &MainWindow::_on_refresh_manual_trigger_ports);
  connect(triggers, &TriggerTab::manual_connect, this,
          &MainWindow::_on_connect_manual_trigger_bridge);
  connect(triggers, &TriggerTab::manual_disconnect, this,
          &MainWindow::_on_disconnect_manual_trigger_bridge);
  connect(triggers, &TriggerTab::manual_pulse, this, &MainWindow::_on_manual_trigger1_pulse);
  // Both slots run for one change, in this order: the project is marked as changed first, then the
  // manual trigger state is refreshed.
  connect(triggers, &TriggerTab::content_changed, this, &MainWindow::_mark_project_dirty);
  connect(triggers, &TriggerTab::content_changed, this,
          &MainWindow::_refresh_manual_trigger_runtime);
  // Wired here and not with the other sequence signals, because by now the trigger page exists as
  // well.
  connect(sequence, &LUTSequenceEditor::block_load_changed, this,
          &MainWindow::_on_sequence_block_load_changed);
  // Passes on the minimum exposure, in microseconds, that holds before the user changes the block
  // load for the first time.
  _on_sequence_block_load_changed(sequence->get_block_load_config().minimum_1bit_exposure_us());
  _on_refresh_manual_trigger_ports();

  // 6. Maintenance, in its scroll area.
  burn = new BurnTab();
  burn_scroll = new QScrollArea(root);
  burn_scroll->setObjectName(QStringLiteral("burn_scroll"));
  // Without this the scroll area would keep the page at its own size instead of widening it with
  // the window.
  burn_scroll->setWidgetResizable(true);
  burn_scroll->setFrameShape(QFrame::NoFrame);
  burn_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  burn_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The page was created without a parent; from here on the scroll area owns it.
  burn_scroll->setWidget(burn);
  // The tab holds the scroll area, not the page inside it, so looking up this tab by widget needs
  // burn_scroll; burn itself is not found.
  tabs->addTab(burn_scroll, QStringLiteral("离线部署与维护"));
  connect(burn, &BurnTab::burn_requested, this, &MainWindow::_on_burn_requested);
  connect(burn, &BurnTab::firmware_project_requested, this,
          &MainWindow::_on_firmware_project_requested);
  connect(burn, &BurnTab::firmware_image_build_requested, this,
          &MainWindow::_on_firmware_image_build_requested);
  connect(burn, &BurnTab::firmware_image_program_requested, this,
          &MainWindow::_on_firmware_image_program_requested);
  connect(burn, &BurnTab::firmware_offline_deploy_requested, this,
          &MainWindow::_on_firmware_offline_deploy_requested);
  connect(burn, &BurnTab::prestored_preview_requested, this,
          &MainWindow::_on_prestored_preview_requested);
  connect(burn, &BurnTab::prestored_sequence_requested, this,
          &MainWindow::_on_prestored_sequence_requested);
  // Readiness has not changed here; the same value is applied again so that controls depending on
  // the catalog are evaluated anew.
  connect(burn, &BurnTab::prestored_catalog_changed, this,
          [this] { _set_dmd_controls_enabled(_dmd_ready); });

  // 7. Optics.
  optics = new OpticalCalibrationTab(root);
  tabs->addTab(optics, QStringLiteral("光学校准"));
  connect(optics, &OpticalCalibrationTab::content_changed, this, &MainWindow::_mark_project_dirty);
  connect(optics, &OpticalCalibrationTab::calibrations_changed, this,
          &MainWindow::_on_optical_calibrations_changed);
  // A callback instead of a signal, because the page needs the answer: it passes the proposed list
  // and active id and gets the window's verdict back before going on.
  optics->set_change_guard(
      [this](const OpticalCalibrationList& calibrations, const QString& active_id) {
        return _accept_calibration_change(calibrations, active_id);
      });
  connect(optics, &OpticalCalibrationTab::orientation_changed, this,
          &MainWindow::_on_output_orientation_changed);
  connect(optics, &OpticalCalibrationTab::automatic_calibration_requested, this,
          &MainWindow::_on_automatic_calibration_requested);
  connect(optics, &OpticalCalibrationTab::automatic_calibration_cancel_requested, this,
          &MainWindow::_cancel_automatic_calibration);
  _refresh_sequence_optical_summary();

  // 8. Camera registration.
  registration = new CameraDmdCalibrationTab(root);
  tabs->addTab(registration, QStringLiteral("相机标定"));
  connect(registration, &CameraDmdCalibrationTab::content_changed, this,
          &MainWindow::_mark_project_dirty);
  connect(registration, &CameraDmdCalibrationTab::calibration_pattern_requested, this,
          &MainWindow::_on_camera_calibration_pattern_requested);
  connect(registration, &CameraDmdCalibrationTab::mapped_roi_requested, this,
          &MainWindow::_on_camera_mapped_roi_requested);

  // Camera frames of the registration and fluorescence pages pass Qt's default decode limit.
  support::allow_camera_sized_images();

  // 9. Fluorescence.
  fluorescence = new FluorescenceAnalysisTab(
      _session_recorder, [this] { return _fluorescence_analysis_context(); }, root);
  tabs->addTab(fluorescence, QStringLiteral("荧光分析"));
  connect(fluorescence, &FluorescenceAnalysisTab::content_changed, this,
          &MainWindow::_mark_project_dirty);
  connect(fluorescence, &FluorescenceAnalysisTab::measurement_event, this,
          &MainWindow::_on_fluorescence_measurement);

  // 10. Closed loop.
  closed_loop = new ClosedLoopTab(root);
  tabs->addTab(closed_loop, QStringLiteral("闭环控制"));
  // Gives the page the current names, and the connection below then forwards later changes
  // straight from the editor without passing through the window.
  closed_loop->set_pattern_names(editor->get_pattern_names());
  connect(editor, &PatternEditor::patterns_changed, closed_loop, &ClosedLoopTab::set_pattern_names);
  connect(closed_loop, &ClosedLoopTab::content_changed, this, &MainWindow::_mark_project_dirty);
  connect(closed_loop, &ClosedLoopTab::decision_emitted, this,
          &MainWindow::_on_closed_loop_decision);

  // 11. Workflow.
  workflow_editor = new WorkflowEditorTab(root);
  tabs->addTab(workflow_editor, QStringLiteral("工作流设计与模拟"));
  connect(workflow_editor, &WorkflowEditorTab::content_changed, this,
          &MainWindow::_mark_project_dirty);

  // 12. Session.
  session_tab = new SessionTab(_session_recorder, app_data_folder("Sessions"), _otf_performance_log,
                               _session_recording_policy, root);
  tabs->addTab(session_tab, QStringLiteral("运行记录"));
  connect(session_tab, &SessionTab::start_requested, this, &MainWindow::_on_start_session);
  connect(session_tab, &SessionTab::stop_requested, this, &MainWindow::_on_stop_session);
  connect(session_tab, &SessionTab::recording_policy_changed, this,
          &MainWindow::_on_session_recording_policy_changed);

  // 13. Waveforms.
  waveforms = new AdvancedWaveformTab(root);
  tabs->addTab(waveforms, QStringLiteral("波形设计"));
  connect(waveforms, &AdvancedWaveformTab::content_changed, this, &MainWindow::_mark_project_dirty);

  // 14. Accessories.
  integrations = new IntegrationTab(root);
  tabs->addTab(integrations, QStringLiteral("外设协同"));
  // The same pairing as for the pattern names: present waveforms now, changes through the
  // connection. The waveform page therefore has to be built first.
  integrations->set_waveforms(waveforms->get_waveforms());
  connect(waveforms, &AdvancedWaveformTab::waveforms_changed, integrations,
          &IntegrationTab::set_waveforms);
  connect(integrations, &IntegrationTab::content_changed, this, &MainWindow::_mark_project_dirty);
  connect(integrations, &IntegrationTab::coordination_event, this,
          &MainWindow::_on_integration_event);
  connect(integrations, &IntegrationTab::telemetry_event, this,
          &MainWindow::_on_integration_telemetry);

  // 15. Safety.
  safety = new SafetyLimitsTab(root);
  tabs->addTab(safety, QStringLiteral("安全限制"));
  connect(safety, &SafetyLimitsTab::content_changed, this, &MainWindow::_mark_project_dirty);
  connect(safety, &SafetyLimitsTab::emergency_stop_requested, this,
          &MainWindow::_on_safety_stop_requested);
  // Captures the shared link and not the window, so the callback stays valid whichever of the two
  // goes first. The still_due test travels with the stop, so whether it is still wanted can be
  // asked later than the moment of the request.
  safety->set_limit_stop([link = _limit_stop_link](std::function<bool()> still_due) {
    link->submit_stop(std::move(still_due));
  });
  // The very record that the client factory attaches to each client, so the page sees what reached
  // the board through whichever client is current.
  safety->set_board_record(_board_record);
  connect(safety, &SafetyLimitsTab::stop_reason_changed, this,
          &MainWindow::_show_safety_stop_reason);

  // 16. Remote control (its command signal comes from the HTTP worker thread).
  remote_control = new RemoteControlTab(root);
  tabs->addTab(remote_control, QStringLiteral("远程控制"));
  connect(remote_control, &RemoteControlTab::content_changed, this,
          &MainWindow::_mark_project_dirty);
  // Queued explicitly: the emitter goes on at once and the handler runs later from the window's
  // event loop, even when the signal is emitted in the window's own thread. A direct call would
  // touch widgets from the worker.
  connect(remote_control, &RemoteControlTab::command_requested, this,
          &MainWindow::_on_remote_command, Qt::QueuedConnection);
  // Fires for starting and stopping alike; the flag is ignored because the lock is worked out
  // again from the current state.
  connect(remote_control, &RemoteControlTab::running_changed, this,
          [this](bool) { _refresh_collaboration_runtime_lock(); });
  _refresh_remote_snapshot();

  // 17. Accounts. The page announces its first identity inside its constructor, before this
  // window listens, so the permissions are applied here once.
  collaboration = new CollaborationTab(
      std::make_shared<CollaborationStore>(app_data_folder("Collaboration")), root);
  tabs->addTab(collaboration, QStringLiteral("本地账户与模板"));
  connect(collaboration, &CollaborationTab::active_account_changed, this,
          &MainWindow::_on_active_account_changed);
  connect(collaboration, &CollaborationTab::template_open_requested, this,
          &MainWindow::_on_open_shared_template);
  // Comes last so that every page the permissions may restrict has been created.
  _apply_collaboration_permissions();
}

}  // namespace dlpc900::gui
