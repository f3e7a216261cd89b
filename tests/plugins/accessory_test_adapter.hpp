/*
 * Models an accessory as a single state field. Each transition call goes through go(), which
 * stores the target state and returns the snapshot that status() builds, so the caller sees the
 * new state at once. No call looks at the current state, so every order of calls is accepted, even
 * start() straight after construction.
 */
#pragma once
// A real (not simulated) accessory adapter for the test plug-ins: it walks the states and
// controls nothing. Inline only, as plug-ins link nothing of the core.
#include <string>
#include <utility>

#include "dlpc900/integrations/adapters.hpp"

namespace quorvel_test {

class PluginAdapter final : public dlpc900::integrations::IntegrationAdapter {
 public:
  using AdapterKind = dlpc900::integrations::AdapterKind;
  using AdapterState = dlpc900::integrations::AdapterState;
  using IntegrationStatus = dlpc900::integrations::IntegrationStatus;

  PluginAdapter(std::string id, AdapterKind kind) : id_(std::move(id)), kind_(kind) {}

  std::string adapter_id() const override { return id_; }
  AdapterKind kind() const override { return kind_; }
  bool simulated() const override { return false; }
  AdapterState state() const override { return state_; }
  IntegrationStatus connect() override { return go(AdapterState::CONNECTED); }
  IntegrationStatus configure(const dlpc900::support::Map&) override {
    return go(AdapterState::CONFIGURED);
  }
  IntegrationStatus arm() override { return go(AdapterState::ARMED); }
  IntegrationStatus start() override { return go(AdapterState::RUNNING); }
  // Lands in CONFIGURED, not CONNECTED, so a stopped adapter reports the same state as one that
  // was just configured.
  IntegrationStatus stop() override { return go(AdapterState::CONFIGURED); }
  IntegrationStatus disconnect() override { return go(AdapterState::DISCONNECTED); }
  IntegrationStatus status() override {
    // Only these three fields are filled in; the others keep the defaults of IntegrationStatus.
    IntegrationStatus out;
    out.adapter_id = id_;
    out.kind = kind_;
    out.state = state_;
    return out;
  }

 private:
  IntegrationStatus go(AdapterState next) {
    state_ = next;
    return status();
  }

  std::string id_;
  AdapterKind kind_;
  AdapterState state_ = AdapterState::DISCONNECTED;
};

}  // namespace quorvel_test
