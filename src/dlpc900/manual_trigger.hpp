#pragma once
// Client of the USB-serial adapter that pulses the controller's TRIG_IN_1 input, so an operator
// can advance a running sequence by hand. Line protocol: "PING" -> "OK PING" at connect, and
// "TRIG1 <width_us>" -> "OK TRIG1" for one low-high-low pulse.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

DLPC900_ERROR_KIND(ManualTriggerError, RuntimeError);

struct SerialPortInfo {
  std::string device;
  std::string description;
  // "COM3 — USB Serial", or the device alone when there is no useful description.
  std::string label() const;
};

// Every serial port of the machine, ordered by the case-folded device name.
std::vector<SerialPortInfo> list_serial_trigger_ports();

// An open serial port.
class SerialPortLink {
 public:
  virtual ~SerialPortLink() = default;
  virtual bool is_open() const = 0;
  // Bytes written; raises on failure or when the write time-out passes.
  virtual std::size_t write(std::string_view data) = 0;
  virtual void flush() = 0;
  // Bytes up to and including a line feed, or whatever arrived before the read time-out.
  virtual std::string read_line() = 0;
  virtual void close() = 0;
};

// Opens a port with baud rate and the same read and write time-out (8N1, no flow control).
using SerialFactory = std::function<std::unique_ptr<SerialPortLink>(
    const std::string& port, int baudrate, double timeout_s)>;

// The platform's serial ports (termios).
std::unique_ptr<SerialPortLink> open_system_serial_port(const std::string& port, int baudrate,
                                                        double timeout_s);

class SerialTriggerBridge {
 public:
  static constexpr int MIN_PULSE_US = 1000;
  static constexpr int MAX_PULSE_US = 100000;

  explicit SerialTriggerBridge(SerialFactory serial_factory = open_system_serial_port,
                               double timeout_s = 0.8);
  ~SerialTriggerBridge();

  bool is_connected() const;
  std::string port() const;
  std::int64_t trigger_count() const;

  // Map: port, baudrate, reply.
  support::Map connect(const std::string& port, const support::Value& baudrate = 115200);
  // Map: port, disconnected.
  support::Map disconnect();
  // Map: port, pulse_width_us, edge, count, reply.
  support::Map pulse_trigger1(const support::Value& pulse_width_us);

 private:
  std::string exchange(const std::string& command, const std::string& expected);
  void close_link() noexcept;

  SerialFactory factory_;
  double timeout_s_;
  mutable std::recursive_mutex mutex_;  // guards every field below, held for a whole exchange
  std::unique_ptr<SerialPortLink> link_;
  std::string port_;
  int baudrate_ = 115200;
  std::int64_t trigger_count_ = 0;
};

// Device-queue shaped wrappers: the controller client comes first and is not used, so adapter
// traffic runs as a job of the device queue and never overlaps a controller command.
template <class Client>
support::Map connect_serial_trigger_bridge(Client&, SerialTriggerBridge& bridge,
                                           const std::string& port,
                                           const support::Value& baudrate = 115200) {
  return bridge.connect(port, baudrate);
}
template <class Client>
support::Map disconnect_serial_trigger_bridge(Client&, SerialTriggerBridge& bridge) {
  return bridge.disconnect();
}
template <class Client>
support::Map pulse_serial_trigger1(Client&, SerialTriggerBridge& bridge,
                                   const support::Value& pulse_width_us) {
  return bridge.pulse_trigger1(pulse_width_us);
}

}  // namespace dlpc900
