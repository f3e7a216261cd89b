// The sequence filmstrip: duration texts, the active-strip mask, card reuse and selection, and
// activation by mouse and keyboard.
#include "dlpc900/gui/sequence_preview.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QWheelEvent>
#include <QtTest/QTest>

#include "dlpc900/gui/pages.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing::sequence_preview_test {
namespace {

using gui::SequenceFrameCard;
using gui::SequenceFramePreview;
using gui::SequencePreviewStrip;

// The 320 x 180 size has the 16:9 shape of the card's 192 x 108 picture, and its 180 rows are a
// sixth of the 1080 array rows, so the strip limits used below fall on whole image rows.
QImage uniform_thumbnail(int gray) {
  QImage image(320, 180, QImage::Format_RGB32);
  image.fill(QColor(gray, gray, gray));
  return image;
}

// The pattern index cycles through 0, 1 and 2 while the name counts from one: row 4 refers to
// index 1, "图案 2", and row 11 to index 2, "图案 3". The active strip and the inversion keep their
// defaults, so a test sets only what it is about.
SequenceFramePreview frame_for_row(int row, QImage image = {}) {
  SequenceFramePreview frame;
  frame.row = row;
  frame.pattern_index = row % 3;
  frame.pattern_name = QStringLiteral("图案 %1").arg(row % 3 + 1);
  frame.exposure_us = 50000;
  frame.dark_us = 1500;
  frame.image = std::move(image);
  return frame;
}

// All frames get the same image, and equal arguments give equal records. Two calls that differ
// only in count therefore differ only in how many frames there are.
std::vector<SequenceFramePreview> frames(int count, const QImage& image = {}) {
  std::vector<SequenceFramePreview> out;
  for (int row = 0; row < count; ++row) out.push_back(frame_for_row(row, image));
  return out;
}

// Every frame's card, in frame order.
std::vector<SequenceFrameCard*> cards_of(SequencePreviewStrip& strip) {
  // These are plain pointers. Once the strip has shrunk and its deferred deletes have run, those
  // of the dropped cards dangle.
  std::vector<SequenceFrameCard*> cards;
  for (int i = 0; i < strip.frame_count(); ++i) cards.push_back(strip.card(i));
  return cards;
}

// The gray value of the first pixel of each image row.
std::vector<int> column_profile(const QImage& image) {
  // Column 0 stands for the whole row because the thumbnails are uniform and the mask covers full
  // rows. A null image has height 0 and gives an empty list.
  std::vector<int> out;
  for (int y = 0; y < image.height(); ++y) out.push_back(qGray(image.pixel(0, y)));
  return out;
}

// The unit changes exactly at 1000 and at 1000000, and at most six significant digits are shown:
// 999999 stays "999.999 ms" instead of rounding up to a second, and 16777215 becomes "16.7772 s".
TEST(SequencePreviewFormat, DurationLabelsTakeTheLargestFittingUnit) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 μs"},
      {105, "105 μs"},
      {999, "999 μs"},
      {1000, "1 ms"},
      {1500, "1.5 ms"},
      {50000, "50 ms"},
      {999999, "999.999 ms"},
      {1000000, "1 s"},
      {16777215, "16.7772 s"},
  };
  for (const auto& [us, text] : cases)
    EXPECT_EQ(gui::_duration_label(us), QString::fromUtf8(text)) << us;
}

// Both limits are scaled by height / 1080 and the bottom one is exclusive. For height 180, first
// row 144 and count 360 that is 144 / 6 = 24 and 504 / 6 = 84. In the case of height 10, rounding
// halves up would turn 0.5 and 1.0 into 1 and 1, an empty strip.
TEST(SequencePreviewFormat, ActiveStripRowsScaleToTheImageWithHalvesToEven) {
  struct Case {
    int height, first, count, top, bottom;
  };
  const Case cases[] = {
      {180, 0, 1080, 0, 180},     // full array
      {180, 144, 360, 24, 84},    // start block 2, five blocks
      {180, 1008, 72, 168, 180},  // the last block alone
      {108, 72, 72, 7, 14},       // 7.2 and 14.4 round down
      {100, 54, 108, 5, 15},      // 5.0 exactly; 15.0 exactly
      {10, 54, 54, 0, 1},         // 0.5 -> 0 and 1.0 -> 1 (half to even)
      {30, 54, 54, 2, 3},         // 1.5 -> 2 and 3.0
  };
  for (const Case& c : cases) {
    const auto [top, bottom] = gui::_active_image_rows(c.height, c.first, c.count);
    EXPECT_EQ(top, c.top) << c.height << " " << c.first << " " << c.count;
    EXPECT_EQ(bottom, c.bottom) << c.height << " " << c.first << " " << c.count;
  }
}

TEST_F(GuiTest, FilmstripCardMasksOutsideTheActiveStripAfterInverting) {
  SequenceFrameCard card;
  SequenceFramePreview frame = frame_for_row(0, uniform_thumbnail(100));
  frame.active_first_row = 144;
  frame.active_row_count = 360;
  card.update_frame(frame);
  // Image rows 24 to 83 show the thumbnail; everything above and below must be black.
  std::vector<int> expected(180, 0);
  std::fill(expected.begin() + 24, expected.begin() + 84, 100);
  EXPECT_EQ(column_profile(card.display_image()), expected);

  frame.invert = true;
  card.update_frame(frame);
  // Inside the strip 100 becomes 255 - 100 = 155, while the rows outside stay 0. Masking first and
  // inverting afterwards would turn them white.
  std::fill(expected.begin() + 24, expected.begin() + 84, 155);
  EXPECT_EQ(column_profile(card.display_image()), expected);
  EXPECT_EQ(card.timing_label()->text(), QStringLiteral("曝光 50 ms · 暗场 1.5 ms · 反相"));

  // The full array leaves the thumbnail as it is; only inversion applies.
  frame.active_first_row = 0;
  frame.active_row_count = 1080;
  card.update_frame(frame);
  EXPECT_EQ(column_profile(card.display_image()), std::vector<int>(180, 155));
}

// Inversion and a narrow strip are set on purpose: with no image there is nothing to apply them
// to, so the display image stays null and the picture is only a placeholder.
TEST_F(GuiTest, FilmstripCardWithoutThumbnailWaitsOnBlack) {
  SequenceFrameCard card;
  SequenceFramePreview frame = frame_for_row(4);
  // An empty name is replaced by the text for an unnamed pattern, and row 4 is titled as frame 5.
  frame.pattern_name.clear();
  frame.invert = true;
  frame.active_first_row = 144;
  frame.active_row_count = 72;
  card.update_frame(frame);
  EXPECT_TRUE(card.display_image().isNull());
  EXPECT_EQ(card.title_label()->text(), QStringLiteral("帧 5 · 未命名图案"));
  const QImage picture = card.picture_widget()->picture();
  // The pixel reads below need this size, so a mismatch ends the test here.
  ASSERT_EQ(picture.size(), QSize(192, 108));
  // The frame asks for inversion, yet the placeholder background stays black.
  EXPECT_EQ(picture.pixel(2, 2), qRgb(0, 0, 0));
  // Some of the centre is the light text.
  bool text_drawn = false;
  // The exact glyph pixels depend on the font, so a box around the centre (96, 54) is searched
  // until one pixel lighter than 100 turns up.
  for (int x = 40; x < 152 && !text_drawn; ++x)
    for (int y = 44; y < 64 && !text_drawn; ++y) text_drawn = qGray(picture.pixel(x, y)) > 100;
  EXPECT_TRUE(text_drawn);
}

TEST_F(GuiTest, FilmstripCardTextsAndAccessibility) {
  SequenceFrameCard card;
  SequenceFramePreview frame = frame_for_row(11, uniform_thumbnail(255));
  // Seven digits bring out the difference between the two texts: the tooltip groups them as
  // 1,234,567, the accessible description leaves them as 1234567.
  frame.exposure_us = 1234567;
  frame.dark_us = 0;
  card.update_frame(frame);
  EXPECT_EQ(card.row(), 11);
  EXPECT_EQ(card.title_label()->text(), QStringLiteral("帧 12 · 图案 3"));
  EXPECT_EQ(card.toolTip(),
            QStringLiteral("序列帧 12\n引用图案 #3: 图案 3\n曝光 1,234,567 μs；暗时间 0 μs"));
  EXPECT_EQ(card.activator()->toolTip(), card.toolTip());
  EXPECT_EQ(card.activator()->accessibleName(), QStringLiteral("序列帧 12：图案 3"));
  EXPECT_EQ(card.activator()->accessibleDescription(),
            QStringLiteral("曝光 1234567 微秒，暗时间 0 微秒；单击、空格或回车可选中；当前未选中"));
  // Focus given to the card passes to its activator, the widget that the mouse and key events of
  // these tests go to.
  EXPECT_EQ(card.focusProxy(), card.activator());
  // Selection shows in two places that must change together: the "selected" property and the end
  // of the accessible description.
  card.set_selected(true);
  EXPECT_TRUE(card.property("selected").toBool());
  EXPECT_TRUE(card.activator()->accessibleDescription().endsWith(QStringLiteral("当前已选中")));
  // A 320 x 180 thumbnail fills the picture exactly.
  const QImage picture = card.picture_widget()->picture();
  // Both sides scale by 0.6, to 192 and 108, so opposite corners are white and no border is left.
  EXPECT_EQ(picture.pixel(0, 0), qRgb(255, 255, 255));
  EXPECT_EQ(picture.pixel(191, 107), qRgb(255, 255, 255));
}

TEST_F(GuiTest, FilmstripCardSkipsAnUnchangedRecordAndRedrawsAChangedOne) {
  SequenceFrameCard card;
  const auto* picture = card.picture_widget();
  const QImage thumbnail = uniform_thumbnail(80);
  card.update_frame(frame_for_row(0, thumbnail));
  // Reading the picture brings it up to date, so the render count taken next is a settled
  // baseline.
  EXPECT_EQ(qGray(picture->picture().pixel(5, 5)), 80);
  const int renders = picture->render_count();
  card.update_frame(frame_for_row(0, thumbnail));
  // Same pixels in a new image, or a new timing: the picture stays.
  card.update_frame(frame_for_row(0, uniform_thumbnail(80)));
  SequenceFramePreview longer = frame_for_row(0, uniform_thumbnail(80));
  longer.exposure_us = 70000;
  card.update_frame(longer);
  EXPECT_EQ(card.timing_label()->text(), QStringLiteral("曝光 70 ms · 暗场 1.5 ms"));
  EXPECT_EQ(qGray(picture->picture().pixel(5, 5)), 80);
  EXPECT_EQ(picture->render_count(), renders);
  // Many changes between two paints: one render.
  for (int gray = 81; gray < 90; ++gray)
    card.update_frame(frame_for_row(0, uniform_thumbnail(gray)));
  // The read has to come before the count is compared: the nine updates, 81 to 89, leave one
  // render pending, and this call carries it out with the last gray value.
  EXPECT_EQ(qGray(picture->picture().pixel(5, 5)), 89);
  EXPECT_EQ(picture->render_count(), renders + 1);
  EXPECT_EQ(qGray(card.display_image().pixel(0, 0)), 89);
}

// Goes from five frames to three, back to five and then to none. Surviving frames must keep their
// card objects, and the selected row must outlive the card that showed it.
TEST_F(GuiTest, FilmstripReusesCardsAndKeepsItsSelectionAcrossShrinking) {
  SequencePreviewStrip strip;
  strip.resize(900, 230);
  strip.show();
  EXPECT_TRUE(strip.empty_label()->isVisibleTo(&strip));
  strip.set_frames(frames(5, uniform_thumbnail(200)));
  EXPECT_FALSE(strip.empty_label()->isVisibleTo(&strip));
  ASSERT_EQ(strip.frame_count(), 5);
  const std::vector<SequenceFrameCard*> first_cards = cards_of(strip);
  strip.select_frame(4);
  EXPECT_TRUE(first_cards[4]->is_selected());

  // A QPointer turns null when its object is destroyed, so the checks below can tell a scheduled
  // deletion from a finished one without touching a dead card.
  QPointer<SequenceFrameCard> fourth = first_cards[3];
  QPointer<SequenceFrameCard> fifth = first_cards[4];
  strip.set_frames(frames(3, uniform_thumbnail(200)));
  ASSERT_EQ(strip.frame_count(), 3);
  EXPECT_EQ(cards_of(strip),
            std::vector<SequenceFrameCard*>(first_cards.begin(), first_cards.begin() + 3));
  for (SequenceFrameCard* card : cards_of(strip)) EXPECT_FALSE(card->is_selected());
  // Row 4 has no frame now, but the strip remembers it; no remaining card takes over the
  // highlight.
  EXPECT_EQ(strip.selected_row(), 4);
  // Deleted only once control returns to the event loop.
  EXPECT_TRUE(fourth && fifth);
  // No event loop runs in the test body, so the pending deferred deletes are delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(fourth || fifth);

  strip.set_frames(frames(5, uniform_thumbnail(200)));
  ASSERT_EQ(strip.frame_count(), 5);
  const std::vector<SequenceFrameCard*> grown = cards_of(strip);
  // The card for row 4 is a new object, highlighted from the remembered row without another call
  // to select_frame.
  EXPECT_TRUE(grown[4]->is_selected());
  EXPECT_EQ(std::count_if(grown.begin(), grown.end(),
                          [](SequenceFrameCard* card) { return card->is_selected(); }),
            1);

  strip.set_frames({});
  EXPECT_TRUE(strip.empty_label()->isVisibleTo(&strip));
}

// Shows the strip 700 pixels wide with `count` frames, laid out.
void show_narrow_strip(SequencePreviewStrip& strip, int count) {
  strip.resize(700, 230);
  strip.show();
  // A failure here returns only from this helper; the calling test carries on.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip, kHangTimeoutMs));
  strip.set_frames(frames(count));
  // The layout has to run before card positions mean anything to card_in_view.
  QApplication::processEvents();
}

// Whether the whole card of frame `index` lies within the strip's view.
bool card_in_view(SequencePreviewStrip& strip, int index) {
  // Mapping into the viewport takes the scroll position into account. Only the horizontal extent
  // is checked, and the frame must have a card, since the pointer is used unchecked.
  QWidget* viewport = strip.scroll_area()->viewport();
  const QPoint left = strip.card(index)->mapTo(viewport, QPoint(0, 0));
  return left.x() >= 0 && left.x() + gui::CARD_WIDTH <= viewport->width();
}

TEST_F(GuiTest, FilmstripScrollsTheSelectedCardIntoView) {
  SequencePreviewStrip strip;
  show_narrow_strip(strip, 20);
  auto* bar = strip.scroll_area()->horizontalScrollBar();
  EXPECT_EQ(bar->value(), 0);
  // With false as the second argument the frame is selected but the view stays put. The next call
  // names the same frame again and must still scroll, although the selection does not change.
  strip.select_frame(15, false);
  EXPECT_EQ(bar->value(), 0);
  strip.select_frame(15);
  EXPECT_GT(bar->value(), 0);
  EXPECT_TRUE(card_in_view(strip, 15));
}

TEST_F(GuiTest, FilmstripMakesCardsAroundItsViewAndTabStillGoesInFrameOrder) {
  SequencePreviewStrip strip;
  show_narrow_strip(strip, 400);
  // Counts the card objects that exist, in view or not, which is how the test sees that 400 frames
  // do not mean 400 cards.
  const auto made = [&strip] { return strip.findChildren<SequenceFrameCard*>().size(); };
  EXPECT_GT(made(), 0);
  EXPECT_LT(made(), 10);

  // Selecting the last frame jumps there: its card is made and shown in view.
  strip.select_frame(399);
  QApplication::processEvents();
  // The frames passed over by the jump must not leave cards behind.
  EXPECT_LT(made(), 20);
  EXPECT_TRUE(card_in_view(strip, 399));

  // From the first card, Tab walks the frames in order, each card made as the strip follows.
  strip.card(0)->activator()->setFocus();
  for (int i = 1; i < 40; ++i) {
    // The key goes to whichever widget has focus in this round, because each Tab moves it on. That
    // widget is an activator, and its parent is the card.
    QTest::keyClick(strip.focusWidget(), Qt::Key_Tab);
    auto* card = qobject_cast<SequenceFrameCard*>(strip.focusWidget()->parentWidget());
    ASSERT_NE(card, nullptr) << i;
    EXPECT_EQ(card->row(), i);
  }
  EXPECT_TRUE(card_in_view(strip, 39));
}

TEST_F(GuiTest, FilmstripCardsActivateByClickSpaceAndOneEnterPerPress) {
  SequencePreviewStrip strip;
  strip.resize(900, 230);
  strip.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&strip, kHangTimeoutMs));
  strip.set_frames(frames(3));
  QApplication::processEvents();
  QSignalSpy selected(&strip, &SequencePreviewStrip::frame_selected);
  SequenceFrameCard* card = strip.card(1);
  auto* activator = card->activator();
  // The activator covers the whole card, so a click on the title or the timing line counts as
  // well.
  EXPECT_EQ(activator->geometry(), card->rect());

  QTest::mouseClick(activator, Qt::LeftButton);
  ASSERT_EQ(selected.count(), 1);
  // takeFirst also removes the record, so the next step counts from zero.
  EXPECT_EQ(selected.takeFirst().at(0).toInt(), 1);

  // Pressed on the card, released outside: nothing.
  QTest::mousePress(activator, Qt::LeftButton, {}, activator->rect().center());
  QTest::mouseRelease(activator, Qt::LeftButton, {}, QPoint(-30, -30));
  EXPECT_EQ(selected.count(), 0);

  activator->setFocus();
  QTest::keyClick(activator, Qt::Key_Space);
  EXPECT_EQ(selected.count(), 1);
  selected.clear();

  // Holding Enter: one press, then auto-repeats, then the release.
  QTest::keyPress(activator, Qt::Key_Return);
  for (int i = 0; i < 5; ++i) {
    // The event is built by hand to set its last argument, the auto-repeat flag. The five repeats
    // must add no selection to the one made by the first press.
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(activator, &repeat);
  }
  QTest::keyRelease(activator, Qt::Key_Return);
  EXPECT_EQ(selected.count(), 1);
  // The keypad's Enter is a different key code from Return and must work too. The total of two is
  // one for the held Return and one for this key.
  QTest::keyClick(activator, Qt::Key_Enter);
  EXPECT_EQ(selected.count(), 2);
  EXPECT_EQ(selected.at(1).at(0).toInt(), 1);
}

// The filmstrip of the shown window at its opening size and at full HD: every card lies wholly in
// the strip's view, its title and timing line wholly in the card (long names and the longest
// timing line included); the wheel and a click never move the cards up or down.
TEST_F(GuiTest, FilmstripCardsShowWholeInTheWindowAndNeverMoveVertically) {
  for (const QSize size : {QSize(1320, 900), QSize(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    auto window = make_window();
    window->editor->replace_patterns(
        {std::make_shared<pattern_model::Pattern>("设计 1"),
         std::make_shared<pattern_model::Pattern>(
             "一个很长很长的图案名称，比卡片宽得多，也比标题栏宽得多")});
    std::vector<PatternLUTEntry> rows;
    // Every third row has the longest times, "16.7772 s" and "999.999 ms", and odd rows add the
    // inversion mark and the long pattern name. Index 3 is the first row to combine them all.
    for (int i = 0; i < 40; ++i)
      rows.emplace_back(PatternLUTEntryFields{.pattern_index = i % 2,
                                              .exposure_us = i % 3 == 0 ? 16777215 : 20010 + i,
                                              .dark_time_us = i % 3 == 0 ? 999999 : 1092,
                                              .invert_pattern = i % 2 == 1});
    window->sequence->set_entries(rows);
    window->resize(size);
    window->show();
    window->tabs->setCurrentWidget(window->sequence);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
    QApplication::processEvents();

    SequencePreviewStrip& strip = *window->sequence->preview_strip;
    QWidget* viewport = strip.scroll_area()->viewport();
    QScrollBar* vertical = strip.scroll_area()->verticalScrollBar();
    ASSERT_TRUE(strip.isVisible());
    const auto top_of = [&](SequenceFrameCard* card) {
      return card->mapTo(viewport, QPoint(0, 0)).y();
    };
    // Cards cut off at the left or right edge count too. The order is that of findChildren, which
    // is not sorted by frame number.
    const auto cards_in_view = [&] {
      std::vector<SequenceFrameCard*> shown;
      for (SequenceFrameCard* card : strip.findChildren<SequenceFrameCard*>()) {
        const QRect box(card->mapTo(viewport, QPoint(0, 0)), card->size());
        if (card->isVisible() && box.intersects(viewport->rect())) shown.push_back(card);
      }
      return shown;
    };
    const auto expect_whole = [&](const char* when) {
      SCOPED_TRACE(when);
      // A maximum of 0 means there is nothing to scroll vertically: the cards fit the height of
      // the view.
      EXPECT_EQ(vertical->maximum(), 0);
      EXPECT_TRUE(strip.contentsRect().contains(strip.scroll_area()->geometry()));
      const std::vector<SequenceFrameCard*> shown = cards_in_view();
      // This assertion leaves only the lambda. The code after it takes the front, second and last
      // card of such a list, so the view must not be nearly empty.
      ASSERT_GE(shown.size(), 4u);
      for (SequenceFrameCard* card : shown) {
        SCOPED_TRACE("card of row " + std::to_string(card->row() + 1));
        const QRect box(card->mapTo(viewport, QPoint(0, 0)), card->size());
        EXPECT_GE(box.top(), 0);
        // QRect::bottom() is top + height - 1, so the last allowed value is one less than the
        // viewport height.
        EXPECT_LE(box.bottom(), viewport->height() - 1);
        for (QWidget* part : {static_cast<QWidget*>(card->title_label()),
                              static_cast<QWidget*>(card->picture_widget()),
                              static_cast<QWidget*>(card->timing_label())}) {
          EXPECT_TRUE(card->contentsRect().contains(part->geometry()))
              << part->objectName().toStdString();
        }
        for (QLabel* label : {card->title_label(), card->timing_label()}) {
          // The text is laid out with the label's own alignment flags and font. If it needs more
          // room than the label offers, the resulting rectangle sticks out and the check below
          // fails.
          const QRect text = label->fontMetrics().boundingRect(
              label->contentsRect(), int(label->alignment()), label->text());
          EXPECT_TRUE(label->contentsRect().contains(text))
              << label->text().toStdString() << " needs " << text.width() << "x" << text.height()
              << " in " << label->contentsRect().width() << "x" << label->contentsRect().height();
        }
      }
    };
    expect_whole("as shown");
    const std::vector<SequenceFrameCard*> shown = cards_in_view();
    const int top = top_of(shown.front());

    // A turn of the wheel over a card, down and up.
    for (const int delta : {-120, 120, -360}) {
      QWidget* under = shown[1]->activator();
      const QPoint at = under->rect().center();
      // The angle delta is purely vertical, the kind of turn that would move the cards up or down
      // if the strip let it through.
      QWheelEvent wheel(at, under->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(under, &wheel);
      QApplication::processEvents();
      EXPECT_EQ(vertical->value(), 0);
      // The wheel may bring other cards into view, so the list is fetched again, and each card is
      // held to the top edge measured before the first turn.
      for (SequenceFrameCard* card : cards_in_view()) EXPECT_EQ(top_of(card), top);
    }

    // A click on the last card in view selects its row and may bring it in sideways only.
    SequenceFrameCard* last = cards_in_view().back();
    QTest::mouseClick(last->activator(), Qt::LeftButton);
    QApplication::processEvents();
    // The click travels from the card through the page to the table, whose current row must
    // follow.
    EXPECT_EQ(window->sequence->table->currentRow(), last->row());
    EXPECT_EQ(vertical->value(), 0);
    for (SequenceFrameCard* card : cards_in_view()) EXPECT_EQ(top_of(card), top);
    expect_whole("after a click");
    save_screenshot(*window, "sequence_filmstrip_" + std::to_string(size.width()) + "x" +
                                 std::to_string(size.height()));
  }
}

}  // namespace
}  // namespace dlpc900::testing::sequence_preview_test
