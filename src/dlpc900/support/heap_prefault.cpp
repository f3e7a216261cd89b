#include "dlpc900/support/heap_prefault.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dlpc900::support {

namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;
// Well below the mmap threshold set by keep_freed_heap(), so every block comes from the heap.
constexpr std::size_t kBlockBytes = 4 * kMiB;

}  // namespace

void keep_freed_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(32 * kMiB));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(64 * kMiB));
#endif
}

HeapPrefault::~HeapPrefault() {
  for (const Block& block : blocks_) std::free(block.data);
}

void HeapPrefault::reserve(std::size_t bytes) {
  blocks_.reserve(blocks_.size() + (bytes + kBlockBytes - 1) / kBlockBytes);
  while (bytes > 0) {
    const std::size_t size = std::min(bytes, kBlockBytes);
    void* block = std::malloc(size);
    if (!block) throw std::bad_alloc();
    blocks_.push_back({block, size});
    bytes_ += size;
    bytes -= size;
  }
}

void HeapPrefault::fault_in() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t i; (i = next_.fetch_add(1)) < blocks_.size();) {
    // One write per page faults it in; volatile, so that stores to memory that is freed unread
    // are not optimised away.
    auto* data = static_cast<volatile std::uint8_t*>(blocks_[i].data);
    for (std::size_t offset = 0; offset < blocks_[i].size; offset += page) data[offset] = 0;
  }
}

void prefault_heap(std::size_t bytes) {
  HeapPrefault pages;
  pages.reserve(bytes);
  pages.fault_in();
}

}  // namespace dlpc900::support
