// Advanced waveform files: an imported waveform exports to a file that imports as the same
// waveform.

#include "dlpc900/domain/waveform.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/support/value.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so one folder serves all inputs of the process; each input overwrites the files of the
  // one before.
  static const fuzz::Scratch scratch("awf");
  const auto path = scratch.write("input.awf", {data, size});
  domain::AdvancedWaveform waveform;
  try {
    waveform = domain::import_waveform_awf(path);
  } catch (const Error&) {
    // Refusing malformed input is correct behaviour, so it ends the input quietly. An exception
    // outside the Error family is not caught and still crashes.
    return 0;
  }
  const auto out = scratch.path("exported.awf");
  try {
    domain::export_waveform_awf(waveform, out);
    const auto again = domain::import_waveform_awf(out);
    // Compares the waveforms' to_dict() values, not the file text, so formatting that differs from
    // the input does not count.
    if (auto where = support::first_difference(waveform.to_dict(), again.to_dict()))
      fuzz::broken("an exported waveform imports differently", *where);
  } catch (const Error& e) {
    fuzz::broken("an imported waveform does not export and import again",
                 std::string(e.what()) + "\n" + fuzz::read_file(out));
  }
  return 0;
}
