#pragma once
// The fluorescence page (page key "fluorescence"): multi-ROI trace analysis of camera frames.
// Stand-in: the constructor, signals and operations the main window uses; the page comes with
// the fluorescence work.

#include <QString>
#include <cstdint>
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

namespace dlpc900::gui {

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

class FluorescenceAnalysisTab : public Page {
  Q_OBJECT

 public:
  FluorescenceAnalysisTab(std::shared_ptr<domain::SessionRecorder> recorder,
                          FluorescenceContextProvider context_provider, QWidget* parent = nullptr);

  const std::shared_ptr<domain::SessionRecorder>& recorder() const { return recorder_; }

  void reset_live_analysis();
  // True when the frame was queued for analysis.
  bool ingest_camera_frame(const QString& path, const QString& camera_id,
                           std::optional<std::int64_t> frame_index,
                           std::optional<std::int64_t> hardware_timestamp_ns, bool simulated);
  support::Map get_project_state() const;
  void set_project_state(const support::Map& state);
  // Detaches and drains the page's analysis queue; a second call does nothing.
  void shutdown();

 signals:
  void measurement_event(const dlpc900::gui::FluorescenceMeasurement& measurement);

 private:
  std::shared_ptr<domain::SessionRecorder> recorder_;
  FluorescenceContextProvider context_provider_;
  support::Map state_;
};

}  // namespace dlpc900::gui
