#pragma once
// Drives up to three accessory adapters, one per kind, through one run: prepares the enabled ones
// (connect, configure, arm), starts them, and stops them with the light source first. When a
// preparation or a start fails, every installed adapter is stopped again, light first, so no
// external light stays on after a failure. Knows nothing of Qt or of the DMD.
//
// Three threads call it: the accessory worker (prepare, start, stop, telemetry), the device worker
// (the automatic start just before DMD Start) and the GUI thread (state reads, snapshots, adapter
// installation). One reentrant lock serialises every operation and is held across each adapter
// call, so adapter calls never overlap.
//
// An adapter call may take long or never return, and it holds that lock all the while. So the
// GUI thread never waits for it: every operation, when it ends, publishes a settled copy of the
// state, statuses and action log, which `state()` and `snapshot()` read; `set_adapter` gives up
// at once when an operation runs. Readers therefore see the outcome of the last finished
// operation, never PREPARING or STOPPING.
//
// Lock order: `lock_`, then `settled_mutex_`; nothing is taken while holding the latter.
//
// Jobs that outlive their page (a worker left behind by a bounded shutdown) must hold the
// coordinator through a shared_ptr.

#include <array>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/integrations/adapters.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::integrations {

// One configuration map per kind to prepare.
using AdapterConfigs = std::map<AdapterKind, support::Map>;

class ExperimentCoordinator {
 public:
  static constexpr AdapterKind PREPARE_ORDER[] = {AdapterKind::DAQ, AdapterKind::CAMERA,
                                                  AdapterKind::LIGHT};
  static constexpr AdapterKind START_ORDER[] = {AdapterKind::DAQ, AdapterKind::CAMERA,
                                                AdapterKind::LIGHT};
  // Also the order of the rollback.
  static constexpr AdapterKind STOP_ORDER[] = {AdapterKind::LIGHT, AdapterKind::CAMERA,
                                               AdapterKind::DAQ};

  // Refusal of `set_adapter` while a run is being prepared, armed, running or stopping, or while
  // any operation holds the lock.
  static constexpr std::string_view ADAPTER_BUSY = "协同运行期间不能替换外设适配器";

  ExperimentCoordinator() = default;
  ExperimentCoordinator(const ExperimentCoordinator&) = delete;
  ExperimentCoordinator& operator=(const ExperimentCoordinator&) = delete;

  // The state after the last finished operation; never waits for a running one.
  CoordinationState state() const;
  // State, statuses of every installed adapter (enabled or not) and the action log, as the last
  // finished operation left them; never waits and calls no adapter.
  CoordinationResult snapshot() const;
  // The intensity the light was prepared with, while the last finished operation left it armed or
  // running (a start can light it at that level, whatever the page shows now); nothing
  // otherwise. Never waits and calls no adapter.
  std::optional<double> armed_light_percent() const;

  // Installs, replaces or (with null) removes the slot's adapter; removal also drops the kind from
  // the enabled kinds. A replaced adapter is neither stopped nor disconnected. RuntimeError
  // ADAPTER_BUSY while an operation runs or in PREPARING, ARMED, RUNNING or STOPPING; ValueError
  // "适配器类型与注册槽位不匹配" for an adapter of another kind.
  void set_adapter(AdapterKind kind, std::shared_ptr<IntegrationAdapter> adapter);

  // Connects (when disconnected), configures and arms every kind `configs` names, in
  // PREPARE_ORDER, one kind after the other; those kinds become the enabled ones before any
  // adapter call. Only from IDLE or ERROR ("不能从 <state> 状态准备外设"). An empty slot fails
  // with "未配置 <kind> 适配器". On any failure: ERROR, rollback, and the same error again.
  CoordinationResult prepare(const AdapterConfigs& configs);
  // Starts every enabled adapter in START_ORDER; only from ARMED ("外设必须先完成准备并进入
  // ARMED"). On any failure: ERROR, rollback, and the same error again.
  CoordinationResult start();
  // Accepted in every state: stops (and optionally disconnects) every enabled kind that has an
  // adapter, in STOP_ORDER, going on past failures, then forgets the enabled kinds. Failures end
  // in ERROR with a RuntimeError "<kind>: <text>" per failure, joined by "; ".
  CoordinationResult stop(bool disconnect = false);
  // One sample from every enabled adapter that offers telemetry, in kind order; an adapter's error
  // ends the whole call.
  std::vector<IntegrationTelemetry> telemetry();

 private:
  IntegrationAdapter& require_adapter_locked(AdapterKind kind) const;
  void log_locked(AdapterKind kind, std::string_view step);
  // Inside a handler of a failed prepare or start: ERROR, rollback, publication, and the error
  // raised again.
  [[noreturn]] void fail_locked();
  // Stops every installed adapter, light first; never raises.
  void rollback_locked() noexcept;
  // The current state, statuses and log. A status() that raises leaves its adapter out and, with
  // `failure`, is handed back there (the first one).
  CoordinationResult collect_locked(std::exception_ptr* failure) const;
  // Publishes the settled copy and returns it as the operation's result; raises what a status()
  // raised, after publishing.
  CoordinationResult settle_locked();
  // Publishes the settled copy where nothing may raise (after a failure, after set_adapter).
  void publish_locked() noexcept;
  // The prepared light level while the light is armed or running.
  std::optional<double> light_in_force_locked() const;

  // Guards the slots, the enabled kinds, the prepared light level, the state and the action log,
  // and is held across every adapter call. Reentrant so that an adapter calling back on its own
  // thread cannot deadlock.
  mutable std::recursive_mutex lock_;
  std::array<std::shared_ptr<IntegrationAdapter>, 3> slots_;
  std::array<bool, 3> enabled_{};
  CoordinationState state_ = CoordinationState::IDLE;
  std::vector<std::string> actions_;
  // The light's intensity in the last preparation's configuration.
  double light_percent_ = 0.0;

  // Guards `settled_` and `settled_light_percent_` only (a leaf lock).
  mutable std::mutex settled_mutex_;
  CoordinationResult settled_;
  std::optional<double> settled_light_percent_;
};

}  // namespace dlpc900::integrations
