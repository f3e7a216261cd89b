// A plug-in of the interlock group whose root object offers no interlock interface.
#include <QObject>
#include <QtPlugin>

class WrongTypePlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.quorvel.Unrelated/1" FILE "safety_c_wrong_type.json")
};

#include "safety_c_wrong_type.moc"
