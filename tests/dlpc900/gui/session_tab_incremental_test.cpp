// The session page takes in a growing session record by record: whatever the chunking of the
// records between refreshes, the page shows exactly what a page rendering the whole session at
// once shows, across new sessions, a cleared recorder, performance-log changes and a review of a
// saved session.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QBrush>
#include <QEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest/QTest>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dlpc900/gui/otf_performance_view.hpp"
#include "dlpc900/gui/record_table_model.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/gui/session_tab.hpp"
#include "gui_test_support.hpp"
#include "session_page_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {

namespace session_tab_incremental_test {

// Paint events of one widget, counted, and the region they covered.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;
  QRegion painted;

  void reset() {
    paints = 0;
    painted = QRegion();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      ++paints;
      painted += static_cast<QPaintEvent*>(event)->region();
    }
    return false;
  }
};

// Runs the event loop until `done` holds (failing only when it never comes).
template <class Condition>
::testing::AssertionResult wait_for(Condition done, const char* what) {
  if (QTest::qWaitFor(done, kHangTimeoutMs)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "never came: " << what;
}

// Counts the paint events of one window's widgets, but for one.
class WindowPaints : public QObject {
 public:
  WindowPaints(const QWidget* window, const QWidget* ignored) : window_(window), ignored_(ignored) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched != ignored_ && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == window_)
      ++paints;
    return false;
  }

 private:
  const QWidget* window_;
  const QWidget* ignored_;
};

// Runs the event loop until the window has drawn all that it was asked to draw so far, and all
// that this asks for in turn (a view's deferred layout, say). Each pass delivers the posted events
// and due timers, then marks `sentinel`, a widget of the window that no assertion watches, for
// painting and waits for its paint: a window delivers the paints it owes in one go, so every paint
// asked for before the sentinel's has then arrived. A pass in which nothing but the sentinel was
// painted ends the wait.
::testing::AssertionResult wait_until_drawn(QWidget* sentinel) {
  for (int pass = 0; pass < 50; ++pass) {
    WindowPaints others(sentinel->window(), sentinel);
    QCoreApplication::processEvents();
    PaintCounter painted(sentinel);
    sentinel->update();
    if (!QTest::qWaitFor([&] { return painted.paints > 0; }, kHangTimeoutMs))
      return ::testing::AssertionFailure() << "the sentinel was never painted";
    if (others.paints == 0) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the window kept painting";
}

}  // namespace session_tab_incremental_test

namespace {

using domain::SessionRecorder;
using gui::PromptKind;
using gui::SessionTab;
namespace fs = std::filesystem;

// Every cell of a table for the roles the page fills, row by row.
QStringList table_cells(const QTableView* table) {
  const QAbstractItemModel* model = table->model();
  QStringList out;
  for (int r = 0; r < model->rowCount(); ++r)
    for (int c = 0; c < model->columnCount(); ++c) {
      const QModelIndex index = model->index(r, c);
      const QVariant brush = model->data(index, Qt::ForegroundRole);
      out << model->data(index, Qt::DisplayRole).toString()
          << model->data(index, Qt::ToolTipRole).toString()
          << (brush.isValid() ? brush.value<QBrush>().color().name() : QString());
    }
  return out;
}

// What a page shows: its labels and buttons, every table, the plot's data and the performance
// view's rows.
struct Shown {
  QStringList texts;
  std::vector<QStringList> tables;
  gui::ROISampleList samples;
  std::vector<std::deque<std::size_t>> series_members;
  std::vector<std::size_t> series_of_sample;
  QStringList legend;
  std::vector<support::Map> performance_rows;

  bool operator==(const Shown&) const = default;
};

Shown shown_by(const SessionTab& page) {
  Shown out;
  const gui::ROITracePlot& plot = *page.roi_plot;
  const gui::OTFPerformanceView& view = *page.performance_view;
  out.texts << page.state_badge->text() << page.session_label->text() << page.summary_label->text()
            << page.monitor_badge->text() << plot.curve_summary() << plot.toolTip()
            << plot.accessibleDescription() << QString::number(plot.x_range().first)
            << QString::number(plot.x_range().second) << QString::number(plot.y_range().first)
            << QString::number(plot.y_range().second) << view.latest_badge->text()
            << view.record_first_light_btn->toolTip();
  for (const QPushButton* b :
       {page.start_btn, page.stop_btn, page.export_btn, view.record_first_light_btn,
        view.export_scheme1_btn, view.clear_log_btn})
    out.texts << QString::number(b->isEnabled());
  for (const QTableView* t :
       {page.events_table, page.device_table, page.roi_table, page.images_table, page.trigger_table,
        page.integration_table, page.metadata_table, view.performance_table, view.statistics_table})
    out.tables.push_back(table_cells(t));
  out.samples = plot.samples().to_vector();
  const gui::ROITraceGrouping grouping = plot.grouping();
  for (const auto& series : grouping.series) out.series_members.push_back(series.samples);
  out.series_of_sample = grouping.series_of_sample;
  for (const auto& [colour, label] : plot.legend_entries()) out.legend << colour.name() << label;
  out.performance_rows = view.rows();
  return out;
}

// A random session: every kind of record, ROI series that appear late (moving the colours of
// earlier rows), timelines out of order and tied, uploads annotated by first-light events.
class RandomSession {
 public:
  explicit RandomSession(unsigned seed) : rng_(seed) {}

  void record(SessionRecorder& r) {
    switch (pick(8)) {
      case 0:
        r.record_event("otf", "upload_and_start_succeeded",
                       {.details = upload_details(5.0 + pick(30), 1'000 * (1 + pick(900)),
                                                  pick(2) ? "full_upload" : "lut_only")});
        break;
      case 1:
        r.record_event(
            "otf", "otf_first_light_measured",
            {.details = support::Map{{"source", "示波器"}, {"t_first_light_ms", 0.5 * pick(40)}}});
        break;
      case 2:
        r.record_event("marker", "m" + std::to_string(pick(5)),
                       {.success = pick(4) != 0, .message = "说明 " + std::to_string(pick(9))});
        break;
      case 3:
        r.record_device_state({.state = pick(2) ? "RUNNING" : "READY",
                               .display_mode = "otf",
                               .firmware_version = "6.0." + std::to_string(pick(3)),
                               .error_code = pick(20)});
        break;
      case 4:
        r.record_image("/data/frames/" + std::to_string(pick(1000)) + ".tif",
                       {.camera_id = "cam" + std::to_string(pick(2)),
                        .frame_index = pick(3) ? support::Value(pick(100)) : support::Value()});
        break;
      case 5:
        r.record_trigger_event({.source = "DMD",
                                .target = pick(2) ? "camera" : "DAQ",
                                .edge = "rising",
                                .count = pick(50),
                                .measured = pick(2) == 0});
        break;
      case 6:
        r.record_integration_state({.adapter_id = "cam-" + std::to_string(pick(2)),
                                    .kind = pick(3) ? "camera" : "daq",
                                    .state = pick(2) ? "RUNNING" : "ARMED",
                                    .simulated = pick(2) == 0,
                                    .details = support::Map{{"frame_count", pick(500)},
                                                            {"dropped_frame_count", pick(7)}}});
        break;
      default:
        for (int n = 1 + pick(12); n > 0; --n) {
          const int series = pick(1 + std::min(series_seen_++ / 8, 11));
          r.record_roi_sample(
              {.pattern_name = series % 3 ? "图案A" : "图案B",
               .roi_name = "细胞 " + std::to_string(series),
               .value = std::uniform_real_distribution<double>(-2.0, 5.0)(rng_),
               .unit = pick(6) ? "ΔF/F0" : "%",
               .source = pick(4) ? "camera_measured:GCaMP" : "planned_stimulus_grayscale",
               .frame_index = pick(2) ? support::Value(pick(100)) : support::Value(),
               .timeline_ms = 2.5 * (timeline_ += pick(4) - 1),
               .channel = series % 4 ? "GCaMP" : "",
               .raw_value = pick(2) ? support::Value(pick(4000)) : support::Value()});
        }
    }
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  int series_seen_ = 0;
  int timeline_ = 0;
};

class IncrementalSessionPageTest : public GuiTest {
 protected:
  std::unique_ptr<SessionTab> make_page() {
    auto page = std::make_unique<SessionTab>(recorder, fs::path(), log, policy);
    page->resize(1100, 800);
    return page;
  }
  // The page at hand against a page that renders the same state in one go.
  void expect_as_one_render(SessionTab& page, const std::string& where) {
    page.refresh();
    auto whole = make_page();
    if (page.reviewing()) review(*whole);
    EXPECT_TRUE(shown_by(page) == shown_by(*whole)) << where;
    ++comparisons;
    if (!screenshot_saved && page.roi_table->model()->rowCount() > 40) {
      page.show();
      page.views->setCurrentIndex(2);
      save_screenshot(page, "session_page_incremental_roi");
      screenshot_saved = true;
    }
  }
  void review(SessionTab& page) {
    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                   QString::fromStdString((dir / "saved" / "session.json").string()));
    QTest::mouseClick(page.review_btn, Qt::LeftButton);
    ASSERT_TRUE(page.reviewing());
  }

  TempDir dir;
  std::shared_ptr<SessionRecorder> recorder = fixed_clock_recorder();
  std::shared_ptr<OTFPerformanceLog> log = std::make_shared<OTFPerformanceLog>();
  SessionRecordingPolicy policy;
  int comparisons = 0;
  bool screenshot_saved = false;
};

TEST_F(IncrementalSessionPageTest, RefreshingInChunksShowsWhatOneRenderShows) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    RandomSession session(seed);
    recorder = fixed_clock_recorder();
    log = std::make_shared<OTFPerformanceLog>();
    policy = {.auto_record_otf_performance = seed % 2 == 0};
    auto page = make_page();
    recorder->start({.project_path = "/data/p" + std::to_string(seed) + ".yaml",
                     .metadata = support::Map{{"seed", static_cast<std::int64_t>(seed)}}});
    for (int step = 0; step < 40; ++step) {
      const std::string where = "seed " + std::to_string(seed) + ", step " + std::to_string(step);
      // A chunk of records (often one, sometimes none, sometimes many) between two refreshes.
      for (int n = session.pick(3) ? session.pick(3) : session.pick(40); n > 0; --n)
        session.record(*recorder);
      switch (session.pick(20)) {
        case 0: {  // the next session replaces everything shown, at times outgrowing it unseen
          const std::size_t shown = recorder->revision();
          recorder->stop();
          if (session.pick(2)) page->refresh();
          recorder->start({.notes = "第 " + std::to_string(step) + " 次"});
          if (session.pick(2))
            for (std::size_t n = 0; n < 3 * shown; ++n) session.record(*recorder);
          break;
        }
        case 1:  // a stopped and cleared recorder
          recorder->stop();
          if (session.pick(2)) page->refresh();
          recorder->clear();
          expect_as_one_render(*page, where + " (cleared)");
          recorder->start();
          break;
        case 2:  // the independent performance log moves
          log->record_event("upload_and_start_succeeded", true, "", upload_details(7.0 + step));
          break;
        case 3: {  // a saved session reviewed and left while the live one goes on
          domain::export_session_snapshot(recorder->snapshot(), dir / "saved");
          review(*page);
          session.record(*recorder);
          expect_as_one_render(*page, where + " (review)");
          page->show_live();
          break;
        }
        default:
          break;
      }
      if (session.pick(3) == 0)
        expect_as_one_render(*page, where);
      else
        page->refresh();
    }
    recorder->stop();
    expect_as_one_render(*page, "seed " + std::to_string(seed) + ", stopped");
  }
  EXPECT_GT(comparisons, 12 * 10);
}

// A long session crosses the boundaries of the recorder's chunks, which the page reads in place
// (refreshes that end exactly on one, and refreshes that span several), and still shows what one
// render shows.
TEST_F(IncrementalSessionPageTest, ASessionGrownAcrossChunkBoundariesShowsWhatOneRenderShows) {
  // The end of the chunks that grow; later chunks are of the last size.
  constexpr std::size_t CHUNK = domain::detail::GROWING_RECORDS;
  RandomSession session(77);
  auto page = make_page();
  recorder->start({.project_path = "/data/long.yaml"});
  std::size_t rois = 0;
  auto record_rois = [&](std::size_t n) {
    for (; n > 0; --n, ++rois)
      recorder->record_roi_sample({.roi_name = "细胞 " + std::to_string(rois % 7),
                                   .value = static_cast<double>(rois % 13),
                                   .unit = "ΔF/F0",
                                   .timeline_ms = 0.5 * static_cast<double>(rois / 3)});
  };
  // Small refreshes of mixed records up to one short of a boundary, then one record onto it, one
  // past it, and one refresh that spans two chunks at once.
  while (rois + 200 < CHUNK - 1) {
    record_rois(session.pick(150));
    for (int n = session.pick(4); n > 0; --n) session.record(*recorder);
    page->refresh();
    rois = page->shown_snapshot()->roi_samples.size();
  }
  const std::size_t last_size = domain::detail::chunk_capacity(domain::detail::GROWING_CHUNKS);
  for (const std::size_t target : {CHUNK - 1, CHUNK, CHUNK + 1, CHUNK + 2 * last_size + 5}) {
    record_rois(target - rois);
    page->refresh();
    ASSERT_EQ(page->shown_snapshot()->roi_samples.size(), target);
    if (target != CHUNK + 1) expect_as_one_render(*page, "at " + std::to_string(target));
  }
  // A new session empties the copy; it grows again from its first chunk.
  recorder->stop();
  recorder->start();
  rois = 0;
  record_rois(CHUNK + 3);
  expect_as_one_render(*page, "new session");
}

// On the session page of the shown window a record repaints only what it changes: a marker event
// the summary labels (not the page behind them, not the plot, not the ROI table), an ROI sample
// below the rows in view the plot and the scroll bar but not the table's rows; a row added while
// the table shows its end is laid out and painted when the operator scrolls to it.
TEST_F(IncrementalSessionPageTest, ARecordRepaintsWhatItChanges) {
  using session_tab_incremental_test::PaintCounter;
  using session_tab_incremental_test::wait_for;
  using session_tab_incremental_test::wait_until_drawn;
  auto window = make_window();
  SessionTab* page = window->session_tab;
  PaintCounter page_paints(page), plot_paints(page->roi_plot),
      rows_paints(page->roi_table->viewport());
  // A widget of the window that no assertion watches, out of the page's way; opaque, so that its
  // paint is its own and not also one of the widgets behind it.
  auto* sentinel = new QWidget(window->centralWidget());
  sentinel->setAttribute(Qt::WA_OpaquePaintEvent);
  sentinel->setGeometry(0, 0, 2, 2);
  window->resize(1320, 900);
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
  window->_navigate_to_page(QStringLiteral("session"));
  page->views->setCurrentIndex(2);
  window->_on_start_session();
  SessionRecorder& recorder = *window->_session_recorder;
  for (int i = 0; i < 400; ++i)
    recorder.record_roi_sample({.roi_name = "细胞 " + std::to_string(i % 4),
                                .value = static_cast<double>(i % 17),
                                .timeline_ms = 0.5 * i});
  page->refresh();
  // The page drawn with its samples, and nothing left to paint, before counting starts.
  ASSERT_TRUE(wait_for(
      [&] { return page_paints.paints > 0 && plot_paints.paints > 0 && rows_paints.paints > 0; },
      "the first paint of the page, the plot and the rows"));
  ASSERT_TRUE(wait_until_drawn(sentinel));
  for (PaintCounter* counter : {&page_paints, &plot_paints, &rows_paints}) counter->reset();

  recorder.record_event("marker", "tick");
  page->refresh();
  EXPECT_TRUE(page->summary_label->text().startsWith(QStringLiteral("事件 2 ·")));
  QRegion labels;
  for (const QLabel* label : {page->summary_label, page->monitor_badge})
    labels += QRect(label->mapTo(page, QPoint(0, 0)), label->size());
  // The labels' new texts painted, then whatever else the record asked for.
  ASSERT_TRUE(wait_for([&] { return page_paints.painted.intersects(labels); },
                       "the paint of the summary labels"));
  ASSERT_TRUE(wait_until_drawn(sentinel));
  // The page paints only behind the two labels.
  EXPECT_TRUE((page_paints.painted - labels).isEmpty())
      << page_paints.painted.boundingRect().height();
  EXPECT_EQ(plot_paints.paints, 0);
  EXPECT_EQ(rows_paints.paints, 0);

  const int scroll_before = page->roi_table->verticalScrollBar()->maximum();
  recorder.record_roi_sample({.roi_name = "细胞 0", .value = 3.0, .timeline_ms = 200.5});
  page->refresh();
  ASSERT_TRUE(wait_for([&] { return plot_paints.paints > 0; }, "the plot's paint"));
  ASSERT_TRUE(wait_until_drawn(sentinel));
  EXPECT_EQ(plot_paints.paints, 1);
  EXPECT_EQ(rows_paints.paints, 0);
  EXPECT_EQ(page->roi_table->verticalScrollBar()->maximum(), scroll_before + 1);

  page->roi_table->scrollToBottom();
  ASSERT_TRUE(wait_until_drawn(sentinel));
  const int rows_before = rows_paints.paints;
  recorder.record_roi_sample({.roi_name = "细胞 1", .value = 4.0, .timeline_ms = 201.0});
  page->refresh();
  ASSERT_TRUE(wait_until_drawn(sentinel));
  page->roi_table->scrollToBottom();
  EXPECT_TRUE(wait_for([&] { return rows_paints.paints > rows_before; },
                       "the paint of the row scrolled into view"));
  const QModelIndex last = page->roi_table->model()->index(401, 2);
  EXPECT_TRUE(page->roi_table->viewport()->rect().intersects(page->roi_table->visualRect(last)));
  save_screenshot(*window, "session_page_roi_view_scrolled");
}

// A new record reaches the tables as inserted rows: the rows already shown stay (no reset of the
// model, so selection and scroll position hold), and an unchanged tick signals nothing at all.
TEST_F(IncrementalSessionPageTest, ANewRecordInsertsItsRowAndAnUnchangedTickSignalsNothing) {
  recorder->start();
  recorder->record_roi_sample({.roi_name = "a", .value = 1.0});
  auto page = make_page();
  page->refresh();
  QAbstractItemModel* events = page->events_table->model();
  QAbstractItemModel* rois = page->roi_table->model();
  QSignalSpy events_reset(events, &QAbstractItemModel::modelReset);
  QSignalSpy events_inserted(events, &QAbstractItemModel::rowsInserted);
  QSignalSpy rois_reset(rois, &QAbstractItemModel::modelReset);
  QSignalSpy rois_changed(rois, &QAbstractItemModel::dataChanged);
  QSignalSpy rois_inserted(rois, &QAbstractItemModel::rowsInserted);

  page->refresh();
  EXPECT_EQ(events_reset.size() + events_inserted.size() + rois_reset.size() + rois_changed.size() +
                rois_inserted.size(),
            0);

  recorder->record_event("marker", "a");
  recorder->record_roi_sample({.roi_name = "a", .value = 2.0});
  page->refresh();
  EXPECT_EQ(events_reset.size(), 0);
  ASSERT_EQ(events_inserted.size(), 1);
  EXPECT_EQ(events_inserted[0][1].toInt(), 1);
  EXPECT_EQ(events_inserted[0][2].toInt(), 1);
  EXPECT_EQ(rois_inserted.size(), 1);
  EXPECT_EQ(rois_changed.size(), 0);

  // A series sorting before the shown one moves the earlier rows' colour: they are repainted.
  recorder->record_roi_sample({.roi_name = "0", .value = 3.0});
  page->refresh();
  EXPECT_EQ(rois_reset.size(), 0);
  EXPECT_EQ(rois_changed.size(), 1);
  EXPECT_EQ(cell(page->roi_table, 0, 2, Qt::ToolTipRole).section('\n', 1, 1),
            QStringLiteral("曲线颜色：#16a34a"));

  // A new session starts over.
  recorder->stop();
  recorder->start();
  page->refresh();
  EXPECT_EQ(events_reset.size(), 1);
  EXPECT_EQ(rois->rowCount(), 0);
}

}  // namespace
}  // namespace dlpc900::testing
