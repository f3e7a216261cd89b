#pragma once
// The 400-row project file of the window benchmarks, written by this program started afresh. The
// benchmark process does not write it itself: building and writing the plan there would leave it
// with the heap and the pages that the first open is to find new. Nor does a forked copy of it: the
// writing starts threads, which ThreadSanitizer refuses in the forked child of a threaded process.
// A process started from the program file shares neither, and its memory is not the benchmark's.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "../plan_400_400.hpp"
#include "dlpc900/experiment.hpp"

namespace dlpc900::bench {

// The program's only argument in the started process: this prefix, then the file to write.
inline constexpr std::string_view kWriteProjectOption = "--write-project-400-400=";

// In the started process (before its QApplication): writes the project; the exit code.
inline int write_project_400_400(const std::filesystem::path& file) {
  try {
    ExperimentPlan plan = plan_400_400();
    save_yaml(plan, file);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s could not be written: %s\n", file.c_str(), e.what());
    return 1;
  }
}

// In the benchmark process: starts the program afresh to write `file` and waits for it; false when
// it could not be started or did not write the file.
inline bool write_project_400_400_afresh(const std::filesystem::path& file) {
  std::error_code error;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return false;
  std::string option = std::string(kWriteProjectOption) + file.string();
  std::vector<char*> argv = {program.data(), option.data(), nullptr};
  pid_t child = 0;
  int status = 0;
  return ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0 &&
         ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace dlpc900::bench
