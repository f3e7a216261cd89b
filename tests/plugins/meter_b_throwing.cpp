// A power-meter plug-in that fails while listing its meters.
#include <QObject>
#include <QtPlugin>
#include <stdexcept>

#include "dlpc900/auto_calibration.hpp"

class ThrowingMeterPlugin : public QObject, public dlpc900::PowerMeterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.PowerMeterPlugin/1" FILE "meter_b_throwing.json")
  Q_INTERFACES(dlpc900::PowerMeterPlugin)

 public:
  std::vector<dlpc900::PowerMeterDescriptor> descriptors() override {
    // Thrown on every call and before any descriptor exists, so the caller gets no partial list.
    // The plug-in object itself has been constructed by then.
    throw std::runtime_error("driver missing");
  }
};

#include "meter_b_throwing.moc"
