#pragma once
// Component loggers under the root name "dlpc900" with %-style messages and the usual level
// names. Records at or above the root level go to every registered sink; with no sink, WARNING and
// above go to stderr. The rotating file sink is what the application writes its log with.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(LogLevel level);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string logger;
  std::string thread;
  std::string message;
  // The failure's trace (exception_trace) when the record was logged with one, else empty.
  std::string trace;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
  virtual void flush() {}
};

void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sink(const std::shared_ptr<LogSink>& sink);
// The registered sinks, in the order they were added.
std::vector<std::shared_ptr<LogSink>> log_sinks();
// Flushes every sink; a sink whose flush fails is skipped.
void flush_log_sinks();

// The level of the root logger "dlpc900": records below it reach no sink. DEBUG until set.
void set_log_level(LogLevel level);
LogLevel log_level();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  template <class... A>
  void debug(std::string_view templ, const A&... args) const {
    log(LogLevel::DEBUG, templ, args...);
  }
  template <class... A>
  void info(std::string_view templ, const A&... args) const {
    log(LogLevel::INFO, templ, args...);
  }
  template <class... A>
  void warning(std::string_view templ, const A&... args) const {
    log(LogLevel::WARNING, templ, args...);
  }
  template <class... A>
  void error(std::string_view templ, const A&... args) const {
    log(LogLevel::ERROR, templ, args...);
  }
  template <class... A>
  void critical(std::string_view templ, const A&... args) const {
    log(LogLevel::CRITICAL, templ, args...);
  }

  // ERROR with the trace of the exception being handled; only inside a catch block.
  template <class... A>
  void exception(std::string_view templ, const A&... args) const {
    log_failure(LogLevel::ERROR, std::current_exception(), templ, args...);
  }

  // A message without arguments is taken as it stands, with no % processing.
  template <class... A>
  void log(LogLevel level, std::string_view templ, const A&... args) const {
    log_failure(level, nullptr, templ, args...);
  }

  // Logs with the trace of `failure` (none when null) on the lines after the message.
  template <class... A>
  void log_failure(LogLevel level, const std::exception_ptr& failure, std::string_view templ,
                   const A&... args) const {
    if (!has_sinks_for(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write_record(level, std::string(templ), failure);
    } else {
      write_record(level, format(templ, args...), failure);
    }
  }

 private:
  static bool has_sinks_for(LogLevel level);
  void write_record(LogLevel level, std::string message, const std::exception_ptr& failure) const;
  std::string name_;
};

// The logger of one component, e.g. get_logger("dlpc900.transport"). References stay valid.
const Logger& get_logger(std::string_view name);

// One log line: local time "%Y-%m-%d %H:%M:%S" with ".mmm", then " | " between the level name
// padded to 8, "pid=<process id>", the thread name, the logger name and the message; a trace
// follows on the next lines. No line break at the end.
std::string format_log_line(const LogRecord& record);

// A sink that appends formatted lines to a UTF-8 file and rotates it by size: before a line that
// would bring the file to `max_bytes` or more, <file>.<n-1> becomes <file>.<n> (the oldest backup
// is dropped), ..., <file> becomes <file>.1, and writing goes on in a new empty file. An existing
// file is appended to. The file and its backups are owner-only (0600). A symbolic link in the
// file's place is never followed: opening refuses it. Safe to write from any thread.
class RotatingFileSink : public LogSink {
 public:
  struct Options {
    std::filesystem::path path;
    std::int64_t max_bytes = 0;  // 0: never rotate
    int backup_count = 0;        // 0: never rotate
    LogLevel level = LogLevel::DEBUG;
    // Lets the code that added the sink find it again among all sinks.
    std::string marker;
  };

  // Opens (creates) the file at once; failure, a link in its place included, raises OSError.
  explicit RotatingFileSink(Options options);
  ~RotatingFileSink() override;
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  const std::filesystem::path& path() const { return options_.path; }
  const std::string& marker() const { return options_.marker; }
  LogLevel level() const { return options_.level; }

  // Failures to write or rotate are reported on stderr; logging never raises.
  void write(const LogRecord& record) override;

 private:
  // Raises OSError.
  void open_file();
  // open_file with its failure reported on stderr; false when it failed.
  bool reopen_file();
  void rotate();

  const Options options_;
  std::mutex mutex_;  // guards fd_ and the files on disk while a line is written or rotated
  int fd_ = -1;
};

}  // namespace dlpc900::support
