// The pixel editor: its packed history entries, the display kept in step per change, strokes,
// the component tool, selections and Boolean edits, the dialog's wiring and result, and the
// page's hand-off as one undo step.
#include "dlpc900/gui/editor/bitmap_pixel_editor.hpp"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <random>

#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "editor_test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::testing::bitmap_pixel_editor_test {
namespace {

using gui::BitmapPixelCanvas;
using gui::BitmapPixelEditorDialog;
using gui::PackedBitmap;
using gui::PromptKind;

Image blank(int w, int h) { return Image(w, h, support::ImageMode::Bit1); }

QPoint widget_of(const BitmapPixelCanvas& c, int x, int y) {
  // The centre of the widget area that maps to source pixel (x, y).
  const double sx = double(c.width()) / c.image().width(),
               sy = double(c.height()) / c.image().height();
  return QPoint(int((x + 0.5) * sx), int((y + 0.5) * sy));
}

void stroke(BitmapPixelCanvas& c, std::pair<int, int> from, std::pair<int, int> to,
            Qt::MouseButton button = Qt::LeftButton) {
  QTest::mousePress(&c, button, {}, widget_of(c, from.first, from.second));
  QMouseEvent move(QEvent::MouseMove, widget_of(c, to.first, to.second),
                   c.mapToGlobal(widget_of(c, to.first, to.second)), Qt::NoButton, button,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(&c, &move);
  QTest::mouseRelease(&c, button, {}, widget_of(c, to.first, to.second));
}

TEST(PixelEditHistory, PackedEntriesRestoreEveryPixelExactly) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {9, 17}, {64, 64}, {333, 71}}) {
    for (double density : {0.0, 0.02, 0.5, 1.0}) {
      Image image = blank(w, h);
      std::bernoulli_distribution on(density);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.row(y)[x] = on(rng) ? 255 : 0;
      Image restored = blank(w, h);
      PackedBitmap::pack(image).unpack_into(restored);
      EXPECT_EQ(restored, image) << w << "x" << h << " density " << density;
    }
  }
  // A large uniform edit costs a small fraction of its one-byte-per-pixel size.
  EXPECT_LT(PackedBitmap::pack(blank(4000, 3000)).bytes(), 20000u);
}

TEST_F(GuiTest, PixelCanvasSizeAndPointerMapping) {
  struct Case {
    int w, h, widget_w, widget_h;
  };
  for (const Case& c :
       {Case{4000, 3000, 720, 540}, Case{100, 50, 160, 120}, Case{1920, 1080, 900, 506}}) {
    BitmapPixelCanvas canvas(blank(c.w, c.h));
    EXPECT_EQ(canvas.size(), QSize(c.widget_w, c.widget_h)) << c.w << "x" << c.h;
    EXPECT_EQ(canvas.map_to_source({0, 0}), QPoint(0, 0));
    EXPECT_EQ(canvas.map_to_source({double(c.widget_w) + 5, double(c.widget_h) + 5}),
              QPoint(c.w - 1, c.h - 1));
  }
  BitmapPixelCanvas small(blank(100, 50));
  EXPECT_EQ(small.map_to_source({80, 60}), QPoint(50, 25));
  EXPECT_THROW(BitmapPixelCanvas(blank(8193, 4096)), ValueError);
  EXPECT_THROW(small.set_tool("spray"), ValueError);
  EXPECT_THROW(small.set_brush_width(512), ValueError);
}

TEST_F(GuiTest, StrokesPaintEraseAndMaskWithEitherButton) {
  BitmapPixelCanvas c(blank(200, 100));
  c.show();
  c.set_brush_width(5);
  stroke(c, {10, 10}, {60, 10}, Qt::RightButton);  // paint paints with the right button too
  EXPECT_EQ(c.image().row(10)[30], 255);
  EXPECT_EQ(c.image().row(12)[30], 255);
  EXPECT_EQ(c.image().row(13)[30], 0);
  EXPECT_TRUE(c.can_undo());

  // Painting over white changes nothing and records nothing.
  stroke(c, {20, 10}, {50, 10});
  EXPECT_EQ(c.undo_count(), 1u);

  c.set_tool("mask");
  stroke(c, {10, 50}, {90, 50});
  const auto selected = c.selected_pixel_count();
  EXPECT_GT(selected, 0);
  stroke(c, {10, 50}, {40, 50}, Qt::RightButton);  // the right button removes from the selection
  EXPECT_LT(c.selected_pixel_count(), selected);
  EXPECT_EQ(c.undo_count(), 1u);  // mask strokes are not history

  c.set_tool("erase");
  stroke(c, {10, 10}, {60, 10}, Qt::RightButton);
  EXPECT_EQ(c.image().row(10)[30], 0);
  EXPECT_EQ(c.undo_count(), 2u);
  // The display changed only where strokes went, yet equals a full conversion.
  EXPECT_EQ(c.display_image(), c.render_display_full());
}

TEST_F(GuiTest, HistoryKeepsTheNewestHundredStepsAndRestoresExactly) {
  BitmapPixelCanvas c(blank(300, 120));
  c.set_brush_width(1);
  std::vector<Image> states{c.current_image()};
  for (int i = 0; i < 101; ++i) {
    c.draw_segment({i, 10}, {i, 100});  // stand-in for one stroke: set_image records it
    Image next = c.current_image();
    c.set_image(states.back(), false);
    c.set_image(next);
    states.push_back(next);
  }
  EXPECT_EQ(c.undo_count(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.undo());
  EXPECT_FALSE(c.undo());
  EXPECT_EQ(c.image(), states[1]);
  ASSERT_TRUE(c.redo());
  EXPECT_EQ(c.image(), states[2]);
  EXPECT_EQ(c.display_image(), c.render_display_full());
}

TEST_F(GuiTest, ComponentSelectionBooleanAndContourEdits) {
  Image image = blank(60, 40);
  support::fill_rect(image, 20, 0, 20, 39, 255);  // a wall splits the off pixels
  image.row(5)[21] = 0;
  BitmapPixelCanvas c(image);
  c.show();
  c.set_tool("component");
  std::vector<std::int64_t> counts;
  QObject::connect(&c, &BitmapPixelCanvas::selection_changed,
                   [&](std::int64_t n) { counts.push_back(n); });
  QTest::mouseClick(&c, Qt::LeftButton, {}, widget_of(c, 5, 5));
  EXPECT_EQ(counts, std::vector<std::int64_t>{20 * 40});  // the left region only
  QTest::mouseClick(&c, Qt::RightButton, {}, widget_of(c, 40, 5));
  EXPECT_EQ(counts.size(), 1u);

  EXPECT_THROW(BitmapPixelCanvas(blank(4, 4)).apply_boolean("union"), ValueError);
  c.apply_boolean("union");
  EXPECT_EQ(c.image().row(39)[0], 255);
  ASSERT_TRUE(c.undo());

  // XOR with the whole image selected inverts it.
  BitmapPixelCanvas inverted(image);
  inverted.set_tool("component");
  inverted.select_connected_component({0, 0});
  inverted.apply_boolean("xor");
  EXPECT_EQ(inverted.image().row(0)[0], 255);
  EXPECT_EQ(inverted.image().row(0)[20], 255);  // outside the selection: unchanged

  // A selected filled disc keeps only its one-pixel rim; outside stays as it was.
  Image disc = blank(50, 50);
  support::fill_disc(disc, 25, 25, 10, 255);
  disc.row(0)[0] = 255;
  BitmapPixelCanvas rim(disc);
  rim.select_connected_component({25, 25});
  rim.extract_selection_contour();
  EXPECT_EQ(rim.image().row(25)[25], 0);
  EXPECT_EQ(rim.image().row(25)[15], 255);
  EXPECT_EQ(rim.image().row(0)[0], 255);
}

TEST_F(GuiTest, PixelEditorDialogStartsFromTheStoredMasksAndYieldsMinimalMasks) {
  Image source(40, 20, support::ImageMode::L);
  support::fill_rect(source, 0, 0, 19, 19, 200);
  Image both = blank(40, 20);
  both.row(5)[30] = 255;
  const auto mask = pm::_encode_bitmap_edit_mask(both);
  ASSERT_TRUE(mask);
  // The same pixel painted and erased: erase wins, so it starts off.
  BitmapPixelEditorDialog dialog(source, 128, false, support::Value(*mask), support::Value(*mask));
  EXPECT_EQ(dialog.canvas->image().row(5)[30], 0);
  EXPECT_EQ(dialog.canvas->image().row(5)[5], 255);
  // Unchanged edits yield no masks at all, which clears the stored ones.
  auto [paint, erase] = dialog.pixel_edit_masks();
  EXPECT_FALSE(paint);
  EXPECT_FALSE(erase);
  EXPECT_FALSE(dialog.undo_btn->isEnabled());
  EXPECT_EQ(dialog.cursor_label->text(), "源图像 40×20；坐标 —");

  QTest::mouseClick(dialog.clear_black_btn, Qt::LeftButton);
  EXPECT_TRUE(dialog.undo_btn->isEnabled());
  std::tie(paint, erase) = dialog.pixel_edit_masks();
  EXPECT_FALSE(paint);
  ASSERT_TRUE(erase);
  EXPECT_EQ(erase->at("w").as_int(), 20);
  QTest::mouseClick(dialog.undo_btn, Qt::LeftButton);
  EXPECT_EQ(dialog.canvas->image().row(5)[5], 255);
  EXPECT_TRUE(dialog.redo_btn->isEnabled());
  QTest::mouseClick(dialog.redo_btn, Qt::LeftButton);
  EXPECT_EQ(dialog.canvas->image().row(5)[5], 0);

  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, "位图布尔编辑");
  prompts.answer(PromptKind::INFORMATION, "自动轮廓提取");
  QTest::mouseClick(dialog.boolean_buttons[0], Qt::LeftButton);
  QTest::mouseClick(dialog.contour_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records()[0].text, "请先绘制局部遮罩或选择连通域");

  Image wider = blank(41, 20);
  wider.row(0)[0] = 255;
  const support::Value bad(*pm::_encode_bitmap_edit_mask(wider));
  EXPECT_THROW(BitmapPixelEditorDialog(source, 128, false, bad, support::Value()), ValueError);
}

// The dialog works the source into its base and the base into the canvas in place, and keeps the
// base packed: the start image, the result and "恢复导入时图像" must still be exactly the
// thresholded source (inverted when asked) with the stored overrides.
TEST_F(GuiTest, PixelEditorStartsFromTheThresholdedSourceAndItsStoredOverrides) {
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> value(0, 255);
  std::bernoulli_distribution sparse(0.1);
  for (auto [w, h] : {std::pair{1, 1}, {37, 23}, {250, 61}}) {
    for (bool invert : {false, true}) {
      Image source(w, h, support::ImageMode::L), paint = blank(w, h), erase = blank(w, h);
      for (std::size_t i = 0; i < source.size_bytes(); ++i) {
        source.data()[i] = std::uint8_t(value(rng));
        paint.data()[i] = sparse(rng) ? 255 : 0;
        erase.data()[i] = sparse(rng) ? 255 : 0;
      }
      const int threshold = value(rng);
      Image base = blank(w, h), start = blank(w, h);
      for (std::size_t i = 0; i < source.size_bytes(); ++i) {
        const int v = invert ? 255 - source.data()[i] : source.data()[i];
        base.data()[i] = v >= threshold ? 255 : 0;
        start.data()[i] = erase.data()[i] ? 0 : paint.data()[i] ? 255 : base.data()[i];
      }
      auto stored = [](const Image& mask) {
        const auto map = pm::_encode_bitmap_edit_mask(mask);
        return map ? support::Value(*map) : support::Value();
      };
      BitmapPixelEditorDialog dialog(source, threshold, invert, stored(paint), stored(erase));
      const std::string at = std::to_string(w) + "x" + std::to_string(h);
      EXPECT_EQ(dialog.canvas->image(), start) << at;
      auto decoded = [](const std::optional<support::Map>& map) {
        return map ? pm::_bitmap_edit_mask_from_params(support::Value(*map)) : std::nullopt;
      };
      auto [p, e] = dialog.pixel_edit_masks();
      EXPECT_EQ(pm::_apply_bitmap_edit_masks(base, decoded(p), decoded(e)), start) << at;
      QTest::mouseClick(dialog.restore_btn, Qt::LeftButton);
      EXPECT_EQ(dialog.canvas->image(), base) << at;
      std::tie(p, e) = dialog.pixel_edit_masks();
      EXPECT_FALSE(p || e) << at;
    }
  }
}

TEST_F(GuiTest, EachComponentClickReplacesTheSelection) {
  Image image = blank(60, 40);
  support::fill_rect(image, 20, 0, 20, 39, 255);  // a wall between two off regions
  BitmapPixelCanvas c(image);
  EXPECT_EQ(c.selection_mask(), blank(60, 40));  // nothing selected before the first click
  EXPECT_EQ(c.selected_pixel_count(), 0);
  c.set_tool("component");
  c.show();
  std::vector<std::int64_t> counts;
  QObject::connect(&c, &BitmapPixelCanvas::selection_changed,
                   [&](std::int64_t n) { counts.push_back(n); });
  QTest::mouseClick(&c, Qt::LeftButton, {}, widget_of(c, 5, 5));
  QTest::mouseClick(&c, Qt::LeftButton, {}, widget_of(c, 40, 5));
  EXPECT_EQ(counts, (std::vector<std::int64_t>{20 * 40, 39 * 40}));
  const Image selection = c.selection_mask();
  EXPECT_EQ(selection.row(5)[5], 0);  // the first region left the selection
  EXPECT_EQ(selection.row(39)[59], 255);
  EXPECT_EQ(c.display_image(), c.render_display_full());
  QTest::mouseClick(&c, Qt::LeftButton, {}, widget_of(c, 20, 7));  // the wall itself
  EXPECT_EQ(counts.back(), 40);
}

TEST_F(GuiTest, SelectionStatusCountsWithThousandsSeparators) {
  // 127 x 9721 = 1,234,567 pixels, all off: one component covers them all.
  BitmapPixelEditorDialog dialog(Image(127, 9721, support::ImageMode::L), 128, false,
                                 support::Value(), support::Value());
  dialog.canvas->select_connected_component({0, 0});
  EXPECT_EQ(dialog.selection_label->text(), "局部遮罩：1,234,567 像素");
  dialog.canvas->clear_selection();
  EXPECT_EQ(dialog.selection_label->text(), "局部遮罩：未选择");
}

TEST_F(GuiTest, PixelEditOnThePageIsOneUndoStepAndFeedsTheUpload) {
  TempDir dir;
  EditorFixture f;
  Image source(400, 300, support::ImageMode::L);
  support::fill_rect(source, 0, 0, 199, 299, 255);
  const std::string path = (dir / "cells.png").string();
  support::write_image(source, path);
  ASSERT_EQ(f.editor.import_pattern_images({QString::fromStdString(path)}), 1);
  ScriptedPrompts prompts;
  prompts.run_dialog("位图像素编辑（非破坏性）", [](QDialog& d) {
    auto& dialog = dynamic_cast<BitmapPixelEditorDialog&>(d);
    dialog.canvas->select_connected_component({300, 150});         // the right, off half
    QTest::mouseClick(dialog.boolean_buttons[0], Qt::LeftButton);  // fill it white
    save_screenshot(dialog, "bitmap_pixel_editor");
    return int(QDialog::Accepted);
  });
  QTest::mouseClick(f.editor.edit_source_pixels_btn, Qt::LeftButton);
  pm::Pattern& p = f.pattern();
  EXPECT_FALSE(p.source_pixel_paint_mask.is_null());
  EXPECT_TRUE(p.source_pixel_erase_mask.is_null());
  EXPECT_EQ(f.canvas().command_stack().undo_count(), 1);
  EXPECT_TRUE(f.editor.source_layer_list->item(0)->text().endsWith("[像素编辑]"));
  EXPECT_TRUE(f.editor.reset_source_pixels_btn->isEnabled());
  {
    EditorSignals s(f.editor);
    f.editor.upload_btn->setEnabled(true);
    QTest::mouseClick(f.editor.upload_btn, Qt::LeftButton);
    ASSERT_EQ(s.uploads.size(), 1u);
    const auto expected = p.to_raster(f.editor.get_output_orientation().toStdString());
    EXPECT_EQ(std::vector<std::uint8_t>(s.uploads[0].begin(), s.uploads[0].end()), expected);
  }
  ASSERT_TRUE(f.canvas().undo());
  EXPECT_TRUE(p.source_pixel_paint_mask.is_null());
}

}  // namespace
}  // namespace dlpc900::testing::bitmap_pixel_editor_test
