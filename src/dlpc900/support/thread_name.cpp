/*
 * Keeps each thread's full name in thread-local storage beside the shortened kernel one, and gives
 * threads without a name one on first request.
 */
#include "dlpc900/support/thread_name.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>

namespace dlpc900::support {

namespace {
thread_local std::optional<std::string> t_name;
std::atomic<int> g_counter{0};

// On Linux the first thread's id equals the process id.
bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }
}  // namespace

void set_current_thread_name(const std::string& name) {
  t_name = name;
  // Linux refuses names over 15 bytes plus the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  if (!t_name)
    t_name = is_main_thread() ? std::string("MainThread") : "Thread-" + std::to_string(++g_counter);
  return *t_name;
}

void lower_current_thread_priority() {
#ifdef __linux__
  // On Linux the nice value belongs to the thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
}

}  // namespace dlpc900::support
