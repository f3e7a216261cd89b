/*
 * Maps the accessory enums to their text values and simulates an accessory as a small state
 * machine. Each operation of the simulator goes through `run`, which checks the current state, may
 * inject a failure, logs the operation and moves to the next state; the operation then returns a
 * fresh status. The normal order is connect, configure, arm, start, stop. Connect, stop and
 * disconnect are accepted from every state, which gives a way out of ERROR.
 */
#include "dlpc900/integrations/adapters.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/token_table.hpp"

namespace dlpc900::integrations {

namespace {

// Read in both directions, by `to_value` and by `adapter_kind_from_value`, so the texts must stay
// unique and a new kind needs a row here.
constexpr std::pair<AdapterKind, std::string_view> kKinds[] = {
    {AdapterKind::CAMERA, "camera"}, {AdapterKind::LIGHT, "light"}, {AdapterKind::DAQ, "daq"}};

constexpr std::pair<AdapterState, std::string_view> kAdapterStates[] = {
    {AdapterState::DISCONNECTED, "disconnected"}, {AdapterState::CONNECTED, "connected"},
    {AdapterState::CONFIGURED, "configured"},     {AdapterState::ARMED, "armed"},
    {AdapterState::RUNNING, "running"},           {AdapterState::ERROR, "error"}};

constexpr std::pair<CoordinationState, std::string_view> kCoordinationStates[] = {
    {CoordinationState::IDLE, "idle"},         {CoordinationState::PREPARING, "preparing"},
    {CoordinationState::ARMED, "armed"},       {CoordinationState::RUNNING, "running"},
    {CoordinationState::STOPPING, "stopping"}, {CoordinationState::ERROR, "error"}};

}  // namespace

std::string_view to_value(AdapterKind kind) { return support::enum_token(kind, kKinds); }
std::string_view to_value(AdapterState state) { return support::enum_token(state, kAdapterStates); }
std::string_view to_value(CoordinationState state) {
  return support::enum_token(state, kCoordinationStates);
}

AdapterKind adapter_kind_from_value(std::string_view value) {
  return support::enum_from_token(value, kKinds, "unknown adapter kind: ");
}

SimulatedIntegrationAdapter::SimulatedIntegrationAdapter(std::string adapter_id, AdapterKind kind,
                                                         std::string fail_on)
    : adapter_id_(std::move(adapter_id)), kind_(kind), fail_on_(std::move(fail_on)) {}

void SimulatedIntegrationAdapter::run(std::string_view operation,
                                      std::initializer_list<AdapterState> allowed,
                                      AdapterState next, bool injectable) {
  // A refusal leaves both the state and the action log as they were. Arming from CONNECTED, for
  // example, throws "<id>: arm not allowed from connected".
  if (allowed.size() != 0 && std::find(allowed.begin(), allowed.end(), state_) == allowed.end())
    throw RuntimeError(adapter_id_ + ": " + std::string(operation) + " not allowed from " +
                       std::string(to_value(state_)));
  // Comes after the state check, so an injected failure shows up only where the operation would
  // have been allowed. It leaves ERROR behind and adds nothing to `actions_`, which lists
  // completed operations alone.
  if (injectable && fail_on_ == operation) {
    state_ = AdapterState::ERROR;
    throw RuntimeError(adapter_id_ + " simulated failure during " + std::string(operation));
  }
  actions_.emplace_back(operation);
  state_ = next;
}

IntegrationStatus SimulatedIntegrationAdapter::connect() {
  run("connect", {}, AdapterState::CONNECTED);
  return status();
}

IntegrationStatus SimulatedIntegrationAdapter::configure(const support::Map& config) {
  run("configure", {AdapterState::CONNECTED, AdapterState::CONFIGURED}, AdapterState::CONFIGURED);
  // Stored only once `run` has succeeded, so a refused or failed configure keeps the previous map;
  // stored before `status()`, which returns it as details.
  config_ = config;
  return status();
}

IntegrationStatus SimulatedIntegrationAdapter::arm() {
  run("arm", {AdapterState::CONFIGURED}, AdapterState::ARMED);
  return status();
}

IntegrationStatus SimulatedIntegrationAdapter::start() {
  run("start", {AdapterState::ARMED}, AdapterState::RUNNING);
  return status();
}

// The target state is worked out from the current one before `run` changes it. RUNNING, ARMED and
// ERROR all lead to CONFIGURED, from where `arm` is allowed again without a new configure.
IntegrationStatus SimulatedIntegrationAdapter::stop() {
  // A device that was never connected has nothing to return to.
  run("stop", {},
      state_ == AdapterState::DISCONNECTED ? AdapterState::DISCONNECTED : AdapterState::CONFIGURED);
  return status();
}

IntegrationStatus SimulatedIntegrationAdapter::disconnect() {
  // The final false switches injection off, so this succeeds even when `fail_on_` is "disconnect".
  // The last configuration is kept and still appears in later statuses.
  run("disconnect", {}, AdapterState::DISCONNECTED, false);
  return status();
}

IntegrationStatus SimulatedIntegrationAdapter::status() {
  return {.adapter_id = adapter_id_,
          .kind = kind_,
          .state = state_,
          .simulated = true,
          .message = std::string(STATUS_MESSAGE),
          .details = config_};
}

std::optional<IntegrationTelemetry> SimulatedIntegrationAdapter::telemetry() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // A sample is returned in every state, not just while running. The frame, drop, trigger and
  // sample counters are not set and keep their default of 0, in line with "measured" being false.
  return IntegrationTelemetry{
      .adapter_id = adapter_id_,
      .kind = kind_,
      .simulated = true,
      .monotonic_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
      .output_enabled = state_ == AdapterState::RUNNING,
      .details = support::Map{{"source", "simulator"}, {"measured", false}, {"config", config_}}};
}

}  // namespace dlpc900::integrations
