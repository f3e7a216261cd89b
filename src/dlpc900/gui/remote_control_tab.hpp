#pragma once
// The remote-control page (page key "remote"): the authenticated HTTP API and its log.
// Stand-in: the signals and operations the main window uses, with no server; the page comes with
// the remote-control work.

#include <QString>
#include <memory>
#include <string>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/remote_control.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

using RemoteCommandRequestPtr = std::shared_ptr<const RemoteCommandRequest>;

class RemoteControlTab : public Page {
  Q_OBJECT

 public:
  explicit RemoteControlTab(QWidget* parent = nullptr);

  // The server exists and runs.
  bool running() const;
  void stop_server();
  // Keeps a copy of the status snapshot for the HTTP worker.
  void update_snapshot(const support::Map& snapshot);
  const support::Map& snapshot() const { return snapshot_; }
  void record_dispatch_result(const RemoteCommandRequestPtr& request, bool accepted,
                              const QString& message);
  support::Map get_project_state() const;
  void set_project_state(const support::Map& state);
  void shutdown();

 signals:
  // Emitted on the HTTP worker thread; connect it queued.
  void command_requested(const dlpc900::gui::RemoteCommandRequestPtr& request);
  void running_changed(bool running);

 private:
  support::Map snapshot_;
  support::Map state_;
};

}  // namespace dlpc900::gui
