// Project files: whatever the reader accepts, the writer saves, and the saved text reads back as
// the same plan (saving it again gives the same text).

#include "dlpc900/errors.hpp"
#include "dlpc900/experiment.hpp"
#include "fuzz_support.hpp"

using namespace dlpc900;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::Scratch scratch("project");
  const auto path = scratch.write("input.yaml", {data, size});
  ExperimentPlan plan;
  try {
    plan = load_yaml(path, default_pattern_factory());
  } catch (const Error&) {
    return 0;
  }
  std::string first;
  try {
    first = _checked_project_text(plan, scratch.path("saved.yaml"));
  } catch (const Error& e) {
    fuzz::broken("a plan that loaded cannot be saved", e.what());
  }
  std::ofstream(scratch.path("saved.yaml"), std::ios::binary | std::ios::trunc) << first;
  try {
    ExperimentPlan again = load_yaml(scratch.path("saved.yaml"), default_pattern_factory());
    if (_checked_project_text(again, scratch.path("saved.yaml")) != first)
      fuzz::broken("a saved plan reads back differently", first);
  } catch (const Error& e) {
    fuzz::broken("a saved plan does not reopen", std::string(e.what()) + "\n" + first);
  }
  return 0;
}
