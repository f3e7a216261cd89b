/*
 * Keeps one tag and one deadline under a mutex while a worker thread sleeps on a condition
 * variable until that time. Arming, cancelling and closing change the shared fields under the lock
 * and then notify; the worker compares what it slept for with what is armed now and runs the
 * callback with the mutex released.
 */
#include "dlpc900/deadline_alarm.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900 {

DeadlineAlarm::DeadlineAlarm(std::function<void(std::uint64_t)> fire, std::string thread_name)
    : fire_(std::move(fire)), thread_([this, name = std::move(thread_name)] {
        support::set_current_thread_name(name);
        run();
      }) {}

DeadlineAlarm::~DeadlineAlarm() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    tag_.reset();
  }
  changed_.notify_all();
  thread_.join();
}

void DeadlineAlarm::arm(std::uint64_t tag, std::int64_t deadline_ns) {
  {
    std::lock_guard lock(mutex_);
    tag_ = tag;
    deadline_ns_ = deadline_ns;
    fired_ = false;
  }
  changed_.notify_all();
}

void DeadlineAlarm::cancel(std::optional<std::uint64_t> tag) {
  {
    std::lock_guard lock(mutex_);
    if (tag && tag_ != tag) return;
    tag_.reset();
  }
  changed_.notify_all();
}

bool DeadlineAlarm::live(std::uint64_t tag) const {
  std::lock_guard lock(mutex_);
  return tag_ == tag;
}

void DeadlineAlarm::run() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (!tag_ || fired_) {
      changed_.wait(lock);
      continue;
    }
    const std::uint64_t tag = *tag_;
    const std::int64_t deadline = deadline_ns_;
    const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(deadline)};
    // Woken early by any change: the loop looks again at what is armed now.
    if (changed_.wait_until(lock, at) != std::cv_status::timeout &&
        std::chrono::steady_clock::now() < at)
      continue;
    // The wait gives up the mutex, so another thread may have replaced or cancelled the deadline
    // just as it ran out; only an unchanged one fires.
    if (closing_ || tag_ != tag || deadline_ns_ != deadline || fired_) continue;
    // Set before unlocking: an arm made inside the callback resets it to false, and that new
    // deadline is then waited for.
    fired_ = true;
    lock.unlock();
    try {
      fire_(tag);
    } catch (const std::exception& e) {
      support::get_logger("dlpc900.safety").error("Deadline callback failed: %s", e.what());
    }
    lock.lock();
  }
}

}  // namespace dlpc900
