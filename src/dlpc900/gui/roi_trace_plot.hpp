#pragma once
// A small self-drawn line chart of recorded ROI samples: one curve per (pattern, ROI, channel)
// series, a colour legend, a one-line summary of units and sources, and axis labels.
//
// The session page's ROI table and every plot share the grouping, colours and labels below, so a
// table row and its curve always carry the same colour. Grouping and sorting happen once per
// `set_samples`; a repaint only maps the prepared series onto the widget.

#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/domain/session.hpp"
#include "dlpc900/support/chunked_list.hpp"

namespace dlpc900::gui {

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
// The samples as the plot keeps them: a list that a live view grows in chunks (its samples never
// move), or one shared vector.
using ROISamples = support::ChunkedList<domain::ROITraceSample>;

// The samples grouped by (pattern name, ROI name, channel). Series are in ascending key order
// (the three texts compared in turn, by code point); inside a series the samples are in ascending
// timeline order, equal times in recording order.
struct ROITraceSeries {
  std::string pattern_name;
  std::string roi_name;
  std::string channel;
  // Positions in the sample list. A deque: one ROI followed through a long session appends
  // without ever moving the positions it holds (a vector of a million moved them all at once).
  std::deque<std::size_t> samples;
};

struct ROITraceGrouping {
  std::vector<ROITraceSeries> series;
  // The series index of every sample, by position in the sample list (chunked: a live trace
  // appends to it at every new sample).
  support::ChunkedList<std::size_t> series_of_sample;
};

ROITraceGrouping group_roi_trace_samples(const ROISampleList& samples);
ROITraceGrouping group_roi_trace_samples(const ROISamples& samples);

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

  // Stores the samples (shared, never copied), groups them, sets the tool tip and the accessible
  // description, and schedules a repaint. A shared vector must stay as it is while the plot shows
  // it (its elements are read where they are); a list that keeps growing is given as ROISamples.
  void set_samples(std::shared_ptr<const ROISamples> samples);
  void set_samples(std::shared_ptr<const ROISampleList> samples);
  void set_samples(ROISampleList samples);
  // The shown list grown at its end: `samples` begins with the records shown so far (typically
  // the very list, appended to by its owner). Only the new records are grouped, so a growing trace
  // costs per new sample, not per sample shown.
  void append_samples(std::shared_ptr<const ROISamples> samples);
  void append_samples(std::shared_ptr<const ROISampleList> samples);

  const ROISamples& samples() const { return *samples_; }
  const ROITraceGrouping& grouping() const { return grouping_; }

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

 private:
  // Takes in the samples from `from` on: units, sources and ranges.
  void extend_ranges(std::size_t from);
  void refresh_labels();
  void refresh_summary();

  std::shared_ptr<const ROISamples> samples_;
  ROITraceGrouping grouping_;
  std::vector<QString> labels_;  // per series
  QString summary_;
  std::set<std::string> units_, sources_;
  double data_x_min_ = 0.0, data_x_max_ = 0.0, data_y_min_ = 0.0, data_y_max_ = 0.0;
  double x_min_ = 0.0, x_max_ = 1.0, y_min_ = 0.0, y_max_ = 1.0;
};

}  // namespace dlpc900::gui
