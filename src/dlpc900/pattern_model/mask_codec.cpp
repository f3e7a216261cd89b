/*
 * Converts on/off pixel images to compact parameter maps and back. Encoding binarises the image,
 * finds the box of on pixels, packs that box to bits, deflates it and writes Base64; decoding
 * checks the declared size first and then undoes those steps in decode_rows. Mask ROIs and bitmap
 * edit masks share the steps but have their own limits, error texts and cache. A decoder call
 * looks in its process-wide cache after its size checks, and only a payload that decoded without
 * error is stored there.
 */
#include "dlpc900/pattern_model/mask_codec.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/image_source.hpp"
#include "dlpc900/pattern_model/lru_cache.hpp"
#include "dlpc900/support/base64.hpp"

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;
using support::Map;
using support::Value;

namespace {

// The mask ROI encoder demands exactly this frame size, while the decoder uses it as the upper
// limit for the cropped width and height.
constexpr int kDmdWidth = 1920;
constexpr int kDmdHeight = 1080;

// The texts of one payload format, in the order its decoder checks them.
struct DecodeTexts {
  // Thrown before inflating, when the Base64-decoded bytes exceed the format's cap.
  const char* too_large;
  const char* corrupt;
  // Also covers truncated streams and bytes after the end of the stream, not only a wrong pixel
  // count.
  const char* size_mismatch;
  const char* pixels_corrupt;
};

constexpr DecodeTexts kMaskTexts{"像素蒙版压缩数据超过安全上限", "像素蒙版压缩数据损坏",
                                 "像素蒙版解压尺寸与声明尺寸不一致", "像素蒙版像素数据损坏"};
constexpr DecodeTexts kEditTexts{"位图编辑蒙版压缩数据超过安全上限", "位图编辑蒙版压缩数据损坏",
                                 "位图编辑蒙版解压尺寸与声明尺寸不一致",
                                 "位图编辑蒙版像素数据损坏"};

// The size belongs in the key because the same bytes can mean different images: two packed bytes
// are one row for 16 x 1 but two rows for 8 x 2. The full text is kept, so a hash collision cannot
// return another payload's image.
struct PayloadKey {
  std::int64_t w;
  std::int64_t h;
  std::string data;
  bool operator==(const PayloadKey&) const = default;
};

struct PayloadKeyHash {
  std::size_t operator()(const PayloadKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>()(k.data);
    h ^= std::hash<std::int64_t>()(k.w) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>()(k.h) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

using PayloadCache = LruCache<PayloadKey, ImagePtr, PayloadKeyHash>;

// The static is built on the first call, and the language makes that construction thread-safe.
PayloadCache& mask_cache() {
  static PayloadCache cache(MASK_PAYLOAD_CACHE_SIZE);
  return cache;
}

// Kept apart from the mask cache because a hit skips the compressed-size check, and the two
// formats have different caps.
PayloadCache& edit_crop_cache() {
  static PayloadCache cache(BITMAP_EDIT_CROP_CACHE_SIZE);
  return cache;
}

// Bounding box of the non-zero bytes: left/top inclusive, right/bottom exclusive.
struct Box {
  int x0, y0, x1, y1;
};

// Works row by row, searching inwards from both ends. Pixels at (3, 2) and (5, 4) give the box 3,
// 2, 6, 5, so width and height are plain differences, here 3 and 3. An image with no on pixel
// gives nullopt.
std::optional<Box> on_pixel_box(const Image& img) {
  int x0 = img.width(), y0 = -1, x1 = 0, y1 = 0;
  for (int y = 0; y < img.height(); ++y) {
    const std::uint8_t* row = img.row(y);
    int first = -1;
    for (int x = 0; x < img.width(); ++x) {
      if (row[x]) {
        first = x;
        break;
      }
    }
    if (first < 0) continue;
    // The row is known to hold an on pixel, so the leftward scan stops at `first` at the latest
    // and needs no bounds check.
    int last = img.width() - 1;
    while (!row[last]) --last;
    // Rows run downwards, so y0 keeps the first row with a pixel while y1 is overwritten until it
    // sits one past the last.
    if (y0 < 0) y0 = y;
    y1 = y + 1;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last + 1);
  }
  if (y0 < 0) return std::nullopt;
  return Box{x0, y0, x1, y1};
}

// Packs the box of a one-byte-per-pixel image as rows of whole bytes, most significant bit first.
std::vector<std::uint8_t> pack_rows(const Image& img, const Box& b) {
  // A width of 10 gives two bytes per row: one full byte, then two pixels in the top bits of the
  // second, with its low six bits left at 0.
  const int w = b.x1 - b.x0;
  const std::size_t row_bytes = static_cast<std::size_t>((w + 7) / 8);
  std::vector<std::uint8_t> out(row_bytes * static_cast<std::size_t>(b.y1 - b.y0), 0);
  std::uint8_t* dst = out.data();
  for (int y = b.y0; y < b.y1; ++y, dst += row_bytes) {
    const std::uint8_t* src = img.row(y) + b.x0;
    const int full = w / 8;
    for (int k = 0; k < full; ++k) {
      const std::uint8_t* s = src + 8 * k;
      dst[k] = std::uint8_t((s[0] ? 0x80 : 0) | (s[1] ? 0x40 : 0) | (s[2] ? 0x20 : 0) |
                            (s[3] ? 0x10 : 0) | (s[4] ? 0x08 : 0) | (s[5] ? 0x04 : 0) |
                            (s[6] ? 0x02 : 0) | (s[7] ? 0x01 : 0));
    }
    const int x = 8 * full;
    // For a width divisible by 8 the last byte has already been written by the loop above, and
    // storing v here would wipe it.
    if (w % 8 != 0) {
      std::uint8_t v = 0;
      for (int i = 0; x + i < w; ++i)
        if (src[x + i]) v |= std::uint8_t(0x80 >> i);
      dst[row_bytes - 1] = v;
    }
  }
  return out;
}

std::vector<std::uint8_t> compress9(const std::vector<std::uint8_t>& raw) {
  // compressBound gives the worst-case length, so level 9 output fits. compress2 then replaces
  // `size` with the real length, to which the buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  const int rc = compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
  if (rc != Z_OK) throw RuntimeError("zlib compression failed");
  out.resize(size);
  return out;
}

// Inflates with an output cap of expected + 1 bytes and demands exactly `expected` bytes from one
// complete stream with nothing after it.
std::vector<std::uint8_t> bounded_inflate(const std::vector<std::uint8_t>& compressed,
                                          std::size_t expected, const DecodeTexts& texts) {
  // The spare byte exposes a stream longer than declared: a 10 x 3 mask expects 6 bytes, and a
  // longer stream fills 7 and fails the comparison below.
  std::vector<std::uint8_t> out(expected + 1);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw RuntimeError("zlib initialisation failed");
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  // One call is enough because the whole input and all the output space are handed over at once.
  const int rc = inflate(&zs, Z_SYNC_FLUSH);
  const std::size_t produced = out.size() - zs.avail_out;
  const bool input_left = zs.avail_in != 0;
  // Runs before the checks that may throw, so the zlib state is freed on failure too.
  inflateEnd(&zs);
  // Z_BUF_ERROR means that zlib could make no progress, as with cut-off input, so it falls through
  // to the size error instead of counting as corrupt.
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw ValueError(texts.corrupt);
  if (produced != expected || rc != Z_STREAM_END || input_left)
    throw ValueError(texts.size_mismatch);
  out.resize(expected);
  return out;
}

// Needs (w + 7) / 8 * h bytes, which bounded_inflate has already enforced. Padding bits at the row
// ends are not read.
Image unpack_rows(const std::vector<std::uint8_t>& packed, int w, int h) {
  Image img(w, h, ImageMode::Bit1);
  const std::size_t row_bytes = static_cast<std::size_t>((w + 7) / 8);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = packed.data() + row_bytes * static_cast<std::size_t>(y);
    std::uint8_t* dst = img.row(y);
    // Pixel 10 is read from byte 1 with the mask 0x20, the mirror of the order used in pack_rows.
    for (int x = 0; x < w; ++x) dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
  }
  return img;
}

// The shared tail of both decoders: Base64, the compressed-size bound, bounded inflate, pixels.
Image decode_rows(std::int64_t w, std::int64_t h, std::string_view data,
                  std::int64_t max_compressed, const char* base64_text, const DecodeTexts& texts) {
  auto raw = support::base64_decode_strict(data);
  if (!raw) throw ValueError(base64_text);
  if (static_cast<std::int64_t>(raw->size()) > max_compressed) throw ValueError(texts.too_large);
  // Callers must have limited w and h first, or this product and the int casts below could
  // overflow. A full 1920 x 1080 mask expects 240 * 1080 = 259,200 bytes.
  const std::size_t expected = static_cast<std::size_t>((w + 7) / 8 * h);
  const auto packed = bounded_inflate(*raw, expected, texts);
  return unpack_rows(packed, static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

Image nonzero_bits(const Image& image) {
  return image.mode() == ImageMode::Bit1 ? image : canonical_binary(image);
}

std::int64_t _require_int(const Map& params, std::string_view key) {
  const Value* v = params.find(key);
  if (!v || !v->is_int()) throw ValueError("ROI 参数 " + std::string(key) + " 必须是整数");
  return v->as_int();
}

Map _encode_mask_params(const Image& mask) {
  if (mask.width() != kDmdWidth || mask.height() != kDmdHeight)
    throw ValueError("布尔运算蒙版必须是 1920x1080 DMD 原生尺寸");
  const Image bits = nonzero_bits(mask);
  const auto box = on_pixel_box(bits);
  // An all-off mask has no box, and the decoder refuses a width or height below 1, so it cannot be
  // expressed as a payload.
  if (!box) throw ValueError("布尔运算结果为空，未创建 ROI");
  const auto compressed = compress9(pack_rows(bits, *box));
  // The same cap as in _decode_mask_payload, so a map written here is not later refused as too
  // large.
  if (static_cast<std::int64_t>(compressed.size()) > MAX_MASK_ROI_COMPRESSED_BYTES)
    throw ValueError("布尔运算结果压缩后超过安全上限");
  Map out;
  out.set("encoding", std::string(MASK_ROI_ENCODING));
  out.set("x", box->x0);
  out.set("y", box->y0);
  out.set("w", box->x1 - box->x0);
  out.set("h", box->y1 - box->y0);
  out.set("data", support::base64_encode(compressed));
  return out;
}

ImagePtr _mask_image_from_params(const Map& params) {
  const Value* enc = params.find("encoding");
  if (!enc || !enc->is_text() || enc->as_text() != MASK_ROI_ENCODING)
    throw ValueError("不支持的像素蒙版编码");
  const std::int64_t w = _require_int(params, "w");
  const std::int64_t h = _require_int(params, "h");
  const Value* data = params.find("data");
  if (!data || !data->is_text()) throw ValueError("像素蒙版 data 必须是文本");
  return _decode_mask_payload(w, h, data->as_text());
}

// The range checks come before the cache lookup and bound the arithmetic in decode_rows. A failed
// decode throws before the put, so bad payloads are not cached.
ImagePtr _decode_mask_payload(std::int64_t w, std::int64_t h, std::string_view data) {
  if (w < 1 || w > kDmdWidth) throw ValueError("像素蒙版宽度必须位于 1..1920");
  if (h < 1 || h > kDmdHeight) throw ValueError("像素蒙版高度必须位于 1..1080");
  if (data.empty()) throw ValueError("像素蒙版数据不能为空");
  PayloadKey key{w, h, std::string(data)};
  if (auto hit = mask_cache().get(key)) return *hit;
  auto image = support::share(decode_rows(w, h, data, MAX_MASK_ROI_COMPRESSED_BYTES,
                                          "像素蒙版不是有效的 Base64 数据", kMaskTexts));
  mask_cache().put(key, image);
  return image;
}

std::optional<Map> _encode_bitmap_edit_mask(const Image& mask) {
  if (mask.width() < 1 || mask.height() < 1) throw ValueError("位图编辑画布尺寸必须大于 0");
  // Widened to 64 bits before multiplying: 65536 x 65536 would not fit a 32-bit int.
  if (std::int64_t(mask.width()) * mask.height() > MAX_BITMAP_EDIT_PIXELS)
    throw ValueError("位图像素编辑最多支持 33,554,432 个源图像像素");
  const Image bits = nonzero_bits(mask);
  const auto box = on_pixel_box(bits);
  // Unlike the mask ROI encoder, an empty mask is a normal result here and means that there is no
  // override.
  if (!box) return std::nullopt;
  const auto compressed = compress9(pack_rows(bits, *box));
  if (static_cast<std::int64_t>(compressed.size()) > MAX_BITMAP_EDIT_COMPRESSED_BYTES)
    throw ValueError("位图编辑蒙版压缩后超过安全上限");
  Map out;
  out.set("encoding", std::string(BITMAP_EDIT_MASK_ENCODING));
  out.set("canvas_w", mask.width());
  out.set("canvas_h", mask.height());
  out.set("x", box->x0);
  out.set("y", box->y0);
  out.set("w", box->x1 - box->x0);
  out.set("h", box->y1 - box->y0);
  out.set("data", support::base64_encode(compressed));
  return out;
}

std::optional<Image> _bitmap_edit_mask_from_params(
    const Value& params, std::optional<std::pair<std::int64_t, std::int64_t>> expected_size) {
  if (params.is_null()) return std::nullopt;
  if (!params.is_map()) throw ValueError("位图编辑蒙版必须是映射");
  const Map& p = params.as_map();
  const Value* enc = p.find("encoding");
  if (!enc || !enc->is_text() || enc->as_text() != BITMAP_EDIT_MASK_ENCODING)
    throw ValueError("不支持的位图编辑蒙版编码");
  const std::int64_t cw = _require_int(p, "canvas_w");
  const std::int64_t ch = _require_int(p, "canvas_h");
  const std::int64_t x = _require_int(p, "x");
  const std::int64_t y = _require_int(p, "y");
  const std::int64_t w = _require_int(p, "w");
  const std::int64_t h = _require_int(p, "h");
  if (cw < 1 || ch < 1) throw ValueError("位图编辑画布尺寸必须大于 0");
  // Compared by division so that absurd declared sizes cannot overflow the product.
  if (cw > MAX_BITMAP_EDIT_PIXELS / ch) throw ValueError("位图编辑画布像素数超过安全上限");
  if (expected_size && (cw != expected_size->first || ch != expected_size->second)) {
    throw ValueError("位图编辑蒙版尺寸与源图像不一致：" + std::to_string(cw) + "x" +
                     std::to_string(ch) + " != " + std::to_string(expected_size->first) + "x" +
                     std::to_string(expected_size->second));
  }
  // Subtracting keeps the test free of overflow, and with x >= 0 it also forces w <= cw. A canvas
  // 100 wide with a crop 30 wide allows x from 0 to 70.
  if (w < 1 || h < 1 || x < 0 || y < 0 || x > cw - w || y > ch - h)
    throw ValueError("位图编辑蒙版裁剪范围超出源图像");
  const Value* data = p.find("data");
  if (!data || !data->is_text()) throw ValueError("位图编辑蒙版 data 必须是文本");
  const ImagePtr crop = _decode_bitmap_edit_crop(w, h, data->as_text());
  // The limits above keep both sides at or below 33,554,432, so the int casts hold. The crop is
  // shared with the cache, so it is pasted into a fresh canvas.
  Image canvas(static_cast<int>(cw), static_cast<int>(ch), ImageMode::Bit1);
  canvas.paste(*crop, static_cast<int>(x), static_cast<int>(y));
  return canvas;
}

ImagePtr _decode_bitmap_edit_crop(std::int64_t w, std::int64_t h, std::string_view data) {
  if (w < 1 || h < 1) throw ValueError("位图编辑蒙版裁剪尺寸必须大于 0");
  // Dividing avoids an overflowing product and, as h is at least 1, also bounds each side alone.
  if (w > MAX_BITMAP_EDIT_PIXELS / h) throw ValueError("位图编辑蒙版裁剪像素数超过安全上限");
  if (data.empty()) throw ValueError("位图编辑蒙版数据不能为空");
  PayloadKey key{w, h, std::string(data)};
  if (auto hit = edit_crop_cache().get(key)) return *hit;
  auto image = support::share(decode_rows(w, h, data, MAX_BITMAP_EDIT_COMPRESSED_BYTES,
                                          "位图编辑蒙版不是有效的 Base64 数据", kEditTexts));
  edit_crop_cache().put(key, image);
  return image;
}

std::string _pack_mask_data(const Image& mask) {
  // The box is the whole image and on_pixel_box is not consulted, so an all-off mask still gives a
  // payload. A reader must declare the full image size with it.
  const Image bits = nonzero_bits(mask);
  return support::base64_encode(compress9(pack_rows(bits, Box{0, 0, bits.width(), bits.height()})));
}

}  // namespace dlpc900::pattern_model
