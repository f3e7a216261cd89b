// Decoding a camera frame stored as 8-bit gray PNG, as the fluorescence and registration pages
// read them: the time per frame and the peak memory beside it (the frame itself is 12 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dlpc900/support/image.hpp"

namespace image_decode_bench {

namespace fs = std::filesystem;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

// VmRSS or VmHWM of this process, in MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return 0.0;
}

void BM_ReadGrayCameraPng(benchmark::State& state) {
  const fs::path path =
      fs::temp_directory_path() / ("quorvel-decode-bench-" + std::to_string(::getpid()) + ".png");
  {
    Image frame(4096, 3000, ImageMode::L);
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x)
        frame.row(y)[x] = static_cast<std::uint8_t>((x * 7 + y * 3 + (x * y >> 9)) & 0xff);
    dlpc900::support::write_image(frame, path.string());
  }
  // The peak is reset to the current size, so writing the file above does not hide the decode's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double rss_before = status_mib("VmRSS:");
  for (auto _ : state) {
    Image decoded = dlpc900::support::read_image(path.string(), false);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.counters["peak_rss_growth_MiB"] = status_mib("VmHWM:") - rss_before;
  fs::remove(path);
}
BENCHMARK(BM_ReadGrayCameraPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace image_decode_bench
