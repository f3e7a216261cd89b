// The paced virtual DLPC900 plays a real link: one output report per millisecond. What it must
// hold on a loaded machine, where sleeps wake up late, is the rate: 1000 reports per second.
#include <benchmark/benchmark.h>

#include <array>

#include "dlpc900/hid/virtual_dlpc900_upload.hpp"

namespace {

using namespace dlpc900::hid;

void BM_PacedReportStream(benchmark::State& state) {
  const int reports = static_cast<int>(state.range(0));
  auto board = VirtualDlpc900::create();
  PacedHidProvider paced(board);
  const std::array<std::uint8_t, REPORT_BYTES> report{};
  std::int64_t sent = 0;
  for (auto _ : state) {
    auto device = paced.enumerate(0x0451, 0xC900).at(0);
    device->open();
    for (int k = 0; k < reports; ++k) device->send_output_report(report);
    device->close();
    sent += reports;
  }
  // A stream of n reports takes n - 1 slots: 1000 per second is the board's own pace.
  state.counters["reports_per_s"] = benchmark::Counter(
      static_cast<double>(sent - state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PacedReportStream)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
