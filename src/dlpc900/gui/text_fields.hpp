#pragma once
// Text fields that feed records. Their length limits count characters as the records do, and a
// field hands its record back the record's own text until the operator changes it.

#include <QString>
#include <QStyledItemDelegate>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class QDoubleSpinBox;
class QLineEdit;
class QObject;
class QPlainTextEdit;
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
};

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
