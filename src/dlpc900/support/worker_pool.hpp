#pragma once
// Persistent helper threads for pixel work that is split into independent tasks (row bands of a
// frame). Starting threads per call costs more than a small frame's whole work, so the helpers
// live as long as the pool and wait for the next job.
//
// The caller's thread always takes part; a helper that wakes up after the caller has run out of
// tasks does not join, so the caller never waits for a thread the scheduler has not run yet, only
// for tasks already under way. One job runs at a time: a caller that finds the pool busy (another
// thread's job, or a task that itself asks the pool) runs its tasks alone, which never deadlocks.
// A thread knows by a marker of its own whether it is taking part in a job of this pool (as its
// caller or as a helper): such a thread asks the pool again only from within a task, and runs that
// nested job alone without touching run_mutex_, which it may hold itself.
//
// Lock order: run_mutex_ (held for a whole job), then mutex_ (a leaf).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dlpc900::support {

class WorkerPool {
 public:
  // `helpers` threads besides the caller's, named `thread_name`; -1 keeps one core free for the
  // GUI thread: one fewer than the cores, at most 7.
  explicit WorkerPool(const std::string& thread_name, int helpers = -1);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that may take part in a job, the caller's included.
  int workers() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls fn(task, slot) once for every task in [0, tasks), on the helpers and the calling thread,
  // and returns when every call has returned. `slot` (< workers()) is the same for all tasks run
  // by one thread within this job, so it can pick that thread's own scratch buffers. After a
  // failure the tasks not yet begun are skipped and the first failure is raised here.
  void run(int tasks, const std::function<void(int task, int slot)>& fn);

  // Has every helper call fn() once on its own thread, as soon as it has no task in hand, and
  // returns at once: work that belongs to each helper thread itself (preparing its heap, say),
  // done while the pool would idle. Jobs keep running meanwhile; a helper busy with an errand
  // just joins them later or not at all. The future is ready when every helper has made its
  // call, at once when there are no helpers, and at the latest when the pool is destroyed
  // (helpers that stop first skip the call). A failure of fn is dropped.
  std::shared_future<void> on_each_helper(std::function<void()> fn);

  // One pool that any code may share for short jobs.
  static WorkerPool& shared();

 private:
  struct Job;
  struct Errand;
  class TakingPart;
  bool taken_part_in_by_this_thread() const;
  void helper(int slot);
  static void work(Job& job, int slot);

  std::vector<std::thread> threads_;
  std::mutex run_mutex_;  // held by the caller of the job in progress
  std::mutex mutex_;      // guards job_, generation_, errands_, joined_ and stop_
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;  // open for helpers to join while set
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<Errand>> errands_;  // every errand posted, in order
  int joined_ = 0;  // helpers working on the current job
  bool stop_ = false;
};

}  // namespace dlpc900::support
