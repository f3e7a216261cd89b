// The glue between the pattern editor and the sequence page through the real window: coalesced
// filmstrip thumbnails, strategy changes, scan rows and the reload mark of resident content.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QTest>

#include "device_window.hpp"
#include "dlpc900/gui/pages.hpp"
#include "dlpc900/gui/sequence_preview.hpp"
#include "dlpc900/support/image.hpp"
#include "dlpc900/workflow_outcomes.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing::sequence_glue_test {
namespace {

using gui::PromptKind;

// Builds a disc ROI in full-frame pixels and returns it by value, so a caller may pass it straight
// to the editor or wrap a copy in a shared pointer for a pattern's ROI list.
pattern_model::ROI circle(std::int64_t cx, std::int64_t cy, std::int64_t radius) {
  return pattern_model::ROI("circle", support::Map{{"cx", cx}, {"cy", cy}, {"radius", radius}});
}

// One row for each index, in the given order with repeats kept. The 50,000 µs exposure lies well
// above the 840 µs that eight PWM slots of 105 µs need, so these rows stay playable when a test
// changes the strategy.
std::vector<PatternLUTEntry> rows_for(const std::vector<std::int64_t>& indexes) {
  std::vector<PatternLUTEntry> rows;
  for (const std::int64_t index : indexes)
    rows.emplace_back(PatternLUTEntryFields{.pattern_index = index, .exposure_us = 50000});
  return rows;
}

// Cache keys of the page's thumbnails: a new key means a new rendering.
std::map<int, qint64> thumbnail_keys(const gui::LUTSequenceEditor& page) {
  std::map<int, qint64> keys;
  // QImage gives copies of the same pixel data the same cache key, and a newly made image a new
  // one. Comparing keys therefore tells a kept thumbnail from a repainted one even when both look
  // alike.
  for (const auto& [index, image] : page.pattern_preview_images()) keys[index] = image.cacheKey();
  return keys;
}

// The window shown at its opening size on the sequence page, laid out.
void show_sequence_page(gui::MainWindow& window) {
  window.resize(1320, 900);
  window.show();
  window.tabs->setCurrentWidget(window.sequence);
  // Several passes, because handling one layout event can post further ones, and which cards are
  // in view depends on the final geometry.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// The page's own way from a pattern's full frame to its thumbnail.
QImage expected_thumbnail(const pattern_model::Pattern& pattern,
                          const IntensityOutputConfig& strategy) {
  // The tests compare with exact QImage equality, which takes in format as well as pixels. The
  // RGB32 conversion, the 320 x 180 size and the unsmoothed scaling therefore have to match what
  // the page holds.
  return support::to_qimage(
             pattern.to_intensity_preview(strategy, std::nullopt, OutputOrientation::ORIGINAL))
      .convertToFormat(QImage::Format_RGB32)
      .scaled(320, 180, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

using SequenceGlueTest = DeviceWindowTest;

// Twenty edits run without returning to the event loop, so the preview timer cannot fire between
// them. The project is marked dirty at once, while rendering waits for the timer's single pass.
TEST_F(SequenceGlueTest, ABurstOfEditorEditsRendersTheThumbnailsOnce) {
  gui::MainWindow& window = open_window();
  window.sequence->set_entries(rows_for({0, 0}));
  QSignalSpy passes(window._sequence_preview_timer, &QTimer::timeout);
  for (int i = 0; i < 20; ++i)
    window.editor->add_roi_to_active_pattern(circle(100 + 80 * i, 540, 30));
  EXPECT_TRUE(window._project_dirty);
  ASSERT_TRUE(window._sequence_preview_timer->isActive());
  // The wait returns at the first timeout. A count of one then shows that no pass ran during the
  // burst, and the idle timer shows that the pass did not arm another.
  ASSERT_TRUE(passes.wait(kHangTimeoutMs));
  EXPECT_EQ(passes.size(), 1);
  EXPECT_FALSE(window._sequence_preview_timer->isActive());

  // The thumbnail shows the last edit, in the design orientation even under the default
  // rotate-180 compensation.
  const QImage thumbnail = window.sequence->pattern_preview_images().at(0);
  const auto lit = [&](int x, int y) {
    // Maps a point of the 1920 x 1080 frame to the thumbnail. With a 320 x 180 image, (1620, 540)
    // is read at pixel (270, 90).
    return qGray(thumbnail.pixel(x * thumbnail.width() / 1920, y * thumbnail.height() / 1080)) > 0;
  };
  // The last of the twenty discs is centred at x = 100 + 80 * 19 = 1620, so a thumbnail rendered
  // from an earlier state of the burst would be dark here.
  EXPECT_TRUE(lit(100 + 80 * 19, 540));
  // This point also settles the orientation. In a frame turned by 180 degrees it would show the
  // design near x = 1819, beyond the last disc, which ends at 1650.
  EXPECT_TRUE(lit(100, 540));
  EXPECT_FALSE(lit(100, 100));
  window.tabs->setCurrentWidget(window.sequence);
  save_screenshot(window, "sequence_glue_filmstrip");
}

TEST_F(SequenceGlueTest, OnlyAStrategyChangeRendersEveryReferencedPatternAgain) {
  gui::MainWindow& window = open_window();
  window.editor->add_pattern(std::make_shared<pattern_model::Pattern>("Second"));
  window.editor->add_pattern(std::make_shared<pattern_model::Pattern>("Third"));
  window.sequence->set_entries(rows_for({0, 1}));
  // The editor already holds a pattern at index 0, so the two added ones take indexes 1 and 2.
  // Rows 0 and 1 reference two of the three, hence two thumbnails.
  const auto first = thumbnail_keys(*window.sequence);
  ASSERT_EQ(first.size(), 2u);

  // A plain edit renders only what is missing.
  window.sequence->set_entries(rows_for({0, 1, 2}));
  auto second = thumbnail_keys(*window.sequence);
  ASSERT_EQ(second.size(), 3u);
  // Equal keys mean that the images for patterns 0 and 1 were carried over when the row for
  // pattern 2 arrived.
  EXPECT_EQ(second[0], first.at(0));
  EXPECT_EQ(second[1], first.at(1));

  IntensityOutputConfig halftone;
  halftone.mode = IntensityOutputMode::SPATIAL_HALFTONE;
  window.sequence->set_intensity_config(halftone);
  const auto third = thumbnail_keys(*window.sequence);
  ASSERT_EQ(third.size(), 3u);
  // The added patterns are given no shapes, so their pixels might be equal under both strategies.
  // A changed key shows the new rendering regardless of what it looks like.
  for (const auto& [index, key] : third) EXPECT_NE(key, second[index]) << index;
  // The strategy set on the page has to reach both the editor and the window's own copy; otherwise
  // the two pages would preview the same pattern differently.
  EXPECT_EQ(window.editor->intensity_output_config(), halftone);
  EXPECT_EQ(window._sequence_preview_intensity_config, halftone);
}

TEST_F(SequenceGlueTest, AWholeSequencePouredInReachesTheWindowAsItEndsUp) {
  gui::MainWindow& window = open_window();
  window.editor->add_pattern(std::make_shared<pattern_model::Pattern>("Second"));
  window.editor->add_pattern(std::make_shared<pattern_model::Pattern>("Third"));
  // Cleared after the patterns are added, so that the dirty flag checked below does not stem from
  // those edits.
  window._set_project_dirty(false);
  show_sequence_page(window);
  // Pattern 2 appears twice: the plan counts rows and gets four frames, while thumbnails are kept
  // by pattern and come to three.
  window.sequence->set_entries(rows_for({2, 0, 2, 1}));
  EXPECT_TRUE(window._project_dirty);
  EXPECT_EQ(window.integrations->sequence_plan().frames.size(), 4u);
  EXPECT_EQ(thumbnail_keys(*window.sequence).size(), 3u);

  // Shorter content replaces the old rows instead of being added to them, and two rows of the same
  // pattern still count as two frames.
  window.sequence->set_entries(rows_for({1, 1}));
  EXPECT_EQ(window.integrations->sequence_plan().frames.size(), 2u);
  window.sequence->set_entries({});
  EXPECT_TRUE(window.integrations->sequence_plan().frames.empty());
}

TEST_F(SequenceGlueTest, ThumbnailsAreTheDesignsScaledDownUnderEveryStrategy) {
  gui::MainWindow& window = open_window();
  // Distinct designs with gray levels, so that a thumbnail landing on another index shows.
  std::vector<pattern_model::PatternPtr> designs;
  for (std::int64_t p = 0; p < 6; ++p) {
    auto design = std::make_shared<pattern_model::Pattern>("Design " + std::to_string(p));
    // The discs step right by 250 and grow by 9, from x = 200 with radius 40 to x = 1450 with
    // radius 85. The bands below shift too and run from gray 30 to 230.
    design->rois.push_back(
        std::make_shared<pattern_model::ROI>(circle(200 + 250 * p, 300, 40 + 9 * p)));
    auto band = std::make_shared<pattern_model::ROI>(
        "rect", support::Map{{"x", 100 * p}, {"y", 500 + 40 * p}, {"w", 700}, {"h", 90}});
    band->gray_value = 30 + 40 * p;
    design->rois.push_back(band);
    designs.push_back(design);
  }
  window.editor->replace_patterns(designs);
  show_sequence_page(window);
  // The rows are out of pattern order and name pattern 0 twice, so a thumbnail filed under its row
  // number instead of its pattern index would fail the comparison.
  window.sequence->set_entries(rows_for({5, 0, 3, 1, 4, 2, 0}));
  IntensityOutputConfig halftone;
  halftone.mode = IntensityOutputMode::SPATIAL_HALFTONE;
  IntensityOutputConfig pwm;
  pwm.mode = IntensityOutputMode::TEMPORAL_PWM;
  // The default strategy comes last. The page starts with it, so each of the three steps is a real
  // change, including the way back from PWM.
  for (const IntensityOutputConfig& strategy : {halftone, pwm, IntensityOutputConfig{}}) {
    window.sequence->set_intensity_config(strategy);
    const auto& thumbnails = window.sequence->pattern_preview_images();
    ASSERT_EQ(thumbnails.size(), designs.size());
    const std::vector<pattern_model::PatternPtr> patterns = window.editor->get_patterns();
    for (std::size_t p = 0; p < designs.size(); ++p) {
      EXPECT_EQ(thumbnails.at(static_cast<int>(p)), expected_thumbnail(*patterns[p], strategy))
          << "pattern " << p << " mode " << static_cast<int>(strategy.mode);
    }
  }
}

TEST_F(SequenceGlueTest, OnlyTheFilmstripCardsInViewGetThumbnailsAndCardsScrolledToGetTheirs) {
  gui::MainWindow& window = open_window();
  std::vector<pattern_model::PatternPtr> designs;
  for (int p = 0; p < 80; ++p)
    designs.push_back(std::make_shared<pattern_model::Pattern>(
        "Design " + std::to_string(p),
        std::vector<pm::ROIPtr>{rect(20 * p, 10 * p, 300, 200),
                                std::make_shared<pm::ROI>(circle(1900 - 20 * p, 900, 60))}));
  window.editor->replace_patterns(designs);
  show_sequence_page(window);
  std::vector<std::int64_t> indexes;
  for (int p = 0; p < 80; ++p) indexes.push_back(p);
  window.sequence->set_entries(rows_for(indexes));
  gui::SequencePreviewStrip& strip = *window.sequence->preview_strip;

  // Every card in view shows its own pattern's thumbnail, under the strategy in force.
  const auto expect_cards_show_their_patterns = [&](const IntensityOutputConfig& strategy) {
    QApplication::processEvents();
    const auto [first, last] = strip.frames_in_view();
    // An empty range would let the loop below pass without having looked at a single card.
    ASSERT_LE(first, last);
    for (int frame = first; frame <= last; ++frame) {
      const QImage shown = strip.card(frame)->display_image();
      ASSERT_FALSE(shown.isNull()) << "frame " << frame;
      EXPECT_EQ(shown, expected_thumbnail(*designs[static_cast<size_t>(frame)], strategy))
          << "frame " << frame;
    }
  };
  // A new strategy renders the thumbnails of the frames in view only.
  const auto expect_only_frames_in_view_rendered = [&] {
    const auto [first, last] = strip.frames_in_view();
    // The rows name 80 different patterns, so a page that rendered all of them would exceed this
    // bound. Fewer images than frames in view are accepted.
    EXPECT_LE(window.sequence->pattern_preview_images().size(),
              static_cast<size_t>(last - first + 1));
  };
  expect_cards_show_their_patterns(IntensityOutputConfig{});
  expect_only_frames_in_view_rendered();

  IntensityOutputConfig halftone;
  halftone.mode = IntensityOutputMode::SPATIAL_HALFTONE;
  window.sequence->set_intensity_config(halftone);
  expect_cards_show_their_patterns(halftone);
  expect_only_frames_in_view_rendered();

  // Scrolled through to the end: the cards there ask for their thumbnails and get them.
  QScrollBar* bar = strip.scroll_area()->horizontalScrollBar();
  while (bar->value() < bar->maximum()) {
    // The scroll bar holds the value at its maximum, so the last step ends the loop. Events are
    // processed after each page so that the cards passed on the way come into view too.
    bar->setValue(bar->value() + bar->pageStep());
    QApplication::processEvents();
  }
  ASSERT_TRUE(strip.card(79)->isVisible());
  expect_cards_show_their_patterns(halftone);

  // A new strategy renders the frames in view only, though every frame has had a card by now;
  // frames scrolled back to get theirs under the new strategy.
  window.sequence->set_intensity_config(IntensityOutputConfig{});
  expect_cards_show_their_patterns(IntensityOutputConfig{});
  expect_only_frames_in_view_rendered();
  bar->setValue(0);
  expect_cards_show_their_patterns(IntensityOutputConfig{});
}

TEST_F(SequenceGlueTest, ThumbnailsFollowWhatRowsReference) {
  gui::MainWindow& window = open_window();
  window.sequence->set_entries(rows_for({0}));
  ASSERT_EQ(window.sequence->pattern_preview_images().size(), 1u);

  // A row naming a pattern the editor does not have gets no thumbnail and no error.
  window.sequence->set_pattern_names({"Pattern 1", "Gone"});
  window.sequence->set_entries(rows_for({1}));
  window._refresh_sequence_pattern_previews(true);
  EXPECT_TRUE(window.sequence->pattern_preview_images().empty());

  // No rows: a forced refresh clears the filmstrip.
  window.sequence->set_entries(rows_for({0}));
  // The thumbnail is brought back first, so that the empty result below comes from clearing the
  // rows and not from the missing pattern above.
  window._refresh_sequence_pattern_previews(true);
  ASSERT_EQ(window.sequence->pattern_preview_images().size(), 1u);
  window.sequence->clear_all_rows();
  window._refresh_sequence_pattern_previews(true);
  EXPECT_TRUE(window.sequence->pattern_preview_images().empty());
}

// Both scan paths share the capacity rule: 380 rows are present and 50 are offered, so 400 - 380 =
// 20 are appended and 30 are left out. The warning and the status line report the 20.
TEST_F(SequenceGlueTest, ScanRowsStopAtTheLutCapacityWithAWarning) {
  struct Case {
    bool grid;
    const char* title;
    const char* status;
  };
  for (const Case& c : {Case{true, "Grid Scan 序列容量不足",
                             "Grid Scan 已生成 50 个图案，并加入 20 个 OTF 序列帧。"},
                        Case{false, "路径扫描序列容量不足",
                             "路径扫描已生成 50 个图案，并按轨迹顺序加入 20 个 OTF 序列帧。"}}) {
    SCOPED_TRACE(c.title);
    gui::MainWindow& window = open_window();
    // The scan has made its 50 patterns before it announces them.
    std::vector<pattern_model::PatternPtr> patterns;
    for (int i = 0; i < 50; ++i)
      patterns.push_back(std::make_shared<pattern_model::Pattern>("Scan " + std::to_string(i)));
    window.editor->replace_patterns(patterns);
    window.sequence->set_entries(std::vector<PatternLUTEntry>(380, rows_for({0})[0]));
    window._set_project_dirty(false);
    QList<int> indexes;
    for (int i = 0; i < 50; ++i) indexes << i;
    ScriptedPrompts prompts;
    // Records which tab is current at the moment the warning is asked for. Looking at the tab
    // afterwards could not tell whether the page was switched before or after the prompt.
    QWidget* shown_over = nullptr;
    prompts.expect(PromptKind::WARNING, QString::fromUtf8(c.title), [&](const gui::PromptRequest&) {
      shown_over = window.tabs->currentWidget();
      return gui::PromptAnswer{};
    });
    if (c.grid)
      window._on_grid_scan_patterns_created(indexes);
    else
      window._on_path_scan_patterns_created(indexes);
    EXPECT_EQ(prompts.records()[0].text,
              QStringLiteral("已生成 50 个图案，但 OTF LUT 最多 400 帧；当前只加入了 20 帧。"));
    EXPECT_EQ(window.sequence->row_count(), 400);
    // The shortfall is read beside the rows it speaks of.
    EXPECT_EQ(shown_over, window.sequence);
    EXPECT_EQ(window.tabs->currentWidget(), window.sequence);
    EXPECT_EQ(window.statusBar()->currentMessage(), QString::fromUtf8(c.status));
    EXPECT_TRUE(window._project_dirty);
  }
}

TEST_F(SequenceGlueTest, ASequenceEditInOnTheFlyModeBlocksTheNextStart) {
  set_display_state(*board.board, *board.display, 3, Sequencer::STOPPED);
  gui::MainWindow& window = open_window();
  refresh(window);
  // The refused start is meaningful only from a ready device that is in on-the-fly mode, so both
  // are settled before the edit.
  ASSERT_EQ(window._state_machine.state(), domain::DeviceState::READY);
  ASSERT_EQ(window._observed_display_mode, DisplayMode::PATTERN_ON_THE_FLY);
  // As after a successful upload: the resident sequence may start.
  window._otf_reload_required = false;
  // An empty map still makes the optional hold a value. That is enough to see below that the edit
  // drops the token.
  workflow::with_external_timing_token(
      [](std::optional<support::Map>& token) { token = support::Map{}; });

  QTest::mouseClick(window.sequence->add_row_btn, Qt::LeftButton);
  EXPECT_TRUE(window._otf_reload_required);
  EXPECT_FALSE(workflow::external_timing_token());
  // The edit leaves the start button enabled; the start is turned down at the click, with a
  // message that asks for a new upload.
  EXPECT_TRUE(window.start_btn->isEnabled());

  ScriptedPrompts prompts;
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("需要重新上传 OTF 图案"));
  QTest::mouseClick(window.start_btn, Qt::LeftButton);
  // Work queued by the click is finished first, so that a start that slipped through would show in
  // the sequencer state below.
  drain(window);
  EXPECT_EQ(board.display->state().sequencer, Sequencer::STOPPED);
  EXPECT_EQ(window._state_machine.state(), domain::DeviceState::READY);
}

}  // namespace
}  // namespace dlpc900::testing::sequence_glue_test
