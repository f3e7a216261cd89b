/*
 * Names image content with SHA-256 digests and serves already encoded images from a
 * least-recently-used list bounded by bytes. A frame's pattern key comes from its gray pixels, and
 * a composite's key is then built from the pattern keys of its parts. Two memo tables, one by live
 * frame and one by input text, spare repeated hashing; they share one mutex, while the image list,
 * its index and its counters share another.
 */
#include "dlpc900/otf_cache.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

namespace {

// The explicit length keeps the closing NUL in the hashed bytes; a view built from the bare
// literal would stop before it. Changing a tag changes every key made with it.
constexpr std::string_view kPatternTag{"dlpc900-otf-pattern-v1\0", 23};
constexpr std::string_view kCompositeTag{"dlpc900-otf-composite-v1\0", 25};

// Shifts fix the byte order whatever the host's: 1920 (0x780) becomes 80 07 00 00.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string trimmed_lower(std::string_view text) {
  // The cast matters because std::isspace is undefined for negative char values.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

OTFEncodingCache::OTFEncodingCache(std::int64_t max_bytes) : max_bytes_(max_bytes) {
  if (max_bytes <= 0) throw ValueError("max_bytes must be positive");
}

std::optional<EncodedOTFImage> OTFEncodingCache::get(const std::string& key) noexcept {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return std::nullopt;
  }
  // Splicing relinks the node without copying it, so the iterator held in index_ stays valid.
  entries_.splice(entries_.end(), entries_, it->second);
  ++hits_;
  return it->second->second;
}

void OTFEncodingCache::put(const std::string& key, const EncodedOTFImage& image) {
  const auto n = static_cast<std::int64_t>(image.blob().size());
  // Tested before anything is removed, so an oversized image leaves the cache as it was.
  if (n > max_bytes_) return;
  std::lock_guard lock(mutex_);
  if (const auto it = index_.find(key); it != index_.end()) {
    // The old blob's size is taken off while its node still exists, and the node is erased through
    // the index entry before that entry goes.
    size_bytes_ -= static_cast<std::int64_t>(it->second->second.blob().size());
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.emplace_back(key, image);
  index_[key] = std::prev(entries_.end());
  size_bytes_ += n;
  // The newest entry fits the budget on its own, so eviction stops before reaching it.
  while (size_bytes_ > max_bytes_ && !entries_.empty()) {
    // This reference points into the front node, so pop_front must come last. With a budget of 100
    // and blobs of 60 and 30, storing 50 gives 140; dropping the 60 leaves 80 and ends the loop.
    const Entry& oldest = entries_.front();
    size_bytes_ -= static_cast<std::int64_t>(oldest.second.blob().size());
    index_.erase(oldest.first);
    entries_.pop_front();
  }
}

bool OTFEncodingCache::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return index_.contains(key);
}

void OTFEncodingCache::clear() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
    size_bytes_ = 0;
  }
  // The two mutexes are taken in turn, never together, so another thread may briefly see the
  // images gone but the keys still remembered.
  std::lock_guard lock(keys_mutex_);
  remembered_.clear();
  sweep_at_ = 64;
  by_inputs_.clear();
  by_inputs_older_.clear();
}

namespace {

// Entries of the newer input table before it becomes the older one: two 400-row PWM sequences of
// 16 slots fit, at about 200 bytes each.
constexpr std::size_t kKeysByInputs = 16384;

}  // namespace

std::optional<std::string> OTFEncodingCache::remembered_key_for_inputs(
    const std::string& inputs) const {
  std::lock_guard lock(keys_mutex_);
  if (const auto it = by_inputs_.find(inputs); it != by_inputs_.end()) return it->second;
  const auto older = by_inputs_older_.find(inputs);
  if (older == by_inputs_older_.end()) return std::nullopt;
  // Copied first, because replacing the older table below destroys the entry that `older` points
  // to.
  std::string key = older->second;
  if (by_inputs_.size() >= kKeysByInputs) {
    by_inputs_older_ = std::move(by_inputs_);
    // A moved-from map has unspecified contents, so it is cleared before reuse.
    by_inputs_.clear();
  } else {
    by_inputs_older_.erase(older);
  }
  by_inputs_.emplace(inputs, key);
  return key;
}

void OTFEncodingCache::remember_key_for_inputs(const std::string& inputs, const std::string& key) {
  std::lock_guard lock(keys_mutex_);
  // Overwriting a key already in the newer table does not grow it, so that case must not push out
  // the older table.
  if (by_inputs_.size() >= kKeysByInputs && !by_inputs_.contains(inputs)) {
    by_inputs_older_ = std::move(by_inputs_);
    by_inputs_.clear();
  }
  by_inputs_[inputs] = key;
}

namespace {

// Compares control blocks, not addresses, which also works once the weak pointer has expired:
// equal owners means neither orders before the other.
bool same_owner(const std::weak_ptr<const support::Image>& a,
                const std::shared_ptr<const support::Image>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

std::optional<std::string> OTFEncodingCache::remembered_pattern_key(
    const std::shared_ptr<const support::Image>& pattern, int bit_depth, bool invert) const {
  // Packs both settings into one number: depth 8 gives 16 plain and 17 inverted.
  const int flags = bit_depth * 2 + (invert ? 1 : 0);
  std::lock_guard lock(keys_mutex_);
  const auto it = remembered_.find(pattern.get());
  // The caller holds the frame, so an entry of the same owner is this very frame, alive.
  if (it == remembered_.end() || !same_owner(it->second.frame, pattern)) return std::nullopt;
  for (const auto& [f, key] : it->second.keys)
    if (f == flags) return key;
  return std::nullopt;
}

std::string OTFEncodingCache::pattern_key(const std::shared_ptr<const support::Image>& pattern,
                                          int bit_depth, bool invert) {
  if (auto key = remembered_pattern_key(pattern, bit_depth, invert)) return std::move(*key);
  // Hashing runs without the lock, so two threads may both hash one frame; the flag check below
  // then keeps the second from adding a duplicate. A bad depth throws here, before any entry is
  // made.
  std::string key = pattern_cache_key(*pattern, bit_depth, invert);
  const int flags = bit_depth * 2 + (invert ? 1 : 0);
  std::lock_guard lock(keys_mutex_);
  RememberedKeys& entry = remembered_[pattern.get()];
  // A newly created entry has no owner and one left at a reused address has another, so both are
  // reset to this frame with no keys.
  if (!same_owner(entry.frame, pattern)) entry = {pattern, {}};
  if (std::none_of(entry.keys.begin(), entry.keys.end(),
                   [&](const auto& k) { return k.first == flags; }))
    entry.keys.emplace_back(flags, key);
  // The caller's frame is alive, so its entry survives the sweep. Doubling the threshold keeps
  // sweeps rare: 54 survivors set it to 108, 20 leave it at 64.
  if (remembered_.size() >= sweep_at_) {
    std::erase_if(remembered_, [](const auto& item) { return item.second.frame.expired(); });
    sweep_at_ = std::max<std::size_t>(64, 2 * remembered_.size());
  }
  return key;
}

support::Map OTFEncodingCache::stats() const {
  std::lock_guard lock(mutex_);
  return support::Map{{"entries", static_cast<std::int64_t>(entries_.size())},
                      {"size_bytes", size_bytes_},
                      {"max_bytes", max_bytes_},
                      {"hits", hits_},
                      {"misses", misses_}};
}

std::string pattern_cache_key_gray(std::span<const std::uint8_t> gray, int width, int height,
                                   int bit_depth, bool invert) {
  if (bit_depth < 1 || bit_depth > 8)
    throw ValueError(support::format("bit_depth must be 1..8, got %d", bit_depth));
  const auto w = le32(static_cast<std::uint32_t>(width));
  const auto h = le32(static_cast<std::uint32_t>(height));
  const std::uint8_t flags[2] = {static_cast<std::uint8_t>(bit_depth),
                                 static_cast<std::uint8_t>(invert ? 1 : 0)};
  support::Sha256 sha;
  // Hashing the dimensions separates equal bytes of different shape, such as 2x8 and 4x4.
  sha.update(kPatternTag).update(w).update(h).update(flags).update(gray);
  return sha.hexdigest();
}

std::string pattern_cache_key(const support::Image& pattern, int bit_depth, bool invert) {
  // Checked here too, so a bad depth fails before the gray conversion is paid for.
  if (bit_depth < 1 || bit_depth > 8)
    throw ValueError(support::format("bit_depth must be 1..8, got %d", bit_depth));
  // "1" frames already hold 0/255 bytes, exactly their gray form.
  if (pattern.mode() == support::ImageMode::L || pattern.mode() == support::ImageMode::Bit1)
    return pattern_cache_key_gray({pattern.data(), pattern.size_bytes()}, pattern.width(),
                                  pattern.height(), bit_depth, invert);
  const support::Image gray = pattern.convert(support::ImageMode::L);
  return pattern_cache_key_gray({gray.data(), gray.size_bytes()}, gray.width(), gray.height(),
                                bit_depth, invert);
}

std::string _composite_cache_key(std::span<const std::string> logical_keys, int width, int height,
                                 std::string_view compression_mode) {
  support::Sha256 sha;
  sha.update(kCompositeTag)
      .update(le32(static_cast<std::uint32_t>(width)))
      .update(le32(static_cast<std::uint32_t>(height)))
      .update(trimmed_lower(compression_mode))
      .update(std::string_view("\0", 1));
  for (const std::string& key : logical_keys) {
    // The length is checked first because the loop below reads 64 characters by index.
    if (key.size() != 64)
      throw ValueError(
          support::format("logical key must be 64 hex digits, got %s", support::repr_text(key)));
    std::array<std::uint8_t, 32> digest;
    for (std::size_t i = 0; i < 32; ++i) {
      const int hi = hex_digit(key[2 * i]), lo = hex_digit(key[2 * i + 1]);
      if (hi < 0 || lo < 0)
        throw ValueError(
            support::format("logical key must be 64 hex digits, got %s", support::repr_text(key)));
      // Hashing decoded bytes makes the key independent of letter case: "a7" and "A7" both give 10
      // * 16 + 7 = 167.
      digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    sha.update(digest);
  }
  return sha.hexdigest();
}

}  // namespace dlpc900
