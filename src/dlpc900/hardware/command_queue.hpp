#pragma once
// Runs submitted jobs one at a time, in submission order, on one named background thread.
//
// Exclusion is the point: every operation on the controller's one HID handle is one job, so no
// two operations interleave their commands. The queue knows nothing of the device.
//
// Lock order: the lifecycle lock, then the FIFO lock. Neither is held while a job runs, while a
// future's callbacks run, or while waiting for the worker to end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "dlpc900/support/future.hpp"

namespace dlpc900::hardware {

namespace detail {

// One submitted callable with its arguments and the future handed to the submitter.
class QueuedJob {
 public:
  virtual ~QueuedJob() = default;
  // Pending to running; false when the submitter cancelled the job first.
  virtual bool start() = 0;
  // Calls the callable; its outcome is kept until `finish` or `fail`.
  virtual void invoke() = 0;
  virtual void finish() = 0;
  virtual void fail(std::exception_ptr failure) = 0;
  virtual void cancel() = 0;
  // The name in the log lines: the one given at submission, else the callable's type.
  virtual std::string display_name() const = 0;
};

// The demangled name of a callable's type (a lambda's names the function that wrote it).
std::string callable_type_name(const std::type_info& type);

template <class R, class F, class... Args>
class BoundJob final : public QueuedJob {
 public:
  BoundJob(std::string name, support::Future<R> future, F fn, std::tuple<Args...> args)
      : name_(std::move(name)),
        future_(std::move(future)),
        fn_(std::move(fn)),
        args_(std::move(args)) {}

  bool start() override { return future_.set_running_or_notify_cancel(); }
  void invoke() override {
    if constexpr (std::is_void_v<R>) {
      std::apply(std::move(fn_), std::move(args_));
    } else {
      value_.emplace(std::apply(std::move(fn_), std::move(args_)));
    }
  }
  void finish() override {
    if constexpr (std::is_void_v<R>) {
      future_.set_result();
    } else {
      future_.set_result(std::move(*value_));
    }
  }
  void fail(std::exception_ptr failure) override { future_.set_exception(std::move(failure)); }
  void cancel() override { future_.cancel(); }
  std::string display_name() const override {
    return name_.empty() ? callable_type_name(typeid(F)) : name_;
  }

 private:
  std::string name_;
  support::Future<R> future_;
  F fn_;
  std::tuple<Args...> args_;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value_;
};

}  // namespace detail

struct ShutdownOptions {
  // Wait until the worker has ended.
  bool wait = true;
  // Cancel every job that has not started yet.
  bool cancel_pending = false;
};

class SerialCommandQueue {
 public:
  explicit SerialCommandQueue(std::string name = "dmd-command-queue");
  // Closes the queue without waiting; like a daemon thread, the worker finishes the queued jobs on
  // its own and never keeps the owner alive.
  ~SerialCommandQueue();
  SerialCommandQueue(const SerialCommandQueue&) = delete;
  SerialCommandQueue& operator=(const SerialCommandQueue&) = delete;

  const std::string& name() const { return shared_->name; }
  // True while the worker thread exists and has not ended.
  bool is_alive() const;

  // Queues `fn(args...)` (arguments are stored by value and passed unchanged) and returns its
  // future. RuntimeError "SerialCommandQueue is closed" once shutdown has begun. The log lines
  // name the job after the callable's type.
  template <class F, class... Args>
  auto submit(F&& fn, Args&&... args) {
    return submit_as(std::string(), std::forward<F>(fn), std::forward<Args>(args)...);
  }

  // The same, with the operation's name for the log lines ("collect_device_snapshot").
  template <class F, class... Args>
  auto submit_as(std::string name, F&& fn, Args&&... args) {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn, std::decay_t<Args>...>;
    support::Future<R> future;
    enqueue(std::make_unique<detail::BoundJob<R, Fn, std::decay_t<Args>...>>(
        std::move(name), future, std::forward<F>(fn),
        std::make_tuple(std::forward<Args>(args)...)));
    return future;
  }

  void shutdown(ShutdownOptions options = {});

 private:
  struct StopSignal {};
  using Item = std::variant<StopSignal, std::unique_ptr<detail::QueuedJob>>;

  // A job that fails the same way at every run (a status poll with no controller attached) is
  // logged in full once; its repeats are only counted, and one line tells how many there were
  // when the failure changes, the job succeeds again or the queue stops.
  struct RepeatedFailure {
    std::string failure;  // kind and text, as the failure line shows them
    std::chrono::steady_clock::time_point logged_at{};
    std::int64_t repeats = 0;
    std::chrono::steady_clock::time_point last_repeat{};
  };
  static void log_repeats(const std::string& job_name, const RepeatedFailure& run);

  // Shared with the worker, which may outlive the queue object.
  struct Shared {
    explicit Shared(std::string n) : name(std::move(n)) {}
    const std::string name;

    std::mutex fifo_mutex;  // guards fifo and worker_ended
    std::condition_variable fifo_changed;
    std::condition_variable worker_ended_changed;
    std::deque<Item> fifo;
    bool worker_ended = false;

    // The failure each job name ended with last, while that name keeps failing. Worker only.
    std::map<std::string, RepeatedFailure, std::less<>> failing;
  };

  void enqueue(std::unique_ptr<detail::QueuedJob> job);
  static void worker_loop(const std::shared_ptr<Shared>& shared);
  static void run_job(Shared& shared, detail::QueuedJob& job);

  std::shared_ptr<Shared> shared_;

  mutable std::mutex lifecycle_mutex_;  // guards closed_, the creation of worker_, the sentinel
  bool closed_ = false;
  std::thread worker_;
  bool has_worker_ = false;
};

}  // namespace dlpc900::hardware
