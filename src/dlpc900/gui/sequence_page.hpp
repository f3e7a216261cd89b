#pragma once
// The sequence page (page key "sequence"): the LUT sequence table, in which every row is one
// logical frame of the On-The-Fly playback, with the filmstrip above it, the grey-level strategy,
// the expert block-load box, the summary and optical-dose lines and the run controls.
//
// The page owns no device. It announces intent through `*_requested` signals and every edit
// through `content_changed`, and the main window answers through its setters, all on the GUI
// thread. Unlike most pages it also emits `content_changed` while a project is poured in (per row
// of `set_entries`, once for the strategy); the window keeps its dirty mark off then.
//
// Every change notification rebuilds the summary estimate, the period warning and the whole
// filmstrip, so each one stays linear in the rows and cheap: rows are read from their values in
// `rows_`, never from cell widgets, and filmstrip cards skip unchanged records. Within a batch of
// rows (`set_entries`, generated rows) they are rebuilt once, when the batch ends, and the batch
// ends as a click on its current row does: table and strip scroll it into view. Cell widgets
// are made only for the rows in view (and a few around them) as the table scrolls or grows.
//
// Source files: sequence_page.cpp (layout, names and thumbnails, block load, strategy, summary,
// guide, stepping) and sequence_table.cpp (rows, entries, checks, editing lock).

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/sequence_table.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QStringListModel;
class QTableWidget;

Q_DECLARE_METATYPE(dlpc900::DmdBlockLoadConfig)

namespace dlpc900::gui {

class SequencePreviewStrip;

// Thumbnails are kept at this size per pattern index.
inline const QSize SEQUENCE_THUMBNAIL_SIZE(320, 180);

class LUTSequenceEditor : public Page {
  Q_OBJECT

 public:
  explicit LUTSequenceEditor(QWidget* parent = nullptr);

  // ---- Table (sequence_table.cpp) ----
  // One record per row in row order; ValueError for a record that fails its own validation,
  // TypeError for a cell of the wrong kind.
  std::vector<PatternLUTEntry> get_entries() const;
  // Replaces every row, emitting `content_changed` as the rows fill, then `rows_applied` once
  // when any of them was announced. More than 400 entries raise ValueError before anything
  // changes.
  void set_entries(const std::vector<PatternLUTEntry>& entries);
  // True while `set_entries` pours its rows in: a listener of `content_changed` whose answer
  // depends only on the rows as they end up may wait for `rows_applied`.
  bool filling_rows() const { return filling_rows_; }
  int row_count() const;
  // Appends one default row per index of an existing pattern, within the free room (the leading
  // indexes count); returns the number added, with one change notification.
  int append_pattern_rows(const QList<int>& indexes);
  void clear_all_rows();
  bool is_repeat() const;
  void set_repeat(bool repeat);
  // The expected period between external TRIG_IN_1 edges; 0 = not stated.
  std::int64_t get_external_trigger_period_us() const;
  // Nothing counts as 0; outside 0..2,147,483,647 raises ValueError and changes nothing.
  void set_external_trigger_period_us(std::optional<std::int64_t> period_us);
  // Warning texts for externally triggered rows longer than the period (the table's rows when
  // none are given); empty when the period is 0.
  QStringList validate_external_trigger_period(const std::vector<PatternLUTEntry>& entries) const;
  QStringList validate_external_trigger_period() const;
  // Issue texts; empty when the rows can be compiled with `pattern_count` patterns. Raises
  // nothing.
  QStringList validate_for_upload(int pattern_count) const;
  // The editing lock: false disables the table, the repeat and period fields, the strategy and
  // block-load boxes and the row buttons.
  void set_editing_enabled(bool enabled);
  bool editing_enabled() const { return editing_enabled_; }

  // Row editing, bound to the row buttons.
  void _on_add_row();
  void _on_delete_row();
  void _on_duplicate_row();
  void _move_row(int delta);
  // The bit-depth cell of a row changed: the row's exposure minimum follows.
  void _on_bit_depth_changed(QSpinBox* exposure, int bit_depth);

  // The cell widget of a row and column, also of a hidden accessory column, made now if the row
  // has none yet; null for the number column and outside the rows.
  QWidget* cell_widget(int row, int column);
  // Cell accessors: the widget of the expected kind, else TypeError.
  QComboBox* _require_combo(int row, int column);
  QSpinBox* _require_spin(int row, int column);
  QDoubleSpinBox* _require_double_spin(int row, int column);
  QCheckBox* _require_check(int row, int column);
  _RowSnapshot _snapshot_row(int row) const;
  // Writes a row's values as its cells would hold them (each within its cell's range, the
  // exposure at least the minimum of the row's depth), without a change notification.
  void _restore_row(int row, const _RowSnapshot& snapshot);
  void _renumber();
  // Every edit ends here: forgets the held frame, refreshes the summary, guide, row buttons,
  // period warning and filmstrip, and emits `content_changed` (nothing while suspended).
  void _notify_changed();

  // ---- Page (sequence_page.cpp) ----
  // Refills every row's pattern combo, keeping each row's index where it still exists; drops
  // thumbnails of vanished patterns. No change notification.
  void set_pattern_names(const QStringList& names);
  const QStringList& pattern_names() const { return pattern_names_; }
  // Thumbnails by pattern index, kept as 320 x 180 RGB copies; `replace` empties the cache first.
  // `failures` names the patterns that could not be rendered, with the renderer's message: their
  // cards show the message instead of a picture, and they are not asked for again until the next
  // full refresh.
  void set_pattern_preview_images(const std::map<int, QImage>& images, bool replace = true,
                                  const std::map<int, QString>& failures = {});
  const std::map<int, QImage>& pattern_preview_images() const { return thumbnails_; }
  const std::map<int, QString>& pattern_preview_failures() const { return thumbnail_failures_; }
  // The pattern indexes of the rows in the filmstrip's view and two on either side, ascending:
  // the thumbnails the strip shows; rows without a selection are left out.
  QList<int> pattern_indices_in_view() const;
  // Those of them naming a known pattern and still without a thumbnail or a failure, ascending.
  QList<int> missing_pattern_preview_indices() const;

  DmdBlockLoadConfig get_block_load_config() const;
  void set_block_load_config(const DmdBlockLoadConfig& config);
  // A mapping with "enabled", "start_block", "block_count", or null for the defaults; the
  // record's ValueError before anything changes.
  void set_block_load_config(const support::Value& config);
  void set_block_load_expert_available(bool available);
  void set_block_load_actions_enabled(bool enabled);
  // The device's read-back (a record, a mapping or nothing) or the error text of a failed access;
  // a mapping without "enabled" counts as enabled unless it names the full array. A mapping that
  // breaks the block rules raises the record's ValueError before anything changes.
  void set_device_block_load_status(const std::optional<support::Map>& status,
                                    const QString& error = {});
  void set_device_block_load_status(const DmdBlockLoadConfig& status, const QString& error = {});

  // From the four strategy combos, validated.
  IntensityOutputConfig get_intensity_config() const;
  // Selects each combo's item by value, then one change notification (always).
  void set_intensity_config(const IntensityOutputConfig& config);
  // A mapping or null (the defaults); the record's ValueError before anything changes.
  void set_intensity_config(const support::Value& config);

  // Software single-stepping: the frame the window holds on the device.
  void set_held_frame(int frame_index);
  void reset_held_frame();
  std::optional<int> held_frame() const { return held_frame_; }

  void set_optical_summary(const QString& text, bool warning = false);

  // ---- Widgets ----
  QScrollArea* content_scroll = nullptr;
  QFrame* guide_frame = nullptr;
  QLabel* guide_label = nullptr;
  QPushButton* guide_btn = nullptr;
  QGroupBox* intensity_box = nullptr;
  QComboBox* intensity_mode_combo = nullptr;
  QLabel* halftone_label = nullptr;
  QComboBox* halftone_combo = nullptr;
  QLabel* pwm_slots_label = nullptr;
  QComboBox* pwm_slots_combo = nullptr;
  QLabel* pwm_strategy_label = nullptr;
  QComboBox* pwm_strategy_combo = nullptr;
  QLabel* intensity_hint_label = nullptr;
  QGroupBox* block_load_box = nullptr;
  QCheckBox* block_load_enable_check = nullptr;
  QSpinBox* block_start_spin = nullptr;
  QSpinBox* block_count_spin = nullptr;
  QLabel* block_load_summary_label = nullptr;
  QLabel* block_load_warning_label = nullptr;
  QPushButton* block_load_apply_btn = nullptr;
  QPushButton* block_load_read_btn = nullptr;
  QLabel* block_load_device_label = nullptr;
  SequencePreviewStrip* preview_strip = nullptr;
  QTableWidget* table = nullptr;
  QPushButton* add_row_btn = nullptr;
  QPushButton* delete_row_btn = nullptr;
  QPushButton* duplicate_row_btn = nullptr;
  QPushButton* move_up_btn = nullptr;
  QPushButton* move_down_btn = nullptr;
  QLabel* summary_label = nullptr;
  QLabel* optical_label = nullptr;
  QGroupBox* run_group = nullptr;
  QCheckBox* repeat_check = nullptr;
  QSpinBox* period_spin = nullptr;
  QLabel* step_label = nullptr;
  QLabel* period_warning_label = nullptr;
  QPushButton* run_btn = nullptr;
  QPushButton* start_btn = nullptr;
  QPushButton* pause_btn = nullptr;
  QPushButton* stop_btn = nullptr;
  QPushButton* next_hold_btn = nullptr;

 signals:
  void run_requested();
  void start_requested();
  void pause_resume_requested();
  void stop_requested();
  // Frame index counted from 0.
  void next_hold_requested(int frame_index);
  // The 1-bit minimum exposure in µs of the block-load target, on every refresh of the box.
  void block_load_changed(int minimum_1bit_exposure_us);
  void block_load_apply_requested(const dlpc900::DmdBlockLoadConfig& config);
  void block_load_read_requested();
  void pattern_editor_requested();
  // After `set_entries` has put every row in place, when it announced any change.
  void rows_applied();
  // The filmstrip brought cards into view whose patterns have no thumbnail yet.
  void pattern_previews_wanted();

 private:
  // Scope of adding many rows at once: a shown table is hidden meanwhile (keeping the focus); the
  // filmstrip and the lines that change notifications rebuild are rebuilt once at the end, the
  // table and the strip are scrolled to the current row (once shown), and the rows then in view
  // get their cells.
  class BulkRows {
   public:
    explicit BulkRows(LUTSequenceEditor& page);
    ~BulkRows();
    BulkRows(const BulkRows&) = delete;
    BulkRows& operator=(const BulkRows&) = delete;

   private:
    LUTSequenceEditor& page_;
    bool was_visible_;
    QPointer<QWidget> focus_;
  };

  // Layout pieces (sequence_page.cpp).
  void build_guide(QWidget* parent);
  void build_intensity_box(QWidget* parent);
  void build_block_load_box(QWidget* parent);
  void build_table(QWidget* parent);
  void build_run_group();

  // The rows as records, or the text of the error that reading them raised.
  struct EntriesRead {
    std::vector<PatternLUTEntry> entries;
    std::optional<QString> error;
  };

  // Table internals (sequence_table.cpp).
  // Appends a row of default values at the end and returns its index.
  int append_row();
  // The rows of set_entries, inside its batch.
  void fill_rows(const std::vector<PatternLUTEntry>& entries);
  // The values as the row's cells would hold them.
  _RowSnapshot normalised(_RowSnapshot values, const DmdBlockLoadConfig& target) const;
  // Makes the shown cells of a row that has none, showing its values and writing edits back.
  void make_cells(int row);
  // Makes the hidden accessory cells of a row that has shown cells and no accessory cells.
  void make_accessory_cells(_SequenceRow& record);
  // Silences a row's cells before the table deletes them, and deletes its accessory cells.
  void release_cells(_SequenceRow& record);
  // Takes a row's cells out of the table and deletes them; the row gets new ones when it comes
  // back into view.
  void release_row_cells(int row);
  // The slot of a cell: writes the value into its row's record and notifies.
  template <typename T>
  std::function<void(T)> write_back(_SequenceRow* edited, T _RowSnapshot::*field);
  // Makes the missing cells of the rows in view and a few around them, and releases the cells of
  // rows far from the view unless they hold the focus; nothing within a batch.
  void make_cells_in_view();
  // After a batch of rows, or once the strip has the card of a row that became current before
  // the strip had its frame: scrolls the table and the strip to the current row, once the table
  // is shown (at once when it is).
  void show_current_row();
  // Shows a row's values in its cells, if it has any, without their signals.
  void show_values(_SequenceRow& row);
  void apply_tooltip_rules(const _RowCells& cells);
  bool eventFilter(QObject* watched, QEvent* event) override;
  EntriesRead read_entries() const;
  // What every change notification rebuilds: summary, guide, row buttons, period warning, strip.
  void refresh_change_lines();
  void _refresh_row_buttons();
  void _refresh_period_warning(const EntriesRead& read);
  void _refresh_preview_strip();
  // Runs a change that inserts or removes table rows and records together (see reshaping_rows_).
  void reshape_rows(const std::function<void()>& change);
  void _select_frame_from_preview(int row);
  void _on_table_current_cell_changed(int row, int column, int previous_row, int previous_column);
  static PatternLUTEntry entry_from_values(const _RowSnapshot& values);
  static std::int64_t row_total_us(const _RowSnapshot& values);

  // Page internals (sequence_page.cpp).
  // The strategy as the combos show it, not validated.
  IntensityOutputConfig intensity_config_from_combos() const;
  void _refresh_summary(const EntriesRead& read);
  void _refresh_guide();
  void _refresh_block_load_controls(bool notify);
  void _refresh_device_block_load_label();
  void show_device_block_load(const std::optional<DmdBlockLoadConfig>& status,
                              const QString& error);
  void _refresh_intensity_controls();
  void _on_block_start_changed(int start);
  void _on_block_count_changed(int count);
  void _on_intensity_combo_changed();
  void _on_next_hold_clicked();
  void apply_block_load_config(const DmdBlockLoadConfig& config);
  void apply_intensity_config(const IntensityOutputConfig& config);
  // Other frames came into the filmstrip's view: asks for the thumbnails they lack.
  void on_preview_view_changed();
  // The first active DMD row and the number of active rows the filmstrip shows lit.
  std::pair<int, int> preview_active_rows() const;

  // Each row at a fixed address: the cells' edits write into their own row.
  std::vector<std::unique_ptr<_SequenceRow>> rows_;
  QStringList pattern_names_;
  // The pattern names as every row's pattern box lists them.
  QStringListModel* pattern_names_model_ = nullptr;
  std::map<int, QImage> thumbnails_;
  std::map<int, QString> thumbnail_failures_;
  std::optional<int> held_frame_;
  bool block_load_expert_ = false;
  bool block_load_actions_enabled_ = false;
  std::optional<DmdBlockLoadConfig> device_block_load_;
  std::optional<QString> device_block_load_error_;
  int bulk_depth_ = 0;
  // True while the table's rows and `rows_` are out of step (rows being inserted or removed): no
  // cells are made and the current-row announcements wait.
  bool reshaping_rows_ = false;
  bool current_row_announced_ = false;  // the table moved its current row while reshaping
  bool lines_stale_ = false;  // a batch changed rows; its end rebuilds refresh_change_lines
  bool filling_rows_ = false;
  // The current row waits to be brought into view: a batch ended (and the table may still be
  // hidden), or the row became current before the strip had its card.
  bool current_row_to_show_ = false;
  std::uint64_t changes_announced_ = 0;  // content_changed emissions: did a fill announce any?
  bool editing_enabled_ = true;
};

}  // namespace dlpc900::gui
