#pragma once
// A hash for keys and ids that come from files and peers. Whoever writes the file does not know
// the key, drawn once per process, so cannot choose keys that collide; with an unkeyed hash
// (std::hash, a fixed multiply) a file of crafted keys turns every lookup into a scan of all keys
// so far.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dlpc900::support {

using HashKey = std::array<std::uint64_t, 2>;

// The process's secret hash key.
const HashKey& hash_key();

// SipHash-1-3 of `bytes` under `key`.
std::uint64_t keyed_hash(const HashKey& key, std::string_view bytes);
// The same of one 64-bit word, as its eight bytes in memory order.
std::uint64_t keyed_hash_of_word(const HashKey& key, std::uint64_t word);

// For unordered containers of texts read from outside.
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(keyed_hash(hash_key(), text));
  }
};

}  // namespace dlpc900::support
