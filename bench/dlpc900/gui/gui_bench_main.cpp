// Widget benchmarks need one QApplication, offscreen unless a platform is chosen. The windows they
// build keep settings, recovery files and session checkpoints (hundreds of MB for a long session)
// under a home of their own, removed at the end, never in the user's folders. Started with
// `--write-project-400-400=<file>`, the program only writes the project benchmarks' file
// (project_file.hpp).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "private_home.hpp"
#include "project_file.hpp"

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
  if (argc == 2 && std::string_view(argv[1]).starts_with(dlpc900::bench::kWriteProjectOption))
    return dlpc900::bench::write_project_400_400(argv[1] +
                                                 dlpc900::bench::kWriteProjectOption.size());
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
