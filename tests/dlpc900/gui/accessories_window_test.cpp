// Accessories through the real window on the test's virtual DLPC900: with automatic coordination
// on, a single-frame upload refuses until the light is ARMED, then starts the light on the device
// worker right before DMD Start; a confirmed Stop queues the accessories' fail-safe stop.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QTest>
#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "device_window.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/virtual_board.hpp"
#include "safety_interlock_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::DeviceState;
using gui::PromptKind;
using integrations::AdapterKind;
using integrations::CoordinationState;

// The light simulator, noting whether the board's sequencer already played when it was started.
class WitnessLight : public integrations::SimulatedIntegrationAdapter {
 public:
  explicit WitnessLight(std::shared_ptr<hid::VirtualSequencePlayer> player)
      : SimulatedIntegrationAdapter("light-simulator", AdapterKind::LIGHT),
        player_(std::move(player)) {}
  integrations::IntegrationStatus start() override {
    dmd_playing_at_start = player_->playing() ? 1 : 0;
    return SimulatedIntegrationAdapter::start();
  }
  std::atomic<int> dmd_playing_at_start{-1};

 private:
  std::shared_ptr<hid::VirtualSequencePlayer> player_;
};

// Chooses the witness light as the page's enabled light, coordinated automatically; `light` is
// the adapter the page makes.
void use_witness_light(gui::IntegrationTab& page,
                       std::shared_ptr<hid::VirtualSequencePlayer> player,
                       std::shared_ptr<WitnessLight>& light) {
  page.adapter_registry().register_descriptor({.key = "witness",
                                               .label = "Witness",
                                               .kind = AdapterKind::LIGHT,
                                               .factory =
                                                   [player, &light] {
                                                     light = std::make_shared<WitnessLight>(player);
                                                     return light;
                                                   },
                                               .simulated = true});
  page.light_adapter_combo->addItem(QStringLiteral("Witness [SIM]"), QStringLiteral("witness"));
  page.light_adapter_combo->setCurrentIndex(page.light_adapter_combo->count() - 1);
  page.light_enabled_check->setChecked(true);
  page.auto_check->setChecked(true);
}

std::string event_action(const QList<QVariant>& event) {
  return event.value(0).toString().toStdString();
}

TEST_F(DeviceWindowTest, AutoCoordinationStartsTheLightBeforeDmdStartAndStopsItAfterAStop) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  gui::IntegrationTab& page = *window.integrations;
  std::shared_ptr<WitnessLight> light;
  use_witness_light(page, board.player, light);
  QSignalSpy events(&page, &gui::IntegrationTab::coordination_event);

  window._navigate_to_page(QStringLiteral("pattern"));
  gui::PatternCanvas& canvas = *window.editor->canvas;
  canvas.set_zoom_percent(100);
  window.editor->_on_tool_clicked(QStringLiteral("rect"));
  dmd_drag(canvas, {200, 150}, {520, 400});
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("外设尚未 ARMED"));
    QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
    EXPECT_FALSE(window._otf_future);
  }

  QTest::mouseClick(page.prepare_btn, Qt::LeftButton);
  ASSERT_TRUE(events.wait(kHangTimeoutMs));
  ASSERT_EQ(page.state(), CoordinationState::ARMED);
  window._session_recorder->start();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 单帧运行成功"));
    QTest::mouseClick(window.editor->upload_btn, Qt::LeftButton);
    drain_otf(window);
  }
  ASSERT_TRUE(light);
  EXPECT_EQ(light->actions().back(), "start");
  EXPECT_EQ(light->dmd_playing_at_start, 0);
  EXPECT_TRUE(board.player->playing());
  EXPECT_EQ(page.state(), CoordinationState::RUNNING);
  const auto session = window._session_recorder->snapshot();
  const auto started = std::find_if(session.events.begin(), session.events.end(), [](auto& e) {
    return e.category == "integration" && e.action == "started_before_dmd";
  });
  ASSERT_NE(started, session.events.end());
  EXPECT_TRUE(started->success);
  EXPECT_EQ(started->message, "外设已在DMD Start前进入RUNNING");
  if (events.count() < 2) {
    ASSERT_TRUE(events.wait(kHangTimeoutMs));
  }
  EXPECT_EQ(event_action(events[1]), "auto_start_before_dmd");

  window._on_pattern_stop();
  drain(window);
  EXPECT_FALSE(board.player->playing());
  if (events.count() < 3) {
    ASSERT_TRUE(events.wait(kHangTimeoutMs));
  }
  EXPECT_EQ(event_action(events[2]), "stop");
  EXPECT_EQ(page.state(), CoordinationState::IDLE);
  EXPECT_EQ(light->actions().back(), "stop");
  // This deployment keeps the page's tab hidden, so the window never lays the page out: it is
  // given the window's size for its picture.
  page.resize(window.size());
  save_screenshot(page, "integration_page_after_window_run");
}

// Every queue of the window names its jobs by their operation. A whole run on the board touches
// each queue: the accessories prepare, start and stop the light, the sequence uploads two
// composite images (the second prepared on the upload's look-ahead queue), the safety page arms
// and polls its supervisor, the session page writes a checkpoint, and the close shuts every queue
// down. No log line then holds a C++ closure type, and each queue's stop names the queue.
TEST_F(DeviceWindowTest, AFullRunLogsEveryJobByItsOperationAndOneLinePerRecord) {
  ScopedLogCapture logs;
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  gui::IntegrationTab& page = *window.integrations;
  std::shared_ptr<WitnessLight> light;
  use_witness_light(page, board.player, light);
  QSignalSpy events(&page, &gui::IntegrationTab::coordination_event);
  QTest::mouseClick(page.prepare_btn, Qt::LeftButton);
  ASSERT_TRUE(events.wait(kHangTimeoutMs));
  ASSERT_EQ(page.state(), CoordinationState::ARMED);

  // Four 8-bit patterns fill more than one 24-bit composite image.
  std::vector<pm::PatternPtr> patterns;
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 4; ++i) {
    patterns.push_back(std::make_shared<pm::Pattern>(
        "P" + std::to_string(i), std::vector<pm::ROIPtr>{rect(100 + 200 * i, 100, 150, 150)}));
    rows.push_back(PatternLUTEntry({.pattern_index = i, .exposure_us = 20000, .bit_depth = 8}));
  }
  window.editor->replace_patterns(patterns);
  window.sequence->set_pattern_names(window.editor->get_pattern_names());
  window.sequence->set_entries(rows);
  window.sequence->set_repeat(true);
  window._set_dmd_controls_enabled(window._dmd_ready);
  window._session_recorder->start();
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("确认编译并运行 OTF 序列"),
                   QMessageBox::Yes);
    prompts.answer(PromptKind::INFORMATION, QStringLiteral("OTF 多帧序列运行成功"));
    window._on_run_sequence();
    drain_otf(window);
  }
  ASSERT_EQ(window._state_machine.state(), DeviceState::RUNNING);
  ASSERT_TRUE(window.safety->runtime_active());
  const auto logged = [&](const std::string& text) {
    for (const auto& record : logs->records())
      if (record.message.find(text) != std::string::npos) return true;
    return false;
  };
  // One tick of the supervision timer, as it comes every fraction of a second while RUNNING.
  window.safety->_on_poll_tick();
  settle(*window.safety);
  window.session_tab->refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.session_tab->io_busy(); }, kHangTimeoutMs));

  window._on_pattern_stop();
  drain(window);
  ASSERT_EQ(window._state_machine.state(), DeviceState::READY);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return page.state() == CoordinationState::IDLE; }, kHangTimeoutMs));
  {
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::QUESTION, QStringLiteral("实验方案尚未保存"), QMessageBox::Discard);
    ASSERT_TRUE(close_window(window));
  }

  std::set<std::string> started;
  for (const auto& record : logs->records()) {
    const std::string line = support::format_log_line(record);
    EXPECT_EQ(line.find("lambda"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    static const std::string prefix = "Device job started: ";
    if (record.message.rfind(prefix, 0) == 0) {
      const std::string job = record.message.substr(prefix.size());
      EXPECT_EQ(job.find("::"), std::string::npos) << line;
      started.insert(record.thread + " " + job);
    }
  }
  for (const char* job :
       {"accessory-command-queue accessory_prepare", "accessory-command-queue accessory_stop",
        "safety-supervision-queue safety_arm", "safety-supervision-queue safety_poll",
        "safety-supervision-queue safety_stop", "safety-supervision-queue safety_shutdown",
        "session-io-queue export_session[autosave]"})
    EXPECT_TRUE(started.count(job)) << job << " in " << ::testing::PrintToString(started);
  // The image uploaded second is prepared while the first is sent, whichever slot it goes to.
  EXPECT_TRUE(std::any_of(started.begin(), started.end(), [](const std::string& job) {
    return job.rfind("dlpc900-hid-prepare prepare_otf_upload[", 0) == 0;
  })) << ::testing::PrintToString(started);
  for (const char* queue : {"dmd-command-queue", "safety-supervision-queue", "session-io-queue",
                            "accessory-command-queue", "dlpc900-hid-prepare"})
    EXPECT_TRUE(logged(std::string("Serial command queue stopped: ") + queue)) << queue;
}

}  // namespace
}  // namespace dlpc900::testing
