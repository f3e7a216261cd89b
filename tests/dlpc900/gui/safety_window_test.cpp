// The safety page inside the real window on the test's virtual DLPC900 and the test interlock
// controller: an interlock that opens during a repeating sequence stops the board through the
// window's safety-stop path, and no later run sends Start while it stays open. The gate's DMD
// peak is the level each row shows on the board, whatever its bit depth.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "device_window.hpp"
#include "dlpc900/editor_runs.hpp"
#include "dlpc900/experiment.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"
#include "safety_interlock_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
namespace fs = std::filesystem;
using gui::PromptKind;

constexpr std::uint16_t CMD_START_STOP = 0x1A24;
constexpr std::uint8_t START = 0x02;

int start_commands(const hid::VirtualDlpc900& board) {
  int count = 0;
  for (const auto& command : board.command_log())
    if (!command.is_read() && command.opcode == CMD_START_STOP && !command.data.empty() &&
        command.data[0] == START)
      ++count;
  return count;
}

class SafetyWindowTest : public DeviceWindowTest {
 protected:
  void SetUp() override {
    DeviceWindowTest::SetUp();
    reset_interlock_controller();
  }

  // A ready window whose sequence page holds a repeating two-frame sequence.
  gui::MainWindow& sequence_window() {
    return DeviceWindowTest::sequence_window(
        {PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000}),
         PatternLUTEntry({.pattern_index = 1, .exposure_us = 20000, .dark_time_us = 1000})},
        true);
  }

  // Runs the sequence through the window with the confirmation answered Yes and `outcome` (kind
  // and title; an empty title takes any) answering the box at the end.
  static std::vector<PromptRecord> run_sequence(gui::MainWindow& window, PromptKind outcome_kind,
                                                const QString& outcome_title) {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(outcome_kind, outcome_title);
    window._on_run_sequence();
    drain_otf(window);
    drain(window);
    return prompts.records();
  }
};

TEST_F(SafetyWindowTest, AnOpenedDoorStopsTheSequenceAndNoLaterRunStartsWhileItStaysOpen) {
  gui::MainWindow& window = sequence_window();
  gui::SafetyLimitsTab& page = *window.safety;
  require_test_interlock(page);
  ASSERT_TRUE(page.cached_interlock_status());

  run_sequence(window, PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::RUNNING);
  EXPECT_TRUE(page.runtime_active());
  EXPECT_EQ(page.poll_timer->interval(), 333);

  // The door opens while the sequence repeats: the next poll finds it.
  QSignalSpy stop(&page, &gui::SafetyLimitsTab::emergency_stop_requested);
  // Every status line is kept: the stop job may finish, and replace the line, inside the wait.
  QStringList messages;
  QObject::connect(window.statusBar(), &QStatusBar::messageChanged,
                   [&messages](const QString& text) { messages << text; });
  interlock_controller().setProperty("door_closed", false);
  ASSERT_TRUE(stop.wait(kHangTimeoutMs));
  // The window's safety-stop slot ran with the page's reason and asked the board to stop.
  EXPECT_EQ(page.supervision_status_label->text(),
            QStringLiteral("SAFETY STOP：运行中门盖/急停联锁变为不安全状态"));
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const QString& text) {
    return text.contains(QStringLiteral("停止 Pattern"));
  })) << messages.join(QLatin1Char('|')).toStdString();
  drain(window);
  EXPECT_EQ(stop.count(), 1);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_FALSE(page.runtime_active());
  window._navigate_to_page(QStringLiteral("safety"));
  settle(page);
  save_screenshot(window, "safety_page_after_interlock_stop");

  // The operator's last reading said closed, so the gate lets the run through; the final check
  // on the device worker reads the open door and the board never gets Start.
  interlock_controller().setProperty("door_closed", true);
  page.refresh_status();
  settle(page);
  interlock_controller().setProperty("door_closed", false);
  board.board->clear_command_log();
  const auto records = run_sequence(window, PromptKind::CRITICAL, QString());
  EXPECT_TRUE(records.back().text.contains(QStringLiteral("门盖/光路联锁未闭合")))
      << records.back().text.toStdString();
  EXPECT_EQ(start_commands(*board.board), 0);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_FALSE(page.runtime_active());

  // Once the open door is read, the gate refuses before anything is submitted.
  page.refresh_status();
  settle(page);
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_run_sequence();
    EXPECT_TRUE(prompts.records().back().text.contains(QStringLiteral("门盖/光路联锁未闭合")));
  }
  EXPECT_FALSE(window._otf_future);
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);
  EXPECT_TRUE(board.board->command_log().empty());

  // A closed door read from an old sample is refused as stale (older than max(1000, 2 x 1000)),
  // in the operator's words, with what to do.
  interlock_controller().setProperty("door_closed", true);
  interlock_controller().setProperty("status_age_ms", 2500);
  page.refresh_status();
  settle(page);
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_run_sequence();
    EXPECT_EQ(prompts.records().back().text,
              QStringLiteral("运行未开始：\n• 安全联锁状态已过期（不是最近 2000 ms 内读取的）：请在"
                             "“安全限制”页点击“连接并读取真实状态”重新读取后再启动"));
  }
  EXPECT_TRUE(board.board->command_log().empty());
}

// One lit rectangle per gray, and the sequence page holding `rows` over those patterns.
void show_grays(gui::MainWindow& window, const std::vector<int>& grays,
                const std::vector<PatternLUTEntry>& rows) {
  std::vector<pm::PatternPtr> patterns;
  for (int gray : grays) {
    pm::ROIPtr roi = rect(100, 100, 300, 200);
    roi->gray_value = gray;
    patterns.push_back(
        std::make_shared<pm::Pattern>("G" + std::to_string(gray), std::vector<pm::ROIPtr>{roi}));
  }
  window.editor->replace_patterns(patterns);
  window.sequence->set_pattern_names(window.editor->get_pattern_names());
  window.sequence->set_entries(rows);
  window.sequence->set_repeat(true);
  window._set_dmd_controls_enabled(window._dmd_ready);
}

PatternLUTEntry gray_row(std::int64_t pattern, int bit_depth) {
  return PatternLUTEntry({.pattern_index = pattern,
                          .exposure_us = 20000,
                          .dark_time_us = 1000,
                          .bit_depth = bit_depth});
}

// The peak that guards the sample is what the mirrors show: a row of bit depth n shows its gray
// only as one of 2^n levels, so a 1-bit row shows any gray from 128 up at full light. Every row
// of the table runs on the board, and each row's own estimate must match its brightest mirror.
TEST_F(SafetyWindowTest, TheDmdPeakOfANativeRowIsTheLevelTheBoardShows) {
  const std::vector<int> grays = {100, 128, 200, 255};
  struct Depth {
    int bit_depth;
    std::vector<double> shown_percent;  // per gray, as the board shows it
  };
  const std::vector<Depth> depths = {
      {1, {0.0, 100.0, 100.0, 100.0}},
      {4, {6 * 100.0 / 15, 8 * 100.0 / 15, 12 * 100.0 / 15, 100.0}},
      {8, {100 * 100.0 / 255, 128 * 100.0 / 255, 200 * 100.0 / 255, 100.0}},
  };
  std::vector<PatternLUTEntry> rows;
  for (const Depth& depth : depths)
    for (std::size_t g = 0; g < grays.size(); ++g)
      rows.push_back(gray_row(static_cast<std::int64_t>(g), depth.bit_depth));

  gui::MainWindow& window = open_window();
  refresh(window);
  show_grays(window, grays, rows);
  run_sequence(window, PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  const auto shown = board.player->displayed_rows();
  ASSERT_EQ(shown.size(), rows.size());

  const auto patterns = window.editor->get_patterns();
  const IntensityOutputConfig strategy = window.sequence->get_intensity_config();
  ASSERT_EQ(strategy.mode, IntensityOutputMode::NATIVE);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Depth& depth = depths[r / grays.size()];
    const std::size_t g = r % grays.size();
    SCOPED_TRACE(::testing::Message() << depth.bit_depth << "-bit row, gray " << grays[g]);
    ASSERT_TRUE(shown[r]);
    const int brightest = *std::max_element(shown[r]->levels.begin(), shown[r]->levels.end());
    const double board_percent = brightest * 100.0 / ((1 << depth.bit_depth) - 1);
    EXPECT_NEAR(board_percent, depth.shown_percent[g], 1e-9);
    const SafetyRunEstimate estimate =
        window._estimate_sequence_safety(patterns, {rows[r]}, strategy, true);
    EXPECT_NEAR(estimate.max_dmd_intensity_percent, board_percent, 1e-9);
  }
}

// A PWM row lights a mirror in a whole number of its sub-frames: of two, gray 64 is on in one and
// gray 200 in both, above the grays' own shares. The estimate is the share of the exposure the
// board keeps the brightest mirror on.
TEST_F(SafetyWindowTest, TheDmdPeakOfAPwmRowIsTheShareOfTheExposureTheBoardLights) {
  const std::vector<int> grays = {63, 64, 200, 255};
  const std::vector<double> shown_percent = {0.0, 50.0, 100.0, 100.0};
  std::vector<PatternLUTEntry> rows;
  for (std::size_t g = 0; g < grays.size(); ++g)
    rows.push_back(gray_row(static_cast<std::int64_t>(g), 1));

  gui::MainWindow& window = open_window();
  refresh(window);
  show_grays(window, grays, rows);
  const IntensityOutputConfig strategy{.mode = IntensityOutputMode::TEMPORAL_PWM, .pwm_slots = 2};
  window.sequence->set_intensity_config(strategy);
  run_sequence(window, PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  const auto played = board.player->play_rows();
  const auto shown = board.player->displayed_rows();
  ASSERT_EQ(shown.size(), rows.size() * 2);
  ASSERT_EQ(played.size(), shown.size());

  const auto patterns = window.editor->get_patterns();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(::testing::Message() << "gray " << grays[r]);
    double lit_us = 0, total_us = 0;
    for (std::size_t k = 2 * r; k < 2 * r + 2; ++k) {
      ASSERT_TRUE(shown[k]);
      total_us += double(played[k].exposure_us);
      if (*std::max_element(shown[k]->levels.begin(), shown[k]->levels.end()) > 0)
        lit_us += double(played[k].exposure_us);
    }
    const double board_percent = lit_us * 100.0 / total_us;
    EXPECT_NEAR(board_percent, shown_percent[r], 1e-9);
    EXPECT_NEAR(window._estimate_sequence_safety(patterns, {rows[r]}, strategy, true)
                    .max_dmd_intensity_percent,
                board_percent, 1e-9);
  }
}

// A project that caps the DMD at 80 % refuses a 1-bit row of gray 200, whose mirrors are fully
// on, before anything reaches the board; the same gray at 8 bits shows 78.4 % and runs.
TEST_F(SafetyWindowTest, APeakLimitJudgesTheLevelTheRowShows) {
  gui::MainWindow& window = open_window();
  refresh(window);
  show_grays(window, {200}, {gray_row(0, 1)});
  window.safety->set_project_state(
      support::Map{{"limits", support::Map{{"max_dmd_intensity_percent", 80.0}}}});
  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_run_sequence();
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("运行未开始：\n• DMD峰值强度 100% 超过限制 80%"));
  }
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_FALSE(window._otf_future);
  EXPECT_EQ(window._state_machine.state(), DeviceState::READY);
  EXPECT_EQ(window.tabs->currentWidget(), window.safety);

  window.sequence->set_entries({gray_row(0, 8)});
  run_sequence(window, PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
  EXPECT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  EXPECT_EQ(start_commands(*board.board), 1);
}

// A project naming an interlock adapter whose plug-in this machine lacks keeps the name: opened
// over a project with the installed adapter and a closed door read, the page shows the adapter as
// not installed, a run while the project requires the interlock is refused as without an adapter
// and the board gets nothing, and Save writes the name back.
TEST_F(SafetyWindowTest, AnAdapterThatIsNotInstalledKeepsItsNameAndItsRequirement) {
  gui::MainWindow& window = sequence_window();
  gui::SafetyLimitsTab& page = *window.safety;
  require_test_interlock(page);
  ASSERT_TRUE(page.cached_interlock_status());
  TempDir dir;
  const fs::path path = dir / "elsewhere.yaml";
  ExperimentPlan plan = window._build_plan();
  SafetyLimits limits;
  limits.require_interlock_closed = true;
  plan.safety_config =
      support::Map{{"limits", limits.to_dict()}, {"interlock_adapter", "x-interlock"}};
  save_yaml(plan, path);

  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
    window._load_project_from(QString::fromStdString(path.string()));
  }
  EXPECT_EQ(window._current_file, QString::fromStdString(path.string()));
  EXPECT_EQ(page.selected_adapter_key(), "x-interlock");
  EXPECT_EQ(page.adapter_combo->currentText(), QStringLiteral("x-interlock [未安装]"));
  EXPECT_EQ(page.hardware_status_label->text(),
            QStringLiteral("未安装安全联锁适配器：x-interlock"));
  EXPECT_FALSE(page.cached_interlock_status());
  window._navigate_to_page(QStringLiteral("safety"));
  save_screenshot(window, "safety_page_adapter_not_installed_in_window");

  board.board->clear_command_log();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, QStringLiteral("安全门禁拒绝运行"));
    window._on_run_sequence();
    ASSERT_EQ(prompts.records().size(), 1u);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("运行未开始：\n• 项目要求真实安全联锁，但尚无真实适配器状态"));
  }
  EXPECT_TRUE(board.board->command_log().empty());
  EXPECT_FALSE(window._otf_future);

  ASSERT_TRUE(window._on_save_experiment());
  const ExperimentPlan saved = load_yaml(path, default_pattern_factory());
  EXPECT_EQ(saved.safety_config.at("interlock_adapter"), support::Value("x-interlock"));
  EXPECT_EQ(saved.safety_config.at("limits").as_map().at("require_interlock_closed"),
            support::Value(true));
}

}  // namespace
}  // namespace dlpc900::testing
