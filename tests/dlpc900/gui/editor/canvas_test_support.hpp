#pragma once
// What the design-canvas tests share: ROI builders, a canvas on a fresh pattern, pointer input in
// widget or DMD coordinates (QTest, plus moves that carry keyboard modifiers, which QTest cannot
// send), signal recorders and frame comparisons.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QList>
#include <QMouseEvent>
#include <QtTest/QTest>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/gui/editor/pattern_canvas.hpp"
#include "dlpc900/image.hpp"
#include "dlpc900/pattern_model/pattern.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/support/value.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

namespace pm = pattern_model;
using gui::PatternCanvas;
using pm::Pattern;
using pm::PatternPtr;
using pm::ROI;
using pm::ROIPtr;
using support::Image;
using support::List;
using support::Map;

inline ROIPtr circle(int cx, int cy, int r, std::string name = "") {
  auto roi = std::make_shared<ROI>("circle", Map{{"cx", cx}, {"cy", cy}, {"radius", r}});
  roi->name = std::move(name);
  return roi;
}
inline ROIPtr rect(int x, int y, int w, int h, std::string name = "") {
  auto roi = std::make_shared<ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  roi->name = std::move(name);
  return roi;
}
inline ROIPtr polygon(const std::vector<std::pair<int, int>>& vertices, std::string name = "") {
  List list;
  for (const auto& [x, y] : vertices) list.push_back(List{x, y});
  auto roi = std::make_shared<ROI>("polygon", Map{{"vertices", list}});
  roi->name = std::move(name);
  return roi;
}
// A stroke ROI as the stroke tools make it.
inline ROIPtr stroke(const std::vector<std::pair<int, int>>& points, int width,
                     const std::string& kind, std::string name = "") {
  std::vector<pm::PointF> centreline;
  for (const auto& [x, y] : points) centreline.push_back({double(x), double(y)});
  auto roi = std::make_shared<ROI>("mask", pm::_stroke_roi_params(centreline, width, kind));
  roi->name = std::move(name);
  return roi;
}

// A canvas editing a fresh pattern of `rois`.
struct CanvasFixture {
  explicit CanvasFixture(std::vector<ROIPtr> rois = {}, int zoom = 100)
      : pattern(std::make_shared<Pattern>("Pattern 1", std::move(rois))) {
    canvas.set_active_pattern(pattern);
    canvas.set_zoom_percent(zoom);
  }
  PatternPtr pattern;
  PatternCanvas canvas;
};

// A canvas whose pattern projects one 400 x 300 photo at (100, 100), unrotated.
struct ImageFixture : CanvasFixture {
  explicit ImageFixture(int zoom = 100) : CanvasFixture({}, zoom) {
    Image photo(400, 300, support::ImageMode::L);
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 400; ++x) photo.row(y)[x] = std::uint8_t((x * 3 + y) & 255);
    path = (dir / "photo.png").string();
    support::write_image(photo, path, "PNG");
    pm::ProjectedImageLayer layer;
    layer.path = path;
    layer.x = 100;
    layer.y = 100;
    layer.width = 400;
    layer.height = 300;
    layer.transform_mode = "custom";
    pattern->add_image_layer(layer);
    canvas.refresh_pattern();
  }
  TempDir dir;
  std::string path;
};

// ---- Pointer input ----

// The widget point that maps exactly to a DMD pixel (at 240 % every pixel has one).
inline QPoint widget_at(const PatternCanvas& canvas, int x, int y) {
  return canvas._dmd_to_widget(x, y);
}

inline void send_mouse(PatternCanvas& canvas, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                       Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = {}) {
  QMouseEvent event(type, QPointF(pos), QPointF(canvas.mapToGlobal(pos)), button, buttons,
                    modifiers);
  QApplication::sendEvent(&canvas, &event);
}
// A pointer move with the left button held and these modifiers.
inline void drag_to(PatternCanvas& canvas, QPoint pos, Qt::KeyboardModifiers modifiers = {}) {
  send_mouse(canvas, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton, modifiers);
}
// A pointer move without a button (hover).
inline void hover(PatternCanvas& canvas, QPoint pos) {
  send_mouse(canvas, QEvent::MouseMove, pos, Qt::NoButton, Qt::NoButton);
}
// Press at `from`, move through `path`, release at the last point (QTest events).
inline void drag_path(PatternCanvas& canvas, QPoint from, const std::vector<QPoint>& path,
                      Qt::KeyboardModifiers release_modifiers = {}) {
  QTest::mousePress(&canvas, Qt::LeftButton, {}, from);
  for (const QPoint& p : path) QTest::mouseMove(&canvas, p);
  QTest::mouseRelease(&canvas, Qt::LeftButton, release_modifiers,
                      path.empty() ? from : path.back());
}
inline void dmd_drag(PatternCanvas& canvas, std::pair<int, int> from, std::pair<int, int> to) {
  drag_path(canvas, widget_at(canvas, from.first, from.second),
            {widget_at(canvas, to.first, to.second)});
}
inline void dmd_click(PatternCanvas& canvas, int x, int y, Qt::KeyboardModifiers modifiers = {}) {
  QTest::mouseClick(&canvas, Qt::LeftButton, modifiers, widget_at(canvas, x, y));
}

// ---- Signals ----

// Counts each canvas signal and keeps the last payloads; disconnects when it goes.
struct SignalLog {
  explicit SignalLog(PatternCanvas& canvas) {
    connections_ << QObject::connect(&canvas, &PatternCanvas::roi_added, [this](const ROIPtr& r) {
      added.push_back(r);
      order.push_back("roi_added");
    });
    connections_ << QObject::connect(&canvas, &PatternCanvas::roi_changed,
                                     [this] { order.push_back("roi_changed"); });
    connections_ << QObject::connect(&canvas, &PatternCanvas::selection_changed,
                                     [this](std::optional<int> i) {
                                       selection.push_back(i);
                                       order.push_back("selection_changed");
                                     });
    connections_ << QObject::connect(&canvas, &PatternCanvas::multi_selection_changed,
                                     [this](const std::vector<int>& v) {
                                       multi.push_back(v);
                                       order.push_back("multi_selection_changed");
                                     });
    connections_ << QObject::connect(&canvas, &PatternCanvas::source_transform_changed,
                                     [this] { order.push_back("source_transform_changed"); });
    connections_ << QObject::connect(&canvas, &PatternCanvas::history_changed,
                                     [this] { order.push_back("history_changed"); });
    connections_ << QObject::connect(&canvas, &PatternCanvas::polygon_draft_changed, [this](int n) {
      drafts.push_back(n);
      order.push_back("polygon_draft_changed");
    });
    connections_ << QObject::connect(&canvas, &PatternCanvas::polygon_vertex_selection_changed,
                                     [this](std::optional<int> v) {
                                       vertices.push_back(v);
                                       order.push_back("polygon_vertex_selection_changed");
                                     });
    connections_ << QObject::connect(&canvas, &PatternCanvas::cursor_position_changed,
                                     [this](std::optional<QPoint> p) { cursor.push_back(p); });
    connections_ << QObject::connect(&canvas, &PatternCanvas::freehand_finish_requested,
                                     [this] { order.push_back("freehand_finish_requested"); });
    connections_ << QObject::connect(&canvas, &PatternCanvas::drawing_finish_requested,
                                     [this] { order.push_back("drawing_finish_requested"); });
    connections_ << QObject::connect(&canvas, &PatternCanvas::region_fill_status_changed,
                                     [this](const QString& m) { status.push_back(m); });
  }
  int count(const std::string& name) const {
    return int(std::count(order.begin(), order.end(), name));
  }
  ~SignalLog() {
    for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
  }
  SignalLog(const SignalLog&) = delete;
  SignalLog& operator=(const SignalLog&) = delete;
  void clear() {
    order.clear();
    added.clear();
    selection.clear();
    multi.clear();
    drafts.clear();
    vertices.clear();
    cursor.clear();
    status.clear();
  }

  std::vector<std::string> order;
  std::vector<ROIPtr> added;
  std::vector<std::optional<int>> selection;
  std::vector<std::vector<int>> multi;
  std::vector<int> drafts;
  std::vector<std::optional<int>> vertices;
  std::vector<std::optional<QPoint>> cursor;
  std::vector<QString> status;

 private:
  QList<QMetaObject::Connection> connections_;
};

// ---- Frames ----

// The gray value of a DMD frame pixel ("1" or "L").
inline int frame_value(const Image& frame, int x, int y) { return frame.row(y)[x]; }

// The number of lit pixels of a mask or frame.
inline std::int64_t lit(const Image& mask) {
  return std::count_if(mask.data(), mask.data() + mask.size_bytes(),
                       [](std::uint8_t v) { return v != 0; });
}

// A frame as an opaque RGB32 Qt image, gray replicated.
inline QImage frame_as_rgb(const Image& frame) {
  QImage out(frame.width(), frame.height(), QImage::Format_RGB32);
  for (int y = 0; y < frame.height(); ++y)
    for (int x = 0; x < frame.width(); ++x) {
      const int g = frame.row(y)[x];
      out.setPixel(x, y, qRgb(g, g, g));
    }
  return out;
}

// The canvas as painted, in RGB32.
inline QImage grab_rgb(PatternCanvas& canvas) {
  return canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The ROI records of a pattern, in order (shape and every field), for identity checks of undo.
inline std::vector<Map> records(const Pattern& p) {
  std::vector<Map> out;
  for (const ROIPtr& roi : p.rois) {
    Map m = roi->snapshot_state();
    m.set("shape", roi->shape);
    out.push_back(m);
  }
  return out;
}

}  // namespace dlpc900::testing
