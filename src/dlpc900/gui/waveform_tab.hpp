#pragma once
// The waveform page (page key "waveforms"): advanced pulse-train waveforms for accessories.
// Stand-in: one default waveform list and the signals and operations the main window uses; the
// page comes with the accessories work.

#include <vector>

#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/gui/page.hpp"

namespace dlpc900::gui {

using AdvancedWaveformList = std::vector<domain::AdvancedWaveform>;

class AdvancedWaveformTab : public Page {
  Q_OBJECT

 public:
  explicit AdvancedWaveformTab(QWidget* parent = nullptr);

  // A new list of the page's waveforms.
  AdvancedWaveformList get_waveforms() const;
  void set_project_state(const AdvancedWaveformList& waveforms);

 signals:
  void waveforms_changed(const dlpc900::gui::AdvancedWaveformList& waveforms);

 private:
  AdvancedWaveformList waveforms_;
};

}  // namespace dlpc900::gui
