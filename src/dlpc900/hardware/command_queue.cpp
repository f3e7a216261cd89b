/*
 * Carries jobs from any submitting thread to one worker thread through a FIFO, and settles each
 * job's future there. The worker is created by the first submission and works on the state in
 * Shared, which it co-owns, so it can go on after the queue object is gone. Shutdown closes the
 * queue and appends a stop signal behind the accepted jobs, which therefore still run unless they
 * are cancelled. Identical failures in a row are counted per job name instead of being logged each
 * time.
 */
#include "dlpc900/hardware/command_queue.hpp"

#include <chrono>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "dlpc900/support/type_name.hpp"

namespace dlpc900::hardware {

namespace {

const support::Logger& log() { return support::get_logger("dlpc900.hardware.command_queue"); }

// The last line of a traceback: the failure's kind and text.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DmdError& e) {
    // A task that says in its own words what a transport failure meant keeps the transport's text
    // as its detail: the log holds both.
    std::string text = std::string(e.type_name()) + ": " + e.what();
    if (e.technical_detail() && !e.technical_detail()->empty())
      text += " [" + *e.technical_detail() + "]";
    return text;
  } catch (const Error& e) {
    return std::string(e.type_name()) + ": " + e.what();
  } catch (const std::exception& e) {
    return support::demangled_name(typeid(e)) + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace detail {
std::string callable_type_name(const std::type_info& type) { return support::demangled_name(type); }
}  // namespace detail

SerialCommandQueue::SerialCommandQueue(std::string name)
    : shared_(std::make_shared<Shared>(std::move(name))) {}

SerialCommandQueue::~SerialCommandQueue() {
  shutdown({.wait = false});
  // Destroying a joinable std::thread would terminate the program, and shutdown waits on a flag
  // without joining.
  if (worker_.joinable()) worker_.detach();
}

bool SerialCommandQueue::is_alive() const {
  {
    std::lock_guard lock(lifecycle_mutex_);
    // The worker_ended flag is also false before any worker exists, so it cannot answer alone.
    if (!has_worker_) return false;
  }
  std::lock_guard lock(shared_->fifo_mutex);
  return !shared_->worker_ended;
}

void SerialCommandQueue::enqueue(std::unique_ptr<detail::QueuedJob> job) {
  // Held from the closed check to the push, so shutdown cannot slip its stop signal in between and
  // leave an accepted job behind it.
  std::lock_guard lock(lifecycle_mutex_);
  if (closed_) throw RuntimeError("SerialCommandQueue is closed");
  if (!has_worker_) {
    // If the thread cannot be created, has_worker_ stays false and the next submission tries
    // again.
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
      // A job cancelled by its submitter is dropped here without a log line.
      if (job.start()) run_job(*shared, job);
    } catch (...) {
      // Only a broken future gets here; the worker must outlive it.
    }
  }
  // Counts still open are logged before the end is announced, so a waiting shutdown returns after
  // them.
  for (const auto& [job_name, run] : shared->failing) log_repeats(job_name, run);
  shared->failing.clear();
  {
    std::lock_guard lock(shared->fifo_mutex);
    shared->worker_ended = true;
  }
  shared->worker_ended_changed.notify_all();
}

void SerialCommandQueue::log_repeats(const std::string& job_name, const RepeatedFailure& run) {
  if (run.repeats == 0) return;
  const double span = std::chrono::duration<double>(run.last_repeat - run.logged_at).count();
  log().info("Device job failed the same way %d more %s within %.1fs: %s (%s)", run.repeats,
             run.repeats == 1 ? "time" : "times", span, job_name,
             support::escape_control_chars(run.failure));
}

void SerialCommandQueue::run_job(Shared& shared, detail::QueuedJob& job) {
  const std::string job_name = job.display_name();
  const auto streak = shared.failing.find(job_name);
  // Within a run of identical failures the start is not logged either: the outcome decides
  // whether this run is worth a line at all.
  if (streak == shared.failing.end()) log().debug("Device job started: %s", job_name);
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
    std::string described = describe_failure(failure);
    // Five equal failures in a row give one error line and a count of 4, which is logged when the
    // run ends.
    if (streak != shared.failing.end() && streak->second.failure == described) {
      ++streak->second.repeats;
      streak->second.last_repeat = std::chrono::steady_clock::now();
    } else {
      if (streak != shared.failing.end()) log_repeats(job_name, streak->second);
      // One record, one line: the failure's own line breaks would start lines without a time
      // stamp or level.
      log().error("Device job failed after %.3fs: %s (%s)", elapsed(), job_name,
                  support::escape_control_chars(described));
      shared.failing.insert_or_assign(
          job_name, RepeatedFailure{.failure = std::move(described),
                                    .logged_at = std::chrono::steady_clock::now()});
    }
    // The future is settled last, so the log lines are already written when the submitter sees the
    // outcome.
    job.fail(failure);
  } else {
    if (streak != shared.failing.end()) {
      log_repeats(job_name, streak->second);
      shared.failing.erase(streak);
    }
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
    // A repeated shutdown sends no second signal and cancels nothing, but it still waits if asked.
    if (!closed_) {
      closed_ = true;
      std::lock_guard fifo_lock(shared_->fifo_mutex);
      // Pending jobs are taken out before the stop signal goes in, or the signal would be swept
      // away with them.
      if (options.cancel_pending) cancelled.swap(shared_->fifo);
      if (has_worker) shared_->fifo.emplace_back(StopSignal{});
    }
  }
  shared_->fifo_changed.notify_one();
  // Cancelled outside the lock: their callbacks run here and may submit elsewhere.
  for (auto& item : cancelled) {
    if (auto* job = std::get_if<std::unique_ptr<detail::QueuedJob>>(&item)) (*job)->cancel();
  }
  // Without a worker nobody would ever set the flag. Must not be reached from a job of this queue,
  // since the worker would then wait for its own end.
  if (options.wait && has_worker) {
    std::unique_lock lock(shared_->fifo_mutex);
    shared_->worker_ended_changed.wait(lock, [&] { return shared_->worker_ended; });
  }
  log().debug("Serial command queue stopped: %s", shared_->name);
}

}  // namespace dlpc900::hardware
