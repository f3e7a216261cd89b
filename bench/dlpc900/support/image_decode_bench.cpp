// Decoding a camera frame stored as 8-bit gray PNG, as the fluorescence and registration pages
// read them: the time per frame and the peak memory beside it (the frame itself is 12 MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "../memory_probe.hpp"
#include "dlpc900/support/image.hpp"

namespace image_decode_bench {

namespace fs = std::filesystem;
using dlpc900::support::Image;
using dlpc900::support::ImageMode;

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
  dlpc900::bench::memory::reset_peak();
  const double rss_before = dlpc900::bench::memory::resident_mib();
  for (auto _ : state) {
    Image decoded = dlpc900::support::read_image(path.string(), false);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.counters["peak_rss_growth_MiB"] = dlpc900::bench::memory::peak_mib() - rss_before;
  fs::remove(path);
}
BENCHMARK(BM_ReadGrayCameraPng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace image_decode_bench
