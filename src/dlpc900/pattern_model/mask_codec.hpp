#pragma once
// Exact 1-bit pixel masks carried as small mappings of text and integers, so that they can live
// inside ROI parameters, undo snapshots and project files: packed rows (most significant bit =
// leftmost pixel, each row padded to whole bytes), zlib at level 9, strict Base64.
//
// "zlib-base64-1" is the payload of a mask ROI in DMD space; "zlib-base64-bitmap-mask-1" is a
// paint or erase override of a projected image layer in the source image's own pixel space. Both
// decoders are bounded: oversized compressed text is refused before inflating, and inflating
// never produces more than one byte beyond the declared size. Decoded images are cached
// process-wide and shared read-only between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::pattern_model {

inline constexpr std::string_view MASK_ROI_ENCODING = "zlib-base64-1";
inline constexpr std::string_view BITMAP_EDIT_MASK_ENCODING = "zlib-base64-bitmap-mask-1";
inline constexpr std::int64_t MAX_MASK_ROI_COMPRESSED_BYTES = 1048576;
inline constexpr std::int64_t MAX_BITMAP_EDIT_COMPRESSED_BYTES = 4500000;
inline constexpr std::int64_t MAX_BITMAP_EDIT_PIXELS = 33554432;
inline constexpr std::size_t MASK_PAYLOAD_CACHE_SIZE = 64;
inline constexpr std::size_t BITMAP_EDIT_CROP_CACHE_SIZE = 32;

using ImagePtr = std::shared_ptr<const support::Image>;

// The int under `key` (a Boolean is not one); missing or other kinds raise
// ValueError "ROI 参数 <key> 必须是整数".
std::int64_t _require_int(const support::Map& params, std::string_view key);

// Mask ROI payload of the on pixels of a 1920 x 1080 mask ("1", or "L" holding only 0 and 255),
// cropped to their bounding box. Keys: encoding, x, y, w, h, data.
support::Map _encode_mask_params(const support::Image& mask);
// The w x h "1" image of a mask ROI payload (x and y are not read).
ImagePtr _mask_image_from_params(const support::Map& params);
// The bounded, cached decoder of a mask ROI payload.
ImagePtr _decode_mask_payload(std::int64_t w, std::int64_t h, std::string_view data);

// Override of the on pixels (any non-zero value) of a mask in source-image space, cropped to
// them; nothing when no pixel is on. Keys: encoding, canvas_w, canvas_h, x, y, w, h, data.
std::optional<support::Map> _encode_bitmap_edit_mask(const support::Image& mask);
// The override pasted onto an all-off "1" canvas of its declared size; a null `params` gives
// nothing. With `expected_size` the canvas must have exactly that (width, height).
std::optional<support::Image> _bitmap_edit_mask_from_params(
    const support::Value& params,
    std::optional<std::pair<std::int64_t, std::int64_t>> expected_size = std::nullopt);
// The bounded, cached decoder of an override crop.
ImagePtr _decode_bitmap_edit_crop(std::int64_t w, std::int64_t h, std::string_view data);

// A "1" image on wherever the 8-bit gray form of `image` is not zero.
support::Image nonzero_bits(const support::Image& image);

// Base64 of the level-9 zlib stream of the packed rows of `mask` (whole image, no crop and no
// size limit); the mask resize writes its payloads with it.
std::string _pack_mask_data(const support::Image& mask);

}  // namespace dlpc900::pattern_model
