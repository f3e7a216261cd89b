#include "dlpc900/gui/record_table_model.hpp"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <stdexcept>
#include <utility>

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

namespace {

// A table whose records grow at their end while the operator reads its first rows: rows added
// below the last visible one change the scroll bar, not what the view shows, so they do not
// repaint the view (its cells are laid out text, and the view is not opaque, so a repaint also
// paints every widget behind it).
class RecordTableView : public QTableView {
 public:
  using QTableView::QTableView;

  void setModel(QAbstractItemModel* model) override {
    QTableView::setModel(model);
    pending_ = Pending::OTHER;
    if (!model) return;
    connect(model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex& parent, int first, int last) {
              const int last_visible = rowAt(viewport()->height() - 1);
              const bool below = !parent.isValid() && last_visible >= 0 && first > last_visible &&
                                 last == this->model()->rowCount() - 1;
              if (pending_ != Pending::OTHER) pending_ = below ? Pending::BELOW : Pending::OTHER;
            });
    const auto other = [this] { pending_ = Pending::OTHER; };
    connect(model, &QAbstractItemModel::modelReset, this, other);
    connect(model, &QAbstractItemModel::layoutChanged, this, other);
    connect(model, &QAbstractItemModel::rowsRemoved, this, other);
    connect(model, &QAbstractItemModel::columnsInserted, this, other);
    connect(model, &QAbstractItemModel::columnsRemoved, this, other);
  }

  // The least height that still shows `rows_in_view_` whole rows under the header, with room for
  // the sideways scroll bar that a narrow window brings. Asked whenever the layout is, so the style
  // sheet's header padding and row height count once they apply.
  QSize minimumSizeHint() const override {
    QSize size = QTableView::minimumSizeHint();
    if (rows_in_view_ <= 0) return size;
    int height = 2 * frameWidth() + rows_in_view_ * verticalHeader()->defaultSectionSize();
    if (!horizontalHeader()->isHidden()) height += horizontalHeader()->sizeHint().height();
    if (horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
      height += horizontalScrollBar()->sizeHint().height();
    size.setHeight(std::max(size.height(), height));
    return size;
  }

  void keep_rows_in_view(int rows) {
    rows_in_view_ = rows;
    updateGeometry();
  }

  void doItemsLayout() override {
    const Pending pending = std::exchange(pending_, Pending::NONE);
    if (pending == Pending::BELOW) {
      updateGeometries();
      return;
    }
    QTableView::doItemsLayout();
  }

 private:
  // What changed since the last layout: nothing, only rows appended below the visible ones, or
  // anything else.
  enum class Pending { NONE, BELOW, OTHER };
  Pending pending_ = Pending::OTHER;
  int rows_in_view_ = 0;
};

}  // namespace

QTableView* make_record_table(RecordTableModel* model, const QString& object_name,
                              QWidget* parent) {
  auto* view = new RecordTableView(parent);
  view->setObjectName(object_name);
  view->setModel(model);
  view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  return view;
}

void keep_rows_in_view(QTableView* table, int rows) {
  auto* view = dynamic_cast<RecordTableView*>(table);
  if (!view) throw std::invalid_argument("keep_rows_in_view: not a record table");
  view->keep_rows_in_view(rows);
}

}  // namespace dlpc900::gui
