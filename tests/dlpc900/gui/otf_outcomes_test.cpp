// The branches of the run road that decide whether light stays on, whether supervision runs and
// what the operator is told, through the real window on the test's virtual DLPC900: one-shot
// sequences that end before the first status read, refusals that must leave the board untouched,
// the TRIG_IN_1 check of the before-start step, an unreadable safety form and the dose line.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/trigger_tab.hpp"
#include "dlpc900/workflow_outcomes.hpp"
#include "safety_interlock_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::testing::otf_outcomes_test {
namespace {

using domain::DeviceState;
using gui::PromptKind;

constexpr std::uint16_t CMD_START_STOP = 0x1A24;
constexpr std::uint8_t START = 0x02;

PatternLUTEntry row_of(std::int64_t pattern, std::int64_t exposure_us, std::int64_t dark_us = 0,
                       TriggerType trigger = TriggerType::INTERNAL) {
  return PatternLUTEntry({.pattern_index = pattern,
                          .exposure_us = exposure_us,
                          .dark_time_us = dark_us,
                          .trigger_type = trigger});
}

std::vector<std::string> session_actions(gui::MainWindow& window, const std::string& category) {
  std::vector<std::string> actions;
  for (const auto& event : window._session_recorder->snapshot().events)
    if (event.category == category) actions.push_back(event.action);
  return actions;
}

class OtfBranchTest : public DeviceWindowTest {
 protected:
  void SetUp() override {
    DeviceWindowTest::SetUp();
    reset_interlock_controller();
  }
  void TearDown() override {
    workflow::with_external_timing_token([](std::optional<support::Map>& t) { t.reset(); });
    workflow::clear_pending_external_results();
    DeviceWindowTest::TearDown();
  }

  // Ends a window's device work before the next case opens its own window on the same board.
  static void retire(gui::MainWindow& window) {
    window._status_timer->stop();
    if (window._device_queue) window._device_queue->shutdown({.wait = true});
    window.hide();
  }

  // The generator's first TRIG_IN_1 edge arrives right after the board accepted Start.
  void edge_after_start() {
    hid::VirtualCommandHandler inner = board.board->command_handler(CMD_START_STOP);
    board.board->on_command(CMD_START_STOP,
                            [inner, player = board.player](hid::VirtualCommandContext& ctx) {
                              inner(ctx);
                              const auto& command = ctx.command();
                              if (!ctx.rejected() && !command.is_read() && !command.data.empty() &&
                                  command.data[0] == START)
                                player->trigger_in_1_edge();
                            });
  }
};

// ---- One-shot sequences that end before the first status read ----

TEST_F(OtfBranchTest, OneShotsThatEndBeforeTheFirstStatusReadEndReadyWithSupervisionDisarmed) {
  struct Case {
    const char* name;
    std::vector<PatternLUTEntry> rows;
    bool external;
    QString box;
    QString run_state;
    QString status;
    std::vector<std::string> device_operations;
    std::string otf_action;
  };
  const std::vector<Case> cases = {
      {"external, completion unconfirmed",
       {row_of(0, 5000, 0, TriggerType::EXTERNAL_POSITIVE)},
       true,
       QStringLiteral("OTF Start 已接受；完成状态未确认"),
       QStringLiteral("运行状态: Start 已接受 · 外部单次完成未确认 · READY"),
       QStringLiteral("OTF Start 已接受；序列在首次状态读取前停止，完成需由 TRIG_OUT/DAQ 确认。"),
       {"upload_multi_frame_otf", "otf_external_start_accepted_completion_unconfirmed"},
       "start_accepted_completion_unconfirmed"},
      {"internal, completed",
       {row_of(0, 5000, 5000), row_of(1, 5000, 5000)},
       false,
       QStringLiteral("OTF 单次序列执行完成"),
       QStringLiteral("运行状态: 内部定时单次序列已完成 · READY"),
       QStringLiteral("OTF 内部定时单次序列已正常完成；设备已回到 READY。"),
       {"upload_multi_frame_otf", "otf_started:finite_internal_completed",
        "otf_one_shot_completed"},
       "upload_and_start_succeeded"},
  };
  const hid::VirtualCommandHandler start_stop = board.board->command_handler(CMD_START_STOP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_interlock_controller();
    gui::MainWindow& window = sequence_window(c.rows, /*repeat=*/false);
    // A real watchdog, so that arming and disarming show on the test controller.
    require_test_interlock(*window.safety, /*watchdog=*/true);
    window._on_start_session();
    window.sequence->set_external_trigger_period_us(10000);
    // Each exchange with the board takes 25 ms of its time: the sequence is over before the
    // first main-status read after Start.
    board.player->set_time_per_command_us(25'000);
    if (c.external) edge_after_start();

    {
      ScriptedPrompts prompts;
      if (c.external)
        prompts.answer(PromptKind::QUESTION, QStringLiteral("外部触发启动前确认"),
                       QMessageBox::Yes);
      prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                     QMessageBox::Yes);
      prompts.answer(PromptKind::INFORMATION, c.box);
      QTest::mouseClick(window.sequence->run_btn, Qt::LeftButton);
      drain_otf(window);
    }
    settle(*window.safety);

    // The board played every row once and stopped by itself.
    EXPECT_EQ(board.player->rows_completed(), static_cast<std::int64_t>(c.rows.size()));
    EXPECT_FALSE(board.player->playing());
    EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
    // The mirror agrees, and nothing supervises a run that is over.
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_EQ(window.header_state_badge->text(), QStringLiteral("READY"));
    EXPECT_FALSE(window.safety->runtime_active());
    EXPECT_EQ(controller_count("arms"), 1);
    EXPECT_EQ(controller_count("disarms"), 1);
    EXPECT_EQ(window.main_status_label->text(), c.run_state);
    EXPECT_EQ(status_message(window), c.status);
    EXPECT_EQ(window.display_mode_status_label->text(),
              QStringLiteral("当前显示模式: PATTERN ON THE FLY"));
    // The content stays resident and may be restarted under its estimate.
    EXPECT_FALSE(window._otf_reload_required);
    EXPECT_TRUE(window._resident_safety_estimate.has_value());
    EXPECT_FALSE(window._pending_safety_estimate.has_value());
    EXPECT_TRUE(workflow::pending_external_results().empty());
    EXPECT_FALSE(workflow::external_timing_token());
    const auto device = session_actions(window, "device");
    EXPECT_EQ(std::vector<std::string>(
                  device.end() - std::min(device.size(), c.device_operations.size()), device.end()),
              c.device_operations);
    EXPECT_EQ(session_actions(window, "otf").back(), c.otf_action);
    window._navigate_to_page(QStringLiteral("device"));
    save_screenshot(window, std::string("otf_one_shot_") + (c.external ? "external" : "internal"));

    retire(window);
    board.player->set_time_per_command_us(0);
    board.board->on_command(CMD_START_STOP, start_stop);
  }
}

// ---- Refusals before anything reaches the board ----

TEST_F(OtfBranchTest, RunAndHoldRefusalsLeaveTheBoardUntouched) {
  struct Case {
    const char* name;
    std::vector<PatternLUTEntry> rows;
    std::function<void(gui::MainWindow&)> arrange;
    std::function<void(gui::MainWindow&)> request;
    PromptKind kind;
    QString title;
    QString text;
  };
  const auto click_run = [](gui::MainWindow& w) {
    QTest::mouseClick(w.sequence->run_btn, Qt::LeftButton);
  };
  const auto click_hold = [](gui::MainWindow& w) {
    QTest::mouseClick(w.sequence->next_hold_btn, Qt::LeftButton);
  };
  // A project opened at the basic level may bring a partial block load along.
  const auto reduced_blocks = [](gui::MainWindow& w) {
    w.sequence->set_block_load_config(DmdBlockLoadConfig(true, 2, 4));
    ASSERT_NE(w._interface_level, gui::InterfaceLevel::EXPERT);
  };
  const std::vector<PatternLUTEntry> two = {row_of(0, 20000), row_of(1, 20000)};
  PatternLUTEntry camera_row = row_of(1, 20000);
  {
    PatternLUTEntryFields fields = camera_row.fields();
    fields.capture_camera = true;
    camera_row = PatternLUTEntry(fields);
  }
  const std::vector<Case> cases = {
      {"partial blocks, run", two, reduced_blocks, click_run, PromptKind::INFORMATION,
       QStringLiteral("部分活动块需要专家模式"),
       QStringLiteral("当前工程启用了DMD部分活动块。请先把界面切换为“专家/平台模式”，核对物理"
                      "有效行和最小曝光/触发延时后再运行。")},
      {"partial blocks, hold", two, reduced_blocks, click_hold, PromptKind::INFORMATION,
       QStringLiteral("部分活动块需要专家模式"),
       QStringLiteral("当前工程启用了DMD部分活动块。请先把界面切换为“专家/平台模式”，核对物理"
                      "有效行和最小曝光时间后再运行。")},
      {"hold past the last frame", two, nullptr,
       [](gui::MainWindow& w) { emit w.sequence->next_hold_requested(2); }, PromptKind::WARNING,
       QStringLiteral("软件单步索引无效"), QStringLiteral("请求帧 3，当前序列共有 2 帧。")},
      {"hold before the first frame", two, nullptr,
       [](gui::MainWindow& w) { emit w.sequence->next_hold_requested(-1); }, PromptKind::WARNING,
       QStringLiteral("软件单步索引无效"), QStringLiteral("请求帧 0，当前序列共有 2 帧。")},
      {"camera frames without a camera",
       {row_of(0, 20000), camera_row},
       nullptr,
       click_run,
       PromptKind::WARNING,
       QStringLiteral("外设硬件同步计划需要修正"),
       QStringLiteral("• 序列请求了相机逐帧动作，但外设协同中未启用相机")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::MainWindow& window = sequence_window(c.rows, true);
    if (c.arrange) c.arrange(window);
    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      prompts.answer(c.kind, c.title);
      c.request(window);
      EXPECT_EQ(prompts.records().size(), 1u);
      if (!prompts.records().empty()) {
        EXPECT_EQ(prompts.records()[0].text, c.text);
      }
    }
    EXPECT_TRUE(board.board->command_log().empty());
    EXPECT_FALSE(window._otf_future);
    EXPECT_FALSE(window._otf_progress_dialog);
    EXPECT_FALSE(window._pending_safety_estimate);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_TRUE(window.sequence->editing_enabled());
    EXPECT_FALSE(window.sequence->held_frame());
    EXPECT_FALSE(workflow::external_timing_token());
    retire(window);
  }
}

// Limits the safety form cannot turn into a valid set refuse every kind of run before anything is
// armed or sent, and take the operator to the safety page. The form's ranges normally keep every
// limit valid; a widened range stands in for a form that yields an invalid one.
TEST_F(OtfBranchTest, UnreadableSafetyLimitsRefuseEveryRunKindAndShowTheSafetyPage) {
  struct Case {
    const char* name;
    std::function<void(gui::MainWindow&)> request;
  };
  const std::vector<Case> cases = {
      {"sequence run",
       [](gui::MainWindow& w) { QTest::mouseClick(w.sequence->run_btn, Qt::LeftButton); }},
      {"software step",
       [](gui::MainWindow& w) { QTest::mouseClick(w.sequence->next_hold_btn, Qt::LeftButton); }},
      {"single frame",
       [](gui::MainWindow& w) { QTest::mouseClick(w.editor->upload_btn, Qt::LeftButton); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::MainWindow& window = sequence_window({row_of(0, 20000), row_of(1, 20000)}, true);
    window.show();
    window._navigate_to_page(QStringLiteral("sequence"));
    gui::SafetyLimitsTab& page = *window.safety;
    page.limit_rows[3].enabled->setChecked(true);
    page.limit_rows[3].value->setRange(-100.0, 100.0);
    page.limit_rows[3].value->setValue(-5.0);
    board.board->clear_command_log();
    {
      ScriptedPrompts prompts;
      QWidget* shown_over = nullptr;
      prompts.expect(PromptKind::WARNING, QStringLiteral("安全限制配置无效"),
                     [&](const gui::PromptRequest&) {
                       shown_over = window.tabs->currentWidget();
                       return gui::PromptAnswer{};
                     });
      c.request(window);
      ASSERT_EQ(prompts.records().size(), 1u);
      EXPECT_EQ(shown_over, window.safety);  // read on the page that holds the limit
      EXPECT_EQ(
          prompts.records()[0].text,
          QStringLiteral("max_dmd_intensity_percent must be a positive finite value or null"));
    }
    EXPECT_EQ(window.tabs->currentWidget(), window.safety);
    EXPECT_TRUE(board.board->command_log().empty());
    EXPECT_FALSE(window._otf_future);
    EXPECT_FALSE(window._pending_safety_estimate);
    EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
    EXPECT_EQ(controller_count("arms"), 0);
    retire(window);
  }
}

// ---- The TRIG_IN_1 check of the before-start step ----

// The step is made when the job is submitted: a TRIG_IN_1 edge or delay other than the one the
// operator's preflight accepted drops the evidence, and the step it returns refuses before it arms
// anything, whatever reaches it.
TEST_F(OtfBranchTest, BeforeStartRefusesWhenTrigIn1ChangedSinceThePreflight) {
  const std::vector<PatternLUTEntry> rows = {
      row_of(0, 20000, 1000, TriggerType::EXTERNAL_POSITIVE)};
  struct Case {
    const char* name;
    std::function<void(gui::TriggerTab&)> change;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, false},
      {"falling edge chosen",
       [](gui::TriggerTab& t) { QTest::mouseClick(t.in1_panel->falling_radio, Qt::LeftButton); },
       true},
      {"delay raised", [](gui::TriggerTab& t) { t.in1_panel->delay_spin->setValue(300); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gui::MainWindow& window = sequence_window(rows, true);
    window.show();
    require_test_interlock(*window.safety, /*watchdog=*/true);
    gui::TriggerTab& triggers = *window.triggers;
    // The record an accepted preflight leaves for this request.
    support::Map record = workflow::_external_timing_analysis(rows, 30000, 105, true);
    record.set("plan_signature", workflow::_entry_plan_signature(rows));
    record.set("trigger_state_signature",
               workflow::_mapping_signature(triggers.get_input_state(1)));
    record.set("repeat", true);
    workflow::with_external_timing_token([&](std::optional<support::Map>& t) { t = record; });
    window._navigate_to_page(QStringLiteral("trigger"));
    if (c.change) c.change(triggers);
    board.board->clear_command_log();

    const SafetyRunEstimate estimate = window._estimate_sequence_safety(
        window.editor->get_patterns(), rows, IntensityOutputConfig{}, true);
    const std::function<void()> before_start = window._make_before_start_callback(estimate);
    const std::optional<support::Map> left = workflow::external_timing_token();
    if (c.refused) {
      EXPECT_FALSE(left);
      try {
        before_start();
        ADD_FAILURE() << "the step went on";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "TRIG_IN_1 延时或极性在外部触发预检后发生变化；已在 Start 前中止");
      }
      EXPECT_EQ(controller_count("arms"), 0);
    } else {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->at("trigger_callback_bound"), true);
      before_start();
      EXPECT_EQ(controller_count("arms"), 1);
      window.safety->request_stop_runtime();
      settle(*window.safety);
    }
    EXPECT_TRUE(board.board->command_log().empty());
    retire(window);
    reset_interlock_controller();
  }
}

// ---- The dose line under the sequence table ----

TEST_F(OtfBranchTest, TheDoseLineSaysWhenNothingCanBeComputed) {
  gui::MainWindow& window = open_window();
  // The board runs blue at 128, the current of the profile.
  refresh(window);
  QTest::mouseClick(window.led_apply_btn, Qt::LeftButton);
  drain(window);
  ASSERT_EQ(board.display->state().led_current[2], 128);
  // A verified 1-bit blue profile: 2 mW/mm² at gray 255.
  domain::OpticalCalibration profile;
  profile.calibration_id = "blue-1bit";
  profile.name = "blue";
  profile.bit_depth = 1;
  profile.points = {{0, 0.0}, {255, 2.0}};
  profile.verified = true;
  const auto roi_of_gray = [](int gray) {
    pm::ROIPtr roi = rect(100, 100, 300, 200);
    roi->gray_value = gray;
    return roi;
  };
  struct Case {
    const char* name;
    std::vector<domain::OpticalCalibration> calibrations;
    int gray;
    QString text;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"no calibration",
       {},
       255,
       QStringLiteral("光学剂量：没有光学校准；当前序列只能表达相对灰度，不能报告 mW/mm² 或 "
                      "mJ/mm²。"),
       true},
      {"native 1-bit gray 128",
       {profile},
       128,
       QStringLiteral("光学剂量：没有可计算项目。请检查标定是否“已实测”、ROI 标定 ID、序列 LED "
                      "通道/位深是否与标定条件一致；原生 1-bit ROI 灰度只能使用 0 或 255；空间半"
                      "色调/时间 PWM 必须使用相同输出方式的实测标定。"),
       true},
      {"matched",
       {profile},
       255,
       QStringLiteral("光学预估：1 个 ROI·帧，单次曝光剂量 1 mJ/mm²。"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.editor->replace_patterns(
        {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{roi_of_gray(c.gray)})});
    window.sequence->set_pattern_names(window.editor->get_pattern_names());
    // Half a second of exposure: 1 mJ/mm² at 2 mW/mm².
    window.sequence->set_entries({row_of(0, 500'000)});
    emit window.optics->calibrations_changed(c.calibrations, QStringLiteral("blue-1bit"));
    const QLabel* line = window.sequence->optical_label;
    EXPECT_EQ(line->text(), c.text);
    EXPECT_EQ(line->styleSheet().contains(QStringLiteral("#b54708")), c.warning);
  }
  window._navigate_to_page(QStringLiteral("sequence"));
  save_screenshot(*window.sequence->optical_label->parentWidget(), "sequence_dose_line_matched");
}

}  // namespace
}  // namespace dlpc900::testing::otf_outcomes_test
