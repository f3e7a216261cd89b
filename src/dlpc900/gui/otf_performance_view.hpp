#pragma once
// The session page's upload performance view ("OTF 性能"): the timing of every confirmed
// On-The-Fly upload-and-start, per-metric statistics, the scheme-1 benchmark CSV export, clearing
// the independent performance log, and attaching an externally measured first-light time to the
// latest upload.
//
// Software timings, USB bus timings and optical evidence stay apart: the bus column of the export
// is never filled in here, and first light is only ever entered from an outside measurement.
// The page rebuilds the view whenever its render signature changed; the view then takes in only
// what changed in its event source (new session events, a new log revision), so that a record
// that is no upload costs nothing here. GUI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/shown_session.hpp"
#include "dlpc900/performance.hpp"
#include "dlpc900/support/value.hpp"

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableView;

namespace dlpc900::gui {

class RecordTableModel;

// An optional number as the view shows it: "未测量" when absent or empty, three decimals for a
// number, any other value as its own text.
QString format_optional_number(const support::Value& value);
// "full_upload" -> "冷启动/完整上传", ...; an empty mode "未知", any other mode itself.
QString reuse_mode_label(const std::string& mode);

class OTFPerformanceView : public QWidget {
  Q_OBJECT

 public:
  // `on_recorded` runs after the view recorded a measurement or cleared the log, so that the page
  // re-renders at once.
  OTFPerformanceView(std::shared_ptr<domain::SessionRecorder> recorder,
                     std::shared_ptr<OTFPerformanceLog> log, std::function<void()> on_recorded,
                     QWidget* parent = nullptr);

  // What the page shows: the reviewed snapshot, or the live (or last) session of the recorder.
  struct Input {
    std::shared_ptr<const ShownSession> shown;
    bool review = false;
    SessionRecordingPolicy policy;
    // False when `shown` holds the records of the last rebuild's session, grown at their end (a
    // later capture of the live session); true when it holds other records (a new session, a
    // cleared recorder, a review).
    bool fresh = true;
  };
  void rebuild(const Input& input);

  // The rows of the current event source, in event order.
  const std::vector<support::Map>& rows() const { return *rows_; }

  QLabel* latest_badge = nullptr;
  QLabel* note_label = nullptr;
  QTableView* performance_table = nullptr;
  QTableView* statistics_table = nullptr;
  QComboBox* first_light_source_combo = nullptr;
  QDoubleSpinBox* first_light_spin = nullptr;
  QDoubleSpinBox* start_to_light_spin = nullptr;
  QPushButton* record_first_light_btn = nullptr;
  QPushButton* export_scheme1_btn = nullptr;
  QPushButton* clear_log_btn = nullptr;
  QLabel* export_hint = nullptr;

 private:
  // The latest-sample badge and the statistics table of `rows`.
  void show_latest_and_statistics(const std::vector<support::Map>& rows);
  void _on_record_first_light();
  void _on_export_scheme1();
  void _on_clear_log();

  std::shared_ptr<domain::SessionRecorder> recorder_;
  std::shared_ptr<OTFPerformanceLog> log_;
  std::function<void()> on_recorded_;
  RecordTableModel* performance_model_ = nullptr;
  RecordTableModel* statistics_model_ = nullptr;

  enum class Source { NONE, LOG, SESSION };

  Input input_;
  bool log_has_events_ = false;
  std::int64_t log_revision_ = -1;  // the log's revision when `log_has_events_` was read
  Source source_ = Source::NONE;    // where `rows_` came from; NONE: to be extracted again
  std::size_t events_taken_ = 0;    // session events taken into `rows_`
  std::shared_ptr<std::vector<support::Map>> rows_;
};

}  // namespace dlpc900::gui
