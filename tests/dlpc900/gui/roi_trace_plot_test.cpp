// The ROI trace plot: series grouping and order, labels and summary, the legend's rows and hidden
// entries, and what the painted widget shows, checked by its pixels.
#include "dlpc900/gui/roi_trace_plot.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>

#include "gui_test_support.hpp"

namespace dlpc900::testing::roi_trace_plot_test {

using domain::ROITraceSample;

constexpr int WIDTH = 1000, HEIGHT = 300, LEFT = 52;

// Where the plot puts its curves at WIDTH x HEIGHT.
struct Frame {
  int top = 0, plot_w = 0, plot_h = 0;
  double x_min = 0, x_max = 1, y_min = 0, y_max = 1;
  QPointF point(const ROITraceSample& s) const {
    return QPointF(LEFT + (s.timeline_ms - x_min) * (plot_w / (x_max - x_min)),
                   top + plot_h - (s.value - y_min) * (plot_h / (y_max - y_min)));
  }
};

Frame frame_of(const gui::ROITracePlot& plot) {
  Frame f;
  f.top = 18 + 24 * (plot.series_count() > 3 ? 2 : 1);
  f.plot_w = WIDTH - LEFT - 18;
  f.plot_h = HEIGHT - f.top - 36;
  std::tie(f.x_min, f.x_max) = plot.x_range();
  std::tie(f.y_min, f.y_max) = plot.y_range();
  return f;
}

QImage picture_of(gui::ROITracePlot& plot) {
  plot.resize(WIDTH, HEIGHT);
  return plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// What a plot drew before it kept its picture: the axes, then every series as one polyline
// through all of its samples. Compared over the rows the curves may reach.
QImage polyline_picture(const gui::ROITracePlot& plot, const std::vector<ROITraceSample>& samples) {
  const Frame f = frame_of(plot);
  QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(QPen(QColor(0xa8, 0xb6, 0xc8), 1));
  painter.drawLine(LEFT, f.top, LEFT, f.top + f.plot_h);
  painter.drawLine(LEFT, f.top + f.plot_h, LEFT + f.plot_w, f.top + f.plot_h);
  for (std::size_t i = 0; i < plot.series_count(); ++i) {
    const auto members = plot.series(i).samples;
    if (members.size() < 2) continue;
    QPolygonF points;
    for (std::size_t m : members) points << f.point(samples[m]);
    painter.setPen(QPen(gui::roi_trace_color(i), 2));
    painter.drawPolyline(points);
  }
  painter.end();
  return image.convertToFormat(QImage::Format_RGB32);
}

// The region the curves may draw on.
QRect curve_band(const gui::ROITracePlot& plot) {
  const Frame f = frame_of(plot);
  return QRect(LEFT - 2, f.top - 2, WIDTH - LEFT + 2, f.plot_h + 5);
}

// Pixels of `a` and `b` that differ inside `region`.
int differing_pixels(const QImage& a, const QImage& b, const QRect& region) {
  int out = 0;
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x) out += a.pixel(x, y) != b.pixel(x, y);
  return out;
}

// Rows of column x painted at least as much as `coverage` by a curve of `color` over white.
std::set<int> painted_rows(const QImage& image, int x, QColor color, double coverage, int top,
                           int bottom) {
  std::set<int> out;
  for (int y = top; y <= bottom; ++y) {
    const QColor c = image.pixelColor(x, y);
    // How far the pixel moved from white towards the colour, by its most moved channel.
    double moved = 0.0;
    for (const auto& [have, full] :
         {std::pair{c.red(), color.red()}, {c.green(), color.green()}, {c.blue(), color.blue()}})
      if (full < 250) moved = std::max(moved, (255.0 - have) / (255.0 - full));
    if (moved >= coverage) out.insert(y);
  }
  return out;
}

bool within_one_row(const std::set<int>& rows, const std::set<int>& of) {
  return std::all_of(rows.begin(), rows.end(),
                     [&](int y) { return of.count(y) || of.count(y - 1) || of.count(y + 1); });
}

// Seeded series: `series` curves, `per_series` samples each, spread over `span_ms` in order with
// random gaps, values a random walk.
std::vector<ROITraceSample> random_series(std::mt19937& rng, int series, int per_series,
                                          double min_gap_ms, double span_ms) {
  std::vector<ROITraceSample> out;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int s = 0; s < series; ++s) {
    double t = unit(rng) * min_gap_ms, v = unit(rng) * 10.0;
    for (int k = 0; k < per_series && t <= span_ms; ++k) {
      ROITraceSample sample;
      sample.pattern_name = "P";
      sample.roi_name = "r" + std::to_string(s);
      sample.timeline_ms = t;
      sample.value = v;
      out.push_back(sample);
      t += min_gap_ms * (1.0 + 2.0 * unit(rng));
      v += (unit(rng) - 0.5) * 6.0;
    }
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

}  // namespace dlpc900::testing::roi_trace_plot_test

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
  ROITracePlot plot;
  plot.set_samples(samples);
  const gui::ROITraceGrouping g = plot.grouping();
  ASSERT_EQ(g.series.size(), 4u);
  EXPECT_EQ(g.series[0].pattern_name, "B");
  EXPECT_EQ(g.series[1].pattern_name, "a");
  EXPECT_EQ(g.series[1].channel, "");
  EXPECT_EQ(g.series[2].channel, "ch");
  EXPECT_EQ(g.series[3].pattern_name, "é");
  EXPECT_EQ(g.series[1].samples, (std::deque<std::size_t>{3, 0, 4}));
  EXPECT_EQ(g.series_of_sample, (std::vector<std::size_t>{1, 3, 0, 1, 1, 2}));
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

// Seeded pictures against the polyline through every sample: where no pixel column holds two
// samples of a series the picture is the polyline's, pixel for pixel; where columns hold many, each
// column shows the curve's envelope there (what the polyline covers, to within a row).
TEST_F(GuiTest, CurvesAreTheirPolylineOrTheirEnvelope) {
  using namespace roi_trace_plot_test;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    // Sparse: 930 columns over 1,000 ms, samples at least 1.5 columns apart.
    {
      const auto samples = random_series(rng, 1 + static_cast<int>(seed % 5), 300, 1.6, 1000.0);
      gui::ROITracePlot plot;
      plot.set_samples(samples);
      const QImage image = picture_of(plot);
      EXPECT_EQ(differing_pixels(image, polyline_picture(plot, samples), curve_band(plot)), 0)
          << "seed " << seed;
      if (seed == 1) save_screenshot(plot, "roi_trace_plot_sparse");
    }
    // Dense: one curve of 20,000 samples over 930 columns.
    {
      auto samples = random_series(rng, 1, 20'000, 0.05, 1'500.0);
      for (ROITraceSample& s : samples) s.value += 8.0 * std::sin(s.timeline_ms / 90.0);
      gui::ROITracePlot plot;
      plot.set_samples(samples);
      const QImage image = picture_of(plot);
      const QImage reference = polyline_picture(plot, samples);
      if (seed == 1) save_screenshot(plot, "roi_trace_plot_dense");
      const Frame f = frame_of(plot);
      const QColor color = gui::roi_trace_color(0);
      int checked = 0;
      for (int x = LEFT + 3; x < LEFT + f.plot_w - 3; ++x) {
        const int top = f.top + 2, bottom = f.top + f.plot_h - 2;  // clear of the bottom axis
        const auto drawn = painted_rows(image, x, color, 0.7, top, bottom);
        const auto covered = painted_rows(reference, x, color, 0.7, top, bottom);
        EXPECT_TRUE(within_one_row(drawn, painted_rows(reference, x, color, 0.2, top, bottom)))
            << "seed " << seed << ", column " << x << ": drawn beyond the polyline";
        EXPECT_TRUE(within_one_row(covered, painted_rows(image, x, color, 0.2, top, bottom)))
            << "seed " << seed << ", column " << x << ": the polyline's rows left out";
        checked += !covered.empty();
      }
      EXPECT_GT(checked, f.plot_w / 2);
    }
  }
}

// The kept picture is the picture drawn afresh: samples taken in one after another (inside the
// drawn ranges, so that the axes stay where they are) redraw only the columns they touch, and the
// result equals a plot given all of them at once; a curve that gets two samples in one column
// changes its style, and the whole picture is drawn again.
TEST_F(GuiTest, APictureKeptAndExtendedIsThePictureDrawnAfresh) {
  using namespace roi_trace_plot_test;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    std::vector<ROITraceSample> all = random_series(rng, 5, 400, seed % 2 ? 0.02 : 2.0, 900.0);
    // The ranges first: two samples that span every time and value the steps will add.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.timeline_ms < b.timeline_ms; });
    auto shown = std::make_shared<gui::ROISampleList>();
    auto extreme = [&](double t, double v) {
      ROITraceSample s = all.front();
      s.timeline_ms = t;
      s.value = v;
      shown->push_back(s);
    };
    extreme(-1.0, -40.0);
    extreme(1000.0, 40.0);
    gui::ROITracePlot kept;
    kept.set_samples(shown);
    picture_of(kept);
    std::size_t next = 0;
    for (int step = 0; step < 25 && next < all.size(); ++step) {
      for (std::size_t n = 1 + rng() % 40; n > 0 && next < all.size(); --n)
        shown->push_back(all[next++]);
      if (step % 5 == 4 && !shown->empty()) {
        // Now and then one out of order.
        ROITraceSample late = all[rng() % next];
        late.value += 1.0;
        shown->push_back(late);
      }
      kept.append_samples(shown);
      const QImage image = picture_of(kept);
      gui::ROITracePlot fresh;
      fresh.set_samples(std::make_shared<const gui::ROISampleList>(*shown));
      EXPECT_EQ(differing_pixels(image, picture_of(fresh), QRect(0, 0, WIDTH, HEIGHT)), 0)
          << "seed " << seed << ", step " << step;
    }
  }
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
