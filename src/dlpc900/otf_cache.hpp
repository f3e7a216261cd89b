#pragma once
// Encoded On-The-Fly images kept by content: a byte-bounded, least-recently-used cache shared by
// the GUI thread (single frames) and the device worker (sequence compiles), and the content keys
// that name what went into an image.
//
// Keys are lower-case hex SHA-256 digests of fixed byte layouts, so equal content gives an equal
// key whatever object holds the pixels, and a key stays valid across reconnects and project
// changes. Single frames use "single-v1-" + their pattern key; composites use their composite key
// bare. A pattern key alone is never a cache key.
//
// Shared frames (`std::shared_ptr<const Image>`) never change while any owner holds them, so the
// cache also remembers the pattern keys of the frames it was asked about, for as long as each
// frame lives: a sequence compiled again hashes only the frames that are new. A frame is known by
// its address together with its owner, so a new frame that happens to reuse a freed address is
// hashed afresh.
//
// Threads: any. Every operation on the map and the counters holds mutex_, and every operation on
// the remembered keys holds keys_mutex_; both are leaves: nothing is called while either is held,
// and hashing runs outside them. Stored images are immutable and may be handed to any thread.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dlpc900/otf.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr std::int64_t DEFAULT_OTF_ENCODING_CACHE_BYTES = 134217728;  // 128 MiB
inline constexpr std::string_view SINGLE_FRAME_CACHE_KEY_PREFIX = "single-v1-";

class OTFEncodingCache {
 public:
  // ValueError "max_bytes must be positive" for a budget <= 0.
  explicit OTFEncodingCache(std::int64_t max_bytes = DEFAULT_OTF_ENCODING_CACHE_BYTES);
  OTFEncodingCache(const OTFEncodingCache&) = delete;
  OTFEncodingCache& operator=(const OTFEncodingCache&) = delete;

  // The stored image (now the most recently used; counts a hit) or absent (counts a miss).
  std::optional<EncodedOTFImage> get(const std::string& key) noexcept;
  // Stores `image` as the most recently used entry, replacing any entry under `key`, then drops
  // the least recently used entries until the budget holds. An image whose blob alone exceeds the
  // budget is ignored (an older entry under the key stays). Never evicts the image just stored.
  void put(const std::string& key, const EncodedOTFImage& image);
  // Whether an image is stored under `key`; counts nothing and leaves the order alone, so a
  // compile may learn which composites it still has to build before it asks for them in order.
  bool contains(const std::string& key) const;
  // Drops every entry and every remembered key; the hit and miss counters stay.
  void clear();
  // A key learnt from a frame, remembered under a text naming everything the frame was made
  // from (for example a pattern's render digest, the strategy and the depth), so that a compile of
  // unchanged inputs needs neither the frame nor its hash. The newest few thousand are kept.
  std::optional<std::string> remembered_key_for_inputs(const std::string& inputs) const;
  void remember_key_for_inputs(const std::string& inputs, const std::string& key);
  // `pattern_cache_key` of a shared frame, hashed only the first time it is asked for while the
  // frame lives. Raises what `pattern_cache_key` raises.
  std::string pattern_key(const std::shared_ptr<const support::Image>& pattern, int bit_depth,
                          bool invert);
  // The key `pattern_key` remembers for the frame, or absent when it would have to hash.
  std::optional<std::string> remembered_pattern_key(
      const std::shared_ptr<const support::Image>& pattern, int bit_depth, bool invert) const;
  // "entries", "size_bytes", "max_bytes", "hits", "misses".
  support::Map stats() const;

  std::int64_t max_bytes() const { return max_bytes_; }

 private:
  using Entry = std::pair<std::string, EncodedOTFImage>;

  const std::int64_t max_bytes_;
  mutable std::mutex mutex_;  // guards everything below
  std::list<Entry> entries_;  // least recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::int64_t size_bytes_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t misses_ = 0;

  // The keys asked for of one frame, by depth and inversion (bit_depth * 2 + invert).
  struct RememberedKeys {
    std::weak_ptr<const support::Image> frame;
    std::vector<std::pair<int, std::string>> keys;
  };
  mutable std::mutex keys_mutex_;  // guards remembered_, sweep_at_ and the two input tables
  // Keys by inputs: new ones go into the first table; when it is full it becomes the second and
  // the oldest are dropped. A hit in the second table moves the entry back into the first.
  mutable std::unordered_map<std::string, std::string> by_inputs_;
  mutable std::unordered_map<std::string, std::string> by_inputs_older_;
  std::unordered_map<const support::Image*, RememberedKeys> remembered_;
  // Entries of frames that died are dropped when the table reaches this size.
  std::size_t sweep_at_ = 64;
};

// Content key of one logical pattern: SHA-256 over "dlpc900-otf-pattern-v1\0", width and height
// (4 bytes little-endian each), the depth, the inversion flag and the 8-bit gray pixels (any mode
// is converted to gray first, so a "1" frame and an "L" image of the same 0/255 pixels agree).
// ValueError "bit_depth must be 1..8, got {bit_depth}".
std::string pattern_cache_key(const support::Image& pattern, int bit_depth, bool invert);

// The same key over pixels that are already 8-bit gray, `width` x `height`, rows top to bottom.
std::string pattern_cache_key_gray(std::span<const std::uint8_t> gray, int width, int height,
                                   int bit_depth, bool invert);

// Content key of one composite: SHA-256 over "dlpc900-otf-composite-v1\0", width and height, the
// compression mode (trimmed, lower-cased ASCII), a NUL byte and the 32 digest bytes of each logical
// pattern key in composite order. ValueError for a logical key that is not 64 hex digits.
std::string _composite_cache_key(std::span<const std::string> logical_keys, int width, int height,
                                 std::string_view compression_mode = "auto");

}  // namespace dlpc900
