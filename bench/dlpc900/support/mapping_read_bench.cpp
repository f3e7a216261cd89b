// Reading one large mapping, as a project or JSON document from elsewhere may hold one: 200,000
// keys through the block reader (the writer's layout), libyaml's event parser and the JSON
// reader. Every key is checked against the earlier ones for repeats; the time must grow in step
// with the key count. Beside the time: the peak resident memory a read added.
//
//   taskset -c 6,7 build/quorvel_bench --benchmark_filter=BM_ReadLargeMapping
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "../memory_probe.hpp"
#include "dlpc900/support/json.hpp"
#include "dlpc900/support/yaml.hpp"

namespace mapping_read_bench {

namespace support = dlpc900::support;

enum Reader { kBlock, kEvents, kJson };

// "key_<i>: <i>" lines, or the JSON object of the same entries.
std::string mapping_text(int keys, bool json) {
  std::string text = json ? "{" : "";
  for (int i = 0; i < keys; ++i) {
    const std::string n = std::to_string(i);
    if (json)
      text += (i ? ", \"key_" : "\"key_") + n + "\": " + n;
    else
      text += "key_" + n + ": " + n + "\n";
  }
  return json ? text + "}" : text;
}

}  // namespace mapping_read_bench

namespace {

using namespace mapping_read_bench;
namespace memory = dlpc900::bench::memory;

void BM_ReadLargeMapping(benchmark::State& state) {
  const auto reader = static_cast<Reader>(state.range(0));
  const int keys = static_cast<int>(state.range(1));
  const std::string text = mapping_text(keys, reader == kJson);
  const double resident_before = memory::resident_mib();
  memory::reset_peak();
  for (auto _ : state) {
    support::Value read = reader == kBlock    ? *support::_parse_yaml_block(text)
                          : reader == kEvents ? support::_parse_yaml_events(text)
                                              : support::parse_json(text);
    if (read.as_map().size() != static_cast<std::size_t>(keys)) state.SkipWithError("lost keys");
    benchmark::DoNotOptimize(read);
  }
  state.SetLabel(std::array{"yaml block", "yaml events", "json"}[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * keys);
  state.counters["peak_added_MiB"] = memory::peak_mib() - resident_before;
}
BENCHMARK(BM_ReadLargeMapping)
    ->ArgNames({"reader", "keys"})
    ->ArgsProduct({{kBlock, kEvents, kJson}, {20000, 200000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
