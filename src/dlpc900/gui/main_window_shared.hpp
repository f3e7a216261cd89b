#pragma once
// What the main window's source files share: its logger, the text of a caught failure and what a
// failed job's rollback says about its Pattern Stop.

#include <QObject>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "dlpc900/device_failure_text.hpp"
#include "dlpc900/domain/device.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::gui {

inline const support::Logger& window_log() {
  return support::get_logger("dlpc900.gui.main_window");
}

inline QString error_text(const std::exception_ptr& error) {
  return QString::fromStdString(support::error_text(error));
}

// The failure as the operator reads it in a box, the status bar or a page line: a failure of the
// link or of the board's reply, or the board's refusal, in the operator's words; anything else as
// raised. The log keeps `error_text`.
inline QString shown_error_text(const std::exception_ptr& error) {
  return QString::fromStdString(shown_failure_text(error));
}

// Device completions (short jobs and On-The-Fly jobs) relayed but not yet delivered, counted on the
// window's device-task bridge (GUI thread only). A job already finished when it is relayed is
// delivered at once only when none is on its way, so completions come back in the order the jobs
// were sent.
inline constexpr char UNDELIVERED_COMPLETIONS[] = "undelivered_completions";
inline int completions_on_their_way(const QObject* bridge) {
  return bridge->property(UNDELIVERED_COMPLETIONS).toInt();
}
inline void note_completion_relayed(QObject* bridge) {
  bridge->setProperty(UNDELIVERED_COMPLETIONS, completions_on_their_way(bridge) + 1);
}
inline void note_completion_delivered(QObject* bridge) {
  bridge->setProperty(UNDELIVERED_COMPLETIONS, std::max(0, completions_on_their_way(bridge) - 1));
}

// The Pattern Stop of a failed job's rollback, as the failure reports it.
struct RollbackStop {
  bool confirmed = false;
  // The rollback's account of the failed Stop ("Stop失败：..." in the operator's words); empty
  // when confirmed.
  QString failure;
};
// Absent when the failure carries no rollback (it came before the guarded part of the job, or
// from outside the error family).
std::optional<RollbackStop> rollback_stop(const std::exception_ptr& error);
// The failure box's sentence for a rollback whose Pattern Stop was not confirmed.
QString unconfirmed_rollback_stop_text(const RollbackStop& stop);
// The device page's run-state line while a Stop is unconfirmed.
inline QString unconfirmed_stop_run_state() {
  return QStringLiteral("运行状态: Pattern Stop 未确认 · DMD 可能仍在投射");
}
// The device page's run-state line after a Start that may have reached the board but was never
// confirmed.
inline QString unconfirmed_start_run_state() {
  return QStringLiteral("运行状态: Pattern Start 未确认 · DMD 可能仍在投射");
}

// The operator's text for an action the device state does not allow: the state in the window's
// own words and what to do about it.
QString device_state_refusal_text(domain::DeviceState state, const QString& operation);

// Names the job whose completion handlers run, for as long as they run (nested boxes included).
template <class Trace>
class CompletingJob {
 public:
  CompletingJob(const Trace*& slot, const Trace* trace)
      : slot_(slot), previous_(std::exchange(slot, trace)) {}
  ~CompletingJob() { slot_ = previous_; }
  CompletingJob(const CompletingJob&) = delete;
  CompletingJob& operator=(const CompletingJob&) = delete;

 private:
  const Trace*& slot_;
  const Trace* previous_;
};

}  // namespace dlpc900::gui
