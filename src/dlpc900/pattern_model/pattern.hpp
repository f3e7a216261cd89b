#pragma once
// The design of one DMD frame: an ordered list of ROIs drawn over projected image layers, with an
// optional live Boolean composition of some of its ROIs, and the renderers that turn it into
// device data (the 8-bit frame, the thresholded 1-bit frame, its packed raster and the preview
// under the project's intensity strategy).
//
// Within one pattern an ROI has identity: the list holds shared ROI objects, so that undo
// commands find the very object they added, moved or edited. Copying a Pattern copies every ROI
// into a new object (their parameters and all decoded pixels stay shared and immutable), so a copy
// is an independent value that another thread may render while the editor goes on changing the
// original. Renderers are const and write nothing to the pattern; the decoded-image caches behind
// them are process-wide and locked.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dlpc900/intensity.hpp"
#include "dlpc900/orientation.hpp"
#include "dlpc900/pattern_model/projected_layer.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/support/hashing.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

using ROIPtr = std::shared_ptr<ROI>;

// Operation keys of the live Boolean and their labels, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> BOOLEAN_LABELS = {{
    {"union", "并集"},
    {"intersection", "交集"},
    {"difference", "差集"},
    {"xor", "异或"},
}};

struct LiveBooleanResult {
  support::Image mask;  // "1" DMD frame
  ROIPtr primary;       // the pattern's own primary ROI object
  std::vector<std::int64_t> positions;
  std::string label;  // the operation's Chinese label
};

// The output orientation of a render: a member, or its stored value ("rotate_180", ...), which
// is resolved (and refused when unknown) when the frame is finished.
class OrientationArg {
 public:
  OrientationArg(OutputOrientation orientation = OutputOrientation::ORIGINAL)
      : value_(orientation) {}
  OrientationArg(support::Value value) : value_(std::move(value)) {}
  OrientationArg(const char* value) : value_(support::Value(value)) {}
  OrientationArg(std::string value) : value_(support::Value(std::move(value))) {}

  OutputOrientation resolve() const;

 private:
  std::variant<OutputOrientation, support::Value> value_;
};

class Pattern : public ImageLayerModel {
 public:
  explicit Pattern(std::string name, std::vector<ROIPtr> rois = {},
                   std::optional<std::string> background_image_path = std::nullopt);
  // Copies are deep for the ROIs (new objects, shared parameter storage) and plain for the rest.
  Pattern(const Pattern& other);
  Pattern& operator=(const Pattern& other);
  Pattern(Pattern&&) noexcept = default;
  Pattern& operator=(Pattern&&) noexcept = default;

  std::string name;
  std::vector<ROIPtr> rois;  // drawn first to last; entries are never null
  std::optional<std::string> background_image_path;
  // The fifteen source fields and `image_layers` come from ImageLayerModel.
  std::string live_boolean_operation;
  std::vector<std::int64_t> live_boolean_roi_indexes;
  std::optional<std::int64_t> live_boolean_primary_index;

  // Live Boolean.
  void set_live_boolean(std::string_view operation, const std::vector<std::int64_t>& positions,
                        std::optional<std::int64_t> primary = std::nullopt);
  bool clear_live_boolean();
  bool has_live_boolean() const;
  LiveBooleanResult live_boolean_result() const;
  // The list every renderer draws: the pattern's own ROI objects, with the operands of a usable
  // live Boolean replaced by one new mask ROI at the first operand's position.
  std::vector<ROIPtr> rois_for_render() const;

  // Renderers.
  support::Image to_intensity_image(
      const std::optional<std::string>& source_resampling_override = std::nullopt,
      const OrientationArg& output_orientation = {}) const;
  // The same frame written into `frame`, whose buffer is reused when it already is an "L" frame
  // of the DMD's size: a caller rendering many patterns one after another touches fresh memory
  // once. After a failure `frame` holds no meaningful pixels.
  void render_intensity_into(
      support::Image& frame,
      const std::optional<std::string>& source_resampling_override = std::nullopt,
      const OrientationArg& output_orientation = {}) const;
  // A digest of everything the 8-bit frame depends on for this orientation: the ROIs, the live
  // Boolean, the image layers the render draws and the identity of each layer's file (resolved
  // path, modification time, size, device, inode and status-change time: a file replaced with its
  // old time restored is still another input). Within one process, equal digests render equal
  // frames, so what a caller learnt from a frame may be remembered under its digest. Absent when a
  // layer's file cannot be examined or the orientation is unknown (a render then reports why).
  std::optional<support::Sha256Digest> render_digest(
      const OrientationArg& output_orientation = {}) const;
  support::Image to_pil(const std::optional<std::string>& source_resampling_override = std::nullopt,
                        const OrientationArg& output_orientation = {}) const;
  std::vector<std::uint8_t> to_raster(const OrientationArg& output_orientation = {}) const;
  support::Image to_intensity_preview(
      const IntensityOutputConfig& config,
      const std::optional<std::string>& source_resampling_override = std::nullopt,
      const OrientationArg& output_orientation = {}) const;

  // Record equality: every field but the runtime active layer index; ROIs compare by value.
  friend bool operator==(const Pattern& a, const Pattern& b);
};

using PatternPtr = std::shared_ptr<Pattern>;

// Sets `value` on exactly the pixels of the ROI's geometry mask (whatever its flags) in a DMD
// frame ("1" or "L"), touching nothing else and drawing only over the shape's own area; callers
// that need many coverages reuse one frame instead of allocating a full mask per ROI.
void paint_roi_coverage(support::Image& frame, const ROI& roi, std::uint8_t value);

// Field-by-field equality of records that have no operator== of their own.
bool same_roi(const ROI& a, const ROI& b);
bool same_layer(const ProjectedImageLayer& a, const ProjectedImageLayer& b);

}  // namespace dlpc900::pattern_model
