// The pattern page's projected image layers on a real shown page: importing one and several
// files, adding and managing layers, the transform fields and presets as undo steps, the
// summaries, an image file that disappears, and the upload raster after layer changes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "dlpc900/pattern_model/layer_render.hpp"
#include "editor_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PromptKind;

// An "L" image of `w` x `h`: a left-to-right ramp between `low` and `high`, or flat at `low`.
Image gray_image(int w, int h, int low, int high) {
  Image image(w, h, support::ImageMode::L);
  // The division is done last and in integers, so the first column is exactly `low` and the last
  // exactly `high`. In a 64-pixel ramp from 0 to 255, column 31 gets 7905 / 63 = 125 and column 32
  // gets 8160 / 63 = 129. The std::max keeps a one-pixel-wide image from dividing by zero.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.row(y)[x] = std::uint8_t(low + (high - low) * x / std::max(1, w - 1));
  return image;
}

// `name` may hold a subfolder, as in "more/a.png"; the caller creates that folder first. The full
// path comes back in the form the editor's import calls take.
QString write_png(const TempDir& dir, const std::string& name, const Image& image) {
  const auto path = dir / name;
  support::write_image(image, path.string());
  return QString::fromStdString(path.string());
}

// QByteArray holds plain char, which may be signed. Copying into uint8_t turns a 0xFF byte into
// 255, so the result compares equal to what to_raster returns.
std::vector<std::uint8_t> raster_bytes(const QByteArray& raster) {
  return {raster.begin(), raster.end()};
}

TEST_F(GuiTest, ImportedImagesGetThresholdResamplingAndFittedPlacement) {
  TempDir dir;
  struct Case {
    const char* name;
    Image image;
    std::int64_t threshold;
    const char* resampling;
    pm::SourceRect rect;
  };
  // The expected rectangles scale the image by the smaller of 1920 / width and 1080 / height, then
  // centre it. For 4000 x 3000 that is 0.36, giving 1440 x 1080 at x = (1920 - 1440) / 2 = 240.
  // The threshold of the 10 to 50 ramp is its midpoint, 30. The all-black image expects 1 rather
  // than 0, because a gray equal to the threshold comes out white.
  const Case cases[] = {
      {"binary.png",
       gray_image(64, 36, 0, 255).threshold(128).convert(support::ImageMode::L),
       128,
       "nearest",
       {0, 0, 1920, 1080}},
      {"ramp.png", gray_image(4000, 3000, 10, 50), 30, "lanczos", {240, 0, 1440, 1080}},
      {"tall.png", gray_image(1000, 2000, 0, 0), 1, "nearest", {690, 0, 540, 1080}},
      {"flat.png", gray_image(20, 20, 200, 200), 200, "lanczos", {420, 0, 1080, 1080}},
  };
  // One editor serves all the cases, so each import also has to overwrite the threshold,
  // resampling and placement left by the case before it.
  EditorFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f.editor.import_pattern_images({write_png(dir, c.name, c.image)}), 1);
    const pm::Pattern& p = f.pattern();
    EXPECT_EQ(p.source_threshold, c.threshold);
    EXPECT_EQ(p.source_resampling, c.resampling);
    EXPECT_EQ(p.source_transform_mode, "fit");
    EXPECT_EQ(p.resolved_source_rect(), c.rect);
  }
  // One file replaced the active pattern's image each time; the page shows the last one.
  EXPECT_EQ(f.editor.get_pattern_names(), QStringList{"Pattern 1"});
  EXPECT_EQ(f.editor.source_name_label->text(), "flat.png (20×20)");
  EXPECT_TRUE(f.editor.threshold_spin->isEnabled());
  EXPECT_TRUE(f.editor.tool_buttons.at("source")->isEnabled());
}

// Several files in one call become one pattern each, named after the file without its extension,
// whereas a single file goes into the active pattern.
TEST_F(GuiTest, ImportingSeveralFilesMakesUniquelyNamedPatternsAndListsFailures) {
  TempDir dir;
  EditorFixture f;
  const QStringList first = {write_png(dir, "a.png", gray_image(40, 30, 0, 255)),
                             write_png(dir, "b.png", gray_image(40, 30, 0, 255)),
                             write_png(dir, "c.png", gray_image(40, 30, 0, 255))};
  {
    // Recording starts after the fixture is built and ends with this block, so the order checked
    // below belongs to this one import.
    EditorSignals s(f.editor);
    EXPECT_EQ(f.editor.import_pattern_images(first), 3);
    // The untouched "Pattern 1" was dropped.
    EXPECT_EQ(f.editor.get_pattern_names(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(f.canvas().get_active_pattern(), f.editor.get_patterns().back());
    EXPECT_EQ(f.editor.pattern_combo->currentText(), "c");
    // The switch to a new pattern clears the canvas history, which announces itself first.
    EXPECT_EQ(s.order,
              (std::vector<std::string>{"content_changed", "patterns_changed", "content_changed"}));
  }
  // A second a.png in another folder has a different path but the same base name, which is enough
  // to clash with the existing pattern "a".
  std::filesystem::create_directory(dir / "more");
  const QString again = write_png(dir, "more/a.png", gray_image(40, 30, 0, 255));
  ScriptedPrompts prompts;
  prompts.expect(PromptKind::WARNING, "部分图像未导入", [](const gui::PromptRequest& r) {
    EXPECT_TRUE(r.text.startsWith("missing.png: ")) << r.text.toStdString();
    return gui::PromptAnswer{};
  });
  const QString missing = QString::fromStdString((dir / "missing.png").string());
  // The missing file stands between two good ones: it must not stop the import of the one after
  // it, and the return value counts successes only. Both good files have names already taken,
  // hence the " (2)" endings.
  EXPECT_EQ(f.editor.import_pattern_images({again, missing, first[1]}), 2);
  EXPECT_EQ(f.editor.get_pattern_names(), (QStringList{"a", "b", "c", "a (2)", "b (2)"}));

  ScriptedPrompts nothing;
  nothing.answer(PromptKind::WARNING, "没有可导入的图像");
  // When no file at all can be read, the result is 0 and the warning has a different title from
  // that of a partial failure.
  EXPECT_EQ(f.editor.import_pattern_images({missing}), 0);
}

TEST_F(GuiTest, ImportingOneFileReplacesTheActiveLayerOfALayerList) {
  TempDir dir;
  EditorFixture f;
  const QStringList files = {write_png(dir, "one.png", gray_image(40, 30, 0, 255)),
                             write_png(dir, "two.png", gray_image(40, 30, 0, 255)),
                             write_png(dir, "three.png", gray_image(40, 30, 0, 255))};
  // Unlike import_pattern_images, this call stacks the three files as layers of the one active
  // pattern. It also switches to the source tool, which brings up the transform group.
  ASSERT_EQ(f.editor.add_source_layers(files), 3);
  EXPECT_EQ(f.canvas().current_tool(), "source");
  EXPECT_TRUE(f.editor.source_transform_group->isVisible());
  pm::Pattern& p = f.pattern();
  p.select_image_layer(1);
  p.image_layers[1].locked = true;
  p.image_layers[1].visible = false;
  p.select_image_layer(1);
  const QString replacement = write_png(dir, "new.png", gray_image(80, 20, 0, 255));
  ASSERT_EQ(f.editor.import_pattern_images({replacement}), 1);
  ASSERT_EQ(p.image_layers.size(), 3u);
  // The reference is taken after the import, because a change to the vector may invalidate one
  // taken earlier. The checks show that the layer's name and flags survive while its path is
  // replaced.
  const pm::ProjectedImageLayer& layer = p.image_layers[1];
  EXPECT_EQ(layer.name, "two");
  EXPECT_TRUE(layer.locked);
  EXPECT_FALSE(layer.visible);
  EXPECT_EQ(QString::fromStdString(layer.path), replacement);
  EXPECT_EQ(f.editor.source_layer_list->item(1)->text(), "2. two [隐藏 / 锁定]");
  // A locked layer cannot be pixel-edited; a request that arrives anyway is refused.
  EXPECT_FALSE(f.editor.edit_source_pixels_btn->isEnabled());
  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, "位图像素编辑");
  // The button is the operator's only way in: enable it to send the request anyway.
  f.editor.edit_source_pixels_btn->setEnabled(true);
  QTest::mouseClick(f.editor.edit_source_pixels_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records().back().text, "当前位图图层已锁定，请先取消“锁定”。");
}

TEST_F(GuiTest, LayerListActionsReorderFlagAndRemoveLayers) {
  TempDir dir;
  EditorFixture f;
  // Each image is white in a different half. Hiding one layer therefore has to change the raster,
  // while swapping the two must not.
  Image left(200, 100, support::ImageMode::L), right(200, 100, support::ImageMode::L);
  support::fill_rect(left, 0, 0, 99, 99, 255);
  support::fill_rect(right, 100, 0, 199, 99, 255);
  ASSERT_EQ(f.editor.add_source_layers(
                {write_png(dir, "left.png", left), write_png(dir, "right.png", right)}),
            2);
  pm::Pattern& p = f.pattern();
  QListWidget* list = f.editor.source_layer_list;
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), "1. left");
  // The layer added last is the current one. It sits at the end of the list, so it can move up but
  // not down.
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_TRUE(f.editor.source_layer_up_btn->isEnabled());
  EXPECT_FALSE(f.editor.source_layer_down_btn->isEnabled());

  // This raster, with both layers showing, is the reference for two checks: equal after the
  // reorder, different after one layer is hidden.
  const auto before = p.to_raster();
  QTest::mouseClick(f.editor.source_layer_up_btn, Qt::LeftButton);
  EXPECT_EQ(list->item(0)->text(), "1. right");
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(p.to_raster(), before);  // layers combine by maximum: order changes nothing

  // Hiding the active layer leaves it out of every rendering, including the upload.
  f.editor.source_layer_visible_check->click();
  // The moved layer stayed active and is now first, so the click on the check box reaches index 0.
  EXPECT_FALSE(p.image_layers[0].visible);
  EXPECT_EQ(list->item(0)->text(), "1. right [隐藏]");
  {
    EditorSignals s(f.editor);
    // No device state enables the button in this test, and a click on a disabled button would send
    // nothing.
    f.editor.upload_btn->setEnabled(true);
    QTest::mouseClick(f.editor.upload_btn, Qt::LeftButton);
    ASSERT_EQ(s.uploads.size(), 1u);
    // The upload is rendered in the output orientation, so the expected raster must be asked for
    // in the same one. The unrotated raster below is only for comparison with `before`.
    EXPECT_EQ(raster_bytes(s.uploads[0]),
              p.to_raster(f.editor.get_output_orientation().toStdString()));
    EXPECT_NE(p.to_raster(), before);
  }

  click_row(list, 1);
  EXPECT_EQ(p.active_image_layer_index(), 1);
  EXPECT_EQ(f.editor.source_name_label->text(), "left.png (200×100)");

  // The first click removes the active "left" layer. The second needs no new selection, because
  // the remaining hidden layer takes its place as the active one.
  QTest::mouseClick(f.editor.remove_source_layer_btn, Qt::LeftButton);
  QTest::mouseClick(f.editor.remove_source_layer_btn, Qt::LeftButton);
  // Without a layer the pattern has no source image: the controls that need one close, and the
  // canvas leaves the source tool for "select".
  EXPECT_FALSE(p.source_image_path.has_value());
  EXPECT_EQ(list->count(), 0);
  EXPECT_FALSE(f.editor.threshold_spin->isEnabled());
  EXPECT_FALSE(f.editor.tool_buttons.at("source")->isEnabled());
  EXPECT_EQ(f.canvas().current_tool(), "select");
  EXPECT_EQ(f.editor.source_name_label->text(), "无（仅使用 ROI）");
  EXPECT_TRUE(f.editor.threshold_hint_label->text().startsWith("阈值当前不可用"));
}

TEST_F(GuiTest, TransformFieldsPresetsAndRotationAreSingleUndoSteps) {
  TempDir dir;
  EditorFixture f;
  PatternEditor& e = f.editor;
  ASSERT_EQ(e.import_pattern_images({write_png(dir, "photo.png", gray_image(4000, 3000, 0, 255))}),
            1);
  e._on_tool_clicked("source");
  pm::Pattern& p = f.pattern();
  // The fitted width is 1440 of 4000 source pixels, which is 36 %.
  EXPECT_DOUBLE_EQ(e.source_scale_spin->value(), 36.0);

  // Width with the aspect lock: the height follows in the field, the canvas waits for "apply".
  type_into(e.source_width_spin, "1000");
  EXPECT_EQ(e.source_height_spin->value(), 750);
  EXPECT_EQ(p.resolved_source_rect(), (pm::SourceRect{240, 0, 1440, 1080}));
  EXPECT_FALSE(f.canvas().can_undo());

  // The scale field applies at once about the centre.
  type_into(e.source_scale_spin, "50");
  // 50 % of 4000 x 3000 is 2000 x 1500. Around the unchanged centre (960, 540) the left edge is
  // 960 - 1000 = -40 and the top edge 540 - 750 = -210.
  EXPECT_EQ(p.resolved_source_rect(), (pm::SourceRect{-40, -210, 2000, 1500}));
  EXPECT_EQ(f.canvas().command_stack().undo_count(), 1);
  EXPECT_EQ(e.source_status_label->text(),
            "⚠ 图像超出 DMD 1920×1080 工作区；超出部分会在预览和实际 OTF 输出中裁剪。");

  // The button is looked up by its text within the transform group, so a changed caption leaves
  // the pointer null and stops the test here.
  QPushButton* left_turn = nullptr;
  for (QPushButton* b : e.source_transform_group->findChildren<QPushButton*>())
    if (b->text() == "↶ 左转 90°") left_turn = b;
  ASSERT_NE(left_turn, nullptr);
  QTest::mouseClick(left_turn, Qt::LeftButton);
  // A left turn from 0° is stored as 270, not -90.
  EXPECT_DOUBLE_EQ(p.source_rotation_deg, 270.0);
  EXPECT_EQ(f.canvas().command_stack().undo_count(), 2);

  QPushButton* fit = nullptr;
  for (QPushButton* b : e.source_transform_group->findChildren<QPushButton*>())
    if (b->text() == "完整适应") fit = b;
  QTest::mouseClick(fit, Qt::LeftButton);
  // Fitting after the turn gives the same rectangle as the import did. The undo below takes back
  // this step alone and returns to the 50 % placement.
  EXPECT_EQ(p.resolved_source_rect(), (pm::SourceRect{240, 0, 1440, 1080}));
  EXPECT_EQ(f.canvas().command_stack().undo_count(), 3);
  EXPECT_TRUE(f.canvas().undo());
  EXPECT_EQ(p.resolved_source_rect(), (pm::SourceRect{-40, -210, 2000, 1500}));

  // 10000 % of a 1000 x 1000 image stops at the largest placed size.
  ASSERT_EQ(e.import_pattern_images({write_png(dir, "square.png", gray_image(1000, 1000, 0, 255))}),
            1);
  type_into(e.source_scale_spin, "10000");
  // 10000 % would be 100000 pixels a side. Both sides stop at the same limit, so the image stays
  // square.
  const auto rect = p.resolved_source_rect();
  EXPECT_EQ((*rect)[2], 32767);
  EXPECT_EQ((*rect)[3], 32767);
  save_screenshot(e, "pattern_editor_with_layer");
}

TEST_F(GuiTest, AnImageFileThatDisappearsLeavesTheRefreshRunning) {
  TempDir dir;
  EditorFixture f;
  const QString path = write_png(dir, "gone.png", gray_image(40, 30, 0, 255));
  ASSERT_EQ(f.editor.import_pattern_images({path}), 1);
  pm::Pattern& p = f.pattern();
  p.source_width = 0;  // a pending fit needs the file
  p.source_height = 0;
  std::filesystem::remove(path.toStdString());
  // Deleting a file sends the editor no signal, so the refresh is called directly. It has to
  // report the unreadable image in its labels and carry on to the end.
  f.editor._refresh_source_controls();
  EXPECT_EQ(f.editor.source_name_label->text(), "gone.png（图像文件不可读取）");
  EXPECT_EQ(f.editor.source_status_label->text(), "输出范围：尚未解析");
  EXPECT_TRUE(f.editor.source_status_label->styleSheet().contains("#b54708"));
  const QString summary = f.editor.layer_summary_label->text();
  EXPECT_TRUE(summary.contains("源图类型：图像文件不可读取")) << summary.toStdString();
  EXPECT_TRUE(summary.contains("原始尺寸：0 × 0 像素"));
  EXPECT_TRUE(summary.contains("输出范围：尚未解析"));
  // The placement fields still hold the numbers of the image as it was: they are closed, and an
  // apply changes nothing.
  EXPECT_FALSE(f.editor.source_transform_group->isEnabled());
  const std::int64_t x = p.source_x;
  // A value can be set from code even in a disabled field. The offset of 200 makes sure that an
  // apply which got through would show up in source_x.
  f.editor.source_x_spin->setValue(int(x) + 200);
  QTest::mouseClick(f.editor.apply_source_transform_btn, Qt::LeftButton);
  EXPECT_EQ(p.source_x, x);
  EXPECT_EQ(p.source_width, 0);
}

TEST_F(GuiTest, SummaryCardDescribesTheActiveLayer) {
  TempDir dir;
  EditorFixture f;
  // 64 x 36 has the same 16:9 shape as the DMD, so fitting enlarges it 30 times to exactly 1920 x
  // 1080 at (0, 0), with no border and no clipping.
  ASSERT_EQ(f.editor.import_pattern_images(
                {write_png(dir, "cells.png", gray_image(64, 36, 0, 255).threshold(1))}),
            1);
  f.editor._refresh_source_layer_summary();
  EXPECT_EQ(f.editor.layer_summary_label->text(),
            "文件名称：cells.png\n对象类型：投影图像层（不是 ROI）\n源图类型：二值位图\n"
            "原始尺寸：64 × 36 像素\n输出位置：X=0，Y=0\n输出尺寸：1920 × 1080 DMD 像素\n"
            "裁剪状态：完整位于 DMD 工作区\n布局模式：完整适配\n1-bit 阈值：128；反相：否\n"
            "重采样：最近邻\n对象旋转：0°（顺时针）");
  // The range names the last covered pixel, not the edge after it: 0 + 1920 - 1 = 1919 and 0 +
  // 1080 - 1 = 1079.
  EXPECT_EQ(f.editor.source_status_label->text(),
            "输出范围 (0, 0) → (1919, 1079)；GUI、PNG 与 OTF 使用同一渲染结果。");
  EXPECT_EQ(f.editor.threshold_hint_label->text(),
            "阈值已启用：灰度 ≥ 128 输出为白，低于 128 "
            "输出为黑；仅影响 1-bit 预览和单帧输出，多位深序列保留源图灰度。");
}

}  // namespace
}  // namespace dlpc900::testing
