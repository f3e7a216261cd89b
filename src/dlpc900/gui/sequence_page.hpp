#pragma once
// The sequence page (page key "sequence"): the LUT sequence table and its run controls.
// Stand-in: an empty table with the run buttons, signals, getters and setters the main window
// uses; the page comes with its own work.

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "dlpc900/block_load.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/intensity.hpp"
#include "dlpc900/pattern.hpp"
#include "dlpc900/support/value.hpp"

class QPushButton;

namespace dlpc900::gui {

class LUTSequenceEditor : public Page {
  Q_OBJECT

 public:
  explicit LUTSequenceEditor(QWidget* parent = nullptr);

  // The table rows; ValueError or TypeError for a row that cannot be read.
  std::vector<PatternLUTEntry> get_entries() const;
  bool is_repeat() const;
  void set_repeat(bool repeat);
  std::int64_t get_external_trigger_period_us() const;
  void set_external_trigger_period_us(std::optional<std::int64_t> period_us);
  // Issue texts; empty when the table can be uploaded with `pattern_count` patterns.
  QStringList validate_for_upload(int pattern_count) const;
  // Warning texts for the external trigger period (empty when the period is 0).
  QStringList validate_external_trigger_period(const std::vector<PatternLUTEntry>& entries) const;
  // Replaces every row.
  void set_entries(const std::vector<PatternLUTEntry>& entries);
  int row_count() const;
  // Appends one row per index (the whole table stops at 400 rows); returns the number added.
  int append_pattern_rows(const QList<int>& indexes);
  void set_pattern_names(const QStringList& names);
  QList<int> referenced_pattern_indices() const;
  QList<int> missing_pattern_preview_indices() const;
  void set_pattern_preview_images(const std::map<int, QImage>& images, bool replace);
  void set_optical_summary(const QString& text, bool warning = false);
  // Validated; ValueError for an invalid combination.
  IntensityOutputConfig get_intensity_config() const;
  DmdBlockLoadConfig get_block_load_config() const;
  void set_block_load_expert_available(bool available);
  void set_block_load_actions_enabled(bool enabled);
  // The device's read-back (a mapping or nothing) or the error text of a failed read.
  void set_device_block_load_status(const std::optional<support::Map>& status,
                                    const QString& error = {});
  void reset_held_frame();
  void set_held_frame(int frame_index);
  std::optional<int> held_frame() const { return held_frame_; }
  void set_editing_enabled(bool enabled);
  bool editing_enabled() const { return editing_enabled_; }
  QString optical_summary() const { return optical_summary_; }
  bool optical_summary_warning() const { return optical_summary_warning_; }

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
  void next_hold_requested(int frame_index);
  void block_load_apply_requested(const dlpc900::DmdBlockLoadConfig& config);
  void block_load_read_requested();
  void block_load_changed(int minimum_1bit_exposure_us);
  void pattern_editor_requested();

 private:
  std::vector<PatternLUTEntry> entries_;
  QStringList pattern_names_;
  bool repeat_ = true;
  std::int64_t external_trigger_period_us_ = 0;
  std::optional<int> held_frame_;
  bool editing_enabled_ = true;
  QString optical_summary_;
  bool optical_summary_warning_ = false;
};

}  // namespace dlpc900::gui
