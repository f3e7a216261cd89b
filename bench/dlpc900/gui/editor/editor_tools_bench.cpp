// The editor tools' interactive paths. Goal for both: within one 60 Hz frame (16 ms).
// - One brush step of the pixel editor (a segment plus the repaint of the widget) on a
//   4000 x 3000 source shown at 720 x 540.
// - The parallel-line dialog's live summary for 400 lines (segment geometry only, no masks).
// A third benchmark reports the memory of 100 strokes on the largest editable source
// (8192 x 4096 = 33,554,432 pixels): the history bytes and the process's peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSpinBox>

#include "dlpc900/gui/editor/bitmap_pixel_editor.hpp"
#include "dlpc900/gui/editor/scan_dialogs.hpp"

namespace {

using dlpc900::gui::BitmapPixelCanvas;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_PixelEditorBrushStep4000x3000(benchmark::State& state) {
  BitmapPixelCanvas canvas(Image(4000, 3000, ImageMode::Bit1));
  if (canvas.width() != 720 || canvas.height() != 540) state.SkipWithError("unexpected size");
  QImage target(canvas.size(), QImage::Format_RGB32);
  int x = 200;
  for (auto _ : state) {
    // A short drag step across the image, as a pointer move delivers it.
    const int next = x + 23 > 3800 ? 200 : x + 23;
    canvas.draw_segment({x, 1500}, {next, 1520});
    canvas.render(&target);
    x = next;
  }
}
BENCHMARK(BM_PixelEditorBrushStep4000x3000)->Unit(benchmark::kMillisecond);

void BM_ParallelLineSummary400Lines(benchmark::State& state) {
  dlpc900::gui::ParallelLineArrayDialog dialog;
  dialog.count_spin->setValue(400);
  dialog.spacing_spin->setValue(2.0);
  int width = 1;
  for (auto _ : state) {
    // A field change recomputes the summary through the dialog's own slot.
    width = width == 1 ? 2 : 1;
    dialog.width_spin->setValue(width);
  }
}
BENCHMARK(BM_ParallelLineSummary400Lines)->Unit(benchmark::kMillisecond);

void send_mouse(QWidget& widget, QEvent::Type type, QPointF at) {
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
  QCoreApplication::sendEvent(&widget, &event);
}

void BM_PixelEditorHundredStrokesLargestSource(benchmark::State& state) {
  for (auto _ : state) {
    BitmapPixelCanvas canvas(Image(8192, 4096, ImageMode::Bit1));
    canvas.set_brush_width(41);
    for (int i = 0; i < 100; ++i) {
      // One real stroke each: press, move, release; paint and erase alternate.
      canvas.set_tool(i % 2 ? QStringLiteral("erase") : QStringLiteral("paint"));
      const double x = 10.0 + 4.0 * (i / 2);
      send_mouse(canvas, QEvent::MouseButtonPress, {x, 20.0});
      send_mouse(canvas, QEvent::MouseMove, {x + 2.0, 420.0});
      send_mouse(canvas, QEvent::MouseButtonRelease, {x + 2.0, 420.0});
    }
    state.counters["undo_entries"] = double(canvas.undo_count());
    state.counters["history_MB"] = double(canvas.history_bytes()) / 1048576.0;
    state.counters["peak_rss_MB"] = peak_rss_mb();
  }
}
BENCHMARK(BM_PixelEditorHundredStrokesLargestSource)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
