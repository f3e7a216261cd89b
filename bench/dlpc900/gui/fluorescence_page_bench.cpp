// Live fluorescence analysis with the page attached: 2048 x 2048 16-bit uncompressed TIFF frames
// over 50 ROIs mapped through a registration, from `ingest_camera_frame` to applied results (result
// table, plot, preview, session and `measurement_event`). Beside the whole road, the decode and the
// analysis of one frame alone, so the per-frame split can be read off the figures.
//
// Counters of the live benchmark: frames/s over the whole road (items_per_second) and the GUI
// thread's own CPU time per frame ("gui_ms_per_frame").
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <cstdint>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dlpc900/domain/fluorescence.hpp"
#include "dlpc900/domain/registration.hpp"
#include "dlpc900/domain/session.hpp"
#include "dlpc900/gui/fluorescence_tab.hpp"
#include "dlpc900/support/image.hpp"

namespace {

using dlpc900::domain::CameraDmdRegistration;
using dlpc900::gui::FluorescenceAnalysisTab;
using dlpc900::gui::FluorescenceContext;
using dlpc900::gui::FluorescenceMeasurement;
using dlpc900::pattern_model::Pattern;
using dlpc900::pattern_model::ROI;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;
using dlpc900::support::Map;

// Side of the square camera frame, shared by the images, the registration and the warped masks,
// which have to agree. The literal 2047 in the registration points is SIZE - 1 and has to change
// with it.
constexpr int SIZE = 2048;
constexpr int FRAMES_ON_DISK = 8;
constexpr int ROIS = 50;
constexpr int BATCH = 64;

// CPU time of the calling thread alone: work on other threads and time spent blocked in the event
// loop do not count, so a difference of two readings gives the GUI thread's own share.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Frames on disk, a 50-ROI pattern and a registration of the 2048 x 2048 camera; made once.
struct Fixture {
  Fixture() {
    // The fixed seed repeats the same noise in every run, so figures stay comparable. Pixels lie
    // in 1000 to 5000, well inside 16 bits.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(0, 4000);
    for (int f = 0; f < FRAMES_ON_DISK; ++f) {
      Image image(SIZE, SIZE, ImageMode::I16);
      for (int y = 0; y < SIZE; ++y) {
        auto* row = image.row_as<std::uint16_t>(y);
        for (int x = 0; x < SIZE; ++x) row[x] = static_cast<std::uint16_t>(1000 + noise(rng));
      }
      const std::string path = dir.filePath(QString("frame_%1.tif").arg(f)).toStdString();
      dlpc900::support::write_image(image, path, "TIFF");
      paths << QString::fromStdString(path);
    }

    std::vector<dlpc900::pattern_model::ROIPtr> rois;
    // Ten columns by five rows at a pitch of 160, so the 60-pixel squares never overlap. The last
    // one, i = 49, starts at (1590, 790) and ends at (1650, 850), still inside the 1920 x 1080
    // mirror area.
    for (int i = 0; i < ROIS; ++i) {
      const std::int64_t x = 150 + (i % 10) * 160, y = 150 + (i / 10) * 160;
      auto roi = std::make_shared<ROI>("rect", Map{{"x", x}, {"y", y}, {"w", 60}, {"h", 60}});
      roi->name = "cell " + std::to_string(i + 1);
      rois.push_back(roi);
    }
    context.patterns = {std::make_shared<Pattern>("Cells", rois)};

    CameraDmdRegistration registration;
    registration.registration_id = "camera-dmd-benchmark";
    registration.name = "2048 camera";
    registration.camera_width = SIZE;
    registration.camera_height = SIZE;
    using Point = dlpc900::domain::Point;
    // Four corners and the centre, scaled separately in x and y: (1024, 1024) becomes about
    // (960.0, 539.8). A 60 x 60 ROI therefore covers roughly 64 x 114 camera pixels.
    registration.camera_points = {{0, 0}, {2047, 0}, {2047, 2047}, {0, 2047}, {1024, 1024}};
    for (const Point& p : registration.camera_points)
      registration.dmd_points.push_back({p.x * 1919.0 / 2047.0, p.y * 1079.0 / 2047.0});
    registration.matrix =
        dlpc900::domain::fit_registration(registration.camera_points, registration.dmd_points)
            .matrix;
    // The registration is copied here, so its points and matrix have to be complete by now.
    context.registrations = {registration};
    context.active_registration_id = registration.registration_id;
  }

  // Owns the frame files that `paths` names; they are deleted with it.
  QTemporaryDir dir;
  QStringList paths;
  FluorescenceContext context;
};

// Built on the first call, which each benchmark makes before its timing loop, so writing the
// frames is never timed. It lives until the process ends, so references into it stay valid.
Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void BM_FluorescenceLiveWithPage(benchmark::State& state) {
  Fixture& f = fixture();
  auto recorder = std::make_shared<dlpc900::domain::SessionRecorder>();
  recorder->start();
  FluorescenceAnalysisTab page(recorder, [&f] { return f.context; });
  page.resize(1400, 1000);
  page.show();
  page.enabled_check->setChecked(true);
  std::int64_t measurements = 0;
  // Connected before the warm-up frame, so that its event is counted too; the comparison with
  // results() at the end depends on that.
  QObject::connect(&page, &FluorescenceAnalysisTab::measurement_event,
                   [&](const FluorescenceMeasurement&) { ++measurements; });

  // Sleeps in the event loop while jobs are in flight, which costs wall time but hardly any CPU
  // time. The last pass delivers what is still queued once the count reaches zero.
  auto drain = [&page] {
    while (page.jobs_in_flight() > 0)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::processEvents();
  };
  // The first frame builds the analyser (masks and warping); it is not part of the figure.
  page.ingest_camera_frame(f.paths[0], "cam", std::nullopt, std::nullopt, false);
  drain();

  std::int64_t frames = 0;
  double gui_ms = 0.0;
  for (auto _ : state) {
    const double cpu0 = thread_cpu_ms();
    // Each of the eight files is read eight times per batch.
    for (int i = 0; i < BATCH; ++i) {
      if (!page.ingest_camera_frame(f.paths[i % FRAMES_ON_DISK], "cam", std::nullopt, 0, false))
        state.SkipWithError("frame refused");
    }
    // Inside the timed part, so an iteration ends with results applied and not merely with frames
    // queued.
    drain();
    gui_ms += thread_cpu_ms() - cpu0;
    frames += BATCH;
  }
  state.SetItemsProcessed(frames);
  // For example, 128 ms of GUI CPU time over one batch of 64 frames gives 2 ms per frame.
  state.counters["gui_ms_per_frame"] = gui_ms / static_cast<double>(frames);
  state.counters["points"] = static_cast<double>(page.results().size());
  if (measurements != static_cast<std::int64_t>(page.results().size()))
    state.SkipWithError("measurement events lost");
  // Locals are destroyed in reverse order, `measurements` before `page`, so the page is shut down
  // while the counter its connection refers to still exists.
  page.shutdown();
}
// Wall time, because the GUI thread's CPU time would leave out the waiting in drain() and inflate
// the frames per second.
BENCHMARK(BM_FluorescenceLiveWithPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FluorescenceDecodeTiff(benchmark::State& state) {
  Fixture& f = fixture();
  int i = 0;
  for (auto _ : state) {
    // The image dies at the end of each iteration, so releasing its pixels is part of the figure.
    const Image image =
        dlpc900::support::read_image(f.paths[i++ % FRAMES_ON_DISK].toStdString(), false);
    benchmark::DoNotOptimize(image.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FluorescenceDecodeTiff)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FluorescenceAnalyzeOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const CameraDmdRegistration& registration = f.context.registrations.front();
  // The masks are warped once, ahead of the loop, to the size of the frame; the live benchmark
  // likewise leaves this cost to its warm-up frame.
  std::vector<dlpc900::domain::FluorescenceRegion> regions;
  for (const auto& roi : f.context.patterns.front()->rois)
    regions.emplace_back(roi->name, dlpc900::domain::warp_dmd_mask_to_camera(
                                        roi->geometry_mask(), registration, std::pair{SIZE, SIZE}));
  dlpc900::domain::FluorescenceAnalyzer analyzer({}, std::move(regions));
  const Image image = dlpc900::support::read_image(f.paths[0].toStdString(), false);
  std::int64_t index = 0;
  for (auto _ : state) {
    dlpc900::domain::FrameInfo info;
    // The same decoded image is analysed every time, but under consecutive indices from 0, as a
    // running series would number its frames.
    info.frame_index = index++;
    benchmark::DoNotOptimize(analyzer.analyze(image, info));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FluorescenceAnalyzeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
