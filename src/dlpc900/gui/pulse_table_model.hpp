#pragma once
// The waveform page's pulse table: a model over one waveform's pulse list, so that waveforms of
// up to 10,000 pulses stay responsive (a grid of cell widgets would not).
//
// Start and end are derived from the earlier rows when asked for and never stored; an edit
// therefore reports every row from the edited one down as changed.

#include <QAbstractTableModel>
#include <vector>

#include "dlpc900/domain/waveform.hpp"

namespace dlpc900::gui {

class PulseTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { INDEX = 0, DELAY, WIDTH, AMPLITUDE, START, END, COLUMN_COUNT };

  // What "+ 添加脉冲" appends.
  static constexpr domain::WaveformPulse DEFAULT_PULSE{1000, 1000, 100.0};

  explicit PulseTableModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  // Display, edit (the raw value) and alignment (centred) roles only.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // The edit role of delay, width and amplitude. Delay and width take whole numbers only (text
  // "12.5" or a fractional number is refused); the changed pulse must pass its own check. A
  // refused edit changes nothing.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

  // Resets the table; emits no content_changed.
  void set_pulses(std::vector<domain::WaveformPulse> pulses);
  std::vector<domain::WaveformPulse> pulses() const { return pulses_; }
  const std::vector<domain::WaveformPulse>& pulse_list() const { return pulses_; }

  // Appends DEFAULT_PULSE and returns its row; ValueError "已达到波形脉冲数上限" at the cap.
  int append_default();
  // Ignores a row out of range.
  void remove(int row);
  // Moves the pulse by `offset` rows and returns its new row; the row unchanged when either end
  // lies outside the table.
  int move(int row, int offset);

  // Start of the pulse in µs: every earlier delay and width plus its own delay.
  std::int64_t start_us(int row) const;

 signals:
  void content_changed();

 private:
  std::vector<domain::WaveformPulse> pulses_;
};

}  // namespace dlpc900::gui
