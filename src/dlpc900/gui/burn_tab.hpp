#pragma once
// The maintenance page "离线部署与维护" (page key "maintenance"): the firmware build project
// assistant, the one-click offline deployment group with its safety gate, the Pre-Stored catalogue
// of images already in the controller's Flash, a progress bar and the page log.
//
// The page never talks to the device and runs no long job: it audits what the operator picks,
// collects paths and confirmations, emits requests that the main window's firmware jobs run, and
// shows their results through the setters. Nothing of it is stored in the project or the settings.
//
// The page also builds an invisible guard widget around the retired raw-Flash path: its burn
// button is created disabled and never enabled, so `burn_requested` is never emitted; the guard's
// accessors remain for the window's dry-run handler.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dlpc900/firmware_project.hpp"
#include "dlpc900/gui/page.hpp"
#include "dlpc900/offline_deployment.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/support/value.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace dlpc900::gui {

// The legacy guard's data sources.
inline constexpr const char* SOURCE_EDITOR = "editor";
inline constexpr const char* SOURCE_IMAGES = "images";
inline constexpr const char* SOURCE_YAML = "yaml";
inline constexpr const char* SOURCE_BINARY = "binary";

class BurnTab : public Page {
  Q_OBJECT

 public:
  explicit BurnTab(QWidget* parent = nullptr);

  // ---- Setters of the main window's firmware jobs ----
  void set_firmware_project_busy(bool busy, const QString& message = {});
  // A FirmwareProjectResult as its mapping.
  void set_firmware_project_result(const support::Map& result);
  void set_firmware_project_result(const FirmwareProjectResult& result);
  void set_offline_deployment_busy(bool busy, const QString& message = {});
  // A BuiltFirmwareImage as its mapping.
  void set_firmware_image_result(const support::Map& image);
  void set_firmware_image_result(const BuiltFirmwareImage& image);
  // An OfflineDeploymentResult (it carries "image" and "program") or a FirmwareProgramResult, as
  // its mapping.
  void set_offline_deployment_result(const support::Map& result);
  void set_offline_deployment_result(const OfflineDeploymentResult& result);
  void set_offline_deployment_result(const FirmwareProgramResult& result);

  // ---- Log and progress ----
  void append_log(const QString& line);
  // The log's lines.
  QStringList log_lines() const;
  void set_progress(std::int64_t written, std::int64_t total);
  void reset_progress();

  // ---- Pre-Stored catalogue ----
  PreStoredCatalog get_prestored_catalog() const;
  // Replaces the catalogue, refreshes the list and emits `prestored_catalog_changed`.
  void set_prestored_catalog(const PreStoredCatalog& catalog);

  // ---- The legacy guard's accessors ----
  std::int64_t get_target_address() const;
  bool is_dry_run() const;
  QString get_source_kind() const;
  std::optional<QByteArray> get_external_data() const;
  QString get_external_description() const { return external_description_; }

  // ---- Page state ----
  const QString& firmware_base_path() const { return firmware_base_path_; }
  const QString& startup_batch_path() const { return startup_batch_path_; }
  const QString& firmware_project_manifest_path() const { return manifest_path_; }
  const QString& firmware_bridge_path() const { return bridge_path_; }
  const QString& flash_parameters_path() const { return flash_parameters_path_; }
  const QString& built_firmware_path() const { return built_firmware_path_; }
  const QString& built_firmware_sha256() const { return built_firmware_sha256_; }

  // ---- Handlers (the buttons' slots) ----
  void _on_select_base_firmware();
  void _on_select_startup_batch();
  void _on_export_firmware_project();
  void _on_select_manifest();
  void _on_select_bridge();
  void _on_select_flash_parameters();
  void _on_build_firmware_image();
  void _on_program_firmware_image();
  void _on_one_click_deploy();
  void _refresh_program_gate();
  void _refresh_prestored_list();
  void _on_prestored_selection_changed(int row);
  void _on_upsert_prestored();
  void _on_remove_prestored();
  void _on_audit_firmware();
  void _on_import_catalog();
  void _on_export_catalog();
  void _on_preview_prestored();
  void _on_run_prestored();

  // ---- Widgets (tests and the main window reach them) ----
  // Firmware build project.
  QPushButton* base_firmware_btn = nullptr;
  QLabel* base_firmware_label = nullptr;
  QPushButton* startup_batch_btn = nullptr;
  QLabel* startup_batch_label = nullptr;
  QCheckBox* auto_start_check = nullptr;
  QLineEdit* firmware_tag_edit = nullptr;
  QPushButton* export_project_btn = nullptr;
  QLabel* firmware_project_status = nullptr;
  // Offline deployment.
  QLineEdit* manifest_edit = nullptr;
  QPushButton* manifest_btn = nullptr;
  QLineEdit* bridge_edit = nullptr;
  QPushButton* bridge_btn = nullptr;
  QLineEdit* image_edit = nullptr;
  QPushButton* build_image_btn = nullptr;
  QLineEdit* image_sha256_edit = nullptr;
  QLineEdit* flash_parameters_edit = nullptr;
  QPushButton* flash_parameters_btn = nullptr;
  // In the order: device model, stable power, recovery plan, exclusive USB, real write allowed.
  std::array<QCheckBox*, 5> confirm_checks{};
  QLineEdit* phrase_edit = nullptr;
  QPushButton* program_btn = nullptr;
  QPushButton* one_click_btn = nullptr;
  QLabel* deployment_status = nullptr;
  // Pre-Stored catalogue.
  QPushButton* audit_firmware_btn = nullptr;
  QLabel* firmware_audit_label = nullptr;
  QPushButton* import_catalog_btn = nullptr;
  QPushButton* export_catalog_btn = nullptr;
  QLabel* catalog_status = nullptr;
  QSpinBox* prestored_index_spin = nullptr;
  QLineEdit* prestored_name_edit = nullptr;
  QSpinBox* prestored_exposure_spin = nullptr;
  QPushButton* prestored_upsert_btn = nullptr;
  QPushButton* prestored_remove_btn = nullptr;
  QListWidget* prestored_list = nullptr;
  QPushButton* prestored_preview_btn = nullptr;
  QCheckBox* prestored_repeat_check = nullptr;
  QPushButton* prestored_run_btn = nullptr;
  // Progress and log.
  QProgressBar* progress = nullptr;
  QPlainTextEdit* log_view = nullptr;
  // The invisible legacy guard.
  QWidget* legacy_guard = nullptr;
  QSpinBox* flash_offset_spin = nullptr;
  QLabel* flash_address_label = nullptr;
  QCheckBox* dry_run_check = nullptr;
  QComboBox* source_combo = nullptr;
  QLabel* source_label = nullptr;
  QPushButton* source_file_btn = nullptr;
  QPushButton* burn_btn = nullptr;

 signals:
  void burn_requested(const dlpc900::support::Value& target_address, bool dry_run);
  // "destination_zip", "base_firmware", "startup_batch" (or null), "require_auto_start",
  // "firmware_tag".
  void firmware_project_requested(const dlpc900::support::Value& request);
  // "manifest_path", "bridge_path", "output_path", "compression".
  void firmware_image_build_requested(const dlpc900::support::Value& request);
  // The ten fields of FirmwareProgramRequest.
  void firmware_image_program_requested(const dlpc900::support::Value& request);
  // The eleven fields of OfflineDeploymentRequest.
  void firmware_offline_deploy_requested(const dlpc900::support::Value& request);
  void prestored_preview_requested(int image_index);
  void prestored_sequence_requested(const std::vector<dlpc900::PreStoredPattern>& patterns,
                                    bool repeat);
  void prestored_catalog_changed();

 private:
  QWidget* build_project_group();
  QWidget* build_deployment_group();
  QWidget* build_prestored_group();
  void build_legacy_guard();
  void on_source_changed();
  void on_source_file();
  void on_legacy_burn();
  void on_flash_offset_changed(int offset);
  // The five boxes in request order, with their field names.
  support::Map confirmation_fields() const;

  QString firmware_base_path_;
  QString startup_batch_path_;
  QString manifest_path_;
  QString bridge_path_;
  QString flash_parameters_path_;
  QString built_firmware_path_;
  QString built_firmware_sha256_;
  PreStoredCatalog catalog_;
  std::optional<QByteArray> external_data_;
  QString external_description_;
};

// The legacy guard's loaders: the 1-bit DMD rasters of image files (in the given order), of every
// pattern of a project file (orientation "original"), or a file's raw bytes.
QByteArray load_image_files_as_raster(const QStringList& paths);
QByteArray load_patterns_from_yaml(const QString& path);
QByteArray load_binary_file(const QString& path);

}  // namespace dlpc900::gui
