#include "dlpc900/gui/roi_trace_plot.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QRect>
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

const std::array<const char*, ROI_TRACE_COLOR_COUNT> ROI_TRACE_COLORS = {
    "#2563eb", "#16a34a", "#dc2626", "#9333ea", "#d97706",
    "#0891b2", "#db2777", "#475569", "#65a30d", "#ea580c"};
const std::array<const char*, ROI_TRACE_COLOR_COUNT> ROI_TRACE_COLOR_NAMES = {
    "蓝色", "绿色", "红色", "紫色", "琥珀色", "青色", "粉色", "灰蓝色", "黄绿色", "橙色"};

// What a plot keeps per curve (named, so that the plot's own types may hold them).
namespace trace_detail {

// A device coordinate kept within ±2^30 (not a number: the lower end), so that it converts to int.
inline double bounded(double x) {
  constexpr double LIMIT = 1073741824.0;
  return x > -LIMIT ? (x < LIMIT ? x : LIMIT) : -LIMIT;
}
// Whole-number floor and ceiling of device coordinates (the library calls cost more than the rest
// of a column's work).
inline int floor_int(double x) {
  x = bounded(x);
  const int i = static_cast<int>(x);
  return x < i ? i - 1 : i;
}
inline int ceil_int(double x) {
  x = bounded(x);
  const int i = static_cast<int>(x);
  return x > i ? i + 1 : i;
}

// A sample as a curve keeps it: its time, its value and its position in the sample list.
struct Point {
  double t = 0.0, v = 0.0;
  std::size_t sample = 0;
};

// A curve's points: the first four inside the curve itself (a Run brings tens of thousands of
// curves of four samples), the rest in blocks that double up to 4,096 points and never move (a
// curve of a million samples grows without copying them).
class PointList {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Point& operator[](std::size_t i) const {
    if (i < INLINE) return inline_[i];
    const auto [chunk, at] = locate(i);
    return chunks_[chunk][at];
  }
  Point& operator[](std::size_t i) {
    return const_cast<Point&>(static_cast<const PointList&>(*this)[i]);
  }
  const Point& front() const { return (*this)[0]; }
  const Point& back() const { return (*this)[size_ - 1]; }
  void push_back(const Point& p) {
    if (size_ >= INLINE) {
      const auto [chunk, at] = locate(size_);
      if (chunk == chunks_.size()) chunks_.push_back(std::make_unique<Point[]>(capacity(chunk)));
    }
    ++size_;
    (*this)[size_ - 1] = p;
  }
  // Rare (a sample earlier than its curve's last): the later points move up by one.
  void insert(std::size_t at, const Point& p) {
    push_back(p);
    for (std::size_t i = size_ - 1; i > at; --i) (*this)[i] = (*this)[i - 1];
    (*this)[at] = p;
  }
  // The first position whose point fails `pred` (points satisfying it come first).
  template <class Pred>
  std::size_t partition_point(Pred pred) const {
    std::size_t lo = 0, hi = size_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (pred((*this)[mid]))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

 private:
  static constexpr std::size_t INLINE = 4;
  // Block k holds positions [4 * 2^k, 8 * 2^k) until it holds 4,096 (k = 10); later blocks hold
  // 4,096 each.
  static std::pair<std::size_t, std::size_t> locate(std::size_t i) {
    if (i < 8192) {
      const auto k = static_cast<std::size_t>(std::bit_width(i)) - 3;
      return {k, i - (std::size_t{1} << (k + 2))};
    }
    return {11 + ((i - 8192) >> 12), (i - 8192) & 4095};
  }
  static std::size_t capacity(std::size_t chunk) {
    return chunk <= 10 ? std::size_t{4} << chunk : 4096;
  }

  std::array<Point, INLINE> inline_{};
  std::vector<std::unique_ptr<Point[]>> chunks_;
  std::size_t size_ = 0;
};

// The value range of every whole block of 64, 4,096 and 262,144 points of a curve, so that the
// range of any stretch of points costs a few hundred reads however long the stretch. A block is
// summed once its last point arrives (a curve of fewer than 64 points holds none).
class ValueBlocks {
 public:
  struct Range {
    double lo = 0.0, hi = 0.0;
  };

  // The point at `at` (the last one) was appended.
  void appended(const PointList& points, std::size_t at) {
    for (std::size_t level = 0; level < LEVELS; ++level) {
      const std::size_t size = std::size_t{1} << shift(level);
      if ((at + 1) % size != 0) return;
      levels_[level].push_back(sum(points, level, at + 1 - size));
    }
  }
  // The points from `from` on changed: their blocks are summed again.
  void rebuild(const PointList& points, std::size_t from) {
    for (std::size_t level = 0; level < LEVELS; ++level) {
      std::vector<Range>& blocks = levels_[level];
      blocks.resize(std::min(blocks.size(), from >> shift(level)));
      const std::size_t size = std::size_t{1} << shift(level);
      while ((blocks.size() + 1) * size <= points.size())
        blocks.push_back(sum(points, level, blocks.size() * size));
    }
  }
  // The range of the points [from, to), from < to.
  Range range(const PointList& points, std::size_t from, std::size_t to) const {
    Range out{points[from].v, points[from].v};
    std::size_t i = from;
    while (i < to) {
      // The widest whole block that starts at i and ends by `to`.
      int level = -1;
      for (std::size_t l = 0; l < LEVELS; ++l) {
        const std::size_t size = std::size_t{1} << shift(l);
        if ((i & (size - 1)) != 0 || i + size > to || (i >> shift(l)) >= levels_[l].size()) break;
        level = static_cast<int>(l);
      }
      if (level < 0) {
        out.lo = std::min(out.lo, points[i].v);
        out.hi = std::max(out.hi, points[i].v);
        ++i;
        continue;
      }
      const auto l = static_cast<std::size_t>(level);
      const Range& block = levels_[l][i >> shift(l)];
      out.lo = std::min(out.lo, block.lo);
      out.hi = std::max(out.hi, block.hi);
      i += std::size_t{1} << shift(l);
    }
    return out;
  }

 private:
  static constexpr std::size_t LEVELS = 3;
  static constexpr unsigned shift(std::size_t level) {
    return 6 * static_cast<unsigned>(level + 1);
  }
  // The range of the block of `level` that starts at point `first`.
  Range sum(const PointList& points, std::size_t level, std::size_t first) const {
    Range out{points[first].v, points[first].v};
    if (level == 0) {
      for (std::size_t i = first; i < first + 64; ++i) {
        out.lo = std::min(out.lo, points[i].v);
        out.hi = std::max(out.hi, points[i].v);
      }
      return out;
    }
    const std::vector<Range>& below = levels_[level - 1];
    const std::size_t b0 = first >> shift(level - 1);
    for (std::size_t b = b0; b < b0 + 64; ++b) {
      out.lo = std::min(out.lo, below[b].lo);
      out.hi = std::max(out.hi, below[b].hi);
    }
    return out;
  }
  std::array<std::vector<Range>, LEVELS> levels_;
};

// The curve band of the picture, column by column (a column's pixels are consecutive, so an
// envelope writes a few cache lines per column instead of one per pixel).
struct Canvas {
  QRgb* pixels = nullptr;  // of column `first_column`, row `first_row`
  int first_column = 0, first_row = 0, rows = 0;
  // The pixels of `column`, indexed by picture row.
  QRgb* column(int c) const { return pixels + (c - first_column) * rows - first_row; }
};

}  // namespace trace_detail

using trace_detail::Canvas;
using trace_detail::ceil_int;
using trace_detail::floor_int;
using trace_detail::Point;
using trace_detail::PointList;
using trace_detail::ValueBlocks;

namespace {

constexpr int LEFT_MARGIN = 52;
constexpr int RIGHT_MARGIN = 18;
constexpr int BOTTOM_MARGIN = 36;
constexpr int LEGEND_ROW_HEIGHT = 24;
constexpr std::uint32_t NO_CURVE = std::numeric_limits<std::uint32_t>::max();
// The picture is drawn again once any point of it would move this far (device pixels).
constexpr double MAX_DRIFT = 0.5;
// Rows around the plot area that a curve's pen may reach.
constexpr int BAND_MARGIN = 2;

// Two legend rows when the entries would crowd one row or the widget is narrow.
int legend_rows(std::size_t series_count, int width) {
  return series_count > 3 || width < 800 ? 2 : 1;
}

struct KeyView {
  std::string_view pattern, roi, channel;
  bool operator==(const KeyView&) const = default;
};

struct KeyHash {
  std::size_t operator()(const KeyView& k) const {
    const std::hash<std::string_view> h;
    std::size_t out = h(k.pattern);
    out = out * 1000003u ^ h(k.roi);
    return out * 1000003u ^ h(k.channel);
  }
};

// Code-point order of two UTF-8 texts is their byte order.
bool key_less(const KeyView& a, const KeyView& b) {
  if (a.pattern != b.pattern) return a.pattern < b.pattern;
  if (a.roi != b.roi) return a.roi < b.roi;
  return a.channel < b.channel;
}

// Distinct texts in code-point order, joined with "、".
QString join_sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  QStringList out;
  for (const auto& t : texts) out << utf8(t);
  return out.join(QStringLiteral("、"));
}

QString general4(double v) { return QString::fromStdString(support::format_value(v, ".4g")); }
QString millis3(double v) {
  return QString::fromStdString(support::format_value(v, ".3f")) + QStringLiteral(" ms");
}

// Each of the four 8-bit channels of `x` times a / 255 (rounded), two channels per multiply.
inline QRgb byte_mul(QRgb x, unsigned a) {
  QRgb t = (x & 0xff00ffu) * a;
  t = ((t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
  x = ((x >> 8) & 0xff00ffu) * a;
  x = (x + ((x >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
  return x | t;
}

// Pixels of one column, rows [y0, y1), covered by an opaque colour at coverage `alpha` (0..255):
// the premultiplied colour over what is there.
inline void fill_column(QRgb* pixels, int y0, int y1, QRgb color, unsigned alpha) {
  if (alpha >= 255) {
    std::fill(pixels + y0, pixels + y1, color);
    return;
  }
  const QRgb source = byte_mul(color, alpha);
  const unsigned keep = 255 - alpha;
  for (int y = y0; y < y1; ++y) pixels[y] = source + byte_mul(pixels[y], keep);
}

// The series colours as pixels.
constexpr std::array<QRgb, ROI_TRACE_COLOR_COUNT> TRACE_RGB = {
    0xff2563eb, 0xff16a34a, 0xffdc2626, 0xff9333ea, 0xffd97706,
    0xff0891b2, 0xffdb2777, 0xff475569, 0xff65a30d, 0xffea580c};

// Rows [lo, hi) of a column (device y, fractional) covered at `weight`.
struct CoverRange {
  double lo = 0.0, hi = 0.0, weight = 1.0;
};

// Covers one column with its ranges: each row takes the largest coverage any range gives it (a
// range covers a row by its weight times the part of the row inside it). Ranges come heaviest
// first; each row is written once.
void cover_column(const Canvas& canvas, int column, QRgb color,
                  std::span<const CoverRange> ranges) {
  if (ranges.empty()) return;
  QRgb* const pixels = canvas.column(column);
  const int row_lo = canvas.first_row, rows = canvas.first_row + canvas.rows;
  // Rows written so far, as intervals.
  std::array<std::pair<int, int>, 24> done{};
  std::size_t done_count = 0;
  auto is_done = [&](int y) {
    for (std::size_t k = 0; k < done_count; ++k)
      if (y >= done[k].first && y < done[k].second) return true;
    return false;
  };
  auto coverage_of = [&](int y) {
    double out = 0.0;
    for (const CoverRange& r : ranges) {
      const double overlap = std::min(r.hi, y + 1.0) - std::max(r.lo, static_cast<double>(y));
      if (overlap > 0) out = std::max(out, r.weight * std::min(1.0, overlap));
    }
    return out;
  };
  auto fill = [&](int y0, int y1, unsigned alpha) {
    y0 = std::max(y0, row_lo);
    y1 = std::min(y1, rows);
    if (y0 >= y1 || alpha == 0) return;
    fill_column(pixels, y0, y1, color, alpha);
    if (done_count < done.size()) done[done_count++] = {y0, y1};
  };
  // The parts of [y0, y1) not written yet, at one alpha.
  auto fill_rest = [&](int y0, int y1, unsigned alpha) {
    int y = y0;
    while (y < y1) {
      // Past a written interval that holds y; otherwise up to the next one that starts after y.
      int next = y1;
      bool inside = false;
      for (std::size_t k = 0; k < done_count; ++k) {
        if (y >= done[k].first && y < done[k].second) {
          y = done[k].second;
          inside = true;
          break;
        }
        if (done[k].first > y) next = std::min(next, done[k].first);
      }
      if (inside) continue;
      fill(y, next, alpha);
      y = next;
    }
  };
  for (const CoverRange& r : ranges) {
    const int lo_floor = floor_int(r.lo);
    const int hi_ceil = ceil_int(r.hi);
    const int full_lo = ceil_int(r.lo);
    const int full_hi = floor_int(r.hi);
    // Whole rows inside the range: its weight (no heavier range left them unwritten otherwise).
    if (full_hi > full_lo)
      fill_rest(full_lo, full_hi, static_cast<unsigned>(r.weight * 255.0 + 0.5));
    // Rows the range covers in part: every range's share counts.
    for (int y : {lo_floor, full_hi}) {
      if (y < lo_floor || y >= hi_ceil || (y >= full_lo && y < full_hi) || y < row_lo ||
          y >= rows || is_done(y))
        continue;
      fill(y, y + 1, static_cast<unsigned>(coverage_of(y) * 255.0 + 0.5));
    }
  }
}

}  // namespace

QColor roi_trace_color(std::size_t series_index) {
  return QColor(QLatin1String(ROI_TRACE_COLORS[series_index % ROI_TRACE_COLOR_COUNT]));
}

QString roi_trace_color_name(std::size_t series_index) {
  return QString::fromUtf8(ROI_TRACE_COLOR_NAMES[series_index % ROI_TRACE_COLOR_COUNT]);
}

namespace {

// The series label in UTF-8 (a plot labels thousands of series at once).
std::string series_label_utf8(std::string_view pattern_name, std::string_view roi_name,
                              std::string_view channel) {
  std::string out;
  out.reserve(pattern_name.size() + roi_name.size() + channel.size() + 40);
  out += "图案：";
  out += pattern_name.empty() ? "—" : pattern_name;
  out += " / ROI：";
  out += roi_name.empty() ? "—" : roi_name;
  if (!channel.empty()) {
    out += " / 通道：";
    out += channel;
  }
  return out;
}

}  // namespace

QString roi_series_label(const std::string& pattern_name, const std::string& roi_name,
                         const std::string& channel) {
  return utf8(series_label_utf8(pattern_name, roi_name, channel));
}

QString roi_source_label(const std::string& source) {
  static constexpr std::string_view CAMERA_PREFIX = "camera_measured:";
  if (source.empty()) return QStringLiteral("未标注");
  if (source == "planned_stimulus_grayscale") return QStringLiteral("计划刺激灰度");
  if (source == "planned_calibrated_irradiance") return QStringLiteral("计划标定辐照度");
  if (source == "camera_measured") return QStringLiteral("相机实测");
  if (std::string_view(source).starts_with(CAMERA_PREFIX)) {
    const std::string_view channel = std::string_view(source).substr(CAMERA_PREFIX.size());
    return QStringLiteral("相机实测（") +
           (channel.empty() ? QStringLiteral("未分通道") : utf8(channel)) + QStringLiteral("）");
  }
  return utf8(source);
}

// ---------------------------------------------------------------------------------------------
// The plot's data

struct ROITracePlot::Curve {
  std::string pattern_name, roi_name, channel;
  PointList points;  // in timeline order, equal times in recording order
  ValueBlocks blocks;
  // Under the drawn mapping: two samples share a device column, so the curve is drawn as its
  // envelope.
  bool dense = false;
  // The first point taken in since the picture was drawn (points.size(): none).
  std::size_t changed_from = 0;
};

// Where everything goes at one size and with one set of ranges.
struct ROITracePlot::Mapping {
  int width = 0, height = 0;
  qreal dpr = 1.0;
  std::size_t series = 0;
  int top = 0, plot_w = 1, plot_h = 1;
  double x_min = 0.0, x_max = 1.0, y_min = 0.0, y_max = 1.0;
  double x_scale = 1.0, y_scale = 1.0, bottom = 0.0;

  // A sample's point in widget coordinates, as a polyline through the samples places it.
  QPointF point(const Point& p) const {
    return QPointF(LEFT_MARGIN + (p.t - x_min) * x_scale, bottom - (p.v - y_min) * y_scale);
  }
  double device_x(double t) const { return (LEFT_MARGIN + (t - x_min) * x_scale) * dpr; }
  double device_y(double v) const { return (bottom - (v - y_min) * y_scale) * dpr; }
  int column(double t) const { return floor_int(device_x(t)); }
  int device_width() const { return static_cast<int>(std::lround(width * dpr)); }
  int device_height() const { return static_cast<int>(std::lround(height * dpr)); }
  // The rows a curve may draw on (widget coordinates).
  int band_top() const { return std::max(0, top - BAND_MARGIN); }
  int band_bottom() const { return std::min(height, top + plot_h + BAND_MARGIN + 1); }
};

ROITracePlot::ROITracePlot(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(230);
  // Every paint covers its whole region from the kept picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

ROITracePlot::~ROITracePlot() = default;

std::size_t ROITracePlot::KeyViewHash::operator()(const std::array<std::string_view, 3>& k) const {
  return KeyHash{}(KeyView{k[0], k[1], k[2]});
}

ROITraceGrouping ROITracePlot::grouping() const {
  ROITraceGrouping out;
  for (std::size_t i = 0; i < order_.size(); ++i) out.series.push_back(series(i));
  for (std::size_t i = 0; i < curve_of_sample_.size(); ++i)
    out.series_of_sample.push_back(series_index_of_sample(i));
  return out;
}

ROITraceSeries ROITracePlot::series(std::size_t index) const {
  const Curve& curve = *curves_[order_[index]];
  ROITraceSeries out{curve.pattern_name, curve.roi_name, curve.channel, {}};
  for (std::size_t i = 0; i < curve.points.size(); ++i)
    out.samples.push_back(curve.points[i].sample);
  return out;
}

void ROITracePlot::set_samples(ROISampleList samples) {
  set_samples(std::make_shared<const ROISampleList>(std::move(samples)));
}

void ROITracePlot::set_samples(std::shared_ptr<const ROISampleList> samples) {
  set_samples(ROISamples::share(std::move(samples)));
}

void ROITracePlot::append_samples(std::shared_ptr<const ROISampleList> samples) {
  append_samples(ROISamples::share(std::move(samples)));
}

void ROITracePlot::set_samples(ROISamples samples) {
  samples_ = std::move(samples);
  clear_data();
  take_in(0);
}

void ROITracePlot::append_samples(ROISamples samples) {
  const std::size_t from = curve_of_sample_.size();
  if (samples.size() < from || samples.keyed() != samples_.keyed()) {
    set_samples(std::move(samples));
    return;
  }
  samples_ = std::move(samples);
  take_in(from);
}

void ROITracePlot::clear_data() {
  curves_.clear();
  order_.clear();
  rank_.clear();
  curve_of_sample_ = {};
  curve_numbers_.clear();
  curve_of_key_.clear();
  units_.clear();
  sources_.clear();
  drawn_.reset();
}

std::uint32_t ROITracePlot::curve_for(std::size_t sample) {
  std::uint32_t key = 0;
  if (samples_.keyed()) {
    key = samples_.key_of(sample);
    if (key < curve_of_key_.size() && curve_of_key_[key] != NO_CURVE) return curve_of_key_[key];
  }
  const ROISamples::Texts texts = samples_.texts(sample);
  if (samples_.keyed()) {
    // A new key number: its unit and source join the summary's; several numbers may share one
    // series (they differ in unit or source).
    units_.emplace(texts.unit);
    sources_.emplace(texts.source);
  }
  const KeyView view{texts.pattern_name, texts.roi_name, texts.channel};
  std::uint32_t number = 0;
  if (const auto found = curve_numbers_.find({view.pattern, view.roi, view.channel});
      found != curve_numbers_.end()) {
    number = found->second;
  } else {
    number = static_cast<std::uint32_t>(curves_.size());
    auto curve = std::make_unique<Curve>();
    curve->pattern_name = std::string(view.pattern);
    curve->roi_name = std::string(view.roi);
    curve->channel = std::string(view.channel);
    // The map's key views the curve's own texts, which never move.
    curve_numbers_.emplace(
        std::array<std::string_view, 3>{curve->pattern_name, curve->roi_name, curve->channel},
        number);
    curves_.push_back(std::move(curve));
  }
  if (samples_.keyed()) {
    if (key >= curve_of_key_.size()) curve_of_key_.resize(key + 1, NO_CURVE);
    curve_of_key_[key] = number;
  }
  return number;
}

void ROITracePlot::take_in(std::size_t from) {
  const std::size_t curves_before = curves_.size();
  const std::size_t units_before = units_.size(), sources_before = sources_.size();
  const std::size_t count = samples_.size();
  for (std::size_t i = from; i < count; ++i) {
    const std::uint32_t number = curve_for(i);
    curve_of_sample_.push_back(number);
    Curve& curve = *curves_[number];
    const Point p{samples_.timeline_ms(i), samples_.value(i), i};
    if (!samples_.keyed()) {
      const ROISamples::Texts texts = samples_.texts(i);
      if (units_.find(texts.unit) == units_.end()) units_.emplace(texts.unit);
      if (sources_.find(texts.source) == sources_.end()) sources_.emplace(texts.source);
    }
    PointList& points = curve.points;
    if (points.empty() || points.back().t <= p.t) {
      // The common case: a curve grows at its end.
      points.push_back(p);
      curve.blocks.appended(points, points.size() - 1);
    } else {
      // Later than every equal time, so equal times keep their recording order.
      const std::size_t at = points.partition_point([&](const Point& q) { return q.t <= p.t; });
      points.insert(at, p);
      curve.blocks.rebuild(points, at);
      curve.changed_from = std::min(curve.changed_from, at);
    }
    if (i == 0) {
      data_x_min_ = data_x_max_ = p.t;
      data_y_min_ = data_y_max_ = p.v;
    } else {
      data_x_min_ = std::min(data_x_min_, p.t);
      data_x_max_ = std::max(data_x_max_, p.t);
      data_y_min_ = std::min(data_y_min_, p.v);
      data_y_max_ = std::max(data_y_max_, p.v);
    }
  }
  update_ranges();

  const bool series_changed = curves_.size() != curves_before || from == 0;
  if (series_changed) {
    // New series take their place in the key order; a merge keeps it cheap when few arrive.
    const std::size_t sorted = order_.size();
    for (std::size_t c = curves_before; c < curves_.size(); ++c)
      order_.push_back(static_cast<std::uint32_t>(c));
    auto less = [this](std::uint32_t a, std::uint32_t b) {
      const Curve& x = *curves_[a];
      const Curve& y = *curves_[b];
      return key_less({x.pattern_name, x.roi_name, x.channel},
                      {y.pattern_name, y.roi_name, y.channel});
    };
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted), order_.end(), less);
    std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(sorted),
                       order_.end(), less);
    rank_.resize(order_.size());
    for (std::size_t r = 0; r < order_.size(); ++r)
      rank_[order_[r]] = static_cast<std::uint32_t>(r);
    refresh_labels();
  }
  const bool summary_changed =
      series_changed || units_.size() != units_before || sources_.size() != sources_before;
  if (summary_changed) refresh_summary();
  schedule_repaint(summary_changed);
}

void ROITracePlot::update_ranges() {
  x_min_ = y_min_ = 0.0;
  x_max_ = y_max_ = 1.0;
  if (samples_.empty()) return;
  x_min_ = data_x_min_;
  x_max_ = data_x_max_ == data_x_min_ ? data_x_min_ + 1.0 : data_x_max_;
  y_min_ = data_y_min_;
  y_max_ = data_y_max_ == data_y_min_ ? data_y_min_ + 1.0 : data_y_max_;
}

void ROITracePlot::refresh_labels() {
  // Built as UTF-8 and converted once: a Run can bring tens of thousands of series at a time.
  std::size_t size = 16;
  for (const auto& curve : curves_)
    size += curve->pattern_name.size() + curve->roi_name.size() + curve->channel.size() + 64;
  std::string tooltip = "颜色图例", descriptions;
  tooltip.reserve(size);
  descriptions.reserve(size);
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const Curve& curve = *curves_[order_[i]];
    const std::string label = series_label_utf8(curve.pattern_name, curve.roi_name, curve.channel);
    tooltip += '\n';
    tooltip += ROI_TRACE_COLOR_NAMES[i % ROI_TRACE_COLOR_COUNT];
    tooltip += "＝";
    tooltip += label;
    tooltip += "（";
    tooltip += ROI_TRACE_COLORS[i % ROI_TRACE_COLOR_COUNT];
    tooltip += "）";
    if (i > 0) descriptions += "；";
    descriptions += label;
  }
  setToolTip(utf8(tooltip));
  setAccessibleDescription(utf8(descriptions));
}

QString ROITracePlot::label(std::size_t index) const {
  const Curve& curve = *curves_[order_[index]];
  return roi_series_label(curve.pattern_name, curve.roi_name, curve.channel);
}

void ROITracePlot::refresh_summary() {
  summary_.clear();
  if (samples_.empty()) return;
  std::vector<std::string> unit_texts, source_texts;
  for (const std::string& u : units_) unit_texts.emplace_back(u.empty() ? "未标注" : u);
  for (const std::string& s : sources_) source_texts.push_back(roi_source_label(s).toStdString());
  const std::size_t distinct_units =
      std::unordered_set<std::string>(unit_texts.begin(), unit_texts.end()).size();
  summary_ = QString::number(order_.size()) + QStringLiteral(" 条曲线 · 单位：") +
             join_sorted(std::move(unit_texts));
  if (distinct_units > 1) summary_ += QStringLiteral("（混合单位，仅比较趋势）");
  summary_ += QStringLiteral(" · 来源：") + join_sorted(std::move(source_texts));
}

std::vector<std::pair<QColor, QString>> ROITracePlot::legend_entries() const {
  std::vector<std::pair<QColor, QString>> out;
  out.reserve(order_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) out.emplace_back(roi_trace_color(i), label(i));
  return out;
}

ROILegendLayout ROITracePlot::legend_layout() const {
  const QFontMetrics metrics(font());
  const std::size_t count = order_.size();
  ROILegendLayout out;
  out.max_rows = legend_rows(count, width());
  const int available = std::max(180, width() - LEFT_MARGIN - RIGHT_MARGIN);
  const int widest_item = std::max(150, available / 2);
  int x = LEFT_MARGIN;
  int y = 31;
  int row = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int item_w =
        std::min(std::max(150, metrics.horizontalAdvance(label(i)) + 32), widest_item);
    if (x > LEFT_MARGIN && x + item_w > LEFT_MARGIN + available) {
      ++row;
      x = LEFT_MARGIN;
      y += LEGEND_ROW_HEIGHT;
    }
    if (row >= out.max_rows) {
      out.hidden = count - i;
      break;
    }
    out.items.push_back({x, y, item_w});
    x += item_w;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Keeping the picture

ROITracePlot::Mapping ROITracePlot::mapping_now() const {
  Mapping m;
  m.width = width();
  m.height = height();
  m.dpr = devicePixelRatioF();
  m.series = order_.size();
  const int rows = legend_rows(m.series, m.width);
  m.top = m.series == 0 ? 18 : 18 + LEGEND_ROW_HEIGHT * rows;
  m.plot_w = std::max(1, m.width - LEFT_MARGIN - RIGHT_MARGIN);
  m.plot_h = std::max(1, m.height - m.top - BOTTOM_MARGIN);
  m.x_min = x_min_;
  m.x_max = x_max_;
  m.y_min = y_min_;
  m.y_max = y_max_;
  m.x_scale = m.plot_w / (x_max_ - x_min_);
  m.y_scale = m.plot_h / (y_max_ - y_min_);
  m.bottom = m.top + m.plot_h;
  return m;
}

bool ROITracePlot::is_dense(const Curve& curve, const Mapping& m) const {
  const PointList& points = curve.points;
  if (points.size() < 2) return false;
  const long first = m.column(points.front().t), last = m.column(points.back().t);
  if (static_cast<long>(points.size()) > last - first + 1) return true;
  for (std::size_t i = 1; i < points.size(); ++i)
    if (m.column(points[i].t) == m.column(points[i - 1].t)) return true;
  return false;
}

void ROITracePlot::schedule_repaint(bool summary_changed) {
  auto redraw_whole = [this] {
    drawn_.reset();
    redraw_from_ = -1;
    x_label_stale_ = false;
    update();
  };
  if (!drawn_ || summary_changed) return redraw_whole();
  const Mapping now = mapping_now();
  const Mapping& was = *drawn_;
  if (now.width != was.width || now.height != was.height || now.dpr != was.dpr ||
      now.top != was.top || samples_.empty())
    return redraw_whole();
  // How far the drawn picture strays from a fresh one: the mappings are linear, so the most is
  // at the ends of the ranges.
  const double drift = std::max({std::abs(was.device_x(now.x_min) - now.device_x(now.x_min)),
                                 std::abs(was.device_x(now.x_max) - now.device_x(now.x_max)),
                                 std::abs(was.device_y(now.y_min) - now.device_y(now.y_min)),
                                 std::abs(was.device_y(now.y_max) - now.device_y(now.y_max))});
  // The labels drawn in place are the x maximum's; any other new label text redraws everything.
  if (drift >= MAX_DRIFT || general4(now.y_max) != general4(was.y_max) ||
      general4(now.y_min) != general4(was.y_min) || millis3(now.x_min) != millis3(was.x_min))
    return redraw_whole();

  // The columns from the first one a new sample touches: where the curve's previous end (or the
  // neighbour of an inserted sample) lies, less the pen's reach.
  const int reach = ceil_int(2 * was.dpr) + 2;
  int from = std::numeric_limits<int>::max();
  for (const auto& curve : curves_) {
    if (curve->changed_from >= curve->points.size()) continue;
    const std::size_t start = curve->changed_from > 0 ? curve->changed_from - 1 : 0;
    if (!curve->dense && curve->points.size() >= 2) {
      // A curve drawn through its samples that now has two in one column changes its style.
      for (std::size_t i = std::max<std::size_t>(start, 1); i < curve->points.size(); ++i)
        if (was.column(curve->points[i].t) == was.column(curve->points[i - 1].t))
          return redraw_whole();
    }
    from = std::min(from, was.column(curve->points[start].t) - reach);
  }
  if (from != std::numeric_limits<int>::max()) {
    // The y labels sit left of the plot; columns that reach them redraw everything.
    const QFontMetrics metrics(font());
    const int labels_right = 2 + std::max(metrics.horizontalAdvance(general4(was.y_max)),
                                          metrics.horizontalAdvance(general4(was.y_min)));
    if (from < std::lround((labels_right + 1) * was.dpr)) return redraw_whole();
    redraw_from_ = redraw_from_ < 0 ? from : std::min(redraw_from_, from);
    const int left = floor_int(from / was.dpr) - 1;
    update(QRect(left, was.band_top(), was.width - left, was.band_bottom() - was.band_top()));
  }
  if (millis3(now.x_max) != drawn_x_max_label_) {
    const QFontMetrics metrics(font());
    const QRect label = x_max_label_rect(was, metrics);
    const int x_min_label_right = LEFT_MARGIN + metrics.horizontalAdvance(millis3(was.x_min)) + 2;
    if (label.top() <= was.band_bottom() || label.left() <= x_min_label_right)
      return redraw_whole();
    x_label_stale_ = true;
    update(label);
  }
}

QRect ROITracePlot::x_max_label_rect(const Mapping& m, const QFontMetrics& metrics) const {
  const int left = LEFT_MARGIN + m.plot_w - 75 - 2;
  const int top = m.height - 8 - metrics.ascent() - 2;
  return QRect(left, top, m.width - left, m.height - top);
}

void ROITracePlot::paintEvent(QPaintEvent* event) {
  bring_picture_up_to_date();
  QPainter painter(this);
  const qreal dpr = drawn_->dpr;
  for (const QRect& r : event->region())
    painter.drawImage(QRectF(r), picture_,
                      QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr));
}

void ROITracePlot::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    drawn_.reset();
    update();
  }
  QWidget::changeEvent(event);
}

void ROITracePlot::bring_picture_up_to_date() {
  const Mapping now = mapping_now();
  if (!drawn_ || now.width != drawn_->width || now.height != drawn_->height ||
      now.dpr != drawn_->dpr || now.top != drawn_->top) {
    draw_all();
  } else if (redraw_from_ >= 0) {
    draw_columns_from(redraw_from_);
  }
  if (x_label_stale_) {
    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetrics metrics(font());
    painter.fillRect(x_max_label_rect(*drawn_, metrics), QColor(0xff, 0xff, 0xff));
    draw_x_max_label(painter, *drawn_);
    x_label_stale_ = false;
  }
  for (const auto& curve : curves_) curve->changed_from = curve->points.size();
}

void ROITracePlot::draw_axes(QPainter& painter, const Mapping& m) const {
  painter.setPen(QPen(QColor(0xa8, 0xb6, 0xc8), 1));
  painter.drawLine(LEFT_MARGIN, m.top, LEFT_MARGIN, m.top + m.plot_h);
  painter.drawLine(LEFT_MARGIN, m.top + m.plot_h, LEFT_MARGIN + m.plot_w, m.top + m.plot_h);
}

void ROITracePlot::draw_x_max_label(QPainter& painter, const Mapping& m) {
  painter.setPen(QColor(0x48, 0x65, 0x81));
  drawn_x_max_label_ = millis3(x_max_);
  painter.drawText(LEFT_MARGIN + m.plot_w - 75, m.height - 8, drawn_x_max_label_);
}

void ROITracePlot::draw_all() {
  const Mapping m = mapping_now();
  const QSize device(m.device_width(), m.device_height());
  if (picture_.size() != device) picture_ = QImage(device, QImage::Format_ARGB32_Premultiplied);
  picture_.setDevicePixelRatio(m.dpr);
  drawn_ = std::make_unique<Mapping>(m);
  redraw_from_ = -1;
  x_label_stale_ = false;

  QPainter painter(&picture_);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(QRect(0, 0, m.width, m.height), QColor(0xff, 0xff, 0xff));
  draw_axes(painter, m);

  if (samples_.empty()) {
    painter.setPen(QColor(0x6b, 0x7c, 0x93));
    painter.drawText(QRect(0, 0, m.width, m.height), Qt::AlignCenter,
                     QStringLiteral("尚无 ROI 曲线数据"));
    drawn_x_max_label_.clear();
    return;
  }

  // Legend: caption, entries row by row, then the summary beside the caption.
  const QFontMetrics metrics(font());
  const QColor legend_text(0x33, 0x4e, 0x68);
  painter.setPen(legend_text);
  painter.drawText(LEFT_MARGIN, 16, QStringLiteral("颜色图例"));
  const int available = std::max(180, m.width - LEFT_MARGIN - RIGHT_MARGIN);
  const ROILegendLayout legend = legend_layout();
  for (std::size_t i = 0; i < legend.items.size(); ++i) {
    const ROILegendItem& item = legend.items[i];
    painter.setPen(QPen(roi_trace_color(i), 3));
    painter.drawLine(item.x, item.y - 4, item.x + 16, item.y - 4);
    painter.setPen(legend_text);
    painter.drawText(item.x + 22, item.y,
                     metrics.elidedText(label(i), Qt::ElideRight, item.width - 24));
  }
  QString summary = summary_;
  if (legend.hidden > 0)
    summary += QStringLiteral(" · 另有 ") + QString::number(legend.hidden) +
               QStringLiteral(" 项图例请悬停查看");
  painter.setPen(QColor(0x64, 0x74, 0x8b));
  painter.drawText(LEFT_MARGIN + 72, 16,
                   metrics.elidedText(summary, Qt::ElideRight, std::max(80, available - 72)));
  painter.end();

  for (const auto& curve : curves_) curve->dense = is_dense(*curve, m);
  draw_curves(m, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());

  // Axis labels.
  painter.begin(&picture_);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(QColor(0x48, 0x65, 0x81));
  painter.drawText(2, m.top + 12, general4(m.y_max));
  painter.drawText(2, m.top + m.plot_h, general4(m.y_min));
  painter.drawText(LEFT_MARGIN, m.height - 8, millis3(m.x_min));
  draw_x_max_label(painter, m);
}

void ROITracePlot::draw_columns_from(int from) {
  const Mapping& m = *drawn_;
  redraw_from_ = -1;
  {
    QPainter painter(&picture_);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF band(from / m.dpr, m.band_top(), m.width - from / m.dpr,
                      m.band_bottom() - m.band_top());
    painter.setClipRect(band);
    painter.fillRect(band, QColor(0xff, 0xff, 0xff));
    draw_axes(painter, m);
  }
  draw_curves(m, from, std::numeric_limits<int>::max());
}

void ROITracePlot::draw_curves(const Mapping& m, int from, int to) {
  // Curves through their samples go through a painter on the picture; envelopes are written into
  // a column-major copy of the band they draw on, copied back before the next painter and at the
  // end.
  std::unique_ptr<QPainter> painter;
  const bool clipped = from != std::numeric_limits<int>::min();
  const int first_column = std::max(from, 0), end_column = std::min(to, m.device_width());
  const int first_row = floor_int((m.band_top() * m.dpr));
  const int end_row = std::min(m.device_height(), ceil_int((m.band_bottom() * m.dpr)));
  if (first_column >= end_column || first_row >= end_row) return;
  Canvas canvas{nullptr, first_column, first_row, end_row - first_row};
  bool copied = false;
  // Between the picture and the column-major band, both ways.
  auto copy_band = [&](bool into_band) {
    const qsizetype stride = picture_.bytesPerLine() / static_cast<qsizetype>(sizeof(QRgb));
    QRgb* const bits = reinterpret_cast<QRgb*>(picture_.bits());
    constexpr int TILE = 32;
    for (int y0 = first_row; y0 < end_row; y0 += TILE)
      for (int x0 = first_column; x0 < end_column; x0 += TILE)
        for (int y = y0; y < std::min(y0 + TILE, end_row); ++y) {
          QRgb* line = bits + y * stride;
          for (int x = x0; x < std::min(x0 + TILE, end_column); ++x) {
            QRgb& cell = canvas.column(x)[y];
            if (into_band)
              cell = line[x];
            else
              line[x] = cell;
          }
        }
  };
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const Curve& curve = *curves_[order_[i]];
    if (curve.points.size() < 2) continue;
    if (!curve.dense) {
      if (copied) {
        copy_band(false);
        copied = false;
      }
      if (!painter) {
        painter = std::make_unique<QPainter>(&picture_);
        painter->setRenderHint(QPainter::Antialiasing, true);
        if (clipped)
          painter->setClipRect(QRectF(from / m.dpr, 0, m.width - from / m.dpr, m.height));
      }
      painter->setPen(QPen(roi_trace_color(i), 2));
      draw_polyline(*painter, curve, m, from);
    } else {
      painter.reset();
      if (!copied) {
        band_.resize(static_cast<std::size_t>(end_column - first_column) *
                     static_cast<std::size_t>(canvas.rows));
        canvas.pixels = band_.data();
        copy_band(true);
        copied = true;
      }
      draw_envelope(curve, i, m, canvas, first_column, end_column);
    }
  }
  if (copied) copy_band(false);
}

void ROITracePlot::draw_polyline(QPainter& painter, const Curve& curve, const Mapping& m,
                                 int from) const {
  const PointList& points = curve.points;
  std::size_t start = 0;
  if (from != std::numeric_limits<int>::min()) {
    // Vertices left of the redrawn columns by more than the pen reaches leave them as they were;
    // two are kept so that the first redrawn segment joins as in the whole curve.
    const int reach = ceil_int(2 * m.dpr) + 2;
    const std::size_t first =
        points.partition_point([&](const Point& p) { return m.column(p.t) < from - reach; });
    start = first > 2 ? first - 2 : 0;
  }
  QPolygonF polyline;
  polyline.reserve(static_cast<qsizetype>(points.size() - start));
  for (std::size_t k = start; k < points.size(); ++k) polyline << m.point(points[k]);
  painter.drawPolyline(polyline);
}

void ROITracePlot::draw_envelope(const Curve& curve, std::size_t index, const Mapping& m,
                                 const trace_detail::Canvas& canvas, int from, int to) {
  if (from >= to) return;
  const PointList& points = curve.points;
  const std::size_t n = points.size();
  // The pen is 2 px wide: half of it, in device pixels, on either side of the line; a column
  // reaches its neighbours by what is left of that half beyond the column's own half pixel.
  const double half = m.dpr;
  const int spread = ceil_int(half - 0.5);
  auto neighbour_weight = [half](int distance) {
    return std::clamp(half - distance + 0.5, 0.0, 1.0);
  };
  // Ranges are gathered over the columns [lo_col, hi_col) that reach the drawn ones.
  const int lo_col = from - spread, hi_col = to + spread;
  const auto columns = static_cast<std::size_t>(hi_col - lo_col);
  if (span_lo_.size() < columns) {
    span_lo_.resize(columns, std::numeric_limits<float>::infinity());
    span_hi_.resize(columns, -std::numeric_limits<float>::infinity());
  }
  int touched_lo = hi_col, touched_hi = lo_col - 1;
  auto add = [&](int column, double y0, double y1) {
    if (column < lo_col || column >= hi_col) return;
    const auto at = static_cast<std::size_t>(column - lo_col);
    span_lo_[at] = std::min(span_lo_[at], static_cast<float>(std::min(y0, y1)));
    span_hi_[at] = std::max(span_hi_[at], static_cast<float>(std::max(y0, y1)));
    touched_lo = std::min(touched_lo, column);
    touched_hi = std::max(touched_hi, column);
  };
  // The line from a to b (device coordinates, a left of b) over the columns it crosses.
  auto add_segment = [&](double ax, double ay, double bx, double by) {
    const int first = floor_int(ax), last = floor_int(bx);
    if (last < lo_col || first >= hi_col) return;
    if (first == last || bx <= ax) {
      add(first, ay, by);
      return;
    }
    const double slope = (by - ay) / (bx - ax);
    for (int c = std::max(first, lo_col); c <= std::min(last, hi_col - 1); ++c) {
      const double x0 = std::max(ax, static_cast<double>(c));
      const double x1 = std::min(bx, static_cast<double>(c + 1));
      add(c, ay + (x0 - ax) * slope, ay + (x1 - ax) * slope);
    }
  };
  auto column_of = [&](std::size_t i) { return m.column(points[i].t); };

  // The first run of samples that reaches the gathered columns, and the sample before it (its
  // line to the run may cross them).
  std::size_t i = points.partition_point([&](const Point& p) { return m.column(p.t) < lo_col; });
  if (i > 0) {
    const QPointF a = m.point(points[i - 1]);
    if (i < n) {
      const QPointF b = m.point(points[i]);
      add_segment(a.x() * m.dpr, a.y() * m.dpr, b.x() * m.dpr, b.y() * m.dpr);
    }
  }
  while (i < n) {
    const int column = column_of(i);
    if (column >= hi_col) break;
    // The end of the run: galloping, then halving.
    std::size_t step = 1, low = i;
    while (i + step < n && column_of(i + step) <= column) {
      low = i + step;
      step *= 2;
    }
    std::size_t high = std::min(i + step, n);
    while (high - low > 1) {
      const std::size_t mid = low + (high - low) / 2;
      (column_of(mid) <= column ? low : high) = mid;
    }
    const std::size_t end = high;  // first sample of the next run
    const ValueBlocks::Range range = curve.blocks.range(points, i, end);
    add(column, m.device_y(range.hi), m.device_y(range.lo));
    if (end < n) {
      const QPointF a = m.point(points[end - 1]);
      const QPointF b = m.point(points[end]);
      add_segment(a.x() * m.dpr, a.y() * m.dpr, b.x() * m.dpr, b.y() * m.dpr);
    }
    i = end;
  }
  if (touched_hi < touched_lo) return;

  // Cover each drawn column: its own range and its neighbours', widened by the pen; a partly
  // covered pixel takes its coverage as alpha. Between the rows where a range starts or ends the
  // coverage is one value, so rows are filled in runs.
  const QRgb rgb = TRACE_RGB[index % ROI_TRACE_COLOR_COUNT];
  const int first_col = std::max(from, touched_lo - spread);
  const int last_col = std::min(to - 1, touched_hi + spread);
  std::array<CoverRange, 8> ranges{};
  for (int c = first_col; c <= last_col; ++c) {
    // The column's own range first: it covers at full weight.
    std::size_t count = 0;
    for (int d : {0, -1, 1, -2, 2, -3, 3}) {
      if (std::abs(d) > spread || count == ranges.size()) continue;
      const int k = c + d;
      if (k < touched_lo || k > touched_hi) continue;
      const auto at = static_cast<std::size_t>(k - lo_col);
      if (span_lo_[at] > span_hi_[at]) continue;
      ranges[count++] = {span_lo_[at] - half, span_hi_[at] + half,
                         d == 0 ? 1.0 : neighbour_weight(std::abs(d))};
    }
    cover_column(canvas, c, rgb, std::span<const CoverRange>(ranges.data(), count));
  }
  for (int k = touched_lo; k <= touched_hi; ++k) {
    const auto at = static_cast<std::size_t>(k - lo_col);
    span_lo_[at] = std::numeric_limits<float>::infinity();
    span_hi_[at] = -std::numeric_limits<float>::infinity();
  }
}

}  // namespace dlpc900::gui
