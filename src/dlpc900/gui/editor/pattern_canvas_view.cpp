// PatternCanvas: widget <-> DMD mapping, the cached rendering of the active pattern, the
// background reference image and the paint layers.
#include <QGuiApplication>
#include <QImageReader>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <algorithm>
#include <cmath>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/layer_render.hpp"
#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"

namespace dlpc900::gui {

namespace pm = pattern_model;
using pm::ROI;
using pm::ROIPtr;

namespace {

const support::Logger& log() { return support::get_logger("dlpc900.gui.editor.canvas"); }

// Selected ROIs by their place in the ascending selection; the wireframe by list position.
constexpr QRgb SELECTION_PALETTE[] = {0x00b7ff, 0x9b5cff, 0x00c896, 0xff8a00};
constexpr QRgb WIREFRAME_PALETTE[] = {0x00c2ff, 0xa970ff, 0x00d49a, 0xff9f1a, 0xff5c8a};
constexpr QRgb SELECTED_OUTLINE = 0xffd400;
constexpr QRgb DISABLED_FILL = 0x98a2b3, DISABLED_OUTLINE = 0xd0d5dd;
constexpr QRgb CLEARING_FILL = 0x000000, CLEARING_OUTLINE = 0xff3b30;
constexpr QRgb WIREFRAME_DISABLED = 0x7d8998, WIREFRAME_CLEARING = 0xff3b30;
constexpr QRgb WIREFRAME_BACKGROUND = 0x05070a;
constexpr QRgb REGION_PREVIEW_FILL = 0x39d96f, REGION_PREVIEW_OUTLINE = 0x7cff9e;
constexpr QRgb DRAFT_COLOUR = 0x39d96f;
constexpr QRgb SELECTION_FRAME = 0xffaa00, GROUP_FRAME = 0x00c2d7;
constexpr QRgb RENDER_ERROR_BACKGROUND = 0x222222, RENDER_ERROR_TEXT = 0xd0d5dd;
// Overlays and fills are computed this far beyond an ROI's bounding box, which covers the
// rounding of rotated masks.
constexpr int OVERLAY_WINDOW_MARGIN = 3;

// A frame of one byte per pixel (0..255 gray, or 0/255) as opaque RGB.
QImage frame_to_rgb32(const support::Image& frame) {
  QImage out(frame.width(), frame.height(), QImage::Format_RGB32);
  const int bpp = frame.bytes_per_pixel();
  for (int y = 0; y < frame.height(); ++y) {
    const std::uint8_t* src = frame.row(y);
    QRgb* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < frame.width(); ++x) {
      const std::uint32_t g = src[std::size_t(x) * std::size_t(bpp)];
      dst[x] = 0xff000000u | (g << 16) | (g << 8) | g;
    }
  }
  return out;
}

QPoint rounded_qpoint(const pm::PointF& p) {
  return {int(support::round_half_even_int(p.x)), int(support::round_half_even_int(p.y))};
}

QPen dashed_pen(QRgb colour) {
  QPen pen{QColor(colour), 2};
  pen.setStyle(Qt::DashLine);
  return pen;
}

}  // namespace

// ---- Mapping ----

pm::IntPoint PatternCanvas::_widget_to_dmd(QPointF point) const { return mapping().to_dmd(point); }

QPoint PatternCanvas::_dmd_to_widget(double x, double y) const { return mapping().to_widget(x, y); }

// ---- Inspection sets as the view uses them ----

bool PatternCanvas::roi_hidden(const ROIPtr& roi) const { return hidden_roi_ids_.contains(roi); }

bool PatternCanvas::roi_soloed(const ROIPtr& roi) const { return solo_roi_ids_.contains(roi); }

bool PatternCanvas::solo_in_force() const {
  if (solo_roi_ids_.empty()) return false;
  return std::any_of(active_->rois.begin(), active_->rois.end(),
                     [&](const ROIPtr& roi) { return roi_soloed(roi); });
}

std::vector<int> PatternCanvas::_inspection_roi_indexes() const {
  const bool solo = solo_in_force();
  std::vector<int> out;
  for (int i = 0; i < roi_count(); ++i)
    if (solo ? roi_soloed(roi_at(i)) : !roi_hidden(roi_at(i))) out.push_back(i);
  return out;
}

// ---- Rendering ----

pm::Pattern PatternCanvas::display_pattern() const {
  const bool solo = solo_in_force();
  pm::Pattern copy = *active_;
  std::vector<ROIPtr> kept;
  std::vector<std::int64_t> new_position(active_->rois.size(), -1);
  for (std::size_t i = 0; i < active_->rois.size(); ++i) {
    const ROIPtr& roi = active_->rois[i];
    if (solo ? !roi_soloed(roi) : roi_hidden(roi)) continue;
    new_position[i] = std::int64_t(kept.size());
    kept.push_back(copy.rois[i]);
    if (solo) kept.back()->enabled = true;
  }
  copy.rois = std::move(kept);
  if (solo) {
    copy.source_image_path.reset();
    copy.image_layers.clear();
    copy.source_pixel_paint_mask = nullptr;
    copy.source_pixel_erase_mask = nullptr;
  }
  // The view combines only what the output combines: a live Boolean survives the filter when
  // every operand is still shown, with its positions moved to the shorter list; otherwise the
  // operands that are shown are drawn plain.
  if (active_->has_live_boolean()) {
    std::vector<std::int64_t> positions;
    for (std::int64_t i : active_->live_boolean_roi_indexes)
      positions.push_back(new_position[std::size_t(i)]);
    const bool all_shown =
        std::all_of(positions.begin(), positions.end(), [](std::int64_t p) { return p >= 0; });
    if (all_shown) {
      copy.live_boolean_roi_indexes = positions;
      copy.live_boolean_primary_index =
          new_position[std::size_t(*active_->live_boolean_primary_index)];
    } else {
      copy.clear_live_boolean();
    }
  }
  return copy;
}

QPixmap PatternCanvas::_render_pixmap(bool fast_source) const {
  const bool filtered =
      solo_in_force() || std::any_of(active_->rois.begin(), active_->rois.end(),
                                     [&](const ROIPtr& roi) { return roi_hidden(roi); });
  const std::optional<std::string> resampling =
      fast_source ? std::optional<std::string>("nearest") : std::nullopt;
  const support::Image frame = filtered
                                   ? display_pattern().to_intensity_preview(
                                         intensity_config_, resampling, OutputOrientation::ORIGINAL)
                                   : active_->to_intensity_preview(intensity_config_, resampling,
                                                                   OutputOrientation::ORIGINAL);
  QImage rgb = frame_to_rgb32(frame);
  if (rgb.width() != width() || rgb.height() != height())
    rgb = rgb.scaled(width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return QPixmap::fromImage(std::move(rgb));
}

void PatternCanvas::_rebuild_pattern(bool fast_source) {
  // A design that cannot be rendered (a layer file gone missing) must not stop the operation
  // that changed it half-way: the view shows the failure until a render succeeds again. Exports
  // and uploads render themselves and still raise.
  try {
    cached_pixmap_ = _render_pixmap(fast_source);
    render_error_.clear();
    logged_render_error_.clear();
  } catch (const ValueError& e) {
    cached_pixmap_ = QPixmap();
    render_error_ = QString::fromUtf8(e.what());
  } catch (const OSError& e) {
    cached_pixmap_ = QPixmap();
    render_error_ = QString::fromUtf8(e.what());
  }
  if (!render_error_.isEmpty() && render_error_ != logged_render_error_) {
    log().warning("Pattern display could not be rendered: %s", render_error_.toStdString());
    logged_render_error_ = render_error_;
  }
  update();
}

void PatternCanvas::_load_bg_from_active() {
  bg_pixmap_.reset();
  const auto& path = active_->background_image_path;
  if (!path || path->empty()) return;
  QImageReader reader(QString::fromStdString(*path));
  // A reference picture is decoded only when its size is sane, so that a file declaring a huge
  // size cannot exhaust memory; like any unreadable picture it then shows as no background.
  const QSize size = reader.size();
  if (size.isValid() &&
      std::int64_t(size.width()) * size.height() > pm::MAX_PROJECTED_SOURCE_PIXELS)
    return;
  const QImage image = reader.read();
  if (image.isNull()) return;
  bg_pixmap_ = QPixmap::fromImage(
      image.scaled(width(), height(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// ---- Overlays ----

const MaskOverlay* PatternCanvas::roi_overlay(const ROI& roi, const std::weak_ptr<ROI>& identity,
                                              const OverlayStyle& style) {
  OverlayKey key = OverlayKey::of(roi, style, size());
  if (const MaskOverlay* hit = overlay_cache_.find(identity, key)) return hit;
  const pm::Bounds b = roi.bbox();
  const pm::Bounds window = {b[0] - OVERLAY_WINDOW_MARGIN, b[1] - OVERLAY_WINDOW_MARGIN,
                             b[2] + OVERLAY_WINDOW_MARGIN, b[3] + OVERLAY_WINDOW_MARGIN};
  MaskOverlay overlay;
  try {
    pm::paint_roi_coverage(coverage_scratch_, roi, 255);
    overlay = render_mask_overlay(coverage_scratch_, size(), style, window);
    pm::paint_roi_coverage(coverage_scratch_, roi, 0);
  } catch (...) {
    coverage_scratch_.fill(0);
    throw;
  }
  return &overlay_cache_.store(identity, std::move(key), std::move(overlay));
}

void PatternCanvas::draw_roi_overlay(QPainter& painter, const ROIPtr& roi,
                                     const OverlayStyle& style, const QRect& visible) {
  try {
    const pm::Bounds b = roi->bbox();
    const QRect reach =
        overlay_widget_window({b[0] - OVERLAY_WINDOW_MARGIN, b[1] - OVERLAY_WINDOW_MARGIN,
                               b[2] + OVERLAY_WINDOW_MARGIN, b[3] + OVERLAY_WINDOW_MARGIN},
                              size());
    if (!reach.intersects(visible)) return;
    const MaskOverlay* overlay = roi_overlay(*roi, roi, style);
    if (overlay && !overlay->image.isNull()) painter.drawImage(overlay->offset, overlay->image);
  } catch (const Error&) {
    // An ROI the model cannot draw has already made the frame render fail, which the view shows.
  }
}

void PatternCanvas::_draw_native_mask_overlay(QPainter& painter, const support::Image& mask,
                                              QColor fill, int alpha, std::optional<QColor> outline,
                                              bool outline_only) {
  OverlayStyle style{fill.rgb() & 0xffffff, alpha, std::nullopt, outline_only};
  if (outline) style.outline = outline->rgb() & 0xffffff;
  const MaskOverlay overlay = render_mask_overlay(mask, size(), style);
  if (!overlay.image.isNull()) painter.drawImage(overlay.offset, overlay.image);
}

void PatternCanvas::_draw_selected_roi_overlays(QPainter& painter, const QRect& visible) {
  const bool solo = solo_in_force();
  int position = 0;
  for (int index : selected_indices_) {
    const int p = position++;
    if (!in_range(index)) continue;
    const ROIPtr& roi = roi_at(index);
    if (!solo && roi_hidden(roi)) continue;
    OverlayStyle style;
    if (!roi->enabled)
      style = {DISABLED_FILL, 55, DISABLED_OUTLINE, false};
    else if (!roi->on)
      style = {CLEARING_FILL, 205, CLEARING_OUTLINE, false};
    else
      style = {SELECTION_PALETTE[p % 4], 85, SELECTED_OUTLINE, false};
    draw_roi_overlay(painter, roi, style, visible);
  }
}

void PatternCanvas::_draw_wireframe_rois(QPainter& painter, const QRect& visible) {
  for (int index : _inspection_roi_indexes()) {
    const ROIPtr& roi = roi_at(index);
    const QRgb colour = !roi->enabled ? WIREFRAME_DISABLED
                        : !roi->on    ? WIREFRAME_CLEARING
                                      : WIREFRAME_PALETTE[index % 5];
    draw_roi_overlay(painter, roi, {colour, 235, std::nullopt, true}, visible);
  }
}

void PatternCanvas::_draw_rois_overlay(QPainter& painter, const QRect& visible) {
  const bool solo = solo_in_force();
  painter.save();
  painter.setPen(QPen(QColor(0, 255, 0, 200), 2));
  painter.setBrush(QColor(0, 255, 0, 80));
  for (int index : _inspection_roi_indexes()) {
    const ROIPtr& roi = roi_at(index);
    if (!roi->enabled && !solo) continue;
    if (roi->shape == "circle") {
      const auto& p = roi->param_map();
      const double cx = p.at("cx").as_double(), cy = p.at("cy").as_double();
      const double r = p.at("radius").as_double();
      const QPoint centre = _dmd_to_widget(cx, cy);
      const int radius = std::abs(_dmd_to_widget(cx + r, cy).x() - centre.x());
      painter.drawEllipse(centre, radius, radius);
    } else if (roi->shape == "rect" || roi->shape == "polygon") {
      QPolygon outline;
      for (const pm::PointF& v : roi->transformed_vertices()) {
        const QPoint q = rounded_qpoint(v);
        outline << _dmd_to_widget(q.x(), q.y());
      }
      painter.drawPolygon(outline);
    } else if (roi->shape == "mask") {
      draw_roi_overlay(painter, roi, {0x00ff00, 80, std::nullopt, false}, visible);
    }
  }
  painter.restore();
}

void PatternCanvas::_draw_selection_box(QPainter& painter, const ROI& roi, bool draw_handles) {
  painter.save();
  painter.setPen(dashed_pen(SELECTION_FRAME));
  painter.setBrush(Qt::NoBrush);
  if (roi.shape == "circle") {
    const pm::Bounds b = roi.bbox();
    const QRect frame = QRect(_dmd_to_widget(double(b[0]), double(b[1])),
                              _dmd_to_widget(double(b[2]), double(b[3])))
                            .normalized()
                            .adjusted(-4, -4, 4, 4);
    painter.drawRect(frame);
  } else {
    QPolygon outline;
    for (const pm::PointF& v : roi.transformed_vertices()) {
      const QPoint q = rounded_qpoint(v);
      outline << _dmd_to_widget(q.x(), q.y());
    }
    if (!outline.isEmpty()) painter.drawPolygon(outline);
  }
  painter.restore();
  if (draw_handles && !roi.locked) _draw_handles(painter, roi);
}

void PatternCanvas::_draw_group_selection_box(QPainter& painter) {
  const auto bbox = selected_group_bbox();
  if (!bbox) return;
  const pm::Bounds& b = *bbox;
  painter.save();
  painter.setPen(dashed_pen(GROUP_FRAME));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(
      QRect(_dmd_to_widget(double(b[0]), double(b[1])), _dmd_to_widget(double(b[2]), double(b[3])))
          .normalized());
  painter.restore();
}

void PatternCanvas::draw_drafts(QPainter& painter) {
  painter.save();
  painter.setBrush(Qt::NoBrush);
  const QPen draft_pen(QColor(DRAFT_COLOUR), 2);
  if (drag_.kind == DragKind::SHAPE && drag_.press && drag_.current) {
    painter.setPen(draft_pen);
    const QPointF a = *drag_.press, b = *drag_.current;
    if (tool_ == Tool::CIRCLE) {
      const int r = int(std::hypot(b.x() - a.x(), b.y() - a.y()));
      painter.drawEllipse(a, double(r), double(r));
    } else if (tool_ == Tool::RECT) {
      painter.drawRect(QRectF(a, b).normalized());
    }
  } else if (drag_.kind == DragKind::STROKE && !stroke_points_.empty()) {
    const int pen_width =
        std::max(1, int(support::round_half_even_int(double(stroke_width_) * width() / DMD_WIDTH)));
    QPen pen(QColor(DRAFT_COLOUR), pen_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    const pm::IntPoint start = stroke_points_.front();
    const QPoint start_w = _dmd_to_widget(double(start.x), double(start.y));
    if (tool_ == Tool::LINE) {
      pm::IntPoint end = start;
      if (drag_.current) end = _widget_to_dmd(*drag_.current);
      end = _resolved_line_endpoint(end, QGuiApplication::keyboardModifiers());
      painter.drawLine(start_w, _dmd_to_widget(double(end.x), double(end.y)));
    } else if (tool_ == Tool::POINT) {
      painter.drawPoint(start_w);
    } else {
      QPolygon line;
      for (const pm::IntPoint& p : stroke_points_) line << _dmd_to_widget(double(p.x), double(p.y));
      if (line.size() == 1)
        painter.drawPoint(line.front());
      else
        painter.drawPolyline(line);
    }
  } else if (tool_ == Tool::POLYGON && !poly_.empty()) {
    painter.setPen(draft_pen);
    QPolygon points;
    for (const pm::IntPoint& p : poly_) points << _dmd_to_widget(double(p.x), double(p.y));
    for (const QPoint& p : points) painter.drawEllipse(p, 3, 3);
    painter.drawPolyline(points);
    if (last_pointer_) painter.drawLine(QPointF(points.back()), *last_pointer_);
  }
  painter.restore();
}

void PatternCanvas::paint_render_error(QPainter& painter) {
  painter.fillRect(rect(), QColor(RENDER_ERROR_BACKGROUND));
  painter.setPen(QColor(RENDER_ERROR_TEXT));
  painter.drawText(rect().adjusted(16, 16, -16, -16), Qt::AlignCenter | Qt::TextWordWrap,
                   QStringLiteral("无法显示图案：") + render_error_);
}

void PatternCanvas::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRect visible = event->rect();
  const int w = width(), h = height();

  if (bg_pixmap_) {
    painter.setOpacity(bg_opacity_);
    painter.drawPixmap(int(support::floor_div(w - bg_pixmap_->width(), 2)),
                       int(support::floor_div(h - bg_pixmap_->height(), 2)), *bg_pixmap_);
    painter.setOpacity(1.0);
  }

  if (wireframe_mode_) {
    if (!bg_pixmap_) painter.fillRect(rect(), QColor(WIREFRAME_BACKGROUND));
    _draw_wireframe_rois(painter, visible);
  } else if (bg_pixmap_) {
    _draw_rois_overlay(painter, visible);
  } else if (!render_error_.isEmpty()) {
    paint_render_error(painter);
  } else {
    painter.drawPixmap(visible, cached_pixmap_, visible);
  }

  if (!selected_indices_.empty() && !wireframe_mode_ && !active_->has_live_boolean())
    _draw_selected_roi_overlays(painter, visible);

  if (region_preview_) {
    if (!region_preview_overlay_ || region_preview_overlay_size_ != size()) {
      region_preview_overlay_ = render_mask_overlay(
          *region_preview_, size(), {REGION_PREVIEW_FILL, 115, REGION_PREVIEW_OUTLINE, false});
      region_preview_overlay_size_ = size();
    }
    if (!region_preview_overlay_->image.isNull())
      painter.drawImage(region_preview_overlay_->offset, region_preview_overlay_->image);
  }

  draw_drafts(painter);

  if (!selected_indices_.empty()) {
    const bool solo = solo_in_force();
    const bool single = selected_indices_.size() == 1;
    for (int index : selected_indices_) {
      if (!in_range(index)) continue;
      const ROIPtr& roi = roi_at(index);
      if (!solo && roi_hidden(roi)) continue;
      _draw_selection_box(painter, *roi, single && selected_index_ == index);
    }
    if (!single) _draw_group_selection_box(painter);
  } else if (tool_ == Tool::SOURCE && active_->source_image_path) {
    _draw_source_selection(painter);
  }
}

}  // namespace dlpc900::gui
