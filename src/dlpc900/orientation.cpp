/*
 * Mirrors or half-turns finished DMD frames and maps single points by the same rule. An
 * orientation given as a loose value is first resolved to an enum member through the text table,
 * and the enum overloads then do the work. These check the frame size first, hand back the input
 * for ORIGINAL and otherwise build a new image row by row. The row loop and the point formulas
 * must stay in step, so that a pixel lands where its point maps.
 */
#include "dlpc900/orientation.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900 {

using support::Image;

namespace {

// Indexed by the enum's underlying value and searched to get back to it, so the order must match
// the OutputOrientation members.
constexpr std::array<std::string_view, 4> kValues = {"original", "flip_horizontal", "flip_vertical",
                                                     "rotate_180"};

void check_size(const Image& frame) {
  if (frame.width() != DMD_WIDTH || frame.height() != DMD_HEIGHT)
    throw ValueError(support::format("全局投影方向只能用于 DMD 原生分辨率 1920×1080，当前为 %d×%d",
                                     frame.width(), frame.height()));
}

// Mirrors one row of `bpp`-byte pixels from `src` into `dst`.
void mirror_row(const std::uint8_t* src, std::uint8_t* dst, int width, int bpp) {
  if (bpp == 1) {
    std::reverse_copy(src, src + width, dst);
    return;
  }
  // Whole pixels move while their bytes keep their order: in a 4-pixel row of 3-byte pixels, pixel
  // 0 goes to offset (4 - 1 - 0) * 3 = 9.
  for (int x = 0; x < width; ++x)
    std::memcpy(dst + static_cast<std::size_t>(width - 1 - x) * bpp,
                src + static_cast<std::size_t>(x) * bpp, bpp);
}

Image transformed(const Image& frame, OutputOrientation o) {
  Image out(frame.width(), frame.height(), frame.mode());
  const bool flip_x = o == OutputOrientation::FLIP_HORIZONTAL || o == OutputOrientation::ROTATE_180;
  const bool flip_y = o == OutputOrientation::FLIP_VERTICAL || o == OutputOrientation::ROTATE_180;
  const int h = frame.height();
  for (int y = 0; y < h; ++y) {
    // A half turn is both flips at once: output row 0 reads source row 1079 and is mirrored during
    // the copy.
    const std::uint8_t* src = frame.row(flip_y ? h - 1 - y : y);
    if (flip_x)
      mirror_row(src, out.row(y), frame.width(), frame.bytes_per_pixel());
    else
      std::memcpy(out.row(y), src, frame.stride());
  }
  return out;
}

}  // namespace

std::string_view output_orientation_value(OutputOrientation orientation) {
  return kValues[static_cast<int>(orientation)];
}

OutputOrientation normalize_output_orientation(OutputOrientation orientation) {
  return orientation;
}

OutputOrientation normalize_output_orientation(const support::Value& value) {
  const std::string text = value.is_text() ? value.as_text() : support::py_str(value);
  for (std::size_t i = 0; i < kValues.size(); ++i)
    if (kValues[i] == text) return static_cast<OutputOrientation>(i);
  std::string allowed;
  for (std::string_view v : kValues) allowed += (allowed.empty() ? "" : ", ") + std::string(v);
  throw ValueError("不支持的全局投影方向: " + support::repr_value(text) + "；允许值：" + allowed);
}

Image apply_output_orientation(const Image& frame, OutputOrientation orientation) {
  check_size(frame);
  if (orientation == OutputOrientation::ORIGINAL) return frame;
  return transformed(frame, orientation);
}

Image apply_output_orientation(const Image& frame, const support::Value& orientation) {
  return apply_output_orientation(frame, normalize_output_orientation(orientation));
}

std::shared_ptr<const Image> apply_output_orientation(std::shared_ptr<const Image> frame,
                                                      OutputOrientation orientation) {
  // The size is checked even for ORIGINAL, so the pointer must not be null for any orientation.
  check_size(*frame);
  if (orientation == OutputOrientation::ORIGINAL) return frame;
  return support::share(transformed(*frame, orientation));
}

std::pair<int, int> transform_dmd_point(int x, int y, OutputOrientation orientation) {
  switch (orientation) {
    case OutputOrientation::FLIP_HORIZONTAL:
      // x = 10 maps to 1919 - 10 = 1909, and a second pass gives 10 again.
      return {DMD_WIDTH - 1 - x, y};
    case OutputOrientation::FLIP_VERTICAL:
      return {x, DMD_HEIGHT - 1 - y};
    case OutputOrientation::ROTATE_180:
      return {DMD_WIDTH - 1 - x, DMD_HEIGHT - 1 - y};
    case OutputOrientation::ORIGINAL:
      break;
  }
  return {x, y};
}

std::pair<int, int> transform_dmd_point(int x, int y, const support::Value& orientation) {
  return transform_dmd_point(x, y, normalize_output_orientation(orientation));
}

}  // namespace dlpc900
