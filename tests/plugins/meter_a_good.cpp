// A power-meter plug-in offering two meters.
#include <QObject>
#include <QtPlugin>

#include "dlpc900/auto_calibration.hpp"

namespace {

// Keeps no connection state: connect(), configure() and disconnect() do nothing, so a reading
// succeeds at any point, whatever wavelength or other settings were passed.
class ConstantMeter final : public dlpc900::PowerMeterAdapter {
 public:
  explicit ConstantMeter(std::string id) : id_(std::move(id)) {}
  std::string adapter_id() const override { return id_; }
  // Built from the id, giving "Meter pm-1", so it differs from the descriptor's label "Meter one".
  std::string label() const override { return "Meter " + id_; }
  bool simulated() const override { return false; }
  void connect() override {}
  void configure(double, const std::string&) override {}
  dlpc900::PowerMeterReading read_irradiance() override {
    // Value and timestamp are both fixed, so successive readings are identical and the stamp does
    // not advance.
    return {.irradiance_mw_mm2 = 1.0, .monotonic_ns = 1};
  }
  void disconnect() override {}

 private:
  std::string id_;
};

}  // namespace

class GoodMeterPlugin : public QObject, public dlpc900::PowerMeterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.PowerMeterPlugin/1" FILE "meter_a_good.json")
  Q_INTERFACES(dlpc900::PowerMeterPlugin)

 public:
  std::vector<dlpc900::PowerMeterDescriptor> descriptors() override {
    // The labels start with different letter case, yet "Meter one" sorts before "meter Two" both
    // by character code and when case is ignored.
    return {
        {.key = "pm.one",
         .label = "Meter one",
         .factory = [] { return std::make_shared<ConstantMeter>("pm-1"); }},
        {.key = "pm.two",
         .label = "meter Two",
         .factory = [] { return std::make_shared<ConstantMeter>("pm-2"); }},
    };
  }
};

#include "meter_a_good.moc"
