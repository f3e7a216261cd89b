#include "dlpc900/domain/fluorescence.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/csv.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::domain {

using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

namespace {

constexpr std::size_t MAX_PATH_CHARACTERS = 4096;
constexpr std::size_t MAX_CHANNELS = 32;
constexpr std::size_t MAX_CHANNEL_CHARACTERS = 64;
constexpr std::int64_t MAX_FILTER_RADIUS = 64;
constexpr std::int64_t MAX_BASELINE_FRAMES = 10000;
constexpr int MAX_MESH = 256;

// Whitespace as str.strip() sees it: ASCII, and the Unicode spaces that operators actually type.
std::size_t edge_space_length(std::string_view text, bool at_end) {
  static constexpr std::string_view wide[] = {"\u3000", "\u00a0", "\u2002", "\u2003",
                                              "\u2009", "\u200a", "\u202f", "\u205f"};
  if (text.empty()) return 0;
  const unsigned char c = at_end ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  for (auto w : wide) {
    if (at_end ? text.ends_with(w) : text.starts_with(w)) return w.size();
  }
  return 0;
}

std::string strip(std::string_view text) {
  while (std::size_t n = edge_space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = edge_space_length(text, true)) text.remove_suffix(n);
  return std::string(text);
}

// Characters (code points) of UTF-8 text.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Python's str() of a stored scalar.
std::string to_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text:
      return value.as_text();
    case Value::Kind::Null:
      return "None";
    case Value::Kind::Bool:
      return value.as_bool() ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(value.as_int());
    case Value::Kind::Float:
      return support::repr_float(value.as_double());
    default:
      throw TypeError(std::string("expected text, not '") + value.type_name() + "'");
  }
}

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

// The samples at the given ranks of the ordered finite samples (ranks < finite count): a
// histogram over the top 16 key bits finds each rank's bucket, and only those buckets are sorted.
std::vector<float> select_ranks(const std::vector<float>& samples, std::vector<std::size_t> ranks) {
  std::vector<std::uint32_t> histogram(1u << 16, 0);
  for (float v : samples)
    if (finite_bits(v)) ++histogram[float_key(v) >> 16];
  std::vector<std::uint32_t> bucket(ranks.size());
  std::vector<std::size_t> before(ranks.size());
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    std::size_t seen = 0;
    std::uint32_t b = 0;
    while (seen + histogram[b] <= ranks[r]) seen += histogram[b++];
    bucket[r] = b;
    before[r] = seen;
  }
  std::vector<std::uint32_t> wanted = bucket;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::vector<float>> members(wanted.size());
  for (float v : samples) {
    if (!finite_bits(v)) continue;
    const std::uint32_t b = float_key(v) >> 16;
    for (std::size_t w = 0; w < wanted.size(); ++w)
      if (wanted[w] == b) members[w].push_back(v);
  }
  for (auto& m : members) std::sort(m.begin(), m.end());
  std::vector<float> out(ranks.size());
  for (std::size_t r = 0; r < ranks.size(); ++r) {
    const auto w = static_cast<std::size_t>(
        std::lower_bound(wanted.begin(), wanted.end(), bucket[r]) - wanted.begin());
    out[r] = members[w][ranks[r] - before[r]];
  }
  return out;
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
  if (characters(reference_background_path) > MAX_PATH_CHARACTERS) {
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
    if (strip(name).empty() || characters(name) > MAX_CHANNEL_CHARACTERS) {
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
  if (const Value* v = d.find("pattern_name")) c.pattern_name = to_text(*v);
  if (const Value* v = d.find("registration_id")) c.registration_id = to_text(*v);
  if (const Value* v = d.find("metric")) c.metric = to_text(*v);
  if (const Value* v = d.find("background_mode")) c.background_mode = to_text(*v);
  if (const Value* v = d.find("background_constant")) c.background_constant = support::py_float(*v);
  if (const Value* v = d.find("reference_background_path")) {
    c.reference_background_path = to_text(*v);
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
      for (const Value& item : v->as_list()) c.wavelengths.push_back(strip(to_text(item)));
    } else if (v->is_text()) {
      std::string_view text = v->as_text();
      while (true) {
        const std::size_t comma = text.find(',');
        std::string item = strip(text.substr(0, comma));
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
  if (strip(name_).empty()) throw ValueError("荧光 ROI 名称不能为空");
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

void read_samples(const Image& image, std::vector<float>& out) {
  const std::size_t w = static_cast<std::size_t>(image.width());
  const std::size_t n = w * static_cast<std::size_t>(image.height());
  out.resize(n);
  const std::uint8_t* p = image.data();
  switch (image.mode()) {
    case ImageMode::Bit1:
      for (std::size_t i = 0; i < n; ++i) out[i] = p[i] != 0 ? 1.0f : 0.0f;
      break;
    case ImageMode::L:
      for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
      break;
    case ImageMode::RGB:
    case ImageMode::RGBA: {
      // Single-precision products and sums, in this order.
      const std::size_t step = image.mode() == ImageMode::RGB ? 3 : 4;
      for (std::size_t i = 0; i < n; ++i, p += step) {
        const float r = 0.2126f * static_cast<float>(p[0]);
        const float g = 0.7152f * static_cast<float>(p[1]);
        const float b = 0.0722f * static_cast<float>(p[2]);
        out[i] = (r + g) + b;
      }
      break;
    }
    case ImageMode::I16:
      for (int y = 0; y < image.height(); ++y) {
        const std::uint16_t* row = image.row_as<std::uint16_t>(y);
        float* dst = out.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) dst[x] = row[x];
      }
      break;
    case ImageMode::I32:
      for (int y = 0; y < image.height(); ++y) {
        const std::int32_t* row = image.row_as<std::int32_t>(y);
        float* dst = out.data() + static_cast<std::size_t>(y) * w;
        for (std::size_t x = 0; x < w; ++x) dst[x] = static_cast<float>(row[x]);
      }
      break;
    case ImageMode::F32:
      std::memcpy(out.data(), p, n * sizeof(float));
      break;
  }
}

}  // namespace

std::vector<float> frame_samples(const Image& image) {
  std::vector<float> out;
  read_samples(image, out);
  return out;
}

void box_filter(std::vector<float>& samples, int width, int height, int radius,
                std::vector<float>& scratch) {
  if (radius <= 0 || width <= 0 || height <= 0) return;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t n = w * static_cast<std::size_t>(height);
  scratch.resize(n);
  const int window = 2 * radius + 1;

  // Vertical window sums into `scratch`. Slid running sums are kept in double so that a bright
  // area leaves no residue in the dark area after it.
  std::vector<double> acc(w, 0.0);
  for (int k = -radius; k <= radius; ++k) {
    const float* src = samples.data() + static_cast<std::size_t>(reflect(k, height)) * w;
    for (std::size_t x = 0; x < w; ++x) acc[x] += src[x];
  }
  for (int y = 0; y < height; ++y) {
    float* dst = scratch.data() + static_cast<std::size_t>(y) * w;
    const float* enter =
        samples.data() + static_cast<std::size_t>(reflect(y + radius + 1, height)) * w;
    const float* leave = samples.data() + static_cast<std::size_t>(reflect(y - radius, height)) * w;
    for (std::size_t x = 0; x < w; ++x) {
      dst[x] = static_cast<float>(acc[x]);
      acc[x] += static_cast<double>(enter[x]) - static_cast<double>(leave[x]);
    }
  }

  // Horizontal window sums of those, four rows at a time so that the four running sums form
  // independent chains.
  const double scale = 1.0 / (static_cast<double>(window) * window);
  const std::size_t padded = w + static_cast<std::size_t>(2 * radius);
  constexpr int kRows = 4;
  std::vector<float> pad(padded * kRows);
  std::vector<float> dropped(w);  // output of the rows past the end
  for (int y0 = 0; y0 < height; y0 += kRows) {
    const int rows = std::min(kRows, height - y0);
    for (int g = 0; g < kRows; ++g) {
      // Rows past the end repeat the last one; their results are dropped.
      const float* src = scratch.data() + static_cast<std::size_t>(y0 + std::min(g, rows - 1)) * w;
      float* p = pad.data() + padded * static_cast<std::size_t>(g);
      for (int i = 0; i < radius; ++i) p[i] = src[reflect(i - radius, width)];
      std::memcpy(p + radius, src, w * sizeof(float));
      for (int i = 0; i < radius; ++i) p[radius + width + i] = src[reflect(width + i, width)];
    }
    std::array<double, kRows> sum{};
    for (int g = 0; g < kRows; ++g) {
      const float* p = pad.data() + padded * static_cast<std::size_t>(g);
      for (int i = 0; i < window; ++i) sum[g] += p[i];
    }
    std::array<float*, kRows> out{};
    for (int g = 0; g < kRows; ++g) {
      out[g] = g < rows ? samples.data() + static_cast<std::size_t>(y0 + g) * w : dropped.data();
    }
    const float* p0 = pad.data();
    const float* p1 = p0 + padded;
    const float* p2 = p1 + padded;
    const float* p3 = p2 + padded;
    const std::size_t span = static_cast<std::size_t>(window);
    for (std::size_t x = 0;; ++x) {
      out[0][x] = static_cast<float>(sum[0] * scale);
      out[1][x] = static_cast<float>(sum[1] * scale);
      out[2][x] = static_cast<float>(sum[2] * scale);
      out[3][x] = static_cast<float>(sum[3] * scale);
      if (x + 1 == w) break;
      sum[0] += static_cast<double>(p0[x + span]) - p0[x];
      sum[1] += static_cast<double>(p1[x + span]) - p1[x];
      sum[2] += static_cast<double>(p2[x + span]) - p2[x];
      sum[3] += static_cast<double>(p3[x + span]) - p3[x];
    }
  }
}

std::optional<std::pair<double, double>> percentile_range(const std::vector<float>& samples,
                                                          double low, double high) {
  std::size_t count = 0;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -lo;
  for (float v : samples) {
    if (!finite_bits(v)) continue;
    ++count;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (count == 0) return std::nullopt;

  // Positions in the ordered samples and the ranks they need.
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
  auto need = [&](std::size_t rank) {
    if (rank > 0 && rank < count - 1) ranks.push_back(rank);
  };
  for (const Position& p : {pl, ph}) {
    need(p.below);
    need(std::min(p.below + 1, count - 1));
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  const std::vector<float> values =
      ranks.empty() ? std::vector<float>{} : select_ranks(samples, ranks);
  auto at = [&](std::size_t rank) -> double {
    if (rank == 0) return lo;
    if (rank >= count - 1) return hi;
    return values[static_cast<std::size_t>(std::lower_bound(ranks.begin(), ranks.end(), rank) -
                                           ranks.begin())];
  };
  auto value = [&](const Position& p) {
    return lerp(at(p.below), at(std::min(p.below + 1, count - 1)), p.fraction);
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
    reference_ = frame_samples(*reference_background);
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
  read_samples(image, samples_);
  const std::string& mode = config_.background_mode;
  if (mode == "constant") {
    const auto c = static_cast<float>(config_.background_constant);
    for (float& v : samples_) v = std::max(v - c, 0.0f);
  } else if (mode == "reference" || mode == "first_frame") {
    if (mode == "first_frame" && !first_frame_) first_frame_ = samples_;
    const std::vector<float>& background = mode == "reference" ? reference_ : *first_frame_;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
      samples_[i] = std::max(samples_[i] - background[i], 0.0f);
    }
  }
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
    for (std::size_t k = 0; k < samples_.size(); ++k) {
      const float scaled = (samples_[k] - low) * 255.0f / span;
      // NaN fails both comparisons and stays black.
      out[k] = scaled >= 255.0f ? 255 : scaled > 0.0f ? static_cast<std::uint8_t>(scaled) : 0;
    }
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
