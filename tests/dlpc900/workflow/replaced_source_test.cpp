// A projected image replaced on disk by a file of the same size with the old modification time put
// back (`touch -r old new; mv new old`, `cp -p`, an archive with whole-second times extracted over
// the first): the next compile and safety estimate in the same process must be what a fresh
// process computes from the new file. Every cache between the file and those results (decoded,
// described and resized images, the gray ranges of estimated frames, the encoding cache's keys by
// inputs and its composites) must tell the new file from the old one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/editor_runs.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/sequence_safety.hpp"
#include "dlpc900/support/image.hpp"
#include "test_support.hpp"

namespace dlpc900::replaced_source_test {
namespace {

namespace pm = pattern_model;
namespace fs = std::filesystem;

// A whole-second modification time, as an archive restores it.
constexpr timespec kArchiveTime{1'700'000'000, 0};

std::string bmp_bytes(int gray, const fs::path& scratch) {
  support::Image image(64, 48, support::ImageMode::L);
  image.fill(gray);
  support::write_image(image, scratch.string(), "BMP");
  std::string bytes = testing::read_file(scratch);
  fs::remove(scratch);
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

void set_modified(const fs::path& path, timespec when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

enum class Replacement { MovedOver, RewrittenInPlace, RemovedAndWrittenAgain };

// Puts `bytes` at `path` the way each tool does, with the old modification time restored.
void replace(const fs::path& path, const std::string& bytes, Replacement how) {
  switch (how) {
    case Replacement::MovedOver: {  // touch -r old new; mv new old
      const fs::path next = path.string() + ".new";
      write_bytes(next, bytes, O_CREAT | O_EXCL);
      set_modified(next, kArchiveTime);
      fs::rename(next, path);
      break;
    }
    case Replacement::RewrittenInPlace:  // cp -p new old: the same inode, truncated and written
      write_bytes(path, bytes, O_TRUNC);
      set_modified(path, kArchiveTime);
      break;
    case Replacement::RemovedAndWrittenAgain:  // tar: unlink, create (often the freed inode)
      fs::remove(path);
      write_bytes(path, bytes, O_CREAT | O_EXCL);
      set_modified(path, kArchiveTime);
      break;
  }
}

// Pushes every earlier source out of the process-wide caches of decoded, described and resized
// images, as a session of other work would: two decodes of more than half the decoded-image
// budget each, and more small files than the description and resize caches keep. `round` keeps the
// names fresh.
void crowd_out_decoded_sources(const fs::path& folder, int round) {
  const auto path_of = [&](const std::string& name) {
    return (folder / (std::to_string(round) + "-" + name)).string();
  };
  for (const char* name : {"big-1.png", "big-2.png"}) {
    // Written once; a new time makes each round's decode a new source.
    const fs::path big = folder / name;
    if (!fs::exists(big)) {
      const int side =
          static_cast<int>(std::sqrt(double(pm::DECODED_PROJECTED_CACHE_BYTES) / 2.0)) + 16;
      support::Image image(side, side, support::ImageMode::L);
      image.fill(7);
      support::write_image(image, big.string(), "PNG");
    }
    set_modified(big, {kArchiveTime.tv_sec + round + 1, 0});
    pm::_decoded_projected_source(pm::_source_cache_identity(big.string()));
  }
  support::Image tiny(3, 2, support::ImageMode::L);
  for (std::size_t i = 0; i < pm::PROJECTED_SOURCE_INFO_CACHE_SIZE; ++i) {
    tiny.fill(static_cast<int>(i));
    const std::string path = path_of("tiny-" + std::to_string(i) + ".png");
    support::write_image(tiny, path, "PNG");
    const pm::SourceIdentity identity = pm::_source_cache_identity(path);
    pm::_projected_source_info(identity);
    pm::_resized_projected_intensity(identity, 4, 4, false, "nearest");
  }
}

struct Outcome {
  workflow::CompiledOTFSequence compiled;
  SafetyRunEstimate estimate;
  SafetyPreflight preflight;
};

// What the window does for a sequence run: the safety estimate and its preflight, then the
// compile of a snapshot through the window's encoding cache.
Outcome run(const pm::PatternPtr& pattern, OTFEncodingCache& cache) {
  const std::vector<PatternLUTEntry> rows = {
      PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .bit_depth = 8}),
      PatternLUTEntry({.pattern_index = 0, .exposure_us = 20000, .dark_time_us = 1000})};
  const std::vector<pm::PatternPtr> patterns = {pattern};
  Outcome out;
  out.estimate = estimate_sequence_safety(patterns, rows, IntensityOutputConfig{}, true,
                                          OpticalContext{}, 0.0);
  SafetyLimits limits;
  limits.max_dmd_intensity_percent = 50.0;
  out.preflight = evaluate_preflight(limits, out.estimate);
  EditorRunOptions options;
  options.encoding_cache = &cache;
  out.compiled = compile_editor_sequence(snapshot_patterns(patterns), rows, options);
  return out;
}

pm::PatternPtr showing(const fs::path& image) {
  auto pattern = std::make_shared<pm::Pattern>("stim", std::vector<pm::ROIPtr>{});
  pattern->source_image_path = image.string();
  return pattern;
}

struct Case {
  const char* what;
  Replacement how;
  bool crowded;  // the decoded images gone, the results derived from them still remembered
};

TEST(ReplacedSource, ACompileAndAnEstimateAfterAReplacementAreThoseOfAFreshProcess) {
  const std::vector<Case> cases = {
      {"moved over", Replacement::MovedOver, false},
      {"rewritten in place", Replacement::RewrittenInPlace, false},
      {"removed and written again", Replacement::RemovedAndWrittenAgain, false},
      {"moved over, decoded images evicted", Replacement::MovedOver, true},
      {"rewritten in place, decoded images evicted", Replacement::RewrittenInPlace, true},
      {"removed and written again, decoded images evicted", Replacement::RemovedAndWrittenAgain,
       true},
  };
  const testing::TempDir folder;
  const std::string dim = bmp_bytes(40, folder / "scratch.bmp");
  const std::string bright = bmp_bytes(250, folder / "scratch.bmp");
  ASSERT_EQ(dim.size(), bright.size());

  // A fresh process: the new file under a name this process has never seen, a new encoding cache.
  const fs::path fresh_path = folder / "fresh.bmp";
  write_bytes(fresh_path, bright, O_CREAT | O_EXCL);
  set_modified(fresh_path, kArchiveTime);
  OTFEncodingCache fresh_cache;
  const Outcome fresh = run(showing(fresh_path), fresh_cache);
  // The 1-bit row shows gray 250 with the mirrors fully on.
  EXPECT_EQ(fresh.estimate.max_dmd_intensity_percent, 100.0);
  EXPECT_FALSE(fresh.preflight.violations.empty());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path path = folder / ("stim-" + std::to_string(i) + ".bmp");
    write_bytes(path, dim, O_CREAT | O_EXCL);
    set_modified(path, kArchiveTime);
    const pm::PatternPtr pattern = showing(path);
    OTFEncodingCache window_cache;  // the window's, kept for the whole session
    const Outcome before = run(pattern, window_cache);
    ASSERT_NEAR(before.estimate.max_dmd_intensity_percent, 40 * 100.0 / 255.0, 1e-9);
    EXPECT_TRUE(before.preflight.violations.empty());

    if (c.crowded) {
      // Proof that the decoded and resized images are gone: nothing but the caches holds them.
      const pm::SourceIdentity identity = pm::_source_cache_identity(path.string());
      std::weak_ptr<const support::Image> decoded = pm::_decoded_projected_source(identity);
      std::weak_ptr<const support::Image> resized =
          pm::_resized_projected_intensity(identity, 1440, 1080, false, "lanczos");
      crowd_out_decoded_sources(folder.path(), static_cast<int>(i));
      EXPECT_TRUE(decoded.expired());
      EXPECT_TRUE(resized.expired());
    }
    replace(path, bright, c.how);
    ASSERT_EQ(fs::file_size(path), dim.size());

    const Outcome after = run(pattern, window_cache);
    EXPECT_EQ(after.estimate.max_dmd_intensity_percent, fresh.estimate.max_dmd_intensity_percent);
    EXPECT_EQ(after.estimate.cycle_dose_mj_mm2, fresh.estimate.cycle_dose_mj_mm2);
    EXPECT_EQ(after.estimate.dose_is_verified, fresh.estimate.dose_is_verified);
    EXPECT_EQ(after.preflight.violations, fresh.preflight.violations);
    EXPECT_EQ(after.compiled.images, fresh.compiled.images);
    EXPECT_EQ(after.compiled.image_cache_keys, fresh.compiled.image_cache_keys);
  }
}

}  // namespace
}  // namespace dlpc900::replaced_source_test
