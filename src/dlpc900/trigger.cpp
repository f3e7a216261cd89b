/*
 * Converts trigger input and output settings to and from their byte payloads, and into key/value
 * maps. Delays travel as 16-bit values, low byte first, and switches as bit 0 of a byte. Encoders
 * range-check delays before building bytes; decoders check the exact length and the reserved bits
 * before reading values. Neither output conversion checks the order of the edges, so a caller that
 * needs it must also call validate_output_edge_order.
 */
#include "dlpc900/trigger.hpp"

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::format;

namespace {

// Both limits are themselves allowed. The message spells the range out as text, so it must change
// together with the constants.
void check_output_delay(std::int64_t delay_us, const char* edge) {
  if (delay_us < TRIGGER_OUT_DELAY_MIN_US || delay_us > TRIGGER_OUT_DELAY_MAX_US)
    throw ValueError(format("TRIG_OUT %s delay must be -20..20000 µs", edge));
}

// Appends two's complement, low byte first: -20 becomes 0xFFEC, stored as EC FF. The narrowing
// drops higher bits silently, so callers check the range first.
void put_i16(std::vector<std::uint8_t>& out, std::int64_t value) {
  const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Does no bounds check; the caller must have made sure that at + 1 is inside the payload. The cast
// to a signed type restores negatives: EC FF gives 0xFFEC, then -20.
std::int16_t get_i16(std::span<const std::uint8_t> p, size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)));
}

}  // namespace

support::Map TriggerInput1Config::to_dict() const {
  return {{"delay_us", delay_us}, {"falling_edge", falling_edge}};
}

support::Map TriggerInput2Config::to_dict() const {
  // The delay is a constant because this input's one-byte payload carries only the edge.
  return {{"delay_us", 0}, {"falling_edge", falling_edge}};
}

support::Map TriggerOutputConfig::to_dict() const {
  return {{"invert", invert},
          {"rising_delay_us", rising_delay_us},
          {"falling_delay_us", falling_delay_us}};
}

std::vector<std::uint8_t> encode_trigger_input_1(const TriggerInput1Config& config) {
  if (config.delay_us < TRIGGER_IN_DELAY_MIN_US || config.delay_us > TRIGGER_IN_DELAY_MAX_US)
    throw ValueError(
        "TRIG_IN_1 delay must be 0..65535 µs; the hardware-specific minimum must also be "
        "respected");
  // Lossless after the check above: 1000 is 0x03E8 and is sent as E8 03.
  const auto delay = static_cast<std::uint16_t>(config.delay_us);
  return {static_cast<std::uint8_t>(delay & 0xFF), static_cast<std::uint8_t>(delay >> 8),
          static_cast<std::uint8_t>(config.falling_edge ? 1 : 0)};
}

TriggerInput1Config decode_trigger_input_1(std::span<const std::uint8_t> payload) {
  if (payload.size() != 3)
    throw ValueError(
        format("TRIG_IN_1 payload must contain exactly 3 bytes, got %d", payload.size()));
  if (payload[2] & 0xFE) throw ValueError("TRIG_IN_1 reserved bits are non-zero");
  // Two unsigned bytes can only give 0..65535, so no range check follows.
  return {.delay_us = payload[0] | (payload[1] << 8), .falling_edge = (payload[2] & 1) != 0};
}

std::vector<std::uint8_t> encode_trigger_input_2(const TriggerInput2Config& config) {
  return {static_cast<std::uint8_t>(config.falling_edge ? 1 : 0)};
}

TriggerInput2Config decode_trigger_input_2(std::span<const std::uint8_t> payload) {
  if (payload.size() != 1)
    throw ValueError(
        format("TRIG_IN_2 payload must contain exactly 1 bytes, got %d", payload.size()));
  if (payload[0] & 0xFE) throw ValueError("TRIG_IN_2 reserved bits are non-zero");
  return {.falling_edge = (payload[0] & 1) != 0};
}

std::vector<std::uint8_t> encode_trigger_output(const TriggerOutputConfig& config) {
  check_output_delay(config.rising_delay_us, "rising");
  check_output_delay(config.falling_delay_us, "falling");
  // Byte 0 holds the invert flag, bytes 1-2 the rising delay and 3-4 the falling delay, the
  // offsets decode_trigger_output reads.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(config.invert ? 1 : 0)};
  put_i16(out, config.rising_delay_us);
  put_i16(out, config.falling_delay_us);
  return out;
}

TriggerOutputConfig decode_trigger_output(std::span<const std::uint8_t> payload) {
  if (payload.size() != 5)
    throw ValueError(
        format("TRIG_OUT payload must contain exactly 5 bytes, got %d", payload.size()));
  if (payload[0] & 0xFE) throw ValueError("TRIG_OUT reserved bits are non-zero");
  TriggerOutputConfig config{.invert = (payload[0] & 1) != 0,
                             .rising_delay_us = get_i16(payload, 1),
                             .falling_delay_us = get_i16(payload, 3)};
  // A read-back outside the writable range is as wrong as a bad write.
  check_output_delay(config.rising_delay_us, "rising");
  check_output_delay(config.falling_delay_us, "falling");
  return config;
}

void validate_output_edge_order(const TriggerOutputConfig& config, int channel) {
  if (channel != 1 && channel != 2) throw ValueError("Trigger output channel must be 1 or 2");
  const std::int64_t rising = config.rising_delay_us;
  const std::int64_t falling = config.falling_delay_us;
  // Both delays at zero pass on either channel; without this exit, channel 2's strict comparison
  // would reject them.
  if (rising == 0 && falling == 0) return;
  // Channel 2 needs a strict order; channel 1 accepts equal edges.
  const bool strict = channel == 2;
  bool ok;
  const char* relation;
  // Inversion swaps the required order: on channel 2, rising 10 with falling 5 passes only when
  // inverted.
  if (!config.invert) {
    ok = strict ? rising < falling : rising <= falling;
    relation = strict ? "rising < falling" : "rising <= falling";
  } else {
    ok = strict ? rising > falling : rising >= falling;
    relation = strict ? "rising > falling" : "rising >= falling";
  }
  if (!ok)
    throw ValueError(format("TRIG_OUT_%d edge order invalid; required %s", channel, relation));
}

}  // namespace dlpc900
