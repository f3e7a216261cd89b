#include "dlpc900/pattern_model/pattern.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "test_images.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::pattern_test {
namespace {

using support::Image;
using support::ImageMode;
using support::List;
using support::Map;
using support::Value;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

ROIPtr circle(int cx, int cy, int r, int gray = 255, bool on = true) {
  auto roi = std::make_shared<ROI>("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", r}});
  roi->gray_value = gray;
  roi->on = on;
  return roi;
}

ROIPtr rect(int x, int y, int w, int h, int gray = 255) {
  auto roi = std::make_shared<ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  roi->gray_value = gray;
  return roi;
}

ROIPtr polygon(const std::vector<std::pair<int, int>>& pts) {
  List vertices;
  for (auto [x, y] : pts) vertices.push_back(List{x, y});
  return std::make_shared<ROI>("polygon", Map{{"vertices", vertices}});
}

ROIPtr mask_roi(const Image& frame) {
  return std::make_shared<ROI>("mask", _encode_mask_params(frame));
}

// A ring with a hole and a stray pixel, so that a mask is more than its box.
Image ring_frame(int cx, int cy) {
  Image f(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
  support::fill_disc(f, cx, cy, 30, 255);
  support::fill_disc(f, cx, cy, 12, 0);
  if (cx + 40 < DMD_WIDTH) f.set(cx + 40, cy, 255);
  return f;
}

std::size_t count_value(const Image& img, std::uint8_t v) {
  return std::size_t(std::count(img.data(), img.data() + img.size_bytes(), v));
}

bool all_equal(const Image& img, std::uint8_t v) { return count_value(img, v) == img.size_bytes(); }

TEST(PatternRender, EmptyPatternIsBlackEverywhere) {
  Pattern p("Pattern 1");
  for (std::int64_t threshold : {1, 128, 255}) {
    p.source_threshold = threshold;
    EXPECT_TRUE(all_equal(p.to_intensity_image(), 0));
    const Image bits = p.to_pil();
    EXPECT_EQ(bits.mode(), ImageMode::Bit1);
    EXPECT_TRUE(all_equal(bits, 0));
  }
  const auto raster = p.to_raster(OutputOrientation::ROTATE_180);
  EXPECT_EQ(raster, std::vector<std::uint8_t>(259200, 0));
  for (auto mode : {IntensityOutputMode::NATIVE, IntensityOutputMode::SPATIAL_HALFTONE,
                    IntensityOutputMode::TEMPORAL_PWM})
    EXPECT_TRUE(all_equal(p.to_intensity_preview({.mode = mode}), 0));
}

TEST(PatternRender, FullFrameRectAgainstThreshold) {
  struct Case {
    int gray;
    std::int64_t threshold;
    bool all_on;
  };
  for (const Case& c : std::vector<Case>{{200, 128, true},
                                         {100, 128, false},
                                         {128, 128, true},
                                         {127, 128, false},
                                         {0, 0, true}}) {
    Pattern p("full", {rect(0, 0, 1920, 1080, c.gray)});
    p.source_threshold = c.threshold;
    EXPECT_TRUE(all_equal(p.to_intensity_image(), std::uint8_t(c.gray))) << c.gray;
    EXPECT_TRUE(all_equal(p.to_pil(), c.all_on ? 255 : 0)) << c.gray << " " << c.threshold;
    EXPECT_EQ(p.to_raster(), std::vector<std::uint8_t>(259200, c.all_on ? 0xFF : 0x00));
  }
  Pattern p("bad");
  p.source_threshold = 300;
  EXPECT_EQ(error_of([&] { p.to_pil(); }), "source_threshold must be 0..255, got 300");
  EXPECT_EQ(error_of([&] { p.to_raster(); }), "source_threshold must be 0..255, got 300");
}

TEST(PatternRender, LaterROIsOverwriteAndDisabledOnesVanish) {
  // Two overlapping circles, the second erasing: the overlap is black; swapped, it is lit.
  Pattern p("pair", {circle(100, 100, 30, 200), circle(130, 100, 30, 200, false)});
  Image f = p.to_intensity_image();
  EXPECT_EQ(f.get(115, 100), 0);
  EXPECT_EQ(f.get(80, 100), 200);
  std::swap(p.rois[0], p.rois[1]);
  f = p.to_intensity_image();
  EXPECT_EQ(f.get(115, 100), 200);
  EXPECT_EQ(f.get(80, 100), 200);
  EXPECT_EQ(f.get(150, 100), 0);

  // A lower gray darkens; a disabled ROI does nothing, even when it would erase.
  Pattern q("dark",
            {rect(0, 0, 100, 100, 250), rect(10, 10, 10, 10, 40), circle(50, 50, 20, 0, false)});
  q.rois[2]->enabled = false;
  f = q.to_intensity_image();
  EXPECT_EQ(f.get(15, 15), 40);
  EXPECT_EQ(f.get(50, 50), 250);
  q.rois.push_back(std::make_shared<ROI>("hexagon", Map{}));
  EXPECT_EQ(error_of([&] { q.to_intensity_image(); }), "unknown ROI shape: 'hexagon'");
  q.rois.back()->enabled = false;
  EXPECT_NO_THROW(q.to_intensity_image());
}

TEST(PatternRender, EveryShapeCoversItsGeometryMask) {
  auto rotated = [](ROIPtr roi, double deg, std::optional<double> px = {}) {
    roi->rotation_deg = deg;
    roi->rotation_center_x = px;
    return roi;
  };
  const std::vector<ROIPtr> shapes = {
      circle(5, 5, 9),  // partly off the frame
      rect(1900, 1070, 40, 40),
      rotated(rect(300, 300, 120, 40), 33),
      polygon({{10, 10}, {400, 60}, {200, 300}, {30, 200}}),
      rotated(polygon({{500, 500}, {700, 520}, {650, 700}}), 200),
      mask_roi(ring_frame(900, 500)),
      mask_roi(ring_frame(1900, 20)),  // cut off at the right edge
      rotated(mask_roi(ring_frame(600, 800)), 17.5),
      rotated(mask_roi(ring_frame(600, 800)), 90, 400.0),  // about a far pivot
  };
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    Pattern p("one", {shapes[i]});
    const Image cover = shapes[i]->geometry_mask();
    ASSERT_GT(count_value(cover, 255), 0u) << i;
    EXPECT_EQ(p.to_pil(), cover) << "shape " << i;
    shapes[i]->gray_value = 77;
    const Image gray = p.to_intensity_image();
    for (std::size_t k = 0; k < gray.size_bytes(); ++k)
      ASSERT_EQ(gray.data()[k], cover.data()[k] ? 77 : 0) << "shape " << i << " at " << k;
  }
}

class PatternLayerTest : public ::testing::Test {
 protected:
  static ProjectedImageLayer constant_layer(int value, int x, int y) {
    Image img(100, 100, ImageMode::L);
    img.fill(value);
    ProjectedImageLayer l;
    l.path = folder_.write("c" + std::to_string(value) + ".png", img);
    l.resampling = "nearest";
    l.x = x;
    l.y = y;
    l.width = 100;
    l.height = 100;
    return l;
  }
  static inline testing::ImageFolder folder_;
};

TEST_F(PatternLayerTest, ROIsOverwriteLayersAndLayersCombineByMaximum) {
  Pattern p("layers", {rect(20, 20, 10, 10, 60)});
  p.add_image_layer(constant_layer(90, 0, 0));
  Image f = p.to_intensity_image();
  EXPECT_EQ(f.get(25, 25), 60);  // the ROI overwrites the brighter layer
  EXPECT_EQ(f.get(5, 5), 90);
  EXPECT_EQ(f.get(150, 150), 0);

  for (bool swapped : {false, true}) {
    Pattern q("two");
    q.add_image_layer(constant_layer(swapped ? 120 : 90, swapped ? 50 : 0, swapped ? 50 : 0));
    q.add_image_layer(constant_layer(swapped ? 90 : 120, swapped ? 0 : 50, swapped ? 0 : 50));
    f = q.to_intensity_image();
    EXPECT_EQ(f.get(70, 70), 120) << swapped;
    EXPECT_EQ(f.get(10, 10), 90);
    EXPECT_EQ(f.get(140, 140), 120);
  }

  // The threshold of the whole frame is the working copy's (the active layer's).
  p.source_threshold = 91;
  EXPECT_EQ(p.to_pil().get(5, 5), 0);
  p.source_threshold = 90;
  EXPECT_EQ(p.to_pil().get(5, 5), 255);
}

TEST_F(PatternLayerTest, RenderShowsWorkingCopyWithoutWritingIt) {
  Pattern p("edit");
  p.add_image_layer(constant_layer(90, 0, 0));
  p.source_x = 500;  // a live drag of the active image
  const Image f = p.to_intensity_image();
  EXPECT_EQ(f.get(510, 10), 90);
  EXPECT_EQ(f.get(10, 10), 0);
  const auto layers = p.projected_layers_for_render();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].x, 500);
  EXPECT_EQ(p.image_layers[0].x, 0);  // a render leaves the list as it was
  p.image_layers[0].visible = false;
  EXPECT_TRUE(all_equal(p.to_intensity_image(), 0));

  p.image_layers[0].visible = true;
  EXPECT_EQ(error_of([&] { p.to_intensity_image("bicubic"); }), "不支持的图像缩放算法: bicubic");
  p.source_image_path = folder_.path("missing.png");
  EXPECT_EQ(error_of([&] { p.to_intensity_image(); }),
            "投影图像文件不存在: " + folder_.path("missing.png"));
}

TEST(PatternLiveBoolean, StoresAValidatedComposition) {
  Pattern p("b", {circle(100, 100, 20), circle(120, 100, 20), circle(300, 300, 10),
                  circle(110, 100, 25)});
  p.set_live_boolean("difference", {3, 1, 3}, 3);
  EXPECT_EQ(p.live_boolean_roi_indexes, (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(p.live_boolean_primary_index, 3);
  EXPECT_TRUE(p.has_live_boolean());

  p.rois[2]->enabled = false;
  p.rois[2]->name = "Spot";
  p.rois[0]->enabled = false;
  struct Case {
    std::string op;
    std::vector<std::int64_t> positions;
    std::optional<std::int64_t> primary;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"merge", {1, 3}, {}, "未知 ROI 布尔运算：merge"},
      {"union", {1, 1}, {}, "ROI 布尔运算至少需要选择 2 个 ROI"},
      {"union", {1, 4}, {}, "ROI 布尔运算引用了不存在的 ROI"},
      {"union", {-1, 1}, {}, "ROI 布尔运算引用了不存在的 ROI"},
      {"union", {0, 2, 3}, {}, "选择中包含未参与输出的 ROI：" + p.rois[0]->label() + "、Spot"},
      {"xor", {1, 3}, 0, "差集主选 ROI 必须包含在参与运算的 ROI 中"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { p.set_live_boolean(c.op, c.positions, c.primary); }), c.message);
    EXPECT_EQ(p.live_boolean_operation, "difference");  // nothing stored on failure
    EXPECT_EQ(p.live_boolean_roi_indexes, (std::vector<std::int64_t>{1, 3}));
  }
  p.set_live_boolean("xor", {3, 1});
  EXPECT_EQ(p.live_boolean_primary_index, 1);  // the lowest position by default

  EXPECT_TRUE(p.clear_live_boolean());
  EXPECT_FALSE(p.clear_live_boolean());
  EXPECT_FALSE(p.has_live_boolean());
  EXPECT_EQ(error_of([&] { p.live_boolean_result(); }), "当前没有有效的实时布尔运算");
}

TEST(PatternLiveBoolean, ResultFoldsTheOperandsGeometryMasksFromThePrimary) {
  auto turned = mask_roi(ring_frame(230, 210));
  turned->rotation_deg = 30;
  Pattern p("fold", {circle(200, 200, 40), rect(150, 180, 120, 30), turned, circle(260, 200, 30)});
  std::vector<Image> g;
  for (const auto& r : p.rois) g.push_back(r->geometry_mask());
  struct Case {
    std::string op, label;
    std::function<std::uint8_t(std::uint8_t, std::uint8_t)> fold;
  };
  const std::vector<Case> cases = {
      {"union", "并集", [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a | b); }},
      {"intersection", "交集", [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a & b); }},
      {"xor", "异或", [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a ^ b); }},
      {"difference", "差集", [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a & ~b); }},
  };
  for (const Case& c : cases) {
    p.set_live_boolean(c.op, {0, 1, 2, 3}, 2);
    const LiveBooleanResult r = p.live_boolean_result();
    Image expected = g[2];
    for (int i : {0, 1, 3})
      for (std::size_t k = 0; k < expected.size_bytes(); ++k)
        expected.data()[k] = c.fold(expected.data()[k], g[std::size_t(i)].data()[k]);
    EXPECT_EQ(r.mask, expected) << c.op;
    EXPECT_GT(count_value(r.mask, 255), 0u) << c.op;
    EXPECT_EQ(r.primary, p.rois[2]);
    EXPECT_EQ(r.label, c.label);
    EXPECT_EQ(r.positions, (std::vector<std::int64_t>{0, 1, 2, 3}));
  }
}

TEST(PatternLiveBoolean, RendersTheCombinedROIInPlaceOfItsOperands) {
  auto make = [] {
    Pattern p("b", {rect(0, 0, 50, 50, 90), circle(200, 200, 40), rect(190, 150, 20, 100, 30),
                    circle(230, 200, 40)});
    p.rois[3]->name = "Big";
    p.rois[3]->gray_value = 180;
    p.rois[3]->group_id = "g1";
    p.rois[3]->rotation_center_x = 4.0;
    return p;
  };
  Pattern p = make();
  p.set_live_boolean("difference", {3, 1, 3}, 3);
  const auto effective = p.rois_for_render();
  ASSERT_EQ(effective.size(), 3u);
  EXPECT_EQ(effective[0], p.rois[0]);  // the pattern's own objects
  EXPECT_EQ(effective[2], p.rois[2]);
  const ROI& combined = *effective[1];
  EXPECT_EQ(combined.shape, "mask");
  EXPECT_EQ(combined.name, "实时差集 · Big");
  EXPECT_EQ(combined.gray_value, 180);
  EXPECT_TRUE(combined.group_id.empty());
  EXPECT_FALSE(combined.rotation_center_x);
  EXPECT_EQ(p.rois.size(), 4u);  // the operands stay in the pattern

  // ROI 3 minus ROI 1, drawn at position 1: ROI 2 (gray 30) still paints over it.
  const Image f = p.to_intensity_image();
  EXPECT_EQ(f.get(260, 200), 180);  // only in ROI 3
  EXPECT_EQ(f.get(220, 200), 0);    // in both: removed
  EXPECT_EQ(f.get(180, 200), 0);    // only in the subtrahend, which is not drawn itself
  EXPECT_EQ(f.get(200, 160), 30);
  // The renderer's direct path paints exactly what the effective list describes.
  Pattern plain("plain", effective);
  EXPECT_EQ(f, plain.to_intensity_image());

  // An intersection of disjoint ROIs removes both and adds nothing.
  Pattern q = make();
  q.set_live_boolean("intersection", {0, 3});
  EXPECT_EQ(q.rois_for_render().size(), 2u);
  EXPECT_EQ(q.to_intensity_image().get(10, 10), 0);
  EXPECT_EQ(q.to_intensity_image().get(170, 200), 255);

  // Union and xor fold from the primary; a disabled primary takes the result out of the output.
  Pattern u = make();
  u.set_live_boolean("xor", {1, 3});
  Image x = u.to_intensity_image();
  EXPECT_EQ(x.get(170, 200), 255);  // circle 1 alone, painted with the primary's gray
  EXPECT_EQ(x.get(215, 180), 0);
  u.rois[1]->enabled = false;
  EXPECT_TRUE(u.has_live_boolean());  // enabled flags are not looked at once stored
  EXPECT_EQ(u.to_intensity_image().get(170, 200), 0);

  // A stale composition (an operand removed) renders the plain list.
  Pattern s = make();
  s.set_live_boolean("union", {1, 3});
  s.rois.pop_back();
  EXPECT_FALSE(s.has_live_boolean());
  EXPECT_EQ(s.rois_for_render(), s.rois);
  EXPECT_EQ(s.to_intensity_image(), Pattern("plain", s.rois).to_intensity_image());
}

TEST(PatternRender, OutputOrientationAndPreviews) {
  Pattern p("dot", {rect(0, 0, 1, 1)});
  const auto raster = p.to_raster("rotate_180");
  EXPECT_EQ(raster.back(), 0x01);
  EXPECT_EQ(std::count(raster.begin(), raster.end(), 0), 259199);
  EXPECT_EQ(p.to_intensity_image(std::nullopt, OutputOrientation::FLIP_VERTICAL).get(0, 1079), 255);
  EXPECT_EQ(p.to_raster(OutputOrientation::ORIGINAL).front(), 0x80);
  EXPECT_FALSE(error_of([&] { p.to_raster("upside_down"); }).empty());

  // Every orientation and threshold agrees with the image module's transform and packing.
  Pattern q("asym",
            {rect(0, 0, 700, 300, 90), circle(1500, 900, 100, 200), rect(3, 1077, 9, 3, 128)});
  const Image upright = q.to_intensity_image();
  for (auto o : {OutputOrientation::ORIGINAL, OutputOrientation::FLIP_HORIZONTAL,
                 OutputOrientation::FLIP_VERTICAL, OutputOrientation::ROTATE_180}) {
    EXPECT_EQ(q.to_intensity_image(std::nullopt, o), apply_output_orientation(upright, o));
    for (std::int64_t t : {0, 90, 91, 200, 255}) {
      q.source_threshold = t;
      EXPECT_EQ(q.to_pil(std::nullopt, o), apply_output_orientation(upright, o).threshold(int(t)));
      EXPECT_EQ(q.to_raster(o), to_dmd_raster(q.to_pil(std::nullopt, o)));
    }
  }

  // Strips of every 16th gray level across the frame.
  Pattern ramp("ramp");
  for (int i = 0; i < 16; ++i) ramp.rois.push_back(rect(i * 120, 0, 120, 1080, i * 17));
  const Image halftone =
      ramp.to_intensity_preview({.mode = IntensityOutputMode::SPATIAL_HALFTONE,
                                 .halftone_algorithm = HalftoneAlgorithm::BAYER_4X4},
                                std::nullopt, OutputOrientation::ROTATE_180);
  EXPECT_EQ(halftone.mode(), ImageMode::Bit1);
  EXPECT_EQ(to_dmd_raster(halftone).size(), 259200u);
  QTemporaryDir dir;
  EXPECT_NO_THROW(save_preview(halftone, dir.filePath("h.png").toStdString()));
  // Rotated before the halftone: the brightest strip ends up at the left.
  EXPECT_GT(count_value(halftone.crop(0, 0, 120, 1080), 255),
            count_value(halftone.crop(1800, 0, 120, 1080), 255));

  const Image pwm =
      ramp.to_intensity_preview({.mode = IntensityOutputMode::TEMPORAL_PWM, .pwm_slots = 8});
  EXPECT_EQ(pwm.mode(), ImageMode::L);
  std::set<int> levels(pwm.data(), pwm.data() + pwm.size_bytes());
  std::set<int> allowed;
  for (int k = 0; k <= 8; ++k) allowed.insert(int(std::lround(k * 255.0 / 8)));
  for (int v : levels) EXPECT_TRUE(allowed.contains(v)) << v;
  EXPECT_GT(levels.size(), 5u);

  ramp.source_threshold = 400;  // plays no part outside the native mode
  EXPECT_NO_THROW(ramp.to_intensity_preview({.mode = IntensityOutputMode::TEMPORAL_PWM}));
  EXPECT_EQ(error_of([&] { ramp.to_intensity_preview({.mode = IntensityOutputMode::NATIVE}); }),
            "source_threshold must be 0..255, got 400");
  EXPECT_EQ(
      error_of([&] {
        ramp.to_intensity_preview({.mode = IntensityOutputMode::TEMPORAL_PWM, .pwm_slots = 3});
      }),
      "时间 PWM 子帧数必须是 2、4、8 或 16");
}

TEST_F(PatternLayerTest, CopiesAreIndependentValuesForOtherThreads) {
  Pattern live("live", {circle(300, 300, 50, 200), mask_roi(ring_frame(800, 400)),
                        rect(1000, 100, 300, 200, 150)});
  live.set_live_boolean("union", {0, 2});
  live.add_image_layer(constant_layer(90, 1500, 700));
  const Pattern snapshot = live;
  EXPECT_EQ(snapshot, live);
  EXPECT_NE(snapshot.rois[0], live.rois[0]);                              // new ROI objects ...
  EXPECT_EQ(&snapshot.rois[1]->param_map(), &live.rois[1]->param_map());  // ... shared parameters

  const Image expected = snapshot.to_intensity_image();
  // The worker renders the snapshot while the editor keeps changing the live pattern.
  auto worker = std::async(std::launch::async, [&snapshot] {
    std::vector<Image> frames;
    for (int i = 0; i < 4; ++i) frames.push_back(snapshot.to_intensity_image());
    return frames;
  });
  for (int i = 0; i < 50; ++i) {
    live.rois[0]->move(1, 0);
    live.rois[1]->params.map().set("x", Value(100 + i));
    live.rois[2]->gray_value = i;
    live.rois.push_back(circle(10 + i, 10, 5));
    live.source_x = 1400 - i;  // dragging the projected image
    if (i == 25) live.sync_active_image_layer();
  }
  for (const Image& f : worker.get()) EXPECT_EQ(f, expected);
  EXPECT_NE(snapshot, live);
  EXPECT_EQ(snapshot.rois[1]->param_map().at("x"), Value(770));

  // Equality is by value, and the runtime active layer index is not part of it.
  Pattern a("a", {rect(1, 2, 3, 4)}), b("a", {rect(1, 2, 3, 4)});
  EXPECT_EQ(a, b);
  b.rois[0]->notes = "x";
  EXPECT_NE(a, b);
  Pattern c = a;
  c = b;
  EXPECT_EQ(c, b);
  EXPECT_NE(c.rois[0], b.rois[0]);
}

// A frame rendered into a buffer of another pattern's frame is the frame itself; the digest
// stays equal for an equal pattern and changes with every input it is made of, the image file's
// content included. Each row changes one input alone, so leaving any one out of the digest fails
// its row; the frame (8-bit, and 1-bit at the pattern's threshold) changes with it, except for
// names, notes and the editor's own settings, which the digest takes all the same.
TEST_F(PatternLayerTest, TheRenderDigestNamesEverythingTheFrameIsMadeOf) {
  // BMP: a file rewritten with other pixels keeps its size.
  const std::string gradient_path = folder_.path("digest-gradient.bmp");
  support::write_image(testing::gradient(64, 48), gradient_path, "BMP");
  const auto layer = [&gradient_path] {
    ProjectedImageLayer l;
    l.path = gradient_path;
    l.resampling = "nearest";
    l.x = 1500;
    l.y = 700;
    l.width = 100;
    l.height = 80;
    l.rotation_deg = 30;
    return l;
  };
  const auto base = [&layer] {
    // Two overlapping rects composed as a difference, and a circle beside them whose parameters
    // also describe a rect (a change of shape alone then draws something else).
    ROIPtr spot = circle(900, 500, 60);
    for (const auto& [key, value] : {std::pair{"x", 800}, {"y", 450}, {"w", 300}, {"h", 40}})
      spot->params.map().set(key, Value(value));
    Pattern p("digest", {rect(100, 100, 300, 200, 200), rect(300, 200, 300, 200, 150), spot});
    p.set_live_boolean("difference", {0, 1}, 0);
    p.add_image_layer(layer());
    // An empty reference path: one row sets a path, another removes it, each changing one input.
    p.background_image_path = "";
    return p;
  };
  const auto block = [](int x0, int y0) {
    Image mask(64, 48, ImageMode::Bit1);
    for (int y = y0; y < y0 + 10; ++y)
      for (int x = x0; x < x0 + 10; ++x) mask.row(y)[x] = 255;
    return Value(*_encode_bitmap_edit_mask(mask));
  };
  const Pattern reference = base();
  Image reused = Pattern("other", {rect(0, 0, 1920, 1080, 33)}).to_intensity_image();
  reference.render_intensity_into(reused, std::nullopt, OutputOrientation::FLIP_VERTICAL);
  EXPECT_EQ(reused, reference.to_intensity_image(std::nullopt, OutputOrientation::FLIP_VERTICAL));

  const auto digest = reference.render_digest();
  ASSERT_TRUE(digest);
  EXPECT_EQ(base().render_digest(), digest);
  const Image frame = reference.to_intensity_image();
  const Image bits = reference.to_pil();

  struct Edit {
    const char* what;
    std::function<void(Pattern&)> edit;
    bool frame_changes;
  };
  const std::vector<Edit> edits = {
      // The ROIs.
      {"a ROI moved", [](Pattern& p) { p.rois[0]->move(1, 0); }, true},
      {"a gray level", [](Pattern& p) { p.rois[2]->gray_value = 151; }, true},
      {"a ROI switched off", [](Pattern& p) { p.rois[2]->enabled = false; }, true},
      {"a ROI's polarity", [](Pattern& p) { p.rois[2]->on = false; }, true},
      {"a ROI turned", [](Pattern& p) { p.rois[1]->rotation_deg = 10; }, true},
      {"a ROI's shape", [](Pattern& p) { p.rois[2]->shape = "rect"; }, true},
      {"the ROIs reordered", [](Pattern& p) { std::swap(p.rois[0], p.rois[1]); }, true},
      {"a ROI added", [](Pattern& p) { p.rois.push_back(rect(5, 5, 1, 1)); }, true},
      {"a ROI's name", [](Pattern& p) { p.rois[2]->name = "spot"; }, false},
      {"a ROI's notes", [](Pattern& p) { p.rois[2]->notes = "left cell"; }, false},
      {"a ROI locked", [](Pattern& p) { p.rois[2]->locked = true; }, false},
      // The live Boolean.
      {"the Boolean's operation", [](Pattern& p) { p.live_boolean_operation = "xor"; }, true},
      {"the Boolean's operands",
       [](Pattern& p) {
         p.live_boolean_roi_indexes = {0, 2};
       },
       true},
      {"the Boolean's primary", [](Pattern& p) { p.live_boolean_primary_index = 1; }, true},
      {"the Boolean's primary dropped", [](Pattern& p) { p.live_boolean_primary_index.reset(); },
       true},
      // The reference picture behind the canvas.
      {"a background picture", [](Pattern& p) { p.background_image_path = "/tmp/bg.png"; }, false},
      {"no background picture", [](Pattern& p) { p.background_image_path.reset(); }, false},
      // The image layer, through the working copy of the active layer where it has a field.
      {"another file", [](Pattern& p) { p.source_image_path = constant_layer(91, 0, 0).path; },
       true},
      {"the same file by another name",
       [](Pattern& p) {
         const std::filesystem::path path(*p.source_image_path);
         p.source_image_path = (path.parent_path() / "." / path.filename()).string();
       },
       false},
      {"the image's name", [](Pattern& p) { p.image_layers[0].name = "cells"; }, false},
      {"the image's threshold", [](Pattern& p) { p.source_threshold = 100; }, true},
      {"the image inverted", [](Pattern& p) { p.source_invert = true; }, true},
      // Two pixels: a turned image lands where its centre, rounded half to even, puts it.
      {"the image dragged across", [](Pattern& p) { p.source_x += 2; }, true},
      {"the image dragged down", [](Pattern& p) { p.source_y += 2; }, true},
      {"the image wider", [](Pattern& p) { p.source_width += 1; }, true},
      {"the image taller", [](Pattern& p) { p.source_height += 1; }, true},
      {"the image's aspect lock", [](Pattern& p) { p.source_lock_aspect = false; }, false},
      {"the image resampled", [](Pattern& p) { p.source_resampling = "lanczos"; }, true},
      {"the image's layout mode", [](Pattern& p) { p.source_transform_mode = "custom"; }, false},
      {"the image turned", [](Pattern& p) { p.source_rotation_deg = 31; }, true},
      {"the image's pivot across", [](Pattern& p) { p.source_rotation_center_x = 1500.0; }, true},
      {"the image's pivot down", [](Pattern& p) { p.source_rotation_center_y = 700.0; }, true},
      {"the image hidden", [](Pattern& p) { p.image_layers[0].visible = false; }, true},
      {"the image locked", [](Pattern& p) { p.image_layers[0].locked = true; }, false},
      {"pixels painted", [&block](Pattern& p) { p.source_pixel_paint_mask = block(5, 5); }, true},
      {"pixels erased", [&block](Pattern& p) { p.source_pixel_erase_mask = block(40, 30); }, true},
  };
  for (const auto& [what, edit, frame_changes] : edits) {
    Pattern p = base();
    edit(p);
    EXPECT_NE(p.render_digest(), digest) << what;
    const bool changed = p.to_intensity_image() != frame || p.to_pil() != bits;
    EXPECT_EQ(changed, frame_changes) << what;
  }
  EXPECT_NE(reference.render_digest(OutputOrientation::ROTATE_180), digest);

  // The same file written again with other pixels is another input.
  const auto rewrite = [&gradient_path](int shift) {
    Image shifted = testing::gradient(64, 48);
    for (std::size_t i = 0; i < shifted.size_bytes(); ++i)
      shifted.data()[i] = std::uint8_t(shifted.data()[i] + shift);
    support::write_image(shifted, gradient_path, "BMP");
  };
  const auto size = std::filesystem::file_size(gradient_path);
  rewrite(5);
  std::filesystem::last_write_time(
      gradient_path, std::filesystem::last_write_time(gradient_path) + std::chrono::seconds(2));
  const auto rewritten = base().render_digest();
  EXPECT_NE(rewritten, digest);
  // And so it is with its modification time put back, as `cp -p` or an archive leaves it.
  const auto modified = std::filesystem::last_write_time(gradient_path);
  rewrite(9);
  std::filesystem::last_write_time(gradient_path, modified);
  ASSERT_EQ(std::filesystem::last_write_time(gradient_path), modified);
  ASSERT_EQ(std::filesystem::file_size(gradient_path), size);
  EXPECT_NE(base().render_digest(), rewritten);
  std::filesystem::remove(gradient_path);
  EXPECT_FALSE(base().render_digest());
}

}  // namespace
}  // namespace dlpc900::pattern_model::pattern_test
