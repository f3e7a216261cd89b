#pragma once
// The waveform page (page key "waveforms", tab "波形设计"): the project's library of pulse-train
// waveforms that hardware-timed light sources and DAQ devices preload when they are armed. A
// seeded generator, an editable pulse table, a step-plot preview in which a click selects a
// pulse, CSV and AWF import and export, and a summary ending with the payload fingerprint.
//
// The page never edits a library entry in place: the editor (name, target, repeat count, pulse
// table) is committed into a new record, and only a valid record replaces the entry. An invalid
// edit stays in the editor, announced in the summary, until a valid edit or another selection
// ends it. Every change of the library emits `waveforms_changed` with a new list.

#include <QString>
#include <vector>

#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/text_fields.hpp"
#include "dlpc900/support/value.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableView;

namespace dlpc900::gui {

class ClickArmedWheelComboBox;
class ClickArmedWheelDoubleSpinBox;
class ClickArmedWheelSpinBox;
class PulseTableModel;
class WaveformPreview;

using AdvancedWaveformList = std::vector<domain::AdvancedWaveform>;

// "<count> 个脉冲 · 周期 <ms> ms · 重复 <n> 次 · 总时长 <s> s · 随机脉宽 是|否 · 随机间隔 是|否 ·
// SHA-256 <first 12 digits>…" of a valid waveform.
QString waveform_summary(const domain::AdvancedWaveform& waveform);

class AdvancedWaveformTab : public Page {
  Q_OBJECT

 public:
  static constexpr const char* IMPORT_FILTERS =
      "波形文件 (*.awf *.csv);;QVL AWF (*.awf);;CSV (*.csv)";

  // Holds one default waveform, selected and shown.
  explicit AdvancedWaveformTab(QWidget* parent = nullptr);

  // Commits the editor first, then a copy of the library.
  AdvancedWaveformList get_waveforms();
  // The list form of get_waveforms() (ValueError for duplicate ids).
  support::Value get_project_state();
  // Replaces the library, selects the first waveform and emits waveforms_changed only. (The
  // project document reads the stored list form itself, with waveforms_from_dict.)
  void set_project_state(const AdvancedWaveformList& waveforms);

  // The library as stored, without committing.
  const AdvancedWaveformList& library() const { return library_; }
  // The library row selected; -1 for none.
  int current_row() const;

  // Widgets (tests drive them by these names).
  QListWidget* library_list = nullptr;
  QPushButton* new_btn = nullptr;
  QPushButton* copy_btn = nullptr;
  QPushButton* delete_btn = nullptr;
  QLineEdit* name_edit = nullptr;
  ClickArmedWheelComboBox* target_combo = nullptr;
  ClickArmedWheelSpinBox* repeat_spin = nullptr;
  ClickArmedWheelSpinBox* pulse_count_spin = nullptr;
  ClickArmedWheelDoubleSpinBox* amplitude_spin = nullptr;
  ClickArmedWheelSpinBox* initial_delay_spin = nullptr;
  ClickArmedWheelSpinBox* width_min_spin = nullptr;
  ClickArmedWheelSpinBox* width_max_spin = nullptr;
  ClickArmedWheelSpinBox* interval_min_spin = nullptr;
  ClickArmedWheelSpinBox* interval_max_spin = nullptr;
  ClickArmedWheelSpinBox* seed_spin = nullptr;
  QPushButton* generate_btn = nullptr;
  QTableView* pulse_table = nullptr;
  PulseTableModel* pulse_model = nullptr;
  QPushButton* add_pulse_btn = nullptr;
  QPushButton* remove_pulse_btn = nullptr;
  QPushButton* move_up_btn = nullptr;
  QPushButton* move_down_btn = nullptr;
  WaveformPreview* preview = nullptr;
  QLabel* summary_label = nullptr;
  QPushButton* import_btn = nullptr;
  QPushButton* export_csv_btn = nullptr;
  QPushButton* export_awf_btn = nullptr;

 signals:
  // A new list of the library's waveforms in order.
  void waveforms_changed(const dlpc900::gui::AdvancedWaveformList& waveforms);

 private:
  void build_ui();
  QWidget* build_library_group();
  QWidget* build_properties_group();
  QWidget* build_generator_group();
  QWidget* build_table_group();

  // Stores the editor's content when it forms a valid waveform that differs from the entry.
  void commit_editor();
  // Selects the library row (without following the selection) and shows its waveform.
  void select_waveform(int row);
  void show_waveform(int row);
  // Empty library: table, preview and summary cleared.
  void show_nothing();
  void refresh_preview_and_summary();
  void set_summary(const QString& text, bool invalid);
  void append_waveform(domain::AdvancedWaveform waveform);
  void announce_library_change();
  void select_pulse_row(int row);

  void _on_library_row_changed(int row);
  void _on_new_clicked();
  void _on_copy_clicked();
  void _on_delete_clicked();
  void _on_generate_clicked();
  void _on_add_pulse_clicked();
  void _on_remove_pulse_clicked();
  void _on_move_clicked(int offset);
  void _on_import_clicked();
  void _on_export_clicked(bool awf);

  AdvancedWaveformList library_;
  bool loading_ = false;
  // The shown waveform's name behind its field.
  RecordTexts shown_name_;
};

}  // namespace dlpc900::gui
