#pragma once
// The platform's HID access as the transport sees it: enumerate interfaces by vendor and product
// id, open one, send 65-byte output reports, receive input reports in arrival order on a reader
// thread, ask whether the device is still there, close it.
//
// Every input report reaches the handler as exactly 65 bytes with the report id first, whatever
// the platform hands over; control interfaces are recognisable by "mi_00" in the instance id on
// every platform. Those guarantees live here so the transport never has to know which platform
// library is underneath.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"

namespace dlpc900::hid {

inline constexpr std::size_t REPORT_BYTES = 65;

// The HID library's own failure (open, send). Carries errno where the platform gives one.
class HidError : public OSError {
 public:
  using OSError::OSError;
  const char* type_name() const noexcept override { return "HIDError"; }
};

struct HidDeviceInfo {
  std::string path;         // what the platform opens, e.g. "/dev/hidraw3"
  std::string instance_id;  // "HID\VID_0451&PID_C900&MI_00\<path>": carries the interface number
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  int interface_number = -1;  // -1 when the platform does not know it
  std::string manufacturer;
  std::string product;
  std::string serial_number;
};

// One input report: 65 bytes, report id first.
using InputReportHandler = std::function<void(std::span<const std::uint8_t> report)>;

class HidDevice {
 public:
  virtual ~HidDevice() = default;

  virtual const HidDeviceInfo& info() const = 0;

  // Opens the interface and starts delivering input reports. Throws HidError.
  virtual void open() = 0;
  // The handler runs on the reader thread, one report at a time, in arrival order. Set it before
  // or after open; an empty handler drops reports.
  virtual void set_raw_data_handler(InputReportHandler handler) = 0;
  // Sends one output report of 65 bytes, report id first. Throws HidError.
  virtual void send_output_report(std::span<const std::uint8_t> report) = 0;
  // True while the device is open and has not gone away.
  virtual bool is_active() const = 0;
  // Stops the reader and releases the interface. When it returns, the handler is not running and
  // will not run again (unless close was called from the handler itself). Safe to call twice.
  virtual void close() = 0;
};

class HidProvider {
 public:
  virtual ~HidProvider() = default;
  // The interfaces of every matching device, in the platform's order.
  virtual std::vector<std::shared_ptr<HidDevice>> enumerate(std::uint16_t vendor_id,
                                                            std::uint16_t product_id) = 0;
};

// The real devices through hidapi (hidraw).
std::shared_ptr<HidProvider> hidapi_provider();

// With QUORVEL_VIRTUAL_DLPC900=1 in the environment: the process's virtual DLPC900; otherwise
// hidapi. Read on every call, so each new connection follows the environment.
std::shared_ptr<HidProvider> default_provider();

// An input report as hidraw delivers it for a device without numbered reports (the data bytes
// only) turned into the form every handler gets: report id 0 first, zero-padded to 65 bytes.
std::array<std::uint8_t, REPORT_BYTES> input_report_from_hidraw(std::span<const std::uint8_t> data);

// "HID\VID_0451&PID_C900&MI_00\<path>" (no MI part when the interface number is unknown).
std::string make_instance_id(std::uint16_t vendor_id, std::uint16_t product_id,
                             int interface_number, const std::string& path);

}  // namespace dlpc900::hid
