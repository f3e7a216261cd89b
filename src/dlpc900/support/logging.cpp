#include "dlpc900/support/logging.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::support {

namespace {
// Guards the sink list and the logger registry.
std::mutex g_mutex;
std::vector<std::shared_ptr<LogSink>> g_sinks;
std::map<std::string, std::unique_ptr<Logger>, std::less<>> g_loggers;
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

bool Logger::has_sinks_for(LogLevel level) {
  if (level >= LogLevel::WARNING) return true;
  std::lock_guard lock(g_mutex);
  return !g_sinks.empty();
}

void Logger::write_record(LogLevel level, std::string message) const {
  LogRecord record{std::chrono::system_clock::now(), level, name_, current_thread_name(),
                   std::move(message)};
  std::vector<std::shared_ptr<LogSink>> sinks;
  {
    std::lock_guard lock(g_mutex);
    sinks = g_sinks;
  }
  if (sinks.empty()) {
    std::fprintf(stderr, "%s\n", record.message.c_str());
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

}  // namespace dlpc900::support
