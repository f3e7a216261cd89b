#include "dlpc900/bitmap_roi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/byte_scan.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::Image;
using support::ImageMode;

namespace {

constexpr const char* kConnectivityMessage = "连通方式必须为 4 连通或 8 连通";

void check_connectivity(int connectivity) {
  if (connectivity != 4 && connectivity != 8) throw ValueError(kConnectivityMessage);
}

void check_radius(int radius, const char* label) {
  if (radius < 0 || radius > 10) throw ValueError(std::string(label) + "必须位于 0..10");
}

// A one-byte-per-pixel view of a mask: "1" and "L" are used as they are (non-zero = on); wider
// modes are converted first.
const Image& byte_mask(const Image& mask, Image& storage) {
  if (mask.mode() == ImageMode::Bit1 || mask.mode() == ImageMode::L) return mask;
  storage = mask.convert(ImageMode::Bit1);
  return storage;
}

using support::find_byte;

// ---- Union-find ---------------------------------------------------------------------------------

// Union by rank with path compression. Once every union is done, `number` hands out set numbers
// 0, 1, ... in the order the sets are first asked for; a numbered root keeps -(number + 1) in place
// of its parent link, which saves a separate root-to-number table.
class DisjointSets {
 public:
  void reserve(std::size_t n) {
    parent_.reserve(n);
    rank_.reserve(n);
  }
  std::size_t size() const { return parent_.size(); }
  std::int32_t add() {
    const auto id = static_cast<std::int32_t>(parent_.size());
    parent_.push_back(id);
    rank_.push_back(0);
    return id;
  }
  std::int32_t find(std::int32_t x) {
    std::int32_t root = x;
    while (parent_[root] >= 0 && parent_[root] != root) root = parent_[root];
    while (x != root) {
      const std::int32_t next = parent_[x];
      parent_[x] = root;
      x = next;
    }
    return root;
  }
  void unite(std::int32_t a, std::int32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (rank_[a] < rank_[b]) std::swap(a, b);
    parent_[b] = a;
    if (rank_[a] == rank_[b]) ++rank_[a];
  }
  std::size_t count_sets() const {
    std::size_t sets = 0;
    for (std::size_t i = 0; i < parent_.size(); ++i)
      sets += parent_[i] == static_cast<std::int32_t>(i) || parent_[i] < 0;
    return sets;
  }
  // The number of x's set; `numbered` counts the sets numbered so far. No unions afterwards.
  std::int32_t number(std::int32_t x, std::int32_t& numbered) {
    const std::int32_t root = find(x);
    if (parent_[root] >= 0) parent_[root] = -(++numbered);
    return -parent_[root] - 1;
  }

 private:
  std::vector<std::int32_t> parent_;
  std::vector<std::uint8_t> rank_;
};

// ---- Morphology on a binary mask ---------------------------------------------------------------

enum class Filter { Minimum, Maximum, Median };

// The square (2r + 1) x (2r + 1) minimum, maximum or median of a "1" mask, with pixels beyond the
// edge taking the nearest edge pixel's value. On a binary image all three follow from the number
// of on pixels in the window, and with edge replication that count is separable into a row pass
// and a column pass of clamped box sums.
Image filter_binary(const Image& mask, int r, Filter filter) {
  if (r <= 0) return mask;
  const int w = mask.width(), h = mask.height();
  if (w == 0 || h == 0) return mask;
  const int window = 2 * r + 1;
  const int n = window * window;

  // Row pass: clamped window sums of on pixels, 0..window.
  std::vector<std::uint16_t> across(static_cast<std::size_t>(w) * h);
  std::vector<int> prefix(static_cast<std::size_t>(w) + 2 * r + 1);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = mask.row(y);
    prefix[0] = 0;
    for (int i = 0; i < w + 2 * r; ++i) {
      const int x = std::clamp(i - r, 0, w - 1);
      prefix[i + 1] = prefix[i] + (src[x] != 0);
    }
    std::uint16_t* out = across.data() + static_cast<std::size_t>(y) * w;
    for (int x = 0; x < w; ++x) out[x] = static_cast<std::uint16_t>(prefix[x + window] - prefix[x]);
  }

  // Column pass: a running sum over the clamped rows y - r .. y + r.
  auto row_at = [&](int y) {
    return across.data() + static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w;
  };
  std::vector<int> column(w, 0);
  for (int k = -r; k <= r; ++k) {
    const std::uint16_t* a = row_at(k);
    for (int x = 0; x < w; ++x) column[x] += a[x];
  }
  // Minimum: every window pixel on; maximum: any on; median: the middle of n sorted values is on.
  const int needed = filter == Filter::Minimum ? n : filter == Filter::Maximum ? 1 : (n + 1) / 2;
  Image out(w, h, ImageMode::Bit1);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* dst = out.row(y);
    for (int x = 0; x < w; ++x) dst[x] = column[x] >= needed ? 255 : 0;
    if (y + 1 < h) {
      const std::uint16_t* leaving = row_at(y - r);
      const std::uint16_t* entering = row_at(y + r + 1);
      for (int x = 0; x < w; ++x) column[x] += entering[x] - leaving[x];
    }
  }
  return out;
}

Image crop_region(const RunLabelling& labels, const LabelledRegion& region) {
  const auto [x0, y0, x1, y1] = region.bbox;
  Image crop(x1 - x0, y1 - y0, ImageMode::Bit1);
  for (std::size_t i = region.first_run; i < region.first_run + region.run_count; ++i) {
    const LabelRun& run = labels.runs[i];
    std::memset(crop.row(run.row - y0) + (run.start - x0), 255,
                static_cast<std::size_t>(run.end - run.start));
  }
  return crop;
}

}  // namespace

// ---- Config and components ----------------------------------------------------------------------

void BitmapROIExtractionConfig::validate() const {
  if (threshold < 0 || threshold > 255) throw ValueError("二值化阈值必须位于 0..255");
  check_connectivity(connectivity);
  if (min_area < 1) throw ValueError("最小面积必须大于 0");
  if (max_area && *max_area < min_area) throw ValueError("最大面积不能小于最小面积");
  check_radius(opening_radius, "开运算半径");
  check_radius(closing_radius, "闭运算半径");
  check_radius(smoothing_radius, "边缘平滑半径");
  if (max_components < 1 || max_components > 100000)
    throw ValueError("最大连通区域数量必须位于 1..100000");
}

Image BitmapROIComponent::native_mask(std::pair<int, int> size) const {
  Image out(size.first, size.second, ImageMode::Bit1);
  out.paste(mask, bbox[0], bbox[1]);
  return out;
}

// ---- Labelling ----------------------------------------------------------------------------------

RunLabelling _label_runs(const Image& mask_in, int connectivity, bool invert) {
  check_connectivity(connectivity);
  Image storage;
  const Image& mask = byte_mask(mask_in, storage);
  const int w = mask.width(), h = mask.height();

  // Reserving the most runs the image can hold costs address space only; it spares the copies
  // of a growing vector, which dominate on fragmented images.
  const std::int64_t most_runs =
      std::min<std::int64_t>(MAX_LABEL_RUNS, std::int64_t{h} * ((w + 1) / 2));
  std::vector<LabelRun> runs;
  runs.reserve(static_cast<std::size_t>(most_runs));
  DisjointSets sets;
  sets.reserve(static_cast<std::size_t>(most_runs));
  // 8-connectivity also joins runs that only meet at a corner: widen the overlap test by one.
  const int reach = connectivity == 8 ? 1 : 0;
  std::size_t prev_begin = 0, prev_end = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = mask.row(y);
    const std::size_t row_begin = runs.size();
    std::size_t cursor = prev_begin;
    int x = 0;
    while (true) {
      const int start = find_byte(row, x, w, !invert);
      if (start >= w) break;
      const int end = find_byte(row, start + 1, w, invert);
      if (static_cast<std::int64_t>(runs.size()) >= MAX_LABEL_RUNS)
        throw ValueError("连通域过于碎片化；请增大最小面积、提高阈值或先执行开运算");
      const std::int32_t id = sets.add();
      runs.push_back({y, start, end});
      // Runs of the previous row are sorted and disjoint, so those ending too far left for this
      // run end too far left for every later run of the row as well.
      while (cursor < prev_end && runs[cursor].end + reach <= start) ++cursor;
      for (std::size_t k = cursor; k < prev_end && runs[k].start < end + reach; ++k)
        sets.unite(id, static_cast<std::int32_t>(k));
      x = end;
    }
    prev_begin = row_begin;
    prev_end = runs.size();
  }

  // Regions numbered in the order of their first run, with their statistics.
  const std::size_t n = runs.size();
  std::vector<LabelledRegion> groups;
  groups.reserve(sets.count_sets());
  std::int32_t numbered = 0;
  // Whether every region's runs already follow each other in scan order (true for a single
  // region and for regions of one run each); then the runs need no regrouping.
  bool contiguous = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t g = sets.number(static_cast<std::int32_t>(i), numbered);
    const LabelRun& run = runs[i];
    if (static_cast<std::size_t>(g) == groups.size()) {
      LabelledRegion region;
      region.first_run = static_cast<std::uint32_t>(i);
      region.bbox = {run.start, run.row, run.end, run.row + 1};
      groups.push_back(region);
    } else if (static_cast<std::size_t>(g) + 1 != groups.size()) {
      contiguous = false;
    }
    LabelledRegion& region = groups[g];
    ++region.run_count;
    region.bbox[0] = std::min(region.bbox[0], run.start);
    region.bbox[2] = std::max(region.bbox[2], run.end);
    region.bbox[3] = run.row + 1;  // runs arrive top to bottom
    if (run.row == 0 || run.row == h - 1 || run.start == 0 || run.end == w)
      region.touches_border = true;
  }

  RunLabelling out;
  if (contiguous) {
    out.runs = std::move(runs);
  } else {
    // Runs grouped region by region: each region's `first_run` starts at its end and walks back
    // while the runs are placed in reverse scan order.
    out.runs.resize(n);
    std::uint32_t offset = 0;
    for (LabelledRegion& region : groups) {
      offset += region.run_count;
      region.first_run = offset;
    }
    for (std::size_t i = n; i-- > 0;) {
      LabelledRegion& region = groups[sets.number(static_cast<std::int32_t>(i), numbered)];
      out.runs[--region.first_run] = runs[i];
    }
    runs = {};
  }

  auto before = [](const LabelledRegion& a, const LabelledRegion& b) {
    return a.bbox[1] != b.bbox[1] ? a.bbox[1] < b.bbox[1] : a.bbox[0] < b.bbox[0];
  };
  if (!std::is_sorted(groups.begin(), groups.end(), before))
    std::stable_sort(groups.begin(), groups.end(), before);
  out.regions = std::move(groups);
  return out;
}

std::int64_t RunLabelling::area(const LabelledRegion& region) const {
  std::int64_t area = 0;
  for (const LabelRun& run : runs_of(region)) area += run.end - run.start;
  return area;
}

std::pair<std::int64_t, std::int64_t> RunLabelling::coordinate_sums(
    const LabelledRegion& region) const {
  std::int64_t sum_x = 0, sum_y = 0;
  for (const LabelRun& run : runs_of(region)) {
    const std::int64_t length = run.end - run.start;
    sum_x += (std::int64_t{run.start} + run.end - 1) * length / 2;
    sum_y += std::int64_t{run.row} * length;
  }
  return {sum_x, sum_y};
}

// ---- Public operations --------------------------------------------------------------------------

Image threshold_bitmap(const Image& image, int threshold, bool invert) {
  if (threshold < 0 || threshold > 255) throw ValueError("二值化阈值必须位于 0..255");
  Image storage;
  const Image& gray =
      image.mode() == ImageMode::L ? image : (storage = image.convert(ImageMode::L));
  Image out(gray.width(), gray.height(), ImageMode::Bit1);
  const std::size_t count = gray.size_bytes();
  const std::uint8_t* src = gray.data();
  std::uint8_t* dst = out.data();
  const auto level = static_cast<std::uint8_t>(threshold);
  if (invert) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = src[i] < level ? 255 : 0;
  } else {
    for (std::size_t i = 0; i < count; ++i) dst[i] = src[i] >= level ? 255 : 0;
  }
  return out;
}

Image fill_binary_holes(Image mask) {
  Image out = mask.mode() == ImageMode::Bit1 ? std::move(mask) : mask.convert(ImageMode::Bit1);
  const RunLabelling holes = _label_runs(out, 4, /*invert=*/true);
  for (const LabelledRegion& region : holes.regions) {
    if (region.touches_border) continue;
    for (std::size_t i = region.first_run; i < region.first_run + region.run_count; ++i) {
      const LabelRun& run = holes.runs[i];
      std::memset(out.row(run.row) + run.start, 255, static_cast<std::size_t>(run.end - run.start));
    }
  }
  return out;
}

Image preprocess_bitmap_mask(const Image& image, const BitmapROIExtractionConfig& config) {
  config.validate();
  Image mask = threshold_bitmap(image, config.threshold, config.invert);
  if (config.opening_radius > 0)
    mask = filter_binary(filter_binary(mask, config.opening_radius, Filter::Minimum),
                         config.opening_radius, Filter::Maximum);
  if (config.closing_radius > 0)
    mask = filter_binary(filter_binary(mask, config.closing_radius, Filter::Maximum),
                         config.closing_radius, Filter::Minimum);
  if (config.fill_holes) mask = fill_binary_holes(std::move(mask));
  if (config.smoothing_radius > 0)
    mask = filter_binary(mask, config.smoothing_radius, Filter::Median);
  return mask;
}

SeededComponent seeded_component_mask(const Image& mask, std::pair<double, double> seed,
                                      int connectivity) {
  check_connectivity(connectivity);
  // Seeds are truncated toward zero like any real turned into a pixel index by the editor.
  const double sx = std::trunc(seed.first), sy = std::trunc(seed.second);
  if (!(sx >= 0 && sy >= 0 && sx < mask.width() && sy < mask.height()))
    throw ValueError("连通域种子点超出位图范围");
  const int x = static_cast<int>(sx), y = static_cast<int>(sy);
  Image storage;
  const Image& bytes = byte_mask(mask, storage);
  if (bytes.row(y)[x] == 0) throw ValueError("种子点不在待选择区域内");

  const RunLabelling labels = _label_runs(bytes, connectivity);
  for (const LabelledRegion& region : labels.regions) {
    if (y < region.bbox[1] || y >= region.bbox[3] || x < region.bbox[0] || x >= region.bbox[2])
      continue;
    const auto first = labels.runs.begin() + static_cast<std::ptrdiff_t>(region.first_run);
    const auto last = first + static_cast<std::ptrdiff_t>(region.run_count);
    if (std::none_of(first, last, [&](const LabelRun& run) {
          return run.row == y && run.start <= x && x < run.end;
        }))
      continue;
    SeededComponent out{Image(mask.width(), mask.height(), ImageMode::Bit1), region.touches_border,
                        labels.area(region)};
    for (auto it = first; it != last; ++it)
      std::memset(out.mask.row(it->row) + it->start, 255,
                  static_cast<std::size_t>(it->end - it->start));
    return out;
  }
  // Unreachable: the seed pixel is on, so some run holds it.
  throw ValueError("种子点不在待选择区域内");
}

BitmapROIExtractionResult extract_bitmap_roi_components(const Image& image,
                                                        const BitmapROIExtractionConfig& config) {
  config.validate();
  BitmapROIExtractionResult result;
  result.processed_mask = preprocess_bitmap_mask(image, config);
  const RunLabelling labels = _label_runs(result.processed_mask, config.connectivity);

  std::vector<std::pair<const LabelledRegion*, std::int64_t>> kept;
  for (const LabelledRegion& region : labels.regions) {
    const std::int64_t area = labels.area(region);
    if (area >= config.min_area && (!config.max_area || area <= *config.max_area))
      kept.emplace_back(&region, area);
  }
  if (static_cast<std::int64_t>(kept.size()) > config.max_components)
    throw ValueError(support::format(
        "筛选后仍有 %d 个区域，超过安全上限 %d；请提高最小面积或加强开运算",
        static_cast<std::int64_t>(kept.size()), std::int64_t{config.max_components}));

  result.components.reserve(kept.size());
  int number = 0;
  for (const auto& [region, area] : kept) {
    BitmapROIComponent component;
    component.number = ++number;
    component.area = area;
    component.bbox = region->bbox;
    const auto [sum_x, sum_y] = labels.coordinate_sums(*region);
    component.centroid = {static_cast<double>(sum_x) / static_cast<double>(area),
                          static_cast<double>(sum_y) / static_cast<double>(area)};
    component.mask = crop_region(labels, *region);
    result.components.push_back(std::move(component));
  }
  result.total_components = static_cast<std::int64_t>(labels.regions.size());
  result.rejected_components = result.total_components - static_cast<std::int64_t>(kept.size());
  return result;
}

Image merge_component_masks(const std::vector<BitmapROIComponent>& components,
                            std::pair<int, int> size) {
  if (components.empty()) throw ValueError("至少选择一个连通区域");
  Image out(size.first, size.second, ImageMode::Bit1);
  for (const BitmapROIComponent& component : components) {
    const Image& mask = component.mask;
    for (int my = 0; my < mask.height(); ++my) {
      const int y = component.bbox[1] + my;
      if (y < 0 || y >= out.height()) continue;
      const std::uint8_t* src = mask.row(my);
      std::uint8_t* dst = out.row(y);
      for (int mx = 0; mx < mask.width(); ++mx) {
        const int x = component.bbox[0] + mx;
        if (src[mx] != 0 && x >= 0 && x < out.width()) dst[x] = 255;
      }
    }
  }
  return out;
}

}  // namespace dlpc900
