#pragma once
// The safety page (page key "safety"): limits, interlock plug-ins and run-time supervision.
// Stand-in: the signals and operations the main window uses, with no limits set; the page comes
// with the safety work.

#include <QString>
#include <atomic>
#include <functional>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

// Runs on the device worker right before the controller's Start.
using BeforeStart = std::function<SafetyPreflight()>;

class SafetyLimitsTab : public Page {
  Q_OBJECT

 public:
  explicit SafetyLimitsTab(QWidget* parent = nullptr);

  // The limits from the page's fields, validated.
  SafetyLimits get_limits() const;
  // GUI thread: the estimate judged against the limits, the cumulative dose and the interlock.
  SafetyPreflight preview_preflight(const SafetyRunEstimate& estimate) const;
  // The callable that arms supervision from the device worker.
  BeforeStart make_before_start(const SafetyRunEstimate& estimate);
  void begin_runtime();
  void request_stop_runtime();
  // From a worker: stops supervision synchronously and returns the cumulative dose.
  double stop_for_worker();
  // Run-time supervision is running (any thread).
  bool runtime_active() const { return runtime_active_; }
  support::Map get_project_state() const;
  void set_project_state(const support::Map& state);
  void shutdown();

 signals:
  void emergency_stop_requested(const QString& reason);

 private:
  SafetyLimits limits_;
  std::atomic<bool> runtime_active_{false};
  support::Map state_;
};

}  // namespace dlpc900::gui
