#pragma once
// Heap pages faulted in ahead of the work that needs them. Memory the process has never touched
// costs its first touch, and on the virtual machines we run on that cost is far above the work
// done in it: a fresh page takes some 25 µs to fault in, so the 80-odd MB that opening a large
// project allocates took longer to fault in than to fill. Pages the allocator already holds cost
// nothing of the kind. Writing pages while the program is idle (after start-up, say) and handing
// them back to the allocator, which keeps them, moves that cost out of the way of the operator.

#include <atomic>
#include <cstddef>
#include <vector>

namespace dlpc900::support {

// Has malloc keep freed memory for reuse instead of handing it back to the system (and faulting it
// in again on the next use): up to 64 MiB free at the top of each thread's heap, with blocks up to
// 32 MiB served from the heaps rather than mapped apart. These are the limits glibc's own rule
// reaches after the first large block is freed; fixing them at start-up keeps prefaulted pages and
// spares the first large piece of work from learning them. Does nothing off glibc.
void keep_freed_heap();

// Heap pages taken from the arena of the thread that reserves them and faulted in by whichever
// threads write them, then freed to that arena, which keeps them (see keep_freed_heap) for what its
// thread allocates next. So a thread that must stay responsive (the GUI thread) only allocates,
// and other threads pay for the faults.
class HeapPrefault {
 public:
  HeapPrefault() = default;
  // Frees every block, written or not, to the arena it came from, on whichever thread this runs.
  ~HeapPrefault();
  HeapPrefault(const HeapPrefault&) = delete;
  HeapPrefault& operator=(const HeapPrefault&) = delete;

  // Allocates `bytes` more on the calling thread, in blocks small enough to come from its heap;
  // nothing is written yet. Every reserve comes before the first fault_in.
  void reserve(std::size_t bytes);
  // Writes every page of the blocks that no thread has begun; threads may call it at once, and each
  // block is written by one of them.
  void fault_in();

  std::size_t bytes() const { return bytes_; }

 private:
  struct Block {
    void* data;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> next_{0};  // the first block no thread has begun writing
};

// Faults `bytes` of heap pages in for the calling thread and frees them to its arena at once.
void prefault_heap(std::size_t bytes);

}  // namespace dlpc900::support
