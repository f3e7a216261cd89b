// Session files: a session loaded for review exports a session.json that loads and exports the
// same again.

#include "dlpc900/domain/session.hpp"
#include "dlpc900/errors.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Scratch scratch("session");
  const auto path = scratch.write("session.json", {data, size});
  domain::SessionSnapshot snapshot;
  try {
    snapshot = domain::load_session(path);
  } catch (const Error&) {
    return 0;
  }
  // A file without a session id loads for review but is nothing to export: the export refuses it
  // with its own message before writing anything.
  if (snapshot.session_id.empty()) return 0;
  try {
    domain::export_session_snapshot(snapshot, scratch.path("first"));
    const std::string first = fuzz::read_file(scratch.path("first") / "session.json");
    domain::export_session_snapshot(domain::load_session(scratch.path("first") / "session.json"),
                                    scratch.path("second"));
    if (fuzz::read_file(scratch.path("second") / "session.json") != first)
      fuzz::broken("an exported session loads differently", first);
  } catch (const Error& e) {
    fuzz::broken("a loaded session does not export and load again", e.what());
  }
  return 0;
}
