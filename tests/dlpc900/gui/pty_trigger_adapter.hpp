#pragma once
// A USB-serial TRIG_IN_1 adapter emulated on a pseudo-terminal: the window's bridge opens the
// terminal's device path like any serial port and speaks the real line protocol to it. The
// adapter answers "PING" with "OK PING" and "TRIG1 <width>" with "OK TRIG1 <width>", and on each
// pulse calls `on_pulse` (a test ties it to the virtual board's TRIG_IN_1 input, so a pulse
// really advances the board's sequence). A silent adapter reads and never answers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dlpc900::testing {

class PtyTriggerAdapter {
 public:
  explicit PtyTriggerAdapter(std::function<void(int width_us)> on_pulse = {}, bool silent = false)
      : on_pulse_(std::move(on_pulse)), silent_(silent) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    // The side we keep open stays raw as well, whatever the bridge sets later.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    path_ = name;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~PtyTriggerAdapter() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {master_, slave_, stop_})
      if (fd >= 0) ::close(fd);
  }
  PtyTriggerAdapter(const PtyTriggerAdapter&) = delete;
  PtyTriggerAdapter& operator=(const PtyTriggerAdapter&) = delete;

  // The device path the bridge opens, e.g. /dev/pts/7.
  QString port() const { return QString::fromStdString(path_); }
  // Every line received, without its line end.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    std::string pending;
    while (true) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        answer(line);
      }
    }
  }

  void answer(const std::string& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    if (silent_) return;
    std::string reply;
    if (line == "PING") {
      reply = "OK PING\n";
    } else if (line.rfind("TRIG1 ", 0) == 0) {
      const int width = std::stoi(line.substr(6));
      if (on_pulse_) on_pulse_(width);
      reply = "OK TRIG1 " + std::to_string(width) + "\n";
    } else {
      reply = "ERR unknown\n";
    }
    (void)!::write(master_, reply.data(), reply.size());
  }

  std::function<void(int)> on_pulse_;
  const bool silent_;
  int master_ = -1;
  int slave_ = -1;
  int stop_ = -1;
  std::string path_;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace dlpc900::testing
