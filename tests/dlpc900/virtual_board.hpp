#pragma once
// A DLPC900 client connected to its own virtual board, for tests that drive the transport and the
// command set for real. Replies normally come within microseconds; the generous read time-out only
// keeps a loaded machine from failing a test, and time-out tests pass their own short one.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/transport.hpp"
#include "hang_timeout.hpp"

namespace dlpc900::testing {

struct VirtualBoard {
  VirtualBoard() : VirtualBoard(DLPC900::Options{.read_timeout_s = kHangTimeoutS}) {}
  explicit VirtualBoard(DLPC900::Options options) {
    options.hid = board;
    device = std::make_unique<DLPC900>(std::move(options));
    device->connect();
  }

  // Commands the board received with this opcode.
  std::vector<hid::VirtualCommand> commands(std::uint16_t opcode) const {
    std::vector<hid::VirtualCommand> out;
    for (auto& c : board->command_log())
      if (c.opcode == opcode) out.push_back(c);
    return out;
  }

  std::shared_ptr<hid::VirtualDlpc900> board = hid::VirtualDlpc900::create();
  std::unique_ptr<DLPC900> device;
};

// Collects log records while alive.
class LogCapture : public support::LogSink {
 public:
  static std::shared_ptr<LogCapture> install() {
    auto sink = std::make_shared<LogCapture>();
    support::add_log_sink(sink);
    return sink;
  }
  void write(const support::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<support::LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool contains(const std::string& message) const {
    for (const auto& r : records())
      if (r.message == message) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;  // guards records_
  std::vector<support::LogRecord> records_;
};

// Removes the sink at scope end.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> sink = LogCapture::install();
  ~ScopedLogCapture() { support::remove_log_sink(sink); }
  LogCapture* operator->() const { return sink.get(); }
};

}  // namespace dlpc900::testing
