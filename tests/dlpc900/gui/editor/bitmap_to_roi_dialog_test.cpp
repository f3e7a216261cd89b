// The bitmap-to-ROI dialog (analysis on request, list, preview colours, ticking, acceptance, the
// click-armed wheel rule) and the page's conversion as one undo step in both output modes.
#include "dlpc900/gui/editor/bitmap_to_roi_dialog.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QWheelEvent>

#include "dlpc900/support/pyformat.hpp"
#include "editor_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::BitmapToROIDialog;
using gui::PromptKind;

// An "L" DMD frame with `count` white 5 x 10 blocks on a row, the first at (10, 20).
Image blocks_frame(int count) {
  // Both corners passed to fill_rect are lit, so a block covers columns 10 to 14 and rows 20 to
  // 29, which is 5 x 10 = 50 px. Block i starts at x = 10 + 40 * i, leaving 35 dark columns before
  // the next one, so each block is a region of its own.
  Image frame(1920, 1080, support::ImageMode::L);
  for (int i = 0; i < count; ++i) support::fill_rect(frame, 10 + 40 * i, 20, 14 + 40 * i, 29, 255);
  return frame;
}

// Walks one dialog through successive states. Each part relies on the fields and ticks left by the
// part before, so the order of the steps matters.
TEST_F(GuiTest, AnalysisListsRegionsAndOnlyTheButtonReRunsIt) {
  BitmapToROIDialog dialog(blocks_frame(6), 128, false, "cells");
  dialog.resize(1180, 760);
  dialog.show();
  flush();
  ASSERT_EQ(dialog.region_list->count(), 6);
  // The range gives inclusive corners: 14 - 10 + 1 = 5 columns by 29 - 20 + 1 = 10 rows.
  EXPECT_EQ(dialog.region_list->item(0)->text(),
            "Cell 001  |  面积 50 px  |  范围 (10,20)–(14,29)");
  EXPECT_EQ(dialog.summary_label->text(), "检出 6，保留 6，过滤 0");
  EXPECT_TRUE(dialog.ok_btn->isEnabled());
  EXPECT_EQ(dialog.max_area_spin->text(), "不限");

  // Regions 1..5 take the five palette colours, region 6 the first again; the fill is half
  // transparent over the frame dimmed to a third (white reads 85).
  auto centre = [&](int i) { return dialog.preview_frame().pixelColor(12 + 40 * i, 25); };
  // Index 5 wraps round the palette, since 5 % 5 = 0.
  EXPECT_EQ(centre(5), centre(0));
  for (int i = 1; i < 5; ++i) EXPECT_NE(centre(i), centre(0)) << i;
  // An even blend with gray 85 falls below 85 in red and rises above it in blue only if the first
  // palette colour is itself low in red and high in blue.
  EXPECT_LT(centre(0).red(), 85);
  EXPECT_GT(centre(0).blue(), 85);

  // A field change alone changes neither the list nor what the caller receives.
  dialog.threshold_spin->setValue(255);
  // The selection comes from the last analysis that ran, made at threshold 128, not from the value
  // now in the field.
  EXPECT_EQ(dialog.selected_components().size(), 6u);
  QTest::mouseClick(dialog.analyze_btn, Qt::LeftButton);
  EXPECT_EQ(dialog.region_list->count(), 6);  // 255 is still >= 255

  // A maximum below the minimum fails with the model's text and keeps the previous result.
  dialog.min_area_spin->setValue(60);
  // Each block has 50 px, but the limits 60 and 30 contradict each other, so the analysis is
  // refused instead of returning an empty list.
  dialog.max_area_spin->setValue(30);
  {
    // The warning is raised while the click is being handled, so its answer has to be queued
    // first.
    ScriptedPrompts prompts;
    prompts.answer(PromptKind::WARNING, "位图分析失败");
    QTest::mouseClick(dialog.analyze_btn, Qt::LeftButton);
  }
  EXPECT_EQ(dialog.region_list->count(), 6);

  QTest::mouseClick(dialog.select_none_btn, Qt::LeftButton);
  EXPECT_FALSE(dialog.ok_btn->isEnabled());
  EXPECT_TRUE(dialog.selected_components().empty());
  // Row 2 holds region 3: numbers count from one and stay with the region whatever else is ticked.
  dialog.region_list->item(2)->setCheckState(Qt::Checked);
  EXPECT_TRUE(dialog.ok_btn->isEnabled());
  ASSERT_EQ(dialog.selected_components().size(), 1u);
  EXPECT_EQ(dialog.selected_components()[0].number, 3);
  EXPECT_EQ(dialog.preview_frame().pixelColor(12, 25), QColor(85, 85, 85));  // unticked: no fill

  dialog.prefix_edit->setText("   ");
  EXPECT_EQ(dialog.name_prefix(), "Cell");
  // The configuration is read from the fields as they stand, so it carries the maximum of 30 from
  // the refused analysis.
  const auto config = dialog.extraction_config();
  EXPECT_EQ(config.threshold, 255);
  EXPECT_EQ(config.max_area, std::optional<std::int64_t>(30));
}

TEST_F(GuiTest, BitmapToRoiDialogPreviewShowsNumberedRegions) {
  Image frame(1920, 1080, support::ImageMode::L);
  // Centres are 250 px apart and the radius is 90, so the discs never touch. Their value of 200
  // passes the threshold of 128, giving seven regions.
  for (int i = 0; i < 7; ++i) support::fill_disc(frame, 200 + 250 * i, 300 + 60 * (i % 3), 90, 200);
  BitmapToROIDialog dialog(frame, 128, false, "cells.png");
  dialog.resize(1180, 760);
  dialog.show();
  flush();
  dialog.region_list->item(3)->setCheckState(Qt::Unchecked);
  save_screenshot(dialog, "bitmap_to_roi_dialog");
  EXPECT_EQ(dialog.selected_components().size(), 6u);
}

TEST_F(GuiTest, EmptyFramesAndFailedFirstAnalysesLeaveOkDisabled) {
  // The summary is already filled without the dialog being shown, because the first analysis runs
  // during construction.
  BitmapToROIDialog empty(Image(1920, 1080, support::ImageMode::L));
  EXPECT_EQ(empty.summary_label->text(), "检出 0，保留 0，过滤 0");
  EXPECT_FALSE(empty.ok_btn->isEnabled());
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, "尚未选择区域");
  // A disabled button ignores clicks. Enabling it by force reaches the check made on acceptance,
  // which must refuse an empty selection by itself.
  empty.ok_btn->setEnabled(true);
  QTest::mouseClick(empty.ok_btn, Qt::LeftButton);
  EXPECT_EQ(empty.result(), QDialog::Rejected);
}

// A resize shrinks the picture already drawn again; it must show the current ticks at the new
// size, exactly as drawing it anew would.
TEST_F(GuiTest, ResizingShowsTheCurrentPreviewAtTheNewSize) {
  BitmapToROIDialog dialog(blocks_frame(6));
  dialog.resize(1180, 760);
  dialog.show();
  flush();
  dialog.region_list->item(1)->setCheckState(Qt::Unchecked);
  // A deep copy, so that later redraws cannot alter the reference picture.
  const QImage drawn = dialog.preview_frame().copy();
  QSize previous;
  for (QSize size : {QSize(980, 680), QSize(1700, 1000)}) {
    dialog.resize(size);
    flush();
    // The picture is fitted into the label less 8 px in each direction.
    const QSize room(dialog.preview_label->width() - 8, dialog.preview_label->height() - 8);
    const QImage shown =
        dialog.preview_label->pixmap().toImage().convertToFormat(QImage::Format_RGB32);
    // A default QSize is invalid, so the first round passes here anyway; the second proves that
    // the picture followed the resize.
    EXPECT_NE(shown.size(), previous);
    EXPECT_EQ(shown, drawn.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    previous = shown.size();
  }
  EXPECT_EQ(dialog.preview_frame(), drawn);
  dialog.region_list->item(1)->setCheckState(Qt::Checked);
  EXPECT_NE(dialog.preview_frame(), drawn);
}

TEST_F(GuiTest, AFailedFirstAnalysisLeavesTheDialogEmptyUntilOneSucceeds) {
  // 5,000 separate 5 x 5 blocks: more regions than the analysis may keep.
  Image frame(1920, 1080, support::ImageMode::L);
  // With 96 blocks to a row, the last one (i = 4999) falls in row 52 at x = 140, y = 1040, still
  // inside the 1080 lines.
  for (int i = 0; i < 5000; ++i) {
    const int x = (i % 96) * 20, y = (i / 96) * 20;
    support::fill_rect(frame, x, y, x + 4, y + 4, 255);
  }
  ScriptedPrompts prompts;
  // Has to be queued before the dialog exists, since constructing it already runs the analysis
  // that fails.
  prompts.answer(PromptKind::WARNING, "位图分析失败");
  BitmapToROIDialog dialog(frame);
  dialog.resize(1180, 760);
  dialog.show();
  flush();
  // One record only: resizing and showing the dialog do not repeat the failed analysis.
  ASSERT_EQ(prompts.records().size(), 1u);
  EXPECT_TRUE(prompts.records()[0].text.startsWith("筛选后仍有 5000 个区域"));
  EXPECT_EQ(dialog.summary_label->text(), "尚未分析");
  EXPECT_EQ(dialog.region_list->count(), 0);
  EXPECT_FALSE(dialog.ok_btn->isEnabled());
  EXPECT_TRUE(dialog.selected_components().empty());

  dialog.invert_check->setChecked(true);  // the dark background, holes filled: one region
  QTest::mouseClick(dialog.analyze_btn, Qt::LeftButton);
  EXPECT_EQ(dialog.region_list->count(), 1);
  EXPECT_TRUE(dialog.ok_btn->isEnabled());
}

TEST_F(GuiTest, ClickArmedFieldsTakeTheWheelOnlyAfterAPress) {
  BitmapToROIDialog dialog(blocks_frame(1));
  dialog.show();
  flush();
  gui::_ClickArmedSpinBox* box = dialog.opening_spin;
  // Sends one wheel notch (120 units) straight to the box.
  auto wheel = [&] {
    QWheelEvent event(QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(box, &event);
  };
  box->setFocus();
  wheel();
  EXPECT_EQ(box->value(), 0);  // focused but not armed
  // The click must not step the value itself, as the check below expects exactly the one step from
  // the wheel.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(box->armed());
  wheel();
  EXPECT_EQ(box->value(), 1);
  dialog.closing_spin->setFocus();
  flush();
  EXPECT_FALSE(box->armed());
}

// The page is held by pointer so that it is built in SetUp, after the base class has been set up
// and the image file written.
class BitmapConversionTest : public GuiTest {
 protected:
  // A page whose one layer is a 1920 x 1080 binary image of ten blocks.
  void SetUp() override {
    GuiTest::SetUp();
    const std::string path = (dir / "blocks.png").string();
    support::write_image(blocks_frame(10), path);
    f = std::make_unique<EditorFixture>();
    ASSERT_EQ(f->editor.import_pattern_images({QString::fromStdString(path)}), 1);
  }
  void convert(const QString& mode) {
    ScriptedPrompts prompts;
    prompts.run_dialog("位图自动转 ROI", [mode](QDialog& d) {
      auto& dialog = dynamic_cast<BitmapToROIDialog&>(d);
      // Regions start out ticked, so they are all cleared before the three wanted rows are set.
      QTest::mouseClick(dialog.select_none_btn, Qt::LeftButton);
      for (int row : {1, 4, 8}) dialog.region_list->item(row)->setCheckState(Qt::Checked);
      dialog.output_combo->setCurrentIndex(dialog.output_combo->findData(mode));
      QTest::mouseClick(dialog.ok_btn, Qt::LeftButton);
      return dialog.result();
    });
    // Opens the dialog; the function queued above then runs inside this click.
    QTest::mouseClick(f->editor.bitmap_to_roi_btn, Qt::LeftButton);
  }
  TempDir dir;
  std::unique_ptr<EditorFixture> f;
};

TEST_F(BitmapConversionTest, SeparateRegionsBecomeNumberedMaskRoisInOneUndoStep) {
  convert("separate");
  pm::Pattern& p = f->pattern();
  ASSERT_EQ(p.rois.size(), 3u);
  // Rows 1, 4 and 8 hold regions 2, 5 and 9. The ROIs are named afresh from 001, while the
  // parameters keep the original number.
  const int numbers[] = {2, 5, 9};
  for (int i = 0; i < 3; ++i) {
    const ROI& roi = *p.rois[std::size_t(i)];
    EXPECT_EQ(roi.name, support::format("Cell %03d", i + 1));
    EXPECT_EQ(roi.shape, "mask");
    EXPECT_EQ(roi.param_map().at("bitmap_component_number").as_int(), numbers[i]);
    EXPECT_EQ(roi.param_map().at("bitmap_component_area").as_int(), 50);
    // Region 5, for example, starts at 10 + 40 * 4 = 170.
    EXPECT_EQ(roi.param_map().at("x").as_int(), 10 + 40 * (numbers[i] - 1));
  }
  EXPECT_FALSE(p.image_layers.at(0).visible);
  EXPECT_EQ(f->editor.roi_list->currentRow(), 2);
  EXPECT_EQ(f->editor.source_status_label->text(),
            "已从位图提取 3 个精确像素掩膜 ROI；源文件未修改，可通过撤销恢复转换前状态。");
  // Adding three ROIs and hiding the layer count as a single step, and the import in SetUp has
  // left none on this stack.
  EXPECT_EQ(f->canvas().command_stack().undo_count(), 1);
  ASSERT_TRUE(f->canvas().undo());
  EXPECT_TRUE(p.rois.empty());
  EXPECT_TRUE(p.image_layers.at(0).visible);
}

TEST_F(BitmapConversionTest, MergedRegionsBecomeOneGroupRoi) {
  convert("merged");
  pm::Pattern& p = f->pattern();
  ASSERT_EQ(p.rois.size(), 1u);
  const ROI& roi = *p.rois[0];
  EXPECT_EQ(roi.name, "Cell Group");
  EXPECT_EQ(roi.param_map().at("bitmap_component_count").as_int(), 3);
  EXPECT_EQ(roi.param_map().at("bitmap_component_area").as_int(), 150);
  EXPECT_EQ(roi.param_map().at("bitmap_source_layer").as_text(), "blocks");
  // Three blocks of 50 px: the mask leaves the gaps between them dark.
  EXPECT_EQ(lit(roi.geometry_mask()), 150);
  ASSERT_TRUE(f->canvas().undo());
  EXPECT_TRUE(p.image_layers.at(0).visible);
}

}  // namespace
}  // namespace dlpc900::testing
