/*
 * Encodes images as a 48-byte header followed by raw or run-length data, and cuts the result into
 * length-prefixed pieces for loading. One-bit frames are first packed into 64-bit words, while
 * 24-bit composites are read row by row. After the checks, both paths fill a Blob in place, add
 * the header once the data length is settled, and pass the buffer to an EncodedOTFImage without
 * copying. The counting and writing halves of the run-length code must agree byte for byte,
 * because buffers are sized from the count. The optimized encoders keep run-length data only when
 * it is shorter than raw.
 */
#include "dlpc900/otf.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::Image;
using support::ImageMode;

namespace {

constexpr std::uint8_t kHeaderSignature[4] = {'S', 'p', 'l', 'd'};
constexpr std::int64_t kMaxUint16 = 65535;
constexpr std::int64_t kMaxUint32 = 4294967295LL;
// A record keeps its length in one byte, so 255 is the longest run it can hold; 0 stays free to
// begin a row mark.
constexpr std::uint32_t kRleMaxRunPixels = 255;

// Row mark plus fill: rows always start on a 4-byte boundary because records are 4 bytes, so the
// 2-byte mark is always followed by exactly 2 fill bytes.
constexpr std::size_t kRowMarkBytes = 4;

// A buffer the encoders write in place: the header slot first, then the image data.
class Blob {
 public:
  // The bytes start uninitialised, so an encoder must fill the whole data area before calling
  // finish().
  explicit Blob(std::size_t data_bytes)
      : size_(OTF_IMAGE_HEADER_BYTES + data_bytes),
        bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}
  std::uint8_t* data() { return bytes_.get() + OTF_IMAGE_HEADER_BYTES; }
  std::size_t data_bytes() const { return size_ - OTF_IMAGE_HEADER_BYTES; }

  // Fills the header slot and gives the buffer away, so it can run only once per Blob and data()
  // must not be used afterwards.
  std::shared_ptr<const std::uint8_t[]> finish(int width, int height, int compression) {
    const auto header = build_image_header(width, height, data_bytes(), compression);
    std::memcpy(bytes_.get(), header.data(), header.size());
    return std::shared_ptr<const std::uint8_t[]>(std::move(bytes_));
  }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// ---- 1-bit frames as packed bits ---------------------------------------------------------------
//
// The frame is packed once into 64-pixel words, leftmost pixel in bit 0. Run boundaries of a
// whole word then come from one shift and xor, so sparse frames cost a few operations per 64
// pixels and the RLE length is known before a byte of output is written.

struct PackedFrame {
  int width = 0;
  int height = 0;
  int words_per_row = 0;
  std::uint64_t last_mask = 0;  // valid pixels of a row's last word
  // Rows follow one another, each starting on a new word; bits beyond the width in a row's last
  // word are zero.
  std::vector<std::uint64_t> words;

  const std::uint64_t* row(int y) const {
    return words.data() + static_cast<std::size_t>(y) * words_per_row;
  }
};

#if !defined(__SSE2__)
// 8 pixel bytes (0 off, anything else on) -> 8 bits, the first pixel in bit 0.
inline std::uint64_t pack8(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  // Adding 0x7F to a byte's low seven bits carries into its top bit unless they are all zero, and
  // the OR with x covers bytes whose top bit is already set. The largest sum is 0x7F + 0x7F =
  // 0xFE, so no carry reaches the next byte.
  const std::uint64_t high = (((x & low7) + low7) | x) & ~low7;  // top bit of every non-zero byte
  // Gathers bit 8i (byte i in memory order, little-endian) into bit 56 + i.
  return ((high >> 7) * 0x0102040810204080ULL) >> 56;
}
#endif

// 64 pixel bytes -> one word.
inline std::uint64_t pack64(const std::uint8_t* p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t w = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // The compare marks the zero bytes, so the mask has to be inverted to get the lit pixels, then
    // cut to 16 bits because the inversion also sets the unused upper half.
    const auto off = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    w |= static_cast<std::uint64_t>(~off & 0xFFFFu) << (16 * i);
  }
  return w;
#else
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= pack8(p + 8 * i) << (8 * i);
  return w;
#endif
}

PackedFrame pack_frame(const Image& frame) {
  PackedFrame f;
  f.width = frame.width();
  f.height = frame.height();
  f.words_per_row = (f.width + 63) / 64;
  const int rem = f.width % 64;
  // A full last word needs its own case, since shifting a 64-bit value by 64 is undefined. Width
  // 1920 gives 30 words with rem 0, so all bits are valid; width 100 gives 2 words, rem 36 and a
  // mask of the low 36 bits.
  f.last_mask = rem == 0 ? ~0ULL : (1ULL << rem) - 1;
  f.words.resize(static_cast<std::size_t>(f.words_per_row) * f.height);
  for (int y = 0; y < f.height; ++y) {
    const std::uint8_t* p = frame.row(y);
    std::uint64_t* out = f.words.data() + static_cast<std::size_t>(y) * f.words_per_row;
    int x = 0;
    for (; x + 64 <= f.width; x += 64) *out++ = pack64(p + x);
    // The tail is read pixel by pixel, because a 64-byte load would run past the row's pixels.
    if (x < f.width) {  // the row's last, partial word
      std::uint64_t w = 0;
      for (int bit = 0; x < f.width; ++bit, ++x)
        if (p[x]) w |= 1ULL << bit;
      *out = w;
    }
  }
  return f;
}

// Boundaries of word k of a row: bit m set when pixel 64k + m differs from its left neighbour
// (pixel 0 has none).
inline std::uint64_t boundaries(const std::uint64_t* row, int k, const PackedFrame& f) {
  const std::uint64_t w = row[k];
  // For the first word the carry repeats pixel 0 itself, which keeps bit 0 of the result clear. If
  // only pixels 1 and 2 are lit, w is 0b0110, the shifted word 0b1100 and the xor 0b1010:
  // boundaries at pixels 1 and 3.
  const std::uint64_t carry = k == 0 ? (w & 1) : (row[k - 1] >> 63);
  std::uint64_t t = w ^ ((w << 1) | carry);
  // Without the mask, a lit last pixel next to the zero padding would count as a boundary at the
  // frame's width.
  if (k == f.words_per_row - 1) t &= f.last_mask;
  return t;
}

// RLE data length of one row: 4 bytes per record plus the row mark.
std::size_t rle_row_bytes(const PackedFrame& f, int y) {
  const std::uint64_t* row = f.row(y);
  std::size_t records = 0;
  std::int64_t start = 0;  // first pixel of the open run
  for (int k = 0; k < f.words_per_row; ++k) {
    const std::uint64_t t = boundaries(row, k, f);
    // A word without boundaries only lengthens the open run; start stays put until a later
    // boundary or the row end closes it.
    if (t == 0) continue;
    const std::int64_t first = 64LL * k + std::countr_zero(t);
    const std::int64_t last = 64LL * k + 63 - std::countl_zero(t);
    // Each boundary closes a run; only the run closed by the word's first boundary can be longer
    // than 64 pixels and need more than one record.
    records += static_cast<std::size_t>(std::popcount(t)) + (first - start - 1) / kRleMaxRunPixels;
    start = last;
  }
  // The last run is closed by the row end, not by a boundary. A uniform 1920-pixel row takes 1 +
  // 1919 / 255 = 8 records, so 4 * 8 + 4 = 36 bytes.
  records += 1 + (f.width - start - 1) / kRleMaxRunPixels;
  return 4 * records + kRowMarkBytes;
}

// Must equal what write_rle puts out, because the Blob gets exactly this many bytes and the writer
// carries no limit.
std::size_t rle_bytes(const PackedFrame& f) {
  std::size_t total = 0;
  for (int y = 0; y < f.height; ++y) total += rle_row_bytes(f, y);
  return total;
}

// The length must be at least 1, as a record with length 0 would read as a row mark. A run of 300
// becomes 255 and 45; a run of 510 becomes 255 and 255, since the loop stops at exactly 255. This
// matches the 1 + (length - 1) / 255 used for counting.
inline std::uint8_t* put_run(std::uint8_t* d, std::uint32_t length, std::uint32_t colour) {
  // Colour words keep their low byte zero, so an OR is enough to put the length there.
  const std::uint32_t full = kRleMaxRunPixels | colour;
  for (; length > kRleMaxRunPixels; length -= kRleMaxRunPixels, d += 4) std::memcpy(d, &full, 4);
  const std::uint32_t rec = length | colour;
  std::memcpy(d, &rec, 4);
  return d + 4;
}

// The zero stands where a record has its length, which is what tells a mark from a record; the
// second byte is 1 only after the last row.
inline std::uint8_t* put_row_mark(std::uint8_t* d, bool last_row) {
  d[0] = 0;
  d[1] = last_row ? 1 : 0;
  d[2] = d[3] = 0;
  return d + kRowMarkBytes;
}

// Little-endian record word of a pixel: length byte, then three equal colour bytes.
inline std::uint32_t mono_colour(bool on) { return on ? 0xFFFFFF00u : 0u; }

void write_rle(const PackedFrame& f, std::uint8_t* d) {
  for (int y = 0; y < f.height; ++y) {
    const std::uint64_t* row = f.row(y);
    // Only the first pixel's colour is looked up. With two colours, each boundary must switch to
    // the other one, so toggling gives the rest.
    bool on = row[0] & 1;
    std::int64_t start = 0;
    for (int k = 0; k < f.words_per_row; ++k) {
      // t &= t - 1 drops the lowest set bit, so the boundaries are visited from left to right.
      for (std::uint64_t t = boundaries(row, k, f); t; t &= t - 1) {
        const std::int64_t pos = 64LL * k + std::countr_zero(t);
        d = put_run(d, static_cast<std::uint32_t>(pos - start), mono_colour(on));
        on = !on;
        start = pos;
      }
    }
    // The last possible boundary is at width - 1, so this closing run has at least one pixel.
    d = put_run(d, static_cast<std::uint32_t>(f.width - start), mono_colour(on));
    d = put_row_mark(d, y == f.height - 1);
  }
}

// 8 pixels (bit 0 first) -> 24 stream bytes.
const std::array<std::array<std::uint8_t, 24>, 256>& raw_table() {
  // Built on the first call and shared afterwards. Entry 5 has bits 0 and 2 set, so its bytes 0-2
  // and 6-8 are 0xFF and the others zero.
  static const auto table = [] {
    std::array<std::array<std::uint8_t, 24>, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) t[b][3 * i] = t[b][3 * i + 1] = t[b][3 * i + 2] = 0xFF;
    return t;
  }();
  return table;
}

void write_raw(const PackedFrame& f, std::uint8_t* d) {
  const auto& table = raw_table();
  for (int y = 0; y < f.height; ++y) {
    const std::uint64_t* row = f.row(y);
    int x = 0;
    for (; x + 8 <= f.width; x += 8, d += 24) {
      // x is a multiple of 8 here, so the eight bits never straddle two words.
      const auto byte = static_cast<std::uint8_t>(row[x / 64] >> (x % 64));
      std::memcpy(d, table[byte].data(), 24);
    }
    for (; x < f.width; ++x, d += 3) {
      const std::uint8_t v = (row[x / 64] >> (x % 64)) & 1 ? 0xFF : 0x00;
      d[0] = d[1] = d[2] = v;
    }
  }
}

PackedFrame checked_frame(const Image& frame, bool require_size) {
  if (frame.mode() != ImageMode::Bit1)
    throw ValueError(support::format("pattern must use mode '1', got '%s'", frame.mode_name()));
  if (require_size && (frame.width() != DMD_WIDTH || frame.height() != DMD_HEIGHT))
    throw ValueError("DLP6500 pattern must be 1920x1080, got " + frame.size_text());
  // Header limits first, so nothing is encoded for a size the header cannot carry.
  build_image_header(frame.width(), frame.height(), 0);
  return pack_frame(frame);
}

std::size_t raw_bytes(const Image& im) {
  // The header limits alone do not bound this product: 65535 x 65535 pixels would need
  // 12,884,508,675 bytes, more than the 4-byte length field can hold. The cast comes first so that
  // the multiplication is not done in int.
  const std::size_t n = static_cast<std::size_t>(im.width()) * im.height() * 3;
  if (n > static_cast<std::size_t>(kMaxUint32))
    throw ValueError(support::format("encoded_data_bytes must be 0..4294967295, got %d", n));
  return n;
}

// ---- 24-bit composites -------------------------------------------------------------------------

void checked_composite_size(int width, int height, bool require_size) {
  if (require_size && (width != DMD_WIDTH || height != DMD_HEIGHT))
    throw ValueError(
        support::format("DLP6500 composite must be 1920x1080, got (%d, %d)", width, height));
  build_image_header(width, height, 0);
}

void checked_composite(const Image& composite, bool require_size) {
  if (composite.mode() != ImageMode::RGB)
    throw ValueError(
        support::format("composite image must use mode 'RGB', got '%s'", composite.mode_name()));
  checked_composite_size(composite.width(), composite.height(), require_size);
}

// The rows of a composite: those of an image in memory, or those a caller hands over one by one.
class Rows {
 public:
  explicit Rows(const Image& image)
      : width_(image.width()), height_(image.height()), image_(&image) {}
  Rows(int width, int height, const CompositeRows& rows)
      : width_(width), height_(height), rows_(&rows) {}

  int width() const { return width_; }
  int height() const { return height_; }
  // Valid until the next call.
  const std::uint8_t* row(int y) const { return image_ ? image_->row(y) : (*rows_)(y); }
  std::size_t raw_bytes() const {
    const std::size_t n = static_cast<std::size_t>(width_) * height_ * 3;
    if (n > static_cast<std::size_t>(kMaxUint32))
      throw ValueError(support::format("encoded_data_bytes must be 0..4294967295, got %d", n));
    return n;
  }

 private:
  int width_;
  int height_;
  // The constructor used sets exactly one of these two pointers. Both are borrowed, so the image
  // or the callback must outlive this object.
  const Image* image_ = nullptr;
  const CompositeRows* rows_ = nullptr;
};

// One bit per byte of an 8-byte word: bit j set when byte j is non-zero.
inline std::uint32_t nonzero_bytes(std::uint64_t x) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  // With only bytes 0 and 5 non-zero, high has bits 7 and 47 set, and the multiplication gathers
  // them into 0b100001.
  const std::uint64_t high = (((x & low7) + low7) | x) & ~low7;
  return static_cast<std::uint32_t>(((high >> 7) * 0x0102040810204080ULL) >> 56);
}

// memcpy allows a load from any alignment, which the 3-byte steps of for_each_run need.
inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Calls run(start, length) for every maximal run of equal pixels in a row (not yet split at 255).
// Eight pixels are compared with their left neighbours at once, as three 8-byte words.
template <class Run>
void for_each_run(const std::uint8_t* p, int width, Run&& run) {
  int start = 0;
  // Pixel 0 opens the first run and has no left neighbour. Starting at pixel 1 also keeps the
  // reads at a - 3 inside the row.
  int i = 1;
  for (; i + 8 <= width; i += 8) {
    const std::uint8_t* a = p + 3 * i;
    // Bytes a to a + 23 are compared with a - 3 to a + 20, so each byte meets the same channel of
    // the pixel to its left. The last load ends with pixel i + 7, which the loop condition keeps
    // within the row.
    const std::uint64_t x0 = load64(a) ^ load64(a - 3);
    const std::uint64_t x1 = load64(a + 8) ^ load64(a + 5);
    const std::uint64_t x2 = load64(a + 16) ^ load64(a + 13);
    if ((x0 | x1 | x2) == 0) continue;
    const std::uint32_t bytes =
        nonzero_bytes(x0) | (nonzero_bytes(x1) << 8) | (nonzero_bytes(x2) << 16);
    // Three neighbouring bits belong to one pixel, and one differing channel is enough to start a
    // new run. If pixel i + 2 differs only in its middle byte, bit 7 is set and (bytes >> 6) & 7
    // gives 2.
    for (int j = 0; j < 8; ++j)
      if ((bytes >> (3 * j)) & 7) {
        run(start, i + j - start);
        start = i + j;
      }
  }
  for (; i < width; ++i) {
    const std::uint8_t* a = p + 3 * i;
    if (a[0] != a[-3] || a[1] != a[-2] || a[2] != a[-1]) {
      run(start, i - start);
      start = i;
    }
  }
  // The size check before encoding guarantees a width of at least 1, so this final run is never
  // empty.
  run(start, width - start);
}

std::size_t rle_bytes_24(const Rows& c) {
  std::size_t total = 0;
  for (int y = 0; y < c.height(); ++y) {
    std::size_t records = 0;
    for_each_run(c.row(y), c.width(),
                 [&](int, int length) { records += 1 + (length - 1) / kRleMaxRunPixels; });
    total += 4 * records + kRowMarkBytes;
  }
  return total;
}

// Writes the RLE data of the composite; gives up and returns `limit` as soon as the data reaches
// `limit` bytes (checked after each row, so `d` needs one worst-case row of room beyond it).
std::size_t write_rle_24(const Rows& c, std::uint8_t* d, std::size_t limit) {
  std::uint8_t* const begin = d;
  for (int y = 0; y < c.height(); ++y) {
    const std::uint8_t* p = c.row(y);
    for_each_run(p, c.width(), [&](int start, int length) {
      // The colour word leaves its low byte free for the length, with the pixel's bytes above it
      // in memory order. The third byte is widened to unsigned first, because shifting it by 24 as
      // an int could reach the sign bit.
      const std::uint8_t* px = p + 3 * start;
      const std::uint32_t colour =
          (px[0] << 8) | (px[1] << 16) | (static_cast<std::uint32_t>(px[2]) << 24);
      d = put_run(d, static_cast<std::uint32_t>(length), colour);
    });
    d = put_row_mark(d, y == c.height() - 1);
    if (static_cast<std::size_t>(d - begin) >= limit) return limit;
  }
  return static_cast<std::size_t>(d - begin);
}

void write_raw_24(const Rows& c, std::uint8_t* d) {
  const std::size_t stride = static_cast<std::size_t>(c.width()) * 3;
  // Only the width * 3 pixel bytes of a row are copied, so the rows sit in the stream without
  // gaps.
  for (int y = 0; y < c.height(); ++y, d += stride) std::memcpy(d, c.row(y), stride);
}

}  // namespace

// This type is a friend of EncodedOTFImage so the encoders can hand over their buffer uncopied.
class OtfBlobWriter {
 public:
  static EncodedOTFImage finish(Blob& blob, int width, int height, int compression) {
    const std::size_t size = blob.size();
    return EncodedOTFImage(width, height, blob.finish(width, height, compression), size,
                           OTF_IMAGE_HEADER_BYTES);
  }
};

// ---- fields and header -------------------------------------------------------------------------

void append_uint_le(std::vector<std::uint8_t>& out, std::int64_t value, int width,
                    std::string_view field_name) {
  // Widths of 8 or more take an all-ones limit, since a shift by 64 would be undefined. Two bytes
  // give 65535, and 1920 (0x0780) is then stored as 0x80, 0x07.
  const std::uint64_t maximum = width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  // The sign is tested before the cast; otherwise -1 would turn into the largest unsigned value
  // and pass at width 8.
  if (value < 0 || static_cast<std::uint64_t>(value) > maximum)
    throw ValueError(support::format("%s must be 0..%d, got %d", field_name, maximum, value));
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> uint_le(std::int64_t value, int width, std::string_view field_name) {
  std::vector<std::uint8_t> out;
  append_uint_le(out, value, width, field_name);
  return out;
}

std::vector<std::uint8_t> build_image_header(std::int64_t width, std::int64_t height,
                                             std::int64_t encoded_data_bytes,
                                             std::int64_t compression,
                                             const std::vector<std::int64_t>& background_bgr) {
  if (width < 1 || width > kMaxUint16)
    throw ValueError(support::format("width must be 1..65535, got %d", width));
  if (height < 1 || height > kMaxUint16)
    throw ValueError(support::format("height must be 1..65535, got %d", height));
  if (encoded_data_bytes < 0 || encoded_data_bytes > kMaxUint32)
    throw ValueError(
        support::format("encoded_data_bytes must be 0..4294967295, got %d", encoded_data_bytes));
  if (compression != COMPRESSION_NONE && compression != COMPRESSION_RLE &&
      compression != COMPRESSION_ENHANCED_RLE)
    throw ValueError(support::format("unsupported compression type: %d", compression));
  if (background_bgr.size() != 3 || std::any_of(background_bgr.begin(), background_bgr.end(),
                                                [](std::int64_t v) { return v < 0 || v > 255; }))
    throw ValueError("background_bgr must contain three values in 0..255");

  // The order of the appends is the layout. The parts before the compression byte take 4 + 2 + 2 +
  // 4 + 8 + 3 + 2 = 25 bytes, which is why compression() reads index 25, and 1 + 1 + 21 more make
  // 48. Blob reserves a slot of OTF_IMAGE_HEADER_BYTES, so the total must not change on its own.
  std::vector<std::uint8_t> header(std::begin(kHeaderSignature), std::end(kHeaderSignature));
  header.reserve(OTF_IMAGE_HEADER_BYTES);
  append_uint_le(header, width, 2, "width");
  append_uint_le(header, height, 2, "height");
  append_uint_le(header, encoded_data_bytes, 4, "encoded_data_bytes");
  header.insert(header.end(), 8, 0xFF);
  for (std::int64_t v : background_bgr) header.push_back(static_cast<std::uint8_t>(v));
  header.push_back(0x00);
  header.push_back(0x00);
  header.push_back(static_cast<std::uint8_t>(compression));
  header.push_back(0x01);
  header.insert(header.end(), 21, 0x00);
  return header;
}

// ---- EncodedOTFImage ---------------------------------------------------------------------------

EncodedOTFImage::EncodedOTFImage(int width, int height, std::span<const std::uint8_t> header,
                                 std::span<const std::uint8_t> image_data)
    : width_(width),
      height_(height),
      size_(header.size() + image_data.size()),
      header_bytes_(header.size()) {
  // At least one byte is allocated, so data_ has a buffer even when both spans are empty.
  auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size_ ? size_ : 1);
  if (!header.empty()) std::memcpy(bytes.get(), header.data(), header.size());
  if (!image_data.empty())
    std::memcpy(bytes.get() + header.size(), image_data.data(), image_data.size());
  data_ = std::move(bytes);
}

EncodedOTFImage::EncodedOTFImage(int width, int height, std::shared_ptr<const std::uint8_t[]> data,
                                 std::size_t size, std::size_t header_bytes)
    : width_(width),
      height_(height),
      data_(std::move(data)),
      size_(size),
      header_bytes_(header_bytes) {}

int EncodedOTFImage::compression() const {
  // An image built from separate header and data spans may have a header of another length, and
  // index 25 would then not be the compression byte.
  if (header_bytes_ != OTF_IMAGE_HEADER_BYTES)
    throw ValueError("OTF image header must be 48 bytes");
  return data_[25];
}

std::string EncodedOTFImage::compression_name() const {
  const int c = compression();
  switch (c) {
    case COMPRESSION_NONE:
      return "uncompressed";
    case COMPRESSION_RLE:
      return "RLE";
    case COMPRESSION_ENHANCED_RLE:
      return "enhanced RLE";
    default:
      return support::format("unknown (%d)", c);
  }
}

std::vector<std::uint8_t> EncodedOTFImage::init_payload(int image_index) const {
  return encode_init_bmp_load(image_index, static_cast<std::int64_t>(size_));
}

ChunkRange EncodedOTFImage::iter_chunk_payloads() const {
  if (size_ < static_cast<std::size_t>(OTF_IMAGE_HEADER_BYTES))
    return iter_bmp_load_chunks(blob());  // raises with the blob's length
  // data_ goes along with the span as a shared owner, so that the range need not depend on this
  // image staying alive.
  return ChunkRange(blob(), data_);
}

bool operator==(const EncodedOTFImage& a, const EncodedOTFImage& b) noexcept {
  const auto ab = a.blob(), bb = b.blob();
  // The header length is compared too: the same bytes split differently between header and data
  // are not equal.
  return a.width_ == b.width_ && a.height_ == b.height_ && a.header_bytes_ == b.header_bytes_ &&
         ab.size() == bb.size() && std::equal(ab.begin(), ab.end(), bb.begin());
}

// ---- encoders ----------------------------------------------------------------------------------

EncodedOTFImage encode_single_bit_pattern_uncompressed(const Image& frame,
                                                       bool require_dlp6500_size) {
  const PackedFrame f = checked_frame(frame, require_dlp6500_size);
  Blob blob(raw_bytes(frame));
  write_raw(f, blob.data());
  return OtfBlobWriter::finish(blob, f.width, f.height, COMPRESSION_NONE);
}

EncodedOTFImage encode_single_bit_pattern_rle(const Image& frame, bool require_dlp6500_size) {
  const PackedFrame f = checked_frame(frame, require_dlp6500_size);
  Blob blob(rle_bytes(f));
  write_rle(f, blob.data());
  return OtfBlobWriter::finish(blob, f.width, f.height, COMPRESSION_RLE);
}

EncodedOTFImage encode_single_bit_pattern_optimized(const Image& frame, bool require_dlp6500_size) {
  const PackedFrame f = checked_frame(frame, require_dlp6500_size);
  const std::size_t raw = raw_bytes(frame);
  const std::size_t rle = rle_bytes(f);
  // Raw wins a tie. An all-off 1920x1080 frame takes 1080 * 36 = 38,880 bytes as runs against
  // 6,220,800 raw, whereas a row that alternates at every pixel takes 4 * 1920 + 4 = 7,684 bytes
  // against 5,760.
  if (rle < raw) {
    Blob blob(rle);
    write_rle(f, blob.data());
    return OtfBlobWriter::finish(blob, f.width, f.height, COMPRESSION_RLE);
  }
  Blob blob(raw);
  write_raw(f, blob.data());
  return OtfBlobWriter::finish(blob, f.width, f.height, COMPRESSION_NONE);
}

namespace {

EncodedOTFImage encode_24_uncompressed(const Rows& c) {
  Blob blob(c.raw_bytes());
  write_raw_24(c, blob.data());
  return OtfBlobWriter::finish(blob, c.width(), c.height(), COMPRESSION_NONE);
}

EncodedOTFImage encode_24_rle(const Rows& c) {
  // Each row is fetched twice, once to count and once to write, so a row callback must return the
  // same pixels both times for the data to fit the Blob.
  Blob blob(rle_bytes_24(c));
  // SIZE_MAX disables the early stop, because the buffer already has the exact size.
  write_rle_24(c, blob.data(), SIZE_MAX);
  return OtfBlobWriter::finish(blob, c.width(), c.height(), COMPRESSION_RLE);
}

EncodedOTFImage encode_24_optimized(const Rows& c) {
  const std::size_t raw = c.raw_bytes();
  // One pass: the run-length form is written into scratch room and abandoned as soon as it is
  // no shorter than the raw form.
  const std::size_t row_worst = 4 * (static_cast<std::size_t>(c.width()) + 1);
  // A row holds at most one record per pixel plus its mark. A new row is begun only while fewer
  // than raw bytes are used, so one row of slack is enough.
  const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(raw + row_worst);
  const std::size_t rle = write_rle_24(c, scratch.get(), raw);
  if (rle < raw) {
    Blob blob(rle);
    std::memcpy(blob.data(), scratch.get(), rle);
    return OtfBlobWriter::finish(blob, c.width(), c.height(), COMPRESSION_RLE);
  }
  // The raw form is read from the rows afresh, so a row callback is asked for row 0 again after
  // the run-length attempt.
  return encode_24_uncompressed(c);
}

}  // namespace

EncodedOTFImage encode_24bit_pattern_uncompressed(const Image& composite_bgr,
                                                  bool require_dlp6500_size) {
  checked_composite(composite_bgr, require_dlp6500_size);
  return encode_24_uncompressed(Rows(composite_bgr));
}

EncodedOTFImage encode_24bit_pattern_rle(const Image& composite_bgr, bool require_dlp6500_size) {
  checked_composite(composite_bgr, require_dlp6500_size);
  return encode_24_rle(Rows(composite_bgr));
}

EncodedOTFImage encode_24bit_pattern_optimized(const Image& composite_bgr,
                                               bool require_dlp6500_size) {
  checked_composite(composite_bgr, require_dlp6500_size);
  return encode_24_optimized(Rows(composite_bgr));
}

EncodedOTFImage encode_24bit_pattern_uncompressed(int width, int height, const CompositeRows& rows,
                                                  bool require_dlp6500_size) {
  checked_composite_size(width, height, require_dlp6500_size);
  return encode_24_uncompressed(Rows(width, height, rows));
}

EncodedOTFImage encode_24bit_pattern_rle(int width, int height, const CompositeRows& rows,
                                         bool require_dlp6500_size) {
  checked_composite_size(width, height, require_dlp6500_size);
  return encode_24_rle(Rows(width, height, rows));
}

EncodedOTFImage encode_24bit_pattern_optimized(int width, int height, const CompositeRows& rows,
                                               bool require_dlp6500_size) {
  checked_composite_size(width, height, require_dlp6500_size);
  return encode_24_optimized(Rows(width, height, rows));
}

// ---- stream pieces -----------------------------------------------------------------------------

std::vector<std::uint8_t> encode_init_bmp_load(std::int64_t image_index, std::int64_t total_bytes) {
  if (image_index < 0 || image_index >= DLP6500_MAX_OTF_IMAGES)
    throw ValueError(support::format("image_index must be 0..17, got %d", image_index));
  // The total counts the header as well as the data, so 48 is the least it can be.
  if (total_bytes < OTF_IMAGE_HEADER_BYTES || total_bytes > kMaxUint32)
    throw ValueError(support::format("total_bytes must be 48..4294967295, got %d", total_bytes));
  std::vector<std::uint8_t> payload;
  payload.reserve(6);
  append_uint_le(payload, image_index, 2, "image_index");
  append_uint_le(payload, total_bytes, 4, "total_bytes");
  return payload;
}

std::vector<std::uint8_t> encode_bmp_load_chunk(std::span<const std::uint8_t> piece) {
  if (piece.empty()) throw ValueError("Pattern BMP chunk must not be empty");
  if (piece.size() > static_cast<std::size_t>(OTF_CHUNK_DATA_BYTES))
    throw ValueError(
        support::format("Pattern BMP chunk must be at most 504 bytes, got %d", piece.size()));
  std::vector<std::uint8_t> payload;
  payload.reserve(2 + piece.size());
  // The prefix counts the piece without itself: 504 data bytes make a 506-byte payload that begins
  // with 0xF8, 0x01.
  append_uint_le(payload, static_cast<std::int64_t>(piece.size()), 2, "chunk_length");
  payload.insert(payload.end(), piece.begin(), piece.end());
  return payload;
}

ChunkRange iter_bmp_load_chunks(std::span<const std::uint8_t> blob) {
  if (blob.size() < static_cast<std::size_t>(OTF_IMAGE_HEADER_BYTES))
    throw ValueError(support::format("Pattern BMP blob must include a 48-byte header, got %d bytes",
                                     blob.size()));
  // No owner is passed here, so the caller must keep the bytes alive while the range is in use.
  return ChunkRange(blob, nullptr);
}

const std::vector<std::uint8_t>& ChunkRange::iterator::operator*() const {
  // An empty cache means that this position is not encoded yet. A finished payload has at least
  // its 2 length bytes, so it cannot be mistaken for that, and reading the position again returns
  // the stored vector.
  if (current_.empty()) {
    // The last piece takes what remains: a 1,000-byte blob gives 504 and then 496 bytes. At the
    // end position the piece would be empty and encode_bmp_load_chunk would raise ValueError.
    const std::size_t n = std::min<std::size_t>(OTF_CHUNK_DATA_BYTES, blob_.size() - offset_);
    current_ = encode_bmp_load_chunk(blob_.subspan(offset_, n));
  }
  return current_;
}

}  // namespace dlpc900
