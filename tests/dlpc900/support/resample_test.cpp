/*
 * Checks image resizing through small images whose results can be worked out by hand, and the
 * filter weights behind it. Flat images show that the weights of a pixel add up to one, stripes
 * and steps show what the filters do at edges, and a transparent pixel shows how colour is
 * weighted by alpha. The last test compares weights computed for part of an axis with those for
 * the whole axis.
 */
#include "dlpc900/support/resample.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "dlpc900/errors.hpp"

namespace dlpc900::support {
namespace {

const Resampling kFilters[] = {Resampling::NEAREST, Resampling::BILINEAR, Resampling::BICUBIC,
                               Resampling::LANCZOS};

TEST(Resample, ThumbnailSize) {
  struct Case {
    int w, h, mw, mh, ew, eh;
  };
  // The ratio is kept and images are never enlarged, so 100x100 stays as it is. For 1921x1080 the
  // height is 1080 * 1920 / 1921 = 1079.4, giving 1079. For 5000x1 it would be 0.38, but a side
  // does not drop below 1.
  for (const Case& c :
       {Case{4000, 1000, 1920, 1080, 1920, 480}, Case{100, 100, 1920, 1080, 100, 100},
        Case{100, 2000, 1920, 1080, 54, 1080}, Case{1921, 1080, 1920, 1080, 1920, 1079},
        Case{5000, 1, 1920, 1080, 1920, 1}, Case{1920, 1080, 1920, 1080, 1920, 1080},
        Case{3840, 2160, 1920, 1080, 1920, 1080}}) {
    EXPECT_EQ(thumbnail_size(c.w, c.h, c.mw, c.mh), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h;
  }
}

TEST(Resample, FlatImagesStayFlat) {
  for (ImageMode mode :
       {ImageMode::L, ImageMode::RGB, ImageMode::RGBA, ImageMode::I16, ImageMode::F32}) {
    Image im(37, 23, mode);
    im.fill(201);
    if (mode == ImageMode::RGBA)  // opaque: partial alpha loses precision when premultiplied
      for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x) im.set(x, y, 255, 3);
    // The sizes shrink both axes, enlarge both, and change the height alone.
    for (Resampling f : kFilters)
      for (auto [w, h] : {std::pair{5, 4}, {80, 50}, {37, 7}}) {
        const Image out = resize(im, w, h, f);
        ASSERT_EQ(out.width(), w);
        ASSERT_EQ(out.mode(), mode);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int b = 0; b < out.bands(); ++b)
              ASSERT_EQ(out.get_float(x, y, b), b == 3 ? 255 : 201)
                  << mode_name(mode) << static_cast<int>(f);
      }
  }
}

TEST(Resample, FilterBehaviour) {
  Image stripes(8, 1, ImageMode::L);
  for (int x = 1; x < 8; x += 2) stripes.set(x, 0, 255);
  // Halving averages each covered pair (box of two for the triangle filter stretched by 2 is
  // weighted 1:3:3:1 over four pixels -> 127.5 -> 128).
  const Image half = resize(stripes, 4, 1, Resampling::BILINEAR);
  // The outermost pixels are left out, because the filter window is cut off at the image border
  // there and the weights differ.
  EXPECT_EQ(half.get(1, 0), 128);
  EXPECT_EQ(half.get(2, 0), 128);
  // Nearest takes the pixel under each output centre.
  const Image near = resize(stripes, 4, 1, Resampling::NEAREST);
  // The centre of output x lies at (x + 0.5) * 2 = 2x + 1, which falls on the odd, white pixels.
  for (int x = 0; x < 4; ++x) EXPECT_EQ(near.get(x, 0), 255);
  // Enlarging a step with Lanczos keeps the far ends near their values.
  Image step(4, 1, ImageMode::L);
  step.set(2, 0, 255);
  step.set(3, 0, 255);
  const Image big = resize(step, 16, 1, Resampling::LANCZOS);
  // The bounds are loose because Lanczos has negative lobes and ripples next to a step.
  EXPECT_LT(big.get(0, 0), 20);
  EXPECT_GT(big.get(15, 0), 235);
  EXPECT_LT(big.get(6, 0), big.get(9, 0));
  // "1" images are never interpolated.
  const Image bits = resize(stripes.threshold(1), 3, 1, Resampling::LANCZOS);
  EXPECT_EQ(bits.mode(), ImageMode::Bit1);
  for (int x = 0; x < 3; ++x) EXPECT_TRUE(bits.get(x, 0) == 0 || bits.get(x, 0) == 255);
  EXPECT_THROW(resize(stripes, 0, 1, Resampling::BICUBIC), ValueError);
}

TEST(Resample, TransparentPixelsDoNotBleed) {
  Image im(2, 1, ImageMode::RGBA);
  im.set_rgba(0, 0, 255, 0, 0, 0);  // invisible red
  im.set_rgba(1, 0, 0, 0, 255, 255);
  // Colours are averaged after multiplying by alpha. The invisible red adds nothing, and blue is
  // 127.5 over an alpha of 127.5, back to 255. Averaging the plain colours would give a red of
  // about 128.
  const Image out = resize(im, 1, 1, Resampling::BILINEAR);
  const auto px = out.get_rgba(0, 0);
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[2], 255);
  EXPECT_EQ(px[3], 128);
}

TEST(Resample, WindowTapsAreRowsOfTheWholeAxis) {
  for (const auto& [in, out, filter] :
       {std::tuple{1920, 640, Resampling::LANCZOS}, std::tuple{100, 333, Resampling::BICUBIC},
        std::tuple{7, 3, Resampling::BILINEAR}}) {
    const ResampleTaps whole = resample_taps(in, out, filter, 0, out);
    // For 640 outputs this is the window from 213 up to but not including 639, so neither end of
    // the axis is in it and row 0 of the part is row 213 of the whole.
    const int i0 = out / 3, i1 = out - 1;
    const ResampleTaps part = resample_taps(in, out, filter, i0, i1);
    ASSERT_EQ(part.ksize, whole.ksize);
    ASSERT_EQ(part.first.size(), std::size_t(i1 - i0));
    for (int i = i0; i < i1; ++i) {
      const auto r = std::size_t(i - i0), w = std::size_t(i);
      EXPECT_EQ(part.first[r], whole.first[w]);
      EXPECT_EQ(part.count[r], whole.count[w]);
      double sum = 0;
      for (int k = 0; k < part.ksize; ++k) {
        // The weights lie in one flat array with ksize entries per row, so both results must have
        // the same ksize for the rows to be comparable.
        EXPECT_EQ(part.fixed[r * part.ksize + k], whole.fixed[w * whole.ksize + k]);
        sum += part.weights[r * part.ksize + k];
      }
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
  }
  // Nearest picks a single pixel and has no weights to compute.
  EXPECT_THROW(resample_taps(4, 2, Resampling::NEAREST, 0, 2), ValueError);
  // Sums in fixed point are shifted back and limited to 0 to 255. The small remainder of 5 in the
  // last case disappears in the shift.
  EXPECT_EQ(resample_clip8(std::int64_t{-5} << RESAMPLE_PRECISION_BITS), 0);
  EXPECT_EQ(resample_clip8(std::int64_t{300} << RESAMPLE_PRECISION_BITS), 255);
  EXPECT_EQ(resample_clip8((std::int64_t{17} << RESAMPLE_PRECISION_BITS) + 5), 17);
}

}  // namespace
}  // namespace dlpc900::support
