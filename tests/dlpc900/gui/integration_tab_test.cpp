// The accessories page with real widgets over the built-in simulators: project state and
// adapter choices (with the accessory test plug-ins), preparation and its refusals, start,
// telemetry and stop on the accessory queue, the plan fingerprint, the automatic start on a
// device thread, and an adapter call that never returns; a PNG of the page.
#include "dlpc900/gui/integration_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QtTest/QTest>
#include <future>
#include <mutex>

#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/integrations/configuration.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::IntegrationTab;
using gui::PromptKind;
using integrations::AdapterKind;
using integrations::CoordinationState;
using integrations::SimulatedIntegrationAdapter;
using support::Map;
using support::Value;

// Given as a plug-in folder only by the test that wants real adapters; the other pages here are
// built with an empty folder list.
const std::string PLUGIN_DIR = build_path("test_plugins/quorvel.adapters").string();

// A simulator that notes the threads of its connect() and start() calls and can hold its arm()
// until released.
class ProbeAdapter : public SimulatedIntegrationAdapter {
 public:
  // What the test and its probes have in common. Both sides hold it by shared_ptr, so it stays
  // valid when the page and its adapters are gone or a worker is still inside arm(). The mutex
  // guards the thread names, which are written from more than one thread.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> threads;
    // The first arm() after a release future is set waits for it.
    std::promise<void> arm_entered;
    // Not valid until a test assigns it, so a probe that nobody wants to hold arms at once. Assign
    // it before queuing the preparation, as arm() reads it without the lock.
    std::shared_future<void> arm_release;
    // Lets only the first arm() signal and wait. A later arm() would otherwise call set_value() on
    // a promise that is already satisfied, which throws.
    bool arm_held = false;
  };

  ProbeAdapter(AdapterKind kind, std::shared_ptr<Shared> shared)
      : SimulatedIntegrationAdapter("probe", kind), shared_(std::move(shared)) {}

  integrations::IntegrationStatus connect() override {
    note_thread();
    return SimulatedIntegrationAdapter::connect();
  }
  integrations::IntegrationStatus start() override {
    note_thread();
    return SimulatedIntegrationAdapter::start();
  }
  // Announces itself before it waits, so a test that has seen arm_entered knows that the worker is
  // inside the adapter and stays there until the release. Then it arms as the plain simulator
  // does.
  integrations::IntegrationStatus arm() override {
    if (shared_->arm_release.valid() && !shared_->arm_held) {
      shared_->arm_held = true;
      shared_->arm_entered.set_value();
      shared_->arm_release.wait();
    }
    return SimulatedIntegrationAdapter::arm();
  }

 private:
  // Uses the thread's name, not its id, so that a test can compare it with the names the queue and
  // the device worker carry.
  void note_thread() {
    const std::lock_guard lock(shared_->mutex);
    shared_->threads.push_back(support::current_thread_name());
  }

  std::shared_ptr<Shared> shared_;
};

// A pulse train with default parameters. The tests care only about its id, its name and its
// target, which decides the combo boxes that offer it.
domain::AdvancedWaveform light_waveform(
    std::string id, std::string name,
    domain::WaveformTarget target = domain::WaveformTarget::EXTERNAL_LIGHT) {
  return domain::generate_pulse_train(std::move(id), std::move(name), target, {});
}

// A one-row sequence that captures a camera frame, so its sync plan holds a per-frame accessory
// action. Changing the exposure, say from 5000 to 6000 µs, is enough to make it a different plan.
std::vector<PatternLUTEntry> camera_rows(std::int64_t exposure_us) {
  return {PatternLUTEntry(PatternLUTEntryFields{
      .pattern_index = 0, .exposure_us = exposure_us, .capture_camera = true})};
}

// Gives each test a shown page and a spy that has listened since just after the page was built.
// Jobs finish on other threads, so tests start one and then take its report with next_event().
class IntegrationTabTest : public GuiTest {
 protected:
  // The default is a folder list that is present but empty, so no plug-ins are found. A test may
  // call this again to replace the page from SetUp(), but only before its first next_event(): the
  // new spy starts empty while events_seen keeps its count.
  void make_page(gui::IntegrationTabOptions options = {
                     .plugin_folders = std::vector<std::string>{}}) {
    page = std::make_unique<IntegrationTab>(nullptr, std::move(options));
    page->resize(1200, 760);
    page->show();
    events = std::make_unique<QSignalSpy>(page.get(), &IntegrationTab::coordination_event);
  }
  void SetUp() override {
    GuiTest::SetUp();
    make_page();
  }
  // The page goes first, so nothing it does while closing can land in the settings and folders
  // after they have been wiped.
  void TearDown() override {
    page.reset();
    GuiTest::TearDown();
  }

  // Offers the probe adapter for `kind` and chooses it.
  std::shared_ptr<ProbeAdapter::Shared> use_probe(AdapterKind kind, QComboBox* combo) {
    // The factory captures this pointer, so every probe it makes writes to the same record,
    // however often the page asks for a new adapter.
    auto shared = std::make_shared<ProbeAdapter::Shared>();
    page->adapter_registry().register_descriptor(
        {.key = "probe",
         .label = "Probe",
         .kind = kind,
         .factory = [kind, shared] { return std::make_shared<ProbeAdapter>(kind, shared); },
         .simulated = true});
    // The combo box was filled when the page was built, before this registration, so the entry is
    // added by hand. Its data must equal the registered key, by which the page finds the factory.
    combo->addItem(QStringLiteral("Probe [SIM]"), QStringLiteral("probe"));
    combo->setCurrentIndex(combo->count() - 1);
    return shared;
  }
  // Waits for the next coordination event and returns (action, result, error).
  QList<QVariant> next_event() {
    // Counts instead of just waiting, because the event may already be in the spy. With one event
    // taken and two recorded, seen becomes 2 and the second is returned at once; with only one
    // recorded, it waits for the next.
    const int seen = ++events_seen;
    if (events->count() < seen) {
      EXPECT_TRUE(events->wait(kHangTimeoutMs)) << "no coordination event";
    }
    // After a timeout the list is empty. The accessors below then yield an empty action or a null
    // error, so the caller's check fails instead of an index running past the end.
    return events->count() >= seen ? events->at(seen - 1) : QList<QVariant>{};
  }
  static std::string action_of(const QList<QVariant>& event) {
    return event.value(0).toString().toStdString();
  }
  static Value result_of(const QList<QVariant>& event) { return event.value(1).value<Value>(); }
  static std::exception_ptr error_of(const QList<QVariant>& event) {
    // A null pointer means that the action succeeded, so EXPECT_FALSE on it is the check for
    // success.
    return event.value(2).value<std::exception_ptr>();
  }
  void click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // On the indicator: a check box stretched across its row takes clicks only there and on its
  // text.
  static void tick(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  }
  // Runs `request` and expects the events that follow it to leave `state`.
  void expect_state_after(QPushButton* button, const char* action, CoordinationState state) {
    // The click only queues the job. State and badge are read after its event has come in, when
    // the page has taken over the result.
    click(button);
    const auto event = next_event();
    EXPECT_EQ(action_of(event), action);
    EXPECT_FALSE(error_of(event)) << support::error_text(error_of(event));
    EXPECT_EQ(page->state(), state);
    EXPECT_EQ(page->state_badge->text(),
              QString::fromStdString(integrations::coordination_badge(state)));
  }

  std::unique_ptr<IntegrationTab> page;
  std::unique_ptr<QSignalSpy> events;
  // How many events next_event() has handed out. It grows by one per call, so each event is
  // returned once and in order, even when several arrive together.
  int events_seen = 0;
};

TEST_F(IntegrationTabTest, AnEmptyStateGivesTheDefaultsAndSavedStateRoundTrips) {
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("协同状态：IDLE"));
  EXPECT_EQ(page->status_label->text(), QStringLiteral("尚未配置外设"));
  EXPECT_FALSE(page->start_btn->isEnabled());
  EXPECT_FALSE(page->stop_btn->isEnabled());
  EXPECT_TRUE(page->telemetry_timer->isActive());
  EXPECT_EQ(page->telemetry_timer->interval(), 1000);
  // Without plug-ins every kind offers its simulator and the missing real adapter.
  EXPECT_EQ(page->camera_adapter_combo->itemText(0),
            QStringLiteral("模拟器（不控制真实硬件） [SIM]"));
  EXPECT_EQ(page->camera_adapter_combo->itemData(1).toString(), QStringLiteral("unavailable"));
  EXPECT_EQ(page->daq_adapter_combo->itemText(1), QStringLiteral("真实适配器未安装"));

  // Watches both loads below: filling the widgets from a saved project must not count as an edit,
  // or opening a project would mark it as changed.
  QSignalSpy changed(page.get(), &IntegrationTab::content_changed);
  // Every value differs from its default except the simulator keys, so a field that is not loaded
  // or not written back breaks the comparison. No waveform is chosen, and the round trip shows
  // that no waveform key is then written.
  const Map saved{
      {"auto_coordinate_otf", true},
      {"camera", Map{{"enabled", true},
                     {"adapter", "simulator"},
                     {"exposure_us", 2500},
                     {"trigger", "Software"},
                     {"hardware_timed", true}}},
      {"light", Map{{"enabled", true},
                    {"adapter", "unavailable"},
                    {"intensity_percent", 42.5},
                    {"channel", "All"},
                    {"hardware_timed", true}}},
      {"daq", Map{{"enabled", true},
                  {"adapter", "simulator"},
                  {"sample_rate_hz", 500},
                  {"trigger", "PFI1"},
                  {"hardware_timed", true}}},
  };
  page->set_project_state(saved);
  EXPECT_EQ(page->get_project_state(), saved);
  // An empty map resets every field. If missing keys kept their old values, the settings of the
  // project before would leak into the next one.
  page->set_project_state({});
  EXPECT_EQ(page->get_project_state(), (Map{{"auto_coordinate_otf", false},
                                            {"camera", Map{{"enabled", false},
                                                           {"adapter", "simulator"},
                                                           {"exposure_us", 10000},
                                                           {"trigger", "External Line 1"},
                                                           {"hardware_timed", false}}},
                                            {"light", Map{{"enabled", false},
                                                          {"adapter", "simulator"},
                                                          {"intensity_percent", 0.0},
                                                          {"channel", "Channel 1"},
                                                          {"hardware_timed", false}}},
                                            {"daq", Map{{"enabled", false},
                                                        {"adapter", "simulator"},
                                                        {"sample_rate_hz", 10000},
                                                        {"trigger", "PFI0"},
                                                        {"hardware_timed", false}}}}));
  EXPECT_EQ(changed.count(), 0);
  EXPECT_FALSE(page->is_auto_enabled());
  EXPECT_FALSE(page->has_enabled_devices());

  // Lenient values: text numbers convert, out-of-range ones clamp, unknown items fall back.
  page->set_project_state(Map{{"camera", Map{{"exposure_us", "0"}, {"trigger", "Line 9"}}},
                              {"daq", Value("not a map")},
                              {"light", Map{{"intensity_percent", "250.5"}}}});
  // The text "0" converts to 0 and is raised to the minimum of 1; "250.5" below ends at the
  // maximum of 100. The unknown trigger gives the default item, and the daq entry that is no map
  // must simply not stop the load.
  EXPECT_EQ(page->camera_exposure_spin->value(), 1);
  EXPECT_EQ(page->camera_trigger_combo->currentText(), QStringLiteral("External Line 1"));
  EXPECT_EQ(page->light_intensity_spin->value(), 100.0);

  // A real click, unlike the loads above, is an edit by the user and must be reported exactly
  // once.
  tick(page->camera_enabled_check);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_NE(dynamic_cast<gui::ClickArmedWheelSpinBox*>(page->daq_sample_rate_spin), nullptr);
}

TEST_F(IntegrationTabTest, PluginAdaptersAreOfferedAndAnUnknownKeySelectsTheFirstChoice) {
  make_page({.plugin_folders = std::vector<std::string>{PLUGIN_DIR}});
  QComboBox* camera = page->camera_adapter_combo;
  // The real camera takes the place of the "unavailable" entry and comes before the simulator, so
  // there are still two choices.
  ASSERT_EQ(camera->count(), 2);
  EXPECT_EQ(camera->itemText(0), QStringLiteral("Acme camera [REAL]"));
  EXPECT_EQ(camera->itemData(1).toString(), QStringLiteral("simulator"));
  EXPECT_EQ(page->daq_adapter_combo->itemText(0), QStringLiteral("First DAQ [REAL]"));
  // A plug-in that fails to load does not keep the others from being offered; its error goes to
  // the tooltip, under a common heading.
  const QString tooltip = camera->toolTip();
  EXPECT_TRUE(tooltip.startsWith(QStringLiteral("部分外设插件加载失败：\n")))
      << tooltip.toStdString();
  EXPECT_TRUE(
      tooltip.contains(QStringLiteral("blank-label: ValueError: adapter label cannot be empty")));

  // A saved key whose plug-in is gone selects the first choice, here the real camera. An empty
  // state names the simulator by default, so the two cases end on different entries.
  page->set_project_state(Map{{"camera", Map{{"adapter", "removed.camera"}}}});
  EXPECT_EQ(camera->currentData().toString(), QStringLiteral("acme.camera"));
  page->set_project_state({});
  EXPECT_EQ(camera->currentData().toString(), QStringLiteral("simulator"));
}

TEST_F(IntegrationTabTest, ArmStartTelemetryAndStopRunOnTheAccessoryQueue) {
  // The probe stands in for the camera so that the thread of each call can be checked; the light
  // stays on the built-in simulator.
  const auto probe = use_probe(AdapterKind::CAMERA, page->camera_adapter_combo);
  tick(page->camera_enabled_check);
  tick(page->light_enabled_check);

  click(page->prepare_btn);
  EXPECT_FALSE(page->prepare_btn->isEnabled());  // busy until the report
  EXPECT_TRUE(page->job_in_flight());
  auto event = next_event();
  ASSERT_EQ(action_of(event), "prepare");
  // A single entry, since only connect() and start() leave a note and start() has not run yet.
  EXPECT_EQ(probe->threads, std::vector<std::string>{"accessory-command-queue"});
  const Value result = result_of(event);
  EXPECT_EQ(result.as_map().get("state", {}).as_text(), "armed");
  // Two devices with three actions each: connect, configure and arm.
  EXPECT_EQ(result.as_map().get("actions", {}).as_list().size(), 6u);
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("协同状态：ARMED"));
  EXPECT_EQ(page->status_label->text(),
            QStringLiteral("camera=armed (SIMULATOR) · light=armed (SIMULATOR)"));
  EXPECT_TRUE(page->start_btn->isEnabled());
  EXPECT_TRUE(page->stop_btn->isEnabled());
  EXPECT_TRUE(page->prepare_btn->isEnabled());
  EXPECT_FALSE(page->prepared_plan_fingerprint().empty());
  save_screenshot(*page, "integration_page_armed");

  expect_state_after(page->start_btn, "start", CoordinationState::RUNNING);
  EXPECT_EQ(probe->threads.back(), "accessory-command-queue");
  // Telemetry has a signal of its own, so its reports do not disturb the count that next_event()
  // keeps.
  QSignalSpy telemetry(page.get(), &IntegrationTab::telemetry_event);
  // Polls at once instead of waiting up to a second for the timer. A tick of the timer may supply
  // the report instead, which serves the checks equally well.
  page->poll_telemetry();
  ASSERT_TRUE(telemetry.wait(kHangTimeoutMs));
  EXPECT_FALSE(telemetry[0][1].value<std::exception_ptr>());
  // One entry for each enabled device, the camera and the light; the DAQ was not ticked and has
  // none.
  EXPECT_EQ(telemetry[0][0].value<Value>().as_list().size(), 2u);
  EXPECT_TRUE(page->status_label->text().startsWith(QStringLiteral("camera frames=")));
  EXPECT_TRUE(page->status_label->text().endsWith(QStringLiteral(" · light=ON")));
  save_screenshot(*page, "integration_page_running");

  // Stopping leaves the devices configured but no longer armed and clears the fingerprint, so the
  // plan has to be prepared again before the next start.
  expect_state_after(page->stop_btn, "stop", CoordinationState::IDLE);
  EXPECT_EQ(page->status_label->text(),
            QStringLiteral("camera=configured (SIMULATOR) · light=configured (SIMULATOR)"));
  EXPECT_TRUE(page->prepared_plan_fingerprint().empty());
  // The exact text also shows that the telemetry poll leaves no line in the log.
  EXPECT_EQ(page->log_view->toPlainText(),
            QStringLiteral("[START] prepare\n[OK] prepare: armed\n[START] start\n[OK] start: "
                           "running\n[START] stop\n[OK] stop: idle"));
}

TEST_F(IntegrationTabTest, PreparationRefusalsQueueNothing) {
  // Set once for all cases: resetting the project state clears the choice but keeps the library,
  // so index 1 of the light's combo box is this waveform in each round.
  page->set_waveforms({light_waveform("w1", "Light train")});
  // Each setup puts one obstacle in the way of an otherwise plain preparation. Only the start of
  // the prompt is compared, so the rest of its wording may change.
  struct Case {
    std::function<void()> setup;
    PromptKind kind;
    const char* title;
    const char* text_start;
  } cases[] = {
      {[] {}, PromptKind::INFORMATION, "没有启用外设", "请至少勾选相机、外部光源或 DAQ 中的一项。"},
      {[&] {
         page->camera_enabled_check->setChecked(true);
         page->camera_adapter_combo->setCurrentIndex(
             page->camera_adapter_combo->findData(QStringLiteral("unavailable")));
       },
       PromptKind::WARNING, "外设适配器不可用", "未安装 camera 适配器：unavailable"},
      {[&] {
         // Hardware timing is left off by the reset, and that alone refuses the waveform: the
         // light itself is a simulator that is available.
         page->light_enabled_check->setChecked(true);
         page->light_waveform_combo->setCurrentIndex(1);
       },
       PromptKind::WARNING, "高级波形不能 Arm",
       "高级波形“Light train”必须使用支持预装载的硬件定时适配器；"},
      {[&] {
         // The camera is available and hardware timed, so the plan gets past those checks and is
         // refused for its software trigger alone.
         page->set_sequence_plan(camera_rows(5000), false);
         page->camera_enabled_check->setChecked(true);
         page->camera_hardware_check->setChecked(true);
         page->camera_trigger_combo->setCurrentText(QStringLiteral("Software"));
       },
       PromptKind::WARNING, "硬件同步计划不能 Arm",
       "• 逐帧相机采集不能使用 Software Trigger；请选择由 TRIG_OUT 或 DAQ 产生的硬件触发线"},
  };
  for (const Case& c : cases) {
    // Undoes the case before. Without it the unavailable camera of the second case would still be
    // enabled in the third and could be refused first.
    page->set_project_state({});
    page->set_sequence_plan({}, false);
    c.setup();
    ScriptedPrompts prompts;
    prompts.answer(c.kind, QString::fromUtf8(c.title));
    click(page->prepare_btn);
    // Stops the test here if no prompt came, as the next check reads the first record.
    ASSERT_EQ(prompts.records().size(), 1u) << c.title;
    EXPECT_TRUE(prompts.records()[0].text.startsWith(QString::fromUtf8(c.text_start)))
        << prompts.records()[0].text.toStdString();
    EXPECT_FALSE(page->job_in_flight()) << c.title;
  }
  // Findings about the plan reach the log even though none of these attempts started a job.
  EXPECT_TRUE(
      page->log_view->toPlainText().contains(QStringLiteral("[WARN] CAMERA_SIMULATED_ONLY: ")));
  // Delivers whatever is still waiting in the event loop; without this, a report queued by mistake
  // would not be counted yet and the check would pass for nothing.
  QApplication::processEvents();
  EXPECT_EQ(events->count(), 0);
}

TEST_F(IntegrationTabTest, WaveformChoicesFollowTheLibraryWithoutMarkingChanges) {
  const domain::AdvancedWaveform light = light_waveform("l1", "Light");
  const domain::AdvancedWaveform ttl =
      light_waveform("t1", "Gate", domain::WaveformTarget::TTL_GATE);
  const domain::AdvancedWaveform analog =
      light_waveform("a1", "Analog", domain::WaveformTarget::DAQ_ANALOG);
  page->set_waveforms({light, ttl, analog});
  // The light's list holds the empty choice and the one waveform made for an external light. The
  // DAQ's list below holds the empty choice, the TTL gate and the analog waveform, which makes
  // three.
  EXPECT_EQ(page->light_waveform_combo->count(), 2);
  ASSERT_EQ(page->daq_waveform_combo->count(), 3);
  EXPECT_EQ(page->daq_waveform_combo->itemText(0), QStringLiteral("无（使用同步标记）"));
  EXPECT_EQ(page->daq_waveform_combo->itemText(2), QStringLiteral("Analog"));

  page->set_project_state(
      Map{{"light", Map{{"waveform_id", "l1"}}}, {"daq", Map{{"waveform_id", "a1"}}}});
  EXPECT_EQ(page->get_project_state().get("light", {}).as_map().get("waveform_id", {}).as_text(),
            "l1");
  // Created after the choices are made, so it sees only what the change of the library causes.
  QSignalSpy changed(page.get(), &IntegrationTab::content_changed);
  page->set_waveforms({ttl, analog});  // the light's waveform is gone
  // A choice whose waveform has gone falls back to the empty entry, and its key then disappears
  // from the state instead of pointing at nothing. The DAQ's choice, still in the library, is
  // kept.
  EXPECT_EQ(page->light_waveform_combo->currentIndex(), 0);
  EXPECT_FALSE(page->get_project_state().get("light", {}).as_map().contains("waveform_id"));
  EXPECT_EQ(page->daq_waveform_combo->currentData().toString(), QStringLiteral("a1"));
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(IntegrationTabTest, EditingTheSequenceAfterArmingNeedsANewArm) {
  // A plan without such actions needs no accessory, so it counts as armed although nothing has
  // been prepared. One camera row is enough to end that.
  EXPECT_TRUE(page->is_current_plan_armed());  // no per-frame accessory actions
  page->set_sequence_plan(camera_rows(5000), false);
  EXPECT_FALSE(page->is_current_plan_armed());
  page->camera_enabled_check->setChecked(true);
  page->camera_hardware_check->setChecked(true);
  expect_state_after(page->prepare_btn, "prepare", CoordinationState::ARMED);
  EXPECT_TRUE(page->is_current_plan_armed());

  // The call returns the plan it has built and stored. The coordinator stays ARMED through this
  // edit, but for the plan with 5000 µs, so the page must deny that the current one is armed.
  const domain::HardwareSyncPlan edited = page->set_sequence_plan(camera_rows(6000), false);
  EXPECT_EQ(edited, page->sequence_plan());
  EXPECT_EQ(
      page->status_label->text(),
      QStringLiteral("序列同步计划已修改；如启用了逐帧外设动作，必须重新“连接、配置并 Arm”。"));
  EXPECT_FALSE(page->is_current_plan_armed());
  // Going back to the old exposure needs no new preparation: the plans are compared by content,
  // not by whether an edit took place.
  page->set_sequence_plan(camera_rows(5000), false);
  EXPECT_TRUE(page->is_current_plan_armed());
}

TEST_F(IntegrationTabTest, TheAutomaticStartRunsOnTheCallingThreadAndReportsLikeAJob) {
  const auto probe = use_probe(AdapterKind::LIGHT, page->light_adapter_combo);
  // Enabled but not prepared, so the first start below is refused. The same page is then prepared
  // and started successfully.
  page->light_enabled_check->setChecked(true);
  {
    // Not ARMED: the start fails, which is what aborts a run before DMD Start.
    ScriptedPrompts prompts;
    // The prompt belongs to the GUI thread, which is blocked in worker.get() at first and handles
    // the report inside next_event(). The script therefore has to live until after that call.
    prompts.answer(PromptKind::CRITICAL, QStringLiteral("外设协同失败"));
    // The callable is fetched here on the GUI thread and only run on the other one, as a device
    // worker would do.
    auto worker = std::async(std::launch::async, page->otf_worker_start());
    // The error must reach the caller as an exception, and without help from the GUI thread: that
    // thread runs no event loop while it waits here, so a start that needed it would never finish.
    expect_error<RuntimeError>([&] { worker.get(); }, "外设必须先完成准备并进入 ARMED");
    const auto event = next_event();
    EXPECT_EQ(action_of(event), "auto_start_before_dmd");
    EXPECT_TRUE(error_of(event));
    EXPECT_TRUE(page->log_view->toPlainText().endsWith(
        QStringLiteral("[FAIL] auto_start_before_dmd: 外设必须先完成准备并进入 ARMED")));
  }
  expect_state_after(page->prepare_btn, "prepare", CoordinationState::ARMED);
  auto start = page->otf_worker_start();
  auto worker = std::async(std::launch::async, [&] {
    // Names the thread so that the probe's note tells it from the accessory queue.
    support::set_current_thread_name("device-worker");
    return start();
  });
  EXPECT_EQ(worker.get().state, CoordinationState::RUNNING);
  // The first entry is connect() from the preparation, the second is start() on the calling
  // thread. The refused attempt left none, so it never reached the adapter.
  EXPECT_EQ(probe->threads, (std::vector<std::string>{"accessory-command-queue", "device-worker"}));
  const auto event = next_event();
  EXPECT_EQ(action_of(event), "auto_start_before_dmd");
  // The report has the same form as that of a queued job, though this start never went through the
  // queue.
  EXPECT_EQ(result_of(event).as_map().get("state", {}).as_text(), "running");
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("协同状态：RUNNING"));
}

TEST_F(IntegrationTabTest, AFailSafeStopQueuesBehindAHeldJobAndTheWindowStaysResponsive) {
  auto probe = use_probe(AdapterKind::LIGHT, page->light_adapter_combo);
  std::promise<void> release;
  // In place before the click, because the worker may reach arm() as soon as the job is queued.
  probe->arm_release = release.get_future().share();
  page->light_enabled_check->setChecked(true);
  click(page->prepare_btn);
  // Without this wait the checks below could run before the worker is inside arm(), and would then
  // prove nothing about a held lock.
  probe->arm_entered.get_future().wait();

  // The adapter holds the coordinator's lock; the GUI thread reads the settled copy.
  EXPECT_EQ(page->state(), CoordinationState::IDLE);
  // Must return at once. If it waited for the adapter, the GUI thread would hang here, as the
  // release comes further down in this same thread.
  page->poll_telemetry();
  // Refused straight away, for the same reason: waiting for the coordinator's lock would never
  // end. The refusal depends on the running job, since the settled state still reads IDLE.
  expect_error<RuntimeError>(
      [&] {
        page->coordinator()->set_adapter(
            AdapterKind::CAMERA,
            std::make_shared<SimulatedIntegrationAdapter>("c", AdapterKind::CAMERA));
      },
      "协同运行期间不能替换外设适配器");
  {
    ScriptedPrompts prompts;
    // One answer for two attempts: the click on the disabled button does nothing, and only the
    // direct call gets as far as the prompt.
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("外设任务正在运行"));
    click(page->start_btn);  // disabled while busy: no prompt
    page->start();
    EXPECT_EQ(prompts.records().at(0).text, QStringLiteral("请等待当前外设任务完成。"));
  }
  // Queued behind the held preparation, so the coordinator is armed for a moment and then stopped.
  // Dropping the request because the page still shows IDLE would leave the devices armed.
  page->request_safe_stop();  // never refused
  // Released only after the stop is queued; that is why both START lines come before both OK lines
  // in the log below.
  release.set_value();
  EXPECT_EQ(action_of(next_event()), "prepare");
  const auto stop = next_event();
  EXPECT_EQ(action_of(stop), "stop");
  EXPECT_EQ(page->state(), CoordinationState::IDLE);
  EXPECT_TRUE(page->log_view->toPlainText().contains(
      QStringLiteral("[START] prepare\n[START] stop\n[OK] prepare: armed\n[OK] stop: idle")));

  // Two fail-safe stops in a row: only live states queue one.
  expect_state_after(page->prepare_btn, "prepare", CoordinationState::ARMED);
  // The second request comes before the first has reported, while the page's state is still live,
  // so both are queued. The second stop then finds an idle coordinator and must succeed as well.
  page->request_safe_stop();
  page->request_safe_stop();
  EXPECT_EQ(action_of(next_event()), "stop");
  EXPECT_EQ(action_of(next_event()), "stop");
  EXPECT_EQ(page->state(), CoordinationState::IDLE);
  // With everything idle and no job in flight there is nothing to stop, so no job is queued.
  page->request_safe_stop();
  EXPECT_FALSE(page->job_in_flight());
}

TEST_F(IntegrationTabTest, ShutdownWaitsForAHungAdapterOnlyUpToItsBound) {
  // Replaces the page with one that has a short bound. The probe has to be registered after this,
  // since the registry belongs to the page.
  make_page({.plugin_folders = std::vector<std::string>{}, .shutdown_timeout_s = 0.2});
  auto probe = use_probe(AdapterKind::LIGHT, page->light_adapter_combo);
  std::promise<void> release;
  probe->arm_release = release.get_future().share();
  page->light_enabled_check->setChecked(true);
  click(page->prepare_btn);
  probe->arm_entered.get_future().wait();

  // Keeps the warnings only. Records may come from several threads, the stuck worker's included,
  // hence the lock.
  struct Sink : support::LogSink {
    void write(const support::LogRecord& record) override {
      const std::lock_guard lock(mutex);
      if (record.level == support::LogLevel::WARNING) warnings.push_back(record.message);
    }
    std::mutex mutex;
    std::vector<std::string> warnings;
  };
  auto sink = std::make_shared<Sink>();
  support::add_log_sink(sink);
  page->shutdown();  // returns although arm() never does
  // Taken off before the list is read, so nothing can be added to it while the checks below run
  // without the lock.
  support::remove_log_sink(sink);
  EXPECT_FALSE(page->telemetry_timer->isActive());
  ASSERT_EQ(sink->warnings.size(), 1u);
  EXPECT_EQ(sink->warnings[0],
            "Accessory queue did not finish within 0.2s at shutdown; leaving its worker behind");
  // Destroying the page must not wait for the worker either. TearDown() resets the pointer again,
  // which does nothing on an empty one.
  page.reset();  // the worker outlives the page and ends on its own
  // Last on purpose: the page was destroyed while its worker was still inside arm(), and the
  // worker now finishes with only what it holds itself.
  release.set_value();
}

}  // namespace
}  // namespace dlpc900::testing
