#pragma once
// The native DMD geometry, the packed 1-bit raster that single-frame uploads carry, and the small
// set of 1-bit canvas functions built on it.
//
// A DMD frame is a `support::Image` of exactly DMD_WIDTH x DMD_HEIGHT. Every function returns a new
// image and leaves its inputs untouched.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/support/image.hpp"

namespace dlpc900 {

inline constexpr int DMD_WIDTH = 1920;
inline constexpr int DMD_HEIGHT = 1080;
inline constexpr int DMD_PIXELS = DMD_WIDTH * DMD_HEIGHT;
inline constexpr int DMD_RASTER_BYTES = DMD_PIXELS / 8;

// A 1-bit DMD frame, every mirror on when `white`.
support::Image solid_field(bool white = false);

// Copies of `frame` with a shape set on (1) or off (0). Each checks the frame like
// `to_dmd_raster`. The disc covers every pixel with (x - cx)^2 + (y - cy)^2 <= radius^2 (so its
// bounding box is cx - radius .. cx + radius inclusive); a negative radius raises ValueError
// "radius must be >= 0, got <radius>". The rectangle is (x, y) .. (x + w - 1, y + h - 1); w or h
// below 1 draws nothing. The polygon covers its interior and outline; fewer than 3 vertices raise
// ValueError "polygon needs at least 3 vertices, got <count>".
support::Image add_circle(const support::Image& frame, int cx, int cy, int radius, bool on = true);
support::Image add_rect(const support::Image& frame, int x, int y, int w, int h, bool on = true);
support::Image add_polygon(const support::Image& frame,
                           const std::vector<std::pair<int, int>>& vertices, bool on = true);

// An image file as a 1-bit DMD frame: BT.601 gray (alpha ignored, no EXIF orientation), shrunk
// bicubically to fit 1920 x 1080 keeping its aspect ratio (never enlarged), gray >= 128 on, centred
// on an all-off frame at ((1920 - w) // 2, (1080 - h) // 2). File errors propagate.
support::Image load_pattern(const std::string& path);

// Writes a 1-bit or 8-bit gray DMD frame as PNG (whatever the file name's extension). Other modes
// raise ValueError before anything is written.
void save_preview(const support::Image& frame, const std::string& path);

// Packs a 1-bit DMD frame: rows top to bottom, 240 bytes per row, most significant bit = leftmost
// pixel, 1 = on. Raises ValueError "pattern must be 1-bit ('1' mode), got '<mode>'" or
// "pattern must be 1920x1080, got (<w>, <h>)" (mode checked first).
std::vector<std::uint8_t> to_dmd_raster(const support::Image& frame);
// The exact inverse; anything but 259,200 bytes raises ValueError
// "raster must be 259200 bytes, got <length>".
support::Image from_dmd_raster(std::span<const std::uint8_t> raster);

}  // namespace dlpc900
