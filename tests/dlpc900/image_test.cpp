/*
 * Checks the conversion of 1920x1080 one-bit frames to and from the packed raster, the drawing
 * functions and the image file round trips. Every drawing call returns a new frame, so one blank
 * frame serves as the input of many checks. Failures are compared by their exact text, caught as
 * ValueError through a small helper, while lit pixels are counted over the whole buffer, so stray
 * pixels outside a shape also fail a test. File tests share a fixture that owns a temporary
 * directory.
 */
#include "dlpc900/image.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <random>

#include "dlpc900/errors.hpp"

namespace dlpc900 {
namespace {

using support::Image;
using support::ImageMode;

// Only ValueError is turned into text; any other exception type leaves the helper and fails the
// test. The fixed text for a call that does not throw matches no expected message.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// Counts non-zero bytes, which equals lit pixels because a 1-bit image holds one byte per pixel
// here, not packed bits.
int count_on(const Image& im) {
  int n = 0;
  for (std::size_t i = 0; i < im.size_bytes(); ++i) n += im.data()[i] != 0;
  return n;
}

TEST(DmdRaster, CornerBitsAndRoundTrip) {
  Image first = solid_field();
  first.set(0, 0, 1);
  auto raster = to_dmd_raster(first);
  ASSERT_EQ(raster.size(), static_cast<std::size_t>(DMD_RASTER_BYTES));
  // The leftmost pixel of a byte is its highest bit, so pixel (0, 0) gives 0x80.
  EXPECT_EQ(raster[0], 0x80);
  EXPECT_EQ(std::count(raster.begin(), raster.end(), 0), DMD_RASTER_BYTES - 1);

  Image last = solid_field();
  last.set(1919, 1079, 1);
  raster = to_dmd_raster(last);
  // 1919 = 8 * 239 + 7 selects bit 0 of byte 240 * 1079 + 239 = 259199, the last one.
  EXPECT_EQ(raster.back(), 0x01);
  EXPECT_EQ(std::count(raster.begin(), raster.end(), 0), DMD_RASTER_BYTES - 1);
  EXPECT_EQ(from_dmd_raster(raster), last);

  // Pixel (8k + i, r) is bit 7 - i of byte 240 r + k.
  Image one = solid_field();
  // Here k = 5, i = 2 and r = 3, so bit 5 (0x20) of byte 725 is set.
  one.set(8 * 5 + 2, 3, 1);
  EXPECT_EQ(to_dmd_raster(one)[240 * 3 + 5], 0x20);

  std::mt19937 rng(3);
  std::vector<std::uint8_t> random(DMD_RASTER_BYTES);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  // The raster has no padding bits, so arbitrary bytes must survive the trip unchanged. The fixed
  // seed keeps a failure repeatable.
  EXPECT_EQ(to_dmd_raster(from_dmd_raster(random)), random);
}

TEST(DmdRaster, Checks) {
  // One byte short, one byte long and empty are all refused; nothing is padded or cut.
  for (std::size_t n : {259199u, 259201u, 0u})
    EXPECT_EQ(error_of([&] { from_dmd_raster(std::vector<std::uint8_t>(n)); }),
              "raster must be 259200 bytes, got " + std::to_string(n));
  struct Case {
    Image frame;
    const char* message;
  };
  const Case cases[] = {
      {Image(DMD_WIDTH, DMD_HEIGHT, ImageMode::L), "pattern must be 1-bit ('1' mode), got 'L'"},
      {Image(1919, 1080, ImageMode::Bit1), "pattern must be 1920x1080, got (1919, 1080)"},
      {Image(5, 5, ImageMode::RGB), "pattern must be 1-bit ('1' mode), got 'RGB'"},  // mode first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { to_dmd_raster(c.frame); }), c.message);
    // The shape arguments are valid in these three calls, so only the frame can cause the error.
    EXPECT_EQ(error_of([&] { add_rect(c.frame, 0, 0, 1, 1); }), c.message);
    EXPECT_EQ(error_of([&] { add_circle(c.frame, 0, 0, 1); }), c.message);
    EXPECT_EQ(error_of([&] { add_polygon(c.frame, {{0, 0}, {1, 0}, {0, 1}}); }), c.message);
  }
}

TEST(DmdCanvas, Shapes) {
  const Image blank = solid_field();
  const Image rect = add_rect(blank, 0, 0, 1, 1);
  EXPECT_EQ(count_on(rect), 1);
  EXPECT_EQ(rect.get(0, 0), 255);
  EXPECT_EQ(count_on(blank), 0);  // input untouched
  // The rectangle overshoots the right and bottom edges: columns 1910 to 1919 and rows 1070 to
  // 1079 remain.
  EXPECT_EQ(count_on(add_rect(blank, 1910, 1070, 50, 50)), 10 * 10);
  // A zero width draws nothing and is not an error.
  EXPECT_EQ(count_on(add_rect(blank, 5, 5, 0, 3)), 0);

  // Disc: pixels with dx^2 + dy^2 <= r^2.
  for (auto [r, n] : {std::pair{0, 1}, {1, 5}, {2, 13}, {3, 29}, {10, 317}})
    EXPECT_EQ(count_on(add_circle(blank, 100, 100, r)), n) << r;
  const Image disc = add_circle(blank, 100, 100, 10);
  // The four extreme points lie at distance exactly 10, so the limit itself is included.
  EXPECT_EQ(disc.get(90, 100) + disc.get(110, 100) + disc.get(100, 90) + disc.get(100, 110),
            4 * 255);
  // dx = dy = -8 gives 64 + 64 = 128, more than 100, so the pixel stays off.
  EXPECT_EQ(disc.get(92, 92), 0);
  EXPECT_EQ(count_on(add_circle(blank, 0, 0, 2)), 6);  // clipped to the frame
  // The last argument false switches pixels off, leaving a hole of the 13 pixels counted for
  // radius 2.
  EXPECT_EQ(count_on(add_circle(solid_field(true), 100, 100, 2, false)), DMD_PIXELS - 13);
  EXPECT_EQ(error_of([&] { add_circle(blank, 5, 5, -1); }), "radius must be >= 0, got -1");

  // Triangle: every pixel centre with x + y <= 4 in the quadrant, outline included.
  const Image tri = add_polygon(blank, {{0, 0}, {4, 0}, {0, 4}});
  // Rows of 5, 4, 3, 2 and 1 pixels add up to 15.
  EXPECT_EQ(count_on(tri), 15);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(tri.get(x, y) != 0, x + y <= 4) << x << "," << y;
  // Vertices are inclusive, unlike the width of a rectangle: columns 10 to 19 times rows 10 to 14
  // make 50.
  EXPECT_EQ(count_on(add_polygon(blank, {{10, 10}, {19, 10}, {19, 14}, {10, 14}})), 50);
  EXPECT_EQ(error_of([&] {
              add_polygon(blank, {{0, 0}, {5, 5}});
            }),
            "polygon needs at least 3 vertices, got 2");
}

class ImageFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }
  // Returns the full path so that the call can be nested directly in a load.
  std::string write(const char* name, const Image& im) const {
    support::write_image(im, path(name));
    return path(name);
  }
  QTemporaryDir dir_;
};

TEST_F(ImageFiles, LoadPatternFitsAndCentres) {
  struct Case {
    int w, h;
    int x, y, fw, fh;  // placement of the fitted image
  };
  // Large images shrink with their aspect ratio kept: 4000x1000 scales by 0.48 to 1920x480, and
  // (1080 - 480) / 2 = 300 rows stay dark above it. Small images are centred without enlarging:
  // (1920 - 100) / 2 = 910.
  for (const Case& c : {Case{4000, 1000, 0, 300, 1920, 480}, Case{100, 100, 910, 490, 100, 100},
                        Case{1920, 1080, 0, 0, 1920, 1080}, Case{300, 2160, 885, 0, 150, 1080}}) {
    Image white(c.w, c.h, ImageMode::L);
    white.fill(255);
    const Image frame = load_pattern(write("white.png", white));
    ASSERT_EQ(frame.mode(), ImageMode::Bit1);
    EXPECT_EQ(count_on(frame), c.fw * c.fh) << c.w << "x" << c.h;
    EXPECT_EQ(frame.get(c.x, c.y), 255);
    EXPECT_EQ(frame.get(c.x + c.fw - 1, c.y + c.fh - 1), 255);
  }
  // Gray 128 is on, 127 off; colours go through BT.601 and alpha is ignored.
  Image rgba(4, 1, ImageMode::RGBA);
  rgba.set_rgba(0, 0, 128, 128, 128, 255);
  rgba.set_rgba(1, 0, 127, 127, 127, 255);
  rgba.set_rgba(2, 0, 255, 255, 255, 0);
  rgba.set_rgba(3, 0, 255, 0, 0, 255);  // luma 76
  const Image frame = load_pattern(write("gray.png", rgba));
  // The 4x1 image starts at x = (1920 - 4) / 2 = 958, and the odd leftover row puts it at y = 539,
  // rounded down.
  EXPECT_EQ(frame.get(958, 539), 255);
  EXPECT_EQ(frame.get(959, 539), 0);
  EXPECT_EQ(frame.get(960, 539), 255);
  EXPECT_EQ(frame.get(961, 539), 0);
  EXPECT_THROW(load_pattern(path("missing.png")), OSError);
}

TEST_F(ImageFiles, SavePreview) {
  for (Image frame :
       {add_rect(solid_field(), 3, 4, 5, 6), Image(DMD_WIDTH, DMD_HEIGHT, ImageMode::L)}) {
    // A middle gray shows that the file keeps gray levels; thresholding would lose the 99.
    if (frame.mode() == ImageMode::L) frame.set(7, 7, 99);
    save_preview(frame, path("p.bmp"));  // PNG whatever the extension says
    QFile f(QString::fromStdString(path("p.bmp")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.read(4), QByteArray("\x89PNG"));
    EXPECT_EQ(support::read_image(path("p.bmp"), false), frame);
  }
  EXPECT_EQ(
      error_of([&] { save_preview(Image(DMD_WIDTH, DMD_HEIGHT, ImageMode::RGB), path("x.png")); }),
      "preview must be a 1-bit ('1') or 8-bit gray ('L') frame, got 'RGB'");
  EXPECT_EQ(error_of([&] { save_preview(Image(800, 450, ImageMode::L), path("x.png")); }),
            "pattern must be 1920x1080, got (800, 450)");
  // Both refused calls named this file, so the checks must run before it is created.
  EXPECT_FALSE(std::filesystem::exists(path("x.png")));
}

}  // namespace
}  // namespace dlpc900
