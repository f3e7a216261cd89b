/*
 * Draws a pulse train as a step outline over one cycle and turns mouse clicks into pulse indices.
 * Painting and hit testing walk the pulses the same way: a running cursor adds each pulse's delay
 * to get its start and its width to get its end. Both map time to pixels with the same margin and
 * plot width, so a change to one mapping must be made in the other too. Setters only store the
 * value and schedule a repaint.
 */
#include "dlpc900/gui/waveform_preview.hpp"

#include <QLineF>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <vector>

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace {

const QColor BACKGROUND(0x07, 0x11, 0x1f);
const QColor AXES(0x64, 0x74, 0x8b);
const QColor EMPTY_TEXT(0x94, 0xa3, 0xb8);
const QColor TRACE(0x22, 0xd3, 0xee);
const QColor SELECTION(245, 158, 11, 90);
const QColor LABELS(0xcb, 0xd5, 0xe1);

// Appends the step outline's corners, merging runs that fall into one device-pixel column into
// that column's extremes: at 10,000 pulses on a thousand pixels, the pen would otherwise stroke
// tens of thousands of overlapping sub-pixel segments for the same picture.
class ColumnMerger {
 public:
  // Keeps a reference, so the polygon must outlive the merger. The last column reaches it only
  // through a final flush().
  explicit ColumnMerger(QPolygonF& out) : out_(out) {}
  // Expects corners in order of x; a corner in a new column first writes out the finished one.
  void add(const QPointF& p) {
    const double column = std::floor(p.x());
    if (count_ > 0 && column != column_) flush();
    if (count_ == 0) {
      column_ = column;
      first_ = p;
      top_ = bottom_ = p.y();
    }
    top_ = std::min(top_, p.y());
    bottom_ = std::max(bottom_, p.y());
    last_ = p;
    ++count_;
  }
  // Writes at most four points per column. Corners (10.1, 200), (10.1, 50), (10.4, 50), (10.4,
  // 200) give the first point, the extremes at y 50 and 200, then the last point, so the line
  // enters and leaves the column where the outline does.
  void flush() {
    if (count_ == 0) return;
    out_ << first_;
    if (count_ > 2) out_ << QPointF(first_.x(), top_) << QPointF(first_.x(), bottom_);
    if (count_ > 1) out_ << last_;
    count_ = 0;
  }

 private:
  QPolygonF& out_;
  double column_ = 0.0;
  QPointF first_;
  QPointF last_;
  double top_ = 0.0;
  double bottom_ = 0.0;
  int count_ = 0;
};

}  // namespace

WaveformPreview::WaveformPreview(QWidget* parent) : QWidget(parent) { setMinimumHeight(190); }

void WaveformPreview::set_waveform(std::optional<domain::AdvancedWaveform> waveform) {
  waveform_ = std::move(waveform);
  update();
}

// The index is not checked; one that matches no pulse, such as -1, simply draws no highlight.
void WaveformPreview::set_selected_pulse(int index) {
  selected_ = index;
  update();
}

// At least 1, so a widget narrower than its margins cannot cause a division by zero in pulse_at().
double WaveformPreview::plot_width() const { return std::max(1, width() - 2 * MARGIN); }
double WaveformPreview::plot_height() const { return std::max(1, height() - 2 * MARGIN); }

// Returns -1 outside the plot or in a gap. With pulses at 100 to 150 and 250 to 300 μs, a 300 μs
// cycle and a 600 pixel plot, 240 pixels past the margin is 120 μs and hits pulse 0, while 400
// pixels is 200 μs and hits nothing.
int WaveformPreview::pulse_at(double x) const {
  if (!waveform_) return -1;
  const std::int64_t cycle = waveform_->cycle_us();
  const double w = plot_width();
  if (cycle <= 0 || x < MARGIN || x > MARGIN + w) return -1;
  const double t = (x - MARGIN) / w * static_cast<double>(cycle);
  std::int64_t cursor = 0;
  for (size_t i = 0; i < waveform_->pulses.size(); ++i) {
    const domain::WaveformPulse& pulse = waveform_->pulses[i];
    const std::int64_t start = cursor + pulse.delay_before_us;
    const std::int64_t end = start + pulse.width_us;
    // Both ends count, so where two pulses touch, the shared instant belongs to the earlier one.
    if (static_cast<double>(start) <= t && t <= static_cast<double>(end))
      return static_cast<int>(i);
    if (static_cast<double>(start) > t) break;
    cursor = end;
  }
  return -1;
}

void WaveformPreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), BACKGROUND);

  const std::int64_t cycle = waveform_ ? waveform_->cycle_us() : 0;
  // Also covers a missing waveform; the code below dereferences it and divides by the cycle.
  if (cycle <= 0) {
    painter.setPen(EMPTY_TEXT);
    painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("尚无波形"));
    return;
  }

  const double w = plot_width();
  const double h = plot_height();
  const double left = MARGIN;
  const double baseline = MARGIN + h;
  const double scale_x = w / static_cast<double>(cycle);
  auto x_of = [&](std::int64_t t) { return left + scale_x * static_cast<double>(t); };
  // Widget y grows downwards, so 100% lies at the top margin and 0% on the baseline.
  auto y_of = [&](double amplitude) { return baseline - h * amplitude / 100.0; };

  painter.setPen(QPen(AXES, 1));
  painter.drawLine(QPointF(left, baseline), QPointF(left + w, baseline));
  painter.drawLine(QPointF(left, MARGIN), QPointF(left, baseline));

  const auto& pulses = waveform_->pulses;
  QPolygonF path;
  path.reserve(static_cast<qsizetype>(std::min<size_t>(1 + 4 * pulses.size(), 8 * width() + 8)));
  ColumnMerger merger(path);
  // Gives the flat line up to the first pulse; later gaps arise by joining one pulse's last corner
  // to the next one's first.
  merger.add(QPointF(left, baseline));
  std::int64_t cursor = 0;
  for (size_t i = 0; i < pulses.size(); ++i) {
    const domain::WaveformPulse& pulse = pulses[i];
    const std::int64_t start = cursor + pulse.delay_before_us;
    const std::int64_t end = start + pulse.width_us;
    const double x0 = x_of(start);
    const double x1 = x_of(end);
    const double top = y_of(pulse.amplitude_percent);
    for (const QPointF& corner :
         {QPointF(x0, baseline), QPointF(x0, top), QPointF(x1, top), QPointF(x1, baseline)})
      merger.add(corner);
    if (static_cast<int>(i) == selected_) {
      // The minimum width keeps short pulses visible: 1 μs of a 10,000 μs cycle on 800 pixels
      // would be 0.08 pixels wide.
      const QRectF band(x0, top, std::max(2.0, x1 - x0), std::max(1.0, baseline - top));
      painter.fillRect(band, SELECTION);
    }
    cursor = end;
  }
  merger.flush();
  // As separate segments: the stroker outlines one polyline as a whole, which with thousands of
  // overlapping steps costs over a hundred times more; square caps close the corners.
  std::vector<QLineF> segments;
  segments.reserve(static_cast<size_t>(path.size()));
  for (qsizetype i = 1; i < path.size(); ++i) segments.emplace_back(path[i - 1], path[i]);
  painter.setPen(QPen(TRACE, 2, Qt::SolidLine, Qt::SquareCap));
  painter.drawLines(segments.data(), static_cast<int>(segments.size()));

  painter.setPen(LABELS);
  const int text_height = painter.fontMetrics().height();
  painter.drawText(QPointF(4, MARGIN + text_height / 2.0), QStringLiteral("100%"));
  painter.drawText(QPointF(4, baseline), QStringLiteral("0%"));
  painter.drawText(QPointF(left, baseline + text_height + 4),
                   QStringLiteral("0 μs    周期 %1 μs")
                       .arg(QString::fromStdString(support::format_value(cycle, ","))));
}

// Only reports the hit; the highlight moves when set_selected_pulse() is called.
void WaveformPreview::mousePressEvent(QMouseEvent* event) {
  const int index = pulse_at(event->position().x());
  if (index >= 0) emit pulse_selected(index);
  event->accept();
}

}  // namespace dlpc900::gui
