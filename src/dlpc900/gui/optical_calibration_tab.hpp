#pragma once
// The optics page (page key "optics", tab "光学校准"): the project's measured gray-to-irradiance
// profiles, its default profile and the DMD's physical output orientation, plus the automatic
// power-meter sweep group (built, filled and wired, but kept hidden in this release).
//
// The page owns deep copies of the profiles and hands out copies; an edit lives in the form until
// "保存当前标定" builds a valid record from it. State applied by the window (`set_calibrations`,
// `set_output_orientation`) never leaves the page as a signal. GUI thread only.

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dlpc900/auto_calibration.hpp"
#include "dlpc900/domain/optics.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/gui/text_fields.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace dlpc900::gui {

using OpticalCalibrationList = std::vector<domain::OpticalCalibration>;
using PowerMeterAdapterPtr = std::shared_ptr<PowerMeterAdapter>;

class OpticalCalibrationTab : public Page {
  Q_OBJECT

 public:
  // Power-meter plug-ins are looked for in `plugin_folders`, by default the group's folder beside
  // the executable; every rescan looks there again.
  explicit OpticalCalibrationTab(QWidget* parent = nullptr,
                                 std::optional<std::vector<std::string>> plugin_folders = {});

  OpticalCalibrationList get_calibrations() const;
  // The default profile's id; empty for none.
  QString get_active_id() const;
  // The orientation's stored value ("original", ..., "rotate_180").
  QString get_output_orientation() const;
  // Deep copies; selects `active_id` as default when present, then the first profile.
  void set_calibrations(const OpticalCalibrationList& calibrations, const QString& active_id = {});
  // ValueError for an unknown value.
  void set_output_orientation(const QString& value);

  // Asked before an edit on the page (new, save, delete, default profile) replaces the profiles
  // or the default: false keeps them as they were, the form included, and the guard has said why.
  using ChangeGuard =
      std::function<bool(const OpticalCalibrationList& calibrations, const QString& active_id)>;
  void set_change_guard(ChangeGuard guard) { change_guard_ = std::move(guard); }

  // The profile built from the form, by the save rules; ValueError with the first failure.
  domain::OpticalCalibration build_profile_from_form() const;
  // The selected profile row; -1 for none.
  int current_row() const;

  // ---- The sweep group ----
  void set_automatic_calibration_busy(bool busy);
  bool automatic_calibration_busy() const { return busy_; }
  // Sweep progress: (completed, total, gray, phase "display" / "measure" / "accepted").
  void update_automatic_calibration_progress(int completed, int total, int gray,
                                             const QString& phase);
  // Ends the busy state with a result, or with the error that stopped the sweep.
  void finish_automatic_calibration(const std::optional<AutomaticCalibrationResult>& result,
                                    std::exception_ptr error = nullptr);
  // The registry of the last scan.
  const PowerMeterRegistry& power_meter_registry() const { return *registry_; }

  // Widgets (tests drive them by these names).
  QComboBox* orientation_combo = nullptr;
  QListWidget* profile_list = nullptr;
  QPushButton* new_btn = nullptr;
  QPushButton* delete_btn = nullptr;
  QWidget* editor = nullptr;
  QWidget* form = nullptr;
  QLineEdit* id_edit = nullptr;
  QLineEdit* name_edit = nullptr;
  QComboBox* channel_combo = nullptr;
  QDoubleSpinBox* wavelength_spin = nullptr;
  QSpinBox* current_spin = nullptr;
  QSpinBox* bit_depth_spin = nullptr;
  QComboBox* output_mode_combo = nullptr;
  QComboBox* halftone_combo = nullptr;
  QComboBox* pwm_slots_combo = nullptr;
  QComboBox* pwm_strategy_combo = nullptr;
  QLineEdit* plane_edit = nullptr;
  QDoubleSpinBox* pixel_pitch_spin = nullptr;
  QLineEdit* instrument_edit = nullptr;
  QLineEdit* date_edit = nullptr;
  QCheckBox* verified_check = nullptr;
  QTableWidget* points_table = nullptr;
  QPushButton* add_point_btn = nullptr;
  QPushButton* remove_point_btn = nullptr;
  QPlainTextEdit* notes_edit = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* save_btn = nullptr;
  QComboBox* default_combo = nullptr;

  QGroupBox* auto_group = nullptr;
  QComboBox* meter_combo = nullptr;
  QPushButton* rescan_btn = nullptr;
  QLineEdit* gray_points_edit = nullptr;
  QSpinBox* samples_spin = nullptr;
  QSpinBox* settle_spin = nullptr;
  QSpinBox* interval_spin = nullptr;
  QDoubleSpinBox* max_cv_spin = nullptr;
  QCheckBox* subtract_dark_check = nullptr;
  QCheckBox* monotonic_check = nullptr;
  QPushButton* auto_start_btn = nullptr;
  QPushButton* auto_cancel_btn = nullptr;
  QProgressBar* auto_progress = nullptr;
  QLabel* auto_status_label = nullptr;

 signals:
  void calibrations_changed(const dlpc900::gui::OpticalCalibrationList& calibrations,
                            const QString& active_id);
  void orientation_changed(const QString& orientation);
  void automatic_calibration_requested(const dlpc900::domain::OpticalCalibration& profile,
                                       const dlpc900::AutomaticCalibrationPlan& plan,
                                       const dlpc900::gui::PowerMeterAdapterPtr& meter);
  void automatic_calibration_cancel_requested();

 public slots:
  void _on_new_clicked();
  void _on_delete_clicked();
  void _on_save_clicked();
  void _on_add_point_clicked();
  void _on_remove_points_clicked();
  void _rescan_power_meters();
  void _on_automatic_start_clicked();

 private:
  QWidget* build_orientation_group();
  QWidget* build_profile_column();
  QWidget* build_editor();
  QGroupBox* build_auto_group();

  // Rebuilds the list (selecting `row`, clamped; the first when -1) and reloads the editor.
  void rebuild_profile_list(int row);
  // Rebuilds the default combo, selecting `active_id` (or keeping the current one).
  void rebuild_default_combo(std::optional<QString> active_id = std::nullopt);
  void load_profile(int row);
  // Puts the profile form back to the values it is built with.
  void clear_form();
  void apply_output_strategy_controls();
  void update_editor_enabled();
  void update_status_line();
  void apply_access_rules();
  void announce_calibrations();
  bool change_allowed(const OpticalCalibrationList& calibrations, const QString& active_id) const;
  void _on_profile_row_changed(int row);
  void _on_default_changed(int index);
  void _on_orientation_changed(int index);

  OpticalCalibrationList calibrations_;
  std::optional<std::vector<std::string>> plugin_folders_;
  std::unique_ptr<PowerMeterRegistry> registry_;
  bool loading_ = false;
  bool busy_ = false;
  // While the form shows a stored profile (or its empty state): nothing shown is the operator's.
  bool showing_profile_ = false;
  ChangeGuard change_guard_;
  // The default profile as last built or taken, to go back to when the guard refuses a choice.
  QString shown_active_id_;
  // The selected profile's texts behind their fields.
  RecordTexts profile_texts_;
};

}  // namespace dlpc900::gui
