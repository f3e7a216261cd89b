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
#include <atomic>

#include "device_window.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/pages.hpp"

namespace dlpc900::testing {
namespace {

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

std::string event_action(const QList<QVariant>& event) {
  return event.value(0).toString().toStdString();
}

TEST_F(DeviceWindowTest, AutoCoordinationStartsTheLightBeforeDmdStartAndStopsItAfterAStop) {
  gui::MainWindow& window = open_window();
  refresh(window);
  window.show();
  gui::IntegrationTab& page = *window.integrations;
  std::shared_ptr<WitnessLight> light;
  page.adapter_registry().register_descriptor({.key = "witness",
                                               .label = "Witness",
                                               .kind = AdapterKind::LIGHT,
                                               .factory =
                                                   [&] {
                                                     light = std::make_shared<WitnessLight>(
                                                         board.player);
                                                     return light;
                                                   },
                                               .simulated = true});
  page.light_adapter_combo->addItem(QStringLiteral("Witness [SIM]"), QStringLiteral("witness"));
  page.light_adapter_combo->setCurrentIndex(page.light_adapter_combo->count() - 1);
  page.light_enabled_check->setChecked(true);
  page.auto_check->setChecked(true);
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
  ASSERT_TRUE(events.wait(5000));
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
    ASSERT_TRUE(events.wait(5000));
  }
  EXPECT_EQ(event_action(events[1]), "auto_start_before_dmd");

  window._on_pattern_stop();
  drain(window);
  EXPECT_FALSE(board.player->playing());
  if (events.count() < 3) {
    ASSERT_TRUE(events.wait(5000));
  }
  EXPECT_EQ(event_action(events[2]), "stop");
  EXPECT_EQ(page.state(), CoordinationState::IDLE);
  EXPECT_EQ(light->actions().back(), "stop");
  save_screenshot(page, "integration_page_after_window_run");
}

}  // namespace
}  // namespace dlpc900::testing
