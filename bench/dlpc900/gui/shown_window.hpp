#pragma once
// The window as the program starts it: the built controller client on the in-process virtual
// DLPC900, auto-connect and project recovery on, shown at its opening size. What an operator
// waits for is measured from an action until the event loop has nothing left to do: every
// posted event, paint and queued result delivered and no window job in flight.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QStandardPaths>
#include <QThread>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../memory_probe.hpp"
#include "dlpc900/domain/device.hpp"
#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/main_window.hpp"

namespace dlpc900::bench {

// Peak resident memory, in MiB, since the last window was made here (or the process started): an
// earlier benchmark's peak in the same process does not count.
inline double peak_rss_mib() { return memory::peak_mib(); }

// Resident memory now, in MiB.
inline double rss_mib() { return memory::resident_mib(); }

class ShownWindow {
 public:
  ShownWindow() {
    memory::reset_peak();
    qputenv("QUORVEL_VIRTUAL_DLPC900", "1");
    // Settings, recovery and sessions stay out of the user's own folders.
    QStandardPaths::setTestModeEnabled(true);
    window_ = std::make_unique<gui::MainWindow>(
        gui::MainWindowOptions{.auto_connect = true, .enable_project_recovery = true});
    window_->resize(1320, 900);
    window_->show();
    window_->_check_device_connection(true);
    settle();
  }
  ~ShownWindow() {
    settle();
    if (window_->_device_queue) window_->_device_queue->shutdown({.wait = true});
  }
  ShownWindow(const ShownWindow&) = delete;
  ShownWindow& operator=(const ShownWindow&) = delete;

  gui::MainWindow& operator*() { return *window_; }
  gui::MainWindow* operator->() { return window_.get(); }

  bool ready() const { return window_->_state_machine.state() == domain::DeviceState::READY; }

  // The work the program starts after the window's first paint (gui::run_application), run to its
  // end: a benchmark of what an operator does first after start meets the program as it is then.
  void prepare_as_the_program_does() {
    const std::shared_future<void> heap = gui::prepare_heap_for_projects();
    settle([&] { return heap.wait_for(std::chrono::seconds(0)) != std::future_status::ready; });
  }

  // Runs the event loop until three turns in a row find no event, paint or timer to handle and
  // neither the window's jobs nor `busy` (a page's own work, say) are still running.
  void settle(const std::function<bool()>& busy = {}) {
    QAbstractEventDispatcher* dispatcher = QThread::currentThread()->eventDispatcher();
    int quiet_turns = 0;
    while (quiet_turns < 3) {
      QApplication::sendPostedEvents();
      const bool handled = dispatcher->processEvents(QEventLoop::AllEvents);
      const bool waiting = window_->_status_future || window_->_action_future ||
                           window_->_otf_future || (busy && busy());
      if (handled || waiting) {
        quiet_turns = 0;
        if (!handled) std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else {
        ++quiet_turns;
      }
    }
  }

 private:
  std::unique_ptr<gui::MainWindow> window_;
};

}  // namespace dlpc900::bench
