#include <benchmark/benchmark.h>

#include <vector>

#include "dlpc900/transport.hpp"

namespace {

using dlpc900::DLPC900;

// One report: a 506-byte image chunk is the command sent most, but a status read is one report.
void BM_FrameOneReport(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0xA5);
  for (auto _ : state)
    benchmark::DoNotOptimize(DLPC900::build_prepared_command(dlpc900::FLAG_WRITE, 0x1A34, data));
}
BENCHMARK(BM_FrameOneReport)->Arg(0)->Arg(12)->Arg(58);

// Every report of an uncompressed 1920 x 1080 image blob (48-byte header + 24-bit pixels): one
// initialisation command and one 0x1A2B command per 504-byte slice, each with its 2-byte length.
void BM_PrepareImageBlob(benchmark::State& state) {
  constexpr std::size_t blob_bytes = 6220848;
  std::vector<std::uint8_t> blob(blob_bytes);
  for (std::size_t i = 0; i < blob_bytes; ++i) blob[i] = static_cast<std::uint8_t>(i * 31);
  std::size_t reports = 0;
  for (auto _ : state) {
    std::vector<dlpc900::PreparedHidCommand> commands;
    commands.reserve(12344);
    std::vector<std::uint8_t> init{0,
                                   0,
                                   static_cast<std::uint8_t>(blob_bytes & 0xFF),
                                   static_cast<std::uint8_t>(blob_bytes >> 8),
                                   static_cast<std::uint8_t>(blob_bytes >> 16),
                                   static_cast<std::uint8_t>(blob_bytes >> 24)};
    commands.push_back(DLPC900::build_prepared_command(dlpc900::FLAG_WRITE, 0x1A2A, init));
    std::vector<std::uint8_t> chunk(506);
    for (std::size_t offset = 0; offset < blob_bytes; offset += 504) {
      std::size_t n = std::min<std::size_t>(504, blob_bytes - offset);
      chunk.resize(2 + n);
      chunk[0] = static_cast<std::uint8_t>(n & 0xFF);
      chunk[1] = static_cast<std::uint8_t>(n >> 8);
      std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(offset), n, chunk.begin() + 2);
      commands.push_back(DLPC900::build_prepared_command(dlpc900::FLAG_WRITE, 0x1A2B, chunk));
    }
    reports = 0;
    for (const auto& c : commands) reports += c.reports().size();
    benchmark::DoNotOptimize(commands.data());
  }
  state.counters["reports"] = static_cast<double>(reports);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_bytes));
}
BENCHMARK(BM_PrepareImageBlob)->Unit(benchmark::kMillisecond);

}  // namespace
