#include "dlpc900/gui/roi_trace_plot.hpp"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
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

namespace {

constexpr int LEFT_MARGIN = 52;
constexpr int RIGHT_MARGIN = 18;
constexpr int BOTTOM_MARGIN = 36;
constexpr int LEGEND_ROW_HEIGHT = 24;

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

// The points of one series that fall into one device-pixel column, in drawing order.
struct ColumnRun {
  int column = 0;
  int count = 0;
  QPointF first, low, high;
  std::size_t low_at = 0, high_at = 0;

  void add(int c, const QPointF& p) {
    if (count == 0) {
      column = c;
      first = low = high = p;
      low_at = high_at = 0;
    } else {
      // Screen y grows downwards: "low" is the smallest y.
      if (p.y() < low.y()) low = p, low_at = static_cast<std::size_t>(count);
      if (p.y() > high.y()) high = p, high_at = static_cast<std::size_t>(count);
    }
    ++count;
  }
  // A run whose points stay within one pixel row becomes its first point; otherwise its lowest
  // and highest point, in the order the samples reached them.
  void flush(QPolygonF& out) {
    if (count == 0) return;
    if (high.y() - low.y() < 1.0) {
      out << first;
    } else if (low_at <= high_at) {
      out << low << high;
    } else {
      out << high << low;
    }
    count = 0;
  }
};

}  // namespace

QColor roi_trace_color(std::size_t series_index) {
  return QColor(QLatin1String(ROI_TRACE_COLORS[series_index % ROI_TRACE_COLOR_COUNT]));
}

QString roi_trace_color_name(std::size_t series_index) {
  return QString::fromUtf8(ROI_TRACE_COLOR_NAMES[series_index % ROI_TRACE_COLOR_COUNT]);
}

QString roi_series_label(const std::string& pattern_name, const std::string& roi_name,
                         const std::string& channel) {
  const QString dash = QStringLiteral("—");
  QString out = QStringLiteral("图案：") + (pattern_name.empty() ? dash : utf8(pattern_name)) +
                QStringLiteral(" / ROI：") + (roi_name.empty() ? dash : utf8(roi_name));
  if (!channel.empty()) out += QStringLiteral(" / 通道：") + utf8(channel);
  return out;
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

namespace {

// Shared by the vector and the chunked list.
template <class Samples>
ROITraceGrouping group_samples(const Samples& samples) {
  // Series in order of first appearance, found by hash; consecutive samples of one series (the
  // common case) skip the lookup.
  std::vector<KeyView> keys;
  std::vector<std::deque<std::size_t>> members;
  std::vector<std::size_t> first_seen_of_sample(samples.size());
  std::unordered_map<KeyView, std::size_t, KeyHash> index;
  std::size_t last = SIZE_MAX;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    const KeyView key{s.pattern_name, s.roi_name, s.channel};
    if (last == SIZE_MAX || !(keys[last] == key)) {
      auto [it, inserted] = index.try_emplace(key, keys.size());
      if (inserted) {
        keys.push_back(key);
        members.emplace_back();
      }
      last = it->second;
    }
    members[last].push_back(i);
    first_seen_of_sample[i] = last;
  }

  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return key_less(keys[a], keys[b]); });
  std::vector<std::size_t> rank(keys.size());
  for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;

  ROITraceGrouping out;
  out.series.reserve(keys.size());
  for (std::size_t seen : order) {
    ROITraceSeries series{std::string(keys[seen].pattern), std::string(keys[seen].roi),
                          std::string(keys[seen].channel), std::move(members[seen])};
    auto earlier = [&](std::size_t a, std::size_t b) {
      return samples[a].timeline_ms < samples[b].timeline_ms;
    };
    if (!std::is_sorted(series.samples.begin(), series.samples.end(), earlier))
      std::stable_sort(series.samples.begin(), series.samples.end(), earlier);
    out.series.push_back(std::move(series));
  }
  for (std::size_t i = 0; i < samples.size(); ++i)
    out.series_of_sample.push_back(rank[first_seen_of_sample[i]]);
  return out;
}

// A vector shared as a read-only list (an empty one for null).
std::shared_ptr<const ROISamples> shared_list(std::shared_ptr<const ROISampleList> samples) {
  return std::make_shared<const ROISamples>(ROISamples::share(std::move(samples)));
}

}  // namespace

ROITraceGrouping group_roi_trace_samples(const ROISampleList& samples) {
  return group_samples(samples);
}

ROITraceGrouping group_roi_trace_samples(const ROISamples& samples) {
  return group_samples(samples);
}

ROITracePlot::ROITracePlot(QWidget* parent)
    : QWidget(parent), samples_(std::make_shared<const ROISamples>()) {
  setMinimumHeight(230);
}

void ROITracePlot::set_samples(ROISampleList samples) {
  set_samples(std::make_shared<const ROISampleList>(std::move(samples)));
}

void ROITracePlot::set_samples(std::shared_ptr<const ROISampleList> samples) {
  set_samples(shared_list(std::move(samples)));
}

void ROITracePlot::append_samples(std::shared_ptr<const ROISampleList> samples) {
  append_samples(shared_list(std::move(samples)));
}

void ROITracePlot::set_samples(std::shared_ptr<const ROISamples> samples) {
  samples_ = samples ? std::move(samples) : std::make_shared<const ROISamples>();
  grouping_ = group_roi_trace_samples(*samples_);
  units_.clear();
  sources_.clear();
  extend_ranges(0);
  refresh_labels();
  refresh_summary();
  update();
}

void ROITracePlot::append_samples(std::shared_ptr<const ROISamples> samples) {
  const std::size_t from = grouping_.series_of_sample.size();
  if (!samples || samples->size() < from) {
    set_samples(std::move(samples));
    return;
  }
  samples_ = std::move(samples);
  const ROISamples& list = *samples_;
  auto& series = grouping_.series;
  const std::size_t series_before = series.size();
  auto view = [](const ROITraceSeries& s) {
    return KeyView{s.pattern_name, s.roi_name, s.channel};
  };
  for (std::size_t i = from; i < list.size(); ++i) {
    const auto& sample = list[i];
    const KeyView key{sample.pattern_name, sample.roi_name, sample.channel};
    auto at = std::lower_bound(
        series.begin(), series.end(), key,
        [&](const ROITraceSeries& s, const KeyView& k) { return key_less(view(s), k); });
    const auto index = static_cast<std::size_t>(at - series.begin());
    if (at == series.end() || !(view(*at) == key)) {
      series.insert(at, ROITraceSeries{sample.pattern_name, sample.roi_name, sample.channel, {}});
      // A new series is rare: shifting the later series' indexes may cost a pass over the list.
      auto& of = grouping_.series_of_sample;
      for (std::size_t k = 0; k < of.size(); ++k)
        if (of[k] >= index) ++of[k];
    }
    auto& members = series[index].samples;
    if (members.empty() || list[members.back()].timeline_ms <= sample.timeline_ms) {
      members.push_back(i);
    } else {
      members.insert(
          std::upper_bound(members.begin(), members.end(), sample.timeline_ms,
                           [&](double t, std::size_t m) { return t < list[m].timeline_ms; }),
          i);
    }
    grouping_.series_of_sample.push_back(index);
  }
  extend_ranges(from);
  if (series.size() != series_before || from == 0) refresh_labels();
  refresh_summary();
  update();
}

void ROITracePlot::extend_ranges(std::size_t from) {
  const ROISamples& list = *samples_;
  for (std::size_t i = from; i < list.size(); ++i) {
    const auto& s = list[i];
    units_.insert(s.unit);
    sources_.insert(s.source);
    if (i == 0) {
      data_x_min_ = data_x_max_ = s.timeline_ms;
      data_y_min_ = data_y_max_ = s.value;
      continue;
    }
    data_x_min_ = std::min(data_x_min_, s.timeline_ms);
    data_x_max_ = std::max(data_x_max_, s.timeline_ms);
    data_y_min_ = std::min(data_y_min_, s.value);
    data_y_max_ = std::max(data_y_max_, s.value);
  }
  x_min_ = y_min_ = 0.0;
  x_max_ = y_max_ = 1.0;
  if (list.empty()) return;
  x_min_ = data_x_min_;
  x_max_ = data_x_max_ == data_x_min_ ? data_x_min_ + 1.0 : data_x_max_;
  y_min_ = data_y_min_;
  y_max_ = data_y_max_ == data_y_min_ ? data_y_min_ + 1.0 : data_y_max_;
}

void ROITracePlot::refresh_labels() {
  labels_.clear();
  labels_.reserve(grouping_.series.size());
  QStringList tooltip{QStringLiteral("颜色图例")};
  QStringList descriptions;
  for (std::size_t i = 0; i < grouping_.series.size(); ++i) {
    const auto& s = grouping_.series[i];
    labels_.push_back(roi_series_label(s.pattern_name, s.roi_name, s.channel));
    tooltip << roi_trace_color_name(i) + QStringLiteral("＝") + labels_.back() +
                   QStringLiteral("（") + roi_trace_color(i).name() + QStringLiteral("）");
    descriptions << labels_.back();
  }
  setToolTip(tooltip.join(QLatin1Char('\n')));
  setAccessibleDescription(descriptions.join(QStringLiteral("；")));
}

void ROITracePlot::refresh_summary() {
  summary_.clear();
  if (samples_->empty()) return;
  std::vector<std::string> unit_texts, source_texts;
  for (const std::string& u : units_) unit_texts.emplace_back(u.empty() ? "未标注" : u);
  for (const std::string& s : sources_) source_texts.push_back(roi_source_label(s).toStdString());
  const std::size_t distinct_units =
      std::unordered_set<std::string>(unit_texts.begin(), unit_texts.end()).size();
  summary_ = QString::number(grouping_.series.size()) + QStringLiteral(" 条曲线 · 单位：") +
             join_sorted(std::move(unit_texts));
  if (distinct_units > 1) summary_ += QStringLiteral("（混合单位，仅比较趋势）");
  summary_ += QStringLiteral(" · 来源：") + join_sorted(std::move(source_texts));
}

std::vector<std::pair<QColor, QString>> ROITracePlot::legend_entries() const {
  std::vector<std::pair<QColor, QString>> out;
  out.reserve(labels_.size());
  for (std::size_t i = 0; i < labels_.size(); ++i) out.emplace_back(roi_trace_color(i), labels_[i]);
  return out;
}

ROILegendLayout ROITracePlot::legend_layout() const {
  const QFontMetrics metrics(font());
  const std::size_t count = labels_.size();
  ROILegendLayout out;
  out.max_rows = legend_rows(count, width());
  const int available = std::max(180, width() - LEFT_MARGIN - RIGHT_MARGIN);
  const int widest_item = std::max(150, available / 2);
  int x = LEFT_MARGIN;
  int y = 31;
  int row = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int item_w =
        std::min(std::max(150, metrics.horizontalAdvance(labels_[i]) + 32), widest_item);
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

void ROITracePlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(rect(), QColor(0xff, 0xff, 0xff));

  const int w = width();
  const int h = height();
  const std::size_t series_count = grouping_.series.size();
  const int rows = legend_rows(series_count, w);
  const int top = series_count == 0 ? 18 : 18 + LEGEND_ROW_HEIGHT * rows;
  const int plot_w = std::max(1, w - LEFT_MARGIN - RIGHT_MARGIN);
  const int plot_h = std::max(1, h - top - BOTTOM_MARGIN);

  painter.setPen(QPen(QColor(0xa8, 0xb6, 0xc8), 1));
  painter.drawLine(LEFT_MARGIN, top, LEFT_MARGIN, top + plot_h);
  painter.drawLine(LEFT_MARGIN, top + plot_h, LEFT_MARGIN + plot_w, top + plot_h);

  if (samples_->empty()) {
    painter.setPen(QColor(0x6b, 0x7c, 0x93));
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("尚无 ROI 曲线数据"));
    return;
  }

  // Legend: caption, entries row by row, then the summary beside the caption.
  const QFontMetrics metrics(font());
  const QColor legend_text(0x33, 0x4e, 0x68);
  painter.setPen(legend_text);
  painter.drawText(LEFT_MARGIN, 16, QStringLiteral("颜色图例"));
  const int available = std::max(180, w - LEFT_MARGIN - RIGHT_MARGIN);
  const ROILegendLayout legend = legend_layout();
  for (std::size_t i = 0; i < legend.items.size(); ++i) {
    const ROILegendItem& item = legend.items[i];
    painter.setPen(QPen(roi_trace_color(i), 3));
    painter.drawLine(item.x, item.y - 4, item.x + 16, item.y - 4);
    painter.setPen(legend_text);
    painter.drawText(item.x + 22, item.y,
                     metrics.elidedText(labels_[i], Qt::ElideRight, item.width - 24));
  }
  const std::size_t hidden = legend.hidden;
  QString summary = summary_;
  if (hidden > 0)
    summary +=
        QStringLiteral(" · 另有 ") + QString::number(hidden) + QStringLiteral(" 项图例请悬停查看");
  painter.setPen(QColor(0x64, 0x74, 0x8b));
  painter.drawText(LEFT_MARGIN + 72, 16,
                   metrics.elidedText(summary, Qt::ElideRight, std::max(80, available - 72)));

  // Curves.
  const double x_scale = plot_w / (x_max_ - x_min_);
  const double y_scale = plot_h / (y_max_ - y_min_);
  const double bottom = top + plot_h;
  QPolygonF points;
  for (std::size_t i = 0; i < series_count; ++i) {
    const auto& members = grouping_.series[i].samples;
    if (members.size() < 2) continue;
    points.clear();
    points.reserve(static_cast<qsizetype>(std::min<std::size_t>(members.size(), 4 * plot_w + 8)));
    // The samples of one device-pixel column are drawn as their extremes (the stroke, 2 px wide,
    // covers the same pixels to within antialiasing), so a long trace costs the width of the plot
    // instead of its sample count. The first and last sample stay exact.
    auto point = [&](std::size_t k) {
      const auto& s = (*samples_)[members[k]];
      return QPointF(LEFT_MARGIN + (s.timeline_ms - x_min_) * x_scale,
                     bottom - (s.value - y_min_) * y_scale);
    };
    points << point(0);
    ColumnRun run;
    for (std::size_t k = 1; k + 1 < members.size(); ++k) {
      const QPointF p = point(k);
      const int column = static_cast<int>(std::floor(p.x()));
      if (run.count > 0 && column != run.column) run.flush(points);
      run.add(column, p);
    }
    run.flush(points);
    points << point(members.size() - 1);
    painter.setPen(QPen(roi_trace_color(i), 2));
    painter.drawPolyline(points);
  }

  // Axis labels.
  painter.setPen(QColor(0x48, 0x65, 0x81));
  auto general = [](double v) { return QString::fromStdString(support::format_value(v, ".4g")); };
  auto millis = [](double v) {
    return QString::fromStdString(support::format_value(v, ".3f")) + QStringLiteral(" ms");
  };
  painter.drawText(2, top + 12, general(y_max_));
  painter.drawText(2, top + plot_h, general(y_min_));
  painter.drawText(LEFT_MARGIN, h - 8, millis(x_min_));
  painter.drawText(LEFT_MARGIN + plot_w - 75, h - 8, millis(x_max_));
}

}  // namespace dlpc900::gui
