#pragma once
// Component loggers under the root name "dlpc900" with %-style messages and the usual level
// names. Records go to every registered sink; with no sink, WARNING and above go to stderr.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const LogRecord& record) = 0;
};

void add_log_sink(std::shared_ptr<LogSink> sink);
void remove_log_sink(const std::shared_ptr<LogSink>& sink);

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

  // A message without arguments is taken as it stands, with no % processing.
  template <class... A>
  void log(LogLevel level, std::string_view templ, const A&... args) const {
    if (!has_sinks_for(level)) return;
    if constexpr (sizeof...(A) == 0) {
      write_record(level, std::string(templ));
    } else {
      write_record(level, format(templ, args...));
    }
  }

 private:
  static bool has_sinks_for(LogLevel level);
  void write_record(LogLevel level, std::string message) const;
  std::string name_;
};

// The logger of one component, e.g. get_logger("dlpc900.transport"). References stay valid.
const Logger& get_logger(std::string_view name);

}  // namespace dlpc900::support
