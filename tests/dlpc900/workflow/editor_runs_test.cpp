// The window's sequence job on the device worker while the operator keeps editing: the job reads
// only the copies taken at submission, so the board ends up holding the design as it was when Run
// was pressed. Under the ThreadSanitizer build this is also the check that the worker and the
// editing thread share nothing unguarded.

#include "dlpc900/editor_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/otf_lut.hpp"
#include "dlpc900/workflow/run_board.hpp"
#include "dlpc900/workflow_multi_frame.hpp"

namespace dlpc900 {
namespace {

namespace pm = pattern_model;
using support::Map;

pm::ROIPtr rect(int x, int y, int w, int h) {
  return std::make_shared<pm::ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
}
pm::ROIPtr circle(int cx, int cy, int r) {
  return std::make_shared<pm::ROI>("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", r}});
}

std::vector<pm::PatternPtr> design() {
  return {std::make_shared<pm::Pattern>("A", std::vector<pm::ROIPtr>{rect(100, 100, 300, 200)}),
          std::make_shared<pm::Pattern>("B", std::vector<pm::ROIPtr>{circle(960, 540, 120)}),
          std::make_shared<pm::Pattern>(
              "C", std::vector<pm::ROIPtr>{rect(1500, 700, 200, 300), circle(300, 800, 60)})};
}

TEST(EditorRuns, ASequenceRunsFromItsCopiesWhileTheLivePatternsKeepChanging) {
  testing::RunBoard board;
  const auto memory = hid::VirtualOTFImageMemory::install(*board.board);
  const std::vector<PatternLUTEntry> rows = {
      PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000}),
      PatternLUTEntry({.pattern_index = 1, .exposure_us = 30000, .dark_time_us = 1000}),
      PatternLUTEntry({.pattern_index = 2, .exposure_us = 20000})};
  const std::vector<pm::PatternPtr> live = design();

  hardware::SerialCommandQueue worker;
  auto job = worker.submit([&board, &rows, snapshot = snapshot_patterns(live)] {
    return _compile_and_run_editor_sequence(*board.device, snapshot, rows, {.repeat = true});
  });
  // The editor thread edits the live objects the whole time: moves, adds, renames, re-shades.
  int edits = 0;
  while (!job.done() || edits < 50) {
    pm::Pattern& p = *live[static_cast<std::size_t>(edits % 3)];
    p.rois.front()->params.map().set(p.rois.front()->shape == "rect" ? "x" : "cx",
                                     10 + edits % 500);
    p.rois.front()->gray_value = 255 - edits % 200;
    p.rois.push_back(rect(20 + edits % 900, 30, 8, 8));
    if (p.rois.size() > 40) p.rois.erase(p.rois.begin() + 1, p.rois.begin() + 30);
    p.name = "edited " + std::to_string(edits);
    ++edits;
  }
  const workflow::OTFRunResult result = job.result(60.0);
  EXPECT_TRUE(result.sequencer_running);

  // The board holds exactly what the design at submission compiles to.
  std::vector<std::shared_ptr<const support::Image>> frames;
  for (const auto& p : design())
    frames.push_back(std::make_shared<const support::Image>(
        p->to_intensity_image(std::nullopt, OutputOrientation::ORIGINAL)));
  const PreparedIntensitySequence prepared =
      prepare_intensity_sequence(frames, rows, IntensityOutputConfig{});
  const workflow::CompiledOTFSequence compiled =
      workflow::compile_otf_sequence(prepared.images, prepared.entries, true);
  const auto state = board.display->state();
  ASSERT_EQ(compiled.definitions.size(), rows.size());
  for (std::size_t i = 0; i < compiled.definitions.size(); ++i) {
    ASSERT_TRUE(state.lut[i]) << i;
    const auto bytes = compiled.definitions[i].to_bytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), state.lut[i]->begin())) << "row " << i;
  }
  for (std::size_t i = 0; i < compiled.images.size(); ++i) {
    const auto held = memory->image(static_cast<int>(i));
    ASSERT_TRUE(held) << "slot " << i;
    EXPECT_EQ(held->pixels, hid::decode_otf_stream(compiled.images[i].blob()).pixels) << i;
  }
  worker.shutdown({.wait = true});
}

}  // namespace
}  // namespace dlpc900
