/*
 * Resolves the session's user name from a mutex-guarded override or, without one, a fresh password
 * database lookup; nested scopes swap the override in and put it back.
 */
#include "dlpc900/session_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "dlpc900/support/text.hpp"

namespace dlpc900 {
namespace {

std::mutex override_mutex;  // guards session_override
std::optional<std::string> session_override;

std::string password_database_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles, 16384 to 32768 and so on, until it
  // reaches 1 MiB.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  // The name points into `buffer`, so it is copied out before that is freed.
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

}  // namespace

std::string session_user_name() {
  std::optional<std::string> raw;
  {
    std::lock_guard lock(override_mutex);
    raw = session_override;
  }
  // A blank override still counts as set and gives the fallback name, not the database's.
  const std::string name = support::py_strip(raw ? *raw : password_database_name());
  return name.empty() ? "Local Administrator" : name;
}

ScopedSessionUser::ScopedSessionUser(std::string raw_name) {
  std::lock_guard lock(override_mutex);
  previous_ = std::exchange(session_override, std::move(raw_name));
}

ScopedSessionUser::~ScopedSessionUser() {
  std::lock_guard lock(override_mutex);
  // Scopes must end in reverse order of creation, or an outer name is lost.
  session_override = std::move(previous_);
}

}  // namespace dlpc900
