/*
 * Applies the registry's entries in order under one lock, turning each label's layer name into a
 * function and calling it. A failure is caught per entry, so later entries still run. Applying
 * layers changes the reported version as a side effect, so it is saved before the loop and put
 * back after it.
 */
#include "dlpc900/patches/registry.hpp"

#include <mutex>

#include "dlpc900/errors.hpp"
#include "dlpc900/patches/layers.hpp"
#include "dlpc900/release.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::patches {

namespace {

// Guards _applied: a second caller waits for the first run and then finds the marker set.
std::mutex g_mutex;
bool _applied = false;

const support::Logger& log() { return support::get_logger("dlpc900.patches"); }

std::vector<std::string> all_labels() {
  std::vector<std::string> labels;
  for (const auto& entry : _PATCH_LAYERS) labels.emplace_back(entry.label);
  return labels;
}

using ApplyFunction = void (*)();

// Holds just the layers that registry entries start from; the later ones are reached through the
// chain. An unknown name throws inside the try block of apply_all, so it is logged as a failed
// entry.
ApplyFunction load_layer(std::string_view name) {
  static constexpr std::pair<std::string_view, ApplyFunction> kEntryLayers[] = {
      {"v0177_gui_fixes", &v0177_gui_fixes::apply_patches},
      {"v0178_gui_optimizations", &v0178_gui_optimizations::apply_patches},
      {"v0179_scale_and_arrow_fixes", &v0179_scale_and_arrow_fixes::apply_patches},
      {"v01710_otf_transition_fixes", &v01710_otf_transition_fixes::apply_patches},
  };
  for (const auto& [layer, apply] : kEntryLayers)
    if (layer == name) return apply;
  throw RuntimeError("no fix layer named " + std::string(name));
}

}  // namespace

bool registry_applied() {
  std::lock_guard lock(g_mutex);
  return _applied;
}

std::vector<std::string> apply_all() {
  // Held while the layers run, so code called from a layer, such as a test hook, must not call
  // back into this registry: the mutex is not recursive.
  std::lock_guard lock(g_mutex);
  if (_applied) return all_labels();
  // Set before the loop, so a run with failed entries still counts as the one run and is not
  // retried.
  _applied = true;
  const std::string release_version = release::APP_VERSION.get();
  std::vector<std::string> applied;
  for (const auto& entry : _PATCH_LAYERS) {
    try {
      load_layer(entry.layer)();
      // Reached only if the whole chain succeeded. If 0.18.2 fails, the last label is left out
      // although the markers of 0.17.10 and 0.18.1 are set.
      applied.emplace_back(entry.label);
      log().info("Applied vendor patch layer %s", entry.label);
    } catch (...) {
      log().exception("Vendor patch layer %s failed", entry.label);
    }
  }
  release::APP_VERSION.set(release_version);
  return applied;
}

void reset_for_testing() {
  std::lock_guard lock(g_mutex);
  _applied = false;
  reset_markers_for_testing();
  release::APP_VERSION.set(std::string(release::VERSION));
}

}  // namespace dlpc900::patches
