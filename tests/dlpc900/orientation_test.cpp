/*
 * Checks how a 1920x1080 DMD frame, or a single point on it, is mirrored or rotated before upload.
 * The frame test sends the same coordinates through the pixel transform and the point transform,
 * so the two must agree on where a pixel lands. The other tests fix the names, the labels, the
 * default and the exact refusal texts.
 */
#include "dlpc900/orientation.hpp"

#include <gtest/gtest.h>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "test_support.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;

TEST(Orientation, ValuesLabelsAndNormalising) {
  const char* values[] = {"original", "flip_horizontal", "flip_vertical", "rotate_180"};
  const char* labels[] = {"不补偿（原始 DMD 数据）", "上传前水平翻转（左右镜像）",
                          "上传前垂直翻转（上下镜像）", "上传前旋转 180°（当前设备推荐）"};
  // The integer value of the enum is also the index into the label table, so reordering either one
  // breaks the pairing of value, name and label checked here.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<int>(OUTPUT_ORIENTATION_LABELS[i].first), i);
    EXPECT_EQ(OUTPUT_ORIENTATION_LABELS[i].second, labels[i]);
    EXPECT_EQ(output_orientation_value(static_cast<OutputOrientation>(i)), values[i]);
    EXPECT_EQ(normalize_output_orientation(values[i]), static_cast<OutputOrientation>(i));
  }
  EXPECT_EQ(DEFAULT_OUTPUT_COMPENSATION, OutputOrientation::ROTATE_180);
  EXPECT_EQ(normalize_output_orientation(OutputOrientation::FLIP_VERTICAL),
            OutputOrientation::FLIP_VERTICAL);
  const std::string allowed = "；允许值：original, flip_horizontal, flip_vertical, rotate_180";
  EXPECT_EQ(testing::error_text([] { normalize_output_orientation("ROTATE_180"); }),
            "不支持的全局投影方向: 'ROTATE_180'" + allowed);
  EXPECT_EQ(testing::error_text([] { normalize_output_orientation(""); }),
            "不支持的全局投影方向: ''" + allowed);
}

TEST(Orientation, FrameTransforms) {
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::L);
  frame.set(0, 0, 10);
  // On the 1920x1080 panel this pixel moves to (1914, 1079) when flipped horizontally, to (5, 0)
  // when flipped vertically and to (1914, 0) when rotated.
  frame.set(5, 1079, 20);
  for (const char* o : {"flip_horizontal", "flip_vertical", "rotate_180"}) {
    const Image out = apply_output_orientation(frame, o);
    for (auto [x, y] : {std::pair{0, 0}, {5, 1079}}) {
      const auto [tx, ty] = transform_dmd_point(x, y, o);
      EXPECT_EQ(out.get(tx, ty), frame.get(x, y)) << o;
    }
    EXPECT_EQ(apply_output_orientation(out, o), frame) << o;  // its own inverse
  }
  // The rectangle covers columns 0..2 of the top row. The flip sends them to 1919..1917, so 1917
  // is its inner edge.
  Image bits = add_rect(solid_field(), 0, 0, 3, 1);
  EXPECT_EQ(apply_output_orientation(bits, OutputOrientation::FLIP_HORIZONTAL).get(1917, 0), 255);
  Image rgb(DMD_WIDTH, DMD_HEIGHT, ImageMode::RGB);
  rgb.set_rgba(0, 0, 1, 2, 3);
  EXPECT_EQ(apply_output_orientation(rgb, OutputOrientation::ROTATE_180).get_rgba(1919, 1079),
            (std::array<std::uint8_t, 4>{1, 2, 3, 255}));

  // Comparing shared pointers compares addresses: ORIGINAL must hand back the same image object,
  // without a copy.
  auto shared = support::share(frame);
  EXPECT_EQ(apply_output_orientation(shared, OutputOrientation::ORIGINAL), shared);
  EXPECT_NE(apply_output_orientation(shared, OutputOrientation::ROTATE_180), shared);
}

TEST(Orientation, PointsAndChecks) {
  EXPECT_EQ(transform_dmd_point(0, 0, "rotate_180"), std::make_pair(1919, 1079));
  EXPECT_EQ(transform_dmd_point(1919, 1079, "rotate_180"), std::make_pair(0, 0));
  EXPECT_EQ(transform_dmd_point(3, 4, "flip_horizontal"), std::make_pair(1916, 4));
  EXPECT_EQ(transform_dmd_point(3, 4, "flip_vertical"), std::make_pair(3, 1075));
  // With "original" the point passes through unchanged, even when it lies off the panel.
  EXPECT_EQ(transform_dmd_point(-5, 4000, "original"), std::make_pair(-5, 4000));

  const Image small(800, 450, ImageMode::L);
  for (const char* o : {"original", "rotate_180"})
    EXPECT_EQ(testing::error_text([&] { apply_output_orientation(small, o); }),
              "全局投影方向只能用于 DMD 原生分辨率 1920×1080，当前为 800×450");
  // Ten Chinese characters at three UTF-8 bytes each make the 30 bytes compared.
  EXPECT_EQ(testing::error_text([&] { apply_output_orientation(small, "upside"); }).substr(0, 30),
            "不支持的全局投影方向");  // orientation first
}

}  // namespace
}  // namespace dlpc900
