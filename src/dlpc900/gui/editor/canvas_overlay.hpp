#pragma once
// DMD-space masks drawn over the canvas: a 1920 x 1080 mask resized to the widget with nearest
// neighbour, filled with a colour and, where asked, outlined by its edge band (the difference of
// the scaled mask's 3 x 3 maximum and minimum, edges replicated at the widget border).
//
// Only the part of the widget that a DMD window can reach is computed, and the result is an
// image of that part with its offset, so that one ROI costs what its own area costs at any zoom.
// The pixels are exactly those of the whole-widget computation. Overlays of ROIs are cached by
// the ROI's identity (a weak pointer) and checked against its geometry, the style and the widget
// size before reuse.

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dlpc900/pattern_model/geometry.hpp"
#include "dlpc900/pattern_model/roi.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900::gui {

struct OverlayStyle {
  QRgb fill = 0;  // RGB; the alpha below applies
  int alpha = 255;
  std::optional<QRgb> outline;  // drawn opaque over the fill's edge band
  bool outline_only = false;    // the edge band in the fill colour and alpha, nothing inside
  bool operator==(const OverlayStyle&) const = default;
};

// A premultiplied ARGB image to draw at `offset`; a null image draws nothing.
struct MaskOverlay {
  QImage image;
  QPoint offset;
};

// The widget pixels whose nearest DMD sample, or edge band, can fall inside the DMD window
// (x0, y0, x1, y1 inclusive), clipped to the widget.
QRect overlay_widget_window(const pattern_model::Bounds& window, QSize widget);

// `mask` is a "1" (or "L") DMD frame whose set pixels lie inside `window` (inclusive; the whole
// frame when absent).
MaskOverlay render_mask_overlay(const support::Image& mask, QSize widget, const OverlayStyle& style,
                                std::optional<pattern_model::Bounds> window = std::nullopt);

// What an ROI's overlay depends on: its geometry, the style and the widget size.
struct OverlayKey {
  std::string shape;
  support::Value params;
  double rotation_deg = 0;
  std::optional<double> rotation_center_x;
  std::optional<double> rotation_center_y;
  OverlayStyle style;
  QSize widget;

  static OverlayKey of(const pattern_model::ROI& roi, const OverlayStyle& style, QSize widget);
  bool operator==(const OverlayKey& other) const;
};

class RoiOverlayCache {
 public:
  // The cached overlay of that ROI object for that key, or null.
  const MaskOverlay* find(const std::weak_ptr<pattern_model::ROI>& roi,
                          const OverlayKey& key) const;
  // Keeps the overlay, replacing the ROI's entry of the same style; returns the stored overlay.
  const MaskOverlay& store(const std::weak_ptr<pattern_model::ROI>& roi, OverlayKey key,
                           MaskOverlay overlay);
  // Forgets ROIs that no longer exist.
  void prune();
  void clear() { entries_.clear(); }
  std::size_t size() const;

 private:
  // A few styles per ROI: selected (its palette place can change), wireframe, background view.
  static constexpr std::size_t MAX_STYLES_PER_ROI = 4;
  std::map<std::weak_ptr<pattern_model::ROI>, std::vector<std::pair<OverlayKey, MaskOverlay>>,
           std::owner_less<>>
      entries_;
};

}  // namespace dlpc900::gui
