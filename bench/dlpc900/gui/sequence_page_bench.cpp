// The sequence page's hot paths on an offscreen page with 10 patterns and their thumbnails:
// applying a 400-row project (thousands of change notifications, each rebuilding the summary,
// the period warning and the whole filmstrip), reading and checking the rows before a run, and
// the filmstrip's refresh with fresh and with unchanged thumbnails.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <memory>
#include <vector>

#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/gui/sequence_preview.hpp"

namespace {

using dlpc900::LEDChannel;
using dlpc900::PatternLUTEntry;
using dlpc900::PatternLUTEntryFields;
using dlpc900::TriggerType;
using dlpc900::gui::LUTSequenceEditor;
using dlpc900::gui::SequenceFramePreview;
using dlpc900::gui::SequencePreviewStrip;

constexpr int PATTERNS = 10;

QImage thumbnail(int index, int variant) {
  QImage image(320, 180, QImage::Format_RGB32);
  image.fill(Qt::black);
  for (int y = 20 + 10 * index; y < 60 + 10 * index; ++y)
    for (int x = 0; x < 320; ++x)
      image.setPixel(x, y, qRgb((x + variant) % 256, 40 * index % 256, 255 - index));
  return image;
}

std::map<int, QImage> thumbnails(int variant) {
  std::map<int, QImage> images;
  for (int i = 0; i < PATTERNS; ++i) images[i] = thumbnail(i, variant);
  return images;
}

// 400 rows of the kind a project holds: varied patterns, depths, timings and LEDs.
std::vector<PatternLUTEntry> project_rows() {
  std::vector<PatternLUTEntry> rows;
  for (int i = 0; i < 400; ++i) {
    PatternLUTEntryFields fields;
    fields.pattern_index = i % PATTERNS;
    fields.bit_depth = i % 7 == 3 ? 8 : 1;
    fields.exposure_us = fields.bit_depth == 8 ? 5000 : 20000 + 10 * i;
    fields.dark_time_us = (i % 4) * 250;
    fields.led_select = i % 3 == 0 ? LEDChannel::GREEN : LEDChannel::BLUE;
    fields.trigger_type = TriggerType::INTERNAL;
    fields.invert_pattern = i % 11 == 5;
    rows.emplace_back(fields);
  }
  return rows;
}

std::unique_ptr<LUTSequenceEditor> make_page() {
  auto page = std::make_unique<LUTSequenceEditor>();
  page->resize(1320, 900);
  QStringList names;
  for (int i = 0; i < PATTERNS; ++i) names << QStringLiteral("图案 %1").arg(i + 1);
  page->set_pattern_names(names);
  page->set_pattern_preview_images(thumbnails(0), true);
  page->show();
  QApplication::processEvents();
  return page;
}

void BM_SequenceSetEntries400(benchmark::State& state) {
  auto page = make_page();
  const std::vector<PatternLUTEntry> rows = project_rows();
  for (auto _ : state) {
    page->set_entries(rows);
    // The operator waits until the table is laid out and painted.
    QApplication::processEvents();
    state.PauseTiming();
    // What the event loop does between two projects: the clearing, the deferred deletions.
    page->clear_all_rows();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SequenceSetEntries400)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SequenceGetEntriesAndValidate400(benchmark::State& state) {
  auto page = make_page();
  page->set_entries(project_rows());
  for (auto _ : state) {
    benchmark::DoNotOptimize(page->get_entries());
    benchmark::DoNotOptimize(page->validate_for_upload(PATTERNS));
  }
}
BENCHMARK(BM_SequenceGetEntriesAndValidate400)->Unit(benchmark::kMillisecond);

std::vector<SequenceFramePreview> strip_frames(const std::map<int, QImage>& images) {
  std::vector<SequenceFramePreview> frames;
  for (int row = 0; row < 400; ++row) {
    SequenceFramePreview frame;
    frame.row = row;
    frame.pattern_index = row % PATTERNS;
    frame.pattern_name = QStringLiteral("图案 %1").arg(row % PATTERNS + 1);
    frame.exposure_us = 20000 + row;
    frame.dark_us = 250;
    frame.invert = row % 11 == 5;
    frame.image = images.at(row % PATTERNS);
    frame.active_first_row = 144;
    frame.active_row_count = 648;
    frames.push_back(frame);
  }
  return frames;
}

void BM_FilmstripSetFrames400FreshThumbnails(benchmark::State& state) {
  SequencePreviewStrip strip;
  strip.show();
  int variant = 0;
  strip.set_frames(strip_frames(thumbnails(variant)));
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<SequenceFramePreview> frames = strip_frames(thumbnails(++variant));
    state.ResumeTiming();
    strip.set_frames(frames);
  }
}
BENCHMARK(BM_FilmstripSetFrames400FreshThumbnails)->Unit(benchmark::kMillisecond);

void BM_FilmstripSetFrames400UnchangedThumbnails(benchmark::State& state) {
  SequencePreviewStrip strip;
  strip.show();
  const std::map<int, QImage> images = thumbnails(0);
  strip.set_frames(strip_frames(images));
  const std::vector<SequenceFramePreview> frames = strip_frames(images);
  for (auto _ : state) strip.set_frames(frames);
}
BENCHMARK(BM_FilmstripSetFrames400UnchangedThumbnails)->Unit(benchmark::kMillisecond);

}  // namespace
