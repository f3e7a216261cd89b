#pragma once
// The ten release fix layers, named by the version that introduced each. A layer's behaviour
// lives with the component it changes; a layer here is its version, its once-only marker and its
// apply operation. Applying a layer sets the reported version to the layer's version, marks its
// own changes as in force (once per process), and, for the last seven, goes on to the next layer
// of the chain 0.17.10 -> 0.18.1 -> ... -> 0.18.6.

#include <array>
#include <atomic>
#include <functional>
#include <string_view>

namespace dlpc900::patches {

struct Layer {
  std::string_view name;     // "v0177_gui_fixes"
  std::string_view version;  // "0.17.7"
};

// In release order; LAYERS[CHAIN_START] begins the chain that runs to the last layer.
inline constexpr std::array<Layer, 10> LAYERS{{
    {"v0177_gui_fixes", "0.17.7"},
    {"v0178_gui_optimizations", "0.17.8"},
    {"v0179_scale_and_arrow_fixes", "0.17.9"},
    {"v01710_otf_transition_fixes", "0.17.10"},
    {"v0181_gui_and_otf_fixes", "0.18.1"},
    {"v0182_nonrepeat_completion_fix", "0.18.2"},
    {"v0183_roi_and_focus_cleanup", "0.18.3"},
    {"v0184_global_wheel_focus_fix", "0.18.4"},
    {"v0185_roi_scale_step_fix", "0.18.5"},
    {"v0186_roi_absolute_scale_fix", "0.18.6"},
}};
inline constexpr std::size_t CHAIN_START = 3;

// Once-only markers: set when a layer's own changes have been applied in this process.
extern std::atomic<bool> _v0177_gui_fixes_applied;
extern std::atomic<bool> _v0178_gui_optimizations_applied;
extern std::atomic<bool> _v0179_scale_and_arrow_fixes_applied;
extern std::atomic<bool> _v01710_otf_transition_fixes_applied;
extern std::atomic<bool> _v0181_gui_and_otf_fixes_applied;
extern std::atomic<bool> _v0182_nonrepeat_completion_fix_applied;
extern std::atomic<bool> _v0183_roi_and_focus_cleanup_applied;
extern std::atomic<bool> _v0184_global_wheel_focus_fix_applied;
extern std::atomic<bool> _v0185_roi_scale_step_fix_applied;
extern std::atomic<bool> _v0186_roi_absolute_scale_fix_applied;

// Whether the own changes of the layer named `name` ("v0183_roi_and_focus_cleanup") or numbered
// `name` ("0.18.3") are in force. Unknown names are not.
bool layer_applied(std::string_view name);

// Each layer as its own namespace: VERSION and apply_patches().
#define QUORVEL_FIX_LAYER(ns, index)                                 \
  namespace ns {                                                     \
  inline constexpr std::string_view VERSION = LAYERS[index].version; \
  static_assert(LAYERS[index].name == #ns);                          \
  void apply_patches();                                              \
  }

QUORVEL_FIX_LAYER(v0177_gui_fixes, 0)
QUORVEL_FIX_LAYER(v0178_gui_optimizations, 1)
QUORVEL_FIX_LAYER(v0179_scale_and_arrow_fixes, 2)
QUORVEL_FIX_LAYER(v01710_otf_transition_fixes, 3)
QUORVEL_FIX_LAYER(v0181_gui_and_otf_fixes, 4)
QUORVEL_FIX_LAYER(v0182_nonrepeat_completion_fix, 5)
QUORVEL_FIX_LAYER(v0183_roi_and_focus_cleanup, 6)
QUORVEL_FIX_LAYER(v0184_global_wheel_focus_fix, 7)
QUORVEL_FIX_LAYER(v0185_roi_scale_step_fix, 8)
QUORVEL_FIX_LAYER(v0186_roi_absolute_scale_fix, 9)

#undef QUORVEL_FIX_LAYER

// Test seam: called while a layer applies its own changes (after the reported version names it,
// before its marker is set); a throw makes that layer fail. An empty function removes the hook.
void set_layer_hook_for_testing(std::function<void(const Layer&)> hook);
// Test seam: clears every once-only marker.
void reset_markers_for_testing();

}  // namespace dlpc900::patches
