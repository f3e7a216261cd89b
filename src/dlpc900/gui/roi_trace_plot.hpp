#pragma once
// A small self-drawn line chart of recorded ROI samples: one curve per (pattern, ROI, channel)
// series, a colour legend, a one-line summary of units and sources, and axis labels.
//
// The session page's ROI table and every plot share the grouping, colours and labels below, so a
// table row and its curve always carry the same colour.
//
// A plot follows sessions of millions of samples, so what it costs is bounded by its size on
// screen, not by the samples:
//   - it keeps per series only the samples' times and values, in time order, with the value
//     range of every block of 64 (and 4,096 and 262,144) of them;
//   - a curve is drawn through every sample while no device-pixel column holds two samples of its
//     series (the same picture as a polyline through all of them); otherwise the curve is drawn as
//     its envelope, column by column: the range of the samples in the column and of the line
//     joining it to its neighbours, widened by the pen;
//   - the picture is kept: new samples redraw only the columns from the first one they touch, and
//     a new text of the x axis only its label. The whole picture is drawn again when the mapping of
//     the axes moved by half a device pixel or more since it was drawn (so what is shown never
//     strays further than that from a fresh drawing), and when the legend, the size or the style
//     of a curve changes.

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dlpc900/domain/session.hpp"

class QFontMetrics;
class QPainter;
class QRect;

namespace dlpc900::gui {

namespace trace_detail {
struct Canvas;
}

inline constexpr std::size_t ROI_TRACE_COLOR_COUNT = 10;
// "#2563eb", ...: the series colours, used by series index modulo 10.
extern const std::array<const char*, ROI_TRACE_COLOR_COUNT> ROI_TRACE_COLORS;
// "蓝色", ...: the colour names of the legend tool tip (UTF-8).
extern const std::array<const char*, ROI_TRACE_COLOR_COUNT> ROI_TRACE_COLOR_NAMES;

// The colour and colour name of the series with this index.
QColor roi_trace_color(std::size_t series_index);
QString roi_trace_color_name(std::size_t series_index);

// "图案：<pattern> / ROI：<roi>" (each "—" when empty), then " / 通道：<channel>" when there is
// one.
QString roi_series_label(const std::string& pattern_name, const std::string& roi_name,
                         const std::string& channel);
// How a raw sample source reads for the operator ("camera_measured" -> "相机实测", ...; empty ->
// "未标注"; any other text unchanged).
QString roi_source_label(const std::string& source);

using ROISampleList = std::vector<domain::ROITraceSample>;
// The samples a plot shows: a recorder's (packed) or a list of whole records, shared.
using ROISamples = domain::ROISampleView;

// The samples grouped by (pattern name, ROI name, channel). Series are in ascending key order
// (the three texts compared in turn, by code point); inside a series the samples are in ascending
// timeline order, equal times in recording order.
struct ROITraceSeries {
  std::string pattern_name;
  std::string roi_name;
  std::string channel;
  // Positions in the sample list. A deque: one ROI followed through a long session appends
  // without ever moving the positions it holds.
  std::deque<std::size_t> samples;
};

struct ROITraceGrouping {
  std::vector<ROITraceSeries> series;
  // The series index of every sample, by position in the sample list.
  std::vector<std::size_t> series_of_sample;
};

// Where the legend entries go at one widget width: one item per shown entry, in drawing order,
// with the text baseline `y`; the entries that did not fit the allowed rows are only counted.
struct ROILegendItem {
  int x = 0, y = 0, width = 0;
};
struct ROILegendLayout {
  int max_rows = 1;
  std::vector<ROILegendItem> items;
  std::size_t hidden = 0;
};

class ROITracePlot : public QWidget {
  Q_OBJECT

 public:
  explicit ROITracePlot(QWidget* parent = nullptr);
  ~ROITracePlot() override;

  // Takes in the samples (shared, never copied: the plot keeps their times and values per
  // series), sets the tool tip and the accessible description, and schedules a repaint.
  void set_samples(ROISamples samples);
  void set_samples(std::shared_ptr<const ROISampleList> samples);
  void set_samples(ROISampleList samples);
  // The shown list grown at its end: `samples` begins with the samples shown so far. Only the new
  // samples are taken in, so a growing trace costs per new sample, not per sample shown.
  void append_samples(ROISamples samples);
  void append_samples(std::shared_ptr<const ROISampleList> samples);

  const ROISamples& samples() const { return samples_; }
  // The series in drawing order (ascending key); `series` copies the positions of its samples.
  std::size_t series_count() const { return order_.size(); }
  ROITraceSeries series(std::size_t index) const;
  // The drawing-order index of the series that sample `i` belongs to.
  std::size_t series_index_of_sample(std::size_t i) const { return rank_[curve_of_sample_[i]]; }
  // Every series and the series index of every sample, copied (for inspection).
  ROITraceGrouping grouping() const;

  // (colour, series label) per series, in drawing order.
  std::vector<std::pair<QColor, QString>> legend_entries() const;
  // Empty without samples; else "<n> 条曲线 · 单位：<units> · 来源：<sources>".
  QString curve_summary() const { return summary_; }

  // The legend at the widget's current width and font.
  ROILegendLayout legend_layout() const;
  // The plotted ranges, widened to one unit when all values are equal.
  std::pair<double, double> x_range() const { return {x_min_, x_max_}; }
  std::pair<double, double> y_range() const { return {y_min_, y_max_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Curve;
  struct Mapping;

  void clear_data();
  // Takes in the samples from position `from` on.
  void take_in(std::size_t from);
  std::uint32_t curve_for(std::size_t sample);
  void update_ranges();
  void refresh_labels();
  void refresh_summary();
  // The label of the series with this drawing-order index.
  QString label(std::size_t index) const;
  // Where everything goes at the widget's size with the current ranges.
  Mapping mapping_now() const;
  // Asks for the repaint of what the samples taken in since the last paint changed.
  void schedule_repaint(bool summary_changed);

  // Brings the kept picture up to date with the samples; then a paint copies from it.
  void bring_picture_up_to_date();
  void draw_all();
  // Draws the device columns from `from` on again (curves and axes).
  void draw_columns_from(int from);
  void draw_axes(QPainter& painter, const Mapping& m) const;
  void draw_x_max_label(QPainter& painter, const Mapping& m);
  QRect x_max_label_rect(const Mapping& m, const QFontMetrics& metrics) const;
  // The curves in drawing order, over the device columns [from, to).
  void draw_curves(const Mapping& m, int from, int to);
  void draw_polyline(QPainter& painter, const Curve& curve, const Mapping& m, int from) const;
  void draw_envelope(const Curve& curve, std::size_t index, const Mapping& m,
                     const trace_detail::Canvas& canvas, int from, int to);
  bool is_dense(const Curve& curve, const Mapping& m) const;

  ROISamples samples_;
  std::vector<std::unique_ptr<Curve>> curves_;  // in order of first appearance
  std::vector<std::uint32_t> order_;            // curve numbers in drawing order
  std::vector<std::uint32_t> rank_;             // drawing-order index by curve number
  domain::RecordList<std::uint32_t> curve_of_sample_;
  // Curve numbers by (pattern, ROI, channel); the keys view the curves' own texts.
  struct KeyViewHash {
    std::size_t operator()(const std::array<std::string_view, 3>& k) const;
  };
  std::unordered_map<std::array<std::string_view, 3>, std::uint32_t, KeyViewHash> curve_numbers_;
  std::vector<std::uint32_t> curve_of_key_;  // by key number of a keyed list (UINT32_MAX: none)
  QString summary_;
  std::set<std::string, std::less<>> units_, sources_;
  double data_x_min_ = 0.0, data_x_max_ = 0.0, data_y_min_ = 0.0, data_y_max_ = 0.0;
  double x_min_ = 0.0, x_max_ = 1.0, y_min_ = 0.0, y_max_ = 1.0;

  // The kept picture and what it was drawn with.
  QImage picture_;
  std::unique_ptr<Mapping> drawn_;  // null: to be drawn whole
  QString drawn_x_max_label_;
  int redraw_from_ = -1;  // device column to draw again from; -1: none
  bool x_label_stale_ = false;
  // Scratch of the envelope drawing: per device column, the covered range; the band the curves
  // draw on, column by column.
  std::vector<float> span_lo_, span_hi_;
  std::vector<QRgb> band_;
};

}  // namespace dlpc900::gui
