/*
 * Checks how image files become the grayscale or 1-bit images the pattern model works on. The
 * fixture gives tests a temporary folder; they write small JPEG or PNG files there, load them back
 * through load_projected_intensity or load_pattern, and probe pixels whose values can be worked
 * out by hand. The last test needs no files and feeds in-memory images straight to
 * canonical_binary and suggest_source_threshold.
 */
#include "dlpc900/pattern_model/image_source.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QTemporaryDir>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"

namespace dlpc900::pattern_model {
namespace {

using support::Image;
using support::ImageMode;

class ImageSource : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }
  // GoogleTest builds a fresh fixture for each test, so files of one name in two tests cannot
  // meet, and the folder is removed with the fixture.
  QTemporaryDir dir_;
};

// A 40 x 20 JPEG, white in its 10 left columns, carrying an EXIF orientation tag.
std::string write_exif_jpeg(const std::string& file, std::uint16_t orientation) {
  // The white strip touches one side only, so a quarter turn shows in the pixels as well as in the
  // swapped size.
  QImage q(40, 20, QImage::Format_RGB888);
  q.fill(Qt::black);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 10; ++x) q.setPixel(x, y, qRgb(255, 255, 255));
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "JPEG");
  // JPEG is lossy even at top quality, which is why the caller compares with wide limits instead
  // of exact black and white.
  writer.setQuality(100);
  EXPECT_TRUE(writer.write(q));
  // APP1 "Exif": little-endian TIFF header, one IFD entry 0x0112 (SHORT, 1 value).
  const unsigned char app1[] = {0xFF,
                                0xE1,
                                0x00,
                                0x22,
                                'E',
                                'x',
                                'i',
                                'f',
                                0,
                                0,
                                'I',
                                'I',
                                0x2A,
                                0x00,
                                0x08,
                                0x00,
                                0x00,
                                0x00,
                                1,
                                0,
                                0x12,
                                0x01,
                                0x03,
                                0x00,
                                0x01,
                                0x00,
                                0x00,
                                0x00,
                                static_cast<unsigned char>(orientation),
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
  // Offset 2 is just past the two-byte start-of-image marker, where an APP1 segment may stand. The
  // segment's length field, 0x22 = 34, counts itself but not the FF E1 marker, so the array must
  // stay 36 bytes long.
  jpeg.insert(2, reinterpret_cast<const char*>(app1), sizeof app1);
  QFile f(QString::fromStdString(file));
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(jpeg);
  return file;
}

TEST_F(ImageSource, ExifQuarterTurnAppliesToProjectedImagesOnly) {
  const std::string file = write_exif_jpeg(path("turned.jpg"), 6);  // 6: turn 90 degrees clockwise
  const Image im = load_projected_intensity(file);
  ASSERT_EQ(im.mode(), ImageMode::L);
  EXPECT_EQ(im.width(), 20);
  EXPECT_EQ(im.height(), 40);
  EXPECT_GT(im.get(10, 4), 200);  // the white left edge is now the top
  EXPECT_LT(im.get(10, 30), 50);

  // The 1-bit loader ignores the tag: the 40 x 20 image stays upright, white at its left.
  const Image frame = load_pattern(file);
  // The frame is 1920 x 1080 with the image centred, so its corner lies at (940, 530). The probes
  // at x = 942 and x = 970 hit source columns 2 (white) and 30 (black).
  EXPECT_EQ(frame.get((1920 - 40) / 2 + 2, (1080 - 20) / 2 + 10), 255);
  EXPECT_EQ(frame.get((1920 - 40) / 2 + 30, (1080 - 20) / 2 + 10), 0);
}

TEST_F(ImageSource, TransparencyCompositesOverBlack) {
  Image rgba(4, 1, ImageMode::RGBA);
  rgba.set_rgba(0, 0, 255, 255, 255, 0);
  rgba.set_rgba(1, 0, 255, 255, 255, 255);
  // Half-transparent white over black gives 255 * 128 / 255 = 128.
  rgba.set_rgba(2, 0, 255, 255, 255, 128);
  rgba.set_rgba(3, 0, 0, 0, 255, 255);  // blue: luma 29
  support::write_image(rgba, path("alpha.png"));
  const Image out = load_projected_intensity(path("alpha.png"));
  EXPECT_EQ(out.mode(), ImageMode::L);
  EXPECT_EQ(out.get(0, 0), 0);
  EXPECT_EQ(out.get(1, 0), 255);
  EXPECT_EQ(out.get(2, 0), 128);
  EXPECT_EQ(out.get(3, 0), 29);

  // A palette with a transparent entry counts as transparency too.
  QImage pal(2, 1, QImage::Format_Indexed8);
  // The transparent entry is itself white, so a loader that dropped the alpha would return 255
  // here, not 0.
  pal.setColorTable({qRgba(255, 255, 255, 0), qRgb(255, 255, 255)});
  pal.setPixel(0, 0, 0);
  pal.setPixel(1, 0, 1);
  ASSERT_TRUE(pal.save(QString::fromStdString(path("pal.png")), "PNG"));
  const Image p = load_projected_intensity(path("pal.png"));
  EXPECT_EQ(p.get(0, 0), 0);
  EXPECT_EQ(p.get(1, 0), 255);

  Image gray(2, 2, ImageMode::L);
  gray.set(1, 1, 77);
  support::write_image(gray, path("gray.png"));
  // An opaque grayscale file must come back unchanged in size, mode and pixels.
  EXPECT_EQ(load_projected_intensity(path("gray.png")), gray);
  EXPECT_THROW(load_projected_intensity(path("none.png")), OSError);
}

TEST(ImageSourceValues, CanonicalBinaryAndThreshold) {
  Image l(3, 1, ImageMode::L);
  // The value 1 separates "any non-zero pixel is on" from a mid-range cut, which would turn it
  // off.
  l.set(1, 0, 1);
  l.set(2, 0, 255);
  const Image b = canonical_binary(l);
  EXPECT_EQ(b.mode(), ImageMode::Bit1);
  EXPECT_EQ(b.get(0, 0), 0);
  EXPECT_EQ(b.get(1, 0), 255);
  EXPECT_EQ(b.get(2, 0), 255);

  struct Case {
    std::vector<int> values;
    int expected;
  };
  // The expected values fit the midpoint of the darkest and brightest pixel with halves rounded
  // up, and never below 1: 0 and 255 give 127.5, so 128, while an all-black image gives 1.
  for (const Case& c : {Case{{0, 0}, 1}, Case{{0, 255}, 128}, Case{{10, 20, 15}, 15},
                        Case{{200, 200}, 200}, Case{{254, 255}, 255}, Case{{0, 1}, 1}}) {
    Image im(static_cast<int>(c.values.size()), 1, ImageMode::L);
    for (std::size_t i = 0; i < c.values.size(); ++i) im.set(static_cast<int>(i), 0, c.values[i]);
    EXPECT_EQ(suggest_source_threshold(im), c.expected);
    // Gray copied into three equal channels has the same luma, so the suggestion must not change.
    EXPECT_EQ(suggest_source_threshold(im.convert(ImageMode::RGB)), c.expected);
  }
}

}  // namespace
}  // namespace dlpc900::pattern_model
