// A power meter for tests of the optics page and the window's sweep: a real (not simulated) meter
// and its simulated twin, both reading one queue of irradiances that the test fills through the
// plug-in's root object (one value per reading, in order; an empty queue reads 0). Counts the
// connects, readings and disconnects.
//
// The root object is the one the page's registry loaded (Qt keeps one instance per library), so a
// test reaches it with QPluginLoader on the same file. The queue is filled on the GUI thread and
// read on the device worker.
#include <QObject>
#include <QVariantList>
#include <QtPlugin>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dlpc900/auto_calibration.hpp"

namespace {

struct Readings {
  std::mutex mutex;  // guards values
  std::deque<double> values;
  std::atomic<int> connects{0};
  std::atomic<int> reads{0};
  std::atomic<int> disconnects{0};

  double next() {
    ++reads;
    std::lock_guard lock(mutex);
    if (values.empty()) return 0.0;
    const double value = values.front();
    values.pop_front();
    return value;
  }
};

class TestMeter final : public dlpc900::PowerMeterAdapter {
 public:
  TestMeter(std::shared_ptr<Readings> readings, std::string id, std::string label, bool simulated)
      : readings_(std::move(readings)),
        id_(std::move(id)),
        label_(std::move(label)),
        simulated_(simulated) {}

  std::string adapter_id() const override { return id_; }
  std::string label() const override { return label_; }
  bool simulated() const override { return simulated_; }
  void connect() override { ++readings_->connects; }
  void configure(double, const std::string&) override {}
  dlpc900::PowerMeterReading read_irradiance() override {
    return {.irradiance_mw_mm2 = readings_->next(), .monotonic_ns = ++stamp_};
  }
  void disconnect() override { ++readings_->disconnects; }

 private:
  const std::shared_ptr<Readings> readings_;
  const std::string id_;
  const std::string label_;
  const bool simulated_;
  std::int64_t stamp_ = 0;  // the device worker's only
};

}  // namespace

class TestPowerMeterPlugin : public QObject, public dlpc900::PowerMeterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.PowerMeterPlugin/1" FILE "power_meter_test_meter.json")
  Q_INTERFACES(dlpc900::PowerMeterPlugin)
  Q_PROPERTY(QVariantList readings READ readings WRITE set_readings)
  Q_PROPERTY(int connects READ connects)
  Q_PROPERTY(int reads READ reads)
  Q_PROPERTY(int disconnects READ disconnects)

 public:
  std::vector<dlpc900::PowerMeterDescriptor> descriptors() override {
    return {
        {.key = "test.meter",
         .label = "测试功率计",
         .factory =
             [r = readings_] {
               return std::make_shared<TestMeter>(r, "test-meter-1", "测试功率计", false);
             },
         .vendor = "Quorvel tests"},
        {.key = "test.meter.sim",
         .label = "测试功率计模拟器",
         .factory =
             [r = readings_] {
               return std::make_shared<TestMeter>(r, "test-meter-sim", "测试功率计模拟器", true);
             },
         .simulated = true,
         .vendor = "Quorvel tests"},
    };
  }

  // An empty queue and no calls counted.
  Q_INVOKABLE void reset() {
    set_readings({});
    readings_->connects = readings_->reads = readings_->disconnects = 0;
  }

  QVariantList readings() const {
    std::lock_guard lock(readings_->mutex);
    return QVariantList(readings_->values.begin(), readings_->values.end());
  }
  void set_readings(const QVariantList& values) {
    std::lock_guard lock(readings_->mutex);
    readings_->values.clear();
    for (const QVariant& value : values) readings_->values.push_back(value.toDouble());
  }
  int connects() const { return readings_->connects; }
  int reads() const { return readings_->reads; }
  int disconnects() const { return readings_->disconnects; }

 private:
  const std::shared_ptr<Readings> readings_ = std::make_shared<Readings>();
};

#include "power_meter_test_meter.moc"
