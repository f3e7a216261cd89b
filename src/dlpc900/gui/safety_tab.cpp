#include "dlpc900/gui/safety_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "dlpc900/board_record.hpp"
#include "dlpc900/deadline_alarm.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/gui_relay.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/safety_supervisor.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace {

const char QUEUE_CLOSED[] = "安全监督队列已经关闭";
const char NOT_INSTALLED_SUFFIX[] = " [未安装]";
constexpr double BEFORE_START_WAIT_S = 15.0;
constexpr double STOP_FOR_WORKER_WAIT_S = 10.0;
constexpr double RESET_WAIT_S = 5.0;

// The rows' ranges and places are those of SAFETY_LIMIT_INPUTS, in its order, which the project
// reader holds files to.
struct LimitSpec {
  const char* label;
  std::optional<double> SafetyLimits::*field;
  double default_value;
  const char* suffix;
};

constexpr LimitSpec LIMIT_SPECS[5] = {
    {"最大连续曝光", &SafetyLimits::max_continuous_exposure_ms, 1000.0, " ms"},
    {"单循环最大剂量", &SafetyLimits::max_cycle_dose_mj_mm2, 10.0, " mJ/mm²"},
    {"实验累计最大剂量", &SafetyLimits::max_cumulative_dose_mj_mm2, 100.0, " mJ/mm²"},
    {"DMD 图案峰值强度", &SafetyLimits::max_dmd_intensity_percent, 100.0, "%"},
    {"外部光源峰值", &SafetyLimits::max_external_light_percent, 100.0, "%"},
};
static_assert([] {
  for (int i = 0; i < 5; ++i)
    if (LIMIT_SPECS[i].field != SAFETY_LIMIT_INPUTS[i].field) return false;
  return true;
}());

QString status_text(const SafetyInterlockStatus& status) {
  QStringList parts{
      utf8(status.adapter_id),
      status.door_closed ? QStringLiteral("门盖闭合") : QStringLiteral("门盖打开"),
      status.emergency_stop_clear ? QStringLiteral("急停已复位") : QStringLiteral("急停触发"),
      status.watchdog_healthy ? QStringLiteral("看门狗健康") : QStringLiteral("看门狗异常"),
      status.watchdog_armed ? QStringLiteral("看门狗已Arm") : QStringLiteral("看门狗未Arm"),
  };
  if (!status.message.empty()) parts << utf8(status.message);
  return parts.join(QStringLiteral(" · "));
}

// A pattern count the board got for a run of `a` under the cumulative limit `limit_a` ends a run
// of `b` under `limit_b` at the same frame: no limit either time, or the same limit over the same
// rows at the same times and prices.
bool same_count(std::optional<double> limit_a, const SafetyRunEstimate& a,
                std::optional<double> limit_b, const SafetyRunEstimate& b) {
  if (!limit_a && !limit_b) return true;
  if (limit_a != limit_b) return false;
  if (a.cycle_us != b.cycle_us || a.repeat != b.repeat || a.logical_frames != b.logical_frames ||
      a.physical_frames != b.physical_frames || !priced_alike(a, b))
    return false;
  return true;
}

QLabel* section_hint(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QStringLiteral("SectionHint"));
  label->setWordWrap(true);
  return label;
}

// Turns the completion of `future` into one emission of `signal` on the GUI thread, carrying the
// result or the failure. The callback holds the relay, never the page, so a completion after the
// page is gone is dropped.
template <class T, class Signal>
void relay_completion(support::Future<T> future, const std::shared_ptr<GuiRelay>& relay,
                      _SafetySignals* bridge, Signal signal) {
  future.add_done_callback([relay, bridge, signal](const support::Future<T>& done) {
    std::shared_ptr<const T> result;
    std::exception_ptr error;
    try {
      result = std::make_shared<const T>(done.result());
    } catch (...) {
      error = std::current_exception();
    }
    relay->emit_guarded([&] { (bridge->*signal)(result, error); });
  });
}

}  // namespace

struct SafetyLimitsTab::QueueSlot {
  // The job's future; nothing once shutdown has emptied the slot. Submitting under the lock
  // means nothing can be queued behind the shutdown's own job: a caller that found the queue
  // either queued before it or finds the slot empty.
  template <class Job>
  std::optional<support::Future<std::invoke_result_t<Job>>> submit(std::string name, Job job) {
    std::lock_guard lock(mutex);
    if (!queue) return std::nullopt;
    return queue->submit_as(std::move(name), std::move(job));
  }
  std::unique_ptr<hardware::SerialCommandQueue> take() {
    std::lock_guard lock(mutex);
    return std::move(queue);
  }

  std::mutex mutex;  // guards queue
  std::unique_ptr<hardware::SerialCommandQueue> queue;
};

struct SafetyLimitsTab::Worker : std::enable_shared_from_this<SafetyLimitsTab::Worker> {
  explicit Worker(std::shared_ptr<const SafetyAdapterRegistry> r) : registry(std::move(r)) {}

  // Installs the adapter of `key` unless it is the installed one; an adapter is never re-created
  // for the same key, so its connection survives between runs.
  void ensure_adapter(const std::string& key) {
    if (key.empty()) throw RuntimeError("项目要求真实安全联锁，但未选择适配器");
    if (key == installed_key) return;
    supervisor.install_adapter(registry->create(key));
    installed_key = key;
  }

  SafetyPreflight arm(const std::string& key, const SafetyLimits& limits,
                      const SafetyRunEstimate& estimate, double dose, bool resume) {
    if (limits.require_interlock_closed || limits.require_hardware_watchdog) {
      ensure_adapter(key);
    } else if (!installed_key.empty()) {
      supervisor.install_adapter(nullptr);
      installed_key.clear();
    }
    SafetyPreflight preflight = supervisor.arm(limits, estimate, dose, resume);
    priced = estimate.cycle_dose_mj_mm2.has_value();
    const std::optional<std::int64_t> deadline = supervisor.limit_deadline_ns();
    const std::int64_t armed_at = supervisor.run_start_ns().value_or(monotonic_ns());
    const std::uint64_t armed = ++generation;
    {
      std::lock_guard lock(timing_mutex);
      timed_generation = armed;
      armed_at_ns = armed_at;
      started_at_ns.reset();
      deadline_after_start_ns.reset();
      if (deadline) deadline_after_start_ns = *deadline - armed_at;
    }
    {
      std::lock_guard lock(basis_mutex);
      basis_known = true;
      basis_limit = limits.max_cumulative_dose_mj_mm2;
      basis_estimate = estimate;
      dose_reset_since_arm = false;
    }
    live = armed;
    // The Stop at the limit goes from the alarm's thread. Armed for the earliest the deadline can
    // be; once the Start has left, the alarm moves to the deadline counted from it.
    if (deadline)
      alarm->arm(armed, *deadline);
    else
      alarm->cancel();
    return preflight;
  }

  // When the Start of the run `tag` left for the board, by the board's record: the first Start
  // after the run's arm. Nothing before it left, or when another run has been armed since.
  std::optional<std::int64_t> started_ns(std::uint64_t tag) {
    std::lock_guard lock(timing_mutex);
    return started_ns_locked(tag);
  }

  std::optional<std::int64_t> started_ns_locked(std::uint64_t tag) {
    if (tag != timed_generation) return std::nullopt;
    if (started_at_ns || !record) return started_at_ns;
    // The record keeps the last Start only: the first look after it left fixes the run's.
    const std::int64_t sent = record->state().start_sent_ns;
    if (sent > 0 && sent >= armed_at_ns) started_at_ns = sent;
    return started_at_ns;
  }

  // Whether the count the run armed last went to the board with is the one a run of `estimate`
  // under the cumulative limit `limit` would get: no limit then and now, or the same limit over the
  // same rows at the same times and prices, with no dose reset since.
  bool basis_holds(std::optional<double> limit, const SafetyRunEstimate& estimate) {
    std::lock_guard lock(basis_mutex);
    // Nothing armed yet: no count of ours is on the board.
    if (!basis_known) return !limit;
    if (dose_reset_since_arm && (limit || basis_limit)) return false;
    return same_count(basis_limit, basis_estimate, limit, estimate);
  }

  // When the run `tag` must stop for the cumulative limit, looked at `now_ns`: counted from its
  // Start once that has left; before, the earliest it can come, as the Start leaves no earlier
  // than now (`from_arm`: from the arm instead). Nothing for a run without that deadline.
  std::optional<std::int64_t> deadline_ns(std::uint64_t tag, std::int64_t now_ns,
                                          bool from_arm = false) {
    std::lock_guard lock(timing_mutex);
    if (tag != timed_generation || !deadline_after_start_ns) return std::nullopt;
    if (const std::optional<std::int64_t> started = started_ns_locked(tag))
      return *started + *deadline_after_start_ns;
    return (from_arm ? armed_at_ns : std::max(now_ns, armed_at_ns)) + *deadline_after_start_ns;
  }

  // The board's record is there to say when a run's Start left.
  bool record_kept() {
    std::lock_guard lock(timing_mutex);
    return record != nullptr;
  }

  // Supervision worker: the supervisor's run counted from its Start, once that has left.
  void anchor() {
    if (const std::optional<std::int64_t> started = started_ns(generation.load()))
      supervisor.anchor_start(*started);
  }

  // The alarm's thread, at the deadline armed for `tag`: the Stop goes when the deadline counted
  // from the Start has come, and the alarm waits on for it otherwise.
  void on_deadline(std::uint64_t tag) {
    if (tag == 0 || live.load() != tag) return;
    const std::int64_t now = monotonic_ns();
    const std::optional<std::int64_t> due = deadline_ns(tag, now);
    if (!due) return;
    if (*due > now) {
      alarm->arm(tag, *due);
      return;
    }
    stop_light(tag);
  }

  // Stops the run unless one armed after `expected` has replaced it.
  std::optional<SafetyStopResult> stop_if_current(std::optional<std::uint64_t> expected,
                                                  std::optional<std::int64_t> stopped_at_ns,
                                                  std::optional<std::int64_t> played_at_least_ns) {
    if (expected && *expected != generation.load()) return std::nullopt;
    end_live(expected);
    anchor();
    SafetyStopResult stopped;
    stopped.limit_reached =
        supervisor.cumulative_limit_reached(stopped_at_ns.value_or(monotonic_ns())).value_or("");
    stopped.dose_mj_mm2 = supervisor.stop(stopped_at_ns, played_at_least_ns);
    stopped.status = supervisor.last_status();
    stopped.adapter_key = installed_key;
    return stopped;
  }

  double dose_now() {
    anchor();
    return supervisor.estimated_cumulative_dose();
  }

  // The supervised run `expected` names (absent: whichever) is over: nothing stops the light for
  // it any more.
  void end_live(std::optional<std::uint64_t> expected) {
    std::uint64_t current = expected.value_or(live.load());
    live.compare_exchange_strong(current, 0);
    alarm->cancel(expected);
  }

  SafetyPollResult poll() {
    const std::uint64_t polled = generation.load();
    try {
      anchor();
      auto [dose, status] = supervisor.poll();
      return SafetyPollResult{dose, std::move(status), supervisor.limit_deadline_ns()};
    } catch (...) {
      // A stop condition stops the light from here; the window hears of it afterwards.
      stop_light(polled);
      {
        std::lock_guard lock(stop_status_mutex);
        stop_status = supervisor.last_status();
        stop_status_key = installed_key;
      }
      throw;
    }
  }

  // The status the supervisor had accepted when the last poll raised, when the adapter `key`
  // read it: the one that stopped the run (the open door, the tripped watchdog) when a status did.
  std::optional<SafetyInterlockStatus> status_at_stop(const std::string& key) {
    std::lock_guard lock(stop_status_mutex);
    if (key != stop_status_key) return std::nullopt;
    return stop_status;
  }

  // Has the board stopped now for the supervised run `supervised`, through the window's sender,
  // without the window thread (alarm thread or supervision worker).
  void stop_light(std::uint64_t supervised) {
    LimitStop stop;
    {
      std::lock_guard lock(limit_stop_mutex);
      stop = limit_stop;
    }
    if (!stop || supervised == 0 || live.load() != supervised) return;
    stop([worker = weak_from_this(), supervised] {
      const std::shared_ptr<Worker> self = worker.lock();
      return self && self->live.load() == supervised && self->generation.load() == supervised;
    });
  }

  const std::shared_ptr<const SafetyAdapterRegistry> registry;
  SafetySupervisor supervisor;
  std::string installed_key;  // only the supervision worker reads or writes it
  // The run the supervisor last armed accrues a priced dose; written by the supervision worker,
  // read by the GUI thread.
  std::atomic<bool> priced{false};
  // Guards the fields below up to basis_mutex: how the run armed last is timed. Written by the
  // arm (supervision worker); the Start's time is taken by whichever thread looks first.
  // Lock order: timing_mutex, then the record's own.
  std::mutex timing_mutex;
  std::shared_ptr<const BoardRecord> record;  // set once on the GUI thread before any run
  std::uint64_t timed_generation = 0;
  std::int64_t armed_at_ns = 0;
  std::optional<std::int64_t> started_at_ns;
  // The limit's deadline, from the start of the run's timeline.
  std::optional<std::int64_t> deadline_after_start_ns;
  // Guards the fields below: what the pattern count of the run armed last was made from, for a
  // resume of it to keep that count. Written on the supervision worker, read on the GUI thread.
  std::mutex basis_mutex;
  bool basis_known = false;
  std::optional<double> basis_limit;
  SafetyRunEstimate basis_estimate;
  bool dose_reset_since_arm = false;
  // Counts the arms; written by the supervision worker, read by any thread.
  std::atomic<std::uint64_t> generation{0};
  // The generation of the run still supervised, 0 once a stop ended it: a Stop sent for the light
  // goes only while it is. Written by the supervision worker and the GUI thread.
  std::atomic<std::uint64_t> live{0};
  // The page's alarm: it outlives every supervision job, since the page drains the queue before
  // it lets the alarm go.
  DeadlineAlarm* alarm = nullptr;
  std::mutex limit_stop_mutex;  // guards limit_stop
  LimitStop limit_stop;
  // Guards stop_status and stop_status_key: written on the supervision worker before a failed
  // poll is relayed, read on the GUI thread when it arrives.
  std::mutex stop_status_mutex;
  std::optional<SafetyInterlockStatus> stop_status;
  std::string stop_status_key;
};

SafetyLimitsTab::SafetyLimitsTab(QWidget* parent,
                                 std::optional<std::vector<std::string>> plugin_folders)
    : Page(parent) {
  qRegisterMetaType<SafetyStatusPtr>();
  qRegisterMetaType<SafetyPollResultPtr>();
  qRegisterMetaType<SafetyDosePtr>();
  qRegisterMetaType<SafetyStopPtr>();
  qRegisterMetaType<std::exception_ptr>();

  // Discovery failures stay in the registry: a broken plug-in must not keep the page from opening.
  auto registry = std::make_shared<SafetyAdapterRegistry>(std::move(plugin_folders));
  registry->discover_entry_points();
  registry_ = registry;

  worker_ = std::make_shared<Worker>(registry_);
  // Holds the worker weakly: the last hold of it must never go on the alarm's own thread.
  alarm_ = std::make_unique<DeadlineAlarm>(
      [worker = std::weak_ptr<Worker>(worker_)](std::uint64_t generation) {
        if (const std::shared_ptr<Worker> self = worker.lock()) self->on_deadline(generation);
      },
      "safety-limit-alarm");
  worker_->alarm = alarm_.get();
  queue_slot_ = std::make_shared<QueueSlot>();
  queue_slot_->queue = std::make_unique<hardware::SerialCommandQueue>("safety-supervision-queue");
  bridge = new _SafetySignals(this);
  relay_ = GuiRelay::create(this);
  // Queued even for a completion delivered on this thread, so a result never re-enters the page
  // inside its own submission.
  connect(bridge, &_SafetySignals::status_ready, this, &SafetyLimitsTab::_on_status_ready,
          Qt::QueuedConnection);
  connect(bridge, &_SafetySignals::poll_ready, this, &SafetyLimitsTab::_on_poll_ready,
          Qt::QueuedConnection);
  connect(bridge, &_SafetySignals::stop_ready, this, &SafetyLimitsTab::_on_stop_ready,
          Qt::QueuedConnection);
  connect(bridge, &_SafetySignals::dose_ready, this, &SafetyLimitsTab::_on_dose_ready,
          Qt::QueuedConnection);

  poll_timer = new QTimer(this);
  connect(poll_timer, &QTimer::timeout, this, &SafetyLimitsTab::_on_poll_tick);
  // The poll at the limit raises the stop condition as any poll would, so that the window hears of
  // the stop the alarm has already sent; a poll still in flight then brings the deadline back and
  // the timer fires again.
  limit_timer = new QTimer(this);
  limit_timer->setSingleShot(true);
  limit_timer->setTimerType(Qt::PreciseTimer);
  connect(limit_timer, &QTimer::timeout, this, &SafetyLimitsTab::_on_poll_tick);
  dose_timer = new QTimer(this);
  connect(dose_timer, &QTimer::timeout, this, &SafetyLimitsTab::_on_dose_tick);

  build_ui();
  refresh_controls();
  refresh_adapter_state();
  update_dose_label();
}

SafetyLimitsTab::~SafetyLimitsTab() {
  shutdown();
  relay_->detach();
}

const std::vector<std::string>& SafetyLimitsTab::discovery_errors() const {
  return registry_->discovery_errors();
}

// ---- The form ----

void SafetyLimitsTab::build_ui() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("SafetyScrollArea"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);

  auto* content = new QWidget(scroll);
  content->setMinimumHeight(720);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(14, 12, 14, 14);
  layout->setSpacing(12);

  warning_label = new QLabel(
      QStringLiteral(
          "安全边界：软件监督定时器只能请求正常 Stop，不能替代硬接线急停、门盖联锁或能在主"
          "机失效时独立切断光源的硬件看门狗。所有新增限制默认关闭，以兼容旧项目。"),
      content);
  warning_label->setObjectName(QStringLiteral("safetyWarningLabel"));
  warning_label->setWordWrap(true);
  warning_label->setStyleSheet(QStringLiteral(
      "color: #9a5b00; background: #fff8e6; border: 1px solid #f5c36a; border-radius: 6px; "
      "padding: 9px;"));
  layout->addWidget(warning_label);

  // Limits.
  auto* limits_box = new QGroupBox(QStringLiteral("实验安全限值（启用后运行前严格校验）"), content);
  auto* grid = new QGridLayout(limits_box);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(10);
  grid->addWidget(new QLabel(QStringLiteral("启用"), limits_box), 0, 0);
  grid->addWidget(new QLabel(QStringLiteral("限制项"), limits_box), 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("上限"), limits_box), 0, 2);
  grid->setColumnStretch(2, 1);
  for (int i = 0; i < 5; ++i) {
    const LimitSpec& spec = LIMIT_SPECS[i];
    const SafetyLimitInput& input = SAFETY_LIMIT_INPUTS[i];
    LimitRow& row = limit_rows[i];
    row.enabled = new QCheckBox(limits_box);
    row.enabled->setObjectName(QStringLiteral("limitEnabled%1").arg(i));
    row.label = new QLabel(QString::fromUtf8(spec.label), limits_box);
    row.value = new ClickArmedWheelDoubleSpinBox(limits_box);
    row.value->setObjectName(QStringLiteral("limitValue%1").arg(i));
    row.value->setDecimals(input.decimals);
    row.value->setRange(input.minimum, input.maximum);
    row.value->setValue(spec.default_value);
    row.value->setSuffix(QString::fromUtf8(spec.suffix));
    grid->addWidget(row.enabled, i + 1, 0);
    grid->addWidget(row.label, i + 1, 1);
    grid->addWidget(row.value, i + 1, 2);
    connect(row.enabled, &QCheckBox::toggled, this, [this] { on_form_changed(); });
    connect(row.value, &QDoubleSpinBox::valueChanged, this, [this] { on_form_changed(); });
  }
  grid->addWidget(section_hint(QStringLiteral("剂量限制只有在每个受控 ROI 都匹配同一输出策略、LED "
                                              "通道和已验收实测校准时才允许运行；不会用理论线性换"
                                              "算冒充绝对剂量。"),
                               limits_box),
                  6, 1, 1, 2);
  layout->addWidget(limits_box);

  // Hardware.
  auto* hardware_box = new QGroupBox(QStringLiteral("真实门盖联锁与硬件看门狗"), content);
  auto* hw = new QGridLayout(hardware_box);
  hw->addWidget(new QLabel(QStringLiteral("适配器"), hardware_box), 0, 0);
  adapter_combo = new QComboBox(hardware_box);
  adapter_combo->setObjectName(QStringLiteral("interlockAdapterCombo"));
  adapter_combo->addItem(QStringLiteral("未选择（不提供硬件保护）"), QString());
  for (const SafetyAdapterDescriptor& descriptor : registry_->descriptors())
    adapter_combo->addItem(
        utf8(descriptor.label) +
            (descriptor.simulated ? QStringLiteral(" [SIM]") : QStringLiteral(" [REAL]")),
        utf8(descriptor.key));
  installed_entries_ = adapter_combo->count();
  hw->addWidget(adapter_combo, 0, 1, 1, 2);
  refresh_status_btn = new QPushButton(QStringLiteral("连接并读取真实状态"), hardware_box);
  refresh_status_btn->setObjectName(QStringLiteral("refreshInterlockStatusButton"));
  hw->addWidget(refresh_status_btn, 0, 3);
  interlock_check =
      new QCheckBox(QStringLiteral("运行前及运行中要求门盖闭合、急停复位"), hardware_box);
  interlock_check->setObjectName(QStringLiteral("requireInterlockCheck"));
  hw->addWidget(interlock_check, 1, 0, 1, 4);
  watchdog_check =
      new QCheckBox(QStringLiteral("要求外部控制器硬件看门狗（GUI 必须持续喂狗）"), hardware_box);
  watchdog_check->setObjectName(QStringLiteral("requireWatchdogCheck"));
  hw->addWidget(watchdog_check, 2, 0, 1, 3);
  watchdog_timeout_spin = new ClickArmedWheelSpinBox(hardware_box);
  watchdog_timeout_spin->setObjectName(QStringLiteral("watchdogTimeoutSpin"));
  watchdog_timeout_spin->setRange(100, 60000);
  watchdog_timeout_spin->setValue(1000);
  watchdog_timeout_spin->setSuffix(QStringLiteral(" ms"));
  hw->addWidget(watchdog_timeout_spin, 2, 3);
  hardware_status_label = new QLabel(QStringLiteral("尚未读取真实安全硬件状态"), hardware_box);
  hardware_status_label->setObjectName(QStringLiteral("hardwareStatusLabel"));
  hardware_status_label->setWordWrap(true);
  hw->addWidget(hardware_status_label, 3, 0, 1, 4);
  if (adapter_combo->count() == 1) {
    no_plugin_label = new QLabel(
        QStringLiteral("当前未安装真实安全联锁插件。插件入口：quorvel.safety_interlocks。软件不会提"
                       "供伪造的内置模拟器来满足安全门禁。"),
        hardware_box);
    no_plugin_label->setObjectName(QStringLiteral("noInterlockPluginLabel"));
    no_plugin_label->setWordWrap(true);
    no_plugin_label->setStyleSheet(QStringLiteral("color: #b42318;"));
    hw->addWidget(no_plugin_label, 4, 0, 1, 4);
  }
  hw->setColumnStretch(1, 1);
  layout->addWidget(hardware_box);
  connect(adapter_combo, &QComboBox::currentIndexChanged, this, [this] { on_adapter_changed(); });
  connect(refresh_status_btn, &QPushButton::clicked, this, [this] { refresh_status(); });
  connect(interlock_check, &QCheckBox::toggled, this, [this] { on_form_changed(); });
  connect(watchdog_check, &QCheckBox::toggled, this, [this] { on_form_changed(); });
  connect(watchdog_timeout_spin, &QSpinBox::valueChanged, this, [this] { on_form_changed(); });

  // Supervision.
  auto* runtime_box = new QGroupBox(QStringLiteral("运行监督与累计剂量"), content);
  auto* rt = new QGridLayout(runtime_box);
  rt->addWidget(new QLabel(QStringLiteral("监督状态"), runtime_box), 0, 0);
  supervision_status_label = new QLabel(QStringLiteral("未运行"), runtime_box);
  supervision_status_label->setObjectName(QStringLiteral("supervisionStatusLabel"));
  supervision_status_label->setWordWrap(true);
  rt->addWidget(supervision_status_label, 0, 1, 1, 2);
  rt->addWidget(new QLabel(QStringLiteral("累计剂量估算"), runtime_box), 1, 0);
  dose_label = new QLabel(runtime_box);
  dose_label->setObjectName(QStringLiteral("cumulativeDoseLabel"));
  rt->addWidget(dose_label, 1, 1);
  reset_dose_btn = new QPushButton(QStringLiteral("重置本实验累计剂量"), runtime_box);
  reset_dose_btn->setObjectName(QStringLiteral("resetDoseButton"));
  rt->addWidget(reset_dose_btn, 1, 2);
  rt->addWidget(section_hint(QStringLiteral("累计值来自已验收光学校准与序列运行时间的估算；外部触"
                                            "发循环若没有真实触发计数将被拒绝，避免低估剂量。达到"
                                            "上限或联锁失效时，软件会请求 DMD Stop，并先关闭已协"
                                            "同的外部光源。"),
                             runtime_box),
                2, 0, 1, 3);
  rt->setColumnStretch(1, 1);
  layout->addWidget(runtime_box);
  connect(reset_dose_btn, &QPushButton::clicked, this, &SafetyLimitsTab::_on_reset_dose_clicked);

  layout->addStretch(1);
  scroll->setWidget(content);
}

std::string SafetyLimitsTab::selected_adapter_key() const {
  return adapter_combo->currentData().toString().toStdString();
}

bool SafetyLimitsTab::selected_adapter_installed() const {
  const int index = adapter_combo->currentIndex();
  return index > 0 && index < installed_entries_;
}

SafetyLimits SafetyLimitsTab::get_limits() const {
  SafetyLimits limits;
  for (int i = 0; i < 5; ++i)
    if (limit_rows[i].enabled->isChecked())
      limits.*(LIMIT_SPECS[i].field) = limit_rows[i].value->value();
  limits.require_interlock_closed = interlock_check->isChecked();
  limits.require_hardware_watchdog = watchdog_check->isChecked();
  limits.watchdog_timeout_ms = watchdog_timeout_spin->value();
  limits.validate();
  return limits;
}

support::Map SafetyLimitsTab::get_project_state() const {
  return support::Map{{"limits", get_limits().to_dict()},
                      {"interlock_adapter", support::Value(selected_adapter_key())}};
}

void SafetyLimitsTab::set_project_state(const support::Map& state) {
  const SafetyLimits limits = SafetyLimits::from_dict(state.get("limits", support::Value()));
  {
    ApplyingState applying(*this);
    for (int i = 0; i < 5; ++i) {
      const std::optional<double>& value = limits.*(LIMIT_SPECS[i].field);
      limit_rows[i].enabled->setChecked(value.has_value());
      // An absent limit shows the box's default, not the number of the project open before.
      limit_rows[i].value->setValue(value.value_or(LIMIT_SPECS[i].default_value));
    }
    interlock_check->setChecked(limits.require_interlock_closed);
    watchdog_check->setChecked(limits.require_hardware_watchdog);
    watchdog_timeout_spin->setValue(static_cast<int>(limits.watchdog_timeout_ms));
    const support::Value* raw_key = state.find("interlock_adapter");
    const QString key = raw_key ? utf8(support::py_str(*raw_key)) : QString();
    // A key whose plug-in is not installed stays the project's: it gets an entry of its own,
    // marked as not installed, so that the page shows it, a save writes it back, and runs that
    // require the interlock are refused as without an adapter. Such an entry lasts as long as
    // the project that named it.
    show_stored_choice(adapter_combo, installed_entries_,
                       key.isEmpty() ? adapter_combo->itemData(0) : QVariant(key),
                       key + QString::fromUtf8(NOT_INSTALLED_SUFFIX));
  }
  refresh_adapter_state();
}

void SafetyLimitsTab::refresh_controls() {
  // The form and the dose stay as they are while a run is supervised, polled or not.
  const bool running = running_.load() || supervised_.load();
  for (LimitRow& row : limit_rows) {
    row.enabled->setEnabled(true);
    row.value->setEnabled(row.enabled->isChecked() && !running);
  }
  adapter_combo->setEnabled(!running);
  interlock_check->setEnabled(!running);
  watchdog_check->setEnabled(!running);
  watchdog_timeout_spin->setEnabled(watchdog_check->isChecked() && !running);
  refresh_status_btn->setEnabled(selected_adapter_installed() && !running &&
                                 !status_future_.has_value());
  // A stop's figure still on its way would overwrite a reset made now.
  reset_dose_btn->setEnabled(!running && !stop_future_.has_value());
}

void SafetyLimitsTab::refresh_adapter_state() {
  refresh_controls();
  if (selected_adapter_key().empty())
    hardware_status_label->setText(QStringLiteral("尚未选择真实安全联锁适配器"));
  else if (!selected_adapter_installed())
    hardware_status_label->setText(QStringLiteral("未安装安全联锁适配器：") +
                                   utf8(selected_adapter_key()));
  else if (cached_status_)
    show_status(*cached_status_);
  else
    hardware_status_label->setText(QStringLiteral("尚未读取真实安全硬件状态"));
}

void SafetyLimitsTab::on_form_changed() {
  refresh_controls();
  mark_changed();
}

void SafetyLimitsTab::on_adapter_changed() {
  // A status belongs to the adapter that read it.
  cached_status_.reset();
  refresh_adapter_state();
  mark_changed();
}

void SafetyLimitsTab::update_dose_label() {
  dose_label->setText(utf8(support::format("%g", cumulative_dose_.load())) +
                      QStringLiteral(" mJ/mm²（软件估算）"));
}

void SafetyLimitsTab::show_dose(double dose) {
  cumulative_dose_ = std::max(cumulative_dose_.load(), dose);
  update_dose_label();
}

void SafetyLimitsTab::schedule_limit_stop(std::optional<std::int64_t> deadline_ns) {
  if (!deadline_ns || !running_.load()) {
    limit_timer->stop();
    return;
  }
  // Rounded up, so that the poll it triggers finds the frame begun.
  const std::int64_t wait_ns = std::max<std::int64_t>(0, *deadline_ns - monotonic_ns());
  const std::int64_t wait_ms =
      std::min<std::int64_t>((wait_ns + 999'999) / 1'000'000, std::numeric_limits<int>::max());
  limit_timer->start(static_cast<int>(wait_ms));
}

void SafetyLimitsTab::show_status(const SafetyInterlockStatus& status) {
  hardware_status_label->setText(status_text(status));
}

// ---- Run-time supervision ----

SafetyPreflight SafetyLimitsTab::preview_preflight(const SafetyRunEstimate& estimate) const {
  return evaluate_preflight(get_limits(), estimate, cumulative_dose_.load(), cached_status_);
}

bool SafetyLimitsTab::runtime_accrues_dose() const {
  // A stop condition halts polling, but the supervisor counts the run until the board is known
  // to be stopped.
  return (running_.load() || supervised_.load()) && worker_->priced;
}

std::uint64_t SafetyLimitsTab::supervision_generation() const { return worker_->generation.load(); }

std::function<std::uint64_t()> SafetyLimitsTab::generation_reader() const {
  return [worker = worker_] { return worker->generation.load(); };
}

std::optional<std::int64_t> SafetyLimitsTab::armed_limit_deadline_ns() const {
  return worker_->deadline_ns(worker_->generation.load(), monotonic_ns(), /*from_arm=*/true);
}

int SafetyLimitsTab::poll_interval_ms() const {
  return std::max(100, std::min(1000, runtime_timeout_ms_ / 3));
}

BeforeStart SafetyLimitsTab::make_before_start(const SafetyRunEstimate& estimate, bool resume) {
  const SafetyLimits limits = get_limits();
  const std::string key = selected_adapter_key();
  const double dose = cumulative_dose_.load();
  runtime_timeout_ms_ = static_cast<int>(limits.watchdog_timeout_ms);
  // Values and the shared slot only: the callable may run after the page has shut down.
  return [slot = queue_slot_, worker = worker_, limits, key, estimate, dose, resume] {
    auto armed = slot->submit("safety_arm", [worker, limits, key, estimate, dose, resume] {
      return worker->arm(key, limits, estimate, dose, resume);
    });
    if (!armed) throw RuntimeError(QUEUE_CLOSED);
    // Should the wait run out, the arm may still finish later; the stop the window queues after
    // the failed start then runs after it on the same queue.
    return armed->result(BEFORE_START_WAIT_S);
  };
}

BeforeStart SafetyLimitsTab::make_requirements_arm(const SafetyRunEstimate& estimate) {
  const SafetyLimits form = get_limits();
  SafetyLimits requirements;
  requirements.require_interlock_closed = form.require_interlock_closed;
  requirements.require_hardware_watchdog = form.require_hardware_watchdog;
  requirements.watchdog_timeout_ms = form.watchdog_timeout_ms;
  const std::string key = selected_adapter_key();
  const double dose = cumulative_dose_.load();
  runtime_timeout_ms_ = static_cast<int>(requirements.watchdog_timeout_ms);
  return [slot = queue_slot_, worker = worker_, requirements, key, estimate, dose] {
    auto armed = slot->submit("safety_arm", [worker, requirements, key, estimate, dose] {
      return worker->arm(key, requirements, estimate, dose, false);
    });
    if (!armed) throw RuntimeError(QUEUE_CLOSED);
    return armed->result(BEFORE_START_WAIT_S);
  };
}

bool SafetyLimitsTab::resume_keeps_count(const SafetyRunEstimate& estimate) const {
  std::optional<double> limit;
  try {
    limit = get_limits().max_cumulative_dose_mj_mm2;
  } catch (const Error&) {
    // Limits that cannot be read hold no count: the start refuses them anyway.
    return false;
  }
  return worker_->basis_holds(limit, estimate);
}

std::function<bool()> SafetyLimitsTab::make_resume_check(const SafetyRunEstimate& estimate) {
  SafetyLimits limits;
  try {
    limits = get_limits();
  } catch (const Error&) {
    return [] { return false; };
  }
  const double dose = cumulative_dose_.load();
  return [slot = queue_slot_, worker = worker_, limits, estimate, dose] {
    // Behind every stop already queued, so the paused run's place and figure are known here.
    auto checked = slot->submit("safety_resume_check", [worker, limits, estimate, dose] {
      return worker->basis_holds(limits.max_cumulative_dose_mj_mm2, estimate) &&
             worker->supervisor.resume_keeps_count(limits, estimate, dose);
    });
    if (!checked) return false;
    try {
      return checked->result(BEFORE_START_WAIT_S);
    } catch (const std::exception& error) {
      // Unanswered, the run goes on from its first row with a count that fits for certain.
      support::get_logger("dlpc900.gui.safety_tab")
          .warning("Resume check failed, the run starts again: %s", std::string(error.what()));
      return false;
    }
  };
}

void SafetyLimitsTab::begin_armed_runtime() {
  const std::uint64_t armed = worker_->live.load();
  if (armed == 0 || armed != supervision_generation() || begun_generation_ == armed) return;
  begin_runtime();
}

void SafetyLimitsTab::begin_runtime() {
  const std::uint64_t generation = supervision_generation();
  // Begun already for this run, from the board's record before its job's completion came back.
  if (running_.load() && begun_generation_ == generation) return;
  begun_generation_ = generation;
  held_unreachable_ = false;
  dose_timer->stop();
  supervised_ = true;
  running_ = true;
  // What ended an earlier run is said until the next one starts.
  if (!stop_reason_.isEmpty() && stop_reason_generation_ != generation)
    set_stop_reason(QString(), 0);
  poll_timer->start(poll_interval_ms());
  schedule_limit_stop(armed_limit_deadline_ns());
  supervision_status_label->setText(QStringLiteral("RUNNING · 软件监督定时器活动"));
  refresh_controls();
}

void SafetyLimitsTab::set_stop_reason(const QString& reason, std::uint64_t generation) {
  stop_reason_generation_ = generation;
  if (stop_reason_ == reason) return;
  stop_reason_ = reason;
  emit stop_reason_changed(stop_reason_);
}

void SafetyLimitsTab::count_on_while_unpolled() {
  if (!supervised_.load() || running_.load()) return;
  dose_timer->start(poll_interval_ms());
  _on_dose_tick();
}

void SafetyLimitsTab::_on_poll_tick() {
  if (!running_.load() || poll_future_) return;
  poll_future_ = queue_slot_->submit("safety_poll", [worker = worker_] { return worker->poll(); });
  if (poll_future_) relay_completion(*poll_future_, relay_, bridge, &_SafetySignals::poll_ready);
}

void SafetyLimitsTab::_on_poll_ready(const SafetyPollResultPtr& result,
                                     const std::exception_ptr& error) {
  poll_future_.reset();
  const bool before_reset = std::exchange(poll_before_reset_, false);
  if (error) {
    const QString reason = utf8(support::error_text(error));
    poll_timer->stop();
    limit_timer->stop();
    running_ = false;
    supervision_status_label->setText(QStringLiteral("SAFETY STOP：") + reason);
    // The hardware line shows what the poll read, not the last status that let the run go on.
    if (std::optional<SafetyInterlockStatus> status =
            worker_->status_at_stop(selected_adapter_key())) {
      cached_status_ = std::move(status);
      show_status(*cached_status_);
    }
    set_stop_reason(reason, supervision_generation());
    // Nothing says yet that the board stopped: the figure counts on until a stop ends the run.
    count_on_while_unpolled();
    refresh_controls();
    emit emergency_stop_requested(reason);
    return;
  }
  if (result->status) {
    cached_status_ = *result->status;
    show_status(*cached_status_);
  }
  schedule_limit_stop(result->limit_deadline_ns);
  if (!before_reset) show_dose(result->dose_mj_mm2);
}

void SafetyLimitsTab::request_stop_runtime(std::optional<std::uint64_t> generation,
                                           std::optional<std::int64_t> stopped_at_ns,
                                           std::optional<std::int64_t> played_at_least_ns) {
  // A stop observed before a later run was armed belongs to the run before it.
  if (generation && *generation != worker_->generation.load()) return;
  worker_->end_live(generation);
  poll_timer->stop();
  limit_timer->stop();
  dose_timer->stop();
  held_unreachable_ = false;
  running_ = false;
  supervised_ = false;
  // The locked form follows the running flag even when no stop can be queued.
  refresh_controls();
  if (stop_future_) return;
  // The arm of a start already on its way may still come first on the queue: the check there
  // keeps that run supervised.
  const std::optional<std::uint64_t> expected = generation.value_or(worker_->generation.load());
  stop_future_ = queue_slot_->submit(
      "safety_stop", [worker = worker_, expected, stopped_at_ns, played_at_least_ns] {
        if (std::optional<SafetyStopResult> stopped =
                worker->stop_if_current(expected, stopped_at_ns, played_at_least_ns))
          return std::move(*stopped);
        return SafetyStopResult{worker->supervisor.estimated_cumulative_dose(), {}};
      });
  if (!stop_future_) return;
  refresh_controls();
  relay_completion(*stop_future_, relay_, bridge, &_SafetySignals::stop_ready);
}

void SafetyLimitsTab::_on_stop_ready(const SafetyStopPtr& result, const std::exception_ptr& error) {
  stop_future_.reset();
  refresh_controls();
  const bool before_reset = std::exchange(stop_before_reset_, false);
  if (error) {
    supervision_status_label->setText(QStringLiteral("看门狗解除失败：") +
                                      utf8(support::error_text(error)));
    return;
  }
  if (!before_reset) show_dose(result->dose_mj_mm2);
  // A run supervised since keeps its own line.
  if (supervised_.load()) return;
  // The watchdog this stop disarmed, and the door as it was read then, by the adapter the page
  // still has chosen.
  if (result->status && result->adapter_key == selected_adapter_key()) {
    cached_status_ = result->status;
    show_status(*cached_status_);
  }
  // The board's own count ended the run at the limit, whatever stop the window heard of first.
  if (stop_reason_.isEmpty() && !result->limit_reached.empty())
    set_stop_reason(utf8(result->limit_reached), supervision_generation());
  const QString stopped = QStringLiteral("已停止 · 累计剂量已冻结");
  supervision_status_label->setText(stop_reason_.isEmpty()
                                        ? stopped
                                        : QStringLiteral("SAFETY STOP：") + stop_reason_ +
                                              QStringLiteral(" · ") + stopped);
}

void SafetyLimitsTab::hold_while_board_unreachable() {
  if (!supervised_.load()) return;
  poll_timer->stop();
  limit_timer->stop();
  running_ = false;
  held_unreachable_ = true;
  count_on_while_unpolled();
  supervision_status_label->setText(
      QStringLiteral("DMD 可能仍在投射：与 DLPC900 的连接已断开，无法发送 Stop；硬件看门狗保持 "
                     "Arm 且不再喂狗，超时后切断光源；累计剂量继续计入"));
  refresh_controls();
}

void SafetyLimitsTab::_on_dose_tick() {
  if (!supervised_.load() || running_.load() || dose_future_) return;
  dose_future_ =
      queue_slot_->submit("safety_dose", [worker = worker_] { return worker->dose_now(); });
  if (dose_future_) relay_completion(*dose_future_, relay_, bridge, &_SafetySignals::dose_ready);
}

void SafetyLimitsTab::_on_dose_ready(const SafetyDosePtr& result, const std::exception_ptr& error) {
  dose_future_.reset();
  // A stop that ended the run since brings the frozen figure itself.
  if (error || !supervised_.load() || running_.load()) return;
  show_dose(*result);
}

double SafetyLimitsTab::stop_for_worker(std::optional<std::int64_t> stopped_at_ns) {
  auto stopped = queue_slot_->submit("safety_stop", [worker = worker_, stopped_at_ns] {
    worker->end_live(std::nullopt);
    // A job that failed before its Start left lit nothing of this run: the board's record says
    // whether one left since the arm.
    if (worker->record_kept() && !worker->started_ns(worker->generation.load())) {
      worker->supervisor.withdraw();
      return worker->supervisor.estimated_cumulative_dose();
    }
    worker->anchor();
    return worker->supervisor.stop(stopped_at_ns);
  });
  if (!stopped) return cumulative_dose_.load();
  return stopped->result(STOP_FOR_WORKER_WAIT_S);
}

void SafetyLimitsTab::refresh_status() {
  const std::string key = selected_adapter_key();
  if (key.empty() || status_future_) return;
  status_future_ = queue_slot_->submit("safety_read_status", [worker = worker_, key] {
    worker->ensure_adapter(key);
    return worker->supervisor.read_status();
  });
  if (!status_future_) return;
  refresh_status_btn->setEnabled(false);
  hardware_status_label->setText(QStringLiteral("正在连接并读取真实安全硬件…"));
  relay_completion(*status_future_, relay_, bridge, &_SafetySignals::status_ready);
}

void SafetyLimitsTab::_on_status_ready(const SafetyStatusPtr& result,
                                       const std::exception_ptr& error) {
  status_future_.reset();
  refresh_adapter_state();
  if (error) {
    const QString text = utf8(support::error_text(error));
    cached_status_.reset();
    hardware_status_label->setText(QStringLiteral("读取失败：") + text);
    warning(this, QStringLiteral("安全硬件读取失败"), text);
    return;
  }
  cached_status_ = *result;
  show_status(*cached_status_);
}

void SafetyLimitsTab::_on_reset_dose_clicked() {
  const QString title = QStringLiteral("重置累计剂量");
  if (running_.load() || supervised_.load() || stop_future_) {
    warning(this, title,
            QStringLiteral("运行监督尚未结束：请先停止序列，确认已停止后再重置累计剂量。"));
    return;
  }
  if (question(this, title,
               QStringLiteral("仅在开始新的独立实验/样品时重置。是否确认把软件累计剂量估算清零？"),
               QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  try {
    if (auto reset = queue_slot_->submit("safety_reset_cumulative_dose", [worker = worker_] {
          worker->supervisor.reset_cumulative_dose();
          std::lock_guard lock(worker->basis_mutex);
          worker->dose_reset_since_arm = true;
        }))
      reset->result(RESET_WAIT_S);
  } catch (const Error& error) {
    // The dose stays as it was: only a supervisor that really reset may show zero.
    warning(this, title, QStringLiteral("累计剂量未重置：") + utf8(error.what()));
    return;
  } catch (...) {
    report_uncaught_exception(std::current_exception());
    return;
  }
  // A poll or stop still on its way ran before the reset; its figure is the old dose.
  poll_before_reset_ = poll_future_.has_value();
  stop_before_reset_ = stop_future_.has_value();
  cumulative_dose_ = 0.0;
  update_dose_label();
}

void SafetyLimitsTab::set_limit_stop(LimitStop stop) {
  std::lock_guard lock(worker_->limit_stop_mutex);
  worker_->limit_stop = std::move(stop);
}

void SafetyLimitsTab::set_board_record(std::shared_ptr<const BoardRecord> record) {
  std::lock_guard lock(worker_->timing_mutex);
  worker_->record = std::move(record);
}

void SafetyLimitsTab::shutdown(bool leave_watchdog_armed) {
  poll_timer->stop();
  limit_timer->stop();
  dose_timer->stop();
  running_ = false;
  supervised_ = false;
  worker_->end_live(std::nullopt);
  const std::unique_ptr<hardware::SerialCommandQueue> queue = queue_slot_->take();
  if (!queue) return;
  if (!leave_watchdog_armed)
    queue->submit_as("safety_shutdown", [worker = worker_] { worker->supervisor.shutdown(); });
  queue->shutdown({.wait = true, .cancel_pending = false});
}

}  // namespace dlpc900::gui
