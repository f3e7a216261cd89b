/*
 * Times the audit of a synthetic firmware image: writes a temporary file, audits it repeatedly,
 * reports throughput and deletes the file.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dlpc900/prestored.hpp"

namespace {

// Auditing a 32 MiB firmware image that sits in the page cache: 1 MiB reads and SHA-256.
void BM_AuditFirmwareImage32MiB(benchmark::State& state) {
  // The process id keeps benchmark processes running side by side from sharing a file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("quorvel-audit-bench-" + std::to_string(::getpid()) + ".img");
  {
    // The block frees the buffer, and the temporary stream closes the file, before the first audit
    // reads it.
    std::vector<char> data(32 * 1048576);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  for (auto _ : state) benchmark::DoNotOptimize(dlpc900::audit_firmware_image(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * 1048576);
  std::filesystem::remove(path);
}
BENCHMARK(BM_AuditFirmwareImage32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
