// The session page's upload performance view: where its rows come from, how cells read,
// statistics, first-light entries, the scheme-1 CSV export and clearing the log.
#include "dlpc900/gui/otf_performance_view.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>
#include <QtTest/QTest>

#include "gui_test_support.hpp"
#include "session_page_test_support.hpp"
#include "test_support.hpp"

namespace dlpc900::testing {
namespace {

using domain::SessionRecorder;
using gui::OTFPerformanceView;
using gui::PromptKind;
using gui::SessionTab;
using support::Map;
using support::Value;
namespace fs = std::filesystem;

// An absent value and an empty string both read as not measured, while a real 0.0 stays a number,
// so a zero duration is never mistaken for a gap in the data.
TEST(OTFPerformanceCells, OptionalNumbersAndReuseModesReadAsTheOperatorExpects) {
  // Numbers are rounded to three decimals, so 12.3456 reads 12.346 and the integer 7 reads 7.000.
  // Text that is no number, such as n/a, passes through as it is.
  const std::pair<Value, const char*> numbers[] = {
      {Value(), "未测量"},        {Value(""), "未测量"}, {Value(0.0), "0.000"},
      {Value(12.3456), "12.346"}, {Value(7), "7.000"},   {Value("n/a"), "n/a"},
  };
  for (const auto& [value, shown] : numbers)
    EXPECT_EQ(gui::format_optional_number(value), QString::fromUtf8(shown)) << shown;
  // The three known modes get a label and an empty mode reads as unknown. A mode without a label
  // of its own, here frame_hold, is shown by its raw name instead of being hidden.
  const std::pair<const char*, const char*> modes[] = {
      {"full_upload", "冷启动/完整上传"},   {"lut_only", "驻留图像/LUT 更新"},
      {"lut_reorder", "驻留图像/LUT 重排"}, {"", "未知"},
      {"frame_hold", "frame_hold"},
  };
  for (const auto& [mode, shown] : modes)
    EXPECT_EQ(gui::reuse_mode_label(mode), QString::fromUtf8(shown)) << mode;
}

// Holds the two sources the view can draw rows from, the session recorder and the independent
// performance log. Tests write to them directly and then refresh the page, so no window or device
// takes part.
class PerformanceViewTest : public GuiTest {
 protected:
  // The page shares the fixture's recorder and log, so an event added after this call reaches the
  // view at the next refresh. The page belongs to the caller and is destroyed before the fixture's
  // members.
  std::unique_ptr<SessionTab> make_page(SessionRecordingPolicy policy = {}) {
    auto page =
        std::make_unique<SessionTab>(recorder, fs::path(), log, policy, nullptr, clock.function());
    page->resize(1280, 860);
    page->show();
    // The performance view must be the current tab, since the tests click its buttons with the
    // mouse and measure its table, which needs it shown and laid out.
    page->views->setCurrentWidget(page->performance_view);
    return page;
  }
  OTFPerformanceView& view(SessionTab& page) { return *page.performance_view; }

  TempDir dir;
  std::shared_ptr<SessionRecorder> recorder = fixed_clock_recorder();
  std::shared_ptr<OTFPerformanceLog> log = std::make_shared<OTFPerformanceLog>();
  ManualClock clock;
};

// Walks one page through the three sources in turn: session events, log events, and a reviewed
// session read from disk. The byte counts differ between the sources, so a cell tells which one is
// shown.
TEST_F(PerformanceViewTest, RowsComeFromTheLogOnlyWhileAutoRecordingAndTheLogHoldsEvents) {
  recorder->start();
  // The first argument of upload_details ends up in column 8, the transfer time, and the second in
  // column 5, the byte count.
  recorder->record_event("otf", "upload_and_start_succeeded",
                         {.details = upload_details(20.0, 2'000'000)});
  auto page = make_page();
  // Empty log: the session's upload events.
  EXPECT_EQ(view(*page).rows().size(), 1u);
  EXPECT_EQ(cell(view(*page).performance_table, 0, 5), QStringLiteral("2,000,000"));
  // The button clears the log, not the session, so a session row on screen does not enable it.
  EXPECT_FALSE(view(*page).clear_log_btn->isEnabled());

  // Two log events replace the one session row instead of joining it: the count becomes 2, not 3,
  // and row 0 shows 1,048,576 where 2,000,000 stood.
  log->record_event("upload_and_start_succeeded", true, "", upload_details(0.0, 1'048'576));
  log->record_event("upload_and_start_succeeded", true, "", upload_details(8.0, 3'000'000));
  page->refresh();
  ASSERT_EQ(view(*page).rows().size(), 2u);
  EXPECT_EQ(cell(view(*page).performance_table, 0, 5), QStringLiteral("1,048,576"));
  EXPECT_TRUE(view(*page).clear_log_btn->isEnabled());

  // Auto-record off: the log is not shown.
  page->set_recording_policy({.auto_record_otf_performance = false});
  // The log still holds its two events here, so one row proves that the policy picks the source
  // and not whether the log is empty.
  page->refresh();
  EXPECT_EQ(view(*page).rows().size(), 1u);

  // Review: the reviewed session's own events, and no edits.
  page->set_recording_policy({});
  const fs::path exported = dir / "exported";
  // This second session event carries lut_only because the log also holds two events. A row count
  // of 2 alone could not tell the reviewed session from the log.
  recorder->record_event("otf", "upload_and_start_succeeded",
                         {.details = upload_details(10.0, 5'000'000, "lut_only")});
  domain::export_session_snapshot(recorder->snapshot(), exported);
  ScriptedPrompts prompts;
  // The answer must be in place before the click, because the click opens the file dialog and
  // loads the chosen session before it returns.
  prompts.choose(PromptKind::OPEN_FILE, QStringLiteral("打开 Session 回顾"),
                 QString::fromStdString((exported / "session.json").string()));
  QTest::mouseClick(page->review_btn, Qt::LeftButton);
  ASSERT_EQ(view(*page).rows().size(), 2u);
  // Row 1 is a LUT update only in the exported session. Both log events were recorded with the
  // default mode, so this cell proves where the rows come from.
  EXPECT_EQ(cell(view(*page).performance_table, 1, 2), QStringLiteral("驻留图像/LUT 更新"));
  // Review blocks whatever would change data, that is first-light entry and clearing the log,
  // though the log is not empty. Export only reads the rows, so it stays available.
  EXPECT_FALSE(view(*page).record_first_light_btn->isEnabled());
  EXPECT_FALSE(view(*page).clear_log_btn->isEnabled());
  EXPECT_TRUE(view(*page).export_scheme1_btn->isEnabled());
}

// Fifteen columns over a page of the window's opening width: each still shows its whole header,
// and the table scrolls sideways instead; a wide page spreads them without scrolling.
TEST_F(PerformanceViewTest, EveryHeaderIsShownWholeAtTheOpeningWidth) {
  auto page = make_page();
  // The narrow width must overflow into scrolling and the wide one must not, so both ways of
  // laying out the columns are met on the same page.
  for (int width : {1280, 1900}) {
    SCOPED_TRACE(width);
    page->resize(width, 860);
    // Lets the pending layout work of the resize run, so that the section sizes read below belong
    // to the new width.
    QApplication::processEvents();
    QTableView& table = *view(*page).performance_table;
    const QHeaderView& header = *table.horizontalHeader();
    // Measures in a bold copy of the header's font, so that a column is wide enough even when its
    // title is painted bold.
    const QFontMetrics bold = [&] {
      QFont font = header.font();
      font.setBold(true);
      return QFontMetrics(font);
    }();
    for (int column = 0; column < header.count(); ++column) {
      const QString text = table.model()->headerData(column, Qt::Horizontal).toString();
      EXPECT_GE(header.sectionSize(column), header.sectionSizeHint(column)) << text.toStdString();
      // The size hint checked above is the header's own opinion. This compares with the plain
      // width of the text, so a hint that is too small cannot make the check pass.
      EXPECT_GT(header.sectionSize(column), bold.horizontalAdvance(text)) << text.toStdString();
    }
    // A scroll bar whose maximum is 0 has nowhere to go, which means that the columns fit the
    // viewport.
    const bool scrolls = table.horizontalScrollBar()->maximum() > 0;
    EXPECT_EQ(scrolls, width == 1280);
  }
  save_screenshot(*page, "otf_performance_headers");
}

// In the window at its opening size and at full HD the samples keep room for five whole rows (the
// view scrolls to what lies below them when it must; the window's layout check sees that it can).
TEST_F(GuiTest, TheWindowGivesTheSamplesRoomForFiveRows) {
  auto window = make_window();
  // One logged upload gives the table a row, without which rowHeight(0) would have no row to
  // measure and the room for five could not be worked out.
  window->_otf_performance_log->record_event("upload_and_start_succeeded", true, "",
                                             upload_details());
  window->_navigate_to_page(QStringLiteral("session"));
  SessionTab& page = *window->session_tab;
  page.views->setCurrentWidget(page.performance_view);
  page.refresh();
  QTableView& table = *page.performance_view->performance_table;
  for (const QSize size : {QSize(1320, 900), QSize(1920, 1080)}) {
    SCOPED_TRACE(size.width());
    window->resize(size);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kHangTimeoutMs));
    QApplication::processEvents();
    // A platform or a minimum size may alter the requested size. Stopping here keeps the row check
    // from judging a window of some other size.
    ASSERT_EQ(window->size(), size);
    ASSERT_EQ(table.model()->rowCount(), 1);
    // The viewport leaves out the header and the scroll bars, so this counts only space that rows
    // can use. The next check makes sure the first cell lies wholly inside it.
    EXPECT_GE(table.viewport()->height(), 5 * table.rowHeight(0));
    EXPECT_TRUE(table.viewport()->rect().contains(table.visualRect(table.model()->index(0, 0))));
    save_screenshot(*window, "otf_performance_rows_" + std::to_string(size.width()));
  }
}

TEST_F(PerformanceViewTest, CellsBadgeAndStatisticsOfOneRow) {
  // A transfer time of zero is the edge case: the time itself reads 0.000, but no rate can be
  // formed from it, so the MiB/s cell and the badge read not measured.
  log->record_event("upload_and_start_succeeded", true, "", upload_details(0.0));
  auto page = make_page();
  OTFPerformanceView& v = view(*page);
  // Column 0 is skipped, and the expected texts start at column 1. The last three cells belong to
  // first light and stay unmeasured until a measurement is entered.
  EXPECT_EQ(
      row_texts(v.performance_table, 0).mid(1),
      (QStringList{"single_frame", "冷启动/完整上传", "1 / 1", "rle", "1,048,576", "未测量",
                   "3.250", "0.000", "1.500", "2.000", "30.125", "未测量", "未测量", "未测量"}));
  EXPECT_EQ(v.latest_badge->text(),
            QStringLiteral("最近样本：single_frame · 冷启动/完整上传 · USB 1,048,576 字节 / 未测量 "
                           "MiB/s · 软件总计 30.125 ms · T_first_light：未连接光电传感器/未录入"));
  // One line per metric with values; a single row has no spread.
  ASSERT_EQ(v.statistics_table->model()->rowCount(), 5);
  // The columns after the name are the sample count, five values that all equal the only sample,
  // and two spreads of zero. The five table lines match the five timings with a number, and the
  // zero transfer time counts as one.
  EXPECT_EQ(row_texts(v.statistics_table, 0),
            (QStringList{"T_encode", "1", "3.250", "3.250", "3.250", "3.250", "3.250", "0.000",
                         "0.000"}));
  EXPECT_EQ(cell(v.statistics_table, 4, 0), QStringLiteral("软件总计"));
  EXPECT_TRUE(v.record_first_light_btn->toolTip().isEmpty());

  // No session was started, so an emptied log leaves nothing to fall back on and the view shows
  // its empty state, with the reason for the disabled button in its tooltip.
  log->clear();
  page->refresh();
  EXPECT_EQ(v.latest_badge->text(),
            QStringLiteral("尚无带分段计时的 OTF 成功样本。运行单帧或多帧 OTF 后自动记录。"));
  EXPECT_FALSE(v.record_first_light_btn->isEnabled());
  EXPECT_EQ(v.record_first_light_btn->toolTip(),
            QStringLiteral("请先完成至少一次 OTF 运行；性能记录不要求启动 Session。"));
  EXPECT_FALSE(v.export_scheme1_btn->isEnabled());
  EXPECT_EQ(v.statistics_table->model()->rowCount(), 0);
}

// Both sources hold an upload from the start, so a measurement has a sample to attach to in the
// log as well as in the session.
TEST_F(PerformanceViewTest, FirstLightGoesToTheLogAndTheRecordingSession) {
  recorder->start();
  recorder->record_event("otf", "upload_and_start_succeeded", {.details = upload_details()});
  log->record_event("upload_and_start_succeeded", true, "", upload_details());
  auto page = make_page();
  OTFPerformanceView& v = view(*page);

  // Neither box above 0.
  ScriptedPrompts prompts;
  // With both boxes at 0 the click must end in this notice and leave the log at its single event.
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("请输入测量结果"));
  QTest::mouseClick(v.record_first_light_btn, Qt::LeftButton);
  EXPECT_EQ(log->events().size(), 1u);

  v.first_light_spin->setValue(12.5);
  // Zero means not entered. The expected map therefore has no start_to_light_ms key, and because
  // whole maps are compared, a stored zero would fail the test.
  v.start_to_light_spin->setValue(0.0);
  v.first_light_source_combo->setCurrentIndex(1);
  QTest::mouseClick(v.record_first_light_btn, Qt::LeftButton);
  const Map expected{{"source", "示波器"},
                     {"t_first_light_ms", 12.5},
                     {"provenance", "manual_external_measurement"}};
  ASSERT_EQ(log->events().size(), 2u);
  EXPECT_EQ(log->events().back().action, "otf_first_light_measured");
  EXPECT_EQ(log->events().back().message, "外部光学首光证据已关联到最近一次 OTF 样本");
  EXPECT_EQ(log->events().back().details, expected);
  // The event is copied, since the snapshot it comes from is a temporary that is gone after this
  // statement.
  const auto session_event = recorder->snapshot().events.back();
  EXPECT_EQ(session_event.category, "otf");
  EXPECT_EQ(session_event.details, expected);
  // Both boxes go back to 0 after a success, so a second click meets the notice for missing input
  // and does not store the same measurement twice.
  EXPECT_EQ(v.first_light_spin->value(), 0.0);
  EXPECT_EQ(v.start_to_light_spin->value(), 0.0);
  EXPECT_EQ(row_texts(v.performance_table, 0).mid(12), (QStringList{"12.500", "未测量", "示波器"}));
  EXPECT_TRUE(v.latest_badge->text().endsWith(QStringLiteral("T_first_light：12.500 ms · 示波器")));

  // Auto-record off: only the recording session gets the measurement.
  page->set_recording_policy({.auto_record_otf_performance = false});
  page->refresh();
  // Now only the second box is filled, which shows that either value alone is enough.
  v.start_to_light_spin->setValue(3.0);
  QTest::mouseClick(v.record_first_light_btn, Qt::LeftButton);
  EXPECT_EQ(log->events().size(), 2u);
  EXPECT_EQ(recorder->snapshot().events.back().details.at("start_to_light_ms"), Value(3.0));
  // With the log switched off the row comes from the session, so column 13 can only read 3.000 if
  // the measurement was stored there.
  EXPECT_EQ(cell(v.performance_table, 0, 13), QStringLiteral("3.000"));
}

// The log stays empty and auto-recording is off, so the exported rows can only come from the
// session.
TEST_F(PerformanceViewTest, TheSchemeOneExportWritesTheShownSessionsRows) {
  recorder->start({.metadata = Map{{"dmd_model", "DLP6500FYE"}}});
  recorder->record_device_state({.state = "READY", .firmware_version = "5.1.0"});
  // The second state replaces the first for the export, which is why the firmware column must read
  // 6.0.0 and not 5.1.0.
  recorder->record_device_state({.state = "RUNNING", .firmware_version = "6.0.0"});
  recorder->record_event("otf", "upload_and_start_succeeded", {.details = upload_details(20.0)});
  auto page = make_page({.auto_record_otf_performance = false});
  // The folder out does not exist yet, so the export has to create it before it can write the
  // file.
  const fs::path out = dir / "out" / "scheme1.csv";

  ScriptedPrompts prompts;
  prompts.expect(PromptKind::SAVE_FILE, QStringLiteral("导出方案一标准 CSV"),
                 [&](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.directory, QStringLiteral("scheme1_otf_performance.csv"));
                   EXPECT_EQ(request.filter, QStringLiteral("CSV 文件 (*.csv)"));
                   gui::PromptAnswer answer;
                   answer.paths = QStringList{QString::fromStdString(out.string())};
                   return answer;
                 });
  prompts.answer(PromptKind::INFORMATION, QStringLiteral("方案一 CSV 已导出"));
  QTest::mouseClick(view(*page).export_scheme1_btn, Qt::LeftButton);
  EXPECT_EQ(prompts.records().back().text,
            QStringLiteral("已导出 1 条样本：\n") + QString::fromStdString(out.string()) +
                QStringLiteral("\n\n注意：host_upload_ms 是应用层计时；usb_ms 为空，只有导入 "
                               "USBPcap/Wireshark 总线测量后才能填写。"));

  const std::string bytes = read_file(out);
  // The file starts with the three bytes of the UTF-8 byte order mark. They are cut off before the
  // text is parsed, or they would stick to the first header name.
  ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  const auto lines = QString::fromStdString(bytes.substr(3))
                         .split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  const QStringList header = lines[0].split(',');
  EXPECT_EQ(header.size(), 20);
  EXPECT_EQ(header[12], QStringLiteral("usb_ms"));
  // A plain split on commas works because no field here contains one. The count of 20 is asserted
  // first so that the indexes below are valid.
  const QStringList row = lines[1].split(',');
  ASSERT_EQ(row.size(), 20);
  EXPECT_EQ(row[2], QStringLiteral("6.0.0"));
  EXPECT_EQ(row[3], QStringLiteral("DLP6500FYE"));
  EXPECT_EQ(row[6], QStringLiteral("GUI_actual_pattern"));
  EXPECT_EQ(row[11], QStringLiteral("20.000000"));
  // The transfer time of 20 ms goes to the application-level column 11. The bus time stays empty,
  // as it was never measured on the bus.
  EXPECT_EQ(row[12], QString());
  EXPECT_EQ(row[19], QStringLiteral("success_full_upload"));

  // A name the file system refuses is a warning naming the file and the system's reason; nothing
  // is left in the folder.
  const fs::path blocked = dir / "blocked";
  // A regular file stands where the first path needs a folder, which makes the system answer "Not
  // a directory".
  write_file(blocked, "x");
  // Each character takes three bytes in UTF-8, so with the four of ".csv" the name has 274 bytes,
  // above the usual limit of 255 for one name.
  QString long_name(90, QChar(0x56FE));  // 90 × "图": 270 bytes
  const struct {
    fs::path path;
    const char* reason;
  } refused[] = {
      {blocked / "scheme1.csv", "Not a directory"},
      {dir / (long_name + QStringLiteral(".csv")).toStdString(), "File name too long"},
  };
  for (const auto& c : refused) {
    const QString path = QString::fromStdString(c.path.string());
    prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出方案一标准 CSV"), path);
    prompts.answer(PromptKind::WARNING, QStringLiteral("方案一 CSV 导出失败"));
    QTest::mouseClick(view(*page).export_scheme1_btn, Qt::LeftButton);
    EXPECT_EQ(prompts.records().back().text,
              QStringLiteral("无法写入“%1”：\n%2").arg(path, QLatin1String(c.reason)));
  }
  EXPECT_EQ(read_file(blocked), "x");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before the comparison. Only
  // the two known entries may be left, with no partial file beside them.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"blocked", "out"}));

  // Cancelling writes nothing.
  fs::remove(out);
  // An empty path is what a cancelled file dialog returns. The earlier export was removed first,
  // so a file found afterwards would have to come from this click.
  prompts.choose(PromptKind::SAVE_FILE, QStringLiteral("导出方案一标准 CSV"), QString());
  QTest::mouseClick(view(*page).export_scheme1_btn, Qt::LeftButton);
  EXPECT_FALSE(fs::exists(out));
}

// The transfer times differ, 5 ms in the session and 7 ms in the log, so column 8 tells which
// source is shown before and after clearing.
TEST_F(PerformanceViewTest, ClearingTheLogAsksFirstAndLeavesTheSessionAlone) {
  recorder->start();
  recorder->record_event("otf", "upload_and_start_succeeded", {.details = upload_details(5.0)});
  log->record_event("upload_and_start_succeeded", true, "", upload_details(7.0));
  auto page = make_page();
  OTFPerformanceView& v = view(*page);
  EXPECT_EQ(cell(v.performance_table, 0, 8), QStringLiteral("7.000"));

  ScriptedPrompts prompts;
  prompts.expect(PromptKind::QUESTION, QStringLiteral("清空 OTF 性能日志"),
                 [](const gui::PromptRequest& request) {
                   EXPECT_EQ(request.text, QStringLiteral("确认清空独立 OTF 性能日志？实验 "
                                                          "Session 数据不会被删除。"));
                   // No is the default button, so pressing Enter by accident does not erase the
                   // log.
                   EXPECT_EQ(request.default_button, QMessageBox::No);
                   gui::PromptAnswer answer;
                   answer.button = QMessageBox::No;
                   return answer;
                 });
  QTest::mouseClick(v.clear_log_btn, Qt::LeftButton);
  EXPECT_EQ(log->events().size(), 1u);

  prompts.answer(PromptKind::QUESTION, QStringLiteral("清空 OTF 性能日志"), QMessageBox::Yes);
  QTest::mouseClick(v.clear_log_btn, Qt::LeftButton);
  EXPECT_TRUE(log->events().empty());
  // Right after clearing, the view falls back to the session's upload events.
  EXPECT_EQ(cell(v.performance_table, 0, 8), QStringLiteral("5.000"));
  // The two events are the session's start and its upload. Neither is touched by clearing the log.
  EXPECT_EQ(recorder->snapshot().events.size(), 2u);
  EXPECT_FALSE(v.clear_log_btn->isEnabled());
}

}  // namespace
}  // namespace dlpc900::testing
