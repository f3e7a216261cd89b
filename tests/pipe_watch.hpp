#pragma once
// Keeps a test from hanging on a reader that waits on a named pipe: should the test still be
// running when the hang bound has passed, a writer comes to each pipe and goes again (which ends a
// reader's open and its read), over and over until the watch ends, and `released` says so. A test
// asserts that it never had to.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "hang_timeout.hpp"

namespace dlpc900::testing {

class PipeWatch {
 public:
  explicit PipeWatch(std::vector<std::filesystem::path> pipes)
      : pipes_(std::move(pipes)), thread_([this] { run(); }) {}
  ~PipeWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  PipeWatch(const PipeWatch&) = delete;
  PipeWatch& operator=(const PipeWatch&) = delete;

  bool released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kHangTimeout, [this] { return done_; })) return;
    released_ = true;
    while (!done_) {
      lock.unlock();
      for (const std::filesystem::path& pipe : pipes_) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      lock.lock();
      // Only reached once the test has hung: the pause keeps the loop from taking a core.
      changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }

  std::vector<std::filesystem::path> pipes_;
  mutable std::mutex mutex_;  // guards done_ and released_
  std::condition_variable changed_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace dlpc900::testing
