#include "dlpc900/hardware/command_queue.hpp"

#include <chrono>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "dlpc900/support/type_name.hpp"

namespace dlpc900::hardware {

namespace {

const support::Logger& log() { return support::get_logger("dlpc900.hardware.command_queue"); }

// The last line of a traceback: the failure's kind and text.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  } catch (const std::exception& e) {
    return support::demangled_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

SerialCommandQueue::SerialCommandQueue(std::string name)
    : shared_(std::make_shared<Shared>(std::move(name))) {}

SerialCommandQueue::~SerialCommandQueue() {
  shutdown({.wait = false});
  if (worker_.joinable()) worker_.detach();
}

bool SerialCommandQueue::is_alive() const {
  {
    std::lock_guard lock(lifecycle_mutex_);
    if (!has_worker_) return false;
  }
  std::lock_guard lock(shared_->fifo_mutex);
  return !shared_->worker_ended;
}

void SerialCommandQueue::enqueue(std::unique_ptr<detail::QueuedJob> job) {
  std::lock_guard lock(lifecycle_mutex_);
  if (closed_) throw RuntimeError("SerialCommandQueue is closed");
  if (!has_worker_) {
    worker_ = std::thread(&SerialCommandQueue::worker_loop, shared_);
    has_worker_ = true;
    log().debug("Serial command queue started: %s", shared_->name);
  }
  {
    std::lock_guard fifo_lock(shared_->fifo_mutex);
    shared_->fifo.emplace_back(std::move(job));
  }
  shared_->fifo_changed.notify_one();
}

void SerialCommandQueue::worker_loop(const std::shared_ptr<Shared>& shared) {
  support::set_current_thread_name(shared->name);
  for (;;) {
    Item item;
    {
      std::unique_lock lock(shared->fifo_mutex);
      shared->fifo_changed.wait(lock, [&] { return !shared->fifo.empty(); });
      item = std::move(shared->fifo.front());
      shared->fifo.pop_front();
    }
    if (std::holds_alternative<StopSignal>(item)) break;
    auto& job = *std::get<std::unique_ptr<detail::QueuedJob>>(item);
    try {
      if (job.start()) run_job(shared->name, job);
    } catch (...) {
      // Only a broken future gets here; the worker must outlive it.
    }
  }
  {
    std::lock_guard lock(shared->fifo_mutex);
    shared->worker_ended = true;
  }
  shared->worker_ended_changed.notify_all();
}

void SerialCommandQueue::run_job(const std::string& name, detail::QueuedJob& job) {
  // A lambda's type names the function that wrote it, which identifies the operation well enough
  // for the log lines.
  const std::string job_name = support::demangled_name(job.callable_type());
  log().debug("Device job started: %s", job_name);
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  std::exception_ptr failure;
  try {
    job.invoke();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log().error("Device job failed after %.3fs: %s\n%s", elapsed(), job_name,
                describe_failure(failure));
    job.fail(failure);
  } else {
    log().debug("Device job completed in %.3fs: %s", elapsed(), job_name);
    job.finish();
  }
}

void SerialCommandQueue::shutdown(ShutdownOptions options) {
  std::deque<Item> cancelled;
  bool has_worker = false;
  {
    std::lock_guard lock(lifecycle_mutex_);
    has_worker = has_worker_;
    if (!closed_) {
      closed_ = true;
      std::lock_guard fifo_lock(shared_->fifo_mutex);
      if (options.cancel_pending) cancelled.swap(shared_->fifo);
      if (has_worker) shared_->fifo.emplace_back(StopSignal{});
    }
  }
  shared_->fifo_changed.notify_one();
  // Cancelled outside the lock: their callbacks run here and may submit elsewhere.
  for (auto& item : cancelled) {
    if (auto* job = std::get_if<std::unique_ptr<detail::QueuedJob>>(&item)) (*job)->cancel();
  }
  if (options.wait && has_worker) {
    std::unique_lock lock(shared_->fifo_mutex);
    shared_->worker_ended_changed.wait(lock, [&] { return shared_->worker_ended; });
  }
  log().debug("Serial command queue stopped");
}

}  // namespace dlpc900::hardware
