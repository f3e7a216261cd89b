// The projected-image dialogs on a 4000 x 3000 source, the size a camera frame brings in. Goal
// for each: under 200 ms, so the operator never watches a frozen window.
// - Opening the pixel editor from the page: the button's whole slot up to the dialog's first
//   paint (reading the file, the thresholded base, the canvas and its display), for a gray and
//   an RGB file.
// - Opening the pixel editor on the RGB layer right after opening it on the pattern's other layer.
// - Importing the RGB file as a pattern's image (most of it is Qt's PNG decoder).
// - One click of the pixel editor's connected-region tool on the background, the largest region
//   of the image, up to the repainted canvas.
// - Opening the bitmap-to-ROI dialog from the page: rendering the layer into the DMD frame, the
//   analysis the dialog runs while it is built, the list and the preview, up to the first paint.
// The source is a synthetic fluorescence micrograph: two thousand bright cells of varied size
// on an uneven, noisy background, so thresholding leaves speckle as real images do.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <random>

#include "dlpc900/gui/editor/bitmap_pixel_editor.hpp"
#include "dlpc900/gui/editor/pattern_editor.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"

namespace {

namespace gui = dlpc900::gui;
namespace pm = dlpc900::pattern_model;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

Image micrograph() {
  std::mt19937 rng(20240615);
  Image img(kWidth, kHeight, ImageMode::L);
  std::normal_distribution<double> noise(0.0, 9.0);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = img.row(y);
    for (int x = 0; x < kWidth; ++x) {
      const double v = 30.0 + 25.0 * x / kWidth + 15.0 * y / kHeight + noise(rng);
      row[x] = std::uint8_t(std::clamp(v, 0.0, 255.0));
    }
  }
  std::uniform_int_distribution<int> cx(0, kWidth - 1), cy(0, kHeight - 1), radius(6, 30),
      level(120, 250);
  for (int i = 0; i < 2000; ++i) {
    const int x = cx(rng), y = cy(rng), r = radius(rng), v = level(rng);
    dlpc900::support::fill_disc(img, x, y, r, std::uint8_t(v));
    if (i % 7 == 0) dlpc900::support::fill_disc(img, x, y, r / 3, std::uint8_t(v / 3));
  }
  return img;
}

// The micrograph written once as a PNG, as the operator's file would be: 8-bit gray, or RGB as
// a colour camera or an image program saves it.
const QString& micrograph_path(bool rgb = false) {
  static QTemporaryDir dir;
  static const QString gray_path = [] {
    const QString p = dir.filePath(QStringLiteral("micrograph.png"));
    dlpc900::support::write_image(micrograph(), p.toStdString());
    return p;
  }();
  static const QString rgb_path = [] {
    const QString p = dir.filePath(QStringLiteral("micrograph-rgb.png"));
    dlpc900::support::write_image(micrograph().convert(ImageMode::RGB), p.toStdString());
    return p;
  }();
  return rgb ? rgb_path : gray_path;
}

// Shows every dialog the page opens, lets it paint once and cancels it.
class ShowAndCancel : public gui::PromptHandler {
 public:
  gui::PromptAnswer answer(const gui::PromptRequest& request) override {
    if (request.kind == gui::PromptKind::DIALOG && request.dialog) {
      if (auto* list = request.dialog->findChild<QListWidget*>()) list_rows = list->count();
      request.dialog->show();
      QApplication::processEvents();
      request.dialog->hide();
      ++dialogs;
    } else {
      ++other_prompts;
    }
    return gui::default_answer(request);
  }
  int dialogs = 0;
  int other_prompts = 0;
  int list_rows = 0;
};

struct Page {
  explicit Page(bool rgb = false) : prompts(std::make_shared<ShowAndCancel>()) {
    previous = gui::set_prompt_handler(prompts);
    editor.resize(1500, 950);
    editor.show();
    editor.import_pattern_images({micrograph_path(rgb)});
    QApplication::processEvents();
  }
  ~Page() { gui::set_prompt_handler(previous); }
  std::shared_ptr<ShowAndCancel> prompts;
  std::shared_ptr<gui::PromptHandler> previous;
  gui::PatternEditor editor;
};

void report(benchmark::State& state, const ShowAndCancel& prompts, int iterations) {
  if (prompts.other_prompts > 0 || prompts.dialogs != iterations)
    state.SkipWithError("the dialog did not open");
}

void BM_PixelEditorOpen4000x3000(benchmark::State& state) {
  Page page(state.range(0) != 0);
  int runs = 0;
  for (auto _ : state) {
    page.editor.edit_source_pixels_btn->click();
    ++runs;
  }
  report(state, *page.prompts, runs);
}
BENCHMARK(BM_PixelEditorOpen4000x3000)
    ->ArgName("rgb")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The pixel editor opened on the RGB layer of a pattern right after it was opened on the pattern's
// other layer (the gray micrograph), as an operator editing two layers in turn does.
void BM_PixelEditorOpenAfterOtherLayer4000x3000(benchmark::State& state) {
  Page page(true);
  page.editor.add_source_layers({micrograph_path(false)});
  QApplication::processEvents();
  int rgb_row = -1, other_row = -1;
  for (const auto& pattern : page.editor.get_patterns())
    for (std::size_t i = 0; i < pattern->image_layers.size(); ++i)
      (pattern->image_layers[i].path.ends_with("-rgb.png") ? rgb_row : other_row) = int(i);
  if (rgb_row < 0 || other_row < 0) {
    state.SkipWithError("the pattern lacks its two layers");
    return;
  }
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    page.editor.source_layer_list->setCurrentRow(other_row);
    page.editor.edit_source_pixels_btn->click();
    page.editor.source_layer_list->setCurrentRow(rgb_row);
    QApplication::processEvents();
    state.ResumeTiming();
    page.editor.edit_source_pixels_btn->click();
    runs += 2;
  }
  report(state, *page.prompts, runs);
}
BENCHMARK(BM_PixelEditorOpenAfterOtherLayer4000x3000)->Unit(benchmark::kMillisecond);

// Importing the RGB micrograph as a pattern's image, up to the editor's repaint: the file read by
// Qt's PNG decoder, its gray form, the suggested threshold and the canvas.
void BM_ImportImage4000x3000Rgb(benchmark::State& state) {
  Page page;
  for (auto _ : state) {
    state.PauseTiming();
    // A file not decoded before, as a fresh import is.
    const QString path = QString::fromStdString(
        std::filesystem::path(micrograph_path(true).toStdString())
            .replace_filename("import-" + std::to_string(state.iterations()) + ".png")
            .string());
    QFile::remove(path);
    QFile::copy(micrograph_path(true), path);
    state.ResumeTiming();
    page.editor.import_pattern_images({path});
    QApplication::processEvents();
  }
}
BENCHMARK(BM_ImportImage4000x3000Rgb)->Unit(benchmark::kMillisecond);

void BM_PixelEditorComponentClick4000x3000(benchmark::State& state) {
  const Image source = pm::load_bounded_projected_intensity(micrograph_path().toStdString());
  gui::BitmapPixelCanvas canvas(pm::_bitmap_base_binary(source, 128, false));
  canvas.set_tool(QStringLiteral("component"));
  canvas.show();
  QApplication::processEvents();
  // Two background points far apart; alternating keeps every click a fresh selection.
  const QPointF seeds[2] = {{5.0, 5.0}, {700.0, 530.0}};
  for (const QPointF& seed : seeds) {
    const QPoint p = canvas.map_to_source(seed);
    if (canvas.image().row(p.y())[p.x()] != 0) state.SkipWithError("a seed is not on background");
  }
  int i = 0;
  for (auto _ : state) {
    const QPointF at = seeds[i++ % 2];
    QMouseEvent press(QEvent::MouseButtonPress, at, canvas.mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&canvas, &press);
    canvas.repaint();
  }
  state.counters["selected_px"] = double(canvas.selected_pixel_count());
}
BENCHMARK(BM_PixelEditorComponentClick4000x3000)->Unit(benchmark::kMillisecond);

void BM_BitmapToRoiOpen4000x3000(benchmark::State& state) {
  Page page;
  int runs = 0;
  for (auto _ : state) {
    page.editor.bitmap_to_roi_btn->click();
    ++runs;
  }
  report(state, *page.prompts, runs);
  state.counters["regions"] = page.prompts->list_rows;
}
BENCHMARK(BM_BitmapToRoiOpen4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace
