/*
 * Talks to a trigger adapter over a serial line with one-line text commands and checks that each
 * is acknowledged. Connecting opens a link through the supplied factory and keeps it only if a
 * PING is answered; a pulse then sends its width over that same link. The link does its own
 * waiting against a deadline, so a silent adapter shows up as an empty or partial reply, which is
 * rejected as unconfirmed. One mutex guards the link, port name and count, and is held for a whole
 * exchange, so status queries wait until a running command ends.
 */
#include "dlpc900/manual_trigger.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QSerialPortInfo>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

std::string SerialPortInfo::label() const {
  if (description.empty() || description == "n/a") return device;
  return device + " — " + description;
}

namespace {

// Lowers byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string casefold(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

speed_t speed_of(int baudrate) {
  switch (baudrate) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      throw ValueError("unsupported baud rate " + std::to_string(baudrate));
  }
}

// A termios port in raw 8N1 mode without flow control. Reads and writes wait with poll() so that
// the time-out covers a whole line, not each byte.
class TermiosLink : public SerialPortLink {
 public:
  TermiosLink(const std::string& port, int baudrate, double timeout_s) : timeout_s_(timeout_s) {
    // Resolved before the open, so an unsupported rate throws while there is no descriptor to
    // release.
    speed_t speed = speed_of(baudrate);
    // O_NONBLOCK keeps the open from waiting for a carrier and makes later reads and writes return
    // EAGAIN, which hands the waiting to poll(). O_NOCTTY stops the port from becoming the
    // process's controlling terminal.
    fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
      throw OSError(std::string("could not open port ") + port + ": " + std::strerror(errno),
                    errno);
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) fail("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    // CLOCAL ignores the modem control lines, so an adapter that drives no carrier detect still
    // works; CREAD enables the receiver.
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd_, TCSANOW, &tio) != 0) fail("tcsetattr");
  }
  ~TermiosLink() override { close(); }

  bool is_open() const override { return fd_ >= 0; }

  // Returns the number of bytes sent, which is less than data.size() when the deadline passes
  // first; other errors throw. The caller has to compare the counts.
  std::size_t write(std::string_view data) override {
    std::size_t written = 0;
    auto deadline = clock::now() + timeout();
    while (written < data.size()) {
      ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write");
      if (!wait(POLLOUT, deadline)) break;  // write time-out: report what went out
    }
    return written;
  }

  void flush() override {
    // ENOTTY and EINVAL are tolerated, so a descriptor that doesn't support draining doesn't fail
    // the exchange.
    if (::tcdrain(fd_) != 0 && errno != ENOTTY && errno != EINVAL) fail("tcdrain");
  }

  // Returns the line with its newline, or whatever arrived before the deadline, possibly nothing.
  // A time-out is therefore not an exception here.
  std::string read_line() override {
    std::string line;
    auto deadline = clock::now() + timeout();
    while (true) {
      char c;
      ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) {
        line += c;
        if (c == '\n') return line;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) fail("read");
      if (!wait(POLLIN, deadline)) return line;
    }
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the link closed, so the destructor's call after an explicit close does nothing.
    fd_ = -1;
  }

 private:
  using clock = std::chrono::steady_clock;
  clock::duration timeout() const {
    return std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout_s_));
  }
  // Waits for the event until the deadline; false on time-out.
  bool wait(short events, clock::time_point deadline) {
    while (true) {
      // Recomputed on each pass, so a signal that interrupts poll() doesn't extend the deadline.
      // The cast truncates: with 0.6 ms left the result is 0 and counts as a time-out.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) fail("poll");
    }
  }
  [[noreturn]] void fail(const char* what) {
    // Saved first, since building the message may change errno.
    int err = errno;
    throw OSError(std::string(what) + ": " + std::strerror(err), err);
  }

  int fd_ = -1;
  double timeout_s_;
};

}  // namespace

std::vector<SerialPortInfo> list_serial_trigger_ports() {
  std::vector<SerialPortInfo> ports;
  for (const auto& info : QSerialPortInfo::availablePorts())
    ports.push_back({info.systemLocation().toStdString(), info.description().toStdString()});
  std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
    return casefold(a.device) < casefold(b.device);
  });
  return ports;
}

std::unique_ptr<SerialPortLink> open_system_serial_port(const std::string& port, int baudrate,
                                                        double timeout_s) {
  return std::make_unique<TermiosLink>(port, baudrate, timeout_s);
}

SerialTriggerBridge::SerialTriggerBridge(SerialFactory serial_factory, double timeout_s)
    : factory_(std::move(serial_factory)), timeout_s_(timeout_s) {}

SerialTriggerBridge::~SerialTriggerBridge() { close_link(); }

bool SerialTriggerBridge::is_connected() const {
  std::lock_guard lock(mutex_);
  return link_ && link_->is_open();
}

std::string SerialTriggerBridge::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::int64_t SerialTriggerBridge::trigger_count() const {
  std::lock_guard lock(mutex_);
  return trigger_count_;
}

// Takes no lock itself; connect() and disconnect() call it with mutex_ held.
void SerialTriggerBridge::close_link() noexcept {
  if (link_) {
    try {
      link_->close();
    } catch (...) {
      // A port that fails to close is gone either way.
    }
  }
  link_.reset();
}

support::Map SerialTriggerBridge::connect(const std::string& port_name,
                                          const support::Value& baudrate_value) {
  std::string port(port_name);
  // For an all-blank name find_first_not_of gives npos and everything is erased; the next line
  // then computes npos + 1 = 0, which is harmless on the empty string.
  port.erase(0, port.find_first_not_of(" \t\r\n"));
  port.erase(port.find_last_not_of(" \t\r\n") + 1);
  if (port.empty()) throw ManualTriggerError("请选择 USB-TTL Trigger 适配器串口。");
  std::int64_t baudrate = support::py_int(baudrate_value);
  if (baudrate <= 0) throw ManualTriggerError("串口波特率必须大于 0。");

  std::lock_guard lock(mutex_);
  // The old link goes before the new one is opened, so a failed connect leaves the bridge
  // disconnected. Bad arguments are rejected above and leave the old link in place.
  close_link();
  port_.clear();
  try {
    link_ = factory_(port, static_cast<int>(baudrate), timeout_s_);
  } catch (const ManualTriggerError&) {
    throw;
  } catch (const std::exception& e) {
    throw ManualTriggerError("无法打开 Trigger 适配器串口 " + port + ": " + e.what());
  }
  port_ = port;
  baudrate_ = static_cast<int>(baudrate);
  try {
    std::string reply = exchange("PING\n", "OK PING");
    return support::Map{{"port", port_}, {"baudrate", baudrate_}, {"reply", reply}};
  } catch (...) {
    // An adapter that doesn't answer the PING is not kept, so a non-empty port_ means the
    // handshake succeeded or is still running under the lock.
    close_link();
    port_.clear();
    throw;
  }
}

support::Map SerialTriggerBridge::disconnect() {
  std::lock_guard lock(mutex_);
  std::string was = port_;
  close_link();
  port_.clear();
  return support::Map{{"port", was}, {"disconnected", true}};
}

support::Map SerialTriggerBridge::pulse_trigger1(const support::Value& pulse_width_value) {
  std::int64_t width = support::py_int(pulse_width_value);
  if (width < MIN_PULSE_US || width > MAX_PULSE_US)
    throw ManualTriggerError("TRIG_IN_1 高电平脉宽必须在 1000～100000 µs 之间。");
  std::lock_guard lock(mutex_);
  if (!link_ || !link_->is_open()) throw ManualTriggerError("USB-TTL Trigger 适配器尚未连接。");
  std::string reply = exchange("TRIG1 " + std::to_string(width) + "\n", "OK TRIG1");
  // Reached only after the acknowledgement, so a failed exchange leaves the count unchanged.
  // Connecting again doesn't reset it.
  ++trigger_count_;
  return support::Map{{"port", port_},
                      {"pulse_width_us", width},
                      {"edge", "rising"},
                      {"count", trigger_count_},
                      {"reply", reply}};
}

// Needs mutex_ held and link_ set. Link errors, short writes and wrong replies all surface as
// ManualTriggerError; the link itself stays open.
std::string SerialTriggerBridge::exchange(const std::string& command, const std::string& expected) {
  std::size_t written = 0;
  std::string raw;
  try {
    written = link_->write(command);
    link_->flush();
    raw = link_->read_line();
  } catch (const std::exception& e) {
    throw ManualTriggerError(std::string("Trigger 适配器通信失败: ") + e.what());
  }
  if (written < command.size()) {
    throw ManualTriggerError(
        support::format("Trigger 适配器命令写入不完整 (%d/%d 字节)。", written, command.size()));
  }
  // ASCII with undecodable bytes replaced, then trimmed.
  std::string reply;
  // Works per byte, so a two-byte UTF-8 character becomes two replacement marks.
  for (unsigned char c : raw)
    reply += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xEF\xBF\xBD");
  reply.erase(0, reply.find_first_not_of(" \t\r\n\v\f"));
  auto end = reply.find_last_not_of(" \t\r\n\v\f");
  reply.erase(end == std::string::npos ? 0 : end + 1);
  // Only the start has to match: "OK TRIG1 1000" satisfies "OK TRIG1", and the full reply is
  // returned. An empty reply fails here too.
  if (reply.rfind(expected, 0) != 0) {
    throw ManualTriggerError("Trigger 适配器未确认命令，期望 " + expected + "，实际 " +
                             (reply.empty() ? std::string("<无响应>") : reply) + "。");
  }
  return reply;
}

}  // namespace dlpc900
