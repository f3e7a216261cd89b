#pragma once
// The operating-system user whose session runs this program. The password database names the
// process's effective user; $USER is not asked because whoever starts the process can set it.
// The local Windows-session administrator account is derived from this name, so tests replace it
// here to play another user.

#include <optional>
#include <string>

namespace dlpc900 {

// The user's name with surrounding blanks removed, or "Local Administrator" when that is empty
// (also when the password database has no entry for the user).
std::string session_user_name();

// While it lives, session_user_name() reads `raw_name` (untrimmed) instead of the password
// database. Scopes nest; each restores what it replaced.
class ScopedSessionUser {
 public:
  explicit ScopedSessionUser(std::string raw_name);
  ~ScopedSessionUser();
  ScopedSessionUser(const ScopedSessionUser&) = delete;
  ScopedSessionUser& operator=(const ScopedSessionUser&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace dlpc900
