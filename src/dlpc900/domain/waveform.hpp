#pragma once
// Advanced waveforms: named pulse trains that a hardware-timed accessory (external light source,
// DAQ analog output, TTL gate) plays from a compiled payload. Pulse trains can be generated
// reproducibly from a seeded specification; waveforms are stored in the project, exchanged as AWF
// (JSON) and pulse-table CSV files, and fingerprinted so an adapter can tell which one it holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900::domain {

inline constexpr int MAX_WAVEFORM_PULSES = 10000;
inline constexpr std::int64_t MAX_SEGMENT_US = 16777215;  // 2**24 - 1
inline constexpr std::int64_t MAX_REPEAT_COUNT = 1000000;
inline constexpr std::int64_t MAX_WAVEFORM_FILE_BYTES = 5242880;  // 5 MiB
inline constexpr int MAX_PROJECT_WAVEFORMS = 256;
inline constexpr std::string_view AWF_FORMAT = "quorvel/advanced-waveform";
inline constexpr int AWF_VERSION = 1;

enum class WaveformTarget { EXTERNAL_LIGHT, DAQ_ANALOG, TTL_GATE };

// "external_light_percent", "daq_analog_percent" or "ttl_gate".
std::string_view waveform_target_value(WaveformTarget target);
// ValueError for any other text.
WaveformTarget waveform_target_from_value(std::string_view value);

// One pulse preceded by a baseline (level 0) interval.
struct WaveformPulse {
  std::int64_t delay_before_us = 0;
  std::int64_t width_us = 1;
  double amplitude_percent = 100.0;

  void validate() const;
  support::Value to_dict() const;
  static WaveformPulse from_dict(const support::Value& raw);
  bool operator==(const WaveformPulse&) const = default;
};

struct AdvancedWaveform {
  std::string waveform_id;
  std::string name;
  WaveformTarget target = WaveformTarget::EXTERNAL_LIGHT;
  std::vector<WaveformPulse> pulses;
  std::int64_t repeat_count = 1;
  support::Map generator;  // how the pulses were made

  void validate() const;
  // Sum of delays and widths of one pass.
  std::int64_t cycle_us() const;
  std::int64_t total_us() const { return cycle_us() * repeat_count; }

  support::Value to_dict() const;
  static AdvancedWaveform from_dict(const support::Value& raw);
  bool operator==(const AdvancedWaveform&) const = default;
};

// Settings of the seeded random pulse-train generator.
struct PulseTrainSpec {
  std::int64_t pulse_count = 10;
  double amplitude_percent = 100.0;
  std::int64_t initial_delay_us = 0;
  std::int64_t width_min_us = 1000;
  std::int64_t width_max_us = 1000;
  std::int64_t interval_min_us = 1000;
  std::int64_t interval_max_us = 1000;
  std::int64_t seed = 1;

  void validate() const;
  support::Value to_dict() const;
  bool operator==(const PulseTrainSpec&) const = default;
};

AdvancedWaveform generate_pulse_train(std::string waveform_id, std::string name,
                                      WaveformTarget target, const PulseTrainSpec& spec,
                                      std::int64_t repeat_count = 1);

// (time us, level %) corners of the step outline, starting at (0, 0.0).
std::vector<std::pair<std::int64_t, double>> waveform_step_points(const AdvancedWaveform& waveform);

// The self-contained mapping an accessory adapter loads.
support::Value compile_adapter_waveform(const AdvancedWaveform& waveform);
// SHA-256 (lower-case hex) of the canonical JSON of to_dict(), non-ASCII kept.
std::string waveform_fingerprint(const AdvancedWaveform& waveform);

void export_waveform_csv(const AdvancedWaveform& waveform, const std::filesystem::path& path);
AdvancedWaveform import_waveform_csv(const std::filesystem::path& path, std::string waveform_id,
                                     std::optional<std::string> name = std::nullopt,
                                     WaveformTarget target = WaveformTarget::EXTERNAL_LIGHT);

void export_waveform_awf(const AdvancedWaveform& waveform, const std::filesystem::path& path);
AdvancedWaveform import_waveform_awf(const std::filesystem::path& path);

// The project's list; identifiers must be unique.
support::Value waveforms_to_dict(const std::vector<AdvancedWaveform>& waveforms);
std::vector<AdvancedWaveform> waveforms_from_dict(const support::Value& raw);

}  // namespace dlpc900::domain
