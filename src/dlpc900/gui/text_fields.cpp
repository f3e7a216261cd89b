#include "dlpc900/gui/text_fields.hpp"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QValidator>

namespace dlpc900::gui {

namespace {

class CharacterLimit final : public QValidator {
 public:
  CharacterLimit(int max_chars, QObject* parent) : QValidator(parent), max_chars_(max_chars) {}

  State validate(QString& text, int&) const override {
    qsizetype characters = text.size();
    for (qsizetype i = 0; i + 1 < text.size(); ++i)
      if (text[i].isHighSurrogate() && text[i + 1].isLowSurrogate()) --characters;
    return characters <= max_chars_ ? Acceptable : Invalid;
  }

 private:
  qsizetype max_chars_;
};

}  // namespace

void limit_characters(QLineEdit* edit, int max_chars) {
  edit->setValidator(new CharacterLimit(max_chars, edit));
}

std::string RecordTexts::trimmed(const QString& text) { return text.trimmed().toStdString(); }

void RecordTexts::show(QLineEdit* field, const std::string& stored) {
  show(field, stored, QString::fromStdString(stored));
}

void RecordTexts::show(QLineEdit* field, const std::string& stored, const QString& shown) {
  field->setText(shown);
  // Read back: the field holds what it shows, which is what an unchanged field compares with.
  shown_[field] = {field->text(), stored};
}

void RecordTexts::show(QPlainTextEdit* field, const std::string& stored) {
  field->setPlainText(QString::fromStdString(stored));
  shown_[field] = {field->toPlainText(), stored};
}

std::string RecordTexts::text(const QLineEdit* field, Typed typed) const {
  return text_of(field, field->text(), typed);
}

std::string RecordTexts::text(const QPlainTextEdit* field, Typed typed) const {
  return text_of(field, field->toPlainText(), typed);
}

std::string RecordTexts::text_of(const QObject* field, const QString& current, Typed typed) const {
  const auto it = shown_.find(field);
  if (it != shown_.end() && it->second.first == current) return it->second.second;
  return typed(current);
}

}  // namespace dlpc900::gui
