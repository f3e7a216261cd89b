#include "dlpc900/support/image.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPixelFormat>
#include <QSize>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/worker_pool.hpp"

namespace dlpc900::support {

namespace {

struct ModeInfo {
  std::string_view name;
  int bands;
  int bytes;
};

constexpr ModeInfo kModes[] = {
    {"1", 1, 1},    {"L", 1, 1}, {"RGB", 3, 3}, {"RGBA", 4, 4},
    {"I;16", 1, 2}, {"I", 1, 4}, {"F", 1, 4},
};

const ModeInfo& info(ImageMode mode) { return kModes[static_cast<int>(mode)]; }

bool is_8bit(ImageMode m) {
  return m == ImageMode::Bit1 || m == ImageMode::L || m == ImageMode::RGB || m == ImageMode::RGBA;
}

std::int32_t clamp_int(double v, double lo, double hi) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, lo, hi);
  return static_cast<std::int32_t>(std::lround(v));
}

[[noreturn]] void unsupported(ImageMode from, ImageMode to) {
  throw ValueError(
      format("conversion from %s to %s not supported", mode_name(from), mode_name(to)));
}

// Gray of any 8-bit mode into an "L" buffer.
Image to_gray(const Image& src) {
  Image out(src.width(), src.height(), ImageMode::L);
  const std::size_t n = static_cast<std::size_t>(src.width()) * src.height();
  const std::uint8_t* s = src.data();
  std::uint8_t* d = out.data();
  switch (src.mode()) {
    case ImageMode::Bit1:
    case ImageMode::L:
      if (n) std::memcpy(d, s, n);
      break;
    case ImageMode::RGB:
      for (std::size_t i = 0; i < n; ++i, s += 3) d[i] = luma601(s[0], s[1], s[2]);
      break;
    case ImageMode::RGBA:
      for (std::size_t i = 0; i < n; ++i, s += 4) d[i] = luma601(s[0], s[1], s[2]);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::string_view mode_name(ImageMode mode) { return info(mode).name; }
int mode_bands(ImageMode mode) { return info(mode).bands; }
int mode_bytes_per_pixel(ImageMode mode) { return info(mode).bytes; }

ImageMode mode_from_name(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kModes)); ++i)
    if (kModes[i].name == name) return static_cast<ImageMode>(i);
  throw ValueError("unrecognized image mode: " + repr_text(name));
}

Image::Image(int width, int height, ImageMode mode) : width_(width), height_(height), mode_(mode) {
  allocate(width, height);
  if (!data_.empty()) std::memset(data_.data(), 0, data_.size());
}

Image Image::uninitialized(int width, int height, ImageMode mode) {
  Image out;
  out.mode_ = mode;
  out.allocate(width, height);
  out.width_ = width;
  out.height_ = height;
  return out;
}

Image::Image(const Image& other)
    : width_(other.width_), height_(other.height_), mode_(other.mode_) {
  data_.resize(other.data_.size());
  if (!data_.empty()) std::memcpy(data_.data(), other.data_.data(), data_.size());
}

Image& Image::operator=(const Image& other) {
  if (this == &other) return *this;
  // A buffer too small is let go of first: growing it would move samples about to be overwritten.
  if (other.data_.size() > data_.capacity()) data_ = decltype(data_)();
  data_.resize(other.data_.size());
  if (!data_.empty()) std::memcpy(data_.data(), other.data_.data(), data_.size());
  width_ = other.width_;
  height_ = other.height_;
  mode_ = other.mode_;
  return *this;
}

void Image::allocate(int width, int height) {
  if (width < 0 || height < 0)
    throw ValueError(format("image size must not be negative, got (%d, %d)", width, height));
  data_.resize(static_cast<std::size_t>(width) * height * mode_bytes_per_pixel(mode_));
}

std::string Image::size_text() const { return format("(%d, %d)", width_, height_); }

void Image::check_xy(int x, int y, int band) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || band < 0 || band >= bands())
    throw ValueError("image index out of range");
}

std::int32_t Image::get(int x, int y, int band) const {
  check_xy(x, y, band);
  const std::size_t i = static_cast<std::size_t>(y) * stride();
  switch (mode_) {
    case ImageMode::I16:
      return row_as<std::uint16_t>(y)[x];
    case ImageMode::I32:
      return row_as<std::int32_t>(y)[x];
    case ImageMode::F32:
      return clamp_int(row_as<float>(y)[x], std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max());
    default:
      return data_[i + static_cast<std::size_t>(x) * bytes_per_pixel() + band];
  }
}

double Image::get_float(int x, int y, int band) const {
  if (mode_ == ImageMode::F32) {
    check_xy(x, y, band);
    return row_as<float>(y)[x];
  }
  return get(x, y, band);
}

void Image::set(int x, int y, double value, int band) {
  check_xy(x, y, band);
  switch (mode_) {
    case ImageMode::Bit1:
      row(y)[x] = value != 0 ? 255 : 0;
      break;
    case ImageMode::I16:
      row_as<std::uint16_t>(y)[x] = static_cast<std::uint16_t>(clamp_int(value, 0, 65535));
      break;
    case ImageMode::I32:
      row_as<std::int32_t>(y)[x] = clamp_int(value, std::numeric_limits<std::int32_t>::min(),
                                             std::numeric_limits<std::int32_t>::max());
      break;
    case ImageMode::F32:
      row_as<float>(y)[x] = static_cast<float>(value);
      break;
    default:
      row(y)[static_cast<std::size_t>(x) * bytes_per_pixel() + band] =
          static_cast<std::uint8_t>(clamp_int(value, 0, 255));
  }
}

std::array<std::uint8_t, 4> Image::get_rgba(int x, int y) const {
  check_xy(x, y, 0);
  const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * bytes_per_pixel();
  switch (mode_) {
    case ImageMode::Bit1:
    case ImageMode::L:
      return {p[0], p[0], p[0], 255};
    case ImageMode::RGB:
      return {p[0], p[1], p[2], 255};
    case ImageMode::RGBA:
      return {p[0], p[1], p[2], p[3]};
    default:
      throw ValueError(format("get_rgba needs an 8-bit image, got '%s'", mode_name()));
  }
}

void Image::set_rgba(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  check_xy(x, y, 0);
  std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * bytes_per_pixel();
  switch (mode_) {
    case ImageMode::Bit1:
      p[0] = luma601(r, g, b) ? 255 : 0;
      break;
    case ImageMode::L:
      p[0] = luma601(r, g, b);
      break;
    case ImageMode::RGBA:
      p[3] = a;
      [[fallthrough]];
    case ImageMode::RGB:
      p[0] = r;
      p[1] = g;
      p[2] = b;
      break;
    default:
      throw ValueError(format("set_rgba needs an 8-bit image, got '%s'", mode_name()));
  }
}

void Image::fill(double value) {
  if (empty()) return;
  if (is_8bit(mode_)) {
    std::uint8_t v = mode_ == ImageMode::Bit1 ? (value != 0 ? 255 : 0)
                                              : static_cast<std::uint8_t>(clamp_int(value, 0, 255));
    std::memset(data_.data(), v, data_.size());
    return;
  }
  for (int x = 0; x < width_; ++x) set(x, 0, value);
  for (int y = 1; y < height_; ++y) std::memcpy(row(y), row(0), stride());
}

Image Image::crop(int x, int y, int w, int h) const {
  Image out(std::max(w, 0), std::max(h, 0), mode_);
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  if (x1 <= x0) return out;
  const std::size_t bpp = bytes_per_pixel();
  for (int oy = 0; oy < out.height_; ++oy) {
    const int sy = y + oy;
    if (sy < 0 || sy >= height_) continue;
    std::memcpy(out.row(oy) + (x0 - x) * bpp, row(sy) + x0 * bpp, (x1 - x0) * bpp);
  }
  return out;
}

void Image::paste(const Image& source, int x, int y) {
  if (source.mode_ != mode_)
    throw ValueError(
        format("cannot paste a '%s' image into a '%s' image", source.mode_name(), mode_name()));
  const int x0 = std::max(x, 0), x1 = std::min(x + source.width_, width_);
  if (x1 <= x0) return;
  const std::size_t bpp = bytes_per_pixel();
  for (int sy = 0; sy < source.height_; ++sy) {
    const int dy = y + sy;
    if (dy < 0 || dy >= height_) continue;
    std::memcpy(row(dy) + x0 * bpp, source.row(sy) + (x0 - x) * bpp, (x1 - x0) * bpp);
  }
}

Image Image::convert(ImageMode target) const {
  if (target == mode_) return *this;
  const std::size_t n = static_cast<std::size_t>(width_) * height_;
  if (is_8bit(mode_) && is_8bit(target)) {
    if (target == ImageMode::Bit1) return threshold(128);
    if (target == ImageMode::L) return to_gray(*this);
    Image out(width_, height_, target);
    const int sb = bytes_per_pixel(), db = out.bytes_per_pixel();
    const std::uint8_t* s = data();
    std::uint8_t* d = out.data();
    for (std::size_t i = 0; i < n; ++i, s += sb, d += db) {
      if (sb >= 3) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2];
      } else {
        d[0] = d[1] = d[2] = s[0];
      }
      if (db == 4) d[3] = sb == 4 ? s[3] : 255;
    }
    return out;
  }
  // Single-band numeric conversions.
  const bool src_single = mode_ != ImageMode::RGB && mode_ != ImageMode::RGBA;
  const bool dst_single = target != ImageMode::RGB && target != ImageMode::RGBA;
  if (!src_single || !dst_single) unsupported(mode_, target);
  Image out(width_, height_, target);
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) out.set(x, y, get_float(x, y));
  if (target == ImageMode::Bit1) {  // numeric -> "1" keeps the 128 cut-off of 8-bit gray
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) out.row(y)[x] = get_float(x, y) >= 128 ? 255 : 0;
  }
  return out;
}

Image Image::threshold(int level) && {
  if (mode_ != ImageMode::L && mode_ != ImageMode::Bit1)
    return std::as_const(*this).threshold(level);
  Image out = std::move(*this);
  width_ = height_ = 0;  // left a valid empty image
  out.mode_ = ImageMode::Bit1;
  std::uint8_t* p = out.data_.data();
  const std::size_t n = out.data_.size();
  if (level <= 0 || level > 255) {
    if (n) std::memset(p, level <= 0 ? 255 : 0, n);
    return out;
  }
  // Whole blocks of a fixed size become vector code; a camera frame is thresholded in
  // milliseconds instead of tens of them.
  const auto cut = static_cast<std::uint8_t>(level);
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock)
    for (std::size_t k = 0; k < kBlock; ++k) p[i + k] = p[i + k] >= cut ? 255 : 0;
  for (; i < n; ++i) p[i] = p[i] >= cut ? 255 : 0;
  return out;
}

Image Image::threshold(int level) const& {
  Image converted;  // only for modes that are not gray already: no copy of a large gray image
  const Image& gray = mode_ == ImageMode::L || mode_ == ImageMode::Bit1
                          ? *this
                          : (converted = convert(ImageMode::L));
  if (!is_8bit(gray.mode_)) unsupported(mode_, ImageMode::Bit1);
  Image out(width_, height_, ImageMode::Bit1);
  const std::uint8_t* s = gray.data();
  std::uint8_t* d = out.data();
  const std::size_t n = gray.data_.size();
  for (std::size_t i = 0; i < n; ++i) d[i] = s[i] >= level ? 255 : 0;
  return out;
}

// ---- Drawing ---------------------------------------------------------------------------------

namespace {

std::uint8_t draw_value(const Image& image, std::uint8_t value) {
  if (image.mode() == ImageMode::Bit1) return value ? 255 : 0;
  if (image.mode() == ImageMode::L) return value;
  throw ValueError(format("drawing needs a '1' or 'L' image, got '%s'", image.mode_name()));
}

// Horizontal span x0..x1 (inclusive) on row y, clipped.
void span(Image& image, int y, int x0, int x1, std::uint8_t v) {
  if (y < 0 || y >= image.height()) return;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, image.width() - 1);
  if (x1 >= x0) std::memset(image.row(y) + x0, v, static_cast<std::size_t>(x1 - x0 + 1));
}

void line_raw(Image& image, int x0, int y0, int x1, int y1, std::uint8_t v) {
  const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    if (x0 >= 0 && y0 >= 0 && x0 < image.width() && y0 < image.height()) image.row(y0)[x0] = v;
    if (x0 == x1 && y0 == y1) return;
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

}  // namespace

void fill_rect(Image& image, int x0, int y0, int x1, int y1, std::uint8_t value) {
  const std::uint8_t v = draw_value(image, value);
  for (int y = std::max(y0, 0); y <= std::min(y1, image.height() - 1); ++y)
    span(image, y, x0, x1, v);
}

void fill_disc(Image& image, int cx, int cy, int radius, std::uint8_t value) {
  const std::uint8_t v = draw_value(image, value);
  if (radius < 0) return;
  const std::int64_t r2 = static_cast<std::int64_t>(radius) * radius;
  for (int dy = -radius; dy <= radius; ++dy) {
    const std::int64_t rest = r2 - static_cast<std::int64_t>(dy) * dy;
    // Largest dx with dx^2 <= rest, exact in integers.
    std::int64_t dx = static_cast<std::int64_t>(std::sqrt(static_cast<double>(rest)));
    while (dx * dx > rest) --dx;
    while ((dx + 1) * (dx + 1) <= rest) ++dx;
    span(image, cy + dy, static_cast<int>(cx - dx), static_cast<int>(cx + dx), v);
  }
}

void draw_line(Image& image, int x0, int y0, int x1, int y1, std::uint8_t value) {
  line_raw(image, x0, y0, x1, y1, draw_value(image, value));
}

void fill_polygon(Image& image, const std::vector<std::pair<double, double>>& vertices,
                  std::uint8_t value) {
  const std::uint8_t v = draw_value(image, value);
  const std::size_t n = vertices.size();
  if (n < 3) return;
  double ymin = vertices[0].second, ymax = ymin;
  for (const auto& p : vertices) ymin = std::min(ymin, p.second), ymax = std::max(ymax, p.second);
  // A centre exactly on an edge counts as inside; the tolerance absorbs the rounding of the
  // intersection so integer outlines behave exactly.
  constexpr double eps = 1e-9;
  std::vector<double> xs;
  const int ya = std::max(0, static_cast<int>(std::ceil(ymin)));
  const int yb = std::min(image.height() - 1, static_cast<int>(std::floor(ymax)));
  for (int y = ya; y <= yb; ++y) {
    xs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto [x0, y0] = vertices[i];
      const auto [x1, y1] = vertices[(i + 1) % n];
      if (y0 == y1) continue;
      if ((y0 <= y && y < y1) || (y1 <= y && y < y0))
        xs.push_back(x0 + (y - y0) * (x1 - x0) / (y1 - y0));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      const double lo = std::ceil(xs[i] - eps), hi = std::floor(xs[i + 1] + eps);
      if (hi < 0 || lo >= image.width()) continue;
      span(image, y, static_cast<int>(std::max(lo, -1.0)),
           static_cast<int>(std::min(hi, static_cast<double>(image.width()))), v);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = vertices[i];
    const auto& b = vertices[(i + 1) % n];
    line_raw(image, static_cast<int>(round_half_even_int(a.first)),
             static_cast<int>(round_half_even_int(a.second)),
             static_cast<int>(round_half_even_int(b.first)),
             static_cast<int>(round_half_even_int(b.second)), v);
  }
}

// ---- Qt interop -----------------------------------------------------------------------------

Image from_qimage(const QImage& source) {
  QImage q = source;
  const int w = q.width(), h = q.height();
  switch (q.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Alpha8: {
      Image out(w, h, ImageMode::L);
      for (int y = 0; y < h; ++y) std::memcpy(out.row(y), q.constScanLine(y), w);
      return out;
    }
    case QImage::Format_Grayscale16: {
      Image out(w, h, ImageMode::I16);
      for (int y = 0; y < h; ++y) std::memcpy(out.row(y), q.constScanLine(y), 2 * w);
      return out;
    }
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB:
    case QImage::Format_Indexed8: {
      if (q.hasAlphaChannel()) break;  // transparent palette entry: RGBA below
      const QList<QRgb> table = q.colorTable();
      bool gray = true, black_white = true;
      for (QRgb c : table) {
        if (qRed(c) != qGreen(c) || qGreen(c) != qBlue(c)) gray = false;
        if (c != qRgb(0, 0, 0) && c != qRgb(255, 255, 255)) black_white = false;
      }
      if (!gray) break;
      const QImage g8 = q.convertToFormat(QImage::Format_Indexed8);
      Image out(w, h, black_white ? ImageMode::Bit1 : ImageMode::L);
      const QList<QRgb> t8 = g8.colorTable();
      for (int y = 0; y < h; ++y) {
        const uchar* s = g8.constScanLine(y);
        std::uint8_t* d = out.row(y);
        for (int x = 0; x < w; ++x) d[x] = s[x] < t8.size() ? qRed(t8[s[x]]) : 0;
      }
      return out;
    }
    default:
      break;
  }
  // The 32-bit formats that decoders hand out are taken apart here: a converted copy of a large
  // photograph would cost as much fresh memory as the image itself.
  if (q.format() == QImage::Format_RGB32 || q.format() == QImage::Format_ARGB32) {
    const bool alpha = q.format() == QImage::Format_ARGB32;
    Image out(w, h, alpha ? ImageMode::RGBA : ImageMode::RGB);
    for (int y = 0; y < h; ++y) {
      const auto* s = reinterpret_cast<const QRgb*>(q.constScanLine(y));
      std::uint8_t* d = out.row(y);
      for (int x = 0; x < w; ++x) {
        *d++ = std::uint8_t(qRed(s[x]));
        *d++ = std::uint8_t(qGreen(s[x]));
        *d++ = std::uint8_t(qBlue(s[x]));
        if (alpha) *d++ = std::uint8_t(qAlpha(s[x]));
      }
    }
    return out;
  }
  if (q.hasAlphaChannel()) {
    const QImage c = q.convertToFormat(QImage::Format_RGBA8888);
    Image out(w, h, ImageMode::RGBA);
    for (int y = 0; y < h; ++y) std::memcpy(out.row(y), c.constScanLine(y), 4 * w);
    return out;
  }
  const QImage c = q.convertToFormat(QImage::Format_RGB888);
  Image out(w, h, ImageMode::RGB);
  for (int y = 0; y < h; ++y) std::memcpy(out.row(y), c.constScanLine(y), 3 * w);
  return out;
}

QImage to_qimage(const Image& image) {
  const int w = image.width(), h = image.height();
  QImage q;
  switch (image.mode()) {
    case ImageMode::Bit1: {
      q = QImage(w, h, QImage::Format_Mono);
      q.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
      for (int y = 0; y < h; ++y) {
        uchar* d = q.scanLine(y);
        std::memset(d, 0, q.bytesPerLine());
        const std::uint8_t* s = image.row(y);
        for (int x = 0; x < w; ++x)
          if (s[x]) d[x >> 3] |= static_cast<uchar>(0x80u >> (x & 7));
      }
      return q;
    }
    case ImageMode::L:
      q = QImage(w, h, QImage::Format_Grayscale8);
      break;
    case ImageMode::RGB:
      q = QImage(w, h, QImage::Format_RGB888);
      break;
    case ImageMode::RGBA:
      q = QImage(w, h, QImage::Format_RGBA8888);
      break;
    case ImageMode::I16:
      q = QImage(w, h, QImage::Format_Grayscale16);
      break;
    default:
      throw ValueError(format("cannot convert mode %s to a Qt image", image.mode_name()));
  }
  for (int y = 0; y < h; ++y) std::memcpy(q.scanLine(y), image.row(y), image.stride());
  return q;
}

namespace {

// The source index that Qt's nearest-neighbour scaling takes for each target index along one
// axis; a scale-only transform samples the two axes independently.
std::vector<int> nearest_sources(int from, int to) {
  QImage line(from, 1, QImage::Format_RGB32);
  auto* index = reinterpret_cast<QRgb*>(line.scanLine(0));
  for (int i = 0; i < from; ++i) index[i] = 0xff000000u | static_cast<QRgb>(i);
  const QImage picked = line.scaled(to, 1, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  std::vector<int> sources(static_cast<std::size_t>(to));
  const auto* chosen = reinterpret_cast<const QRgb*>(picked.constScanLine(0));
  for (int i = 0; i < to; ++i) sources[static_cast<std::size_t>(i)] = int(chosen[i] & 0xffffffu);
  return sources;
}

}  // namespace

QImage to_qimage_rgb32_scaled(const Image& image, int width, int height) {
  const int w = image.width(), h = image.height();
  const bool gray = image.mode() == ImageMode::Bit1 || image.mode() == ImageMode::L;
  // Qt scales an empty image to an empty one; other modes take Qt's own conversion.
  if (!gray || w == 0 || h == 0 || width <= 0 || height <= 0 || w > 0xffffff || h > 0xffffff)
    return to_qimage(image)
        .convertToFormat(QImage::Format_RGB32)
        .scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  const std::vector<int> columns = nearest_sources(w, width);
  const std::vector<int> rows = nearest_sources(h, height);
  QImage out(width, height, QImage::Format_RGB32);
  const bool bit1 = image.mode() == ImageMode::Bit1;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* s = image.row(rows[static_cast<std::size_t>(y)]);
    auto* d = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // Mono converts through its black/white table, gray through qRgb(g, g, g).
      const int g = s[columns[static_cast<std::size_t>(x)]];
      d[x] = bit1 ? (g ? 0xffffffffu : 0xff000000u) : qRgb(g, g, g);
    }
  }
  return out;
}

namespace {

// Whether the reader's allocation limit refuses an image of this size, counted as the reader
// counts it: at least 32 bits per pixel whatever the file holds (Qt sizes its limit for images
// converted for display), more for deeper formats. Unknown sizes are left to the reader's own
// check, which it makes only when it allocates the image itself.
bool beyond_allocation_limit(const QSize& size, QImage::Format format) {
  const std::int64_t limit_mb = QImageReader::allocationLimit();
  if (limit_mb <= 0 || !size.isValid()) return false;
  std::int64_t bits = 32;
  if (format != QImage::Format_Invalid)
    bits = std::max<std::int64_t>(bits, QImage::toPixelFormat(format).bitsPerPixel());
  const std::int64_t row_bytes = (std::int64_t(size.width()) * bits + 31) / 32 * 4;
  return row_bytes * size.height() > limit_mb * 1024 * 1024;
}

// Decodes a file. An 8-bit gray file lands straight in `gray` and a null QImage is returned;
// anything else comes back as Qt decoded it.
QImage decode_file(const std::string& path, bool apply_exif_orientation, Image& gray) {
  const QString qpath = QString::fromStdString(path);
  const QFileInfo fi(qpath);
  if (!fi.exists())
    throw OSError("[Errno 2] No such file or directory: " + repr_text(path), ENOENT);
  QImageReader reader(qpath);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(apply_exif_orientation);
  // The header alone decides what the reader would refuse, before anything is allocated for it.
  // The reader checks its limit only when it allocates the image itself, so the buffer it is
  // handed below would otherwise escape the limit altogether.
  const QSize size = reader.size();
  const QImage::Format format = reader.imageFormat();
  if (beyond_allocation_limit(size, format))
    throw OSError("cannot identify image file " + repr_text(path));
  if (format == QImage::Format_Grayscale8 && size.isValid() && !size.isEmpty()) {
    // An 8-bit gray file is decoded straight into the result where the decoder writes into the
    // memory it is given (Qt's PNG reader does): a camera frame then costs one full-size buffer,
    // not two. Any other outcome (a turned image, another buffer) is converted as usual. The
    // buffer is not cleared first: the decoder writes every row of an image it reads, and a file
    // whose data ends early then costs the rows it held, not the size its header claims.
    Image out = Image::uninitialized(size.width(), size.height(), ImageMode::L);
    QImage into(out.data(), size.width(), size.height(), qsizetype(out.stride()),
                QImage::Format_Grayscale8);
    if (!reader.read(&into)) throw OSError("cannot identify image file " + repr_text(path));
    if (into.constBits() == out.data() && into.size() == size &&
        into.format() == QImage::Format_Grayscale8) {
      gray = std::move(out);
      return {};
    }
    return into;
  }
  QImage q = reader.read();
  if (q.isNull()) throw OSError("cannot identify image file " + repr_text(path));
  return q;
}

// Pixels of one row run through a fixed number at a time, so the compiler turns the block into
// vector code at every optimisation level that vectorises at all.
constexpr int kLumaBlock = 16;

// BT.601 gray of one 32-bit pixel, scaled by its alpha when `Weighted`: the integer rules of
// `luma601` and `mul_div255`, written out so that a block of them becomes vector code.
template <bool Weighted>
inline std::uint8_t gray_of(std::uint32_t p) {
  std::uint32_t l = (((p >> 16) & 0xffu) * 19595u + ((p >> 8) & 0xffu) * 38470u +
                     (p & 0xffu) * 7471u + 0x8000u) >>
                    16;
  if constexpr (Weighted) {
    const std::uint32_t t = l * (p >> 24) + 128u;
    l = (t + (t >> 8)) >> 8;
  }
  return static_cast<std::uint8_t>(l);
}

template <bool Weighted>
void gray_row(const QRgb* s, std::uint8_t* d, int n) {
  int x = 0;
  for (; x + kLumaBlock <= n; x += kLumaBlock)
    for (int i = 0; i < kLumaBlock; ++i) d[x + i] = gray_of<Weighted>(s[x + i]);
  for (; x < n; ++x) d[x] = gray_of<Weighted>(s[x]);
}

// Rows per task when a conversion is split over the shared pixel workers.
constexpr int kRowsPerTask = 64;

}  // namespace

Image read_image(const std::string& path, bool apply_exif_orientation) {
  Image gray;
  const QImage q = decode_file(path, apply_exif_orientation, gray);
  if (q.isNull()) return gray;  // moved out, not copied
  return from_qimage(q);
}

Image read_image_gray(const std::string& path, bool apply_exif_orientation, bool alpha_weighted) {
  Image gray;
  const QImage q = decode_file(path, apply_exif_orientation, gray);
  if (q.isNull()) return gray;
  const bool alpha = q.format() == QImage::Format_ARGB32;
  if (q.format() == QImage::Format_RGB32 || alpha) {
    // The colour pixels Qt decoded go to gray in one pass, in bands of rows side by side: no
    // full-size colour copy is made, and the gray buffer is the only fresh one.
    const int w = q.width(), h = q.height();
    Image out(w, h, ImageMode::L);
    const bool weighted = alpha && alpha_weighted;
    WorkerPool::shared().run((h + kRowsPerTask - 1) / kRowsPerTask, [&](int task, int) {
      const int y1 = std::min(h, (task + 1) * kRowsPerTask);
      for (int y = task * kRowsPerTask; y < y1; ++y)
        (weighted
             ? gray_row<true>
             : gray_row<false>)(reinterpret_cast<const QRgb*>(q.constScanLine(y)), out.row(y), w);
    });
    return out;
  }
  const Image decoded = from_qimage(q);
  if (decoded.mode() == ImageMode::L) return decoded;
  if (decoded.mode() != ImageMode::RGBA || !alpha_weighted) return decoded.convert(ImageMode::L);
  Image out(decoded.width(), decoded.height(), ImageMode::L);
  const std::uint8_t* s = decoded.data();
  std::uint8_t* d = out.data();
  for (std::size_t i = 0; i < out.size_bytes(); ++i, s += 4)
    d[i] = mul_div255(luma601(s[0], s[1], s[2]), s[3]);
  return out;
}

void write_image(const Image& image, const std::string& path, const char* format_name) {
  const QImage q = to_qimage(image);
  // Encoded in memory and put in place in one rename: a write that fails half-way (a full disk, a
  // name the file system refuses) leaves no partial file under the target's name.
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format_name);
  if (!writer.write(q))
    throw OSError(format("cannot write image file %s: %s", repr_text(path),
                         writer.errorString().toStdString()));
  atomic_write(path, std::string_view(encoded.constData(), static_cast<size_t>(encoded.size())),
               {.keep_permissions = true});
}

}  // namespace dlpc900::support
