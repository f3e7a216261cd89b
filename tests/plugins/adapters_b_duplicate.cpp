// An accessory plug-in that reuses the built-in simulator's key for a camera.
#include <QObject>
#include <QtPlugin>

#include "dlpc900/integrations/registry.hpp"

class DuplicateAdapterPlugin : public QObject,
                               public dlpc900::integrations::AccessoryAdapterPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.AccessoryAdapterPlugin/1" FILE "adapters_b_duplicate.json")
  Q_INTERFACES(dlpc900::integrations::AccessoryAdapterPlugin)

 public:
  std::vector<dlpc900::integrations::AdapterDescriptor> descriptors() override {
    // Key and kind pull apart here: the key names a simulator while the kind says CAMERA. No
    // factory or simulated flag is set, so both keep their defaults and this entry brings no
    // adapter code of its own.
    return {{.key = "simulator",
             .label = "Another simulator",
             .kind = dlpc900::integrations::AdapterKind::CAMERA}};
  }
};

#include "adapters_b_duplicate.moc"
