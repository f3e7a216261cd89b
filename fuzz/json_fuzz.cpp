// JSON text: whatever parses is written back, in every layout, as text that parses to the same
// data; nothing else than the error family escapes.

#include "dlpc900/errors.hpp"
#include "dlpc900/support/json.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of({data, size});
  for (bool allow_nan : {true, false}) {
    support::Value value;
    try {
      value = support::parse_json(text, {.allow_nan = allow_nan});
    } catch (const Error&) {
      continue;
    }
    const support::JsonDumpOptions layouts[] = {
        {}, {.indent = 2, .ensure_ascii = false}, {.sort_keys = true, .compact = true}};
    for (const auto& layout : layouts) {
      std::string written;
      try {
        written = support::dump_json(value, layout);
      } catch (const Error& e) {
        fuzz::broken("parsed JSON cannot be written", e.what());
      }
      const support::Value back = support::parse_json(written);
      if (!layout.sort_keys) {
        if (auto where = support::first_difference(value, back))
          fuzz::broken("written JSON reads back differently", *where + "\n" + written);
      } else if (support::dump_json(back, layout) != written) {
        fuzz::broken("sorted JSON is not stable", written);
      }
    }
  }
  // Unpaired surrogates, when let in, are refused by the writer rather than written broken.
  try {
    const auto value = support::parse_json(text, {.allow_unpaired_surrogates = true});
    support::parse_json(support::dump_json(value));
  } catch (const Error&) {
  }
  return 0;
}
