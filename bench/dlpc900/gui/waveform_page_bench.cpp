// The waveform page at its 10,000-pulse limit: one repaint of the step-plot preview, and one cell
// edit of the pulse table as the operator makes it (the model's change plus the page's commit:
// validation, fingerprint for the summary, the preview's new waveform and the library signal).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <random>

#include "dlpc900/gui/pulse_table_model.hpp"
#include "dlpc900/gui/waveform_preview.hpp"
#include "dlpc900/gui/waveform_tab.hpp"

namespace {

using dlpc900::domain::AdvancedWaveform;
using dlpc900::domain::PulseTrainSpec;
using dlpc900::domain::WaveformTarget;

AdvancedWaveform random_train() {
  return dlpc900::domain::generate_pulse_train(
      "bench", "Bench", WaveformTarget::EXTERNAL_LIGHT,
      PulseTrainSpec{.pulse_count = dlpc900::domain::MAX_WAVEFORM_PULSES,
                     .amplitude_percent = 80.0,
                     .width_min_us = 10,
                     .width_max_us = 5000,
                     .interval_min_us = 0,
                     .interval_max_us = 5000,
                     .seed = 7});
}

void BM_WaveformPreviewRepaint10000(benchmark::State& state) {
  dlpc900::gui::WaveformPreview preview;
  preview.resize(1100, 240);
  preview.set_waveform(random_train());
  preview.set_selected_pulse(5000);
  preview.show();
  QApplication::processEvents();
  for (auto _ : state) preview.repaint();
}
BENCHMARK(BM_WaveformPreviewRepaint10000)->Unit(benchmark::kMillisecond);

void BM_WaveformCellEdit10000(benchmark::State& state) {
  dlpc900::gui::AdvancedWaveformTab page;
  page.resize(1100, 1300);
  page.set_project_state(dlpc900::gui::AdvancedWaveformList{random_train()});
  page.show();
  QApplication::processEvents();
  const QModelIndex cell = page.pulse_model->index(4999, dlpc900::gui::PulseTableModel::WIDTH);
  qlonglong width = 100;
  for (auto _ : state) {
    width = width == 100 ? 200 : 100;
    if (!page.pulse_model->setData(cell, width)) state.SkipWithError("edit refused");
  }
}
BENCHMARK(BM_WaveformCellEdit10000)->Unit(benchmark::kMillisecond);

}  // namespace
