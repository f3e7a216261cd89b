#include "dlpc900/pattern_model/image_source.hpp"

#include <algorithm>

namespace dlpc900::pattern_model {

using support::Image;
using support::ImageMode;

Image load_projected_intensity(const std::string& path) {
  Image decoded = support::read_image(path, true);
  if (decoded.mode() == ImageMode::L) return decoded;  // a gray file as it came, not a copy
  if (decoded.mode() != ImageMode::RGBA) return decoded.convert(ImageMode::L);
  Image out(decoded.width(), decoded.height(), ImageMode::L);
  const std::uint8_t* s = decoded.data();
  std::uint8_t* d = out.data();
  const std::size_t n = static_cast<std::size_t>(out.width()) * out.height();
  for (std::size_t i = 0; i < n; ++i, s += 4)
    d[i] = support::mul_div255(support::luma601(s[0], s[1], s[2]), s[3]);
  return out;
}

Image canonical_binary(const Image& image) {
  return (image.mode() == ImageMode::L ? image : image.convert(ImageMode::L)).threshold(1);
}

int suggest_source_threshold(const Image& image) {
  const Image gray = image.mode() == ImageMode::L ? image : image.convert(ImageMode::L);
  if (gray.empty()) return 1;
  const auto [lo, hi] = std::minmax_element(gray.data(), gray.data() + gray.size_bytes());
  const int low = *lo, high = *hi;
  if (low == high) return std::max(1, high);
  return std::max(1, std::min(255, (low + high + 1) / 2));
}

}  // namespace dlpc900::pattern_model
