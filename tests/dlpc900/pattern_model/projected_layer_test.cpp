/*
 * Checks how an image layer is placed on the 1920 x 1080 frame and how a model keeps a stack of
 * such layers. The model's source_* fields act as a working copy of the active layer: placements
 * and edits land there first, and selecting or moving a layer stores them back into image_layers.
 * The order of calls therefore matters, and the list tests change the working copy, switch layers,
 * then look at both sides. Refused calls are compared by their exact message, and the image files
 * are written once and shared by the suite.
 */
#include "dlpc900/pattern_model/projected_layer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "test_images.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::projected_layer_test {
namespace {

using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

class ProjectedLayerTest : public ::testing::Test {
 protected:
  // The sizes pull the presets in different directions: photo_ exceeds the frame both ways, wide_
  // exceeds the 32767 px limit on a placed width, and tiny_ has to be enlarged.
  static void SetUpTestSuite() {
    folder_ = new testing::ImageFolder;
    photo_ = folder_->write("photo.png", Image(4000, 3000, ImageMode::L));
    wide_ = folder_->write("wide.png", Image(40000, 100, ImageMode::L));
    tiny_ = folder_->write("tiny.png", Image(3, 2, ImageMode::L));
  }
  // folder_ is a raw pointer owned by the suite, so this delete ends its life after the last test.
  static void TearDownTestSuite() { delete folder_; }

  static ImageLayerModel model(const std::string& path) {
    ImageLayerModel m;
    m.source_image_path = path;
    return m;
  }

  static inline testing::ImageFolder* folder_;
  static inline std::string photo_, wide_, tiny_;
};

// Returns the message as a copy, since the exception is gone once the handler ends. An empty
// result means nothing was thrown, so a call that wrongly succeeds shows up as a mismatch with the
// expected text. It catches the base type because missing files raise OSError.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Reads the stored fields and not resolved_source_rect(), so a size of 0 that stands for the fit
// would appear here as 0.
SourceRect rect_of(const ImageLayerModel& m) {
  return {m.source_x, m.source_y, m.source_width, m.source_height};
}

TEST_F(ProjectedLayerTest, Presets) {
  struct Case {
    std::string path, preset;
    SourceRect rect;
    bool lock;
    std::string mode;
  };
  // For the photo, fit scales by min(1920/4000, 1080/3000) = 0.36 to 1440 x 1080 and centres it at
  // x = (1920 - 1440) / 2 = 240. Cover takes the larger factor 0.48, giving 1920 x 1440 and y =
  // -180. The wide image is cut to 32767 px at native size and its height shrinks with it, 100 ·
  // 32767 / 40000 = 81.9, so 82.
  const std::vector<Case> cases = {
      {photo_, "fit", {240, 0, 1440, 1080}, true, "fit"},
      {photo_, "cover", {0, -180, 1920, 1440}, true, "cover"},
      {photo_, "native", {-1040, -960, 4000, 3000}, true, "native"},
      {photo_, "stretch", {0, 0, 1920, 1080}, false, "stretch"},
      {wide_, "native", {-15424, 499, 32767, 82}, true, "native"},
      {tiny_, "fit", {150, 0, 1620, 1080}, true, "fit"},
  };
  for (const auto& c : cases) {
    ImageLayerModel m = model(c.path);
    // Starts from the opposite of the expected lock, so the check below passes only if the preset
    // writes the flag itself.
    m.source_lock_aspect = !c.lock;
    m.source_rotation_deg = 10;
    m.source_rotation_center_x = 5;
    m.apply_source_preset(c.preset);
    EXPECT_EQ(rect_of(m), c.rect) << c.preset;
    EXPECT_EQ(m.source_lock_aspect, c.lock);
    EXPECT_EQ(m.source_transform_mode, c.mode);
    EXPECT_EQ(m.source_rotation_deg, 10.0);    // presets keep the rotation ...
    EXPECT_FALSE(m.source_rotation_center_x);  // ... and clear an explicit pivot
  }
  ImageLayerModel m = model(photo_);
  m.set_source_transform(0, 0, 100, 50);
  // Centring keeps the size: (1920 - 100) / 2 = 910 and (1080 - 50) / 2 = 515.
  m.apply_source_preset("center");
  EXPECT_EQ(rect_of(m), (SourceRect{910, 515, 100, 50}));
  EXPECT_EQ(m.source_transform_mode, "custom");
  EXPECT_EQ(error_of([&] { m.apply_source_preset("zoom"); }), "不支持的投影图像预设: zoom");
  EXPECT_EQ(ImageLayerModel::_cover_size(3, 2),
            (std::pair<std::int64_t, std::int64_t>{1920, 1280}));
}

TEST_F(ProjectedLayerTest, PlacementFailuresRestoreTheUndoPoint) {
  ImageLayerModel m = model(photo_);
  // After the rectangle come aspect lock, resampling, angle, pivot x, pivot y and layout mode.
  // Pivot and mode get unusual values here so that their return after the failure can be told from
  // a reset.
  m.set_source_transform(10, 20, 100, 100, std::nullopt, std::nullopt, std::nullopt, 3.0, 4.0,
                         "fit");
  // Bounds ending at x1 = -1 are refused; everything comes back.
  EXPECT_EQ(error_of([&] { m.set_source_transform(-100, 0, 100, 100); }),
            "旋转后的投影图像必须与 DMD 工作区至少相交 1 个像素");
  EXPECT_EQ(rect_of(m), (SourceRect{10, 20, 100, 100}));
  EXPECT_EQ(m.source_rotation_center_x, 3.0);
  EXPECT_EQ(m.source_transform_mode, "fit");
  EXPECT_NO_THROW(m.set_source_transform(-99, 0, 100, 100));  // x1 = 0 passes
  EXPECT_FALSE(m.source_rotation_center_x);                   // no pivot given: cleared

  // The lambdas hold m by reference and run in turn on the same model, so a failure that left
  // something half written would also spoil the cases after it. Both sizes are tried one past the
  // limit of 32767.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { m.set_source_transform(0, 0, 32768, 10); }, "投影图像宽度必须为 1..32767"},
      {[&] { m.set_source_transform(0, 0, 10, 32768); }, "投影图像高度必须为 1..32767"},
      {[&] { m.set_source_transform(0, 0, 10, 10, std::nullopt, "bicubic"); },
       "不支持的图像缩放算法: bicubic"},
      {[&] { m.set_source_transform(0, 0, 10, 10, {}, {}, {}, {}, {}, "zoom"); },
       "不支持的图像布局模式: zoom"},
      {[&] { m.set_source_transform(0, 0, 10, 10, {}, {}, std::nan("")); },
       "旋转角度必须是有限数值"},
      {[&] { m.set_source_transform(0, 0, 10, 10, {}, {}, {}, INFINITY); },
       "旋转中心 X必须是有限数值"},
  };
  for (const auto& [call, message] : cases) {
    EXPECT_EQ(error_of(call), message);
    EXPECT_EQ(rect_of(m), (SourceRect{-99, 0, 100, 100}));
  }
  // Width 0 passes and means the centred fit.
  m.set_source_transform(0, 0, 0, 0, {}, {}, -90.0);
  EXPECT_EQ(m.resolved_source_rect(), (SourceRect{240, 0, 1440, 1080}));
  EXPECT_EQ(m.source_rotation_deg, 270.0);
  // At 270° the picture stands 1440 px tall, 360 more than the frame has rows.
  EXPECT_TRUE(m.source_transform_is_clipped());  // turned 1440 x 1080 leaves the frame
  m.set_source_transform(100, 100, 200, 100, {}, {}, 0.0);
  EXPECT_FALSE(m.source_transform_is_clipped());
  // The box names the last covered pixel, not the edge after it: 100 + 200 - 1 = 299 and 100 + 100
  // - 1 = 199.
  EXPECT_EQ(m.source_transformed_bbox(), (Bounds{100, 100, 299, 199}));
}

TEST_F(ProjectedLayerTest, MissingFilesKeepExplicitPlacementsUsable) {
  ImageLayerModel m = model(folder_->path("gone.png"));
  const std::string expected = "投影图像文件不存在: " + folder_->path("gone.png");
  EXPECT_EQ(error_of([&] { m.source_native_size(); }), expected);
  EXPECT_EQ(error_of([&] { m.source_is_binary(); }), expected);
  EXPECT_EQ(error_of([&] { m.resolved_source_rect(); }), expected);
  // The message was compared above; this pins the type name that the error reports. An exception
  // of another type would escape the try and fail the test.
  try {
    m.source_native_size();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.type_name(), "FileNotFoundError");
  }
  // With both sizes set, the rectangle resolves without the image's own size, so the absent file
  // no longer matters. The fit is what needs the file.
  m.source_width = 10;
  m.source_height = 10;
  EXPECT_EQ(m.resolved_source_rect(), (SourceRect{0, 0, 10, 10}));
  EXPECT_NO_THROW(m.validate_source_transform());
  // Without a path, asking for the native size is an error, while the other queries answer with
  // false, nothing or the origin.
  ImageLayerModel none;
  EXPECT_EQ(error_of([&] { none.source_native_size(); }), "当前图案没有投影图像");
  EXPECT_FALSE(none.source_is_binary());
  EXPECT_FALSE(none.resolved_source_rect());
  EXPECT_EQ(none.source_rotation_center(), (PointF{0, 0}));
}

TEST_F(ProjectedLayerTest, LayerList) {
  ImageLayerModel m = model(photo_);
  m.source_threshold = 77;
  auto layers = m.projected_layers_for_render();  // the implicit layer, before any list exists
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].name, "photo");
  EXPECT_TRUE(m.image_layers.empty());
  m.ensure_image_layer_model();
  ASSERT_EQ(m.image_layers.size(), 1u);
  EXPECT_EQ(m.image_layers[0].name, "photo");
  EXPECT_EQ(m.image_layers[0].threshold, 77);

  ProjectedImageLayer second;
  second.path = tiny_;
  second.name = "Tiny";
  second.threshold = 9;
  second.visible = false;
  // Adding returns the new index and makes that layer active, which is why source_threshold now
  // reads 9.
  EXPECT_EQ(m.add_image_layer(second), 1);
  EXPECT_EQ(m.source_threshold, 9);
  m.source_threshold = 10;  // an edit of the working copy ...
  EXPECT_EQ(m.reorder_active_image_layer(-1), 0);
  EXPECT_EQ(m.image_layers[0].threshold, 10);  // ... is kept when the active layer moves
  EXPECT_EQ(m.image_layers[0].name, "Tiny");
  // Already at the front, so the move has no effect and the index stays 0.
  EXPECT_EQ(m.reorder_active_image_layer(-1), 0);
  EXPECT_EQ(m.projected_layers_for_render().size(), 1u);  // the hidden one is left out
  EXPECT_EQ(error_of([&] { m.select_image_layer(5); }), "image layer index out of range: 5");
  EXPECT_EQ(m.active_image_layer_index(), 0);

  // Selecting the photo again loads its threshold of 77 over the 10 of the working copy.
  m.select_image_layer(1);
  EXPECT_EQ(m.source_threshold, 77);
  EXPECT_TRUE(m.remove_active_image_layer());
  EXPECT_EQ(m.active_image_layer_index(), 0);
  EXPECT_EQ(*m.source_image_path, tiny_);
  // Set before the last layer goes, to tell what removal clears (path and paint mask) from what it
  // leaves alone.
  m.source_x = 33;
  m.source_pixel_paint_mask = Value(Map{{"encoding", "x"}});
  EXPECT_TRUE(m.remove_active_image_layer());
  EXPECT_FALSE(m.source_image_path);
  EXPECT_TRUE(m.source_pixel_paint_mask.is_null());
  EXPECT_EQ(m.source_x, 33);  // the other fields keep their last values
  EXPECT_FALSE(m.remove_active_image_layer());

  ProjectedImageLayer third;
  third.path = photo_;
  third.x = 5;
  third.invert = true;
  third.rotation_center_y = 2.5;
  EXPECT_EQ(m.add_image_layer(third), 0);
  EXPECT_EQ(m.source_x, 5);
  EXPECT_TRUE(m.source_invert);
  EXPECT_EQ(m.source_rotation_center_y, 2.5);
}

// The model has no list yet when the second layer arrives. The index of 1 in the saved state shows
// that the implicit photo layer was turned into entry 0 first.
TEST_F(ProjectedLayerTest, TransformStateRoundTrip) {
  ImageLayerModel m = model(photo_);
  ProjectedImageLayer other;
  other.path = tiny_;
  m.add_image_layer(other);
  m.set_source_transform(1, 2, 30, 40, false, "nearest", 45.0, 7.0);
  const Map state = m.source_transform_state();
  EXPECT_EQ(state.at("active_image_layer_index").as_int(), 1);
  EXPECT_EQ(state.size(), 13u);
  // The 9, 9, 9, 9 placement belongs to layer 0. Restoring must store it there before it switches
  // to layer 1, or the last check would not find x = 9.
  m.select_image_layer(0);
  m.set_source_transform(9, 9, 9, 9);
  m.restore_source_transform(state);  // selects layer 1 again, then restores
  EXPECT_EQ(m.active_image_layer_index(), 1);
  EXPECT_EQ(rect_of(m), (SourceRect{1, 2, 30, 40}));
  EXPECT_EQ(m.source_resampling, "nearest");
  EXPECT_EQ(m.source_rotation_center_x, 7.0);
  EXPECT_FALSE(m.source_rotation_center_y);
  EXPECT_EQ(m.image_layers[1].x, 1);
  EXPECT_EQ(m.image_layers[0].x, 9);
}

TEST(ProjectedImageLayer, Label) {
  ProjectedImageLayer l;
  l.path = "/data/images/cells.tif";
  EXPECT_EQ(l.label(), "cells.tif");
  l.name = "  Cells ";
  l.visible = false;
  l.locked = true;
  // Shown as 382.5 - 360 = 22.5; the field itself is not normalised beforehand.
  l.rotation_deg = 382.5;
  // An empty map is not null, and that is enough for the label to report pixel edits.
  l.pixel_erase_mask = Value(Map{});
  EXPECT_EQ(l.label(), "Cells [隐藏 / 锁定 / 22.5° / 像素编辑]");
}

}  // namespace
}  // namespace dlpc900::pattern_model::projected_layer_test
