#include "dlpc900/gui/integration_tab.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/integrations/configuration.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::gui {

namespace {

using integrations::AdapterKind;
using integrations::CoordinationResult;
using integrations::ExperimentCoordinator;

const support::Logger& log() { return support::get_logger("dlpc900.gui.integration_tab"); }

const char* const CAMERA_TRIGGERS[] = {"External Line 1", "External Line 2", "Software"};
const char* const LIGHT_CHANNELS[] = {"Channel 1", "Channel 2", "All"};
const char* const DAQ_TRIGGERS[] = {"PFI0", "PFI1", "Software"};
const char* const NO_LIGHT_WAVEFORM = "无（使用静态设定）";
const char* const NO_DAQ_WAVEFORM = "无（使用同步标记）";

QCheckBox* check(QWidget* parent, const char* text, const char* name) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setObjectName(QString::fromUtf8(name));
  return box;
}

template <size_t N>
ClickArmedWheelComboBox* text_choice(QWidget* parent, const char* const (&items)[N],
                                     const char* name) {
  auto* combo = new ClickArmedWheelComboBox(parent);
  combo->setObjectName(QString::fromUtf8(name));
  for (const char* item : items) combo->addItem(QString::fromUtf8(item));
  return combo;
}

// The item with `text`; the current one stays when there is none.
void choose_text(QComboBox* combo, const support::Value& raw, const char* fallback) {
  const QString text = raw.is_text() ? utf8(raw.as_text()) : QString::fromUtf8(fallback);
  const int index = combo->findText(text);
  if (index >= 0) combo->setCurrentIndex(index);
}

// The item whose data equals the text, else the first one.
void choose_data(QComboBox* combo, const support::Value& raw, const std::string& fallback) {
  const QString key = utf8(raw.is_text() ? raw.as_text() : fallback);
  combo->setCurrentIndex(std::max(0, combo->findData(key)));
}

bool is_live(CoordinationState state) {
  return state == CoordinationState::ARMED || state == CoordinationState::RUNNING ||
         state == CoordinationState::ERROR;
}

}  // namespace

IntegrationTab::IntegrationTab(QWidget* parent, IntegrationTabOptions options)
    : Page(parent),
      coordinator_(std::make_shared<ExperimentCoordinator>()),
      registry_(true, std::move(options.plugin_folders)),
      shutdown_timeout_s_(options.shutdown_timeout_s) {
  qRegisterMetaType<CoordinationResultPtr>();
  qRegisterMetaType<TelemetrySamplesPtr>();
  qRegisterMetaType<std::exception_ptr>();
  registry_.discover_plugins();

  queue_ = std::make_unique<hardware::SerialCommandQueue>("accessory-command-queue");
  bridge_ = new _IntegrationSignals(this);
  relay_ = GuiRelay::create(this);
  // Queued even from the GUI thread, so a report never re-enters the page inside a submission.
  connect(bridge_, &_IntegrationSignals::finished, this, &IntegrationTab::_on_job_finished,
          Qt::QueuedConnection);
  connect(bridge_, &_IntegrationSignals::telemetry, this, &IntegrationTab::_on_telemetry,
          Qt::QueuedConnection);

  plan_ = domain::compile_hardware_sync_plan({}, false);
  plan_fingerprint_ = plan_.fingerprint();

  build_ui();
  show_result(coordinator_->snapshot());

  telemetry_timer = new QTimer(this);
  telemetry_timer->setInterval(TELEMETRY_INTERVAL_MS);
  connect(telemetry_timer, &QTimer::timeout, this, &IntegrationTab::poll_telemetry);
  telemetry_timer->start();
}

IntegrationTab::~IntegrationTab() {
  shutdown();
  relay_->detach();
}

// ---- Widgets ----

void IntegrationTab::build_ui() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 10);
  layout->setSpacing(8);

  auto* warning_label = new QLabel(
      QStringLiteral(
          "真实相机、光源和 DAQ 需要相应厂商 SDK 适配器。当前内置“模拟器”只验证协同状态机"
          "和实验流程，不会控制任何真实外设。"),
      this);
  warning_label->setObjectName(QStringLiteral("integration_warning"));
  warning_label->setWordWrap(true);
  warning_label->setStyleSheet(QStringLiteral("color: #b54708;"));
  layout->addWidget(warning_label);

  auto* groups = new QHBoxLayout();
  groups->addWidget(build_camera_group());
  groups->addWidget(build_light_group());
  groups->addWidget(build_daq_group());
  layout->addLayout(groups);

  auto_check = check(this, "随OTF自动协同：先ARM；上传完成后先启动外设等待，再DMD Start",
                     "integration_auto_check");
  layout->addWidget(auto_check);
  watch(auto_check);

  auto* buttons = new QHBoxLayout();
  prepare_btn = new QPushButton(QStringLiteral("1. 连接、配置并 Arm"), this);
  prepare_btn->setObjectName(QStringLiteral("integration_prepare_btn"));
  prepare_btn->setProperty("variant", QStringLiteral("primary"));
  start_btn = new QPushButton(QStringLiteral("2. 启动外设"), this);
  start_btn->setObjectName(QStringLiteral("integration_start_btn"));
  stop_btn = new QPushButton(QStringLiteral("安全停止全部（光源优先）"), this);
  stop_btn->setObjectName(QStringLiteral("integration_stop_btn"));
  stop_btn->setProperty("variant", QStringLiteral("danger"));
  buttons->addWidget(prepare_btn);
  buttons->addWidget(start_btn);
  buttons->addWidget(stop_btn);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  connect(prepare_btn, &QPushButton::clicked, this, &IntegrationTab::prepare);
  connect(start_btn, &QPushButton::clicked, this, &IntegrationTab::start);
  connect(stop_btn, &QPushButton::clicked, this, &IntegrationTab::stop);

  state_badge = new QLabel(this);
  state_badge->setObjectName(QStringLiteral("integration_state_badge"));
  state_badge->setProperty("role", QStringLiteral("badge"));
  layout->addWidget(state_badge, 0, Qt::AlignLeft);

  status_label = new QLabel(this);
  status_label->setObjectName(QStringLiteral("integration_status_label"));
  status_label->setWordWrap(true);
  layout->addWidget(status_label);

  log_view = new QPlainTextEdit(this);
  log_view->setObjectName(QStringLiteral("integration_log_view"));
  log_view->setReadOnly(true);
  log_view->setPlaceholderText(QStringLiteral("外设协同事件日志"));
  layout->addWidget(log_view, 1);
}

ClickArmedWheelComboBox* IntegrationTab::adapter_choice(QWidget* parent, AdapterKind kind) {
  auto* combo = new ClickArmedWheelComboBox(parent);
  combo->setObjectName(utf8("integration_" + integrations::section_key(kind) + "_adapter_combo"));
  bool has_real = false;
  for (const integrations::AdapterDescriptor& d : registry_.descriptors(kind)) {
    combo->addItem(
        utf8(d.label) + (d.simulated ? QStringLiteral(" [SIM]") : QStringLiteral(" [REAL]")),
        utf8(d.key));
    has_real |= !d.simulated;
  }
  if (!has_real)
    combo->addItem(QStringLiteral("真实适配器未安装"),
                   utf8(std::string(integrations::AdapterRegistry::UNAVAILABLE_KEY)));
  if (!registry_.discovery_errors().empty()) {
    QStringList lines;
    for (const std::string& line : registry_.discovery_errors()) lines << utf8(line);
    combo->setToolTip(QStringLiteral("部分外设插件加载失败：\n") + lines.join(QLatin1Char('\n')));
  }
  watch(combo);
  return combo;
}

void IntegrationTab::watch(QObject* control) {
  if (auto* box = qobject_cast<QCheckBox*>(control))
    connect(box, &QCheckBox::toggled, this, &IntegrationTab::_on_control_changed);
  else if (auto* combo = qobject_cast<QComboBox*>(control))
    connect(combo, &QComboBox::currentIndexChanged, this, &IntegrationTab::_on_control_changed);
  else if (auto* spin = qobject_cast<QSpinBox*>(control))
    connect(spin, &QSpinBox::valueChanged, this, &IntegrationTab::_on_control_changed);
  else if (auto* decimal = qobject_cast<QDoubleSpinBox*>(control))
    connect(decimal, &QDoubleSpinBox::valueChanged, this, &IntegrationTab::_on_control_changed);
}

QWidget* IntegrationTab::build_camera_group() {
  auto* group = new QGroupBox(QStringLiteral("相机"), this);
  auto* form = new QFormLayout(group);
  camera_enabled_check = check(group, "启用", "integration_camera_enabled_check");
  camera_adapter_combo = adapter_choice(group, AdapterKind::CAMERA);
  camera_exposure_spin =
      make_click_armed_spin(group, "integration_camera_exposure_spin", 1, 100000000, 10000, " µs");
  camera_trigger_combo = text_choice(group, CAMERA_TRIGGERS, "integration_camera_trigger_combo");
  camera_hardware_check = check(group, "硬件触发逐帧采集", "integration_camera_hardware_check");
  camera_hardware_check->setToolTip(QStringLiteral(
#ifdef Q_OS_WIN
      "由 DLPC900 TRIG_OUT 或 DAQ 触发相机；不使用 Windows 软件定时模拟微秒级同步。"));
#else
      "由 DLPC900 TRIG_OUT 或 DAQ 触发相机；不使用操作系统软件定时模拟微秒级同步。"));
#endif
  form->addRow(camera_enabled_check);
  form->addRow(QStringLiteral("适配器"), camera_adapter_combo);
  form->addRow(QStringLiteral("曝光"), camera_exposure_spin);
  form->addRow(QStringLiteral("触发"), camera_trigger_combo);
  form->addRow(QStringLiteral("同步能力"), camera_hardware_check);
  for (QObject* control :
       {static_cast<QObject*>(camera_enabled_check), static_cast<QObject*>(camera_exposure_spin),
        static_cast<QObject*>(camera_trigger_combo), static_cast<QObject*>(camera_hardware_check)})
    watch(control);
  return group;
}

QWidget* IntegrationTab::build_light_group() {
  auto* group = new QGroupBox(QStringLiteral("外部光源"), this);
  auto* form = new QFormLayout(group);
  light_enabled_check = check(group, "启用", "integration_light_enabled_check");
  light_adapter_combo = adapter_choice(group, AdapterKind::LIGHT);
  light_intensity_spin = new ClickArmedWheelDoubleSpinBox(group);
  light_intensity_spin->setObjectName(QStringLiteral("integration_light_intensity_spin"));
  light_intensity_spin->setDecimals(3);
  light_intensity_spin->setRange(0.0, 100.0);
  light_intensity_spin->setSuffix(QStringLiteral(" %"));
  light_channel_combo = text_choice(group, LIGHT_CHANNELS, "integration_light_channel_combo");
  light_waveform_combo = new ClickArmedWheelComboBox(group);
  light_waveform_combo->setObjectName(QStringLiteral("integration_light_waveform_combo"));
  light_waveform_combo->setToolTip(
      QStringLiteral("选择高级波形后，真实适配器必须在 Arm 阶段预装载，不能由 GUI 逐脉冲发送。"));
  light_waveform_combo->addItem(QString::fromUtf8(NO_LIGHT_WAVEFORM), QString());
  light_hardware_check =
      check(group, "硬件门控 / 缓冲 AO 序列", "integration_light_hardware_check");
  light_hardware_check->setToolTip(
      QStringLiteral("只有真实适配器支持硬件门控或预装载 DAQ AO 序列时才勾选。"));
  form->addRow(light_enabled_check);
  form->addRow(QStringLiteral("适配器"), light_adapter_combo);
  form->addRow(QStringLiteral("设定"), light_intensity_spin);
  form->addRow(QStringLiteral("通道"), light_channel_combo);
  form->addRow(QStringLiteral("高级波形"), light_waveform_combo);
  form->addRow(QStringLiteral("同步能力"), light_hardware_check);
  for (QObject* control :
       {static_cast<QObject*>(light_enabled_check), static_cast<QObject*>(light_intensity_spin),
        static_cast<QObject*>(light_channel_combo), static_cast<QObject*>(light_waveform_combo),
        static_cast<QObject*>(light_hardware_check)})
    watch(control);
  return group;
}

QWidget* IntegrationTab::build_daq_group() {
  auto* group = new QGroupBox(QStringLiteral("DAQ"), this);
  auto* form = new QFormLayout(group);
  daq_enabled_check = check(group, "启用", "integration_daq_enabled_check");
  daq_adapter_combo = adapter_choice(group, AdapterKind::DAQ);
  daq_sample_rate_spin =
      make_click_armed_spin(group, "integration_daq_sample_rate_spin", 1, 10000000, 10000, " Sa/s");
  daq_trigger_combo = text_choice(group, DAQ_TRIGGERS, "integration_daq_trigger_combo");
  daq_waveform_combo = new ClickArmedWheelComboBox(group);
  daq_waveform_combo->setObjectName(QStringLiteral("integration_daq_waveform_combo"));
  daq_waveform_combo->setToolTip(
      QStringLiteral("可选择 DAQ 模拟输出或 TTL 门控波形；适配器必须使用硬件时钟缓冲输出。"));
  daq_waveform_combo->addItem(QString::fromUtf8(NO_DAQ_WAVEFORM), QString());
  daq_hardware_check = check(group, "硬件时钟缓冲序列", "integration_daq_hardware_check");
  daq_hardware_check->setToolTip(
      QStringLiteral("DAQ 必须在 Arm 阶段预装载波形或同步标记；不能由软件延时逐帧驱动。"));
  form->addRow(daq_enabled_check);
  form->addRow(QStringLiteral("适配器"), daq_adapter_combo);
  form->addRow(QStringLiteral("采样率"), daq_sample_rate_spin);
  form->addRow(QStringLiteral("触发"), daq_trigger_combo);
  form->addRow(QStringLiteral("高级波形"), daq_waveform_combo);
  form->addRow(QStringLiteral("同步能力"), daq_hardware_check);
  for (QObject* control :
       {static_cast<QObject*>(daq_enabled_check), static_cast<QObject*>(daq_sample_rate_spin),
        static_cast<QObject*>(daq_trigger_combo), static_cast<QObject*>(daq_waveform_combo),
        static_cast<QObject*>(daq_hardware_check)})
    watch(control);
  return group;
}

void IntegrationTab::_on_control_changed() {
  if (!loading_) mark_changed();
}

// ---- Project state and waveforms ----

bool IntegrationTab::is_auto_enabled() const { return auto_check->isChecked(); }

bool IntegrationTab::has_enabled_devices() const {
  return camera_enabled_check->isChecked() || light_enabled_check->isChecked() ||
         daq_enabled_check->isChecked();
}

CoordinationState IntegrationTab::state() const { return coordinator_->state(); }

support::Map IntegrationTab::get_project_state() const {
  const auto key = [](const QComboBox* combo) {
    return combo->currentData().toString().toStdString();
  };
  support::Map camera{{"enabled", camera_enabled_check->isChecked()},
                      {"adapter", key(camera_adapter_combo)},
                      {"exposure_us", static_cast<std::int64_t>(camera_exposure_spin->value())},
                      {"trigger", camera_trigger_combo->currentText().toStdString()},
                      {"hardware_timed", camera_hardware_check->isChecked()}};
  support::Map light{
      {"enabled", light_enabled_check->isChecked()},
      {"adapter", key(light_adapter_combo)},
      {"intensity_percent",
       shown_numbers_.value(light_intensity_spin).value_or(light_intensity_spin->value())},
      {"channel", light_channel_combo->currentText().toStdString()},
      {"hardware_timed", light_hardware_check->isChecked()}};
  if (!key(light_waveform_combo).empty()) light.set("waveform_id", key(light_waveform_combo));
  support::Map daq{{"enabled", daq_enabled_check->isChecked()},
                   {"adapter", key(daq_adapter_combo)},
                   {"sample_rate_hz", static_cast<std::int64_t>(daq_sample_rate_spin->value())},
                   {"trigger", daq_trigger_combo->currentText().toStdString()},
                   {"hardware_timed", daq_hardware_check->isChecked()}};
  if (!key(daq_waveform_combo).empty()) daq.set("waveform_id", key(daq_waveform_combo));
  return support::Map{{"auto_coordinate_otf", auto_check->isChecked()},
                      {"camera", std::move(camera)},
                      {"light", std::move(light)},
                      {"daq", std::move(daq)}};
}

void IntegrationTab::set_project_state(const support::Map& state) {
  struct Loading {
    bool& flag;
    explicit Loading(bool& f) : flag(f) { flag = true; }
    ~Loading() { flag = false; }
  } loading(loading_);
  using integrations::section_float;
  using integrations::section_int;
  using integrations::section_map;
  const std::string simulator(integrations::AdapterRegistry::SIMULATOR_KEY);

  auto_check->setChecked(state.get("auto_coordinate_otf", {}).truthy());

  const support::Map camera = section_map(state.get("camera", {}));
  camera_enabled_check->setChecked(camera.get("enabled", {}).truthy());
  choose_data(camera_adapter_combo, camera.get("adapter", {}), simulator);
  camera_exposure_spin->setValue(static_cast<int>(section_int(camera.get("exposure_us", {}), 10000,
                                                              camera_exposure_spin->minimum(),
                                                              camera_exposure_spin->maximum())));
  choose_text(camera_trigger_combo, camera.get("trigger", {}), "External Line 1");
  camera_hardware_check->setChecked(camera.get("hardware_timed", {}).truthy());

  const support::Map light = section_map(state.get("light", {}));
  light_enabled_check->setChecked(light.get("enabled", {}).truthy());
  choose_data(light_adapter_combo, light.get("adapter", {}), simulator);
  // Shown to the box's decimals, handed back as stored until the operator changes it.
  shown_numbers_.show(
      light_intensity_spin,
      section_float(light.get("intensity_percent", {}), 0.0, light_intensity_spin->minimum(),
                    light_intensity_spin->maximum()),
      0.0);
  choose_text(light_channel_combo, light.get("channel", {}), "Channel 1");
  light_hardware_check->setChecked(light.get("hardware_timed", {}).truthy());
  choose_data(light_waveform_combo, light.get("waveform_id", {}), "");

  const support::Map daq = section_map(state.get("daq", {}));
  daq_enabled_check->setChecked(daq.get("enabled", {}).truthy());
  choose_data(daq_adapter_combo, daq.get("adapter", {}), simulator);
  daq_sample_rate_spin->setValue(static_cast<int>(section_int(daq.get("sample_rate_hz", {}), 10000,
                                                              daq_sample_rate_spin->minimum(),
                                                              daq_sample_rate_spin->maximum())));
  choose_text(daq_trigger_combo, daq.get("trigger", {}), "PFI0");
  daq_hardware_check->setChecked(daq.get("hardware_timed", {}).truthy());
  choose_data(daq_waveform_combo, daq.get("waveform_id", {}), "");
}

void IntegrationTab::set_waveforms(const std::vector<domain::AdvancedWaveform>& waveforms) {
  waveforms_.clear();
  for (const domain::AdvancedWaveform& waveform : waveforms)
    waveforms_[waveform.waveform_id] = waveform;
  const QString light_id = light_waveform_combo->currentData().toString();
  const QString daq_id = daq_waveform_combo->currentData().toString();
  const QSignalBlocker block_light(light_waveform_combo);
  const QSignalBlocker block_daq(daq_waveform_combo);
  light_waveform_combo->clear();
  daq_waveform_combo->clear();
  light_waveform_combo->addItem(QString::fromUtf8(NO_LIGHT_WAVEFORM), QString());
  daq_waveform_combo->addItem(QString::fromUtf8(NO_DAQ_WAVEFORM), QString());
  for (const domain::AdvancedWaveform& waveform : waveforms) {
    QComboBox* combo = waveform.target == domain::WaveformTarget::EXTERNAL_LIGHT
                           ? static_cast<QComboBox*>(light_waveform_combo)
                           : static_cast<QComboBox*>(daq_waveform_combo);
    combo->addItem(utf8(waveform.name), utf8(waveform.waveform_id));
  }
  light_waveform_combo->setCurrentIndex(std::max(0, light_waveform_combo->findData(light_id)));
  daq_waveform_combo->setCurrentIndex(std::max(0, daq_waveform_combo->findData(daq_id)));
}

// ---- Sync plan ----

domain::HardwareSyncPlan IntegrationTab::set_sequence_plan(
    const std::vector<PatternLUTEntry>& entries, bool repeat) {
  domain::HardwareSyncPlan plan = domain::compile_hardware_sync_plan(entries, repeat);
  const std::string fingerprint = plan.fingerprint();
  if (fingerprint != plan_fingerprint_) {
    plan_ = plan;
    plan_fingerprint_ = fingerprint;
    if (fingerprint != prepared_fingerprint_)
      status_label->setText(
          QStringLiteral("序列同步计划已修改；如启用了逐帧外设动作，必须重新“连接、配置并 Arm”。"));
  }
  return plan;
}

std::vector<domain::SyncValidationIssue> IntegrationTab::validate_sequence_plan() const {
  return domain::validate_hardware_sync_plan(plan_, get_project_state());
}

bool IntegrationTab::is_current_plan_armed() const {
  if (!plan_.requires_camera() && !plan_.requires_external_light() && !plan_.requires_daq())
    return true;
  return state() == CoordinationState::ARMED && prepared_fingerprint_ == plan_fingerprint_;
}

// ---- Jobs ----

void IntegrationTab::prepare() {
  integrations::AdapterConfigs configs;
  try {
    configs = integrations::build_adapter_configs(get_project_state(), waveforms_, plan_);
  } catch (const ValueError& error) {
    warning(this, QStringLiteral("高级波形不能 Arm"), QString::fromUtf8(error.what()));
    return;
  }
  if (configs.empty()) {
    information(this, QStringLiteral("没有启用外设"),
                QStringLiteral("请至少勾选相机、外部光源或 DAQ 中的一项。"));
    return;
  }
  QStringList errors;
  for (const domain::SyncValidationIssue& issue : validate_sequence_plan()) {
    if (issue.severity == domain::SyncIssueSeverity::ERROR)
      errors << QStringLiteral("• ") + utf8(issue.message);
    else
      append_log(QStringLiteral("[WARN] %1: %2").arg(utf8(issue.code), utf8(issue.message)));
  }
  if (!errors.isEmpty()) {
    warning(this, QStringLiteral("硬件同步计划不能 Arm"), errors.join(QLatin1Char('\n')));
    return;
  }
  const std::pair<AdapterKind, QComboBox*> slots_[] = {{AdapterKind::CAMERA, camera_adapter_combo},
                                                       {AdapterKind::LIGHT, light_adapter_combo},
                                                       {AdapterKind::DAQ, daq_adapter_combo}};
  for (const auto& [kind, combo] : slots_) {
    if (!configs.contains(kind)) continue;
    // The coordinator's refusal while a run is live, the registry's type errors and a plug-in
    // factory's own errors go to the application's handler.
    try {
      coordinator_->set_adapter(
          kind, registry_.create(kind, combo->currentData().toString().toStdString()));
    } catch (const ValueError& error) {
      warning(this, QStringLiteral("外设适配器不可用"), QString::fromUtf8(error.what()));
      return;
    }
  }
  submit_job(QStringLiteral("prepare"), [configs = std::move(configs)](ExperimentCoordinator& c) {
    return c.prepare(configs);
  });
}

void IntegrationTab::start() {
  submit_job(QStringLiteral("start"), [](ExperimentCoordinator& c) { return c.start(); });
}

void IntegrationTab::stop() {
  submit_job(QStringLiteral("stop"), [](ExperimentCoordinator& c) { return c.stop(false); });
}

bool IntegrationTab::request_auto_start() {
  if (!is_auto_enabled() || !has_enabled_devices()) return true;
  if (state() != CoordinationState::ARMED) return false;
  start();
  return true;
}

std::function<CoordinationResult()> IntegrationTab::otf_worker_start() const {
  return [coordinator = coordinator_, relay = relay_, bridge = bridge_] {
    const QString name = QString::fromUtf8(AUTO_START_ACTION);
    try {
      auto result = std::make_shared<const CoordinationResult>(coordinator->start());
      relay->emit_guarded([&] { emit bridge->finished(name, result, nullptr); });
      return *result;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      relay->emit_guarded([&] { emit bridge->finished(name, nullptr, error); });
      throw;
    }
  };
}

CoordinationResult IntegrationTab::start_for_otf_worker() { return otf_worker_start()(); }

bool IntegrationTab::may_be_live() const { return job_in_flight() || is_live(state()); }

void IntegrationTab::request_safe_stop() {
  // While a page job runs, the settled state is the one before it; the stop then waits behind the
  // job and finds out on the worker.
  if (!may_be_live()) return;
  submit_job(
      QStringLiteral("stop"), [](ExperimentCoordinator& c) { return c.stop(false); }, true);
}

void IntegrationTab::submit_job(const QString& name, Job job, bool fail_safe) {
  if (jobs_in_flight_ > 0 && !fail_safe) {
    information(this, QStringLiteral("外设任务正在运行"),
                QStringLiteral("请等待当前外设任务完成。"));
    return;
  }
  if (!queue_) queue_ = std::make_unique<hardware::SerialCommandQueue>("accessory-command-queue");
  ++jobs_in_flight_;
  update_buttons(state());
  if (name == QLatin1String("prepare")) pending_fingerprint_ = plan_fingerprint_;
  append_log(QStringLiteral("[START] ") + name);
  auto future = queue_->submit_as(
      "accessory_" + name.toStdString(), [coordinator = coordinator_, job = std::move(job)] {
        return std::make_shared<const CoordinationResult>(job(*coordinator));
      });
  future.add_done_callback([relay = relay_, bridge = bridge_, name](const auto& done) {
    CoordinationResultPtr result;
    std::exception_ptr error;
    try {
      result = done.result();
    } catch (...) {
      error = std::current_exception();
    }
    relay->emit_guarded([&] { emit bridge->finished(name, result, error); });
  });
}

void IntegrationTab::_on_job_finished(const QString& name, const CoordinationResultPtr& result,
                                      const std::exception_ptr& error) {
  // The automatic start runs on the device worker, not as a page job: a page job still in
  // flight stays so.
  if (name != QLatin1String(AUTO_START_ACTION) && jobs_in_flight_ > 0) --jobs_in_flight_;
  prepare_btn->setEnabled(jobs_in_flight_ == 0);
  if (error) {
    if (name == QLatin1String("prepare")) pending_fingerprint_.clear();
    const QString text = utf8(support::error_text(error));
    append_log(QStringLiteral("[FAIL] %1: %2").arg(name, text));
    show_result(coordinator_->snapshot());
    critical(this, QStringLiteral("外设协同失败"), text);
    emit coordination_event(name, support::Value(), error);
    return;
  }
  append_log(QStringLiteral("[OK] %1: %2")
                 .arg(name, utf8(std::string(integrations::to_value(result->state)))));
  if (name == QLatin1String("prepare")) {
    prepared_fingerprint_ = pending_fingerprint_;
    pending_fingerprint_.clear();
  } else if (name == QLatin1String("stop")) {
    prepared_fingerprint_.clear();
  }
  show_result(*result);
  emit coordination_event(name, integrations::to_value(*result), nullptr);
}

void IntegrationTab::show_result(const CoordinationResult& result) {
  state_badge->setText(utf8(integrations::coordination_badge(result.state)));
  status_label->setText(utf8(integrations::describe_statuses(result)));
  update_buttons(result.state);
}

void IntegrationTab::update_buttons(CoordinationState state) {
  prepare_btn->setEnabled(!job_in_flight());
  start_btn->setEnabled(!job_in_flight() && state == CoordinationState::ARMED);
  stop_btn->setEnabled(!job_in_flight() && is_live(state));
}

void IntegrationTab::append_log(const QString& line) { log_view->appendPlainText(line); }

// ---- Telemetry ----

void IntegrationTab::poll_telemetry() {
  if (telemetry_in_flight_ || job_in_flight() || !queue_ || state() != CoordinationState::RUNNING)
    return;
  telemetry_in_flight_ = true;
  auto future = queue_->submit_as("accessory_telemetry", [coordinator = coordinator_] {
    return std::make_shared<const std::vector<integrations::IntegrationTelemetry>>(
        coordinator->telemetry());
  });
  future.add_done_callback([relay = relay_, bridge = bridge_](const auto& done) {
    TelemetrySamplesPtr samples;
    std::exception_ptr error;
    try {
      samples = done.result();
    } catch (...) {
      error = std::current_exception();
    }
    relay->emit_guarded([&] { emit bridge->telemetry(samples, error); });
  });
}

void IntegrationTab::_on_telemetry(const TelemetrySamplesPtr& samples,
                                   const std::exception_ptr& error) {
  telemetry_in_flight_ = false;
  if (error) {
    append_log(QStringLiteral("[WARN] telemetry: ") + utf8(support::error_text(error)));
    emit telemetry_event(support::Value(), error);
    return;
  }
  const std::string line = integrations::describe_telemetry(*samples);
  if (!line.empty()) status_label->setText(utf8(line));
  emit telemetry_event(integrations::to_value(*samples), nullptr);
}

// ---- Shutdown ----

void IntegrationTab::shutdown() {
  if (telemetry_timer) telemetry_timer->stop();
  if (!queue_) return;
  std::unique_ptr<hardware::SerialCommandQueue> queue = std::move(queue_);
  if (may_be_live())
    queue->submit_as("accessory_stop_at_shutdown",
                     [coordinator = coordinator_] { coordinator->stop(false); });
  // The marker runs once everything before it has; a hung adapter call keeps it from running.
  auto drained = queue->submit_as("accessory_queue_drained", [] {});
  queue->shutdown({.wait = false, .cancel_pending = false});
  try {
    drained.result(shutdown_timeout_s_);
    queue->shutdown({.wait = true, .cancel_pending = false});
  } catch (const TimeoutError&) {
    log().warning(
        "Accessory queue did not finish within %.1fs at shutdown; leaving its worker behind",
        shutdown_timeout_s_);
  }
}

}  // namespace dlpc900::gui
