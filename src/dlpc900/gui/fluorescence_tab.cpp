#include "dlpc900/gui/fluorescence_tab.hpp"

namespace dlpc900::gui {

FluorescenceAnalysisTab::FluorescenceAnalysisTab(std::shared_ptr<domain::SessionRecorder> recorder,
                                                 FluorescenceContextProvider context_provider,
                                                 QWidget* parent)
    : Page(parent),
      recorder_(std::move(recorder)),
      context_provider_(std::move(context_provider)) {}

void FluorescenceAnalysisTab::reset_live_analysis() {}

bool FluorescenceAnalysisTab::ingest_camera_frame(const QString&, const QString&,
                                                  std::optional<std::int64_t>,
                                                  std::optional<std::int64_t>, bool) {
  return false;
}

support::Map FluorescenceAnalysisTab::get_project_state() const { return state_; }

void FluorescenceAnalysisTab::set_project_state(const support::Map& state) { state_ = state; }

void FluorescenceAnalysisTab::shutdown() {}

}  // namespace dlpc900::gui
