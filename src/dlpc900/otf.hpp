#pragma once
// Pattern On-The-Fly image stream: the 48-byte "Spld" header, raw and run-length image data for
// 1-bit frames and 24-bit composites, and the payloads of the announce (0x1A2A) and piece (0x1A2B)
// commands that carry the stream.
//
// Everything here is pure: no I/O, no state, any thread. Multi-byte fields are little-endian.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/image.hpp"

namespace dlpc900 {

inline constexpr std::uint16_t CMD_INIT_PATTERN_BMP_LOAD = 0x1A2A;
inline constexpr std::uint16_t CMD_PATTERN_BMP_LOAD = 0x1A2B;
inline constexpr int OTF_IMAGE_HEADER_BYTES = 48;
inline constexpr int OTF_CHUNK_DATA_BYTES = 504;
inline constexpr int DLP6500_MAX_OTF_IMAGES = 18;
inline constexpr int COMPRESSION_NONE = 0;
inline constexpr int COMPRESSION_RLE = 1;
inline constexpr int COMPRESSION_ENHANCED_RLE = 2;

// `value` as a `width`-byte little-endian field appended to `out`; a value that does not fit raises
// ValueError "<field_name> must be 0..<2^(8 width) - 1>, got <value>".
void append_uint_le(std::vector<std::uint8_t>& out, std::int64_t value, int width,
                    std::string_view field_name);
std::vector<std::uint8_t> uint_le(std::int64_t value, int width, std::string_view field_name);

// One encoded image: immutable, cheap to copy (the stream bytes are shared), safe to share between
// threads. The header and the data are stored contiguously as the uploaded stream (`blob`).
class EncodedOTFImage {
 public:
  EncodedOTFImage(int width, int height, std::span<const std::uint8_t> header,
                  std::span<const std::uint8_t> image_data);

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  std::span<const std::uint8_t> header() const noexcept { return {data_.get(), header_bytes_}; }
  std::span<const std::uint8_t> image_data() const noexcept {
    return {data_.get() + header_bytes_, size_ - header_bytes_};
  }
  // Header followed by image data: the stream that is uploaded; every byte count of an upload is
  // its length.
  std::span<const std::uint8_t> blob() const noexcept { return {data_.get(), size_}; }

  // Header byte 25; ValueError "OTF image header must be 48 bytes" for another header length.
  int compression() const;
  // "uncompressed", "RLE", "enhanced RLE" or "unknown (<compression>)".
  std::string compression_name() const;
  // The 0x1A2A payload announcing this blob as image `image_index`.
  std::vector<std::uint8_t> init_payload(int image_index = 0) const;
  class ChunkRange iter_chunk_payloads() const;

  friend bool operator==(const EncodedOTFImage& a, const EncodedOTFImage& b) noexcept;

 private:
  friend class OtfBlobWriter;
  EncodedOTFImage(int width, int height, std::shared_ptr<const std::uint8_t[]> data,
                  std::size_t size, std::size_t header_bytes);

  int width_;
  int height_;
  std::shared_ptr<const std::uint8_t[]> data_;
  std::size_t size_;
  std::size_t header_bytes_;
};

// The 0x1A2B payloads of a blob, produced lazily in order: consecutive pieces of at most 504
// bytes, each as <2-byte length><piece>. Keeps the blob alive while iterating.
class ChunkRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::vector<std::uint8_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() = default;
    reference operator*() const;
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      offset_ += OTF_CHUNK_DATA_BYTES;
      current_.clear();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.done() == b.done() && (a.done() || a.offset_ == b.offset_);
    }

   private:
    friend class ChunkRange;
    iterator(std::span<const std::uint8_t> blob, std::size_t offset)
        : blob_(blob), offset_(offset) {}
    bool done() const { return offset_ >= blob_.size(); }

    std::span<const std::uint8_t> blob_;
    std::size_t offset_ = 0;
    mutable std::vector<std::uint8_t> current_;
  };

  iterator begin() const { return {blob_, 0}; }
  iterator end() const { return {blob_, blob_.size()}; }
  // ceil(blob length / 504).
  std::size_t size() const {
    return (blob_.size() + OTF_CHUNK_DATA_BYTES - 1) / OTF_CHUNK_DATA_BYTES;
  }

 private:
  friend ChunkRange iter_bmp_load_chunks(std::span<const std::uint8_t> blob);
  friend class EncodedOTFImage;
  ChunkRange(std::span<const std::uint8_t> blob, std::shared_ptr<const void> keep)
      : blob_(blob), keep_(std::move(keep)) {}

  std::span<const std::uint8_t> blob_;
  std::shared_ptr<const void> keep_;
};

// The 48 header bytes. Validated in this order, each a ValueError:
// "width must be 1..65535, got <w>", "height must be 1..65535, got <h>",
// "encoded_data_bytes must be 0..4294967295, got <n>", "unsupported compression type: <c>",
// "background_bgr must contain three values in 0..255".
std::vector<std::uint8_t> build_image_header(std::int64_t width, std::int64_t height,
                                             std::int64_t encoded_data_bytes,
                                             std::int64_t compression = COMPRESSION_NONE,
                                             const std::vector<std::int64_t>& background_bgr = {
                                                 0, 0, 0});

// 1-bit frames ("1" images): every pixel as three equal bytes, 0x00 off and 0xFF on, so all 24 bit
// planes show the frame. Another mode raises ValueError
// "pattern must use mode '1', got '<mode>'"; with `require_dlp6500_size` another size raises
// "DLP6500 pattern must be 1920x1080, got (<w>, <h>)".
EncodedOTFImage encode_single_bit_pattern_uncompressed(const support::Image& frame,
                                                       bool require_dlp6500_size = true);
EncodedOTFImage encode_single_bit_pattern_rle(const support::Image& frame,
                                              bool require_dlp6500_size = true);
// Exactly the shorter of the two above (raw on equal length), without building both in full.
EncodedOTFImage encode_single_bit_pattern_optimized(const support::Image& frame,
                                                    bool require_dlp6500_size = true);

// 24-bit composites ("RGB" images whose three channels are stream bytes 0, 1, 2: logical blue,
// green, red). Another mode raises ValueError "composite image must use mode 'RGB', got
// '<mode>'"; another size (when required) "DLP6500 composite must be 1920x1080, got (<w>, <h>)".
EncodedOTFImage encode_24bit_pattern_uncompressed(const support::Image& composite_bgr,
                                                  bool require_dlp6500_size = true);
EncodedOTFImage encode_24bit_pattern_rle(const support::Image& composite_bgr,
                                         bool require_dlp6500_size = true);
EncodedOTFImage encode_24bit_pattern_optimized(const support::Image& composite_bgr,
                                               bool require_dlp6500_size = true);
// The same encodings of a composite handed over row by row, so that its maker need not hold it
// whole: `rows(y)` gives row y (0 first) as width x 3 bytes, valid until the next call. Rows may be
// asked for more than once.
using CompositeRows = std::function<const std::uint8_t*(int y)>;
EncodedOTFImage encode_24bit_pattern_uncompressed(int width, int height, const CompositeRows& rows,
                                                  bool require_dlp6500_size = true);
EncodedOTFImage encode_24bit_pattern_rle(int width, int height, const CompositeRows& rows,
                                         bool require_dlp6500_size = true);
EncodedOTFImage encode_24bit_pattern_optimized(int width, int height, const CompositeRows& rows,
                                               bool require_dlp6500_size = true);

// 0x1A2A payload: image index (2 bytes, 0..17, else "image_index must be 0..17, got <i>") and total
// blob length (4 bytes, else "total_bytes must be 48..4294967295, got <n>").
std::vector<std::uint8_t> encode_init_bmp_load(std::int64_t image_index, std::int64_t total_bytes);
// 0x1A2B payload: piece length (2 bytes) and the piece; an empty piece raises
// "Pattern BMP chunk must not be empty", a longer one than 504 bytes
// "Pattern BMP chunk must be at most 504 bytes, got <length>".
std::vector<std::uint8_t> encode_bmp_load_chunk(std::span<const std::uint8_t> piece);
// The 0x1A2B payloads of a whole blob (which the caller keeps alive). A blob shorter than the
// header raises "Pattern BMP blob must include a 48-byte header, got <length> bytes".
ChunkRange iter_bmp_load_chunks(std::span<const std::uint8_t> blob);

}  // namespace dlpc900
