#include "dlpc900/project_recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/atomic_write.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "dlpc900/support/yaml.hpp"

namespace dlpc900 {

namespace fs = std::filesystem;
using support::Map;
using support::Value;

namespace {

// The store's own file, when there is one: a regular file only, read without waiting on anything
// else put at its name.
std::optional<std::string> read_stored_file(const fs::path& path) {
  if (!support::path_exists(path)) return std::nullopt;
  return support::read_regular_file_bytes(path);
}

std::string metadata_text(const std::string& saved_at,
                          const std::optional<std::string>& source_project,
                          const std::string& application_version,
                          const std::optional<std::string>& source_sha256) {
  // Earlier releases read schema 1 and pass over the identity, which they do not know.
  const Map object{{"schema", 1},
                   {"saved_at", saved_at},
                   {"source_project", source_project ? Value(*source_project) : Value()},
                   {"application_version", application_version},
                   {"source_sha256", source_sha256 ? Value(*source_sha256) : Value()}};
  return support::dump_json(Value(object), {.indent = 2, .ensure_ascii = false}) + "\n";
}

bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

void remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec.value() != ENOENT)
    throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                      support::repr_text(path.string()),
                  ec.value());
}

}  // namespace

std::string project_file_sha256(const fs::path& path) {
  const int fd = support::open_regular_file(path);
  support::Sha256 hash;
  std::vector<char> block(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      support::raise_os_error(err, path);
    }
    if (got == 0) break;
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hash.hexdigest();
}

ProjectRecoveryStore::ProjectRecoveryStore(fs::path root)
    : root_(std::move(root)),
      project_path_(root_ / RECOVERY_PROJECT_NAME),
      metadata_path_(root_ / RECOVERY_METADATA_NAME) {}

RecoveryCandidate ProjectRecoveryStore::write(ExperimentPlan& plan,
                                              const std::optional<std::string>& source_project,
                                              const std::string& application_version,
                                              const std::optional<std::string>& source_sha256) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec)
    throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " +
                      support::repr_text(root_.string()),
                  ec.value());
  // Everything that can refuse the plan runs before the first file changes.
  const std::string text = _checked_project_text(plan, project_path_);
  const std::string saved_at = _local_iso_now();
  const std::optional<std::string> previous_metadata = read_stored_file(metadata_path_);
  const bool named = source_project && !source_project->empty();
  const std::optional<std::string> identity = named ? source_sha256 : std::nullopt;

  // The metadata goes first: should the project file then fail to arrive, the stored pair reads
  // as newer than it is (and is offered to the operator) instead of a new project file sitting
  // beside an older time stamp, which start-up would judge stale and delete silently.
  // The checkpoint is written on a timer, unasked: a link placed at its name is replaced, and the
  // file the link names is never written.
  support::atomic_write(metadata_path_,
                        metadata_text(saved_at, source_project, application_version, identity),
                        {.replace_link = true});
  try {
    support::atomic_write(project_path_, text, {.keep_permissions = true, .replace_link = true});
  } catch (...) {
    // Put the earlier description back so that the earlier checkpoint stays as it was.
    try {
      if (previous_metadata)
        support::atomic_write(metadata_path_, *previous_metadata, {.replace_link = true});
      else
        remove_if_present(metadata_path_);
    } catch (const std::exception&) {
    }
    throw;
  }
  RecoveryCandidate result{project_path_, metadata_path_,      saved_at,
                           std::nullopt,  application_version, identity};
  if (named) result.source_project = source_project;
  return result;
}

std::optional<RecoveryCandidate> ProjectRecoveryStore::candidate() const {
  std::error_code ec;
  if (!fs::exists(project_path_, ec) || !fs::exists(metadata_path_, ec)) return std::nullopt;
  const std::string text = support::read_regular_file_bytes(metadata_path_);
  // The project file is read only when it is restored; what sits in its place is known now.
  ::close(support::open_regular_file(project_path_));
  const Value data = support::parse_json(text);
  if (!data.is_map()) throw ValueError("自动恢复元数据格式无效");
  const Map& object = data.as_map();
  const Value* schema = object.find("schema");
  if (!schema || !(*schema == Value(1))) throw ValueError("自动恢复元数据格式无效");
  const Value* saved_at = object.find("saved_at");
  if (!saved_at || !saved_at->is_text() || blank(saved_at->as_text()))
    throw ValueError("自动恢复元数据缺少保存时间");
  const Value* source = object.find("source_project");
  if (source && !source->is_null() && !source->is_text())
    throw ValueError("自动恢复元数据中的原项目路径无效");
  const Value* version = object.find("application_version");
  if (!version || !version->is_text()) throw ValueError("自动恢复元数据缺少软件版本");
  const Value* identity = object.find("source_sha256");
  if (identity && !identity->is_null() &&
      !(identity->is_text() && is_sha256_hex(identity->as_text())))
    throw ValueError("自动恢复元数据中的原项目内容标识无效");
  RecoveryCandidate result{project_path_, metadata_path_,     saved_at->as_text(),
                           std::nullopt,  version->as_text(), std::nullopt};
  if (source && source->is_text() && !source->as_text().empty()) {
    result.source_project = source->as_text();
    if (identity && identity->is_text()) result.source_sha256 = identity->as_text();
  }
  return result;
}

bool ProjectRecoveryStore::superseded(const RecoveryCandidate& candidate) const {
  if (!candidate.source_project) return false;
  const fs::path source(*candidate.source_project);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return false;
  if (candidate.source_sha256) return project_file_sha256(source) != *candidate.source_sha256;
  const fs::file_time_type source_time = fs::last_write_time(source, ec);
  if (ec) support::raise_os_error(ec.value(), source);
  const fs::file_time_type checkpoint_time = fs::last_write_time(candidate.project_path, ec);
  if (ec) support::raise_os_error(ec.value(), candidate.project_path);
  return source_time >= checkpoint_time;
}

ExperimentPlan ProjectRecoveryStore::load(const PatternFactory& pattern_factory) const {
  if (!candidate()) throw FileNotFoundError("没有可用的项目自动恢复副本");
  return load_yaml(project_path_, pattern_factory);
}

void ProjectRecoveryStore::clear() {
  remove_if_present(project_path_);
  remove_if_present(metadata_path_);
}

bool ProjectRecoveryStore::holds(const fs::path& path) const {
  // Decided by the file a save of `path` would write, as the writer finds it: the end of the link
  // chain (which need not exist yet), whose last name goes into the folder its parent names. That
  // folder is compared by device and inode, so any second path to the store's folder (a link, a
  // bind mount) counts as the folder.
  fs::path destination;
  try {
    destination = support::atomic_write_destination(path);
  } catch (const std::exception&) {
    return false;  // a chain the writer refuses writes nothing
  }
  const fs::path name = destination.filename();
  if (name != project_path_.filename() && name != metadata_path_.filename()) return false;
  const fs::path folder =
      destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  struct stat theirs {};
  struct stat ours {};
  if (::stat(folder.c_str(), &theirs) != 0 || ::stat(root_.c_str(), &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

std::vector<fs::path> ProjectRecoveryStore::set_aside() {
  std::vector<fs::path> present;
  for (const fs::path* path : {&project_path_, &metadata_path_})
    if (support::path_exists(*path)) present.push_back(*path);
  if (present.empty()) return {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const auto kept_name = [&](int n, const fs::path& path) {
    std::string name = std::string("project-recovery-kept-") + stamp;
    if (n > 1) name += "-" + std::to_string(n);
    return root_ / (name + path.extension().string());
  };
  int n = 1;
  while (support::path_exists(kept_name(n, project_path_)) ||
         support::path_exists(kept_name(n, metadata_path_)))
    ++n;
  std::vector<std::pair<fs::path, fs::path>> moved;
  try {
    for (const fs::path& path : present) {
      const fs::path kept = kept_name(n, path);
      support::rename_no_replace(path, kept);
      moved.emplace_back(path, kept);
    }
  } catch (...) {
    // Half a checkpoint set aside would be no checkpoint in either place.
    for (const auto& [from, to] : moved) {
      try {
        support::rename_no_replace(to, from);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  std::vector<fs::path> out;
  for (const auto& [from, to] : moved) out.push_back(to);
  return out;
}

// ---- Writing on a thread of its own ----

ProjectCheckpointWriter::ProjectCheckpointWriter(ProjectRecoveryStore store)
    : store_(std::move(store)) {}

ProjectCheckpointWriter::~ProjectCheckpointWriter() {
  {
    std::unique_lock lock(mutex_);
    settle(lock);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProjectCheckpointWriter::write(ExperimentPlan plan, std::optional<std::string> source_project,
                                    std::string application_version, Done done) {
  std::optional<std::string> identity;
  if (source_project && !source_project->empty()) identity = source_identity(*source_project);
  std::optional<Job> dropped;  // destroyed outside the lock: a plan can be large
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    dropped = std::move(waiting_);
    waiting_.emplace(Job{std::move(plan), std::move(source_project), std::move(identity),
                         std::move(application_version), std::move(done)});
  }
  changed_.notify_all();
}

std::optional<std::string> ProjectCheckpointWriter::source_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    identity_key_.reset();
    return std::nullopt;
  }
  const IdentityKey key{path, static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        std::int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec};
  if (identity_key_ == key) return identity_;
  identity_key_.reset();
  try {
    identity_ = project_file_sha256(path);
  } catch (const std::exception& error) {
    // Unknown: the next start judges the copy by file times, as for an earlier release's copy.
    support::get_logger("dlpc900.project_recovery")
        .warning("Could not read the identity of %s: %s", path, error.what());
    return std::nullopt;
  }
  identity_key_ = key;
  return identity_;
}

void ProjectCheckpointWriter::clear() {
  std::optional<Job> dropped;
  {
    std::unique_lock lock(mutex_);
    dropped = std::move(waiting_);
    settle(lock);
    ++clears_;
  }
  store_.clear();
}

void ProjectCheckpointWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_ && !running_; });
}

std::uint64_t ProjectCheckpointWriter::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

void ProjectCheckpointWriter::settle(std::unique_lock<std::mutex>& lock) {
  waiting_.reset();
  changed_.wait(lock, [this] { return !running_; });
}

void ProjectCheckpointWriter::run() {
  support::set_current_thread_name("project-recovery");
  // A checkpoint is no one's wait: it takes one core at most, and yields it to the GUI thread.
  const support::YamlReadAlone alone;
  support::lower_current_thread_priority();
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || waiting_; });
    if (stop_) return;
    Job job = std::move(*waiting_);
    waiting_.reset();
    running_ = true;
    lock.unlock();
    std::optional<RecoveryCandidate> written;
    std::exception_ptr failure;
    try {
      written =
          store_.write(job.plan, job.source_project, job.application_version, job.source_sha256);
    } catch (...) {
      failure = std::current_exception();
    }
    if (job.done) {
      try {
        job.done(written, failure);
      } catch (...) {
        // The outcome only reports; a failing report must not stop the writer.
      }
    }
    job = {};
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace dlpc900
