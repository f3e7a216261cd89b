// Pre-Stored catalogues: a loaded catalogue saves to a file that loads as the same catalogue.

#include "dlpc900/errors.hpp"
#include "dlpc900/prestored.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Scratch scratch("catalogue");
  const auto path = scratch.write("catalog.json", {data, size});
  // An optional lets the catalogue be declared before the try block and used after it; past the
  // catch it holds a value.
  std::optional<PreStoredCatalog> catalog;
  try {
    catalog = PreStoredCatalog::load(path);
  } catch (const Error&) {
    return 0;
  }
  const auto saved = scratch.path("saved.json");
  try {
    catalog->save(saved);
    // Equality of the loaded objects decides, not equality of text, so the input may be laid out
    // differently from what save() writes.
    if (!(PreStoredCatalog::load(saved) == *catalog))
      fuzz::broken("a saved catalogue loads differently", fuzz::read_file(saved));
  } catch (const Error& e) {
    fuzz::broken("a loaded catalogue does not save and load again",
                 std::string(e.what()) + "\n" + fuzz::read_file(saved));
  }
  return 0;
}
