/*
 * Loads a file as 8-bit gray and reduces gray images to black and white or to a proposed
 * threshold, converting other modes first.
 */
#include "dlpc900/pattern_model/image_source.hpp"

#include <algorithm>

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;

Image load_projected_intensity(const std::string& path) {
  // Transparent parts count as black: the luma is scaled by alpha.
  return support::read_image_gray(path, true, true);
}

Image canonical_binary(const Image& image) {
  return (image.mode() == ImageMode::L ? image : image.convert(ImageMode::L)).threshold(1);
}

int suggest_source_threshold(const Image& image) {
  const Image gray = image.mode() == ImageMode::L ? image : image.convert(ImageMode::L);
  // An empty range would leave no minimum or maximum to dereference below.
  if (gray.empty()) return 1;
  const auto [lo, hi] = std::minmax_element(gray.data(), gray.data() + gray.size_bytes());
  const int low = *lo, high = *hi;
  if (low == high) return std::max(1, high);
  // With low < high the midpoint lies above low and at most at high: 10 and 13 give 12.
  return std::max(1, std::min(255, (low + high + 1) / 2));
}

}  // namespace dlpc900::pattern_model
