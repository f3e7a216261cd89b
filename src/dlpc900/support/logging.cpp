#include "dlpc900/support/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/file_io.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "dlpc900/support/type_name.hpp"

namespace dlpc900::support {

namespace {
// Guards the sink list and the logger registry.
std::mutex g_mutex;
std::vector<std::shared_ptr<LogSink>> g_sinks;
std::map<std::string, std::unique_ptr<Logger>, std::less<>> g_loggers;
std::atomic<LogLevel> g_level{LogLevel::DEBUG};
}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::INFO:
      return "INFO";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
    case LogLevel::CRITICAL:
      return "CRITICAL";
  }
  return "NOTSET";
}

void add_log_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(g_mutex);
  if (std::find(g_sinks.begin(), g_sinks.end(), sink) == g_sinks.end())
    g_sinks.push_back(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<LogSink>& sink) {
  std::lock_guard lock(g_mutex);
  g_sinks.erase(std::remove(g_sinks.begin(), g_sinks.end(), sink), g_sinks.end());
}

std::vector<std::shared_ptr<LogSink>> log_sinks() {
  std::lock_guard lock(g_mutex);
  return g_sinks;
}

void flush_log_sinks() {
  for (const auto& sink : log_sinks()) {
    try {
      sink->flush();
    } catch (...) {
      // One sink that cannot flush must not keep the others from it.
    }
  }
}

void set_log_level(LogLevel level) { g_level.store(level); }

LogLevel log_level() { return g_level.load(); }

bool Logger::has_sinks_for(LogLevel level) {
  if (level < g_level.load()) return false;
  if (level >= LogLevel::WARNING) return true;
  std::lock_guard lock(g_mutex);
  return !g_sinks.empty();
}

void Logger::write_record(LogLevel level, std::string message,
                          const std::exception_ptr& failure) const {
  LogRecord record{std::chrono::system_clock::now(),
                   level,
                   name_,
                   current_thread_name(),
                   std::move(message),
                   failure ? exception_trace(failure) : std::string()};
  const auto sinks = log_sinks();
  if (sinks.empty()) {
    if (record.trace.empty())
      std::fprintf(stderr, "%s\n", record.message.c_str());
    else
      std::fprintf(stderr, "%s\n%s\n", record.message.c_str(), record.trace.c_str());
    return;
  }
  for (auto& sink : sinks) sink->write(record);
}

const Logger& get_logger(std::string_view name) {
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(name);
  if (it == g_loggers.end())
    it = g_loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

std::string format_log_line(const LogRecord& record) {
  using namespace std::chrono;
  const auto since_epoch = record.time.time_since_epoch();
  const std::time_t seconds = duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line =
      format("%s.%03d | %-8s | pid=%d | %s | %s | ", stamp, static_cast<int>(millis),
             level_name(record.level), static_cast<int>(::getpid()), record.thread, record.logger);
  line += record.message;
  if (!record.trace.empty()) {
    if (!line.ends_with('\n')) line += '\n';
    line += record.trace;
  }
  return line;
}

namespace {

std::string os_error_text(int error_code, const std::filesystem::path& path) {
  return format("[Errno %d] %s: %s", error_code, std::strerror(error_code),
                repr_text(path.string()));
}

void report_sink_failure(const std::string& what) {
  std::fprintf(stderr, "--- Logging error ---\n%s\n", what.c_str());
}

}  // namespace

RotatingFileSink::RotatingFileSink(Options options) : options_(std::move(options)) {
  open_file();
  // Backups that an earlier version rotated while the file was still readable by everyone.
  for (int n = 1; n <= options_.backup_count; ++n)
    restrict_to_owner(options_.path.string() + "." + std::to_string(n));
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileSink::open_file() {
  // Never through a link in the file's place: the log would be appended to (and made owner-only)
  // wherever the link points.
  try {
    fd_ = open_no_follow(options_.path, O_RDWR | O_CREAT | O_APPEND, 0600);
  } catch (const OSError& error) {
    // Every failure to open the log is the OSError it always was, whatever the errno.
    throw OSError(error.what(), error.error_code());
  }
  // A log names the operator's folders and devices: owner-only, and a file that an earlier version
  // left readable by every local user is made so on opening.
  struct stat info {};
  if (::fstat(fd_, &info) == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid())
    ::fchmod(fd_, info.st_mode & 07700);
}

bool RotatingFileSink::reopen_file() {
  try {
    open_file();
    return true;
  } catch (const Error& error) {
    report_sink_failure(error.what());
    return false;
  }
}

void RotatingFileSink::rotate() {
  ::close(fd_);
  fd_ = -1;
  const std::string base = options_.path.string();
  auto backup = [&](int n) { return base + "." + std::to_string(n); };
  // Moving a missing backup is no failure: after a fresh start there are fewer than the maximum.
  for (int n = options_.backup_count - 1; n >= 1; --n) {
    if (::rename(backup(n).c_str(), backup(n + 1).c_str()) != 0 && errno != ENOENT)
      report_sink_failure(os_error_text(errno, backup(n)));
  }
  if (::rename(base.c_str(), backup(1).c_str()) != 0)
    report_sink_failure(os_error_text(errno, options_.path));
  reopen_file();
}

void RotatingFileSink::write(const LogRecord& record) {
  if (record.level < options_.level) return;
  std::string line = format_log_line(record);
  line += '\n';
  std::lock_guard lock(mutex_);
  // An earlier rotation lost the file; try again rather than go silent for good.
  if (fd_ < 0 && !reopen_file()) return;
  if (options_.max_bytes > 0 && options_.backup_count > 0) {
    // The size on disk, not a count of our own: another instance may append to the same file.
    struct stat info {};
    if (::fstat(fd_, &info) == 0 && info.st_size > 0 &&
        info.st_size + static_cast<std::int64_t>(line.size()) >= options_.max_bytes) {
      rotate();
      if (fd_ < 0) return;
    }
  }
  // A line that does not fit on a full disk leaves no part of itself for the next one to join.
  try {
    append_whole_line(fd_, line, options_.path);
  } catch (const OSError& error) {
    report_sink_failure(error.what());
  }
}

}  // namespace dlpc900::support
