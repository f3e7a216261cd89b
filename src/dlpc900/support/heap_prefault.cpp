#include "dlpc900/support/heap_prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "dlpc900/support/thread_name.hpp"
#include "dlpc900/support/worker_pool.hpp"

namespace dlpc900::support {

void limit_kept_heap() {
#if defined(__GLIBC__)
  constexpr int kMiB = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 8 * kMiB);
#endif
}

void return_freed_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

HeapReserve::HeapReserve(std::size_t bytes) {
  const std::size_t count = (bytes + kBlockBytes - 1) / kBlockBytes;
  if (count > 0) {
    const std::size_t steps = ((bytes + count - 1) / count + kStepBytes - 1) / kStepBytes;
    block_bytes_ = steps * kStepBytes;
  }
  blocks_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      void* block = std::malloc(block_bytes_);
      if (!block) throw std::bad_alloc();
      blocks_.push_back(block);
    }
    fence_ = std::malloc(kFenceBytes);
    if (!fence_) throw std::bad_alloc();
  } catch (...) {
    for (void* taken : blocks_) std::free(taken);
    throw;
  }
  back_with_huge_pages();
}

#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)

void HeapReserve::back_with_huge_pages() {
  if (blocks_.empty()) return;
  const auto [lowest, highest] = std::minmax_element(blocks_.begin(), blocks_.end());
  const auto start = reinterpret_cast<std::uintptr_t>(*lowest);
  const auto end = reinterpret_cast<std::uintptr_t>(*highest) + block_bytes_;
  // Only blocks taken in a row: blocks found here and there in the heap would spread the advice
  // over memory that others use sparsely.
  if (end - start > bytes() + blocks_.size() * kStepBytes) return;
  constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  // Advice only: where the system has no huge pages to give, the pages are faulted one by one.
  if (first < last && madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0)
    advised_ = {reinterpret_cast<void*>(first), last - first};
}

void HeapReserve::withdraw_huge_page_advice() {
  // Left in place, the advice would let the kernel's background collapsing fill a 2 MiB page
  // around any small block still in use here, long after the heap handed the rest back.
  if (advised_.second > 0) madvise(advised_.first, advised_.second, MADV_NOHUGEPAGE);
}

#else

void HeapReserve::back_with_huge_pages() {}
void HeapReserve::withdraw_huge_page_advice() {}

#endif

HeapReserve::~HeapReserve() {
  withdraw_huge_page_advice();
  // Once lent, only the fence is still ours.
  if (!lent_)
    for (void* block : blocks_) std::free(block);
  std::free(fence_);
}

void HeapReserve::fault_in(const std::atomic<bool>& stop) {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t done = faulted_.load(); done < bytes(); done += kStepBytes) {
    if (stop.load(std::memory_order_relaxed)) return;
    // One write per page faults it in; volatile, so that stores to memory that is freed unread
    // are not optimised away.
    auto* data =
        static_cast<volatile std::uint8_t*>(blocks_[done / block_bytes_]) + done % block_bytes_;
    for (std::size_t offset = 0; offset < kStepBytes; offset += page) data[offset] = 0;
    faulted_.store(done + kStepBytes);
  }
}

void HeapReserve::lend() {
  if (lent_) return;
  lent_ = true;
  for (void* block : blocks_) std::free(block);
}

// Lock order: mutex is a leaf; the pool's own locks are never taken while it is held.
struct HeapPreparation::State {
  std::mutex mutex;  // guards reserves, arrived and stopping
  std::condition_variable changed;
  std::vector<std::unique_ptr<HeapReserve>> reserves;  // the caller's first, then the helpers'
  int expected = 0;                                    // helpers that will make a reserve
  int arrived = 0;                                     // helpers that have made theirs (or failed)
  bool stopping = false;
  std::atomic<bool> stop{false};  // stopping, read by the faulting thread between blocks
  std::promise<void> finished;
  std::thread faulting;
};

HeapPreparation::HeapPreparation(WorkerPool& pool, std::size_t caller_bytes,
                                 std::size_t helper_bytes)
    : state_(std::make_shared<State>()) {
  done_ = state_->finished.get_future().share();
  state_->expected = pool.workers() - 1;
  // Room for every reserve now: a helper that grew the list would leave the new one in its own
  // heap, above its fence, where it keeps what lies below from the top of that heap.
  state_->reserves.reserve(static_cast<std::size_t>(state_->expected) + 1);
  state_->reserves.push_back(std::make_unique<HeapReserve>(caller_bytes));
  state_->faulting = std::thread([state = state_.get()] {
    set_current_thread_name("heap-prepare");
    lower_current_thread_priority();
    std::size_t next = 0;
    while (true) {
      HeapReserve* reserve = nullptr;
      {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] {
          return state->stopping || next < state->reserves.size() ||
                 state->arrived == state->expected;
        });
        if (state->stopping || next == state->reserves.size()) break;
        // Reserves are only freed once this thread has ended, so the pointer stays good.
        reserve = state->reserves[next++].get();
      }
      reserve->fault_in(state->stop);
    }
    state->finished.set_value();
  });
  // The errand outlives this object if the pool is busy for long: it holds the state, and finds
  // it stopping then.
  pool.on_each_helper([state = state_, helper_bytes] {
    std::unique_ptr<HeapReserve> reserve;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return;
    }
    try {
      reserve = std::make_unique<HeapReserve>(helper_bytes);
    } catch (const std::bad_alloc&) {
    }
    {
      std::lock_guard lock(state->mutex);
      ++state->arrived;
      if (reserve && !state->stopping) state->reserves.push_back(std::move(reserve));
    }
    state->changed.notify_all();
    // A reserve made too late is freed here, on its own thread.
  });
}

void HeapPreparation::stop_faulting() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->stop = true;
  }
  state_->changed.notify_all();
  if (state_->faulting.joinable()) state_->faulting.join();
}

HeapPreparation::~HeapPreparation() {
  stop_faulting();
  std::vector<std::unique_ptr<HeapReserve>> reserves;
  {
    std::lock_guard lock(state_->mutex);
    reserves.swap(state_->reserves);
  }
}

void HeapPreparation::lend() {
  stop_faulting();
  std::lock_guard lock(state_->mutex);
  for (const auto& reserve : state_->reserves) reserve->lend();
}

std::size_t HeapPreparation::bytes() const {
  std::lock_guard lock(state_->mutex);
  std::size_t total = 0;
  for (const auto& reserve : state_->reserves) total += reserve->bytes();
  return total;
}

std::size_t HeapPreparation::faulted_bytes() const {
  std::lock_guard lock(state_->mutex);
  std::size_t total = 0;
  for (const auto& reserve : state_->reserves) total += reserve->faulted_bytes();
  return total;
}

namespace {

std::mutex g_offered_mutex;  // guards g_offered
std::unique_ptr<HeapPreparation> g_offered;

}  // namespace

void offer_heap_preparation(std::unique_ptr<HeapPreparation> preparation) {
  std::unique_ptr<HeapPreparation> earlier;
  {
    std::lock_guard lock(g_offered_mutex);
    earlier = std::exchange(g_offered, std::move(preparation));
  }
  // Let go outside the lock: stopping waits for the step in hand.
}

std::unique_ptr<HeapPreparation> take_heap_preparation() {
  std::lock_guard lock(g_offered_mutex);
  return std::move(g_offered);
}

HeapLoan::HeapLoan() : preparation_(take_heap_preparation()) {
  if (preparation_) preparation_->lend();
}

HeapLoan::~HeapLoan() = default;

}  // namespace dlpc900::support
