// The HID reply stream: input reports as hidraw delivers them, reassembled into replies by their
// sequence and length fields, then taken apart by the reply decoders.

#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/hid/hid_device.hpp"
#include "dlpc900/transport.hpp"
#include "dlpc900/trigger.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  HIDResponseAssembler assembler(data[0]);
  std::size_t at = 1;
  while (at < size && !assembler.finished()) {
    // Each report's length comes from the stream itself, as hidraw hands over what it read.
    const std::size_t want = std::min<std::size_t>(data[at] % 70, size - at - 1);
    ++at;
    const auto report = hid::input_report_from_hidraw({data + at, want});
    at += want;
    std::optional<Bytes> reply;
    try {
      reply = assembler.add_report(report);
    } catch (const Error&) {
      return 0;
    }
    if (!reply) continue;
    try {
      const Bytes payload = extract_response_payload(*reply, 0x0100);
      decode_trigger_input_1(payload);
      decode_trigger_input_2(payload);
      decode_trigger_output(payload);
      if (!payload.empty()) {
        decode_hardware_status(payload[0]);
        decode_system_status(payload[0]);
        decode_main_status(payload[0]);
      }
    } catch (const Error&) {
    }
  }
  return 0;
}
