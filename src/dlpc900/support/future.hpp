#pragma once
// A one-shot completion record shared by whoever runs a job and whoever waits for it.
//
// std::future offers no completion callbacks and no cancellation, both of which the device queue's
// callers rely on (they hand the outcome to their own thread from a callback). `Future<T>` is a
// copyable handle to one shared state with the states pending, running, cancelled and finished.
// Callbacks run in registration order on the thread that completes or cancels the future; one
// registered after completion runs at once on the registering thread.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {

// Raised by `result` and `exception` of a cancelled future.
class CancelledError : public Error {
 public:
  CancelledError() : Error("The future was cancelled") {}
  const char* type_name() const noexcept override { return "CancelledError"; }
};

namespace detail {
// Logs a failing completion callback; a callback never breaks the completion of its future.
void report_callback_failure(std::exception_ptr failure) noexcept;
}  // namespace detail

template <class T>
class Future {
  static_assert(!std::is_reference_v<T>, "Future holds values, not references");

 public:
  using Callback = std::function<void(const Future<T>&)>;

  Future() : state_(std::make_shared<State>()) {}

  // Pending to running; false (and nothing changes) when the future was cancelled first.
  // Throws RuntimeError when the future is already running or finished.
  bool set_running_or_notify_cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->status == Status::CANCELLED) return false;
    if (state_->status != Status::PENDING) throw RuntimeError("Future in unexpected state");
    state_->status = Status::RUNNING;
    return true;
  }

  // Effective only while pending; true when the future is (now or already) cancelled.
  bool cancel() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status == Status::CANCELLED) return true;
      if (state_->status != Status::PENDING) return false;
      state_->status = Status::CANCELLED;
    }
    state_->changed.notify_all();
    run_callbacks();
    return true;
  }

  template <class U = T>
  requires(!std::is_void_v<U>) void set_result(U value) {
    complete([&](State& s) { s.value.emplace(std::move(value)); });
  }
  template <class U = T>
  requires std::is_void_v<U>
  void set_result() {
    complete([](State& s) { s.value.emplace(); });
  }
  void set_exception(std::exception_ptr failure) {
    complete([&](State& s) { s.failure = std::move(failure); });
  }

  bool cancelled() const { return status() == Status::CANCELLED; }
  bool running() const { return status() == Status::RUNNING; }
  bool done() const {
    const Status s = status();
    return s == Status::CANCELLED || s == Status::FINISHED;
  }

  // Blocks until done (at most `timeout_s` seconds when given: TimeoutError after that). Returns
  // the value, rethrows the stored failure, or throws CancelledError.
  T result(std::optional<double> timeout_s = std::nullopt) const {
    std::unique_lock lock(state_->mutex);
    wait_done(lock, timeout_s);
    if (state_->status == Status::CANCELLED) throw CancelledError();
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  // Blocks like `result`; the stored failure, or null when the job succeeded.
  std::exception_ptr exception(std::optional<double> timeout_s = std::nullopt) const {
    std::unique_lock lock(state_->mutex);
    wait_done(lock, timeout_s);
    if (state_->status == Status::CANCELLED) throw CancelledError();
    return state_->failure;
  }

  void add_done_callback(Callback callback) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status != Status::CANCELLED && state_->status != Status::FINISHED) {
        state_->callbacks.push_back(std::move(callback));
        return;
      }
    }
    invoke(callback);
  }

  // Two handles are equal when they share one state.
  friend bool operator==(const Future& a, const Future& b) { return a.state_ == b.state_; }

 private:
  enum class Status { PENDING, RUNNING, CANCELLED, FINISHED };
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    std::mutex mutex;  // guards every field below
    std::condition_variable changed;
    Status status = Status::PENDING;
    std::optional<Stored> value;
    std::exception_ptr failure;
    std::vector<Callback> callbacks;
  };

  Status status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }

  void wait_done(std::unique_lock<std::mutex>& lock, std::optional<double> timeout_s) const {
    auto is_done = [this] {
      return state_->status == Status::CANCELLED || state_->status == Status::FINISHED;
    };
    if (!timeout_s) {
      state_->changed.wait(lock, is_done);
    } else if (!state_->changed.wait_for(lock, std::chrono::duration<double>(*timeout_s),
                                         is_done)) {
      throw TimeoutError("Timed out waiting for the future");
    }
  }

  template <class Store>
  void complete(Store store) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->status == Status::CANCELLED || state_->status == Status::FINISHED)
        throw RuntimeError("Future is already done");
      store(*state_);
      state_->status = Status::FINISHED;
    }
    state_->changed.notify_all();
    run_callbacks();
  }

  // Callbacks run outside the lock so that they may use this future freely.
  void run_callbacks() {
    std::vector<Callback> callbacks;
    {
      std::lock_guard lock(state_->mutex);
      callbacks.swap(state_->callbacks);
    }
    for (auto& callback : callbacks) invoke(callback);
  }

  void invoke(const Callback& callback) const {
    try {
      callback(*this);
    } catch (...) {
      detail::report_callback_failure(std::current_exception());
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace dlpc900::support
