#pragma once
// The device page's card beside the test-pattern selector: a locally rendered, clearly labelled
// simulation of the selected internal test pattern (nothing of the mirror image comes back over
// USB) and a line telling whether the selection has reached the DMD and been read back.

#include <QFrame>
#include <QImage>
#include <QRect>
#include <QWidget>
#include <array>

#include "dlpc900/transport_commands.hpp"

class QLabel;

namespace dlpc900::gui {

// Letterboxes one image into an exact 16:9 area of the widget.
class PatternPreviewCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit PatternPreviewCanvas(QWidget* parent = nullptr);

  // Keeps its own copy: a later change of `image` does not reach the canvas.
  void set_preview_image(const QImage& image);
  QImage preview_image() const;
  QSize sizeHint() const override;

  // The 16:9 target inside a widget of `width` x `height`, inset by 8 px on each side.
  static QRect target_rect(int width, int height);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

class TestPatternPreviewWidget : public QFrame {
  Q_OBJECT

 public:
  using Rgb = std::array<int, 3>;

  explicit TestPatternPreviewWidget(QWidget* parent = nullptr);

  TestPattern pattern() const { return pattern_; }
  // Shows the simulation of `pattern`; the device status line stays as it was. ValueError for a
  // value outside TestPattern or colours the renderer refuses, before anything changes.
  void set_pattern(int pattern, const Rgb& foreground = {255, 255, 255},
                   const Rgb& background = {0, 0, 0});
  void set_pattern(TestPattern pattern, const Rgb& foreground = {255, 255, 255},
                   const Rgb& background = {0, 0, 0}) {
    set_pattern(static_cast<int>(pattern), foreground, background);
  }

  void mark_pending();
  void mark_applied();
  void mark_disconnected();

  PatternPreviewCanvas* canvas = nullptr;
  QLabel* title_label = nullptr;
  QLabel* badge_label = nullptr;
  QLabel* description_label = nullptr;
  QLabel* device_status_label = nullptr;

 private:
  TestPattern pattern_ = TestPattern::CHECKERBOARD;
};

}  // namespace dlpc900::gui
