#pragma once
// Logical patterns of 1..8 bit planes packed into the 24-bit composites the controller displays
// plane by plane. A pattern never spans two composites; positions 0..7 are the third stream byte
// (red), 8..15 the second (green), 16..23 the first (blue). Input order is kept: no pattern is
// moved to fill a gap.
//
// Pure apart from the optional encoding cache, which guards itself. Runs on the device worker
// inside compile jobs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/otf.hpp"
#include "dlpc900/otf_cache.hpp"
#include "dlpc900/support/image.hpp"

namespace dlpc900 {

inline constexpr int DLP6500_MAX_PATTERN_BITS = 400;

// The level (0 .. 2^depth - 1) a pattern of `depth` (1..8) planes puts on the mirrors for an
// 8-bit gray (inverted first where the row inverts): the gray rounded to the depth's scale, so
// depth 1 is the gray's top bit and depth 8 the gray itself. Each level lights the mirror for
// that share of 2^depth - 1 of the exposure.
constexpr int otf_pattern_level(int gray, int depth) {
  return (gray * ((1 << depth) - 1) + 127) / 255;
}

// Where one logical pattern lies.
struct OTFPatternLocation {
  int image_index = 0;
  int bit_position = 0;  // 0..23
  int bit_depth = 1;     // 1..8
  bool operator==(const OTFPatternLocation&) const = default;
};

struct PackedOTFPatterns {
  std::vector<EncodedOTFImage> images;
  // One per input pattern, in input order.
  std::vector<OTFPatternLocation> locations;
  int total_pattern_bits = 0;
  // Content key of each composite, in image order (also without a cache): device residency
  // compares them to decide what needs uploading again.
  std::vector<std::string> image_cache_keys;
};

struct PackOptions {
  // One flag per pattern; absent: nothing inverted.
  std::optional<std::vector<bool>> invert;
  bool require_dlp6500_size = true;
  // Composites found here are not encoded again; new ones are stored.
  OTFEncodingCache* encoding_cache = nullptr;
  // "auto" (smaller of raw and RLE), "uncompressed" ("none", "raw") or "rle"; trimmed,
  // case-insensitive, "-" read as "_".
  std::string compression_mode = "auto";
};

// Assigns patterns to composites in order, greedily: a pattern that no longer fits the current
// composite opens the next one.
class OTFCompositeLayout {
 public:
  // Where a pattern of `bit_depth` (1..8) planes lands. ValueError "OTF sequence needs more than
  // 18 composite images" when it would open a 19th.
  OTFPatternLocation next(int bit_depth);
  // Composites opened so far (at least one).
  int composite_count() const { return closed_ + 1; }

 private:
  int closed_ = 0;
  int position_ = 0;
};

// The planes of one composite, filled one pattern at a time from its 8-bit gray pixels, so that a
// caller can stream patterns into it without holding them. `encode` (or `clear`) leaves the planes
// zero again, so one builder serves composite after composite with its memory touched once.
class OTFCompositeBuilder {
 public:
  OTFCompositeBuilder(int width, int height);

  // ORs the levels of `gray` (width x height pixels) at `depth` (1..8), inverted when asked, into
  // the planes from composite bit `bit_position` up. Patterns placed into one composite must not
  // share planes.
  void place(const std::uint8_t* gray, int depth, bool invert, int bit_position);
  // The composite encoded in `mode` ("auto", "uncompressed" or "rle", as normalised); the planes
  // are clear again afterwards, also when encoding fails.
  EncodedOTFImage encode(const std::string& mode, bool require_dlp6500_size = true);
  // Drops what was placed.
  void clear();
  // Drops what was placed and gives the memory of the planes back to the system (it comes back on
  // the next use), for a builder that may wait long before that or be freed.
  void release_memory();

 private:
  int width_;
  int height_;
  std::size_t pixels_;
  std::array<std::vector<std::uint8_t>, 3> planes_;  // plane k is stream byte k
  std::vector<std::uint8_t> row_;                    // one interleaved row for the encoder
};

// "auto", "uncompressed" or "rle"; ValueError for the enhanced RLE names and anything else.
std::string normalize_compression_mode(std::string_view mode);

// The bit planes the patterns of these depths take together. ValueError when a depth is outside
// 1..8 or the total exceeds what the DLP6500 holds.
int checked_total_pattern_bits(const std::vector<int>& depths);

// Patterns are normally 8-bit gray; any mode is converted to gray first. Each pattern's level is
// (v * (2^depth - 1) + 127) div 255 of its (possibly inverted) gray value. Every failure is a
// ValueError raised before anything is returned.
PackedOTFPatterns pack_otf_pattern_images(
    const std::vector<std::shared_ptr<const support::Image>>& patterns,
    const std::vector<int>& bit_depths, const PackOptions& options = {});

}  // namespace dlpc900
