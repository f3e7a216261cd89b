#include "dlpc900/domain/fluorescence.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::domain {

using support::char_count;
using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::py_str_scalar;
using support::py_strip;
using support::Value;

namespace {

constexpr std::size_t MAX_PATH_CHARACTERS = 4096;
constexpr std::size_t MAX_CHANNELS = 32;
constexpr std::size_t MAX_CHANNEL_CHARACTERS = 64;
constexpr std::int64_t MAX_FILTER_RADIUS = 64;
constexpr std::int64_t MAX_BASELINE_FRAMES = 10000;
constexpr int MAX_MESH = 256;

bool is_metric(const std::string& m) {
  return m == "mean" || m == "integrated" || m == "maximum" || m == "delta_f_over_f";
}

bool is_background_mode(const std::string& m) {
  return m == "none" || m == "constant" || m == "first_frame" || m == "reference";
}

// Mirror about the edge pixels without repeating them: ..., c, b, a, b, c, ...; indices further
// out than the frame keep reflecting back and forth.
int reflect(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

// Order-preserving unsigned key of a float.
std::uint32_t float_key(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

bool finite_bits(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) != 0x7F800000u; }

// numpy's linear interpolation between two ordered samples.
double lerp(double a, double b, double t) {
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// Shortest general form with 9 or 12 significant digits.
std::string general9(double value) { return support::format("%.9g", value); }
std::string general12(double value) { return support::format("%.12g", value); }

}  // namespace

// ---- Configuration ------------------------------------------------------------------------------

void FluorescenceProcessingConfig::validate() const {
  if (!is_metric(metric)) throw ValueError("不支持的 ROI 测量指标: " + metric);
  if (!is_background_mode(background_mode)) {
    throw ValueError("不支持的背景扣除方式: " + background_mode);
  }
  if (!std::isfinite(background_constant) || background_constant < 0.0) {
    throw ValueError("背景常数必须是大于或等于 0 的有限数值");
  }
  if (char_count(reference_background_path) > MAX_PATH_CHARACTERS) {
    throw ValueError("参考背景图路径过长");
  }
  if (box_filter_radius < 0 || box_filter_radius > MAX_FILTER_RADIUS) {
    throw ValueError("Box filter 半径必须位于 0..64");
  }
  if (fiber_depixelation_radius < 0 || fiber_depixelation_radius > MAX_FILTER_RADIUS) {
    throw ValueError("Fiber depixelation 半径必须位于 0..64");
  }
  if (!(0.0 <= contrast_low_percentile && contrast_low_percentile < contrast_high_percentile &&
        contrast_high_percentile <= 100.0)) {
    throw ValueError("显示对比度百分位必须满足 0 ≤ low < high ≤ 100");
  }
  if (wavelengths.empty() || wavelengths.size() > MAX_CHANNELS) {
    throw ValueError("多波长通道数必须位于 1..32");
  }
  for (const std::string& name : wavelengths) {
    if (py_strip(name).empty() || char_count(name) > MAX_CHANNEL_CHARACTERS) {
      throw ValueError("波长/通道名称不能为空且不能超过 64 个字符");
    }
  }
  if (interleave_offset < 0 || interleave_offset >= static_cast<std::int64_t>(wavelengths.size())) {
    throw ValueError("多波长去交织起始偏移超出通道数量");
  }
  if (baseline_frames < 1 || baseline_frames > MAX_BASELINE_FRAMES) {
    throw ValueError("ΔF/F0 基线帧数必须位于 1..10000");
  }
  if (!std::isfinite(frame_interval_ms) || frame_interval_ms < 0.0) {
    throw ValueError("帧间隔必须是大于或等于 0 的有限数值");
  }
}

std::string FluorescenceProcessingConfig::channel_for_frame(std::int64_t frame_index) const {
  validate();
  const auto count = static_cast<std::int64_t>(wavelengths.size());
  return wavelengths[static_cast<std::size_t>(
      support::floor_mod(support::floor_mod(frame_index, count) + interleave_offset, count))];
}

Value FluorescenceProcessingConfig::to_dict() const {
  validate();
  List channels(wavelengths.begin(), wavelengths.end());
  return Map{
      {"enabled", enabled},
      {"allow_simulated_frames", allow_simulated_frames},
      {"pattern_name", pattern_name},
      {"registration_id", registration_id},
      {"metric", metric},
      {"background_mode", background_mode},
      {"background_constant", background_constant},
      {"reference_background_path", reference_background_path},
      {"box_filter_radius", box_filter_radius},
      {"fiber_depixelation_radius", fiber_depixelation_radius},
      {"contrast_low_percentile", contrast_low_percentile},
      {"contrast_high_percentile", contrast_high_percentile},
      {"wavelengths", std::move(channels)},
      {"interleave_offset", interleave_offset},
      {"baseline_frames", baseline_frames},
      {"frame_interval_ms", frame_interval_ms},
  };
}

FluorescenceProcessingConfig FluorescenceProcessingConfig::from_dict(const Value& data) {
  FluorescenceProcessingConfig c;
  if (!data.is_map()) {
    c.validate();
    return c;
  }
  const Map& d = data.as_map();
  if (const Value* v = d.find("enabled")) c.enabled = v->truthy();
  if (const Value* v = d.find("allow_simulated_frames")) c.allow_simulated_frames = v->truthy();
  if (const Value* v = d.find("pattern_name")) c.pattern_name = py_str_scalar(*v);
  if (const Value* v = d.find("registration_id")) c.registration_id = py_str_scalar(*v);
  if (const Value* v = d.find("metric")) c.metric = py_str_scalar(*v);
  if (const Value* v = d.find("background_mode")) c.background_mode = py_str_scalar(*v);
  if (const Value* v = d.find("background_constant")) c.background_constant = support::py_float(*v);
  if (const Value* v = d.find("reference_background_path")) {
    c.reference_background_path = py_str_scalar(*v);
  }
  if (const Value* v = d.find("box_filter_radius")) c.box_filter_radius = support::py_int(*v);
  if (const Value* v = d.find("fiber_depixelation_radius")) {
    c.fiber_depixelation_radius = support::py_int(*v);
  }
  if (const Value* v = d.find("contrast_low_percentile")) {
    c.contrast_low_percentile = support::py_float(*v);
  }
  if (const Value* v = d.find("contrast_high_percentile")) {
    c.contrast_high_percentile = support::py_float(*v);
  }
  if (const Value* v = d.find("wavelengths")) {
    c.wavelengths.clear();
    if (v->is_list()) {
      for (const Value& item : v->as_list()) c.wavelengths.push_back(py_strip(py_str_scalar(item)));
    } else if (v->is_text()) {
      std::string_view text = v->as_text();
      while (true) {
        const std::size_t comma = text.find(',');
        std::string item = py_strip(text.substr(0, comma));
        if (!item.empty()) c.wavelengths.push_back(std::move(item));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
      }
    } else {
      throw TypeError("fluorescence.wavelengths 必须是列表或逗号分隔文本");
    }
  }
  if (const Value* v = d.find("interleave_offset")) c.interleave_offset = support::py_int(*v);
  if (const Value* v = d.find("baseline_frames")) c.baseline_frames = support::py_int(*v);
  if (const Value* v = d.find("frame_interval_ms")) c.frame_interval_ms = support::py_float(*v);
  c.validate();
  return c;
}

// ---- Regions ------------------------------------------------------------------------------------

FluorescenceRegion::FluorescenceRegion(std::string name, Image mask) : name_(std::move(name)) {
  if (py_strip(name_).empty()) throw ValueError("荧光 ROI 名称不能为空");
  if (mask.mode() != ImageMode::Bit1 && mask.mode() != ImageMode::L) {
    throw ValueError("荧光 ROI mask 必须是 1-bit 或 8-bit 图像");
  }
  const std::uint8_t* begin = mask.data();
  const std::uint8_t* end = begin + mask.size_bytes();
  if (std::all_of(begin, end, [](std::uint8_t v) { return v == 0; })) {
    throw ValueError("荧光 ROI " + support::repr_text(name_) + " 没有有效像素");
  }
  mask_ = support::share(std::move(mask));
}

// ---- Pixel work ---------------------------------------------------------------------------------

namespace {

// Frames of this many pixels and more are split into row bands worked on by several threads.
constexpr std::size_t kParallelPixels = std::size_t{1} << 18;
constexpr unsigned kMaxWorkers = 8;
constexpr int kBandRows = 64;

int workers_for(std::size_t pixels) {
  if (pixels < kParallelPixels) return 1;
  // One core stays free for the GUI thread and the camera.
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxWorkers));
}

// Runs fn(first_row, end_row, slot) for every band of `band` rows of [0, height) on up to
// `workers` threads, the caller's among them; `slot` (< workers) picks the thread's own buffers.
// The bands do not depend on the number of threads, so neither do the results.
template <class F>
void for_each_band(int height, int band, int workers, const F& fn) {
  const int bands = (height + band - 1) / band;
  workers = std::clamp(workers, 1, std::max(bands, 1));
  std::atomic<int> next{0};
  std::mutex failure_lock;  // guards `failure`
  std::exception_ptr failure;
  auto run = [&](int slot) {
    try {
      for (int b = next++; b < bands; b = next++) {
        fn(b * band, std::min(height, (b + 1) * band), slot);
      }
    } catch (...) {
      next = bands;  // the other threads stop after their current band
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (int slot = 1; slot < workers; ++slot) {
    try {
      helpers.emplace_back([&run, slot] {
        support::set_current_thread_name("fluorescence-rows");
        run(slot);
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread takes the remaining bands
    }
  }
  run(0);
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Element-wise kernels over whole rows. Written in blocks of eight with unaliased pointers so that
// the compiler turns each block into vector instructions at the default optimisation level.
constexpr std::size_t kBlock = 8;

template <class F>
inline void blocked(std::size_t n, const F& f) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    for (std::size_t j = 0; j < kBlock; ++j) f(i + j);
  for (; i < n; ++i) f(i);
}

void widen_u16(const std::uint16_t* __restrict in, float* __restrict out, std::size_t n) {
  blocked(n, [&](std::size_t i) { out[i] = in[i]; });
}

void subtract_clamped(float* __restrict s, const float* __restrict background, std::size_t n) {
  blocked(n, [&](std::size_t i) { s[i] = std::max(s[i] - background[i], 0.0f); });
}

void subtract_clamped(float* __restrict s, float constant, std::size_t n) {
  blocked(n, [&](std::size_t i) { s[i] = std::max(s[i] - constant, 0.0f); });
}

void stretch(const float* __restrict in, std::uint8_t* __restrict out, std::size_t n, float low,
             float span) {
  blocked(n, [&](std::size_t i) {
    const float scaled = (in[i] - low) * 255.0f / span;
    // NaN fails both comparisons and stays black.
    const float clamped = scaled > 0.0f ? (scaled < 255.0f ? scaled : 255.0f) : 0.0f;
    out[i] = static_cast<std::uint8_t>(static_cast<int>(clamped));
  });
}

// One step of the vertical running sums: stores the current sums (every `stride`-th float of
// `sums`) and moves the window down by one row.
void slide_down(double* __restrict acc, const float* __restrict enter,
                const float* __restrict leave, float* __restrict sums, std::size_t stride,
                std::size_t n) {
  blocked(n, [&](std::size_t x) {
    sums[x * stride] = static_cast<float>(acc[x]);
    acc[x] += static_cast<double>(enter[x]) - static_cast<double>(leave[x]);
  });
}

void read_rows(const Image& image, float* out, int y0, int y1) {
  const std::size_t w = static_cast<std::size_t>(image.width());
  for (int y = y0; y < y1; ++y) {
    float* dst = out + static_cast<std::size_t>(y) * w;
    switch (image.mode()) {
      case ImageMode::Bit1: {
        const std::uint8_t* row = image.row(y);
        for (std::size_t x = 0; x < w; ++x) dst[x] = row[x] != 0 ? 1.0f : 0.0f;
        break;
      }
      case ImageMode::L: {
        const std::uint8_t* row = image.row(y);
        for (std::size_t x = 0; x < w; ++x) dst[x] = row[x];
        break;
      }
      case ImageMode::RGB:
      case ImageMode::RGBA: {
        // Single-precision products and sums, in this order.
        const std::size_t step = image.mode() == ImageMode::RGB ? 3 : 4;
        const std::uint8_t* p = image.row(y);
        for (std::size_t x = 0; x < w; ++x, p += step) {
          const float r = 0.2126f * static_cast<float>(p[0]);
          const float g = 0.7152f * static_cast<float>(p[1]);
          const float b = 0.0722f * static_cast<float>(p[2]);
          dst[x] = (r + g) + b;
        }
        break;
      }
      case ImageMode::I16: {
        widen_u16(image.row_as<std::uint16_t>(y), dst, w);
        break;
      }
      case ImageMode::I32: {
        const std::int32_t* row = image.row_as<std::int32_t>(y);
        for (std::size_t x = 0; x < w; ++x) dst[x] = static_cast<float>(row[x]);
        break;
      }
      case ImageMode::F32:
        std::memcpy(dst, image.row(y), w * sizeof(float));
        break;
    }
  }
}

// Single-precision samples of a frame: colour reduced to 0.2126 R + 0.7152 G + 0.0722 B, "1" as 0
// and 1, every other mode by its stored values, nothing clipped.
void read_samples(const Image& image, std::vector<float>& out) {
  const std::size_t n = static_cast<std::size_t>(image.width()) * image.height();
  out.resize(n);
  for_each_band(image.height(), kBandRows, workers_for(n),
                [&](int y0, int y1, int) { read_rows(image, out.data(), y0, y1); });
}

// One thread's buffers for the box filter.
struct BoxBuffers {
  std::vector<double> acc;   // vertical running sums of one row
  std::vector<float> pad;    // vertical sums of four rows, interleaved, with mirrored margins
  std::vector<float> spare;  // output of rows past the band's end
};

constexpr int kChains = 4;

// Box filter of rows [y0, y1) from `in` to `out`. Vertical window sums slide down the band in
// double precision, so that a bright area leaves no residue in a dark one after it; each band
// starts its sums afresh. Four rows of them are interleaved column by column, so that their
// horizontal sums slide side by side in one vector.
void box_rows(const float* in, float* out, int width, int height, int radius, int y0, int y1,
              BoxBuffers& buffers) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t r = static_cast<std::size_t>(radius);
  const std::size_t window = 2 * r + 1;
  buffers.acc.assign(w, 0.0);
  buffers.pad.resize((w + 2 * r) * kChains);
  buffers.spare.resize(w);
  double* __restrict acc = buffers.acc.data();
  float* __restrict pad = buffers.pad.data();
  auto row_of = [&](int y) { return in + static_cast<std::size_t>(reflect(y, height)) * w; };

  for (int k = -radius; k <= radius; ++k) {
    const float* src = row_of(y0 + k);
    for (std::size_t x = 0; x < w; ++x) acc[x] += src[x];
  }
  const double scale = 1.0 / static_cast<double>(window * window);
  for (int y = y0; y < y1; y += kChains) {
    const int rows = std::min(kChains, y1 - y);
    for (int g = 0; g < kChains; ++g) {
      // Chains past the band's end repeat the last row and write to the spare row.
      float* centre = pad + r * kChains + static_cast<std::size_t>(g);
      const int row = y + g;
      if (row + 1 < y1) {
        slide_down(acc, row_of(row + radius + 1), row_of(row - radius), centre, kChains, w);
      } else {
        for (std::size_t x = 0; x < w; ++x) centre[x * kChains] = static_cast<float>(acc[x]);
      }
      for (int i = 0; i < radius; ++i) {
        const auto left = static_cast<std::size_t>(reflect(i - radius, width));
        const auto right = static_cast<std::size_t>(reflect(width + i, width));
        pad[static_cast<std::size_t>(i) * kChains + g] = centre[left * kChains];
        centre[(w + static_cast<std::size_t>(i)) * kChains] = centre[right * kChains];
      }
    }
    double sum[kChains] = {};
    for (std::size_t i = 0; i < window; ++i)
      for (int g = 0; g < kChains; ++g) sum[g] += pad[i * kChains + g];
    float* dst[kChains];
    for (int g = 0; g < kChains; ++g) {
      dst[g] = g < rows ? out + static_cast<std::size_t>(y + g) * w : buffers.spare.data();
    }
    float* __restrict d0 = dst[0];
    float* __restrict d1 = dst[1];
    float* __restrict d2 = dst[2];
    float* __restrict d3 = dst[3];
    for (std::size_t x = 0;; ++x) {
      float mean[kChains];
      for (int g = 0; g < kChains; ++g) mean[g] = static_cast<float>(sum[g] * scale);
      d0[x] = mean[0];
      d1[x] = mean[1];
      d2[x] = mean[2];
      d3[x] = mean[3];
      if (x + 1 == w) break;
      const float* enter = pad + (x + window) * kChains;
      const float* leave = pad + x * kChains;
      for (int g = 0; g < kChains; ++g) {
        sum[g] += static_cast<double>(enter[g]) - static_cast<double>(leave[g]);
      }
    }
  }
}

}  // namespace

void box_filter(std::vector<float>& samples, int width, int height, int radius,
                std::vector<float>& scratch) {
  if (radius <= 0 || width <= 0 || height <= 0) return;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  scratch.resize(n);
  const int workers = workers_for(n);
  std::vector<BoxBuffers> buffers(static_cast<std::size_t>(workers));
  // Each band first sums its 2r + 1 rows; longer bands for wide windows keep that share small.
  const int band = std::max(kBandRows, 2 * (2 * radius + 1));
  for_each_band(height, band, workers, [&](int y0, int y1, int slot) {
    box_rows(samples.data(), scratch.data(), width, height, radius, y0, y1,
             buffers[static_cast<std::size_t>(slot)]);
  });
  samples.swap(scratch);
}

std::optional<std::pair<double, double>> percentile_range(const std::vector<float>& samples,
                                                          double low, double high) {
  const std::size_t n = samples.size();
  const int workers = workers_for(n);
  // Rows of 4096 samples stand in for image rows here.
  constexpr std::size_t kRow = 4096;
  const int rows = static_cast<int>((n + kRow - 1) / kRow);
  auto band_range = [&](int y0, int y1) {
    return std::pair{static_cast<std::size_t>(y0) * kRow,
                     std::min(n, static_cast<std::size_t>(y1) * kRow)};
  };

  struct Extremes {
    std::size_t count = 0;
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
  };
  // Percentiles inside the range need the ranks of inner samples: the histogram of the high 16
  // key bits that finds them is counted in the same pass.
  constexpr std::size_t kBuckets = std::size_t{1} << 16;
  const bool inner = low > 0.0 || high < 100.0;
  std::vector<std::vector<std::uint32_t>> high_parts(inner ? static_cast<std::size_t>(workers) : 0,
                                                     std::vector<std::uint32_t>(kBuckets, 0));
  std::vector<Extremes> parts(static_cast<std::size_t>(workers));
  for_each_band(rows, kBandRows, workers, [&](int y0, int y1, int slot) {
    // Eight independent minima and maxima, so that no comparison waits for the one before.
    constexpr std::size_t kLanes = 8;
    float lo[kLanes], hi[kLanes];
    std::size_t finite[kLanes] = {};
    std::fill_n(lo, kLanes, std::numeric_limits<float>::infinity());
    std::fill_n(hi, kLanes, -std::numeric_limits<float>::infinity());
    const auto [begin, end] = band_range(y0, y1);
    std::size_t i = begin;
    auto take = [&](std::size_t lane, float v) {
      const bool ok = finite_bits(v);
      finite[lane] += ok;
      lo[lane] = ok && v < lo[lane] ? v : lo[lane];
      hi[lane] = ok && v > hi[lane] ? v : hi[lane];
    };
    for (; i + kLanes <= end; i += kLanes)
      for (std::size_t j = 0; j < kLanes; ++j) take(j, samples[i + j]);
    for (; i < end; ++i) take(0, samples[i]);
    if (inner) {
      std::uint32_t* h = high_parts[static_cast<std::size_t>(slot)].data();
      for (std::size_t k = begin; k < end; ++k) {
        if (finite_bits(samples[k])) ++h[float_key(samples[k]) >> 16];
      }
    }
    Extremes& e = parts[static_cast<std::size_t>(slot)];
    for (std::size_t j = 0; j < kLanes; ++j) {
      e.count += finite[j];
      e.lo = std::min(e.lo, lo[j]);
      e.hi = std::max(e.hi, hi[j]);
    }
  });
  Extremes all;
  for (const Extremes& e : parts) {
    all.count += e.count;
    all.lo = std::min(all.lo, e.lo);
    all.hi = std::max(all.hi, e.hi);
  }
  const std::size_t count = all.count;
  if (count == 0) return std::nullopt;

  // Positions in the ordered samples and the inner ranks they need (the ends are the extremes).
  struct Position {
    std::size_t below;
    double fraction;
  };
  auto position = [&](double percent) {
    const double index = percent / 100.0 * static_cast<double>(count - 1);
    const double below = std::floor(index);
    return Position{static_cast<std::size_t>(below), index - below};
  };
  const Position pl = position(low), ph = position(high);
  std::vector<std::size_t> ranks;
  auto upper = [&](const Position& p) { return std::min(p.below + 1, count - 1); };
  for (const Position& p : {pl, ph}) {
    if (p.below > 0 && p.below < count - 1) ranks.push_back(p.below);
    // The upper neighbour counts only with a fraction of it.
    if (p.fraction > 0.0 && upper(p) > 0 && upper(p) < count - 1) ranks.push_back(upper(p));
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());

  // Inner ranks by radix selection on the order-preserving 32-bit keys: the histogram of the high
  // 16 bits finds each rank's bucket, a histogram of the low 16 bits inside that bucket the key.
  std::vector<float> values(ranks.size());
  if (!ranks.empty()) {
    auto histogram_pass = [&](std::size_t tables, const auto& slot_of_key) {
      std::vector<std::vector<std::uint32_t>> parts(
          static_cast<std::size_t>(workers), std::vector<std::uint32_t>(tables * kBuckets, 0));
      for_each_band(rows, kBandRows, workers, [&](int y0, int y1, int slot) {
        std::uint32_t* h = parts[static_cast<std::size_t>(slot)].data();
        const auto [begin, end] = band_range(y0, y1);
        for (std::size_t i = begin; i < end; ++i) {
          if (!finite_bits(samples[i])) continue;
          const std::size_t cell = slot_of_key(float_key(samples[i]));
          if (cell != SIZE_MAX) ++h[cell];
        }
      });
      std::vector<std::size_t> total(tables * kBuckets, 0);
      for (const auto& h : parts)
        for (std::size_t c = 0; c < total.size(); ++c) total[c] += h[c];
      return total;
    };
    // Index of the cell holding `rank` in `table`, and the count before it.
    auto locate = [](const std::size_t* table, std::size_t rank) {
      std::size_t seen = 0, cell = 0;
      while (seen + table[cell] <= rank) seen += table[cell++];
      return std::pair{cell, seen};
    };

    std::vector<std::size_t> high(kBuckets, 0);
    for (const auto& h : high_parts)
      for (std::size_t b = 0; b < kBuckets; ++b) high[b] += h[b];
    std::vector<std::uint32_t> wanted;
    std::vector<std::pair<std::size_t, std::size_t>> first(ranks.size());
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      first[k] = locate(high.data(), ranks[k]);
      wanted.push_back(static_cast<std::uint32_t>(first[k].first));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const std::vector<std::size_t> low = histogram_pass(wanted.size(), [&](std::uint32_t key) {
      for (std::size_t t = 0; t < wanted.size(); ++t) {
        if (wanted[t] == key >> 16) return t * kBuckets + (key & 0xFFFFu);
      }
      return std::size_t{SIZE_MAX};
    });
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      const auto t = static_cast<std::size_t>(
          std::lower_bound(wanted.begin(), wanted.end(), first[k].first) - wanted.begin());
      const auto cell = locate(low.data() + t * kBuckets, ranks[k] - first[k].second).first;
      const std::uint32_t key =
          (static_cast<std::uint32_t>(first[k].first) << 16) | static_cast<std::uint32_t>(cell);
      const std::uint32_t bits = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
      values[k] = std::bit_cast<float>(bits);
    }
  }
  auto at = [&](std::size_t rank) -> double {
    if (rank == 0) return all.lo;
    if (rank >= count - 1) return all.hi;
    return values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) -
                                           ranks.begin())];
  };
  auto value = [&](const Position& p) {
    return p.fraction > 0.0 ? lerp(at(p.below), at(upper(p)), p.fraction) : at(p.below);
  };
  return std::pair{value(pl), value(ph)};
}

// ---- Analyser -----------------------------------------------------------------------------------

FluorescenceAnalyzer::FluorescenceAnalyzer(FluorescenceProcessingConfig config,
                                           std::vector<FluorescenceRegion> regions,
                                           const Image* reference_background)
    : config_(std::move(config)), regions_(std::move(regions)) {
  config_.validate();
  if (regions_.empty()) throw ValueError("至少需要一个 ROI 才能计算荧光曲线");
  width_ = regions_.front().mask().width();
  height_ = regions_.front().mask().height();
  for (const FluorescenceRegion& r : regions_) {
    if (r.mask().width() != width_ || r.mask().height() != height_) {
      throw ValueError("所有荧光 ROI mask 必须具有相同尺寸");
    }
  }
  if (reference_background != nullptr) {
    if (reference_background->width() != width_ || reference_background->height() != height_) {
      throw ValueError("参考背景图尺寸必须与相机图像一致");
    }
    read_samples(*reference_background, reference_);
  }
  if (config_.background_mode == "reference" && reference_background == nullptr) {
    throw ValueError("参考背景扣除模式必须提供背景图像");
  }
  // Masks become runs of set pixels once, so that measuring costs only the masked pixels.
  for (const FluorescenceRegion& r : regions_) {
    std::vector<Run> runs;
    std::int64_t pixels = 0;
    for (int y = 0; y < height_; ++y) {
      const std::uint8_t* row = r.mask().row(y);
      int x = 0;
      while (x < width_) {
        while (x < width_ && row[x] == 0) ++x;
        const int start = x;
        while (x < width_ && row[x] != 0) ++x;
        if (x > start) {
          runs.push_back({y, start, x});
          pixels += x - start;
        }
      }
    }
    region_runs_.push_back(std::move(runs));
    region_pixels_.push_back(pixels);
  }
}

void FluorescenceAnalyzer::reset() {
  first_frame_.reset();
  baselines_.clear();
}

void FluorescenceAnalyzer::process(const Image& image) {
  const std::size_t w = static_cast<std::size_t>(width_);
  const std::size_t n = w * static_cast<std::size_t>(height_);
  const std::string& mode = config_.background_mode;
  const bool store_first = mode == "first_frame" && !first_frame_;
  samples_.resize(n);
  if (store_first) {
    read_samples(image, samples_);
    first_frame_ = samples_;
  }
  const float* background = mode == "reference"     ? reference_.data()
                            : mode == "first_frame" ? first_frame_->data()
                                                    : nullptr;
  const bool constant = mode == "constant";
  const auto c = static_cast<float>(config_.background_constant);
  for_each_band(height_, kBandRows, workers_for(n), [&](int y0, int y1, int) {
    if (!store_first) read_rows(image, samples_.data(), y0, y1);
    float* s = samples_.data();
    const std::size_t begin = static_cast<std::size_t>(y0) * w;
    const std::size_t end = static_cast<std::size_t>(y1) * w;
    if (constant) {
      subtract_clamped(s + begin, c, end - begin);
    } else if (background != nullptr) {
      subtract_clamped(s + begin, background + begin, end - begin);
    }
  });
  if (const int r = static_cast<int>(config_.fiber_depixelation_radius); r > 0) {
    box_filter(samples_, width_, height_, r, scratch_);
    box_filter(samples_, width_, height_, r, scratch_);
  }
  if (const int r = static_cast<int>(config_.box_filter_radius); r > 0) {
    box_filter(samples_, width_, height_, r, scratch_);
  }
}

AnalyzedFluorescenceFrame FluorescenceAnalyzer::analyze(const Image& image, const FrameInfo& info) {
  if (image.width() != width_ || image.height() != height_) {
    throw ValueError(support::format("相机图像尺寸 %d×%d 与 ROI mask %d×%d 不一致", image.width(),
                                     image.height(), width_, height_));
  }
  process(image);

  AnalyzedFluorescenceFrame frame;
  frame.frame_index = info.frame_index;
  frame.channel = config_.channel_for_frame(info.frame_index);
  frame.timeline_ms = info.timeline_ms
                          ? *info.timeline_ms
                          : static_cast<double>(info.frame_index) * config_.frame_interval_ms;
  frame.source_path = info.source_path;
  frame.hardware_timestamp_ns = info.hardware_timestamp_ns;

  const std::string& metric = config_.metric;
  const std::size_t w = static_cast<std::size_t>(width_);
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const FluorescenceRegion& region = regions_[i];
    if (region_pixels_[i] == 0) {
      throw ValueError("荧光 ROI " + support::repr_text(region.name()) + " 没有有效像素");
    }
    double sum = 0.0;
    float peak = -std::numeric_limits<float>::infinity();
    for (const Run& run : region_runs_[i]) {
      const float* row = samples_.data() + static_cast<std::size_t>(run.y) * w;
      for (int x = run.x0; x < run.x1; ++x) {
        sum += row[x];
        peak = std::max(peak, row[x]);
      }
    }
    const auto count = static_cast<double>(region_pixels_[i]);
    double measure = 0.0;
    std::string unit = "camera-count";
    if (metric == "integrated") {
      measure = sum;
      unit = "camera-count·px";
    } else if (metric == "maximum") {
      measure = peak;
    } else {
      measure = sum / count;
    }
    double value = measure;
    if (metric == "delta_f_over_f") {
      unit = "ΔF/F0";
      Baseline& baseline = baselines_[{frame.channel, region.name()}];
      if (baseline.values.size() < static_cast<std::size_t>(config_.baseline_frames)) {
        baseline.values.push_back(measure);
        double total = 0.0;
        for (double b : baseline.values) total += b;
        baseline.f0 = total / static_cast<double>(baseline.values.size());
      }
      value = baseline.f0 == 0.0 ? 0.0 : (measure - baseline.f0) / baseline.f0;
    }
    frame.points.push_back({info.frame_index, frame.timeline_ms, frame.channel, region.name(),
                            value, measure, std::move(unit), region_pixels_[i], info.source_path,
                            info.hardware_timestamp_ns});
  }

  frame.preview = Image(width_, height_, ImageMode::L);
  const auto range =
      percentile_range(samples_, config_.contrast_low_percentile, config_.contrast_high_percentile);
  if (range && range->second > range->first) {
    const auto low = static_cast<float>(range->first);
    const auto span = static_cast<float>(range->second) - low;
    std::uint8_t* out = frame.preview.data();
    const float* in = samples_.data();
    for_each_band(height_, kBandRows, workers_for(samples_.size()), [&](int y0, int y1, int) {
      const std::size_t begin = static_cast<std::size_t>(y0) * w;
      stretch(in + begin, out + begin, static_cast<std::size_t>(y1 - y0) * w, low, span);
    });
  }
  return frame;
}

// ---- Mask warp ----------------------------------------------------------------------------------

Image warp_dmd_mask_to_camera(const Image& dmd_mask, const CameraDmdRegistration& registration,
                              std::optional<std::pair<int, int>> camera_size, int mesh_columns,
                              int mesh_rows) {
  registration.validate();
  const Image* mask = &dmd_mask;
  Image converted;
  if (dmd_mask.mode() != ImageMode::Bit1 && dmd_mask.mode() != ImageMode::L) {
    converted = dmd_mask.convert(ImageMode::L);
    mask = &converted;
  }
  const std::int64_t width = camera_size ? camera_size->first : registration.camera_width;
  const std::int64_t height = camera_size ? camera_size->second : registration.camera_height;
  if (width <= 0 || height <= 0) throw ValueError("相机图像尺寸必须大于 0");
  if (mesh_columns < 1 || mesh_columns > MAX_MESH || mesh_rows < 1 || mesh_rows > MAX_MESH) {
    throw ValueError("标定 warp 网格必须位于 1..256");
  }
  auto edges = [](std::int64_t size, int parts) {
    std::vector<int> e(static_cast<std::size_t>(parts) + 1);
    for (int i = 0; i <= parts; ++i) {
      e[static_cast<std::size_t>(i)] = static_cast<int>(
          support::round_half_even_int(static_cast<double>(i) * static_cast<double>(size) / parts));
    }
    return e;
  };
  const std::vector<int> xs = edges(width, mesh_columns);
  const std::vector<int> ys = edges(height, mesh_rows);

  Image out(static_cast<int>(width), static_cast<int>(height), ImageMode::L);
  const int mw = mask->width(), mh = mask->height();
  for (int j = 0; j < mesh_rows; ++j) {
    const int y0 = ys[static_cast<std::size_t>(j)], y1 = ys[static_cast<std::size_t>(j) + 1];
    if (y1 <= y0) continue;
    for (int i = 0; i < mesh_columns; ++i) {
      const int x0 = xs[static_cast<std::size_t>(i)], x1 = xs[static_cast<std::size_t>(i) + 1];
      if (x1 <= x0) continue;
      const Point tl =
          registration.map_camera_point({static_cast<double>(x0), static_cast<double>(y0)});
      const Point bl =
          registration.map_camera_point({static_cast<double>(x0), static_cast<double>(y1)});
      const Point br =
          registration.map_camera_point({static_cast<double>(x1), static_cast<double>(y1)});
      const Point tr =
          registration.map_camera_point({static_cast<double>(x1), static_cast<double>(y0)});
      const double ax = tr.x - tl.x, bx = bl.x - tl.x, cx = br.x - bl.x - tr.x + tl.x;
      const double ay = tr.y - tl.y, by = bl.y - tl.y, cy = br.y - bl.y - tr.y + tl.y;
      const double tile_w = x1 - x0, tile_h = y1 - y0;
      for (int py = y0; py < y1; ++py) {
        const double t = (py - y0 + 0.5) / tile_h;
        std::uint8_t* row = out.row(py);
        for (int px = x0; px < x1; ++px) {
          const double s = (px - x0 + 0.5) / tile_w;
          const double u = tl.x + s * ax + t * bx + s * t * cx;
          const double v = tl.y + s * ay + t * by + s * t * cy;
          if (!(u >= 0.0 && v >= 0.0 && u < mw && v < mh)) continue;
          const std::uint8_t sample = mask->row(static_cast<int>(v))[static_cast<int>(u)];
          row[px] = sample >= 128 ? 255 : 0;
        }
      }
    }
  }
  return out;
}

// ---- Trace CSV ----------------------------------------------------------------------------------

std::filesystem::path export_fluorescence_csv(const std::filesystem::path& path,
                                              const std::vector<FluorescenceTracePoint>& points) {
  support::CsvWriter csv({.byte_order_mark = true});
  csv.write_row({"frame_index", "timeline_ms", "channel", "roi_name", "value", "raw_value", "unit",
                 "pixel_count", "source_path", "hardware_timestamp_ns"});
  for (const FluorescenceTracePoint& p : points) {
    std::vector<std::string> row{
        std::to_string(p.frame_index),
        general9(p.timeline_ms),
        p.channel,
        p.roi_name,
        general12(p.value),
        general12(p.raw_value),
        p.unit,
        std::to_string(p.pixel_count),
        p.source_path,
        p.hardware_timestamp_ns ? std::to_string(*p.hardware_timestamp_ns) : std::string()};
    csv.write_row(row);
  }
  support::atomic_write(path, csv.text(), {.create_parents = true});
  return path;
}

}  // namespace dlpc900::domain
