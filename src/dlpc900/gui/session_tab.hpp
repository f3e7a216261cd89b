#pragma once
// The session page (page key "session"): live monitor, review and export of experiment sessions.
// Stand-in: the constructor, signals and operations the main window uses; the page comes with the
// session work.

#include <filesystem>
#include <memory>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/performance.hpp"

namespace dlpc900::gui {

class SessionTab : public Page {
  Q_OBJECT

 public:
  SessionTab(std::shared_ptr<domain::SessionRecorder> recorder, std::filesystem::path autosave_root,
             std::shared_ptr<OTFPerformanceLog> performance_log,
             SessionRecordingPolicy recording_policy, QWidget* parent = nullptr);

  const std::shared_ptr<domain::SessionRecorder>& recorder() const { return recorder_; }
  const std::shared_ptr<OTFPerformanceLog>& performance_log() const { return performance_log_; }
  const std::filesystem::path& autosave_root() const { return autosave_root_; }
  const SessionRecordingPolicy& recording_policy() const { return recording_policy_; }

  // Leaves review mode.
  void show_live();
  // Re-renders when the recorder changed.
  void refresh();
  // Stops the refresh timer, exports the current session into the autosave folder and drains the
  // page's queue; a second call does nothing.
  void shutdown();

 signals:
  void start_requested();
  void stop_requested();
  void recording_policy_changed(const dlpc900::SessionRecordingPolicy& policy);

 private:
  std::shared_ptr<domain::SessionRecorder> recorder_;
  std::filesystem::path autosave_root_;
  std::shared_ptr<OTFPerformanceLog> performance_log_;
  SessionRecordingPolicy recording_policy_;
};

}  // namespace dlpc900::gui
