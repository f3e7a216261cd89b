// HID access through hidapi's hidraw backend.
//
// hidraw differs from what the transport expects in three ways, all bridged here:
// - a device without numbered reports delivers input reports without the report-id byte, so the
//   reader puts the 0 back and pads every report to 65 bytes;
// - device paths are "/dev/hidrawN" and say nothing about the USB interface, so the instance id
//   is built from the interface number that hidapi reports ("...&MI_00\...");
// - there is no "is active" query: the reader thread marks the device inactive when a read fails,
//   which is what an unplugged device does at once.
//
// Lock order: none held together. Each lock below is a leaf.

#include <hidapi/hidapi.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "dlpc900/hid/hid_device.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::hid {

namespace {

// How long one blocking read waits before the reader looks at its stop flag again.
constexpr int READ_POLL_MS = 50;

std::string narrow(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void ensure_hidapi_initialised() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = hid_init(); });
  if (result != 0) throw HidError("hidapi initialisation failed: " + narrow(hid_error(nullptr)));
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(HidDeviceInfo info) : info_(std::move(info)) {}
  ~HidapiDevice() override { close(); }

  const HidDeviceInfo& info() const override { return info_; }

  void open() override {
    std::lock_guard lock(lifecycle_mutex_);
    if (handle_) return;
    ensure_hidapi_initialised();
    hid_device* handle = hid_open_path(info_.path.c_str());
    if (!handle) {
      int error = errno;
      throw HidError("Failed to open HID device " + info_.path + ": " + narrow(hid_error(nullptr)),
                     error);
    }
    handle_ = handle;
    stop_ = false;
    active_ = true;
    reader_ = std::thread([this] { read_loop(); });
  }

  void set_raw_data_handler(InputReportHandler handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

  void send_output_report(std::span<const std::uint8_t> report) override {
    hid_device* handle = handle_.load();
    if (!handle) throw HidError("HID device " + info_.path + " is not open");
    int written = hid_write(handle, report.data(), report.size());
    if (written < 0) {
      int error = errno;
      throw HidError("HID write to " + info_.path + " failed: " + narrow(hid_error(handle)), error);
    }
  }

  bool is_active() const override { return handle_.load() != nullptr && active_.load(); }

  void close() override {
    std::lock_guard lock(lifecycle_mutex_);
    hid_device* handle = handle_.load();
    if (!handle) return;
    stop_ = true;
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();  // closing from the handler: the loop ends after this report
      else
        reader_.join();
    }
    handle_ = nullptr;
    active_ = false;
    hid_close(handle);
  }

 private:
  void read_loop() {
    support::set_current_thread_name("dlpc900-hid-reader");
    std::array<std::uint8_t, REPORT_BYTES> buffer{};
    while (!stop_.load()) {
      hid_device* handle = handle_.load();
      int n = hid_read_timeout(handle, buffer.data(), buffer.size(), READ_POLL_MS);
      if (n < 0) {
        active_ = false;  // the device went away (or the fd broke): nothing more will arrive
        return;
      }
      if (n == 0) continue;
      // The board has no numbered reports: hidraw hands over the 64 data bytes without the id.
      auto report = input_report_from_hidraw(std::span(buffer.data(), static_cast<std::size_t>(n)));
      std::lock_guard lock(handler_mutex_);
      if (handler_ && !stop_.load()) handler_(report);
    }
  }

  const HidDeviceInfo info_;
  std::mutex lifecycle_mutex_;  // guards open/close and the reader thread object
  std::mutex handler_mutex_;    // guards handler_; held while the handler runs
  InputReportHandler handler_;
  std::atomic<hid_device*> handle_{nullptr};
  std::atomic<bool> stop_{false};
  std::atomic<bool> active_{false};
  std::thread reader_;
};

class HidapiProvider final : public HidProvider {
 public:
  std::vector<std::shared_ptr<HidDevice>> enumerate(std::uint16_t vendor_id,
                                                    std::uint16_t product_id) override {
    ensure_hidapi_initialised();
    std::vector<std::shared_ptr<HidDevice>> devices;
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    for (hid_device_info* it = list; it; it = it->next) {
      HidDeviceInfo info;
      info.path = it->path ? it->path : "";
      info.vendor_id = it->vendor_id;
      info.product_id = it->product_id;
      info.interface_number = it->interface_number;
      info.instance_id =
          make_instance_id(it->vendor_id, it->product_id, it->interface_number, info.path);
      info.manufacturer = narrow(it->manufacturer_string);
      info.product = narrow(it->product_string);
      info.serial_number = narrow(it->serial_number);
      devices.push_back(std::make_shared<HidapiDevice>(std::move(info)));
    }
    hid_free_enumeration(list);
    return devices;
  }
};

}  // namespace

std::shared_ptr<HidProvider> hidapi_provider() {
  static auto provider = std::make_shared<HidapiProvider>();
  return provider;
}

}  // namespace dlpc900::hid
