#include "dlpc900/support/heap_prefault.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dlpc900/support/worker_pool.hpp"
#include "test_support.hpp"

namespace dlpc900::support {
namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

using testing::kGlibcHeap;
using testing::resident_mib;

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// What reading a large document does to the heap: many small records, each written. Returns the
// page faults it took; the records are freed on return.
long faults_of_small_records(std::size_t bytes) {
  constexpr std::size_t kRecord = 192;
  std::vector<std::unique_ptr<char[]>> records;
  records.reserve(bytes / kRecord);
  const long before = minor_faults();
  for (std::size_t done = 0; done < bytes; done += kRecord) {
    records.emplace_back(new char[kRecord]);
    std::memset(records.back().get(), 1, kRecord);
  }
  return minor_faults() - before;
}

// Prepared pages, lent when the work begins, serve the next allocations of the thread they were
// reserved on, the caller's or a pool helper's, and a malloc_trim before the work (a render's)
// leaves them in place; without them the same work faults in most of its pages. Each case runs in
// a fresh process of its own: a forked copy of this one would start with the other tests' heap,
// shared copy-on-write.
TEST(HeapPreparation, LentPagesServeTheNextAllocationsOfTheirThreadWithoutFaults) {
  if (!kGlibcHeap) GTEST_SKIP() << "the sanitizer's allocator keeps pages its own way";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kWork = 32 * kMiB;
  const long work_pages = static_cast<long>(kWork / 4096);
  struct Case {
    const char* name;
    bool prepared;
    bool on_helper;
    bool trimmed;
  };
  const Case cases[] = {
      {"fresh, caller", false, false, false},
      {"fresh, helper", false, true, false},
      {"prepared, caller", true, false, false},
      {"prepared, helper", true, true, false},
      {"prepared, trimmed before the work", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          // Pages are counted at 4 KiB: a machine that backs the heap with huge pages would fault
          // the fresh case in a few large pieces.
          prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
          limit_kept_heap();
          WorkerPool pool("test-workers", 1);
          std::unique_ptr<HeapPreparation> preparation;
          if (c.prepared) {
            preparation =
                std::make_unique<HeapPreparation>(pool, kWork + 8 * kMiB, kWork + 8 * kMiB);
            preparation->done().wait();
            if (c.trimmed) malloc_trim(0);
            preparation->lend();
          }
          long faults = 0;
          if (c.on_helper)
            pool.on_each_helper([&] { faults = faults_of_small_records(kWork); }).wait();
          else
            faults = faults_of_small_records(kWork);
          std::fprintf(stderr, "faults %ld of %ld pages\n", faults, work_pages);
          std::_Exit((faults < work_pages / 10) == c.prepared ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// The helpers only allocate their share; the faulting is the preparation's own thread's. So a job
// posted right after the preparation begins has every helper while the pages are still going in,
// and stopping (the work begins, or the program ends) waits for the step in hand only.
TEST(HeapPreparation, NeitherHoldsThePoolNorWaitsForThePagesWhenStopped) {
  constexpr int kHelpers = 3;
  WorkerPool pool("test-workers", kHelpers);
  // Far more than any machine faults in while a job meets its four threads.
  auto preparation = std::make_unique<HeapPreparation>(pool, 256 * kMiB, 256 * kMiB);

  // Each task waits for the others, so the job ends only once every worker has taken part.
  std::mutex mutex;  // guards taken_part
  std::condition_variable joined;
  std::set<std::thread::id> taken_part;
  pool.run(kHelpers + 1, [&](int, int) {
    std::unique_lock lock(mutex);
    taken_part.insert(std::this_thread::get_id());
    joined.notify_all();
    joined.wait_for(lock, testing::kHangTimeout,
                    [&] { return taken_part.size() == static_cast<std::size_t>(kHelpers + 1); });
  });
  EXPECT_EQ(taken_part.size(), static_cast<std::size_t>(kHelpers + 1));
  EXPECT_NE(preparation->done().wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Work that begins (or an exit) while the pages go in ends the faulting at the step in hand,
  // whatever is left.
  preparation.reset();
  preparation = std::make_unique<HeapPreparation>(pool, 256 * kMiB, 256 * kMiB);
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangTimeout;
  while (preparation->faulted_bytes() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const std::size_t begun = preparation->faulted_bytes();
  ASSERT_GT(begun, 0u);
  preparation->lend();
  EXPECT_EQ(preparation->done().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_LT(preparation->faulted_bytes() - begun, 32 * kMiB);
}

// What large work frees goes back to the system once it is let go, prepared pages included:
// threads that stay (the pool's helpers) leave what they freed spread over their heaps, where
// malloc's own trimming does not reach, until the heaps are trimmed, and then no heap keeps more
// than the bounded amount at its top. Seven helpers that each allocate and free 80 MiB in small
// records are the work, in a fresh process as above.
TEST(HeapPreparation, MemoryFreedAfterLargeWorkGoesBackToTheSystem) {
  if (!kGlibcHeap) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory aside";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        limit_kept_heap();
        WorkerPool pool("test-workers", 7);
        pool.on_each_helper([] { std::free(std::malloc(1)); }).wait();
        const double start = resident_mib();
        {
          HeapPreparation preparation(pool, 32 * kMiB, 8 * kMiB);
          preparation.done().wait();
          preparation.lend();
          faults_of_small_records(32 * kMiB);
        }
        pool.on_each_helper([] { faults_of_small_records(80 * kMiB); }).wait();
        const double after_work = resident_mib();
        return_freed_heap();
        const double returned = resident_mib();
        std::fprintf(stderr, "resident MiB: %.1f at start, %.1f after the work, %.1f returned\n",
                     start, after_work, returned);
        std::_Exit(returned < start + 32 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dlpc900::support
