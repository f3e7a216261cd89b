#pragma once
// Whether a text the operator reads holds an English sentence.

#include <QRegularExpression>
#include <QString>

namespace dlpc900::testing {

// Four or more words in a row, one of them an all lower-case word. Names of the board's parts
// ("DMD Block Load", "Pattern Stop", "PATTERN ON THE FLY") are no sentence.
inline bool holds_english_sentence(const QString& text) {
  static const QRegularExpression words(QStringLiteral("[A-Za-z]+(?:[ ,;:'-]+[A-Za-z]+){3,}"));
  static const QRegularExpression lower(QStringLiteral("\\b[a-z]{2,}\\b"));
  for (auto it = words.globalMatch(text); it.hasNext();)
    if (lower.match(it.next().captured()).hasMatch()) return true;
  return false;
}

}  // namespace dlpc900::testing
