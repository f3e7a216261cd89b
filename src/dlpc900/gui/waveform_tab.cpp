#include "dlpc900/gui/waveform_tab.hpp"

namespace dlpc900::gui {

AdvancedWaveformTab::AdvancedWaveformTab(QWidget* parent) : Page(parent) {}

AdvancedWaveformList AdvancedWaveformTab::get_waveforms() const { return waveforms_; }

void AdvancedWaveformTab::set_project_state(const AdvancedWaveformList& waveforms) {
  waveforms_ = waveforms;
}

}  // namespace dlpc900::gui
