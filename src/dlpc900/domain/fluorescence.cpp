#include "dlpc900/domain/fluorescence.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/worker_pool.hpp"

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
  // A reference given as null names nothing, as an empty one does; never a pattern, registration
  // or file called "None".
  const auto reference = [](const Value& v) {
    return v.is_null() ? std::string() : py_str_scalar(v);
  };
  if (const Value* v = d.find("pattern_name")) c.pattern_name = reference(*v);
  if (const Value* v = d.find("registration_id")) c.registration_id = reference(*v);
  if (const Value* v = d.find("metric")) c.metric = py_str_scalar(*v);
  if (const Value* v = d.find("background_mode")) c.background_mode = py_str_scalar(*v);
  if (const Value* v = d.find("background_constant")) c.background_constant = support::py_float(*v);
  if (const Value* v = d.find("reference_background_path")) {
    c.reference_background_path = reference(*v);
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
constexpr int kBandRows = 64;
// Rows of the box filter's horizontal pass that slide side by side (two vectors of four).
constexpr int kChains = 8;

// The box filter's vertical sums start afresh at every band of this many rows, so that a bright
// area leaves no residue in a dark one after it; longer bands for wide windows keep the cost of
// each band's first 2r + 1 rows small.
int box_band_rows(int radius) { return std::max(kBandRows, 2 * (2 * radius + 1)); }

// Element-wise kernels over whole rows. Written in blocks of eight with unaliased pointers so that
// the compiler turns each block into vector instructions at the default optimisation level. On x86
// they are built twice, for the baseline and for AVX2, and the processor picks one when the program
// starts: AVX2 only widens the vectors, and without fused multiply-add every operation, and so
// every result, is the same. Not under ThreadSanitizer: the clone resolver runs while the program
// is loaded, before the sanitizer's runtime is up, and crashes every instrumented executable.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif
constexpr std::size_t kBlock = 8;

template <class F>
inline void blocked(std::size_t n, const F& f) {
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    for (std::size_t j = 0; j < kBlock; ++j) f(i + j);
  for (; i < n; ++i) f(i);
}

VECTOR_CLONES void widen_u16(const std::uint16_t* __restrict in, float* __restrict out,
                             std::size_t n) {
  blocked(n, [&](std::size_t i) { out[i] = in[i]; });
}

VECTOR_CLONES void subtract_clamped(float* __restrict s, const float* __restrict background,
                                    std::size_t n) {
  blocked(n, [&](std::size_t i) { s[i] = std::max(s[i] - background[i], 0.0f); });
}

VECTOR_CLONES void subtract_clamped(float* __restrict s, float constant, std::size_t n) {
  blocked(n, [&](std::size_t i) { s[i] = std::max(s[i] - constant, 0.0f); });
}

VECTOR_CLONES void stretch(const float* __restrict in, std::uint8_t* __restrict out, std::size_t n,
                           float low, float span) {
  // Eight lanes of the very same float operations; the division is what costs here.
  using Floats8 = float __attribute__((vector_size(32)));
  using Ints8 = std::int32_t __attribute__((vector_size(32)));
  using Bytes8 = std::uint8_t __attribute__((vector_size(8)));
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Floats8 v;
    std::memcpy(&v, in + i, sizeof v);
    const Floats8 scaled = (v - low) * 255.0f / span;
    // NaN fails both comparisons and stays black.
    const Floats8 clamped = scaled > 0.0f ? (scaled < 255.0f ? scaled : 255.0f) : 0.0f;
    const Bytes8 bytes = __builtin_convertvector(__builtin_convertvector(clamped, Ints8), Bytes8);
    std::memcpy(out + i, &bytes, sizeof bytes);
  }
  for (; i < n; ++i) {
    const float scaled = (in[i] - low) * 255.0f / span;
    const float clamped = scaled > 0.0f ? (scaled < 255.0f ? scaled : 255.0f) : 0.0f;
    out[i] = static_cast<std::uint8_t>(static_cast<int>(clamped));
  }
}

VECTOR_CLONES void add_rows(double* __restrict acc, const float* __restrict row, std::size_t n) {
  blocked(n, [&](std::size_t x) { acc[x] += row[x]; });
}

// Moves vertical window sums down by one row.
VECTOR_CLONES void slide_down(double* __restrict acc, const float* __restrict enter,
                              const float* __restrict leave, std::size_t n) {
  blocked(n, [&](std::size_t x) {
    acc[x] += static_cast<double>(enter[x]) - static_cast<double>(leave[x]);
  });
}

// The sums of one row, rounded to single precision.
VECTOR_CLONES void to_floats(const double* __restrict acc, float* __restrict sums, std::size_t n) {
  blocked(n, [&](std::size_t x) { sums[x] = static_cast<float>(acc[x]); });
}

// Eight rows of `w` floats (row g at rows + g * w) interleaved column by column:
// out[x * 8 + g] = rows[g * w + x], eight columns at a time through an 8 x 8 transpose.
VECTOR_CLONES void interleave8(const float* __restrict rows, std::size_t w, float* __restrict out) {
  using F8 = float __attribute__((vector_size(32)));
  std::size_t x = 0;
  for (; x + 8 <= w; x += 8) {
    F8 r[8];
    for (std::size_t g = 0; g < 8; ++g) std::memcpy(&r[g], rows + g * w + x, sizeof(F8));
    F8 t[8], u[8], o[8];
    for (int p = 0; p < 8; p += 2) {
      t[p] = __builtin_shufflevector(r[p], r[p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[p + 1] = __builtin_shufflevector(r[p], r[p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int q = 0; q < 8; q += 4) {
      u[q] = __builtin_shufflevector(t[q], t[q + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[q + 1] = __builtin_shufflevector(t[q], t[q + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[q + 2] = __builtin_shufflevector(t[q + 1], t[q + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[q + 3] = __builtin_shufflevector(t[q + 1], t[q + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int k = 0; k < 4; ++k) {
      o[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      o[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
    for (std::size_t k = 0; k < 8; ++k) std::memcpy(out + (x + k) * 8, &o[k], sizeof(F8));
  }
  for (; x < w; ++x)
    for (std::size_t g = 0; g < 8; ++g) out[x * 8 + g] = rows[g * w + x];
}

// The means of eight rows at once from their interleaved vertical sums (`pad`: the sums of column
// x - r of row g at pad[x * 8 + g], margins mirrored): horizontal window sums slide along in
// double precision, side by side.
VECTOR_CLONES void horizontal_means(const float* pad, std::size_t window, std::size_t w,
                                    float* const* dst) {
  const double scale = 1.0 / static_cast<double>(window * window);
  double sum[kChains] = {};
  for (std::size_t i = 0; i < window; ++i)
    for (int g = 0; g < kChains; ++g) sum[g] += pad[i * kChains + g];
  float* __restrict d0 = dst[0];
  float* __restrict d1 = dst[1];
  float* __restrict d2 = dst[2];
  float* __restrict d3 = dst[3];
  float* __restrict d4 = dst[4];
  float* __restrict d5 = dst[5];
  float* __restrict d6 = dst[6];
  float* __restrict d7 = dst[7];
  for (std::size_t x = 0;; ++x) {
    float mean[kChains];
    for (int g = 0; g < kChains; ++g) mean[g] = static_cast<float>(sum[g] * scale);
    d0[x] = mean[0];
    d1[x] = mean[1];
    d2[x] = mean[2];
    d3[x] = mean[3];
    d4[x] = mean[4];
    d5[x] = mean[5];
    d6[x] = mean[6];
    d7[x] = mean[7];
    if (x + 1 == w) break;
    const float* enter = pad + (x + window) * kChains;
    const float* leave = pad + x * kChains;
    for (int g = 0; g < kChains; ++g) {
      sum[g] += static_cast<double>(enter[g]) - static_cast<double>(leave[g]);
    }
  }
}

// Single-precision samples of row `y`: colour reduced to 0.2126 R + 0.7152 G + 0.0722 B, "1" as 0
// and 1, every other mode by its stored values, nothing clipped.
void read_row(const Image& image, int y, float* dst) {
  const std::size_t w = static_cast<std::size_t>(image.width());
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
    case ImageMode::I16:
      widen_u16(image.row_as<std::uint16_t>(y), dst, w);
      break;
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

// Runs fn(task, slot) for tasks [0, tasks): on the pool when there is one, else on this thread.
void run_tasks(support::WorkerPool* pool, int tasks, const std::function<void(int, int)>& fn) {
  if (pool != nullptr) {
    pool->run(tasks, fn);
  } else {
    for (int task = 0; task < tasks; ++task) fn(task, 0);
  }
}

// ---- Row stages

// The rows of one step of the processing. `row(j)` gives row j (0 <= j < height) of the step's
// output; a stage that keeps its rows in a ring holds only the last few it produced, enough for
// the window of the stage that reads it.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const float* row(int j) = 0;
};

// Rows of an array held whole.
class ArrayRows final : public RowSource {
 public:
  void reset(const float* data, std::size_t width) {
    data_ = data;
    width_ = width;
  }
  const float* row(int j) override { return data_ + static_cast<std::size_t>(j) * width_; }

 private:
  const float* data_ = nullptr;
  std::size_t width_ = 0;
};

// Samples of a camera frame with the background taken off, computed when asked for and kept in a
// small ring (a row asked for again after it has left the ring is computed again).
class PreparedRows final : public RowSource {
 public:
  void configure(int width, int capacity) {
    width_ = static_cast<std::size_t>(width);
    capacity_ = capacity;
    ring_.assign(width_ * static_cast<std::size_t>(capacity), 0.0f);
    tags_.assign(static_cast<std::size_t>(capacity), -1);
  }
  // `background` (whole frame) or `constant` is subtracted and the result clamped at 0; neither
  // when both are absent.
  void reset(const Image* image, const float* background, std::optional<float> constant) {
    image_ = image;
    background_ = background;
    constant_ = constant;
    std::fill(tags_.begin(), tags_.end(), -1);
  }
  void compute(int j, float* dst) const {
    read_row(*image_, j, dst);
    if (constant_) {
      subtract_clamped(dst, *constant_, width_);
    } else if (background_ != nullptr) {
      subtract_clamped(dst, background_ + static_cast<std::size_t>(j) * width_, width_);
    }
  }
  const float* row(int j) override {
    const auto slot = static_cast<std::size_t>(j % capacity_);
    float* dst = ring_.data() + slot * width_;
    if (tags_[slot] != j) {
      compute(j, dst);
      tags_[slot] = j;
    }
    return dst;
  }

 private:
  std::size_t width_ = 0;
  int capacity_ = 1;
  std::vector<float> ring_;
  std::vector<int> tags_;
  const Image* image_ = nullptr;
  const float* background_ = nullptr;
  std::optional<float> constant_;
};

// One box filter over the rows of another stage. Rows come out in increasing order. The vertical
// window sums slide down in double precision and start afresh at every band of box_band_rows
// rows, so a row comes out the same whichever row a run starts from: a run that starts inside a
// band first slides its sums down from the band's start without producing rows. Four rows at a
// time have their vertical sums interleaved column by column, so that their horizontal sums slide
// side by side in one vector.
class BoxRows final : public RowSource {
 public:
  // A ring of `capacity` rows holds the output; with capacity 0 the rows go to `start`'s
  // destination instead.
  void configure(int width, int height, int radius, int capacity) {
    w_ = static_cast<std::size_t>(width);
    height_ = height;
    radius_ = radius;
    band_ = box_band_rows(radius);
    capacity_ = capacity;
    ring_.assign(w_ * static_cast<std::size_t>(capacity), 0.0f);
    acc_.assign(w_, 0.0);
    pad_.assign((w_ + 2 * static_cast<std::size_t>(radius)) * kChains, 0.0f);
    spare_.assign(w_ * kChains, 0.0f);
    sums_.assign(w_ * kChains, 0.0f);
  }
  int radius() const { return radius_; }
  int band() const { return band_; }

  // Produces rows [first, end) from `input`; `destination` (whole frame) receives them when the
  // stage has no ring. `done(y0, rows)` is told of every group of rows written.
  void start(RowSource* input, int first, int end, float* destination,
             std::function<void(int, int)> done = {}) {
    input_ = input;
    first_ = first;
    end_ = end;
    next_ = first / band_ * band_;
    produced_ = first;
    destination_ = destination;
    done_ = std::move(done);
  }
  // The input rows a run over [first, end) reads, as a range [lo, hi) of rows.
  std::pair<int, int> input_rows(int first, int end) const {
    const int from = first / band_ * band_ - radius_;
    const int to = end - 1 + radius_;
    int lo = height_, hi = 0;
    for (int j = from; j <= to; ++j) {
      const int r = reflect(j, height_);
      lo = std::min(lo, r);
      hi = std::max(hi, r + 1);
    }
    return {lo, hi};
  }
  const float* row(int j) override {
    // The planning of a run asks only for rows it produces and that are still in the ring.
    if (j < first_ || j >= end_) throw std::logic_error("box filter row outside the run");
    while (produced_ <= j) produce();
    if (j <= produced_ - 1 - capacity_) throw std::logic_error("box filter row left the ring");
    return ring_.data() + static_cast<std::size_t>(j % capacity_) * w_;
  }
  void run_to_end() {
    while (next_ < end_) produce();
  }

 private:
  const float* in(int j) { return input_->row(reflect(j, height_)); }

  // The vertical sums of the next rows up to a group of four wanted ones, then their horizontal
  // pass.
  void produce() {
    const std::size_t r = static_cast<std::size_t>(radius_);
    float* centre = pad_.data() + r * kChains;
    float* dst[kChains];
    int rows = 0, group_first = next_;
    while (rows < kChains && next_ < end_) {
      const int y = next_++;
      if (y % band_ == 0) {
        std::fill(acc_.begin(), acc_.end(), 0.0);
        for (int k = -radius_; k <= radius_; ++k) add_rows(acc_.data(), in(y + k), w_);
      } else {
        const float* leave = in(y - 1 - radius_);
        const float* enter = in(y + radius_);
        slide_down(acc_.data(), enter, leave, w_);
      }
      if (y < first_) continue;  // only the sums move before the wanted rows
      if (rows == 0) group_first = y;
      to_floats(acc_.data(), sums_.data() + static_cast<std::size_t>(rows) * w_, w_);
      dst[rows] = destination_ != nullptr
                      ? destination_ + static_cast<std::size_t>(y) * w_
                      : ring_.data() + static_cast<std::size_t>(y % capacity_) * w_;
      ++rows;
    }
    if (rows == 0) return;
    // The group's sums, interleaved column by column, with mirrored margins; chains past the
    // group's rows carry stale sums into spare rows.
    interleave8(sums_.data(), w_, centre);
    for (int i = 0; i < radius_; ++i) {
      const auto left = static_cast<std::size_t>(reflect(i - radius_, static_cast<int>(w_)));
      const auto right =
          static_cast<std::size_t>(reflect(static_cast<int>(w_) + i, static_cast<int>(w_)));
      std::memcpy(pad_.data() + static_cast<std::size_t>(i) * kChains, centre + left * kChains,
                  kChains * sizeof(float));
      std::memcpy(centre + (w_ + static_cast<std::size_t>(i)) * kChains, centre + right * kChains,
                  kChains * sizeof(float));
    }
    for (int g = rows; g < kChains; ++g) dst[g] = spare_.data() + static_cast<std::size_t>(g) * w_;
    horizontal_means(pad_.data(), 2 * r + 1, w_, dst);
    produced_ = group_first + rows;
    if (done_) done_(group_first, rows);
  }

  std::size_t w_ = 0;
  int height_ = 0;
  int radius_ = 0;
  int band_ = kBandRows;
  int capacity_ = 0;
  std::vector<float> ring_;
  std::vector<double> acc_;   // vertical sums of the row last produced
  std::vector<float> pad_;    // vertical sums of four rows, interleaved, with mirrored margins
  std::vector<float> spare_;  // output of chains past the group's rows, one row per chain
  std::vector<float> sums_;   // vertical sums of the group's rows, row after row
  RowSource* input_ = nullptr;
  int first_ = 0, end_ = 0, next_ = 0, produced_ = 0;
  float* destination_ = nullptr;
  std::function<void(int, int)> done_;
};

// ---- Sample statistics and exact percentiles

constexpr std::size_t kBuckets = std::size_t{1} << 16;

float float_of_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key);
}

// Eight samples at a time, in the compiler's portable vector types (two SSE registers on the
// baseline, one AVX register in the AVX2 build).
using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// Vector values pass only inside the kernels below (never as arguments), so that the baseline
// build and the AVX2 build agree on how they are passed.
#define LOAD8(var, from) \
  Floats8 var;           \
  std::memcpy(&var, (from), sizeof var)
// -1 in every lane of `v` holding a finite sample, 0 elsewhere.
#define FINITE_LANES(var, v)           \
  Ints8 var;                           \
  std::memcpy(&var, &(v), sizeof var); \
  var = (var & 0x7F800000) != 0x7F800000

// Adds the finite samples to `count` and widens [lo, hi] to hold them.
VECTOR_CLONES void extremes(const float* samples, std::size_t n, std::size_t& count, float& lo,
                            float& hi) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Floats8 l = {kInf, kInf, kInf, kInf, kInf, kInf, kInf, kInf};
  Floats8 h = -l;
  Ints8 finite = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    LOAD8(v, samples + i);
    FINITE_LANES(ok, v);
    finite -= ok;
    l = (ok & (v < l)) ? v : l;
    h = (ok & (v > h)) ? v : h;
  }
  for (int j = 0; j < 8; ++j) {
    count += static_cast<std::size_t>(finite[j]);
    lo = std::min(lo, l[j]);
    hi = std::max(hi, h[j]);
  }
  for (; i < n; ++i) {
    const float v = samples[i];
    if (!finite_bits(v)) continue;
    ++count;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
}

// An interval [lo, hi] of finite values guessed to hold an order statistic of the frame. The
// samples below it are counted and those inside it kept; if the rank falls among the kept ones,
// they alone give the exact value.
struct Bracket {
  float lo = 1.0f, hi = 0.0f;  // empty until a frame has been seen
  bool empty() const { return !(lo <= hi); }
};

// Counts the finite samples below the bracket into `below` and appends those inside to `inside`.
VECTOR_CLONES void bracket_pass(const float* samples, std::size_t n, Bracket bracket,
                                std::size_t& below, std::vector<float>& inside) {
  const float lo = bracket.lo, hi = bracket.hi;
  Ints8 under = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    LOAD8(v, samples + i);
    FINITE_LANES(ok, v);
    under -= ok & (v < lo);
    // Non-finite samples are never inside: NaN compares false, and the bounds are finite.
    const Ints8 in = (v >= lo) & (v <= hi);
    std::uint64_t any[4];
    std::memcpy(any, &in, sizeof any);
    if ((any[0] | any[1] | any[2] | any[3]) != 0)
      for (int j = 0; j < 8; ++j)
        if (in[j]) inside.push_back(v[j]);
  }
  for (int j = 0; j < 8; ++j) below += static_cast<std::size_t>(under[j]);
  for (; i < n; ++i) {
    const float v = samples[i];
    below += finite_bits(v) && v < lo;
    if (v >= lo && v <= hi) inside.push_back(v);
  }
}

// Counts the finite samples by the high 16 bits of their keys. Neighbouring samples of a smooth
// frame mostly share a bucket, so a run of them is counted in a register and added once, instead
// of every increment waiting for the one before in memory.
void histogram(const float* samples, std::size_t n, std::uint32_t* table) {
  std::uint32_t bucket = 0, run = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!finite_bits(samples[k])) continue;
    const std::uint32_t b = float_key(samples[k]) >> 16;
    if (b == bucket) {
      ++run;
    } else {
      table[bucket] += run;
      bucket = b;
      run = 1;
    }
  }
  table[bucket] += run;
}

// What one thread saw of a frame's samples: the finite count and extremes, and for each bracket
// the samples below and inside it.
struct SampleStats {
  std::size_t count = 0;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  std::size_t below[2] = {};
  std::vector<float> inside[2];
  std::uint64_t epoch = 0;  // the frame these figures belong to

  void restart(std::uint64_t frame) {
    epoch = frame;
    count = 0;
    lo = std::numeric_limits<float>::infinity();
    hi = -std::numeric_limits<float>::infinity();
    for (int k = 0; k < 2; ++k) {
      below[k] = 0;
      inside[k].clear();
    }
  }

  void add(const float* samples, std::size_t n, const Bracket* brackets) {
    extremes(samples, n, count, lo, hi);
    if (brackets == nullptr) return;
    for (int k = 0; k < 2; ++k)
      if (!brackets[k].empty()) bracket_pass(samples, n, brackets[k], below[k], inside[k]);
  }
};

// The two percentiles of a frame's finite samples, numpy's linear interpolation between ordered
// samples, from the statistics every thread gathered.
class PercentileSelection {
 public:
  PercentileSelection(const std::vector<const SampleStats*>& parts, double low, double high) {
    for (const SampleStats* s : parts) {
      count_ += s->count;
      lo_ = std::min(lo_, s->lo);
      hi_ = std::max(hi_, s->hi);
    }
    if (count_ == 0) return;
    auto position = [&](double percent) {
      const double index = percent / 100.0 * static_cast<double>(count_ - 1);
      const double below = std::floor(index);
      return Position{static_cast<std::size_t>(below), index - below};
    };
    at_[0] = position(low);
    at_[1] = position(high);
  }

  bool empty() const { return count_ == 0; }

  // The ranks percentile k needs that the extremes do not give (the upper neighbour only with a
  // fraction of it).
  std::vector<std::size_t> inner_ranks(int k) const {
    std::vector<std::size_t> ranks;
    const Position& p = at_[k];
    if (p.below > 0 && p.below < count_ - 1) ranks.push_back(p.below);
    if (p.fraction > 0.0 && upper(p) > 0 && upper(p) < count_ - 1) ranks.push_back(upper(p));
    return ranks;
  }

  // Finds the inner ranks of percentile k among the samples kept inside its bracket; false when
  // a rank lies outside the bracket.
  bool from_bracket(int k, const std::vector<const SampleStats*>& parts,
                    std::vector<float>& scratch) {
    const std::vector<std::size_t> ranks = inner_ranks(k);
    if (ranks.empty()) return true;
    std::size_t below = 0;
    scratch.clear();
    for (const SampleStats* s : parts) {
      below += s->below[k];
      scratch.insert(scratch.end(), s->inside[k].begin(), s->inside[k].end());
    }
    inside_[k] = scratch.size();
    for (std::size_t rank : ranks)
      if (rank < below || rank - below >= scratch.size()) return false;
    for (std::size_t rank : ranks) {
      const auto at = scratch.begin() + static_cast<std::ptrdiff_t>(rank - below);
      std::nth_element(scratch.begin(), at, scratch.end());
      values_[rank] = *at;
    }
    return true;
  }

  // Radix selection of the inner ranks of percentile k over all samples: `high()` gives the
  // count of every bucket of the high 16 key bits, `low(bucket)` the count of every low half in
  // one bucket.
  template <class Radix>
  void by_radix(int k, Radix& radix) {
    for (std::size_t rank : inner_ranks(k)) {
      const std::vector<std::size_t>& high = radix.high();
      std::size_t seen = 0, bucket = 0;
      while (seen + high[bucket] <= rank) seen += high[bucket++];
      bucket_of_[k] = static_cast<std::uint32_t>(bucket);
      bucket_count_[k] = high[bucket];
      const std::vector<std::size_t>& low = radix.low(static_cast<std::uint32_t>(bucket));
      std::size_t cell = 0;
      while (seen + low[cell] <= rank) seen += low[cell++];
      values_[rank] = float_of_key((static_cast<std::uint32_t>(bucket) << 16) |
                                   static_cast<std::uint32_t>(cell));
    }
  }

  std::pair<double, double> result() const {
    auto at = [&](std::size_t rank) -> double {
      if (rank == 0) return lo_;
      if (rank >= count_ - 1) return hi_;
      return values_.at(rank);
    };
    auto value = [&](const Position& p) {
      return p.fraction > 0.0 ? lerp(at(p.below), at(upper(p)), p.fraction) : at(p.below);
    };
    return {value(at_[0]), value(at_[1])};
  }

  // The lower order statistic of percentile k, and how many samples its bracket or bucket held.
  float value_below(int k) const {
    const std::size_t rank = at_[k].below;
    return rank == 0 ? lo_ : rank >= count_ - 1 ? hi_ : values_.at(rank);
  }
  std::size_t count() const { return count_; }
  std::size_t inside(int k) const { return inside_[k]; }
  std::optional<std::pair<std::uint32_t, std::size_t>> bucket(int k) const {
    if (bucket_count_[k] == 0) return std::nullopt;
    return std::pair{bucket_of_[k], bucket_count_[k]};
  }

 private:
  struct Position {
    std::size_t below = 0;
    double fraction = 0.0;
  };
  std::size_t upper(const Position& p) const { return std::min(p.below + 1, count_ - 1); }

  std::size_t count_ = 0;
  float lo_ = std::numeric_limits<float>::infinity();
  float hi_ = -std::numeric_limits<float>::infinity();
  Position at_[2];
  std::map<std::size_t, float> values_;  // inner order statistics found so far, by rank
  std::size_t inside_[2] = {};
  std::uint32_t bucket_of_[2] = {};
  std::size_t bucket_count_[2] = {};
};

// Radix selection passes over a whole frame of samples, on the given threads: the counts of the
// high 16 key bits, then of the low 16 bits within one bucket. Each thread counts into tables of
// its own (zeroed when it first takes a task of a pass), which are then added up.
class RadixCounts {
 public:
  RadixCounts(support::WorkerPool* pool, const float* samples, std::size_t n)
      : pool_(pool), samples_(samples), n_(n) {
    tables_.resize(static_cast<std::size_t>(pool != nullptr ? pool->workers() : 1));
  }

  const std::vector<std::size_t>& high() {
    if (high_.empty()) {
      count([&](const float* s, std::size_t n, std::uint32_t* table) { histogram(s, n, table); },
            high_);
    }
    return high_;
  }

  const std::vector<std::size_t>& low(std::uint32_t bucket) {
    if (low_.empty() || low_bucket_ != bucket) {
      low_bucket_ = bucket;
      count(
          [bucket](const float* s, std::size_t n, std::uint32_t* cells) {
            for (std::size_t i = 0; i < n; ++i) {
              if (!finite_bits(s[i])) continue;
              const std::uint32_t key = float_key(s[i]);
              if (key >> 16 == bucket) ++cells[key & 0xFFFFu];
            }
          },
          low_);
    }
    return low_;
  }

 private:
  // Stretches of this many samples are one task.
  static constexpr std::size_t kStretch = std::size_t{4096} * kBandRows;

  template <class F>
  void count(const F& fill, std::vector<std::size_t>& total) {
    ++round_;
    const int tasks = static_cast<int>((n_ + kStretch - 1) / kStretch);
    run_tasks(pool_, tasks, [&](int task, int slot) {
      Table& t = tables_[static_cast<std::size_t>(slot)];
      if (t.round != round_) {
        t.round = round_;
        t.cells.assign(kBuckets, 0);
      }
      const std::size_t begin = static_cast<std::size_t>(task) * kStretch;
      fill(samples_ + begin, std::min(n_, begin + kStretch) - begin, t.cells.data());
    });
    total.assign(kBuckets, 0);
    for (const Table& t : tables_)
      if (t.round == round_)
        for (std::size_t c = 0; c < kBuckets; ++c) total[c] += t.cells[c];
  }

  struct Table {
    std::vector<std::uint32_t> cells;
    std::uint64_t round = 0;
  };
  support::WorkerPool* pool_;
  const float* samples_;
  std::size_t n_;
  std::vector<Table> tables_;
  std::uint64_t round_ = 0;
  std::vector<std::size_t> high_, low_;
  std::uint32_t low_bucket_ = 0;
};

}  // namespace

void box_filter(std::vector<float>& samples, int width, int height, int radius,
                std::vector<float>& scratch) {
  if (radius <= 0 || width <= 0 || height <= 0) return;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  scratch.resize(n);
  support::WorkerPool* pool = n >= kParallelPixels ? &support::WorkerPool::shared() : nullptr;
  const int workers = pool != nullptr ? pool->workers() : 1;
  // Each band starts its sums afresh, so the bands are independent tasks.
  struct Slot {
    ArrayRows input;
    BoxRows box;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(workers));
  for (Slot& s : slots) {
    s.input.reset(samples.data(), static_cast<std::size_t>(width));
    s.box.configure(width, height, radius, 0);
  }
  const int band = box_band_rows(radius);
  run_tasks(pool, (height + band - 1) / band, [&](int task, int slot) {
    Slot& s = slots[static_cast<std::size_t>(slot)];
    s.box.start(&s.input, task * band, std::min(height, (task + 1) * band), scratch.data());
    s.box.run_to_end();
  });
  samples.swap(scratch);
}

std::optional<std::pair<double, double>> percentile_range(const std::vector<float>& samples,
                                                          double low, double high) {
  const std::size_t n = samples.size();
  support::WorkerPool* pool = n >= kParallelPixels ? &support::WorkerPool::shared() : nullptr;
  std::vector<SampleStats> stats(static_cast<std::size_t>(pool != nullptr ? pool->workers() : 1));
  constexpr std::size_t kStretch = std::size_t{4096} * kBandRows;
  run_tasks(pool, static_cast<int>((n + kStretch - 1) / kStretch), [&](int task, int slot) {
    const std::size_t begin = static_cast<std::size_t>(task) * kStretch;
    stats[static_cast<std::size_t>(slot)].add(samples.data() + begin,
                                              std::min(n, begin + kStretch) - begin, nullptr);
  });
  std::vector<const SampleStats*> parts;
  for (const SampleStats& s : stats) parts.push_back(&s);
  PercentileSelection selection(parts, low, high);
  if (selection.empty()) return std::nullopt;
  RadixCounts radix(pool, samples.data(), n);
  for (int k = 0; k < 2; ++k) selection.by_radix(k, radix);
  return selection.result();
}

// ---- Analyser -----------------------------------------------------------------------------------

// Everything an analyser keeps from frame to frame for its pixel work.
struct FluorescenceAnalyzer::Work {
  // One thread's stages and statistics.
  struct Slot {
    PreparedRows prepared;
    std::vector<BoxRows> boxes;  // in the order they apply
    SampleStats stats;
  };

  std::unique_ptr<support::WorkerPool> pool;  // absent for small frames or without helpers
  std::vector<Slot> slots;
  std::vector<int> radii;      // box filters in the order they apply
  std::vector<float> samples;  // the processed frame
  std::vector<double> region_sums;
  std::vector<float> region_peaks;
  std::uint64_t epoch = 0;  // frames worked so far
  // Where the two preview percentiles are expected, from the frames before; a wrong guess costs
  // time, never exactness.
  Bracket brackets[2];
  std::vector<float> scratch;

  // Previews the caller has let go of, ready to be written again.
  struct Previews {
    std::mutex mutex;  // guards free
    std::vector<std::unique_ptr<Image>> free;
  };
  std::shared_ptr<Previews> previews = std::make_shared<Previews>();

  support::WorkerPool* workers() { return pool.get(); }
};

FluorescenceAnalyzer::FluorescenceAnalyzer(FluorescenceProcessingConfig config,
                                           std::vector<FluorescenceRegion> regions,
                                           const Image* reference_background, int helper_threads)
    : config_(std::move(config)), regions_(std::move(regions)), work_(std::make_unique<Work>()) {
  config_.validate();
  if (regions_.empty()) throw ValueError("至少需要一个 ROI 才能计算荧光曲线");
  width_ = regions_.front().mask().width();
  height_ = regions_.front().mask().height();
  for (const FluorescenceRegion& r : regions_) {
    if (r.mask().width() != width_ || r.mask().height() != height_) {
      throw ValueError("所有荧光 ROI mask 必须具有相同尺寸");
    }
  }
  const std::size_t w = static_cast<std::size_t>(width_);
  const std::size_t n = w * static_cast<std::size_t>(height_);
  if (reference_background != nullptr) {
    if (reference_background->width() != width_ || reference_background->height() != height_) {
      throw ValueError("参考背景图尺寸必须与相机图像一致");
    }
    reference_.resize(n);
    for (int y = 0; y < height_; ++y) read_row(*reference_background, y, reference_.data() + y * w);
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

  Work& work = *work_;
  if (n >= kParallelPixels && helper_threads != 0) {
    work.pool = std::make_unique<support::WorkerPool>("fluorescence-rows", helper_threads);
  }
  if (const int r = static_cast<int>(config_.fiber_depixelation_radius); r > 0) {
    work.radii = {r, r};
  }
  if (const int r = static_cast<int>(config_.box_filter_radius); r > 0) work.radii.push_back(r);
  // A stage's ring holds the window of the stage after it, plus a group of rows on either side.
  auto ring_rows = [&](int reader_radius) {
    return std::min(height_, 2 * reader_radius + 2 * kChains);
  };
  work.slots.resize(static_cast<std::size_t>(work.pool ? work.pool->workers() : 1));
  for (Work::Slot& slot : work.slots) {
    slot.prepared.configure(width_, work.radii.empty() ? 1 : ring_rows(work.radii.front()));
    slot.boxes.resize(work.radii.size());
    for (std::size_t k = 0; k < work.radii.size(); ++k) {
      const bool last = k + 1 == work.radii.size();
      slot.boxes[k].configure(width_, height_, work.radii[k],
                              last ? 0 : ring_rows(work.radii[k + 1]));
    }
  }
  work.samples.assign(n, 0.0f);
  work.region_sums.resize(regions_.size());
  work.region_peaks.resize(regions_.size());
}

FluorescenceAnalyzer::~FluorescenceAnalyzer() = default;

std::vector<float> FluorescenceAnalyzer::processed_samples() const {
  std::lock_guard lock(mutex_);
  if (work_->epoch == 0) return {};
  return work_->samples;
}

void FluorescenceAnalyzer::reset() {
  std::lock_guard lock(mutex_);
  first_frame_.reset();
  baselines_.clear();
}

void FluorescenceAnalyzer::process(const Image& image) {
  Work& work = *work_;
  const std::size_t w = static_cast<std::size_t>(width_);
  const std::string& mode = config_.background_mode;
  support::WorkerPool* pool = work.workers();
  const int bands = (height_ + kBandRows - 1) / kBandRows;
  if (mode == "first_frame" && !first_frame_) {
    first_frame_.emplace(w * static_cast<std::size_t>(height_));
    float* raw = first_frame_->data();
    run_tasks(pool, bands, [&](int task, int) {
      for (int y = task * kBandRows; y < std::min(height_, (task + 1) * kBandRows); ++y)
        read_row(image, y, raw + static_cast<std::size_t>(y) * w);
    });
  }
  const float* background = mode == "reference"     ? reference_.data()
                            : mode == "first_frame" ? first_frame_->data()
                                                    : nullptr;
  std::optional<float> constant;
  if (mode == "constant") constant = static_cast<float>(config_.background_constant);

  // Row bands of the final step, each a task that runs every step over its rows. A band's steps
  // start a little above it (a filter reads rows on both sides, and its sums start at the start of
  // its own band), so bands of a few hundred rows keep that share small.
  const int last_band = work.radii.empty() ? kBandRows : box_band_rows(work.radii.back());
  const int workers = pool != nullptr ? pool->workers() : 1;
  const int target = (height_ + workers - 1) / workers;
  const int rows_per_task = std::max(last_band, (target + last_band - 1) / last_band * last_band);
  const int tasks = (height_ + rows_per_task - 1) / rows_per_task;
  const std::uint64_t epoch = ++work.epoch;
  run_tasks(pool, tasks, [&](int task, int slot_index) {
    Work::Slot& slot = work.slots[static_cast<std::size_t>(slot_index)];
    if (slot.stats.epoch != epoch) slot.stats.restart(epoch);
    slot.prepared.reset(&image, background, constant);
    const int y0 = task * rows_per_task, y1 = std::min(height_, y0 + rows_per_task);
    float* samples = work.samples.data();
    auto count = [&](int first, int rows) {
      slot.stats.add(samples + static_cast<std::size_t>(first) * w,
                     static_cast<std::size_t>(rows) * w, work.brackets);
    };
    if (slot.boxes.empty()) {
      for (int y = y0; y < y1; ++y)
        slot.prepared.compute(y, samples + static_cast<std::size_t>(y) * w);
      count(y0, y1 - y0);
      return;
    }
    // Each step's rows, from the last step back to the first: the rows a step reads are the rows
    // the step before it must produce.
    const std::size_t steps = slot.boxes.size();
    std::vector<std::pair<int, int>> rows(steps);
    rows[steps - 1] = {y0, y1};
    for (std::size_t k = steps - 1; k > 0; --k)
      rows[k - 1] = slot.boxes[k].input_rows(rows[k].first, rows[k].second);
    for (std::size_t k = 0; k < steps; ++k) {
      RowSource* input = k == 0 ? static_cast<RowSource*>(&slot.prepared) : &slot.boxes[k - 1];
      const bool last = k + 1 == steps;
      slot.boxes[k].start(input, rows[k].first, rows[k].second, last ? samples : nullptr,
                          last ? std::function<void(int, int)>(count) : nullptr);
    }
    slot.boxes.back().run_to_end();
  });
}

// The preview percentiles: from the samples the brackets kept when the ranks fell inside them,
// else by radix selection over the frame; then the brackets move to where this frame's values lie.
std::optional<std::pair<double, double>> FluorescenceAnalyzer::preview_range() {
  Work& work = *work_;
  std::vector<const SampleStats*> parts;
  for (const Work::Slot& slot : work.slots)
    if (slot.stats.epoch == work.epoch) parts.push_back(&slot.stats);
  PercentileSelection selection(parts, config_.contrast_low_percentile,
                                config_.contrast_high_percentile);
  if (selection.empty()) return std::nullopt;
  RadixCounts radix(work.workers(), work.samples.data(), work.samples.size());
  for (int k = 0; k < 2; ++k) {
    Bracket& bracket = work.brackets[k];
    if (selection.inner_ranks(k).empty()) {
      bracket = {};  // the extremes give this one
      continue;
    }
    const bool hit = !bracket.empty() && selection.from_bracket(k, parts, work.scratch);
    if (!hit) selection.by_radix(k, radix);
    // Aim the next frame's bracket at about `wanted` samples around this frame's value, from the
    // density this frame showed inside the bracket, or inside the radix bucket.
    const std::size_t wanted = std::max<std::size_t>(4096, selection.count() / 1024);
    double width;
    if (hit) {
      width =
          (static_cast<double>(bracket.hi) - bracket.lo) *
          std::clamp(static_cast<double>(wanted) / std::max<std::size_t>(selection.inside(k), 1),
                     0.25, 4.0);
    } else {
      const auto [b, in_bucket] = *selection.bucket(k);
      const double bucket_width = std::abs(static_cast<double>(float_of_key((b << 16) | 0xFFFFu)) -
                                           static_cast<double>(float_of_key(b << 16)));
      width = bucket_width *
              std::clamp(static_cast<double>(wanted) / std::max<std::size_t>(in_bucket, 1),
                         1.0 / 64, 64.0);
    }
    const double centre = selection.value_below(k);
    constexpr double kFinite = std::numeric_limits<float>::max();
    bracket.lo = static_cast<float>(std::max(centre - width / 2, -kFinite));
    bracket.hi = static_cast<float>(std::min(centre + width / 2, kFinite));
  }
  return selection.result();
}

std::shared_ptr<Image> FluorescenceAnalyzer::make_preview() {
  std::shared_ptr<Work::Previews> previews = work_->previews;
  std::unique_ptr<Image> image;
  {
    std::lock_guard lock(previews->mutex);
    if (!previews->free.empty()) {
      image = std::move(previews->free.back());
      previews->free.pop_back();
    }
  }
  if (!image) image = std::make_unique<Image>(width_, height_, ImageMode::L);
  // The last holder to let go hands the pixels back; a few are kept, the rest are freed.
  return std::shared_ptr<Image>(image.release(), [previews](Image* done) {
    std::unique_ptr<Image> owned(done);
    std::lock_guard lock(previews->mutex);
    if (previews->free.size() < 4) previews->free.push_back(std::move(owned));
  });
}

AnalyzedFluorescenceFrame FluorescenceAnalyzer::analyze(const Image& image, const FrameInfo& info) {
  if (image.width() != width_ || image.height() != height_) {
    throw ValueError(support::format("相机图像尺寸 %d×%d 与 ROI mask %d×%d 不一致", image.width(),
                                     image.height(), width_, height_));
  }
  std::lock_guard lock(mutex_);
  Work& work = *work_;
  support::WorkerPool* pool = work.workers();
  process(image);

  AnalyzedFluorescenceFrame frame;
  frame.frame_index = info.frame_index;
  frame.channel = config_.channel_for_frame(info.frame_index);
  frame.timeline_ms = info.timeline_ms
                          ? *info.timeline_ms
                          : static_cast<double>(info.frame_index) * config_.frame_interval_ms;
  frame.source_path = info.source_path;
  frame.hardware_timestamp_ns = info.hardware_timestamp_ns;

  // The preview's bands and the region sums (one region per task) in one round of tasks.
  const std::size_t w = static_cast<std::size_t>(width_);
  const float* samples = work.samples.data();
  const std::optional<std::pair<double, double>> range = preview_range();
  const bool stretched = range && range->second > range->first;
  const int bands = stretched ? (height_ + kBandRows - 1) / kBandRows : 0;
  const auto low = stretched ? static_cast<float>(range->first) : 0.0f;
  const auto span = stretched ? static_cast<float>(range->second) - low : 0.0f;
  std::shared_ptr<Image> preview = make_preview();
  std::uint8_t* out = preview->data();
  run_tasks(pool, bands + static_cast<int>(regions_.size()), [&](int task, int) {
    if (task < bands) {
      const std::size_t begin = static_cast<std::size_t>(task) * kBandRows * w;
      const std::size_t end =
          static_cast<std::size_t>(std::min(height_, (task + 1) * kBandRows)) * w;
      stretch(samples + begin, out + begin, end - begin, low, span);
      return;
    }
    const auto i = static_cast<std::size_t>(task - bands);
    double sum = 0.0;
    float peak = -std::numeric_limits<float>::infinity();
    for (const Run& run : region_runs_[i]) {
      const float* row = samples + static_cast<std::size_t>(run.y) * w;
      for (int x = run.x0; x < run.x1; ++x) {
        sum += row[x];
        peak = std::max(peak, row[x]);
      }
    }
    work.region_sums[i] = sum;
    work.region_peaks[i] = peak;
  });
  if (!stretched) std::memset(out, 0, w * static_cast<std::size_t>(height_));

  const std::string& metric = config_.metric;
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    const FluorescenceRegion& region = regions_[i];
    if (region_pixels_[i] == 0) {
      throw ValueError("荧光 ROI " + support::repr_text(region.name()) + " 没有有效像素");
    }
    const double sum = work.region_sums[i];
    const float peak = work.region_peaks[i];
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

  frame.preview = std::move(preview);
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
