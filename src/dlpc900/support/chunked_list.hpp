#pragma once
// An append-only list whose elements never move once stored.
//
// A std::vector that reaches its capacity moves every element into a buffer twice its size; for a
// list of a million records that one append costs a full copy and the first touch of the new
// memory, on whichever thread appends (for a live view: the GUI thread). Here the elements live in
// chunks of a fixed capacity, so an append costs at most one new chunk, and positions map to
// elements with one shift and one mask.
//
// A list can instead share one whole vector that its owner keeps alive (no copy, no appending):
// readers then take both kinds of list through the same type.

#include <cassert>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace dlpc900::support {

template <class T>
class ChunkedList {
 public:
  // Elements per chunk: 2^CHUNK_SHIFT.
  static constexpr unsigned CHUNK_SHIFT = 12;
  static constexpr std::size_t CHUNK_SIZE = std::size_t{1} << CHUNK_SHIFT;

  ChunkedList() = default;
  // Shares `whole` (kept alive here, never written); the list is read-only.
  static ChunkedList share(std::shared_ptr<const std::vector<T>> whole) {
    ChunkedList out;
    if (!whole) return out;
    out.size_ = whole->size();
    out.shift_ = 63;
    out.mask_ = ~std::size_t{0};
    out.chunks_.push_back(const_cast<T*>(whole->data()));
    out.shared_ = std::move(whole);
    return out;
  }
  // A copy allocates its own chunks (and shares what the original shares).
  ChunkedList(const ChunkedList& other) : ChunkedList() { *this = other; }
  ChunkedList& operator=(const ChunkedList& other) {
    if (this == &other) return *this;
    if (other.shared_) {
      *this = share(other.shared_);
    } else {
      clear();
      for (std::size_t i = 0; i < other.size_; ++i) push_back(other[i]);
    }
    return *this;
  }
  // The moved-from list is left empty.
  ChunkedList(ChunkedList&& other) noexcept { *this = std::move(other); }
  ChunkedList& operator=(ChunkedList&& other) noexcept {
    if (this == &other) return *this;
    chunks_ = std::move(other.chunks_);
    owned_ = std::move(other.owned_);
    shared_ = std::move(other.shared_);
    shift_ = other.shift_;
    mask_ = other.mask_;
    size_ = other.size_;
    other.clear();
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True when the list shares a vector and takes no appends.
  bool shared() const { return shared_ != nullptr; }

  const T& operator[](std::size_t i) const { return chunks_[i >> shift_][i & mask_]; }
  T& operator[](std::size_t i) {
    assert(!shared_);
    return chunks_[i >> shift_][i & mask_];
  }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) {
    assert(!shared_);
    if ((size_ & mask_) == 0) {
      // The chunk's capacity is reserved at once: its elements never move.
      owned_.emplace_back().reserve(CHUNK_SIZE);
      chunks_.push_back(owned_.back().data());
    }
    owned_.back().push_back(std::move(value));
    ++size_;
  }
  // Moves every element of `values` to the end.
  void append(std::vector<T>&& values) {
    for (T& v : values) push_back(std::move(v));
  }
  void clear() {
    owned_.clear();
    chunks_.clear();
    shared_.reset();
    shift_ = CHUNK_SHIFT;
    mask_ = CHUNK_SIZE - 1;
    size_ = 0;
  }

  // Every element, copied into one vector.
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
    return out;
  }

  bool operator==(const ChunkedList& other) const {
    if (size_ != other.size_) return false;
    for (std::size_t i = 0; i < size_; ++i)
      if (!((*this)[i] == other[i])) return false;
    return true;
  }

 private:
  std::vector<T*> chunks_;  // the first element of each chunk
  std::vector<std::vector<T>>
      owned_;  // the chunks this list allocated (moving one keeps its buffer)
  std::shared_ptr<const std::vector<T>> shared_;
  unsigned shift_ = CHUNK_SHIFT;  // 63 while sharing: every position is in the one chunk
  std::size_t mask_ = CHUNK_SIZE - 1;
  std::size_t size_ = 0;
};

}  // namespace dlpc900::support
