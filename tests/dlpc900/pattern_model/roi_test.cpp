/*
 * Checks the ROI record itself: what validate accepts and how it words a refusal, how a label is
 * put together, and what a snapshot saves and restores. Most tests are tables that pair an ROI
 * with an expected text, where an empty text means the record is valid. The ROIs come from a few
 * builders that do no checking, so a case can take a valid record and break a single thing in it.
 * Validation also rewrites the rotation in place, which is why the helper works on a copy. The
 * last test covers the conversion between percent and gray levels.
 */
#include "dlpc900/pattern_model/roi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::roi_test {
namespace {

using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

// Takes Value and not integers, so that a case can pass a bool, a float or a list where an integer
// belongs.
ROI circle(Value cx, Value cy, Value r) {
  return ROI("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", r}});
}
ROI rect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return ROI("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
}
ROI polygon(List vertices) { return ROI("polygon", Map{{"vertices", std::move(vertices)}}); }

// A w x h all-on mask at (x, y).
Map block_mask(int x, int y, int w, int h) {
  // The coordinates are given in the frame; the encoded mask is cropped to the block, and its
  // label reports the same x, y, w and h.
  Image f(1920, 1080, ImageMode::Bit1);
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) f.set(xx, yy, 1);
  return _encode_mask_params(f);
}

// The ROI is passed by value because validate() modifies it and the tables hold const entries. An
// empty result stands for a valid record; an exception other than ValueError escapes and fails the
// test.
std::string validation_error(ROI roi) {
  try {
    roi.validate();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// Works on its own copy and hands it back, so one valid base can serve a whole table without the
// changes piling up.
template <class F>
ROI with(ROI roi, F change) {
  change(roi);
  return roi;
}

TEST(RoiValidation, RecordFieldsInOrder) {
  const ROI ok = circle(100, 100, 5);
  const double inf = std::numeric_limits<double>::infinity();
  // Where a limit is tested, the refused value lies just past it: 129 characters against 128, or
  // 256 against 255. NaN needs its own cases, since every ordered comparison with it is false and
  // a check written as "below 0 or above 100" would let it through. A group ID may stand alone,
  // but a group name needs an ID.
  const std::vector<std::pair<ROI, std::string>> cases = {
      {with(ok, [](ROI& r) { r.name = std::string(128, 'a'); }), ""},
      {with(ok,
            [](ROI& r) {
              // Each of these characters takes three bytes in UTF-8, 384 bytes altogether, so the
              // case passes only if the limit counts characters and not bytes.
              r.name = "";
              for (int i = 0; i < 128; ++i) r.name += "光";
            }),
       ""},
      {with(ok, [](ROI& r) { r.name = std::string(129, 'a'); }), "ROI 名称不能超过 128 个字符"},
      {with(ok, [](ROI& r) { r.gray_value = 256; }), "ROI 灰度必须位于 0..255"},
      {with(ok, [](ROI& r) { r.gray_value = -1; }), "ROI 灰度必须位于 0..255"},
      {with(ok, [](ROI& r) { r.requested_intensity_percent = 100.5; }),
       "ROI 请求相对强度必须位于 0..100%"},
      {with(ok, [](ROI& r) { r.requested_intensity_percent = std::nan(""); }),
       "ROI 请求相对强度必须位于 0..100%"},
      {with(ok, [](ROI& r) { r.linearize_relative_intensity = true; }),
       "启用实测线性校正时必须保存请求相对强度"},
      {with(ok, [](ROI& r) { r.calibration_id = std::string(129, 'c'); }),
       "ROI 光学校准 ID 不能超过 128 个字符"},
      {with(ok, [](ROI& r) { r.target_irradiance_mw_mm2 = -0.1; }), "目标辐照度不能为负数"},
      {with(ok, [](ROI& r) { r.target_power_mw = -1; }), "目标功率不能为负数"},
      {with(ok, [](ROI& r) { r.notes = std::string(1001, 'n'); }), "ROI 备注不能超过 1000 个字符"},
      {with(ok, [](ROI& r) { r.group_id = std::string(129, 'g'); }),
       "ROI 分组 ID 不能超过 128 个字符"},
      {with(ok, [](ROI& r) { r.group_name = std::string(129, 'g'); }),
       "ROI 分组名称不能超过 128 个字符"},
      {with(ok, [](ROI& r) { r.group_name = "G"; }), "ROI 分组名称必须关联非空分组 ID"},
      {with(ok, [](ROI& r) { r.group_id = "abc"; }), ""},
      {with(ok, [&](ROI& r) { r.rotation_deg = inf; }), "旋转角度必须是有限数值"},
      {with(ok, [&](ROI& r) { r.rotation_center_x = inf; }), "旋转中心 X必须是有限数值"},
      {with(ok, [&](ROI& r) { r.rotation_center_y = std::nan(""); }), "旋转中心 Y必须是有限数值"},
      {ROI("star", Map{}), "未知 ROI 类型: 'star'"},
  };
  // The expected text is printed on a mismatch, because the loop alone would not tell which case
  // failed.
  for (const auto& [roi, message] : cases) EXPECT_EQ(validation_error(roi), message) << message;
}

TEST(RoiValidation, RotationIsNormalisedInPlace) {
  ROI r = rect(100, 100, 10, 10);
  // validate() writes the normalised angle back into the field, in the range from 0 up to but not
  // including 360. Code that reads rotation_deg before validation can still meet the raw value.
  r.rotation_deg = -30;
  r.validate();
  EXPECT_EQ(r.rotation_deg, 330.0);
  r.rotation_deg = 720;
  r.validate();
  EXPECT_EQ(r.rotation_deg, 0.0);
  r.rotation_deg = -1e-20;  // floors to 360 and is taken as 0
  r.validate();
  EXPECT_EQ(r.rotation_deg, 0.0);
}

TEST(RoiValidation, ShapesAndBounds) {
  // A complete text record; the cases below each spoil one key of it, so the remaining keys must
  // stay valid.
  Map text_mask = block_mask(10, 10, 20, 8);
  for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{{"source_kind", "text"},
                                                                       {"text", "Hello"},
                                                                       {"font_family", "Sans"},
                                                                       {"font_size_px", 24},
                                                                       {"bold", false},
                                                                       {"alignment", "center"},
                                                                       {"threshold", 128},
                                                                       {"line_spacing_px", 0}})
    text_mask.set(k, v);
  Map line_mask = block_mask(10, 10, 20, 3);
  line_mask.set("source_kind", "line");
  line_mask.set("stroke_width", 3);
  // Path points count from the mask's own corner. The mask is 20 wide, so x = 19 is the last
  // column allowed and x = 20 is refused further down.
  line_mask.set("path_points", List{List{0, 1}, List{19, 1}});
  // The map arrives by value, so a change affects this case alone and text_mask and line_mask stay
  // intact. A default std::function tests as false, which leaves the record as it is.
  auto mask = [](Map p, std::function<void(Map&)> change = {}) {
    if (change) change(p);
    return ROI("mask", p);
  };
  // The frame limits are met from both sides. A circle of radius 1 at cx = 1918 touches the last
  // column, 1919, and passes; at cx = 1919 it would need column 1920. A rectangle may end at x + w
  // = 1920, so 1900 + 20 fits and 1900 + 21 does not. The full-frame rectangle is valid upright,
  // but a turn of 1° pushes its corners out. Types are strict: true and 100.0 are both refused
  // where an integer is wanted.
  const std::vector<std::pair<ROI, std::string>> cases = {
      {circle(0, 540, 1), "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {circle(1, 540, 1), ""},
      {circle(1918, 540, 1), ""},
      {circle(1919, 540, 1), "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {circle(100, 100, 0), "圆半径必须大于或等于 1 像素"},
      {circle(100, 100, true), "ROI 参数 radius 必须是整数"},
      {circle(100.0, 100, 3), "ROI 参数 cx 必须是整数"},
      // Centres near the ends of the 64-bit range, where cx - r or cx + r would overflow.
      {circle(Value(INT64_MIN), 540, 10), "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {circle(Value(INT64_MAX - 10), 540, 10), "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {circle(960, 540, Value(INT64_MAX)), "圆形 ROI 超出 1920×1080 DMD 有效范围"},
      {rect(1900, 0, 20, 10), ""},
      {rect(1900, 0, 21, 10), "矩形 ROI 超出 1920×1080 DMD 有效范围"},
      {rect(0, 0, 0, 10), "矩形宽度和高度必须大于或等于 1 像素"},
      {ROI("rect", Map{{"x", 0}, {"y", 0}, {"w", 5}}), "ROI 参数 h 必须是整数"},
      {rect(0, 0, 1920, 1080), ""},
      {with(rect(0, 0, 1920, 1080), [](ROI& r) { r.rotation_deg = 1; }),
       "矩形 ROI 超出 1920×1080 DMD 有效范围"},
      {polygon(List{List{0, 0}, List{10, 0}}), "多边形至少需要 3 个顶点"},
      {polygon(List{List{10.0, 0}, List{10, 0}, List{0, 10}}), "第 1 个顶点坐标必须是整数"},
      {polygon(List{List{0, 0}, List{10, 0, 1}, List{0, 10}}), "第 2 个顶点必须是 x,y 坐标"},
      {polygon(List{List{0, 0}, List{10, 0}, List{0, 1080}}), "第 3 个顶点超出 DMD 有效范围"},
      {with(polygon(List{List{0, 0}, List{10, 0}, List{0, 10}}),
            [](ROI& r) { r.rotation_deg = 45; }),
       "旋转后的多边形超出 DMD 有效范围"},
      {mask(block_mask(0, 0, 5, 5)), ""},
      {mask(block_mask(1910, 0, 10, 5), [](Map& p) { p.set("x", 1911); }),
       "像素蒙版 ROI 超出 1920×1080 DMD 有效范围"},
      {mask(block_mask(0, 0, 5, 5), [](Map& p) { p.set("w", 1921); }),
       "像素蒙版宽度必须位于 1..1920"},
      {mask(block_mask(0, 0, 5, 5), [](Map& p) { p.erase("y"); }), "ROI 参数 y 必须是整数"},
      {mask(text_mask), ""},
      {mask(text_mask, [](Map& p) { p.set("threshold", 255); }), "文字 ROI 阈值必须位于 1..254"},
      {mask(text_mask, [](Map& p) { p.set("text", " \n\u3000"); }), "文字 ROI 内容不能为空"},
      {mask(text_mask, [](Map& p) { p.set("text", std::string(501, 't')); }),
       "文字 ROI 内容不能超过 500 个字符"},
      {mask(text_mask, [](Map& p) { p.set("font_family", ""); }), "文字 ROI 字体名称无效"},
      {mask(text_mask, [](Map& p) { p.set("font_size_px", 3); }),
       "文字 ROI 字号必须位于 4..600 像素"},
      {mask(text_mask, [](Map& p) { p.set("bold", 1); }), "文字 ROI 粗体状态无效"},
      {mask(text_mask, [](Map& p) { p.set("alignment", "justify"); }), "文字 ROI 对齐方式无效"},
      {mask(text_mask, [](Map& p) { p.set("line_spacing_px", 201); }),
       "文字 ROI 行间距必须位于 0..200"},
      {mask(line_mask), ""},
      {mask(line_mask, [](Map& p) { p.set("source_kind", "brush"); }), "像素蒙版轨迹类型无效"},
      {mask(line_mask, [](Map& p) { p.set("stroke_width", 512); }), "轨迹 ROI 笔宽必须位于 1..511"},
      {mask(line_mask, [](Map& p) { p.set("path_points", List{}); }), "轨迹 ROI 中心线点数无效"},
      {mask(line_mask,
            [](Map& p) {
              // A bool is not accepted as a coordinate, though it could be read as 1.
              p.set("path_points", List{List{0, 1}, List{true, 1}});
            }),
       "轨迹 ROI 第 2 个中心线点无效"},
      {mask(line_mask,
            [](Map& p) {
              p.set("path_points", List{List{0, 1}, List{20, 1}});
            }),
       "轨迹 ROI 第 2 个中心线点超出像素蒙版范围"},
      {mask(line_mask,
            [](Map& p) {
              // A line holds exactly two endpoints; the middle point alone makes this record
              // invalid, as its position is within the mask.
              p.set("path_points", List{List{0, 1}, List{5, 1}, List{19, 1}});
            }),
       "线段 ROI 必须保存两个端点"},
      // Stray stroke keys without a source kind are never looked at.
      {mask(block_mask(0, 0, 5, 5), [](Map& p) { p.set("stroke_width", 9999); }), ""},
  };
  for (const auto& [roi, message] : cases) EXPECT_EQ(validation_error(roi), message) << message;
}

TEST(RoiLabel, GeometryAndStates) {
  ROI spot = circle(100, 200, 5);
  spot.name = "Spot";
  spot.enabled = false;
  spot.on = false;
  ROI grouped = rect(1, 2, 30, 40);
  // Without a group name the label falls back to the first 8 characters of the ID.
  grouped.group_id = "0123456789abcdef0123456789abcdef";
  grouped.gray_value = 128;
  grouped.rotation_deg = 22.5;
  grouped.locked = true;
  grouped.calibration_id = "cal-1";
  ROI named_group = rect(1, 2, 3, 4);
  named_group.group_id = "g";
  named_group.group_name = "左侧";
  // Shown as 359.999: the label normalises the angle itself, without a call to validate() first.
  named_group.rotation_deg = -0.001;
  ROI rotated_circle = circle(10, 10, 2);
  // A circle looks the same at any angle, and its label leaves the rotation out.
  rotated_circle.rotation_deg = 15;
  Map text = block_mask(10, 20, 30, 8);
  text.set("source_kind", "text");
  // Runs of whitespace, including the line break, become one space and the ends are trimmed. The
  // result is then cut after 18 characters, here just behind "this ", and an ellipsis is added.
  text.set("text", "  Hello\n   world, this is long ");
  Map freehand = block_mask(0, 0, 5, 5);
  freehand.set("source_kind", "freehand");
  freehand.set("stroke_width", 4);
  freehand.set("path_points", List{List{0, 0}, List{1, 1}, List{2, 2}});
  // No stroke_width is stored, and the label then shows 1 px.
  Map point = block_mask(0, 0, 1, 1);
  point.set("source_kind", "point");
  Map line = block_mask(0, 0, 1, 1);
  line.set("source_kind", "line");
  line.set("stroke_width", 7);
  // The states in brackets follow a fixed order, not the order in which the fields were set above:
  // locked, gray level, calibration, group, rotation. The unknown shape and the mistyped circle
  // also get a label, so label() can be used on a record that validate() would refuse.
  const std::vector<std::pair<ROI, std::string>> cases = {
      {spot, "Spot · 圆  (100,200)  r=5 [禁用 / 清除]"},
      {grouped, "矩形 (1,2)  30×40 [锁定 / 灰度 128 / 标定 cal-1 / 分组 01234567 / 旋转 22.5°]"},
      {named_group, "矩形 (1,2)  3×4 [左侧 / 旋转 359.999°]"},
      {rotated_circle, "圆  (10,10)  r=2"},
      {polygon(List{List{0, 0}, List{1, 0}, List{0, 1}, List{1, 1}}), "多边形 4 顶点"},
      {ROI("mask", text), "文字“Hello world, this …” (10,20)  30×8"},
      {ROI("mask", freehand), "自由曲线 3 点  笔宽 4px"},
      {ROI("mask", point), "单点 ROI  笔宽 1px"},
      {ROI("mask", line), "线段 ROI  笔宽 7px"},
      {ROI("mask", block_mask(3, 4, 5, 6)), "像素蒙版 (3,4)  5×6"},
      {ROI("blob", Map{}), "未知 blob"},
      // Unchecked parameters print as str() would; containers as one-line JSON.
      {ROI("circle", Map{{"cx", List{1, 2}}, {"cy", Value()}, {"radius", 2.5}}),
       "圆  ([1, 2],None)  r=2.5"},
  };
  for (const auto& [roi, text_] : cases) EXPECT_EQ(roi.label(), text_);
}

TEST(RoiState, SnapshotRestoresEveryFieldAndClampsScale) {
  ROI a = rect(1, 2, 3, 4);
  a.name = "A";
  a.gray_value = 7;
  a.requested_intensity_percent = 2.5;
  a.rotation_center_x = 4.5;
  a.set_ui_scale_percent(250);
  // The rectangle carries values that differ from a fresh ROI in several fields, so a field lost
  // on the way would break the comparison with b.
  const Map snap = a.snapshot_state();
  std::vector<std::string> keys;
  for (const auto& [k, v] : snap) keys.push_back(k.as_text());
  // Pins the names and their order; a new field in the snapshot has to be added here as well.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "name", "enabled", "locked", "on", "gray_value", "requested_intensity_percent",
                "linearize_relative_intensity", "calibration_id", "target_irradiance_mw_mm2",
                "target_power_mw", "notes", "rotation_deg", "rotation_center_x",
                "rotation_center_y", "group_id", "group_name", "params", "ui_scale_percent"}));
  ROI b = circle(5, 5, 1);
  // Parameters are taken over without regard to the shape, so b is now a circle holding x, y, w
  // and h. Restoring into an ROI of the same shape is up to the caller.
  b.restore_state(snap);
  EXPECT_EQ(b.snapshot_state(), snap);
  EXPECT_EQ(b.shape, "circle");  // the shape is not part of a snapshot

  // The scale is kept within 1..1000, so 0.5 becomes 1 and 5000 becomes 1000. Text that is not a
  // number, or no entry at all, gives 100.
  const std::vector<std::pair<Value, double>> scales = {
      {0.5, 1}, {5000, 1000}, {"abc", 100}, {Value(), 100}, {42, 42}};
  for (const auto& [stored, expected] : scales) {
    // A snapshot this small is enough to restore: the angle is normalised from -90 to 270, and the
    // missing gray value comes out as 255.
    Map s{{"params", Map{}}, {"rotation_deg", -90}};
    // A null in the table means that the key is left out of the snapshot, not that null is stored.
    if (!stored.is_null()) s.set("ui_scale_percent", stored);
    ROI c = circle(1, 1, 1);
    c.restore_state(s);
    EXPECT_EQ(c.ui_scale_percent(), expected);
    EXPECT_EQ(c.rotation_deg, 270.0);
    EXPECT_EQ(c.gray_value, 255);
  }
  // This map has neither params nor an angle, and restoring it fails instead of falling back to
  // defaults.
  EXPECT_THROW(b.restore_state(Map{{"name", "x"}}), KeyError);
}

TEST(RoiIntensity, GrayAndPercentConversions) {
  // 255 · 0.5 = 127.5 goes to 128. Going back gives 128 / 255 = 50.196 %, so a percentage does not
  // survive the round trip exactly; a caller that needs the requested value has to keep it
  // separately.
  EXPECT_EQ(intensity_percent_to_gray(50), 128);
  EXPECT_EQ(intensity_percent_to_gray(100), 255);
  EXPECT_EQ(intensity_percent_to_gray(0), 0);
  EXPECT_NEAR(gray_to_intensity_percent(128), 50.19607843137255, 1e-12);
  EXPECT_EQ(gray_to_intensity_percent(255), 100.0);
  for (double bad : {-0.1, 100.1, std::nan("")}) {
    try {
      intensity_percent_to_gray(bad);
      // Reached only when the call above returns, so a value that is wrongly accepted fails the
      // test instead of passing unnoticed.
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "ROI 相对强度必须位于 0..100%");
    }
  }
  EXPECT_THROW(gray_to_intensity_percent(256), ValueError);
}

}  // namespace
}  // namespace dlpc900::pattern_model::roi_test
