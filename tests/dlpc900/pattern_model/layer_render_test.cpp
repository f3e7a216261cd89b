#include "dlpc900/pattern_model/layer_render.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/pattern_model/projected_layer.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/resample.hpp"
#include "dlpc900/support/worker_pool.hpp"
#include "test_images.hpp"
#include "test_support.hpp"

// The file's helpers live in a namespace of its own: the test programs are built in batches of
// files, where two files' helpers of one name would collide.
namespace dlpc900::pattern_model::layer_render_test {
namespace {

using support::Image;
using support::ImageMode;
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

Image noise(int w, int h, unsigned seed, bool binary = false) {
  std::mt19937 rng(seed);
  Image img(w, h, binary ? ImageMode::Bit1 : ImageMode::L);
  for (std::size_t i = 0; i < img.size_bytes(); ++i)
    img.data()[i] = binary ? ((rng() & 1) ? 255 : 0) : std::uint8_t(rng());
  return img;
}

ProjectedImageLayer layer_at(const std::string& path, std::int64_t x, std::int64_t y,
                             std::int64_t w, std::int64_t h) {
  ProjectedImageLayer l;
  l.path = path;
  l.x = x;
  l.y = y;
  l.width = w;
  l.height = h;
  return l;
}

TEST(LayerRender, WindowedResizeMatchesTheWholeImageResize) {
  const Image src = noise(57, 43, 1);
  struct Case {
    int w, h;
    bool lanczos;
  };
  for (const Case c : {Case{300, 200, true}, Case{20, 15, true}, Case{57, 200, true},
                       Case{300, 200, false}, Case{31, 90, false}}) {
    const Image whole = support::resize(
        src, c.w, c.h, c.lanczos ? support::Resampling::LANCZOS : support::Resampling::NEAREST);
    for (auto [x0, y0, x1, y1] : {std::array{0, 0, c.w, c.h}, std::array{3, 5, c.w / 2, c.h - 1},
                                  std::array{c.w - 2, c.h - 3, c.w, c.h}}) {
      EXPECT_EQ(raster::resize_window(src, c.w, c.h, x0, y0, x1, y1, c.lanczos),
                whole.crop(x0, y0, x1 - x0, y1 - y0))
          << c.w << "x" << c.h << " window " << x0 << "," << y0;
    }
  }
}

class LayerRenderFiles : public ::testing::Test {
 protected:
  testing::ImageFolder folder_;
};

TEST_F(LayerRenderFiles, PlacementAndClipping) {
  const std::string path = folder_.write("g.png", testing::gradient(100, 100));
  const Image src = testing::gradient(100, 100);
  // Width 0 renders exactly like the fitted rectangle written out.
  ProjectedImageLayer fit = layer_at(path, 0, 0, 0, 0);
  EXPECT_EQ(_render_image_layer(fit), _render_image_layer(layer_at(path, 420, 0, 1080, 1080)));
  // Only the bottom-right quarter of a native-size layer at (-50, -50) is visible.
  const Image f = _render_image_layer(layer_at(path, -50, -50, 100, 100));
  for (auto [x, y] : {std::pair{0, 0}, {49, 49}, {10, 30}})
    EXPECT_EQ(f.get(x, y), src.get(x + 50, y + 50));
  EXPECT_EQ(f.get(50, 0), 0);
  EXPECT_EQ(f.get(0, 50), 0);
  // A quarter turn about the centre is lossless.
  ProjectedImageLayer turned = layer_at(path, 500, 500, 100, 100);
  turned.rotation_deg = 90;
  const Image r = _render_image_layer(turned);
  for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {37, 61}})
    EXPECT_EQ(r.get(500 + 99 - y, 500 + x), src.get(x, y));
  ProjectedImageLayer bad = layer_at(path, 0, 0, 10, 10);
  EXPECT_EQ(error_of([&] { _render_image_layer(bad, "bilinear"); }),
            "不支持的图像缩放算法: bilinear");
  EXPECT_EQ(error_of([&] { _render_image_layer(layer_at(folder_.path("none.png"), 0, 0, 1, 1)); }),
            "投影图像文件不存在: " + folder_.path("none.png"));
}

TEST_F(LayerRenderFiles, RewrittenFilesRenderTheirNewContent) {
  const std::string path = folder_.path("r.png");
  support::write_image(Image(10, 10, ImageMode::L), path);
  const auto l = layer_at(path, 0, 0, 10, 10);
  EXPECT_EQ(_render_image_layer(l).get(3, 3), 0);
  // The render's decode is the one the pixel editor opens on.
  const ImagePtr decoded = _decoded_projected_source(_source_cache_identity(path));
  EXPECT_EQ(_decoded_projected_source(_source_cache_identity(path)), decoded);
  Image white(10, 10, ImageMode::L);
  white.fill(200);
  white.set(0, 0, 1);  // another size on disk, so the identity changes even within one tick
  std::filesystem::remove(path);
  support::write_image(white, path);
  EXPECT_EQ(_render_image_layer(l).get(3, 3), 200);
  EXPECT_EQ(_decoded_projected_source(_source_cache_identity(path))->get(3, 3), 200);
  EXPECT_EQ(decoded->get(3, 3), 0);  // what a reader still holds is never changed under it
}

TEST_F(LayerRenderFiles, OverridesWinOverInversion) {
  Image src(40, 20, ImageMode::L);
  src.fill(255);
  const std::string path = folder_.write("o.png", src);
  Image paint(40, 20, ImageMode::Bit1);
  paint.set(5, 5, 1);
  Image erase(40, 20, ImageMode::Bit1);
  erase.set(6, 5, 1);
  ProjectedImageLayer l = layer_at(path, 0, 0, 80, 40);  // doubled: each override pixel is 2 x 2
  l.invert = true;
  l.pixel_paint_mask = Value(*_encode_bitmap_edit_mask(paint));
  l.pixel_erase_mask = Value(*_encode_bitmap_edit_mask(erase));
  const Image f = _render_image_layer(l);
  EXPECT_EQ(f.get(10, 10), 255);
  EXPECT_EQ(f.get(11, 11), 255);
  EXPECT_EQ(f.get(12, 10), 0);
  EXPECT_EQ(f.get(30, 30), 0);  // inverted white
  Image other(41, 20, ImageMode::Bit1);
  other.set(0, 0, 1);
  l.pixel_paint_mask = Value(*_encode_bitmap_edit_mask(other));
  EXPECT_EQ(error_of([&] { _render_image_layer(l); }),
            "位图编辑蒙版尺寸与源图像不一致：41x20 != 40x20");
}

// The placement may reach 32767 x 32767 and turn: only what lands in the frame is computed, and
// the pixels are those of resizing and turning the whole image.
TEST_F(LayerRenderFiles, HugePlacementsComputeOnlyTheFrame) {
  const Image src = noise(64, 48, 7);
  const std::string path = folder_.write("n.png", src);
  for (const auto& [resampling, angle] : {std::pair{std::string("lanczos"), 0.0},
                                          {std::string("lanczos"), 30.0},
                                          {std::string("nearest"), 200.0}}) {
    ProjectedImageLayer l = layer_at(path, -1500, -1700, 4200, 4100);  // above the whole budget
    l.resampling = resampling;
    l.rotation_deg = angle;
    l.invert = true;
    Image whole = support::resize(
        src, 4200, 4100,
        resampling == "nearest" ? support::Resampling::NEAREST : support::Resampling::LANCZOS);
    for (std::size_t i = 0; i < whole.size_bytes(); ++i) whole.data()[i] = 255 - whole.data()[i];
    Image expected(1920, 1080, ImageMode::L);
    if (angle == 0) {
      expected.paste(whole, -1500, -1700);
    } else {
      const PointF g{-1500 + 4199 / 2.0, -1700 + 4099 / 2.0};
      const auto plan = raster::plan_rotation(4200, 4100, angle);
      raster::paste_rotated(
          expected, 4200, 4100, angle, support::round_half_even_int(g.x - plan.width / 2.0),
          support::round_half_even_int(g.y - plan.height / 2.0),
          resampling == "nearest" ? raster::Sampling::Nearest : raster::Sampling::Bicubic,
          [&](int x0, int y0, int x1, int y1) { return whole.crop(x0, y0, x1 - x0, y1 - y0); });
    }
    EXPECT_EQ(_render_image_layer(l), expected) << resampling << " " << angle;
  }
  ProjectedImageLayer biggest = layer_at(path, -15000, -15000, 32767, 32767);
  biggest.rotation_deg = 45;
  const Image f = _render_image_layer(biggest);
  std::size_t lit = 0;
  for (std::size_t i = 0; i < f.size_bytes(); ++i) lit += f.data()[i] != 0;
  EXPECT_GT(lit, 1000000u);
}

TEST_F(LayerRenderFiles, OversizedSourcesAreRefusedBeforeDecoding) {
  // A PNG header that declares 9000 x 8000 pixels, with no pixel data behind it.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    const std::string tb = type + body;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(tb.data()), uInt(tb.size()));
    return be32(std::uint32_t(body.size())) + tb + be32(std::uint32_t(crc));
  };
  png += chunk("IHDR", be32(9000) + be32(8000) + std::string("\x08\x00\x00\x00\x00", 5));
  png += chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
  png += chunk("IEND", "");
  const std::string path = folder_.path("bomb.png");
  std::ofstream(path, std::ios::binary) << png;
  EXPECT_EQ(error_of([&] { _render_image_layer(layer_at(path, 0, 0, 10, 10)); }),
            "投影图像过大：9000×8000 像素，最多支持 67,108,864 个像素");
}

TEST(PixelEditor, BaseOverridesAndDerivation) {
  Image gray(4, 1, ImageMode::L);
  for (int x = 0; x < 4; ++x) gray.set(x, 0, x * 80);  // 0 80 160 240
  const Image base = _bitmap_base_binary(gray, 100, false);
  EXPECT_EQ(base.get(1, 0), 0);
  EXPECT_EQ(base.get(2, 0), 255);
  const Image inverted = _bitmap_base_binary(gray, 100, true);  // 255 175 95 15
  EXPECT_EQ(inverted.get(1, 0), 255);
  EXPECT_EQ(inverted.get(2, 0), 0);
  EXPECT_EQ(error_of([&] { _bitmap_base_binary(gray, 256, false); }), "位图阈值必须位于 0..255");

  Image paint(4, 1, ImageMode::Bit1), erase(4, 1, ImageMode::Bit1);
  paint.set(0, 0, 1);
  erase.set(0, 0, 1);
  erase.set(3, 0, 1);
  const Image edited = _apply_bitmap_edit_masks(gray, paint, std::nullopt);
  EXPECT_EQ(edited.get(0, 0), 255);
  EXPECT_EQ(_apply_bitmap_edit_masks(gray, paint, erase).get(0, 0), 0);  // erase comes last
  EXPECT_EQ(error_of([&] { _apply_bitmap_edit_masks(gray, Image(3, 1, ImageMode::Bit1), {}); }),
            "画笔蒙版尺寸与位图不一致");
  EXPECT_EQ(error_of([&] { _apply_bitmap_edit_masks(gray, {}, Image(3, 1, ImageMode::Bit1)); }),
            "橡皮擦蒙版尺寸与位图不一致");

  const auto same = derive_bitmap_edit_masks(base, base);
  EXPECT_FALSE(same.first);
  EXPECT_FALSE(same.second);
  Image changed = base;
  changed.set(0, 0, 1);
  changed.set(3, 0, 0);
  const auto [p, e] = derive_bitmap_edit_masks(base, changed);
  ASSERT_TRUE(p && e);
  EXPECT_EQ(p->at("x").as_int(), 0);
  EXPECT_EQ(e->at("x").as_int(), 3);
  EXPECT_EQ(_apply_bitmap_edit_masks(base, _bitmap_edit_mask_from_params(Value(*p)),
                                     _bitmap_edit_mask_from_params(Value(*e))),
            changed);
  EXPECT_EQ(error_of([&] { derive_bitmap_edit_masks(base, Image(4, 2, ImageMode::Bit1)); }),
            "编辑前后的位图尺寸必须一致");
}

TEST(PixelEditor, ComponentsContoursAndBooleans) {
  const Image blank(6, 5, ImageMode::Bit1);
  Image all = bitmap_connected_component(blank, 2, 3);
  for (std::size_t i = 0; i < all.size_bytes(); ++i) ASSERT_EQ(all.data()[i], 255);
  Image checker(6, 5, ImageMode::Bit1);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) checker.set(x, y, (x + y) % 2);
  const Image one = bitmap_connected_component(checker, 3, 2);
  std::size_t n = 0;
  for (std::size_t i = 0; i < one.size_bytes(); ++i) n += one.data()[i] != 0;
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(one.get(3, 2), 255);
  EXPECT_EQ(error_of([&] { bitmap_connected_component(blank, 6, 0); }), "连通域种子点超出位图范围");
  // A U shape is one component, reached around its bend.
  Image u(5, 4, ImageMode::Bit1);
  for (int y = 0; y < 4; ++y) u.set(0, y, 1), u.set(4, y, 1);
  for (int x = 0; x < 5; ++x) u.set(x, 3, 1);
  EXPECT_EQ(bitmap_connected_component(u, 0, 0), u);

  EXPECT_EQ(bitmap_component_contour(all), blank);  // the image border is no boundary
  Image block(7, 7, ImageMode::Bit1);
  for (int y = 2; y < 5; ++y)
    for (int x = 2; x < 5; ++x) block.set(x, y, 1);
  Image ring = block;
  ring.set(3, 3, 0);
  EXPECT_EQ(bitmap_component_contour(block), ring);

  Image a(3, 1, ImageMode::L), b(3, 1, ImageMode::Bit1);
  a.set(0, 0, 9);
  a.set(1, 0, 9);
  b.set(1, 0, 1);
  b.set(2, 0, 1);
  auto bits = [](const Image& img) {
    std::string s;
    for (int x = 0; x < img.width(); ++x) s += img.get(x, 0) ? '1' : '0';
    return s;
  };
  EXPECT_EQ(bits(bitmap_boolean_edit(a, b, "union")), "111");
  EXPECT_EQ(bits(bitmap_boolean_edit(a, b, "intersection")), "010");
  EXPECT_EQ(bits(bitmap_boolean_edit(a, b, "difference")), "100");
  EXPECT_EQ(bits(bitmap_boolean_edit(a, b, "xor")), "101");
  EXPECT_EQ(error_of([&] { bitmap_boolean_edit(a, b, "nand"); }), "未知位图布尔操作: nand");
  EXPECT_EQ(error_of([&] { bitmap_boolean_edit(a, Image(2, 1, ImageMode::L), "xor"); }),
            "位图与局部遮罩尺寸必须一致");
}

// The region a plain breadth-first search over single pixels finds: the reference the run-based
// fill must match pixel for pixel.
Image reference_component(const Image& image, int sx, int sy) {
  const int w = image.width(), h = image.height();
  const Image gray = image.mode() == ImageMode::RGB ? image.convert(ImageMode::L) : image;
  auto on = [&](int x, int y) { return gray.row(y)[x] != 0; };
  Image out(w, h, ImageMode::Bit1);
  const bool target = on(sx, sy);
  std::vector<std::pair<int, int>> queue{{sx, sy}};
  out.row(sy)[sx] = 255;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const auto [x, y] = queue[i];
    for (auto [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
      if (nx < 0 || ny < 0 || nx >= w || ny >= h || out.row(ny)[nx] || on(nx, ny) != target)
        continue;
      out.row(ny)[nx] = 255;
      queue.emplace_back(nx, ny);
    }
  }
  return out;
}

TEST(PixelEditor, ComponentFillMatchesAPlainFloodFillOnVariedImages) {
  std::mt19937 rng(2024);
  struct Size {
    int w, h;
  };
  int checked = 0;
  Image reused;  // one selection buffer through every case, as the editor keeps it
  for (Size size : {Size{1, 1}, {9, 1}, {1, 13}, {17, 11}, {64, 48}, {333, 71}, {1001, 3}}) {
    for (double density : {0.0, 0.05, 0.4, 0.6, 0.95, 1.0}) {
      for (ImageMode mode : {ImageMode::Bit1, ImageMode::L, ImageMode::RGB}) {
        Image image(size.w, size.h, mode);
        std::bernoulli_distribution on(density);
        std::uniform_int_distribution<int> level(1, 255);
        for (int y = 0; y < size.h; ++y)
          for (int x = 0; x < size.w; ++x)
            if (on(rng)) image.set(x, y, mode == ImageMode::Bit1 ? 255 : level(rng), 0);
        // Walls of random bars make long winding regions that the fill must reach around.
        std::uniform_int_distribution<int> bx(0, size.w - 1), by(0, size.h - 1);
        for (int bar = 0; bar < 6; ++bar) {
          const int x = bx(rng), y = by(rng);
          for (int row = 0; row < y; ++row)
            for (int band = 0; band < image.bands(); ++band) image.set(x, row, 0, band);
        }
        for (int seed = 0; seed < 3; ++seed) {
          const int x = bx(rng), y = by(rng);
          const Image expected = reference_component(image, x, y);
          if (mode == ImageMode::RGB) {
            EXPECT_EQ(bitmap_connected_component(image, x, y), expected);
            continue;
          }
          reused.fill(255);  // stale pixels of the previous selection must not survive
          const std::int64_t count = bitmap_connected_component_into(image, x, y, reused);
          ASSERT_EQ(reused, expected) << size.w << "x" << size.h << " density " << density
                                      << " mode " << int(mode) << " seed " << x << "," << y;
          EXPECT_EQ(count, std::count(expected.data(), expected.data() + expected.size_bytes(),
                                      std::uint8_t{255}));
          ++checked;
        }
      }
    }
  }
  EXPECT_EQ(checked, 7 * 6 * 2 * 3);
}

// Renders on several threads at once share the decode caches; run under ThreadSanitizer.
TEST_F(LayerRenderFiles, ConcurrentRendersShareTheCaches) {
  const std::string a = folder_.write("a.png", noise(300, 200, 3));
  const std::string b = folder_.write("b.png", noise(200, 300, 4, true));
  std::vector<ProjectedImageLayer> layers;
  for (int i = 0; i < 12; ++i) {
    ProjectedImageLayer l = layer_at(i % 2 ? a : b, 10 * i, 5 * i, 400 + 40 * (i % 3), 300);
    l.rotation_deg = 15.0 * (i % 4);
    l.resampling = i % 3 ? "lanczos" : "nearest";
    layers.push_back(l);
  }
  Image stroke_frame(1920, 1080, ImageMode::Bit1);
  for (int x = 100; x < 400; ++x) stroke_frame.set(x, 300 + x % 50, 1);
  const ROI mask("mask", _encode_mask_params(stroke_frame));
  std::vector<Image> expected;
  for (const auto& l : layers) expected.push_back(_render_image_layer(l));
  const Image expected_mask = mask.geometry_mask();

  std::vector<std::future<bool>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t] {
      bool ok = true;
      for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < layers.size(); ++i) {
          const std::size_t k = (i + std::size_t(t) * 5) % layers.size();
          ok = ok && _render_image_layer(layers[k]) == expected[k];
        }
        ROI copy = mask;  // copies share the payload
        copy.rotation_deg = 0;
        ok = ok && copy.geometry_mask() == expected_mask && copy.contains(100, 300);
      }
      return ok;
    }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get());
}

// An operator editing two layers in turn finds both decoded; sources too large to keep together
// are decoded again, the newest always kept.
TEST_F(LayerRenderFiles, DecodedSourcesAreKeptWithinAByteBudget) {
  const auto source = [&](const std::string& name, int side, int gray) {
    Image image(side, side, ImageMode::L);
    image.fill(gray);
    return _source_cache_identity(folder_.write(name, image));
  };
  // Two that fit together.
  const SourceIdentity a = source("a.png", 2000, 10), b = source("b.png", 2000, 20);
  const ImagePtr first_a = _decoded_projected_source(a);
  EXPECT_NE(_decoded_projected_source(b), first_a);
  EXPECT_EQ(_decoded_projected_source(a), first_a);
  EXPECT_EQ(_decoded_projected_source(a)->get(5, 5), 10);
  // Two that do not: each is more than half the budget.
  const int side = int(std::sqrt(double(DECODED_PROJECTED_CACHE_BYTES) / 2.0)) + 16;
  const SourceIdentity x = source("x.png", side, 30), y = source("y.png", side, 40);
  const ImagePtr first_x = _decoded_projected_source(x);
  const ImagePtr first_y = _decoded_projected_source(y);
  EXPECT_EQ(_decoded_projected_source(y), first_y);
  EXPECT_NE(_decoded_projected_source(x), first_x);
}

// ---- Decodes in flight ------------------------------------------------------------------------
//
// Patterns whose images are rendered side by side (the filmstrip, the run's safety estimate) must
// not decode all their sources at once. Peak memory is measured in a process of its own: this
// program run again with only the child test selected, which reports its own high-water mark, so
// nothing another test left behind counts.

constexpr const char* kDecodeFolder = "QUORVEL_TEST_DECODE_FOLDER";
constexpr int kSources = 6;
constexpr int kSourceWidth = 3000;
constexpr int kSourceHeight = 2250;

// "VmRSS" (resident now) or "VmHWM" (the most resident so far) of this process, in KiB.
double status_kib(const std::string& field) {
  double kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) kib = std::stod(line.substr(field.size() + 1));
  return kib;
}

// Renders the folder's colour sources side by side on the pixel workers, after saying on standard
// output how much memory the process holds before it starts.
TEST(ProjectedDecodes, ChildRendersColourSourcesSideBySide) {
  const char* folder = std::getenv(kDecodeFolder);
  if (!folder) GTEST_SKIP() << "the child of DecodesInFlightStayBounded";
  std::vector<Pattern> patterns;
  for (int i = 0; i < kSources; ++i) {
    patterns.emplace_back("P" + std::to_string(i));
    patterns.back().source_image_path = std::string(folder) + "/" + std::to_string(i) + ".bmp";
  }
  // The workers exist before the baseline.
  support::WorkerPool::shared().run(8, [](int, int) {});
  std::printf("baseline_kib %.0f\n", status_kib("VmRSS"));
  std::fflush(stdout);
  std::vector<int> lit(kSources, 0);
  support::WorkerPool::shared().run(kSources, [&](int task, int) {
    const Image frame = patterns[std::size_t(task)].to_intensity_image();
    lit[std::size_t(task)] = frame.get(960, 540);
  });
  for (int i = 0; i < kSources; ++i) EXPECT_EQ(lit[std::size_t(i)], 20 + 30 * i);
  // The process's own high-water mark: the one the system reports to the parent also counts the
  // parent's memory, which the child shared until it started this program.
  std::printf("peak_kib %.0f\n", status_kib("VmHWM"));
}

TEST(ProjectedDecodes, DecodesInFlightStayBounded) {
  if (std::getenv(kDecodeFolder)) GTEST_SKIP();
  testing::ImageFolder folder;
  for (int i = 0; i < kSources; ++i) {
    Image colour(kSourceWidth, kSourceHeight, ImageMode::RGB);
    colour.fill(20 + 30 * i);  // distinct sources, none shared through a cache
    support::write_image(colour, folder.path(std::to_string(i) + ".bmp"), "BMP");
  }
  const std::string dir = std::filesystem::path(folder.path("0.bmp")).parent_path().string();

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ProjectedDecodes.ChildRendersColourSourcesSideBySide";
  std::string env_folder = std::string(kDecodeFolder) + "=" + dir;
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp = {env_folder.data()};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  const auto baseline = output.find("baseline_kib "), peak = output.find("peak_kib ");
  ASSERT_TRUE(baseline != std::string::npos && peak != std::string::npos) << output;
  // A sanitizer's allocator keeps freed memory aside, so its peak says nothing of the decodes in
  // flight; what the child rendered was checked all the same.
  if (!dlpc900::testing::kGlibcHeap) return;
  const double added_mib =
      (std::stod(output.substr(peak + 9)) - std::stod(output.substr(baseline + 13))) / 1024.0;

  // One decode holds the decoder's 32-bit pixels and the gray result; side by side, the peak may
  // add the decoded sources kept for later and the renders, not a decode per worker.
  const double decode_mib = kSourceWidth * kSourceHeight * 5.0 / 1048576.0;
  const double kept_mib = DECODED_PROJECTED_CACHE_BYTES / 1048576.0;
  EXPECT_LT(added_mib, decode_mib + kept_mib + 24.0) << output;
  RecordProperty("added_mib", std::to_string(added_mib));
}

}  // namespace
}  // namespace dlpc900::pattern_model::layer_render_test
