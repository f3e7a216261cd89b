// Host cost of an image upload against the virtual controller at full speed. The USB link carries
// about one report per millisecond, so the host's share per report should be a small fraction of
// that.

#include <benchmark/benchmark.h>

#include <random>

#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/otf.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900 {
namespace {

struct Rig {
  Rig() {
    hid::VirtualOTFImageMemory::install(*board);
    DLPC900::Options options;
    options.hid = board;
    device = std::make_unique<DLPC900>(std::move(options));
    device->connect();
  }
  std::shared_ptr<hid::VirtualDlpc900> board = hid::VirtualDlpc900::create();
  std::unique_ptr<DLPC900> device;
};

EncodedOTFImage raw_full_image() {
  support::Image frame(1920, 1080, support::ImageMode::Bit1);
  std::mt19937 rng(1);
  for (std::size_t i = 0; i < frame.size_bytes(); ++i) frame.data()[i] = (rng() & 1) ? 255 : 0;
  return encode_single_bit_pattern_uncompressed(frame);
}

constexpr double REPORTS_PER_RAW_IMAGE = 98745;

// Prepared reports come from the cache: what remains is the transfer itself.
void BM_UploadRawImageCached(benchmark::State& state) {
  Rig rig;
  const auto image = raw_full_image();
  rig.device->upload_encoded_otf_image(image);
  for (auto _ : state) {
    state.PauseTiming();
    rig.board->clear_command_log();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.device->upload_encoded_otf_image(image));
  }
  state.counters["per_report"] =
      benchmark::Counter(REPORTS_PER_RAW_IMAGE, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_UploadRawImageCached)->Unit(benchmark::kMillisecond);

// A first upload: hashing and framing every report, then the transfer.
void BM_UploadRawImageFirstTime(benchmark::State& state) {
  Rig rig;
  const auto image = raw_full_image();
  for (auto _ : state) {
    state.PauseTiming();
    rig.device->clear_prepared_report_cache();
    rig.board->clear_command_log();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.device->upload_encoded_otf_image(image));
  }
  state.counters["per_report"] =
      benchmark::Counter(REPORTS_PER_RAW_IMAGE, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_UploadRawImageFirstTime)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dlpc900
