// An interlock controller for tests of the safety page and the window: a real (not simulated)
// adapter and its simulated twin, both reading one controller whose door, emergency stop and
// watchdog health the test sets through the plug-in's root object. Statuses are stamped with the
// steady clock like any hardware sample; `status_age_ms` backdates them to model a controller
// that answers with old samples. With `failure` set every adapter call raises that text.
//
// The root object is the one the page's registry loaded (Qt keeps one instance per library), so a
// test reaches it with QPluginLoader on the same file. Properties are set on the GUI thread and
// read on the supervision worker, hence the atomics.
#include <QObject>
#include <QString>
#include <QtPlugin>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "dlpc900/errors.hpp"
#include "dlpc900/safety_supervisor.hpp"

namespace {

using dlpc900::SafetyInterlockStatus;

struct Controller {
  std::atomic<bool> door_closed{true};
  std::atomic<bool> emergency_stop_clear{true};
  std::atomic<bool> watchdog_healthy{true};
  std::atomic<int> status_age_ms{0};
  std::atomic<int> connects{0};
  std::atomic<int> arms{0};
  std::atomic<int> feeds{0};
  std::atomic<int> disarms{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> last_timeout_ms{0};

  std::mutex failure_mutex;  // guards failure
  std::string failure;

  void reset() {
    door_closed = emergency_stop_clear = watchdog_healthy = true;
    status_age_ms = connects = arms = feeds = disarms = disconnects = last_timeout_ms = 0;
    set_failure({});
  }
  void set_failure(std::string text) {
    std::lock_guard lock(failure_mutex);
    failure = std::move(text);
  }
  void check() {
    std::lock_guard lock(failure_mutex);
    if (!failure.empty()) throw dlpc900::RuntimeError(failure);
  }
};

class TestInterlockAdapter final : public dlpc900::SafetyInterlockAdapter {
 public:
  TestInterlockAdapter(std::shared_ptr<Controller> controller, std::string id, bool simulated)
      : controller_(std::move(controller)), id_(std::move(id)), simulated_(simulated) {}

  std::string adapter_id() const override { return id_; }
  std::string label() const override { return id_; }
  bool simulated() const override { return simulated_; }

  void connect() override {
    controller_->check();
    ++controller_->connects;
  }
  SafetyInterlockStatus read_status() override {
    controller_->check();
    return sample();
  }
  SafetyInterlockStatus arm_watchdog(std::int64_t timeout_ms) override {
    controller_->check();
    ++controller_->arms;
    controller_->last_timeout_ms = static_cast<int>(timeout_ms);
    armed_ = controller_->watchdog_healthy.load();
    return sample();
  }
  SafetyInterlockStatus feed_watchdog() override {
    controller_->check();
    ++controller_->feeds;
    // A watchdog that went unhealthy has tripped and stays disarmed until armed again.
    if (!controller_->watchdog_healthy.load()) armed_ = false;
    return sample();
  }
  SafetyInterlockStatus disarm_watchdog() override {
    controller_->check();
    ++controller_->disarms;
    armed_ = false;
    return sample();
  }
  void disconnect() override {
    ++controller_->disconnects;
    armed_ = false;
  }

 private:
  SafetyInterlockStatus sample() const {
    SafetyInterlockStatus status;
    status.adapter_id = id_;
    status.monotonic_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count() -
                          std::int64_t{controller_->status_age_ms.load()} * 1'000'000;
    status.door_closed = controller_->door_closed.load();
    status.emergency_stop_clear = controller_->emergency_stop_clear.load();
    status.watchdog_healthy = controller_->watchdog_healthy.load();
    status.watchdog_armed = armed_;
    status.simulated = simulated_;
    return status;
  }

  const std::shared_ptr<Controller> controller_;
  const std::string id_;
  const bool simulated_;
  bool armed_ = false;  // the supervision worker's only
};

}  // namespace

class TestInterlockPlugin : public QObject, public dlpc900::SafetyInterlockPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.SafetyInterlockPlugin/1" FILE "safety_test_interlock.json")
  Q_INTERFACES(dlpc900::SafetyInterlockPlugin)
  Q_PROPERTY(bool door_closed READ door_closed WRITE set_door_closed)
  Q_PROPERTY(bool emergency_stop_clear READ emergency_stop_clear WRITE set_emergency_stop_clear)
  Q_PROPERTY(bool watchdog_healthy READ watchdog_healthy WRITE set_watchdog_healthy)
  Q_PROPERTY(int status_age_ms READ status_age_ms WRITE set_status_age_ms)
  Q_PROPERTY(QString failure READ failure WRITE set_failure)
  Q_PROPERTY(int connects READ connects)
  Q_PROPERTY(int arms READ arms)
  Q_PROPERTY(int feeds READ feeds)
  Q_PROPERTY(int disarms READ disarms)
  Q_PROPERTY(int disconnects READ disconnects)
  Q_PROPERTY(int last_timeout_ms READ last_timeout_ms)

 public:
  std::vector<dlpc900::SafetyAdapterDescriptor> descriptors() override {
    return {
        {.key = "test.interlock",
         .label = "测试联锁控制器（仅供测试）",
         .factory =
             [c = controller_] {
               return std::make_shared<TestInterlockAdapter>(c, "test-interlock-1", false);
             },
         .vendor = "Quorvel tests"},
        {.key = "test.interlock.sim",
         .label = "测试联锁模拟器（仅供测试）",
         .factory =
             [c = controller_] {
               return std::make_shared<TestInterlockAdapter>(c, "test-interlock-sim", true);
             },
         .simulated = true,
         .vendor = "Quorvel tests"},
    };
  }

  // A closed, clear, healthy controller with fresh samples and no calls counted.
  Q_INVOKABLE void reset() { controller_->reset(); }

  bool door_closed() const { return controller_->door_closed; }
  void set_door_closed(bool value) { controller_->door_closed = value; }
  bool emergency_stop_clear() const { return controller_->emergency_stop_clear; }
  void set_emergency_stop_clear(bool value) { controller_->emergency_stop_clear = value; }
  bool watchdog_healthy() const { return controller_->watchdog_healthy; }
  void set_watchdog_healthy(bool value) { controller_->watchdog_healthy = value; }
  int status_age_ms() const { return controller_->status_age_ms; }
  void set_status_age_ms(int value) { controller_->status_age_ms = value; }
  QString failure() const {
    std::lock_guard lock(controller_->failure_mutex);
    return QString::fromStdString(controller_->failure);
  }
  void set_failure(const QString& text) { controller_->set_failure(text.toStdString()); }
  int connects() const { return controller_->connects; }
  int arms() const { return controller_->arms; }
  int feeds() const { return controller_->feeds; }
  int disarms() const { return controller_->disarms; }
  int disconnects() const { return controller_->disconnects; }
  int last_timeout_ms() const { return controller_->last_timeout_ms; }

 private:
  const std::shared_ptr<Controller> controller_ = std::make_shared<Controller>();
};

#include "safety_test_interlock.moc"
