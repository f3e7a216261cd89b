// The design canvas's view: pixel truth of the rendered frame at every zoom, the overlays of the
// selection, wireframe and background views, the display of render failures, and PNGs of the
// canvas under the build folder.
#include <gtest/gtest.h>

#include <QPainter>
#include <filesystem>

#include "canvas_test_support.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/canvas_overlay.hpp"
#include "dlpc900/gui/gui_test_support.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/resample.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

// Draws a checkerboard of 40 x 30 pixel cells: odd cells are a flat 220, even ones a ramp over the
// image width that stops at 127. For w = 640 the last column gives (639 * 255 / 640) / 2 = 127, so
// the ramp stays darker than the flat cells.
Image photo(int w, int h) {
  Image img(w, h, support::ImageMode::L);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.row(y)[x] = std::uint8_t(((x / 40 + y / 30) % 2) ? 220 : (x * 255 / w) / 2);
  return img;
}

// Every shape, turned ones, a stroke, a clearing ROI, a projected photo and a live union.
struct ShowcaseFixture : CanvasFixture {
  // Starts with no ROIs at 240 % zoom, where the canvas is 1920 x 1080, the size of the DMD frame.
  // Tests address the shapes by position in the list, so new ones belong at the end.
  ShowcaseFixture() : CanvasFixture({}, 240) {
    image_path = (dir / "photo.png").string();
    // The layer holds only the path, so the file has to exist before the pattern is rendered; one
    // test deletes it later to provoke a failure.
    support::write_image(photo(640, 480), image_path, "PNG");
    pm::ProjectedImageLayer layer;
    layer.path = image_path;
    layer.x = 1100;
    layer.y = 80;
    layer.width = 640;
    layer.height = 480;
    layer.rotation_deg = 12.0;
    layer.transform_mode = "custom";
    pattern->add_image_layer(layer);
    auto& rois = pattern->rois;
    rois.push_back(circle(300, 300, 150, "disc"));
    rois.push_back(rect(500, 120, 300, 200, "box"));
    auto turned = rect(150, 600, 400, 120, "turned");
    turned->rotation_deg = 25.0;
    rois.push_back(turned);
    rois.push_back(polygon({{900, 600}, {1200, 650}, {1100, 950}, {850, 900}}, "poly"));
    auto turned_poly = polygon({{1400, 700}, {1700, 720}, {1650, 1000}}, "tri");
    turned_poly->rotation_deg = 300.0;
    rois.push_back(turned_poly);
    rois.push_back(stroke({{100, 1000}, {400, 900}, {700, 1020}}, 21, "freehand", "path"));
    auto turned_stroke = stroke({{1300, 200}, {1500, 400}}, 31, "line", "bar");
    turned_stroke->rotation_deg = 40.0;
    rois.push_back(turned_stroke);
    // The hole comes after the box in the list and lies inside it (590 to 710 within 500 to 800),
    // so it has lit pixels to clear.
    auto hole = circle(650, 220, 60, "hole");
    hole->on = false;
    rois.push_back(hole);
    rois.push_back(circle(1000, 300, 80, "a"));
    rois.push_back(circle(1080, 300, 80, "b"));
    // The operands are list positions: 8 and 9 are the circles "a" and "b", whose centres are 80
    // apart with radius 80, so they overlap. Inserting a shape before them would shift both
    // numbers.
    pattern->set_live_boolean("xor", {8, 9});
    for (auto& roi : rois) roi->validate();
    // The ROIs and the layer were put straight into the pattern, so the canvas has to be told to
    // draw again.
    canvas.refresh_pattern();
  }
  TempDir dir;
  std::string image_path;
};

// Pixels whose 7 x 7 neighbourhood is one value (3 or more pixels from any edge).
std::vector<std::uint8_t> settled(const Image& frame) {
  const int w = frame.width(), h = frame.height();
  // A summed-area table with one extra row and column of zeros, so that the recurrence and the
  // window sums need no special case at x = 0 or y = 0.
  std::vector<int> sum(std::size_t(w + 1) * std::size_t(h + 1), 0);
  auto at = [&](int x, int y) -> int& {
    return sum[std::size_t(y) * std::size_t(w + 1) + std::size_t(x)];
  };
  // Each entry counts the lit pixels above and to the left of it: the sum above plus the sum to
  // the left, less the part that both contain.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      at(x + 1, y + 1) = (frame.row(y)[x] ? 1 : 0) + at(x, y + 1) + at(x + 1, y) - at(x, y);
  std::vector<std::uint8_t> out(std::size_t(w) * std::size_t(h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The window is cut at the frame border and n shrinks with it. Pixel (0, 0) sees only 4 x 4
      // = 16 pixels and is settled when 0 or 16 of them are lit.
      const int x0 = std::max(0, x - 3), y0 = std::max(0, y - 3);
      const int x1 = std::min(w, x + 4), y1 = std::min(h, y + 4);
      const int n = (x1 - x0) * (y1 - y0);
      // Four table lookups give the lit count of the window, whatever its size.
      const int on = at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
      out[std::size_t(y) * std::size_t(w) + std::size_t(x)] = on == 0 || on == n;
    }
  return out;
}

TEST(PatternCanvasView, AtTwoHundredFortyPercentTheCanvasIsTheRasterPixelForPixel) {
  ShowcaseFixture f;
  // Makes sure the comparison below really includes a live Boolean.
  ASSERT_TRUE(f.pattern->has_live_boolean());
  ASSERT_EQ(f.canvas.size(), QSize(1920, 1080));
  const auto raster = f.pattern->to_raster(OutputOrientation::ORIGINAL);
  const Image frame = from_dmd_raster(raster);
  // At this zoom one widget pixel is one raster pixel, so whole images are compared with no
  // tolerance. Nothing is selected, so no overlay may change a pixel.
  EXPECT_EQ(grab_rgb(f.canvas), frame_as_rgb(frame));
  // The upload image is the same frame turned by 180 degrees, while the view keeps the original
  // orientation.
  EXPECT_EQ(f.canvas.get_upload_pattern(),
            apply_output_orientation(frame, OutputOrientation::ROTATE_180));
  save_screenshot(f.canvas, "canvas_showcase_240");
}

TEST(PatternCanvasView, AtOtherZoomsSettledPixelsShowTheRasterAtTheMappedPixel) {
  ShowcaseFixture f;
  const Image frame = from_dmd_raster(f.pattern->to_raster(OutputOrientation::ORIGINAL));
  const std::vector<std::uint8_t> stable = settled(frame);
  // The list covers sizes below the frame (75 to 150 %) and above it (400 %, 3200 pixels wide),
  // since 240 % is one to one.
  for (int zoom : {75, 100, 150, 400}) {
    f.canvas.set_zoom_percent(zoom);
    const QImage shown = grab_rgb(f.canvas);
    int checked = 0, wrong = 0;
    for (int v = 0; v < shown.height(); ++v)
      for (int u = 0; u < shown.width(); ++u) {
        // Uses the canvas's own mapping, so the picture and the mouse coordinates are tested
        // against each other. The result is clamped to the frame, which keeps the index into
        // stable in range.
        const pm::IntPoint p = f.canvas._widget_to_dmd(QPointF(u, v));
        // Near an edge, scaling may pick a neighbouring pixel of the other value. Only pixels with
        // 3 equal pixels on every side have one clear answer.
        if (!stable[std::size_t(p.y) * 1920 + std::size_t(p.x)]) continue;
        ++checked;
        const int expected = frame.row(int(p.y))[p.x];
        if (shown.pixel(u, v) != qRgb(expected, expected, expected)) ++wrong;
      }
    // Without this the test would pass when nearly every pixel had been skipped.
    EXPECT_GT(checked, shown.width() * shown.height() / 2) << zoom;
    EXPECT_EQ(wrong, 0) << zoom;
  }
}

TEST(PatternCanvasView, WidgetMappingIsCentreToCentreAndClamped) {
  // First and last pixel centres coincide, so the factor is 1919 / 799 and not 1920 / 800. Widget
  // x = 400 gives 400 * 1919 / 799 = 960.7, which rounds to 961; y = 225 gives 225 * 1079 / 449 =
  // 540.7, so 541.
  gui::CanvasMapping view{800, 450};
  struct Case {
    QPointF widget;
    pm::IntPoint dmd;
  };
  for (const Case& c : std::vector<Case>{{{0, 0}, {0, 0}},
                                         {{799, 449}, {1919, 1079}},
                                         {{400, 225}, {961, 541}},
                                         {{-50, 900}, {0, 1079}},
                                         {{2000, -3}, {1919, 0}}})
    EXPECT_EQ(view.to_dmd(c.widget), c.dmd) << c.widget.x() << "," << c.widget.y();
  // The way back rounds too: 960 * 799 / 1919 = 399.7 gives 400. A round trip can therefore miss
  // by a pixel, as 400 maps to 961 above.
  EXPECT_EQ(view.to_widget(960, 540), QPoint(400, 225));
  EXPECT_EQ(view.to_widget(1919, 1079), QPoint(799, 449));
  // -100 * 799 / 1919 = -41.6, rounded to -42. Overlays may start outside the widget, so this
  // direction keeps such values.
  EXPECT_EQ(view.to_widget(-100, 0), QPoint(-42, 0));  // not clamped
  EXPECT_EQ((gui::CanvasMapping{1920, 1080}.to_dmd(QPointF(1234, 567))), (pm::IntPoint{1234, 567}));
}

// The windowed overlay of a mask equals the overlay computed over the whole widget from the
// nearest resize and the 3 x 3 band.
TEST(PatternCanvasView, WindowedMaskOverlaysEqualTheWholeWidgetComputation) {
  // The first three shapes touch the frame's border or corners, where the window has to be cut;
  // the rectangle is only 3 pixels high and can shrink to almost nothing in a small widget.
  std::vector<ROIPtr> shapes = {circle(1915, 1075, 4), circle(5, 540, 5), rect(0, 0, 37, 3),
                                polygon({{100, 100}, {400, 130}, {260, 500}})};
  auto turned = stroke({{600, 300}, {900, 480}}, 25, "line");
  turned->rotation_deg = 33.0;
  shapes.push_back(turned);
  // One style for each branch below: a fill with an opaque outline, an outline alone, and a fill
  // without an outline, where band pixels are treated like the rest.
  const gui::OverlayStyle styles[] = {{0x00b7ff, 85, 0xffd400, false},
                                      {0xa970ff, 235, std::nullopt, true},
                                      {0x00ff00, 80, std::nullopt, false}};
  for (QSize widget : {QSize(200, 112), QSize(800, 450), QSize(1333, 750), QSize(3200, 1800)}) {
    for (const ROIPtr& roi : shapes) {
      const Image mask = roi->geometry_mask();
      const Image scaled =
          support::resize(mask, widget.width(), widget.height(), support::Resampling::NEAREST);
      // Reads outside the widget repeat the border pixel, so a shape that runs into the border
      // gets no outline along it.
      auto m = [&](int u, int v) {
        u = std::clamp(u, 0, widget.width() - 1);
        v = std::clamp(v, 0, widget.height() - 1);
        return scaled.row(v)[u] != 0;
      };
      const pm::Bounds b = roi->bbox();
      for (const auto& style : styles) {
        // The bounds are widened by 3 DMD pixels because the band also covers pixels just outside
        // the shape. For the rectangle at the origin they start at -3, so the renderer has to
        // accept bounds beyond the frame.
        const gui::MaskOverlay overlay = gui::render_mask_overlay(
            mask, widget, style, pm::Bounds{b[0] - 3, b[1] - 3, b[2] + 3, b[3] + 3});
        QImage full(widget, QImage::Format_ARGB32_Premultiplied);
        full.fill(Qt::transparent);
        // An empty overlay leaves the full image transparent, and the comparison still runs, so it
        // passes only if no pixel was expected to be coloured.
        if (!overlay.image.isNull()) {
          QPainter p(&full);
          // Copies the overlay's pixels as they are, alpha included, instead of blending them, so
          // they can be compared bit for bit.
          p.setCompositionMode(QPainter::CompositionMode_Source);
          p.drawImage(overlay.offset, overlay.image);
        }
        int mismatches = 0;
        for (int v = 0; v < widget.height(); ++v)
          for (int u = 0; u < widget.width(); ++u) {
            bool lo = false, hi = false;
            // A pixel belongs to the band when its 3 x 3 neighbourhood holds both mask values, so
            // the band runs along both sides of the edge.
            for (int dv = -1; dv <= 1; ++dv)
              for (int du = -1; du <= 1; ++du) (m(u + du, v + dv) ? hi : lo) = true;
            const bool band = lo && hi;
            QRgb expected = 0;
            // The image stores premultiplied colours and returns them unconverted, so the expected
            // colour has to be premultiplied as well.
            auto pre = [](QRgb c, int a) {
              return qPremultiply(qRgba(qRed(c), qGreen(c), qBlue(c), a));
            };
            if (style.outline_only) {
              if (band) expected = pre(style.fill, style.alpha);
            } else if (style.outline && band) {
              expected = pre(*style.outline, 255);
            } else if (m(u, v)) {
              expected = pre(style.fill, style.alpha);
            }
            mismatches += full.pixel(u, v) != expected;
          }
        EXPECT_EQ(mismatches, 0) << widget.width() << " " << roi->shape;
      }
    }
  }
}

// Source-over in integers, with 127 added for rounding. White under 0x00b7ff at alpha 85 becomes
// (170, 231, 255): green is (183 * 85 + 255 * 170 + 127) / 255 = 231.
QRgb blend(QRgb base, QRgb colour, int alpha) {
  auto mix = [&](int b, int c) { return (c * alpha + b * (255 - alpha) + 127) / 255; };
  return qRgb(mix(qRed(base), qRed(colour)), mix(qGreen(base), qGreen(colour)),
              mix(qBlue(base), qBlue(colour)));
}

// The small tolerance per channel allows for the painter rounding its blends differently from
// blend above.
bool near(QRgb a, QRgb b, int tolerance = 2) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

TEST(PatternCanvasView, SelectionOverlaysColourByStateAndStayOffInWireframeAndLiveBoolean) {
  auto disabled = circle(300, 300, 120, "off");
  disabled->enabled = false;
  auto clearing = circle(1500, 300, 120, "hole");
  clearing->on = false;
  CanvasFixture f({circle(700, 700, 150, "lit"), disabled, clearing, rect(1100, 600, 300, 300)},
                  240);
  // Index 0 is lit, 1 disabled, 2 clearing and 3 the rectangle. The pixels read below are the
  // shapes' centres, away from every outline.
  f.canvas.set_selected_indices({0, 1, 2, 3});
  const QImage shown = grab_rgb(f.canvas);
  EXPECT_TRUE(near(shown.pixel(700, 700), blend(qRgb(255, 255, 255), 0x00b7ff, 85)));
  EXPECT_TRUE(near(shown.pixel(300, 300), blend(qRgb(0, 0, 0), 0x98a2b3, 55)));
  // Black over black stays black at any alpha, so it is the red outline below that marks the
  // clearing ROI.
  EXPECT_TRUE(near(shown.pixel(1500, 300), blend(qRgb(0, 0, 0), 0x000000, 205)));
  // The red outline, away from the multi-selection frame along the top edge.
  EXPECT_EQ(shown.pixel(1500, 300 + 120), qRgb(0xff, 0x3b, 0x30));
  // The rectangle is enabled and on like the lit circle, yet it is expected in orange and not in
  // blue.
  EXPECT_TRUE(near(shown.pixel(1250, 750), blend(qRgb(255, 255, 255), 0xff8a00, 85)));
  save_screenshot(f.canvas, "canvas_selection_colours");

  f.canvas.set_wireframe_mode(true);
  const QImage wire = grab_rgb(f.canvas);
  EXPECT_EQ(wire.pixel(700, 700), qRgb(0x05, 0x07, 0x0a));  // no fill, no overlay
  // Wireframe reads the topmost point of the circle, since only outlines are drawn. The disabled
  // circle keeps an outline too, in gray.
  EXPECT_TRUE(near(wire.pixel(700, 700 - 150), blend(qRgb(0x05, 0x07, 0x0a), 0x00c2ff, 235)));
  EXPECT_TRUE(near(wire.pixel(300, 300 + 120), blend(qRgb(0x05, 0x07, 0x0a), 0x7d8998, 235)));
  save_screenshot(f.canvas, "canvas_wireframe");
  f.canvas.set_wireframe_mode(false);

  // The Boolean takes its operands from the selection, so that is set first. The two shapes do not
  // touch, so their union leaves both centres lit, and pure white there shows that no overlay
  // tints them.
  f.canvas.set_selected_indices({0, 3});
  f.canvas.set_live_boolean("union");
  const QImage live = grab_rgb(f.canvas);
  EXPECT_EQ(live.pixel(700, 700), qRgb(255, 255, 255));
  EXPECT_EQ(live.pixel(1250, 750), qRgb(255, 255, 255));
}

TEST(PatternCanvasView, ABackgroundImageShowsGreenShapesInsteadOfTheFrame) {
  ShowcaseFixture f;
  const std::string bg = (f.dir / "bg.png").string();
  // Half the frame's size in each direction, so the background has to be scaled up to fill the
  // view.
  Image gray(960, 540, support::ImageMode::L);
  gray.fill(128);
  support::write_image(gray, bg, "PNG");
  f.canvas.set_background_image(QString::fromStdString(bg));
  EXPECT_EQ(f.pattern->background_image_path, bg);
  const QImage shown = grab_rgb(f.canvas);
  // Inside the disc: gray at 40 % over the dark base, then green at alpha 80.
  const QRgb base = blend(qRgb(0x22, 0x22, 0x22), qRgb(128, 128, 128), 102);
  // In numbers, the base is (128 * 102 + 34 * 153 + 127) / 255 = 72 per channel, and green at
  // alpha 80 makes it about (49, 129, 49).
  EXPECT_TRUE(near(shown.pixel(300, 300), blend(base, qRgb(0, 255, 0), 80), 3));
  // The projected photo is not shown: its area is plain background.
  EXPECT_TRUE(near(shown.pixel(1500, 500), base, 3));
  save_screenshot(f.canvas, "canvas_background_view");
  // The export is unchanged.
  EXPECT_EQ(f.canvas.get_pattern(), from_dmd_raster(f.pattern->to_raster()));

  // A background that cannot be read raises nothing; the view goes back to the normal frame.
  f.canvas.set_background_image(QString::fromStdString((f.dir / "missing.png").string()));
  EXPECT_EQ(grab_rgb(f.canvas), frame_as_rgb(f.canvas.get_pattern()));
  f.canvas.set_background_image(std::nullopt);
  EXPECT_FALSE(f.pattern->background_image_path.has_value());
}

TEST(PatternCanvasView, SoloShowsDisabledROIsAloneWithoutImageLayers) {
  ShowcaseFixture f;
  f.pattern->rois[0]->enabled = false;
  // Solo acts on the selection, which is cleared again afterwards so that its overlay does not
  // tint the pixels read below.
  f.canvas.set_selected_index(0);
  EXPECT_TRUE(f.canvas.toggle_solo_selected_rois());
  f.canvas.clear_roi_selection();
  const QImage shown = grab_rgb(f.canvas);
  EXPECT_EQ(shown.pixel(300, 300), qRgb(255, 255, 255));
  EXPECT_EQ(shown.pixel(620, 220), qRgb(0, 0, 0));              // the box is not soloed
  EXPECT_EQ(shown.pixel(1450, 300), qRgb(0, 0, 0));             // nor the photo
  EXPECT_EQ(frame_value(f.canvas.get_pattern(), 300, 300), 0);  // the export omits it
  // Hit testing follows the view: the soloed ROI can be hit although it is disabled, and the box
  // cannot be hit while it is not shown.
  EXPECT_EQ(f.canvas._hit_test_all(300, 300), std::vector<int>{0});
  EXPECT_TRUE(f.canvas._hit_test_all(620, 220).empty());
  save_screenshot(f.canvas, "canvas_solo");
}

// Hidden or soloed views combine a live Boolean only when all of its operands are shown.
TEST(PatternCanvasView, FilteredViewsKeepTheLiveBooleanOnlyWithAllOperands) {
  // The first two circles cover x = 300 to 500 and 380 to 580 on their centre line. So 330 lies
  // only in circle 0 and 560 only in circle 1, and neither is lit by the intersection.
  CanvasFixture f({circle(400, 400, 100), circle(480, 400, 100), circle(1200, 400, 100)}, 240);
  f.canvas.set_selected_indices({0, 1});
  f.canvas.set_live_boolean("intersection");
  EXPECT_EQ(grab_rgb(f.canvas).pixel(330, 400), qRgb(0, 0, 0));  // outside the overlap
  f.canvas.set_selected_index(2);
  f.canvas.set_selected_rois_hidden(true);
  f.canvas.clear_roi_selection();
  EXPECT_EQ(grab_rgb(f.canvas).pixel(330, 400), qRgb(0, 0, 0));  // both operands still shown
  EXPECT_EQ(grab_rgb(f.canvas).pixel(1200, 400), qRgb(0, 0, 0));
  // Hiding one operand breaks the Boolean: circle 0 is then drawn whole, which turns 330 white,
  // while 560 stays dark with its circle hidden.
  f.canvas.set_selected_index(1);
  f.canvas.set_selected_rois_hidden(true);
  f.canvas.clear_roi_selection();
  EXPECT_EQ(grab_rgb(f.canvas).pixel(330, 400), qRgb(255, 255, 255));  // drawn plain
  EXPECT_EQ(grab_rgb(f.canvas).pixel(560, 400), qRgb(0, 0, 0));
  // The indexes come back in ascending order, although 2 was hidden before 1.
  EXPECT_EQ(f.canvas.hidden_roi_indexes(), (std::vector<int>{1, 2}));
}

struct RecordingSink : support::LogSink {
  void write(const support::LogRecord& record) override { records.push_back(record); }
  std::vector<support::LogRecord> records;
};

// A layer file that goes missing makes the display show the failure; the operations that
// changed the model still finish with their signals, and exports still raise.
TEST(PatternCanvasView, RenderFailuresShowInTheViewAndLetOperationsFinish) {
  ShowcaseFixture f;
  auto sink = std::make_shared<RecordingSink>();
  support::add_log_sink(sink);
  std::filesystem::remove(f.image_path);
  // Activating a copy of the pattern makes the canvas render again, now with the layer's file
  // gone.
  auto other = std::make_shared<Pattern>(*f.pattern);
  SignalLog log(f.canvas);
  f.canvas.set_active_pattern(other);
  EXPECT_EQ(log.order, std::vector<std::string>{"history_changed"});
  EXPECT_NE(f.canvas.render_error().toStdString().find("photo.png"), std::string::npos);
  f.canvas.set_tool("select");
  f.canvas.set_selected_index(1);
  const int copy = f.canvas.duplicate_roi(1);
  EXPECT_EQ(copy, int(other->rois.size()) - 1);
  dmd_drag(f.canvas, {650, 220}, {700, 260});
  // The two steps are the duplicate and the drag; choosing a tool and selecting a ROI record none.
  EXPECT_EQ(f.canvas.command_stack().undo_count(), 2);
  const QImage shown = grab_rgb(f.canvas);
  EXPECT_EQ(shown.pixel(5, 5), qRgb(0x22, 0x22, 0x22));
  save_screenshot(f.canvas, "canvas_render_failure");
  // The display catches the error and shows it, but an export must not hand out an incomplete
  // frame, so it throws.
  EXPECT_THROW(f.canvas.get_pattern(), OSError);
  int logged = 0;
  for (const auto& r : sink->records)
    logged += r.message.find("Pattern display could not be rendered") != std::string::npos;
  // Several renders fail during the test, one after each change, but the failure is logged once
  // only.
  EXPECT_EQ(logged, 1);
  // The logger shares ownership of the sink, which would go on recording during later tests if it
  // stayed registered.
  support::remove_log_sink(sink);
}

}  // namespace
}  // namespace dlpc900::testing
