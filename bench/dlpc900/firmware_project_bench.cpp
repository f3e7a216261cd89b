/*
 * Times the export of a firmware project from 24 patterns of two shapes each, file output
 * included. All inputs are created once in a fresh temporary directory. Each iteration exports
 * under a new name and deletes its output with the timer paused, and the directory itself goes at
 * the end.
 */
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dlpc900/firmware_project.hpp"
#include "dlpc900/pattern_model/roi.hpp"

namespace {

namespace fs = std::filesystem;
using dlpc900::pattern_model::Pattern;
using dlpc900::pattern_model::ROI;
using dlpc900::support::Map;

// Exporting a firmware build project from 24 editor patterns (native gray output): every
// pattern rendered in the output orientation, written as a 24-bit BMP, hashed, and the whole
// project deflated into its ZIP.
void BM_ExportFirmwareProject24Frames(benchmark::State& state) {
  std::string templ = (fs::temp_directory_path() / "quorvel-firmware-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir may be
  // built from templ only afterwards.
  if (!::mkdtemp(templ.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = templ;
  // The temporary streams close at the end of their statements, so both files are complete before
  // the export reads them.
  std::ofstream(dir / "base.img", std::ios::binary) << std::string(8 * 1048576, '\x5A');
  std::ofstream(dir / "startup.txt") << "DISP_MODE : 0x03\nPAT_START_STOP : 0x02\n";

  std::vector<Pattern> patterns;
  std::vector<dlpc900::PatternLUTEntry> rows;
  for (int i = 0; i < 24; ++i) {
    // At i = 23 the disc spans x from 1315 to 1845 and the bar ends at y = 950, so both shapes
    // stay in the frame. Gray values run from 40 up to 224 and from 255 down to 48.
    auto disc = std::make_shared<ROI>(
        "circle", Map{{"cx", 200 + 60 * i}, {"cy", 540}, {"radius", 150 + 5 * i}});
    disc->gray_value = 40 + 8 * i;
    auto bar = std::make_shared<ROI>("rect", Map{{"x", 0}, {"y", 40 * i}, {"w", 1920}, {"h", 30}});
    bar->gray_value = 255 - 9 * i;
    patterns.emplace_back("pattern " + std::to_string(i), std::vector{disc, bar});
    rows.emplace_back(
        dlpc900::PatternLUTEntryFields{.pattern_index = i, .exposure_us = 50000, .bit_depth = 8});
  }
  const dlpc900::IntensityOutputConfig native;
  int n = 0;
  for (auto _ : state) {
    const fs::path zip = dir / ("project-" + std::to_string(n++) + ".zip");
    const Map request{{"destination_zip", zip.string()},
                      {"base_firmware", (dir / "base.img").string()},
                      {"startup_batch", (dir / "startup.txt").string()}};
    benchmark::DoNotOptimize(dlpc900::_export_editor_firmware_project(
        request, patterns, rows, true, native, dlpc900::OutputOrientation::ROTATE_180));
    state.PauseTiming();
    // Dropping the extension gives the project folder beside the archive, project-0 for
    // project-0.zip. The path is copied first because replace_extension changes its object and zip
    // is still needed.
    fs::remove_all(fs::path(zip).replace_extension());
    fs::remove(zip);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ExportFirmwareProject24Frames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
