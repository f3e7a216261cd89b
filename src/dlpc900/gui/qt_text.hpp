#pragma once
// Small helpers that the pages share for turning the library's UTF-8 texts into Qt's strings and
// for the plain named buttons of their forms.

#include <QPushButton>
#include <QString>
#include <string_view>

namespace dlpc900::gui {

inline QString utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A push button with its object name (tests and the style sheet find it by that name) and, when
// given, the style sheet's "variant" property.
inline QPushButton* named_button(QWidget* parent, const char* text, const char* name,
                                 const char* variant = nullptr) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(QString::fromUtf8(name));
  if (variant != nullptr) button->setProperty("variant", QString::fromUtf8(variant));
  return button;
}

}  // namespace dlpc900::gui
