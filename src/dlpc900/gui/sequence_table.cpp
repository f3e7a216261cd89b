// The sequence page's table: rows and their cells, row editing, the conversion to and from
// sequence records, the checks before an upload and the editing lock.

#include "dlpc900/gui/sequence_table.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QStringListModel>
#include <QTableWidget>
#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/qt_text.hpp"
#include "dlpc900/gui/sequence_page.hpp"
#include "dlpc900/gui/sequence_preview.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

using support::format;

namespace {

[[noreturn]] void throw_cell_kind(int row, int column, const char* kind) {
  throw TypeError(format("Sequence cell (%d, %d) is not a %s", row, column, kind));
}

}  // namespace

// ---- Cell widgets ----

void _NoWheelComboBox::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    if (testAttribute(Qt::WA_StyleSheet) && !testAttribute(Qt::WA_WState_Polished)) {
      // Being polished: nothing has measured the field yet, and no popup shows the old font.
      popup_font_pending_ = true;
      QWidget::changeEvent(event);
      return;
    }
    popup_font_pending_ = false;  // the stock answer passes the font on
  }
  ClickArmedWheelComboBox::changeEvent(event);
}

void _NoWheelComboBox::showPopup() {
  if (popup_font_pending_) {
    popup_font_pending_ = false;
    // What the stock answer to the font change does, now that the popup is wanted.
    view()->parentWidget()->setFont(font());
    view()->doItemsLayout();
  }
  ClickArmedWheelComboBox::showPopup();
}

// ---- Pure checks ----

QStringList external_trigger_period_warnings(const std::vector<PatternLUTEntry>& entries,
                                             std::int64_t period_us) {
  QStringList warnings;
  if (period_us == 0) return warnings;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PatternLUTEntry& entry = entries[i];
    if (!is_external(entry.trigger_type)) continue;
    const std::int64_t required_us = entry.exposure_us + entry.dark_time_us;
    if (required_us <= period_us) continue;
    warnings << utf8(
        format("外部触发预计周期 %d μs 短于第%d帧所需周期 %d μs（曝光 %d μs + 暗时间 %d μs）；"
               "可能丢失触发或发生时序错位",
               period_us, static_cast<std::int64_t>(i) + 1, required_us, entry.exposure_us,
               entry.dark_time_us));
  }
  return warnings;
}

std::vector<PatternLUTEntry> physical_rows_for_check(const std::vector<PatternLUTEntry>& entries,
                                                     const IntensityOutputConfig& config) {
  if (config.mode == IntensityOutputMode::NATIVE) return entries;
  std::vector<PatternLUTEntry> rows;
  rows.reserve(entries.size());
  for (const PatternLUTEntry& entry : entries) {
    PatternLUTEntryFields fields;
    fields.pattern_index = entry.pattern_index;
    fields.exposure_us = entry.exposure_us;
    fields.dark_time_us = entry.dark_time_us;
    fields.bit_depth = 1;
    fields.led_select = entry.led_select;
    fields.trigger_type = entry.trigger_type;
    fields.invert_pattern = entry.invert_pattern;
    fields.clear_after_exposure = entry.clear_after_exposure;
    fields.disable_trigger2 = entry.disable_trigger2;
    rows.emplace_back(fields);
  }
  return rows;
}

QStringList sequence_upload_issues(const std::vector<PatternLUTEntry>& entries, int pattern_count,
                                   const IntensityOutputConfig& config,
                                   const DmdBlockLoadConfig& block_load) {
  QStringList issues;
  bool rising = false;
  bool falling = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].pattern_index >= pattern_count)
      issues << utf8(format("第 %d 帧引用了不存在的图案", static_cast<std::int64_t>(i) + 1));
    rising = rising || entries[i].trigger_type == TriggerType::EXTERNAL_POSITIVE;
    falling = falling || entries[i].trigger_type == TriggerType::EXTERNAL_NEGATIVE;
  }
  if (rising && falling)
    issues << QStringLiteral("同一序列不能混用外部上升沿和下降沿；TRIG_IN_1边沿是设备全局配置");
  try {
    estimate_intensity_sequence(entries, config, block_load.minimum_1bit_exposure_us());
    validate_block_load_sequence(physical_rows_for_check(entries, config), block_load);
  } catch (const ValueError& error) {
    issues << utf8(error.what());
  } catch (const TypeError& error) {
    issues << utf8(error.what());
  }
  return issues;
}

QString sequence_capacity_text(const std::vector<PatternLUTEntry>& entries,
                               const IntensityOutputConfig& config,
                               const DmdBlockLoadConfig& block_load) {
  const IntensitySequenceEstimate estimate =
      estimate_intensity_sequence(entries, config, block_load.minimum_1bit_exposure_us());
  return QStringLiteral("物理帧 %1/%3 · 唯一位平面 %2/%3")
      .arg(estimate.physical_frames)
      .arg(estimate.unique_pattern_bits)
      .arg(MAX_LUT_ENTRIES);
}

// ---- Rows ----

namespace {

// The ranges of the cells that are the same in every row.
constexpr int BIT_DEPTH_MIN = 1;
constexpr int BIT_DEPTH_MAX = 8;
constexpr double LIGHT_MIN = -1.0;
constexpr double LIGHT_MAX = 100.0;
constexpr int LIGHT_DECIMALS = 3;
constexpr int DAQ_MIN = -1;
constexpr int DAQ_MAX = 65535;

// Rows made beyond the ones in view, so that a turn of the wheel mostly finds its rows ready.
constexpr int CELL_ROWS_AROUND_VIEW = 8;
// Rows further than this from the view give their cells back: the table moves, lays out and
// weighs for painting every cell widget it holds on every scroll, in view or not, so a table
// scrolled through would otherwise pay for all 400 rows on each turn of the wheel.
constexpr int CELL_ROWS_KEPT_AROUND_VIEW = 24;

// The index a combo box of `count` items keeps when asked for `index`.
int combo_index(int index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count ? index : -1;
}

// The value the light cell keeps: bounded, and otherwise the row's own. The cell shows it rounded
// to its decimals, and only an edit of the cell replaces it with what the cell holds.
double light_cell_value(double value) { return std::clamp(value, LIGHT_MIN, LIGHT_MAX); }

}  // namespace

int LUTSequenceEditor::row_count() const { return static_cast<int>(rows_.size()); }

int LUTSequenceEditor::append_row() {
  const int row = table->rowCount();
  _RowSnapshot values;
  values.pattern_idx = pattern_names_.isEmpty() ? -1 : 0;
  auto record = std::make_unique<_SequenceRow>();
  record->values = normalised(values, get_block_load_config());
  reshape_rows([&] {
    table->insertRow(row);
    rows_.push_back(std::move(record));
  });
  auto* number = new QTableWidgetItem(QString::number(row + 1));
  number->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  table->setItem(row, COL_INDEX, number);
  return row;
}

_RowSnapshot LUTSequenceEditor::normalised(_RowSnapshot values,
                                           const DmdBlockLoadConfig& target) const {
  values.pattern_idx =
      combo_index(values.pattern_idx, static_cast<std::size_t>(pattern_names_.size()));
  values.bit_depth = std::clamp(values.bit_depth, BIT_DEPTH_MIN, BIT_DEPTH_MAX);
  values.exposure_us = std::clamp(values.exposure_us, minimum_exposure_us(values.bit_depth, target),
                                  static_cast<int>(MAX_EXPOSURE_US));
  values.dark_us = std::clamp(values.dark_us, 0, static_cast<int>(MAX_DARK_TIME_US));
  values.led_idx = combo_index(values.led_idx, _LED_OPTIONS.size());
  values.trig_idx = combo_index(values.trig_idx, _TRIGGER_OPTIONS.size());
  values.light_percent = light_cell_value(values.light_percent);
  values.daq_marker = std::clamp(values.daq_marker, DAQ_MIN, DAQ_MAX);
  return values;
}

void LUTSequenceEditor::make_cells(int row) {
  _SequenceRow& record = *rows_[static_cast<size_t>(row)];
  if (record.has_cells()) return;
  // Born in the viewport the table moves cell widgets into: adopting a parentless widget there
  // restyles it under the window's style sheet.
  QWidget* const host = table->viewport();
  _RowCells& cells = record.cells;
  cells.pattern = new _NoWheelComboBox(host);
  // One list of names for every row: a project of 400 patterns would otherwise give each new
  // row's box its own 400 items.
  cells.pattern->setModel(pattern_names_model_);

  cells.exposure = new _FocusWheelSpinBox(host);
  cells.exposure->setMaximum(static_cast<int>(MAX_EXPOSURE_US));
  cells.exposure->setSingleStep(1);
  cells.exposure->setSuffix(QStringLiteral(" μs"));

  cells.dark = new _FocusWheelSpinBox(host);
  cells.dark->setRange(0, static_cast<int>(MAX_DARK_TIME_US));
  cells.dark->setSuffix(QStringLiteral(" μs"));

  cells.bit_depth = new _FocusWheelSpinBox(host);
  cells.bit_depth->setRange(BIT_DEPTH_MIN, BIT_DEPTH_MAX);

  cells.led = new _NoWheelComboBox(host);
  for (const LedOption& option : _LED_OPTIONS)
    cells.led->addItem(QString::fromUtf8(option.label), led_mask(option.flags));

  cells.trigger = new _NoWheelComboBox(host);
  for (const TriggerOption& option : _TRIGGER_OPTIONS)
    cells.trigger->addItem(QString::fromUtf8(option.label), static_cast<int>(option.type));

  cells.invert = new QCheckBox(host);
  cells.clear = new QCheckBox(host);
  cells.trigger2 = new QCheckBox(host);

  show_values(record);

  // Every edit of a cell is written into its own row's values, wherever the row has moved.
  _SequenceRow* const edited = &record;
  connect(cells.pattern, &QComboBox::currentIndexChanged, this,
          write_back(edited, &_RowSnapshot::pattern_idx));
  connect(cells.exposure, &QSpinBox::valueChanged, this,
          write_back(edited, &_RowSnapshot::exposure_us));
  connect(cells.dark, &QSpinBox::valueChanged, this, write_back(edited, &_RowSnapshot::dark_us));
  connect(cells.bit_depth, &QSpinBox::valueChanged, this, [this, edited](int depth) {
    edited->values.bit_depth = depth;
    _on_bit_depth_changed(edited->cells.exposure, depth);
  });
  connect(cells.led, &QComboBox::currentIndexChanged, this,
          write_back(edited, &_RowSnapshot::led_idx));
  connect(cells.trigger, &QComboBox::currentIndexChanged, this,
          write_back(edited, &_RowSnapshot::trig_idx));
  connect(cells.invert, &QCheckBox::toggled, this, write_back(edited, &_RowSnapshot::invert));
  connect(cells.clear, &QCheckBox::toggled, this, write_back(edited, &_RowSnapshot::clear_after));
  connect(cells.trigger2, &QCheckBox::toggled, this,
          write_back(edited, &_RowSnapshot::trigger2_enabled));

  const std::array<std::pair<int, QWidget*>, 9> shown{{{COL_PATTERN, cells.pattern},
                                                       {COL_EXPOSURE_US, cells.exposure},
                                                       {COL_DARK_US, cells.dark},
                                                       {COL_BIT_DEPTH, cells.bit_depth},
                                                       {COL_LED, cells.led},
                                                       {COL_TRIGGER, cells.trigger},
                                                       {COL_INVERT, cells.invert},
                                                       {COL_CLEAR, cells.clear},
                                                       {COL_TRIGGER2, cells.trigger2}}};
  const int height = table->rowHeight(row);
  for (const auto& [column, cell] : shown) {
    // Sized to its cell before the table shows it: a widget shown at no size of its own is first
    // sized to its hint, and the pattern box's hint measures every pattern name. The table sets
    // the cell's geometry itself anyway.
    cell->resize(table->columnWidth(column), height);
    table->setCellWidget(row, column, cell);
  }
  apply_tooltip_rules(cells);
}

void LUTSequenceEditor::make_accessory_cells(_SequenceRow& record) {
  _RowCells& cells = record.cells;
  if (cells.light) return;
  // The accessory columns are never shown: their cells stay out of the table, hidden for good, so
  // nothing lays them out or styles them, and they are made only when asked for. The table still
  // owns them through the viewport.
  QWidget* const host = table->viewport();
  cells.light = new _FocusWheelDoubleSpinBox(host);
  cells.light->hide();
  cells.light->setRange(LIGHT_MIN, LIGHT_MAX);
  cells.light->setDecimals(LIGHT_DECIMALS);
  cells.light->setSingleStep(1.0);
  cells.light->setSuffix(QStringLiteral(" %"));
  cells.light->setSpecialValueText(QStringLiteral("继承全局"));

  cells.camera = new QCheckBox(host);
  cells.camera->hide();
  cells.camera->setToolTip(
      QStringLiteral("相机帧由 TRIG_OUT_2 硬件触发请求；没有任何软件延时能模拟精确同步。"));

  cells.daq = new _FocusWheelSpinBox(host);
  cells.daq->hide();
  cells.daq->setRange(DAQ_MIN, DAQ_MAX);
  cells.daq->setSpecialValueText(QStringLiteral("无"));

  show_values(record);
  _SequenceRow* const edited = &record;
  connect(cells.light, &QDoubleSpinBox::valueChanged, this,
          write_back(edited, &_RowSnapshot::light_percent));
  connect(cells.camera, &QCheckBox::toggled, this,
          write_back(edited, &_RowSnapshot::capture_camera));
  connect(cells.daq, &QSpinBox::valueChanged, this, write_back(edited, &_RowSnapshot::daq_marker));
  for (QAbstractSpinBox* spin :
       {static_cast<QAbstractSpinBox*>(cells.light), static_cast<QAbstractSpinBox*>(cells.daq)}) {
    spin->setToolTip(_no_wheel_tooltip(spin->toolTip()));
    harden_spin_arrows(spin);
  }
}

template <typename T>
std::function<void(T)> LUTSequenceEditor::write_back(_SequenceRow* edited, T _RowSnapshot::*field) {
  return [this, edited, field](T value) {
    edited->values.*field = value;
    _notify_changed();
  };
}

void LUTSequenceEditor::make_cells_in_view() {
  const int count = row_count();
  if (bulk_depth_ > 0 || reshaping_rows_ || count == 0) return;
  // From the vertical offset rather than rowAt(): an offset left beyond rows that were just
  // removed still names the rows the view will show once it has caught up.
  const int row_height = std::max(1, table->verticalHeader()->defaultSectionSize());
  const int height = std::max(1, table->viewport()->height());
  const int length = count * row_height;
  const int offset = std::clamp(table->verticalHeader()->offset(), 0, std::max(0, length - height));
  const int first = std::max(0, offset / row_height - CELL_ROWS_AROUND_VIEW);
  const int last = std::min(count - 1, (offset + height - 1) / row_height + CELL_ROWS_AROUND_VIEW);
  const int kept_first = first - (CELL_ROWS_KEPT_AROUND_VIEW - CELL_ROWS_AROUND_VIEW);
  const int kept_last = last + (CELL_ROWS_KEPT_AROUND_VIEW - CELL_ROWS_AROUND_VIEW);
  QWidget* const focus = QApplication::focusWidget();
  for (int row = 0; row < count; ++row) {
    _SequenceRow& record = *rows_[static_cast<size_t>(row)];
    if ((row < kept_first || row > kept_last) && record.has_cells()) {
      // A row being edited keeps its cells.
      const auto widgets = record.cells.widgets();
      if (std::none_of(widgets.begin(), widgets.end(), [focus](QWidget* cell) {
            return cell && focus && (cell == focus || cell->isAncestorOf(focus));
          }))
        release_row_cells(row);
    }
  }
  bool made = false;
  for (int row = first; row <= last; ++row) {
    if (rows_[static_cast<size_t>(row)]->has_cells()) continue;
    make_cells(row);
    made = true;
  }
  if (!made) return;
  // The columns sized to their contents measure the cells in view; rows that came into view
  // without cells were measured by their number alone, which cut the spin boxes' values.
  QMetaObject::invokeMethod(table->horizontalHeader(), "resizeSections");
  // Each new cell asks the table for a layout on the next turn of the event loop, and that layout
  // repaints what the scroll has just painted: laid out now, the view is painted once.
  table->doItemsLayout();
}

bool LUTSequenceEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table->viewport() && event->type() == QEvent::Resize) make_cells_in_view();
  if (watched == table && event->type() == QEvent::Show) show_current_row();
  return Page::eventFilter(watched, event);
}

void LUTSequenceEditor::show_values(_SequenceRow& row) {
  if (!row.has_cells()) return;
  const _RowCells& cells = row.cells;
  const _RowSnapshot& values = row.values;
  std::vector<QSignalBlocker> blockers;
  blockers.reserve(cells.widgets().size());
  for (QWidget* cell : cells.widgets()) blockers.emplace_back(cell);  // null blocks nothing
  cells.pattern->setCurrentIndex(values.pattern_idx);
  cells.bit_depth->setValue(values.bit_depth);
  cells.exposure->setMinimum(minimum_exposure_us(values.bit_depth, get_block_load_config()));
  cells.exposure->setValue(values.exposure_us);
  cells.dark->setValue(values.dark_us);
  cells.led->setCurrentIndex(values.led_idx);
  cells.trigger->setCurrentIndex(values.trig_idx);
  cells.invert->setChecked(values.invert);
  cells.clear->setChecked(values.clear_after);
  cells.trigger2->setChecked(values.trigger2_enabled);
  if (!cells.light) return;
  cells.light->setValue(values.light_percent);
  cells.camera->setChecked(values.capture_camera);
  cells.daq->setValue(values.daq_marker);
}

void LUTSequenceEditor::apply_tooltip_rules(const _RowCells& cells) {
  // The same result as running the page-wide rules again: every other field has them already.
  for (QComboBox* combo :
       {static_cast<QComboBox*>(cells.pattern), static_cast<QComboBox*>(cells.led),
        static_cast<QComboBox*>(cells.trigger)})
    combo->setToolTip(_no_wheel_tooltip(combo->toolTip()));
  for (QAbstractSpinBox* spin :
       {static_cast<QAbstractSpinBox*>(cells.exposure), static_cast<QAbstractSpinBox*>(cells.dark),
        static_cast<QAbstractSpinBox*>(cells.bit_depth)}) {
    spin->setToolTip(_no_wheel_tooltip(spin->toolTip()));
    harden_spin_arrows(spin);
  }
}

void LUTSequenceEditor::_on_add_row() {
  if (row_count() >= MAX_LUT_ENTRIES) return;
  const int row = append_row();
  table->setCurrentCell(row, COL_INDEX);
  make_cells_in_view();
  _notify_changed();
}

void LUTSequenceEditor::_on_delete_row() {
  const int row = table->currentRow();
  if (row < 0 || row >= row_count()) return;
  release_cells(*rows_[static_cast<size_t>(row)]);
  reshape_rows([&] {
    table->removeRow(row);
    rows_.erase(rows_.begin() + row);
  });
  _renumber();
  make_cells_in_view();
  _notify_changed();
}

void LUTSequenceEditor::_on_duplicate_row() {
  const int row = table->currentRow();
  if (row < 0 || row >= row_count() || row_count() >= MAX_LUT_ENTRIES) return;
  const _RowSnapshot snapshot = _snapshot_row(row);
  _on_add_row();
  const int last = row_count() - 1;
  _restore_row(last, snapshot);
  table->setCurrentCell(last, COL_INDEX);
  _notify_changed();
}

void LUTSequenceEditor::_move_row(int delta) {
  const int row = table->currentRow();
  const int target = row + delta;
  if (row < 0 || row >= row_count() || target < 0 || target >= row_count()) return;
  const _RowSnapshot here = _snapshot_row(row);
  const _RowSnapshot there = _snapshot_row(target);
  _restore_row(row, there);
  _restore_row(target, here);
  table->setCurrentCell(target, COL_INDEX);
  _notify_changed();
}

void LUTSequenceEditor::_on_bit_depth_changed(QSpinBox* exposure, int bit_depth) {
  // Raising the minimum above the value raises the value: an edit of the row of its own.
  exposure->setMinimum(minimum_exposure_us(bit_depth, get_block_load_config()));
  _notify_changed();
}

void LUTSequenceEditor::clear_all_rows() {
  const bool had_rows = row_count() > 0;
  for (const auto& row : rows_) release_cells(*row);
  reshape_rows([&] {
    table->setRowCount(0);
    rows_.clear();
  });
  if (had_rows) _notify_changed();
}

void LUTSequenceEditor::_renumber() {
  for (int row = 0; row < table->rowCount(); ++row) {
    if (QTableWidgetItem* item = table->item(row, COL_INDEX))
      item->setText(QString::number(row + 1));
  }
}

// ---- Cells ----

QWidget* LUTSequenceEditor::cell_widget(int row, int column) {
  if (row < 0 || row >= row_count() || column <= COL_INDEX || column >= NUM_COLS) return nullptr;
  make_cells(row);
  _SequenceRow& record = *rows_[static_cast<size_t>(row)];
  if (column >= COL_LIGHT_PERCENT) make_accessory_cells(record);
  return record.cells.widgets()[static_cast<size_t>(column - COL_PATTERN)];
}

void LUTSequenceEditor::release_row_cells(int row) {
  _SequenceRow& record = *rows_[static_cast<size_t>(row)];
  release_cells(record);
  for (int column = COL_PATTERN; column <= COL_TRIGGER2; ++column)
    table->removeCellWidget(row, column);  // deleted once control returns to the event loop
  record.cells = {};
}

void LUTSequenceEditor::release_cells(_SequenceRow& record) {
  // The table deletes the row's cells later; they must not report anything meanwhile.
  for (QWidget* cell : record.cells.widgets())
    if (cell) cell->blockSignals(true);
  // Gone with the row, as the table does with its own cells.
  for (QWidget* accessory : record.cells.accessories())
    if (accessory) accessory->deleteLater();
}

QComboBox* LUTSequenceEditor::_require_combo(int row, int column) {
  auto* cell = qobject_cast<QComboBox*>(cell_widget(row, column));
  if (!cell) throw_cell_kind(row, column, "combo box");
  return cell;
}

QSpinBox* LUTSequenceEditor::_require_spin(int row, int column) {
  auto* cell = qobject_cast<QSpinBox*>(cell_widget(row, column));
  if (!cell) throw_cell_kind(row, column, "spin box");
  return cell;
}

QDoubleSpinBox* LUTSequenceEditor::_require_double_spin(int row, int column) {
  auto* cell = qobject_cast<QDoubleSpinBox*>(cell_widget(row, column));
  if (!cell) throw_cell_kind(row, column, "double spin box");
  return cell;
}

QCheckBox* LUTSequenceEditor::_require_check(int row, int column) {
  auto* cell = qobject_cast<QCheckBox*>(cell_widget(row, column));
  if (!cell) throw_cell_kind(row, column, "check box");
  return cell;
}

_RowSnapshot LUTSequenceEditor::_snapshot_row(int row) const {
  return rows_.at(static_cast<size_t>(row))->values;
}

void LUTSequenceEditor::_restore_row(int row, const _RowSnapshot& snapshot) {
  _SequenceRow& record = *rows_.at(static_cast<size_t>(row));
  // The depth's minimum applies, so an 8-bit row receiving a 1-bit exposure is raised, and a
  // 1-bit row receiving it keeps it.
  record.values = normalised(snapshot, get_block_load_config());
  show_values(record);
}

LUTSequenceEditor::BulkRows::BulkRows(LUTSequenceEditor& page)
    : page_(page), was_visible_(page.table->isVisible()) {
  ++page_.bulk_depth_;
  if (!was_visible_) return;
  // A shown table lays out its rows again for each inserted row and each new current row; a
  // hidden one waits until it is shown.
  QWidget* focus = QApplication::focusWidget();
  if (focus && page_.table->isAncestorOf(focus)) focus_ = focus;
  page_.table->hide();
  page_.preview_strip->hide();
}

LUTSequenceEditor::BulkRows::~BulkRows() {
  if (was_visible_) {
    // Still within the batch: the rows the table passes on its way to the current row get no
    // cells.
    page_.table->show();
    page_.preview_strip->show();
    if (focus_) focus_->setFocus();
    if (const QModelIndex current = page_.table->currentIndex(); current.isValid())
      page_.table->scrollTo(current);
  }
  if (--page_.bulk_depth_ > 0) return;
  // The strip and the lines show the rows as they stand once the batch is done; nothing reads
  // them meanwhile. The strip is rebuilt also after a batch that held its notifications back, so
  // that it has the card of the current row to show.
  if (page_.lines_stale_)
    page_.refresh_change_lines();
  else
    page_._refresh_preview_strip();
  // A batch ends as a click on its current row does: the table and the strip bring it into view.
  page_.current_row_to_show_ = true;
  page_.show_current_row();
  page_.make_cells_in_view();
}

void LUTSequenceEditor::show_current_row() {
  // A hidden table waits until it is shown: its view and the strip's take their sizes then. So
  // does a batch, which ends by showing its current row.
  if (!current_row_to_show_ || bulk_depth_ > 0 || !table->isVisible()) return;
  current_row_to_show_ = false;
  const int row = table->currentRow();
  if (row < 0) return;
  // The rows changed the page around the table (the empty-table guide, the strip's cards) and
  // the width of the strip's row of cards, and the layouts take that in on later turns of the
  // event loop: until then the table's height, and so the rows it can show, and the strip's
  // scroll range, which ends at the old last card, are those from before the batch.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  table->scrollToItem(table->item(row, COL_INDEX));
  preview_strip->select_frame(row);
}

// ---- Records ----

PatternLUTEntry LUTSequenceEditor::entry_from_values(const _RowSnapshot& values) {
  PatternLUTEntryFields fields;
  fields.pattern_index = std::max(0, values.pattern_idx);
  fields.exposure_us = values.exposure_us;
  fields.dark_time_us = values.dark_us;
  fields.bit_depth = values.bit_depth;
  fields.led_select = values.led_idx >= 0 ? _LED_OPTIONS[static_cast<size_t>(values.led_idx)].flags
                                          : LEDChannel::NONE;
  fields.trigger_type = values.trig_idx >= 0
                            ? _TRIGGER_OPTIONS[static_cast<size_t>(values.trig_idx)].type
                            : TriggerType::INTERNAL;
  fields.invert_pattern = values.invert;
  fields.clear_after_exposure = values.clear_after;
  fields.disable_trigger2 = !values.trigger2_enabled;
  if (values.light_percent >= 0.0) fields.external_light_percent = values.light_percent;
  fields.capture_camera = values.capture_camera;
  if (values.daq_marker >= 0) fields.daq_marker = values.daq_marker;
  return PatternLUTEntry(fields);
}

std::int64_t LUTSequenceEditor::row_total_us(const _RowSnapshot& values) {
  return static_cast<std::int64_t>(values.exposure_us) + values.dark_us;
}

std::vector<PatternLUTEntry> LUTSequenceEditor::get_entries() const {
  std::vector<PatternLUTEntry> entries;
  entries.reserve(rows_.size());
  for (const auto& row : rows_) entries.push_back(entry_from_values(row->values));
  return entries;
}

LUTSequenceEditor::EntriesRead LUTSequenceEditor::read_entries() const {
  EntriesRead read;
  try {
    read.entries = get_entries();
  } catch (const ValueError& error) {
    read.error = utf8(error.what());
  } catch (const TypeError& error) {
    read.error = utf8(error.what());
  }
  return read;
}

void LUTSequenceEditor::set_entries(const std::vector<PatternLUTEntry>& entries) {
  if (entries.size() > static_cast<size_t>(MAX_LUT_ENTRIES))
    throw ValueError(format("Experiment sequence contains %d entries; DLP6500 maximum is %d",
                            static_cast<std::int64_t>(entries.size()), MAX_LUT_ENTRIES));
  const std::uint64_t announced_before = changes_announced_;
  {
    // The clearing belongs to the batch, so the filmstrip keeps its cards for the new rows.
    const BulkRows bulk(*this);
    const QScopedValueRollback<bool> filling(filling_rows_, true);
    fill_rows(entries);
  }
  if (changes_announced_ != announced_before) emit rows_applied();
}

void LUTSequenceEditor::fill_rows(const std::vector<PatternLUTEntry>& entries) {
  clear_all_rows();
  const auto clamp_int = [](std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
  };
  for (const PatternLUTEntry& entry : entries) {
    _on_add_row();
    _RowSnapshot values = rows_.back()->values;
    if (!pattern_names_.isEmpty())
      values.pattern_idx = static_cast<int>(
          std::clamp<std::int64_t>(entry.pattern_index, 0, pattern_names_.size() - 1));
    values.bit_depth = entry.bit_depth;
    values.exposure_us = clamp_int(entry.exposure_us);
    values.dark_us = clamp_int(entry.dark_time_us);
    for (size_t i = 0; i < _LED_OPTIONS.size(); ++i)
      if (_LED_OPTIONS[i].flags == entry.led_select) values.led_idx = static_cast<int>(i);
    for (size_t i = 0; i < _TRIGGER_OPTIONS.size(); ++i)
      if (_TRIGGER_OPTIONS[i].type == entry.trigger_type) values.trig_idx = static_cast<int>(i);
    values.invert = entry.invert_pattern;
    values.clear_after = entry.clear_after_exposure;
    values.trigger2_enabled = !entry.disable_trigger2;
    values.light_percent = entry.external_light_percent.value_or(-1.0);
    values.capture_camera = entry.capture_camera;
    values.daq_marker = entry.daq_marker.value_or(-1);
    _restore_row(row_count() - 1, values);
  }
}

int LUTSequenceEditor::append_pattern_rows(const QList<int>& indexes) {
  const qsizetype room = MAX_LUT_ENTRIES - row_count();
  std::vector<int> kept;
  for (qsizetype i = 0; i < std::min(room, indexes.size()); ++i)
    if (indexes[i] >= 0 && indexes[i] < pattern_names_.size()) kept.push_back(indexes[i]);
  if (kept.empty()) return 0;
  {
    const BulkRows bulk(*this);
    ApplyingState suspend(*this);
    for (int index : kept) {
      _on_add_row();
      _RowSnapshot values = rows_.back()->values;
      values.pattern_idx = index;
      _restore_row(row_count() - 1, values);
    }
  }
  _notify_changed();
  return static_cast<int>(kept.size());
}

// ---- Repeat and period ----

bool LUTSequenceEditor::is_repeat() const { return repeat_check->isChecked(); }

void LUTSequenceEditor::set_repeat(bool repeat) { repeat_check->setChecked(repeat); }

std::int64_t LUTSequenceEditor::get_external_trigger_period_us() const {
  return period_spin->value();
}

void LUTSequenceEditor::set_external_trigger_period_us(std::optional<std::int64_t> period_us) {
  const std::int64_t value = period_us.value_or(0);
  if (value < 0 || value > period_spin->maximum())
    throw ValueError(format("外部触发预计周期必须为0～%d μs", period_spin->maximum()));
  period_spin->setValue(static_cast<int>(value));
}

QStringList LUTSequenceEditor::validate_external_trigger_period(
    const std::vector<PatternLUTEntry>& entries) const {
  return external_trigger_period_warnings(entries, get_external_trigger_period_us());
}

QStringList LUTSequenceEditor::validate_external_trigger_period() const {
  return validate_external_trigger_period(get_entries());
}

void LUTSequenceEditor::_refresh_period_warning(const EntriesRead& read) {
  const QStringList warnings =
      read.error ? QStringList() : validate_external_trigger_period(read.entries);
  period_warning_label->setText(QStringLiteral("⚠ ") + warnings.join(QLatin1Char('\n')));
  period_warning_label->setVisible(!warnings.isEmpty());
}

// ---- Upload check ----

QStringList LUTSequenceEditor::validate_for_upload(int pattern_count) const {
  if (rows_.empty()) return {QStringLiteral("序列没有帧")};
  const EntriesRead read = read_entries();
  if (read.error) return {*read.error};
  return sequence_upload_issues(read.entries, pattern_count, intensity_config_from_combos(),
                                get_block_load_config());
}

// ---- Notifications, row buttons and the filmstrip ----

void LUTSequenceEditor::_notify_changed() {
  // The page's own batches (generated rows, a block-load target, a strategy) end in one
  // notification of their own.
  if (applying_state()) return;
  reset_held_frame();
  if (bulk_depth_ > 0)
    // Rows poured in as a batch: every line the notification rebuilds shows the rows as they
    // stand once the batch is done, and nothing reads those lines meanwhile. Rebuilding them per
    // cell made a 400-row project quadratic.
    lines_stale_ = true;
  else
    refresh_change_lines();
  // Emitted directly, also while the window applies a project: the window keeps its dirty mark off
  // itself, and still needs each change to refresh thumbnails and strategy.
  ++changes_announced_;
  emit content_changed();
}

void LUTSequenceEditor::refresh_change_lines() {
  lines_stale_ = false;
  const EntriesRead read = read_entries();
  _refresh_summary(read);
  _refresh_row_buttons();
  _refresh_period_warning(read);
  _refresh_preview_strip();
}

void LUTSequenceEditor::_refresh_row_buttons() {
  if (!editing_enabled_) {
    for (QPushButton* button :
         {add_row_btn, delete_row_btn, duplicate_row_btn, move_up_btn, move_down_btn})
      button->setEnabled(false);
    return;
  }
  const int n = row_count();
  const int r = table->currentRow();
  const bool current = r >= 0 && r < n;
  add_row_btn->setEnabled(n < MAX_LUT_ENTRIES);
  delete_row_btn->setEnabled(current);
  duplicate_row_btn->setEnabled(current && n < MAX_LUT_ENTRIES);
  move_up_btn->setEnabled(r > 0 && r < n);
  move_down_btn->setEnabled(r >= 0 && r < n - 1);
}

void LUTSequenceEditor::_refresh_preview_strip() {
  if (bulk_depth_ > 0) return;  // the batch's end rebuilds the strip
  const auto [first_row, row_count_active] = preview_active_rows();
  std::vector<SequenceFramePreview> frames;
  frames.reserve(rows_.size());
  for (size_t row = 0; row < rows_.size(); ++row) {
    const _RowSnapshot& values = rows_[row]->values;
    const int index = values.pattern_idx;
    SequenceFramePreview frame;
    frame.row = static_cast<int>(row);
    frame.pattern_index = std::max(0, index);
    if (index >= 0 && index < pattern_names_.size()) frame.pattern_name = pattern_names_[index];
    frame.exposure_us = values.exposure_us;
    frame.dark_us = values.dark_us;
    frame.invert = values.invert;
    if (const auto it = thumbnails_.find(index); it != thumbnails_.end()) frame.image = it->second;
    if (const auto it = thumbnail_failures_.find(index); it != thumbnail_failures_.end())
      frame.image_error = it->second;
    frame.active_first_row = first_row;
    frame.active_row_count = row_count_active;
    frames.push_back(std::move(frame));
  }
  preview_strip->set_frames(frames);
  // A row that became current before the strip had its frame (a new row at the end) is brought
  // into view now that its card exists.
  show_current_row();
}

void LUTSequenceEditor::_select_frame_from_preview(int row) {
  if (row < 0 || row >= row_count()) return;
  table->setCurrentCell(row, std::max(0, table->currentColumn()));
  table->scrollToItem(table->item(row, COL_INDEX), QAbstractItemView::PositionAtCenter);
}

void LUTSequenceEditor::reshape_rows(const std::function<void()>& change) {
  // Removing a row moves the current row, and the table scrolls to it before the rows below have
  // moved up: cells made then would land in rows that still belong to other records, replacing
  // their widgets. Nothing is made, and the new current row is taken, once the two agree again.
  {
    const QScopedValueRollback<bool> reshaping(reshaping_rows_, true);
    current_row_announced_ = false;
    change();
  }
  // An announced row was numbered as before the change.
  if (current_row_announced_)
    _on_table_current_cell_changed(table->currentRow(), table->currentColumn(), -1, -1);
}

void LUTSequenceEditor::_on_table_current_cell_changed(int row, int, int, int) {
  if (reshaping_rows_) {
    current_row_announced_ = true;
    return;
  }
  _refresh_row_buttons();
  // Within a batch the strip still holds the frames from before it: scrolling to a new row's card
  // would make a card for every frame passed. The batch ends by showing the strip as it stands.
  preview_strip->select_frame(row, bulk_depth_ == 0);
  // A row added at the end becomes current before the change notification hands the strip its
  // frame, so there is no card to scroll to yet: the strip's next rebuild shows it.
  if (bulk_depth_ == 0 && row >= preview_strip->frame_count()) current_row_to_show_ = true;
}

// ---- Editing lock ----

void LUTSequenceEditor::set_editing_enabled(bool enabled) {
  editing_enabled_ = enabled;
  for (QWidget* widget : {static_cast<QWidget*>(table), static_cast<QWidget*>(repeat_check),
                          static_cast<QWidget*>(period_spin), static_cast<QWidget*>(intensity_box),
                          static_cast<QWidget*>(block_load_box)})
    widget->setEnabled(enabled);
  if (enabled) _refresh_block_load_controls(false);
  _refresh_row_buttons();
}

}  // namespace dlpc900::gui
