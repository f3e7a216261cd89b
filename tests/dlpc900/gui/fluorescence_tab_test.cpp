// The fluorescence page: settings, natural file order, live and offline analysis on the page's
// queue, results in the session and the views, and shutdown with jobs still in flight.

#include "dlpc900/gui/fluorescence_tab.hpp"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dlpc900/errors.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/gui/wheel_guards.hpp"
#include "dlpc900/support/image.hpp"
#include "gui_test_support.hpp"

namespace dlpc900::testing {
namespace {

using gui::FluorescenceAnalysisTab;
using gui::FluorescenceContext;
using gui::FluorescenceMeasurement;
using pattern_model::Pattern;
using pattern_model::ROI;
using support::Map;

// Builds a rectangular ROI from its corner and size, stored in the parameter map under x, y, w and
// h. The on and enabled flags keep their defaults, which the fixture relies on: both of its ROIs
// must count as lit and enabled to be measured.
std::shared_ptr<ROI> rect_roi(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                              const std::string& name) {
  auto roi = std::make_shared<ROI>("rect", Map{{"x", x}, {"y", y}, {"w", w}, {"h", h}});
  roi->name = name;
  return roi;
}

// Gives each test a fresh page wired to a session recorder and to a context the test may edit
// while the page lives. The pattern has two measurable ROIs, so every analysed frame yields two
// results, soma first and dendrite second; the sizes and indexes expected below follow from that.
class FluorescenceTabTest : public GuiTest {
 protected:
  // The order matters: the context must hold the pattern before the page is built, and the
  // recorder must exist because the page is handed it. A failed ASSERT here leaves SetUp early,
  // with no page made.
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_TRUE(dir_.isValid());
    pattern_ = std::make_shared<Pattern>(
        "Cells", std::vector<pattern_model::ROIPtr>{rect_roi(100, 100, 40, 30, "soma"),
                                                    rect_roi(400, 300, 20, 20, "dendrite")});
    context_.patterns = {pattern_};
    recorder_ = std::make_shared<domain::SessionRecorder>();
    page_ = make_page();
  }

  std::unique_ptr<FluorescenceAnalysisTab> make_page() {
    // The page gets a callback rather than a context, so it can fetch the current state whenever
    // it asks. The lambda returns a copy, but the patterns in it are shared pointers, so edits
    // made through pattern_ show in it as well. It captures this, so a page must not outlive the
    // fixture.
    auto page = std::make_unique<FluorescenceAnalysisTab>(recorder_, [this] { return context_; });
    page->resize(1280, 1100);
    return page;
  }

  // A uniform 16-bit frame written as an uncompressed TIFF.
  QString frame(const QString& name, int level, int width = 1920, int height = 1080) {
    support::Image image(width, height, support::ImageMode::I16);
    // The fixture's ROIs cover x 100..139, y 100..129 and x 400..419, y 300..319, both in the flat
    // part of the picture. Their mean is therefore exactly level, whatever the spot holds; the
    // spot itself runs from level to level + 1960.
    image.fill(level);
    // A bright spot away from every ROI gives the preview something to show.
    for (int y = 600; y < 700 && y < height; ++y)
      for (int x = 1200; x < 1400 && x < width; ++x) image.set(x, y, level + 40 * ((x + y) % 50));
    // The file lives in the fixture's temporary folder and goes away with it. Two calls with the
    // same name in one test write to the same path.
    const QString path = dir_.filePath(name);
    support::write_image(image, path.toStdString(), "TIFF");
    return path;
  }

  void enable_live(FluorescenceAnalysisTab& page, bool simulated = false) {
    page.enabled_check->setChecked(true);
    page.simulated_check->setChecked(simulated);
  }

  // Completions are delivered through the event loop, so qWaitFor has to spin it for the job count
  // to fall. The extra processEvents lets updates posted by the last completion reach the views.
  // An ASSERT in a helper ends the helper alone: after a timeout the calling test carries on with
  // its own checks.
  static void wait_idle(FluorescenceAnalysisTab& page) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.jobs_in_flight() == 0; }, kHangTimeoutMs));
    QCoreApplication::processEvents();
  }

  // Members are destroyed in reverse order, so the page goes first, while the recorder, the
  // context its callback reads and the folder with its image files still exist. Keep page_ last.
  QTemporaryDir dir_;
  pattern_model::PatternPtr pattern_;
  FluorescenceContext context_;
  std::shared_ptr<domain::SessionRecorder> recorder_;
  std::unique_ptr<FluorescenceAnalysisTab> page_;
};

TEST(FluorescenceNaturalOrder, OrdersByFileNameWithNumbersAsIntegers) {
  struct Case {
    QStringList given;
    QStringList expected;
  };
  const std::vector<Case> cases = {
      {{"f10.png", "F2.png", "f1.png"}, {"f1.png", "F2.png", "f10.png"}},
      // The folder plays no part.
      {{"/z/img2.tif", "/a/img10.tif"}, {"/z/img2.tif", "/a/img10.tif"}},
      // Integers of any length, beyond 64 bits.
      {{"x123456789012345678901234567890.png", "x99.png"},
       {"x99.png", "x123456789012345678901234567890.png"}},
      // Leading zeros make equal integers, which keep their given order.
      {{"img01.png", "img1.png", "img001.png"}, {"img01.png", "img1.png", "img001.png"}},
      // A digit run comes before a text run at the same position.
      {{"a.png", "1a.png"}, {"1a.png", "a.png"}},
      {{"aa.png", "a1.png"}, {"a1.png", "aa.png"}},
      // Case-folded: equal names keep their order.
      {{"B.png", "a.png", "b.png"}, {"a.png", "B.png", "b.png"}},
      {{"frame_9_c2.tif", "frame_10_c1.tif", "frame_9_c10.tif"},
       {"frame_9_c2.tif", "frame_9_c10.tif", "frame_10_c1.tif"}},
  };
  // Names are compared run by run. In the last case 9 against 10 puts both frame_9 files first,
  // and between those 2 against 10 puts c2 ahead of c10, where plain text order would do the
  // opposite.
  for (const Case& c : cases)
    EXPECT_EQ(gui::natural_file_order(c.given), c.expected) << c.given.join(' ').toStdString();
}

TEST(FluorescenceChannels, SplitsAtCommasAndFullWidthSeparators) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(gui::parse_channel_names(QStringLiteral("470 nm；560 nm")),
            (Names{"470 nm", "560 nm"}));
  // The text splits into " 405", "488 ", a blank and "561 ". Each part is trimmed and the blank
  // one dropped, so three names remain; spaces inside a name, as in "470 nm", are kept.
  EXPECT_EQ(gui::parse_channel_names(QStringLiteral(" 405，488 , ,561 ")),
            (Names{"405", "488", "561"}));
  // Separators alone give an empty list, not one empty name. The page then refuses the settings,
  // as an empty channel text does in the invalid settings test.
  EXPECT_TRUE(gui::parse_channel_names(QStringLiteral(" , ；")).empty());
}

// The page lets its plot group only appended samples; the view must be the one a full regrouping
// gives, whatever order series and times arrive in.
TEST(FluorescenceTracePlot, AppendingShowsWhatSettingTheWholeListShows) {
  // A fixed seed makes a failure repeatable. Drawing with % instead of a standard distribution
  // keeps the sequence the same across standard libraries, since the engine's output is specified
  // and that of the distributions is not.
  std::mt19937 rng(11);
  auto pick = [&](std::vector<std::string> texts) { return texts[rng() % texts.size()]; };
  for (int round = 0; round < 25; ++round) {
    auto list = std::make_shared<gui::ROISampleList>();
    gui::ROITracePlot appended;
    for (int chunk = 0; chunk < 6; ++chunk) {
      // A chunk holds 0 to 39 samples, so appending when nothing new has arrived is covered too.
      const int count = static_cast<int>(rng() % 40);
      for (int i = 0; i < count; ++i) {
        domain::ROITraceSample sample;
        sample.pattern_name = "荧光测量";
        sample.roi_name = pick({"soma", "A", "A (2)", "ROI 3", "z"});
        sample.channel = pick({"470 nm", "560 nm", ""});
        sample.unit = pick({"camera-count", "ΔF/F0", ""});
        sample.source = pick({"camera_measured", "camera_measured:470 nm"});
        sample.timeline_ms = static_cast<double>(rng() % 50);  // ties and steps back included
        // The cast to int comes before the subtraction because the generator's result is unsigned
        // and would wrap below 1000. Values run from -125 to 125 in steps of 0.125, which a double
        // holds exactly, so the two plots can be compared for equality without a tolerance.
        sample.value = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 8.0;
        list->push_back(sample);
      }
      // The same growing list is passed every time, not just the new samples, so the plot itself
      // has to tell which entries it has already grouped.
      appended.append_samples(list);
      gui::ROITracePlot whole;
      // The reference plot is new for each chunk and gets its own copy of the list. It has no
      // earlier grouping to build on and does not share storage with the list that grows.
      whole.set_samples(std::make_shared<const gui::ROISampleList>(*list));
      const auto a = appended.grouping();
      const auto w = whole.grouping();
      // This has to be an ASSERT: the loop below indexes both series lists by the length of the
      // first and would read past the end of the second if that were shorter.
      ASSERT_EQ(a.series.size(), w.series.size());
      for (std::size_t k = 0; k < a.series.size(); ++k) {
        EXPECT_EQ(a.series[k].roi_name, w.series[k].roi_name);
        EXPECT_EQ(a.series[k].channel, w.series[k].channel);
        EXPECT_EQ(a.series[k].samples, w.series[k].samples) << "round " << round << " series " << k;
      }
      EXPECT_EQ(a.series_of_sample, w.series_of_sample);
      EXPECT_EQ(appended.x_range(), whole.x_range());
      EXPECT_EQ(appended.y_range(), whole.y_range());
      EXPECT_EQ(appended.curve_summary(), whole.curve_summary());
      EXPECT_EQ(appended.toolTip(), whole.toolTip());
    }
  }
}

TEST_F(FluorescenceTabTest, ChannelTextDrivesOffsetAndFileTableChannels) {
  FluorescenceAnalysisTab& page = *page_;
  QSignalSpy changed(&page, &FluorescenceAnalysisTab::content_changed);
  page.channels_edit->setText(QStringLiteral("470 nm；560 nm"));
  // The offset selects a channel by its index, so two names allow 0 and 1.
  EXPECT_EQ(page.offset_spin->maximum(), 1);
  page.offset_spin->setValue(1);
  const auto config = page.read_settings();
  EXPECT_EQ(config.wavelengths, (std::vector<std::string>{"470 nm", "560 nm"}));
  // The offset is added to the frame index and the sum wraps at the channel count: frame 0 with
  // offset 1 gives index 1, the second name.
  EXPECT_EQ(config.channel_for_frame(0), "560 nm");
  EXPECT_GE(changed.count(), 2);

  page.channels_edit->setText(QStringLiteral("470,560"));
  page.set_offline_paths({frame("a.tif", 1), frame("b.tif", 1), frame("c.tif", 1)});
  const QAbstractItemModel* files = page.file_table->model();
  ASSERT_EQ(files->rowCount(), 3);
  // The new text again has two channels, so the offset of 1 survives the edit. Rows 0, 1 and 2 map
  // to indexes 1, 0 and 1, hence 560, 470, 560.
  for (int row = 0; row < 3; ++row)
    EXPECT_EQ(files->index(row, 1).data().toString(), row == 1 ? "470" : "560") << row;
  EXPECT_EQ(files->index(2, 2).data().toString(), dir_.filePath("c.tif"));
}

TEST_F(FluorescenceTabTest, InvalidSettingsFailSavingAndRefuseLiveFrames) {
  struct Case {
    std::function<void(FluorescenceAnalysisTab&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.channels_edit->setText(QString()); }, "多波长通道数必须位于 1..32"},
      {[](auto& p) {
         p.contrast_low_spin->setValue(50.0);
         p.contrast_high_spin->setValue(40.0);
       },
       "显示对比度百分位必须满足 0 ≤ low < high ≤ 100"},
  };
  const QString path = frame("f.tif", 10);
  for (const Case& c : cases) {
    // Each case starts from a new page, so the bad setting of one case cannot cause the message
    // expected in the next.
    auto page = make_page();
    enable_live(*page);
    c.edit(*page);
    try {
      page->get_project_state();
      ADD_FAILURE() << "saved invalid settings: " << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The path is a readable frame of the right size and live analysis is on, which leaves the
    // settings as the one reason to refuse. The status carries the same message that saving threw.
    EXPECT_FALSE(page->ingest_camera_frame(path, "cam", 0, std::nullopt, false));
    EXPECT_EQ(page->status_text(),
              QStringLiteral("荧光分析配置无效：") + QString::fromStdString(c.message));
    EXPECT_EQ(page->jobs_in_flight(), 0);
  }
}

TEST_F(FluorescenceTabTest, LiveFramesReachResultsSessionAndClosedLoop) {
  FluorescenceAnalysisTab& page = *page_;
  recorder_->start();
  enable_live(page);
  std::vector<FluorescenceMeasurement> events;
  QObject::connect(&page, &FluorescenceAnalysisTab::measurement_event,
                   [&](const FluorescenceMeasurement& m) { events.push_back(m); });

  // Frames without an index continue from the last one queued; a reported index is kept.
  ASSERT_TRUE(page.ingest_camera_frame(frame("a.tif", 100), "cam-1", std::nullopt, 111, false));
  EXPECT_EQ(page.status_text(), QStringLiteral("已排队真实相机帧 0（cam-1）"));
  ASSERT_TRUE(page.ingest_camera_frame(frame("b.tif", 200), "", std::nullopt, std::nullopt, false));
  EXPECT_EQ(page.status_text(), QStringLiteral("已排队真实相机帧 1（camera）"));
  ASSERT_TRUE(page.ingest_camera_frame(frame("c.tif", 300), "cam-1", 7, std::nullopt, false));
  ASSERT_TRUE(
      page.ingest_camera_frame(frame("d.tif", 400), "cam-1", std::nullopt, std::nullopt, false));
  wait_idle(page);

  ASSERT_EQ(page.results().size(), 8u);
  // Two results per frame, so i / 2 is the frame's position. The first two frames have no index
  // and get 0 and 1; the third reports 7, and the fourth continues from there with 8 rather than
  // 3.
  const std::vector<std::int64_t> indexes{0, 0, 1, 1, 7, 7, 8, 8};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(page.results()[i].frame_index, indexes[i]) << i;
    EXPECT_DOUBLE_EQ(page.results()[i].value, 100.0 * static_cast<double>(i / 2 + 1)) << i;
  }
  EXPECT_EQ(page.results()[0].roi_name, "soma");
  EXPECT_EQ(page.results()[1].roi_name, "dendrite");
  EXPECT_EQ(page.results()[0].pixel_count, 40 * 30);
  EXPECT_EQ(page.results()[0].hardware_timestamp_ns, 111);
  // Every live frame is a job of its own, so the last completion reports one frame although the
  // total covers the eight results of all four.
  EXPECT_EQ(page.status_text(), QStringLiteral("已分析 1 帧；累计 8 个 ROI 测量点。"));

  ASSERT_EQ(events.size(), 8u);
  for (const auto& e : events) EXPECT_FALSE(e.simulated);
  const auto samples = recorder_->snapshot().roi_samples;
  ASSERT_EQ(samples.size(), 8u);
  EXPECT_EQ(samples[0].source, "camera_measured:未分通道");
  EXPECT_EQ(samples[0].pattern_name, "Cells");
  EXPECT_EQ(samples[0].hardware_timestamp_ns, 111);

  EXPECT_EQ(page.result_table->model()->rowCount(), 8);
  EXPECT_EQ(page.result_table->model()->index(2, 4).data().toString(), "200");
  EXPECT_EQ(page.trace_plot->samples().size(), 8u);
  // Series are split by ROI and channel: two ROIs in a single unnamed channel make two curves of
  // four samples each.
  EXPECT_EQ(page.trace_plot->series_count(), 2u);
  EXPECT_TRUE(page.export_btn->isEnabled());
}

// Results of a frame reach the plot on the next turn of the event loop; until then the plot
// still reads what it shows from the page's growing list, also when that list has just grown past
// its capacity (two samples a frame: after frames 2, 3 and 5).
TEST_F(FluorescenceTabTest, ThePlotDrawsItsSamplesWhileNewResultsWaitForIt) {
  FluorescenceAnalysisTab& page = *page_;
  page.show();
  enable_live(page);
  ASSERT_TRUE(page.ingest_camera_frame(frame("a.tif", 100), "cam-1", 0, std::nullopt, false));
  wait_idle(page);
  ASSERT_EQ(page.trace_plot->samples().size(), 2u);
  for (int i = 1; i <= 4; ++i) {
    const QString name = QStringLiteral("f%1.tif").arg(i);
    ASSERT_TRUE(page.ingest_camera_frame(frame(name, 100 + i), "cam-1", i, std::nullopt, false));
    // This waits for the results, not for an idle page, so that the checks below can run before
    // the plot has been handed the new samples. With i = 1 it waits for 4 results. The wait_idle
    // at the end of the round lets the plot catch up.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page.results().size() == 2u * (i + 1); }, kHangTimeoutMs));
    EXPECT_EQ(page.trace_plot->samples()[0].roi_name, "soma") << i;
    EXPECT_EQ(page.trace_plot->samples()[1].roi_name, "dendrite") << i;
    EXPECT_FALSE(page.trace_plot->grab().isNull());
    wait_idle(page);
  }
  EXPECT_EQ(page.trace_plot->samples().size(), 10u);
}

TEST_F(FluorescenceTabTest, SimulatedFramesAreOnlyForDryRunAndMarkedSo) {
  FluorescenceAnalysisTab& page = *page_;
  recorder_->start();
  enable_live(page);
  const QString path = frame("sim.tif", 50);
  EXPECT_FALSE(page.ingest_camera_frame(path, "sim", std::nullopt, std::nullopt, true));
  EXPECT_EQ(page.status_text(),
            QStringLiteral("已忽略模拟相机帧；只有勾选“允许模拟帧”才用于 Dry Run。"));

  page.simulated_check->setChecked(true);
  std::vector<FluorescenceMeasurement> events;
  QObject::connect(&page, &FluorescenceAnalysisTab::measurement_event,
                   [&](const FluorescenceMeasurement& m) { events.push_back(m); });
  ASSERT_TRUE(page.ingest_camera_frame(path, "sim", std::nullopt, std::nullopt, true));
  // The frame gets index 0, which shows that the one ignored before it used up no index.
  EXPECT_EQ(page.status_text(), QStringLiteral("已排队模拟相机帧 0（sim），仅用于 Dry Run"));
  wait_idle(page);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].simulated);
  EXPECT_EQ(recorder_->snapshot().roi_samples.at(0).source, "camera_simulated:未分通道");
}

TEST_F(FluorescenceTabTest, RefusedLiveFramesQueueNothing) {
  FluorescenceAnalysisTab& page = *page_;
  const QString good = frame("good.tif", 1);
  // Off: refused without a word.
  EXPECT_FALSE(page.ingest_camera_frame(good, "cam", 0, std::nullopt, false));
  EXPECT_EQ(page.status_text(), QStringLiteral("尚未分析；支持 PNG、BMP、TIFF、JPEG。"));
  enable_live(page);

  const QString missing = dir_.filePath("missing.tif");
  EXPECT_FALSE(page.ingest_camera_frame(missing, "cam", 0, std::nullopt, false));
  EXPECT_EQ(page.status_text(), QStringLiteral("相机帧路径不存在：") + missing);

  EXPECT_FALSE(
      page.ingest_camera_frame(frame("small.tif", 1, 1280, 1024), "cam", 0, std::nullopt, false));
  EXPECT_EQ(page.status_text(),
            QStringLiteral("相机帧分析准备失败：相机图像并非 1920×1080；请选择相机—DMD "
                           "几何标定后再测量 ROI"));

  // A calibration for a 1024×768 camera, active but not matching the 1920×1080 frame. The refusal
  // now comes from the calibration's size, not from the lack of a calibration as in the step
  // before.
  domain::CameraDmdRegistration registration;
  registration.registration_id = "camera-dmd-0123456789";
  registration.name = "显微镜 A";
  registration.camera_width = 1024;
  registration.camera_height = 768;
  context_.registrations = {registration};
  context_.active_registration_id = registration.registration_id;
  page.refresh_context();
  EXPECT_EQ(page.registration_combo->currentText(), QStringLiteral("显微镜 A [未验收]"));
  EXPECT_FALSE(page.ingest_camera_frame(good, "cam", 0, std::nullopt, false));
  EXPECT_EQ(page.status_text(),
            QStringLiteral("相机帧分析准备失败：标定适用于 1024×768，当前相机帧为 1920×1080"));

  // An explicit "none" gives way to the active registration at the next refresh.
  page.registration_combo->setCurrentIndex(0);
  page.refresh_context();
  EXPECT_EQ(page.registration_combo->currentIndex(), 1);
  // Back to no calibration, so that the size mismatch cannot hide the next check. A 1920×1080
  // frame needs no calibration and gets as far as the search for usable ROIs.
  page.registration_combo->setCurrentIndex(0);

  for (auto& roi : pattern_->rois) roi->enabled = false;
  EXPECT_FALSE(page.ingest_camera_frame(good, "cam", 0, std::nullopt, false));
  EXPECT_EQ(page.status_text(),
            QStringLiteral("相机帧分析准备失败：所选图案没有可用于荧光测量的已启用点亮 ROI"));
  EXPECT_EQ(page.jobs_in_flight(), 0);
  EXPECT_FALSE(page.has_live_analyzer());
}

TEST_F(FluorescenceTabTest, RegionsAreNamedUniquelyFromEnabledLitRois) {
  auto dark = rect_roi(10, 10, 5, 5, "dark");
  dark->on = false;
  auto off = rect_roi(20, 10, 5, 5, "off");
  off->enabled = false;
  pattern_->rois = {rect_roi(100, 100, 4, 4, " A "), dark,
                    rect_roi(200, 100, 4, 4, "A"),   off,
                    rect_roi(300, 100, 4, 4, ""),    rect_roi(400, 100, 4, 4, "A")};
  enable_live(*page_);
  ASSERT_TRUE(page_->ingest_camera_frame(frame("a.tif", 5), "cam", 0, std::nullopt, false));
  wait_idle(*page_);
  std::vector<std::string> names;
  for (const auto& p : page_->results()) names.push_back(p.roi_name);
  // The first name is trimmed to "A", so the later ones become "A (2)" and "A (3)". The unnamed
  // ROI is called after its place in the pattern's whole list, counting from 1 and including the
  // dark and disabled ones: fifth, although it is the third to be measured.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A (2)", "ROI 5", "A (3)"}));
}

TEST_F(FluorescenceTabTest, LiveAnalyserLastsWhileItsSignatureHolds) {
  FluorescenceAnalysisTab& page = *page_;
  enable_live(page);
  page.background_combo->setCurrentIndex(page.background_combo->findData("first_frame"));
  ASSERT_TRUE(
      page.ingest_camera_frame(frame("a.tif", 100), "cam", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(
      page.ingest_camera_frame(frame("b.tif", 130), "cam", std::nullopt, std::nullopt, false));
  wait_idle(page);
  // One analyser: the second frame is measured against the first as background.
  ASSERT_EQ(page.results().size(), 4u);
  // Entry 2 is the soma of the second frame: 130 less the first frame's 100.
  EXPECT_DOUBLE_EQ(page.results()[2].value, 30.0);

  // Moving an ROI changes the signature: a new analyser, a new background, indexes from 0.
  pattern_->rois[0]->move(5, 0);
  ASSERT_TRUE(
      page.ingest_camera_frame(frame("c.tif", 170), "cam", std::nullopt, std::nullopt, false));
  wait_idle(page);
  ASSERT_EQ(page.results().size(), 6u);
  EXPECT_EQ(page.results()[4].frame_index, 0);
  // The frame is flat around the ROI, so moving it by 5 px still measures 170. Zero means the
  // frame is its own background; against the old one it would have been 70.
  EXPECT_DOUBLE_EQ(page.results()[4].value, 0.0);

  // A session start drops the analyser too, and says so; results stay.
  page.reset_live_analysis();
  EXPECT_FALSE(page.has_live_analyzer());
  EXPECT_EQ(page.status_text(), QStringLiteral("实时荧光基线已重置；下一帧将建立新的分析状态。"));
  EXPECT_EQ(page.results().size(), 6u);
}

TEST_F(FluorescenceTabTest, FullQueueRefusesTheNextFrame) {
  FluorescenceAnalysisTab& page = *page_;
  enable_live(page);
  const QString path = frame("a.tif", 1);
  // Completions reach the page only through its event loop, so none leaves the set here.
  for (int i = 0; i < FluorescenceAnalysisTab::MAX_JOBS_IN_FLIGHT; ++i)
    ASSERT_TRUE(page.ingest_camera_frame(path, "cam", i, std::nullopt, false)) << i;
  EXPECT_FALSE(page.ingest_camera_frame(path, "cam", 128, std::nullopt, false));
  EXPECT_EQ(page.status_text(), QStringLiteral("荧光分析队列已满，已拒绝新帧以避免无界内存增长。"));
  wait_idle(page);
  // Two ROIs for each of 128 accepted frames. The refused frame added nothing, and once the queue
  // has drained the same frame is accepted.
  EXPECT_EQ(page.results().size(), 256u);
  EXPECT_TRUE(page.ingest_camera_frame(path, "cam", 128, std::nullopt, false));
  wait_idle(page);
}

TEST_F(FluorescenceTabTest, OfflineRunCountsAsSimulatedButRecordsCameraMeasurements) {
  FluorescenceAnalysisTab& page = *page_;
  recorder_->start();
  page.channels_edit->setText(QStringLiteral("470 nm；560 nm"));
  page.interval_spin->setValue(12.5);
  std::vector<FluorescenceMeasurement> events;
  QObject::connect(&page, &FluorescenceAnalysisTab::measurement_event,
                   [&](const FluorescenceMeasurement& m) { events.push_back(m); });
  // The files are given in reverse, with levels that reveal the order of analysis: natural order
  // is f1, F2, f10 and so 100, 200, 300. The frames take the channels in turn and start at 0, 12.5
  // and 25 ms.
  page.set_offline_paths({frame("f10.tif", 300), frame("F2.tif", 200), frame("f1.tif", 100)});
  ASSERT_TRUE(page.analyze_btn->isEnabled());
  QTest::mouseClick(page.analyze_btn, Qt::LeftButton);
  EXPECT_EQ(page.status_text(), QStringLiteral("正在分析 3 帧…"));
  EXPECT_FALSE(page.analyze_btn->isEnabled());
  EXPECT_FALSE(page.clear_btn->isEnabled());
  wait_idle(page);

  ASSERT_EQ(events.size(), 6u);
  for (const auto& e : events) EXPECT_TRUE(e.simulated);
  const std::vector<std::string> channels{"470 nm", "560 nm", "470 nm"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& p = page.results()[i];
    EXPECT_EQ(p.frame_index, static_cast<std::int64_t>(i / 2));
    EXPECT_EQ(p.channel, channels[i / 2]);
    EXPECT_DOUBLE_EQ(p.timeline_ms, 12.5 * static_cast<double>(i / 2));
    EXPECT_DOUBLE_EQ(p.value, 100.0 * static_cast<double>(i / 2 + 1));  // natural order
  }
  const auto samples = recorder_->snapshot().roi_samples;
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples[0].source, "camera_measured:470 nm");
  EXPECT_EQ(samples[2].source, "camera_measured:560 nm");
  EXPECT_EQ(page.status_text(), QStringLiteral("已分析 3 帧；累计 6 个 ROI 测量点。"));
  EXPECT_TRUE(page.analyze_btn->isEnabled());
  EXPECT_FALSE(page.preview_label->pixmap().isNull());
  page.show();  // spin boxes fill in their text when first shown
  QCoreApplication::processEvents();
  save_screenshot(page, "fluorescence_page");

  // The CSV holds every point.
  const QString csv = dir_.filePath("out.csv");
  {
    // The answers must be in place before the click, because the file dialog and the message that
    // follows are asked for while the click is being handled.
    ScriptedPrompts prompts;
    prompts.choose(gui::PromptKind::SAVE_FILE, QStringLiteral("导出荧光 ROI 曲线"), csv);
    prompts.answer(gui::PromptKind::INFORMATION, QStringLiteral("导出完成"));
    QTest::mouseClick(page.export_btn, Qt::LeftButton);
  }
  QFile file(csv);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // One header line and six points.
  EXPECT_EQ(file.readAll().count('\n'), 7);

  QTest::mouseClick(page.clear_btn, Qt::LeftButton);
  EXPECT_TRUE(page.results().empty());
  EXPECT_TRUE(page.offline_paths().isEmpty());
  EXPECT_EQ(page.result_table->model()->rowCount(), 0);
  EXPECT_TRUE(page.trace_plot->samples().empty());
  EXPECT_EQ(page.preview_label->text(), QStringLiteral("处理后图像预览"));
  EXPECT_EQ(page.status_text(), QStringLiteral("已清空离线图像与分析结果。"));
}

TEST_F(FluorescenceTabTest, OfflineFailuresWarnAndLoseOnlyTheirFrames) {
  FluorescenceAnalysisTab& page = *page_;
  page.set_offline_paths({frame("a.tif", 1, 1280, 1024)});
  {
    ScriptedPrompts prompts;
    prompts.answer(gui::PromptKind::WARNING, QStringLiteral("荧光分析配置无效"));
    QTest::mouseClick(page.analyze_btn, Qt::LeftButton);
  }
  // With its only file of the wrong size the run is refused before anything is queued, so this is
  // a warning about the settings and not a failed job.
  EXPECT_EQ(page.jobs_in_flight(), 0);

  // A file of another size fails the whole job.
  page.set_offline_paths({frame("b1.tif", 1), frame("b2.tif", 1, 1280, 1024)});
  {
    ScriptedPrompts prompts;
    prompts.answer(gui::PromptKind::CRITICAL, QStringLiteral("荧光分析失败"));
    QTest::mouseClick(page.analyze_btn, Qt::LeftButton);
    // The wait belongs inside the block: the job fails on the queue, and its error prompt comes up
    // while completions are delivered, when the scripted answer must still exist.
    wait_idle(page);
  }
  EXPECT_TRUE(page.status_text().startsWith(QStringLiteral("荧光分析失败：")));
  // Even the first file, which has the right size, leaves no results, since both were in the same
  // job.
  EXPECT_TRUE(page.results().empty());
}

TEST_F(FluorescenceTabTest, ProjectStateRoundTripsWithoutChangeSignals) {
  FluorescenceAnalysisTab& page = *page_;
  domain::FluorescenceProcessingConfig config;
  config.enabled = true;
  config.pattern_name = "Cells";
  config.metric = "delta_f_over_f";
  config.background_mode = "constant";
  config.background_constant = 12.25;
  config.box_filter_radius = 3;
  config.fiber_depixelation_radius = 2;
  config.contrast_low_percentile = 1.5;
  config.contrast_high_percentile = 99.5;
  config.wavelengths = {"470 nm", "560 nm", "640 nm"};
  config.interleave_offset = 2;
  config.baseline_frames = 9;
  config.frame_interval_ms = 33.333333;
  QSignalSpy changed(&page, &FluorescenceAnalysisTab::content_changed);
  // Offset 2 fits only after the three names have raised the maximum to 2, because a Qt spin box
  // clamps a value beyond its range. The comparison with to_dict below would then fail.
  page.set_project_state(config.to_dict().as_map());
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(page.channels_edit->text(), QStringLiteral("470 nm, 560 nm, 640 nm"));
  EXPECT_EQ(page.offset_spin->maximum(), 2);
  EXPECT_EQ(support::Value(page.get_project_state()), config.to_dict());

  // A new reference background counts as a change even when the mode already is "reference".
  const QString reference = frame("ref.tif", 3);
  page.background_combo->setCurrentIndex(page.background_combo->findData("reference"));
  enable_live(page);
  // Choosing the mode and switching live analysis on may have emitted changes of their own.
  // Clearing the spy makes the count of 1 belong to the click alone.
  changed.clear();
  ScriptedPrompts prompts;
  prompts.choose(gui::PromptKind::OPEN_FILE, QStringLiteral("选择参考背景图"), reference);
  QTest::mouseClick(page.background_btn, Qt::LeftButton);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(page.background_btn->toolTip(), reference);
  EXPECT_EQ(page.read_settings().reference_background_path, reference.toStdString());
}

TEST_F(FluorescenceTabTest, AfterShutdownFramesAreRefusedSilently) {
  FluorescenceAnalysisTab& page = *page_;
  enable_live(page);
  const QString path = frame("a.tif", 1);
  ASSERT_TRUE(page.ingest_camera_frame(path, "cam", 0, std::nullopt, false));
  page.shutdown();
  // A second shutdown must be harmless, since a page may be shut down explicitly and again later.
  page.shutdown();
  const QString before = page.status_text();
  EXPECT_FALSE(page.ingest_camera_frame(path, "cam", 1, std::nullopt, false));
  EXPECT_EQ(page.status_text(), before);
  // The job queued before the shutdown still ran and its result still arrives.
  wait_idle(page);
  EXPECT_EQ(page.results().size(), 2u);
  page.set_offline_paths({path});
  // A path is listed, which would enable the button on a running page; after shutdown it stays
  // disabled.
  EXPECT_FALSE(page.analyze_btn->isEnabled());
}

TEST_F(FluorescenceTabTest, DestroyedPageWithJobsInFlightReceivesNothing) {
  enable_live(*page_);
  int delivered = 0;
  // The receiver is separate from the page and outlives it, so the connection does not end on the
  // receiver's side and a late emission would be counted.
  QObject receiver;
  QObject::connect(page_.get(), &FluorescenceAnalysisTab::measurement_event, &receiver,
                   [&](const FluorescenceMeasurement&) { ++delivered; });
  const QString path = frame("a.tif", 1);
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(page_->ingest_camera_frame(path, "cam", i, std::nullopt, false));
  // The destructor waits for the queued jobs; their completions must die with the page.
  page_.reset();
  // Several turns of the event loop give any completion still posted the chance to arrive and show
  // up in the count.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace dlpc900::testing
