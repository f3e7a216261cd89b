#pragma once
// A home of the process's own: HOME, the XDG folders, LOCALAPPDATA and a private runtime folder
// under `root`, so that the windows a test or benchmark builds keep their settings, logs,
// recovery files and sessions out of the user's folders. The caller removes `root` at the end.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace dlpc900::testing {

inline void use_private_home(const std::filesystem::path& root) {
  auto folder = [&](const char* name) {
    std::filesystem::create_directories(root / name);
    return (root / name).string();
  };
  setenv("HOME", folder("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", folder("home/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", folder("home/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", folder("home/.cache").c_str(), 1);
  setenv("XDG_STATE_HOME", folder("home/.local/state").c_str(), 1);
  setenv("LOCALAPPDATA", folder("localappdata").c_str(), 1);
  const std::string runtime = folder("runtime");
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

}  // namespace dlpc900::testing
