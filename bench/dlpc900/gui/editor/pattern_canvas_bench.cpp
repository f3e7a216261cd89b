// The design canvas on the hot paths an operator feels: repainting a fully selected 50-ROI design
// at fit zoom and at 400 %, one step of dragging all 50 ROIs, and hit testing 400 ROIs. Goal: a
// paint and a drag step within one 60 Hz frame (16 ms), a hit test under 1 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QRegion>
#include <memory>

#include "../../pattern_model/mixed_pattern.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"

namespace {

namespace pm = dlpc900::pattern_model;
using dlpc900::gui::PatternCanvas;

constexpr int FIT_ZOOM = 100;
// What the editor's scroll area shows of a zoomed canvas.
constexpr QSize VIEWPORT(1100, 700);

std::unique_ptr<PatternCanvas> canvas_with(int rois, int zoom) {
  auto canvas = std::make_unique<PatternCanvas>();
  canvas->set_active_pattern(std::make_shared<pm::Pattern>(dlpc900::bench::mixed_pattern(rois, 0)));
  canvas->set_zoom_percent(zoom);
  canvas->set_tool("select");
  canvas->select_all_rois();
  return canvas;
}

void send(PatternCanvas& canvas, QEvent::Type type, QPointF at, Qt::MouseButton button,
          Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, canvas.mapToGlobal(at), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(&canvas, &event);
}

// One repaint of everything in the viewport, every ROI selected (the overlays come from the
// per-ROI cache after the first paint).
void BM_CanvasPaintAllSelected(benchmark::State& state) {
  const int zoom = int(state.range(0));
  auto canvas = canvas_with(50, zoom);
  const QRect region =
      QRect(QPoint(0, 0), canvas->size()).intersected(QRect(QPoint(0, 0), VIEWPORT));
  QImage target(region.size(), QImage::Format_ARGB32_Premultiplied);
  canvas->render(&target, QPoint(), QRegion(region));
  for (auto _ : state) {
    canvas->render(&target, QPoint(), QRegion(region));
    benchmark::ClobberMemory();
  }
  state.counters["widget_w"] = canvas->width();
  state.counters["painted_px"] = double(region.width()) * region.height();
}
BENCHMARK(BM_CanvasPaintAllSelected)
    ->ArgName("zoom")
    ->Arg(FIT_ZOOM)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond);

// One pointer step of dragging the whole 50-ROI selection at fit zoom: clamp every ROI, move them,
// re-render the frame and repaint. Steps alternate right and left so the design stays in place.
void BM_CanvasGroupDragStep(benchmark::State& state) {
  auto canvas = canvas_with(50, FIT_ZOOM);
  const pm::ROI& first = *canvas->get_active_pattern()->rois[0];  // a circle
  const QPointF press = QPointF(canvas->_dmd_to_widget(first.param_map().at("cx").as_double(),
                                                       first.param_map().at("cy").as_double()));
  const auto cx = [&] { return first.param_map().at("cx").as_int(); };
  const std::int64_t start = cx();
  send(*canvas, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
  send(*canvas, QEvent::MouseMove, press + QPointF(1, 0), Qt::NoButton, Qt::LeftButton);
  if (cx() == start) state.SkipWithError("the drag moves nothing");
  QImage target(canvas->size(), QImage::Format_ARGB32_Premultiplied);
  int step = 0;
  for (auto _ : state) {
    const QPointF at = press + QPointF(step++ % 2 ? 1 : 0, 0);
    send(*canvas, QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton);
    canvas->render(&target);
  }
  send(*canvas, QEvent::MouseButtonRelease, press, Qt::LeftButton, Qt::NoButton);
}
BENCHMARK(BM_CanvasGroupDragStep)->Unit(benchmark::kMillisecond);

// The visible ROIs under a point, top to bottom, over 400 ROIs.
void BM_CanvasHitTestAll(benchmark::State& state) {
  auto canvas = canvas_with(int(state.range(0)), FIT_ZOOM);
  std::mt19937 rng(7);
  std::vector<std::pair<int, int>> points;
  for (int i = 0; i < 256; ++i)
    points.emplace_back(std::uniform_int_distribution<int>(0, 1919)(rng),
                        std::uniform_int_distribution<int>(0, 1079)(rng));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [x, y] = points[i++ % points.size()];
    benchmark::DoNotOptimize(canvas->_hit_test_all(x, y));
  }
}
BENCHMARK(BM_CanvasHitTestAll)->ArgName("rois")->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
