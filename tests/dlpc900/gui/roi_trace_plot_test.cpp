// The ROI trace plot: series grouping and order, labels and summary, the legend's rows and hidden
// entries, and what the painted widget shows, checked by its pixels.
#include "dlpc900/gui/roi_trace_plot.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <deque>

#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::ROITraceSample;
using gui::ROITracePlot;

ROITraceSample sample(std::string pattern, std::string roi, double t, double v,
                      std::string channel = "", std::string unit = "ΔF/F0",
                      std::string source = "camera_measured") {
  ROITraceSample s;
  s.pattern_name = std::move(pattern);
  s.roi_name = std::move(roi);
  s.timeline_ms = t;
  s.value = v;
  s.channel = std::move(channel);
  s.unit = std::move(unit);
  s.source = std::move(source);
  return s;
}

// `count` series "r00", "r01", ... each a flat line at its own index, over t = 0..100.
std::vector<ROITraceSample> flat_series(int count, int points = 3) {
  std::vector<ROITraceSample> out;
  for (int p = 0; p < points; ++p)
    for (int i = 0; i < count; ++i) {
      char roi[8];
      std::snprintf(roi, sizeof roi, "r%02d", i);
      out.push_back(sample("P", roi, 100.0 * p / (points - 1), i));
    }
  return out;
}

QImage grab(ROITracePlot& plot, int width, int height) {
  plot.resize(width, height);
  return plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Rows of column x whose pixel is exactly `color`.
std::vector<int> rows_of_color(const QImage& image, int x, QColor color) {
  std::vector<int> out;
  for (int y = 0; y < image.height(); ++y)
    if (image.pixelColor(x, y) == color) out.push_back(y);
  return out;
}

bool is_white(const QImage& image, int x, int y) {
  return image.pixelColor(x, y) == QColor(255, 255, 255);
}

TEST(ROITraceLabels, SourceAndSeriesLabelsReadAsTheOperatorExpects) {
  const std::pair<const char*, const char*> sources[] = {
      {"planned_stimulus_grayscale", "计划刺激灰度"},
      {"planned_calibrated_irradiance", "计划标定辐照度"},
      {"camera_measured", "相机实测"},
      {"camera_measured:GCaMP", "相机实测（GCaMP）"},
      {"camera_measured:", "相机实测（未分通道）"},
      {"daq_ai0", "daq_ai0"},
      {"", "未标注"},
  };
  for (const auto& [raw, shown] : sources)
    EXPECT_EQ(gui::roi_source_label(raw), QString::fromUtf8(shown)) << raw;

  EXPECT_EQ(gui::roi_series_label("P1", "细胞 3", ""), QStringLiteral("图案：P1 / ROI：细胞 3"));
  EXPECT_EQ(gui::roi_series_label("", "", "red"), QStringLiteral("图案：— / ROI：— / 通道：red"));
}

TEST(ROITraceGrouping, SeriesGoInCodePointOrderAndSamplesInStableTimeOrder) {
  // "B" < "a" < "é" by code point; equal times keep their recording order.
  const std::vector<ROITraceSample> samples = {
      sample("a", "x", 5, 1), sample("é", "x", 0, 2), sample("B", "x", 9, 3),
      sample("a", "x", 1, 4), sample("a", "x", 5, 5), sample("a", "x", 5, 6, "ch"),
  };
  const gui::ROITraceGrouping g = gui::group_roi_trace_samples(samples);
  ASSERT_EQ(g.series.size(), 4u);
  EXPECT_EQ(g.series[0].pattern_name, "B");
  EXPECT_EQ(g.series[1].pattern_name, "a");
  EXPECT_EQ(g.series[1].channel, "");
  EXPECT_EQ(g.series[2].channel, "ch");
  EXPECT_EQ(g.series[3].pattern_name, "é");
  EXPECT_EQ(g.series[1].samples, (std::deque<std::size_t>{3, 0, 4}));
  EXPECT_EQ(g.series_of_sample.to_vector(), (std::vector<std::size_t>{1, 3, 0, 1, 1, 2}));
}

TEST_F(GuiTest, SummaryToolTipAndRangesDescribeTheSamples) {
  ROITracePlot plot;
  EXPECT_EQ(plot.curve_summary(), QString());
  EXPECT_EQ(plot.minimumHeight(), 230);

  plot.set_samples({sample("P", "a", 3, 7, "", "ΔF/F0", "camera_measured:"),
                    sample("P", "b", 3, 7, "", "%", "planned_stimulus_grayscale"),
                    sample("P", "c", 3, 7, "", "", "planned_stimulus_grayscale")});
  EXPECT_EQ(plot.curve_summary(),
            QStringLiteral("3 条曲线 · 单位：%、ΔF/F0、未标注（混合单位，仅比较趋势） · "
                           "来源：相机实测（未分通道）、计划刺激灰度"));
  EXPECT_EQ(plot.toolTip(), QStringLiteral("颜色图例\n蓝色＝图案：P / ROI：a（#2563eb）\n"
                                           "绿色＝图案：P / ROI：b（#16a34a）\n"
                                           "红色＝图案：P / ROI：c（#dc2626）"));
  EXPECT_EQ(plot.accessibleDescription(),
            QStringLiteral("图案：P / ROI：a；图案：P / ROI：b；图案：P / ROI：c"));
  // All samples at one time and value: both ranges widen to one unit.
  EXPECT_EQ(plot.x_range(), std::make_pair(3.0, 4.0));
  EXPECT_EQ(plot.y_range(), std::make_pair(7.0, 8.0));

  plot.set_samples({sample("P", "a", 0, 1, "", "%"), sample("P", "a", 10, 2, "", "%")});
  EXPECT_EQ(plot.curve_summary(), QStringLiteral("1 条曲线 · 单位：% · 来源：相机实测"));
}

TEST_F(GuiTest, ElevenSeriesWrapTheColoursAndTheLegendHidesWhatDoesNotFit) {
  ROITracePlot plot;
  plot.set_samples(flat_series(11));
  const auto entries = plot.legend_entries();
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries[9].first, QColor("#ea580c"));
  EXPECT_EQ(entries[10].first, QColor("#2563eb"));
  EXPECT_EQ(entries[10].second, QStringLiteral("图案：P / ROI：r10"));
  EXPECT_TRUE(plot.toolTip().endsWith(QStringLiteral("蓝色＝图案：P / ROI：r10（#2563eb）")));

  // 1,000 px: 930 px hold six items of 150 px per row, so two rows hold all eleven.
  plot.resize(1000, 300);
  gui::ROILegendLayout legend = plot.legend_layout();
  EXPECT_EQ(legend.max_rows, 2);
  EXPECT_EQ(legend.items.size(), 11u);
  EXPECT_EQ(legend.hidden, 0u);
  EXPECT_EQ(legend.items[6].x, 52);
  EXPECT_EQ(legend.items[6].y, 55);
  // 700 px: four per row, so three entries are hidden.
  plot.resize(700, 300);
  legend = plot.legend_layout();
  EXPECT_EQ(legend.items.size(), 8u);
  EXPECT_EQ(legend.hidden, 3u);
  EXPECT_EQ(legend.items[4].x, 52);
  EXPECT_EQ(legend.items[4].y, 55);
  // The tool tip still lists every series.
  EXPECT_EQ(plot.toolTip().count(QLatin1Char('\n')), 11);

  // Items never grow past half the available width, however long the label.
  plot.resize(1000, 300);
  plot.set_samples({sample(std::string(200, 'P'), "a", 0, 0), sample("Q", "b", 0, 0)});
  legend = plot.legend_layout();
  EXPECT_EQ(legend.items[0].width, (1000 - 52 - 18) / 2);
  EXPECT_EQ(legend.hidden, 0u);
}

TEST_F(GuiTest, TheEmptyPlotShowsAxesAndItsNotice) {
  ROITracePlot plot;
  const QImage image = grab(plot, 900, 300);
  save_screenshot(plot, "roi_trace_plot_empty");
  EXPECT_TRUE(is_white(image, 5, 5));
  EXPECT_TRUE(is_white(image, 890, 290));
  // Axes: the left one from y = 18 to the plot's bottom (300 - 36), the bottom one along it.
  const QColor axis("#a8b6c8");
  int left_axis = 0, bottom_axis = 0;
  for (int y = 20; y < 260; ++y)
    left_axis += image.pixelColor(51, y) != QColor(Qt::white) ||
                 image.pixelColor(52, y) != QColor(Qt::white);
  for (int x = 60; x < 870; ++x)
    bottom_axis += image.pixelColor(x, 263) != QColor(Qt::white) ||
                   image.pixelColor(x, 264) != QColor(Qt::white);
  EXPECT_GE(left_axis, 230);
  EXPECT_GE(bottom_axis, 800);
  EXPECT_TRUE(is_white(image, 52, 10));
  // No legend row, but the notice around the centre.
  for (int x = 52; x < 880; ++x) EXPECT_TRUE(is_white(image, x, 12)) << x;
  int notice = 0;
  for (int y = 135; y < 165; ++y)
    for (int x = 380; x < 520; ++x) notice += !is_white(image, x, y);
  EXPECT_GT(notice, 50);
}

TEST_F(GuiTest, CurvesAreDrawnInTheirSeriesColours) {
  ROITracePlot plot;
  // Three flat lines at 0, 1 and 2 (one legend row at 1,000 px).
  plot.set_samples(flat_series(3));
  QImage image = grab(plot, 1000, 300);
  const int top = 18 + 24;
  const int bottom = 300 - 36;
  const int mid = 500;
  const auto blue = rows_of_color(image, mid, QColor("#2563eb"));
  const auto green = rows_of_color(image, mid, QColor("#16a34a"));
  const auto red = rows_of_color(image, mid, QColor("#dc2626"));
  ASSERT_FALSE(blue.empty());
  ASSERT_FALSE(green.empty());
  ASSERT_FALSE(red.empty());
  EXPECT_NEAR(blue.front(), bottom, 2);
  EXPECT_NEAR(green.front(), (top + bottom) / 2, 2);
  EXPECT_NEAR(red.front(), top, 2);
  // One legend row: the left axis reaches up to y = 42.
  EXPECT_FALSE(is_white(image, 52, 50) && is_white(image, 51, 50));

  // Four series at the same width take two legend rows, which move the plot down to y = 66.
  plot.set_samples(flat_series(4));
  image = grab(plot, 1000, 300);
  EXPECT_TRUE(is_white(image, 52, 60) && is_white(image, 51, 60));
  EXPECT_NEAR(rows_of_color(image, mid, QColor("#9333ea")).front(), 18 + 48, 2);
  // Three series below 800 px also take two rows.
  plot.set_samples(flat_series(3));
  image = grab(plot, 700, 300);
  EXPECT_TRUE(is_white(image, 52, 60) && is_white(image, 51, 60));
  EXPECT_NEAR(rows_of_color(image, 350, QColor("#dc2626")).front(), 18 + 48, 2);

  // The eleventh series is blue again: blue appears at the bottom (r00) and at the top (r10).
  plot.set_samples(flat_series(11));
  image = grab(plot, 1000, 300);
  const auto blues = rows_of_color(image, mid, QColor("#2563eb"));
  ASSERT_FALSE(blues.empty());
  EXPECT_NEAR(blues.front(), 66, 2);
  EXPECT_NEAR(blues.back(), bottom, 2);
}

TEST_F(GuiTest, ATwelveSeriesPlotWithChineseLabels) {
  std::vector<ROITraceSample> samples;
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k <= 40; ++k) {
      const double t = k * 25.0;
      samples.push_back(sample("刺激图案", "细胞 " + std::to_string(i + 1), t,
                               i + 0.8 * std::sin(t / 120.0 + i), i % 3 == 0 ? "GCaMP" : "",
                               "ΔF/F0", i % 2 ? "camera_measured:GCaMP" : "camera_measured"));
    }
  ROITracePlot plot;
  plot.set_samples(std::move(samples));
  plot.resize(1100, 360);
  const auto legend = plot.legend_layout();
  EXPECT_EQ(legend.items.size() + legend.hidden, 12u);
  save_screenshot(plot, "roi_trace_plot_twelve_series");
}

}  // namespace
}  // namespace dlpc900::testing
