#pragma once
// Interface levels: which page tabs are visible (never which permissions are held).
// Stand-in: the levels and their stored values; the level rules, the page map and the header
// selector come with the look-and-navigation work.

#include <QString>
#include <QVariant>

namespace dlpc900::gui {

enum class InterfaceLevel { BASIC, ADVANCED, EXPERT };

// "basic", "advanced", "expert".
QString interface_level_value(InterfaceLevel level);
// The level stored as `value`; basic for anything else.
InterfaceLevel interface_level_from_value(const QVariant& value);

}  // namespace dlpc900::gui
