#pragma once
// The registry of release fix layers that start-up applies once, before the main window exists.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dlpc900::patches {

struct RegistryEntry {
  std::string_view label;  // what the log lines and the result name
  std::string_view layer;  // the layer the entry applies (a chain for the last entry)
};

inline constexpr std::array<RegistryEntry, 4> _PATCH_LAYERS{{
    {"0.17.7", "v0177_gui_fixes"},
    {"0.17.8", "v0178_gui_optimizations"},
    {"0.17.9", "v0179_scale_and_arrow_fixes"},
    {"0.17.10+chain\u21920.18.6", "v01710_otf_transition_fixes"},
}};

// Set by the first apply_all of the process.
bool registry_applied();

// Applies every entry once, in registry order, and returns the labels of the entries that
// applied. A failing entry is logged with its trace and skipped; afterwards the reported version
// is the release version again. Later calls apply nothing, log nothing and return all labels.
//
// The environment variable QUORVEL_TEST_FAILING_PATCH_LAYERS (layer versions or names separated
// by commas) makes those layers fail, so that a start-up test can run the real program with a
// missing layer; the in-process hook of set_layer_hook_for_testing takes precedence. A packaged
// build (QUORVEL_PACKAGED) does not read the variable.
std::vector<std::string> apply_all();

// Test seam: forgets every marker and restores the release version, as in a fresh process.
void reset_for_testing();

}  // namespace dlpc900::patches
