#pragma once
// Projected image layers of a pattern and the placement of the active one on the DMD.
//
// A pattern keeps the active layer's settings in fifteen "source" fields (the working copy) that
// the editor, the placement operations and the renderers read and write; the layer list entry is
// refreshed from them before any list operation, so no edit is lost when another layer becomes
// active. `ImageLayerModel` holds the working copy, the list and the active index; the pattern
// record derives from it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

inline constexpr std::int64_t MAX_SOURCE_DIMENSION = 32767;
inline constexpr std::array<std::string_view, 5> SOURCE_TRANSFORM_MODES = {"fit", "cover", "custom",
                                                                           "native", "stretch"};
inline constexpr std::array<std::string_view, 2> SOURCE_RESAMPLING_MODES = {"nearest", "lanczos"};

struct ProjectedImageLayer {
  std::string path;
  std::string name;
  std::int64_t threshold = 128;
  bool invert = false;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;  // width or height <= 0: fit the native image and centre it
  std::int64_t height = 0;
  bool lock_aspect = true;
  std::string resampling = "lanczos";
  std::string transform_mode = "fit";
  double rotation_deg = 0.0;
  std::optional<double> rotation_center_x;
  std::optional<double> rotation_center_y;
  bool visible = true;
  bool locked = false;
  support::Value pixel_paint_mask;  // null = absent, else a "zlib-base64-bitmap-mask-1" mapping
  support::Value pixel_erase_mask;

  std::string label() const;
};

// (x, y, width, height) of a placement.
using SourceRect = std::array<std::int64_t, 4>;

class ImageLayerModel {
 public:
  // The working copy of the active layer.
  std::optional<std::string> source_image_path;
  std::int64_t source_threshold = 128;
  bool source_invert = false;
  std::int64_t source_x = 0;
  std::int64_t source_y = 0;
  std::int64_t source_width = 0;
  std::int64_t source_height = 0;
  bool source_lock_aspect = true;
  std::string source_resampling = "lanczos";
  std::string source_transform_mode = "fit";
  double source_rotation_deg = 0.0;
  std::optional<double> source_rotation_center_x;
  std::optional<double> source_rotation_center_y;
  support::Value source_pixel_paint_mask;
  support::Value source_pixel_erase_mask;

  std::vector<ProjectedImageLayer> image_layers;

  // Layer list.
  std::optional<ProjectedImageLayer> _legacy_layer_snapshot() const;
  void _load_layer_into_legacy(const ProjectedImageLayer& layer);
  void ensure_image_layer_model();
  void sync_active_image_layer();
  void select_image_layer(std::int64_t index);
  int active_image_layer_index() const { return active_image_layer_index_; }
  int add_image_layer(const ProjectedImageLayer& layer);
  bool remove_active_image_layer();
  int reorder_active_image_layer(int direction);
  // The visible layers with the working copy standing in for the active entry; a single image
  // without a list gives its implicit layer. Nothing is written back, so a const pattern (a
  // snapshot rendered on another thread) needs no lock.
  std::vector<ProjectedImageLayer> projected_layers_for_render() const;

  // Placement of the active image.
  std::pair<int, int> source_native_size() const;
  bool source_is_binary() const;
  static std::pair<std::int64_t, std::int64_t> _fit_size(std::int64_t w, std::int64_t h);
  static std::pair<std::int64_t, std::int64_t> _cover_size(std::int64_t w, std::int64_t h);
  std::optional<SourceRect> resolved_source_rect() const;
  PointF source_rotation_center() const;
  std::vector<PointF> source_transformed_vertices() const;
  std::optional<Bounds> source_transformed_bbox() const;
  bool source_transform_is_clipped() const;
  void validate_source_transform();
  support::Map source_transform_state() const;
  void restore_source_transform(const support::Map& state);
  void set_source_transform(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                            std::optional<bool> lock_aspect = std::nullopt,
                            std::optional<std::string> resampling = std::nullopt,
                            std::optional<double> rotation_deg = std::nullopt,
                            std::optional<double> rotation_center_x = std::nullopt,
                            std::optional<double> rotation_center_y = std::nullopt,
                            const std::string& mode = "custom");
  void apply_source_preset(std::string_view preset);

 private:
  ProjectedImageLayer layer_from_source_fields() const;
  // The active entry as the working copy describes it (name, visibility and lock kept).
  ProjectedImageLayer synced_active_entry() const;

  int active_image_layer_index_ = 0;  // runtime only: never stored, copied into files or compared
};

// The centred fit of a native size into the DMD: (x, y, w, h).
SourceRect centred_fit_rect(int native_w, int native_h);

}  // namespace dlpc900::pattern_model
