// Gates of the device and sequence pages in front of light, through the real window on the test's
// virtual DLPC900: Start of resident content without a safety plan, or under a light level or a
// calibration that changed since the run, a start under a light armed above what the accessory page
// now shows, a dose priced at the LED currents the board runs (and no longer once they may have
// changed out of sight) and with every LED a row lights, an optics edit under a priced run, the
// internal test pattern and the VIDEO mode under limits, the device read-back after a failed block
// load, and the single-frame upload under temporal PWM.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStringList>
#include <QtTest/QTest>
#include <functional>
#include <string>
#include <thread>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "safety_interlock_support.hpp"
#include "sequence_run_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_DMD_BLOCK_LOAD = 0x1A40;

using RunGatesTest = DeviceWindowTest;

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files that share one translation unit.
namespace device_run_gates_test {

// Arms the accessory page's simulated light at `percent`, coordinated with the DMD; a light armed
// before is stopped first, as the page asks.
void arm_light(gui::IntegrationTab& page, double percent) {
  QSignalSpy events(&page, &gui::IntegrationTab::coordination_event);
  if (page.state() != integrations::CoordinationState::IDLE) {
    QTest::mouseClick(page.stop_btn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.count() == 1; }, kHangTimeoutMs));
  }
  page.light_enabled_check->setChecked(true);
  page.light_intensity_spin->setValue(percent);
  page.auto_check->setChecked(true);
  const int before = static_cast<int>(events.count());
  QTest::mouseClick(page.prepare_btn, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return events.count() > before; }, kHangTimeoutMs));
  ASSERT_EQ(page.state(), integrations::CoordinationState::ARMED);
}

// The light adapter's status as the coordinator last settled it.
integrations::IntegrationStatus light_status(const gui::IntegrationTab& page) {
  for (const integrations::IntegrationStatus& status : page.coordinator()->snapshot().statuses)
    if (status.kind == integrations::AdapterKind::LIGHT) return status;
  ADD_FAILURE() << "no light adapter";
  return {};
}

// Answers a box with OK and notes the page it was shown over.
ScriptedPrompts::Answerer noting_page(gui::MainWindow& window, QWidget*& shown_over) {
  return [&window, &shown_over](const gui::PromptRequest&) {
    shown_over = window.tabs->currentWidget();
    return gui::PromptAnswer{};
  };
}

}  // namespace device_run_gates_test

using device_run_gates_test::arm_light;
using device_run_gates_test::light_status;
using device_run_gates_test::noting_page;

// A window whose optics hold verified 1-bit profiles measured at LED current 128, under a cycle
// dose limit of 0.15 mJ/mm². The two-frame sequence (20 and 30 ms, blue) is priced at 0.1 mJ/mm²
// by a blue profile of 2 mW/mm² at gray 255.
class LightPricingTest : public DeviceWindowTest {
 protected:
  static domain::OpticalCalibration profile(const char* id, const char* led, double full) {
    domain::OpticalCalibration profile;
    profile.calibration_id = id;
    profile.name = id;
    profile.led_channel = led;
    profile.led_current_code = 128;
    profile.bit_depth = 1;
    profile.points = {{0, 0.0}, {255, full}};
    profile.verified = true;
    return profile;
  }

  gui::MainWindow& limited_window() {
    gui::MainWindow& window = open_window();
    refresh(window);
    window.show();
    set_profiles(window, {profile("blue", "BLUE", 2.0)});
    window.safety->set_project_state(
        support::Map{{"limits", support::Map{{"max_cycle_dose_mj_mm2", 0.15}}}});
    fill_two_frame_sequence(window);
    return window;
  }

  static void set_profiles(gui::MainWindow& window,
                           const std::vector<domain::OpticalCalibration>& profiles) {
    window.optics->set_calibrations(profiles, QStringLiteral("blue"));
    emit window.optics->calibrations_changed(window.optics->get_calibrations(),
                                             QStringLiteral("blue"));
  }

  // The device page's LED apply with every current at `current` and the given LEDs enabled.
  static void apply_leds(gui::MainWindow& window, int current, LEDChannel enabled) {
    for (QSlider* slider : {window.led_r_slider, window.led_g_slider, window.led_b_slider})
      slider->setValue(current);
    window.led_r_chk->setChecked((enabled & LEDChannel::RED) == LEDChannel::RED);
    window.led_g_chk->setChecked((enabled & LEDChannel::GREEN) == LEDChannel::GREEN);
    window.led_b_chk->setChecked((enabled & LEDChannel::BLUE) == LEDChannel::BLUE);
    QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
    drain(window);
  }

  // Clicks the run button of a run the gate refuses; the gate's text, with the board untouched.
  QString refused_run(gui::MainWindow& window) {
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    QWidget* shown_over = nullptr;
    prompts.expect(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"),
                   noting_page(window, shown_over));
    QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
    drain(window);
    EXPECT_FALSE(window._otf_future);
    EXPECT_TRUE(board.board->command_log().empty());
    // The refusal is read on the page whose limits refused the run.
    if (!prompts.records().empty()) {
      EXPECT_EQ(shown_over, window.safety);
    }
    return prompts.records().empty() ? QString() : prompts.records()[0].text;
  }

  static QString dose_line(gui::MainWindow& window) {
    return window.sequence->optical_label->text();
  }

  const QString uncalibrated_ =
      QStringLiteral("运行未开始：\n• 已启用剂量限制，但当前序列没有匹配且已验收的实测光学校准");
};

TEST_F(RunGatesTest, StartWithLimitsButNoResidentEstimateSendsNothingAndShowsTheSafetyPage) {
  set_display_state(*board.board, *board.display, 1, Sequencer::STOPPED);  // PRE STORED
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  window._navigate_to_page(QStringLiteral("sequence"));
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  ASSERT_FALSE(window._resident_safety_estimate);
  ASSERT_TRUE(window.start_btn->isEnabled());

  // Any limit on: a start with nothing to judge it by is refused.
  window.safety->limit_rows[0].enabled->setChecked(true);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    QWidget* shown_over = nullptr;
    prompts.expect(PromptKind::WARNING, QStringLiteral("缺少安全运行计划"),
                   noting_page(window, shown_over));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(shown_over, window.safety);
    EXPECT_EQ(
        prompts.records()[0].text,
        QStringLiteral("当前驻留图案没有可验证的安全估算。请重新编译、上传并运行 OTF 序列。"));
  }
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window.safety->runtime_active());
  save_screenshot(window, "start_refused_without_safety_plan");

  // With every limit off the same Start goes through, unsupervised.
  window.safety->limit_rows[0].enabled->setChecked(false);
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_FALSE(window.safety->runtime_active());
}

// While another device job holds the board, a resident Start, a Pre-Stored run and a Pre-Stored
// preview are each refused before anything changes: no session question, and the resident
// sequence stays startable with its safety plan. Once the job is done the Start goes out.
TEST_F(RunGatesTest, AStartRefusedWhileTheBoardIsBusyLeavesTheResidentSequenceAsItWas) {
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);  // ON THE FLY
  gui::MainWindow& window = open_window();
  refresh(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  window.burn->set_prestored_catalog(
      PreStoredCatalog({.patterns = {PreStoredPattern({.image_index = 3, .name = "grid"})}}));
  const SafetyEstimateBasis resident{.rows = {PatternLUTEntry({.exposure_us = 20000})},
                                     .repeat = true};
  window._resident_safety_estimate = resident;
  window._otf_reload_required = false;
  // Without a session every start would ask first.
  window._session_recording_policy.auto_manage_sequence_session = false;
  window._session_recording_policy.auto_start_session_on_run = false;
  window._session_recording_policy.prompt_without_session = true;

  struct Ask {
    const char* name;
    std::function<void(gui::MainWindow&)> start;
  };
  const Ask asks[] = {
      {"resident Start", [](gui::MainWindow& w) { w._on_pattern_start(); }},
      {"Pre-Stored run",
       [](gui::MainWindow& w) {
         emit w.burn->prestored_sequence_requested(
             {PreStoredPattern({.image_index = 3, .name = "grid"})}, true);
       }},
      {"Pre-Stored preview", [](gui::MainWindow& w) { w._on_prestored_preview_requested(3); }},
  };
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.name);
    std::promise<void> gate = block_worker(window);
    window._on_read_dmd_block_load();
    ASSERT_TRUE(window._is_device_busy());
    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::INFORMATION, QStringLiteral("设备任务正在执行"));
      ask.start(window);
    }
    gate.set_value();
    drain(window);
    const Strings sent = take_command_trace(*board.board, false);
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const std::string& c) {
      return c.starts_with("w");
    })) << ::testing::PrintToString(sent);
    EXPECT_FALSE(window._session_recorder->active());
    EXPECT_TRUE(window._resident_safety_estimate.has_value());
    EXPECT_FALSE(window._otf_reload_required);
  }
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("尚未开始实验 Session"), QMessageBox::No);
    EXPECT_TRUE(window._on_pattern_start());
    drain(window);
  }
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
}

// The resident frames and rows are those that went out, but the coordinated light may have been
// raised since: every way of starting them again is judged with the level in force at that start,
// as a fresh run would be, and a refusal starts neither the board nor the light.
TEST_F(RunGatesTest, AResidentStartIsJudgedWithTheLightLevelInForceWhateverAsksForIt) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  fill_two_frame_sequence(window);
  click_run_sequence(window);  // the light is off
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  window._session_recorder->start();
  gui::IntegrationTab& accessories = *window.integrations;
  arm_light(accessories, 90.0);
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_external_light_percent", 50.0}}}});

  const auto remote_start = [&] {
    auto request = std::make_shared<const RemoteCommandRequest>(
        RemoteCommandRequest{.request_id = "r",
                             .command = RemoteCommand::SEQUENCE_START,
                             .client_address = "127.0.0.1"});
    std::thread([&] { emit window.remote_control->command_requested(request); }).join();
  };
  const auto rule_start = [&] {
    emit window.closed_loop->decision_emitted(
        std::make_shared<const domain::ClosedLoopDecision>(domain::ClosedLoopDecision{
            .rule_id = "r1",
            .rule_name = "Rise",
            .action = domain::ClosedLoopAction::START_RESIDENT_SEQUENCE,
            .event = domain::ClosedLoopEvent(domain::ClosedLoopSource::DAQ, "daq1:ai0", 2.5, 10),
            .activation_count = 1}),
        true);
  };
  struct Starter {
    const char* name;
    std::function<void()> ask;
  };
  const Starter starters[] = {
      {"start button", [&] { QTest::mouseClick(window.start_btn, Qt::LeftButton); }},
      {"run menu", [&] { window.start_pattern_action->trigger(); }},
      {"remote start", remote_start},
      {"closed-loop rule", rule_start},
  };
  const auto expect_refused = [&](const std::function<void()>& ask, Sequencer sequencer) {
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    ask();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !prompts.records().empty(); }, kHangTimeoutMs));
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("运行未开始：\n• 外部光源峰值 90% 超过限制 50%"));
    EXPECT_TRUE(board.board->command_log().empty());
    EXPECT_EQ(board.display->state().sequencer, sequencer);
    EXPECT_EQ(accessories.state(), integrations::CoordinationState::ARMED);
    EXPECT_FALSE(window.safety->runtime_active());
  };
  for (const Starter& starter : starters) {
    SCOPED_TRACE(starter.name);
    expect_refused(starter.ask, Sequencer::STOPPED);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  }

  // At 40 % the same Start goes through and starts the light with the board.
  arm_light(accessories, 40.0);
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return accessories.state() == integrations::CoordinationState::RUNNING; },
      kHangTimeoutMs));

  // Raised again during a pause, the light keeps the sequence paused: Continue is refused too.
  QTest::mouseClick(window.pause_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::PAUSED);
  arm_light(accessories, 90.0);
  {
    SCOPED_TRACE("continue");
    expect_refused([&] { QTest::mouseClick(window.pause_btn, Qt::LeftButton); }, Sequencer::PAUSED);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::PAUSED);
}

// An armed light starts at the level it was prepared with: lowering the page's intensity or
// unticking the light afterwards re-arms nothing. A fresh run and a resident Start are both judged
// with the armed level, so neither starts the board or the light past the limit.
TEST_F(RunGatesTest, AStartIsJudgedWithTheLevelTheLightWasArmedWith) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  fill_two_frame_sequence(window);
  click_run_sequence(window);  // the light is off
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  window._session_recorder->start();
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_external_light_percent", 50.0}}}});
  gui::IntegrationTab& accessories = *window.integrations;

  struct Change {
    const char* name;
    bool camera_too;
    std::function<void()> after_arming;
  };
  const Change changes[] = {
      {"intensity lowered", false, [&] { accessories.light_intensity_spin->setValue(40.0); }},
      // The camera keeps the coordinated start going, and that start starts every armed kind.
      {"light unticked", true, [&] { accessories.light_enabled_check->setChecked(false); }},
  };
  struct Starter {
    const char* name;
    std::function<void()> ask;
  };
  const Starter starters[] = {
      {"fresh run", [&] { QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton); }},
      {"resident start", [&] { QTest::mouseClick(window.start_btn, Qt::LeftButton); }},
  };
  for (const Change& change : changes) {
    for (const Starter& starter : starters) {
      SCOPED_TRACE(std::string(change.name) + ", " + starter.name);
      accessories.camera_enabled_check->setChecked(change.camera_too);
      arm_light(accessories, 90.0);
      change.after_arming();
      board.board->clear_command_log();
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
      starter.ask();
      drain(window);
      QStringList boxes;
      for (const PromptRecord& record : prompts.records()) boxes << record.text;
      EXPECT_EQ(boxes,
                QStringList{QStringLiteral("运行未开始：\n• 外部光源峰值 90% 超过限制 50%")});
      EXPECT_TRUE(board.board->command_log().empty());
      EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
      EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
      EXPECT_EQ(accessories.state(), integrations::CoordinationState::ARMED);
      EXPECT_EQ(light_status(accessories).state, integrations::AdapterState::ARMED);
    }
  }

  // Armed and shown at the same 40 %, the Start goes through and lights the sample at that level.
  accessories.camera_enabled_check->setChecked(false);
  arm_light(accessories, 40.0);
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return accessories.state() == integrations::CoordinationState::RUNNING; },
      kHangTimeoutMs));
  const integrations::IntegrationStatus light = light_status(accessories);
  EXPECT_EQ(light.state, integrations::AdapterState::RUNNING);
  EXPECT_EQ(light.details.get("intensity_percent", {}), support::Value(40.0));
}

// A resident start prices the dose of the frames that went out with the calibration in force at
// that start: switching to a stronger profile refuses it, whatever the editor was changed to since.
TEST_F(RunGatesTest, AResidentStartPricesTheFramesThatWentOutWithTheCalibrationInForce) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  const auto blue_profile = [](const char* id, double full) {
    domain::OpticalCalibration profile;
    profile.calibration_id = id;
    profile.name = id;
    profile.bit_depth = 1;
    profile.points = {{0, 0.0}, {255, full}};
    profile.verified = true;
    return profile;
  };
  // Frames of 20 and 30 ms: a cycle dose of 0.1 mJ/mm² at 2 mW/mm², 1 at 20 mW/mm².
  window.optics->set_calibrations({blue_profile("weak", 2.0), blue_profile("strong", 20.0)},
                                  QStringLiteral("weak"));
  emit window.optics->calibrations_changed(window.optics->get_calibrations(),
                                           QStringLiteral("weak"));
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_cycle_dose_mj_mm2", 0.8}}}});
  // The board runs blue at 128, the current of both profiles.
  QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
  drain(window);
  fill_two_frame_sequence(window);
  click_run_sequence(window);
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);

  // The editor loses the first frame's ROI; the board still holds it (0.4 of the 1 mJ/mm²).
  window.editor->canvas->remove_roi(0);
  ASSERT_TRUE(window.editor->get_patterns()[0]->rois.empty());
  QComboBox* active = window.optics->default_combo;
  active->setCurrentIndex(active->findData(QStringLiteral("strong")));
  ASSERT_EQ(window._active_calibration_id, QStringLiteral("strong"));
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("运行未开始：\n• 单循环剂量 1 mJ/mm² 超过限制 0.8 mJ/mm²"));
  }
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);

  active->setCurrentIndex(active->findData(QStringLiteral("weak")));
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
}

// A profile prices the dose only at the LED current it was measured at, which the board must have
// been confirmed to run: before any LED apply and at 255 the run is refused, at 128 it runs. While
// it runs supervised under the dose limit the current cannot change; once stopped it can, and the
// resident Start is then priced at the new current.
TEST_F(LightPricingTest, ADoseHoldsOnlyAtTheLedCurrentTheBoardWasConfirmedToRun) {
  gui::MainWindow& window = limited_window();
  struct Stage {
    std::optional<int> current;  // applied before the run; nothing: no apply on this connection
    QString why;                 // what the dose line says of the blue LED
  };
  const std::vector<Stage> refused = {
      {std::nullopt, QStringLiteral("蓝 LED 电流未经设备确认，请先应用 LED 设置")},
      {255, QStringLiteral("蓝 LED 电流为 255，标定测于 128")},
  };
  for (const Stage& stage : refused) {
    SCOPED_TRACE(stage.current.value_or(-1));
    if (stage.current) apply_leds(window, *stage.current, LEDChannel::BLUE);
    EXPECT_TRUE(dose_line(window).endsWith(stage.why + QStringLiteral("。")))
        << dose_line(window).toStdString();
    EXPECT_EQ(refused_run(window), uncalibrated_);
  }
  EXPECT_EQ(board.display->state().led_current, (std::array<std::uint8_t, 3>{255, 255, 255}));
  window._navigate_to_page(QStringLiteral("sequence"));
  save_screenshot(*window.sequence->optical_label->parentWidget(),
                  "dose_line_at_another_led_current");

  apply_leds(window, 128, LEDChannel::BLUE);
  EXPECT_EQ(board.display->state().led_current, (std::array<std::uint8_t, 3>{128, 128, 128}));
  EXPECT_EQ(dose_line(window),
            QStringLiteral("光学预估：2 个 ROI·帧，单次曝光剂量 0.04–0.06 mJ/mm²。"));
  click_run_sequence(window);
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  ASSERT_TRUE(window.safety->runtime_active());

  // The supervisor accrues 0.1 mJ/mm² a cycle, true only at 128: the change is refused.
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("运行中不能更改 LED 电流"));
    window._navigate_to_page(QStringLiteral("device"));
    window.led_b_slider->setValue(255);
    QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
    drain(window);
  }
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(board.display->state().led_current, (std::array<std::uint8_t, 3>{128, 128, 128}));
  EXPECT_TRUE(window.safety->runtime_active());
  save_screenshot(*window.led_apply_btn->parentWidget(), "led_change_refused_while_supervised");

  QTest::mouseClick(window.stop_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  apply_leds(window, 255, LEDChannel::BLUE);
  EXPECT_EQ(board.display->state().led_current, (std::array<std::uint8_t, 3>{255, 255, 255}));
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text, uncalibrated_);
  }
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);

  // Standby invites switching the board off, which resets its currents: from its start the dose is
  // no longer priced. Its 123 s pass.
  const auto enter_standby = [&] {
    {
      ScriptedPrompts prompts;
      prompts.answer(PromptKind::QUESTION, QStringLiteral("进入 Standby"), QMessageBox::Yes);
      window._navigate_to_page(QStringLiteral("device"));
      QTest::mouseClick(window.enter_standby_btn, Qt::LeftButton);
      drain(window);
    }
    ASSERT_EQ(window._state_machine.state(), DeviceState::STANDBY);
    EXPECT_TRUE(dose_line(window).endsWith(refused[0].why + QStringLiteral("。")))
        << dose_line(window).toStdString();
    advance(123);
    window._update_power_controls();
    ASSERT_TRUE(window.return_normal_btn->isEnabled());
  };
  // 恢复 Normal reaches the board on a new connection and the window reads it afresh.
  const auto return_to_normal = [&] {
    const std::int64_t generation = window._otf_device_residency->connection_generation();
    board.board->clear_command_log();
    QTest::mouseClick(window.return_normal_btn, Qt::LeftButton);
    drain(window);
    EXPECT_EQ(take_command_trace(*board.board, false), Strings{"w0200 00"});
    EXPECT_EQ(window._state_machine.state(), DeviceState::CONNECTING);
    EXPECT_FALSE(window._standby_latched);
    EXPECT_GT(window._otf_device_residency->connection_generation(), generation);
    window._normal_recovery_timer->stop();
    window._resume_after_normal();
    drain(window);
  };
  // After each of these the board's currents are unknown until applied again: out of sight the
  // board may have been set to anything, and an apply it reports failed may have set some of its
  // currents already.
  struct Loss {
    const char* name;
    std::function<void()> happen;
  };
  const Loss losses[] = {
      {"switched off and on in Standby",
       [&] {
         enter_standby();
         board.board->unplug();
         board.board->replug();
         return_to_normal();
       }},
      {"恢复 Normal asked while the board is off",
       [&] {
         enter_standby();
         board.board->unplug();
         {
           ScriptedPrompts prompts;
           prompts.answer(PromptKind::WARNING, QStringLiteral("恢复 Normal 失败"));
           QTest::mouseClick(window.return_normal_btn, Qt::LeftButton);
           drain(window);
         }
         // The window let go of the dead handle; the latch stays for the next try.
         EXPECT_FALSE(window._connected);
         EXPECT_EQ(window.dmd, nullptr);
         EXPECT_EQ(window._state_machine.state(), DeviceState::STANDBY);
         EXPECT_TRUE(window._standby_latched);
         EXPECT_TRUE(window.return_normal_btn->isEnabled());
         board.board->replug();
         return_to_normal();
       }},
      {"reconnected",
       [&] {
         board.board->unplug();
         refresh(window);
         board.board->replug();
         refresh(window);
       }},
      {"an apply the board takes and then reports failed",
       [&] {
         board.board->inject_error_after(CMD_LED_CURRENT,
                                         hid::VirtualDlpc900::ERROR_INVALID_PARAMETER);
         ScriptedPrompts prompts;
         prompts.answer(PromptKind::WARNING, QStringLiteral("LED 设置失败"));
         apply_leds(window, 255, LEDChannel::BLUE);
         EXPECT_EQ(board.display->state().led_current,
                   (std::array<std::uint8_t, 3>{255, 255, 255}));
         refresh(window);
       }},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    apply_leds(window, 128, LEDChannel::BLUE);
    ASSERT_FALSE(dose_line(window).endsWith(refused[0].why + QStringLiteral("。")));
    loss.happen();
    ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_TRUE(dose_line(window).endsWith(refused[0].why + QStringLiteral("。")))
        << dose_line(window).toStdString();
    EXPECT_EQ(refused_run(window), uncalibrated_);
  }
}

// Without limits a run is supervised all the same, and one whose dose is priced adds it to the
// experiment's total, which a later run under a cumulative limit starts from: its LED current
// cannot change while it runs, or the total would count light at 128 that shines at 255. Switching
// LEDs on or off is taken, as the rows choose the LEDs they light and the figure counts each. A
// run without a priced dose accrues nothing, so its current may change as before.
// A profile measured with a light source the optics page does not list (the record takes any text)
// prices no LED: an edit of another of its fields keeps its source, so red rows stay unpriced and
// the dose limit still refuses the run.
TEST_F(LightPricingTest, ALightSourceTheOpticsListLacksStaysUnpricedAfterAnEdit) {
  gui::MainWindow& window = limited_window();
  for (const char* source : {"WHITE", "UV", "BLUE+GREEN"}) {
    SCOPED_TRACE(source);
    domain::OpticalCalibration measured = profile("blue", source, 2.0);
    measured.instrument = "Meter";
    measured.measured_at = "2026-10-01";
    set_profiles(window, {measured});
    window.sequence->set_entries(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .led_select = LEDChannel::RED}),
         PatternLUTEntry({.pattern_index = 1,
                          .exposure_us = 30000,
                          .dark_time_us = 1000,
                          .led_select = LEDChannel::RED})});
    apply_leds(window, 128, LEDChannel::RED);
    ASSERT_TRUE(dose_line(window).startsWith(QStringLiteral("光学剂量：没有可计算项目")))
        << dose_line(window).toStdString();
    EXPECT_EQ(refused_run(window), uncalibrated_);

    window.optics->profile_list->setCurrentRow(0);
    EXPECT_EQ(window.optics->channel_combo->currentData().toString(), QString::fromUtf8(source));
    window.optics->name_edit->setText(QStringLiteral("Renamed"));
    QTest::mouseClick(window.optics->save_btn, Qt::LeftButton);
    ASSERT_EQ(window.optics->get_calibrations()[0].name, "Renamed");
    EXPECT_EQ(window.optics->get_calibrations()[0].led_channel, source);
    EXPECT_TRUE(dose_line(window).startsWith(QStringLiteral("光学剂量：没有可计算项目")))
        << dose_line(window).toStdString();
    EXPECT_EQ(refused_run(window), uncalibrated_);
  }
}

TEST_F(LightPricingTest, WithoutLimitsAPricedRunKeepsTheLedCurrentItsDoseAccruesAt) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  fill_two_frame_sequence(window);
  domain::OpticalCalibration unverified = profile("blue", "BLUE", 2.0);
  unverified.verified = false;
  struct Case {
    const char* name;
    domain::OpticalCalibration blue;
    bool priced;
  };
  const Case cases[] = {
      {"not verified", unverified, false},
      {"priced", profile("blue", "BLUE", 2.0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_profiles(window, {c.blue});
    apply_leds(window, 128, LEDChannel::BLUE);
    click_run_sequence(window);
    ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
    ASSERT_TRUE(window.safety->runtime_active());
    window._navigate_to_page(QStringLiteral("device"));

    apply_leds(window, 128, LEDChannel::RED | LEDChannel::GREEN | LEDChannel::BLUE);
    EXPECT_EQ(board.display->state().led_enable, 0x07);

    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      if (c.priced) prompts.answer(PromptKind::WARNING, QStringLiteral("运行中不能更改 LED 电流"));
      window.led_b_slider->setValue(255);
      QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
      drain(window);
    }
    EXPECT_EQ(board.board->command_log().empty(), c.priced);
    EXPECT_EQ(board.display->state().led_current[2], c.priced ? 128 : 255);
    EXPECT_TRUE(window.safety->runtime_active());
    if (c.priced)
      save_screenshot(*window.led_apply_btn->parentWidget(), "led_change_refused_without_limits");

    QTest::mouseClick(window.stop_btn, Qt::LeftButton);
    drain(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.safety->stop_in_flight(); }, kHangTimeoutMs));
    // Only the priced run added to the total (from 0), at the 128 the board ran throughout.
    EXPECT_EQ(window.safety->cumulative_dose_mj_mm2() > 0.0, c.priced);
  }
}

// A supervised run adds its dose at the price it was armed with, which holds only with the
// calibrations that priced it: an optics edit that prices the running sequence otherwise is
// refused until the Stop and changes nothing; an edit that leaves that price alone is taken.
TEST_F(LightPricingTest, AnOpticsEditThatRepricesTheRunningSequenceWaitsForTheStop) {
  gui::MainWindow& window = limited_window();
  apply_leds(window, 128, LEDChannel::BLUE);
  gui::OpticalCalibrationTab& optics = *window.optics;
  const std::vector<domain::OpticalCalibration> before = optics.get_calibrations();
  const QString priced = dose_line(window);
  const auto save_full_light = [&](const char* irradiance) {
    optics.profile_list->setCurrentRow(0);
    optics.points_table->item(1, 1)->setText(QString::fromLatin1(irradiance));
    // A measured profile is saved only with the meter and the date it was measured with.
    optics.instrument_edit->setText(QStringLiteral("power meter"));
    optics.date_edit->setText(QStringLiteral("2026-12-01"));
    QTest::mouseClick(optics.save_btn, Qt::LeftButton);
  };

  // The run on its way to the board arms with the price it was judged at.
  {
    std::promise<void> release = block_worker(window);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::WARNING, QStringLiteral("运行中不能更改光学校准"));
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
    QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
    ASSERT_TRUE(window._otf_future);
    save_full_light("4.0");
    EXPECT_EQ(optics.get_calibrations(), before);
    release.set_value();
    drain_otf(window);
  }
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  ASSERT_TRUE(window.safety->runtime_accrues_dose());
  struct Edit {
    const char* name;
    std::function<void()> make;
    bool refused;
    const char* question = nullptr;  // answered Yes before anything else
  };
  const Edit edits[] = {
      {"255 point 2.0 -> 4.0 saved", [&] { save_full_light("4.0"); }, true},
      {"default profile unset", [&] { optics.default_combo->setCurrentIndex(0); }, true},
      {"profile deleted",
       [&] {
         optics.profile_list->setCurrentRow(0);
         QTest::mouseClick(optics.delete_btn, Qt::LeftButton);
       },
       true, "删除光学校准"},
      {"another profile added", [&] { QTest::mouseClick(optics.new_btn, Qt::LeftButton); }, false},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    window._navigate_to_page(QStringLiteral("optics"));
    {
      ScriptedPrompts prompts;
      if (edit.question)
        prompts.answer(PromptKind::QUESTION, QString::fromUtf8(edit.question), QMessageBox::Yes);
      if (edit.refused)
        prompts.answer(PromptKind::WARNING, QStringLiteral("运行中不能更改光学校准"));
      edit.make();
      if (edit.refused) {
        ASSERT_FALSE(prompts.records().empty());
        EXPECT_EQ(prompts.records().back().text,
                  QStringLiteral("安全监督正按启动时的光学校准把正在运行序列的剂量累计进实验剂量，"
                                 "此更改会改变该序列的剂量估算，因此未生效。请先停止序列，再更改"
                                 "光学校准。"));
      }
    }
    const std::vector<domain::OpticalCalibration> now = optics.get_calibrations();
    EXPECT_EQ(now == before, edit.refused);
    EXPECT_EQ(window._optical_calibrations, now);
    EXPECT_EQ(optics.get_active_id(), QStringLiteral("blue"));
    EXPECT_EQ(window._active_calibration_id, QStringLiteral("blue"));
    EXPECT_EQ(dose_line(window), priced);
    EXPECT_TRUE(window.safety->runtime_accrues_dose());
    if (&edit == &edits[0]) save_screenshot(window, "optics_edit_refused_while_a_priced_run_plays");
  }
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);

  const auto stop = [&] {
    QTest::mouseClick(window.stop_btn, Qt::LeftButton);
    drain(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.safety->stop_in_flight(); }, kHangTimeoutMs));
  };
  stop();

  // A Start of the resident sequence still on the worker arms with its price as well.
  {
    const std::vector<domain::OpticalCalibration> kept = optics.get_calibrations();
    std::promise<void> release = block_worker(window);
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("运行中不能更改光学校准"));
    QTest::mouseClick(window.start_btn, Qt::LeftButton);
    ASSERT_TRUE(window._action_future);
    save_full_light("4.0");
    EXPECT_EQ(optics.get_calibrations(), kept);
    EXPECT_EQ(window._optical_calibrations, kept);
    release.set_value();
    drain(window);
  }
  ASSERT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  stop();

  // Once stopped the edit is saved, and the sequence is priced at 0.2 mJ/mm² a cycle.
  save_full_light("4.0");
  EXPECT_EQ(window._optical_calibrations[0].points[1].irradiance_mw_mm2, 4.0);
  EXPECT_EQ(dose_line(window),
            QStringLiteral("光学预估：2 个 ROI·帧，单次曝光剂量 0.08–0.12 mJ/mm²。"));
  EXPECT_EQ(refused_run(window),
            QStringLiteral("运行未开始：\n• 单循环剂量 0.2 mJ/mm² 超过限制 0.15 mJ/mm²"));
}

// Rows that light red, green and blue put the light of all three on the sample: with only a blue
// profile the dose is unknown, with a profile for each it is their sum.
TEST_F(LightPricingTest, ARowIsPricedWithEveryLedItLights) {
  gui::MainWindow& window = limited_window();
  const LEDChannel rgb = LEDChannel::RED | LEDChannel::GREEN | LEDChannel::BLUE;
  apply_leds(window, 128, rgb);
  EXPECT_EQ(board.display->state().led_enable, 0x07);
  std::vector<PatternLUTEntry> rows = window.sequence->get_entries();
  const std::vector<PatternLUTEntry> blue_rows = rows;
  for (PatternLUTEntry& row : rows) {
    PatternLUTEntryFields fields = row.fields();
    fields.led_select = rgb;
    row = PatternLUTEntry(fields);
  }
  window.sequence->set_entries(rows);
  EXPECT_TRUE(dose_line(window).endsWith(QStringLiteral("红 LED 没有匹配且已实测的标定。")))
      << dose_line(window).toStdString();
  EXPECT_EQ(refused_run(window), uncalibrated_);

  // 2 + 1 + 0.5 mW/mm² for 50 ms.
  set_profiles(window, {profile("blue", "BLUE", 2.0), profile("red", "RED", 1.0),
                        profile("green", "GREEN", 0.5)});
  EXPECT_EQ(dose_line(window),
            QStringLiteral("光学预估：2 个 ROI·帧，单次曝光剂量 0.07–0.105 mJ/mm²。"));
  EXPECT_EQ(refused_run(window),
            QStringLiteral("运行未开始：\n• 单循环剂量 0.175 mJ/mm² 超过限制 0.15 mJ/mm²"));

  window.sequence->set_entries(blue_rows);
  click_run_sequence(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
}

// The test-pattern generator shows its pattern for as long as nothing replaces it: under any limit
// neither the pattern nor the generator as the Video source goes out; without limits both do.
TEST_F(RunGatesTest, AnInternalTestPatternIsRefusedWhileTheProjectHasLimits) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  window._navigate_to_page(QStringLiteral("device"));
  window.pattern_combo->setCurrentIndex(
      window.pattern_combo->findData(static_cast<int>(TestPattern::SOLID_FIELD)));
  window.input_source_combo->setCurrentIndex(
      window.input_source_combo->findData(static_cast<int>(InputSource::INTERNAL_TEST_PATTERN)));
  const QString title = QStringLiteral("安全限制不允许无限时长测试图案");
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_continuous_exposure_ms", 100.0},
                                           {"max_dmd_intensity_percent", 10.0}}}});
  for (QPushButton* button : {window.pattern_apply_btn, window.input_source_apply_btn}) {
    SCOPED_TRACE(button->objectName().toStdString());
    window._navigate_to_page(QStringLiteral("device"));
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    QWidget* shown_over = nullptr;
    prompts.expect(PromptKind::WARNING, title, noting_page(window, shown_over));
    QTest::mouseClick(button, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(shown_over, window.safety);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("内置测试图案会持续显示，当前没有可验证的结束时刻、镜面占空比和绝对"
                             "剂量。请暂时关闭项目安全限制，或改用带曝光/暗场参数的 OTF 序列。"));
    EXPECT_TRUE(board.board->command_log().empty());
    EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  }
  EXPECT_EQ(board.display->state().input_source & 0x07, 0);  // still the parallel port
  save_screenshot(window, "test_pattern_refused_under_limits");

  window.safety->set_project_state(support::Map{{"limits", support::Value()}});
  window._navigate_to_page(QStringLiteral("device"));
  board.board->clear_command_log();
  QTest::mouseClick(window.pattern_apply_btn, Qt::LeftButton);
  drain(window);
  EXPECT_EQ(board.display->state().input_source & 0x07, 1);
  const auto trace = take_command_trace(*board.board, false);
  EXPECT_NE(std::find(trace.begin(), trace.end(), "w1203 00"), trace.end())
      << ::testing::PrintToString(trace);
  EXPECT_EQ(status_message(window),
            QStringLiteral("内置测试图案 → SOLID_FIELD；输入源和图案均已回读确认"));
}

// VIDEO shows the source the board has selected. Under limits a switch to VIDEO whose source is
// the generator, left there by an earlier pattern, is refused and the mode stays; the external
// input is switched to as before.
TEST_F(RunGatesTest, UnderLimitsVideoModeIsRefusedWhenTheBoardsSourceIsTheGenerator) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  const auto select = [](QComboBox* combo, int value) {
    combo->setCurrentIndex(combo->findData(value));
  };
  const auto click = [&](QPushButton* button) {
    window._navigate_to_page(QStringLiteral("device"));
    QTest::mouseClick(button, Qt::LeftButton);
    drain(window);
  };
  struct Case {
    const char* name;
    QPushButton* shown_before;  // what put the board in VIDEO without limits
    bool refused;
  };
  const Case cases[] = {
      {"generator", window.pattern_apply_btn, true},
      {"external input", window.input_source_apply_btn, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.safety->set_project_state(support::Map{{"limits", support::Value()}});
    select(window.pattern_combo, static_cast<int>(TestPattern::SOLID_FIELD));
    select(window.input_source_combo, static_cast<int>(InputSource::PARALLEL_VIDEO));
    click(c.shown_before);
    ASSERT_EQ(board.display->state().display_mode, static_cast<int>(DisplayMode::VIDEO));
    select(window.mode_combo, static_cast<int>(DisplayMode::PATTERN_ON_THE_FLY));
    click(window.mode_apply_btn);
    ASSERT_EQ(board.display->state().display_mode,
              static_cast<int>(DisplayMode::PATTERN_ON_THE_FLY));
    window.safety->set_project_state(
        support::Map{{"limits", support::Map{{"max_continuous_exposure_ms", 10.0},
                                             {"max_dmd_intensity_percent", 10.0}}}});

    select(window.mode_combo, static_cast<int>(DisplayMode::VIDEO));
    board.board->clear_command_log();
    ScriptedPrompts prompts;
    QWidget* shown_over = nullptr;
    if (c.refused)
      prompts.expect(PromptKind::WARNING, QStringLiteral("安全限制不允许无限时长测试图案"),
                     noting_page(window, shown_over));
    click(window.mode_apply_btn);
    EXPECT_EQ(board.display->state().display_mode,
              static_cast<int>(c.refused ? DisplayMode::PATTERN_ON_THE_FLY : DisplayMode::VIDEO));
    EXPECT_EQ(window._observed_display_mode,
              c.refused ? DisplayMode::PATTERN_ON_THE_FLY : DisplayMode::VIDEO);
    // The audit trail says what happened to the switch.
    std::string outcome;
    for (const support::Map& record : window.collaboration->store()->read_recent_audit())
      if (record.at("action").as_text() == "切换显示模式") outcome = record.at("outcome").as_text();
    EXPECT_EQ(outcome, c.refused ? "rejected" : "accepted");
    if (c.refused) {
      ASSERT_EQ(prompts.records().size(), 1u);
      EXPECT_EQ(
          prompts.records()[0].text,
          QStringLiteral("设备的 Video 输入源是内置测试图案发生器，切换到 VIDEO 后会持续显示，"
                         "当前没有可验证的结束时刻、镜面占空比和绝对剂量。显示模式保持不变。"
                         "请暂时关闭项目安全限制，或先把 Video 输入源设为外部视频输入。"));
      // The refusal is read on the safety page, and the status line still says it.
      EXPECT_EQ(shown_over, window.safety);
      EXPECT_EQ(window.tabs->currentWidget(), window.safety);
      EXPECT_EQ(window.statusBar()->currentMessage(),
                QStringLiteral("显示模式未切换：Video 输入源为内置测试图案发生器"));
      EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
      // Only reads went out.
      for (const std::string& command : take_command_trace(*board.board, false))
        EXPECT_EQ(command.front(), 'r') << command;
      save_screenshot(window, "video_mode_refused_with_the_generator_under_limits");
    }
  }
}

TEST_F(RunGatesTest, AFailedBlockLoadApplyReplacesTheDeviceReadBackWithTheError) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.set_interface_level(gui::InterfaceLevel::EXPERT, false);
  window.show();
  window._navigate_to_page(QStringLiteral("sequence"));
  gui::LUTSequenceEditor& page = *window.sequence;
  page.block_load_enable_check->setChecked(true);
  page.block_start_spin->setValue(0);
  page.block_count_spin->setValue(4);

  QTest::mouseClick(page.block_load_read_btn, Qt::LeftButton);
  drain(window);
  ASSERT_TRUE(page.block_load_device_label->text().contains(
      QStringLiteral("设备实际读回：起始块 0，活动块数 15")))
      << page.block_load_device_label->text().toStdString();

  // The board refuses the write (its first 0x1A40 command is the read of the current strip).
  board.status->refuse_command(CMD_DMD_BLOCK_LOAD, 2, hid::VirtualDlpc900::ERROR_INVALID_PARAMETER);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("DMD Block Load配置失败"));
    QTest::mouseClick(page.block_load_apply_btn, Qt::LeftButton);
    drain(window);
    ASSERT_EQ(prompts.records().size(), 1u);
    // What the page no longer shows as the device's state is the error itself.
    EXPECT_EQ(page.block_load_device_label->text(),
              QStringLiteral("设备实际读回：失败 — ") + prompts.records()[0].text);
  }
  EXPECT_EQ(window._state_machine.state(), DeviceState::ERROR);
  EXPECT_TRUE(status_message(window).startsWith(QStringLiteral("配置DMD Block Load失败：")));
  save_screenshot(page, "sequence_block_load_apply_failed");
}

TEST_F(RunGatesTest, TemporalPwmDisablesTheSingleFrameUploadEvenWhenReady) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  ASSERT_TRUE(window.editor->upload_btn->isEnabled());
  QComboBox* mode = window.sequence->intensity_mode_combo;

  mode->setCurrentIndex(mode->findData(QStringLiteral("temporal_pwm")));
  EXPECT_FALSE(window.editor->upload_btn->isEnabled());
  EXPECT_FALSE(window.upload_pattern_action->isEnabled());
  // Every later gating pass keeps it so.
  refresh(window);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(window.editor->upload_btn->isEnabled());
  board.board->clear_command_log();
  window._navigate_to_page(QStringLiteral("pattern"));
  QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
  EXPECT_FALSE(window._otf_future);
  EXPECT_TRUE(board.board->command_log().empty());
  save_screenshot(window, "pattern_page_upload_disabled_under_pwm");

  mode->setCurrentIndex(mode->findData(QStringLiteral("native")));
  EXPECT_TRUE(window.editor->upload_btn->isEnabled());
  EXPECT_TRUE(window.upload_pattern_action->isEnabled());
}

}  // namespace
}  // namespace dlpc900::testing
