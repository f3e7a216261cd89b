#include "dlpc900/otf_packing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/memory_pages.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900 {

using support::Image;
using support::ImageMode;

namespace {

constexpr int kCompositeBits = 24;

// The pixels of a pattern as 8-bit gray, converted only when the mode needs it ("1" frames already
// hold 0/255 bytes).
class GrayView {
 public:
  explicit GrayView(const Image& image) {
    if (image.mode() == ImageMode::L || image.mode() == ImageMode::Bit1) {
      data_ = image.data();
    } else {
      converted_ = image.convert(ImageMode::L);
      data_ = converted_.data();
    }
  }
  const std::uint8_t* data() const { return data_; }

 private:
  Image converted_;
  const std::uint8_t* data_ = nullptr;
};

// Quantised level of every gray value for one depth and inversion.
std::array<std::uint8_t, 256> level_table(int depth, bool invert) {
  std::array<std::uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v)
    t[v] = static_cast<std::uint8_t>(otf_pattern_level(invert ? 255 - v : v, depth));
  return t;
}

// One plane byte receives bits of a level: left by `shift` when positive, right by -shift.
struct PlanePart {
  std::uint8_t* plane;
  int shift;
};

inline std::uint8_t shifted(std::uint8_t level, int shift) {
  return static_cast<std::uint8_t>(shift >= 0 ? level << shift : level >> -shift);
}

#if defined(__SSE2__)
inline __m128i shift_bytes(__m128i v, int shift) {
  if (shift == 0) return v;
  if (shift > 0)
    return _mm_and_si128(_mm_sll_epi16(v, _mm_cvtsi32_si128(shift)),
                         _mm_set1_epi8(static_cast<char>(0xFF << shift)));
  return _mm_and_si128(_mm_srl_epi16(v, _mm_cvtsi32_si128(-shift)),
                       _mm_set1_epi8(static_cast<char>(0xFF >> -shift)));
}
#endif

// ORs the bits of one pattern's levels into the planes it occupies. The planes of different
// patterns never overlap, so placing is a plain OR. Runs at memory speed for depths 1 and 8 (the
// level is a bit test or the value itself); other depths go through the level table.
void place_pattern(const std::uint8_t* gray, std::size_t n, int depth, bool invert,
                   const PlanePart* parts, int part_count) {
  const std::uint8_t flip = invert ? 0xFF : 0x00;
  std::size_t i = 0;
  if (depth == 1) {
    // Level = top bit of the (inverted) value; move it straight to its plane bit.
    std::uint8_t* plane = parts[0].plane;
    const int down = 7 - parts[0].shift;
#if defined(__SSE2__)
    const __m128i vflip = _mm_set1_epi8(static_cast<char>(flip));
    const __m128i top = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i count = _mm_cvtsi32_si128(down);
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + i));
      const __m128i bit = _mm_srl_epi16(_mm_and_si128(_mm_xor_si128(v, vflip), top), count);
      __m128i* d = reinterpret_cast<__m128i*>(plane + i);
      _mm_storeu_si128(d, _mm_or_si128(_mm_loadu_si128(d), bit));
    }
#endif
    for (; i < n; ++i) plane[i] |= static_cast<std::uint8_t>(((gray[i] ^ flip) & 0x80) >> down);
    return;
  }
  if (depth == 8) {
#if defined(__SSE2__)
    const __m128i vflip = _mm_set1_epi8(static_cast<char>(flip));
    for (; i + 16 <= n; i += 16) {
      const __m128i level =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gray + i)), vflip);
      for (int p = 0; p < part_count; ++p) {
        __m128i* d = reinterpret_cast<__m128i*>(parts[p].plane + i);
        _mm_storeu_si128(d, _mm_or_si128(_mm_loadu_si128(d), shift_bytes(level, parts[p].shift)));
      }
    }
#endif
    for (; i < n; ++i)
      for (int p = 0; p < part_count; ++p)
        parts[p].plane[i] |= shifted(static_cast<std::uint8_t>(gray[i] ^ flip), parts[p].shift);
    return;
  }
  const auto table = level_table(depth, invert);
  for (; i < n; ++i) {
    const std::uint8_t level = table[gray[i]];
    for (int p = 0; p < part_count; ++p) parts[p].plane[i] |= shifted(level, parts[p].shift);
  }
}

}  // namespace

// ---- Composite builder
// ---------------------------------------------------------------------------

OTFCompositeBuilder::OTFCompositeBuilder(int width, int height)
    : width_(width),
      height_(height),
      pixels_(static_cast<std::size_t>(width) * height),
      row_(static_cast<std::size_t>(width) * 3) {
  for (auto& p : planes_) p.assign(pixels_, 0);
}

void OTFCompositeBuilder::place(const std::uint8_t* gray, int depth, bool invert,
                                int bit_position) {
  PlanePart parts[2];
  int count = 0;
  // Composite bit p is bit p % 8 of plane 2 - p / 8; a level may straddle two planes.
  const int first = bit_position / 8;
  const int last = (bit_position + depth - 1) / 8;
  for (int byte = first; byte <= last; ++byte)
    parts[count++] = {planes_[2 - byte].data(), bit_position - 8 * byte};
  place_pattern(gray, pixels_, depth, invert, parts, count);
}

void OTFCompositeBuilder::clear() {
  for (auto& p : planes_) std::memset(p.data(), 0, p.size());
}

void OTFCompositeBuilder::release_memory() {
  // Released pages read as zero: the planes are clear again.
  for (auto& p : planes_) support::release_pages(p.data(), p.size());
}

EncodedOTFImage OTFCompositeBuilder::encode(const std::string& mode, bool require_dlp6500_size) {
  // The composite is interleaved a row at a time as the encoder reads it (plane 0 first in every
  // pixel): the planes are all the memory a composite needs.
  const CompositeRows rows = [this](int y) {
    const std::size_t first = static_cast<std::size_t>(y) * width_;
    const std::uint8_t *p0 = planes_[0].data() + first, *p1 = planes_[1].data() + first,
                       *p2 = planes_[2].data() + first;
    std::uint8_t* d = row_.data();
    for (int x = 0; x < width_; ++x, d += 3) {
      d[0] = p0[x];
      d[1] = p1[x];
      d[2] = p2[x];
    }
    return static_cast<const std::uint8_t*>(row_.data());
  };
  struct ClearAfter {
    OTFCompositeBuilder& builder;
    ~ClearAfter() { builder.clear(); }
  } clear_after{*this};
  if (mode == "uncompressed")
    return encode_24bit_pattern_uncompressed(width_, height_, rows, require_dlp6500_size);
  if (mode == "rle") return encode_24bit_pattern_rle(width_, height_, rows, require_dlp6500_size);
  return encode_24bit_pattern_optimized(width_, height_, rows, require_dlp6500_size);
}

// ---- Layout
// --------------------------------------------------------------------------------------

OTFPatternLocation OTFCompositeLayout::next(int bit_depth) {
  if (position_ + bit_depth > kCompositeBits) {
    ++closed_;
    position_ = 0;
  }
  if (closed_ >= DLP6500_MAX_OTF_IMAGES)
    throw ValueError("OTF sequence needs more than 18 composite images");
  const OTFPatternLocation location{closed_, position_, bit_depth};
  position_ += bit_depth;
  return location;
}

namespace {

// Content keys hash every pixel of every pattern, which dominates a compile whose composites come
// from the cache. The cache remembers the keys of the frames it has seen, so only new frames are
// hashed; they are independent, so they are hashed on a few threads. A failure is kept per pattern
// so the caller can report the first one in input order.
std::vector<std::string> logical_keys(const std::vector<std::shared_ptr<const Image>>& patterns,
                                      std::size_t count, const std::vector<int>& depths,
                                      const PackOptions& options,
                                      std::vector<std::exception_ptr>& failures) {
  std::vector<std::string> keys(count);
  failures.assign(count, nullptr);
  OTFEncodingCache* const cache = options.encoding_cache;
  const auto inverted = [&](std::size_t i) { return options.invert && (*options.invert)[i]; };
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> known;
    if (cache && depths[i] >= 1 && depths[i] <= 8)
      known = cache->remembered_pattern_key(patterns[i], depths[i], inverted(i));
    if (known)
      keys[i] = std::move(*known);
    else
      unknown.push_back(i);
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t u; (u = next.fetch_add(1)) < unknown.size();) {
      const std::size_t i = unknown[u];
      try {
        keys[i] = cache ? cache->pattern_key(patterns[i], depths[i], inverted(i))
                        : pattern_cache_key(*patterns[i], depths[i], inverted(i));
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  constexpr std::size_t kPatternsPerHelper = 8;
  const std::size_t helpers =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()) - 1, 7,
                             unknown.size() / kPatternsPerHelper});
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t)
    threads.emplace_back([&work] {
      support::set_current_thread_name("otf-pattern-keys");
      work();
    });
  work();
  for (auto& thread : threads) thread.join();
  return keys;
}

std::string dmd_size_error(const Image& image) {
  return "DLP6500 source pattern must be 1920x1080, got " + image.size_text();
}

}  // namespace

std::string normalize_compression_mode(std::string_view mode) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!mode.empty() && space(mode.front())) mode.remove_prefix(1);
  while (!mode.empty() && space(mode.back())) mode.remove_suffix(1);
  std::string name(mode);
  for (char& c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  if (name == "auto") return "auto";
  if (name == "uncompressed" || name == "none" || name == "raw") return "uncompressed";
  if (name == "rle") return "rle";
  if (name == "erle" || name == "enhanced" || name == "enhanced_rle")
    throw ValueError(
        "Enhanced RLE encoder is not verified for this SDK; use 'uncompressed' or 'rle' for "
        "formal measurements.");
  throw ValueError("compression_mode must be 'auto', 'uncompressed', or 'rle'");
}

int checked_total_pattern_bits(const std::vector<int>& depths) {
  int total_bits = 0;
  for (int depth : depths) {
    if (depth < 1 || depth > 8) throw ValueError("every OTF pattern bit depth must be 1..8");
    total_bits += depth;
  }
  if (total_bits > DLP6500_MAX_PATTERN_BITS)
    throw ValueError(
        support::format("OTF patterns require %d bit planes; DLP6500 limit is 400", total_bits));
  return total_bits;
}

PackedOTFPatterns pack_otf_pattern_images(const std::vector<std::shared_ptr<const Image>>& patterns,
                                          const std::vector<int>& bit_depths,
                                          const PackOptions& options) {
  const std::string mode = normalize_compression_mode(options.compression_mode);
  if (patterns.empty()) throw ValueError("at least one OTF pattern is required");
  if (patterns.size() != bit_depths.size())
    throw ValueError("patterns and bit_depths must have the same length");
  if (options.invert && options.invert->size() != patterns.size())
    throw ValueError("patterns and invert must have the same length");
  const int total_bits = checked_total_pattern_bits(bit_depths);
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (!patterns[i]) throw ValueError(support::format("OTF pattern %d is missing", i));

  const Image& first = *patterns.front();
  if (options.require_dlp6500_size && (first.width() != DMD_WIDTH || first.height() != DMD_HEIGHT))
    throw ValueError(dmd_size_error(first));
  const auto inverted = [&](std::size_t i) { return options.invert && (*options.invert)[i]; };

  // Pass 1: sizes, layout and logical keys. The layout depends on the depths only, so every
  // composite key is known before a single plane is built, and composites the cache holds need
  // no planes at all.
  PackedOTFPatterns result;
  result.total_pattern_bits = total_bits;
  result.locations.reserve(patterns.size());
  std::exception_ptr layout_failure;
  OTFCompositeLayout layout;
  for (std::size_t i = 0; i < patterns.size() && !layout_failure; ++i) {
    try {
      const Image& pattern = *patterns[i];
      if (pattern.width() != first.width() || pattern.height() != first.height())
        throw ValueError("all OTF source patterns must have size " + first.size_text() + ", got " +
                         pattern.size_text());
      if (options.require_dlp6500_size &&
          (pattern.width() != DMD_WIDTH || pattern.height() != DMD_HEIGHT))
        throw ValueError(dmd_size_error(pattern));
      result.locations.push_back(layout.next(bit_depths[i]));
    } catch (...) {
      layout_failure = std::current_exception();
    }
  }
  // Each pattern is checked before its key is taken, so a key failure of an earlier pattern comes
  // first.
  std::vector<std::exception_ptr> key_failures;
  const std::vector<std::string> keys =
      logical_keys(patterns, result.locations.size(), bit_depths, options, key_failures);
  for (const auto& failure : key_failures)
    if (failure) std::rethrow_exception(failure);
  if (layout_failure) std::rethrow_exception(layout_failure);
  const int closed = layout.composite_count() - 1;
  std::vector<std::vector<std::string>> composite_keys(closed + 1);
  for (std::size_t i = 0; i < keys.size(); ++i)
    composite_keys[result.locations[i].image_index].push_back(keys[i]);

  // Pass 2: each composite from the cache, or built from its planes and encoded.
  std::optional<OTFCompositeBuilder> planes;
  std::size_t next_pattern = 0;
  for (int image = 0; image <= closed; ++image) {
    std::string key =
        _composite_cache_key(composite_keys[image], first.width(), first.height(), mode);
    const std::size_t members = composite_keys[image].size();
    std::optional<EncodedOTFImage> encoded;
    if (options.encoding_cache) encoded = options.encoding_cache->get(key);
    if (!encoded) {
      if (!planes) planes.emplace(first.width(), first.height());
      for (std::size_t i = next_pattern; i < next_pattern + members; ++i) {
        const GrayView gray(*patterns[i]);
        planes->place(gray.data(), bit_depths[i], inverted(i), result.locations[i].bit_position);
      }
      encoded = planes->encode(mode, options.require_dlp6500_size);
      if (options.encoding_cache) options.encoding_cache->put(key, *encoded);
    }
    next_pattern += members;
    result.images.push_back(std::move(*encoded));
    result.image_cache_keys.push_back(std::move(key));
  }
  return result;
}

}  // namespace dlpc900
