/*
 * Turns interface levels into text and page lists, and stored text back into a level. Ranks order
 * the levels, and comparing them makes the levels cumulative: a level shows its own pages plus
 * those of every lower rank. Page lookups all derive from the per-level lists, so moving a page to
 * another level means editing those lists only. Apart from the constant list of hidden keys,
 * nothing is kept between calls.
 */
#include "dlpc900/gui/interface_levels.hpp"

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

int interface_level_rank(InterfaceLevel level) { return static_cast<int>(level); }

QString interface_level_value(InterfaceLevel level) {
  switch (level) {
    case InterfaceLevel::ADVANCED:
      return QStringLiteral("advanced");
    case InterfaceLevel::EXPERT:
      return QStringLiteral("expert");
    case InterfaceLevel::BASIC:
      break;
  }
  // A value outside the enumerators ends here too, so the result is never empty.
  return QStringLiteral("basic");
}

QString interface_level_name(InterfaceLevel level) {
  return interface_level_value(level).toUpper();
}

QString interface_level_label(InterfaceLevel level) {
  switch (level) {
    case InterfaceLevel::ADVANCED:
      return QStringLiteral("高级实验模式");
    case InterfaceLevel::EXPERT:
      return QStringLiteral("专家/平台模式");
    case InterfaceLevel::BASIC:
      break;
  }
  return QStringLiteral("基础模式：图案光刺激器");
}

bool interface_level_includes(InterfaceLevel level, InterfaceLevel required) {
  return interface_level_rank(level) >= interface_level_rank(required);
}

InterfaceLevel interface_level_from_value(const QVariant& value) {
  QString text;
  if (!value.isNull()) {
    // A stored real number reads as Python writes it ("2.0"), which names no level.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
      text = QString::fromStdString(support::repr_float(value.toDouble()));
    else
      text = value.toString();
  }
  text = text.trimmed().toLower();
  // The first match wins. The integer 2 reads as "2" and gives EXPERT, while the real 2.0 reads as
  // "2.0", matches nothing and ends as BASIC. A null value leaves the text empty, which also ends
  // as BASIC.
  for (InterfaceLevel level : INTERFACE_LEVELS) {
    if (text == interface_level_value(level) || text == interface_level_name(level).toLower() ||
        text == interface_level_label(level).toLower() ||
        text == QString::number(interface_level_rank(level)))
      return level;
  }
  return InterfaceLevel::BASIC;
}

QStringList interface_level_page_keys(InterfaceLevel level) {
  switch (level) {
    case InterfaceLevel::ADVANCED:
      return {"optics", "registration", "integrations", "waveforms", "safety"};
    case InterfaceLevel::EXPERT:
      return {"maintenance", "fluorescence", "closed_loop", "workflow", "remote", "collaboration"};
    case InterfaceLevel::BASIC:
      break;
  }
  return {"home", "device", "pattern", "sequence", "trigger", "session"};
}

const QStringList& deployment_hidden_page_keys() {
  static const QStringList keys{"registration", "integrations", "waveforms", "fluorescence",
                                "closed_loop"};
  return keys;
}

QStringList all_page_keys() {
  QStringList keys;
  for (InterfaceLevel level : INTERFACE_LEVELS) keys << interface_level_page_keys(level);
  return keys;
}

InterfaceLevel required_level_for_page(const QString& key) {
  // Hidden pages are found as well, since only visible_page_keys filters them out: "waveforms"
  // gives ADVANCED.
  for (InterfaceLevel level : INTERFACE_LEVELS)
    if (interface_level_page_keys(level).contains(key)) return level;
  throw KeyError("Unknown interface page: " + key.toStdString());
}

QStringList visible_page_keys(InterfaceLevel level) {
  QStringList keys;
  for (InterfaceLevel candidate : INTERFACE_LEVELS) {
    // ADVANCED passes BASIC and ADVANCED and skips EXPERT. Of those 6 + 5 keys three are hidden,
    // which leaves 8.
    if (!interface_level_includes(level, candidate)) continue;
    for (const QString& key : interface_level_page_keys(candidate))
      if (!deployment_hidden_page_keys().contains(key)) keys << key;
  }
  return keys;
}

}  // namespace dlpc900::gui
