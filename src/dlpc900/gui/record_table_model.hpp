#pragma once
// A read-only table over records the caller keeps alive (typically an immutable snapshot held by
// the cell function). Cells are computed when a view asks for them, so a table of a hundred
// thousand records costs nothing until its rows scroll into view, and replacing the records is one
// model reset instead of one item per cell.

#include <QAbstractTableModel>
#include <QStringList>
#include <QVariant>
#include <functional>

class QTableView;
class QWidget;

namespace dlpc900::gui {

class RecordTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The value of one cell for one item data role (display, tool tip, foreground, ...); an invalid
  // QVariant when the cell has nothing for that role.
  using Cell = std::function<QVariant(int row, int column, int role)>;

  explicit RecordTableModel(QStringList headers, QObject* parent = nullptr);

  // Replaces every row.
  void reset(int rows, Cell cell);
  // The records grew at their end to `rows`: the same cell function now answers for the new rows,
  // which are inserted without touching the others (selection and scroll position stay).
  void grow(int rows);
  // Tells the views that the cells of rows `first` to `last` may show new values.
  void refresh_rows(int first, int last);
  // Tells the views that cells of the same rows may show new values (one change for the whole
  // table); selection and scroll position stay.
  void refresh();

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  QStringList headers_;
  int rows_ = 0;
  Cell cell_;
};

// A table view over `model`: columns stretched over the width, no editing, whole-row selection.
QTableView* make_record_table(RecordTableModel* model, const QString& object_name, QWidget* parent);

// A table made by `make_record_table` keeps the room for `rows` whole rows below its header, and
// for its sideways scroll bar, in any layout: its minimum height. A layout that cannot give it
// that much must scroll instead.
void keep_rows_in_view(QTableView* table, int rows);

}  // namespace dlpc900::gui
