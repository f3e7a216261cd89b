#pragma once
// The session page (page key "session", tab "运行记录"): the live monitor of the shared session
// recorder, start and stop requests, the recording policy, export of the shown session, review of
// an exported session.json, and the crash-recovery checkpoint of the live session.
//
// The page only reads the recorder and the performance log (first-light entries of the
// performance view are its one write). Exports and checkpoints run on the page's own
// "session-io-queue"; their outcome comes back through the queued `_SessionSignals::io_finished`.
//
// The 500 ms refresh is the hot path of a long session: while the recorder's generation, revision
// and active flag, the log's revision, the policy and the view are unchanged it reads nothing from
// the recorder. Otherwise it takes a capture of the recorder, which shares the recorder's records
// (the page keeps no copy of its own), and shows only the records appended since the last
// refresh: the tables append rows and the plot takes in the new samples, so a new record costs the
// record, not the session. Only a new session, a cleared recorder and a switch between review and
// live render everything again. Exports and checkpoints write the capture the page shows, read on
// the worker.

#include <QObject>
#include <QString>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/shown_session.hpp"
#include "dlpc900/performance.hpp"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QTimer;

namespace dlpc900::hardware {
class SerialCommandQueue;
}

namespace dlpc900::gui {

class GuiRelay;
class OTFPerformanceView;
class ROITracePlot;
class RecordTableModel;

// What a finished export or checkpoint hands back: the session it wrote, the record count it
// covers and the files written.
struct SessionIOResult {
  std::string session_id;
  std::int64_t revision = -1;
  std::vector<std::filesystem::path> paths;
};
using SessionIOResultPtr = std::shared_ptr<const SessionIOResult>;

// Carries job completions from the I/O worker to the GUI thread (connected queued).
class _SessionSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  // kind "autosave" or "manual"; exactly one of result and error is set.
  void io_finished(const QString& kind, const dlpc900::gui::SessionIOResultPtr& result,
                   const std::exception_ptr& error);
};

class SessionTab : public Page {
  Q_OBJECT

 public:
  // Monotonic seconds for the spacing of checkpoints; tests move it by hand.
  using MonotonicClock = std::function<double()>;

  static constexpr int REFRESH_INTERVAL_MS = 500;
  static constexpr double MIN_AUTOSAVE_INTERVAL_S = 5.0;

  // An empty `autosave_root` writes no checkpoints; a null `performance_log` gets a log of the
  // page's own; an empty `monotonic_clock` is the steady clock.
  SessionTab(std::shared_ptr<domain::SessionRecorder> recorder, std::filesystem::path autosave_root,
             std::shared_ptr<OTFPerformanceLog> performance_log,
             SessionRecordingPolicy recording_policy, QWidget* parent = nullptr,
             MonotonicClock monotonic_clock = {});
  // Runs shutdown(): no job outlives the page.
  ~SessionTab() override;

  const std::shared_ptr<domain::SessionRecorder>& recorder() const { return recorder_; }
  const std::shared_ptr<OTFPerformanceLog>& performance_log() const { return performance_log_; }
  const std::filesystem::path& autosave_root() const { return autosave_root_; }
  const SessionRecordingPolicy& recording_policy() const { return recording_policy_; }

  // Stores the policy and sets the check boxes without emitting; the next refresh re-renders.
  void set_recording_policy(const SessionRecordingPolicy& policy);
  // Leaves review, forces a re-render and refreshes.
  void show_live();
  // Cheap when nothing changed; re-renders otherwise, then runs the checkpoint check.
  void refresh();
  // Stops the timer, queues the final checkpoint of the recorder's session and waits until every
  // job has finished; a second call does nothing.
  void shutdown();

  // The session on screen: the reviewed snapshot, or the page's copy of the live session as the
  // last refresh took it in (grown in place by later refreshes).
  const std::shared_ptr<const ShownSession>& shown_snapshot() const { return shown_; }
  bool reviewing() const { return review_shown_ != nullptr; }
  // True while an export or checkpoint of the page is in flight.
  bool io_busy() const { return io_busy_; }

  // Widgets (tests drive them by these names).
  QLabel* state_badge = nullptr;
  QLabel* session_label = nullptr;
  QPushButton* start_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QPushButton* review_btn = nullptr;
  QCheckBox* auto_record_check = nullptr;
  QCheckBox* auto_start_check = nullptr;
  QCheckBox* prompt_check = nullptr;
  QCheckBox* auto_manage_check = nullptr;
  QLabel* summary_label = nullptr;
  QLabel* monitor_badge = nullptr;
  QTabWidget* views = nullptr;
  QTableView* events_table = nullptr;
  QTableView* device_table = nullptr;
  ROITracePlot* roi_plot = nullptr;
  QTableView* roi_table = nullptr;
  QTableView* images_table = nullptr;
  QTableView* trigger_table = nullptr;
  QTableView* integration_table = nullptr;
  QTableView* metadata_table = nullptr;
  OTFPerformanceView* performance_view = nullptr;

 signals:
  void start_requested();
  void stop_requested();
  void recording_policy_changed(const dlpc900::SessionRecordingPolicy& policy);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // What decides whether anything visible can have changed; equal keys skip the snapshot.
  struct RefreshKey {
    std::uint64_t review_serial = 0;  // 0: live
    std::uint64_t generation = 0;
    std::size_t revision = 0;
    bool active = false;
    std::int64_t log_revision = -1;
    SessionRecordingPolicy policy;
    bool operator==(const RefreshKey&) const = default;
  };
  // The render signature: the view (and the live session's generation), the shown session's id
  // and end time, the record counts, the log's revision (-1 in review) and the policy.
  struct RenderSignature {
    std::uint64_t review_serial = 0;
    std::uint64_t generation = 0;  // of the live session; 0 in review
    std::string session_id;
    std::string ended_at_utc;
    std::size_t events = 0, device_samples = 0, roi_samples = 0, images = 0, trigger_events = 0,
                integration_samples = 0;
    std::int64_t log_revision = -1;
    SessionRecordingPolicy policy;
    bool operator==(const RenderSignature&) const = default;
  };

  // What the tables, the plot and the badges show, so that a grown session only adds its new
  // records: the source (review serial, live generation), the records taken in per list, and the
  // running figures of the monitor badge.
  struct Rendered {
    std::uint64_t review_serial = 0;
    std::uint64_t generation = 0;
    domain::SessionCursor counts;
    std::size_t measured_triggers = 0;
    std::int64_t camera_frames = 0, camera_dropped = 0;
    std::size_t series = 0;
    domain::SessionSnapshot header;  // header fields shown in the metadata view
  };

  void build_ui();
  void update_controls();
  void render();
  void render_rows(bool full);
  void render_metadata(bool full);
  void autosave_check();
  void submit_job(const QString& kind, domain::SessionCapture source,
                  const std::filesystem::path& folder);
  void force_render();

  void _on_io_finished(const QString& kind, const SessionIOResultPtr& result,
                       const std::exception_ptr& error);
  void _on_export_clicked();
  void _on_review_clicked();
  void _on_policy_toggled();

  std::shared_ptr<domain::SessionRecorder> recorder_;
  std::filesystem::path autosave_root_;
  std::shared_ptr<OTFPerformanceLog> performance_log_;
  SessionRecordingPolicy recording_policy_;
  MonotonicClock monotonic_clock_;

  // The reviewed session's records (the capture keeps the loaded snapshot alive), or null.
  std::shared_ptr<const ShownSession> review_shown_;
  std::uint64_t review_serial_ = 0;  // serial of the review shown; 0 while live
  std::uint64_t next_review_serial_ = 1;
  std::shared_ptr<const ShownSession> live_;  // the recorder's data at the last refresh
  std::shared_ptr<const ShownSession> shown_;
  // The session the tables' cells read: the shown one, updated at every render.
  std::shared_ptr<std::shared_ptr<const ShownSession>> shown_box_;
  std::optional<Rendered> rendered_;

  std::string last_checkpoint_session_id_;
  std::int64_t last_checkpoint_revision_ = -1;
  std::optional<double> last_autosave_start_;  // monotonic seconds; absent: never

  std::optional<RefreshKey> last_key_;
  bool recorder_active_ = false;  // as the last refresh read it
  std::optional<RenderSignature> last_signature_;

  std::unique_ptr<hardware::SerialCommandQueue> io_queue_;  // null once detached by shutdown()
  bool io_busy_ = false;
  bool manual_in_flight_ = false;
  _SessionSignals* signals_ = nullptr;
  std::shared_ptr<GuiRelay> relay_;
  QTimer* timer_ = nullptr;

  RecordTableModel* events_model_ = nullptr;
  RecordTableModel* device_model_ = nullptr;
  RecordTableModel* roi_model_ = nullptr;
  RecordTableModel* images_model_ = nullptr;
  RecordTableModel* trigger_model_ = nullptr;
  RecordTableModel* integration_model_ = nullptr;
  RecordTableModel* metadata_model_ = nullptr;
};

}  // namespace dlpc900::gui

Q_DECLARE_METATYPE(dlpc900::gui::SessionIOResultPtr)
