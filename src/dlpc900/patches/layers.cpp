/*
 * Runs the fix layers through one shared routine that the ten apply_patches functions enter with a
 * fixed index. The index selects both the LAYERS row and the marker in kMarkers. For a layer whose
 * marker is clear, the routine gives the test hook or the environment check a chance to throw,
 * then sets the marker. A throw leaves the routine at once, so that marker stays clear, later
 * chain layers are not reached and the reported version keeps naming the failing layer until it is
 * set again.
 */
#include "dlpc900/patches/layers.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/release_config.hpp"

namespace dlpc900::patches {

std::atomic<bool> _v0177_gui_fixes_applied{false};
std::atomic<bool> _v0178_gui_optimizations_applied{false};
std::atomic<bool> _v0179_scale_and_arrow_fixes_applied{false};
std::atomic<bool> _v01710_otf_transition_fixes_applied{false};
std::atomic<bool> _v0181_gui_and_otf_fixes_applied{false};
std::atomic<bool> _v0182_nonrepeat_completion_fix_applied{false};
std::atomic<bool> _v0183_roi_and_focus_cleanup_applied{false};
std::atomic<bool> _v0184_global_wheel_focus_fix_applied{false};
std::atomic<bool> _v0185_roi_scale_step_fix_applied{false};
std::atomic<bool> _v0186_roi_absolute_scale_fix_applied{false};

namespace {

// Index-aligned with LAYERS.
std::atomic<bool>* const kMarkers[] = {
    &_v0177_gui_fixes_applied,
    &_v0178_gui_optimizations_applied,
    &_v0179_scale_and_arrow_fixes_applied,
    &_v01710_otf_transition_fixes_applied,
    &_v0181_gui_and_otf_fixes_applied,
    &_v0182_nonrepeat_completion_fix_applied,
    &_v0183_roi_and_focus_cleanup_applied,
    &_v0184_global_wheel_focus_fix_applied,
    &_v0185_roi_scale_step_fix_applied,
    &_v0186_roi_absolute_scale_fix_applied,
};
// A layer added to only one of the two tables stops the build here. The order is not checked, so a
// new marker must go at the same position as its LAYERS row.
static_assert(std::size(kMarkers) == LAYERS.size());

std::mutex g_hook_mutex;  // guards g_hook
std::function<void(const Layer&)> g_hook;

// The start-up test's way to fail layers of the real program (see apply_all). A packaged program
// reads no such variable: its layers are not for a user's environment to switch off.
void fail_if_requested_by_environment([[maybe_unused]] const Layer& layer) {
#if !QUORVEL_PACKAGED
  const char* value = std::getenv("QUORVEL_TEST_FAILING_PATCH_LAYERS");
  if (!value) return;
  std::string_view rest = value;
  // Takes one item per pass: "0.17.8,0.18.2" yields "0.17.8" with "0.18.2" left, then "0.18.2"
  // with nothing left, which ends the loop. Items are compared exactly, so a space after a comma
  // prevents a match.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    if (item == layer.name || item == layer.version)
      throw RuntimeError("fix layer " + std::string(layer.version) +
                         " failed on request of QUORVEL_TEST_FAILING_PATCH_LAYERS");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
#endif
}

void apply_layer(std::size_t index) {
  const Layer& layer = LAYERS[index];
  // Set before the marker is looked at, so a layer that was applied earlier still moves the
  // reported version on.
  release::APP_VERSION.set(std::string(layer.version));
  if (!kMarkers[index]->load()) {
    std::function<void(const Layer&)> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      // The hook is copied under the lock and called after its release, so a hook can replace or
      // remove itself without waiting on a mutex its own thread holds.
      hook = g_hook;
    }
    if (hook)
      hook(layer);
    else
      fail_if_requested_by_environment(layer);
    kMarkers[index]->store(true);
  }
  // Index 3 runs on through 9, whether or not the markers on the way were already set. Indexes 0
  // to 2 lie below CHAIN_START and stop after themselves.
  if (index >= CHAIN_START && index + 1 < LAYERS.size()) apply_layer(index + 1);
}

}  // namespace

bool layer_applied(std::string_view name) {
  for (std::size_t i = 0; i < LAYERS.size(); ++i)
    if (LAYERS[i].name == name || LAYERS[i].version == name) return kMarkers[i]->load();
  return false;
}

void set_layer_hook_for_testing(std::function<void(const Layer&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void reset_markers_for_testing() {
  for (auto* marker : kMarkers) marker->store(false);
}

// clang-format off
void v0177_gui_fixes::apply_patches() { apply_layer(0); }
void v0178_gui_optimizations::apply_patches() { apply_layer(1); }
void v0179_scale_and_arrow_fixes::apply_patches() { apply_layer(2); }
void v01710_otf_transition_fixes::apply_patches() { apply_layer(3); }
void v0181_gui_and_otf_fixes::apply_patches() { apply_layer(4); }
void v0182_nonrepeat_completion_fix::apply_patches() { apply_layer(5); }
void v0183_roi_and_focus_cleanup::apply_patches() { apply_layer(6); }
void v0184_global_wheel_focus_fix::apply_patches() { apply_layer(7); }
void v0185_roi_scale_step_fix::apply_patches() { apply_layer(8); }
void v0186_roi_absolute_scale_fix::apply_patches() { apply_layer(9); }
// clang-format on

}  // namespace dlpc900::patches
