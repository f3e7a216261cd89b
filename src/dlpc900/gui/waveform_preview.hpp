#pragma once
// The waveform page's step plot of one cycle of a waveform; a click selects the pulse under it.
// Each repaint draws one polyline whose length is proportional to the number of pulses.

#include <QWidget>
#include <optional>

#include "dlpc900/domain/waveform.hpp"

namespace dlpc900::gui {

class WaveformPreview : public QWidget {
  Q_OBJECT

 public:
  static constexpr int MARGIN = 34;

  explicit WaveformPreview(QWidget* parent = nullptr);

  // Nothing shows "尚无波形". Repaints.
  void set_waveform(std::optional<domain::AdvancedWaveform> waveform);
  // -1: none. Repaints.
  void set_selected_pulse(int index);

  const std::optional<domain::AdvancedWaveform>& waveform() const { return waveform_; }
  int selected_pulse() const { return selected_; }

  // The pulse whose span [start, end] holds the time at widget x, the earlier one on a shared
  // edge; -1 between pulses, outside the plot area or without a waveform.
  int pulse_at(double x) const;

 signals:
  void pulse_selected(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  double plot_width() const;
  double plot_height() const;

  std::optional<domain::AdvancedWaveform> waveform_;
  int selected_ = -1;
};

}  // namespace dlpc900::gui
