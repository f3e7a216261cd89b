// Widget benchmarks need one QApplication, offscreen unless a platform is chosen. The windows they
// build keep settings, recovery files and session checkpoints (hundreds of MB for a long session)
// under a home of their own, removed at the end, never in the user's folders.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "private_home.hpp"

namespace {

std::filesystem::path make_private_home() {
  std::string templ = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  const std::filesystem::path root = templ;
  dlpc900::testing::use_private_home(root);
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
