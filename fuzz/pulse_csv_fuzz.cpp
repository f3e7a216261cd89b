// Pulse CSV files: an imported pulse list exports to a CSV that imports to the same export.

#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/errors.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Scratch scratch("csv");
  const auto path = scratch.write("pulses.csv", {data, size});
  domain::AdvancedWaveform waveform;
  try {
    // The same id and empty third argument are used for both imports, so they cannot cause a
    // difference between the exports.
    waveform = domain::import_waveform_csv(path, "w1", std::nullopt);
  } catch (const Error&) {
    return 0;
  }
  const auto first = scratch.path("first.csv"), second = scratch.path("second.csv");
  try {
    domain::export_waveform_csv(waveform, first);
    // The second export comes only from what the first file holds, so anything the CSV loses or
    // rounds on reading shows up as differing bytes below.
    domain::export_waveform_csv(domain::import_waveform_csv(first, "w1", std::nullopt), second);
  } catch (const Error& e) {
    fuzz::broken("an imported pulse list does not export and import again", e.what());
  }
  if (fuzz::read_file(first) != fuzz::read_file(second))
    fuzz::broken("an exported pulse list imports differently", fuzz::read_file(first));
  return 0;
}
