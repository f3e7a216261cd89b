#pragma once
// The in-memory image of the whole system.
//
// An `Image` is a plain value: width, height, a mode and one tightly packed row-major buffer
// (stride = width x bytes per pixel, no row padding). Modes carry the names that error texts quote:
//
//   mode    enum      bands  bytes  sample
//   "1"     Bit1      1      1      0 (off) or 255 (on); any non-zero write stores 255
//   "L"     L         1      1      0..255 gray
//   "RGB"   RGB       3      3      R, G, B bytes in that order
//   "RGBA"  RGBA      4      4      R, G, B, A (straight, not premultiplied)
//   "I;16"  I16       1      2      0..65535, native uint16_t
//   "I"     I32       1      4      int32_t
//   "F"     F32       1      4      float
//
// "1" keeps one byte per pixel so that drawing, filters and masks work byte-wise like "L"; the
// packed 1-bit forms (DMD raster, mask payloads) are produced by their own codecs.
//
// Copying an Image copies its pixels. Pixel data that is shared and never changes is passed as
// `std::shared_ptr<const Image>` (see `share`).
//
// Files are decoded and written through Qt (`read_image`, `write_image`); every pixel operation
// that must give the same result on every platform (gray conversion, thresholds, resampling,
// drawing) is ours.

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QImage;

namespace dlpc900::support {

enum class ImageMode : std::uint8_t { Bit1, L, RGB, RGBA, I16, I32, F32 };

// The mode's name: "1", "L", "RGB", "RGBA", "I;16", "I", "F".
std::string_view mode_name(ImageMode mode);
// The mode of a name; an unknown name raises ValueError "unrecognized image mode: '<name>'".
ImageMode mode_from_name(std::string_view name);
int mode_bands(ImageMode mode);
int mode_bytes_per_pixel(ImageMode mode);

class Image {
 public:
  // An empty 0 x 0 "L" image.
  Image() = default;
  // A new image with every byte of every sample zero (black, off, 0.0). Negative sizes raise
  // ValueError.
  Image(int width, int height, ImageMode mode);
  // The same size and mode with the samples left as the allocator hands them out, for a decoder
  // that writes every byte: pages it never writes are never touched, so a file whose header claims
  // a large image and whose data ends early costs only the rows it held.
  static Image uninitialized(int width, int height, ImageMode mode);
  // Copies copy the pixels in one block move.
  Image(const Image& other);
  Image& operator=(const Image& other);
  Image(Image&&) noexcept = default;
  Image& operator=(Image&&) noexcept = default;

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  ImageMode mode() const noexcept { return mode_; }
  std::string_view mode_name() const noexcept { return support::mode_name(mode_); }
  int bands() const noexcept { return mode_bands(mode_); }
  int bytes_per_pixel() const noexcept { return mode_bytes_per_pixel(mode_); }
  // Bytes of one row (no padding).
  std::size_t stride() const noexcept {
    return static_cast<std::size_t>(width_) * bytes_per_pixel();
  }
  bool empty() const noexcept { return width_ == 0 || height_ == 0; }
  // "(width, height)", as size texts in error messages read.
  std::string size_text() const;

  // The whole buffer and single rows. Wider samples are stored in native byte order; use
  // row_as<std::uint16_t> / <std::int32_t> / <float> for I;16, I and F.
  std::uint8_t* data() noexcept { return data_.data(); }
  const std::uint8_t* data() const noexcept { return data_.data(); }
  std::size_t size_bytes() const noexcept { return data_.size(); }
  std::uint8_t* row(int y) noexcept {
    return data_.data() + static_cast<std::size_t>(y) * stride();
  }
  const std::uint8_t* row(int y) const noexcept {
    return data_.data() + static_cast<std::size_t>(y) * stride();
  }
  template <class T>
  T* row_as(int y) noexcept {
    return reinterpret_cast<T*>(row(y));
  }
  template <class T>
  const T* row_as(int y) const noexcept {
    return reinterpret_cast<const T*>(row(y));
  }

  // One sample. Coordinates outside the image raise ValueError "image index out of range".
  // `get` serves every integer mode ("1" reads 0 or 255); `get_float` serves every mode.
  std::int32_t get(int x, int y, int band = 0) const;
  double get_float(int x, int y, int band = 0) const;
  // Writes one sample, clamped to the mode's range ("1": non-zero stores 255; F stores the value).
  void set(int x, int y, double value, int band = 0);
  // All bands of one 8-bit pixel (R, G, B, A order; missing bands read as the gray value, alpha
  // 255). Only for "1", "L", "RGB", "RGBA".
  std::array<std::uint8_t, 4> get_rgba(int x, int y) const;
  // Sets a "RGB"/"RGBA" pixel; for "1"/"L" stores the BT.601 gray of (r, g, b).
  void set_rgba(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255);

  // Every sample of every pixel set to `value` (clamped like `set`).
  void fill(double value);

  // The box (x, y) .. (x + w - 1, y + h - 1); parts outside the image read as zero.
  Image crop(int x, int y, int w, int h) const;
  // Copies `source` (same mode, else ValueError) with its top-left corner at (x, y); the parts
  // that fall outside this image are dropped.
  void paste(const Image& source, int x, int y);

  // Mode conversion.
  //  - "1"/"L"/"RGB"/"RGBA" among each other: gray is ITU-R BT.601 luma in 16-bit fixed point
  //    with rounding, L = (19595 R + 38470 G + 7471 B + 32768) >> 16 (R 299/1000, G 587/1000,
  //    B 114/1000); alpha is ignored when leaving RGBA and 255 when entering it; gray is
  //    replicated into colour bands.
  //  - to "1": on where the gray is 128 or more (use `threshold` for other cut-offs; there is no
  //    dithering here).
  //  - "L"/"1" <-> "I;16"/"I"/"F" and "I;16" <-> "I" <-> "F": values carried over, clipped to the
  //    target's range (float to integer rounds half away from zero).
  //  Other pairs raise ValueError "conversion from <a> to <b> not supported".
  Image convert(ImageMode target) const;
  // "1" image: on where the 8-bit gray (BT.601 as in `convert`) is >= `level`.
  Image threshold(int level) const&;
  // The same; an expiring "L" or "1" image lends its own buffer, which spares a fresh one.
  Image threshold(int level) &&;

  // Raw equality: same size, mode and bytes.
  friend bool operator==(const Image& a, const Image& b) noexcept {
    return a.width_ == b.width_ && a.height_ == b.height_ && a.mode_ == b.mode_ &&
           a.data_ == b.data_;
  }

 private:
  // Growing the buffer leaves new samples uninitialised: the constructors zero or copy them
  // themselves, in one block each.
  template <class T>
  struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
  };

  void check_xy(int x, int y, int band) const;
  void allocate(int width, int height);

  int width_ = 0;
  int height_ = 0;
  ImageMode mode_ = ImageMode::L;
  std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>> data_;
};

// BT.601 luma of one colour, as used by every gray conversion.
constexpr std::uint8_t luma601(std::uint8_t r, std::uint8_t g, std::uint8_t b) noexcept {
  return static_cast<std::uint8_t>((r * 19595u + g * 38470u + b * 7471u + 0x8000u) >> 16);
}

// round(a * b / 255) for 8-bit a and b, exact for every pair.
constexpr std::uint8_t mul_div255(unsigned a, unsigned b) noexcept {
  unsigned t = a * b + 128u;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

inline std::shared_ptr<const Image> share(Image image) {
  return std::make_shared<const Image>(std::move(image));
}

// ---- Drawing on "1" and "L" images ------------------------------------------------------------
// Exact pixel rules of our own (Qt's rasteriser lights other pixels at the edges). Everything is
// clipped to the image; `value` is stored as is in "L" and as on (non-zero) / off in "1". Other
// modes raise ValueError "drawing needs a '1' or 'L' image, got '<mode>'".

// The rectangle (x0, y0) .. (x1, y1), both corners inclusive; nothing when x1 < x0 or y1 < y0.
void fill_rect(Image& image, int x0, int y0, int x1, int y1, std::uint8_t value);
// Every pixel with (x - cx)^2 + (y - cy)^2 <= radius^2; nothing for a negative radius.
void fill_disc(Image& image, int cx, int cy, int radius, std::uint8_t value);
// Inclusive line between two pixels (Bresenham).
void draw_line(Image& image, int x0, int y0, int x1, int y1, std::uint8_t value);
// The closed polygon: every pixel whose centre lies inside (even-odd rule) or on the outline,
// plus the outline itself drawn as lines between consecutive vertices (rounded half to even).
// Fewer than 3 vertices draw nothing; callers check their own minimum.
void fill_polygon(Image& image, const std::vector<std::pair<double, double>>& vertices,
                  std::uint8_t value);

// ---- Qt interop and files -------------------------------------------------------------------

// Converts a decoded QImage: mono and gray-palette images without alpha become "L" (or "1" for a
// pure black/white table), 8-bit gray "L", 16-bit gray "I;16", images with an alpha channel or a
// transparent palette entry "RGBA", everything else "RGB".
Image from_qimage(const QImage& image);
// "1" -> Mono (black/white table), "L" -> Grayscale8, "RGB" -> RGB888, "RGBA" -> RGBA8888,
// "I;16" -> Grayscale16; "I"/"F" raise ValueError "cannot convert mode <m> to a Qt image".
QImage to_qimage(const Image& image);
// Exactly what to_qimage(image).convertToFormat(QImage::Format_RGB32).scaled(width, height,
// Qt::IgnoreAspectRatio, Qt::FastTransformation) gives, built from the sampled pixels alone: a
// 1920 x 1080 frame made into a thumbnail costs its thumbnail's pixels, not three full-size copies.
// Qt itself tells which source row and column each target pixel takes.
QImage to_qimage_rgb32_scaled(const Image& image, int width, int height);

// Decodes a file. With `apply_exif_orientation` the EXIF orientation tag turns or mirrors the
// pixels (width and height may swap). A missing file raises OSError
// "[Errno 2] No such file or directory: '<path>'"; an unreadable one OSError
// "cannot identify image file '<path>'".
Image read_image(const std::string& path, bool apply_exif_orientation);
// The same file as 8-bit gray ("L"): gray files as stored, colour as BT.601 luma exactly as
// `convert` gives it, and with `alpha_weighted` a transparent pixel's luma scaled by its alpha
// (mul_div255), as if composited over black; otherwise alpha is ignored. Colour files go to gray
// in one pass from the decoder's pixels, with no full-size colour copy. Errors as `read_image`.
Image read_image_gray(const std::string& path, bool apply_exif_orientation, bool alpha_weighted);
// Writes "PNG" or "BMP" (format names as Qt knows them) atomically (support::atomic_write). An
// encoding failure raises OSError with Qt's reason; a file-system failure OSError with the errno.
void write_image(const Image& image, const std::string& path, const char* format = "PNG");

}  // namespace dlpc900::support
