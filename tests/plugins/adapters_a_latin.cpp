// An accessory plug-in with Latin labels, which list before the built-in simulator.
#include <QObject>
#include <QtPlugin>
#include <memory>

#include "accessory_test_adapter.hpp"
#include "dlpc900/integrations/registry.hpp"

using dlpc900::integrations::AdapterDescriptor;
using dlpc900::integrations::AdapterKind;

class LatinAdapterPlugin : public QObject, public dlpc900::integrations::AccessoryAdapterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.AccessoryAdapterPlugin/1" FILE "adapters_a_latin.json")
  Q_INTERFACES(dlpc900::integrations::AccessoryAdapterPlugin)

 public:
  std::vector<AdapterDescriptor> descriptors() override {
    // Designated initialisers must follow the declaration order of the members, so a new field has
    // to go in at its declared place.
    return {{.key = "acme.camera",
             .label = "Acme camera",
             .kind = AdapterKind::CAMERA,
             .factory =
                 [] {
                   // Each call makes a separate adapter that starts DISCONNECTED, but all share
                   // the id "acme-cam-1", which differs from the descriptor key. The kind is given
                   // twice, here and in the descriptor, and the two must agree.
                   return std::make_shared<quorvel_test::PluginAdapter>("acme-cam-1",
                                                                        AdapterKind::CAMERA);
                 },
             .vendor = "Acme"}};
  }
};

#include "adapters_a_latin.moc"
