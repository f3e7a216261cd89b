#include "dlpc900/gui/record_table_model.hpp"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QTableView>
#include <algorithm>

namespace dlpc900::gui {

RecordTableModel::RecordTableModel(QStringList headers, QObject* parent)
    : QAbstractTableModel(parent), headers_(std::move(headers)) {}

void RecordTableModel::reset(int rows, Cell cell) {
  beginResetModel();
  rows_ = rows;
  cell_ = std::move(cell);
  endResetModel();
}

void RecordTableModel::grow(int rows) {
  if (rows <= rows_) return;
  beginInsertRows(QModelIndex(), rows_, rows - 1);
  rows_ = rows;
  endInsertRows();
}

void RecordTableModel::refresh_rows(int first, int last) {
  first = std::max(first, 0);
  last = std::min(last, rows_ - 1);
  if (first <= last && !headers_.isEmpty())
    emit dataChanged(index(first, 0), index(last, static_cast<int>(headers_.size()) - 1));
}

void RecordTableModel::refresh() {
  if (rows_ > 0 && !headers_.isEmpty())
    emit dataChanged(index(0, 0), index(rows_ - 1, static_cast<int>(headers_.size()) - 1));
}

int RecordTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

int RecordTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(headers_.size());
}

QVariant RecordTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !cell_ || index.row() >= rows_ || index.column() >= headers_.size())
    return {};
  return cell_(index.row(), index.column(), role);
}

QVariant RecordTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Horizontal)
    return section >= 0 && section < headers_.size() ? QVariant(headers_[section]) : QVariant();
  return section + 1;
}

Qt::ItemFlags RecordTableModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

QTableView* make_record_table(RecordTableModel* model, const QString& object_name,
                              QWidget* parent) {
  auto* view = new QTableView(parent);
  view->setObjectName(object_name);
  view->setModel(model);
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  return view;
}

}  // namespace dlpc900::gui
