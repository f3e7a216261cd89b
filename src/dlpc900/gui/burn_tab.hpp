#pragma once
// The maintenance page (page key "maintenance"): firmware project, image build and programming,
// offline deployment and the Pre-Stored catalogue.
// Stand-in: the signals, buttons and getters the main window uses; the page comes with the
// firmware deployment work.

#include <QString>
#include <vector>

#include "dlpc900/gui/page.hpp"
#include "dlpc900/prestored.hpp"
#include "dlpc900/support/value.hpp"

class QPushButton;

namespace dlpc900::gui {

class BurnTab : public Page {
  Q_OBJECT

 public:
  explicit BurnTab(QWidget* parent = nullptr);

  PreStoredCatalog get_prestored_catalog() const;
  // Appends one line to the page's read-only log.
  void append_log(const QString& line);
  // The log's lines (for the window's tests).
  const QStringList& log_lines() const { return log_lines_; }

  QPushButton* prestored_preview_btn = nullptr;
  QPushButton* prestored_run_btn = nullptr;

 signals:
  void burn_requested(const dlpc900::support::Value& target_address, bool dry_run);
  void firmware_project_requested(const dlpc900::support::Value& request);
  void firmware_image_build_requested(const dlpc900::support::Value& request);
  void firmware_image_program_requested(const dlpc900::support::Value& request);
  void firmware_offline_deploy_requested(const dlpc900::support::Value& request);
  void prestored_preview_requested(int image_index);
  void prestored_sequence_requested(const std::vector<dlpc900::PreStoredPattern>& patterns,
                                    bool repeat);
  void prestored_catalog_changed();

 private:
  PreStoredCatalog catalog_;
  QStringList log_lines_;
};

}  // namespace dlpc900::gui
