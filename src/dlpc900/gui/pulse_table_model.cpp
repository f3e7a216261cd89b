/*
 * Shows a waveform's pulses as a flat table and writes accepted cell edits back into the one list
 * `pulses_`, from which all cell values, including the computed times, are read. An edit enters
 * through `setData`, is converted by the number readers, checked on a copy and only then stored.
 * Each change to the number or order of rows sits between Qt's begin and end calls, which must
 * stay paired around the change to `pulses_`. Edits, appends, removals and moves finish with
 * `content_changed`, sent once the model is consistent again, so a slot may read the pulses at
 * once.
 */
#include "dlpc900/gui/pulse_table_model.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

namespace {

// Indexed by column number, so the order must follow the `Column` enum.
const char* const HEADERS[PulseTableModel::COLUMN_COUNT] = {
    "#", "脉冲前间隔 (μs)", "脉宽 (μs)", "幅值 (%)", "开始 (μs)", "结束 (μs)"};

// Each listed type fits in a signed 64-bit number, so `toLongLong` keeps its value. An unlisted
// type such as `ULongLong` is refused by both number readers.
bool is_integer(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

bool is_real(const QVariant& value) {
  return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

// Text read as Python reads it: int("12.5") and float("abc") fail.
template <class T, T (*convert)(const support::Value&)>
std::optional<T> parsed(const QVariant& value) {
  // Only the library's `Error` becomes "no value"; any other exception passes through to the
  // caller.
  try {
    return convert(support::Value(value.toString().toStdString()));
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A whole number as typed or given; nothing for a fraction, for text that is not an integer
// literal, or for any other type.
std::optional<std::int64_t> whole_number(const QVariant& value) {
  if (is_integer(value)) return value.toLongLong();
  if (is_real(value)) {
    const double number = value.toDouble();
    // The finite test comes first because NaN and infinity have no integer value. The 9.0e15 limit
    // lies just under 2^53 (about 9.007e15), where doubles still hold each whole number exactly,
    // and keeps the cast below in range. So 12.0 gives 12, while 12.5 gives nothing.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e15)
      return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.typeId() == QMetaType::QString) return parsed<std::int64_t, support::py_int>(value);
  return std::nullopt;
}

std::optional<double> decimal_number(const QVariant& value) {
  if (is_integer(value) || is_real(value)) return value.toDouble();
  if (value.typeId() == QMetaType::QString) return parsed<double, support::py_float>(value);
  return std::nullopt;
}

}  // namespace

PulseTableModel::PulseTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int PulseTableModel::rowCount(const QModelIndex& parent) const {
  // Cells have no children, so a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(pulses_.size());
}

int PulseTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : COLUMN_COUNT;
}

// Needs a row inside the table. With pulses (delay 1000, width 1000) and (delay 500, width 200),
// row 1 starts at 1000 + 1000 + 500 = 2500 and ends at 2700. The cost grows with the row number,
// and each start or end cell asked for repeats the sum.
std::int64_t PulseTableModel::start_us(int row) const {
  std::int64_t start = 0;
  for (int i = 0; i < row; ++i) start += pulses_[i].delay_before_us + pulses_[i].width_us;
  return start + pulses_[static_cast<size_t>(row)].delay_before_us;
}

QVariant PulseTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const domain::WaveformPulse& pulse = pulses_[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case INDEX:
      return index.row() + 1;
    case DELAY:
      return QVariant::fromValue<qlonglong>(pulse.delay_before_us);
    case WIDTH:
      return QVariant::fromValue<qlonglong>(pulse.width_us);
    case AMPLITUDE:
      // The editor gets the stored double, since the display text keeps six significant digits:
      // 33.3333333 shows as 33.3333.
      if (role == Qt::EditRole) return pulse.amplitude_percent;
      return QString::fromStdString(support::format_value(pulse.amplitude_percent, ".6g"));
    case START:
      return QVariant::fromValue<qlonglong>(start_us(index.row()));
    case END:
      return QVariant::fromValue<qlonglong>(start_us(index.row()) + pulse.width_us);
    default:
      return {};
  }
}

QVariant PulseTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
      section < COLUMN_COUNT)
    return QString::fromUtf8(HEADERS[section]);
  return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags PulseTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  // The range test relies on delay, width and amplitude being neighbours in `Column`; `setData`
  // repeats it because it can be called without asking for the flags.
  if (index.column() >= DELAY && index.column() <= AMPLITUDE) flags |= Qt::ItemIsEditable;
  return flags;
}

bool PulseTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || index.row() >= rowCount()) return false;
  const int column = index.column();
  if (column < DELAY || column > AMPLITUDE) return false;
  // Works on a copy, so a failed conversion or check leaves the stored pulse as it was.
  domain::WaveformPulse pulse = pulses_[static_cast<size_t>(index.row())];
  if (column == AMPLITUDE) {
    const std::optional<double> amplitude = decimal_number(value);
    if (!amplitude) return false;
    pulse.amplitude_percent = *amplitude;
  } else {
    const std::optional<std::int64_t> number = whole_number(value);
    if (!number) return false;
    (column == DELAY ? pulse.delay_before_us : pulse.width_us) = *number;
  }
  try {
    pulse.validate();
  } catch (const ValueError&) {
    return false;
  }
  pulses_[static_cast<size_t>(index.row())] = pulse;
  // Runs to the last row because a new delay or width shifts the times of all later pulses.
  emit dataChanged(this->index(index.row(), DELAY), this->index(rowCount() - 1, END));
  emit content_changed();
  return true;
}

void PulseTableModel::set_pulses(std::vector<domain::WaveformPulse> pulses) {
  beginResetModel();
  pulses_ = std::move(pulses);
  endResetModel();
}

int PulseTableModel::append_default() {
  // Thrown before `beginInsertRows`, so the views never see an insertion that is begun but not
  // ended.
  if (pulses_.size() >= static_cast<size_t>(domain::MAX_WAVEFORM_PULSES))
    throw ValueError("已达到波形脉冲数上限");
  const int row = rowCount();
  beginInsertRows({}, row, row);
  pulses_.push_back(DEFAULT_PULSE);
  endInsertRows();
  emit content_changed();
  return row;
}

void PulseTableModel::remove(int row) {
  if (row < 0 || row >= rowCount()) return;
  beginRemoveRows({}, row, row);
  pulses_.erase(pulses_.begin() + row);
  endRemoveRows();
  // Every later row renumbers and moves in time.
  if (row < rowCount()) emit dataChanged(index(row, INDEX), index(rowCount() - 1, END));
  emit content_changed();
}

int PulseTableModel::move(int row, int offset) {
  const int target = row + offset;
  if (row < 0 || row >= rowCount() || target < 0 || target >= rowCount()) return row;
  beginResetModel();
  const domain::WaveformPulse pulse = pulses_[static_cast<size_t>(row)];
  pulses_.erase(pulses_.begin() + row);
  // `target` counts positions in the finished list, so it needs no correction after the erase.
  // Moving row 0 of A B C D by 2 leaves B C D, then inserts A at 2: B C A D. Moving row 3 by -2
  // gives A D B C.
  pulses_.insert(pulses_.begin() + target, pulse);
  endResetModel();
  emit content_changed();
  return target;
}

}  // namespace dlpc900::gui
