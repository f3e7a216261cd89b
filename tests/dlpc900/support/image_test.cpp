#include "dlpc900/support/image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {

TEST(ImageMode, NamesRoundTrip) {
  for (auto [mode, name, bpp] : {std::tuple{ImageMode::Bit1, "1", 1},
                                 {ImageMode::L, "L", 1},
                                 {ImageMode::RGB, "RGB", 3},
                                 {ImageMode::RGBA, "RGBA", 4},
                                 {ImageMode::I16, "I;16", 2},
                                 {ImageMode::I32, "I", 4},
                                 {ImageMode::F32, "F", 4}}) {
    EXPECT_EQ(mode_name(mode), name);
    EXPECT_EQ(mode_from_name(name), mode);
    EXPECT_EQ(mode_bytes_per_pixel(mode), bpp);
  }
  EXPECT_THROW(mode_from_name("P"), ValueError);
}

TEST(Image, GrayIsBt601WithRounding) {
  struct Case {
    std::uint8_t r, g, b, gray;
  };
  // 0.299 R + 0.587 G + 0.114 B, rounded; 16-bit fixed-point weights sum to exactly 1.
  for (auto c : {Case{255, 255, 255, 255}, Case{255, 0, 0, 76}, Case{0, 255, 0, 150},
                 Case{0, 0, 255, 29}, Case{0, 0, 0, 0}, Case{10, 20, 30, 18},
                 Case{128, 128, 128, 128}, Case{200, 100, 50, 124}}) {
    Image rgb(1, 1, ImageMode::RGB);
    rgb.set_rgba(0, 0, c.r, c.g, c.b);
    EXPECT_EQ(rgb.convert(ImageMode::L).get(0, 0), c.gray) << int(c.r) << "," << int(c.g);
    Image rgba(1, 1, ImageMode::RGBA);
    rgba.set_rgba(0, 0, c.r, c.g, c.b, 0);  // alpha plays no part in gray
    EXPECT_EQ(rgba.convert(ImageMode::L).get(0, 0), c.gray);
  }
}

TEST(Image, ConversionsBetweenModes) {
  Image l(3, 1, ImageMode::L);
  l.set(0, 0, 0);
  l.set(1, 0, 127);
  l.set(2, 0, 128);
  Image bit = l.convert(ImageMode::Bit1);
  EXPECT_EQ(bit.mode_name(), "1");
  EXPECT_EQ(bit.get(0, 0) + bit.get(1, 0), 0);
  EXPECT_EQ(bit.get(2, 0), 255);
  EXPECT_EQ(l.threshold(1).get(1, 0), 255);
  Image rgba = l.convert(ImageMode::RGBA);
  EXPECT_EQ(rgba.get_rgba(1, 0), (std::array<std::uint8_t, 4>{127, 127, 127, 255}));
  EXPECT_EQ(rgba.convert(ImageMode::RGB).convert(ImageMode::L), l);
  Image f = l.convert(ImageMode::F32);
  f.set(1, 0, 300.0);
  f.set(2, 0, -4.0);
  Image back = f.convert(ImageMode::L);
  EXPECT_EQ(back.get(1, 0), 255);
  EXPECT_EQ(back.get(2, 0), 0);
  EXPECT_EQ(l.convert(ImageMode::I16).convert(ImageMode::I32).get(1, 0), 127);
  EXPECT_THROW(l.convert(ImageMode::RGB).convert(ImageMode::F32), ValueError);
}

TEST(Image, PixelAccessAndBounds) {
  Image im(4, 3, ImageMode::Bit1);
  im.set(3, 2, 1);
  EXPECT_EQ(im.get(3, 2), 255);
  EXPECT_EQ(im.row(2)[3], 255);
  try {
    im.get(4, 0);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "image index out of range");
  }
  EXPECT_THROW(im.set(0, -1, 1), ValueError);
  Image i16(2, 1, ImageMode::I16);
  i16.set(1, 0, 70000);
  EXPECT_EQ(i16.get(1, 0), 65535);
  EXPECT_EQ(im.size_text(), "(4, 3)");
}

TEST(Image, CropReadsZeroOutsideAndPasteClips) {
  Image im(4, 4, ImageMode::RGB);
  im.fill(9);
  Image c = im.crop(2, 2, 4, 4);
  EXPECT_EQ(c.width(), 4);
  EXPECT_EQ(c.get(1, 1, 2), 9);
  EXPECT_EQ(c.get(2, 1, 0), 0);
  EXPECT_EQ(c.get(1, 2, 0), 0);

  Image canvas(5, 5, ImageMode::RGB);
  canvas.paste(im, -2, 3);  // only the 2 x 2 overlap lands
  int lit = 0;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) lit += canvas.get(x, y) == 9;
  EXPECT_EQ(lit, 4);
  EXPECT_EQ(canvas.get(1, 4), 9);
  EXPECT_THROW(canvas.paste(Image(1, 1, ImageMode::L), 0, 0), ValueError);
}

TEST(Image, QtRoundTripKeepsEveryWritableMode) {
  for (ImageMode mode :
       {ImageMode::Bit1, ImageMode::L, ImageMode::RGB, ImageMode::RGBA, ImageMode::I16}) {
    Image im(13, 3, mode);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x)
        for (int b = 0; b < im.bands(); ++b) im.set(x, y, (x * 37 + y * 11 + b * 5) % 256, b);
    EXPECT_EQ(from_qimage(to_qimage(im)), im) << mode_name(mode);
  }
  EXPECT_THROW(to_qimage(Image(1, 1, ImageMode::F32)), ValueError);
}

TEST(Image, ScaledQtCopyEqualsQtsOwnConversionAndScaling) {
  struct Case {
    ImageMode mode;
    int width, height, to_width, to_height;
  };
  // Frames to thumbnails and cards, odd ratios, enlarging, and modes Qt converts by itself.
  for (const Case& c :
       {Case{ImageMode::Bit1, 1920, 1080, 320, 180}, Case{ImageMode::L, 1920, 1080, 320, 180},
        Case{ImageMode::L, 1920, 1080, 192, 108}, Case{ImageMode::Bit1, 333, 211, 320, 180},
        Case{ImageMode::L, 50, 30, 320, 180}, Case{ImageMode::RGB, 64, 36, 32, 18},
        Case{ImageMode::L, 0, 0, 320, 180}}) {
    Image im(c.width, c.height, c.mode);
    std::uint32_t seed = 12345;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        for (int b = 0; b < im.bands(); ++b) {
          seed = seed * 1664525u + 1013904223u;
          im.set(x, y, static_cast<int>(seed >> 24), b);
        }
    const QImage expected =
        to_qimage(im)
            .convertToFormat(QImage::Format_RGB32)
            .scaled(c.to_width, c.to_height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const QImage scaled = to_qimage_rgb32_scaled(im, c.to_width, c.to_height);
    EXPECT_EQ(scaled.format(), expected.format()) << c.width << " " << mode_name(c.mode);
    EXPECT_EQ(scaled, expected) << c.width << " " << mode_name(c.mode);
  }
}

TEST(Image, FilesRoundTripAndReportFailures) {
  QTemporaryDir dir;
  Image im(7, 5, ImageMode::RGBA);
  for (int x = 0; x < 7; ++x) im.set_rgba(x, 2, 255, x * 30, 0, x * 40);
  const std::string png = dir.filePath("a.png").toStdString();
  write_image(im, png);
  EXPECT_EQ(read_image(png, true), im);
  Image bit = im.threshold(1);
  const std::string bmp = dir.filePath("b.bmp").toStdString();
  write_image(bit, bmp, "BMP");
  EXPECT_EQ(read_image(bmp, false), bit);

  const std::string missing = dir.filePath("missing.png").toStdString();
  try {
    read_image(missing, false);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
    EXPECT_EQ(e.error_code(), ENOENT);
  }
  const std::string junk = dir.filePath("junk.png").toStdString();
  std::ofstream(junk) << "not an image";
  try {
    read_image(junk, false);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot identify image file '" + junk + "'");
  }
  EXPECT_THROW(write_image(im, dir.filePath("no/such/dir/x.png").toStdString()), OSError);
}

TEST(Image, ExpiringGrayImagesThresholdInTheirOwnBuffer) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(0, 255);
  for (ImageMode mode : {ImageMode::L, ImageMode::Bit1, ImageMode::RGB}) {
    Image im(37, 5, mode);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 37; ++x)
        for (int b = 0; b < im.bands(); ++b) im.set(x, y, value(rng), b);
    for (int level : {-1, 0, 1, 128, 255, 256}) {
      Image expiring = im;
      const std::uint8_t* buffer = expiring.data();
      const Image got = std::move(expiring).threshold(level);
      EXPECT_EQ(got, im.threshold(level)) << mode_name(mode) << " " << level;
      if (mode != ImageMode::RGB) {
        EXPECT_EQ(got.data(), buffer);
        EXPECT_TRUE(expiring.empty());  // the moved-from image is left valid and empty
      }
    }
  }
}

// Decoders hand out 32-bit pixels, which from_qimage takes apart itself: the result must be what
// Qt's own conversion to byte-ordered RGB or RGBA gives.
TEST(Image, ThirtyTwoBitDecodesMatchQtsConversion) {
  std::mt19937 rng(12);
  for (QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32}) {
    for (int w : {1, 7, 64, 333}) {
      QImage q(w, 9, format);
      for (int y = 0; y < 9; ++y) {
        auto* line = reinterpret_cast<QRgb*>(q.scanLine(y));
        for (int x = 0; x < w; ++x)
          line[x] = format == QImage::Format_RGB32 ? (rng() | 0xff000000u) : QRgb(rng());
      }
      const bool alpha = format == QImage::Format_ARGB32;
      const QImage c = q.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
      Image expected(w, 9, alpha ? ImageMode::RGBA : ImageMode::RGB);
      for (int y = 0; y < 9; ++y)
        std::memcpy(expected.row(y), c.constScanLine(y), expected.stride());
      EXPECT_EQ(from_qimage(q), expected) << int(format) << " width " << w;
    }
  }
}

// Gray files are decoded straight into the result; odd widths, a single pixel and a file the
// reader turns by its EXIF orientation must come out exactly as Qt's own decoding gives them.
TEST(Image, GrayFilesDecodeExactly) {
  QTemporaryDir dir;
  std::mt19937 rng(13);
  for (auto [w, h] : {std::pair{1, 1}, {13, 7}, {1001, 5}, {640, 480}}) {
    Image gray(w, h, ImageMode::L);
    for (std::size_t i = 0; i < gray.size_bytes(); ++i) gray.data()[i] = std::uint8_t(rng());
    const std::string path = dir.filePath(QStringLiteral("g%1x%2.png").arg(w).arg(h)).toStdString();
    write_image(gray, path);
    EXPECT_EQ(read_image(path, true), gray) << w << "x" << h;
  }
  // A gray JPEG whose EXIF orientation asks for a quarter turn (tag 0x0112 = 6).
  QImage portrait(30, 20, QImage::Format_Grayscale8);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) portrait.scanLine(y)[x] = std::uint8_t(x * 8 + y);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(portrait.save(&buffer, "JPEG"));
  static const char exif[] =
      "\xFF\xE1\x00\x22"                          // APP1 of 34 bytes
      "Exif\0\0II*\0\x08\0\0\0"                   // little-endian TIFF, IFD at 8
      "\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"  // orientation 6
      "\0\0\0\0";
  bytes.insert(2, QByteArray(exif, sizeof exif - 1));
  const QString jpeg = dir.filePath(QStringLiteral("turned.jpg"));
  std::ofstream(jpeg.toStdString(), std::ios::binary).write(bytes.constData(), bytes.size());
  QImageReader reader(jpeg);
  reader.setAutoTransform(true);
  const Image turned = read_image(jpeg.toStdString(), true);
  EXPECT_EQ(turned, from_qimage(reader.read()));
  EXPECT_EQ(turned.width(), 20);
  EXPECT_EQ(read_image(jpeg.toStdString(), false).width(), 30);
}

// Colour files go to gray in one pass from the decoder's pixels; the result must be exactly the
// full colour decode converted afterwards: BT.601 luma, scaled by alpha when asked. Sizes cover a
// single pixel, widths that are no multiple of the conversion's blocks and heights that split into
// several bands; the samples are random, with 0 and 255 often, and one 256 x 256 file holds every
// value of every channel.
TEST(Image, ColourFilesDecodeToTheGrayOfTheirFullConversion) {
  QTemporaryDir dir;
  std::mt19937 rng(14);
  std::uniform_int_distribution<int> pick(0, 5);
  const auto sample = [&]() -> std::uint8_t {
    const int k = pick(rng);
    return k == 0 ? 0 : k == 1 ? 255 : std::uint8_t(rng());
  };
  const auto weighted_gray = [](const Image& rgba) {
    Image out(rgba.width(), rgba.height(), ImageMode::L);
    for (int y = 0; y < rgba.height(); ++y)
      for (int x = 0; x < rgba.width(); ++x) {
        const auto p = rgba.get_rgba(x, y);
        out.row(y)[x] = mul_div255(luma601(p[0], p[1], p[2]), p[3]);
      }
    return out;
  };
  for (ImageMode mode : {ImageMode::RGB, ImageMode::RGBA}) {
    for (auto [w, h] : {std::pair{1, 1}, {15, 3}, {17, 130}, {1001, 67}, {256, 256}}) {
      Image colour(w, h, mode);
      const int bands = colour.bands();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int b = 0; b < bands; ++b)
            colour.row(y)[x * bands + b] = w == 256 ? std::uint8_t(b == 0   ? x
                                                                   : b == 1 ? y
                                                                   : b == 2 ? x ^ y
                                                                            : x + y)
                                                    : sample();
      const std::string path =
          dir.filePath(QStringLiteral("c%1-%2x%3.png").arg(bands).arg(w).arg(h)).toStdString();
      write_image(colour, path);
      const Image decoded = read_image(path, true);
      ASSERT_EQ(decoded.mode(), mode);
      const std::string what =
          std::string(mode_name(mode)) + " " + std::to_string(w) + "x" + std::to_string(h);
      EXPECT_EQ(read_image_gray(path, true, false), decoded.convert(ImageMode::L)) << what;
      EXPECT_EQ(read_image_gray(path, true, true),
                mode == ImageMode::RGBA ? weighted_gray(decoded) : decoded.convert(ImageMode::L))
          << what;
    }
  }
  EXPECT_THROW(read_image_gray(dir.filePath(QStringLiteral("none.png")).toStdString(), true, true),
               OSError);
}

}  // namespace
}  // namespace dlpc900::support

namespace dlpc900::support {
namespace {

int lit(const Image& im) {
  int n = 0;
  for (std::size_t i = 0; i < im.size_bytes(); ++i) n += im.data()[i] != 0;
  return n;
}

TEST(Drawing, ExactPixelRules) {
  Image im(20, 20, ImageMode::L);
  fill_disc(im, 10, 10, 3, 9);
  EXPECT_EQ(lit(im), 29);
  EXPECT_EQ(im.get(13, 10), 9);
  EXPECT_EQ(im.get(12, 12), 9);  // 4 + 4 <= 9
  EXPECT_EQ(im.get(13, 11), 0);  // 9 + 1 > 9
  fill_disc(im, 0, 0, -1, 9);    // negative radius: nothing
  EXPECT_EQ(lit(im), 29);

  Image r(10, 10, ImageMode::Bit1);
  fill_rect(r, 8, 8, 20, 20, 1);
  fill_rect(r, 5, 5, 4, 9, 1);  // x1 < x0: nothing
  EXPECT_EQ(lit(r), 4);
  EXPECT_EQ(r.get(9, 9), 255);

  // Centres on a slanted edge count as inside; outside the outline nothing is lit.
  Image p(12, 12, ImageMode::L);
  fill_polygon(p, {{1, 1}, {9, 1}, {9, 9}}, 200);  // right triangle above the diagonal
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ(p.get(x, y) == 200, x >= 1 && x <= 9 && y >= 1 && y <= 9 && x >= y)
          << x << "," << y;
  Image line(5, 5, ImageMode::L);
  draw_line(line, 0, 0, 4, 4, 7);
  EXPECT_EQ(lit(line), 5);
  Image rgb(2, 2, ImageMode::RGB);
  EXPECT_THROW(fill_rect(rgb, 0, 0, 1, 1, 1), ValueError);
}

}  // namespace
}  // namespace dlpc900::support

namespace dlpc900::support::image_test {

// PNG colour types.
constexpr int PNG_GRAY = 0;
constexpr int PNG_RGB = 2;
constexpr int PNG_PALETTE = 3;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(char((v >> shift) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, std::uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out,
          std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A PNG whose header claims `width` x `height` 8-bit pixels while its data holds the first row
// only: a reader finds out that the rest is missing only after it started decoding.
std::string header_only_png(int colour_type, int width, int height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, std::uint32_t(width));
  put_u32(header, std::uint32_t(height));
  header += std::string{char(8), char(colour_type), 0, 0, 0};
  put_chunk(out, "IHDR", header);
  if (colour_type == PNG_PALETTE)
    put_chunk(out, "PLTE", std::string("\xff\x00\x00\x00\x00\xff", 6));
  const int samples = colour_type == PNG_RGB ? 3 : 1;
  const std::string row(std::size_t(width) * samples + 1, '\0');  // filter byte, then the row
  std::vector<Bytef> packed(compressBound(uLong(row.size())));
  uLongf packed_size = uLongf(packed.size());
  compress2(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(row.data()),
            uLong(row.size()), 9);
  put_chunk(out, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packed_size));
  put_chunk(out, "IEND", "");
  return out;
}

// A whole PNG of that size and kind, with content that varies along both axes.
void write_complete_png(int colour_type, int width, int height, const std::string& path) {
  QImage q;
  if (colour_type == PNG_RGB) {
    q = QImage(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
      auto* line = reinterpret_cast<QRgb*>(q.scanLine(y));
      for (int x = 0; x < width; ++x) line[x] = qRgb(x & 0xff, y & 0xff, (x ^ y) & 0xff);
    }
  } else {
    q = QImage(width, height,
               colour_type == PNG_GRAY ? QImage::Format_Grayscale8 : QImage::Format_Indexed8);
    if (colour_type == PNG_PALETTE) {
      QList<QRgb> table;
      for (int i = 0; i < 256; ++i) table.push_back(qRgb(i, 255 - i, i / 2));
      q.setColorTable(table);
    }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) q.scanLine(y)[x] = uchar((x + 3 * y) & 0xff);
  }
  ASSERT_TRUE(q.save(QString::fromStdString(path), "PNG")) << path;
}

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return -1.0;
}

struct Decode {
  bool refused = false;
  // The peak resident size while decoding, above the resident size just before.
  double growth_mb = 0.0;
};

// Runs in a fresh child process (see below): its allocator holds no freed pages of earlier work
// that a decode could reuse unseen. The peak is reset to the current size first.
Decode measure_decode(const std::string& path, int limit_mb) {
  QImageReader::setAllocationLimit(limit_mb);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_mb("VmRSS:");
  Decode out;
  try {
    const Image image = read_image(path, false);
    EXPECT_GT(image.size_bytes(), 0u);
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot identify image file " + repr_text(path));
    out.refused = true;
  }
  out.growth_mb = status_mb("VmHWM:") - before;
  return out;
}

// The files of the cases, written once by the test process; the child processes that decode them
// start the test again and find them through the environment.
constexpr char FILES_VARIABLE[] = "QUORVEL_TEST_DECODE_PEAK_FILES";

// Under a sanitizer every allocation also grows its shadow memory, so the peak says little about
// what the decode itself touched: only the outcome is checked there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool PEAK_IS_THE_DECODES = false;
#else
constexpr bool PEAK_IS_THE_DECODES = true;
#endif

// The reader's allocation limit counts at least four bytes a pixel. A file whose header claims more
// than the limit is refused from its header, before anything is allocated for it, also on the
// gray path that hands the reader a buffer of its own; one under the limit whose data ends after
// its first row is refused once decoding finds the rest missing, having touched no full-size
// buffer; a complete one under the limit decodes at the cost of its decoded buffers. The limits are
// 64 MB and the 2048 MB the camera pages raise it to; 20000 x 20000 gray is the size a file
// claimed with almost no data.
TEST(ImageDecodePeak, HeadersBeyondTheLimitAndTruncatedDataCostNoFullSizeBuffer) {
  struct Case {
    const char* name;
    int colour_type;
    int width, height;
    int limit_mb;
    bool complete;
    bool refused;
    double min_mb, max_mb;  // bounds on the peak's growth
  };
  // Complete decodes of 16 M pixels: gray is one buffer of a byte a pixel; RGB Qt's 32-bit pixels
  // and the 3-byte result; a colour palette its indexes, Qt's 3-byte conversion and the result.
  const std::vector<Case> cases = {
      {"gray complete, under", PNG_GRAY, 4000, 4000, 64, true, false, 14.0, 20.0},
      {"gray complete, over", PNG_GRAY, 4100, 4100, 64, true, true, 0.0, 6.0},
      {"gray data ends, under", PNG_GRAY, 4000, 4000, 64, false, true, 0.0, 6.0},
      {"gray data ends, over", PNG_GRAY, 4100, 4100, 64, false, true, 0.0, 6.0},
      {"gray data ends, camera limit", PNG_GRAY, 20000, 20000, 2048, false, true, 0.0, 6.0},
      {"gray beyond the camera limit", PNG_GRAY, 60000, 60000, 2048, false, true, 0.0, 6.0},
      {"RGB complete, under", PNG_RGB, 4000, 4000, 64, true, false, 105.0, 125.0},
      {"RGB data ends, under", PNG_RGB, 4000, 4000, 64, false, true, 0.0, 6.0},
      {"RGB data ends, over", PNG_RGB, 4100, 4100, 64, false, true, 0.0, 6.0},
      {"palette complete, under", PNG_PALETTE, 4000, 4000, 64, true, false, 105.0, 125.0},
      {"palette data ends, under", PNG_PALETTE, 4000, 4000, 64, false, true, 0.0, 6.0},
      {"palette data ends, over", PNG_PALETTE, 4100, 4100, 64, false, true, 0.0, 6.0},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<testing::TempDir> owned;
  std::filesystem::path dir;
  if (const char* given = std::getenv(FILES_VARIABLE)) {
    dir = given;
  } else {
    owned = std::make_unique<testing::TempDir>();
    dir = owned->path();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string path = (dir / ("case" + std::to_string(i) + ".png")).string();
      if (c.complete)
        write_complete_png(c.colour_type, c.width, c.height, path);
      else
        testing::write_file(path, header_only_png(c.colour_type, c.width, c.height));
    }
    ::setenv(FILES_VARIABLE, dir.c_str(), 1);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = (dir / ("case" + std::to_string(i) + ".png")).string();
    EXPECT_EXIT(
        {
          const Decode got = measure_decode(path, c.limit_mb);
          const bool within = got.growth_mb >= c.min_mb && got.growth_mb <= c.max_mb;
          const bool ok = got.refused == c.refused && (within || !PEAK_IS_THE_DECODES) &&
                          !::testing::Test::HasFailure();
          std::fprintf(stderr, "%s: %s, peak grew by %.1f MB (expected %.0f..%.0f)\n", c.name,
                       got.refused ? "refused" : "decoded", got.growth_mb, c.min_mb, c.max_mb);
          std::fflush(stderr);
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
  if (owned) ::unsetenv(FILES_VARIABLE);
}

}  // namespace dlpc900::support::image_test
