// The device page's test-pattern card: the letterbox rectangle, what a paint shows, the texts
// set_pattern writes and leaves alone, and the canvas's own copy of its image.
#include "dlpc900/gui/test_pattern_preview_widget.hpp"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QPoint>

#include "dlpc900/errors.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::PatternPreviewCanvas;
using gui::TestPatternPreviewWidget;

// Each size loses 8 pixels per side, the larger 16:9 area that fits is rounded to whole pixels,
// and the result is centred. For 1000 x 300 that leaves 984 x 284; 284 * 16 / 9 = 504.9 gives
// width 505, and x = (1000 - 505) / 2 = 247.5 becomes 247.
TEST(PatternPreviewCanvas, TheTargetIsTheLargest16By9AreaInsideAn8PixelMarginCentredWithFloor) {
  struct Case {
    int width, height;
    QRect expected;
  };
  // The last cases pin the small sizes: a side never drops below 1, and the offset is floored, not
  // truncated. For 0 x 0 the offset is (0 - 1) / 2 = -0.5, which must become -1, where plain
  // integer division would give 0.
  const Case cases[] = {
      {640, 360, {14, 8, 612, 344}},   {656, 376, {8, 8, 640, 360}}, {400, 360, {8, 72, 384, 216}},
      {1000, 300, {247, 8, 505, 284}}, {16, 16, {7, 7, 1, 1}},       {0, 0, {-1, -1, 1, 1}},
      {17, 300, {8, 149, 1, 1}},       {25, 17, {11, 8, 2, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PatternPreviewCanvas::target_rect(c.width, c.height), c.expected)
        << c.width << " x " << c.height;
}

TEST(PatternPreviewCanvas, PaintsTheBlackTargetWithAGreyFrameAndNearestPixelsInside) {
  PatternPreviewCanvas canvas;
  canvas.resize(640, 360);  // the target is 612 x 344 at (14, 8)
  // The grab is indexed in device pixels, so these coordinates match widget coordinates at a
  // device pixel ratio of 1.
  QImage grabbed = canvas.grab().toImage();
  EXPECT_EQ(grabbed.pixelColor(14, 8), QColor(Qt::gray));
  // The frame lies inside the target: its last column is 14 + 612 - 1 = 625 and its last row 8 +
  // 344 - 1 = 351.
  EXPECT_EQ(grabbed.pixelColor(625, 351), QColor(Qt::gray));
  EXPECT_EQ(grabbed.pixelColor(100, 100), QColor(Qt::black));
  EXPECT_NE(grabbed.pixelColor(13, 100), QColor(Qt::gray));  // outside the target

  // A 2 x 1 image stretched without smoothing: two flat halves, no blended column.
  QImage image(2, 1, QImage::Format_RGB888);
  image.setPixelColor(0, 0, Qt::red);
  image.setPixelColor(1, 0, Qt::blue);
  canvas.set_preview_image(image);
  image.setPixelColor(0, 0, Qt::green);  // the canvas kept its own copy
  grabbed = canvas.grab().toImage();
  // Each source pixel covers 306 columns, so red ends at 14 + 306 - 1 = 319 and blue starts at
  // 320. Smoothing would mix the two here.
  EXPECT_EQ(grabbed.pixelColor(319, 100), QColor(Qt::red));
  EXPECT_EQ(grabbed.pixelColor(320, 100), QColor(Qt::blue));
  QImage copy = canvas.preview_image();
  copy.setPixelColor(1, 0, Qt::green);
  EXPECT_EQ(canvas.preview_image().pixelColor(1, 0), QColor(Qt::blue));
  EXPECT_EQ(canvas.sizeHint(), QSize(640, 360));
  EXPECT_EQ(canvas.objectName(), QStringLiteral("InternalTestPatternPreviewCanvas"));
}

TEST_F(GuiTest, TheCardStartsOnTheCheckerboardAndSetPatternLeavesTheStatusLineAlone) {
  TestPatternPreviewWidget card;
  EXPECT_EQ(card.pattern(), TestPattern::CHECKERBOARD);
  EXPECT_EQ(card.title_label->text(), QStringLiteral("CHECKERBOARD"));
  EXPECT_EQ(card.badge_label->text(), QStringLiteral("本地模拟预览 · 非 DMD 画面回读"));
  EXPECT_EQ(card.device_status_label->text(), QStringLiteral("设备状态：尚未下发到 DMD"));
  EXPECT_EQ(card.description_label->text(),
            QStringLiteral("棋盘格：前景色与背景色方块交替排列。 模拟条件：白色前景 / 黑色背景；"
                           "DLP6500 原生画幅 1920×1080。"));
  EXPECT_EQ(card.canvas->preview_image().size(), QSize(640, 360));
  EXPECT_EQ(card.canvas->preview_image().format(), QImage::Format_RGB888);

  card.set_pattern(TestPattern::RGB_RAMP);
  card.mark_pending();
  EXPECT_EQ(card.title_label->text(), QStringLiteral("RGB RAMP"));
  EXPECT_EQ(card.device_status_label->text(),
            QStringLiteral("设备状态：预览已切换为 RGB_RAMP，尚未下发到 DMD"));
  EXPECT_EQ(card.device_status_label->styleSheet(), QStringLiteral("color: #7f6000; border: none"));

  // The status keeps the pattern that was current at mark_applied, so previewing COLOR_BARS
  // afterwards must still leave RGB_RAMP as the confirmed one.
  card.mark_applied();
  card.set_pattern(TestPattern::COLOR_BARS);
  EXPECT_EQ(card.device_status_label->text(),
            QStringLiteral("设备回读：VIDEO · 内置测试图案发生器 · RGB_RAMP（已确认）"));
  EXPECT_EQ(card.device_status_label->styleSheet(), QStringLiteral("color: #14833b; border: none"));
  card.mark_disconnected();
  EXPECT_EQ(card.device_status_label->text(),
            QStringLiteral("设备状态：DMD 未连接；仍可检查本地模拟预览"));
  EXPECT_EQ(card.device_status_label->styleSheet(), QStringLiteral("color: #667085; border: none"));

  // A value outside the enumeration, or colours the renderer refuses, change nothing.
  const QImage before = card.canvas->preview_image();
  EXPECT_THROW(card.set_pattern(11), ValueError);
  // GRID itself is valid, so only the 256, one above the 8-bit maximum, can cause the throw.
  // Pattern, title and image must therefore change only after rendering has succeeded.
  EXPECT_THROW(card.set_pattern(TestPattern::GRID, {256, 0, 0}), ValueError);
  EXPECT_EQ(card.pattern(), TestPattern::COLOR_BARS);
  EXPECT_EQ(card.title_label->text(), QStringLiteral("COLOR BARS"));
  EXPECT_EQ(card.canvas->preview_image(), before);
  card.resize(660, 480);
  save_screenshot(card, "test_pattern_preview_card");
  // Around the 16:9 target the canvas paints nothing: the card's background shows there.
  const QPoint margin = card.canvas->mapTo(&card, QPoint(3, 3));
  // Canvas point (3, 3) lies within the 8-pixel margin at any canvas size, so the layout cannot
  // move the target over it.
  EXPECT_EQ(card.grab().toImage().pixelColor(margin), QColor(QStringLiteral("#f7faff")));
}

}  // namespace
}  // namespace dlpc900::testing
