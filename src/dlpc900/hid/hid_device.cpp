/*
 * Holds the platform-neutral half of the HID layer: composing instance ids, putting the report-id
 * byte back in front of hidraw data, and picking the provider from the environment.
 */
#include "dlpc900/hid/hid_device.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::hid {

std::string make_instance_id(std::uint16_t vendor_id, std::uint16_t product_id,
                             int interface_number, const std::string& path) {
  std::string id = support::format("HID\\VID_%04X&PID_%04X", vendor_id, product_id);
  if (interface_number >= 0) id += support::format("&MI_%02d", interface_number);
  return id + "\\" + path;
}

std::array<std::uint8_t, REPORT_BYTES> input_report_from_hidraw(
    std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, REPORT_BYTES> report{};
  // Anything past 64 data bytes is dropped; a full 64 land at indexes 1 to 64, while index 0 stays
  // 0.
  std::size_t count = std::min(data.size(), REPORT_BYTES - 1);
  std::copy_n(data.begin(), count, report.begin() + 1);
  return report;
}

std::shared_ptr<HidProvider> default_provider() {
  const char* value = std::getenv("QUORVEL_VIRTUAL_DLPC900");
  if (value && std::string_view(value) == "1") return VirtualDlpc900::shared_instance();
  return hidapi_provider();
}

}  // namespace dlpc900::hid
