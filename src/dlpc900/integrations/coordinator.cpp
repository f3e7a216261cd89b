/*
 * Sequences the accessory adapters through prepare, start and stop under one lock, and copies the
 * outcome into a separately locked snapshot for readers that must not wait. Prepare and start walk
 * a fixed order of kinds and hand an adapter's exception to fail_locked, which rolls back and
 * rethrows; stop collects failures and reports them together. The enabled flags set by prepare
 * decide which adapters start, stop and telemetry touch, while the rollback covers every filled
 * slot.
 */
#include "dlpc900/integrations/coordinator.hpp"

#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/plugins.hpp"

namespace dlpc900::integrations {

namespace {

const support::Logger& logger() { return support::get_logger("dlpc900.integrations"); }

// The enumerator's number is the index into slots_ and enabled_, so the kinds must be numbered 0
// to 2 to fit those three-element arrays.
std::size_t slot_of(AdapterKind kind) { return static_cast<std::size_t>(kind); }

// A run is being prepared, is armed or running, or is being stopped: its adapters stay.
bool locks_slots(CoordinationState state) {
  // ERROR is left out, so an adapter can be exchanged after a failed run without a stop first.
  return state == CoordinationState::PREPARING || state == CoordinationState::ARMED ||
         state == CoordinationState::RUNNING || state == CoordinationState::STOPPING;
}

}  // namespace

CoordinationState ExperimentCoordinator::state() const {
  std::lock_guard settled(settled_mutex_);
  return settled_.state;
}

CoordinationResult ExperimentCoordinator::snapshot() const {
  std::lock_guard settled(settled_mutex_);
  return settled_;
}

std::optional<double> ExperimentCoordinator::armed_light_percent() const {
  std::lock_guard settled(settled_mutex_);
  return settled_light_percent_;
}

void ExperimentCoordinator::set_adapter(AdapterKind kind,
                                        std::shared_ptr<IntegrationAdapter> adapter) {
  // Called on the GUI thread: an operation that holds the lock may be stuck in an adapter call.
  std::unique_lock lock(lock_, std::try_to_lock);
  // The lock is reentrant, so a call from inside an adapter call on the same thread passes
  // try_to_lock; the state check is what refuses it then, for instance during PREPARING.
  if (!lock.owns_lock() || locks_slots(state_)) throw RuntimeError(std::string(ADAPTER_BUSY));
  if (!adapter) {
    slots_[slot_of(kind)].reset();
    enabled_[slot_of(kind)] = false;
  } else {
    // Checked before the slot is touched, so a refused adapter leaves the installed one in place.
    if (adapter->kind() != kind) throw ValueError("适配器类型与注册槽位不匹配");
    slots_[slot_of(kind)] = std::move(adapter);
  }
  publish_locked();
}

CoordinationResult ExperimentCoordinator::prepare(const AdapterConfigs& configs) {
  std::lock_guard lock(lock_);
  if (state_ != CoordinationState::IDLE && state_ != CoordinationState::ERROR)
    throw RuntimeError("不能从 " + std::string(to_value(state_)) + " 状态准备外设");
  state_ = CoordinationState::PREPARING;
  // The log covers one run: start, stop and rollback append to it until the next preparation.
  actions_.clear();
  // Enabled before any adapter call, so that after a failure a later stop still covers them.
  for (AdapterKind kind : ADAPTER_KINDS) enabled_[slot_of(kind)] = configs.contains(kind);
  // A light configuration that does not say its level is counted at full.
  light_percent_ = 100.0;
  if (const auto light = configs.find(AdapterKind::LIGHT); light != configs.end())
    if (const support::Value* percent = light->second.find("intensity_percent");
        percent != nullptr && percent->is_number())
      light_percent_ = percent->as_double();
  try {
    for (AdapterKind kind : PREPARE_ORDER) {
      const auto config = configs.find(kind);
      if (config == configs.end()) continue;
      IntegrationAdapter& adapter = require_adapter_locked(kind);
      // An adapter left connected by a stop without disconnect is reused: it is configured and
      // armed again, and the log then has no connect entry.
      if (adapter.state() == AdapterState::DISCONNECTED) {
        adapter.connect();
        // Logged after the call returns, so the last entry before a rollback names the last step
        // that succeeded.
        log_locked(kind, "connect");
      }
      adapter.configure(config->second);
      log_locked(kind, "configure");
      adapter.arm();
      log_locked(kind, "arm");
    }
  } catch (...) {
    fail_locked();
  }
  // Set before settling, because the published result and light_in_force_locked both read state_.
  state_ = CoordinationState::ARMED;
  return settle_locked();
}

CoordinationResult ExperimentCoordinator::start() {
  std::lock_guard lock(lock_);
  if (state_ != CoordinationState::ARMED) throw RuntimeError("外设必须先完成准备并进入 ARMED");
  try {
    // The light comes last, so an enabled DAQ and camera have already been started when it may
    // turn on.
    for (AdapterKind kind : START_ORDER) {
      if (!enabled_[slot_of(kind)]) continue;
      require_adapter_locked(kind).start();
      log_locked(kind, "start");
    }
  } catch (...) {
    fail_locked();
  }
  state_ = CoordinationState::RUNNING;
  return settle_locked();
}

CoordinationResult ExperimentCoordinator::stop(bool disconnect) {
  std::lock_guard lock(lock_);
  state_ = CoordinationState::STOPPING;
  std::vector<std::string> failures;
  for (AdapterKind kind : STOP_ORDER) {
    const std::shared_ptr<IntegrationAdapter>& adapter = slots_[slot_of(kind)];
    if (!enabled_[slot_of(kind)] || !adapter) continue;
    // Both calls share one try: a failed stop skips this adapter's disconnect, but the loop goes
    // on to the next kind.
    try {
      adapter->stop();
      log_locked(kind, "stop");
      if (disconnect) {
        adapter->disconnect();
        log_locked(kind, "disconnect");
      }
    } catch (...) {
      failures.push_back(std::string(to_value(kind)) + ": " +
                         support::error_text(std::current_exception()));
    }
  }
  // Forgotten also after failures: a second stop must not retry a device that refused.
  enabled_.fill(false);
  if (!failures.empty()) {
    state_ = CoordinationState::ERROR;
    // publish_locked rather than settle_locked, so that a throwing status() cannot displace the
    // collected stop failures.
    publish_locked();
    std::string text;
    for (const std::string& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    throw RuntimeError(text);
  }
  state_ = CoordinationState::IDLE;
  return settle_locked();
}

std::vector<IntegrationTelemetry> ExperimentCoordinator::telemetry() {
  std::lock_guard lock(lock_);
  std::vector<IntegrationTelemetry> samples;
  for (AdapterKind kind : ADAPTER_KINDS) {
    const std::shared_ptr<IntegrationAdapter>& adapter = slots_[slot_of(kind)];
    if (!enabled_[slot_of(kind)] || !adapter) continue;
    // An adapter without a sample adds nothing, so a position in the result does not tell the
    // kind.
    if (std::optional<IntegrationTelemetry> sample = adapter->telemetry())
      samples.push_back(std::move(*sample));
  }
  return samples;
}

IntegrationAdapter& ExperimentCoordinator::require_adapter_locked(AdapterKind kind) const {
  const std::shared_ptr<IntegrationAdapter>& adapter = slots_[slot_of(kind)];
  if (!adapter) throw RuntimeError("未配置 " + std::string(to_value(kind)) + " 适配器");
  return *adapter;
}

void ExperimentCoordinator::log_locked(AdapterKind kind, std::string_view step) {
  actions_.push_back(std::string(to_value(kind)) + "." + std::string(step));
}

void ExperimentCoordinator::fail_locked() {
  state_ = CoordinationState::ERROR;
  // The rollback must come before the publication, which copies the rollback's log entries and the
  // statuses after the stops.
  rollback_locked();
  publish_locked();
  // A bare throw re-raises the exception that the calling catch block is handling; with none in
  // flight it would end the program.
  throw;
}

void ExperimentCoordinator::rollback_locked() noexcept {
  // Every installed adapter, enabled or not and reached or not: no light may stay on.
  for (AdapterKind kind : STOP_ORDER) {
    const std::shared_ptr<IntegrationAdapter>& adapter = slots_[slot_of(kind)];
    if (!adapter) continue;
    // One handler per adapter, so a light that refuses to stop does not leave the camera and the
    // DAQ running.
    try {
      adapter->stop();
      log_locked(kind, "rollback_stop");
    } catch (...) {
      logger().warning("Accessory rollback stop failed for %s: %s", to_value(kind),
                       support::error_text(std::current_exception()));
      log_locked(kind, "rollback_failed");
    }
  }
}

CoordinationResult ExperimentCoordinator::collect_locked(std::exception_ptr* failure) const {
  CoordinationResult result{.state = state_, .actions = actions_};
  for (AdapterKind kind : ADAPTER_KINDS) {
    const std::shared_ptr<IntegrationAdapter>& adapter = slots_[slot_of(kind)];
    if (!adapter) continue;
    try {
      result.statuses.push_back(adapter->status());
    } catch (...) {
      // The loop goes on after an exception, so the remaining adapters are still reported.
      if (failure != nullptr && !*failure) *failure = std::current_exception();
    }
  }
  return result;
}

std::optional<double> ExperimentCoordinator::light_in_force_locked() const {
  // After a preparation at 35 percent this yields 35 while ARMED or RUNNING; once a stop or a
  // failure changes the state it yields nothing.
  const bool live = state_ == CoordinationState::ARMED || state_ == CoordinationState::RUNNING;
  if (!live || !enabled_[slot_of(AdapterKind::LIGHT)]) return std::nullopt;
  return light_percent_;
}

CoordinationResult ExperimentCoordinator::settle_locked() {
  std::exception_ptr failure;
  // Collected before settled_mutex_ is taken: status() is an adapter call that may block, and
  // readers must not wait for one.
  CoordinationResult result = collect_locked(&failure);
  {
    std::lock_guard settled(settled_mutex_);
    settled_ = result;
    settled_light_percent_ = light_in_force_locked();
  }
  if (failure) std::rethrow_exception(failure);
  return result;
}

void ExperimentCoordinator::publish_locked() noexcept {
  try {
    CoordinationResult result = collect_locked(nullptr);
    std::lock_guard settled(settled_mutex_);
    settled_ = std::move(result);
    settled_light_percent_ = light_in_force_locked();
  } catch (...) {
    // Out of memory at worst; the previous copy stays.
  }
}

}  // namespace dlpc900::integrations
