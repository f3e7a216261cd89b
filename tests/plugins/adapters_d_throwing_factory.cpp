// An accessory plug-in whose light adapter cannot be made: its factory throws.
#include <QObject>
#include <QtPlugin>
#include <stdexcept>

#include "dlpc900/integrations/registry.hpp"

class ThrowingFactoryAdapterPlugin : public QObject,
                                     public dlpc900::integrations::AccessoryAdapterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.AccessoryAdapterPlugin/1" FILE
                        "adapters_d_throwing_factory.json")
  Q_INTERFACES(dlpc900::integrations::AccessoryAdapterPlugin)

 public:
  std::vector<dlpc900::integrations::AdapterDescriptor> descriptors() override {
    // Building this list succeeds, as the lambda is only stored here. The exception appears later,
    // when someone calls the factory.
    return {{.key = "broken.light",
             .label = "Broken light",
             .kind = dlpc900::integrations::AdapterKind::LIGHT,
             .factory = []() -> std::shared_ptr<dlpc900::integrations::IntegrationAdapter> {
               // The body has no return statement, so without the explicit return type the lambda
               // would be deduced to return void and could not stand in for a function that yields
               // an adapter.
               throw std::runtime_error("light driver missing");
             }}};
  }
};

#include "adapters_d_throwing_factory.moc"
