#pragma once
// The benchmarks' typical operator design: circles, rectangles (some turned), polygons and pixel
// masks (some turned), sized like real designs and seeded, so that every figure is repeatable.

#include <cmath>
#include <memory>
#include <numbers>
#include <random>

#include "dlpc900/pattern_model/mask_codec.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/image.hpp"

namespace dlpc900::bench {

// A ring with a notch, the size of a typical operator mask; `variant` makes every payload unique.
inline support::Map mask_params(int cx, int cy, int radius, int variant) {
  support::Image f(1920, 1080, support::ImageMode::Bit1);
  support::fill_disc(f, cx, cy, radius, 255);
  support::fill_disc(f, cx, cy, radius / 3, 0);
  support::fill_rect(f, cx, cy - 2, cx + radius, cy + 2 + variant % 7, 0);
  f.set(cx - radius + 1 + variant % (radius / 2), cy, 0);
  return pattern_model::_encode_mask_params(f);
}

// `count` ROIs cycling through circle, rect, rotated rect, polygon and mask (every fourth mask
// rotated), sized like operator designs; `salt` gives the masks payloads of their own.
inline pattern_model::Pattern mixed_pattern(int count, unsigned salt) {
  using pattern_model::Pattern;
  using pattern_model::ROI;
  using pattern_model::ROIPtr;
  using support::List;
  using support::Map;
  std::mt19937 rng(1234 + salt);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Pattern p("bench");
  int masks = 0;
  for (int i = 0; i < count; ++i) {
    const int cx = uni(250, 1670), cy = uni(250, 830);
    ROIPtr roi;
    // At most 60 masks, so that one pattern's payloads fit the 64-entry cache.
    switch (i % 5 == 4 && masks >= 60 ? 0 : i % 5) {
      case 0:
        roi =
            std::make_shared<ROI>("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", uni(10, 120)}});
        break;
      case 1:
      case 2:
        roi = std::make_shared<ROI>(
            "rect", Map{{"x", cx - 100}, {"y", cy - 80}, {"w", uni(20, 200)}, {"h", uni(20, 160)}});
        if (i % 5 == 2) roi->rotation_deg = uni(1, 359);
        break;
      case 3: {
        List vertices;
        const int n = uni(5, 12);
        for (int k = 0; k < n; ++k) {
          const double a = 2 * std::numbers::pi * k / n;
          const double r = uni(40, 150);
          vertices.push_back(List{int(cx + r * std::cos(a)), int(cy + r * std::sin(a))});
        }
        roi = std::make_shared<ROI>("polygon", Map{{"vertices", vertices}});
        break;
      }
      default:
        roi = std::make_shared<ROI>("mask",
                                    mask_params(cx, cy, uni(30, 120), int(salt * 1000 + masks)));
        if (masks++ % 4 == 3) roi->rotation_deg = uni(1, 359);
        break;
    }
    roi->gray_value = uni(0, 255);
    roi->on = uni(0, 9) != 0;
    p.rois.push_back(roi);
  }
  return p;
}

}  // namespace dlpc900::bench
