#include "dlpc900/support/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>

#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::support {

// Marks the calling thread as taking part in a job of `pool` for its lifetime. The marks of one
// thread form a chain, innermost first, since a task may run a job of another pool that asks this
// one again.
class WorkerPool::TakingPart {
 public:
  explicit TakingPart(const WorkerPool* pool) : pool_(pool), outer_(innermost_) {
    innermost_ = this;
  }
  ~TakingPart() { innermost_ = outer_; }
  TakingPart(const TakingPart&) = delete;
  TakingPart& operator=(const TakingPart&) = delete;

  static bool includes(const WorkerPool* pool) {
    for (const TakingPart* mark = innermost_; mark; mark = mark->outer_)
      if (mark->pool_ == pool) return true;
    return false;
  }

 private:
  const WorkerPool* const pool_;
  const TakingPart* const outer_;
  static thread_local const TakingPart* innermost_;
};

thread_local const WorkerPool::TakingPart* WorkerPool::TakingPart::innermost_ = nullptr;

bool WorkerPool::taken_part_in_by_this_thread() const { return TakingPart::includes(this); }

struct WorkerPool::Job {
  const std::function<void(int, int)>* fn = nullptr;
  int tasks = 0;
  std::atomic<int> next{0};
  std::mutex failure_mutex;  // guards failure
  std::exception_ptr failure;
};

struct WorkerPool::Errand {
  std::function<void()> fn;  // released by the helper that calls it last
  std::atomic<int> left;     // helpers yet to make the call
  std::promise<void> done;
  std::shared_future<void> future = done.get_future().share();
  std::once_flag finished;

  Errand(std::function<void()> f, int helpers) : fn(std::move(f)), left(helpers) {}
  void finish() {
    std::call_once(finished, [this] { done.set_value(); });
  }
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
  for (const auto& errand : errands_) errand->finish();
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
  std::size_t errands_done = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] {
      return stop_ || errands_done < errands_.size() || (job_ != nullptr && generation_ != seen);
    });
    if (stop_) return;
    if (errands_done < errands_.size()) {
      const std::shared_ptr<Errand> errand = errands_[errands_done++];
      lock.unlock();
      try {
        errand->fn();
      } catch (...) {
      }
      if (--errand->left == 0) {
        // Every helper is through with it: what it holds goes now, not with the pool.
        errand->fn = nullptr;
        errand->finish();
      }
      lock.lock();
      continue;
    }
    seen = generation_;
    Job* job = job_;
    ++joined_;
    lock.unlock();
    {
      const TakingPart mark(this);
      work(*job, slot);
    }
    lock.lock();
    if (--joined_ == 0) done_.notify_all();
  }
}

std::shared_future<void> WorkerPool::on_each_helper(std::function<void()> fn) {
  auto errand = std::make_shared<Errand>(std::move(fn), static_cast<int>(threads_.size()));
  if (threads_.empty()) {
    errand->finish();
    return errand->future;
  }
  {
    std::lock_guard lock(mutex_);
    errands_.push_back(errand);
  }
  wake_.notify_all();
  return errand->future;
}

void WorkerPool::run(int tasks, const std::function<void(int, int)>& fn) {
  if (tasks <= 0) return;
  const auto alone = [&] {
    for (int task = 0; task < tasks; ++task) fn(task, 0);
  };
  // A thread inside one of this pool's jobs may be the very thread holding run_mutex_: trying to
  // lock a mutex its own thread holds is undefined, so the marker decides before any lock is tried.
  if (threads_.empty() || tasks == 1 || taken_part_in_by_this_thread()) return alone();
  std::unique_lock run_lock(run_mutex_, std::try_to_lock);
  if (!run_lock) return alone();
  const TakingPart mark(this);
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
