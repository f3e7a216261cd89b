// An interlock plug-in that fails while listing its adapters.
#include <QObject>
#include <QtPlugin>

#include "dlpc900/errors.hpp"
#include "dlpc900/safety_supervisor.hpp"

class ThrowingSafetyPlugin : public QObject, public dlpc900::SafetyInterlockPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.SafetyInterlockPlugin/1" FILE "safety_b_throwing.json")
  Q_INTERFACES(dlpc900::SafetyInterlockPlugin)

 public:
  std::vector<dlpc900::SafetyAdapterDescriptor> descriptors() override {
    // Raises the project's own RuntimeError instead of a standard exception class. It leaves
    // before a list is built, so not even one adapter is offered.
    throw dlpc900::RuntimeError("controller bus not found");
  }
};

#include "safety_b_throwing.moc"
