#pragma once
// How the pattern model reads projected images: the 8-bit intensity of a file, its canonical
// black/white form, and the first threshold the editor proposes for it.

#include <string>

#include "dlpc900/support/image.hpp"

namespace dlpc900::pattern_model {

// The file as an 8-bit gray image of its own size, after its EXIF orientation (width and height
// may swap). Images with alpha or a transparent palette entry are composited over black:
// gray x alpha / 255, rounded, so fully transparent pixels read 0. File errors propagate.
support::Image load_projected_intensity(const std::string& path);

// "1" image: on wherever the image's 8-bit gray is non-zero.
support::Image canonical_binary(const support::Image& image);

// 1..255: the rounded-up midpoint of the gray range, (low + high + 1) // 2, or max(1, high) for a
// flat image.
int suggest_source_threshold(const support::Image& image);

}  // namespace dlpc900::pattern_model
