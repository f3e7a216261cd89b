#pragma once
// The remote-control page (page key "remote"): the settings of the authenticated HTTP API that
// the project stores, the bearer token of this run, starting and stopping the server, the service
// address with example calls, and a log of every answered request and dispatch result.
//
// The token lives only in memory and reaches the log only as its fingerprint; the example calls
// carry a placeholder in its place. The server's sinks run on its request threads (the audit sink
// also on its serve thread, for the refusals of requests without the token) and only emit:
// commands leave as `command_requested` (the window connects it queued), audit events reach the
// log through a bridge object's queued signal. Both go through a relay that the page detaches in
// its destructor, so a request thread that outlives the page emits nothing.

#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <string>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/remote_control.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTimer;

namespace dlpc900::gui {

class GuiRelay;

using RemoteCommandRequestPtr = std::shared_ptr<const RemoteCommandRequest>;
using RemoteAuditEventPtr = std::shared_ptr<const RemoteAuditEvent>;

// Carries the server's audit events from its request and serve threads to the page.
class RemoteAuditBridge : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void audit_event(const dlpc900::gui::RemoteAuditEventPtr& event);
};

class RemoteControlTab : public Page {
  Q_OBJECT

 public:
  // The request log keeps this many lines, the newest. A refusal that repeats a line of the run of
  // refusals at the log's end (a token-less client polling, a flood whose answers alternate
  // between 401 and 429) adds a count to that line instead of a line of its own.
  static constexpr int MAX_LOG_LINES = 500;
  // How many lines of that run are looked at.
  static constexpr int REFUSAL_RUN_LINES = 8;
  // Client-supplied texts longer than this are cut in the log ("…" marks the cut).
  static constexpr int MAX_LOG_FIELD_CHARS = 200;

  explicit RemoteControlTab(QWidget* parent = nullptr);
  ~RemoteControlTab() override;

  // A server exists and its serve thread is alive.
  bool running() const;
  const QString& token() const { return token_; }
  // The running server's base URL, else empty.
  QString base_url() const;

  // The settings as a validated configuration in its stored form; raises its ValueError.
  support::Map get_project_state() const;
  // Stops a running server, then shows the stored settings without marking the project modified.
  // A value or type error leaves the fields as they were.
  void set_project_state(const support::Map& state);
  // Keeps a copy for the next server and hands it to a running one.
  void update_snapshot(const support::Map& snapshot);
  const support::Map& snapshot() const { return snapshot_; }

  bool start_server(bool confirm_lan = true);
  void stop_server();
  void record_dispatch_result(const RemoteCommandRequestPtr& request, bool accepted,
                              const QString& message);
  void shutdown();

  // Limits and clocks of the servers this page starts from now on (tests shorten them).
  void set_server_options(RemoteServerOptions options) { server_options_ = std::move(options); }
  // The running server, for tests; null when stopped.
  RemoteControlServer* server() const { return server_.get(); }

  void _on_copy_token();
  void _on_regenerate_token();

  QLineEdit* host_edit = nullptr;
  QSpinBox* port_spin = nullptr;
  QCheckBox* lan_check = nullptr;
  QSpinBox* rate_spin = nullptr;
  QLineEdit* token_edit = nullptr;
  QPushButton* copy_token_btn = nullptr;
  QPushButton* regenerate_token_btn = nullptr;
  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QLabel* status_badge = nullptr;
  QLabel* address_label = nullptr;
  QPlainTextEdit* example_box = nullptr;
  QPlainTextEdit* log_view = nullptr;

 signals:
  // Emitted on the server's request thread; connect it queued.
  void command_requested(const dlpc900::gui::RemoteCommandRequestPtr& request);
  void running_changed(bool running);

 private:
  void build_ui();
  RemoteApiConfig config_from_fields() const;
  void set_running_ui(bool running);
  // One line of the request log, as it waits to be shown or as the last line shown.
  struct LogEntry {
    QString text;
    qint64 repeats = 1;
    bool collapsible = false;  // a refusal: repeats of it are counted on its line
    bool grown = false;        // shown, and its count changed since it was written
  };
  void append_log(const QString& line);
  void on_audit_event(const RemoteAuditEventPtr& event);
  // Queues a line, or counts it on a line of the refusal run when both are the same refusal.
  void add_log_entry(QString text, bool collapsible);
  // Shows what was queued; audit events are shown together, at most every few milliseconds, so a
  // flood costs the GUI thread one update per batch, not one per request.
  void flush_log();

  std::unique_ptr<RemoteControlServer> server_;
  QString token_;
  support::Map snapshot_;
  RemoteServerOptions server_options_;
  RemoteAuditBridge* audit_bridge_ = nullptr;
  std::shared_ptr<GuiRelay> relay_;
  std::deque<LogEntry> pending_log_;  // not shown yet, oldest first; at most MAX_LOG_LINES
  // The refusals among the log view's last lines, as many as follow its last other line (at most
  // REFUSAL_RUN_LINES), oldest first.
  std::deque<LogEntry> shown_run_;
  QTimer* log_flush_timer_ = nullptr;
};

}  // namespace dlpc900::gui

Q_DECLARE_METATYPE(dlpc900::gui::RemoteCommandRequestPtr)
Q_DECLARE_METATYPE(dlpc900::gui::RemoteAuditEventPtr)
