#include "dlpc900/gui/interface_levels.hpp"

namespace dlpc900::gui {

QString interface_level_value(InterfaceLevel level) {
  switch (level) {
    case InterfaceLevel::ADVANCED:
      return QStringLiteral("advanced");
    case InterfaceLevel::EXPERT:
      return QStringLiteral("expert");
    case InterfaceLevel::BASIC:
      break;
  }
  return QStringLiteral("basic");
}

InterfaceLevel interface_level_from_value(const QVariant& value) {
  const QString text = value.toString();
  if (text == QLatin1String("advanced")) return InterfaceLevel::ADVANCED;
  if (text == QLatin1String("expert")) return InterfaceLevel::EXPERT;
  return InterfaceLevel::BASIC;
}

}  // namespace dlpc900::gui
