/*
 * Drives an UpdateController through checking, downloading and launching an update, with a local
 * HTTP server, a recording view and a temporary folder around it. The UpdateFlow fixture wires
 * these together through options(); a test publishes a signed manifest, makes a controller, then
 * runs the Qt event loop until a state is reached. Work behind the controller runs off the test
 * thread, so tests hold a request open with a Gate to look at the states in between, and count
 * finished workers before they end. Settings, view records and server outlive a replaced
 * controller, which lets a test follow one stored state over several controllers. The last two
 * tests need no fixture: they check text formatting and a real child process.
 */
#include "dlpc900/update_controller.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "test_support.hpp"
#include "update_fixtures.hpp"

namespace dlpc900 {
namespace {

using testing::HttpTestServer;
using testing::read_file;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

// Records every call the controller makes on its view.
class FakeView : public UpdateView {
 public:
  // The controller listens on this object, so emitting one of its signals from a test acts like a
  // press on the matching button.
  UpdateViewRequests* requests() override { return &requests_; }
  void show_checking() override { calls.push_back("checking"); }
  void show_available(const UpdateManifestPtr& m, const std::string& local) override {
    calls.push_back("available " + m->version + " from " + local);
  }
  void show_downloading(const UpdateManifestPtr& m) override {
    calls.push_back("downloading " + m->version);
  }
  // Kept apart from calls: the number of progress reports depends on how the body arrives, and
  // mixing them in would shift indexes such as calls[2] and the result of last().
  void set_download_progress(std::int64_t received, std::int64_t total) override {
    progress.emplace_back(received, total);
  }
  void show_cancelling() override { calls.push_back("cancelling"); }
  void show_ready(const UpdateManifestPtr& m, const std::filesystem::path& path) override {
    calls.push_back("ready " + m->version + " " + path.filename().string());
  }
  // Flattens the panel into one comparable string, for example "status error | title | message |
  // retry". Without the last part the panel was shown with retry false, so a test on the whole
  // string also checks that flag.
  void show_status(UpdateState state, const std::string& title, const std::string& message,
                   bool retry) override {
    calls.push_back(std::string("status ") + update_state_value(state) + " | " + title + " | " +
                    message + (retry ? " | retry" : ""));
  }
  void show_installing() override { calls.push_back("installing"); }
  void present() override { calls.push_back("present"); }
  void hide_view() override { calls.push_back("hide"); }

  std::string last() const { return calls.empty() ? "" : calls.back(); }

  UpdateViewRequests requests_;
  std::vector<std::string> calls;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// A request that waits at the server until the test lets it go.
struct Gate {
  // Can be set once: a second request through the same gate would make set_value throw. Tests
  // therefore replace the route before the same path is fetched again.
  std::promise<void> arrived;
  std::promise<void> release;
  // Built from release, so it has to stay declared after it.
  std::shared_future<void> released = release.get_future().share();
};

// The handler shares ownership of the gate, because the server may still hold it after the test's
// own pointer is gone. It blocks the server's handling of this request until release is set, so
// each test has to release what it gated.
testing::RouteHandler gated(std::shared_ptr<Gate> gate, ScriptedResponse response) {
  return [gate, response](const RecordedRequest&) {
    gate->arrived.set_value();
    gate->released.wait();
    return response;
  };
}

// 64 characters, the length of a SHA-256 digest in hex. The fake verifier returns this value and
// options() approves it, so the publisher check passes by default.
const std::string kFingerprint(64, 'f');

// One server, signer, settings file and view per test, with a controller that can be replaced
// midway. Member order matters: settings_ is built from a path in dir_, and the controller holds
// plain pointers to settings_ and view_, so it has to go before them.
class UpdateFlow : public ::testing::Test {
 protected:
  UpdateFlow()
      : settings_(QString::fromStdString((dir_ / "settings.ini").string()), QSettings::IniFormat) {}

  // Destroys the controller first, then waits until as many workers have finished as checks and
  // downloads were started. Their callback uses the mutex and counter of this object, so they must
  // not outlive it. The wait is bounded, so a stuck worker delays the end of the test but does not
  // block it forever.
  ~UpdateFlow() override {
    controller_.reset();
    // Workers of this test end before the server and the folders go away.
    std::unique_lock lock(workers_mutex_);
    workers_done_.wait_for(lock, testing::kHangTimeout,
                           [&] { return workers_finished_ >= started_; });
  }

  // A complete configuration with which checks, downloads and launches can succeed. Tests copy it
  // and remove or replace one part, so that the resulting failure can be put down to that part.
  // The callbacks capture the fixture, not the controller, and so stay usable after a controller
  // is destroyed.
  UpdateControllerOptions options() {
    UpdateControllerOptions o;
    o.manifest_url = server_.url("/channels/stable/manifest.json");
    o.settings = &settings_;
    o.updates_root = dir_ / "Updates";
    o.view = &view_;
    o.manifest_public_keys = signer_.key_set();
    o.approved_publisher_cert_sha256 = std::vector<std::string>{kFingerprint};
    // Records the file and reports the approved fingerprint, which takes the place of the
    // platform's signature check.
    o.authenticode_verifier = [this](const std::filesystem::path& path,
                                     const std::vector<std::string>& approved) {
      verified_.push_back(path);
      EXPECT_EQ(approved, std::vector<std::string>{kFingerprint});
      return kFingerprint;
    };
    o.launcher = [this](const InstallerLaunch& launch) { launches_.push_back(launch); };
    // The counter is changed under the mutex because the waiting side blocks the test thread, so
    // the call has to be able to come from another one.
    o.worker_finished = [this] {
      std::lock_guard lock(workers_mutex_);
      ++workers_finished_;
      workers_done_.notify_all();
    };
    return o;
  }

  UpdateController& make(const std::string& local = "1.0.0") { return make_with(local, options()); }
  // Replaces the current controller. The new one is constructed before the old one is destroyed,
  // so if the constructor throws, controller_ keeps its former value. A reference returned by an
  // earlier call dangles after a successful replacement. statuses_, view_ and settings_ are not
  // reset.
  UpdateController& make_with(const std::string& local, UpdateControllerOptions o) {
    controller_ = std::make_unique<UpdateController>(local, nullptr, std::move(o));
    QObject::connect(controller_.get(), &UpdateController::status_changed,
                     [this](const QString& s, const QString& m) {
                       statuses_.push_back(s.toStdString() + " " + m.toStdString());
                     });
    // Both kinds of work add to the same count, which the destructor compares with
    // workers_finished_.
    QObject::connect(controller_.get(), &UpdateController::check_started, [this] { ++started_; });
    QObject::connect(controller_.get(), &UpdateController::download_started,
                     [this] { ++started_; });
    return *controller_;
  }

  // Serves a signed manifest for `version` and its installer.
  void publish(const std::string& version, const std::string& extra = "",
               const std::string& installer = "") {
    // Keeps the served bytes for later comparison. For version 1.4.0 the default text is 21 bytes
    // long, a size several expectations below depend on. `extra` is raw JSON placed inside the
    // manifest, so it has to begin with a comma.
    installer_ = installer.empty() ? "MZ installer of " + version : installer;
    const std::string path = "/dl/Quorvel-v" + version + "-Setup.exe";
    server_.route(path, ScriptedResponse{.body = installer_});
    testing::serve_signed(server_, signer_, "/channels/stable/manifest.json",
                          testing::manifest_json(version, server_.url(path), installer_, extra));
  }

  // Runs the event loop until `pred` holds (tested after every status change), failing only when
  // it never does.
  template <class Pred>
  bool run_until(Pred pred) {
    // Tested before waiting, since a state that is already reached may send no further signal and
    // the loop would then run into the timeout.
    if (pred()) return true;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // The loop is the context object, so the connection ends with it and the captured references
    // are not used after this function returns. A condition that becomes true without a status
    // change is not noticed until the guard fires.
    QObject::connect(controller_.get(), &UpdateController::status_changed, &loop, [&] {
      if (pred()) loop.quit();
    });
    guard.start(testing::kHangTimeout);
    loop.exec();
    // Evaluated afresh, so a timeout gives false unless the condition holds by then.
    return pred();
  }
  bool run_until_state(UpdateState state) {
    return run_until([&] { return controller_->state() == state; });
  }
  // `n` counts the workers of the whole test, over all its controllers, not those since the last
  // call. A failed ASSERT here leaves this helper but not the calling test.
  void wait_for_workers(std::size_t n) {
    std::unique_lock lock(workers_mutex_);
    ASSERT_TRUE(workers_done_.wait_for(lock, testing::kHangTimeout,
                                       [&] { return workers_finished_ >= n; }));
  }
  std::string setting(const std::string& key) {
    return settings_.value(QString::fromStdString(key)).toString().toStdString();
  }

  TempDir dir_;
  HttpTestServer server_;
  TestSigner signer_;
  QSettings settings_;
  FakeView view_;
  std::string installer_;
  std::vector<std::filesystem::path> verified_;
  std::vector<InstallerLaunch> launches_;
  std::vector<std::string> statuses_;
  std::size_t started_ = 0;
  // Guards workers_finished_, which is changed by the worker callback and read by the waiting test
  // thread.
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  std::size_t workers_finished_ = 0;
  std::unique_ptr<UpdateController> controller_;
};

// The whole successful path, with the view's calls and the stored settings checked on the way.
TEST_F(UpdateFlow, CheckOfferDownloadReadyInstallLaunch) {
  publish("1.4.0", R"(, "sequence": 3, "notes": "fixes")");
  UpdateController& c = make("1.0.0");
  EXPECT_TRUE(c.endpoint_enabled());
  EXPECT_TRUE(c.check_now(true));
  EXPECT_TRUE(c.is_checking() || c.state() == UpdateState::CHECKING);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  EXPECT_EQ(c.last_message(), "发现新版本 v1.4.0");
  // Compares the full list, so an additional or repeated view call fails too.
  EXPECT_EQ(view_.calls, (std::vector<std::string>{"checking", "available 1.4.0 from 1.0.0"}));
  // The sequence and version are stored as soon as the update is offered, before anything is
  // downloaded.
  EXPECT_EQ(setting("update/stable/highest_sequence"), "3");
  EXPECT_EQ(setting("update/stable/highest_version"), "1.4.0");

  emit view_.requests_.update_now_requested();
  // Holds right after the signal, before the event loop runs: the state changes inside the slot,
  // not when the worker reports back.
  EXPECT_EQ(c.state(), UpdateState::DOWNLOADING);
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  // The path is made of the updates root, a folder per version and the file name from the download
  // URL.
  const auto installer = dir_ / "Updates" / "1.4.0" / "Quorvel-v1.4.0-Setup.exe";
  EXPECT_EQ(c.ready_installer(), installer);
  EXPECT_TRUE(read_file(installer) == installer_);
  EXPECT_EQ(view_.calls[2], "downloading 1.4.0");
  EXPECT_EQ(view_.last(), "ready 1.4.0 Quorvel-v1.4.0-Setup.exe");
  const auto size = static_cast<std::int64_t>(installer_.size());
  ASSERT_FALSE(view_.progress.empty());
  // The last report has received equal to total, here 21 of 21 bytes.
  EXPECT_EQ(view_.progress.back(), std::make_pair(size, size));

  QString requested;
  // The view's request makes the controller pass on the installer path through its own signal. The
  // process is started by launch_ready_installer() further down, after which exactly one launch is
  // recorded.
  QObject::connect(&c, &UpdateController::install_requested,
                   [&](const QString& path) { requested = path; });
  emit view_.requests_.install_requested();
  EXPECT_EQ(c.state(), UpdateState::INSTALLING);
  EXPECT_EQ(view_.last(), "installing");
  EXPECT_EQ(requested.toStdString(), installer.string());

  QString launched;
  QObject::connect(&c, &UpdateController::installer_launched,
                   [&](const QString& path) { launched = path; });
  EXPECT_TRUE(c.launch_ready_installer());
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].program, installer);
  EXPECT_EQ(launches_[0].working_directory, installer.parent_path());
  // Vector equality also fixes the order of the arguments. The log is written next to the
  // installer.
  EXPECT_EQ(launches_[0].arguments,
            (std::vector<std::string>{
                "/SP-", "/CLOSEAPPLICATIONS", "/NORESTARTAPPLICATIONS", "/NORESTART",
                "/LOG=" + (installer.parent_path() / "update-install.log").string()}));
  // One entry for the whole flow: the signature check ran once, on the file that was launched.
  EXPECT_EQ(verified_, std::vector<std::filesystem::path>{installer});
  EXPECT_EQ(launched.toStdString(), installer.string());
  EXPECT_EQ(c.state(), UpdateState::INSTALLING);
  // One check and one download.
  wait_for_workers(2);
}

// Each of the three missing settings is enough to refuse a check, and none of these refusals
// reaches the server.
TEST_F(UpdateFlow, DisabledUntilEveryTrustAnchorIsConfigured) {
  UpdateControllerOptions release = options();
  // Unset values, as opposed to the empty lists used for the later controllers.
  release.manifest_url.reset();
  release.manifest_public_keys.reset();
  release.approved_publisher_cert_sha256.reset();
  UpdateController& c = make_with("0.19.3", release);
  EXPECT_FALSE(c.endpoint_enabled());
  // An automatic check reports through the status signal and leaves the view alone; the manual one
  // that follows shows a panel.
  EXPECT_FALSE(c.startup_check(3000));
  EXPECT_EQ(statuses_, std::vector<std::string>{"disabled 自动更新信任配置尚未完成"});
  EXPECT_TRUE(view_.calls.empty());
  EXPECT_FALSE(c.check_now(true));
  EXPECT_EQ(
      view_.last(),
      "status disabled | 自动更新尚未启用 | 尚未配置有效的 HTTPS 更新服务器；自动更新已安全禁用。");

  // The address and the keys are still valid here, so the message has to name the publisher
  // fingerprints. The next controller does the same for the manifest keys.
  UpdateControllerOptions no_publishers = options();
  no_publishers.approved_publisher_cert_sha256 = std::vector<std::string>{};
  make_with("0.19.3", no_publishers);
  EXPECT_FALSE(controller_->check_now(false));
  EXPECT_EQ(controller_->last_message(),
            "尚未配置批准的 Windows 代码签名证书指纹；自动更新已安全禁用。");
  UpdateControllerOptions no_keys = options();
  no_keys.manifest_public_keys = ManifestKeyTexts{};
  make_with("0.19.3", no_keys);
  EXPECT_FALSE(controller_->check_now(false));
  EXPECT_EQ(controller_->last_message(), "尚未配置更新清单验证公钥；自动更新已安全禁用。");
  // Covers all three controllers, since they share one server.
  EXPECT_EQ(server_.request_count(), 0u);
  // Two number parts are not a version, and the constructor itself rejects them.
  EXPECT_THROW(make("0.19"), ValueError);
}

// Checks the manifest against the highest sequence and version seen so far, which are kept in the
// settings.
TEST_F(UpdateFlow, ReplayGuard) {
  // The rows build on each other and must keep their order. After 7 and 1.4.0 are stored, sequence
  // 5 is too old, 0 counts as left out, 7 may not name another version, and 8 may not bring the
  // lower 1.3.9. These refusals leave the stored pair as it was. "v1.4.0" with 9 equals the stored
  // version and is saved without its prefix, while the message shows the manifest's text, hence
  // "vv1.4.0".
  const struct {
    const char* local;
    const char* version;
    int sequence;
    UpdateState state;
    std::string message;
    const char* stored_sequence;
    const char* stored_version;
  } steps[] = {
      {"1.0.0", "1.4.0", 7, UpdateState::AVAILABLE, "发现新版本 v1.4.0", "7", "1.4.0"},
      {"1.0.0", "1.5.0", 5, UpdateState::ERROR,
       "更新服务器返回了较旧的清单序号，已阻止可能的缓存回滚", "7", "1.4.0"},
      {"1.0.0", "1.5.0", 0, UpdateState::ERROR,
       "更新服务器遗漏了已启用的清单序号，已阻止可能的缓存回滚", "7", "1.4.0"},
      {"1.0.0", "1.4.1", 7, UpdateState::ERROR, "相同清单序号对应了不同版本，已拒绝更新", "7",
       "1.4.0"},
      {"1.0.0", "1.3.9", 8, UpdateState::ERROR, "更新服务器返回了低于已见版本的清单，已阻止降级",
       "7", "1.4.0"},
      {"1.0.0", "v1.4.0", 9, UpdateState::AVAILABLE, "发现新版本 vv1.4.0", "9", "1.4.0"},
      // Nothing newer: the highest values are still recorded.
      {"2.0.0", "1.5.0", 10, UpdateState::UP_TO_DATE, "当前 v2.0.0 已是最新版本。", "10", "1.5.0"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.version);
    publish(s.version, ", \"sequence\": " + std::to_string(s.sequence));
    // A new controller for each row, so what it compares with comes from the settings and not from
    // its own memory.
    UpdateController& c = make(s.local);
    ASSERT_TRUE(c.check_now(true));
    // Waits for the end of the check whatever its result, so a wrong result appears as a state
    // mismatch at once and not as a timeout.
    ASSERT_TRUE(run_until([&] { return c.state() != UpdateState::CHECKING; }));
    EXPECT_EQ(c.state(), s.state);
    EXPECT_EQ(c.last_message(), s.message);
    if (s.state == UpdateState::ERROR) {
      EXPECT_EQ(view_.last(), "status error | 更新清单安全检查失败 | " + s.message + " | retry");
    }
    EXPECT_EQ(setting("update/stable/highest_sequence"), s.stored_sequence);
    EXPECT_EQ(setting("update/stable/highest_version"), s.stored_version);
  }
  // A stored highest version that is no version makes the check fail.
  settings_.setValue("update/stable/highest_version", "garbage");
  // Sequence 11 and version 1.6.0 are above the stored 10 and 1.5.0, so the unreadable stored
  // version is what stops this check.
  publish("1.6.0", R"(, "sequence": 11)");
  UpdateController& c = make();
  c.check_now(false);
  ASSERT_TRUE(run_until([&] { return c.state() != UpdateState::CHECKING; }));
  EXPECT_EQ(c.last_message(), "版本号必须为 major.minor.patch：'garbage'");
}

// Follows one version through being ignored, offered again by hand and then made mandatory.
TEST_F(UpdateFlow, IgnoredVersionsAndMandatoryUpdates) {
  // A key without a channel name is still honoured; ignoring a version below writes to the key
  // ending in "/stable".
  settings_.setValue("update/skipped_version", "1.4.0");
  publish("1.4.0");
  UpdateController& c = make();
  EXPECT_TRUE(c.startup_check(0));
  ASSERT_TRUE(run_until([&] { return c.state() == UpdateState::IGNORED; }));
  EXPECT_EQ(c.last_message(), "版本 v1.4.0 已被用户忽略");
  // The ignored version ends the startup check without a single view call.
  EXPECT_TRUE(view_.calls.empty());

  c.check_now(true);  // a manual check offers it anyway
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  emit view_.requests_.ignore_requested("1.4.0");
  EXPECT_EQ(c.state(), UpdateState::IGNORED);
  EXPECT_EQ(c.last_message(), "已忽略版本 v1.4.0");
  EXPECT_EQ(view_.last(), "hide");
  EXPECT_EQ(setting("update/skipped_version/stable"), "1.4.0");

  publish("1.4.0", R"(, "minimum_supported_version": "1.2.0")");  // 1.0.0 is below: mandatory
  // Not a manual check, and 1.4.0 is still stored as ignored, yet it is offered: a mandatory
  // update overrides the stored choice.
  c.check_now(false);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  // Comparing the count afterwards shows that neither signal led to a view call, not even to
  // hiding the panel.
  const std::size_t shown = view_.calls.size();
  emit view_.requests_.later_requested();
  emit view_.requests_.ignore_requested("1.4.0");
  EXPECT_EQ(c.state(), UpdateState::AVAILABLE);  // neither is possible for a mandatory update
  EXPECT_EQ(view_.calls.size(), shown);

  emit view_.requests_.update_now_requested();
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  // Both forms of the key are gone once the user has taken the update, so an old choice cannot
  // hide it later.
  EXPECT_FALSE(settings_.contains("update/skipped_version"));
  EXPECT_FALSE(settings_.contains("update/skipped_version/stable"));
  // Three checks and one download.
  wait_for_workers(4);
}

// A manual request during a silent check starts no second one, but makes the running one visible.
TEST_F(UpdateFlow, StartupCheckTurnsManualWhenAskedAgain) {
  auto gate = std::make_shared<Gate>();
  // Nothing newer: only a manual check shows that.
  const std::string manifest = testing::manifest_json("1.0.0", server_.url("/x.exe"), "x");
  testing::serve_signed(server_, signer_, "/channels/stable/manifest.json", manifest);
  // Replaces the route with a gated one that sends the same bytes, so the signature served before
  // still matches.
  server_.route("/channels/stable/manifest.json", gated(gate, ScriptedResponse{.body = manifest}));
  UpdateController& c = make();
  // Starts as true so that the false expected below can come from nothing but the signal.
  bool manual_start = true;
  QObject::connect(&c, &UpdateController::check_started, [&](bool m) { manual_start = m; });
  ASSERT_TRUE(c.startup_check(0));
  ASSERT_TRUE(run_until_state(UpdateState::CHECKING));
  EXPECT_FALSE(manual_start);
  // Blocks the test thread without an event loop, which works because the request is made on
  // another thread.
  gate->arrived.get_future().wait();
  EXPECT_TRUE(c.is_checking());
  // False means that no new check began; the view call on the next line shows that the running one
  // was taken over.
  EXPECT_FALSE(c.check_now(true));
  EXPECT_EQ(view_.calls, std::vector<std::string>{"checking"});
  gate->release.set_value();
  ASSERT_TRUE(run_until_state(UpdateState::UP_TO_DATE));
  EXPECT_EQ(view_.last(), "status up_to_date | 已是最新版本 | 当前 v1.0.0 已是最新版本。");
}

// Goes through a refused second start, a cancel, a failed retry and a successful one.
TEST_F(UpdateFlow, DownloadRefusesASecondStartCancelsAndRetries) {
  publish("1.4.0");
  UpdateController& c = make();
  c.check_now(true);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  auto gate = std::make_shared<Gate>();
  // Replaced after the check, so the manifest in use still describes the real installer while its
  // download is held at the gate.
  server_.route("/dl/Quorvel-v1.4.0-Setup.exe", gated(gate, ScriptedResponse{.body = installer_}));
  EXPECT_TRUE(c.download_update());
  gate->arrived.get_future().wait();
  // A second start is refused, but brings the view to the front.
  EXPECT_FALSE(c.download_update());
  EXPECT_EQ(view_.last(), "present");
  EXPECT_FALSE(c.check_now(true));
  // Cancelling has two steps: the request sets CANCELLING at once, and CANCELLED follows when the
  // worker has stopped.
  EXPECT_TRUE(c.cancel_download());
  EXPECT_EQ(c.state(), UpdateState::CANCELLING);
  EXPECT_EQ(view_.last(), "cancelling");
  gate->release.set_value();
  ASSERT_TRUE(run_until_state(UpdateState::CANCELLED));
  EXPECT_EQ(view_.last(),
            "status cancelled | 下载已取消 | 临时文件已清理；需要时可重新下载。 | retry");
  // is_empty throws for a missing path, so this also shows that the version folder itself stays.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "Updates" / "1.4.0"));
  EXPECT_FALSE(c.cancel_download());

  // 11 bytes where the manifest promises 21, so the size comparison fails. Replacing the route
  // also retires the gate, which could not take a second request.
  server_.route("/dl/Quorvel-v1.4.0-Setup.exe", ScriptedResponse{.body = "other bytes"});
  emit view_.requests_.retry_requested();
  ASSERT_TRUE(run_until_state(UpdateState::ERROR));
  EXPECT_EQ(c.last_message(), "安装程序大小与更新清单不一致");
  EXPECT_EQ(view_.last(),
            "status error | 更新下载失败 | "
            "安装程序大小与更新清单不一致\n\n未校验通过的临时文件不会被保留。 | retry");
  server_.route("/dl/Quorvel-v1.4.0-Setup.exe", ScriptedResponse{.body = installer_});
  // Retrying works from ERROR as it did from CANCELLED, and both times downloads again without a
  // new check.
  emit view_.requests_.retry_requested();
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  // One check and three downloads.
  wait_for_workers(4);
}

// The file is checked again at launch, because it can change on disk after the download was
// verified.
TEST_F(UpdateFlow, LaunchIsRefusedWhenTheInstallerChangedOrCannotStart) {
  publish("1.4.0");
  UpdateController& c = make();
  EXPECT_FALSE(c.launch_ready_installer());
  EXPECT_EQ(c.last_message(), "已下载的安装程序或更新清单不存在");
  c.check_now(true);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  c.download_update();
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  const auto installer = *c.ready_installer();

  // One byte longer, 22 instead of 21: caught by the size comparison.
  write_file(installer, installer_ + "!");
  EXPECT_FALSE(c.launch_ready_installer());
  EXPECT_EQ(c.last_message(), "启动前安全校验失败：更新安装程序大小与更新清单不一致");
  std::string same_size = installer_;
  // Same length with a different first byte, so the size matches and the hash has to catch it.
  same_size[0] = 'X';
  write_file(installer, same_size);
  EXPECT_FALSE(c.launch_ready_installer());
  EXPECT_EQ(c.last_message(),
            "启动前安全校验失败：更新安装程序 SHA-256 校验失败，文件可能已被替换");
  // The advice to download again is added for the view and is not part of last_message().
  EXPECT_EQ(view_.last(), "status error | 安装程序校验失败 | " + c.last_message() +
                              "\n\n请重新下载更新。 | retry");
  EXPECT_TRUE(launches_.empty());

  write_file(installer, installer_);
  UpdateControllerOptions o = options();
  o.authenticode_verifier = nullptr;  // the platform's check: Windows only
  // Would throw if reached. The message expected below comes from the signature check, which shows
  // that this check runs before the launcher.
  o.launcher = [](const InstallerLaunch&) { throw OSError("[Errno 8] Exec format error"); };
  std::filesystem::path ready = installer;
  // Destroys the controller behind `c`, so the test goes on through controller_.
  make_with("1.0.0", o);
  // Reach READY again through the verified file, which the download reuses without a request.
  controller_->check_now(true);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  controller_->download_update();
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  EXPECT_FALSE(controller_->launch_ready_installer());
  EXPECT_EQ(controller_->last_message(), "启动前安全校验失败：Authenticode 验证仅支持 Windows");

  // Brings back the accepting verifier, so that this time the launch gets as far as the throwing
  // launcher.
  o = options();
  o.launcher = [](const InstallerLaunch&) { throw OSError("[Errno 8] Exec format error"); };
  make_with("1.0.0", o);
  controller_->check_now(true);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  controller_->download_update();
  ASSERT_TRUE(run_until_state(UpdateState::READY));
  EXPECT_FALSE(controller_->launch_ready_installer());
  // No retry is offered here, unlike after a failed file check: the installer itself passed.
  EXPECT_EQ(view_.last(),
            "status error | 无法启动安装程序 | 无法启动更新安装程序：[Errno 8] Exec format error");

  std::filesystem::remove(ready);
  // The existence of the file is tested when the install is requested, before any launch.
  controller_->_request_install();
  EXPECT_EQ(controller_->last_message(), "已下载的安装程序不存在");
  EXPECT_EQ(view_.last(), "status error | 安装程序不存在 | 请重新下载更新。 | retry");
}

// Shuts down while a check is waiting at the server, then lets the answer arrive.
TEST_F(UpdateFlow, ResultsAfterShutdownChangeNothing) {
  publish("1.4.0");
  auto gate = std::make_shared<Gate>();
  const std::string manifest =
      testing::manifest_json("1.4.0", server_.url("/dl/Quorvel-v1.4.0-Setup.exe"), installer_);
  server_.route("/channels/stable/manifest.json", gated(gate, ScriptedResponse{.body = manifest}));
  UpdateController& c = make();
  ASSERT_TRUE(c.check_now(true));
  gate->arrived.get_future().wait();
  c.shutdown();
  EXPECT_EQ(c.state(), UpdateState::SHUTDOWN);
  EXPECT_EQ(c.last_message(), "更新服务已停止");
  EXPECT_EQ(view_.last(), "hide");
  // Copied after shutdown(), whose own status change and hide call are expected; what comes later
  // is not.
  const auto statuses = statuses_;
  const auto calls = view_.calls;
  gate->release.set_value();
  wait_for_workers(1);
  // Delivers by hand whatever the worker queued for this thread. Without it, a late result could
  // still be waiting unseen when the comparisons run.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(statuses_, statuses);
  EXPECT_EQ(view_.calls, calls);
  EXPECT_EQ(c.state(), UpdateState::SHUTDOWN);
  // Repeating the shutdown is allowed, and the last comparison shows that it sends no further
  // status. The calls after it are all refused just as quietly.
  c.shutdown();
  EXPECT_FALSE(c.check_now(true));
  EXPECT_FALSE(c.startup_check(0));
  EXPECT_FALSE(c.download_update());
  EXPECT_FALSE(c.launch_ready_installer());
  EXPECT_EQ(statuses_, statuses);
}

// Destroys the controller while its download is held at the server; the worker has to finish
// alone.
TEST_F(UpdateFlow, ControllerMayDieBeforeItsWorker) {
  publish("1.4.0");
  UpdateController& c = make();
  c.check_now(true);
  ASSERT_TRUE(run_until_state(UpdateState::AVAILABLE));
  auto gate = std::make_shared<Gate>();
  server_.route("/dl/Quorvel-v1.4.0-Setup.exe", gated(gate, ScriptedResponse{.body = installer_}));
  c.download_update();
  gate->arrived.get_future().wait();
  // `c` dangles from here on, so what follows looks only at the worker count and the folder.
  controller_.reset();  // shuts down and cancels the download
  gate->release.set_value();
  wait_for_workers(2);
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  // The worker removed its temporary file although the controller was already gone.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "Updates" / "1.4.0"));
}

// The unit is chosen before rounding: 1048575 is below 1048576 and stays in KB, where 1023.999 is
// printed as "1024.0 KB". Negative sizes become "0 B", and GB has two decimals instead of one. The
// last size does not fit a signed 32-bit integer.
TEST(UpdateTexts, ByteSizesAndStateValues) {
  const struct {
    std::int64_t n;
    const char* text;
  } cases[] = {{-5, "0 B"},
               {0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"},
               {1073741824, "1.00 GB"},
               {2147483648, "2.00 GB"}};
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.n), c.text) << c.n;
  EXPECT_STREQ(update_state_value(UpdateState::UP_TO_DATE), "up_to_date");
  EXPECT_STREQ(update_state_value(UpdateState::SHUTDOWN), "shutdown");
  EXPECT_EQ(update_product_name(), "Quorvel");
}

// Starts a real shell script as the installer and lets it report its own folder, arguments and
// open descriptors.
TEST(InstallerSpawn, RunsInItsFolderWithNoInheritedDescriptor) {
  TempDir dir;
  const auto folder = dir / "1.4.0";
  std::filesystem::create_directory(folder);
  const auto script = folder / "Quorvel-v1.4.0-Setup.exe";
  // The report has the folder on line one, the arguments on line two and then one descriptor
  // number per line. $$ is the shell's own process id, so ls lists the shell's descriptors and not
  // its own.
  write_file(script,
             "#!/bin/sh\n"
             "{ pwd; echo \"$@\"; ls /proc/$$/fd; } > \"$(pwd)/report.txt\"\n");
  ::chmod(script.c_str(), 0755);
  const int leaked = ::open(script.c_str(), O_RDONLY);  // inheritable on purpose
  // 0 to 2 are expected in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(leaked, 3);
  const int pid = spawn_installer({script, {"/SP-", "/LOG=x y"}, folder});
  ::close(leaked);
  int status = 0;
  // Also makes sure that the script has finished writing before the report is read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string report = read_file(folder / "report.txt");
  std::istringstream lines(report);
  std::string cwd, args, fd;
  std::getline(lines, cwd);
  std::getline(lines, args);
  // Resolves symbolic links in the temporary path, so that both sides name the same real folder.
  EXPECT_EQ(cwd, std::filesystem::canonical(folder).string());
  EXPECT_EQ(args, "/SP- /LOG=x y");
  std::vector<std::string> fds;
  while (std::getline(lines, fd)) fds.push_back(fd);
  // The shell holds 0 to 2 and perhaps its own script; never the descriptor left open here.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaked)), 0) << report;

  // A program that cannot be started is reported to the caller as an exception, not through the
  // exit status of a child.
  EXPECT_THROW(spawn_installer({dir / "missing.exe", {}, dir.path()}), OSError);
}

}  // namespace
}  // namespace dlpc900
