/*
 * Draws a simulated test pattern on a card and words the status line beneath it.
 * TestPatternPreviewWidget renders the selected pattern in software, copies the pixels into a
 * QImage and hands that to PatternPreviewCanvas, which scales it into a centred 16:9 rectangle on
 * each paint. The status line is driven separately by the mark_ methods, two of which name the
 * pattern stored by the last set_pattern. A caller that changes the pattern therefore calls
 * set_pattern first and the matching mark_ method after it.
 */
#include "dlpc900/gui/test_pattern_preview_widget.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/test_pattern_preview.hpp"

namespace dlpc900::gui {

namespace {

// The selectors match by object name, so the names set in the constructor must stay the same as
// the ones here or the rule silently stops applying.
constexpr char CARD_STYLE[] =
    "QFrame#InternalTestPatternPreview { background: #f7faff; border: 1px solid #d6e2f0; "
    "border-radius: 8px; }"
    "QLabel#InternalTestPatternPreviewTitle { color: #16324f; font-weight: 600; border: none; }"
    "QLabel#InternalTestPatternPreviewBadge { color: #1f618d; background: #eaf3ff; border: none; "
    "border-radius: 8px; padding: 3px 8px; }"
    "QLabel#InternalTestPatternPreviewDescription { color: #425466; border: none; }"
    "QLabel#InternalTestPatternDeviceStatus { color: #7f6000; border: none; }";

// Ties go to the even neighbour: a target 8 px wide gives 8 * 9 / 16 = 4.5, which becomes 4.
int round_even(double value) { return static_cast<int>(support::round_half_even_int(value)); }

}  // namespace

PatternPreviewCanvas::PatternPreviewCanvas(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("InternalTestPatternPreviewCanvas"));
  setMinimumSize(320, 180);
  // The cap also bounds the picture: at height 360 the target is 612 x 344, however wide the
  // widget gets.
  setMaximumHeight(360);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void PatternPreviewCanvas::set_preview_image(const QImage& image) {
  // A deep copy, because a QImage may also wrap a buffer that its creator frees or reuses.
  image_ = image.copy();
  update();
}

QImage PatternPreviewCanvas::preview_image() const { return image_.copy(); }

QSize PatternPreviewCanvas::sizeHint() const { return {PREVIEW_SIZE.first, PREVIEW_SIZE.second}; }

QRect PatternPreviewCanvas::target_rect(int width, int height) {
  const int available_w = std::max(1, width - 16);
  const int available_h = std::max(1, height - 16);
  // Width comes from height, height from that width, then width once more from the final height,
  // so both sides agree after rounding and clamping. A 320 x 180 widget leaves 304 x 164: the
  // height allows 292 (291.6 rounded), which gives 164 high and 292 wide, placed at (14, 8). At
  // 320 x 360 the width is the limit, giving 304 x 171 at (8, 94).
  int target_w = std::min(available_w, round_even(available_h * 16.0 / 9.0));
  const int target_h = std::min(available_h, round_even(target_w * 9.0 / 16.0));
  target_w = std::min(available_w, round_even(target_h * 16.0 / 9.0));
  // Floor division matters once the widget is smaller than its target: width 0 still has a 1 px
  // target, and -1 / 2 gives -1 here where plain integer division gives 0.
  const auto left = support::floor_div(width - target_w, 2);
  const auto top = support::floor_div(height - target_h, 2);
  return {static_cast<int>(left), static_cast<int>(top), target_w, target_h};
}

void PatternPreviewCanvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Blended, not copied: the card's own background stays visible around the target.
  painter.fillRect(rect(), Qt::transparent);
  const QRect target = target_rect(width(), height());
  painter.fillRect(target, Qt::black);
  if (!image_.isNull()) {
    // Without smoothing, scaling keeps the pattern's edges hard instead of blending neighbouring
    // pixels into greys.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, image_);
  }
  painter.setPen(QPen(Qt::gray, 1));
  painter.setBrush(Qt::NoBrush);
  // With a 1 px pen drawRect reaches one pixel past the rectangle's right and bottom, so the
  // outline is shrunk to stay on the target.
  painter.drawRect(target.adjusted(0, 0, -1, -1));
}

TestPatternPreviewWidget::TestPatternPreviewWidget(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("InternalTestPatternPreview"));
  setStyleSheet(QString::fromUtf8(CARD_STYLE));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  layout->setSpacing(6);

  // Created without a parent; addLayout below hands it to the card's layout, which then owns it.
  auto* top = new QHBoxLayout();
  title_label = new QLabel(QStringLiteral("CHECKERBOARD"), this);
  title_label->setObjectName(QStringLiteral("InternalTestPatternPreviewTitle"));
  badge_label = new QLabel(QStringLiteral("本地模拟预览 · 非 DMD 画面回读"), this);
  badge_label->setObjectName(QStringLiteral("InternalTestPatternPreviewBadge"));
  top->addWidget(title_label);
  top->addStretch(1);
  top->addWidget(badge_label);
  layout->addLayout(top);

  canvas = new PatternPreviewCanvas(this);
  layout->addWidget(canvas);

  description_label = new QLabel(this);
  description_label->setObjectName(QStringLiteral("InternalTestPatternPreviewDescription"));
  description_label->setWordWrap(true);
  layout->addWidget(description_label);

  device_status_label = new QLabel(QStringLiteral("设备状态：尚未下发到 DMD"), this);
  device_status_label->setObjectName(QStringLiteral("InternalTestPatternDeviceStatus"));
  device_status_label->setWordWrap(true);
  layout->addWidget(device_status_label);

  // Must come last, since it writes to the canvas, title and description created above.
  set_pattern(TestPattern::CHECKERBOARD);
}

void TestPatternPreviewWidget::set_pattern(int value, const Rgb& foreground,
                                           const Rgb& background) {
  // Conversion and rendering run before any member is assigned, so a value refused by either
  // leaves the previous preview in place.
  const TestPattern pattern = to_test_pattern(value);
  const support::Image rendered =
      render_test_pattern_preview(pattern, {.size = PREVIEW_SIZE,
                                            .foreground = {foreground.begin(), foreground.end()},
                                            .background = {background.begin(), background.end()}});
  QImage image(rendered.width(), rendered.height(), QImage::Format_RGB888);
  const std::size_t row_bytes = static_cast<std::size_t>(rendered.width()) * 3;
  // Copied row by row because QImage pads each scan line to a multiple of 4 bytes: 10 pixels take
  // 30 bytes of data but 32 in the image.
  for (int y = 0; y < rendered.height(); ++y)
    std::memcpy(image.scanLine(y), rendered.row(y), row_bytes);

  pattern_ = pattern;
  canvas->set_preview_image(image);
  title_label->setText(
      QString::fromLatin1(enum_name(pattern)).replace(QLatin1Char('_'), QLatin1Char(' ')));
  description_label->setText(QString::fromUtf8(TEST_PATTERN_DESCRIPTIONS().at(pattern)) +
                             QStringLiteral(" 模拟条件：白色前景 / 黑色背景；DLP6500 原生画幅 "
                                            "1920×1080。"));
}

void TestPatternPreviewWidget::mark_pending() {
  device_status_label->setText(QStringLiteral("设备状态：预览已切换为 ") +
                               QString::fromLatin1(enum_name(pattern_)) +
                               QStringLiteral("，尚未下发到 DMD"));
  device_status_label->setStyleSheet(QStringLiteral("color: #7f6000; border: none"));
}

// Asks the device nothing: the caller must already have the readback. The name is taken from
// pattern_ at this moment, so a set_pattern in between would make the line confirm the newer
// selection.
void TestPatternPreviewWidget::mark_applied() {
  device_status_label->setText(QStringLiteral("设备回读：VIDEO · 内置测试图案发生器 · ") +
                               QString::fromLatin1(enum_name(pattern_)) +
                               QStringLiteral("（已确认）"));
  // A label's own style sheet wins over the card's, and each mark_ call replaces the one before.
  device_status_label->setStyleSheet(QStringLiteral("color: #14833b; border: none"));
}

void TestPatternPreviewWidget::mark_disconnected() {
  device_status_label->setText(QStringLiteral("设备状态：DMD 未连接；仍可检查本地模拟预览"));
  device_status_label->setStyleSheet(QStringLiteral("color: #667085; border: none"));
}

}  // namespace dlpc900::gui
