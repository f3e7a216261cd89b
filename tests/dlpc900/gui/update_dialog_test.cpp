// The update dialog: its five pages, what each button and Esc ask for, the progress texts, and the
// whole flow driven by a real controller against a loopback update server.
#include "dlpc900/gui/update_dialog.hpp"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest/QTest>
#include <condition_variable>
#include <mutex>

#include "dlpc900/gui/theme.hpp"
#include "dlpc900/updates/update_fixtures.hpp"
#include "gui_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::UpdateDialog;

// The tests check the dialog in two layers. The direct ones call its show functions on a
// DialogHost, read the page, state and texts, and use signal spies on requests() to catch what
// buttons and keys ask for. The flow tests give the same dialog to a real UpdateController as its
// view: a click goes to the controller, a worker talks to the local server, and the outcome comes
// back as another page. Because workers run beside the GUI thread, the flow fixture counts starts
// and finishes and waits for them to match before it is torn down.
UpdateManifestPtr manifest_of(UpdateManifest m) {
  return std::make_shared<const UpdateManifest>(std::move(m));
}

// Fills the optional fields too, so that each optional part of the offer page has something to
// show.
UpdateManifestPtr full_manifest() {
  UpdateManifest m;
  m.version = "1.4.0";
  m.url = "https://updates.quorvel.test/Quorvel-v1.4.0-Setup.exe";
  m.sha256 = std::string(64, 'a');
  // The tags are there on purpose: notes come from outside and must appear literally, not as bold
  // text.
  m.notes = "修复了触发同步的抖动。\n<b>加粗</b> 保持原样";
  // Exactly 70 × 1,048,576 bytes, which the offer page shows as 70.0 MB.
  m.size = 73'400'320;
  m.published_at = "2026-12-01T08:00:00Z";
  m.manual_url = "https://updates.quorvel.test/notes/1.4.0";
  m.channel = "stable";
  m.sequence = 7;
  m.expires_at = "2027-01-01T00:00:00Z";
  return manifest_of(m);
}

// Leaves out notes, size, dates, channel and manual URL, to show how the dialog copes without
// them.
UpdateManifestPtr bare_manifest(bool mandatory = false) {
  UpdateManifest m;
  m.version = "2.0.0";
  m.url = "https://updates.quorvel.test/Quorvel-v2.0.0-Setup.exe";
  m.sha256 = std::string(64, 'b');
  m.mandatory = mandatory;
  return manifest_of(m);
}

// The dialog over a shown main-window stand-in, as the window parents it.
struct DialogHost {
  DialogHost() {
    host.resize(900, 700);
    // Styled as the main window styles every dialog parented to it.
    host.setStyleSheet(QString::fromUtf8(gui::APP_STYLESHEET));
    // The host is shown before the dialog is made, since a child window counts as visible only
    // when it is really on screen, and many checks rely on isVisible().
    host.show();
    dialog = new UpdateDialog(&host);
  }
  QWidget host;
  // Owned by host through Qt's parent link and destroyed with it, so nothing here deletes it.
  UpdateDialog* dialog;
};

TEST_F(GuiTest, TheDialogIsAWindowModalNonBlockingWindowWithItsHeaderAndPages) {
  DialogHost h;
  UpdateDialog& d = *h.dialog;
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Quorvel 软件更新"));
  EXPECT_EQ(d.minimumSize(), QSize(640, 440));
  EXPECT_EQ(d.size(), QSize(680, 480));
  EXPECT_EQ(d.windowModality(), Qt::WindowModal);
  EXPECT_EQ(d.state(), UpdateState::IDLE);
  EXPECT_EQ(d.pages->count(), 5);
  EXPECT_EQ(d.findChild<QLabel*>(QStringLiteral("UpdateTitle"))->text(),
            QStringLiteral("软件更新"));

  // Presenting returns at once: the caller's event loop keeps running.
  d.show_checking();
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(d.state(), UpdateState::CHECKING);
  EXPECT_EQ(d.current_page(), UpdateDialog::CHECKING_PAGE);
  // A maximum of 0 puts a Qt progress bar into its busy state, as the length of a check is
  // unknown.
  EXPECT_EQ(d.checking_progress->maximum(), 0);
  EXPECT_FALSE(d.checking_progress->isTextVisible());
  save_screenshot(d, "update_dialog_checking");

  // Esc on an ordinary page hides the dialog, which stays alive for the next use.
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_FALSE(d.isVisible());
}

TEST_F(GuiTest, TheOfferPageShowsTheManifestAndItsButtonsAskForTheirActions) {
  DialogHost h;
  UpdateDialog& d = *h.dialog;
  std::vector<QUrl> opened;
  // Replaces the real opener, so the test records the address and no browser starts. Returning
  // true reports that opening succeeded.
  d.set_url_opener([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  // The spies watch the request object, which is where a controller would listen. With none
  // attached, each click has no effect beyond its signal.
  QSignalSpy now(d.requests(), &UpdateViewRequests::update_now_requested);
  QSignalSpy later(d.requests(), &UpdateViewRequests::later_requested);
  QSignalSpy ignore(d.requests(), &UpdateViewRequests::ignore_requested);

  d.show_available(full_manifest(), "1.0.0");
  EXPECT_EQ(d.state(), UpdateState::AVAILABLE);
  EXPECT_EQ(d.current_page(), UpdateDialog::AVAILABLE_PAGE);
  EXPECT_FALSE(d.mandatory());
  EXPECT_EQ(d.available_heading->text(), QStringLiteral("发现新版本 v1.4.0"));
  EXPECT_EQ(d.available_detail->text(),
            QStringLiteral("当前版本 v1.0.0 · stable 通道 · 70.0 MB · 2026-12-01T08:00:00Z · "
                           "清单有效至 2027-01-01T00:00:00Z"));
  // toPlainText() returns the tags unchanged, which it would not do had the notes been taken as
  // HTML.
  EXPECT_EQ(d.release_notes->toPlainText(),
            QStringLiteral("修复了触发同步的抖动。\n<b>加粗</b> 保持原样"));
  EXPECT_TRUE(d.release_notes->isReadOnly());
  EXPECT_EQ(d.security_note->text(),
            QStringLiteral("安装包将在后台下载，并在执行前完成 SHA-256 完整性校验。"));
  for (QPushButton* b : {d.manual_button, d.ignore_button, d.later_button, d.update_now_button})
    EXPECT_TRUE(b->isVisible()) << b->text().toStdString();
  EXPECT_EQ(d.update_now_button->property("variant").toString(), QStringLiteral("primary"));
  save_screenshot(d, "update_dialog_available");

  QTest::mouseClick(d.manual_button, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://updates.quorvel.test/notes/1.4.0")));
  QTest::mouseClick(d.ignore_button, Qt::LeftButton);
  ASSERT_EQ(ignore.size(), 1);
  // The request carries the version, so the receiver knows which release to skip.
  EXPECT_EQ(ignore[0][0].toString(), QStringLiteral("1.4.0"));
  QTest::mouseClick(d.later_button, Qt::LeftButton);
  QTest::mouseClick(d.update_now_button, Qt::LeftButton);
  EXPECT_EQ(later.size(), 1);
  EXPECT_EQ(now.size(), 1);

  // A bare manifest: no announcement button, no optional detail parts, the notes' placeholder.
  d.show_available(bare_manifest(), "1.0.0");
  // The same dialog showed the full manifest a moment ago, so this also proves that the old
  // button, details and notes do not linger.
  EXPECT_FALSE(d.manual_button->isVisible());
  EXPECT_EQ(d.available_detail->text(), QStringLiteral("当前版本 v1.0.0 · stable 通道"));
  EXPECT_EQ(d.release_notes->toPlainText(), QString());
  EXPECT_EQ(d.release_notes->placeholderText(), QStringLiteral("本版本未提供更新说明"));
}

TEST_F(GuiTest, AMandatoryUpdateCannotBeIgnoredPostponedOrDismissed) {
  DialogHost h;
  UpdateDialog& d = *h.dialog;
  QSignalSpy ignore(d.requests(), &UpdateViewRequests::ignore_requested);
  d.show_available(bare_manifest(/*mandatory=*/true), "1.0.0");
  EXPECT_TRUE(d.mandatory());
  EXPECT_TRUE(d.available_heading->text().startsWith(QStringLiteral("需要更新")));
  EXPECT_FALSE(d.ignore_button->isVisible());
  EXPECT_FALSE(d.later_button->isVisible());
  EXPECT_TRUE(d.update_now_button->isVisible());
  EXPECT_EQ(d.security_note->text(),
            QStringLiteral("当前版本已低于最低支持范围或本次为必须更新；安装前仍会完成 SHA-256 "
                           "校验，并先安全停止实验设备。"));
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_TRUE(d.isVisible());
  // Esc and close() reach a dialog by different routes, a key press and a close event, so each has
  // to be held back separately.
  d.close();
  EXPECT_TRUE(d.isVisible());
  // A hidden button cannot be clicked, and its signal is guarded as well.
  d.ignore_button->click();
  // click() from code works on a hidden button as long as it is enabled, so only a guard in the
  // dialog keeps the signal count at 0.
  EXPECT_EQ(ignore.size(), 0);

  // The marker carries over to the ready page.
  d.show_ready(bare_manifest(true), "/tmp/Updates/2.0.0/Quorvel-v2.0.0-Setup.exe");
  // show_ready takes the mandatory mark from the manifest it is given and must withdraw the
  // "later" choice just as the offer page did.
  EXPECT_FALSE(d.install_later_button->isVisible());
  QTest::keyClick(&d, Qt::Key_Escape);
  d.close();
  EXPECT_TRUE(d.isVisible());

  // A status page can always be closed.
  d.show_status(UpdateState::ERROR, "更新下载失败", "断开", true);
  // An error must not trap the operator, so closing works here even though the update before it
  // was mandatory.
  QTest::mouseClick(d.close_button, Qt::LeftButton);
  EXPECT_FALSE(d.isVisible());
}

TEST_F(GuiTest, TheDownloadPageShowsProgressAndEscAsksForCancellation) {
  DialogHost h;
  UpdateDialog& d = *h.dialog;
  QSignalSpy cancel(d.requests(), &UpdateViewRequests::cancel_download_requested);
  d.show_downloading(full_manifest());
  EXPECT_EQ(d.state(), UpdateState::DOWNLOADING);
  EXPECT_EQ(d.current_page(), UpdateDialog::DOWNLOAD_PAGE);
  EXPECT_EQ(d.download_heading->text(), QStringLiteral("正在下载 v1.4.0…"));
  // The bar starts out busy, because no size has been reported by the server yet.
  EXPECT_EQ(d.download_progress->maximum(), 0);
  EXPECT_EQ(d.download_detail->text(), QStringLiteral("正在连接下载服务器"));
  EXPECT_TRUE(d.cancel_button->isEnabled());

  // 2,147,483,648 is one more than a 32-bit int can hold, while QProgressBar takes ints. The bar
  // therefore counts thousandths, from 0 to 1000, instead of bytes.
  const std::int64_t GiB2 = 2'147'483'648;
  // A maximum of 0 stands for an unknown total, and then value and bar are not compared, so their
  // -1 and "" are mere fillers. A null detail skips the label check.
  const struct {
    std::int64_t received, total;
    int maximum, value;
    const char* bar;
    const char* detail;
  } cases[] = {
      {0, 0, 0, -1, "", "已下载 0 B"},
      {5'000, 0, 0, -1, "", "已下载 4.9 KB"},
      {512, 1'024, 1000, 500, "50.0%", "512 B / 1.0 KB"},
      {1, 3, 1000, 333, "33.3%", "1 B / 3 B"},
      {-5, 1'000, 1000, 0, "0.0%", "0 B / 1000 B"},
      {2'000, 1'000, 1000, 1000, "100.0%", "2.0 KB / 1000 B"},
      {GiB2 - 1, GiB2, 1000, 999, "99.9%", "2.00 GB / 2.00 GB"},
      {GiB2, GiB2, 1000, 1000, "100.0%", "2.00 GB / 2.00 GB"},
      {INT64_MAX, GiB2, 1000, 1000, "100.0%", nullptr},
  };
  // Shares are cut off, not rounded: 1 of 3 gives 333, and one byte short of 2 GiB gives 999, so
  // 100.0% appears only when all bytes are in. Out-of-range counts are clamped: -5 becomes 0, and
  // 2,000 of 1,000 fills the bar while the label still says 2.0 KB. INT64_MAX needs the clamp
  // before scaling, as multiplying it by 1000 would overflow.
  for (const auto& c : cases) {
    d.set_download_progress(c.received, c.total);
    EXPECT_EQ(d.download_progress->maximum(), c.maximum) << c.received;
    if (c.maximum > 0) {
      EXPECT_EQ(d.download_progress->value(), c.value) << c.received;
      EXPECT_EQ(d.download_progress->text(), QString::fromUtf8(c.bar)) << c.received;
    }
    if (c.detail) {
      EXPECT_EQ(d.download_detail->text(), QString::fromUtf8(c.detail)) << c.received;
    }
    // Progress reports change the figures only, never the state.
    EXPECT_EQ(d.state(), UpdateState::DOWNLOADING);
  }
  // About 51.7% of the full manifest's size, for a screenshot of a half-filled bar.
  d.set_download_progress(38'000'000, 73'400'320);
  save_screenshot(d, "update_dialog_download");

  // Esc asks for cancellation and the dialog stays on the cancelling state; again asks again.
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_TRUE(d.isVisible());
  EXPECT_EQ(cancel.size(), 1);
  // No controller is attached, so the dialog itself moved to the cancelling state on Esc.
  EXPECT_EQ(d.state(), UpdateState::CANCELLING);
  EXPECT_FALSE(d.cancel_button->isEnabled());
  EXPECT_EQ(d.cancel_button->text(), QStringLiteral("正在取消…"));
  EXPECT_EQ(d.download_detail->text(), QStringLiteral("正在安全停止下载并清理临时文件…"));
  d.close();
  EXPECT_TRUE(d.isVisible());
  // The disabled button does not block this route: each further attempt to close repeats the
  // request.
  EXPECT_EQ(cancel.size(), 2);
  save_screenshot(d, "update_dialog_cancelling");

  // The button itself only asks; the controller answers with the cancelling state.
  d.show_downloading(full_manifest());
  // show_downloading has enabled the button again; a mouse click on a disabled one would send
  // nothing and the count would stay at 2.
  QTest::mouseClick(d.cancel_button, Qt::LeftButton);
  EXPECT_EQ(cancel.size(), 3);
  EXPECT_EQ(d.download_heading->text(), QStringLiteral("正在下载 v1.4.0…"));
}

TEST_F(GuiTest, TheReadyAndStatusPagesAskForInstallRetryAndLater) {
  DialogHost h;
  UpdateDialog& d = *h.dialog;
  QSignalSpy install(d.requests(), &UpdateViewRequests::install_requested);
  QSignalSpy later(d.requests(), &UpdateViewRequests::later_requested);
  QSignalSpy retry(d.requests(), &UpdateViewRequests::retry_requested);
  const std::filesystem::path path =
      "/home/op/.local/share/Quorvel/Updates/1.4.0/"
      "Quorvel-v1.4.0-Setup.exe";
  d.show_available(full_manifest(), "1.0.0");
  d.show_ready(full_manifest(), path);
  EXPECT_EQ(d.state(), UpdateState::READY);
  EXPECT_EQ(d.current_page(), UpdateDialog::READY_PAGE);
  EXPECT_EQ(d.installer_path(), path);
  EXPECT_EQ(d.installer_label->text(), QString::fromStdString(path.string()));
  // The path can be selected, so the operator can copy it and find the installer by hand.
  EXPECT_TRUE(d.installer_label->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_TRUE(d.install_later_button->isVisible());
  save_screenshot(d, "update_dialog_ready");

  QTest::mouseClick(d.install_later_button, Qt::LeftButton);
  EXPECT_EQ(later.size(), 1);
  QTest::mouseClick(d.install_button, Qt::LeftButton);
  EXPECT_EQ(install.size(), 1);
  // Installing keeps the page and only disables the button; showing the page again restores it.
  d.show_installing();
  EXPECT_EQ(d.state(), UpdateState::INSTALLING);
  EXPECT_EQ(d.current_page(), UpdateDialog::READY_PAGE);
  EXPECT_FALSE(d.install_button->isEnabled());
  EXPECT_EQ(d.install_button->text(), QStringLiteral("正在启动安装程序…"));
  // The same page is reused, so show_ready has to undo what show_installing did to the button's
  // state and text.
  d.show_ready(full_manifest(), path);
  EXPECT_TRUE(d.install_button->isEnabled());
  EXPECT_EQ(d.install_button->text(), QStringLiteral("安装并退出软件"));

  d.show_status(UpdateState::ERROR, "检查更新失败",
                "无法获取更新清单：连接被拒绝\n\n请检查网络连接后重试。", true);
  EXPECT_EQ(d.state(), UpdateState::ERROR);
  EXPECT_EQ(d.current_page(), UpdateDialog::STATUS_PAGE);
  EXPECT_EQ(d.status_title->text(), QStringLiteral("检查更新失败"));
  EXPECT_TRUE(d.retry_button->isVisible());
  save_screenshot(d, "update_dialog_status");
  QTest::mouseClick(d.retry_button, Qt::LeftButton);
  EXPECT_EQ(retry.size(), 1);
  d.show_status(UpdateState::UP_TO_DATE, "已是最新版本", "当前 v1.0.0 已是最新版本。", false);
  EXPECT_FALSE(d.retry_button->isVisible());
  QTest::mouseClick(d.close_button, Qt::LeftButton);
  EXPECT_FALSE(d.isVisible());
  // One request of each kind, three in all, so closing the status page only hides it and asks for
  // nothing.
  EXPECT_EQ(retry.size() + later.size() + install.size(), 3);
}

// The real controller drives the real dialog against a loopback server; the test only clicks.
class UpdateDialogFlow : public GuiTest {
 protected:
  // The controller goes first, so no new work can start. The wait then lets running workers call
  // worker_finished while the counters, mutex and server it touches still exist. The time limit
  // keeps a stuck worker from blocking the whole run.
  void TearDown() override {
    controller.reset();
    std::unique_lock lock(mutex);
    done.wait_for(lock, kHangTimeout, [&] { return finished >= started; });
    GuiTest::TearDown();
  }

  UpdateController& make() {
    UpdateControllerOptions o;
    o.manifest_url = server.url("/channels/stable/manifest.json");
    // Settings live in an INI file inside the temporary folder, so a skipped version never reaches
    // the user's real settings and each test starts without one.
    o.settings = &settings;
    o.updates_root = dir / "Updates";
    o.view = h.dialog;
    o.manifest_public_keys = signer.key_set();
    // The approved fingerprint equals the one the verifier below returns for any file, so the
    // publisher check passes for test bytes that carry no signature.
    o.approved_publisher_cert_sha256 = std::vector<std::string>{std::string(64, 'f')};
    o.authenticode_verifier = [](const std::filesystem::path&, const std::vector<std::string>&) {
      return std::string(64, 'f');
    };
    o.launcher = [this](const InstallerLaunch& launch) { launches.push_back(launch); };
    // Called when a worker ends, possibly on its own thread, hence the lock around the counter
    // that TearDown waits for.
    o.worker_finished = [this] {
      std::lock_guard lock(mutex);
      ++finished;
      done.notify_all();
    };
    // Runs as version 1.0.0, so the 1.4.0 published by the tests counts as newer. The host is also
    // its parent, but TearDown deletes the controller first, and Qt then removes it from the
    // parent's children, so it is not deleted twice.
    controller = std::make_unique<UpdateController>("1.0.0", &h.host, std::move(o));
    // Connected before make() returns, so no check or download can start uncounted and slip past
    // the wait in TearDown.
    QObject::connect(controller.get(), &UpdateController::check_started, [this] { ++started; });
    QObject::connect(controller.get(), &UpdateController::download_started, [this] { ++started; });
    return *controller;
  }

  bool run_until_state(UpdateState state) {
    // The state may already have been reached, and then no further signal would come to end the
    // loop.
    if (controller->state() == state) return true;
    QEventLoop loop;
    QTimer::singleShot(kHangTimeout, &loop, &QEventLoop::quit);
    // Using the loop as context ends this connection with it, so the lambda cannot run later with
    // dangling references. The timer quits the same loop, and the check after exec() tells success
    // from a timeout.
    QObject::connect(controller.get(), &UpdateController::status_changed, &loop, [&] {
      if (controller->state() == state) loop.quit();
    });
    loop.exec();
    return controller->state() == state;
  }

  // The order of these members matters: settings builds its path from dir, which must exist by
  // then, and members are destroyed in reverse, so the folder is removed last.
  TempDir dir;
  HttpTestServer server;
  TestSigner signer;
  QSettings settings{QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat};
  DialogHost h;
  std::unique_ptr<UpdateController> controller;
  std::vector<InstallerLaunch> launches;
  std::mutex mutex;  // guards finished
  std::condition_variable done;
  std::size_t finished = 0;
  std::size_t started = 0;
};

TEST_F(UpdateDialogFlow, CheckOfferDownloadAndInstallThroughTheDialogsButtons) {
  // 300,000 bytes divided by 1,024 is 292.97, the 293.0 KB expected on the download page.
  const std::string installer(300'000, 'Z');
  server.route("/dl/Quorvel-v1.4.0-Setup.exe", ScriptedResponse{.body = installer});
  serve_signed(server, signer, "/channels/stable/manifest.json",
               manifest_json("1.4.0", server.url("/dl/Quorvel-v1.4.0-Setup.exe"), installer,
                             R"(, "notes": "更稳定的触发同步")"));
  UpdateController& c = make();
  UpdateDialog& d = *h.dialog;

  ASSERT_TRUE(c.check_now(true));
  // Checked before any event loop runs, so the page must change within check_now itself and not
  // wait for the server.
  EXPECT_EQ(d.current_page(), UpdateDialog::CHECKING_PAGE);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  EXPECT_EQ(d.current_page(), UpdateDialog::AVAILABLE_PAGE);
  EXPECT_EQ(d.available_heading->text(), QStringLiteral("发现新版本 v1.4.0"));
  EXPECT_EQ(d.release_notes->toPlainText(), QStringLiteral("更稳定的触发同步"));

  QTest::mouseClick(d.update_now_button, Qt::LeftButton);
  EXPECT_EQ(d.current_page(), UpdateDialog::DOWNLOAD_PAGE);
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  EXPECT_EQ(d.current_page(), UpdateDialog::READY_PAGE);
  EXPECT_EQ(d.download_progress->value(), 1000);
  EXPECT_EQ(d.download_detail->text(), QStringLiteral("293.0 KB / 293.0 KB"));
  // The installer is stored under the updates root in a folder named after the version, with the
  // file name taken from the download address.
  const auto path = dir / "Updates" / "1.4.0" / "Quorvel-v1.4.0-Setup.exe";
  EXPECT_EQ(d.installer_label->text(), QString::fromStdString(path.string()));

  // Spies on the controller this time, not on the dialog's requests, which proves that the click
  // was passed on with the verified path.
  QSignalSpy install(&c, &UpdateController::install_requested);
  QTest::mouseClick(d.install_button, Qt::LeftButton);
  ASSERT_EQ(install.size(), 1);
  EXPECT_EQ(install[0][0].toString().toStdString(), path.string());
  EXPECT_EQ(d.state(), UpdateState::INSTALLING);
  EXPECT_FALSE(d.install_button->isEnabled());
  // The click only announces the installation; it is this call that hands the installer to the
  // launcher, which merely records it.
  EXPECT_TRUE(c.launch_ready_installer());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, path);

  // Shutting down also takes the dialog off the screen, even from its installing state.
  c.shutdown();
  EXPECT_FALSE(d.isVisible());
}

TEST_F(UpdateDialogFlow, LaterIgnoreAndRetryGoBackToTheController) {
  const std::string installer = "MZ";
  // The manifest is valid but points to an address without a route, so checks succeed and only the
  // download fails.
  serve_signed(server, signer, "/channels/stable/manifest.json",
               manifest_json("1.4.0", server.url("/missing.exe"), installer));
  UpdateController& c = make();
  UpdateDialog& d = *h.dialog;
  ASSERT_TRUE(c.check_now(true));
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  QTest::mouseClick(d.later_button, Qt::LeftButton);
  EXPECT_EQ(c.state(), UpdateState::DEFERRED);
  EXPECT_FALSE(d.isVisible());

  // Postponing does not silence the next requested check: the same version is offered again.
  ASSERT_TRUE(c.check_now(true));
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  QTest::mouseClick(d.ignore_button, Qt::LeftButton);
  EXPECT_EQ(c.state(), UpdateState::IGNORED);
  // The skipped version is kept per channel, with the channel's name as the last part of the key.
  EXPECT_EQ(settings.value(QStringLiteral("update/skipped_version/stable")).toString(),
            QStringLiteral("1.4.0"));

  // A failing download lands on the status page; "重试" downloads again.
  ASSERT_TRUE(c.check_now(true));
  // The version just ignored is offered once more, so a check made with true looks past the stored
  // skip.
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  QTest::mouseClick(d.update_now_button, Qt::LeftButton);
  ASSERT_TRUE(run_until_state(UpdateState::ERROR));
  EXPECT_EQ(d.current_page(), UpdateDialog::STATUS_PAGE);
  EXPECT_EQ(d.status_title->text(), QStringLiteral("更新下载失败"));
  EXPECT_TRUE(d.retry_button->isVisible());
  QTest::mouseClick(d.retry_button, Qt::LeftButton);
  // Seeing the download page first matters: run_until_state returns at once if the state is still
  // ERROR, so without this check a retry that did nothing could pass.
  EXPECT_EQ(d.current_page(), UpdateDialog::DOWNLOAD_PAGE);
  ASSERT_TRUE(run_until_state(UpdateState::ERROR));
}

}  // namespace
}  // namespace dlpc900::testing
