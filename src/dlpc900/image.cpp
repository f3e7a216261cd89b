/*
 * Builds and edits 1-bit DMD frames and converts them to and from the packed raster. The drawing
 * functions validate the frame, copy it and draw on the copy. An image holds one byte per pixel
 * and the raster one bit, so `pack8` folds eight pixels into a byte and `unpack_table` spreads a
 * byte back into eight pixels. Both treat eight pixels as one little-endian 64-bit word; a
 * big-endian host would mirror each group of eight.
 */
#include "dlpc900/image.hpp"

#include <array>
#include <cstring>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/resample.hpp"

namespace dlpc900 {

using support::Image;
using support::ImageMode;

namespace {

constexpr int kRowBytes = DMD_WIDTH / 8;

// Mode goes first, so a gray frame of the wrong size is reported for its mode. `pack8` reads eight
// bytes at a time with no bounds check, so packing depends on this exact size.
void check_frame(const Image& frame) {
  if (frame.mode() != ImageMode::Bit1)
    throw ValueError(
        support::format("pattern must be 1-bit ('1' mode), got '%s'", frame.mode_name()));
  if (frame.width() != DMD_WIDTH || frame.height() != DMD_HEIGHT)
    throw ValueError("pattern must be 1920x1080, got " + frame.size_text());
}

// 8 pixel bytes (0 off, anything else on) -> one raster byte, leftmost pixel in bit 7.
inline std::uint8_t pack8(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  // Adding 0x7F to the low seven bits carries into bit 7 when one of them is set (0x01 gives 0x80,
  // 0x00 gives 0x7F), and OR-ing x covers a byte of exactly 0x80. The largest sum is 0xFE, so
  // nothing spills into the next byte.
  const std::uint64_t high = (((x & low7) + low7) | x) & ~low7;  // top bit of every non-zero byte
  // Gathers bit 8i (byte i in memory order, little-endian) into bit 63 - i.
  return static_cast<std::uint8_t>(((high >> 7) * 0x8040201008040201ULL) >> 56);
}

// Raster byte -> 8 pixel bytes of 0x00/0xFF in memory order (little-endian words).
const std::array<std::uint64_t, 256>& unpack_table() {
  // Built once, on first use; C++ makes the initialisation of a local static thread-safe. Entry
  // 0x81 has 0xFF in its first and last bytes, the leftmost and rightmost pixels.
  static const std::array<std::uint64_t, 256> table = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i)
        if (b & (0x80 >> i)) t[b] |= std::uint64_t{0xFF} << (8 * i);
    return t;
  }();
  return table;
}

}  // namespace

Image solid_field(bool white) {
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
  if (white) frame.fill(1);
  return frame;
}

Image add_circle(const Image& frame, int cx, int cy, int radius, bool on) {
  check_frame(frame);
  if (radius < 0) throw ValueError(support::format("radius must be >= 0, got %d", radius));
  Image out = frame;
  support::fill_disc(out, cx, cy, radius, on ? 255 : 0);
  return out;
}

Image add_rect(const Image& frame, int x, int y, int w, int h, bool on) {
  check_frame(frame);
  Image out = frame;
  // The far corner is inclusive, hence the -1: x = 10 and w = 5 cover columns 10 to 14.
  if (w > 0 && h > 0) support::fill_rect(out, x, y, x + w - 1, y + h - 1, on ? 255 : 0);
  return out;
}

Image add_polygon(const Image& frame, const std::vector<std::pair<int, int>>& vertices, bool on) {
  check_frame(frame);
  if (vertices.size() < 3)
    throw ValueError(support::format("polygon needs at least 3 vertices, got %d", vertices.size()));
  std::vector<std::pair<double, double>> points(vertices.begin(), vertices.end());
  Image out = frame;
  support::fill_polygon(out, points, on ? 255 : 0);
  return out;
}

Image load_pattern(const std::string& path) {
  const Image gray = support::read_image(path, false).convert(ImageMode::L);
  // Shrinking works on gray and the threshold comes after it, so blended edge pixels are cut to on
  // or off last. A 4000 x 3000 picture becomes 1440 x 1080 and lands at (240, 0); an odd margin
  // leaves its spare pixel on the right or at the bottom.
  const Image fitted =
      support::thumbnail(gray, DMD_WIDTH, DMD_HEIGHT, support::Resampling::BICUBIC);
  Image frame = solid_field(false);
  frame.paste(fitted.threshold(128), (DMD_WIDTH - fitted.width()) / 2,
              (DMD_HEIGHT - fitted.height()) / 2);
  return frame;
}

void save_preview(const Image& frame, const std::string& path) {
  if (frame.mode() != ImageMode::Bit1 && frame.mode() != ImageMode::L)
    throw ValueError(support::format(
        "preview must be a 1-bit ('1') or 8-bit gray ('L') frame, got '%s'", frame.mode_name()));
  if (frame.width() != DMD_WIDTH || frame.height() != DMD_HEIGHT)
    throw ValueError("pattern must be 1920x1080, got " + frame.size_text());
  support::write_image(frame, path, "PNG");
}

std::vector<std::uint8_t> to_dmd_raster(const Image& frame) {
  check_frame(frame);
  std::vector<std::uint8_t> raster(DMD_RASTER_BYTES);
  std::uint8_t* out = raster.data();
  for (int y = 0; y < DMD_HEIGHT; ++y) {
    const std::uint8_t* row = frame.row(y);
    for (int k = 0; k < kRowBytes; ++k) *out++ = pack8(row + 8 * k);
  }
  return raster;
}

Image from_dmd_raster(std::span<const std::uint8_t> raster) {
  if (raster.size() != static_cast<std::size_t>(DMD_RASTER_BYTES))
    throw ValueError(support::format("raster must be 259200 bytes, got %d", raster.size()));
  const auto& table = unpack_table();
  Image frame(DMD_WIDTH, DMD_HEIGHT, ImageMode::Bit1);
  // Pixels are written as one unbroken run, so this needs storage without padding between rows:
  // 259,200 bytes x 8 = 2,073,600 pixels.
  std::uint8_t* out = frame.data();
  for (std::uint8_t b : raster) {
    std::memcpy(out, &table[b], 8);
    out += 8;
  }
  return frame;
}

}  // namespace dlpc900
