#pragma once
// Rendering one projected image layer into an 8-bit DMD frame, with the decoded and resized
// images held in process-wide caches keyed by the file's identity, and the pixel editor's
// non-destructive edits: the thresholded base, paint and erase overrides, connected components,
// contours and Boolean edits against a local mask.
//
// A layer may be placed at up to 32767 x 32767 pixels and rotated; only the part of the placed
// image that lands inside the 1920 x 1080 frame is ever computed, so huge placements cost what
// the frame costs. Source files larger than MAX_PROJECTED_SOURCE_PIXELS are refused before
// decoding.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dlpc900/errors.hpp"
#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

struct ProjectedImageLayer;

inline constexpr std::int64_t MAX_PROJECTED_SOURCE_PIXELS = 67108864;  // 8192 x 8192
inline constexpr std::size_t PROJECTED_SOURCE_INFO_CACHE_SIZE = 32;
inline constexpr std::size_t RESIZED_PROJECTED_CACHE_SIZE = 8;
// Decoded sources kept for the next render or editor (the newest is kept whatever its size).
inline constexpr std::size_t DECODED_PROJECTED_CACHE_BYTES = 48 * 1024 * 1024;
// Bytes that decodes running side by side may hold at once (one alone may hold more).
inline constexpr std::int64_t DECODES_IN_FLIGHT_BYTES = 64 * 1024 * 1024;

// Absolute path ("~" expanded, links resolved), modification time in ns, size in bytes, and the
// file's device, inode and status-change time. Path, time and size alone do not tell one content
// from another: `touch -r`, `cp -p` and archives put an old modification time back on a new file
// of the same size. No call sets the status-change time back and a file moved over the path has an
// inode of its own, so a file replaced later is another identity (only one removed and written
// again on its freed inode within the same tick of the file system's clock could pass for the old
// one). A change of mode or a rename changes it too, which costs no more than one decode. In
// memory only: nothing stores it.
struct SourceIdentity {
  std::string path;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const SourceIdentity&) const = default;
};

struct ProjectedSourceInfo {
  int width = 0;
  int height = 0;
  bool binary = false;  // every pixel 0 or 255
};

// A missing file raises OSError "[Errno 2] No such file or directory: '<path>'".
SourceIdentity _source_cache_identity(const std::string& path);
ProjectedSourceInfo _projected_source_info(const SourceIdentity& identity);
// The whole image resized to width x height ("nearest" or Lanczos), inverted when asked; cached.
ImagePtr _resized_projected_intensity(const SourceIdentity& identity, int width, int height,
                                      bool invert, const std::string& resampling);
// The layer alone in an "L" 1920 x 1080 frame; `visible` and `threshold` play no part.
support::Image _render_image_layer(const ProjectedImageLayer& layer,
                                   const std::optional<std::string>& resampling_override = {});

// The file decoded as 8-bit gray with its EXIF orientation, refusing oversized images first.
support::Image load_bounded_projected_intensity(const std::string& path);
// The same, shared from a cache of the files last decoded (a changed file has a new identity).
// Decodes on several threads at once are bounded by the bytes they hold (DECODES_IN_FLIGHT_BYTES);
// one made for a layer render holds its share until that render ends.
ImagePtr _decoded_projected_source(const SourceIdentity& identity);

// Takes the image by value: a source moved in lends its buffer to the result.
support::Image _bitmap_base_binary(support::Image image, std::int64_t threshold, bool invert);
// Takes the image by value, like _bitmap_base_binary, and sets the overrides in its own buffer.
support::Image _apply_bitmap_edit_masks(support::Image image,
                                        const std::optional<support::Image>& paint,
                                        const std::optional<support::Image>& erase);
std::pair<std::optional<support::Map>, std::optional<support::Map>> derive_bitmap_edit_masks(
    const support::Image& base, const support::Image& edited);
support::Image bitmap_connected_component(const support::Image& image, std::int64_t x,
                                          std::int64_t y);
// The same region written into `out` (another image than `image`), which is reused when it already
// has the image's size and is "1", so a selection buffer costs no fresh memory from click to
// click; returns the region's pixel count.
std::int64_t bitmap_connected_component_into(const support::Image& image, std::int64_t x,
                                             std::int64_t y, support::Image& out);
support::Image bitmap_component_contour(const support::Image& selection);
support::Image bitmap_boolean_edit(const support::Image& image, const support::Image& selection,
                                   std::string_view operation);

namespace raster {
// The window [x0, x1) × [y0, y1) of `source` resized to out_w × out_h: the very pixels that the
// whole-image resize gives there ("nearest", or Lanczos in two clipped 8-bit passes).
support::Image resize_window(const support::Image& source, int out_w, int out_h, int x0, int y0,
                             int x1, int y1, bool lanczos);
}  // namespace raster

}  // namespace dlpc900::pattern_model
