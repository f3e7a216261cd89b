#include "dlpc900/support/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hang_timeout.hpp"

namespace dlpc900::support {
namespace {

// Every task runs exactly once, on a slot below workers(), and each slot is one thread at a time:
// a slot's counter is touched without atomics, so a shared slot would show as a race.
TEST(WorkerPool, RunsEveryTaskOnceWithPerThreadSlots) {
  for (int helpers : {0, 1, 3}) {
    WorkerPool pool("test-workers", helpers);
    EXPECT_EQ(pool.workers(), helpers + 1);
    for (int tasks : {0, 1, 2, 7, 500}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
      std::vector<long> per_slot(static_cast<std::size_t>(pool.workers()), 0);
      pool.run(tasks, [&](int task, int slot) {
        EXPECT_LT(slot, pool.workers());
        ++runs[static_cast<std::size_t>(task)];
        per_slot[static_cast<std::size_t>(slot)] += 1;
      });
      long total = 0;
      for (long n : per_slot) total += n;
      EXPECT_EQ(total, tasks);
      for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
  }
}

TEST(WorkerPool, FirstFailureIsRaisedAndLaterTasksAreSkipped) {
  WorkerPool pool("test-workers", 3);
  std::atomic<int> ran{0};
  // Each task takes a millisecond, so the others cannot run all of them in the moment between
  // task 3's start and its failure even when the thread running task 3 is held up on a loaded
  // machine (10,000 quick tasks could).
  EXPECT_THROW(pool.run(10000,
                        [&](int task, int) {
                          ++ran;
                          if (task == 3) throw std::runtime_error("band 3");
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 10000);
  // The pool is whole afterwards.
  std::atomic<int> again{0};
  pool.run(64, [&](int, int) { ++again; });
  EXPECT_EQ(again.load(), 64);
}

// A task that asks the pool again, and several threads asking at once, finish: a caller that
// finds the pool busy runs its tasks alone.
TEST(WorkerPool, NestedAndConcurrentCallersFinish) {
  WorkerPool pool("test-workers", 2);
  std::atomic<int> inner{0};
  pool.run(8, [&](int, int) { pool.run(4, [&](int, int) { ++inner; }); });
  EXPECT_EQ(inner.load(), 32);

  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&] {
      for (int round = 0; round < 50; ++round) pool.run(16, [&](int, int) { ++total; });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4 * 50 * 16);
}

// A task of a job asks the pool again, on the job's own caller and on its helpers alike, and across
// a second pool and back: each nested job runs whole on the thread that asked (the pool is busy
// with the outer job, and the asking thread may hold its job lock), and a nested failure reaches
// the outer caller.
TEST(WorkerPool, NestedJobsRunOnTheThreadThatAskedAndPassFailuresOut) {
  WorkerPool pool("test-workers", 3);
  WorkerPool other("test-others", 2);
  std::mutex mutex;  // guards outer_threads and strays
  std::vector<std::thread::id> outer_threads;
  int strays = 0;
  std::atomic<int> innermost{0};
  const std::thread::id caller = std::this_thread::get_id();
  pool.run(24, [&](int, int) {
    const std::thread::id asking = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex);
      outer_threads.push_back(asking);
    }
    pool.run(6, [&](int, int slot) {
      std::lock_guard lock(mutex);
      if (std::this_thread::get_id() != asking || slot != 0) ++strays;
    });
    other.run(3, [&](int, int) { pool.run(2, [&](int, int) { ++innermost; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the helpers join in
  });
  EXPECT_EQ(strays, 0);
  EXPECT_EQ(innermost.load(), 24 * 3 * 2);
  ASSERT_EQ(outer_threads.size(), 24u);
  EXPECT_NE(std::find(outer_threads.begin(), outer_threads.end(), caller), outer_threads.end());

  EXPECT_THROW(pool.run(8,
                        [&](int task, int) {
                          pool.run(4, [&](int inner, int) {
                            if (task == 5 && inner == 2) throw std::runtime_error("nested");
                          });
                        }),
               std::runtime_error);
  // Neither pool is left marked or locked: a fresh job from here still uses the helpers.
  std::mutex seen_mutex;  // guards seen
  std::vector<std::thread::id> seen;
  pool.run(64, [&](int, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(seen_mutex);
    if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
      seen.push_back(std::this_thread::get_id());
  });
  EXPECT_GT(seen.size(), 1u);
}

// Errands: every helper makes the call once, on its own thread, whatever jobs run meanwhile; the
// future tells when all have, and what the errand holds is let go after the last call.
TEST(WorkerPool, EveryHelperRunsAnErrandOnceOnItsOwnThread) {
  for (int helpers : {0, 1, 3}) {
    WorkerPool pool("test-workers", helpers);
    std::mutex mutex;  // guards callers
    std::vector<std::thread::id> callers;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    const std::shared_future<void> done = pool.on_each_helper([&, held = std::move(held)] {
      std::lock_guard lock(mutex);
      callers.push_back(std::this_thread::get_id());
    });
    // A job at the same time still runs whole.
    std::atomic<int> tasks{0};
    pool.run(200, [&](int, int) { ++tasks; });
    EXPECT_EQ(tasks.load(), 200);
    ASSERT_EQ(done.wait_for(testing::kHangTimeout), std::future_status::ready) << helpers;
    std::lock_guard lock(mutex);
    EXPECT_EQ(callers.size(), static_cast<std::size_t>(helpers));
    std::sort(callers.begin(), callers.end());
    EXPECT_EQ(std::adjacent_find(callers.begin(), callers.end()), callers.end());
    EXPECT_EQ(std::find(callers.begin(), callers.end(), std::this_thread::get_id()), callers.end());
    EXPECT_TRUE(watch.expired()) << helpers;
  }
}

// A pool destroyed while its helpers are still busy with one errand stops them before the next
// one; whoever waits on either is released all the same, as for a call made. The helpers are let go
// as the pool's destruction begins, so they come back to find it stopping (had one come back first,
// it would make the call, which is allowed too).
TEST(WorkerPool, ErrandsPendingWhenThePoolStopsAreReleased) {
  struct Stopping {
    std::promise<void> entered;
    WorkerPool pool{"test-workers", 2};
    ~Stopping() { entered.set_value(); }  // before the pool is destroyed
  };
  for (int round = 0; round < 5; ++round) {
    auto stopping = std::make_unique<Stopping>();
    std::future<void> entered = stopping->entered.get_future();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> busy{0};
    std::promise<void> all_busy;
    const std::shared_future<void> first = stopping->pool.on_each_helper([&] {
      if (++busy == 2) all_busy.set_value();
      released.wait();
    });
    all_busy.get_future().wait();
    std::atomic<int> late_calls{0};
    const std::shared_future<void> second = stopping->pool.on_each_helper([&] { ++late_calls; });
    std::thread destroying([&] { stopping.reset(); });
    entered.wait();
    release.set_value();
    destroying.join();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    EXPECT_LE(late_calls.load(), 2);
  }
}

}  // namespace
}  // namespace dlpc900::support
