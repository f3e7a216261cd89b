// An interlock plug-in with one real and one simulated adapter; the door is always closed.
#include <QObject>
#include <QtPlugin>
#include <chrono>

#include "dlpc900/safety_supervisor.hpp"

namespace {

using dlpc900::SafetyInterlockStatus;

// Remembers no watchdog state. The armed flag in a status follows from the call that produced it:
// arming and feeding report true, reading and disarming report false.
class DoorAdapter final : public dlpc900::SafetyInterlockAdapter {
 public:
  DoorAdapter(std::string id, bool simulated) : id_(std::move(id)), simulated_(simulated) {}
  std::string adapter_id() const override { return id_; }
  std::string label() const override { return "Door " + id_; }
  bool simulated() const override { return simulated_; }
  void connect() override {}
  SafetyInterlockStatus read_status() override { return sample(false); }
  // The timeout is ignored, so the watchdog here does not expire however long feeding is delayed.
  SafetyInterlockStatus arm_watchdog(std::int64_t) override { return sample(true); }
  SafetyInterlockStatus feed_watchdog() override { return sample(true); }
  SafetyInterlockStatus disarm_watchdog() override { return sample(false); }
  void disconnect() override {}

 private:
  SafetyInterlockStatus sample(bool armed) const {
    SafetyInterlockStatus status;
    status.adapter_id = id_;
    // The steady clock does not jump when the wall clock is set, so differences between stamps are
    // real elapsed time. Its epoch is arbitrary, so compare a stamp only with other readings of
    // the same clock.
    status.monotonic_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    // The chained assignment sets all three health flags to true, so only the armed flag and the
    // time vary between the samples of one adapter.
    status.door_closed = status.emergency_stop_clear = status.watchdog_healthy = true;
    status.watchdog_armed = armed;
    status.simulated = simulated_;
    return status;
  }
  std::string id_;
  bool simulated_;
};

}  // namespace

class GoodSafetyPlugin : public QObject, public dlpc900::SafetyInterlockPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.SafetyInterlockPlugin/1" FILE "safety_a_good.json")
  Q_INTERFACES(dlpc900::SafetyInterlockPlugin)

 public:
  std::vector<dlpc900::SafetyAdapterDescriptor> descriptors() override {
    // Whether an adapter is simulated is stated twice, in the descriptor and in the constructor
    // argument, and the two must agree. The real entry leaves the descriptor flag at its default.
    return {
        {.key = "door.real",
         .label = "Door controller",
         .factory = [] { return std::make_shared<DoorAdapter>("door-1", false); },
         .vendor = "Test"},
        {.key = "door.sim",
         .label = "door simulator",
         .factory = [] { return std::make_shared<DoorAdapter>("door-sim", true); },
         .simulated = true},
    };
  }
};

#include "safety_a_good.moc"
