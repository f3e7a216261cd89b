#pragma once
// The one window through which the operator follows and steers a software update: checking, the
// offer with its release notes, the download with its progress, the ready installer and a status
// page for every other outcome. It does no network or file work and decides nothing; the update
// controller calls its show_* methods and acts on the requests it emits.
//
// It is modal to its parent window but never blocks the caller: every page is presented with
// show(), so the controller's queued results keep arriving while it is open. It lives as long as
// its parent and is hidden, never destroyed, between uses.

#include <QDialog>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>

#include "dlpc900/update_controller.hpp"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace dlpc900::gui {

class UpdateDialog : public QDialog, public UpdateView {
  Q_OBJECT
 public:
  enum Page { CHECKING_PAGE = 0, AVAILABLE_PAGE, DOWNLOAD_PAGE, READY_PAGE, STATUS_PAGE };

  // Opens a web address in the desktop's browser (QDesktopServices by default; tests replace it).
  using UrlOpener = std::function<bool(const QUrl&)>;

  explicit UpdateDialog(QWidget* parent = nullptr);

  void set_url_opener(UrlOpener opener) { open_url_ = std::move(opener); }

  UpdateState state() const { return state_; }
  const UpdateManifestPtr& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& installer_path() const { return installer_path_; }
  bool mandatory() const { return mandatory_; }
  int current_page() const;

  // UpdateView.
  UpdateViewRequests* requests() override { return requests_; }
  void show_checking() override;
  void show_available(const UpdateManifestPtr& manifest, const std::string& local_version) override;
  void show_downloading(const UpdateManifestPtr& manifest) override;
  void set_download_progress(std::int64_t received, std::int64_t total) override;
  void show_cancelling() override;
  void show_ready(const UpdateManifestPtr& manifest,
                  const std::filesystem::path& installer_path) override;
  void show_status(UpdateState state, const std::string& title, const std::string& message,
                   bool retry) override;
  void show_installing() override;
  void present() override;
  void hide_view() override { hide(); }

  // Esc and the window's close button: during a download they ask for cancellation and the dialog
  // stays open; a mandatory offer or ready installer cannot be dismissed.
  void reject() override;

  QStackedWidget* pages = nullptr;

  QLabel* checking_label = nullptr;
  QProgressBar* checking_progress = nullptr;

  QLabel* available_heading = nullptr;
  QLabel* available_detail = nullptr;
  QPlainTextEdit* release_notes = nullptr;
  QLabel* security_note = nullptr;
  QPushButton* manual_button = nullptr;
  QPushButton* ignore_button = nullptr;
  QPushButton* later_button = nullptr;
  QPushButton* update_now_button = nullptr;

  QLabel* download_heading = nullptr;
  QProgressBar* download_progress = nullptr;
  QLabel* download_detail = nullptr;
  QPushButton* cancel_button = nullptr;

  QLabel* installer_label = nullptr;
  QPushButton* install_later_button = nullptr;
  QPushButton* install_button = nullptr;

  QLabel* status_title = nullptr;
  QLabel* status_message = nullptr;
  QPushButton* retry_button = nullptr;
  QPushButton* close_button = nullptr;

 private:
  QWidget* build_checking_page();
  QWidget* build_available_page();
  QWidget* build_download_page();
  QWidget* build_ready_page();
  QWidget* build_status_page();
  void open_manual();
  void go_to(Page page);

  UpdateViewRequests* requests_ = nullptr;
  UrlOpener open_url_;
  UpdateState state_ = UpdateState::IDLE;
  UpdateManifestPtr manifest_;
  std::optional<std::filesystem::path> installer_path_;
  bool mandatory_ = false;
};

}  // namespace dlpc900::gui
