#include "dlpc900/support/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::support {

struct WorkerPool::Job {
  const std::function<void(int, int)>* fn = nullptr;
  int tasks = 0;
  std::atomic<int> next{0};
  std::mutex failure_mutex;  // guards failure
  std::exception_ptr failure;
};

WorkerPool::WorkerPool(const std::string& thread_name, int helpers) {
  if (helpers < 0) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    helpers = static_cast<int>(std::min(cores - 1, 7u));
  }
  threads_.reserve(static_cast<std::size_t>(helpers));
  for (int slot = 1; slot <= helpers; ++slot) {
    try {
      threads_.emplace_back([this, slot, thread_name] {
        set_current_thread_name(thread_name);
        helper(slot);
      });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the callers' threads do the rest
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool("pixel-workers");
  return pool;
}

void WorkerPool::work(Job& job, int slot) {
  for (int task; (task = job.next.fetch_add(1)) < job.tasks;) {
    try {
      (*job.fn)(task, slot);
    } catch (...) {
      job.next = job.tasks;  // the other threads stop after their current task
      std::lock_guard lock(job.failure_mutex);
      if (!job.failure) job.failure = std::current_exception();
    }
  }
}

void WorkerPool::helper(int slot) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || (job_ != nullptr && generation_ != seen); });
    if (stop_) return;
    seen = generation_;
    Job* job = job_;
    ++joined_;
    lock.unlock();
    work(*job, slot);
    lock.lock();
    if (--joined_ == 0) done_.notify_all();
  }
}

void WorkerPool::run(int tasks, const std::function<void(int, int)>& fn) {
  if (tasks <= 0) return;
  std::unique_lock run_lock(run_mutex_, std::try_to_lock);
  if (!run_lock || threads_.empty() || tasks == 1) {
    for (int task = 0; task < tasks; ++task) fn(task, 0);
    return;
  }
  Job job;
  job.fn = &fn;
  job.tasks = tasks;
  {
    std::lock_guard lock(mutex_);
    job_ = &job;
    ++generation_;
  }
  wake_.notify_all();
  work(job, 0);
  {
    // Closing the job first: a helper that wakes from now on has nothing to join.
    std::unique_lock lock(mutex_);
    job_ = nullptr;
    done_.wait(lock, [&] { return joined_ == 0; });
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace dlpc900::support
