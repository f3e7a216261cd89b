#pragma once
// Splits a grayscale image that already sits in DMD space into exact connected-component masks,
// so that each bright region of a bitmap can become its own mask ROI. Nothing here moves, scales
// or rotates pixels: the image is thresholded, cleaned and labelled as given.
//
// Labelling works on horizontal runs of on pixels joined by a union-find forest, never on single
// pixels, so a whole 1920 x 1080 frame labels fast enough for a hover preview on every pointer
// move. The run count is capped so that inputs larger than the DMD frame cannot exhaust memory.
//
// Every failure is a ValueError with an operator text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dlpc900/support/image.hpp"

namespace dlpc900 {

// Labelling refuses an image with more runs than this (a 1920 x 1080 frame has at most 1,036,800).
inline constexpr std::int64_t MAX_LABEL_RUNS = 2000000;

struct BitmapROIExtractionConfig {
  int threshold = 128;
  bool invert = false;
  int connectivity = 8;
  std::int64_t min_area = 20;
  // Absent: no upper limit.
  std::optional<std::int64_t> max_area;
  bool fill_holes = true;
  int opening_radius = 0;
  int closing_radius = 0;
  int smoothing_radius = 0;
  int max_components = 4096;

  // Checks the fields in declaration order; the first failure raises its ValueError.
  void validate() const;
};

struct BitmapROIComponent {
  // Position in the accepted list, from 1.
  int number = 0;
  std::int64_t area = 0;
  // (x0, y0, x1, y1): left and top inclusive, right and bottom exclusive.
  std::array<int, 4> bbox{};
  // Mean x and mean y of the region's pixel coordinates.
  std::pair<double, double> centroid{};
  // "1" image of (x1 - x0) x (y1 - y0) holding exactly the region's pixels.
  support::Image mask;

  // An all-off "1" image of `size` (width, height) with `mask` placed at (x0, y0).
  support::Image native_mask(std::pair<int, int> size) const;
};

struct BitmapROIExtractionResult {
  // The cleaned "1" image at the input's size.
  support::Image processed_mask;
  std::vector<BitmapROIComponent> components;
  // Regions found before the area filter, and those the filter removed.
  std::int64_t total_components = 0;
  std::int64_t rejected_components = 0;
};

struct SeededComponent {
  // "1" image of the labelled mask's size holding only the seed's region.
  support::Image mask;
  bool touches_border = false;
  std::int64_t area = 0;
};

// "1" image: on where the 8-bit gray of `image` is >= threshold (with `invert`: < threshold).
support::Image threshold_bitmap(const support::Image& image, int threshold, bool invert = false);

// Switches on every off region (4-connected) that does not touch the image border. A "1" mask
// moved in is filled in its own buffer.
support::Image fill_binary_holes(support::Image mask);

// Validates `config`, then threshold, opening, closing, hole filling and smoothing, in that order.
support::Image preprocess_bitmap_mask(const support::Image& image,
                                      const BitmapROIExtractionConfig& config);

// The region of `mask` that holds `seed` (x, y; truncated to integers toward zero).
SeededComponent seeded_component_mask(const support::Image& mask, std::pair<double, double> seed,
                                      int connectivity = 4);

BitmapROIExtractionResult extract_bitmap_roi_components(const support::Image& image,
                                                        const BitmapROIExtractionConfig& config);

// The union of the components' masks on an all-off "1" image of `size` (width, height).
support::Image merge_component_masks(const std::vector<BitmapROIComponent>& components,
                                     std::pair<int, int> size);

// ---- Internals shared with the tests and benchmarks -------------------------------------------

// One maximal horizontal run of on pixels, [start, end) in `row`.
struct LabelRun {
  int row = 0;
  int start = 0;
  int end = 0;
};

// A labelled region; its runs are `runs[first_run, first_run + run_count)` of the owning
// `RunLabelling`, in top-to-bottom, left-to-right order. A fragmented frame has a million of
// these, so a record holds only what every caller needs; the area and the coordinate sums come
// from the runs when asked for.
struct LabelledRegion {
  // 32 bits suffice under MAX_LABEL_RUNS.
  std::uint32_t first_run = 0;
  std::uint32_t run_count = 0;
  // (x0, y0, x1, y1), right and bottom exclusive.
  std::array<int, 4> bbox{};
  bool touches_border = false;
};

struct RunLabelling {
  // Runs grouped region by region.
  std::vector<LabelRun> runs;
  // Sorted by (top row, left column) of their boxes; ties keep the order of their first pixels.
  std::vector<LabelledRegion> regions;

  std::span<const LabelRun> runs_of(const LabelledRegion& region) const {
    return {runs.data() + region.first_run, region.run_count};
  }
  // Pixels of the region.
  std::int64_t area(const LabelledRegion& region) const;
  // Sum of the x and of the y coordinates of the region's pixels.
  std::pair<std::int64_t, std::int64_t> coordinate_sums(const LabelledRegion& region) const;
};

// Labels the non-zero pixels of `mask` (any mode with one byte per pixel), or with `invert` its
// zero pixels, with 4- or 8-connectivity.
RunLabelling _label_runs(const support::Image& mask, int connectivity, bool invert = false);

}  // namespace dlpc900
