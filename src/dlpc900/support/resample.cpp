/*
 * Resizes images by separable filtering: resample_taps works out which source pixels feed each
 * output pixel and with what weights, and one pass along x and one along y apply them. resize
 * picks the path by filter and mode: nearest-neighbour copying, fixed-point passes for 8-bit
 * bands, or double precision for wide samples. RGBA is premultiplied by alpha before the passes
 * and restored after them. thumbnail first fits the size into a box, keeping the aspect, and then
 * calls resize.
 */
#include "dlpc900/support/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::support {

namespace {

// 22 bits leave 2 bits of headroom for negative lobes over 8-bit data.
constexpr int kPrecisionBits = RESAMPLE_PRECISION_BITS;

double bilinear(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Cubic convolution kernel: 1 at the centre, 0 at distances 1 and 2, and negative in between, for
// example -0.0625 at 1.5. Those negative weights can push results outside 0..255, hence the
// clipping in the passes.
double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

double sinc(double x) {
  // The limit at zero is 1; the formula below would divide 0 by 0.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

using Taps = ResampleTaps;

Taps make_taps(int in_size, int out_size, Resampling filter) {
  return resample_taps(in_size, out_size, filter, 0, out_size);
}

inline std::uint8_t clip8(std::int64_t acc) { return resample_clip8(acc); }

// 8-bit pass along x: every row of `src` (bands interleaved) to `out_w` columns.
Image pass_x8(const Image& src, int out_w, const Taps& t) {
  Image out(out_w, src.height(), src.mode());
  const int bands = src.bands();
  for (int y = 0; y < src.height(); ++y) {
    const std::uint8_t* s = src.row(y);
    std::uint8_t* d = out.row(y);
    for (int x = 0; x < out_w; ++x) {
      const std::int32_t* k = &t.fixed[static_cast<std::size_t>(x) * t.ksize];
      const std::uint8_t* p = s + static_cast<std::size_t>(t.first[x]) * bands;
      for (int b = 0; b < bands; ++b) {
        // Starts at half of one fixed-point unit, so that dropping the fraction bits rounds to
        // nearest instead of down.
        std::int64_t acc = 1 << (kPrecisionBits - 1);
        for (int j = 0; j < t.count[x]; ++j)
          acc += static_cast<std::int64_t>(p[j * bands + b]) * k[j];
        d[x * bands + b] = clip8(acc);
      }
    }
  }
  return out;
}

// 8-bit pass along y.
Image pass_y8(const Image& src, int out_h, const Taps& t) {
  Image out(src.width(), out_h, src.mode());
  const std::size_t n = src.stride();
  // One accumulator for each byte of a row, so interleaved bands need no separate handling. It
  // must be refilled for every output row.
  std::vector<std::int64_t> acc(n);
  for (int y = 0; y < out_h; ++y) {
    std::fill(acc.begin(), acc.end(), std::int64_t{1} << (kPrecisionBits - 1));
    const std::int32_t* k = &t.fixed[static_cast<std::size_t>(y) * t.ksize];
    for (int j = 0; j < t.count[y]; ++j) {
      const std::uint8_t* s = src.row(t.first[y] + j);
      const std::int64_t w = k[j];
      for (std::size_t i = 0; i < n; ++i) acc[i] += s[i] * w;
    }
    std::uint8_t* d = out.row(y);
    for (std::size_t i = 0; i < n; ++i) d[i] = clip8(acc[i]);
  }
  return out;
}

// Single-band wide samples (I;16, I, F) in double precision.
Image resize_wide(const Image& src, int w, int h, const Taps& tx, const Taps& ty) {
  const int sw = src.width(), sh = src.height();
  std::vector<double> in(static_cast<std::size_t>(sw) * sh);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x) in[static_cast<std::size_t>(y) * sw + x] = src.get_float(x, y);
  // The intermediate stays in double, so rounding happens once, when the final sample is stored.
  std::vector<double> mid(static_cast<std::size_t>(w) * sh);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0;
      for (int j = 0; j < tx.count[x]; ++j)
        acc += in[static_cast<std::size_t>(y) * sw + tx.first[x] + j] *
               tx.weights[static_cast<std::size_t>(x) * tx.ksize + j];
      mid[static_cast<std::size_t>(y) * w + x] = acc;
    }
  Image out(w, h, src.mode());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0;
      for (int j = 0; j < ty.count[y]; ++j)
        acc += mid[static_cast<std::size_t>(ty.first[y] + j) * w + x] *
               ty.weights[static_cast<std::size_t>(y) * ty.ksize + j];
      out.set(x, y, acc);  // integer modes round and clip
    }
  return out;
}

Image resize_nearest(const Image& src, int w, int h) {
  Image out(w, h, src.mode());
  const std::size_t bpp = src.bytes_per_pixel();
  std::vector<std::size_t> xs(w);
  // Picks the source pixel under the centre of the output pixel, in integers: the floor of (x +
  // 0.5) * source width / w. Going from 4 to 2 columns takes columns 1 and 3. The result stays
  // below the source width, and the 64-bit product avoids overflow.
  for (int x = 0; x < w; ++x)
    xs[x] = static_cast<std::size_t>((2LL * x + 1) * src.width() / (2LL * w)) * bpp;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src.row(static_cast<int>((2LL * y + 1) * src.height() / (2LL * h)));
    std::uint8_t* d = out.row(y);
    for (int x = 0; x < w; ++x, d += bpp) std::memcpy(d, s + xs[x], bpp);
  }
  return out;
}

// Weights colour by alpha, so that the colour of transparent pixels doesn't bleed into their
// visible neighbours during filtering. Expects four interleaved bytes per pixel with alpha last.
void premultiply(Image& im) {
  std::uint8_t* p = im.data();
  for (std::size_t i = 0; i < im.size_bytes(); i += 4)
    for (int b = 0; b < 3; ++b) p[i + b] = mul_div255(p[i + b], p[i + 3]);
}

void unpremultiply(Image& im) {
  std::uint8_t* p = im.data();
  for (std::size_t i = 0; i < im.size_bytes(); i += 4) {
    const unsigned a = p[i + 3];
    // Adding a / 2 rounds the division: colour 64 at alpha 128 gives 16384 / 128 = 128. Filtering
    // can leave a colour above its alpha, so the result is capped at 255; with alpha 0 the colour
    // becomes 0.
    for (int b = 0; b < 3; ++b)
      p[i + b] =
          a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[i + b] * 255u + a / 2) / a));
  }
}

}  // namespace

// Computes taps for the output positions i0 up to but not including i1. Rows of the tables count
// from i0, while first holds source coordinates on the full axis, so a partial range gets the same
// weights as a full one.
ResampleTaps resample_taps(int in_size, int out_size, Resampling filter, int i0, int i1) {
  double (*fn)(double) = nullptr;
  double support = 0;
  switch (filter) {
    case Resampling::BILINEAR:
      fn = bilinear, support = 1.0;
      break;
    case Resampling::BICUBIC:
      fn = bicubic, support = 2.0;
      break;
    case Resampling::LANCZOS:
      fn = lanczos, support = 3.0;
      break;
    case Resampling::NEAREST:
      throw ValueError("nearest-neighbour resampling has no filter taps");
  }
  const double scale = static_cast<double>(in_size) / out_size;
  // When shrinking, the kernel is stretched by the scale so that no source pixel is skipped; when
  // enlarging it keeps its own width. Bilinear from 8 to 4 has a support of 2 source pixels and a
  // ksize of 5.
  const double filterscale = std::max(scale, 1.0);
  support *= filterscale;
  ResampleTaps t;
  t.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  const int n_out = i1 - i0;
  t.first.resize(n_out);
  t.count.resize(n_out);
  t.weights.assign(static_cast<std::size_t>(n_out) * t.ksize, 0.0);
  t.fixed.assign(t.weights.size(), 0);
  for (int i = i0; i < i1; ++i) {
    const std::size_t row = static_cast<std::size_t>(i - i0);
    const double center = (i + 0.5) * scale;
    // In that 8 to 4 case, output 1 has its centre at 3.0, so lo is 1 and hi is 5. Pixels 1 to 4
    // get raw weights 0.25, 0.75, 0.75 and 0.25, normalised to 0.125, 0.375, 0.375 and 0.125.
    int lo = static_cast<int>(center - support + 0.5);
    int hi = static_cast<int>(center + support + 0.5);
    lo = std::max(lo, 0);
    hi = std::min(hi, in_size);
    const int n = std::max(hi - lo, 0);
    double* w = &t.weights[row * t.ksize];
    double total = 0;
    for (int k = 0; k < n; ++k) total += w[k] = fn((k + lo - center + 0.5) / filterscale);
    for (int k = 0; k < n; ++k) {
      // Makes the weights sum to 1, so that flat areas keep their level even at the borders, where
      // part of the kernel is cut off.
      if (total != 0) w[k] /= total;
      const double f = w[k] * (1 << kPrecisionBits);
      // The cast truncates toward zero, so half is added away from zero to round negative weights
      // correctly too.
      t.fixed[row * t.ksize + k] = static_cast<std::int32_t>(f < 0 ? f - 0.5 : f + 0.5);
    }
    t.first[row] = lo;
    t.count[row] = n;
  }
  return t;
}

Image resize(const Image& src, int width, int height, Resampling filter) {
  if (width < 1 || height < 1)
    throw ValueError(format("resize target must be at least 1x1, got (%d, %d)", width, height));
  if (src.empty()) throw ValueError("cannot resize an empty image");
  // An unchanged size returns the pixels as they are, whatever the filter.
  if (width == src.width() && height == src.height()) return src;
  // One-bit images take this path under any filter, as there are no values between their two
  // levels.
  if (filter == Resampling::NEAREST || src.mode() == ImageMode::Bit1)
    return resize_nearest(src, width, height);
  const Taps tx = make_taps(src.width(), width, filter);
  const Taps ty = make_taps(src.height(), height, filter);
  switch (src.mode()) {
    case ImageMode::L:
    case ImageMode::RGB:
      // The x pass keeps the source height, which is why ty is built from src.height().
      return pass_y8(pass_x8(src, width, tx), height, ty);
    case ImageMode::RGBA: {
      Image pm = src;
      premultiply(pm);
      Image out = pass_y8(pass_x8(pm, width, tx), height, ty);
      unpremultiply(out);
      return out;
    }
    default:
      return resize_wide(src, width, height, tx, ty);
  }
}

std::pair<int, int> thumbnail_size(int width, int height, int max_width, int max_height) {
  // An image that already fits is not enlarged.
  if (width <= max_width && height <= max_height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // The whole number next to `value` whose ratio is closest to the aspect (the lower on a tie).
  auto closest = [](double value, auto error) {
    const double lo = std::floor(value), hi = std::ceil(value);
    // 1000x300 in a 128x128 box gives a height of 38.4; 128/38 is nearer to the aspect 3.33 than
    // 128/39, so 38 wins. The lower bound of 1 keeps very thin images from vanishing.
    return static_cast<int>(std::max(error(hi) < error(lo) ? hi : lo, 1.0));
  };
  // The box is proportionally at least as wide as the image, so height is the limiting side.
  if (static_cast<double>(max_width) / max_height >= aspect) {
    const double y = max_height;
    return {closest(y * aspect, [&](double n) { return std::fabs(aspect - n / y); }), max_height};
  }
  const double x = max_width;
  // A candidate height of 0 reports zero error to avoid dividing by it; it then wins and is raised
  // to 1 by closest.
  return {max_width,
          closest(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::fabs(aspect - x / n); })};
}

Image thumbnail(const Image& src, int max_width, int max_height, Resampling filter) {
  const auto [w, h] = thumbnail_size(src.width(), src.height(), max_width, max_height);
  return resize(src, w, h, filter);
}

}  // namespace dlpc900::support
