#pragma once
// The test interlock controller (tests/plugins/safety_test_interlock.cpp), in the tests' own
// plug-in root where every safety page of the GUI tests finds it, and helpers that wait for the
// safety page's supervision jobs.

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QVariant>

#include "dlpc900/gui/safety_tab.hpp"
#include "dlpc900/safety_supervisor.hpp"
#include "test_plugin_support.hpp"

namespace dlpc900::testing {

inline constexpr char TEST_INTERLOCK_KEY[] = "test.interlock";
inline constexpr char TEST_INTERLOCK_SIM_KEY[] = "test.interlock.sim";

// The plug-in's root object: the same instance the pages' registries loaded. Its properties set
// the door, emergency stop, watchdog health, sample age and failure, and count the calls.
inline QObject& interlock_controller() {
  static QObject& root =
      test_plugin_root(SafetyAdapterRegistry::ENTRY_POINT_GROUP, "safety_test_interlock.so");
  return root;
}

// A closed, clear, healthy controller with fresh samples and no calls counted.
inline void reset_interlock_controller() {
  QMetaObject::invokeMethod(&interlock_controller(), "reset");
}

inline int controller_count(const char* name) {
  return interlock_controller().property(name).toInt();
}

// Runs the event loop until no status read, poll or stop of the page is in flight and their
// results are delivered.
inline void settle(gui::SafetyLimitsTab& page) {
  int quiet_turns = 0;
  while (quiet_turns < 3) {
    QCoreApplication::processEvents();
    bool waiting = false;
    auto wait = [&](const auto& future) {
      if (!future) return;
      waiting = true;
      try {
        (void)future->exception(kHangTimeoutS);
      } catch (...) {
      }
    };
    wait(page.status_read_in_flight());
    wait(page.poll_in_flight());
    wait(page.stop_in_flight());
    quiet_turns = waiting ? 0 : quiet_turns + 1;
  }
}

inline void select_adapter(gui::SafetyLimitsTab& page, const char* key) {
  page.adapter_combo->setCurrentIndex(page.adapter_combo->findData(QString::fromUtf8(key)));
}

// Selects the test controller, requires the interlock (and the watchdog when asked) and reads a
// status, as an operator does before a run.
inline void require_test_interlock(gui::SafetyLimitsTab& page, bool watchdog = false) {
  select_adapter(page, TEST_INTERLOCK_KEY);
  page.interlock_check->setChecked(true);
  page.watchdog_check->setChecked(watchdog);
  page.refresh_status();
  settle(page);
}

}  // namespace dlpc900::testing
