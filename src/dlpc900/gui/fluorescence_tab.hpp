#pragma once
// The fluorescence page (page key "fluorescence"): multi-ROI trace analysis of camera frames.
//
// The enabled, lit ROIs of one pattern are carried into camera pixels through a registration and
// every frame becomes one value per region. Frames come live (one image file per frame, reported by
// a camera adapter through the window) or from an offline image sequence. Decoding and analysis run
// on the page's own queue; everything else, including every widget and the session recorder, stays
// on the GUI thread.
//
// A live frame costs the GUI thread a comparison of the analyser's signature (settings, frame
// size, the ROIs' copy-on-write state, the registration and the reference path), the image header
// and the application of the result: rows are appended to the result model and the plot and the
// preview repaint once per event-loop pass, so the cost per frame does not grow with the session.

#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/domain/registration.hpp"
#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace dlpc900::hardware {
class SerialCommandQueue;
}

namespace dlpc900::gui {

class ClickArmedWheelComboBox;
class ClickArmedWheelDoubleSpinBox;
class ClickArmedWheelSpinBox;
class GuiRelay;
class ROITracePlot;
class RecordTableModel;
class FluorescenceResultModel;

// What an analysis needs of the window, read on the GUI thread: the editor's live patterns and
// the registration page's profiles with the active id.
struct FluorescenceContext {
  std::vector<pattern_model::PatternPtr> patterns;
  std::vector<domain::CameraDmdRegistration> registrations;
  std::string active_registration_id;
};
using FluorescenceContextProvider = std::function<FluorescenceContext()>;

// One measurement: the trace point and whether it came from a simulated source.
struct FluorescenceMeasurement {
  domain::FluorescenceTracePoint point;
  bool simulated = false;
};

// The file paths ordered by their file names alone: case-folded, cut into runs of digits and of
// other characters; digit runs compare as integers of any length and come before a text run at the
// same position, text runs compare by code point. Equal keys keep their given order.
QStringList natural_file_order(const QStringList& paths);

// The channel names of the channel text: split at ",", "，" and "；", trimmed, empty ones dropped.
std::vector<std::string> parse_channel_names(const QString& text);

// The outcome of one analysis job on its way to the GUI thread.
struct FluorescenceJobOutcome {
  std::uint64_t job_id = 0;
  QString name;  // "live_measured", "live_simulated" or "offline"
  // The analysed frames without their full-size previews, which go back to the analyser.
  std::vector<domain::AnalyzedFluorescenceFrame> frames;
  // The last frame's preview, scaled on the worker to the preview label's size at submission.
  QImage preview;
  std::exception_ptr error;
};
using FluorescenceJobOutcomePtr = std::shared_ptr<const FluorescenceJobOutcome>;

class _FluorescenceSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 signals:
  void finished(const dlpc900::gui::FluorescenceJobOutcomePtr& outcome);
};

class FluorescenceAnalysisTab : public Page {
  Q_OBJECT

 public:
  // Live jobs refused beyond this many in flight (the offline job counts too).
  static constexpr int MAX_JOBS_IN_FLIGHT = 128;

  FluorescenceAnalysisTab(std::shared_ptr<domain::SessionRecorder> recorder,
                          FluorescenceContextProvider context_provider, QWidget* parent = nullptr);
  ~FluorescenceAnalysisTab() override;

  const std::shared_ptr<domain::SessionRecorder>& recorder() const { return recorder_; }

  // The validated settings of the widgets; ValueError with the record's message otherwise.
  domain::FluorescenceProcessingConfig read_settings() const;
  support::Map get_project_state() const;
  // Errors of the stored dictionary propagate; nothing is emitted.
  void set_project_state(const support::Map& state);
  // Refills the pattern and registration combos from the window's context.
  void refresh_context();
  // For a new project: the pattern and registration are chosen from the window's context as a
  // freshly built page chooses them, never kept from before.
  void choose_references_afresh();

  // True when the frame was queued for analysis.
  bool ingest_camera_frame(const QString& path, const QString& camera_id,
                           std::optional<std::int64_t> frame_index,
                           std::optional<std::int64_t> hardware_timestamp_ns, bool simulated);
  // The next live frame starts a new background and new ΔF/F0 baselines.
  void reset_live_analysis();
  // Replaces the offline list (natural order), like an import.
  void set_offline_paths(const QStringList& paths);
  // Detaches the analysis queue, then waits until every queued job has run; a second call does
  // nothing. Later frames are refused silently.
  void shutdown();

  const QStringList& offline_paths() const { return offline_paths_; }
  const std::vector<domain::FluorescenceTracePoint>& results() const { return results_; }
  int jobs_in_flight() const { return static_cast<int>(in_flight_.size()); }
  bool has_live_analyzer() const { return live_analyzer_ != nullptr; }
  QString status_text() const;
  const QString& reference_background_path() const { return reference_path_; }

  // Controls that tests and the window drive.
  QCheckBox* enabled_check = nullptr;
  QCheckBox* simulated_check = nullptr;
  ClickArmedWheelComboBox* pattern_combo = nullptr;
  ClickArmedWheelComboBox* registration_combo = nullptr;
  ClickArmedWheelComboBox* metric_combo = nullptr;
  ClickArmedWheelComboBox* background_combo = nullptr;
  ClickArmedWheelDoubleSpinBox* background_constant_spin = nullptr;
  ClickArmedWheelSpinBox* depixelation_spin = nullptr;
  ClickArmedWheelSpinBox* box_filter_spin = nullptr;
  ClickArmedWheelSpinBox* baseline_spin = nullptr;
  QLineEdit* channels_edit = nullptr;
  ClickArmedWheelSpinBox* offset_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* interval_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* contrast_low_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* contrast_high_spin = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* import_btn = nullptr;
  QPushButton* background_btn = nullptr;
  QPushButton* clear_btn = nullptr;
  QPushButton* analyze_btn = nullptr;
  QPushButton* export_btn = nullptr;
  QLabel* status_label = nullptr;
  QLabel* preview_label = nullptr;
  QTableView* file_table = nullptr;
  QTableView* result_table = nullptr;
  ROITracePlot* trace_plot = nullptr;

 signals:
  void measurement_event(const dlpc900::gui::FluorescenceMeasurement& measurement);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // How many entries of the pattern and registration boxes the project lists; an entry after them
  // is a stored reference that names nothing in the project.
  int listed_patterns_ = 0;
  int listed_registrations_ = 0;
  struct Signature;
  struct PreparedAnalyzer {
    std::shared_ptr<domain::FluorescenceAnalyzer> analyzer;
    std::shared_ptr<const Signature> signature;
  };

  void build_ui();
  void connect_settings();
  void on_settings_changed();
  void on_import();
  void on_choose_background();
  void on_clear();
  void on_analyze_offline();
  void on_export();
  void on_job_finished(const FluorescenceJobOutcomePtr& outcome);

  // The signature of an analyser for these settings and this frame size, from the context.
  std::shared_ptr<const Signature> make_signature(
      const domain::FluorescenceProcessingConfig& config, const FluorescenceContext& context,
      int width, int height) const;
  PreparedAnalyzer build_analyzer(const domain::FluorescenceProcessingConfig& config,
                                  const FluorescenceContext& context, int width, int height) const;
  // Queues a job; false once the queue is gone.
  bool submit_job(const QString& name,
                  std::function<std::vector<domain::AnalyzedFluorescenceFrame>()> job);
  void apply_frames(const FluorescenceJobOutcome& outcome, bool simulated, bool measured_source);
  void clear_results();
  void refresh_file_table();
  void refresh_buttons();
  void schedule_view_refresh();
  void refresh_views();
  void set_status(const QString& text);
  void drop_live_analyzer();

  std::shared_ptr<domain::SessionRecorder> recorder_;
  FluorescenceContextProvider context_provider_;
  std::unique_ptr<hardware::SerialCommandQueue> queue_;
  std::shared_ptr<GuiRelay> relay_;
  _FluorescenceSignals* bridge_ = nullptr;

  QStringList offline_paths_;
  QString reference_path_;
  std::vector<domain::FluorescenceTracePoint> results_;
  // The plot's samples: the plot shares them (they never move) and takes in new ones at its next
  // refresh.
  domain::RecordList<domain::ROITraceSample> plot_samples_;
  std::vector<std::uint64_t> in_flight_;  // job ids, in submission order
  std::uint64_t next_job_id_ = 1;
  std::shared_ptr<domain::FluorescenceAnalyzer> live_analyzer_;
  std::shared_ptr<const Signature> live_signature_;
  std::optional<std::int64_t> last_live_index_;  // since the live analyser was made
  QImage pending_preview_;
  bool view_refresh_pending_ = false;

  RecordTableModel* file_model_ = nullptr;
  FluorescenceResultModel* result_model_ = nullptr;
};

}  // namespace dlpc900::gui
