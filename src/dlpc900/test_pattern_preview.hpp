#pragma once
// A local, explicitly simulated picture of the controller's internal test patterns: over USB the
// controller cannot report what its mirrors show, so the device page draws this instead.

#include <map>
#include <utility>
#include <vector>

#include "dlpc900/support/image.hpp"
#include "dlpc900/transport_commands.hpp"

namespace dlpc900 {

inline constexpr std::pair<int, int> PREVIEW_SIZE{640, 360};

// One line per pattern, as the device page shows it.
const std::map<TestPattern, const char*>& TEST_PATTERN_DESCRIPTIONS();

struct TestPatternPreviewOptions {
  std::pair<int, int> size = PREVIEW_SIZE;
  std::vector<int> foreground{255, 255, 255};
  std::vector<int> background{0, 0, 0};
};

// A new "RGB" image of the pattern (given as its number). Invalid arguments raise ValueError.
support::Image render_test_pattern_preview(int pattern,
                                           const TestPatternPreviewOptions& options = {});
inline support::Image render_test_pattern_preview(TestPattern pattern,
                                                  const TestPatternPreviewOptions& options = {}) {
  return render_test_pattern_preview(static_cast<int>(pattern), options);
}

}  // namespace dlpc900
