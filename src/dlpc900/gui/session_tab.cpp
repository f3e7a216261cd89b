#include "dlpc900/gui/session_tab.hpp"

namespace dlpc900::gui {

SessionTab::SessionTab(std::shared_ptr<domain::SessionRecorder> recorder,
                       std::filesystem::path autosave_root,
                       std::shared_ptr<OTFPerformanceLog> performance_log,
                       SessionRecordingPolicy recording_policy, QWidget* parent)
    : Page(parent),
      recorder_(std::move(recorder)),
      autosave_root_(std::move(autosave_root)),
      performance_log_(std::move(performance_log)),
      recording_policy_(recording_policy) {}

void SessionTab::show_live() {}
void SessionTab::refresh() {}
void SessionTab::shutdown() {}

}  // namespace dlpc900::gui
