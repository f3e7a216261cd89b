// The session page: its states and buttons, the crash-recovery checkpoints on the page's own
// queue, manual export, review of an exported session, the recording policy, shutdown, and the
// eight views with every kind of record.
#include "dlpc900/gui/session_tab.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QBrush>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QtTest/QTest>
#include <algorithm>

#include "dlpc900/gui/otf_performance_view.hpp"
#include "dlpc900/gui/roi_trace_plot.hpp"
#include "dlpc900/support/json.hpp"
#include "gui_test_support.hpp"
#include "session_page_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::SessionRecorder;
using domain::SessionSnapshot;
using gui::PromptKind;
using gui::SessionTab;
namespace fs = std::filesystem;

// The events of the checkpoint in `folder` (its session.json).
std::vector<domain::SessionEvent> checkpoint_events(const fs::path& folder) {
  // Only session.json is parsed here. The CSV files beside it are not consulted, so a test that
  // cares about them has to read them itself.
  return domain::load_session(folder / "session.json").events;
}

// Each test drives a page through the members below: it records into `recorder`, moves `clock`,
// calls refresh(), and waits for the queue with wait_for_io() before looking at the disk. The page
// is a local of the test, so it is destroyed before the recorder, the clock and the temporary
// folder it was built on.
class SessionPageTest : public GuiTest {
 protected:
  // Every call builds a new page over the same recorder, checkpoint root, log and clock, so a test
  // can replace its page while the recorded session goes on. The page is shown at a fixed size so
  // that mouse clicks land on laid-out widgets.
  std::unique_ptr<SessionTab> make_page(SessionRecordingPolicy policy = {}) {
    auto page =
        std::make_unique<SessionTab>(recorder, sessions, log, policy, nullptr, clock.function());
    page->resize(1280, 860);
    page->show();
    return page;
  }
  // The path is built from the recorder's session id at the time of the call. After another
  // start() it follows the new session, so a path kept from before should not be mixed with a
  // fresh call.
  fs::path checkpoint_folder() const { return sessions / recorder->session_id(); }

  TempDir dir;
  // This initialiser uses `dir`, which must therefore stay declared above it. The line only forms
  // a path and creates nothing, which lets the first test check that the page leaves no folder
  // behind.
  fs::path sessions = dir / "Sessions";
  std::shared_ptr<SessionRecorder> recorder = fixed_clock_recorder();
  std::shared_ptr<OTFPerformanceLog> log = std::make_shared<OTFPerformanceLog>();
  // This is the page's time, used for the interval between checkpoints. Tests add seconds to `now`
  // instead of sleeping. The recorder does not take its record times from it.
  ManualClock clock;
};

TEST_F(SessionPageTest, AFreshPageShowsNothingRecordedAndWritesNothing) {
  // Without a log of the window's the page makes its own.
  SessionTab own(recorder, sessions, nullptr, {}, nullptr, clock.function());
  EXPECT_NE(own.performance_log(), nullptr);

  auto page = make_page();
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("未记录"));
  EXPECT_EQ(page->session_label->text(), QStringLiteral("Session —"));
  EXPECT_TRUE(page->start_btn->isEnabled());
  EXPECT_FALSE(page->stop_btn->isEnabled());
  EXPECT_FALSE(page->export_btn->isEnabled());
  EXPECT_EQ(page->summary_label->text(),
            QStringLiteral("事件 0 · 设备采样 0 · ROI 数据 0 · 图像 0 · TTL 0 · 外设状态 0"));
  EXPECT_EQ(page->monitor_badge->text(),
            QStringLiteral("DMD — · 外设 — · 相机帧 0 · 丢帧 0 · TTL 实测 0 / 计划 0"));
  EXPECT_EQ(page->start_btn->property("variant").toString(), QStringLiteral("primary"));
  EXPECT_EQ(page->stop_btn->property("variant").toString(), QStringLiteral("danger"));
  QStringList titles;
  for (int i = 0; i < page->views->count(); ++i) titles << page->views->tabText(i);
  EXPECT_EQ(titles, (QStringList{"运行时间线", "设备状态", "ROI 曲线", "图像索引", "TTL / 同步",
                                 "外设状态", "实验元数据", "OTF 性能"}));

  // The click only emits a request; starting the recorder is left to whoever listens. Nobody
  // listens here apart from the spy, so the recorder stays unstarted and the final check on the
  // folder still holds.
  QSignalSpy start(page.get(), &SessionTab::start_requested);
  QTest::mouseClick(page->start_btn, Qt::LeftButton);
  EXPECT_EQ(start.size(), 1);
  // refresh() and shutdown() are the two calls that write checkpoints in the tests below. With
  // nothing recorded, neither may create even the root folder, and that goes for both pages, since
  // they share it.
  page->refresh();
  page->shutdown();
  own.shutdown();
  EXPECT_FALSE(fs::exists(sessions));
}

TEST_F(SessionPageTest, CheckpointsFollowTheRecorderAtMostEveryFiveSeconds) {
  auto page = make_page();
  recorder->start({.project_path = "/data/p.yaml"});
  // The first refresh after a start writes at once, without waiting for the interval, so a session
  // can be recovered from its first moments.
  page->refresh();
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("记录中"));
  EXPECT_FALSE(page->start_btn->isEnabled());
  EXPECT_TRUE(page->stop_btn->isEnabled());
  EXPECT_TRUE(page->io_busy());
  // refresh() only hands the checkpoint to the queue, as io_busy() shows. The files may be looked
  // at once this wait is over, not before.
  wait_for_io(*page);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(checkpoint_folder()))
    files.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no specified order, so the names are sorted before
  // they are compared with the sorted list.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"device_status.csv", "events.csv", "images.csv",
                                             "integration_status.csv", "otf_performance.csv",
                                             "otf_performance.json", "roi_curves.csv",
                                             "session.json", "trigger_events.csv"}));
  // The single event is the one start() records itself. The marker added further down makes it
  // two.
  EXPECT_EQ(checkpoint_events(checkpoint_folder()).size(), 1u);
  EXPECT_EQ(
      page->summary_label->toolTip(),
      QStringLiteral("自动恢复检查点：") + QString::fromStdString(checkpoint_folder().string()));

  // A record within 5.0 s waits for the 5.0 s mark.
  recorder->record_event("marker", "a");
  // The last checkpoint was taken at the clock's initial value, so this is 4.5 s after it and too
  // early. The next step of 0.5 s reaches exactly 5.0 s and must already write: the limit is
  // inclusive.
  clock.now += 4.5;
  page->refresh();
  EXPECT_FALSE(page->io_busy());
  clock.now += 0.5;
  page->refresh();
  EXPECT_TRUE(page->io_busy());
  wait_for_io(*page);
  EXPECT_EQ(checkpoint_events(checkpoint_folder()).size(), 2u);

  // Nothing new: no checkpoint, however long the wait.
  clock.now += 60.0;
  page->refresh();
  EXPECT_FALSE(page->io_busy());

  // The stop record is checkpointed once more; the stopped session stays exportable.
  recorder->stop();
  // The 60 s added above have long passed the interval, so the stop record goes out on this very
  // refresh. The buttons change in the same call, before the write has finished.
  page->refresh();
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("已停止"));
  EXPECT_TRUE(page->start_btn->isEnabled());
  EXPECT_FALSE(page->stop_btn->isEnabled());
  EXPECT_TRUE(page->export_btn->isEnabled());
  wait_for_io(*page);
  EXPECT_EQ(checkpoint_events(checkpoint_folder()).back().action, "stop");
  // A stopped session with nothing new must stay quiet too. Otherwise a page left open would
  // rewrite the same files every five seconds.
  clock.now += 60.0;
  page->refresh();
  EXPECT_FALSE(page->io_busy());
}

TEST_F(SessionPageTest, AnUnchangedTickTakesNoSnapshotAndRendersNothing) {
  auto page = make_page();
  recorder->start();
  page->refresh();
  wait_for_io(*page);
  const auto shown = page->shown_snapshot();
  page->refresh();
  EXPECT_EQ(page->shown_snapshot(), shown);
  recorder->record_event("marker", "a");
  // The clock has not moved since the checkpoint, yet the new row appears. The five-second
  // interval holds back the writing, not the display.
  page->refresh();
  // The page's live copy grows in place by the new record.
  EXPECT_EQ(page->shown_snapshot()->events.size(), 2u);
  EXPECT_EQ(page->events_table->model()->rowCount(), 2);
}

TEST_F(SessionPageTest, AFailingCheckpointShowsNoBoxAndIsRetriedAfterFiveSeconds) {
  ScriptedPrompts prompts;  // no step: any box fails the test
  // A plain file at the root path makes it impossible to create the session's folder below it.
  // That makes the write fail without depending on permissions, which some accounts bypass.
  write_file(sessions, "a file where the folder should be");
  auto page = make_page();
  recorder->start();
  page->refresh();
  wait_for_io(*page);
  EXPECT_TRUE(page->summary_label->toolTip().startsWith(QStringLiteral("自动恢复检查点写入失败：")))
      << page->summary_label->toolTip().toStdString();
  // The failed attempt counts for the interval as a successful one would: after 4.0 s there is
  // still no retry, after 4.0 + 1.0 = 5.0 s there is one. A broken disk is thus not tried on every
  // tick.
  clock.now += 4.0;
  page->refresh();
  EXPECT_FALSE(page->io_busy());
  clock.now += 1.0;
  // The obstacle has to go before the refresh, because the retry may start writing as soon as it
  // is queued. No new record is made: the failed checkpoint alone leaves the session due for
  // writing.
  fs::remove(sessions);
  page->refresh();
  EXPECT_TRUE(page->io_busy());
  wait_for_io(*page);
  EXPECT_EQ(checkpoint_events(checkpoint_folder()).size(), 1u);
  // The failure text must not outlive the failure, so a later success puts the folder's path back
  // into the tooltip.
  EXPECT_TRUE(page->summary_label->toolTip().startsWith(QStringLiteral("自动恢复检查点：")));
}

TEST_F(SessionPageTest, ManualExportWritesTheShownSessionAndRefusesWhileACheckpointRuns) {
  auto page = make_page();
  recorder->start();
  recorder->record_event("marker", "a");
  // The first checkpoint is allowed to finish here. If it were still running, the clicks below
  // would meet the busy refusal at a point where the test does not expect it.
  page->refresh();
  wait_for_io(*page);
  const fs::path target = dir / "export";
  fs::create_directories(target);

  // The steps are used up in the order they are added, and a box without a step fails the test.
  // Each click below therefore also proves that no other box appeared.
  ScriptedPrompts prompts;
  // Cancelling the folder does nothing.
  prompts.choose(PromptKind::DIRECTORY, QStringLiteral("选择 Session 导出目录"), QString());
  QTest::mouseClick(page->export_btn, Qt::LeftButton);
  EXPECT_FALSE(page->io_busy());

  // A checkpoint in flight: the export is refused.
  recorder->record_event("marker", "b");
  // A new record plus a full interval makes the next refresh start a checkpoint, which is left
  // running on purpose while the button is clicked.
  clock.now += 5.0;
  page->refresh();
  ASSERT_TRUE(page->io_busy());
  // A running checkpoint does not disable the button. The user picks a folder first and is then
  // told to wait, which is why the directory step is scripted before the information box.
  EXPECT_TRUE(page->export_btn->isEnabled());
  prompts.choose(PromptKind::DIRECTORY, QStringLiteral("选择 Session 导出目录"),
                 QString::fromStdString(target.string()));
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("Session 正在写入"));
  QTest::mouseClick(page->export_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records().back().text, QStringLiteral("请等待当前自动检查点或导出任务完成。"));
  wait_for_io(*page);
  // The refusal is final: the export is not put in line behind the checkpoint, so the chosen
  // folder is still empty once the checkpoint has finished.
  EXPECT_TRUE(fs::is_empty(target));

  // Idle: the export writes the nine files and lists them.
  prompts.choose(PromptKind::DIRECTORY, QStringLiteral("选择 Session 导出目录"),
                 QString::fromStdString(target.string()));
  QTest::mouseClick(page->export_btn, Qt::LeftButton);
  // Unlike a checkpoint, a running export does disable its own button, until its result has come
  // back.
  EXPECT_FALSE(page->export_btn->isEnabled());
  // This step can be added after the click because the completion box only opens while
  // wait_for_io() lets the finished job report back.
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("Session 导出完成"));
  wait_for_io(*page);
  EXPECT_TRUE(page->export_btn->isEnabled());
  const QStringList listed = prompts.records().back().text.split(QLatin1Char('\n'));
  ASSERT_EQ(listed.size(), 9);
  // The box names session.json first, although the writer puts it down last, as the test of
  // interrupted exports shows. The order of this list is for reading and says nothing about the
  // order of writing.
  EXPECT_EQ(listed[0], QString::fromStdString((target / "session.json").string()));
  // The three events are the start and the markers "a" and "b". The export holds what the page
  // shows at the click, including the record from the checkpoint that was running before.
  EXPECT_EQ(checkpoint_events(target).size(), 3u);

  // A failing export says why.
  const fs::path blocked = dir / "blocked";
  // A regular file is given as the target folder, so no file can be created inside it. The message
  // comes from the failing operation and is only checked for not being empty.
  write_file(blocked, "x");
  prompts.choose(PromptKind::DIRECTORY, QStringLiteral("选择 Session 导出目录"),
                 QString::fromStdString(blocked.string()));
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("Session 导出失败"));
  QTest::mouseClick(page->export_btn, Qt::LeftButton);
  wait_for_io(*page);
  EXPECT_FALSE(prompts.records().back().text.isEmpty());
}

// An export into a folder that already holds one of its files asks first, naming the file; No
// leaves the folder as it was and writes nothing, Yes replaces it along with writing the rest.
TEST_F(SessionPageTest, ExportAsksBeforeReplacingAFileAlreadyInTheFolder) {
  auto page = make_page();
  recorder->start();
  recorder->record_event("marker", "a");
  page->refresh();
  wait_for_io(*page);
  ScriptedPrompts prompts;
  // One page serves both passes, with No first. A refused export must therefore leave the page
  // ready for the accepted one that follows.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "Yes" : "No");
    const fs::path target = dir / (replace ? "yes" : "no");
    fs::create_directories(target);
    // Two files are planted: events.csv shares its name with an export file, notes.txt does not.
    // The question may name only the first, and the second must survive either answer.
    write_file(target / "events.csv", "kept\n");
    write_file(target / "notes.txt", "mine\n");
    prompts.choose(PromptKind::DIRECTORY, QStringLiteral("选择 Session 导出目录"),
                   QString::fromStdString(target.string()));
    prompts.expect(PromptKind::QUESTION, QStringLiteral("替换已有文件"),
                   [&](const gui::PromptRequest& request) {
                     EXPECT_EQ(request.text.split(QLatin1Char('\n')).at(1),
                               QStringLiteral("events.csv"));
                     // No is the default button, so pressing Enter without reading does not
                     // replace anything.
                     EXPECT_EQ(request.default_button, QMessageBox::No);
                     gui::PromptAnswer out;
                     out.button = replace ? QMessageBox::Yes : QMessageBox::No;
                     return out;
                   });
    // The completion box is scripted for Yes only. If the export ran after No, its box would find
    // no step and fail the test.
    if (replace) prompts.answer(PromptKind::INFORMATION, QStringLiteral("Session 导出完成"));
    QTest::mouseClick(page->export_btn, Qt::LeftButton);
    wait_for_io(*page);
    EXPECT_EQ(read_file(target / "notes.txt"), "mine\n");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(target)) files += entry.is_regular_file();
    if (replace) {
      EXPECT_NE(read_file(target / "events.csv"), "kept\n");
      // The nine export files, one of which replaced the planted events.csv, and the untouched
      // notes.txt make ten. After No, only the two planted files are there.
      EXPECT_EQ(files, domain::SESSION_EXPORT_FILE_NAMES.size() + 1);
      EXPECT_EQ(checkpoint_events(target).size(), 2u);
    } else {
      EXPECT_EQ(read_file(target / "events.csv"), "kept\n");
      EXPECT_EQ(files, 2u);
    }
  }
}

// Yes to "替换已有文件" over a session.json we may not write: the export refuses before writing any
// file, and its box says so; the folder keeps the older session whole.
TEST_F(SessionPageTest, AnExportThatWouldBeRefusedPartWayWritesNothingAndSaysSo) {
  auto page = make_page();
  recorder->start();
  recorder->record_event("marker", "a");
  page->refresh();
  wait_for_io(*page);
  const fs::path target = dir / "older";
  fs::create_directories(target);
  write_file(target / "session.json", "{\"older\": true}\n");
  fs::permissions(target / "session.json",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // roi_curves.csv comes before session.json in the writing order. An export that ran until it met
  // the read-only file would already have replaced this one, so its old text below shows that the
  // check is made before the first write.
  write_file(target / "roi_curves.csv", "older\n");
  write_file(target / "notes.txt", "mine\n");

  ScriptedPrompts prompts;
  prompts.choose(PromptKind::DIRECTORY, QStringLiteral("选择 Session 导出目录"),
                 QString::fromStdString(target.string()));
  prompts.answer(PromptKind::QUESTION, QStringLiteral("替换已有文件"), QMessageBox::Yes);
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("Session 导出失败"));
  QTest::mouseClick(page->export_btn, Qt::LeftButton);
  wait_for_io(*page);
  // The box gives the reason with the path of the blocking file, then a blank line and the
  // statement that no file was written. Both parts matter: the user has just agreed to a
  // replacement and must learn that it did not happen.
  EXPECT_EQ(prompts.records().back().text,
            QStringLiteral("[Errno 13] Permission denied: '") +
                QString::fromStdString((target / "session.json").string()) +
                QStringLiteral("'\n\n未写入任何文件。"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The full list of names is compared, so neither a new export file nor a temporary one may be
  // left behind by the refused export.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "roi_curves.csv", "session.json"}));
  EXPECT_EQ(read_file(target / "session.json"), "{\"older\": true}\n");
  EXPECT_EQ(read_file(target / "roi_curves.csv"), "older\n");
  EXPECT_TRUE(page->export_btn->isEnabled());
}

// A link placed in the session's checkpoint folder is replaced by the checkpoint, the periodic one
// and the one written at shutdown alike; the file it names is never written.
TEST_F(SessionPageTest, CheckpointsReplaceALinkInTheirFolderAndLeaveWhatItNames) {
  auto page = make_page();
  recorder->start();
  const fs::path elsewhere = dir / "elsewhere.csv";
  // The folder is created first because the first call comes before any checkpoint. The old entry
  // is removed because create_symlink() fails when the name is taken, as it is on the second call.
  const auto place_link = [&] {
    fs::create_directories(checkpoint_folder());
    fs::remove(checkpoint_folder() / "events.csv");
    fs::create_symlink(elsewhere, checkpoint_folder() / "events.csv");
  };
  write_file(elsewhere, "theirs\n");
  place_link();
  page->refresh();
  wait_for_io(*page);
  // is_symlink() looks at the name itself and does not follow it. Reading `elsewhere` afterwards
  // shows that the writer did not follow the link either.
  EXPECT_FALSE(fs::is_symlink(checkpoint_folder() / "events.csv"));
  EXPECT_EQ(read_file(elsewhere), "theirs\n");

  place_link();
  recorder->record_event("marker", "closing");
  // No time has passed since the periodic checkpoint, so the interval would still hold a refresh
  // back. shutdown() ignores the interval and has finished writing when it returns, so no wait
  // follows.
  page->shutdown();
  EXPECT_FALSE(fs::is_symlink(checkpoint_folder() / "events.csv"));
  // Finding the latest marker shows that a new file took the link's place, rather than the link
  // merely being removed.
  EXPECT_NE(read_file(checkpoint_folder() / "events.csv").find("closing"), std::string::npos);
  EXPECT_EQ(read_file(elsewhere), "theirs\n");
}

TEST_F(SessionPageTest, ReviewShowsAnExportedSessionWhileTheLiveOneKeepsRecording) {
  // An earlier session, exported.
  recorder->start({.notes = "earlier"});
  recorder->record_event("marker", "earlier");
  recorder->stop();
  const fs::path earlier = dir / "earlier";
  domain::export_session_snapshot(recorder->snapshot(), earlier);
  // The id is kept now because the recorder is started again below, after which session_id()
  // speaks of the live session.
  const std::string earlier_id = recorder->session_id();

  auto page = make_page();
  wait_for_io(*page);
  recorder->start({.notes = "live"});
  // The page was built while the earlier session was the recorder's current one. This call puts it
  // on the session just started, and the wait clears any checkpoint that would hold up the steps
  // below.
  page->show_live();
  wait_for_io(*page);

  ScriptedPrompts prompts;
  // A file that is not a session: a box, and the view stays live.
  write_file(dir / "bad.json", "[1, 2]");
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                 QString::fromStdString((dir / "bad.json").string()));
  prompts.answer(PromptKind::CRITICAL, QStringLiteral("Session 打开失败"));
  QTest::mouseClick(page->review_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records().back().text, QStringLiteral("Session JSON 顶层必须是对象"));
  EXPECT_FALSE(page->reviewing());

  const QString file = QString::fromStdString((earlier / "session.json").string());
  prompts.expect(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                 [&](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.filter,
                             QStringLiteral("Experiment Session (session.json *.json)"));
                   gui::PromptAnswer answer;
                   answer.paths = QStringList{file};
                   return answer;
                 });
  QTest::mouseClick(page->review_btn, Qt::LeftButton);
  ASSERT_TRUE(page->reviewing());
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("回顾"));
  EXPECT_EQ(page->session_label->text(), QStringLiteral("Session ") + earlier_id.c_str());
  EXPECT_EQ(page->session_label->toolTip(), file);
  // The recorder is still recording, yet start is enabled and stop is not. During a review the
  // buttons do not follow the live session's state.
  EXPECT_TRUE(page->start_btn->isEnabled());
  EXPECT_FALSE(page->stop_btn->isEnabled());
  EXPECT_TRUE(page->export_btn->isEnabled());
  EXPECT_TRUE(page->summary_label->text().endsWith(QStringLiteral(" · 当前显示历史回顾")));
  // The three rows are the start, the marker and the stop of the earlier session. The live session
  // has only its start record at this point.
  EXPECT_EQ(page->events_table->model()->rowCount(), 3);

  // No checkpoint while reviewing, however much the live session records.
  recorder->record_event("marker", "live");
  clock.now += 10.0;
  page->refresh();
  EXPECT_FALSE(page->io_busy());
  save_screenshot(*page, "session_page_review_timeline");

  // Closing during review still writes the live session's final checkpoint.
  page->shutdown();
  const auto events = checkpoint_events(checkpoint_folder());
  // The marker recorded during the review was never checkpointed while it was open, so only
  // shutdown() can have written it. The notes checked next show that the live session was saved
  // and not the reviewed one.
  EXPECT_EQ(events.back().action, "live");
  EXPECT_EQ(domain::load_session(checkpoint_folder() / "session.json").notes, "live");

  // The new page is built before the assignment destroys the old one, so two pages exist for a
  // moment on the same recorder. The old one has already been shut down and writes no more.
  page = make_page();
  page->show_live();
  EXPECT_FALSE(page->reviewing());
  EXPECT_EQ(page->state_badge->text(), QStringLiteral("记录中"));
  EXPECT_EQ(page->session_label->toolTip(), QString());
}

// A reviewed file whose upload numbers the performance view cannot show is refused when it is
// opened: one "Session 打开失败" box, and every view stays on the live session.
TEST_F(SessionPageTest, ReviewRefusesAFileWithNumbersThePerformanceViewCannotShow) {
  recorder->start({.notes = "earlier"});
  recorder->record_event("otf", "upload_and_start_succeeded", {.details = upload_details()});
  recorder->record_event("otf", "otf_first_light_measured",
                         {.details = {{"source", "示波器"}, {"t_first_light_ms", 12.5}}});
  recorder->stop();
  const fs::path earlier = dir / "earlier";
  domain::export_session_snapshot(recorder->snapshot(), earlier);
  // The good file is kept as text so that each case can change one field in it. Whatever is
  // refused is then refused because of that field alone.
  const std::string good = read_file(earlier / "session.json");

  recorder->start({.notes = "live"});
  auto page = make_page();
  page->show_live();
  page->refresh();
  wait_for_io(*page);
  gui::OTFPerformanceView& view = *page->performance_view;
  // The live session has no upload, so its table is empty. Any row seen after a refused file must
  // have leaked in from that file.
  ASSERT_EQ(view.performance_table->model()->rowCount(), 0);
  const QString live_badge = view.latest_badge->text();

  // `field` is the exact text to look for in the exported JSON, `bad` is what takes its place, and
  // `error` is the complete text of the box.
  struct Case {
    std::string field, bad;
    QString error;
  };
  // NaN and Infinity are not JSON numbers, yet the expected errors concern the value and not the
  // syntax: the parser lets them through and a later check refuses them. The third case also swaps
  // the key, to show that the same limit holds for start_to_light_ms.
  const Case cases[] = {
      {"\"t_first_light_ms\": 12.5", "\"t_first_light_ms\": -1.0",
       QStringLiteral("optical timing must be a finite value >= 0")},
      {"\"t_first_light_ms\": 12.5", "\"t_first_light_ms\": NaN",
       QStringLiteral("optical timing must be a finite value >= 0")},
      {"\"t_first_light_ms\": 12.5", "\"start_to_light_ms\": Infinity",
       QStringLiteral("optical timing must be a finite value >= 0")},
      {"\"transferred_bytes\": 1048576", "\"transferred_bytes\": NaN",
       QStringLiteral("cannot convert float NaN to integer")},
      {"\"pattern_count\": 1", "\"pattern_count\": \"one\"",
       QStringLiteral("invalid literal for int() with base 10: 'one'")},
  };
  ScriptedPrompts prompts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    // The search depends on the exporter's spacing and number format. If those change, the test
    // stops here and prints the file, instead of letting replace() throw on a position that does
    // not exist.
    const std::size_t at = good.find(c.field);
    ASSERT_NE(at, std::string::npos) << good;
    const fs::path file = dir / "bad.json";
    // The replacement is made on a copy, so faults do not pile up from case to case. For example,
    // "pattern_count": 1 becomes "pattern_count": "one" while everything around it stays as
    // exported.
    write_file(file, std::string(good).replace(at, c.field.size(), c.bad));
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                   QString::fromStdString(file.string()));
    prompts.answer(PromptKind::CRITICAL, QStringLiteral("Session 打开失败"));
    QTest::mouseClick(page->review_btn, Qt::LeftButton);
    EXPECT_EQ(prompts.records().back().text, c.error);
    EXPECT_FALSE(page->reviewing());
    // The reviewed file's path would be in this tooltip if the page had switched to it. Together
    // with the unchanged row count and badge, this shows that the file is checked before any view
    // is touched.
    EXPECT_EQ(page->session_label->toolTip(), QString());
    EXPECT_EQ(view.performance_table->model()->rowCount(), 0);
    EXPECT_EQ(view.latest_badge->text(), live_badge);
  }

  // The unchanged file opens, with its first light on the row.
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                 QString::fromStdString((earlier / "session.json").string()));
  QTest::mouseClick(page->review_btn, Qt::LeftButton);
  ASSERT_TRUE(page->reviewing());
  ASSERT_EQ(view.performance_table->model()->rowCount(), 1);
  // Columns count from 0, so this is the thirteenth. The recorded 12.5 ms is shown with three
  // decimals.
  EXPECT_EQ(cell(view.performance_table, 0, 12), QStringLiteral("12.500"));
  page->views->setCurrentIndex(7);
  save_screenshot(*page, "session_page_review_first_light");
}

// Data rows of an exported CSV file (the header line is not one).
std::size_t csv_rows(const fs::path& path) {
  // Every record ends in a newline, so a header and two records give 3 - 1 = 2. This needs the
  // header to be present and fields without line breaks, which holds for the records of the test
  // below.
  const std::string text = read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
}

TEST_F(SessionPageTest, AReviewOfACheckpointKilledBetweenFilesShowsNothingTheFilesLack) {
  // A folder holds a whole checkpoint; the next one, with more records, is stopped after each of
  // its files in turn, the way a kill stops the writer.
  recorder->start({.notes = "killed"});
  recorder->record_event("marker", "first");
  // This copy has two events, the start and "first", and no device or trigger records. The later
  // copy has three events and one record of each other kind, so the row counts tell the two
  // checkpoints apart.
  const SessionSnapshot earlier = recorder->snapshot();
  recorder->record_event("marker", "second");
  recorder->record_device_state({.state = "READY"});
  recorder->record_trigger_event({.source = "dmd", .target = "camera"});
  const SessionSnapshot later = recorder->snapshot();
  recorder->stop();
  auto page = make_page();
  wait_for_io(*page);

  // This is the order in which the export writes its files. session.json must stay last: it is the
  // file a review opens, so replacing it is what turns the folder into the new checkpoint.
  const std::vector<std::string> files{
      "events.csv",          "device_status.csv",    "roi_curves.csv",
      "images.csv",          "trigger_events.csv",   "integration_status.csv",
      "otf_performance.csv", "otf_performance.json", "session.json"};
  for (std::size_t stop_after = 1; stop_after <= files.size(); ++stop_after) {
    SCOPED_TRACE("files written before the kill: " + std::to_string(stop_after));
    const fs::path folder = dir / ("killed-" + std::to_string(stop_after));
    // Each pass starts from a complete older checkpoint in a folder of its own, so what one pass
    // leaves half written cannot affect the next.
    domain::export_session_snapshot(earlier, folder);
    std::vector<std::string> written;
    // The type is local to the loop, so the handler below catches only the simulated kill. A real
    // error from the export still fails the test.
    struct Killed {};
    try {
      domain::export_session_snapshot(
          later, folder, {.file_written = [&](const fs::path& path) {
            written.push_back(path.filename().string());
            // The hook runs after a file has been written, so with stop_after = 1 events.csv is
            // already new when the throw comes. On the last pass nothing is thrown and the export
            // returns normally.
            if (written.size() == stop_after && stop_after < files.size()) throw Killed{};
          }});
    } catch (const Killed&) {
    }
    EXPECT_EQ(written, std::vector<std::string>(files.begin(), files.begin() + stop_after));

    ScriptedPrompts prompts;
    prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                   QString::fromStdString((folder / "session.json").string()));
    QTest::mouseClick(page->review_btn, Qt::LeftButton);
    ASSERT_TRUE(page->reviewing());
    // Only a finished export is shown as the new checkpoint.
    const SessionSnapshot& shown = stop_after == files.size() ? later : earlier;
    // With stop_after = 8, eight files are new but session.json is old, so the review shows the
    // earlier two events. With 9 it shows the later three.
    ASSERT_EQ(page->events_table->model()->rowCount(), int(shown.events.size()));
    EXPECT_EQ(page->device_table->model()->rowCount(), int(shown.device_samples.size()));
    EXPECT_EQ(page->trigger_table->model()->rowCount(), int(shown.trigger_events.size()));
    // Every record the review shows is in the files beside it.
    EXPECT_GE(csv_rows(folder / "events.csv"), shown.events.size());
    // The CSV files may be ahead of session.json but never behind it. After the second file,
    // device_status.csv has one row while the review still shows no device sample, and 1 >= 0
    // holds.
    EXPECT_GE(csv_rows(folder / "device_status.csv"), shown.device_samples.size());
    EXPECT_GE(csv_rows(folder / "trigger_events.csv"), shown.trigger_events.size());
  }
  page->shutdown();
}

TEST_F(SessionPageTest, TogglingAPolicyBoxEmitsOnceAndSettingThePolicyEmitsNothing) {
  auto page = make_page();
  EXPECT_TRUE(page->auto_record_check->isChecked());
  EXPECT_FALSE(page->auto_manage_check->isChecked());
  QSignalSpy changed(page.get(), &SessionTab::recording_policy_changed);

  // Setting the policy from code updates the boxes without a signal, so an owner can load a stored
  // policy without having it reported back as a change by the user.
  page->set_recording_policy({.auto_record_otf_performance = false,
                              .auto_start_session_on_run = true,
                              .prompt_without_session = true,
                              .auto_manage_sequence_session = false});
  EXPECT_EQ(changed.size(), 0);
  EXPECT_FALSE(page->auto_record_check->isChecked());
  EXPECT_TRUE(page->auto_start_check->isChecked());
  EXPECT_TRUE(page->prompt_check->isChecked());

  // On the box itself (the widget spans its whole grid cell).
  QTest::mouseClick(page->auto_manage_check, Qt::LeftButton, {},
                    QPoint(8, page->auto_manage_check->height() / 2));
  ASSERT_EQ(changed.size(), 1);
  const SessionRecordingPolicy expected{.auto_record_otf_performance = false,
                                        .auto_start_session_on_run = true,
                                        .prompt_without_session = true,
                                        .auto_manage_sequence_session = true};
  // The signal carries the whole policy, not just the box that was clicked. The three values set
  // silently before must therefore arrive together with the new one.
  EXPECT_EQ(changed[0][0].value<SessionRecordingPolicy>(), expected);
  EXPECT_EQ(page->recording_policy(), expected);
}

TEST_F(SessionPageTest, ShutdownWritesOneFinalCheckpointAndADeletedPageStillDrainsItsJobs) {
  auto page = make_page();
  recorder->start();
  page->refresh();
  wait_for_io(*page);
  // No refresh follows the stop, so the page has not seen this record yet. shutdown() has to fetch
  // the recorder's latest state itself for the message to reach the file.
  recorder->stop("Application closed; Session stopped automatically");
  page->shutdown();
  EXPECT_EQ(checkpoint_events(checkpoint_folder()).back().message,
            "Application closed; Session stopped automatically");
  // With the folder gone, a second final checkpoint would give itself away by creating it again.
  // Both the repeated shutdown() and the close event must leave it missing.
  fs::remove_all(checkpoint_folder());
  page->shutdown();
  QCloseEvent close;
  QApplication::sendEvent(page.get(), &close);
  EXPECT_FALSE(fs::exists(checkpoint_folder()));
  recorder->record_event("after", "shutdown");
  page->refresh();
  EXPECT_FALSE(page->io_busy());

  // A page deleted with a checkpoint in flight: the job finishes, the final checkpoint is
  // written, and the completion never reaches the freed page.
  recorder->start();
  page = make_page();
  // The new page has made no checkpoint of its own, so it writes on its first refresh although the
  // clock has not moved since the old page's last one.
  page->refresh();
  ASSERT_TRUE(page->io_busy());
  // This record is made after the running checkpoint was queued with its data. It can only reach
  // the disk through the final checkpoint, written while the page is being destroyed.
  recorder->record_event("late", "record");
  page.reset();
  // A completion still queued for the deleted page would be delivered here and would touch freed
  // memory. The loop is run so that such a mistake shows up in this test.
  QApplication::processEvents();
  EXPECT_EQ(checkpoint_events(checkpoint_folder()).back().action, "record");
}

// Every kind of record, so that each view has rows.
void fill(SessionRecorder& r) {
  // The metadata keys are out of order on purpose, at the top level and inside trigger_config, and
  // the values mix text, a list and a map. The metadata table has to sort them and turn them into
  // text.
  r.start({.project_path = "/data/项目.yaml",
           .device_id = "DLPC900-0001",
           .notes = "光遗传刺激",
           .metadata = support::Map{{"trigger_config", support::Map{{"b", 2}, {"a", "上升沿"}}},
                                    {"dmd_model", "DLP6500"},
                                    {"animal", "M12"},
                                    {"channels", support::List{support::Value("GCaMP"), 2}}}});
  r.record_event("otf", "upload_and_start_succeeded", {.details = upload_details()});
  r.record_event("otf", "upload_failed", {.success = false, .message = "USB 超时"});
  r.record_device_state({.state = "RUNNING",
                         .display_mode = "otf",
                         .firmware_version = "6.0.0",
                         .error_code = 0,
                         .error_description = "No error"});
  r.record_device_state({.state = "READY",
                         .display_mode = "otf",
                         .firmware_version = "6.0.1",
                         .error_code = 11,
                         .error_description = "Sequence abort"});
  // Each pass records one sample for each of two ROIs, which makes 60 in all. Their rows
  // alternate: rows 0 and 1 belong to i = 0, and row 2 is the first ROI again at i = 1.
  for (int i = 0; i < 30; ++i) {
    r.record_roi_sample({.pattern_name = "图案A",
                         .roi_name = "细胞 1",
                         .value = 0.1 * i,
                         .unit = "ΔF/F0",
                         .source = "camera_measured:GCaMP",
                         .frame_index = i,
                         .timeline_ms = 10.0 * i,
                         .channel = "GCaMP",
                         .raw_value = 100 + i,
                         .hardware_timestamp_ns = 1'000'000 * i});
    // This series has an empty source and no channel, raw value, frame index or hardware
    // timestamp, to show how a table row copes with missing fields.
    r.record_roi_sample({.pattern_name = "图案A",
                         .roi_name = "细胞 2",
                         .value = 3.0 - 0.05 * i,
                         .unit = "ΔF/F0",
                         .source = "",
                         .timeline_ms = 10.0 * i});
  }
  r.record_image("/data/frames/0001.tif", {.camera_id = "cam0", .frame_index = 1});
  r.record_trigger_event({.source = "DMD",
                          .target = "camera",
                          .edge = "rising",
                          .event_type = "frame",
                          .count = 30,
                          .measured = true,
                          .frame_index = 3});
  // `measured` is not set here, so this counts as planned. The badge counts records and not their
  // `count` values: one measured and one planned, not 30 and 2.
  r.record_trigger_event({.source = "DMD", .target = "DAQ", .edge = "falling", .count = 2});
  r.record_integration_state(
      {.adapter_id = "sim-cam",
       .kind = "camera",
       .state = "RUNNING",
       .simulated = true,
       .message = "采集中",
       .details = support::Map{{"frame_count", 120}, {"dropped_frame_count", 2}}});
  // A device that is not a camera reports a frame count too. The badge must keep showing the
  // camera's 120 and take no notice of the 999.
  r.record_integration_state({.adapter_id = "daq-1",
                              .kind = "daq",
                              .state = "ARMED",
                              .details = support::Map{{"frame_count", 999}}});
}

TEST_F(SessionPageTest, EveryViewShowsItsRecords) {
  // The records exist before the page does, so the page has to show a session it did not watch
  // from the start.
  fill(*recorder);
  auto page = make_page();
  page->refresh();
  EXPECT_EQ(page->summary_label->text(),
            QStringLiteral("事件 3 · 设备采样 2 · ROI 数据 60 · 图像 1 · TTL 2 · 外设状态 2"));
  // The DMD and peripheral states are those of the latest record of each kind: READY replaced
  // RUNNING, and the daq's ARMED came after the camera's RUNNING.
  EXPECT_EQ(page->monitor_badge->text(),
            QStringLiteral("DMD READY · 外设 ARMED · 相机帧 120 · 丢帧 2 · TTL 实测 1 / 计划 1"));

  // The recorder's wall time is fixed, so each row carries the same stamp. Only the elapsed
  // seconds in the second column tell the records apart.
  const QString t0 = QStringLiteral("2026-12-12T10:00:00.000+00:00");
  EXPECT_EQ(row_texts(page->events_table, 0),
            (QStringList{t0, "0.000", "session", "start", "成功", "Experiment Session started"}));
  EXPECT_EQ(row_texts(page->events_table, 2),
            (QStringList{t0, "3.000", "otf", "upload_failed", "失败", "USB 超时"}));
  EXPECT_EQ(row_texts(page->device_table, 1),
            (QStringList{t0, "6.000", "READY", "otf", "6.0.1", "11", "Sequence abort"}));
  // ROI rows in recording order; the series colour and labels come from the plot's grouping.
  EXPECT_EQ(row_texts(page->roi_table, 2),
            (QStringList{"10.000", "图案A", "细胞 1", "GCaMP", "0.1", "101", "ΔF/F0",
                         "相机实测（GCaMP）", "1", "1000000"}));
  EXPECT_EQ(row_texts(page->roi_table, 1),
            (QStringList{"0.000", "图案A", "细胞 2", "", "3", "", "ΔF/F0", "未标注", "", ""}));
  // Reads a cell's text colour from the model, which is how the ROI table ties its rows to the
  // curves. The two series must have different colours.
  const auto fg = [&](int row, int column) {
    return page->roi_table->model()
        ->data(page->roi_table->model()->index(row, column), Qt::ForegroundRole)
        .value<QBrush>()
        .color();
  };
  EXPECT_EQ(fg(0, 1), QColor("#2563eb"));
  EXPECT_EQ(fg(1, 3), QColor("#16a34a"));
  // The value column has no colour of its own. An invalid variant is different from black: the
  // view then uses its normal text colour.
  EXPECT_FALSE(page->roi_table->model()
                   ->data(page->roi_table->model()->index(0, 4), Qt::ForegroundRole)
                   .isValid());
  EXPECT_EQ(cell(page->roi_table, 0, 2, Qt::ToolTipRole),
            QStringLiteral("图案：图案A / ROI：细胞 1 / 通道：GCaMP\n曲线颜色：#2563eb\n"
                           "原始来源：camera_measured:GCaMP"));
  EXPECT_EQ(cell(page->roi_table, 1, 7, Qt::ToolTipRole),
            QStringLiteral("显示名称：未标注\n原始来源：未标注"));
  EXPECT_EQ(page->roi_plot->legend_entries().size(), 2u);

  EXPECT_EQ(row_texts(page->images_table, 0), (QStringList{t0, cell(page->images_table, 0, 1),
                                                           "cam0", "1", "/data/frames/0001.tif"}));
  // The first two columns hold the times and are skipped. The last column turns the `measured`
  // flag into words, and an absent frame index leaves its cell empty.
  EXPECT_EQ(row_texts(page->trigger_table, 0).mid(2),
            (QStringList{"DMD", "camera", "rising", "frame", "30", "3", "实测"}));
  EXPECT_EQ(row_texts(page->trigger_table, 1).mid(2),
            (QStringList{"DMD", "DAQ", "falling", "", "2", "", "计划/配置"}));
  EXPECT_EQ(row_texts(page->integration_table, 0).mid(2),
            (QStringList{"camera", "sim-cam", "RUNNING", "SIM", "采集中"}));
  EXPECT_EQ(row_texts(page->integration_table, 1).mid(2),
            (QStringList{"daq", "daq-1", "ARMED", "REAL", ""}));

  QStringList fields, values;
  for (int r = 0; r < page->metadata_table->model()->rowCount(); ++r) {
    fields << cell(page->metadata_table, r, 0);
    values << cell(page->metadata_table, r, 1);
  }
  // The session's own fields come first in a fixed order, and the free metadata follows sorted by
  // key: animal, channels, dmd_model, trigger_config.
  EXPECT_EQ(fields, (QStringList{"session_id", "started_at_utc", "ended_at_utc", "project_path",
                                 "device_id", "notes", "animal", "channels", "dmd_model",
                                 "trigger_config"}));
  // The id and the two times are skipped. Lists and maps appear as JSON text with sorted keys and
  // with non-ASCII characters left readable, so {b, a} as recorded becomes {a, b}.
  EXPECT_EQ(values.mid(3),
            (QStringList{"/data/项目.yaml", "DLPC900-0001", "光遗传刺激", "M12", "[\"GCaMP\", 2]",
                         "DLP6500", "{\"a\": \"上升沿\", \"b\": 2}"}));

  // Tables are read-only, stretched and select whole rows.
  EXPECT_EQ(page->roi_table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(page->roi_table->selectionBehavior(), QAbstractItemView::SelectRows);

  for (int i = 0; i < page->views->count(); ++i) {
    page->views->setCurrentIndex(i);
    save_screenshot(*page, "session_page_live_" + std::to_string(i));
  }

  // The same session reviewed from its export.
  const fs::path exported = dir / "exported";
  // The session is still recording when it is exported, so a review must also accept a file
  // without a stop record.
  domain::export_session_snapshot(recorder->snapshot(), exported);
  ScriptedPrompts prompts;
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                 QString::fromStdString((exported / "session.json").string()));
  QTest::mouseClick(page->review_btn, Qt::LeftButton);
  ASSERT_TRUE(page->reviewing());
  EXPECT_EQ(page->roi_table->model()->rowCount(), 60);
  for (int i : {2, 7}) {
    page->views->setCurrentIndex(i);
    save_screenshot(*page, "session_page_review_" + std::to_string(i));
  }
}

TEST_F(SessionPageTest, TheCameraBadgeShowsCountsOutsideSixtyFourBitsWithinThem) {
  struct Case {
    // The count is a double because the details map can carry any number, including ones that no
    // 64-bit integer can hold.
    double frames;
    QString shown;
  };
  // 1e30 is above the largest signed 64-bit value and is shown as that value. 9.2e18 is just below
  // it and stays exact, -3 is raised to 0, and 41.9 loses its fraction.
  for (const Case& c : {Case{1e30, "9223372036854775807"}, Case{9.2e18, "9200000000000000000"},
                        Case{-3.0, "0"}, Case{41.9, "41"}}) {
    // Each case gets a new recorder, so no earlier count can be on the badge. The page of the
    // previous pass has already been destroyed at the end of the loop body.
    recorder = fixed_clock_recorder();
    recorder->start({});
    ASSERT_TRUE(recorder->record_integration_state({.adapter_id = "cam",
                                                    .kind = "camera",
                                                    .state = "RUNNING",
                                                    .details = {{"frame_count", c.frames}}}));
    auto page = make_page();
    page->refresh();
    EXPECT_TRUE(page->monitor_badge->text().contains(QStringLiteral("相机帧 ") + c.shown + " ·"))
        << c.frames << ": " << page->monitor_badge->text().toStdString();
  }
}

// The page in the window: its checkpoints go under the application-data folder, it shows what the
// window's upload glue records, and closing the window leaves the final checkpoint with the stop.
TEST_F(GuiTest, TheWindowsSessionPageCheckpointsItsSessionUpToTheClose) {
  // The window builds its own recorder, log and page, so this test uses the plain GUI fixture and
  // steers neither the page's clock nor its checkpoint root.
  auto window = make_window();
  SessionTab* page = window->session_tab;
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(window->tabs->tabText(window->tabs->indexOf(page)), QStringLiteral("运行记录"));
  const fs::path root =
      fs::path(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString()) /
      "Sessions";
  // The page must write below the application-data folder and share the window's log. With a log
  // of its own it would miss the uploads that the window records.
  EXPECT_EQ(page->autosave_root(), root);
  EXPECT_EQ(page->performance_log(), window->_otf_performance_log);

  // What the window records for a session start and a successful single-frame upload.
  const std::string id = window->_session_recorder->start();
  page->show_live();
  // The same upload goes into the shared log and, just below, into the recorder. The table must
  // still show one row for it and not two.
  window->_otf_performance_log->record_event("upload_and_start_succeeded", true, "",
                                             upload_details());
  window->_session_recorder->record_event("otf", "upload_and_start_succeeded",
                                          {.details = upload_details()});
  page->refresh();
  QTableView* rows = page->performance_view->performance_table;
  ASSERT_EQ(rows->model()->rowCount(), 1);
  // The first seven columns are skipped. The last three read "not measured" because no first-light
  // record was made for this upload.
  EXPECT_EQ(row_texts(rows, 0).mid(7), (QStringList{"3.250", "20.000", "1.500", "2.000", "30.125",
                                                    "未测量", "未测量", "未测量"}));

  // There is no wait after the close, so the window must have stopped the session and finished the
  // final checkpoint by the time close() returns.
  EXPECT_TRUE(window->close());
  const auto events = checkpoint_events(root / id);
  // The three events are the start, the upload and the stop added by the close. The message of the
  // last one shows that the window ended the session, not the user.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].action, "upload_and_start_succeeded");
  EXPECT_EQ(events.back().message, "Application closed; Session stopped automatically");
}

}  // namespace
}  // namespace dlpc900::testing
