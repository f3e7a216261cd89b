// An interlock plug-in whose second adapter reuses a key of another plug-in.
#include <QObject>
#include <QtPlugin>

#include "dlpc900/safety_supervisor.hpp"

class DuplicateSafetyPlugin : public QObject, public dlpc900::SafetyInterlockPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.SafetyInterlockPlugin/1" FILE "safety_d_duplicate.json")
  Q_INTERFACES(dlpc900::SafetyInterlockPlugin)

 public:
  std::vector<dlpc900::SafetyAdapterDescriptor> descriptors() override {
    return {{.key = "beam.real", .label = "Beam shutter"},
            {.key = "door.real", .label = "Second door"}};
  }
};

#include "safety_d_duplicate.moc"
