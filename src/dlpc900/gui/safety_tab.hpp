#pragma once
// The safety page (page key "safety", tab "安全限制"): the project's optional run limits, the two
// hardware requirements and the interlock adapter, and the run-time supervision of a running DMD
// sequence.
//
// Supervision has three sides. The GUI thread judges a run before it is submitted
// (`preview_preflight`) and polls while it runs. The device worker arms the supervisor right
// before the controller's Start (the callable of `make_before_start`) and stops it synchronously
// after a failed start (`stop_for_worker`). Every call into the supervisor or a plug-in runs on
// the page's own single-worker queue, one at a time in submission order, so a stop queued before
// the next run's arm always runs first; results come back as queued signals of `_SafetySignals`.
//
// What the device worker touches is shared explicitly: the queue sits in a slot behind its own
// lock (shutdown empties it from the GUI thread), and the cumulative dose is atomic.
//
// The page is the one owner of whether a run is supervised. Supervision of a run is on from its
// confirmed start (or a start that may have reached the board) until a fact says the board has
// stopped: a confirmed Stop, a read-back that finds the sequencer stopped, a lost link. Each arm
// on the supervision worker begins a new supervised run and bumps its generation; a device job
// reads the generation when it observes that the board stopped, and its stop ends supervision only
// while that run is still the one supervised, never a run armed after it. A stop condition found
// by a poll halts polling but leaves the run supervised until the board is known to be stopped.
//
// A limit never waits on the GUI thread. The arm also gives the frames the board may show before
// the one that would pass the cumulative limit (`SafetyPreflight::frames_within_limit`), which the
// run sends to the board as its pattern count, and sets an alarm on a thread of the page's own for
// the moment that frame would begin; the alarm, and a poll that finds a stop condition, have the
// board stopped through the window's sender (`set_limit_stop`) before the GUI thread hears of it.
// The board counts its frames from the Start, which may leave well after the arm (the LUT
// configuration with the count comes between): the run's timeline and the alarm are moved to the
// moment the board's record (`set_board_record`) says the Start left.
//
// The figure never stays below the light given: once polling halts while the run is still
// supervised (a stop condition, a failed poll, a board that cannot be reached), the page goes on
// counting from the supervisor's timeline until a stop ends the run. What ended a run, when a limit
// or a stop condition did, is said until the next run starts (`stop_reason`).

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/support/future.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTimer;

namespace dlpc900 {
class BoardRecord;
class DeadlineAlarm;
class SafetyAdapterRegistry;
}  // namespace dlpc900

namespace dlpc900::gui {

class GuiRelay;

// Runs on the device worker right before the controller's Start; raising keeps Start from being
// sent.
using BeforeStart = std::function<SafetyPreflight()>;

// One poll of a running supervisor: the estimated cumulative dose, the status it read, if any,
// and when the run's light must stop for the cumulative limit, if it ever must.
struct SafetyPollResult {
  double dose_mj_mm2 = 0.0;
  std::optional<SafetyInterlockStatus> status;
  std::optional<std::int64_t> limit_deadline_ns;
};
using SafetyPollResultPtr = std::shared_ptr<const SafetyPollResult>;
using SafetyStatusPtr = std::shared_ptr<const SafetyInterlockStatus>;
using SafetyDosePtr = std::shared_ptr<const double>;

// A supervisor stop: the frozen dose, and the cumulative limit's stop condition when the run had
// begun the frame that passes the limit by the time it stopped (empty otherwise).
struct SafetyStopResult {
  double dose_mj_mm2 = 0.0;
  std::string limit_reached;
  // The interlock status the supervisor holds once this stop ended the run (the watchdog's
  // disarm read it), and the key of the adapter that read it; absent when the stop ended nothing
  // or no adapter reads the hardware.
  std::optional<SafetyInterlockStatus> status;
  std::string adapter_key;
};
using SafetyStopPtr = std::shared_ptr<const SafetyStopResult>;

// Carries supervision results from the supervision worker to the GUI thread (connected queued).
// Each emission carries exactly one of a result and an error.
class _SafetySignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void status_ready(const dlpc900::gui::SafetyStatusPtr& result, const std::exception_ptr& error);
  void poll_ready(const dlpc900::gui::SafetyPollResultPtr& result, const std::exception_ptr& error);
  void stop_ready(const dlpc900::gui::SafetyStopPtr& result, const std::exception_ptr& error);
  void dose_ready(const dlpc900::gui::SafetyDosePtr& result, const std::exception_ptr& error);
};

class SafetyLimitsTab : public Page {
  Q_OBJECT

 public:
  // Adapter plug-ins are looked for in `plugin_folders`, by default the plug-in group's folder
  // beside the executable.
  explicit SafetyLimitsTab(QWidget* parent = nullptr,
                           std::optional<std::vector<std::string>> plugin_folders = {});
  // Runs shutdown(): no supervision job outlives the page, and no late result reaches it.
  ~SafetyLimitsTab() override;

  // ---- The form ----
  // The limits from the form (an unchecked limit is absent), validated.
  SafetyLimits get_limits() const;
  // {"limits": the eight limit fields, absent limits as null; "interlock_adapter": the key}.
  support::Map get_project_state() const;
  // Applies a stored `safety` section without reporting an edit. Raises the limits reader's
  // errors. Leaves the supervision, the cached status and the dose as they are.
  void set_project_state(const support::Map& state);
  // The selected adapter key; empty when none. A project may name an adapter whose plug-in is
  // not installed: its key is selected and kept, but no adapter is.
  std::string selected_adapter_key() const;
  // An adapter is selected and its plug-in installed.
  bool selected_adapter_installed() const;

  // ---- Run-time supervision ----
  // GUI thread: the estimate judged against the form's limits, the cumulative dose and the cached
  // interlock status. Arms nothing.
  SafetyPreflight preview_preflight(const SafetyRunEstimate& estimate) const;
  // Captures the limits, the adapter key and the dose now; the callable arms the supervisor from
  // the device worker (waiting at most 15 s) and returns the final preflight, with the frames the
  // run may show under the cumulative limit, or raises. `resume`: the board carries on a paused
  // run from where it was paused.
  BeforeStart make_before_start(const SafetyRunEstimate& estimate, bool resume = false);
  // As `make_before_start`, for light the dose limits do not judge (it falls on a measuring
  // probe): only the interlock and the watchdog the form requires are checked and armed.
  BeforeStart make_requirements_arm(const SafetyRunEstimate& estimate);
  // GUI thread: a Start that carries on the paused run keeps the pattern count the board got when
  // that run began. True when that count still holds what is in force now: the same cumulative
  // limit (or none then and now), the same rows at the same times and prices, and no dose reset
  // since. Otherwise the run must go on from its first row with the count that fits now.
  bool resume_keeps_count(const SafetyRunEstimate& estimate) const;
  // The same on the device worker, right before a Start that carries on the paused run: also false
  // when the count the board holds leaves no room, under the limit in force, for every frame the
  // board would still light (the rows a resume shows again, which the board does not count, and
  // the frames left of its count). Captures the limits and the dose now; waits at most 15 s for the
  // supervision worker, and a check that fails or times out answers false.
  std::function<bool()> make_resume_check(const SafetyRunEstimate& estimate);
  // GUI thread: the board's record says a Start left. The run the supervision worker armed for it
  // is polled from now on, before the start job's completion comes back (which then finds it
  // begun). Nothing when no armed run is waiting, or when this run was begun already (a stop
  // condition that halted its polling stays as it is).
  void begin_armed_runtime();
  // A confirmed running start, or a run the board may still play: supervised, polled until a stop
  // request or a stop condition, and polled once more at the moment the run's next frame would pass
  // the cumulative limit. A run armed since the last stop reason clears it.
  void begin_runtime();
  // The board stopped: ends the supervision of the run `generation` names (absent: the run now
  // supervised), i.e. ends polling and queues one supervisor stop (none while one is in flight).
  // A run armed after that generation keeps its supervision. `stopped_at_ns` is the host
  // monotonic time at which the stop was observed (absent: now); `played_at_least_ns`, for a
  // pause, the least time the board can have played since its Start (`SafetySupervisor::stop`).
  void request_stop_runtime(std::optional<std::uint64_t> generation = std::nullopt,
                            std::optional<std::int64_t> stopped_at_ns = std::nullopt,
                            std::optional<std::int64_t> played_at_least_ns = std::nullopt);
  // The board may still project and cannot be reached: a stop condition that cannot be carried
  // out. Polling ends, so the hardware watchdog stays armed but is no longer fed and cuts the
  // light at its time-out; the run stays supervised (the reset locked) and its dose keeps
  // counting on the page. `begin_runtime` (the board read running again) or a stop ends it.
  void hold_while_board_unreachable();
  bool held_while_unreachable() const { return held_unreachable_; }
  // Device worker: stops the supervisor synchronously (at most 10 s) and returns the frozen dose;
  // only the dose once the page has shut down. `stopped_at_ns` is when the board was confirmed
  // stopped, on the monotonic clock (default: now). A run whose Start never left, by the board's
  // record, is withdrawn instead: none of its frames is counted.
  double stop_for_worker(std::optional<std::int64_t> stopped_at_ns = std::nullopt);
  // Has the board stopped from a worker thread, without the window thread: called at the moment
  // the running run's next frame would pass the cumulative limit (on the page's alarm thread,
  // armed by the arm before the Start leaves) and when a poll finds a stop condition (on the
  // supervision worker). `still_due`, asked on the device worker right before the Stop leaves,
  // says whether that run is still the one supervised (no stop ended it, no arm came since).
  using LimitStop = std::function<void(std::function<bool()> still_due)>;
  // GUI thread, once, before any run.
  void set_limit_stop(LimitStop stop);
  // The record of what reached the board, whose Pattern Start time anchors each armed run. GUI
  // thread, once, before any run; without it a run is timed from its arm.
  void set_board_record(std::shared_ptr<const BoardRecord> record);
  // Reads the interlock status once through the selected adapter.
  void refresh_status();
  // Ends supervision, stops and disconnects the adapter and waits for the queue to drain. Later
  // calls do nothing. With `leave_watchdog_armed` (the board may still project and no Stop was
  // confirmed) the supervisor is left as it is: the hardware watchdog stays armed, unfed, and
  // cuts the light at its time-out.
  void shutdown(bool leave_watchdog_armed = false);

  // Supervision polling is active (any thread).
  bool runtime_active() const { return running_.load(); }
  // A run is supervised: from its start until a stop ends it, also while a stop condition has
  // halted polling and the board is not yet known to be stopped (any thread).
  bool supervision_on() const { return supervised_.load(); }
  // The generation of the run the supervisor armed last; bumped by every arm (any thread).
  std::uint64_t supervision_generation() const;
  // The same read for a device job, valid after the page is gone (then it reads the last value).
  std::function<std::uint64_t()> generation_reader() const;
  // A run whose dose is priced is supervised, so the supervisor adds it to the cumulative dose as
  // it runs (any thread).
  bool runtime_accrues_dose() const;
  // The cumulative-dose estimate in mJ/mm² (any thread).
  double cumulative_dose_mj_mm2() const { return cumulative_dose_.load(); }
  const std::optional<SafetyInterlockStatus>& cached_interlock_status() const {
    return cached_status_;
  }
  // When the run the supervisor armed last must stop for the cumulative limit, on the monotonic
  // clock, counted from the moment its Start left (from its arm until then); nothing when it never
  // must (any thread).
  std::optional<std::int64_t> armed_limit_deadline_ns() const;
  // Why the last run ended, when a limit or a stop condition ended it; empty otherwise, and once
  // the next run has started (GUI thread).
  const QString& stop_reason() const { return stop_reason_; }
  // max(100, min(1000, time-out / 3)) ms for the time-out of the latest make_before_start.
  int poll_interval_ms() const;
  // Jobs in flight, for tests that wait for them.
  const std::optional<support::Future<SafetyPollResult>>& poll_in_flight() const {
    return poll_future_;
  }
  const std::optional<support::Future<SafetyStopResult>>& stop_in_flight() const {
    return stop_future_;
  }
  const std::optional<support::Future<SafetyInterlockStatus>>& status_read_in_flight() const {
    return status_future_;
  }
  const std::vector<std::string>& discovery_errors() const;

  // Widgets (tests drive them by these names).
  struct LimitRow {
    QCheckBox* enabled = nullptr;
    QLabel* label = nullptr;
    QDoubleSpinBox* value = nullptr;
  };
  // In field order: continuous exposure, cycle dose, cumulative dose, DMD peak, external light.
  LimitRow limit_rows[5];
  QScrollArea* scroll = nullptr;
  QLabel* warning_label = nullptr;
  QComboBox* adapter_combo = nullptr;
  QPushButton* refresh_status_btn = nullptr;
  QCheckBox* interlock_check = nullptr;
  QCheckBox* watchdog_check = nullptr;
  QSpinBox* watchdog_timeout_spin = nullptr;
  QLabel* hardware_status_label = nullptr;
  QLabel* no_plugin_label = nullptr;  // null when adapters are installed
  QLabel* supervision_status_label = nullptr;
  QLabel* dose_label = nullptr;
  QPushButton* reset_dose_btn = nullptr;
  QTimer* poll_timer = nullptr;
  // Single-shot: fires when the running run's dose would pass the cumulative limit.
  QTimer* limit_timer = nullptr;
  // While held for an unreachable board: the dose figure's own tick (no adapter is touched).
  QTimer* dose_timer = nullptr;
  _SafetySignals* bridge = nullptr;

 signals:
  // Supervision found a stop condition; the reason is the operator's text.
  void emergency_stop_requested(const QString& reason);
  // `stop_reason` changed (empty: cleared by a new run).
  void stop_reason_changed(const QString& reason);

 public slots:
  // The poll timer's tick: one poll, unless one is still in flight.
  void _on_poll_tick();
  // The button "重置本实验累计剂量".
  void _on_reset_dose_clicked();

 private:
  // The queue the device worker reaches through a shared slot, so that shutdown on the GUI thread
  // and a before-start callback on the device worker never race for the handle.
  struct QueueSlot;
  // What supervision jobs work on; touched only by the supervision worker once built.
  struct Worker;

  void build_ui();
  void refresh_controls();
  void refresh_adapter_state();
  void update_dose_label();
  // Shows a dose from the supervisor, which never lowers the figure shown.
  void show_dose(double dose);
  void schedule_limit_stop(std::optional<std::int64_t> deadline_ns);
  // The run is supervised but not polled: the figure counts on from the supervisor's timeline.
  void count_on_while_unpolled();
  void set_stop_reason(const QString& reason, std::uint64_t generation);
  void show_status(const SafetyInterlockStatus& status);
  void on_form_changed();
  void on_adapter_changed();

  void _on_status_ready(const SafetyStatusPtr& result, const std::exception_ptr& error);
  void _on_poll_ready(const SafetyPollResultPtr& result, const std::exception_ptr& error);
  void _on_stop_ready(const SafetyStopPtr& result, const std::exception_ptr& error);
  void _on_dose_tick();
  void _on_dose_ready(const SafetyDosePtr& result, const std::exception_ptr& error);

  std::shared_ptr<const SafetyAdapterRegistry> registry_;
  std::shared_ptr<Worker> worker_;
  // Sends the Stop at the cumulative limit's deadline. Let go after shutdown, which drains every
  // supervision job that could arm it.
  std::unique_ptr<DeadlineAlarm> alarm_;
  std::shared_ptr<QueueSlot> queue_slot_;
  std::shared_ptr<GuiRelay> relay_;

  std::optional<support::Future<SafetyInterlockStatus>> status_future_;
  std::optional<support::Future<SafetyPollResult>> poll_future_;
  std::optional<support::Future<SafetyStopResult>> stop_future_;
  std::optional<support::Future<double>> dose_future_;
  bool held_unreachable_ = false;  // GUI thread only

  std::optional<SafetyInterlockStatus> cached_status_;  // GUI thread only
  std::atomic<double> cumulative_dose_{0.0};            // written on the GUI thread
  std::atomic<bool> running_{false};                    // written on the GUI thread
  // A reset came while these results were on their way: they speak of the dose before it.
  bool poll_before_reset_ = false;       // GUI thread only
  bool stop_before_reset_ = false;       // GUI thread only
  std::atomic<bool> supervised_{false};  // written on the GUI thread
  QString stop_reason_;                  // GUI thread only
  // The run whose polling began last (its generation).
  std::uint64_t begun_generation_ = 0;  // GUI thread only
  // The run `stop_reason_` speaks of.
  std::uint64_t stop_reason_generation_ = 0;  // GUI thread only
  int runtime_timeout_ms_ = 1000;
  // The combo's entries for "none" and the installed adapters; those after them name adapters a
  // project asks for that are not installed.
  int installed_entries_ = 1;
};

}  // namespace dlpc900::gui

Q_DECLARE_METATYPE(dlpc900::gui::SafetyPollResultPtr)
Q_DECLARE_METATYPE(dlpc900::gui::SafetyStatusPtr)
Q_DECLARE_METATYPE(dlpc900::gui::SafetyDosePtr)
Q_DECLARE_METATYPE(dlpc900::gui::SafetyStopPtr)
