#pragma once
// A window whose update flow trusts the test: its update controller is replaced by one that
// fetches from a local HTTP server, checks manifests against a signing key of the test's own and
// accepts the test's publisher, on the window's own dialog and wired to the window's slots as
// start-up wires them. An update published here can be checked, downloaded and offered for
// install through the real dialog; installers are never started, only recorded.

#include <QObject>
#include <QtTest/QTest>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../updates/update_fixtures.hpp"
#include "dlpc900/gui/main_window.hpp"
#include "dlpc900/gui/update_dialog.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/update_controller.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

class TrustedUpdates {
 public:
  explicit TrustedUpdates(gui::MainWindow& window) : window_(window) {
    delete window.update_controller;
    UpdateControllerOptions options;
    options.manifest_url = server_.url("/channels/stable/manifest.json");
    options.updates_root = root_ / "Updates";
    options.view = window.update_dialog;
    options.manifest_public_keys = signer_.key_set();
    options.approved_publisher_cert_sha256 = std::vector<std::string>{fingerprint()};
    options.authenticode_verifier = [](const std::filesystem::path&,
                                       const std::vector<std::string>&) { return fingerprint(); };
    options.launcher = [this](const InstallerLaunch& launch) { launches.push_back(launch); };
    options.worker_finished = [this] {
      std::lock_guard lock(mutex_);
      ++finished_;
      done_.notify_all();
    };
    controller_ = new UpdateController(release::APP_VERSION.get(), &window, std::move(options));
    window.update_controller = controller_;
    QObject::connect(controller_, &UpdateController::status_changed, &window,
                     &gui::MainWindow::_on_update_status_changed);
    QObject::connect(controller_, &UpdateController::install_requested, &window,
                     &gui::MainWindow::_on_update_install_requested);
    QObject::connect(controller_, &UpdateController::check_started, [this] { ++started_; });
    QObject::connect(controller_, &UpdateController::download_started, [this] { ++started_; });
  }
  ~TrustedUpdates() {
    // The workers end before the server and the folders go away.
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, kHangTimeout, [&] { return finished_ >= started_; });
  }
  TrustedUpdates(const TrustedUpdates&) = delete;
  TrustedUpdates& operator=(const TrustedUpdates&) = delete;

  UpdateController& controller() { return *controller_; }

  // Publishes version 0.20.0, checks through the Help menu, clicks "update now" and waits for the
  // ready page; returns the verified installer's path.
  std::filesystem::path bring_to_ready() {
    const std::string path = "/dl/Quorvel-v0.20.0-Setup.exe";
    server_.route(path, ScriptedResponse{.body = installer_bytes});
    serve_signed(server_, signer_, "/channels/stable/manifest.json",
                 manifest_json("0.20.0", server_.url(path), installer_bytes));
    gui::UpdateDialog& dialog = *window_.update_dialog;
    window_.check_updates_action->trigger();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return dialog.current_page() == gui::UpdateDialog::AVAILABLE_PAGE; },
                        kHangTimeoutMs));
    QTest::mouseClick(dialog.update_now_button, Qt::LeftButton);
    EXPECT_TRUE(wait_for_ready());
    return controller_->ready_installer().value_or(std::filesystem::path());
  }

  // Runs the event loop until the dialog shows its ready page.
  bool wait_for_ready() {
    gui::UpdateDialog& dialog = *window_.update_dialog;
    return QTest::qWaitFor([&] { return dialog.current_page() == gui::UpdateDialog::READY_PAGE; },
                           kHangTimeoutMs);
  }

  const std::string installer_bytes = "MZ installer of 0.20.0";
  std::vector<InstallerLaunch> launches;

 private:
  static std::string fingerprint() { return std::string(64, 'f'); }

  gui::MainWindow& window_;
  TempDir root_;
  HttpTestServer server_;
  TestSigner signer_;
  UpdateController* controller_ = nullptr;
  int started_ = 0;   // GUI thread only
  std::mutex mutex_;  // guards finished_
  std::condition_variable done_;
  int finished_ = 0;
};

}  // namespace dlpc900::testing
