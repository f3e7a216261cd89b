#pragma once
// Append-only record lists that readers on other threads share without a copy.
//
// A list keeps its records in chunks, each allocated once at its full capacity: a record is built
// in place at the end of the last chunk and never moves. A view of the list (taken by the writer
// under its own lock) shares the chunks and remembers how many records it holds; the writer goes
// on appending behind it, into memory the view never reads. So a view costs one pointer per
// chunk, however often one is taken: no chunk is ever closed early for a reader.
//
// Chunks grow from 16 records to 4096 by doubling, so a short list holds little spare room and a
// long one at most one chunk's.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace dlpc900::domain {

namespace detail {

inline constexpr std::size_t FIRST_CHUNK_SHIFT = 4;  // 16 records
inline constexpr std::size_t LAST_CHUNK_SHIFT = 12;  // 4096 records
inline constexpr std::size_t GROWING_CHUNKS = LAST_CHUNK_SHIFT - FIRST_CHUNK_SHIFT + 1;
// Records in the chunks that grow: 16 + 32 + ... + 4096.
inline constexpr std::size_t GROWING_RECORDS = ((std::size_t{1} << GROWING_CHUNKS) - 1)
                                               << FIRST_CHUNK_SHIFT;

inline constexpr std::size_t chunk_capacity(std::size_t chunk) {
  return std::size_t{1} << (FIRST_CHUNK_SHIFT +
                            (chunk < GROWING_CHUNKS ? chunk : GROWING_CHUNKS - 1));
}

// The chunk holding position `i`, and the position inside it.
inline constexpr std::pair<std::size_t, std::size_t> chunk_of(std::size_t i) {
  if (i < GROWING_RECORDS) {
    const std::size_t k =
        static_cast<std::size_t>(std::bit_width((i >> FIRST_CHUNK_SHIFT) + 1)) - 1;
    return {k, i - (((std::size_t{1} << k) - 1) << FIRST_CHUNK_SHIFT)};
  }
  const std::size_t past = i - GROWING_RECORDS;
  return {GROWING_CHUNKS + (past >> LAST_CHUNK_SHIFT),
          past & ((std::size_t{1} << LAST_CHUNK_SHIFT) - 1)};
}

// Records built in place in memory allocated once; only the list's writer appends.
template <class Record>
class RecordChunk {
 public:
  explicit RecordChunk(std::size_t capacity)
      : data_(static_cast<Record*>(
            ::operator new(capacity * sizeof(Record), std::align_val_t(alignof(Record))))),
        capacity_(capacity) {}
  ~RecordChunk() {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~Record();
    ::operator delete(data_, std::align_val_t(alignof(Record)));
  }
  RecordChunk(const RecordChunk&) = delete;
  RecordChunk& operator=(const RecordChunk&) = delete;

  const Record& operator[](std::size_t i) const { return data_[i]; }
  // Writer only (the records a reader may read are counted by its view).
  bool full() const { return size_ == capacity_; }
  void push_back(Record&& record) {
    new (data_ + size_) Record(std::move(record));
    ++size_;
  }

 private:
  Record* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace detail

template <class Record>
class RecordList;

// The records of a list at one moment: the chunks of a recorder's list, or one whole vector that
// the view keeps alive. Immutable, so readable on any thread.
template <class Record>
class RecordView {
 public:
  using value_type = Record;

  RecordView() = default;
  static RecordView share(std::shared_ptr<const std::vector<Record>> whole) {
    RecordView out;
    if (whole) {
      out.size_ = whole->size();
      out.whole_ = std::move(whole);
    }
    return out;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Record& operator[](std::size_t i) const {
    if (whole_) return (*whole_)[i];
    const auto [chunk, at] = detail::chunk_of(i);
    return (*chunks_[chunk])[at];
  }
  const Record& back() const { return (*this)[size_ - 1]; }

  // Calls `f` with each record from position `from` on, in order.
  template <class F>
  void for_each(std::size_t from, F&& f) const {
    if (whole_) {
      for (std::size_t i = from; i < size_; ++i) f((*whole_)[i]);
      return;
    }
    if (from >= size_) return;
    auto [chunk, at] = detail::chunk_of(from);
    for (std::size_t i = from; i < size_; ++chunk, at = 0) {
      const detail::RecordChunk<Record>& c = *chunks_[chunk];
      const std::size_t end = std::min(detail::chunk_capacity(chunk), at + (size_ - i));
      for (std::size_t k = at; k < end; ++k, ++i) f(c[k]);
    }
  }
  // Copies of the records from position `from` on, appended to `out`.
  void copy_to(std::vector<Record>& out, std::size_t from = 0) const {
    if (from >= size_) return;
    out.reserve(out.size() + (size_ - from));
    for_each(from, [&out](const Record& r) { out.push_back(r); });
  }

 private:
  friend class RecordList<Record>;
  std::vector<std::shared_ptr<const detail::RecordChunk<Record>>> chunks_;
  std::shared_ptr<const std::vector<Record>> whole_;
  std::size_t size_ = 0;
};

// The writer's side of a list. Not thread-safe by itself: its owner serialises appends and views.
template <class Record>
class RecordList {
 public:
  RecordList() = default;
  // A copy would share the open chunk with its original, and both would write into it.
  RecordList(const RecordList&) = delete;
  RecordList& operator=(const RecordList&) = delete;
  RecordList(RecordList&&) = default;
  RecordList& operator=(RecordList&&) = default;

  std::size_t size() const { return size_; }
  // Records the chunks have room for.
  std::size_t capacity() const {
    std::size_t out = 0;
    for (std::size_t k = 0; k < chunks_.size(); ++k) out += detail::chunk_capacity(k);
    return out;
  }
  void push_back(Record record) {
    if (chunks_.empty() || chunks_.back()->full())
      chunks_.push_back(
          std::make_shared<detail::RecordChunk<Record>>(detail::chunk_capacity(chunks_.size())));
    chunks_.back()->push_back(std::move(record));
    ++size_;
  }
  const Record& operator[](std::size_t i) const {
    const auto [chunk, at] = detail::chunk_of(i);
    return (*chunks_[chunk])[at];
  }
  // The records so far, shared.
  RecordView<Record> view() const {
    RecordView<Record> out;
    out.chunks_.assign(chunks_.begin(), chunks_.end());
    out.size_ = size_;
    return out;
  }

 private:
  std::vector<std::shared_ptr<detail::RecordChunk<Record>>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace dlpc900::domain
