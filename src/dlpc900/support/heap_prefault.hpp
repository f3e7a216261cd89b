#pragma once
// Heap pages faulted in ahead of the work that needs them. Memory the process has never touched
// costs its first touch, and on the virtual machines we run on that cost is far above the work
// done in it: a fresh page takes some 20 µs to fault in, so the 80-odd MB that opening a large
// project allocates took longer to fault in than to fill. Pages the allocator already holds cost
// nothing of the kind. Writing pages while the program is idle (after start-up, say) and lending
// them to the allocator just before the work moves that cost out of the way of the operator.
//
// The pages stay allocated until the work takes them, so nothing (malloc's trimming, a
// malloc_trim) hands them back before then; once lent they are ordinary free heap below one block
// still held, which malloc does not trim away, and when the work is done that block goes too. So
// the preparation needs nothing of malloc's limits, and they are set for what large work leaves
// behind instead (limit_kept_heap).

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace dlpc900::support {

class WorkerPool;

// Fixes malloc's limits so that what large work frees goes back to the system: blocks up to 32 MiB
// come from the heaps, as before, and each heap (one per thread that allocates) keeps at most
// 8 MiB free at its top. glibc's own rule would let one large block decide that for good: freeing
// a mapped block raises the threshold to twice its size, up to 64 MiB a heap, for the rest of the
// process. Does nothing off glibc.
void limit_kept_heap();

// Hands the pages of every free block of every heap back to the system, for when large work has
// been let go (a project closed): what it freed below blocks still in use stays with malloc
// otherwise, whatever the limits. Does nothing off glibc.
void return_freed_heap();

// Heap pages of one thread's arena, held for one piece of work: blocks taken in a row from the top
// of the calling thread's heap, then one more block above them all (the fence), which is never
// written. Lending frees every block but the fence: they coalesce into free heap that the
// arena's next allocations are carved from, and that stays resident, as it does not reach the
// top. The blocks come from the heap only below malloc's mmap threshold, which limit_kept_heap
// sets; above it they would be mapped apart and lending would hand them back to the system.
class HeapReserve {
 public:
  // Allocates `bytes` (in blocks of at most kBlockBytes, rounded up to whole steps) and the
  // fence on the calling thread, in its arena; nothing is written yet.
  explicit HeapReserve(std::size_t bytes);
  // Frees what is still held, the fence included, on whichever thread this runs.
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

  // Writes every page of the blocks, a step of kStepBytes at a time from where the last call
  // stopped, until all are written or `stop` is set. One thread at a time, any thread.
  void fault_in(const std::atomic<bool>& stop);
  // Frees every block but the fence to the arena it came from (whatever the calling thread), for
  // that arena's next allocations. Once only, and not while fault_in runs.
  void lend();

  std::size_t bytes() const { return blocks_.size() * block_bytes_; }
  std::size_t faulted_bytes() const { return faulted_.load(); }

  // Large blocks leave few of malloc's own headers, which are written when a block is taken,
  // inside the 2 MiB pages the blocks could have.
  static constexpr std::size_t kBlockBytes = std::size_t(16) << 20;
  // Larger than any free block the heap is likely to hold, so that it comes from the top.
  static constexpr std::size_t kFenceBytes = std::size_t(4) << 20;
  // What fault_in writes between two looks at `stop`: a few milliseconds at most.
  static constexpr std::size_t kStepBytes = std::size_t(256) << 10;

 private:
  // Asks the system to back the blocks with huge pages where it can: a 2 MiB page costs about as
  // much to fault in as one small page, so the faulting is over in a fraction of the time and
  // takes a core from no one for long. The advice goes with the reserve.
  void back_with_huge_pages();
  void withdraw_huge_page_advice();

  std::size_t block_bytes_ = kStepBytes;  // a whole number of steps
  std::vector<void*> blocks_;
  void* fence_ = nullptr;
  std::pair<void*, std::size_t> advised_{nullptr, 0};  // the range advised to take huge pages
  std::atomic<std::size_t> faulted_{0};                // bytes written, from the first block on
  bool lent_ = false;
};

// The heap that a large piece of work will take, prepared in the background: a reserve on the
// calling thread and one on each helper of a worker pool (the threads that will do the work),
// faulted in by a low-priority thread of its own. The helpers only allocate their reserve (an
// errand of a few allocations), so the pool is back for jobs at once; the faulting stops after
// the step in hand when the work begins or the preparation is let go, so neither waits for it.
class HeapPreparation {
 public:
  HeapPreparation(WorkerPool& pool, std::size_t caller_bytes, std::size_t helper_bytes);
  // Stops the faulting and frees everything still held.
  ~HeapPreparation();
  HeapPreparation(const HeapPreparation&) = delete;
  HeapPreparation& operator=(const HeapPreparation&) = delete;

  // Stops the faulting and lends every reserve made so far (see HeapReserve::lend); a helper that
  // has not made its reserve yet makes none. The work follows; destroying this afterwards frees
  // the fences, and what the work left free at the top of the heaps goes back by malloc's rules.
  void lend();

  // Ready when every helper has made its reserve and every reserve is faulted in, or once the
  // faulting has been stopped.
  std::shared_future<void> done() const { return done_; }
  // Bytes reserved and written so far, on all threads.
  std::size_t bytes() const;
  std::size_t faulted_bytes() const;

 private:
  struct State;
  void stop_faulting();

  std::shared_ptr<State> state_;
  std::shared_future<void> done_;
};

// The preparation kept for the next large piece of work of the GUI thread (opening a project);
// one at a time: offering another lets the earlier one go, and offering nothing drops it.
void offer_heap_preparation(std::unique_ptr<HeapPreparation> preparation);
std::unique_ptr<HeapPreparation> take_heap_preparation();

// For the length of a scope, the offered preparation (if any) is lent to the work done in it;
// it is let go when the scope ends.
class HeapLoan {
 public:
  HeapLoan();
  ~HeapLoan();
  HeapLoan(const HeapLoan&) = delete;
  HeapLoan& operator=(const HeapLoan&) = delete;

  bool lent() const { return preparation_ != nullptr; }

 private:
  std::unique_ptr<HeapPreparation> preparation_;
};

}  // namespace dlpc900::support
