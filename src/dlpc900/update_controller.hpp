#pragma once
// The software-update lifecycle of one running application: whether updates are enabled, the
// silent start-up check, each check and download on a worker thread of its own, the replay and
// rollback guard over the manifests seen, ignored versions, the pages of the update view, and the
// re-verified start of the installer once the main window has closed safely.
//
// Threads: every state change happens on the GUI thread. Workers ("dmd-update-check",
// "dmd-update-download") are detached and get copies of what they need plus a shared lifecycle
// block; they report only through queued signals of a bridge object, and only while the block's
// shutdown flag is clear, tested under its lock. So once shutdown() has returned nothing a worker
// does reaches the controller, and the controller (and the window that owns it) may be destroyed
// while a worker still finishes a blocking read.

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/update_security.hpp"

class QSettings;
class QTimer;

namespace dlpc900 {

enum class UpdateState {
  IDLE,
  DISABLED,
  CHECKING,
  UP_TO_DATE,
  AVAILABLE,
  IGNORED,
  DEFERRED,
  DOWNLOADING,
  CANCELLING,
  CANCELLED,
  READY,
  ERROR,
  INSTALLING,
  SHUTDOWN,
};

// The lower-case value text ("up_to_date").
const char* update_state_value(UpdateState state);

// The product name the update flow shows and keys its settings with: the release's, else
// "Quorvel".
std::string update_product_name();

// "1023 B", "1.0 KB", "1.5 MB", "2.00 GB" (multiples of 1,024; negative counts as 0).
std::string format_byte_size(std::int64_t size);

using UpdateManifestPtr = std::shared_ptr<const UpdateManifest>;

// The requests an update view sends; a view owns one and emits through it. It must be destroyed
// together with the view, which tells the controller that the view is gone.
class UpdateViewRequests : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  void update_now_requested();
  void later_requested();
  void ignore_requested(const QString& version);
  void cancel_download_requested();
  void install_requested();
  void retry_requested();
};

// The update dialog as the controller drives it. It makes no decision and does no work; every
// show_* except show_installing presents the view (shows, raises and activates it).
class UpdateView {
 public:
  virtual ~UpdateView() = default;
  virtual UpdateViewRequests* requests() = 0;

  virtual void show_checking() = 0;
  virtual void show_available(const UpdateManifestPtr& manifest,
                              const std::string& local_version) = 0;
  virtual void show_downloading(const UpdateManifestPtr& manifest) = 0;
  virtual void set_download_progress(std::int64_t received, std::int64_t total) = 0;
  virtual void show_cancelling() = 0;
  virtual void show_ready(const UpdateManifestPtr& manifest,
                          const std::filesystem::path& installer_path) = 0;
  virtual void show_status(UpdateState state, const std::string& title, const std::string& message,
                           bool retry) = 0;
  virtual void show_installing() = 0;
  // Shows, raises and activates the view on its current page.
  virtual void present() = 0;
  virtual void hide_view() = 0;
};

// Where downloads go when the controller is given no folder: "Updates" under the per-user local
// application-data location (under the temporary location when there is none).
std::filesystem::path default_updates_root();
// The installer's file name in "<updates root>/<version>/".
std::string installer_file_name(std::string_view version);
// Removes the partial downloads ("<installer>.part" in each version's folder) that a crash or a
// kill interrupted, up to the installer's size each. For the program's start, while the
// single-instance lock keeps every other download away. Returns how many files were removed.
std::size_t remove_interrupted_downloads(const std::filesystem::path& updates_root);

struct InstallerLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
};

// Starts the installer as a process of its own (a new session, in its folder, standard streams on
// /dev/null, no other inherited descriptor) and does not wait for it. Raises OSError.
int spawn_installer(const InstallerLaunch& launch);

using InstallerLauncher = std::function<void(const InstallerLaunch&)>;
using PublisherVerifier =
    std::function<std::string(const std::filesystem::path&, const std::vector<std::string>&)>;

struct UpdateControllerOptions {
  std::optional<std::string> manifest_url;  // else the release's
  QSettings* settings = nullptr;            // else the product's own settings store
  std::optional<std::filesystem::path> updates_root;
  UpdateView* view = nullptr;  // no view: nothing is shown
  std::optional<ManifestKeyTexts> manifest_public_keys;
  std::optional<std::vector<std::string>> approved_publisher_cert_sha256;
  PublisherVerifier authenticode_verifier;  // else verify_authenticode_publisher
  InstallerLauncher launcher;               // else spawn_installer
  std::shared_ptr<HttpsClient> https_client;
  // Runs at the very end of every worker thread (tests wait for it).
  std::function<void()> worker_finished;
};

class UpdateWorkerBridge;
struct UpdateLifecycle;

class UpdateController : public QObject {
  Q_OBJECT
 public:
  // `local_version` must be a version text (ValueError otherwise).
  explicit UpdateController(const std::string& local_version, QObject* parent = nullptr,
                            UpdateControllerOptions options = {});
  ~UpdateController() override;

  const std::string& local_version() const { return local_version_; }
  const std::string& channel() const { return channel_; }
  QSettings* settings() const { return settings_; }
  const std::filesystem::path& updates_root() const { return updates_root_; }
  UpdateView* dialog() const;
  UpdateState state() const { return state_; }
  const std::string& last_message() const { return last_message_; }
  const UpdateManifestPtr& available_manifest() const { return available_manifest_; }
  const std::optional<std::filesystem::path>& ready_installer() const { return ready_installer_; }

  // Worked out afresh on every read (the environment override may change).
  std::string manifest_url() const;
  bool endpoint_enabled() const;
  bool is_checking() const;
  bool is_downloading() const;

  bool startup_check(int delay_ms = 3000);
  bool check_now(bool manual = true);
  bool download_update();
  bool cancel_download();
  // Detaches the controller from its workers and hides the view; safe to call more than once.
  void shutdown();
  // Re-verifies the ready installer (hash, then publisher) and starts it; without arguments the
  // installer gets its five default switches.
  bool launch_ready_installer(std::optional<std::vector<std::string>> arguments = std::nullopt);

  void _set_status(UpdateState state, const std::string& message);

  // Choices of the view.
  void _defer();
  void _ignore_version(const QString& version);
  void _retry();
  void _request_install();

 signals:
  void status_changed(const QString& state, const QString& message);
  void check_started(bool manual);
  void check_finished(const QString& state);
  void update_available(const dlpc900::UpdateManifestPtr& manifest);
  void download_started(const dlpc900::UpdateManifestPtr& manifest);
  void download_progress(qint64 received, qint64 total);
  void download_cancelled();
  void download_failed(const QString& message);
  void installer_ready(const QString& installer_path);
  void install_requested(const QString& installer_path);
  void installer_launched(const QString& installer_path);
  void deferred(const QString& version);
  void version_ignored(const QString& version);

 private:
  enum class RetryAction { CHECK, DOWNLOAD };

  void on_check_finished(quint64 generation, const dlpc900::UpdateManifestPtr& manifest,
                         const std::exception_ptr& failure);
  void on_download_progress(quint64 generation, qint64 received, qint64 total);
  void on_download_finished(quint64 generation, const QString& installer_path,
                            const std::exception_ptr& failure);
  // The replay and rollback guard; raises UpdateReplayError (ValueError when the stored highest
  // version is no version text).
  void accept_manifest_metadata(const UpdateManifest& manifest);
  std::string skipped_version() const;
  bool offered_update_is_mandatory() const;
  void show_status(UpdateState state, const std::string& title, const std::string& message,
                   bool retry);

  std::string local_version_;
  std::string channel_;
  QSettings* settings_ = nullptr;
  std::filesystem::path updates_root_;
  UpdateView* view_ = nullptr;
  QPointer<UpdateViewRequests> view_alive_;
  UpdateState state_ = UpdateState::IDLE;
  std::string last_message_;
  UpdateManifestPtr available_manifest_;
  std::optional<std::filesystem::path> ready_installer_;

  std::optional<std::string> configured_manifest_url_;
  UpdateReleaseConfig release_;
  ManifestKeyTexts keys_;
  std::vector<std::string> approved_publishers_;
  PublisherVerifier verify_publisher_;
  InstallerLauncher launcher_;
  std::shared_ptr<HttpsClient> client_;
  std::function<void()> worker_finished_;

  UpdateWorkerBridge* bridge_ = nullptr;
  QTimer* startup_timer_ = nullptr;
  std::shared_ptr<std::atomic<bool>> check_running_;
  std::shared_ptr<std::atomic<bool>> download_running_;
  std::shared_ptr<std::atomic<bool>> download_cancel_;
  quint64 check_generation_ = 0;
  quint64 download_generation_ = 0;
  bool check_manual_ = false;
  RetryAction retry_action_ = RetryAction::CHECK;
  std::shared_ptr<UpdateLifecycle> lifecycle_;
  bool shutting_down_ = false;
};

// Carries worker results to the GUI thread (a child of the controller, living on its thread).
class UpdateWorkerBridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 signals:
  void check_finished(quint64 generation, const dlpc900::UpdateManifestPtr& manifest,
                      const std::exception_ptr& failure);
  void download_progress(quint64 generation, qint64 received, qint64 total);
  void download_finished(quint64 generation, const QString& installer_path,
                         const std::exception_ptr& failure);
};

}  // namespace dlpc900
