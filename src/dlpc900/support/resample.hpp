#pragma once
// Separable convolution resampling, ours so that every platform produces the same pixels.
//
// Each output pixel i of an axis maps to the source centre (i + 0.5) * in / out; the filter is
// stretched by the shrink factor (so shrinking averages every covered source pixel) and its
// weights are normalised to sum 1. 8-bit samples use 22-bit fixed-point weights, round half up
// and clip to 0..255 after each pass (horizontal first); I;16, I and F use double weights. RGBA is
// resampled premultiplied so transparent pixels do not bleed their colour. "1" images are always
// resampled nearest-neighbour (interpolated values would not be 1-bit).

#include <cstdint>
#include <utility>
#include <vector>

#include "dlpc900/support/image.hpp"

namespace dlpc900::support {

enum class Resampling { NEAREST = 0, LANCZOS = 1, BILINEAR = 2, BICUBIC = 3 };

// `src` resized to width x height (each >= 1, else ValueError). NEAREST takes the source pixel
// under each output pixel's centre; BILINEAR is the triangle filter, BICUBIC the cubic
// convolution with a = -0.5, LANCZOS the three-lobed windowed sinc.
Image resize(const Image& src, int width, int height, Resampling filter);

// 8-bit passes weigh with fixed-point taps of this many fractional bits.
inline constexpr int RESAMPLE_PRECISION_BITS = 22;

// The filter taps of one axis that resize() uses, for output samples [i0, i1) of an
// in_size -> out_size axis: output i reads `count[i - i0]` inputs from `first[i - i0]` with
// weights `weights[(i - i0) * ksize ...]` (summing to 1) and their fixed-point form in `fixed`.
// `filter` is BILINEAR, BICUBIC or LANCZOS. Callers that resample a window of the output use
// this to stay tap for tap with the whole-image result.
struct ResampleTaps {
  int ksize = 0;
  std::vector<int> first, count;
  std::vector<double> weights;
  std::vector<std::int32_t> fixed;
};
ResampleTaps resample_taps(int in_size, int out_size, Resampling filter, int i0, int i1);

// A fixed-point 8-bit accumulator (rounding bias included) scaled back and clipped to 0..255.
inline std::uint8_t resample_clip8(std::int64_t acc) {
  acc >>= RESAMPLE_PRECISION_BITS;
  return static_cast<std::uint8_t>(acc < 0 ? 0 : acc > 255 ? 255 : acc);
}

// The size that fits (width, height) inside (max_width, max_height) keeping the aspect ratio: the
// original size when it already fits, else the constrained side at its maximum and the other side
// the whole number (at least 1) whose ratio comes closest to the original aspect. Never enlarges.
std::pair<int, int> thumbnail_size(int width, int height, int max_width, int max_height);

// `src` shrunk to `thumbnail_size` (a copy when nothing changes).
Image thumbnail(const Image& src, int max_width, int max_height,
                Resampling filter = Resampling::BICUBIC);

}  // namespace dlpc900::support
