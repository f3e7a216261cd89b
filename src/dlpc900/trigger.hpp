#pragma once
// Settings of the controller's trigger inputs (TRIG_IN_1, TRIG_IN_2) and outputs (TRIG_OUT_1,
// TRIG_OUT_2): their payload codecs and the output edge-order rule. No USB here; the command set
// sends the payloads behind its acceptance gate.

#include <cstdint>
#include <span>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900 {

inline constexpr std::uint16_t CMD_TRIGGER_OUT_1 = 0x1A1D;
inline constexpr std::uint16_t CMD_TRIGGER_OUT_2 = 0x1A1E;
inline constexpr std::uint16_t CMD_TRIGGER_IN_1 = 0x1A35;
inline constexpr std::uint16_t CMD_TRIGGER_IN_2 = 0x1A36;
inline constexpr int TRIGGER_OUT_DELAY_MIN_US = -20;
inline constexpr int TRIGGER_OUT_DELAY_MAX_US = 20000;
// What the TRIG_IN_1 payload can carry; the hardware minimum depends on the block load and is
// enforced by the callers.
inline constexpr int TRIGGER_IN_DELAY_MIN_US = 0;
inline constexpr int TRIGGER_IN_DELAY_MAX_US = 65535;
// Least TRIG_IN_1 delay with all 15 DMD blocks active, and the default delay.
inline constexpr int DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US = 105;

// The records are plain values and are not validated on creation; the encoders check them.

struct TriggerInput1Config {
  std::int64_t delay_us = DLP6500_ALL_BLOCKS_TRIGGER_IN_MIN_US;
  bool falling_edge = false;

  bool operator==(const TriggerInput1Config&) const = default;
  // The mapping a controller read reports: "delay_us", "falling_edge".
  support::Map to_dict() const;
};

struct TriggerInput2Config {
  bool falling_edge = false;

  bool operator==(const TriggerInput2Config&) const = default;
  // The mapping a controller read reports: "delay_us" (always 0; TRIG_IN_2 has no delay),
  // "falling_edge".
  support::Map to_dict() const;
};

struct TriggerOutputConfig {
  bool invert = false;
  std::int64_t rising_delay_us = 0;
  std::int64_t falling_delay_us = 0;

  bool operator==(const TriggerOutputConfig&) const = default;
  // The mapping a controller read reports: "invert", "rising_delay_us", "falling_delay_us".
  support::Map to_dict() const;
};

// Each codec throws ValueError on bad input. Decoders demand the exact payload length.
std::vector<std::uint8_t> encode_trigger_input_1(const TriggerInput1Config& config);
TriggerInput1Config decode_trigger_input_1(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_trigger_input_2(const TriggerInput2Config& config);
TriggerInput2Config decode_trigger_input_2(std::span<const std::uint8_t> payload);
// Checks both delays but not the edge order (validate_output_edge_order).
std::vector<std::uint8_t> encode_trigger_output(const TriggerOutputConfig& config);
TriggerOutputConfig decode_trigger_output(std::span<const std::uint8_t> payload);

// The order the two output edges must keep on `channel` (1 or 2); both delays 0 always pass.
void validate_output_edge_order(const TriggerOutputConfig& config, int channel);

}  // namespace dlpc900
