#pragma once
// The vocabulary of the sequence table: its columns, the LED and trigger choices, the value
// record that copies and swaps rows, the cell widgets of one row and the pure checks behind the
// page's summary, period warning and upload check. The table itself is part of the sequence page
// (sequence_page.hpp); its operations live in sequence_table.cpp.

#include <QCheckBox>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/pattern.hpp"

namespace dlpc900::gui {

inline constexpr int NUM_COLS = 13;
inline constexpr int COL_INDEX = 0;
inline constexpr int COL_PATTERN = 1;
inline constexpr int COL_EXPOSURE_US = 2;
inline constexpr int COL_DARK_US = 3;
inline constexpr int COL_BIT_DEPTH = 4;
inline constexpr int COL_LED = 5;
inline constexpr int COL_TRIGGER = 6;
inline constexpr int COL_INVERT = 7;
inline constexpr int COL_CLEAR = 8;
inline constexpr int COL_TRIGGER2 = 9;
// Per-frame accessory columns: present in every row and carried through, never shown.
inline constexpr int COL_LIGHT_PERCENT = 10;
inline constexpr int COL_CAMERA = 11;
inline constexpr int COL_DAQ_MARKER = 12;

inline constexpr std::int64_t MAX_EXTERNAL_TRIGGER_PERIOD_US = 2147483647;

struct LedOption {
  const char* label;  // UTF-8
  LEDChannel flags;
};
inline constexpr std::array<LedOption, 8> _LED_OPTIONS{{
    {"蓝 (470nm)", LEDChannel::BLUE},
    {"绿", LEDChannel::GREEN},
    {"红", LEDChannel::RED},
    {"蓝+绿", LEDChannel::BLUE | LEDChannel::GREEN},
    {"蓝+红", LEDChannel::BLUE | LEDChannel::RED},
    {"绿+红", LEDChannel::GREEN | LEDChannel::RED},
    {"白(全开)", LEDChannel::BLUE | LEDChannel::GREEN | LEDChannel::RED},
    {"无", LEDChannel::NONE},
}};

struct TriggerOption {
  const char* label;  // UTF-8
  TriggerType type;
};
inline constexpr std::array<TriggerOption, 4> _TRIGGER_OPTIONS{{
    {"内部定时", TriggerType::INTERNAL},
    {"等待 TRIG_IN_1 上升沿", TriggerType::EXTERNAL_POSITIVE},
    {"等待 TRIG_IN_1 下降沿", TriggerType::EXTERNAL_NEGATIVE},
    {"连续（不等待触发）", TriggerType::NO_TRIGGER},
}};

// The page's fields never take the wheel: it scrolls the page instead.
class _NoWheelComboBox : public ClickArmedWheelComboBox {
  Q_OBJECT

 public:
  using ClickArmedWheelComboBox::ClickArmedWheelComboBox;

  void showPopup() override;

 protected:
  // The style sheet hands a new field its font while polishing it, and the stock answer builds
  // the field's popup list at once just to pass that font on: for the pattern, LED and trigger
  // cells of a 400-row project that was most of its load. The popup gets the font when it is
  // first shown instead.
  void changeEvent(QEvent* event) override;

 private:
  bool popup_font_pending_ = false;
};

class _FocusWheelSpinBox : public ClickArmedWheelSpinBox {
  Q_OBJECT

 public:
  using ClickArmedWheelSpinBox::ClickArmedWheelSpinBox;
};

class _FocusWheelDoubleSpinBox : public ClickArmedWheelDoubleSpinBox {
  Q_OBJECT

 public:
  using ClickArmedWheelDoubleSpinBox::ClickArmedWheelDoubleSpinBox;
};

// The values of one row, as copied between rows.
struct _RowSnapshot {
  int pattern_idx = -1;  // -1 when the pattern combo is empty
  int exposure_us = 50000;
  int dark_us = 0;
  int bit_depth = 1;
  int led_idx = 0;
  double light_percent = -1.0;
  bool capture_camera = false;
  int daq_marker = -1;
  int trig_idx = 0;
  bool invert = false;
  bool clear_after = true;
  bool trigger2_enabled = true;

  bool operator==(const _RowSnapshot&) const = default;
};

// The cell widgets of one row, made when the row comes near the view (the hidden accessory cells
// only when asked for) and deleted once it is far from the view and holds no focus. Widgets stay
// in their row while they exist: moving a row moves values.
struct _RowCells {
  _NoWheelComboBox* pattern = nullptr;
  _FocusWheelSpinBox* exposure = nullptr;
  _FocusWheelSpinBox* dark = nullptr;
  _FocusWheelSpinBox* bit_depth = nullptr;
  _NoWheelComboBox* led = nullptr;
  _NoWheelComboBox* trigger = nullptr;
  QCheckBox* invert = nullptr;
  QCheckBox* clear = nullptr;
  QCheckBox* trigger2 = nullptr;
  _FocusWheelDoubleSpinBox* light = nullptr;
  QCheckBox* camera = nullptr;
  _FocusWheelSpinBox* daq = nullptr;

  // The twelve cell widgets in column order (the accessory ones null until made).
  std::array<QWidget*, 12> widgets() const {
    return {pattern, exposure, dark,     bit_depth, led,    trigger,
            invert,  clear,    trigger2, light,     camera, daq};
  }
  // The cells of the hidden accessory columns, which the row keeps outside the table.
  std::array<QWidget*, 3> accessories() const { return {light, camera, daq}; }
};

// One row of the table. Its values are what the row holds, always, read by every check and
// record; its cells, while they exist, show those values and write every edit back into them.
// Only rows near the view (or holding the focus) have cells: making, styling and showing nine
// cell widgets for each of 400 rows was most of what applying a project cost.
struct _SequenceRow {
  _RowSnapshot values;
  _RowCells cells;  // all null while the row is far from the view

  bool has_cells() const { return cells.pattern != nullptr; }
};

// One warning per externally triggered row whose exposure plus dark time exceeds `period_us`;
// none for a period of 0.
QStringList external_trigger_period_warnings(const std::vector<PatternLUTEntry>& entries,
                                             std::int64_t period_us);

// The device rows a grey-level strategy plays for these rows, as far as the block-load check
// needs them: the rows themselves natively, 1-bit copies otherwise.
std::vector<PatternLUTEntry> physical_rows_for_check(const std::vector<PatternLUTEntry>& entries,
                                                     const IntensityOutputConfig& config);

// The issues that keep `entries` from being compiled, in the upload check's order: missing
// patterns, mixed trigger edges, then the first strategy or block-load failure.
QStringList sequence_upload_issues(const std::vector<PatternLUTEntry>& entries, int pattern_count,
                                   const IntensityOutputConfig& config,
                                   const DmdBlockLoadConfig& block_load);

// The capacity part of the page's summary line, "物理帧 <n>/400 · 唯一位平面 <m>/400"; raises the
// estimate's ValueError when the strategy cannot play the rows.
QString sequence_capacity_text(const std::vector<PatternLUTEntry>& entries,
                               const IntensityOutputConfig& config,
                               const DmdBlockLoadConfig& block_load);

}  // namespace dlpc900::gui
