#pragma once
// Runs submitted jobs one at a time, in submission order, on one named background thread.
//
// Exclusion is the point: every operation on the controller's one HID handle is one job, so no
// two operations interleave their commands. The queue knows nothing of the device.
//
// Lock order: the lifecycle lock, then the FIFO lock. Neither is held while a job runs, while a
// future's callbacks run, or while waiting for the worker to end.

#include <condition_variable>
#include <deque>
#include <functional>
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
  virtual const std::type_info& callable_type() const = 0;
};

template <class R, class F, class... Args>
class BoundJob final : public QueuedJob {
 public:
  BoundJob(support::Future<R> future, F fn, std::tuple<Args...> args)
      : future_(std::move(future)), fn_(std::move(fn)), args_(std::move(args)) {}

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
  const std::type_info& callable_type() const override { return typeid(F); }

 private:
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
  // future. RuntimeError "SerialCommandQueue is closed" once shutdown has begun.
  template <class F, class... Args>
  auto submit(F&& fn, Args&&... args) {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn, std::decay_t<Args>...>;
    support::Future<R> future;
    enqueue(std::make_unique<detail::BoundJob<R, Fn, std::decay_t<Args>...>>(
        future, std::forward<F>(fn), std::make_tuple(std::forward<Args>(args)...)));
    return future;
  }

  void shutdown(ShutdownOptions options = {});

 private:
  struct StopSignal {};
  using Item = std::variant<StopSignal, std::unique_ptr<detail::QueuedJob>>;

  // Shared with the worker, which may outlive the queue object.
  struct Shared {
    explicit Shared(std::string n) : name(std::move(n)) {}
    const std::string name;

    std::mutex fifo_mutex;  // guards fifo and worker_ended
    std::condition_variable fifo_changed;
    std::condition_variable worker_ended_changed;
    std::deque<Item> fifo;
    bool worker_ended = false;
  };

  void enqueue(std::unique_ptr<detail::QueuedJob> job);
  static void worker_loop(const std::shared_ptr<Shared>& shared);
  static void run_job(const std::string& name, detail::QueuedJob& job);

  std::shared_ptr<Shared> shared_;

  mutable std::mutex lifecycle_mutex_;  // guards closed_, the creation of worker_, the sentinel
  bool closed_ = false;
  std::thread worker_;
  bool has_worker_ = false;
};

}  // namespace dlpc900::hardware
