/*
 * Keeps a record's exact value apart from what a widget makes of it. Showing a value stores a
 * pair, the widget's content read back after setting and the record's original; reading compares
 * the present content with the first half and returns the second while they match. RecordTexts
 * keeps these pairs in maps keyed by widget, number cells keep them in item roles, and
 * RecordCellDelegate keeps the shown value as a property on the editor. The comparison is by
 * content, so an edit that is typed back counts as unchanged.
 */
#include "dlpc900/gui/text_fields.hpp"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTableWidgetItem>
#include <QValidator>
#include <algorithm>
#include <climits>

namespace dlpc900::gui {

namespace {

// The roles of a number cell: the record's number, and the text the cell was made with.
constexpr int STORED_NUMBER_ROLE = Qt::UserRole + 0x51;
constexpr int SHOWN_TEXT_ROLE = Qt::UserRole + 0x52;
// The editor's value as the cell's record put it there.
constexpr char EDITOR_SHOWN_PROPERTY[] = "quorvel_record_cell_shown";

// What an editor holds now, read through the property the item views read and write.
QVariant editor_value(const QWidget* editor) {
  // The user property is the one a widget class marks as its main value, such as text for
  // QLineEdit. A class without one yields an invalid QVariant, and setModelData then always
  // writes.
  const QMetaProperty property = editor->metaObject()->userProperty();
  return property.isValid() ? property.read(editor) : QVariant();
}

class CharacterLimit final : public QValidator {
 public:
  CharacterLimit(int max_chars, QObject* parent) : QValidator(parent), max_chars_(max_chars) {}

  State validate(QString& text, int&) const override {
    // Starts from the UTF-16 units and takes one off per surrogate pair: a letter and an emoji are
    // 3 units with one pair, so 2 characters. A lone surrogate counts as one.
    qsizetype characters = text.size();
    for (qsizetype i = 0; i + 1 < text.size(); ++i)
      if (text[i].isHighSurrogate() && text[i + 1].isLowSurrogate()) --characters;
    // Invalid rather than Intermediate, because a line edit refuses only input that is Invalid.
    return characters <= max_chars_ ? Acceptable : Invalid;
  }

 private:
  qsizetype max_chars_;
};

}  // namespace

void limit_characters(QLineEdit* edit, int max_chars) {
  // setValidator takes no ownership; the edit as parent is what frees the validator.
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
  // The editor normalises line ends, so a stored "\r\n" reads back as "\n". Comparing with the
  // text read back still finds the field unchanged, and the record keeps its own line ends.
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
  // The stored text is returned as it is, without the typed conversion: " abc " left alone stays "
  // abc ", while " abcd " comes back trimmed as "abcd". A field that was never shown is always
  // converted.
  if (it != shown_.end() && it->second.first == current) return it->second.second;
  return typed(current);
}

void RecordTexts::show(QDoubleSpinBox* field, std::optional<double> stored, double fallback) {
  field->setValue(stored.value_or(fallback));
  // With two decimals, a stored 0.12345 is kept as the pair (0.12, 0.12345). A record without a
  // number keeps an empty second half beside the fallback.
  numbers_[field] = {field->value(), stored};
}

std::optional<double> RecordTexts::value(const QDoubleSpinBox* field) const {
  const auto it = numbers_.find(field);
  // Exact comparison works here because both sides come from the same box's value().
  if (it != numbers_.end() && it->second.first == field->value()) return it->second.second;
  return field->value();
}

void RecordTexts::show(QSpinBox* field, std::int64_t stored) {
  // Clamped before the cast, which would otherwise wrap: 4294967297 would turn into 1. The box
  // then applies its own range.
  field->setValue(static_cast<int>(std::clamp<std::int64_t>(stored, INT_MIN, INT_MAX)));
  whole_numbers_[field] = {field->value(), stored};
}

std::int64_t RecordTexts::value(const QSpinBox* field) const {
  // When typed is false an entry exists, so at() cannot throw; a box that was never shown counts
  // as typed.
  return typed(field) ? field->value() : whole_numbers_.at(field).second;
}

bool RecordTexts::typed(const QSpinBox* field) const {
  const auto it = whole_numbers_.find(field);
  return it == whole_numbers_.end() || it->second.first != field->value();
}

QTableWidgetItem* RecordTexts::number_cell(double stored, const QString& shown) {
  auto* cell = new QTableWidgetItem(shown);
  cell->setData(STORED_NUMBER_ROLE, stored);
  cell->setData(SHOWN_TEXT_ROLE, cell->text());
  return cell;
}

std::optional<double> RecordTexts::number(const QTableWidgetItem* cell) {
  if (!cell) return std::nullopt;
  const QVariant stored = cell->data(STORED_NUMBER_ROLE);
  const QVariant shown = cell->data(SHOWN_TEXT_ROLE);
  // Editing a cell replaces its text but leaves these two roles, so a difference between them and
  // the text reveals the edit.
  if (!stored.isValid() || !shown.isValid() || shown.toString() != cell->text())
    return std::nullopt;
  return stored.toDouble();
}

void RecordCellDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  QStyledItemDelegate::setEditorData(editor, index);
  // Read back: what the editor made of the record (rounded, say) is what an untouched editor
  // still holds when it closes.
  editor->setProperty(EDITOR_SHOWN_PROPERTY, editor_value(editor));
}

void RecordCellDelegate::setModelData(QWidget* editor, QAbstractItemModel* model,
                                      const QModelIndex& index) const {
  const QVariant shown = editor->property(EDITOR_SHOWN_PROPERTY);
  // Returning without a write leaves the model's full-precision value as it was.
  if (shown.isValid() && shown == editor_value(editor)) return;
  QStyledItemDelegate::setModelData(editor, model, index);
}

void show_stored_choice(QComboBox* combo, int listed, const QVariant& stored,
                        const QString& label) {
  // Runs backwards because removing an entry shifts the ones after it. With 3 listed choices and a
  // leftover at index 3, that leftover goes unless it already holds the stored value.
  for (int i = combo->count() - 1; i >= listed; --i)
    if (combo->itemData(i) != stored || !stored.isValid()) combo->removeItem(i);
  int index = stored.isValid() ? combo->findData(stored) : -1;
  // Also taken for an invalid stored value, whose new entry carries invalid data, so reading the
  // selection back still says that the record has no value.
  if (index < 0) {
    combo->addItem(label, stored);
    index = combo->count() - 1;
  }
  combo->setCurrentIndex(index);
}

}  // namespace dlpc900::gui
