/*
 * Takes a software update from manifest check through download to the start of the installer, and
 * tells the view and the signals about each step. A check or download gets a new generation number
 * and its own running flag, then runs on a detached thread that answers through the queued signals
 * of a bridge object. The handlers drop answers whose generation is no longer current, so state
 * changes come from the latest request. An accepted manifest must exist before a download, and a
 * finished download before a launch, which verifies the file again. Settings keep the highest
 * sequence and version seen and the skipped version between runs.
 */
#include "dlpc900/update_controller.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/text.hpp"
#include "dlpc900/support/thread_name.hpp"

extern char** environ;

namespace dlpc900 {
namespace fs = std::filesystem;

// Shared by the controller and its detached workers; outlives whichever ends last.
struct UpdateLifecycle {
  std::mutex lock;  // makes a worker's test of `shutdown` and its emission one step
  // Set once by shutdown() and not cleared again; a worker that finds it set must not touch the
  // bridge, which may already be destroyed.
  bool shutdown = false;
};

namespace {

const support::Logger& logger() {
  static const support::Logger& l = support::get_logger("dlpc900.update_controller");
  return l;
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Rethrows the stored exception to reach its text. The Error clause comes first so that an empty
// text can be replaced by the error's own type name. `failure` must not be null, because
// rethrowing a null pointer is undefined; the callers test it first.
std::string failure_text(const std::exception_ptr& failure, bool class_name_when_empty) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    std::string text = e.what();
    return text.empty() && class_name_when_empty ? e.type_name() : text;
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() && class_name_when_empty ? "Exception" : text;
  } catch (...) {
    return class_name_when_empty ? "Exception" : "";
  }
}

// Needs a non-null `failure`, like failure_text().
bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const UpdateCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string skipped_key(const std::string& channel) { return "update/skipped_version/" + channel; }
// Key without a channel. _ignore_version() writes it beside the channel's own key, and
// skipped_version() reads it only when the channel's key is absent.
constexpr const char* kSkippedKey = "update/skipped_version";
std::string highest_sequence_key(const std::string& c) {
  return "update/" + c + "/highest_sequence";
}
std::string highest_version_key(const std::string& c) { return "update/" + c + "/highest_version"; }

}  // namespace

fs::path default_updates_root() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  return fs::path(base.toStdString()) / "Updates";
}

std::string installer_file_name(std::string_view version) {
  return "Quorvel-v" + std::string(version) + "-Setup.exe";
}

// Takes each entry's name as a version and builds the one partial name that belongs there: folder
// "2.1.0" gives "Quorvel-v2.1.0-Setup.exe" plus the partial suffix. A missing root gives 0, and an
// error while iterating ends the loop with the count so far.
std::size_t remove_interrupted_downloads(const fs::path& updates_root) {
  std::size_t removed = 0;
  std::error_code ec;
  // A file or a link among the version folders is passed over by the removal itself.
  for (fs::directory_iterator it(updates_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string partial =
        installer_file_name(it->path().filename().string()) + std::string(PARTIAL_DOWNLOAD_SUFFIX);
    // The whole name must match, so a finished installer in the same folder stays.
    removed += support::remove_interrupted_temporaries(
        it->path(), [&](std::string_view name) { return name == partial; });
  }
  return removed;
}

const char* update_state_value(UpdateState state) {
  switch (state) {
    case UpdateState::IDLE:
      return "idle";
    case UpdateState::DISABLED:
      return "disabled";
    case UpdateState::CHECKING:
      return "checking";
    case UpdateState::UP_TO_DATE:
      return "up_to_date";
    case UpdateState::AVAILABLE:
      return "available";
    case UpdateState::IGNORED:
      return "ignored";
    case UpdateState::DEFERRED:
      return "deferred";
    case UpdateState::DOWNLOADING:
      return "downloading";
    case UpdateState::CANCELLING:
      return "cancelling";
    case UpdateState::CANCELLED:
      return "cancelled";
    case UpdateState::READY:
      return "ready";
    case UpdateState::ERROR:
      return "error";
    case UpdateState::INSTALLING:
      return "installing";
    case UpdateState::SHUTDOWN:
      return "shutdown";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can still
  // warn about a state left out of the switch.
  return "idle";
}

std::string update_product_name() {
  std::string name = release_update_config().product_name;
  return name.empty() ? "Quorvel" : name;
}

// The unit is chosen from the unrounded size: 1536 is below 1,048,576, so it prints 1536 / 1024 =
// "1.5 KB". A negative size falls into the first branch, where the clamp makes it "0 B".
std::string format_byte_size(std::int64_t size) {
  const double n = static_cast<double>(std::max<std::int64_t>(0, size));
  char buf[64];
  if (size < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B",
                  static_cast<long long>(std::max<std::int64_t>(0, size)));
  } else if (size < 1'048'576) {
    std::snprintf(buf, sizeof buf, "%.1f KB", n / 1024.0);
  } else if (size < 1'073'741'824) {
    std::snprintf(buf, sizeof buf, "%.1f MB", n / 1'048'576.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", n / 1'073'741'824.0);
  }
  return buf;
}

int spawn_installer(const InstallerLaunch& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child, in the order added, before the program is executed. A relative
  // program path would therefore be looked up from this working directory.
  posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Comes after the three opens and starts at 3, so it closes what the application had open but
  // keeps the new standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // An empty mask: signals blocked in the calling thread would otherwise stay blocked in the
  // installer.
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across an exec, so these two are put back to their default action
  // for the child.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only when their flags are given here. SETSID
  // separates the installer from the application's session and its terminal.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  const std::string program = launch.program.string();
  // By convention the first argument is the program itself. `args` must be complete before the
  // pointers are taken, since growing it could move the strings that argv points into.
  std::vector<std::string> args{program};
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, so the result itself is tested.
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  // Both objects are released before the error test, so the throw below does not leak them.
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw OSError(
        "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + program + "'",
        error);
  return pid;
}

UpdateController::UpdateController(const std::string& local_version, QObject* parent,
                                   UpdateControllerOptions options)
    : QObject(parent),
      local_version_(local_version),
      lifecycle_(std::make_shared<UpdateLifecycle>()) {
  // Called only for its exception: a bad version text stops construction before settings, timers
  // or connections exist.
  parse_version(local_version_);
  initialize_https_client();  // once, on the GUI thread, before any worker runs
  release_ = release_update_config();
  // Not validated here: an unsupported channel makes every check fail instead.
  channel_ = support::py_strip(release_.channel);
  // The cast matters because std::tolower is undefined for negative char values. A release channel
  // of " Stable " becomes "stable" here, the form used in the settings keys and in the manifest
  // comparison.
  for (char& c : channel_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (channel_.empty()) channel_ = "stable";
  configured_manifest_url_ = options.manifest_url;
  settings_ = options.settings;
  if (!settings_) {
    const QString product = qs(update_product_name());
    // Only a store created here is owned by the controller; one passed in the options keeps its
    // owner.
    settings_ = new QSettings(product, product, this);
  }
  updates_root_ = options.updates_root.value_or(default_updates_root());
  view_ = options.view;
  // The tracked pointer turns null when the view's request object is destroyed, which is how
  // dialog() learns that view_ may no longer be used.
  if (view_) view_alive_ = view_->requests();
  // An option that is set but empty is kept and does not fall back to the release's keys; it
  // leaves updates disabled. The publisher list below works the same way.
  keys_ = options.manifest_public_keys.value_or(release_.manifest_public_keys);
  approved_publishers_ =
      options.approved_publisher_cert_sha256.value_or(release_.approved_publisher_cert_sha256);
  verify_publisher_ = options.authenticode_verifier
                          ? options.authenticode_verifier
                          : [](const fs::path& path, const std::vector<std::string>& approved) {
                              return verify_authenticode_publisher(path, approved);
                            };
  launcher_ = options.launcher ? options.launcher
                               : [](const InstallerLaunch& launch) { spawn_installer(launch); };
  client_ = options.https_client;
  worker_finished_ = options.worker_finished;

  if (view_alive_) {
    UpdateViewRequests* r = view_alive_.data();
    connect(r, &UpdateViewRequests::update_now_requested, this, [this] { download_update(); });
    connect(r, &UpdateViewRequests::later_requested, this, &UpdateController::_defer);
    connect(r, &UpdateViewRequests::ignore_requested, this, &UpdateController::_ignore_version);
    connect(r, &UpdateViewRequests::cancel_download_requested, this, [this] { cancel_download(); });
    connect(r, &UpdateViewRequests::install_requested, this, &UpdateController::_request_install);
    connect(r, &UpdateViewRequests::retry_requested, this, &UpdateController::_retry);
  }
  bridge_ = new UpdateWorkerBridge(this);
  // The connections are queued because workers emit while holding the lifecycle lock. A direct
  // call would run the handler on the worker thread under that lock.
  connect(bridge_, &UpdateWorkerBridge::check_finished, this, &UpdateController::on_check_finished,
          Qt::QueuedConnection);
  connect(bridge_, &UpdateWorkerBridge::download_progress, this,
          &UpdateController::on_download_progress, Qt::QueuedConnection);
  connect(bridge_, &UpdateWorkerBridge::download_finished, this,
          &UpdateController::on_download_finished, Qt::QueuedConnection);
  startup_timer_ = new QTimer(this);
  startup_timer_->setSingleShot(true);
  connect(startup_timer_, &QTimer::timeout, this, [this] { check_now(false); });
  // Qt emits destroyed() before it deletes the children, so the controller is still whole when
  // this runs.
  if (parent) connect(parent, &QObject::destroyed, this, [this] { shutdown(); });
}

// Must happen in this body: the bridge is a child object and is deleted afterwards by the QObject
// base, when no worker may emit through it any more.
UpdateController::~UpdateController() { shutdown(); }

UpdateView* UpdateController::dialog() const { return view_alive_ ? view_ : nullptr; }

// A URL from the options wins over the release's, even when it is empty; both pass through the
// same endpoint resolution.
std::string UpdateController::manifest_url() const {
  if (configured_manifest_url_) return resolve_update_endpoint(*configured_manifest_url_);
  return resolve_update_endpoint(support::py_strip(release_.manifest_url));
}

bool UpdateController::endpoint_enabled() const {
  return !manifest_url().empty() && !keys_.empty() && !approved_publishers_.empty();
}

// The flag is shared with the worker, which clears it after queuing its result. This can therefore
// turn false shortly before on_check_finished() runs; a null pointer means no check is pending.
bool UpdateController::is_checking() const { return check_running_ && check_running_->load(); }

bool UpdateController::is_downloading() const {
  return download_running_ && download_running_->load();
}

// The fields are set before the signal, so a slot that reads state() or last_message() sees the
// new values.
void UpdateController::_set_status(UpdateState state, const std::string& message) {
  state_ = state;
  last_message_ = message;
  emit status_changed(update_state_value(state), qs(message));
}

void UpdateController::show_status(UpdateState state, const std::string& title,
                                   const std::string& message, bool retry) {
  if (UpdateView* v = dialog()) v->show_status(state, title, message, retry);
}

// Returns whether a check was scheduled, not how it ended. A negative delay counts as 0, and a
// second call restarts the single-shot timer.
bool UpdateController::startup_check(int delay_ms) {
  if (shutting_down_) return false;
  if (!endpoint_enabled()) {
    _set_status(UpdateState::DISABLED, "自动更新信任配置尚未完成");
    return false;
  }
  startup_timer_->start(std::max(0, delay_ms));
  return true;
}

// Returns true only when a new worker was started. `manual` decides whether the outcome is shown
// in the view; a silent check shows only an update that is on offer.
bool UpdateController::check_now(bool manual) {
  if (shutting_down_) return false;
  // A check would reset the manifest that the running download will need when it finishes, so the
  // two do not overlap.
  if (is_downloading()) {
    if (manual)
      if (UpdateView* v = dialog()) v->present();
    return false;
  }
  if (is_checking()) {
    if (manual) {
      // The request joins the running check: a silent one becomes manual, and its result will be
      // shown when it arrives.
      check_manual_ = true;
      if (UpdateView* v = dialog()) v->show_checking();
    }
    return false;
  }
  const std::string url = manifest_url();
  if (url.empty() || keys_.empty() || approved_publishers_.empty()) {
    // Names only the first missing item, in the order URL, manifest keys, publisher fingerprints.
    const std::string reason = url.empty()     ? "尚未配置有效的 HTTPS 更新服务器"
                               : keys_.empty() ? "尚未配置更新清单验证公钥"
                                               : "尚未配置批准的 Windows 代码签名证书指纹";
    const std::string message = reason + "；自动更新已安全禁用。";
    _set_status(UpdateState::DISABLED, message);
    emit check_finished("disabled");
    if (manual) show_status(UpdateState::DISABLED, "自动更新尚未启用", message, false);
    return false;
  }

  // Raising the number makes a result of an earlier check that is still queued count as stale.
  const quint64 generation = ++check_generation_;
  check_manual_ = manual;
  retry_action_ = RetryAction::CHECK;
  // The previous offer and its downloaded installer are forgotten, though the file stays on disk;
  // nothing can be launched until a new download finishes.
  available_manifest_.reset();
  ready_installer_.reset();
  if (manual)
    if (UpdateView* v = dialog()) v->show_checking();
  _set_status(UpdateState::CHECKING, "正在检查最新版本");
  emit check_started(manual);

  FetchManifestOptions fetch;
  fetch.public_keys = keys_;
  fetch.expected_channel = release_.channel;
  fetch.allowed_hosts = release_.allowed_download_hosts;
  fetch.client = client_;
  // A fresh flag for each worker, so a late one clears its own flag and not that of its successor.
  auto running = std::make_shared<std::atomic<bool>>(true);
  check_running_ = running;
  // The controller itself is not captured. The bridge is a raw pointer and may be used only under
  // the lifecycle lock with `shutdown` clear.
  std::thread([url, fetch, generation, running, lifecycle = lifecycle_, bridge = bridge_,
               done = worker_finished_] {
    support::set_current_thread_name("dmd-update-check");
    UpdateManifestPtr manifest;
    std::exception_ptr failure;
    try {
      manifest = std::make_shared<const UpdateManifest>(fetch_manifest(url, fetch));
    } catch (const std::exception& e) {
      logger().info("Update check failed: %s", std::string(e.what()));
      failure = std::current_exception();
    }
    {
      // While this lock is held shutdown() cannot complete, so the bridge stays alive for the
      // whole emission.
      std::lock_guard lock(lifecycle->lock);
      if (!lifecycle->shutdown) emit bridge->check_finished(generation, manifest, failure);
    }
    running->store(false);
    if (done) done();
  }).detach();
  return true;
}

void UpdateController::on_check_finished(quint64 generation, const UpdateManifestPtr& manifest,
                                         const std::exception_ptr& failure) {
  // If check 1's result is still queued when check 2 starts, it carries 1 against a current 2 and
  // is dropped.
  if (shutting_down_ || generation != check_generation_) return;
  // Read now and not when the worker started, because check_now() may have turned a silent check
  // into a manual one meanwhile.
  const bool manual = check_manual_;
  check_manual_ = false;
  check_running_.reset();

  if (failure || !manifest) {
    const std::string message = failure ? failure_text(failure, true) : "Exception";
    _set_status(UpdateState::ERROR, message);
    emit check_finished("error");
    if (manual) {
      retry_action_ = RetryAction::CHECK;
      show_status(UpdateState::ERROR, "检查更新失败", message + "\n\n请检查网络连接后重试。", true);
    }
    return;
  }
  // Runs before the version comparison, so even a manifest that offers nothing newer raises the
  // stored marks.
  try {
    accept_manifest_metadata(*manifest);
  } catch (const Error& e) {  // a replay refusal, or a stored version that is no version
    _set_status(UpdateState::ERROR, e.what());
    emit check_finished("error");
    if (manual) show_status(UpdateState::ERROR, "更新清单安全检查失败", e.what(), true);
    return;
  }
  if (!is_newer(manifest->version, local_version_)) {
    const std::string message = "当前 v" + local_version_ + " 已是最新版本。";
    _set_status(UpdateState::UP_TO_DATE, message);
    emit check_finished("up_to_date");
    if (manual) show_status(UpdateState::UP_TO_DATE, "已是最新版本", message, false);
    return;
  }
  available_manifest_ = manifest;
  // A skipped version stays quiet only in a silent check. A manual check or a mandatory update
  // offers it anyway.
  if (!manual && !update_is_mandatory(*manifest, local_version_) &&
      manifest->version == skipped_version()) {
    _set_status(UpdateState::IGNORED, "版本 v" + manifest->version + " 已被用户忽略");
    emit check_finished("ignored");
    return;
  }
  _set_status(UpdateState::AVAILABLE, "发现新版本 v" + manifest->version);
  emit check_finished("available");
  emit update_available(manifest);
  if (UpdateView* v = dialog()) v->show_available(manifest, local_version_);
}

// All refusals come before the first write, so a refused manifest leaves the stored marks alone.
// With sequence 7 and version 2.1.0 stored, sequence 6 or 0 is refused, as are 7 with 2.2.0 and 8
// with 2.0.0; 8 with 2.1.0 passes and stores 8.
void UpdateController::accept_manifest_metadata(const UpdateManifest& manifest) {
  if (manifest.channel != channel_)
    throw UpdateReplayError("更新通道不匹配：需要 " + channel_ + "，收到 " + manifest.channel);
  bool ok = false;
  std::uint64_t stored_sequence =
      settings_->value(qs(highest_sequence_key(channel_))).toString().toULongLong(&ok);
  // A missing or unreadable entry counts as 0, meaning that no sequence has been seen yet.
  if (!ok) stored_sequence = 0;
  const std::string stored_version =
      settings_->value(qs(highest_version_key(channel_))).toString().toStdString();

  // Sequence 0 stands for a manifest without one. It is accepted only until a numbered manifest
  // has been stored for the channel.
  if (stored_sequence > 0 && manifest.sequence == 0)
    throw UpdateReplayError("更新服务器遗漏了已启用的清单序号，已阻止可能的缓存回滚");
  if (manifest.sequence < stored_sequence)
    throw UpdateReplayError("更新服务器返回了较旧的清单序号，已阻止可能的缓存回滚");
  if (manifest.sequence != 0 && manifest.sequence == stored_sequence && !stored_version.empty() &&
      stored_version != manifest.version)
    throw UpdateReplayError("相同清单序号对应了不同版本，已拒绝更新");
  if (!stored_version.empty() && parse_version(stored_version) > parse_version(manifest.version))
    throw UpdateReplayError("更新服务器返回了低于已见版本的清单，已阻止降级");

  bool changed = false;
  // The two marks rise independently: a higher sequence may carry the same version again.
  if (manifest.sequence > stored_sequence) {
    settings_->setValue(qs(highest_sequence_key(channel_)), QString::number(manifest.sequence));
    changed = true;
  }
  if (stored_version.empty() || parse_version(manifest.version) > parse_version(stored_version)) {
    settings_->setValue(qs(highest_version_key(channel_)), qs(manifest.version));
    changed = true;
  }
  if (changed) settings_->sync();
}

std::string UpdateController::skipped_version() const {
  const QString channel_key = qs(skipped_key(channel_));
  // The channel's key decides as soon as it exists, whatever its value.
  if (settings_->contains(channel_key))
    return settings_->value(channel_key).toString().toStdString();
  return settings_->value(kSkippedKey).toString().toStdString();
}

bool UpdateController::offered_update_is_mandatory() const {
  return available_manifest_ && update_is_mandatory(*available_manifest_, local_version_);
}

bool UpdateController::download_update() {
  if (shutting_down_) return false;
  if (is_downloading()) {
    if (UpdateView* v = dialog()) v->present();
    return false;
  }
  // Reached when no check has produced an offer, or when a later check has reset it.
  if (!available_manifest_) {
    _set_status(UpdateState::ERROR, "没有可下载的更新清单");
    show_status(UpdateState::ERROR, "无法开始下载", "更新清单已失效，请重新检查更新。", true);
    retry_action_ = RetryAction::CHECK;
    return false;
  }
  // This shared copy keeps the manifest alive for the worker even if a new check resets the
  // member.
  const UpdateManifestPtr manifest = available_manifest_;
  // For version 2.1.0 this is "2.1.0/Quorvel-v2.1.0-Setup.exe" under the root, the layout that
  // remove_interrupted_downloads() relies on.
  const fs::path destination =
      updates_root_ / manifest->version / installer_file_name(manifest->version);
  const quint64 generation = ++download_generation_;
  // A new flag for each download, so an earlier cancellation cannot stop this one.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  download_cancel_ = cancel;
  retry_action_ = RetryAction::DOWNLOAD;
  if (UpdateView* v = dialog()) v->show_downloading(manifest);
  _set_status(UpdateState::DOWNLOADING, "正在下载 v" + manifest->version);
  emit download_started(manifest);

  auto running = std::make_shared<std::atomic<bool>>(true);
  download_running_ = running;
  std::thread([manifest, destination, generation, cancel, running, client = client_,
               lifecycle = lifecycle_, bridge = bridge_, done = worker_finished_] {
    support::set_current_thread_name("dmd-update-download");
    QString path;
    std::exception_ptr failure;
    try {
      const fs::path result = download_installer(
          *manifest, destination,
          [&](std::int64_t received, std::int64_t total) {
            std::lock_guard lock(lifecycle->lock);
            if (!lifecycle->shutdown) emit bridge->download_progress(generation, received, total);
          },
          [&] { return cancel->load(); }, client);
      // `path` stays empty when the download throws; the handler also treats an empty path as a
      // failure.
      path = QString::fromStdString(result.string());
    } catch (const std::exception& e) {
      logger().info("Update download finished with error: %s", std::string(e.what()));
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(lifecycle->lock);
      if (!lifecycle->shutdown) emit bridge->download_finished(generation, path, failure);
    }
    running->store(false);
    if (done) done();
  }).detach();
  return true;
}

// Only raises the flag that the worker polls; the outcome still arrives through
// on_download_finished(). A download that completes before it sees the flag ends as READY, not
// CANCELLED.
bool UpdateController::cancel_download() {
  if (shutting_down_ || !is_downloading() || !download_cancel_) return false;
  download_cancel_->store(true);
  _set_status(UpdateState::CANCELLING, "正在取消更新下载");
  if (UpdateView* v = dialog()) v->show_cancelling();
  return true;
}

void UpdateController::on_download_progress(quint64 generation, qint64 received, qint64 total) {
  if (shutting_down_ || generation != download_generation_) return;
  if (UpdateView* v = dialog()) v->set_download_progress(received, total);
  emit download_progress(received, total);
}

void UpdateController::on_download_finished(quint64 generation, const QString& installer_path,
                                            const std::exception_ptr& failure) {
  if (shutting_down_ || generation != download_generation_) return;
  // Dropped before any signal is emitted, so a slot may start the next download at once.
  download_running_.reset();
  download_cancel_.reset();
  // Cancellation also arrives as an exception, so it must be sorted out before the general failure
  // branch.
  if (failure && is_cancellation(failure)) {
    _set_status(UpdateState::CANCELLED, "更新下载已取消");
    emit download_cancelled();
    retry_action_ = RetryAction::DOWNLOAD;
    show_status(UpdateState::CANCELLED, "下载已取消", "临时文件已清理；需要时可重新下载。", true);
    return;
  }
  if (failure || installer_path.isEmpty()) {
    const std::string message = failure ? failure_text(failure, false) : "下载未返回安装程序";
    _set_status(UpdateState::ERROR, message);
    emit download_failed(qs(message));
    retry_action_ = RetryAction::DOWNLOAD;
    show_status(UpdateState::ERROR, "更新下载失败",
                message + "\n\n未校验通过的临时文件不会被保留。", true);
    return;
  }
  ready_installer_ = fs::path(installer_path.toStdString());
  // A finished download ends an earlier choice to ignore a version. Both keys must go, or
  // skipped_version() would fall back to the one left.
  settings_->remove(kSkippedKey);
  settings_->remove(qs(skipped_key(channel_)));
  settings_->sync();
  _set_status(UpdateState::READY, "更新安装程序已通过校验");
  // Possible when a check started after the worker cleared its running flag but before this result
  // was handled: check_now() has then reset the manifest.
  if (!available_manifest_) {
    show_status(UpdateState::ERROR, "更新状态异常", "请重新检查更新。", true);
    return;
  }
  if (UpdateView* v = dialog()) v->show_ready(available_manifest_, *ready_installer_);
  emit installer_ready(installer_path);
}

void UpdateController::_defer() {
  // A mandatory update cannot be put off; the request is dropped and the view stays as it is.
  if (offered_update_is_mandatory()) return;
  _set_status(UpdateState::DEFERRED, "已选择稍后更新");
  if (UpdateView* v = dialog()) v->hide_view();
  emit deferred(available_manifest_ ? qs(available_manifest_->version) : QString());
}

void UpdateController::_ignore_version(const QString& version) {
  if (offered_update_is_mandatory()) return;
  settings_->setValue(qs(skipped_key(channel_)), version);
  settings_->setValue(kSkippedKey, version);
  settings_->sync();
  _set_status(UpdateState::IGNORED, "已忽略版本 v" + version.toStdString());
  if (UpdateView* v = dialog()) v->hide_view();
  emit version_ignored(version);
}

void UpdateController::_retry() {
  // Without a manifest there is nothing to download again, so the retry becomes a manual check.
  if (retry_action_ == RetryAction::DOWNLOAD && available_manifest_) {
    download_update();
  } else {
    check_now(true);
  }
}

// Starts nothing itself: it emits install_requested, and the launch follows through
// launch_ready_installer(). The error_code overload makes a failed file test count as a missing
// installer instead of throwing.
void UpdateController::_request_install() {
  std::error_code ec;
  if (!ready_installer_ || !fs::exists(*ready_installer_, ec)) {
    _set_status(UpdateState::ERROR, "已下载的安装程序不存在");
    retry_action_ = RetryAction::DOWNLOAD;
    show_status(UpdateState::ERROR, "安装程序不存在", "请重新下载更新。", true);
    return;
  }
  if (UpdateView* v = dialog()) v->show_installing();
  _set_status(UpdateState::INSTALLING, "等待主窗口关闭并启动安装程序");
  emit install_requested(qs(ready_installer_->string()));
}

bool UpdateController::launch_ready_installer(std::optional<std::vector<std::string>> arguments) {
  if (shutting_down_) return false;
  if (!ready_installer_ || !available_manifest_) {
    _set_status(UpdateState::ERROR, "已下载的安装程序或更新清单不存在");
    return false;
  }
  const fs::path path = *ready_installer_;
  try {
    // The file may have changed on disk since the download, so its content is checked again just
    // before the start and the publisher after it. Both report a refusal by throwing, and the
    // returned publisher text is not used.
    verify_installer(*available_manifest_, path);
    verify_publisher_(path, approved_publishers_);
  } catch (const Error& e) {
    // Only integrity and security refusals become a status with a retry; other errors go on to the
    // caller with their type unchanged.
    if (!dynamic_cast<const UpdateIntegrityError*>(&e) &&
        !dynamic_cast<const UpdateSecurityError*>(&e))
      throw;
    const std::string message = std::string("启动前安全校验失败：") + e.what();
    _set_status(UpdateState::ERROR, message);
    retry_action_ = RetryAction::DOWNLOAD;
    show_status(UpdateState::ERROR, "安装程序校验失败", message + "\n\n请重新下载更新。", true);
    return false;
  }
  const fs::path folder = path.parent_path();
  // A given but empty argument list is passed as it is, without the default switches. The default
  // log file lies beside the installer.
  InstallerLaunch launch{path,
                         arguments.value_or(std::vector<std::string>{
                             "/SP-", "/CLOSEAPPLICATIONS", "/NORESTARTAPPLICATIONS", "/NORESTART",
                             "/LOG=" + (folder / "update-install.log").string()}),
                         folder};
  try {
    launcher_(launch);
  } catch (const std::exception& e) {
    const std::string message = std::string("无法启动更新安装程序：") + e.what();
    _set_status(UpdateState::ERROR, message);
    // No retry is offered here, but the installer stays ready, so a later call can try the launch
    // again.
    show_status(UpdateState::ERROR, "无法启动安装程序", message, false);
    return false;
  }
  emit installer_launched(qs(path.string()));
  return true;
}

// The first call does the work; later ones, such as the destructor's after the parent's destroyed
// signal, return at the flag test. Workers are not joined, so this does not wait for a blocked
// read.
void UpdateController::shutdown() {
  if (startup_timer_) startup_timer_->stop();
  std::shared_ptr<std::atomic<bool>> cancel;
  {
    std::lock_guard lock(lifecycle_->lock);
    if (shutting_down_) return;
    shutting_down_ = true;
    lifecycle_->shutdown = true;
    // Results already queued on the GUI thread now carry old numbers and are ignored.
    ++check_generation_;
    ++download_generation_;
    cancel = download_cancel_;
  }
  // Lets a running download stop at its next poll. A check has no such flag; it runs to its end
  // and its result is dropped.
  if (cancel) cancel->store(true);
  check_manual_ = false;
  // Set directly and not through _set_status(), so no status_changed reaches slots during
  // teardown.
  state_ = UpdateState::SHUTDOWN;
  last_message_ = "更新服务已停止";
  if (UpdateView* v = dialog()) v->hide_view();
}

}  // namespace dlpc900
