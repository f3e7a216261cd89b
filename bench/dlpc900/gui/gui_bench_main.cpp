// Widget benchmarks need one QApplication, offscreen unless a platform is chosen. The windows they
// build keep settings, recovery files and session checkpoints (hundreds of MB for a long session)
// under a home of their own, removed at the end, never in the user's folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path make_private_home() {
  std::string templ = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  const std::filesystem::path root = templ;
  auto folder = [&](const char* name) {
    std::filesystem::create_directories(root / name);
    return (root / name).string();
  };
  setenv("HOME", folder("home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", folder("home/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", folder("home/.local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", folder("home/.cache").c_str(), 1);
  setenv("XDG_STATE_HOME", folder("home/.local/state").c_str(), 1);
  const std::string runtime = folder("runtime");
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::filesystem::path root = make_private_home();
  int code = 0;
  {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      code = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return code;
}
