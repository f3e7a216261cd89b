#pragma once
// The accessory layer's vocabulary and the contract every accessory adapter meets.
//
// Up to three optional accessories (a camera, an external light source, a DAQ device) run beside
// the DMD. The application drives no accessory hardware itself: real devices come as adapters from
// installed plug-ins, and a built-in simulator stands in for each kind so that the coordination
// and the experiment flow can be exercised without hardware. Per-frame timing belongs to the
// hardware: an adapter receives the whole sync plan (and any waveform) when it is configured and
// carries it out from hardware triggers after arming; nothing paces it frame by frame.
//
// Plug-in libraries use this header's inline parts only, so the contract stays header-only.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/value.hpp"

namespace dlpc900::integrations {

enum class AdapterKind { CAMERA, LIGHT, DAQ };
enum class AdapterState { DISCONNECTED, CONNECTED, CONFIGURED, ARMED, RUNNING, ERROR };
enum class CoordinationState { IDLE, PREPARING, ARMED, RUNNING, STOPPING, ERROR };

// Declaration order: the order of statuses in every coordination result.
inline constexpr AdapterKind ADAPTER_KINDS[] = {AdapterKind::CAMERA, AdapterKind::LIGHT,
                                                AdapterKind::DAQ};

// The lower-case values that records store and operators see ("camera", "armed", "idle", ...).
std::string_view to_value(AdapterKind kind);
std::string_view to_value(AdapterState state);
std::string_view to_value(CoordinationState state);
// ValueError "unknown adapter kind: <text>" for any other text.
AdapterKind adapter_kind_from_value(std::string_view value);

// What one adapter operation leaves behind.
struct IntegrationStatus {
  std::string adapter_id;
  AdapterKind kind = AdapterKind::CAMERA;
  AdapterState state = AdapterState::DISCONNECTED;
  // True when no hardware is controlled.
  bool simulated = false;
  std::string message;
  support::Map details;

  bool operator==(const IntegrationStatus&) const = default;
};

// One run-time sample of one adapter. The application reads these detail keys when present:
// "last_trigger_edge" (text), "last_frame_index" (integer), "last_frame_path" (a camera frame's
// file), "last_frame_timestamp_ns" (integer) and, from DAQ adapters, "numeric_metrics" (a map of
// metric name to number).
struct IntegrationTelemetry {
  std::string adapter_id;
  AdapterKind kind = AdapterKind::CAMERA;
  bool simulated = false;
  // Host monotonic clock when sampled.
  std::int64_t monotonic_ns = 0;
  std::int64_t frame_count = 0;
  std::int64_t dropped_frame_count = 0;
  std::int64_t trigger_count = 0;
  std::int64_t sample_count = 0;
  // The output (for a light source, the light) is on.
  bool output_enabled = false;
  support::Map details;

  bool operator==(const IntegrationTelemetry&) const = default;
};

// The coordinator's answer to each operation.
struct CoordinationResult {
  CoordinationState state = CoordinationState::IDLE;
  // One per installed adapter, in the kind order camera, light, DAQ.
  std::vector<IntegrationStatus> statuses;
  // "<kind>.<step>" entries since the last preparation began, in the order they were done.
  std::vector<std::string> actions;

  bool operator==(const CoordinationResult&) const = default;
};

// The contract of one accessory adapter, built in or from a plug-in. Each operation blocks until
// done, returns the status afterwards and reports failure by raising an error whose text names
// the cause; the coordinator passes that text to the operator and into the session record.
//
// The configuration map that `configure` receives has, per kind: camera `exposure_us` (integer
// µs) and `trigger` ("External Line 1", "External Line 2" or "Software"); light
// `intensity_percent` (0..100) and `channel` ("Channel 1", "Channel 2" or "All"); DAQ
// `sample_rate_hz` and `trigger` ("PFI0", "PFI1" or "Software"); for every kind `hardware_timed`,
// `hardware_sync_plan` (the per-frame plan's dictionary form) and `hardware_sync_plan_sha256`; for
// the light and the DAQ, when a waveform is chosen, `advanced_waveform` (the compiled payload),
// which the adapter must preload while arming.
//
// Calls come from several threads (the accessory worker, the device worker, the GUI thread) but
// never overlap: the coordinator serialises them.
class IntegrationAdapter {
 public:
  virtual ~IntegrationAdapter() = default;

  virtual std::string adapter_id() const = 0;
  // The one slot the adapter serves.
  virtual AdapterKind kind() const = 0;
  // True only for an adapter that controls no hardware.
  virtual bool simulated() const = 0;
  virtual AdapterState state() const = 0;

  // Opens the device; afterwards CONNECTED.
  virtual IntegrationStatus connect() = 0;
  // Applies a configuration; allowed again while configured; afterwards CONFIGURED.
  virtual IntegrationStatus configure(const support::Map& config) = 0;
  // Preloads everything the run needs and waits for the start; afterwards ARMED.
  virtual IntegrationStatus arm() = 0;
  // Begins acquisition or output, which then follows hardware triggers; afterwards RUNNING.
  virtual IntegrationStatus start() = 0;
  // Callable in every state, also after a failure and on a device never connected; leaves it
  // ready to be configured and armed again.
  virtual IntegrationStatus stop() = 0;
  // Releases the device; afterwards DISCONNECTED.
  virtual IntegrationStatus disconnect() = 0;
  // The current status, without side effects.
  virtual IntegrationStatus status() = 0;
  // One sample; adapters that sample nothing keep this default, which offers no telemetry.
  virtual std::optional<IntegrationTelemetry> telemetry() { return std::nullopt; }
};

// The built-in stand-in for a real device: deterministic, controls nothing. `fail_on` names one
// operation ("connect", "configure", "arm", "start" or "stop") that always fails, for tests of the
// coordination; `disconnect` never fails.
class SimulatedIntegrationAdapter : public IntegrationAdapter {
 public:
  static constexpr std::string_view STATUS_MESSAGE = "SIMULATOR — 不控制真实硬件";

  SimulatedIntegrationAdapter(std::string adapter_id, AdapterKind kind, std::string fail_on = {});

  std::string adapter_id() const override { return adapter_id_; }
  AdapterKind kind() const override { return kind_; }
  bool simulated() const override { return true; }
  AdapterState state() const override { return state_; }

  IntegrationStatus connect() override;
  IntegrationStatus configure(const support::Map& config) override;
  IntegrationStatus arm() override;
  IntegrationStatus start() override;
  IntegrationStatus stop() override;
  IntegrationStatus disconnect() override;
  IntegrationStatus status() override;
  std::optional<IntegrationTelemetry> telemetry() override;

  // The names of the operations completed, in order.
  const std::vector<std::string>& actions() const { return actions_; }
  // The configuration last applied.
  const support::Map& config() const { return config_; }

 private:
  // Refuses from a state outside `allowed` (empty: every state is allowed), fails when injected,
  // records and moves to `next`.
  void run(std::string_view operation, std::initializer_list<AdapterState> allowed,
           AdapterState next, bool injectable = true);

  const std::string adapter_id_;
  const AdapterKind kind_;
  const std::string fail_on_;
  AdapterState state_ = AdapterState::DISCONNECTED;
  support::Map config_;
  std::vector<std::string> actions_;
};

}  // namespace dlpc900::integrations
