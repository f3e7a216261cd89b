#pragma once
// Text fields that feed records. Their length limits count characters as the records do, and a
// field hands its record back the record's own text until the operator changes it.

#include <QString>
#include <QStyledItemDelegate>
#include <QVariant>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QObject;
class QPlainTextEdit;
class QSpinBox;
class QTableWidgetItem;

namespace dlpc900::gui {

// Lets the operator type at most `max_chars` characters into `edit`, counted as the records count
// them: code points, so an emoji is one character where QLineEdit::setMaxLength counts two UTF-16
// units. Unlike setMaxLength, a text the program sets is never cut, so a record's text is shown
// whole and no surrogate pair is split.
void limit_characters(QLineEdit* edit, int max_chars);

// The record texts a form shows. `show` puts a record's text (or a stand-in for it, such as a
// default name) into a field; `text` gives back the record's own text while the field still shows
// exactly that, and the field's text as typed (by default trimmed) once the operator changed it.
// So a form committed for another field's sake never rewrites this one.
class RecordTexts {
 public:
  using Typed = std::string (*)(const QString&);
  // The field's text without surrounding white space, as UTF-8.
  static std::string trimmed(const QString& text);

  void show(QLineEdit* field, const std::string& stored);
  void show(QLineEdit* field, const std::string& stored, const QString& shown);
  void show(QPlainTextEdit* field, const std::string& stored);
  std::string text(const QLineEdit* field, Typed typed = trimmed) const;
  std::string text(const QPlainTextEdit* field, Typed typed = trimmed) const;

  // Numbers likewise: a box shows the record's number, or `fallback` when the record has none,
  // and `value` gives back the record's number (none included) while the box still shows what it
  // was given, so a box that rounds to its decimals or clamps to its range alters nothing the
  // operator left alone.
  void show(QDoubleSpinBox* field, std::optional<double> stored, double fallback);
  std::optional<double> value(const QDoubleSpinBox* field) const;
  // Whole numbers likewise, for a record's number that the box may not hold (beyond its range or
  // beyond an int).
  void show(QSpinBox* field, std::int64_t stored);
  std::int64_t value(const QSpinBox* field) const;
  // Whether the operator changed what the box was given.
  bool typed(const QSpinBox* field) const;

  // A table cell showing a record's number as `shown`; `number` gives back the record's number
  // while the cell still shows that text, and none once it was edited (or for any other cell).
  static QTableWidgetItem* number_cell(double stored, const QString& shown);
  static std::optional<double> number(const QTableWidgetItem* cell);

 private:
  std::string text_of(const QObject* field, const QString& current, Typed typed) const;

  // field → (the text shown, the record's text it stands for)
  std::unordered_map<const QObject*, std::pair<QString, std::string>> shown_;
  // box → (the value shown, the record's number it stands for)
  std::unordered_map<const QObject*, std::pair<double, std::optional<double>>> numbers_;
  std::unordered_map<const QObject*, std::pair<int, std::int64_t>> whole_numbers_;
};

// Shows `stored` in a combo box whose first `listed` entries are its closed list of choices, when
// the record may hold a value outside that list (free text, or a value no longer offered): the
// entry whose data is `stored` is selected, or one entry labelled `label` is added for it after
// the list, so the box shows the record's own value and hands it back as its data. An entry added
// for an earlier record goes. An invalid `stored` stands for a value the record lacks.
void show_stored_choice(QComboBox* combo, int listed, const QVariant& stored, const QString& label);

// A table's cell editor that hands the model nothing unless the operator changed what it showed.
// The stock delegate writes an editor's value back whenever the editor closes, so opening a cell
// and leaving it would round a stored number to the editor's decimals.
class RecordCellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model,
                    const QModelIndex& index) const override;
};

}  // namespace dlpc900::gui
