/*
 * Tests the serial trigger bridge against a pseudo terminal, so real port opening, reading and
 * writing take part without hardware. An emulator thread holds the master side, records the
 * command lines it gets and answers through a function chosen by the test, while the bridge opens
 * the slave side by path. A test therefore sees both ends: what the bridge returns or throws, and
 * what was actually sent.
 */
#include "dlpc900/manual_trigger.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace dlpc900 {
namespace {

// A trigger adapter on the master side of a pseudo terminal: it reads command lines and answers
// each through `reply` (an empty answer means staying silent).
class AdapterEmulator {
 public:
  explicit AdapterEmulator(std::function<std::string(const std::string&)> reply)
      : reply_(std::move(reply)) {
    char name[256];
    // The slave descriptor stays open for the emulator's lifetime. On Linux the master would
    // otherwise report a hang-up once the bridge disconnects, and one test reconnects.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    path_ = name;
    // Started last, because run uses the descriptors set just above.
    thread_ = std::thread([this] { run(); });
  }
  ~AdapterEmulator() {
    // Stop, then join, then close: the thread must have left poll and read before its descriptor
    // goes away.
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void run() {
    std::string line;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ even when no input arrives, which bounds the
      // wait in the destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      char c;
      if (::read(master_, &c, 1) != 1) continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      {
        // The line is recorded before the answer is sent, so once the bridge has its reply the
        // command is already visible in received(). The lock is released before replying.
        std::lock_guard lock(mutex_);
        received_.push_back(line);
      }
      std::string answer = reply_(line);
      if (!answer.empty()) (void)!::write(master_, answer.data(), answer.size());
      line.clear();
    }
  }

  std::function<std::string(const std::string&)> reply_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The longer PING answer and the CRLF endings check that the bridge accepts extra text after the
// expected words and strips the line ending.
std::string good_adapter(const std::string& line) {
  if (line == "PING") return "OK PING Pulsewick 1.0\r\n";
  if (line.rfind("TRIG1 ", 0) == 0) return "OK TRIG1\r\n";
  return "ERR\r\n";
}

TEST(SerialTriggerBridge, HandshakePulsesAndCountsOverARealPty) {
  AdapterEmulator adapter(good_adapter);
  SerialTriggerBridge bridge;
  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { bridge.pulse_trigger1(5000); }),
            "USB-TTL Trigger 适配器尚未连接。");

  // The spaces around the path must be trimmed, or the open would fail.
  auto connected = bridge.connect(" " + adapter.path() + " ");
  EXPECT_EQ(connected.at("reply").as_text(), "OK PING Pulsewick 1.0");
  EXPECT_EQ(connected.at("baudrate").as_int(), 115200);
  EXPECT_TRUE(bridge.is_connected());

  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { bridge.pulse_trigger1(999); }),
            "TRIG_IN_1 高电平脉宽必须在 1000～100000 µs 之间。");
  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { bridge.pulse_trigger1(100001); }),
            "TRIG_IN_1 高电平脉宽必须在 1000～100000 µs 之间。");
  // Both ends of the range are accepted: 1000 and 100000 pass where 999 and 100001 were refused.
  EXPECT_EQ(bridge.pulse_trigger1(1000).at("count").as_int(), 1);
  auto second = bridge.pulse_trigger1(100000);
  EXPECT_EQ(second.at("count").as_int(), 2);
  EXPECT_EQ(second.at("edge").as_text(), "rising");

  EXPECT_EQ(bridge.disconnect().at("port").as_text(), adapter.path());
  // Disconnecting twice is allowed; the second call has no port to report.
  EXPECT_EQ(bridge.disconnect().at("port").as_text(), "");
  bridge.connect(adapter.path());
  // The count goes on from 2 to 3 across the reconnect, and the width may be given as text.
  EXPECT_EQ(bridge.pulse_trigger1(support::Value("5000")).at("count").as_int(), 3);
  // The refused pulses are absent, so the connection and range checks come before anything is
  // written.
  EXPECT_EQ(adapter.received(),
            (std::vector<std::string>{"PING", "TRIG1 1000", "TRIG1 100000", "PING", "TRIG1 5000"}));
}

TEST(SerialTriggerBridge, SilentAndRefusingAdapters) {
  AdapterEmulator silent([](const std::string&) { return std::string(); });
  // A short time-out keeps the silent case quick; the answering adapter gets the usual one, so a
  // loaded machine does not turn its prompt answer into silence.
  SerialTriggerBridge impatient(open_system_serial_port, 0.05);
  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { impatient.connect(silent.path()); }),
            "Trigger 适配器未确认命令，期望 OK PING，实际 <无响应>。");
  EXPECT_FALSE(impatient.is_connected());
  EXPECT_EQ(impatient.port(), "");

  AdapterEmulator refusing(
      [](const std::string& line) { return line == "PING" ? std::string("OK PING\n") : "ERR\n"; });
  SerialTriggerBridge bridge;
  bridge.connect(refusing.path());
  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { bridge.pulse_trigger1(5000); }),
            "Trigger 适配器未确认命令，期望 OK TRIG1，实际 ERR。");
  // A refused pulse keeps the port open but is not counted; only confirmed pulses are.
  EXPECT_TRUE(bridge.is_connected());
  EXPECT_EQ(bridge.trigger_count(), 0);

  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { bridge.connect("   "); }),
            "请选择 USB-TTL Trigger 适配器串口。");
  EXPECT_EQ(testing::error_text<ManualTriggerError>([&] { bridge.connect("x", 0); }),
            "串口波特率必须大于 0。");
  std::string missing =
      testing::error_text<ManualTriggerError>([&] { bridge.connect("/dev/quorvel-no-such-port"); });
  // Only the start of the message is compared, since the rest is the system's own reason.
  EXPECT_EQ(missing.rfind("无法打开 Trigger 适配器串口 /dev/quorvel-no-such-port: ", 0), 0u)
      << missing;
  // The bridge was connected to the refusing adapter before, so the failed connects have left it
  // without that link.
  EXPECT_FALSE(bridge.is_connected());
}

TEST(SerialTriggerBridge, PortLabels) {
  EXPECT_EQ((SerialPortInfo{"COM3", "USB Serial"}).label(), "COM3 — USB Serial");
  // A missing description, empty or "n/a", leaves the device name alone without a dash.
  EXPECT_EQ((SerialPortInfo{"COM3", "n/a"}).label(), "COM3");
  EXPECT_EQ((SerialPortInfo{"COM3", ""}).label(), "COM3");
}

}  // namespace
}  // namespace dlpc900
