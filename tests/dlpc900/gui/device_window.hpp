#pragma once
// A main window on the test's own virtual DLPC900, with the window's wall and monotonic clocks
// and the board's task clock moving together only when the test moves them, and a way to run
// the event loop until every device job the window submitted has come back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QStatusBar>
#include <QTimer>
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../display_board.hpp"
#include "dlpc900/gui/editor/canvas_test_support.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/image.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {

class DeviceWindowTest : public GuiTest {
 protected:
  void TearDown() override {
    // The workers must be gone before the board they talk to.
    for (auto& window : windows_)
      if (window && window->_device_queue) window->_device_queue->shutdown({.wait = true});
    windows_.clear();
    GuiTest::TearDown();
  }

  // A window as start-up builds it (auto-connect as asked), on this test's board and clocks.
  gui::MainWindow& open_window(bool auto_connect = false) {
    windows_.push_back(std::make_unique<gui::MainWindow>(gui::MainWindowOptions{
        .auto_connect = auto_connect,
        .client_factory = board.factory(read_timeout_s),
        .wall_seconds = [this] { return wall_s; },
        .monotonic_seconds = [this] { return monotonic_s; },
    }));
    return *windows_.back();
  }

  // Closes the window through its close path; true when the close was accepted.
  bool close_window(gui::MainWindow& window) { return window.close(); }

  // Moves every clock of the test (the window's two and the board's) by `seconds`.
  void advance(double seconds) {
    wall_s += seconds;
    monotonic_s += seconds;
    board.now_s += seconds;
  }

  // Runs the event loop until the window's status and short-action jobs (a queued Stop included)
  // have come back and no zero-delay refresh or box is pending.
  static void drain(gui::MainWindow& window) {
    int quiet_turns = 0;
    while (quiet_turns < 3) {
      QApplication::processEvents();
      bool waiting = false;
      for (auto* future : {&window._status_future}) {
        if (*future) {
          wait_done(**future);
          waiting = true;
        }
      }
      for (auto* future : {&window._action_future, &window._queued_stop_future}) {
        if (*future) {
          wait_done(**future);
          waiting = true;
        }
      }
      if (window._status_refresh_timer && window._status_refresh_timer->isActive()) waiting = true;
      quiet_turns = waiting ? 0 : quiet_turns + 1;
    }
  }

  // One forced refresh, delivered.
  static void refresh(gui::MainWindow& window) {
    window._check_device_connection(true);
    drain(window);
  }

  // A ready window whose editor holds two patterns (a rectangle, a circle) and whose sequence page
  // holds `rows`.
  gui::MainWindow& sequence_window(const std::vector<PatternLUTEntry>& rows, bool repeat) {
    gui::MainWindow& window = open_window();
    refresh(window);
    EXPECT_EQ(window._state_machine.state(), domain::DeviceState::READY);
    window.editor->replace_patterns(
        {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{rect(100, 100, 300, 200)}),
         std::make_shared<pm::Pattern>("B", std::vector<pm::ROIPtr>{circle(960, 540, 120)})});
    window.sequence->set_pattern_names(window.editor->get_pattern_names());
    window.sequence->set_entries(rows);
    window.sequence->set_repeat(repeat);
    window._set_dmd_controls_enabled(window._dmd_ready);
    return window;
  }

  // Holds the device worker until the returned promise is fulfilled.
  static std::promise<void> block_worker(gui::MainWindow& window) {
    std::promise<void> release;
    window._device_queue->submit([gate = release.get_future().share()] { gate.wait(); });
    return release;
  }

  // Runs the event loop until the window's On-The-Fly job (upload or run) has come back.
  static void drain_otf(gui::MainWindow& window) {
    while (window._otf_future) {
      wait_done(*window._otf_future);
      QApplication::processEvents();
    }
  }

  // The 1-bit raster the board holds in image slot `slot` (bit plane 0 of each pixel's first
  // stream byte); all dark when the slot is empty.
  std::vector<std::uint8_t> slot_raster(int slot = 0) const {
    std::vector<std::uint8_t> shown(DMD_RASTER_BYTES, 0);
    const auto image = board.memory->image(slot);
    if (!image) return shown;
    for (int i = 0; i < DMD_WIDTH * DMD_HEIGHT; ++i)
      if (image->pixels[static_cast<std::size_t>(i) * 3] & 1) shown[i / 8] |= 0x80 >> (i % 8);
    return shown;
  }

  static QString status_message(gui::MainWindow& window) {
    return window.statusBar()->currentMessage();
  }

  template <class T>
  static void wait_done(const support::Future<T>& future) {
    try {
      (void)future.exception(kHangTimeoutS);
    } catch (...) {
    }
  }

  WindowBoard board;
  // How long the window's clients wait for a reply (a test of lost replies shortens it).
  double read_timeout_s = kHangTimeoutS;
  double wall_s = 1'800'000'000.0;
  double monotonic_s = 5'000.0;

 private:
  std::vector<std::unique_ptr<gui::MainWindow>> windows_;
};

using Strings = std::vector<std::string>;

// Fails when `wanted` is not found in `trace` in this order.
inline void expect_in_order(const Strings& trace, const Strings& wanted) {
  auto it = trace.begin();
  for (const std::string& w : wanted) {
    it = std::find(it, trace.end(), w);
    ASSERT_NE(it, trace.end()) << w << " missing or out of order in "
                               << ::testing::PrintToString(trace);
    ++it;
  }
}

}  // namespace dlpc900::testing
