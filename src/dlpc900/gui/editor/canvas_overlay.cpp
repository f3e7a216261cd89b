/*
 * Turns a DMD mask into a small premultiplied image that covers just the widget region its window
 * can reach, and keeps such images per ROI. Rendering clips the window to the mask, maps it to a
 * widget region, samples the mask into a 0/1 grid one pixel wider than that region, and then
 * paints each pixel from its own sample and its 3 x 3 neighbourhood. The cache renders nothing by
 * itself: when find returns null for a key from OverlayKey::of, the caller renders and hands the
 * result to store.
 */
#include "dlpc900/gui/editor/canvas_overlay.hpp"

#include <algorithm>
#include <cstdint>

namespace dlpc900::gui {

namespace {

// The source index of output pixel i when `in` pixels are resized to `out` with nearest
// neighbour: the pixel under the output pixel's centre, as the image library's resize takes it.
int nearest_source(int i, int in, int out) { return int((2LL * i + 1) * in / (2LL * out)); }

// With a 1920 wide mask on an 800 wide widget, the window column 960 gives 400 - 2 = 398 to 400 +
// 2 = 402. The far edge is inclusive, hence the + 1 before scaling. A window that misses the
// widget yields an empty rectangle, which the renderer checks for.
QRect widget_window(const pattern_model::Bounds& window, QSize widget, int mask_w, int mask_h) {
  const int w = widget.width(), h = widget.height();
  // Two pixels of slack on each side: one for the nearest sample's rounding, one for the band.
  const int u0 = std::max(0, int(window[0] * w / mask_w) - 2);
  const int u1 = std::min(w - 1, int((window[2] + 1) * w / mask_w) + 2);
  const int v0 = std::max(0, int(window[1] * h / mask_h) - 2);
  const int v1 = std::min(h - 1, int((window[3] + 1) * h / mask_h) + 2);
  return QRect(QPoint(u0, v0), QPoint(u1, v1));
}

// Any alpha already in `rgb` is dropped. Red 255 at alpha 128 is stored as 128, the form
// Format_ARGB32_Premultiplied expects.
QRgb premultiplied(QRgb rgb, int alpha) {
  return qPremultiply(qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), alpha));
}

}  // namespace

QRect overlay_widget_window(const pattern_model::Bounds& window, QSize widget) {
  return widget_window(window, widget, pattern_model::DMD_FRAME_WIDTH,
                       pattern_model::DMD_FRAME_HEIGHT);
}

MaskOverlay render_mask_overlay(const support::Image& mask, QSize widget, const OverlayStyle& style,
                                std::optional<pattern_model::Bounds> window) {
  const int w = widget.width(), h = widget.height();
  const int mw = mask.width(), mh = mask.height();
  if (w <= 0 || h <= 0 || mw <= 0 || mh <= 0) return {};
  pattern_model::Bounds win = window.value_or(pattern_model::Bounds{0, 0, mw - 1, mh - 1});
  win = {std::max<std::int64_t>(0, win[0]), std::max<std::int64_t>(0, win[1]),
         std::min<std::int64_t>(mw - 1, win[2]), std::min<std::int64_t>(mh - 1, win[3])};
  // Clipping inverts a window that lies wholly outside the mask, so this catches it.
  if (win[2] < win[0] || win[3] < win[1]) return {};
  const QRect region = widget_window(win, widget, mw, mh);
  if (region.isEmpty()) return {};

  // The scaled mask over the region and one more pixel around it (within the widget), so that
  // the band of every region pixel sees its whole neighbourhood.
  const int ex0 = std::max(0, region.left() - 1), ex1 = std::min(w - 1, region.right() + 1);
  const int ey0 = std::max(0, region.top() - 1), ey1 = std::min(h - 1, region.bottom() + 1);
  const int ew = ex1 - ex0 + 1, eh = ey1 - ey0 + 1;
  const std::size_t bpp = std::size_t(mask.bytes_per_pixel());
  std::vector<int> xs(static_cast<std::size_t>(ew));
  // The source columns are the same for every row, so they are worked out once.
  for (int i = 0; i < ew; ++i) xs[std::size_t(i)] = nearest_source(ex0 + i, mw, w);
  std::vector<std::uint8_t> grid(static_cast<std::size_t>(ew) * static_cast<std::size_t>(eh));
  bool any = false;
  for (int j = 0; j < eh; ++j) {
    const std::uint8_t* src = mask.row(nearest_source(ey0 + j, mh, h));
    std::uint8_t* dst = &grid[std::size_t(j) * std::size_t(ew)];
    for (int i = 0; i < ew; ++i) {
      // Only the first byte of each pixel is read; any non-zero value counts as set.
      dst[i] = src[std::size_t(xs[std::size_t(i)]) * bpp] != 0;
      any = any || dst[i];
    }
  }
  // Without a set sample there is neither an inside nor a band, so no image is allocated.
  if (!any) return {};

  // Clamping replicates the edge. It takes effect at the widget border alone, because elsewhere
  // the extra ring supplies real neighbours.
  auto at = [&](int i, int j) {
    i = std::clamp(i, 0, ew - 1);
    j = std::clamp(j, 0, eh - 1);
    return grid[std::size_t(j) * std::size_t(ew) + std::size_t(i)];
  };
  const QRgb fill = premultiplied(style.fill, style.alpha);
  const QRgb outline = style.outline ? premultiplied(*style.outline, 255) : 0;
  QImage image(region.size(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, and the loop below writes only the painted ones.
  image.fill(Qt::transparent);
  for (int v = region.top(); v <= region.bottom(); ++v) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(v - region.top()));
    const int j = v - ey0;
    for (int u = region.left(); u <= region.right(); ++u) {
      const int i = u - ex0;
      const bool inside = at(i, j);
      bool band = false;
      if (style.outline_only || style.outline) {
        bool lo = false, hi = false;
        for (int dj = -1; dj <= 1; ++dj)
          for (int di = -1; di <= 1; ++di) (at(i + di, j + dj) ? hi : lo) = true;
        // The band lies on both sides of an edge: in a row 0 0 1 1 the two middle pixels belong to
        // it.
        band = lo && hi;
      }
      QRgb& px = line[u - region.left()];
      if (style.outline_only) {
        if (band) px = fill;
      } else if (style.outline && band) {
        px = outline;
      } else if (inside) {
        px = fill;
      }
    }
  }
  return {image, region.topLeft()};
}

// The ROI's name and lock are not part of the key, so changing them keeps the overlay usable.
OverlayKey OverlayKey::of(const pattern_model::ROI& roi, const OverlayStyle& style, QSize widget) {
  return {roi.shape, roi.params, roi.rotation_deg, roi.rotation_center_x, roi.rotation_center_y,
          style,     widget};
}

bool OverlayKey::operator==(const OverlayKey& other) const {
  return shape == other.shape && rotation_deg == other.rotation_deg &&
         rotation_center_x == other.rotation_center_x &&
         rotation_center_y == other.rotation_center_y && style == other.style &&
         widget == other.widget && params == other.params;
}

const MaskOverlay* RoiOverlayCache::find(const std::weak_ptr<pattern_model::ROI>& roi,
                                         const OverlayKey& key) const {
  // The map orders by owner, so the lookup goes by ROI object and not by equal contents. The
  // returned pointer holds until that ROI's list is next changed or dropped.
  const auto it = entries_.find(roi);
  if (it == entries_.end()) return nullptr;
  for (const auto& [k, overlay] : it->second)
    if (k == key) return &overlay;
  return nullptr;
}

const MaskOverlay& RoiOverlayCache::store(const std::weak_ptr<pattern_model::ROI>& roi,
                                          OverlayKey key, MaskOverlay overlay) {
  auto& list = entries_[roi];
  // An entry of the same style has outdated geometry or widget size, or is being replaced; either
  // way one overlay per style remains.
  std::erase_if(list, [&](const auto& entry) { return entry.first.style == key.style; });
  // The front entry is the one stored longest ago.
  if (list.size() >= MAX_STYLES_PER_ROI) list.erase(list.begin());
  list.emplace_back(std::move(key), std::move(overlay));
  return list.back().second;
}

void RoiOverlayCache::prune() {
  std::erase_if(entries_, [](const auto& entry) { return entry.first.expired(); });
}

std::size_t RoiOverlayCache::size() const {
  std::size_t n = 0;
  for (const auto& [roi, list] : entries_) n += list.size();
  return n;
}

}  // namespace dlpc900::gui
