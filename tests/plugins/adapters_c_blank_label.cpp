// An accessory plug-in whose second of three DAQ descriptors has a blank label.
#include <QObject>
#include <QtPlugin>
#include <memory>

#include "accessory_test_adapter.hpp"
#include "dlpc900/integrations/registry.hpp"

using dlpc900::integrations::AdapterDescriptor;
using dlpc900::integrations::AdapterKind;

class BlankLabelAdapterPlugin : public QObject,
                                public dlpc900::integrations::AccessoryAdapterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.AccessoryAdapterPlugin/1" FILE "adapters_c_blank_label.json")
  Q_INTERFACES(dlpc900::integrations::AccessoryAdapterPlugin)

 public:
  std::vector<AdapterDescriptor> descriptors() override {
    // The lambda captures nothing, so one definition serves all three descriptors. Every adapter
    // it makes has the id "daq-1", so the id does not tell which entry it came from.
    auto factory = [] {
      return std::make_shared<quorvel_test::PluginAdapter>("daq-1", AdapterKind::DAQ);
    };
    // The middle label is two spaces, not an empty string, so a plain empty() test would not catch
    // it. Valid entries on both sides show what happens before and after it.
    return {
        {.key = "daq.first", .label = "First DAQ", .kind = AdapterKind::DAQ, .factory = factory},
        {.key = "daq.blank", .label = "  ", .kind = AdapterKind::DAQ, .factory = factory},
        {.key = "daq.third", .label = "Third DAQ", .kind = AdapterKind::DAQ, .factory = factory}};
  }
};

#include "adapters_c_blank_label.moc"
