// The safety page: the limits form and its project state, and run-time supervision against the
// test interlock controller (tests/plugins/safety_test_interlock.cpp), which the page finds in the
// tests' own plug-in root.
#include "dlpc900/gui/safety_tab.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QPluginLoader>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QtTest/QTest>
#include <atomic>
#include <filesystem>
#include <thread>

#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/integrations/registry.hpp"
#include "dlpc900/support/plugins.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "gui_test_support.hpp"
#include "safety_interlock_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;
using gui::SafetyLimitsTab;
using support::Map;
using support::Value;

const char* const REAL_KEY = TEST_INTERLOCK_KEY;
const char* const SIM_KEY = TEST_INTERLOCK_SIM_KEY;

// A repeating run of one 100 ms cycle with a verified dose of 1 mJ/mm² per cycle.
SafetyRunEstimate dosed_run() {
  return SafetyRunEstimate{.logical_frames = 1,
                           .physical_frames = 1,
                           .cycle_us = 100'000,
                           .repeat = true,
                           .continuous_exposure_us = 50'000,
                           .max_dmd_intensity_percent = 50.0,
                           .cycle_dose_mj_mm2 = 1.0,
                           .dose_is_verified = true};
}

// Clicks a check box on its indicator (the centre of a wide box may lie past its text).
void click_box(QCheckBox* box) {
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

class SafetyPageTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    reset_interlock_controller();
  }

  static std::unique_ptr<SafetyLimitsTab> make_page(
      std::optional<std::vector<std::string>> plugin_folders = {}) {
    auto page = std::make_unique<SafetyLimitsTab>(nullptr, std::move(plugin_folders));
    page->resize(900, 860);
    page->show();
    return page;
  }

  // One poll tick, delivered.
  static void poll_once(SafetyLimitsTab& page) {
    page._on_poll_tick();
    settle(page);
  }
};

// ---- The form ----

TEST_F(SafetyPageTest, ANewProjectSetsTheFormToItsDefaults) {
  auto page = make_page();
  for (auto& row : page->limit_rows) {
    row.enabled->setChecked(true);
    row.value->setValue(7.5);
  }
  page->interlock_check->setChecked(true);
  page->watchdog_check->setChecked(true);
  page->watchdog_timeout_spin->setValue(2500);
  select_adapter(*page, REAL_KEY);

  QSignalSpy changed(page.get(), &SafetyLimitsTab::content_changed);
  page->set_project_state(Map{});
  EXPECT_EQ(changed.count(), 0);
  // The boxes show their defaults, not the numbers of the project before.
  const double defaults[] = {1000.0, 10.0, 100.0, 100.0, 100.0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(page->limit_rows[i].enabled->isChecked());
    EXPECT_FALSE(page->limit_rows[i].value->isEnabled());
    EXPECT_DOUBLE_EQ(page->limit_rows[i].value->value(), defaults[i]);
  }
  EXPECT_FALSE(page->interlock_check->isChecked());
  EXPECT_FALSE(page->watchdog_check->isChecked());
  EXPECT_EQ(page->watchdog_timeout_spin->value(), 1000);
  EXPECT_FALSE(page->watchdog_timeout_spin->isEnabled());
  EXPECT_EQ(page->adapter_combo->currentIndex(), 0);
  EXPECT_FALSE(page->get_limits().enabled());

  // Unchecked limits are written as null whatever the boxes hold; the time-out always.
  const Map state = page->get_project_state();
  const Map& limits = state.at("limits").as_map();
  std::vector<std::string> keys;
  for (const auto& [key, value] : limits) keys.push_back(key.as_text());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"max_continuous_exposure_ms", "max_cycle_dose_mj_mm2",
                                      "max_cumulative_dose_mj_mm2", "max_dmd_intensity_percent",
                                      "max_external_light_percent", "require_interlock_closed",
                                      "require_hardware_watchdog", "watchdog_timeout_ms"}));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(limits.items()[i].second.is_null()) << keys[i];
  EXPECT_EQ(limits.at("watchdog_timeout_ms"), Value(1000));
  EXPECT_EQ(state.at("interlock_adapter"), Value(""));
}

TEST_F(SafetyPageTest, StoredValuesLoadThroughTheBoxesAndSaveBackAsShown) {
  auto page = make_page();
  page->set_project_state(Map{{"limits", Value(Map{{"max_continuous_exposure_ms", Value(0.5)},
                                                   {"max_cycle_dose_mj_mm2", Value(1.23456789)},
                                                   {"max_cumulative_dose_mj_mm2", Value()},
                                                   {"max_dmd_intensity_percent", Value(55.556)},
                                                   {"max_external_light_percent", Value("")},
                                                   {"require_interlock_closed", Value(true)},
                                                   {"watchdog_timeout_ms", Value(250)}})},
                              {"interlock_adapter", Value(REAL_KEY)}});
  EXPECT_EQ(page->selected_adapter_key(), REAL_KEY);
  EXPECT_TRUE(page->refresh_status_btn->isEnabled());
  const SafetyLimits limits = page->get_limits();
  EXPECT_EQ(limits.max_continuous_exposure_ms, 1.0);  // the box's minimum
  EXPECT_EQ(limits.max_cycle_dose_mj_mm2, 1.234568);  // six decimals
  EXPECT_EQ(limits.max_cumulative_dose_mj_mm2, std::nullopt);
  EXPECT_EQ(limits.max_dmd_intensity_percent, 55.56);
  EXPECT_EQ(limits.max_external_light_percent, std::nullopt);
  EXPECT_TRUE(limits.require_interlock_closed);
  EXPECT_FALSE(limits.require_hardware_watchdog);
  EXPECT_EQ(limits.watchdog_timeout_ms, 250);
  EXPECT_TRUE(page->limit_rows[0].value->isEnabled());
  EXPECT_FALSE(page->limit_rows[2].value->isEnabled());

  // Above the range clamps to the maximum; a key whose plug-in is missing stays the project's.
  page->set_project_state(
      Map{{"limits", Value(Map{{"max_continuous_exposure_ms", Value(100'000'000.0)}})},
          {"interlock_adapter", Value("vendor.not-installed")}});
  EXPECT_EQ(page->get_limits().max_continuous_exposure_ms, 86'400'000.0);
  EXPECT_EQ(page->get_project_state().at("interlock_adapter"), Value("vendor.not-installed"));

  // The reader's refusals pass through and leave the form as it was.
  expect_error<TypeError>(
      [&] {
        page->set_project_state(Map{{"limits", Value("high")}});
      },
      "safety limits must be a mapping");
  EXPECT_EQ(page->get_limits().max_continuous_exposure_ms, 86'400'000.0);
}

// An adapter the project names whose plug-in is not installed keeps its key, is shown as not
// installed with nothing to read a status from, and lasts as long as the project that named it.
TEST_F(SafetyPageTest, AnAdapterThatIsNotInstalledStaysTheProjectsOwn) {
  auto page = make_page();
  const int installed = page->adapter_combo->count();
  page->set_project_state(Map{{"interlock_adapter", Value("vendor.not-installed")}});
  EXPECT_EQ(page->selected_adapter_key(), "vendor.not-installed");
  EXPECT_FALSE(page->selected_adapter_installed());
  EXPECT_EQ(page->adapter_combo->currentText(), QStringLiteral("vendor.not-installed [未安装]"));
  EXPECT_EQ(page->hardware_status_label->text(),
            QStringLiteral("未安装安全联锁适配器：vendor.not-installed"));
  EXPECT_FALSE(page->refresh_status_btn->isEnabled());
  save_screenshot(*page, "safety_page_adapter_not_installed");

  page->set_project_state(Map{{"interlock_adapter", Value("vendor.other")}});
  EXPECT_EQ(page->adapter_combo->count(), installed + 1);
  EXPECT_EQ(page->selected_adapter_key(), "vendor.other");
  page->set_project_state(Map{{"interlock_adapter", Value(REAL_KEY)}});
  EXPECT_EQ(page->adapter_combo->count(), installed);
  EXPECT_TRUE(page->selected_adapter_installed());
  EXPECT_TRUE(page->refresh_status_btn->isEnabled());
}

TEST_F(SafetyPageTest, EditsMarkTheProjectDirtyAndUnlockTheirFields) {
  auto page = make_page();
  QSignalSpy changed(page.get(), &SafetyLimitsTab::content_changed);
  EXPECT_FALSE(page->limit_rows[1].value->isEnabled());
  click_box(page->limit_rows[1].enabled);
  EXPECT_TRUE(page->limit_rows[1].value->isEnabled());
  page->limit_rows[1].value->setValue(2.5);
  EXPECT_EQ(page->get_limits().max_cycle_dose_mj_mm2, 2.5);
  click_box(page->watchdog_check);
  EXPECT_TRUE(page->watchdog_timeout_spin->isEnabled());
  page->watchdog_timeout_spin->setValue(600);
  EXPECT_FALSE(page->refresh_status_btn->isEnabled());
  select_adapter(*page, REAL_KEY);
  EXPECT_TRUE(page->refresh_status_btn->isEnabled());
  EXPECT_EQ(changed.count(), 5);
  EXPECT_EQ(page->hardware_status_label->text(), QStringLiteral("尚未读取真实安全硬件状态"));
  page->adapter_combo->setCurrentIndex(0);
  EXPECT_EQ(page->hardware_status_label->text(), QStringLiteral("尚未选择真实安全联锁适配器"));
}

TEST_F(SafetyPageTest, WhileRunningOnlyTheEnableBoxesStayEditable) {
  auto page = make_page();
  page->limit_rows[0].enabled->setChecked(true);
  page->watchdog_check->setChecked(true);
  select_adapter(*page, REAL_KEY);
  page->begin_runtime();
  EXPECT_EQ(page->supervision_status_label->text(), QStringLiteral("RUNNING · 软件监督定时器活动"));
  for (auto& row : page->limit_rows) {
    EXPECT_TRUE(row.enabled->isEnabled());
    EXPECT_FALSE(row.value->isEnabled());
  }
  for (QWidget* locked : std::initializer_list<QWidget*>{
           page->adapter_combo, page->interlock_check, page->watchdog_check,
           page->watchdog_timeout_spin, page->refresh_status_btn, page->reset_dose_btn})
    EXPECT_FALSE(locked->isEnabled()) << locked->objectName().toStdString();
  QSignalSpy changed(page.get(), &SafetyLimitsTab::content_changed);
  click_box(page->limit_rows[3].enabled);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(page->limit_rows[3].value->isEnabled());

  page->request_stop_runtime();
  EXPECT_TRUE(page->limit_rows[3].value->isEnabled());
  EXPECT_TRUE(page->watchdog_timeout_spin->isEnabled());
  EXPECT_FALSE(page->reset_dose_btn->isEnabled());  // until the stop's figure is in
  settle(*page);
  EXPECT_EQ(page->supervision_status_label->text(), QStringLiteral("已停止 · 累计剂量已冻结"));
  EXPECT_TRUE(page->reset_dose_btn->isEnabled());
}

TEST_F(SafetyPageTest, TheAdapterListComesFromTheInstalledPlugins) {
  auto page = make_page();
  QStringList entries;
  for (int i = 0; i < page->adapter_combo->count(); ++i)
    entries << page->adapter_combo->itemText(i);
  EXPECT_EQ(entries, (QStringList{"未选择（不提供硬件保护）", "测试联锁控制器（仅供测试） [REAL]",
                                  "测试联锁模拟器（仅供测试） [SIM]"}));
  EXPECT_EQ(page->no_plugin_label, nullptr);
  EXPECT_TRUE(page->discovery_errors().empty());
  EXPECT_EQ(page->dose_label->text(), QStringLiteral("0 mJ/mm²（软件估算）"));

  TempDir empty;
  auto bare = make_page(std::vector<std::string>{empty.path().string()});
  EXPECT_EQ(bare->adapter_combo->count(), 1);
  ASSERT_NE(bare->no_plugin_label, nullptr);
  EXPECT_EQ(
      bare->no_plugin_label->text(),
      QStringLiteral("当前未安装真实安全联锁插件。插件入口：quorvel.safety_interlocks。软件不会"
                     "提供伪造的内置模拟器来满足安全门禁。"));
  EXPECT_TRUE(bare->no_plugin_label->styleSheet().contains(QStringLiteral("#b42318")));
  EXPECT_EQ(bare->hardware_status_label->text(), QStringLiteral("尚未选择真实安全联锁适配器"));
  EXPECT_FALSE(bare->scroll->horizontalScrollBar()->isVisible());
  save_screenshot(*bare, "safety_page_without_plugins");
}

// This program lies beside the real one, so its plug-in search, run from here with no root of the
// tests' own, is the program's: it must find none of the plug-ins the tests build (the interlock
// controller always reports a closed door, and would satisfy the interlock gate as real hardware).
TEST_F(SafetyPageTest, TheProgramsOwnPluginSearchFindsNoTestPlugin) {
  ASSERT_TRUE(QFileInfo::exists(QCoreApplication::applicationDirPath() + "/quorvel"));
  const std::string tests_root =
      std::filesystem::path(support::default_plugin_folders("group").at(0)).parent_path().string();
  struct ProgramsRoot {
    std::string tests_root;
    ~ProgramsRoot() { support::set_plugin_root(tests_root); }
  } programs_root{tests_root};
  support::set_plugin_root("");

  auto page = make_page();
  EXPECT_EQ(page->adapter_combo->count(), 1);
  EXPECT_NE(page->no_plugin_label, nullptr);
  EXPECT_TRUE(page->discovery_errors().empty());
  PowerMeterRegistry meters;
  EXPECT_TRUE(meters.discover_entry_points().empty());
  EXPECT_TRUE(meters.discovery_errors().empty());
  integrations::AdapterRegistry accessories(false);
  EXPECT_TRUE(accessories.discover_plugins().empty());
  EXPECT_TRUE(accessories.discovery_errors().empty());

  support::set_plugin_root(tests_root);
  EXPECT_EQ(make_page()->adapter_combo->count(), 3);
}

TEST_F(SafetyPageTest, ThePollIntervalIsAThirdOfTheWatchdogTimeOutWithinBounds) {
  auto page = make_page();
  EXPECT_EQ(page->poll_interval_ms(), 333);
  const std::pair<int, int> cases[] = {{100, 100},  {300, 100},   {1000, 333},
                                       {2999, 999}, {3000, 1000}, {60000, 1000}};
  for (const auto& [timeout, interval] : cases) {
    page->watchdog_timeout_spin->setValue(timeout);
    (void)page->make_before_start(dosed_run());
    EXPECT_EQ(page->poll_interval_ms(), interval) << timeout;
    page->begin_runtime();
    EXPECT_EQ(page->poll_timer->interval(), interval) << timeout;
    page->request_stop_runtime();
  }
  settle(*page);
}

// ---- Supervision against the test controller ----

TEST_F(SafetyPageTest, TheArmFollowsTheDoorAndTheAdapterChoice) {
  auto page = make_page();
  page->interlock_check->setChecked(true);
  // Required but nothing read yet, or no adapter chosen.
  EXPECT_EQ(page->preview_preflight(dosed_run()).violations,
            (std::vector<std::string>{"项目要求真实安全联锁，但尚无真实适配器状态"}));
  expect_error<RuntimeError>([&] { page->make_before_start(dosed_run())(); },
                             "项目要求真实安全联锁，但未选择适配器");

  require_test_interlock(*page);
  ASSERT_TRUE(page->cached_interlock_status());
  EXPECT_EQ(page->hardware_status_label->text(),
            QStringLiteral("test-interlock-1 · 门盖闭合 · 急停已复位 · 看门狗健康 · 看门狗未Arm"));
  EXPECT_TRUE(page->preview_preflight(dosed_run()).accepted());
  const SafetyPreflight armed = page->make_before_start(dosed_run())();
  EXPECT_TRUE(armed.accepted());
  EXPECT_EQ(armed.estimate.cycle_us, 100'000);
  EXPECT_EQ(controller_count("connects"), 1);  // the read's connection is kept for the run
  page->stop_for_worker();

  // The door opens: the cached sample still says closed, but the arm reads the hardware again.
  interlock_controller().setProperty("door_closed", false);
  EXPECT_TRUE(page->preview_preflight(dosed_run()).accepted());
  expect_error([&] { page->make_before_start(dosed_run())(); }, "门盖/光路联锁未闭合");
  QTest::mouseClick(page->refresh_status_btn, Qt::LeftButton);
  settle(*page);
  EXPECT_EQ(page->preview_preflight(dosed_run()).violations,
            (std::vector<std::string>{"门盖/光路联锁未闭合"}));

  // A controller that answers with old samples is refused as stale (max(1000, 2 x 1000) ms).
  interlock_controller().setProperty("door_closed", true);
  interlock_controller().setProperty("status_age_ms", 2500);
  QTest::mouseClick(page->refresh_status_btn, Qt::LeftButton);
  settle(*page);
  const std::string stale =
      "安全联锁状态已过期（不是最近 2000 ms 内读取的）：请在“安全限制”页点击“连接并读取真实状态”"
      "重新读取后再启动";
  EXPECT_EQ(page->preview_preflight(dosed_run()).violations, (std::vector<std::string>{stale}));
  expect_error([&] { page->make_before_start(dosed_run())(); }, stale);
  EXPECT_FALSE(page->runtime_active());
}

TEST_F(SafetyPageTest, ASimulatedAdapterNeverSatisfiesTheRequirement) {
  auto page = make_page();
  select_adapter(*page, SIM_KEY);
  page->interlock_check->setChecked(true);
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("安全硬件读取失败"));
  QTest::mouseClick(page->refresh_status_btn, Qt::LeftButton);
  settle(*page);
  EXPECT_EQ(prompts.records().back().text, QStringLiteral("模拟适配器不能满足真实安全联锁要求"));
  EXPECT_EQ(page->hardware_status_label->text(),
            QStringLiteral("读取失败：模拟适配器不能满足真实安全联锁要求"));
  EXPECT_FALSE(page->cached_interlock_status());
  EXPECT_TRUE(page->refresh_status_btn->isEnabled());
  expect_error<RuntimeError>([&] { page->make_before_start(dosed_run())(); },
                             "模拟适配器不能满足真实安全联锁要求");
}

TEST_F(SafetyPageTest, AFailedStatusReadIsShownAndForgetsTheCachedStatus) {
  auto page = make_page();
  require_test_interlock(*page);
  ASSERT_TRUE(page->cached_interlock_status());
  interlock_controller().setProperty("failure", QStringLiteral("控制器无响应"));
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::WARNING, QStringLiteral("安全硬件读取失败"));
  QTest::mouseClick(page->refresh_status_btn, Qt::LeftButton);
  EXPECT_EQ(page->hardware_status_label->text(), QStringLiteral("正在连接并读取真实安全硬件…"));
  EXPECT_FALSE(page->refresh_status_btn->isEnabled());
  page->refresh_status();  // a second read while one is in flight is not queued
  settle(*page);
  EXPECT_EQ(prompts.records().size(), 1u);
  EXPECT_EQ(page->hardware_status_label->text(), QStringLiteral("读取失败：控制器无响应"));
  EXPECT_FALSE(page->cached_interlock_status());
}

// Each stop condition a poll finds ends polling once, with the condition as the reason; the
// hardware line shows the status the poll read (the last one when the adapter failed), then the
// watchdog the stop disarmed.
TEST_F(SafetyPageTest, AStopConditionEndsPollingOnceAndKeepsTheSupervisorStarted) {
  struct Case {
    const char* property;
    QVariant value;
    const char* reason;
    // The hardware line once the poll found the condition, and after the stop.
    const char* polled;
    const char* stopped;
  };
  const Case cases[] = {
      {"door_closed", false, "运行中门盖/急停联锁变为不安全状态",
       "门盖打开 · 急停已复位 · 看门狗健康 · 看门狗已Arm",
       "门盖打开 · 急停已复位 · 看门狗健康 · 看门狗未Arm"},
      {"emergency_stop_clear", false, "运行中门盖/急停联锁变为不安全状态",
       "门盖闭合 · 急停触发 · 看门狗健康 · 看门狗已Arm",
       "门盖闭合 · 急停触发 · 看门狗健康 · 看门狗未Arm"},
      // The unhealthy watchdog has tripped.
      {"watchdog_healthy", false, "运行中真实硬件看门狗失效",
       "门盖闭合 · 急停已复位 · 看门狗异常 · 看门狗未Arm",
       "门盖闭合 · 急停已复位 · 看门狗异常 · 看门狗未Arm"},
      // The adapter failed: the last status it gave is the one shown.
      {"failure", QStringLiteral("USB 断开"), "USB 断开",
       "门盖闭合 · 急停已复位 · 看门狗健康 · 看门狗已Arm",
       "门盖闭合 · 急停已复位 · 看门狗健康 · 看门狗未Arm"},
  };
  const QString adapter = QStringLiteral("test-interlock-1 · ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    reset_interlock_controller();
    auto page = make_page();
    require_test_interlock(*page, /*watchdog=*/true);
    page->make_before_start(dosed_run())();
    EXPECT_EQ(controller_count("arms"), 1);
    EXPECT_EQ(controller_count("last_timeout_ms"), 1000);
    page->begin_runtime();
    poll_once(*page);
    EXPECT_EQ(controller_count("feeds"), 1);
    EXPECT_TRUE(page->runtime_active());

    QSignalSpy stops(page.get(), &SafetyLimitsTab::emergency_stop_requested);
    interlock_controller().setProperty(c.property, c.value);
    poll_once(*page);
    poll_once(*page);  // polling has ended: no second poll, no second request
    ASSERT_EQ(stops.count(), 1);
    EXPECT_EQ(stops.front().front().toString(), QString::fromUtf8(c.reason));
    EXPECT_FALSE(page->runtime_active());
    EXPECT_FALSE(page->poll_timer->isActive());
    EXPECT_EQ(page->supervision_status_label->text(),
              QStringLiteral("SAFETY STOP：") + QString::fromUtf8(c.reason));
    EXPECT_EQ(page->hardware_status_label->text().toStdString(),
              (adapter + QString::fromUtf8(c.polled)).toStdString());
    // The board is not yet known to be stopped: the run stays supervised and its dose is kept.
    EXPECT_TRUE(page->supervision_on());
    // The supervisor still counts that run's light: edits that would price it otherwise wait.
    EXPECT_TRUE(page->runtime_accrues_dose());
    EXPECT_FALSE(page->reset_dose_btn->isEnabled());
    const double dose = page->cumulative_dose_mj_mm2();
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::WARNING, QStringLiteral("重置累计剂量"));
      page->_on_reset_dose_clicked();
    }
    EXPECT_EQ(page->cumulative_dose_mj_mm2(), dose);

    interlock_controller().setProperty("failure", QString());
    page->request_stop_runtime();
    settle(*page);
    EXPECT_EQ(controller_count("disarms"), 1);
    EXPECT_EQ(page->hardware_status_label->text().toStdString(),
              (adapter + QString::fromUtf8(c.stopped)).toStdString());
    if (std::string_view(c.property) == "door_closed")
      save_screenshot(*page, "safety_page_after_door_stop");
    // What ended the run stays said until the next start.
    EXPECT_EQ(page->supervision_status_label->text(),
              QStringLiteral("SAFETY STOP：") + QString::fromUtf8(c.reason) +
                  QStringLiteral(" · 已停止 · 累计剂量已冻结"));
    EXPECT_EQ(page->stop_reason(), QString::fromUtf8(c.reason));
  }
}

// The adapter was changed during the run (a project opened): what the old one read when the door
// stopped the run, and when its watchdog was disarmed, is neither shown nor taken as the status of
// the adapter chosen now.
TEST_F(SafetyPageTest, AStopConditionReadByAnAdapterNoLongerChosenIsNotShown) {
  auto page = make_page();
  require_test_interlock(*page, /*watchdog=*/true);
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  poll_once(*page);
  select_adapter(*page, SIM_KEY);
  const QString unread = QStringLiteral("尚未读取真实安全硬件状态");
  ASSERT_EQ(page->hardware_status_label->text(), unread);

  interlock_controller().setProperty("door_closed", false);
  poll_once(*page);
  EXPECT_FALSE(page->runtime_active());
  EXPECT_EQ(page->hardware_status_label->text(), unread);
  EXPECT_FALSE(page->cached_interlock_status());
  page->request_stop_runtime();
  settle(*page);
  EXPECT_EQ(controller_count("disarms"), 1);
  EXPECT_EQ(page->hardware_status_label->text(), unread);
  EXPECT_FALSE(page->cached_interlock_status());
}

TEST_F(SafetyPageTest, TwoQuickStopRequestsQueueOneSupervisorStop) {
  auto page = make_page();
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  // The bridge emits on the worker thread, and the page's own queued handler may run (ending
  // `settle`) before a later direct connection there has counted: count atomically, and wait
  // for the count.
  std::atomic<int> stops{0};
  QObject::connect(
      page->bridge, &gui::_SafetySignals::stop_ready, page->bridge, [&stops] { ++stops; },
      Qt::DirectConnection);
  page->request_stop_runtime();
  page->request_stop_runtime();
  settle(*page);
  EXPECT_TRUE(QTest::qWaitFor([&] { return stops.load() >= 1; }, kHangTimeoutMs));
  // Once that stop is back, the next request queues again.
  page->request_stop_runtime();
  settle(*page);
  EXPECT_TRUE(QTest::qWaitFor([&] { return stops.load() >= 2; }, kHangTimeoutMs));
  EXPECT_EQ(stops.load(), 2);
}

TEST_F(SafetyPageTest, PauseAndResumeCarryTheDoseIntoTheNextArm) {
  auto page = make_page();
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  poll_once(*page);
  const double polled = page->cumulative_dose_mj_mm2();
  EXPECT_GT(polled, 0.0);
  EXPECT_EQ(page->dose_label->text(), QString::fromStdString(support::format("%g", polled)) +
                                          QStringLiteral(" mJ/mm²（软件估算）"));

  page->request_stop_runtime();  // the pause
  settle(*page);
  const double paused = page->cumulative_dose_mj_mm2();
  EXPECT_GE(paused, polled);

  // The resume arms from the frozen dose, and the estimate only grows from there.
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  const double stopped = page->stop_for_worker();
  EXPECT_GT(stopped, paused);
  // The worker's stop leaves the page to the next poll or stop result.
  EXPECT_TRUE(page->runtime_active());
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), paused);
  poll_once(*page);
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), stopped);
  page->request_stop_runtime();
  settle(*page);
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), stopped);

  // A reset answered No changes nothing; Yes clears it.
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::No);
  prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
  QTest::mouseClick(page->reset_dose_btn, Qt::LeftButton);
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), stopped);
  QTest::mouseClick(page->reset_dose_btn, Qt::LeftButton);
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), 0.0);
  EXPECT_EQ(page->dose_label->text(), QStringLiteral("0 mJ/mm²（软件估算）"));
}

// A reset right after a stop request comes before that stop's figure reaches the page: the figure
// that ran before the reset does not bring the old dose back, here or into the next run.
TEST_F(SafetyPageTest, AResetWaitsForTheStopResultStillOnItsWay) {
  auto page = make_page();
  // A pass long enough that only its first frame begins while the test runs, however slowly.
  SafetyRunEstimate run = dosed_run();
  run.cycle_us = 600'000'000;
  page->make_before_start(run)();
  page->begin_runtime();
  poll_once(*page);
  ASSERT_GT(page->cumulative_dose_mj_mm2(), 0.0);
  page->request_stop_runtime();
  ASSERT_TRUE(page->stop_in_flight());
  // Supervision is over here, but the stop's figure is not in yet: a reset now would be
  // overwritten by it, so the button waits, and a reset asked for all the same is refused.
  EXPECT_FALSE(page->supervision_on());
  EXPECT_FALSE(page->reset_dose_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("重置累计剂量"));
    page->_on_reset_dose_clicked();
  }
  settle(*page);
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), 1.0);
  EXPECT_TRUE(page->reset_dose_btn->isEnabled());
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("重置累计剂量"), QMessageBox::Yes);
    page->_on_reset_dose_clicked();
  }
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), 0.0);
  EXPECT_EQ(page->dose_label->text(), QStringLiteral("0 mJ/mm²（软件估算）"));
  page->make_before_start(run)();
  EXPECT_EQ(page->stop_for_worker(), 1.0);  // one pass begun, from zero
}

TEST_F(SafetyPageTest, WithEveryLimitOffARunIsArmedAndPolledWithoutTheAdapter) {
  auto page = make_page();
  require_test_interlock(*page);
  page->make_before_start(dosed_run())();
  page->request_stop_runtime();
  settle(*page);
  EXPECT_EQ(controller_count("disconnects"), 0);
  const auto status = page->cached_interlock_status();

  page->interlock_check->setChecked(false);
  ASSERT_FALSE(page->get_limits().enabled());
  const SafetyPreflight preflight = page->make_before_start(dosed_run())();
  EXPECT_EQ(preflight.warnings, (std::vector<std::string>{"未启用真实门盖联锁或硬件看门狗要求"}));
  EXPECT_EQ(controller_count("disconnects"), 1);  // the installed adapter was removed
  page->begin_runtime();
  poll_once(*page);
  EXPECT_TRUE(page->runtime_active());
  EXPECT_GT(page->cumulative_dose_mj_mm2(), 0.0);
  ASSERT_TRUE(page->cached_interlock_status());  // a poll without a status keeps the last one
  EXPECT_EQ(page->cached_interlock_status()->monotonic_ns, status->monotonic_ns);

  // A run without a cycle dose polls the carried dose alone.
  page->request_stop_runtime();
  settle(*page);
  const double carried = page->cumulative_dose_mj_mm2();
  SafetyRunEstimate undosed = dosed_run();
  undosed.cycle_dose_mj_mm2.reset();
  page->make_before_start(undosed)();
  page->begin_runtime();
  poll_once(*page);
  EXPECT_EQ(page->cumulative_dose_mj_mm2(), carried);
  page->request_stop_runtime();
  settle(*page);
}

TEST_F(SafetyPageTest, AfterShutdownNothingReachesTheSupervisor) {
  auto page = make_page();
  require_test_interlock(*page, /*watchdog=*/true);
  const gui::BeforeStart early = page->make_before_start(dosed_run());
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  poll_once(*page);
  const double dose = page->cumulative_dose_mj_mm2();

  page->shutdown();
  EXPECT_FALSE(page->runtime_active());
  EXPECT_EQ(controller_count("disarms"), 1);  // the shutdown stopped, then disconnected
  EXPECT_EQ(controller_count("disconnects"), 1);
  expect_error<RuntimeError>(early, "安全监督队列已经关闭");
  expect_error<RuntimeError>([&] { page->make_before_start(dosed_run())(); },
                             "安全监督队列已经关闭");
  EXPECT_EQ(page->stop_for_worker(), dose);
  page->begin_runtime();
  page->_on_poll_tick();
  page->request_stop_runtime();
  page->refresh_status();
  EXPECT_FALSE(page->poll_in_flight() || page->stop_in_flight() || page->status_read_in_flight());
  page->shutdown();
}

// The device worker takes the queue while the GUI thread shuts the page down: the callback either
// arms before the queue closes (and the shutdown's stop follows it) or fails as closed, never
// anything else, and ThreadSanitizer sees no unordered access.
TEST_F(SafetyPageTest, ABeforeStartCallbackRacingTheShutdownFailsAsClosed) {
  for (int round = 0; round < 20; ++round) {
    auto page = make_page();
    const gui::BeforeStart arm = page->make_before_start(dosed_run());
    std::string outcome;
    std::thread device_worker([&] {
      try {
        arm();
        outcome = "armed";
      } catch (const Error& e) {
        outcome = e.what();
      }
      (void)page->stop_for_worker();
    });
    page->shutdown();
    device_worker.join();
    EXPECT_TRUE(outcome == "armed" || outcome == "安全监督队列已经关闭") << outcome;
  }
}

TEST_F(SafetyPageTest, ALateResultNeverReachesADestroyedPage) {
  auto page = make_page();
  select_adapter(*page, REAL_KEY);
  page->refresh_status();
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  page->_on_poll_tick();
  page->request_stop_runtime();
  page.reset();  // waits for the jobs; their queued results are dropped with the page
  QCoreApplication::processEvents();
  EXPECT_EQ(controller_count("disconnects"), 1);
}

TEST_F(SafetyPageTest, TheStatusOfTheTestControllerIsShown) {
  auto page = make_page();
  page->limit_rows[0].enabled->setChecked(true);
  page->limit_rows[2].enabled->setChecked(true);
  require_test_interlock(*page, /*watchdog=*/true);
  page->make_before_start(dosed_run())();
  page->begin_runtime();
  poll_once(*page);
  EXPECT_EQ(page->hardware_status_label->text(),
            QStringLiteral("test-interlock-1 · 门盖闭合 · 急停已复位 · 看门狗健康 · 看门狗已Arm"));
  save_screenshot(*page, "safety_page_test_adapter_running");
  page->request_stop_runtime();
  settle(*page);
}

}  // namespace
}  // namespace dlpc900::testing
