#pragma once
// Interface levels and the page map: which page tabs are visible. A level never grants a
// permission, never rebuilds a page and never touches the device, the sequence or the project.
//
// Five pages are hidden at every level in this deployment (`DEPLOYMENT_HIDDEN_PAGE_KEYS`): they
// are built, fed, saved and loaded like the others but never shown, and navigation to them is
// refused.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <array>

namespace dlpc900::gui {

enum class InterfaceLevel { BASIC = 0, ADVANCED = 1, EXPERT = 2 };

// Every level in rank order.
inline constexpr std::array<InterfaceLevel, 3> INTERFACE_LEVELS{
    InterfaceLevel::BASIC, InterfaceLevel::ADVANCED, InterfaceLevel::EXPERT};

int interface_level_rank(InterfaceLevel level);
// The stored value: "basic", "advanced", "expert".
QString interface_level_value(InterfaceLevel level);
// "BASIC", "ADVANCED", "EXPERT".
QString interface_level_name(InterfaceLevel level);
// "基础模式：图案光刺激器", "高级实验模式", "专家/平台模式".
QString interface_level_label(InterfaceLevel level);
// Whether `level` ranks at least as high as `required`.
bool interface_level_includes(InterfaceLevel level, InterfaceLevel required);
// The first level (in rank order) whose stored value, lower-case member name, lower-case label or
// rank as a decimal number equals the value's text, trimmed and lower-cased; basic otherwise.
InterfaceLevel interface_level_from_value(const QVariant& value);

// The page keys each level adds, in navigation order.
QStringList interface_level_page_keys(InterfaceLevel level);
// Keys built and fed but never shown in this deployment.
const QStringList& deployment_hidden_page_keys();
// The 17 keys in navigation order, hidden ones included.
QStringList all_page_keys();
// The level whose list holds `key`; KeyError "Unknown interface page: <key>" otherwise.
InterfaceLevel required_level_for_page(const QString& key);
// The keys of every level that `level` includes, in navigation order, without the hidden ones.
QStringList visible_page_keys(InterfaceLevel level);

}  // namespace dlpc900::gui
